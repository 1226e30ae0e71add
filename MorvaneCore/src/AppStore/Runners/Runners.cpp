// Cloud runners of the mesh: the runner pool's client, provisioning a runner and pairing it in,
// the runners that count as live, the identities a rotated runner leaves behind, revoking a
// device, and offering parked chats to the mesh again.

#include "MorvaneCore/AppStore/Runners/Runners.h"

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

#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/AppStore/State/SharedOperations.h"
#include "MorvaneCore/Cloud/RunnerPoolClient.h"
#include "MorvaneCore/Credentials/HostIdentityStore.h"
#include "MorvaneCore/Mesh/MeshDiagnosticsLog.h"
#include "MorvaneCore/Mesh/PairedDevice.h"
#include "MorvaneCore/Platform/ErrorDescription.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/MonotonicClock.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneCore/Session/PeerClient.h"
#include "MorvaneCore/Session/TranscriptMirrorStore.h"
#include "MorvaneCore/Settings/SettingsStore.h"
#include "MorvaneCore/Store/CastPersisting.h"
#include "MorvaneCore/Store/MeshDispatchPersisting.h"
#include "MorvaneCore/Store/SessionMetadataStore.h"
#include "MorvaneCore/SyncHost/SyncHost.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

// Shown when the pool answers a provision request without an error but also without an instance.
constexpr std::string_view cloudRunnersFleetFull =
    "The Spanfield Cloud runner fleet is at its maximum. Raise “Maximum runners” in Settings to add another.";
constexpr std::string_view cloudRunnersNotReady =
    "The runner hasn't reported ready yet — it may still be booting. Try again in a moment.";
// Shown for one answer only, a pairingUnavailable error with status 410. Asking again cannot help
// there, so pairAndJoinRunner stops at once instead of using up its attempts.
constexpr std::string_view cloudRunnersCodeUsed =
    "This runner's pairing code was already used and its image is too old to mint another. Stop runners, "
    "then provision again for a fresh boot.";
// Shown once the attempts are used up without a code. The promise of adoption rests on
// unjoinedReadyRunner, which the next run asks before it provisions anything.
constexpr std::string_view cloudRunnersNoCode =
    "Couldn't fetch a pairing code from the runner — it may still be coming up. Provision again in a moment; "
    "the fleet adopts the same runner rather than adding another.";

// Clamps zero and negative durations to 0. A plain cast would wrap: -1 would become
// 18446744073709551615 nanoseconds, a sleep of some 584 years.
std::uint64_t cloudRunnersNanos(Runners::Duration duration) {
    return duration.count() > 0 ? static_cast<std::uint64_t>(duration.count()) : 0;
}

} // namespace

// The coroutine bodies behind the public methods. They take a Weak instead of running as members,
// so that a suspended body need not keep the store alive. After a suspension without a strong
// reference, they lock the state again before touching it.
struct RunnersCloudBodies {
    // The store's state while it lives, and the runners it owns, which live as long.
    struct Weak {
        std::weak_ptr<AppStoreState> state;
        // A raw pointer, to be dereferenced only while a strong reference locked from state is
        // held. Without one, the runners may already be gone.
        Runners* self;
    };

    // A pause on the continuous clock that a cancellation only cuts short.
    static asio::awaitable<void> pause(MonotonicClock& clock, Runners::Duration duration) {
        try {
            co_await sleepFor(clock, cloudRunnersNanos(duration));
        } catch (const boost::system::system_error& error) {
            // An aborted sleep returns normally, so callers cannot tell it from a full one and
            // must check for themselves whether to go on. Other errors still propagate.
            if (error.code() != asio::error::operation_aborted) throw;
        }
    }

