// Remote access of this computer: its mesh identity, the paired devices, one listener per enabled
// connection method (tailnet, local network, relay) merged into one, the sync host on that
// listener, and the peer client that links this computer to the other hosts. A start and a stop
// may interleave on the main thread while either awaits; two flags carry a stop (or a second
// start) to a start still in flight, which checks them before and after it starts the host.

#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"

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

#include "../State/ComputerName.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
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
#include "MorvaneCore/SyncHost/SyncHostBridge.h"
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

namespace morvane {

namespace asio = boost::asio;

// Shared by a start and the merged listener's failure report, which may come from another
// thread: the text of each connection method whose listener failed to start.
struct RemoteAccessTransportFailures {
    // Guards `failures`: the merged listener's callback writes the map, possibly while the start
    // reads it.
    std::mutex lock;
    std::map<SyncTransportHint, std::string> failures;
};

namespace {

constexpr std::string_view remoteAccessFailurePrefix = "Couldn't start remote access: ";

// Leaves an unset variable out of the map, so that unset stays distinct from set to an empty
// value.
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
    // An absent setting counts as off. With only the tailnet stored and no backend built in, the
    // result is the relay alone when this setting is on, and empty when it is off.
    if (defaults.boolValue(SyncedSettings::resolveApprovalsViaCloudKey).value_or(false))
        enabled.insert(SyncTransportHint::relay);
    return enabled;
}

// Clears the start's flags at every exit, the early ones and a failure included. A start torn
// down with its loop, off the main thread, leaves the store as it is.
struct RemoteAccessStartFlags {
    // Keeps the store alive until the destructor has asked its executor which thread this is.
    std::shared_ptr<AppStoreState> store;
    RemoteAccessState& table;
    ~RemoteAccessStartFlags() {
        if (!store->mainExecutor()->isCurrent()) return;
        table.setSyncStartInFlight(false);
        table.setSyncStopRequested(false);
    }
};

} // namespace

// The coroutines of a start and a restart. As static functions they keep their arguments in their
// own frames, where the captures of a lambda coroutine would end with the lambda object.
struct RemoteAccessStartBodies {
    // What one listener pass prepared, for `abandon`.
    struct Prepared {
        // In the order prepared: tailnet, local network, relay. The merged listener reports a
        // failure by its index in this same order.
        std::vector<std::pair<SyncTransportHint, std::shared_ptr<SyncListener>>> listeners;
        // The listener itself when there is just one, a composite of them otherwise, and null
        // until the pass has got that far.
        std::shared_ptr<SyncListener> merged;
    };

    // Undoes one listener pass without touching the host or the transport health. `prepared` is
    // taken by value, so its listeners live through the await whatever becomes of the caller's.
    static asio::awaitable<void> abandon(RemoteAccess& self, Prepared prepared) {
        RemoteAccessState& store = self.table_;
        if (prepared.merged) prepared.merged->stop();
        // With the relay as the only method this is the merged listener again, so a relay listener
        // must accept a second stop.
        if (const auto& relay = store.syncRelayListener()) relay->stop();
        store.setSyncLANListener(nullptr);
        store.setSyncTailnetListener(nullptr);
        store.setSyncRelayListener(nullptr);
        store.setRelayAccess(nullptr);
        // Asked of the prepared listeners, as the table's tailnet handle was just cleared. A
        // tailnet that failed to come up has no entry here: the start stopped its node already,
        // and its status label stays.
        const bool hadTailnet =
            std::any_of(prepared.listeners.begin(), prepared.listeners.end(),
                        [](const auto& entry) { return entry.first == SyncTransportHint::tailnet; });
        if (hadTailnet) {
            co_await self.remoteAccessTailnetNode()->stop();
            store.setTailnetStatus(std::nullopt);
        }
    }

    // The relay's first dial of a start, run beside the tailnet's bring-up.
    struct PendingRelay {
        // Set before `done`, so whoever waited for the event may read it without a check.
        std::optional<RemoteAccess::RelayStart> result;
        OneShotEvent done;
    };
    // Runs detached, so it holds what it uses: `alive` keeps the store, and `pending` is shared
    // with the start that waits on it.
    static asio::awaitable<void> relayTask(std::shared_ptr<AppStoreState> alive, RemoteAccess* self,
                                           DeviceIdentity identity, std::shared_ptr<PendingRelay> pending) {
        RemoteAccess::RelayStart started = co_await self->startRelayListener(std::move(identity));
        pending->result = std::move(started);
        pending->done.set();
    }

