#include "MorvaneCore/Containers/ContainerManager.h"

namespace morvane {

// Out of line so that the interface's type information lives in one object.
ContainerManager::~ContainerManager() = default;

boost::asio::awaitable<void> ContainerManager::holdForBackgroundWait(SessionID) {
    co_return;
}

boost::asio::awaitable<void> ContainerManager::releaseBackgroundWait(SessionID) {
    co_return;
}

} // namespace morvane
