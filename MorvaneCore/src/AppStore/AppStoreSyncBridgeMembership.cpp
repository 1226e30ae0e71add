// The sync host's requirements of pairing, membership and host description, each run on the store's main
// executor.

#include "AppStoreSyncBridgeSupport.h"
#include "MorvaneCore/AppStore/AppStoreSyncBridge.h"
#include "MorvaneCore/AppStore/HostDescription/HostDescription.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneProtocol/SyncHandshake.h"

namespace morvane {

namespace asio = boost::asio;
using namespace app_store_sync_bridge;

struct AppStoreSyncBridgeMembershipBodies {
    using Weak = std::weak_ptr<AppStore>;

    static asio::awaitable<HostInfo> hostInfo(Weak weak) {
        auto store = weak.lock();
        co_return store ? store->hostDescription().hostInfo() : HostInfo{};
    }

    static asio::awaitable<WireCapabilities> capabilities(Weak weak) {
        auto store = weak.lock();
        co_return store ? store->hostDescription().capabilities() : WireCapabilities{};
    }

    static asio::awaitable<PeerKind> hostKind(Weak weak) {
        auto store = weak.lock();
        co_return store ? store->meshSelfKind() : PeerKind::mac();
    }

    static asio::awaitable<std::optional<ReleaseChannel>> releaseChannel(Weak weak) {
        auto store = weak.lock();
        co_return store ? store->hostDescription().releaseChannel()
                        : std::optional<ReleaseChannel>(ReleaseChannel::canary);
    }

    static asio::awaitable<std::vector<PeerSummary>> peerSummaries(Weak weak) {
        auto store = weak.lock();
        if (!store) co_return std::vector<PeerSummary>{};
        co_return co_await store->hostDescription().peerSummaries();
    }

    static asio::awaitable<void> meshPeersChanged(Weak weak) {
        if (auto store = weak.lock()) co_await store->remoteAccess().meshPeersChanged();
    }

    static asio::awaitable<SyncedSettings> syncedSettings(Weak weak) {
        auto store = weak.lock();
        co_return store ? store->hostDescription().syncedSettings() : SyncedSettings{};
    }

    static asio::awaitable<void> updateSyncedSettings(Weak weak, SyncedSettings settings) {
        auto store = weak.lock();
        if (!store) co_return;
        auto updating = store->hostDescription().updateSyncedSettings(std::move(settings));
        co_await std::move(updating);
    }

    static asio::awaitable<bool> approveMacPairing(Weak weak, std::string deviceID, std::string label,
                                                   std::string fingerprint) {
        auto store = weak.lock();
        if (!store) co_return false;
        auto asking = store->remoteAccess().approveMacPairing(std::move(deviceID), std::move(label),
                                                              std::move(fingerprint));
        co_return co_await std::move(asking);
    }

    static asio::awaitable<MeshRosterPush> meshRoster(Weak weak) {
        auto store = weak.lock();
        if (!store) co_return MeshRosterPush{};
        co_return co_await store->remoteAccess().meshRoster();
    }

    static asio::awaitable<std::optional<std::string>> mintPairingCode(Weak weak) {
        auto store = weak.lock();
        if (!store) co_return std::nullopt;
        co_return co_await store->remoteAccess().mintPairingCode();
    }

    static asio::awaitable<void> cancelPairingCode(Weak weak) {
        if (auto store = weak.lock()) co_await store->remoteAccess().cancelPairingCode();
    }

    static asio::awaitable<void> respondToMacPairing(Weak weak, std::string deviceID, bool approve) {
        auto store = weak.lock();
        if (!store) co_return;
        auto answering = store->remoteAccess().respondToMacPairing(std::move(deviceID), approve);
        co_await std::move(answering);
    }
};

using MembershipBodies = AppStoreSyncBridgeMembershipBodies;

asio::awaitable<HostInfo> AppStoreSyncBridge::hostInfo() {
    auto work = MembershipBodies::hostInfo(store_);
    co_return co_await runOn(main_, std::move(work));
}

asio::awaitable<WireCapabilities> AppStoreSyncBridge::capabilities() {
    auto work = MembershipBodies::capabilities(store_);
    co_return co_await runOn(main_, std::move(work));
}

asio::awaitable<PeerKind> AppStoreSyncBridge::hostKind() {
    auto work = MembershipBodies::hostKind(store_);
    co_return co_await runOn(main_, std::move(work));
}

asio::awaitable<std::optional<ReleaseChannel>> AppStoreSyncBridge::releaseChannel() {
    auto work = MembershipBodies::releaseChannel(store_);
    co_return co_await runOn(main_, std::move(work));
}

asio::awaitable<std::vector<PeerSummary>> AppStoreSyncBridge::peerSummaries() {
    auto work = MembershipBodies::peerSummaries(store_);
    co_return co_await runOn(main_, std::move(work));
}

asio::awaitable<void> AppStoreSyncBridge::meshPeersChanged() {
    auto work = MembershipBodies::meshPeersChanged(store_);
    co_await runOn(main_, std::move(work));
}

asio::awaitable<SyncedSettings> AppStoreSyncBridge::syncedSettings() {
    auto work = MembershipBodies::syncedSettings(store_);
    co_return co_await runOn(main_, std::move(work));
}

asio::awaitable<void> AppStoreSyncBridge::updateSyncedSettings(SyncedSettings settings) {
    auto work = MembershipBodies::updateSyncedSettings(store_, std::move(settings));
    co_await runOn(main_, std::move(work));
}

asio::awaitable<bool> AppStoreSyncBridge::approveMacPairing(std::string deviceID, std::string label,
                                                            std::string fingerprint) {
    auto work = MembershipBodies::approveMacPairing(store_, std::move(deviceID), std::move(label),
                                                    std::move(fingerprint));
    co_return co_await runOn(main_, std::move(work));
}

asio::awaitable<MeshRosterPush> AppStoreSyncBridge::meshRoster() {
    auto work = MembershipBodies::meshRoster(store_);
    co_return co_await runOn(main_, std::move(work));
}

asio::awaitable<std::optional<std::string>> AppStoreSyncBridge::mintPairingCode() {
    auto work = MembershipBodies::mintPairingCode(store_);
    co_return co_await runOn(main_, std::move(work));
}

asio::awaitable<void> AppStoreSyncBridge::cancelPairingCode() {
    auto work = MembershipBodies::cancelPairingCode(store_);
    co_await runOn(main_, std::move(work));
}

asio::awaitable<void> AppStoreSyncBridge::respondToMacPairing(std::string deviceID, bool approve) {
    auto work = MembershipBodies::respondToMacPairing(store_, std::move(deviceID), approve);
    co_await runOn(main_, std::move(work));
}

} // namespace morvane