    // The store is locked when this body runs, not when the host asks. `self` is touched only
    // after the lock succeeds, and `state` then holds the store until the mint is done.
    static asio::awaitable<std::optional<WireRelayMembership>>
    mintMembershipFor(std::weak_ptr<AppStoreState> weak, RemoteAccess* self, std::string deviceID) {
        std::shared_ptr<AppStoreState> state = weak.lock();
        if (!state) co_return std::nullopt;
        co_return co_await self->mintRelayMembership(std::move(deviceID));
    }

    // The stop comes first because a start that finds a host returns at once. Each half locks the
    // store anew, so a store released between the two stays stopped.
    static asio::awaitable<void> restart(std::weak_ptr<AppStoreState> weak, RemoteAccess* self) {
        if (auto state = weak.lock()) co_await self->stopSyncServer();
        if (auto state = weak.lock()) co_await self->startSyncServer();
    }
};

RemoteAccess::RemoteAccess(AppStoreState& state, Hooks hooks)
    : state_(state), hooks_(std::move(hooks)), table_(state.mainExecutor()) {}

RemoteAccess::~RemoteAccess() = default;

// The push relay maker is read while a start builds its host, so a new one takes effect at the
// next start, not on a running host.
void RemoteAccess::setRemoteAccessServices(RemoteAccessServices services) {
    remoteAccessServices_ = std::move(services);
}