    // The first ready, current runner of the pool that is neither this computer nor paired yet.
    static asio::awaitable<std::optional<std::string>>
    unjoinedReadyRunner(std::shared_ptr<AppStoreState> store, const RemoteAccess& remoteAccess,
                        std::shared_ptr<RunnerPoolClient> client) {
        std::optional<RunnerPoolStatus> status;
        try {
            status = co_await client->status();
        } catch (...) {
            // A pool that cannot be read has nothing to adopt; a new runner is provisioned.
            co_return std::nullopt;
        }
        // Read after the status request has returned, so a runner that was paired during the
        // request already counts as known.
        std::set<std::string> known;
        for (const PairedDevice& device : remoteAccess.pairedDevices())
            known.insert(device.deviceID);
        const std::optional<std::string> self = remoteAccess.syncHostID();
        for (const RunnerPoolStatus::Instance& instance : status->instances) {
            // A runner's roomId is what gets compared with device IDs. An instance without one
            // cannot be checked against the pairings, so it is passed over.
            if (instance.state != "ready" || instance.stale || !instance.roomId) continue;
            if (self && *self == *instance.roomId) continue;
            if (known.contains(*instance.roomId)) continue;
            // The match is made by roomId, but the result is the instanceId, which is the key for
            // asking the pool for a pairing code.
            co_return instance.instanceId;
        }
        co_return std::nullopt;
    }

    // Asks for the runner's pairing code until one arrives, the attempts run out or the code
    // proves used up, then pairs with it. While the store lives, each way out that returns false
    // leaves a failed phase with its reason. With pairingCodeAttempts at 3 there are at most three
    // requests; at 0 the loop is skipped and the no-code message is set directly.
    static asio::awaitable<bool> pairAndJoinRunner(Weak weak, std::shared_ptr<RunnerPoolClient> client,
                                                   std::string instance) {
        int attempts = 0;
        Runners::CloudRunnerTiming timing;
        if (auto store = weak.state.lock()) timing = weak.self->cloudRunnerTiming_;
        while (attempts < timing.pairingCodeAttempts) {
            ++attempts;
            std::optional<std::string> code;
            bool usedUp = false;
            try {
                code = co_await client->pairingCode(instance);
            } catch (const RunnerPoolClient::Error& error) {
                // Both the kind and the status must match. Other pool errors leave code empty and
                // usedUp false, so they lead to the pause and another attempt.
                usedUp = error.kind() == RunnerPoolClient::Error::Kind::pairingUnavailable &&
                         error.status() == 410;
            } catch (...) {
                // Asked again on the next attempt.
                logDroppedError(LogCategory::mesh, "Could not fetch a runner's pairing code");
            }
            // The request ran without a strong reference, so the store may have gone meanwhile.
            // From here the lock is held through pairing and pruning, which keeps weak.self valid
            // across both awaits.
            auto store = weak.state.lock();
            if (!store) co_return false;
            if (usedUp) {
                weak.self->table_.setRunnerProvisionPhase(
                    AppStoreState::RunnerProvisionPhase::failed(std::string(cloudRunnersCodeUsed)));
                co_return false;
            }
            if (code) {
                std::exception_ptr pairingFailure;
                try {
                    co_await weak.self->remoteAccess_.pairPeerMac(*code);
                } catch (...) {
                    pairingFailure = std::current_exception();
                }
                // A failed join ends the run rather than using another attempt: the loop retries
                // only the fetching of a code.
                if (pairingFailure) {
                    weak.self->table_.setRunnerProvisionPhase(AppStoreState::RunnerProvisionPhase::failed(
                        "Got the pairing code, but auto-join failed (" + describe(pairingFailure) + ")."));
                    co_return false;
                }
                // The new pairing may be a rotated identity of a runner already known under the
                // same label. Pruning now can retire the older one without waiting for the
                // scheduled prune, provided its grace has passed.
                co_await weak.self->pruneStaleCloudRunnerPeers();
                weak.self->table_.setRunnerProvisionPhase(AppStoreState::RunnerProvisionPhase::joined());
                co_return true;
            }
            std::shared_ptr<MonotonicClock> clock = store->sharedMonotonicClock();
            // The clock is taken out first, then the strong reference is dropped, so the pause
            // does not keep the store alive. The next round locks it again.
            store.reset();
            co_await pause(*clock, timing.pairingCodePause);
        }
        if (auto store = weak.state.lock())
            weak.self->table_.setRunnerProvisionPhase(
                AppStoreState::RunnerProvisionPhase::failed(std::string(cloudRunnersNoCode)));
        co_return false;
    }

