// Cloud runners of the mesh: the runner pool's client, provisioning a runner and pairing it in,
// the runners that count as live, the identities a rotated runner leaves behind, revoking a
// device, and offering parked chats to the mesh again.

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "AppStoreWork.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/Cloud/RunnerPoolClient.h"
#include "MorvaneCore/Credentials/HostIdentityStore.h"
#include "MorvaneCore/Mesh/MeshDiagnosticsLog.h"
#include "MorvaneCore/Platform/ErrorDescription.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/MonotonicClock.h"
#include "MorvaneCore/Session/PeerClient.h"
#include "MorvaneCore/Session/TranscriptMirrorStore.h"
#include "MorvaneCore/Settings/SettingsStore.h"
#include "MorvaneCore/Store/CastPersisting.h"
#include "MorvaneCore/Store/MeshDispatchPersisting.h"
#include "MorvaneCore/Store/SessionMetadataStore.h"
#include "MorvaneCore/SyncHost/SyncHost.h"

namespace morvane {

namespace asio = boost::asio;
using app_store_work::onBlocking;

namespace {

// Reported when provision() completes without an error but names no instance, which
// runProvisionAndJoin takes as a full fleet.
constexpr std::string_view cloudRunnersFleetFull =
    "The Spanfield Cloud runner fleet is at its maximum. Raise “Maximum runners” in Settings to add another.";
// Reported when waitForRunnerReady has used up its polls without seeing the instance both ready
// and not stale.
constexpr std::string_view cloudRunnersNotReady =
    "The runner hasn't reported ready yet — it may still be booting. Try again in a moment.";
// Reported for status 410 together with pairingUnavailable, the one answer to a code request that
// asking again cannot improve.
constexpr std::string_view cloudRunnersCodeUsed =
    "This runner's pairing code was already used and its image is too old to mint another. Stop runners, "
    "then provision again for a fresh boot.";
// Reported once pairAndJoinRunner has spent its attempts without getting a code. Each single
// failure before that stays silent.
constexpr std::string_view cloudRunnersNoCode =
    "Couldn't fetch a pairing code from the runner — it may still be coming up. Provision again in a moment; "
    "the fleet adopts the same runner rather than adding another.";

// A negative duration becomes 0. Cast directly, a count of -1 would wrap to the largest 64-bit
// value and the pause would practically never end. The count is passed on without conversion, so a
// tick of Duration has to be the unit that sleepFor counts in.
std::uint64_t cloudRunnersNanos(AppStore::Duration duration) {
    return duration.count() > 0 ? static_cast<std::uint64_t>(duration.count()) : 0;
}

} // namespace

// Coroutine bodies behind provisionAndJoinRunner and the timed prune. They take the store weakly,
// lock it again after a wait and let go of it before long waits, so that a slow boot or pairing
// does not keep a closed store alive. The outcome travels two ways: the returned bool goes to the
// caller, while the provision phase set on the store carries the progress and the text of a
// failure.
struct AppStoreCloudRunnerBodies {
    // A pause on the continuous clock that a cancellation only cuts short.
    static asio::awaitable<void> pause(MonotonicClock& clock, AppStore::Duration duration) {
        try {
            co_await sleepFor(clock, cloudRunnersNanos(duration));
        } catch (const boost::system::system_error& error) {
            // Only an aborted wait is swallowed. The caller then simply goes on as if the time had
            // passed, so a task that can be cancelled has to check its own handle after the pause,
            // as the scheduled prune does.
            if (error.code() != asio::error::operation_aborted) throw;
        }
    }

    // The first ready, current runner of the pool that is neither this computer nor paired yet.
    static asio::awaitable<std::optional<std::string>>
    unjoinedReadyRunner(std::shared_ptr<AppStore> store, std::shared_ptr<RunnerPoolClient> client) {
        // Lives outside the try block because the search below reads it after the request has
        // succeeded.
        std::optional<RunnerPoolStatus> status;
        try {
            status = co_await client->status();
        } catch (...) {
            // A pool that cannot be read has nothing to adopt; a new runner is provisioned.
            co_return std::nullopt;
        }
        std::set<std::string> known;
        // Collected after the status request, so that a runner paired while the request was under
        // way is already counted as known.
        for (const PairedDevice& device : store->pairedDevices())
            known.insert(device.deviceID);
        const std::optional<std::string> self = store->syncHostID();
        for (const RunnerPoolStatus::Instance& instance : status->instances) {
            // The room ID is what gets compared with device IDs below, so an instance without one
            // cannot be told apart from a paired runner and is passed over.
            if (instance.state != "ready" || instance.stale || !instance.roomId) continue;
            if (self && *self == *instance.roomId) continue;
            if (known.contains(*instance.roomId)) continue;
            // The instance ID is returned, not the room ID used for the comparisons, because
            // pairingCode asks for a code by instance.
            co_return instance.instanceId;
        }
        co_return std::nullopt;
    }