// Loads the identity and the paired devices, builds the host, prepares listeners until the
// settings hold still, starts the host, and only then publishes it in the table. A failure to
// load, to prepare any listener or to start the host ends in the store's last error instead of
// being thrown.
asio::awaitable<void> RemoteAccess::startSyncServer() {
    using Bodies = RemoteAccessStartBodies;
    // Held for the whole coroutine: members are used after each await, when the last outside owner
    // of the store may be gone.
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    // The host reaches the table only near the end of a start, so the flag covers the long stretch
    // before it. No await lies between this check and setting the flag, so two starts on the main
    // thread cannot both pass.
    if (table_.syncHost() || table_.syncStartInFlight()) {
        // A new start wins over a stop that arrived while the first start was still running.
        if (table_.syncStartInFlight()) table_.setSyncStopRequested(false);
        co_return;
    }
    table_.setSyncStartInFlight(true);
    RemoteAccessStartFlags flags{alive, table_};

    if (isPlaceholderHostName(table_.syncHostName())) table_.setSyncHostName(thisComputerName());

    // The identity lives in the keychain; its work leaves the main thread.
    std::optional<DeviceIdentity> loaded;
    // A catch block may not contain co_await, so an error is carried out of it and handled
    // afterwards. The tailnet and host failures further down depend on this, since their cleanup
    // awaits.
    std::exception_ptr identityFailure;
    if (!state_.secrets()) {
        state_.setLastError(std::string(remoteAccessFailurePrefix) +
                            "no keychain is available for this computer's identity.");
        co_return;
    }
    try {
        auto load = [keychain = state_.secrets()] {
            return std::optional<DeviceIdentity>(HostIdentityStore(keychain).loadOrCreate());
        };
        loaded = co_await callOn(state_.blockingExecutor(), std::move(load));
    } catch (...) {
        identityFailure = std::current_exception();
    }
    if (identityFailure) {
        state_.setLastError(std::string(remoteAccessFailurePrefix) + describe(identityFailure));
        co_return;
    }
    // The optional holds a value here: the load either returned one or left `identityFailure` set.
    const DeviceIdentity identity = *loaded;
    table_.setSyncHostID(identity.hostID());

    // The path is worked out now, on the main thread, as the lambda is made; only opening the
    // store moves to the blocking executor.
    auto openStore = [url = FilePairedDeviceStore::defaultURL(state_.transcriptsDir())] {
        return std::make_shared<FilePairedDeviceStore>(url);
    };
    std::shared_ptr<PairedDeviceStore> pairedStore;
    std::exception_ptr storeFailure;
    try {
        pairedStore = co_await callOn(state_.blockingExecutor(), std::move(openStore));
    } catch (...) {
        storeFailure = std::current_exception();
    }
    if (storeFailure) {
        state_.setLastError(std::string(remoteAccessFailurePrefix) + describe(storeFailure));
        co_return;
    }
    // In the table before there is a host, but `refreshPairedDevices` reads it only together with
    // one.
    table_.setSyncPairedStore(pairedStore);

    // The push relay reaches paired phones that are not connected; whether the relay is a
    // connection method is the transports' business, not its.
    std::shared_ptr<PushRelayClient> pushRelay;
    // A given maker wins over a resolved configuration. With neither, `pushRelay` stays null and
    // the host is built without it.
    if (remoteAccessServices_.pushRelay) {
        pushRelay = remoteAccessServices_.pushRelay();
    } else if (std::optional<PushRelayConfig> config =
                   PushRelayConfig::resolve(&ServiceEndpoints::processEnvironment, &state_.userDefaults())) {
        pushRelay = HTTPPushRelayClient::create(state_.engineExecutor(), std::move(*config),
                                                remoteAccessRelaySession(), state_.secrets());
    }
    std::shared_ptr<SyncHostBridge> bridge = hooks_.makeBridge();
    const asio::any_io_executor main = state_.mainExecutor()->asioExecutor();
    // The host asks from its own strand; the membership is minted on the main thread, and is
    // none once the store is gone.
    SyncHost::RelayMembershipHook memberships = [weak = state_.weakState(), self = this,
                                                 main](std::string deviceID) {
        return runOn(main, Bodies::mintMembershipFor(weak, self, std::move(deviceID)));
    };
    SyncHostDurations durations;
    durations.dedupGrace = std::chrono::seconds(2);
    durations.reconnectNudgeGrace = std::chrono::seconds(3);
    durations.connectionLivenessDeadline = std::chrono::seconds(60);
    durations.pairingWindowLifetime = pairingWindowLifetime_;
    // Made once, outside the loop: a repeated pass replaces only the listeners, and the host first
    // meets one in its start.
    std::shared_ptr<SyncHost> host =
        SyncHost::make(state_.engineExecutor(), identity, bridge, pairedStore, std::move(pushRelay),
                       std::move(memberships), durations, &state_.userDefaults());

    std::map<SyncTransportHint, std::string> problems;
    Bodies::Prepared prepared;
    std::vector<SyncTransportHint> transportList;
    std::shared_ptr<RemoteAccessTransportFailures> box;
    // Each pass takes the enabled methods, prepares their listeners and then compares with the
    // settings again. If tailnet and local network are enabled and the latter is switched off
    // while the tailnet comes up, the sets differ, the pass is abandoned, and the next one
    // prepares the tailnet alone.
    for (;;) {
        const std::set<SyncTransportHint> enabled =
            remoteAccessEnabledTransports(state_.userDefaults(), remoteAccessTailnetNode()->backendBuiltIn());
        // Emptied on each pass, so that the failure of a method since switched off does not show
        // up in the health.
        problems.clear();
        prepared = {};

        // The relay's first dial runs while the tailnet comes up.
        std::shared_ptr<Bodies::PendingRelay> relay;
        if (enabled.contains(SyncTransportHint::relay)) {
            relay = std::make_shared<Bodies::PendingRelay>();
            // Spawned on the main executor, so it interleaves with this start at awaits only and
            // both may use the table.
            asio::co_spawn(main, Bodies::relayTask(alive, this, identity, relay), asio::detached);
        }

        if (enabled.contains(SyncTransportHint::tailnet)) {
            std::shared_ptr<TailnetNode> node = remoteAccessTailnetNode();
            std::exception_ptr tailnetFailure;
            try {
                co_await bringUpTailnetNode();
                std::shared_ptr<TailnetListener> tailnet =
                    co_await node->makeListener(SyncTransportSetting::tailnetPort);
                // Recorded only after the bring-up and `makeListener` have both succeeded, so a
                // failed tailnet leaves no entry for `abandon` to act on.
                table_.setSyncTailnetListener(tailnet);
                prepared.listeners.emplace_back(SyncTransportHint::tailnet, tailnet);
            } catch (...) {
                tailnetFailure = std::current_exception();
            }
            if (tailnetFailure) {
                // Read before the node is stopped, so the label tells the state it failed in.
                const TailnetNode::Status status = co_await node->status();
                table_.setTailnetStatus(status.label());
                co_await node->stop();
                problems[SyncTransportHint::tailnet] = "Tailscale: " + describe(tailnetFailure);
            }
        }
        if (enabled.contains(SyncTransportHint::lan)) {
            auto lan = std::make_shared<LANListener>(state_.engineExecutor(),
                                                     LANListener::preferredPort(state_.userDefaults()),
                                                     identity.fingerprint());
            table_.setSyncLANListener(lan);
            prepared.listeners.emplace_back(SyncTransportHint::lan, lan);
        }
        if (relay) {
            co_await relay->done.wait();
            RelayStart started = std::move(*relay->result);
            table_.setRelayAccess(started.access);
            table_.setSyncRelayListener(started.listener);
            // Listed even when the first dial had a problem, since the relay may still connect;
            // that is asked again once the host has started.
            prepared.listeners.emplace_back(SyncTransportHint::relay, started.listener);
            if (started.problem) problems[SyncTransportHint::relay] = *started.problem;
        }

        // Reached when no method is enabled, or when the tailnet was the only one and failed, as
        // the local network and the relay each add a listener whenever enabled. The tailnet's own
        // problem is then the more useful text.
        if (prepared.listeners.empty()) {
            table_.setSyncTransportHealth(problems);
            const auto tailnet = problems.find(SyncTransportHint::tailnet);
            state_.setLastError(
                std::string(remoteAccessFailurePrefix) +
                (tailnet != problems.end() ? tailnet->second : "no connection methods are enabled."));
            co_return;
        }

        // New for each pass: a late report from an abandoned composite goes to the box its own
        // callback holds, not into this pass's results.
        box = std::make_shared<RemoteAccessTransportFailures>();
        transportList.clear();
        for (const auto& [hint, listener] : prepared.listeners)
            transportList.push_back(hint);
        // A single listener is used without a composite, so nothing fills the box in that case.
        if (prepared.listeners.size() == 1) {
            prepared.merged = prepared.listeners.front().second;
        } else {
            std::vector<std::shared_ptr<SyncListener>> children;
            for (const auto& [hint, listener] : prepared.listeners)
                children.push_back(listener);
            // The box and the list are captured by value, as a report may come after this start
            // has returned. With local network and relay prepared, index 1 names the relay.
            auto onFailure = [box, transportList](std::size_t index, std::exception_ptr error) {
                if (index >= transportList.size()) return;
                std::lock_guard lock(box->lock);
                box->failures[transportList[index]] = describe(error);
            };
            prepared.merged = std::make_shared<CompositeSyncListener>(
                state_.engineExecutor(), std::move(children), std::move(onFailure));
        }
        // From this check to the host's start nothing awaits unless the pass is abandoned, so a
        // stop on the main thread cannot slip in unseen between them.
        if (table_.syncStopRequested()) {
            co_await Bodies::abandon(*this, prepared);
            co_return;
        }
        if (remoteAccessEnabledTransports(state_.userDefaults(),
                                          remoteAccessTailnetNode()->backendBuiltIn()) == enabled)
            break;
        // The settings changed while the listeners were prepared: prepare them again.
        co_await Bodies::abandon(*this, prepared);
    }

    std::exception_ptr startFailure;
    try {
        co_await host->start(prepared.merged);
    } catch (...) {
        startFailure = std::current_exception();
    }
    if (startFailure) {
        co_await Bodies::abandon(*this, prepared);
        // Published beside the error, so that a tailnet that failed earlier still shows when the
        // host then fails to start on the listeners left.
        table_.setSyncTransportHealth(problems);
        state_.setLastError(std::string(remoteAccessFailurePrefix) + describe(startFailure));
        co_return;
    }
    // A stop that came while the host was starting found none in the table and could only leave
    // its flag, so the host is torn down here.
    if (table_.syncStopRequested()) {
        co_await host->stop();
        co_await Bodies::abandon(*this, prepared);
        co_return;
    }

    // Follows the stop check without an await. From here on a stop finds the host in the table and
    // tears it down itself.
    table_.setSyncHost(host);
    table_.setSyncListener(prepared.merged);
    std::set<SyncTransportHint> failed;
    {
        // Takes the failures reported so far; a later one stays in the box and changes neither the
        // health nor the active methods.
        std::lock_guard lock(box->lock);
        for (const auto& [hint, text] : box->failures) {
            problems[hint] = std::string(label(hint)) + ": " + text;
            failed.insert(hint);
        }
    }
    if (const auto& relayListener = table_.syncRelayListener();
        relayListener && problems.contains(SyncTransportHint::relay)) {
        // The relay may have connected while the host started.
        if (relayListener->isConnected())
            problems.erase(SyncTransportHint::relay);
        else
            failed.insert(SyncTransportHint::relay);
    }
    // The prepared methods less the failed ones: local network and relay with the relay still not
    // connected leave the local network alone. A tailnet that never came up is not in
    // `transportList` to begin with.
    std::set<SyncTransportHint> active;
    for (SyncTransportHint hint : transportList)
        if (!failed.contains(hint)) active.insert(hint);
    table_.setSyncActiveTransports(active);
    table_.setSyncTransportHealth(problems);
    table_.setSyncRunning(true);

    std::vector<std::string> labels;
    for (SyncTransportHint hint : active)
        labels.emplace_back(label(hint));
    // The set is ordered by hint; sorting the labels orders the log detail by text.
    std::sort(labels.begin(), labels.end());
    std::string detail;
    for (const auto& text : labels)
        detail += (detail.empty() ? "" : ", ") + text;
    state_.meshDiagnostics()->record(MeshDiagnosticsCategory::peer, MeshDiagnosticsLevel::info,
                                     "mesh service started", std::move(detail), state_.now()());

    // Must follow the publishing of the host, because without one in the table the refresh empties
    // the device lists.
    co_await refreshPairedDevices();
    // A stop during the refresh already tore the host down: no peer client for it.
    if (table_.syncHost() != host) co_return;
    co_await hooks_.startPeerClient(identity, pairedStore, host);
}