    // Adopts a runner that is ready but unpaired, or else provisions one, waits for it to boot and
    // pairs it. The phase moves through booting and pairing, or straight to pairing on adoption.
    // The result is true only when pairAndJoinRunner has joined the runner.
    static asio::awaitable<bool> runProvisionAndJoin(Weak weak) {
        auto store = weak.state.lock();
        if (!store) co_return false;
        std::shared_ptr<RunnerPoolClient> client = weak.self->runnerPoolClient();
        if (!client) {
            weak.self->table_.setRunnerProvisionPhase(AppStoreState::RunnerProvisionPhase::failed(
                "No keychain is available for this computer's identity."));
            co_return false;
        }
        // Comes before provisioning, so that a runner left over from an earlier run whose pairing
        // failed is used again instead of a second one being booted.
        std::optional<std::string> ready =
            co_await unjoinedReadyRunner(store, weak.self->remoteAccess_, client);
        if (ready) {
            weak.self->table_.setRunnerProvisionPhase(AppStoreState::RunnerProvisionPhase::pairing());
            store.reset();
            co_return co_await pairAndJoinRunner(weak, client, *ready);
        }
        weak.self->table_.setRunnerProvisionPhase(AppStoreState::RunnerProvisionPhase::booting());
        store.reset();
        std::optional<std::string> instance;
        std::exception_ptr failure;
        try {
            instance = co_await client->provision();
        } catch (...) {
            failure = std::current_exception();
        }
        store = weak.state.lock();
        if (!store) co_return false;
        // Tested before the empty instance, because a thrown request leaves instance empty too and
        // would otherwise be reported as a full fleet.
        if (failure) {
            weak.self->table_.setRunnerProvisionPhase(
                AppStoreState::RunnerProvisionPhase::failed(describe(failure)));
            co_return false;
        }
        if (!instance) {
            weak.self->table_.setRunnerProvisionPhase(
                AppStoreState::RunnerProvisionPhase::failed(std::string(cloudRunnersFleetFull)));
            co_return false;
        }
        const bool isReady = co_await weak.self->waitForRunnerReady(client, *instance);
        store = weak.state.lock();
        if (!store) co_return false;
        if (!isReady) {
            weak.self->table_.setRunnerProvisionPhase(
                AppStoreState::RunnerProvisionPhase::failed(std::string(cloudRunnersNotReady)));
            co_return false;
        }
        weak.self->table_.setRunnerProvisionPhase(AppStoreState::RunnerProvisionPhase::pairing());
        store.reset();
        co_return co_await pairAndJoinRunner(weak, client, *instance);
    }
};

using CloudRunnerBodies = RunnersCloudBodies;

// Both references are kept for the object's lifetime, so the state and the remote access must
// outlive it.
Runners::Runners(AppStoreState& state, RemoteAccess& remoteAccess)
    : state_(state), remoteAccess_(remoteAccess), table_(state.mainExecutor()) {}

void Runners::setCloudRunnerTiming(CloudRunnerTiming timing) {
    // Work already under way is affected unevenly. The ready and pairing loops copy the timing
    // when they start, an armed prune keeps the delay it was armed with, and disconnectGrace is
    // read afresh by each prune.
    cloudRunnerTiming_ = timing;
}