    // Asks for a pairing code up to pairingCodeAttempts times and pairs with the first one
    // received. Only a missing code is tried again: a used-up code or a failed pairing ends the
    // run at once with a failed phase. Returns true only after the joined phase has been set.
    static asio::awaitable<bool> pairAndJoinRunner(std::weak_ptr<AppStore> weak,
                                                   std::shared_ptr<RunnerPoolClient> client,
                                                   std::string instance) {
        int attempts = 0;
        AppStore::CloudRunnerTiming timing;
        // Copied once, so a later setCloudRunnerTiming does not change the number of attempts or
        // the pause of a run in progress.
        if (auto store = weak.lock()) timing = store->cloudRunnerTiming_;
        while (attempts < timing.pairingCodeAttempts) {
            ++attempts;
            std::optional<std::string> code;
            bool usedUp = false;
            try {
                code = co_await client->pairingCode(instance);
            } catch (const RunnerPoolClient::Error& error) {
                // Both the kind and the status must match. Any other error leaves usedUp false and
                // code empty, which costs one attempt and leads to the pause below.
                usedUp = error.kind() == RunnerPoolClient::Error::Kind::pairingUnavailable &&
                         error.status() == 410;
            } catch (...) {
            }
            // Locked only after the request has returned. If the store is gone there is nobody to
            // pair for, and the code is dropped unused.
            auto store = weak.lock();
            if (!store) co_return false;
            if (usedUp) {
                store->setRunnerProvisionPhase(
                    AppStore::RunnerProvisionPhase::failed(std::string(cloudRunnersCodeUsed)));
                co_return false;
            }
            if (code) {
                std::exception_ptr pairingFailure;
                try {
                    co_await store->remoteAccess().pairPeerMac(*code);
                } catch (...) {
                    pairingFailure = std::current_exception();
                }
                // The code was delivered but pairing with it failed. The loop is left here instead
                // of asking for another code, and the reason goes into the phase text.
                if (pairingFailure) {
                    store->setRunnerProvisionPhase(AppStore::RunnerProvisionPhase::failed(
                        "Got the pairing code, but auto-join failed (" + describe(pairingFailure) + ")."));
                    co_return false;
                }
                // The new pairing may replace an older identity with the same label, so the prune
                // runs now, before the phase turns to joined, instead of waiting for the next
                // scheduled one.
                co_await store->pruneStaleCloudRunnerPeers();
                store->setRunnerProvisionPhase(AppStore::RunnerProvisionPhase::joined());
                co_return true;
            }
            std::shared_ptr<MonotonicClock> clock = store->monotonicClock_;
            // The clock is held by its own pointer, so the store can be released for the length of
            // the pause.
            store.reset();
            co_await pause(*clock, timing.pairingCodePause);
        }
        // Reached when no attempt brought a code, and also when the timing allows no attempts at
        // all.
        if (auto store = weak.lock())
            store->setRunnerProvisionPhase(
                AppStore::RunnerProvisionPhase::failed(std::string(cloudRunnersNoCode)));
        co_return false;
    }

