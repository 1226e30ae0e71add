#include "MorvaneCore/Containers/ContainerManager.h"

namespace morvane {

// Out of line so that the interfaces' type information lives in one object.
ContainerEngine::~ContainerEngine() = default;
ContainerManager::~ContainerManager() = default;

boost::asio::awaitable<void> ContainerManager::holdForBackgroundWait(SessionID) {
    co_return;
}

boost::asio::awaitable<void> ContainerManager::releaseBackgroundWait(SessionID) {
    co_return;
}

} // namespace morvane
