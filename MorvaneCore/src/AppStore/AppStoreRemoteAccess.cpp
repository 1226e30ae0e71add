// Remote access of this computer: its mesh identity, the paired devices, one listener per enabled
// connection method (tailnet, local network, relay) merged into one, the sync host on that
// listener, and the peer client that links this computer to the other hosts. A start and a stop
// may interleave on the main thread while either awaits; two flags carry a stop (or a second
// start) to a start still in flight, which checks them before and after it starts the host.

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

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "AppStoreWork.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/AppStoreSyncBridge.h"
#include "MorvaneCore/AppStore/State/HostBroadcastContinuation.h"
#include "MorvaneCore/Cloud/HTTPPushRelayClient.h"
#include "MorvaneCore/Credentials/HostIdentityStore.h"
#include "MorvaneCore/Mesh/MeshDiagnosticsLog.h"
#include "MorvaneCore/Mesh/PairedDeviceStore.h"
#include "MorvaneCore/PeerClient/MeshPeerClient.h"
#include "MorvaneCore/PeerClient/PeerDialer.h"
#include "MorvaneCore/Platform/ErrorDescription.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/OneShotEvent.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneCore/Settings/SettingsStore.h"
#include "MorvaneCore/SyncHost/CompositeSyncListener.h"
#include "MorvaneCore/SyncHost/PushRelayClient.h"
#include "MorvaneCore/SyncHost/SyncHost.h"
#include "MorvaneCore/SyncHost/SyncTransportSetting.h"
#include "MorvaneCore/Transport/LANBrowser.h"
#include "MorvaneCore/Transport/LANListener.h"
#include "MorvaneCore/Transport/MeshPathMonitor.h"
#include "MorvaneCore/Transport/RelayAccess.h"
#include "MorvaneCore/Transport/RelayListener.h"
#include "MorvaneCore/Transport/ServiceEndpoints.h"
#include "MorvaneCore/Transport/SyncListener.h"
#include "MorvaneCore/Transport/TailnetListener.h"
#include "MorvaneCore/Transport/TailnetNode.h"
#include "MorvaneProtocol/SyncTransportHint.h"
#include "MorvaneProtocol/SyncedSettings.h"
#include "State/ComputerName.h"

namespace morvane {

namespace asio = boost::asio;
using app_store_work::onBlocking;

struct AppStore::TransportFailureBox {
    std::mutex lock;
    std::map<SyncTransportHint, std::string> failures;
};

namespace {

constexpr std::string_view remoteAccessFailurePrefix = "Couldn't start remote access: ";

std::map<std::string, std::string> remoteAccessEnvironment() {
    std::map<std::string, std::string> environment;
    for (std::string_view key : {SyncTransportSetting::setEnvKey, SyncTransportSetting::envKey}) {
        const std::string name(key);
        if (const char* value = std::getenv(name.c_str())) environment[name] = value;
    }
    return environment;
}

// The enabled connection methods, with the relay whenever approvals are resolved through the
// cloud: that road needs it. A tailnet over a node that can never run is no method at all, so
// a stored choice of it is passed over rather than failed at every start.
std::set<SyncTransportHint> remoteAccessEnabledTransports(const SettingsStore& defaults,
                                                          bool tailnetBuiltIn) {
    std::set<SyncTransportHint> enabled =
        SyncTransportSetting::resolveEnabled(remoteAccessEnvironment(), defaults);
    if (!tailnetBuiltIn) enabled.erase(SyncTransportHint::tailnet);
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

    static asio::awaitable<void> abandon(std::shared_ptr<AppStore> store, Prepared prepared) {
        if (prepared.merged) prepared.merged->stop();
        if (const auto& relay = store->syncRelayListener()) relay->stop();
        store->setSyncLANListener(nullptr);
        store->setSyncTailnetListener(nullptr);
        store->setSyncRelayListener(nullptr);
        store->setRelayAccess(nullptr);
        const bool hadTailnet =
            std::any_of(prepared.listeners.begin(), prepared.listeners.end(),
                        [](const auto& entry) { return entry.first == SyncTransportHint::tailnet; });
        if (hadTailnet) {
            co_await store->remoteAccessTailnetNode()->stop();
            store->setTailnetStatus(std::nullopt);
        }
    }

    // The relay's first dial of a start, run beside the tailnet's bring-up.
    struct PendingRelay {
        std::optional<AppStore::RelayStart> result;
        OneShotEvent done;
    };
    static asio::awaitable<void> relayTask(std::shared_ptr<AppStore> store, DeviceIdentity identity,
                                           std::shared_ptr<PendingRelay> pending) {
        AppStore::RelayStart started = co_await store->startRelayListener(std::move(identity));
        pending->result = std::move(started);
        pending->done.set();
    }

    static asio::awaitable<std::optional<WireRelayMembership>> mintMembershipFor(std::weak_ptr<AppStore> weak,
                                                                                 std::string deviceID) {
        std::shared_ptr<AppStore> store = weak.lock();
        if (!store) co_return std::nullopt;
        co_return co_await store->mintRelayMembership(std::move(deviceID));
    }

    static asio::awaitable<void> restart(std::weak_ptr<AppStore> weak) {
        if (auto store = weak.lock()) co_await store->stopSyncServer();
        if (auto store = weak.lock()) co_await store->startSyncServer();
    }
};

void AppStore::setRemoteAccessServices(RemoteAccessServices services) {
    remoteAccessServices_ = std::move(services);
}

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

