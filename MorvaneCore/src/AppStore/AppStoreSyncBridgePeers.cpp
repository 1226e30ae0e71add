// The sync host's requirements of peer client wiring, casts and mesh-derived state, each run on the store's
// main executor.

#include "AppStoreSyncBridgeSupport.h"
#include "MorvaneCore/AppStore/AppStoreSyncBridge.h"

namespace morvane {

namespace asio = boost::asio;
using namespace app_store_sync_bridge;

struct AppStoreSyncBridgePeersBodies {
    using Weak = std::weak_ptr<AppStore>;

    static asio::awaitable<std::optional<PeerAddresses>> localAddresses(Weak weak) {
        auto store = weak.lock();
        if (!store) co_return std::nullopt;
        co_return co_await store->currentLocalAddresses();
    }

    static asio::awaitable<void> mergeMeshRoster(Weak weak, MeshRosterPush push, std::string from) {
        auto store = weak.lock();
        if (!store) co_return;
        co_await store->mergeMeshRoster(std::move(push), std::move(from));
    }
};

using PeersBodies = AppStoreSyncBridgePeersBodies;

asio::awaitable<std::optional<PeerAddresses>> AppStoreSyncBridge::localAddresses() {
    auto work = PeersBodies::localAddresses(store_);
    co_return co_await runOn(main_, std::move(work));
}

asio::awaitable<void> AppStoreSyncBridge::mergeMeshRoster(MeshRosterPush push, std::string from) {
    auto work = PeersBodies::mergeMeshRoster(store_, std::move(push), std::move(from));
    co_await runOn(main_, std::move(work));
}

} // namespace morvane