// Prefers the sync host's ID and falls back to the stored identity, which is read once and cached.
// Returns an empty string when there is no keychain or the identity cannot be read. Neither case
// is cached, so a later call tries again.
std::string Runners::localMeshHostID() const {
    if (remoteAccess_.syncHostID()) return *remoteAccess_.syncHostID();
    if (!localMeshHostIDCache_) {
        if (!state_.secrets()) return {};
        try {
            localMeshHostIDCache_ = HostIdentityStore(state_.secrets()).loadOrCreate().hostID();
        } catch (...) {
            logDroppedError(LogCategory::mesh, "Could not read this computer's identity");
            return {};
        }
    }
    return *localMeshHostIDCache_;
}

// Hands out one shared client for as long as the resolved base URL stays the same. A changed URL
// builds a new client and replaces the old one in the table, while a run in progress keeps its old
// client through its own shared pointer. Returns null without a keychain or a readable identity.
std::shared_ptr<RunnerPoolClient> Runners::runnerPoolClient() {
    if (!state_.secrets()) return nullptr;
    const std::string base =
        RunnerPoolClient::resolveBaseURL(&state_.userDefaults(), RunnerPoolCredentialStore(state_.secrets()));
    if (table_.runnerPool() && table_.runnerPool()->baseURL() == base) return table_.runnerPool();
    std::optional<DeviceIdentity> identity;
    try {
        identity = HostIdentityStore(state_.secrets()).loadOrCreate();
    } catch (...) {
        logDroppedError(LogCategory::mesh, "Could not read this computer's identity for the runner pool");
        return nullptr;
    }
    std::shared_ptr<RunnerPoolClient> client = RunnerPoolClient::create(
        state_.engineExecutor(), std::move(*identity), base, remoteAccess_.remoteAccessRelaySession(),
        state_.secrets(), &state_.userDefaults());
    table_.setRunnerPool(client);
    return client;
}

// Lets one provisioning run at a time. A caller that arrives during a run waits for it and gets
// its result, so two quick requests do not boot two runners.
asio::awaitable<bool> Runners::provisionAndJoinRunner() {
    if (std::optional<BoolTaskHandle> running = table_.runnerProvisionTask()) {
        co_await running->completion();
        co_return running->result().value_or(false);
    }
    BoolTaskHandle task;
    // Published before the first suspension, so that a caller arriving while the run is suspended
    // finds the task and joins it.
    table_.setRunnerProvisionTask(task);
    const CloudRunnerBodies::Weak weak{state_.weakState(), this};
    bool joined = false;
    std::exception_ptr failure;
    try {
        joined = co_await CloudRunnerBodies::runProvisionAndJoin(weak);
    } catch (...) {
        failure = std::current_exception();
    }
    // Finished before the store is checked and also after an exception, when joined is still
    // false. Otherwise callers waiting on completion would hang if the store went away or the run
    // threw.
    task.finish(joined);
    auto store = weak.state.lock();
    if (!store) co_return false;
    // Clears the entry only if it still holds this run's task, so a later run's handle is not
    // wiped.
    if (weak.self->table_.runnerProvisionTask() == task)
        weak.self->table_.setRunnerProvisionTask(std::nullopt);
    if (failure) {
        weak.self->table_.setRunnerProvisionPhase(
            AppStoreState::RunnerProvisionPhase::failed(describe(failure)));
        co_return false;
    }
    co_return joined;
}

// Polls the pool up to readyPolls times and pauses after each unsuccessful poll. With 10 polls and
// a pause of 3 seconds, it gives up after about 30 seconds plus the time of the requests. A false
// result also covers a store that has gone.
asio::awaitable<bool> Runners::waitForRunnerReady(std::shared_ptr<RunnerPoolClient> client,
                                                  std::string instance) {
    // Everything the loop needs is copied into locals here, so that nothing after the first
    // suspension reads a member.
    std::weak_ptr<AppStoreState> weak = state_.weakState();
    const CloudRunnerTiming timing = cloudRunnerTiming_;
    std::shared_ptr<MonotonicClock> clock = state_.sharedMonotonicClock();
    for (int polls = 0; polls < timing.readyPolls; ++polls) {
        try {
            RunnerPoolStatus status = co_await client->status();
            auto found = std::find_if(
                status.instances.begin(), status.instances.end(),
                [&](const RunnerPoolStatus::Instance& entry) { return entry.instanceId == instance; });
            // An instance missing from the list, in another state or marked stale counts as not
            // ready yet and is polled again.
            if (found != status.instances.end() && found->state == "ready" && !found->stale) co_return true;
        } catch (...) {
            // A failed poll is one more unsuccessful answer.
        }
        if (weak.expired()) co_return false;
        co_await CloudRunnerBodies::pause(*clock, timing.readyPollPause);
    }
    co_return false;
}

