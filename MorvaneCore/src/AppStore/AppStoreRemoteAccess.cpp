// Remote access of this Mac: its mesh identity, the paired devices, one listener per enabled
// connection method merged into one, the sync host on that listener, and the peer client that
// links this Mac to the other hosts. A start and a stop may interleave on the main thread while
// either awaits; two flags carry a stop (or a second start) to a start still in flight, which
// checks them before and after it starts the host.
//
// Snapshots are not produced yet, so the snapshot producer's start does nothing. The tailnet
// node and the relay service are not part of this build: a setting that enables them is shown
// as that method's problem and the others start without it.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "AppStoreWork.h"
#include "ComputerName.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/AppStoreSyncBridge.h"
#include "MorvaneCore/AppStore/HostBroadcastContinuation.h"
#include "MorvaneCore/Credentials/HostIdentityStore.h"
#include "MorvaneCore/Mesh/MeshDiagnosticsLog.h"
#include "MorvaneCore/Mesh/PairedDeviceStore.h"
#include "MorvaneCore/PeerClient/MeshPeerClient.h"
#include "MorvaneCore/PeerClient/PeerDialer.h"
#include "MorvaneCore/Platform/ErrorDescription.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Settings/SettingsStore.h"
#include "MorvaneCore/SyncHost/CompositeSyncListener.h"
#include "MorvaneCore/SyncHost/SyncHost.h"
#include "MorvaneCore/SyncHost/SyncTransportSetting.h"
#include "MorvaneCore/Transport/LANBrowser.h"
#include "MorvaneCore/Transport/LANListener.h"
#include "MorvaneCore/Transport/MeshPathMonitor.h"
#include "MorvaneCore/Transport/RelayListener.h"
#include "MorvaneCore/Transport/SyncListener.h"
#include "MorvaneProtocol/SyncTransportHint.h"
#include "MorvaneProtocol/SyncedSettings.h"

namespace morvane {

namespace asio = boost::asio;
using app_store_work::onBlocking;

struct AppStore::TransportFailureBox {
    std::mutex lock;
    std::map<SyncTransportHint, std::string> failures;
};

namespace {

constexpr std::string_view remoteAccessFailurePrefix = "Couldn't start remote access: ";
// Every local-network dial of the peer client gives up after this long.
constexpr auto remoteAccessLANDialTimeout = std::chrono::seconds(4);

std::map<std::string, std::string> remoteAccessEnvironment() {
    std::map<std::string, std::string> environment;
    for (std::string_view key : {SyncTransportSetting::setEnvKey, SyncTransportSetting::envKey}) {
        const std::string name(key);
        if (const char* value = std::getenv(name.c_str())) environment[name] = value;
    }
    return environment;
}

// The enabled connection methods, with the relay whenever approvals are resolved through the
// cloud: that road needs it.
std::set<SyncTransportHint> remoteAccessEnabledTransports(const SettingsStore& defaults) {
    std::set<SyncTransportHint> enabled =
        SyncTransportSetting::resolveEnabled(remoteAccessEnvironment(), defaults);
    if (defaults.boolValue(SyncedSettings::resolveApprovalsViaCloudKey).value_or(false))
        enabled.insert(SyncTransportHint::relay);
    return enabled;
}

// Clears the start's flags at every exit, the early ones and a failure included. A start torn
// down with its loop, off the main thread, leaves the store as it is.
struct RemoteAccessStartFlags {
    std::shared_ptr<AppStore> store;
    ~RemoteAccessStartFlags() {
        if (!store->mainExecutor()->isCurrent()) return;
        store->setSyncStartInFlight(false);
        store->setSyncStopRequested(false);
    }
};

} // namespace

struct AppStoreRemoteAccessBodies {
    // What one listener pass prepared, for `abandon`.
    struct Prepared {
        std::vector<std::pair<SyncTransportHint, std::shared_ptr<SyncListener>>> listeners;
        std::shared_ptr<SyncListener> merged;
    };

    static void abandon(AppStore& store, const Prepared& prepared) {
        if (prepared.merged) prepared.merged->stop();
        if (const auto& relay = store.syncRelayListener()) relay->stop();
        store.setSyncLANListener(nullptr);
        store.setSyncTailnetListener(nullptr);
        store.setSyncRelayListener(nullptr);
        store.setRelayAccess(nullptr);
    }

