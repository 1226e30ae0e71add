#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/Guests/MacVMManager.h"
#include "MorvaneProtocol/Base64.h"

namespace morvane {

namespace asio = boost::asio;

// Each forwards to the guest manager and answers as a store without one would: nothing runs,
// nothing is shown.

asio::awaitable<std::vector<MacVMEntry>> AppStore::runningMacVMs() {
    const std::shared_ptr<MacVMManager> manager = macVMManager();
    if (!manager) co_return std::vector<MacVMEntry>{};
    auto self = shared_from_this();
    co_return co_await manager->runningVMs();
}

asio::awaitable<std::unique_ptr<EventStream<std::vector<MacVMEntry>>>> AppStore::macVMChanges() {
    const std::shared_ptr<MacVMManager> manager = macVMManager();
    if (!manager) co_return MacVMManager::emptyRegistryStream();
    auto self = shared_from_this();
    co_return co_await manager->vmChanges();
}

asio::awaitable<std::optional<std::vector<std::uint8_t>>> AppStore::captureMacVMScreenData(std::string name) {
    const std::shared_ptr<MacVMManager> manager = macVMManager();
    if (!manager) co_return std::nullopt;
    auto self = shared_from_this();
    co_return co_await manager->captureScreenData(std::move(name));
}

asio::awaitable<std::optional<std::string>> AppStore::captureMacVMScreen(std::string name) {
    std::optional<std::vector<std::uint8_t>> data = co_await captureMacVMScreenData(std::move(name));
    if (!data) co_return std::nullopt;
    co_return base64::encode(*data);
}

asio::awaitable<bool> AppStore::macVMWorkingInBackground(std::string name) {
    const std::shared_ptr<MacVMManager> manager = macVMManager();
    if (!manager) co_return false;
    auto self = shared_from_this();
    co_return co_await manager->isWorkingInBackground(std::move(name));
}

asio::awaitable<bool> AppStore::macVMIsWaiting(std::string name) {
    const std::shared_ptr<MacVMManager> manager = macVMManager();
    if (!manager) co_return false;
    auto self = shared_from_this();
    co_return co_await manager->isWaiting(std::move(name));
}

asio::awaitable<std::vector<MacVMLogLine>> AppStore::macVMBackgroundLog(std::string name) {
    const std::shared_ptr<MacVMManager> manager = macVMManager();
    if (!manager) co_return std::vector<MacVMLogLine>{};
    auto self = shared_from_this();
    co_return co_await manager->backgroundLog(std::move(name));
}

asio::awaitable<void> AppStore::presentMacVMOperatorViewer(std::string name, bool visible) {
    const std::shared_ptr<MacVMManager> manager = macVMManager();
    if (!manager) co_return;
    auto self = shared_from_this();
    co_await manager->presentOperatorAssist(std::move(name), visible);
}

asio::awaitable<void> AppStore::setMacVMSurfaceHost(std::shared_ptr<MacVMSurfaceHost> host) {
    const std::shared_ptr<MacVMManager> manager = macVMManager();
    if (!manager) co_return;
    auto self = shared_from_this();
    co_await manager->setSurfaceHost(std::move(host));
}

} // namespace morvane