    if (isPlaceholderHostName(syncHostName())) setSyncHostName(thisComputerName());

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

    // The push relay reaches paired phones that are not connected; whether the relay is a
    // connection method is the transports' business, not its.
    std::shared_ptr<PushRelayClient> pushRelay;
    if (remoteAccessServices_.pushRelay) {
        pushRelay = remoteAccessServices_.pushRelay();
    } else if (std::optional<PushRelayConfig> config =
                   PushRelayConfig::resolve(&ServiceEndpoints::processEnvironment, &userDefaults())) {
        pushRelay = HTTPPushRelayClient::create(engineExecutor(), std::move(*config),
                                                remoteAccessRelaySession(), secrets());
    }
    auto bridge = std::make_shared<AppStoreSyncBridge>(weak_from_this(), mainAsio_);
    // The host asks from its own strand; the membership is minted on the main thread, and is
    // none once the store is gone.
    SyncHost::RelayMembershipHook memberships = [weak = weak_from_this(),
                                                 main = mainAsio_](std::string deviceID) {
        return runOn(main, Bodies::mintMembershipFor(weak, std::move(deviceID)));
    };
    SyncHostDurations durations;
    durations.dedupGrace = std::chrono::seconds(2);
    durations.reconnectNudgeGrace = std::chrono::seconds(3);
    durations.connectionLivenessDeadline = std::chrono::seconds(60);
    durations.pairingWindowLifetime = pairingWindowLifetime_;
    std::shared_ptr<SyncHost> host =
        SyncHost::make(engineExecutor(), identity, bridge, pairedStore, std::move(pushRelay),
                       std::move(memberships), durations, &userDefaults());