    static asio::awaitable<void> presenceLoop(std::weak_ptr<AppStore> weak,
                                              std::shared_ptr<MeshPeerClient::PresenceStream> stream,
                                              std::shared_ptr<PeerClient> client, TaskHandle task) {
        for (;;) {
            std::optional<std::vector<MeshPeerClient::PeerPresence>> list;
            try {
                list = co_await stream->next();
            } catch (...) {
                co_return;
            }
            if (!list || task.isCancelled()) co_return;
            auto store = weak.lock();
            if (!store || store->peerClient() != client) co_return;
            std::vector<PeerPresence> peers;
            peers.reserve(list->size());
            for (auto& presence : *list)
                peers.push_back(PeerPresence{std::move(presence.deviceID), presence.connected,
                                             std::move(presence.sessions), std::move(presence.dashboard),
                                             std::move(presence.label)});
            store->setMeshPeers(std::move(peers));
        }
    }

    static asio::awaitable<void> restart(std::weak_ptr<AppStore> weak) {
        if (auto store = weak.lock()) co_await store->stopSyncServer();
        if (auto store = weak.lock()) co_await store->startSyncServer();
    }
};

void AppStore::startDavevaProducer() {}

asio::awaitable<void> AppStore::startSyncServer() {
    using Bodies = AppStoreRemoteAccessBodies;
    auto self = shared_from_this();
    if (syncHost() || syncStartInFlight()) {
        // A new start wins over a stop that arrived while the first start was still running.
        if (syncStartInFlight()) setSyncStopRequested(false);
        co_return;
    }
    setSyncStartInFlight(true);
    RemoteAccessStartFlags flags{self};

    if (syncHostName() == "Mac") setSyncHostName(thisComputerName());

    // The identity lives in the keychain; its work leaves the main thread.
    std::optional<DeviceIdentity> loaded;
    std::exception_ptr identityFailure;
    if (!secrets()) {
        setLastError(std::string(remoteAccessFailurePrefix) +
                     "no keychain is available for this computer's identity.");
        co_return;
    }
    try {
        auto load = [keychain = secrets()] {
            return std::optional<DeviceIdentity>(HostIdentityStore(keychain).loadOrCreate());
        };
        loaded = co_await onBlocking(blockingExecutor(), std::move(load));
    } catch (...) {
        identityFailure = std::current_exception();
    }
    if (identityFailure) {
        setLastError(std::string(remoteAccessFailurePrefix) + describe(identityFailure));
        co_return;
    }
    const DeviceIdentity identity = *loaded;
    setSyncHostID(identity.hostID());

    auto openStore = [url = FilePairedDeviceStore::defaultURL(transcriptsDir())] {
        return std::make_shared<FilePairedDeviceStore>(url);
    };
    std::shared_ptr<PairedDeviceStore> pairedStore;
    std::exception_ptr storeFailure;
    try {
        pairedStore = co_await onBlocking(blockingExecutor(), std::move(openStore));
    } catch (...) {
        storeFailure = std::current_exception();
    }
    if (storeFailure) {
        setLastError(std::string(remoteAccessFailurePrefix) + describe(storeFailure));
        co_return;
    }
    setSyncPairedStore(pairedStore);

    // No push relay and no relay memberships in this build: the host sends no pushes and mints
    // no memberships.
    auto bridge = std::make_shared<AppStoreSyncBridge>(weak_from_this(), mainAsio_);
    SyncHost::RelayMembershipHook noMemberships =
        [](std::string) -> asio::awaitable<std::optional<WireRelayMembership>> { co_return std::nullopt; };
    std::shared_ptr<SyncHost> host =
        SyncHost::make(engineExecutor(), identity, bridge, pairedStore, nullptr, std::move(noMemberships));

    std::map<SyncTransportHint, std::string> problems;
    Bodies::Prepared prepared;
    std::vector<SyncTransportHint> transportList;
    std::shared_ptr<TransportFailureBox> box;
    for (;;) {
        const std::set<SyncTransportHint> enabled = remoteAccessEnabledTransports(userDefaults());
        problems.clear();
        prepared = {};
        if (enabled.contains(SyncTransportHint::tailnet))
            problems[SyncTransportHint::tailnet] = "Tailscale: the tailnet is not available in this build.";
        if (enabled.contains(SyncTransportHint::lan)) {
            auto lan = std::make_shared<LANListener>(
                engineExecutor(), LANListener::preferredPort(userDefaults()), identity.fingerprint());
            setSyncLANListener(lan);
            prepared.listeners.emplace_back(SyncTransportHint::lan, lan);
        }
        if (enabled.contains(SyncTransportHint::relay))
            problems[SyncTransportHint::relay] = "Relay: no relay service is available in this build.";

        if (prepared.listeners.empty()) {
            setSyncTransportHealth(problems);
            const auto tailnet = problems.find(SyncTransportHint::tailnet);
            setLastError(
                std::string(remoteAccessFailurePrefix) +
                (tailnet != problems.end() ? tailnet->second : "no connection methods are enabled."));
            co_return;
        }

        box = std::make_shared<TransportFailureBox>();
        transportList.clear();
        for (const auto& [hint, listener] : prepared.listeners)
            transportList.push_back(hint);
        if (prepared.listeners.size() == 1) {
            prepared.merged = prepared.listeners.front().second;
        } else {
            std::vector<std::shared_ptr<SyncListener>> children;
            for (const auto& [hint, listener] : prepared.listeners)
                children.push_back(listener);
            auto onFailure = [box, transportList](std::size_t index, std::exception_ptr error) {
                if (index >= transportList.size()) return;
                std::lock_guard lock(box->lock);
                box->failures[transportList[index]] = describe(error);
            };
            prepared.merged = std::make_shared<CompositeSyncListener>(engineExecutor(), std::move(children),
                                                                      std::move(onFailure));
        }
        if (syncStopRequested()) {
            Bodies::abandon(*this, prepared);
            co_return;
        }
        if (remoteAccessEnabledTransports(userDefaults()) == enabled) break;
        // The settings changed while the listeners were prepared: prepare them again.
        Bodies::abandon(*this, prepared);
    }

    std::exception_ptr startFailure;
    try {
        co_await host->start(prepared.merged);
    } catch (...) {
        startFailure = std::current_exception();
    }
    if (startFailure) {
        Bodies::abandon(*this, prepared);
        setSyncTransportHealth(problems);
        setLastError(std::string(remoteAccessFailurePrefix) + describe(startFailure));
        co_return;
    }
    if (syncStopRequested()) {
        co_await host->stop();
        Bodies::abandon(*this, prepared);
        co_return;
    }

    setSyncHost(host);
    setSyncListener(prepared.merged);
    std::set<SyncTransportHint> failed;
    {
        std::lock_guard lock(box->lock);
        for (const auto& [hint, text] : box->failures) {
            problems[hint] = std::string(label(hint)) + ": " + text;
            failed.insert(hint);
        }
    }
    std::set<SyncTransportHint> active;
    for (SyncTransportHint hint : transportList)
        if (!failed.contains(hint)) active.insert(hint);
    setSyncActiveTransports(active);
    setSyncTransportHealth(problems);
    setSyncRunning(true);

    std::vector<std::string> labels;
    for (SyncTransportHint hint : active)
        labels.emplace_back(label(hint));
    std::sort(labels.begin(), labels.end());
    std::string detail;
    for (const auto& text : labels)
        detail += (detail.empty() ? "" : ", ") + text;
    meshDiagnostics()->record(MeshDiagnosticsCategory::peer, MeshDiagnosticsLevel::info,
                              "mesh service started", std::move(detail), now()());

    co_await refreshPairedDevices();
    // A stop during the refresh already tore the host down: no peer client for it.
    if (syncHost() != host) co_return;
    co_await startPeerClient(identity, pairedStore, host);
}

asio::awaitable<void> AppStore::stopSyncServer() {
    auto self = shared_from_this();
    if (syncStartInFlight()) setSyncStopRequested(true);

    if (auto task = peerPresenceTask()) {
        task->cancel();
        setPeerPresenceTask(std::nullopt);
    }
    if (auto task = tailnetAddressTask()) {
        task->cancel();
        setTailnetAddressTask(std::nullopt);
    }
    if (auto task = transcriptSyncTicker()) {
        task->cancel();
        setTranscriptSyncTicker(std::nullopt);
    }
    setTranscriptSyncCoordinator(nullptr);

    if (std::shared_ptr<PeerClient> client = peerClient()) {
        if (auto mesh = std::dynamic_pointer_cast<MeshPeerClient>(client)) co_await mesh->stop();
        setPeerClient(nullptr);
        setMeshPeers({});
    }
    if (std::shared_ptr<LANBrowser> browser = syncLANBrowser()) {
        browser->stop();
        setSyncLANBrowser(nullptr);
    }
    if (std::shared_ptr<MeshPathMonitor> monitor = meshPathMonitor()) {
        monitor->stop();
        setMeshPathMonitor(nullptr);
    }
    if (std::shared_ptr<SyncHost> host = syncHost()) {
        co_await host->stop();
        // Broadcasts are dropped while remote access is off rather than kept for no reader.
        if (const auto& feed = syncBroadcastContinuation()) feed->finish();
        setSyncBroadcastContinuation(nullptr);
    }

    setSyncHost(nullptr);
    setSyncPairedStore(nullptr);
    setLastGossipedRoster(std::nullopt);
    setSyncListener(nullptr);
    setSyncLANListener(nullptr);
    setSyncTailnetListener(nullptr);
    setSyncRelayListener(nullptr);
    setRelayAccess(nullptr);
    setSyncActiveTransports({});
    setSyncTransportHealth({});
    if (syncRunning()) {
        meshDiagnostics()->record(MeshDiagnosticsCategory::peer, MeshDiagnosticsLevel::info,
                                  "mesh service stopped", std::nullopt, now()());
        setSyncRunning(false);
    }
    setPairingQR(std::nullopt);
}

asio::awaitable<void> AppStore::refreshPairedDevices() {
    auto self = shared_from_this();
    std::vector<PairedDevice> devices;
    if (std::shared_ptr<SyncHost> host = syncHost()) {
        if (std::shared_ptr<PairedDeviceStore> store = syncPairedStore()) devices = store->all();
    }
    std::stable_sort(devices.begin(), devices.end(),
                     [](const PairedDevice& a, const PairedDevice& b) { return a.pairedAt < b.pairedAt; });
    setPairedDevices(std::move(devices));
    std::set<std::string> connected;
    if (std::shared_ptr<SyncHost> host = syncHost()) connected = co_await host->connectedDeviceIDs();
    // The host may have gone while its connections were counted.
    if (!syncHost()) connected.clear();
    setInboundConnectedDeviceIDs(std::move(connected));
}

void AppStore::relayStatusChanged(std::optional<std::string> problem) {
    if (problem) {
        modifySyncTransportHealth([&](auto& health) {
            health[SyncTransportHint::relay] = "Relay: " + *problem + " Retrying\u2026";
        });
        modifySyncActiveTransports([](auto& active) { active.erase(SyncTransportHint::relay); });
        meshDiagnostics()->record(MeshDiagnosticsCategory::peer, MeshDiagnosticsLevel::warning,
                                  "relay dial failed", std::move(problem), now()());
        return;
    }
    modifySyncTransportHealth([](auto& health) { health.erase(SyncTransportHint::relay); });
    modifySyncActiveTransports([](auto& active) { active.insert(SyncTransportHint::relay); });
    meshDiagnostics()->record(MeshDiagnosticsCategory::peer, MeshDiagnosticsLevel::info,
                              "relay room socket connected", std::nullopt, now()());
}

asio::awaitable<void> AppStore::startPeerClient(DeviceIdentity identity,
                                                std::shared_ptr<PairedDeviceStore> store,
                                                std::shared_ptr<SyncHost> host) {
    auto self = shared_from_this();
    MeshPeerClient::Config config;
    config.deviceID = syncHostID().value_or(identity.hostID());
    config.deviceLabel = syncHostName();
    config.releaseChannel = ReleaseChannel::canary;
    config.selfKind = meshSelfKind();
    auto browser = std::make_shared<LANBrowser>();
    browser->start();
    setSyncLANBrowser(browser);
    auto dialer = std::make_shared<MacPeerDialer>(engineExecutor(), remoteAccessLANDialTimeout);
    std::shared_ptr<MeshPeerClient> client = MeshPeerClient::make(engineExecutor(), std::move(identity),
                                                                  std::move(store), dialer, config, browser);
    std::unique_ptr<MeshPeerClient::PresenceStream> presences = co_await client->start();
    // A stop while the client started: it belongs to nobody now.
    if (syncHost() != host) {
        co_await client->stop();
        co_return;
    }
    setPeerClient(client);
    std::shared_ptr<MeshPeerClient::PresenceStream> stream = std::move(presences);
    auto body = [weak = weak_from_this(), stream,
                 client = std::shared_ptr<PeerClient>(client)](TaskHandle task) {
        return AppStoreRemoteAccessBodies::presenceLoop(weak, stream, client, std::move(task));
    };
    setPeerPresenceTask(startMainTask(std::move(body)));
}

void AppStore::restartSyncServerInBackground() {
    auto body = [weak = weak_from_this()](TaskHandle) { return AppStoreRemoteAccessBodies::restart(weak); };
    startMainTask(std::move(body));
}

} // namespace morvane