// Counts hosts that have a presence card of the cloud kind and are also connected as a peer; a
// card alone is not enough. With cards for A, B and this computer, and only A connected, the
// result is 1.
std::int64_t Runners::liveCloudRunnerCount() const {
    const std::string self = remoteAccess_.syncHostID().value_or(std::string());
    const std::vector<PeerPresence>& peers = state_.meshPeers();
    std::int64_t count = 0;
    for (const auto& [hostID, presence] : state_.runnerPresenceByHost()) {
        // Without a sync host ID, self is empty and no card is skipped on its account.
        if (!self.empty() && hostID == self) continue;
        if (presence.kind != PeerKind::cloud()) continue;
        auto peer = std::find_if(peers.begin(), peers.end(),
                                 [&](const PeerPresence& candidate) { return candidate.deviceID == hostID; });
        if (peer != peers.end() && peer->connected) ++count;
    }
    return count;
}

asio::awaitable<std::optional<WireRunnerPoolCredential>> Runners::runnerPoolCredential() {
    if (!state_.secrets()) co_return std::nullopt;
    // Captures the keychain itself, not this, so the read on the blocking executor does not touch
    // the runners or the state.
    auto read = [keychain = state_.secrets()] { return RunnerPoolCredentialStore(keychain).load(); };
    try {
        std::optional<RunnerPoolCredential> stored =
            co_await callOn(state_.blockingExecutor(), std::move(read));
        co_return stored;
    } catch (...) {
        // A failed read gives the same answer as no stored credential or no keychain, so callers
        // cannot tell the three apart.
        co_return std::nullopt;
    }
}

// ---------------------------------------------------------------------------------------------
// Disconnects, pruning and revocation

void Runners::trackCloudRunnerDisconnects(const std::vector<PeerPresence>& peers) {
    bool sawDisconnected = false;
    std::map<std::string, Date> marks = state_.cloudPeerDisconnectedSince();
    for (const PeerPresence& peer : peers) {
        if (peer.kind != PeerKind::cloud()) continue;
        if (peer.connected) {
            // A reconnected runner loses its mark, so a later disconnect starts a new grace
            // period.
            marks.erase(peer.deviceID);
            continue;
        }
        // Keeps the first time seen. A runner found disconnected at 10:00 and again at 10:05 stays
        // marked 10:00; overwriting the mark would push the end of its grace back with each
        // update.
        marks.try_emplace(peer.deviceID, state_.now()());
        sawDisconnected = true;
    }
    state_.setCloudPeerDisconnectedSince(std::move(marks));
    if (sawDisconnected) scheduleCloudRunnerTombstonePrune();
}

