// The sync host's requirements of pairing, membership and host description, each run on the store's main
// executor.

#include "AppStoreSyncBridgeSupport.h"
#include "MorvaneCore/AppStore/AppStoreSyncBridge.h"

namespace morvane {

namespace asio = boost::asio;
using namespace app_store_sync_bridge;

struct AppStoreSyncBridgeMembershipBodies {
    using Weak = std::weak_ptr<AppStore>;

    static asio::awaitable<HostInfo> hostInfo(Weak weak) {
        auto store = weak.lock();
        if (!store) co_return HostInfo{};
        co_return HostInfo{store->syncHostID().value_or(store->syncHostName()), store->syncHostName()};
    }

    static asio::awaitable<WireCapabilities> capabilities(Weak weak) {
        auto store = weak.lock();
        MacHostCapabilityState state;
        if (store)
            state.directPathsEnabled =
                DirectPathSetting::enabled(syncBridgeEnvironment(), store->userDefaults());
        WireCapabilities caps = macHostCapabilities(state);
        // Only what this host serves is announced: a device that sees a flag relies on it.
        caps.canReceiveSessionTransfer = false;
        caps.canTransferOnRequest = false;
        caps.canMintPairingCode = false;
        caps.canCreateProjects = false;
        caps.canServeDaveva = false;
        caps.canReceiveSealedCredentials = false;
        caps.canRevokeCredentials = false;
        caps.canSyncRoster = false;
        caps.canDelegateIntelligence = false;
        caps.canBrokerAgentLogin = false;
        caps.canCast = false;
        caps.canStreamComposer = false;
        caps.canAcknowledgeDispatch = false;
        caps.canFetchDiff = false;
        co_return caps;
    }

    static asio::awaitable<PeerKind> hostKind(Weak weak) {
        auto store = weak.lock();
        co_return store ? store->meshSelfKind() : PeerKind::mac();
    }

    static asio::awaitable<std::vector<PeerSummary>> peerSummaries(Weak weak) {
        auto store = weak.lock();
        if (!store) co_return std::vector<PeerSummary>{};
        std::set<std::string> online;
        if (std::shared_ptr<SyncHost> host = store->syncHost()) {
            store.reset();
            online = co_await host->connectedDeviceIDs();
            store = weak.lock();
            if (!store) co_return std::vector<PeerSummary>{};
        }
        for (const auto& peer : store->meshPeers())
            if (peer.connected) online.insert(peer.deviceID);
        std::vector<PeerSummary> summaries;
        for (const PairedDevice& device : store->pairedDevices()) {
            PeerSummary summary;
            summary.deviceID = device.deviceID;
            summary.label = device.label;
            summary.kind = device.kind;
            summary.capabilities = device.capabilities;
            summary.lastSeenAt = device.lastSeenAt;
            summary.online = online.contains(device.deviceID);
            summaries.push_back(std::move(summary));
        }
        co_return summaries;
    }

    static asio::awaitable<void> meshPeersChanged(Weak weak) {
        auto store = weak.lock();
        if (!store) co_return;
        co_await store->refreshPairedDevices();
    }

    static asio::awaitable<SyncedSettings> syncedSettings(Weak weak) {
        auto store = weak.lock();
        SyncedSettings settings;
        if (store)
            settings.resolveApprovalsViaCloud =
                store->userDefaults().boolValue(SyncedSettings::resolveApprovalsViaCloudKey).value_or(false);
        co_return settings;
    }

    static asio::awaitable<void> updateSyncedSettings(Weak weak, SyncedSettings settings) {
        auto store = weak.lock();
        if (!store) co_return;
        SettingsStore& defaults = store->userDefaults();
        defaults.set(SyncedSettings::resolveApprovalsViaCloudKey, settings.resolveApprovalsViaCloud);
        if (settings.resolveApprovalsViaCloud) {
            // Approvals resolved through the cloud need the relay among the listeners.
            SyncTransportSetting::EnabledSet enabled =
                SyncTransportSetting::resolveEnabled(syncBridgeEnvironment(), defaults);
            if (!enabled.contains(SyncTransportHint::relay)) {
                enabled.insert(SyncTransportHint::relay);
                SyncTransportSetting::saveEnabled(enabled, defaults);
                if (store->syncRunning()) store->restartSyncServerInBackground();
            }
        }
        store->broadcast(HostBroadcast::settings(settings));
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
    co_return ReleaseChannel::canary;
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

} // namespace morvane