// Each part is asked for before it is stopped, so a stop with nothing running just clears the
// table. The peer client goes before the host, and the tailnet node goes last.
asio::awaitable<void> RemoteAccess::stopSyncServer() {
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    // Read by a start that has not published its host yet, at its next check. Once the host is in
    // the table, the code below stops it directly.
    if (table_.syncStartInFlight()) table_.setSyncStopRequested(true);
    // Noted before the first await and before the handle is cleared; asked at the end, it would be
    // false every time and the node would keep running.
    const bool tailnetWasListening = static_cast<bool>(table_.syncTailnetListener());
    resolveMacPairing(false);

    // From here to the peer client nothing awaits, so no other code on the main thread sees some
    // of these tasks cancelled and others still in place.
    if (auto task = state_.peerPresenceTask()) {
        task->cancel();
        state_.setPeerPresenceTask(std::nullopt);
    }
    if (auto task = state_.cloudTombstonePruneTask()) {
        task->cancel();
        state_.setCloudTombstonePruneTask(std::nullopt);
    }
    state_.setCloudPeerDisconnectedSince({});
    if (auto task = state_.tailnetAddressTask()) {
        task->cancel();
        state_.setTailnetAddressTask(std::nullopt);
    }
    if (auto task = state_.transcriptSyncTicker()) {
        task->cancel();
        state_.setTranscriptSyncTicker(std::nullopt);
    }
    state_.setTranscriptSyncCoordinator(nullptr);

    if (std::shared_ptr<PeerClient> client = state_.peerClient()) {
        // Only a `MeshPeerClient` has a stop to wait for here; another kind of client is just
        // released.
        if (auto mesh = std::dynamic_pointer_cast<MeshPeerClient>(client)) co_await mesh->stop();
        // Sent while the store still holds the client and its peers, so a handler that runs at
        // once can still read both.
        state_.events().peerClientEnding();
        state_.setPeerClient(nullptr);
        state_.setMeshPeers({});
    }
    if (std::shared_ptr<LANBrowser> browser = state_.syncLANBrowser()) {
        browser->stop();
        state_.setSyncLANBrowser(nullptr);
    }
    if (std::shared_ptr<MeshPathMonitor> monitor = state_.meshPathMonitor()) {
        monitor->stop();
        state_.setMeshPathMonitor(nullptr);
    }
    if (std::shared_ptr<SyncHost> host = table_.syncHost()) {
        // The local pointer keeps the host alive through its stop, whatever happens to the table
        // meanwhile.
        co_await host->stop();
        // Broadcasts are dropped while remote access is off rather than kept for no reader.
        if (const auto& feed = state_.syncBroadcastContinuation()) feed->finish();
        state_.setSyncBroadcastContinuation(nullptr);
    }

    // Done without a host too: a start in flight may have recorded listeners already. They are
    // only forgotten here, as that start still holds them in `prepared`.
    table_.setSyncHost(nullptr);
    table_.setSyncPairedStore(nullptr);
    table_.setLastGossipedRoster(std::nullopt);
    table_.setSyncListener(nullptr);
    table_.setSyncLANListener(nullptr);
    table_.setSyncTailnetListener(nullptr);
    table_.setSyncRelayListener(nullptr);
    table_.setRelayAccess(nullptr);
    table_.setSyncActiveTransports({});
    table_.setSyncTransportHealth({});
    // Set only by a start that got all the way through, so a repeated stop, or one that cuts a
    // start short, logs nothing.
    if (table_.syncRunning()) {
        state_.meshDiagnostics()->record(MeshDiagnosticsCategory::peer, MeshDiagnosticsLevel::info,
                                         "mesh service stopped", std::nullopt, state_.now()());
        table_.setSyncRunning(false);
    }
    table_.setPairingQR(std::nullopt);
    if (tailnetWasListening) {
        co_await remoteAccessTailnetNode()->stop();
        table_.setTailnetStatus(std::nullopt);
    }
}

