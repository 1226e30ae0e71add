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

boost::asio::awaitable<ControlContainerStatus> ContainerManager::controlContainerStatus() {
    co_return ControlContainerStatus{};
}

boost::asio::awaitable<std::vector<SharedControlContainer>> ContainerManager::controlContainers() {
    co_return std::vector<SharedControlContainer>{};
}

boost::asio::awaitable<std::optional<ContainerResourceSample>> ContainerManager::controlContainerUsage() {
    co_return std::nullopt;
}

boost::asio::awaitable<std::optional<ContainerDownloadProgress>> ContainerManager::controlDownloadProgress() {
    co_return std::nullopt;
}

} // namespace morvane
