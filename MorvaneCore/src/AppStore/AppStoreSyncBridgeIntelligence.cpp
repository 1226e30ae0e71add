// The sync host's requirements of intelligence workers and agent sign-in for peers, each run on the store's
// main executor.

#include "AppStoreSyncBridgeSupport.h"
#include "MorvaneCore/AppStore/AppStoreSyncBridge.h"
#include "MorvaneCore/AppStore/IntelligenceWorkers/IntelligenceWorkers.h"
#include "MorvaneCore/AppStore/SignIns/SignIns.h"

namespace morvane {

namespace asio = boost::asio;
using namespace app_store_sync_bridge;

struct AppStoreSyncBridgeIntelligenceBodies {
    using Weak = std::weak_ptr<AppStore>;

    static asio::awaitable<void> receiveIntelligenceResult(Weak weak, WireIntelligenceResult result,
                                                           std::string from) {
        auto store = weak.lock();
        if (!store) co_return;
        auto routing =
            store->intelligenceWorkers().receiveIntelligenceResult(std::move(result), std::move(from));
        co_await std::move(routing);
    }

    static asio::awaitable<void> intelligenceWorkerConnected(Weak weak, std::string deviceID,
                                                             std::string connectionID,
                                                             IntelligenceWorkerProfile profile,
                                                             SyncHostBridge::SendIntelligenceRequest send) {
        auto store = weak.lock();
        if (!store) co_return;
        auto registering = store->intelligenceWorkers().intelligenceWorkerConnected(
            std::move(deviceID), std::move(connectionID), std::move(profile), std::move(send));
        co_await std::move(registering);
    }

    static asio::awaitable<void> intelligenceWorkerDisconnected(Weak weak, std::string deviceID,
                                                                std::string connectionID) {
        auto store = weak.lock();
        if (!store) co_return;
        auto unregistering = store->intelligenceWorkers().intelligenceWorkerDisconnected(
            std::move(deviceID), std::move(connectionID));
        co_await std::move(unregistering);
    }

    // Without a store nobody can sign in: the device hears so instead of waiting.
    static asio::awaitable<void> beginAgentLogin(Weak weak, WireAgentLoginBegin begin, std::string from,
                                                 SyncHostBridge::SendHostMsg send) {
        auto store = weak.lock();
        if (!store) {
            WireAgentLoginResult refusal{begin.requestID, "This host can't broker agent sign-in.",
                                         std::nullopt};
            HostMsg message = HostMsg::agentLoginResult(std::move(refusal));
            auto sending = send(std::move(message));
            co_await std::move(sending);
            co_return;
        }
        auto starting = store->signIns().beginAgentLogin(std::move(begin), std::move(from), std::move(send));
        co_await std::move(starting);
    }

    static asio::awaitable<void> deliverAgentLoginCallback(Weak weak, WireAgentLoginCallback callback) {
        auto store = weak.lock();
        if (!store) co_return;
        auto delivering = store->signIns().deliverAgentLoginCallback(std::move(callback));
        co_await std::move(delivering);
    }

    static asio::awaitable<void> cancelAgentLogin(Weak weak, std::string requestID) {
        auto store = weak.lock();
        if (!store) co_return;
        auto cancelling = store->signIns().cancelAgentLogin(std::move(requestID));
        co_await std::move(cancelling);
    }

    static asio::awaitable<std::vector<WireProviderAuthStatus>> providerAuthStatuses(Weak weak) {
        auto store = weak.lock();
        if (!store) co_return std::vector<WireProviderAuthStatus>{};
        auto listing = store->signIns().providerAuthStatuses();
        std::vector<WireProviderAuthStatus> statuses = co_await std::move(listing);
        co_return statuses;
    }
};

using IntelligenceBodies = AppStoreSyncBridgeIntelligenceBodies;

asio::awaitable<void> AppStoreSyncBridge::receiveIntelligenceResult(WireIntelligenceResult result,
                                                                    std::string from) {
    auto work = IntelligenceBodies::receiveIntelligenceResult(store_, std::move(result), std::move(from));
    co_await runOn(main_, std::move(work));
}

asio::awaitable<void> AppStoreSyncBridge::intelligenceWorkerConnected(std::string deviceID,
                                                                      std::string connectionID,
                                                                      IntelligenceWorkerProfile profile,
                                                                      SendIntelligenceRequest send) {
    auto work = IntelligenceBodies::intelligenceWorkerConnected(
        store_, std::move(deviceID), std::move(connectionID), std::move(profile), std::move(send));
    co_await runOn(main_, std::move(work));
}

asio::awaitable<void> AppStoreSyncBridge::intelligenceWorkerDisconnected(std::string deviceID,
                                                                         std::string connectionID) {
    auto work = IntelligenceBodies::intelligenceWorkerDisconnected(store_, std::move(deviceID),
                                                                   std::move(connectionID));
    co_await runOn(main_, std::move(work));
}

asio::awaitable<void> AppStoreSyncBridge::beginAgentLogin(WireAgentLoginBegin begin, std::string from,
                                                          SendHostMsg send) {
    auto work =
        IntelligenceBodies::beginAgentLogin(store_, std::move(begin), std::move(from), std::move(send));
    co_await runOn(main_, std::move(work));
}

asio::awaitable<void> AppStoreSyncBridge::deliverAgentLoginCallback(WireAgentLoginCallback callback) {
    auto work = IntelligenceBodies::deliverAgentLoginCallback(store_, std::move(callback));
    co_await runOn(main_, std::move(work));
}

asio::awaitable<void> AppStoreSyncBridge::cancelAgentLogin(std::string requestID) {
    auto work = IntelligenceBodies::cancelAgentLogin(store_, std::move(requestID));
    co_await runOn(main_, std::move(work));
}

asio::awaitable<std::vector<WireProviderAuthStatus>> AppStoreSyncBridge::providerAuthStatuses() {
    auto work = IntelligenceBodies::providerAuthStatuses(store_);
    co_return co_await runOn(main_, std::move(work));
}

} // namespace morvane