// Arms one delayed prune, which arms the next for as long as disconnect marks remain. While one is
// armed, further calls do nothing.
void Runners::scheduleCloudRunnerTombstonePrune() {
    if (state_.cloudTombstonePruneTask()) return;
    const CloudRunnerBodies::Weak weak{state_.weakState(), this};
    const Duration delay = cloudRunnerTiming_.pruneDelay;
    std::shared_ptr<MonotonicClock> clock = state_.sharedMonotonicClock();
    TaskHandle task = state_.startMainTask([weak, delay, clock](TaskHandle self) -> asio::awaitable<void> {
        co_await CloudRunnerBodies::pause(*clock, delay);
        auto store = weak.state.lock();
        // The pause swallows a cancellation, so a cancelled task arrives here like any other and
        // has to be stopped by this check.
        if (!store || self.isCancelled()) co_return;
        // Cleared before pruning, because the early return at the top of this method would
        // otherwise block the next prune from being armed.
        if (store->cloudTombstonePruneTask() == self) store->setCloudTombstonePruneTask(std::nullopt);
        co_await weak.self->pruneStaleCloudRunnerPeers();
        store = weak.state.lock();
        if (store && !self.isCancelled() && !store->cloudPeerDisconnectedSince().empty())
            weak.self->scheduleCloudRunnerTombstonePrune();
    });
    // A body that ended at once (nothing to wait for) has cleared nothing yet: keep it until it
    // clears itself, so that only one prune is ever armed.
    if (!task.isFinished()) state_.setCloudTombstonePruneTask(task);
}

// Revokes a paired cloud runner only if it is not connected, was paired before the cutoff, has a
// newer pairing with the same label, and has a disconnect mark older than the cutoff. Failing any
// one of these leaves it paired.
asio::awaitable<void> Runners::pruneStaleCloudRunnerPeers() {
    std::weak_ptr<AppStoreState> weak = state_.weakState();
    std::set<std::string> known;
    for (const PairedDevice& device : remoteAccess_.pairedDevices())
        known.insert(device.deviceID);
    {
        std::map<std::string, Date> marks = state_.cloudPeerDisconnectedSince();
        const std::size_t before = marks.size();
        // Drops marks of devices that are no longer paired. Left in place, they would keep the map
        // from emptying and the scheduled prune would go on arming itself.
        std::erase_if(marks, [&](const auto& entry) { return !known.contains(entry.first); });
        if (marks.size() != before) state_.setCloudPeerDisconnectedSince(std::move(marks));
    }
    // A device counts as live if it is connected in either direction: inbound to this computer's
    // sync host or as a connected mesh peer.
    std::set<std::string> live = remoteAccess_.inboundConnectedDeviceIDs();
    for (const PeerPresence& peer : state_.meshPeers())
        if (peer.connected) live.insert(peer.deviceID);
    // With a grace of 600 seconds and the time at 12:00, the cutoff is 11:50. A runner marked at
    // 11:45 may be retired, while one marked at 11:55 waits for a later prune.
    const Date cutoff = state_.now()().addingSeconds(
        -std::chrono::duration<double>(cloudRunnerTiming_.disconnectGrace).count());
    // A local copy, since the loop suspends in revokeDevice and the pairings may change meanwhile.
    const std::vector<PairedDevice> devices = remoteAccess_.pairedDevices();
    for (const PairedDevice& device : devices) {
        if (device.kind != PeerKind::cloud()) continue;
        if (live.contains(device.deviceID)) continue;
        if (!(device.pairedAt < cutoff)) continue;
        // A runner that is only away (stopped by the pool, or this computer offline) keeps its
        // pairing and its data: only an identity that a newer one of the same runner replaced
        // is retired.
        const bool superseded = !device.label.empty() &&
                                std::any_of(devices.begin(), devices.end(), [&](const PairedDevice& other) {
                                    // Of two pairings labelled r1, the one made earlier is
                                    // superseded and the later one stays. With equal times neither
                                    // supersedes the other, and an empty label matches nothing.
                                    return other.deviceID != device.deviceID &&
                                           other.kind == PeerKind::cloud() && other.label == device.label &&
                                           device.pairedAt < other.pairedAt;
                                });
        if (!superseded) continue;
        auto store = weak.lock();
        if (!store) co_return;
        const auto mark = store->cloudPeerDisconnectedSince().find(device.deviceID);
        // A device without a mark has not been recorded as disconnected, so its grace has not
        // begun and it is kept.
        if (mark == store->cloudPeerDisconnectedSince().end() || !(mark->second < cutoff)) continue;
        // Erased before the awaited revocation, so that another prune running meanwhile finds no
        // mark and does not revoke the same device again.
        store->modifyCloudPeerDisconnectedSince([&](auto& marks) { marks.erase(device.deviceID); });
        store->meshDiagnostics()->record(MeshDiagnosticsCategory::peer, MeshDiagnosticsLevel::info,
                                         "revoking rotated cloud runner identity",
                                         remoteAccess_.meshHostLabel(device.deviceID), store->now()());
        co_await revokeDevice(device.deviceID);
    }
}

