// The sync host's requirements of cloud runners, each run on the store's main executor.

#include "AppStoreSyncBridgeSupport.h"
#include "MorvaneCore/AppStore/AppStoreSyncBridge.h"
#include "MorvaneCore/AppStore/Runners/Runners.h"

namespace morvane {

namespace asio = boost::asio;

struct AppStoreSyncBridgeRunnersBodies {
    static asio::awaitable<std::optional<WireRunnerPoolCredential>>
    runnerPoolCredential(std::weak_ptr<AppStore> weak) {
        auto store = weak.lock();
        if (!store) co_return std::nullopt;
        std::optional<WireRunnerPoolCredential> credential = co_await store->runners().runnerPoolCredential();
        co_return credential;
    }
};

asio::awaitable<std::optional<WireRunnerPoolCredential>> AppStoreSyncBridge::runnerPoolCredential() {
    auto work = AppStoreSyncBridgeRunnersBodies::runnerPoolCredential(store_);
    co_return co_await runOn(main_, std::move(work));
}

} // namespace morvane