    std::map<SyncTransportHint, std::string> problems;
    Bodies::Prepared prepared;
    std::vector<SyncTransportHint> transportList;
    std::shared_ptr<TransportFailureBox> box;
    for (;;) {
        const std::set<SyncTransportHint> enabled =
            remoteAccessEnabledTransports(userDefaults(), remoteAccessTailnetNode()->backendBuiltIn());
        problems.clear();
        prepared = {};

        // The relay's first dial runs while the tailnet comes up.
        std::shared_ptr<Bodies::PendingRelay> relay;
        if (enabled.contains(SyncTransportHint::relay)) {
            relay = std::make_shared<Bodies::PendingRelay>();
            asio::co_spawn(mainAsio_, Bodies::relayTask(self, identity, relay), asio::detached);
        }

        if (enabled.contains(SyncTransportHint::tailnet)) {
            std::shared_ptr<TailnetNode> node = remoteAccessTailnetNode();
            std::exception_ptr tailnetFailure;
            try {
                co_await bringUpTailnetNode();
                std::shared_ptr<TailnetListener> tailnet =
                    co_await node->makeListener(SyncTransportSetting::tailnetPort);
                setSyncTailnetListener(tailnet);
                prepared.listeners.emplace_back(SyncTransportHint::tailnet, tailnet);
            } catch (...) {
                tailnetFailure = std::current_exception();
            }
            if (tailnetFailure) {
                const TailnetNode::Status status = co_await node->status();
                setTailnetStatus(status.label());
                co_await node->stop();
                problems[SyncTransportHint::tailnet] = "Tailscale: " + describe(tailnetFailure);
            }
        }
        if (enabled.contains(SyncTransportHint::lan)) {
            auto lan = std::make_shared<LANListener>(
                engineExecutor(), LANListener::preferredPort(userDefaults()), identity.fingerprint());
            setSyncLANListener(lan);
            prepared.listeners.emplace_back(SyncTransportHint::lan, lan);
        }
        if (relay) {
            co_await relay->done.wait();
            RelayStart started = std::move(*relay->result);
            setRelayAccess(started.access);
            setSyncRelayListener(started.listener);
            prepared.listeners.emplace_back(SyncTransportHint::relay, started.listener);
            if (started.problem) problems[SyncTransportHint::relay] = *started.problem;
        }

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
            co_await Bodies::abandon(self, prepared);
            co_return;
        }
        if (remoteAccessEnabledTransports(userDefaults(), remoteAccessTailnetNode()->backendBuiltIn()) ==
            enabled)
            break;
        // The settings changed while the listeners were prepared: prepare them again.
        co_await Bodies::abandon(self, prepared);
    }

    std::exception_ptr startFailure;
    try {
        co_await host->start(prepared.merged);
    } catch (...) {
        startFailure = std::current_exception();
    }
    if (startFailure) {
        co_await Bodies::abandon(self, prepared);
        setSyncTransportHealth(problems);
        setLastError(std::string(remoteAccessFailurePrefix) + describe(startFailure));
        co_return;
    }
    if (syncStopRequested()) {
        co_await host->stop();
        co_await Bodies::abandon(self, prepared);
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
    if (const auto& relayListener = syncRelayListener();
        relayListener && problems.contains(SyncTransportHint::relay)) {
        // The relay may have connected while the host started.
        if (relayListener->isConnected())
            problems.erase(SyncTransportHint::relay);
        else
            failed.insert(SyncTransportHint::relay);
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
    const bool tailnetWasListening = static_cast<bool>(syncTailnetListener());
    resolveMacPairing(false);

    if (auto task = peerPresenceTask()) {
        task->cancel();
        setPeerPresenceTask(std::nullopt);
    }
    if (auto task = cloudTombstonePruneTask()) {
        task->cancel();
        setCloudTombstonePruneTask(std::nullopt);
    }
    setCloudPeerDisconnectedSince({});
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
        deactivateDavevaReplication();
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
    if (tailnetWasListening) {
        co_await remoteAccessTailnetNode()->stop();
        setTailnetStatus(std::nullopt);
    }
}

asio::awaitable<void> AppStore::refreshPairedDevices() {
    auto self = shared_from_this();
    const std::set<std::string> previous = inboundConnectedDeviceIDs();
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
    setInboundConnectedDeviceIDs(connected);
    recordInboundDeviceChanges(previous, connected);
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

void AppStore::restartSyncServerInBackground() {
    auto body = [weak = weak_from_this()](TaskHandle) { return AppStoreRemoteAccessBodies::restart(weak); };
    startMainTask(std::move(body));
}

} // namespace morvane
