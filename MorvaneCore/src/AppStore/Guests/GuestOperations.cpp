/*
 * Answers questions about guest machines by passing them to the guest manager that the store's
 * state may hold. An operation reads the manager, returns an empty answer when there is none, then
 * takes a shared reference to the state and awaits the manager's coroutine. Both pointers live in
 * the coroutine frame, so manager and state outlast the suspension. The encoded screenshot is
 * built on the raw one instead of asking the manager itself.
 */
#include "MorvaneCore/AppStore/Guests/Guests.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/Guests/MacVMManager.h"
#include "MorvaneProtocol/Base64.h"

namespace morvane {

namespace asio = boost::asio;

// Keeps the state by reference, so the state must outlive this object; the table is bound to the
// state's main executor.
Guests::Guests(AppStoreState& state) : state_(state), table_(state.mainExecutor()) {}

// Each forwards to the guest manager and answers as a store without one would: nothing runs,
// nothing is shown.

asio::awaitable<std::vector<MacVMEntry>> Guests::runningMacVMs() {
    // The local copy keeps the manager alive until the awaited call ends, even if the state lets
    // go of its own pointer meanwhile.
    const std::shared_ptr<MacVMManager> manager = state_.macVMManager();
    if (!manager) co_return std::vector<MacVMEntry>{};
    // Taken before the suspension: `state_` is a plain reference and would not by itself keep the
    // state alive during the wait.
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    co_return co_await manager->runningVMs();
}

asio::awaitable<std::unique_ptr<EventStream<std::vector<MacVMEntry>>>> Guests::macVMChanges() {
    const std::shared_ptr<MacVMManager> manager = state_.macVMManager();
    if (!manager) co_return MacVMManager::emptyRegistryStream();
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    co_return co_await manager->vmChanges();
}

asio::awaitable<std::optional<std::vector<std::uint8_t>>> Guests::captureMacVMScreenData(std::string name) {
    const std::shared_ptr<MacVMManager> manager = state_.macVMManager();
    // The caller cannot tell this from a manager that had no picture to give; captureMacVMScreen
    // passes both on as nothing.
    if (!manager) co_return std::nullopt;
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    co_return co_await manager->captureScreenData(std::move(name));
}

asio::awaitable<std::optional<std::string>> Guests::captureMacVMScreen(std::string name) {
    // The raw capture holds manager and state during the wait, and nothing after it touches the
    // state, so neither is held here.
    std::optional<std::vector<std::uint8_t>> data = co_await captureMacVMScreenData(std::move(name));
    if (!data) co_return std::nullopt;
    co_return base64::encode(*data);
}

asio::awaitable<bool> Guests::macVMWorkingInBackground(std::string name) {
    const std::shared_ptr<MacVMManager> manager = state_.macVMManager();
    if (!manager) co_return false;
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    co_return co_await manager->isWorkingInBackground(std::move(name));
}

asio::awaitable<bool> Guests::macVMIsWaiting(std::string name) {
    const std::shared_ptr<MacVMManager> manager = state_.macVMManager();
    if (!manager) co_return false;
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    co_return co_await manager->isWaiting(std::move(name));
}

asio::awaitable<std::vector<MacVMLogLine>> Guests::macVMBackgroundLog(std::string name) {
    const std::shared_ptr<MacVMManager> manager = state_.macVMManager();
    if (!manager) co_return std::vector<MacVMLogLine>{};
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    co_return co_await manager->backgroundLog(std::move(name));
}

asio::awaitable<void> Guests::presentMacVMOperatorViewer(std::string name, bool visible) {
    const std::shared_ptr<MacVMManager> manager = state_.macVMManager();
    if (!manager) co_return;
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    co_await manager->presentOperatorAssist(std::move(name), visible);
}

asio::awaitable<void> Guests::setMacVMSurfaceHost(std::shared_ptr<MacVMSurfaceHost> host) {
    const std::shared_ptr<MacVMManager> manager = state_.macVMManager();
    // The host is not remembered for a manager that appears later; this frame just drops its
    // reference.
    if (!manager) co_return;
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    co_await manager->setSurfaceHost(std::move(host));
}

} // namespace morvane