// Tombstones the device, closes its link, deletes its local data, then tells the mesh and passes
// on whether it may have held keys. A step that fails with a logged error does not stop the later
// ones, so an unreachable link still leaves the data deleted.
asio::awaitable<void> Runners::revokeDevice(std::string deviceID) {
    std::weak_ptr<AppStoreState> weak = state_.weakState();
    const std::vector<PairedDevice> known = remoteAccess_.pairedDevices();
    // Worked out before the tombstone, while the device is still among the pairings. Afterwards
    // its record may be gone, and the answer with it.
    const bool mayHoldKeys = std::any_of(known.begin(), known.end(), [&](const PairedDevice& device) {
        return device.deviceID == deviceID && RemoteAccess::mayHoldProjectKeys(device);
    });
    if (std::shared_ptr<SyncHost> host = remoteAccess_.syncHost()) {
        try {
            co_await host->tombstone(deviceID, Date::now());
        } catch (...) {
            logDroppedError(LogCategory::mesh, "Could not tombstone a revoked device");
        }
    }
    if (auto store = weak.lock(); store && store->peerClient()) {
        std::shared_ptr<PeerClient> client = store->peerClient();
        // Only the client is held during the reconcile, which may take a while, so the store is
        // free to go away; it is locked again below.
        store.reset();
        try {
            co_await client->reconcile();
        } catch (...) {
            logDroppedError(LogCategory::mesh, "Could not close the link to a revoked device");
        }
    }
    auto store = weak.lock();
    if (!store) co_return;
    {
        std::shared_ptr<TranscriptMirrorStore> mirrors = store->mirrorStore();
        auto removeMirrors = [mirrors, deviceID] {
            if (mirrors) mirrors->removeSource(deviceID);
        };
        try {
            co_await callOn(store->blockingExecutor(), std::move(removeMirrors));
        } catch (...) {
            logDroppedError(LogCategory::mesh, "Could not delete a revoked device's mirrored transcripts");
        }
    }
    // A database that does not implement CastPersisting has no casts to delete, and the step is
    // skipped.
    if (auto casts = std::dynamic_pointer_cast<CastPersisting>(store->database())) {
        auto removeCasts = [casts, deviceID] { casts->removeCasts(deviceID); };
        try {
            co_await callOn(store->blockingExecutor(), std::move(removeCasts));
        } catch (...) {
            // A device's casts that stay behind are compacted away with their channel.
            logDroppedError(LogCategory::mesh, "Could not delete a revoked device's casts");
        }
    }
    store = weak.lock();
    if (!store) co_return;
    // Its presence card goes with it: a revoked runner counts as no cloud host of this mesh.
    store->modifyRunnerPresenceByHost([&](auto& presence) { presence.erase(deviceID); });
    co_await remoteAccess_.meshPeersChanged();
    // After the gossip, which tells the others of the removal before any new key reaches them.
    co_await remoteAccess_.revokeRemovedDevices(mayHoldKeys);
}

// ---------------------------------------------------------------------------------------------
// Parked dispatches