    // Looks for a runner to adopt before asking for a new one, so that repeating the action after
    // a failed pairing picks up the runner that is already running. An adopted runner goes
    // straight to the pairing phase; a new one passes through booting, then pairing. Every failure
    // handled here sets a failed phase before returning false, unless the store itself is gone.
    static asio::awaitable<bool> runProvisionAndJoin(std::weak_ptr<AppStore> weak) {
        auto store = weak.lock();
        if (!store) co_return false;
        std::shared_ptr<RunnerPoolClient> client = store->runnerPoolClient();
        if (!client) {
            store->setRunnerProvisionPhase(AppStore::RunnerProvisionPhase::failed(
                "No keychain is available for this computer's identity."));
            co_return false;
        }
        std::optional<std::string> ready = co_await unjoinedReadyRunner(store, client);
        // A runner found here has already been reported ready and not stale, so both provisioning
        // and the wait for readiness are skipped.
        if (ready) {
            store->setRunnerProvisionPhase(AppStore::RunnerProvisionPhase::pairing());
            store.reset();
            co_return co_await pairAndJoinRunner(weak, client, *ready);
        }
        store->setRunnerProvisionPhase(AppStore::RunnerProvisionPhase::booting());
        // Provisioning may take long, and the client is held separately, so the store is released
        // until the answer is there.
        store.reset();
        std::optional<std::string> instance;
        std::exception_ptr failure;
        try {
            instance = co_await client->provision();
        } catch (...) {
            failure = std::current_exception();
        }
        store = weak.lock();
        if (!store) co_return false;
        // Checked only after the store has been locked again, since the failure is reported
        // through the store's phase.
        if (failure) {
            store->setRunnerProvisionPhase(AppStore::RunnerProvisionPhase::failed(describe(failure)));
            co_return false;
        }
        // No exception and no instance is a regular answer, kept apart from a failure so that the
        // user is told about the limit.
        if (!instance) {
            store->setRunnerProvisionPhase(
                AppStore::RunnerProvisionPhase::failed(std::string(cloudRunnersFleetFull)));
            co_return false;
        }
        const bool isReady = co_await store->waitForRunnerReady(client, *instance);
        store = weak.lock();
        if (!store) co_return false;
        if (!isReady) {
            store->setRunnerProvisionPhase(
                AppStore::RunnerProvisionPhase::failed(std::string(cloudRunnersNotReady)));
            co_return false;
        }
        store->setRunnerProvisionPhase(AppStore::RunnerProvisionPhase::pairing());
        store.reset();
        co_return co_await pairAndJoinRunner(weak, client, *instance);
    }
};

using CloudRunnerBodies = AppStoreCloudRunnerBodies;

// waitForRunnerReady and pairAndJoinRunner copy the timing when they start, so a change reaches
// only their next run. The prune reads the grace period afresh each time it runs, while its delay
// is fixed when it is scheduled.
void AppStore::setCloudRunnerTiming(CloudRunnerTiming timing) {
    cloudRunnerTiming_ = timing;
}

// The sync host's ID takes precedence and is not cached, so it is used as soon as it exists.
// Otherwise the stored identity is read once and its ID kept. An empty string means that no
// identity could be had, and callers have to expect it.
std::string AppStore::localMeshHostID() const {
    if (syncHostID()) return *syncHostID();
    if (!localMeshHostIDCache_) {
        if (!secrets()) return {};
        try {
            // Assigned only when loading succeeds. After a failure the cache stays empty and the
            // next call tries again.
            localMeshHostIDCache_ = HostIdentityStore(secrets()).loadOrCreate().hostID();
        } catch (...) {
            logDroppedError(LogCategory::mesh, "Could not read this computer's identity");
            return {};
        }
    }
    return *localMeshHostIDCache_;
}

// Returns the kept client as long as the resolved base URL is unchanged, and otherwise builds and
// keeps a new one. Null means there is no secret store or the identity could not be read. The URL
// is resolved on every call, so a changed setting takes effect at the next use. Holders of the
// previous client keep it alive through their own pointer.
std::shared_ptr<RunnerPoolClient> AppStore::runnerPoolClient() {
    if (!secrets()) return nullptr;
    const std::string base =
        RunnerPoolClient::resolveBaseURL(&userDefaults(), RunnerPoolCredentialStore(secrets()));
    if (runnerPool() && runnerPool()->baseURL() == base) return runnerPool();
    std::optional<DeviceIdentity> identity;
    try {
        identity = HostIdentityStore(secrets()).loadOrCreate();
    } catch (...) {
        logDroppedError(LogCategory::mesh, "Could not read this computer's identity for the runner pool");
        return nullptr;
    }
    std::shared_ptr<RunnerPoolClient> client =
        RunnerPoolClient::create(engineExecutor(), std::move(*identity), base,
                                 remoteAccess_->remoteAccessRelaySession(), secrets(), &userDefaults());
    setRunnerPool(client);
    return client;
}

// Lets only one provisioning run at a time. The first caller does the work in its own coroutine
// and publishes a handle; callers arriving meanwhile wait on that handle and receive the same
// result, so two quick requests do not start two runners.
asio::awaitable<bool> AppStore::provisionAndJoinRunner() {
    if (std::optional<BoolTaskHandle> running = runnerProvisionTask()) {
        co_await running->completion();
        // A handle that completed without a value counts as not joined.
        co_return running->result().value_or(false);
    }
    BoolTaskHandle task;
    // Set before the first wait, so that no second caller can slip in between the check above and
    // this line.
    setRunnerProvisionTask(task);
    std::weak_ptr<AppStore> weak = weak_from_this();
    bool joined = false;
    std::exception_ptr failure;
    try {
        joined = co_await CloudRunnerBodies::runProvisionAndJoin(weak);
    } catch (...) {
        failure = std::current_exception();
    }
    // Finished before the store is looked at again, on success and on failure alike. Otherwise
    // callers waiting on the handle would hang if the run threw or the store went away.
    task.finish(joined);
    auto self = weak.lock();
    if (!self) co_return false;
    // Cleared only if it is still this run's handle, so that a later run's handle is not removed.
    if (self->runnerProvisionTask() == task) self->setRunnerProvisionTask(std::nullopt);
    if (failure) {
        self->setRunnerProvisionPhase(RunnerProvisionPhase::failed(describe(failure)));
        co_return false;
    }
    co_return joined;
}

// Polls the pool until the instance is listed as ready and not stale. With readyPolls at 3 there
// are at most three status requests, each unsuccessful one followed by a pause, and then the
// answer is false. An instance not listed yet and a failed request both count as unsuccessful
// polls.
asio::awaitable<bool> AppStore::waitForRunnerReady(std::shared_ptr<RunnerPoolClient> client,
                                                   std::string instance) {
    std::weak_ptr<AppStore> weak = weak_from_this();
    const CloudRunnerTiming timing = cloudRunnerTiming_;
    std::shared_ptr<MonotonicClock> clock = monotonicClock_;
    for (int polls = 0; polls < timing.readyPolls; ++polls) {
        try {
            RunnerPoolStatus status = co_await client->status();
            auto found = std::find_if(
                status.instances.begin(), status.instances.end(),
                [&](const RunnerPoolStatus::Instance& entry) { return entry.instanceId == instance; });
            // A stale entry does not count even when it says ready, the same condition that
            // unjoinedReadyRunner applies.
            if (found != status.instances.end() && found->state == "ready" && !found->stale) co_return true;
        } catch (...) {
            // A failed poll is one more unsuccessful answer.
        }
        if (weak.expired()) co_return false;
        co_await CloudRunnerBodies::pause(*clock, timing.readyPollPause);
    }
    co_return false;
}

// A cloud host counts only if it has a presence card of cloud kind and its mesh peer is connected
// now. With cards for this computer, a connected runner and a disconnected one, the result is 1.
std::int64_t AppStore::liveCloudRunnerCount() const {
    const std::string self = syncHostID().value_or(std::string());
    std::int64_t count = 0;
    for (const auto& [hostID, presence] : runnerPresenceByHost()) {
        // An empty ID means there is no sync host ID to compare with, so no entry is left out on
        // that account.
        if (!self.empty() && hostID == self) continue;
        if (presence.kind != PeerKind::cloud()) continue;
        auto peer = std::find_if(meshPeers().begin(), meshPeers().end(),
                                 [&](const PeerPresence& candidate) { return candidate.deviceID == hostID; });
        if (peer != meshPeers().end() && peer->connected) ++count;
    }
    return count;
}

asio::awaitable<std::optional<WireRunnerPoolCredential>> AppStore::runnerPoolCredential() {
    if (!secrets()) co_return std::nullopt;
    // The closure owns its pointer to the keychain, so the read on the blocking executor does not
    // touch the store.
    auto read = [keychain = secrets()] { return RunnerPoolCredentialStore(keychain).load(); };
    try {
        std::optional<RunnerPoolCredential> stored = co_await onBlocking(blockingExecutor(), std::move(read));
        // The stored credential is converted to its wire form by the return. Nothing stored, no
        // secret store and a failed read all reach the caller as no credential.
        co_return stored;
    } catch (...) {
        co_return std::nullopt;
    }
}

// ---------------------------------------------------------------------------------------------
// Disconnects, pruning and revocation

void AppStore::trackCloudRunnerDisconnects(const std::vector<PeerPresence>& peers) {
    // Works on a copy of the marks and writes it back once. Peers missing from the list keep the
    // mark they have, because only a peer that is listed as connected clears its own.
    bool sawDisconnected = false;
    std::map<std::string, Date> marks = cloudPeerDisconnectedSince();
    for (const PeerPresence& peer : peers) {
        if (peer.kind != PeerKind::cloud()) continue;
        if (peer.connected) {
            marks.erase(peer.deviceID);
            continue;
        }
        // Inserts only if there is no mark yet, so the time of the first sighting stays. A runner
        // first seen away at 10:00 and again at 10:05 keeps 10:00. Overwriting it would restart
        // the grace period with every update, and the runner might never pass it.
        marks.try_emplace(peer.deviceID, now()());
        sawDisconnected = true;
    }
    setCloudPeerDisconnectedSince(std::move(marks));
    if (sawDisconnected) scheduleCloudRunnerTombstonePrune();
}

// Arms a single delayed prune and does nothing while one is armed. The task arms the next one
// itself as long as marks remain, so the chain ends once every runner seen away has reconnected,
// been revoked or is no longer paired.
void AppStore::scheduleCloudRunnerTombstonePrune() {
    if (cloudTombstonePruneTask()) return;
    std::weak_ptr<AppStore> weak = weak_from_this();
    const Duration delay = cloudRunnerTiming_.pruneDelay;
    std::shared_ptr<MonotonicClock> clock = monotonicClock_;
    TaskHandle task = startMainTask([weak, delay, clock](TaskHandle self) -> asio::awaitable<void> {
        co_await CloudRunnerBodies::pause(*clock, delay);
        auto store = weak.lock();
        // The pause returns normally even when it was cut short, so the cancellation has to be
        // checked here.
        if (!store || self.isCancelled()) co_return;
        // Cleared before the prune starts, so that a disconnect noticed while it is waiting can
        // arm a new one. The comparison leaves another task's handle alone.
        if (store->cloudTombstonePruneTask() == self) store->setCloudTombstonePruneTask(std::nullopt);
        co_await store->pruneStaleCloudRunnerPeers();
        store = weak.lock();
        // If another prune was armed in the meantime, the call returns without adding a second.
        if (store && !self.isCancelled() && !store->cloudPeerDisconnectedSince().empty())
            store->scheduleCloudRunnerTombstonePrune();
    });
    // A body that ended at once (nothing to wait for) has cleared nothing yet: keep it until it
    // clears itself, so that only one prune is ever armed.
    if (!task.isFinished()) setCloudTombstonePruneTask(task);
}

// Retires a paired device only if all of these hold: it is a cloud runner, it is not connected, it
// was paired before the cutoff, a newer pairing has the same label, and it was marked as away
// before the cutoff. Failing any one of them leaves the pairing and its data untouched.
asio::awaitable<void> AppStore::pruneStaleCloudRunnerPeers() {
    std::weak_ptr<AppStore> weak = weak_from_this();
    std::set<std::string> known;
    for (const PairedDevice& device : pairedDevices())
        known.insert(device.deviceID);
    {
        std::map<std::string, Date> marks = cloudPeerDisconnectedSince();
        const std::size_t before = marks.size();
        // Marks of devices that are no longer paired are dropped first. They could never lead to a
        // revocation here, but would keep the scheduled prune running for ever.
        std::erase_if(marks, [&](const auto& entry) { return !known.contains(entry.first); });
        if (marks.size() != before) setCloudPeerDisconnectedSince(std::move(marks));
    }
    // A device counts as connected whichever side opened the link, so inbound connections and
    // connected mesh peers are merged.
    std::set<std::string> live = inboundConnectedDeviceIDs();
    for (const PeerPresence& peer : meshPeers())
        if (peer.connected) live.insert(peer.deviceID);
    // With a grace period of 600 seconds and the time at 12:00, the cutoff is 11:50. Both the
    // pairing and the disconnect mark must be earlier than that; exactly 11:50 does not qualify.
    const Date cutoff =
        now()().addingSeconds(-std::chrono::duration<double>(cloudRunnerTiming_.disconnectGrace).count());
    // A copy, because each revocation in the loop waits, and the store's own list may change
    // during that time.
    const std::vector<PairedDevice> devices = pairedDevices();
    for (const PairedDevice& device : devices) {
        if (device.kind != PeerKind::cloud()) continue;
        if (live.contains(device.deviceID)) continue;
        if (!(device.pairedAt < cutoff)) continue;
        // A runner that is only away (stopped by the pool, or this computer offline) keeps its
        // pairing and its data: only an identity that a newer one of the same runner replaced
        // is retired.
        const bool superseded = !device.label.empty() &&
                                std::any_of(devices.begin(), devices.end(), [&](const PairedDevice& other) {
                                    // Of two runners labelled alike, one paired on Monday and one
                                    // on Tuesday, only Monday's is superseded. With equal pairing
                                    // times neither is, and a runner without a label never is.
                                    return other.deviceID != device.deviceID &&
                                           other.kind == PeerKind::cloud() && other.label == device.label &&
                                           device.pairedAt < other.pairedAt;
                                });
        if (!superseded) continue;
        auto self = weak.lock();
        if (!self) co_return;
        // Read from the store again for each device, since the wait in an earlier round leaves
        // time for a reconnect to clear the mark. A device without a mark is not revoked.
        const auto mark = self->cloudPeerDisconnectedSince().find(device.deviceID);
        if (mark == self->cloudPeerDisconnectedSince().end() || !(mark->second < cutoff)) continue;
        // Removed before the wait below, so that a second prune running meanwhile finds no mark
        // and does not revoke the same device again.
        self->modifyCloudPeerDisconnectedSince([&](auto& marks) { marks.erase(device.deviceID); });
        self->meshDiagnostics()->record(MeshDiagnosticsCategory::peer, MeshDiagnosticsLevel::info,
                                        "revoking rotated cloud runner identity",
                                        self->remoteAccess().meshHostLabel(device.deviceID), self->now()());
        co_await self->revokeDevice(device.deviceID);
    }
}

// Tombstones the device first, then has the links reconciled, and only then deletes what is kept
// of it: mirrored transcripts, casts and its presence card. A step that throws is logged and the
// next one still runs, so a partial failure does not stop the rest of the cleanup. The ID is taken
// by value because it is used across several waits.
asio::awaitable<void> AppStore::revokeDevice(std::string deviceID) {
    std::weak_ptr<AppStore> weak = weak_from_this();
    if (std::shared_ptr<SyncHost> host = syncHost()) {
        try {
            co_await host->tombstone(deviceID, Date::now());
        } catch (...) {
            logDroppedError(LogCategory::mesh, "Could not tombstone a revoked device");
        }
    }
    if (auto self = weak.lock(); self && self->peerClient()) {
        std::shared_ptr<PeerClient> client = self->peerClient();
        // The client is held by its own pointer, so the store is not kept alive while links are
        // being closed.
        self.reset();
        try {
            co_await client->reconcile();
        } catch (...) {
            logDroppedError(LogCategory::mesh, "Could not close the link to a revoked device");
        }
    }
    auto self = weak.lock();
    if (!self) co_return;
    {
        std::shared_ptr<TranscriptMirrorStore> mirrors = self->mirrorStore();
        // The closure owns the mirror store and a copy of the ID, as it runs on another executor.
        // Without a mirror store it does nothing.
        auto removeMirrors = [mirrors, deviceID] {
            if (mirrors) mirrors->removeSource(deviceID);
        };
        try {
            co_await onBlocking(self->blockingExecutor(), std::move(removeMirrors));
        } catch (...) {
            logDroppedError(LogCategory::mesh, "Could not delete a revoked device's mirrored transcripts");
        }
    }
    // A database that does not offer cast storage yields null here, and the step is skipped.
    if (auto casts = std::dynamic_pointer_cast<CastPersisting>(self->database())) {
        auto removeCasts = [casts, deviceID] { casts->removeCasts(deviceID); };
        try {
            co_await onBlocking(self->blockingExecutor(), std::move(removeCasts));
        } catch (...) {
            // A device's casts that stay behind are compacted away with their channel.
            logDroppedError(LogCategory::mesh, "Could not delete a revoked device's casts");
        }
    }
    self = weak.lock();
    if (!self) co_return;
    // Its presence card goes with it: a revoked runner counts as no cloud host of this mesh.
    self->modifyRunnerPresenceByHost([&](auto& presence) { presence.erase(deviceID); });
    // Comes last, so that whatever reacts to the change finds the presence card already gone.
    co_await self->remoteAccess().meshPeersChanged();
}

// ---------------------------------------------------------------------------------------------
// Parked dispatches

asio::awaitable<void> AppStore::retryQueuedMeshDispatches() {
    auto parked = std::dynamic_pointer_cast<MeshDispatchPersisting>(database());
    if (!parked) co_return;
    // Only one retry runs at a time. Two at once would read the same records and could place one
    // chat twice. The flag is set before the first wait, and a call that finds it set returns
    // without waiting for the other.
    if (reconcilingDispatches()) co_return;
    setReconcilingDispatches(true);
    std::weak_ptr<AppStore> weak = weak_from_this();
    std::vector<MeshDispatchRecord> records;
    try {
        auto read = [parked] { return parked->queuedMeshDispatches(); };
        records = co_await onBlocking(blockingExecutor(), std::move(read));
    } catch (...) {
        // An unreadable queue offers nothing this time; the count below is still refreshed.
        logDroppedError(LogCategory::mesh, "Could not read the parked mesh dispatches");
        records.clear();
    }
    if (!records.empty())
        meshDiagnostics()->record(MeshDiagnosticsCategory::dispatch, MeshDiagnosticsLevel::info,
                                  "retrying " + std::to_string(records.size()) + " parked dispatch(es)",
                                  std::nullopt, now()());
    for (const MeshDispatchRecord& record : records) {
        auto self = weak.lock();
        if (!self) co_return;
        const auto found = self->projectsByID().find(record.projectID);
        // An archived project is treated like a missing one: its parked chat is dropped, not kept
        // for later.
        const bool live = found != self->projectsByID().end() && !found->second.archivedAt;
        // Holds its own copy of the record's ID and of the database pointer, so it can run on the
        // blocking executor independently of the store.
        auto removeRecord = [parked, id = record.id] { parked->removeMeshDispatch(id); };
        if (!live) {
            try {
                co_await onBlocking(self->blockingExecutor(), removeRecord);
            } catch (...) {
                // The record stays queued and is dropped again at the next retry.
                logDroppedError(LogCategory::mesh, "Could not drop a parked dispatch whose project is gone");
            }
            self = weak.lock();
            if (!self) co_return;
            // Done even if deleting the record failed, so the chat stops showing as pending at
            // once.
            self->openChat().removePendingSpanfield(record.id);
            self->meshDiagnostics()->record(MeshDiagnosticsCategory::dispatch, MeshDiagnosticsLevel::warning,
                                            "parked dispatch dropped — project gone", std::nullopt,
                                            self->now()());
            continue;
        }
        // Copied because the waits below may change the project map, and the iterator must not be
        // used after them.
        Project project = found->second;
        std::vector<ProjectDescriptor> descriptors = co_await self->projectDescriptors();
        self = weak.lock();
        if (!self) co_return;
        auto described = std::find_if(descriptors.begin(), descriptors.end(),
                                      [&](const ProjectDescriptor& d) { return d.projectID == project.id; });
        // A project that lost its repository's identity keeps its chat parked.
        if (described == descriptors.end()) continue;
        auto attempt = self->attemptMeshDispatch(project, *described, record.message, record.model,
                                                 record.effort, record.auto_, false);
        std::optional<std::pair<std::string, SessionID>> placed = co_await std::move(attempt);
        self = weak.lock();
        if (!self) co_return;
        // No host took the chat. Its record is left as it is and will be offered at the next
        // retry.
        if (!placed) continue;
        try {
            // The record is removed only after the chat has been placed. Removing it first would
            // lose the chat if the placement then failed.
            co_await onBlocking(self->blockingExecutor(), removeRecord);
        } catch (...) {
            // The chat runs on its host, but its record stays queued and the next retry would
            // offer it once more.
            logDroppedError(LogCategory::mesh, "Could not remove a placed dispatch from the parked ones");
        }
        self = weak.lock();
        if (!self) co_return;
        // Hands over the string and session ID that the placement returned, so that the pending
        // chat is tied to the session now running.
        self->resolvePendingSpanfield(record.id, placed->first, placed->second);
        self->meshDiagnostics()->record(MeshDiagnosticsCategory::dispatch, MeshDiagnosticsLevel::info,
                                        "parked dispatch placed", project.name, self->now()());
    }
    auto self = weak.lock();
    if (!self) co_return;
    // The count is refreshed before the flag is cleared, also when the queue was empty or
    // unreadable, and so covers every record dropped or placed above.
    co_await self->refreshQueuedDispatchCount();
    self = weak.lock();
    if (self) self->setReconcilingDispatches(false);
}

} // namespace morvane