// Rebuilds the removals, the paired devices and the connected ones from the host and its store.
// Without a host all three come out empty.
asio::awaitable<void> RemoteAccess::refreshPairedDevices() {
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    // Taken before the table changes. With A and B connected before and B and C now, the two sets
    // passed on at the end show A gone and C new.
    const std::set<std::string> previous = table_.inboundConnectedDeviceIDs();
    std::vector<PairedDevice> devices;
    std::vector<RemovedBy> removedBy;
    if (std::shared_ptr<SyncHost> host = table_.syncHost()) {
        if (std::shared_ptr<PairedDeviceStore> store = table_.syncPairedStore()) {
            devices = store->all();
            removedBy = store->removedBy();
        }
    }
    table_.setRemovedFromMeshBy(std::move(removedBy));
    // Oldest pairing first; devices paired at the same moment keep the store's order.
    std::stable_sort(devices.begin(), devices.end(),
                     [](const PairedDevice& a, const PairedDevice& b) { return a.pairedAt < b.pairedAt; });
    table_.setPairedDevices(std::move(devices));
    std::set<std::string> connected;
    if (std::shared_ptr<SyncHost> host = table_.syncHost()) connected = co_await host->connectedDeviceIDs();
    // The host may have gone while its connections were counted.
    if (!table_.syncHost()) connected.clear();
    table_.setInboundConnectedDeviceIDs(connected);
    recordInboundDeviceChanges(previous, connected);
}

// Returns at once and leaves the stop and the start to a main-thread task. The weak pointer means
// that a waiting restart does not keep the store alive.
void RemoteAccess::restartSyncServerInBackground() {
    // Not a coroutine itself: it hands its captures to `restart` as arguments, which that
    // coroutine's frame then owns.
    auto body = [weak = state_.weakState(), self = this](TaskHandle) {
        return RemoteAccessStartBodies::restart(weak, self);
    };
    state_.startMainTask(std::move(body));
}

} // namespace morvane