asio::awaitable<void> Runners::retryQueuedMeshDispatches() {
    auto parked = std::dynamic_pointer_cast<MeshDispatchPersisting>(state_.database());
    if (!parked) co_return;
    // A second call during a pass returns at once instead of waiting. Two passes at the same time
    // could read the same records and offer a chat twice.
    if (table_.reconcilingDispatches()) co_return;
    table_.setReconcilingDispatches(true);
    std::weak_ptr<AppStoreState> weak = state_.weakState();
    std::vector<MeshDispatchRecord> records;
    try {
        auto read = [parked] { return parked->queuedMeshDispatches(); };
        records = co_await callOn(state_.blockingExecutor(), std::move(read));
    } catch (...) {
        // An unreadable queue offers nothing this time; the count below is still refreshed.
        logDroppedError(LogCategory::mesh, "Could not read the parked mesh dispatches");
        records.clear();
    }
    if (!records.empty())
        state_.meshDiagnostics()->record(MeshDiagnosticsCategory::dispatch, MeshDiagnosticsLevel::info,
                                         "retrying " + std::to_string(records.size()) +
                                             " parked dispatch(es)",
                                         std::nullopt, state_.now()());
    for (const MeshDispatchRecord& record : records) {
        auto store = weak.lock();
        if (!store) co_return;
        const auto found = store->projectsByID().find(record.projectID);
        // An archived project is treated like a missing one: its parked dispatch is dropped, not
        // kept for a possible return.
        const bool live = found != store->projectsByID().end() && !found->second.archivedAt;
        // Captures the queue and a copy of the id, not the store. Both the dropped and the placed
        // path use it, and each passes it on as a copy.
        auto removeRecord = [parked, id = record.id] { parked->removeMeshDispatch(id); };
        if (!live) {
            try {
                co_await callOn(store->blockingExecutor(), removeRecord);
            } catch (...) {
                // The record stays queued and is dropped again at the next retry.
                logDroppedError(LogCategory::mesh, "Could not drop a parked dispatch whose project is gone");
            }
            store = weak.lock();
            if (!store) co_return;
            // Runs even if deleting the record failed, so the pending entry goes away now although
            // the record may come up again at the next retry.
            removePendingSpanfield(*store, record.id);
            store->meshDiagnostics()->record(MeshDiagnosticsCategory::dispatch, MeshDiagnosticsLevel::warning,
                                             "parked dispatch dropped — project gone", std::nullopt,
                                             store->now()());
            continue;
        }
        // Copied before the next suspension, because the project map may change during it and
        // leave the iterator found dangling.
        Project project = found->second;
        std::vector<ProjectDescriptor> descriptors = co_await projectDescriptors();
        store = weak.lock();
        if (!store) co_return;
        auto described = std::find_if(descriptors.begin(), descriptors.end(),
                                      [&](const ProjectDescriptor& d) { return d.projectID == project.id; });
        // A project that lost its repository's identity keeps its chat parked.
        if (described == descriptors.end()) continue;
        auto attempt = attemptMeshDispatch(project, *described, record.message, record.model, record.effort,
                                           record.auto_, false);
        std::optional<std::pair<std::string, SessionID>> placed = co_await std::move(attempt);
        store = weak.lock();
        if (!store) co_return;
        // No host took the chat, so its record stays queued for a later retry and the loop moves
        // on to the next one.
        if (!placed) continue;
        try {
            co_await callOn(store->blockingExecutor(), removeRecord);
        } catch (...) {
            // The chat runs on its host, but its record stays queued and the next retry would
            // offer it once more.
            logDroppedError(LogCategory::mesh, "Could not remove a placed dispatch from the parked ones");
        }
        store = weak.lock();
        if (!store) co_return;
        // Replaces the pending entry with the host and session where the chat now runs. This
        // happens even if its record could not be removed, since the chat has been placed either
        // way.
        resolvePendingSpanfield(record.id, placed->first, placed->second);
        store->meshDiagnostics()->record(MeshDiagnosticsCategory::dispatch, MeshDiagnosticsLevel::info,
                                         "parked dispatch placed", project.name, store->now()());
    }
    auto store = weak.lock();
    if (!store) co_return;
    // Refreshed before the flag is cleared, so a new pass cannot start changing the queue while
    // this one is still counting it.
    co_await refreshQueuedDispatchCount(state_);
    store = weak.lock();
    if (store) table_.setReconcilingDispatches(false);
}

} // namespace morvane
