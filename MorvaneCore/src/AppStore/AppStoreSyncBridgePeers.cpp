// The sync host's requirements of peer client wiring, casts and mesh-derived state, each run on the store's
// main executor.

#include "AppStoreSyncBridgeSupport.h"
#include "MorvaneCore/AppStore/AppStoreSyncBridge.h"
#include "MorvaneCore/AppStore/ComposerTyping/ComposerTyping.h"
#include "MorvaneCore/AppStore/PeerCasts/PeerCasts.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"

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
        co_await store->remoteAccess().mergeMeshRoster(std::move(push), std::move(from));
    }

    static asio::awaitable<std::vector<CastTip>> castTips(Weak weak) {
        auto store = weak.lock();
        if (!store) co_return std::vector<CastTip>{};
        co_return co_await store->peerCasts().castTips();
    }

    static asio::awaitable<std::vector<CastCatchUp>>
    castCatchUp(Weak weak, std::string origin, std::string channel, std::uint64_t afterSeq) {
        auto store = weak.lock();
        if (!store) co_return std::vector<CastCatchUp>{};
        co_return co_await store->peerCasts().castCatchUp(std::move(origin), std::move(channel), afterSeq);
    }

    static asio::awaitable<void> receiveComposerTyping(Weak weak, WireComposerTyping typing,
                                                       std::string from) {
        auto store = weak.lock();
        if (!store) co_return;
        co_await store->composerTyping().receiveComposerTyping(std::move(typing), std::move(from));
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

asio::awaitable<std::vector<CastTip>> AppStoreSyncBridge::castTips() {
    auto work = PeersBodies::castTips(store_);
    co_return co_await runOn(main_, std::move(work));
}

asio::awaitable<std::vector<CastCatchUp>>
AppStoreSyncBridge::castCatchUp(std::string origin, std::string channel, std::uint64_t afterSeq) {
    auto work = PeersBodies::castCatchUp(store_, std::move(origin), std::move(channel), afterSeq);
    co_return co_await runOn(main_, std::move(work));
}

asio::awaitable<void> AppStoreSyncBridge::receiveComposerTyping(WireComposerTyping typing, std::string from) {
    auto work = PeersBodies::receiveComposerTyping(store_, std::move(typing), std::move(from));
    co_await runOn(main_, std::move(work));
}

} // namespace morvane
