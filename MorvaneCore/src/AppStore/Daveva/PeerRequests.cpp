// Daveva for the other computers of the mesh: the heads and blobs they replicate from here, and
// the file locks this computer arbitrates for their chats.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "MorvaneCore/AppStore/Daveva/DavevaHub.h"
#include "MorvaneCore/AppStore/Locks/FileLocks.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/Daveva/DavevaShardStore.h"
#include "MorvaneCore/Locks/DavevaLockManager.h"
#include "MorvaneCore/Locks/DavevaService.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/MonotonicClock.h"
#include "MorvaneCore/Settings/SettingsStore.h"
#include "MorvaneProtocol/Identifier.h"
#include "MorvaneProtocol/JSONValue.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

// Which computer took each foreign chat's locks here, kept in the settings so that a restart
// does not leave the chat's name free for another computer to take.
constexpr std::string_view remoteLockTakersKey = "morvane.locks.remoteTakers";

std::map<std::string, std::string> remoteLockTakers(const SettingsStore& settings) {
    std::map<std::string, std::string> takers;
    const std::optional<JSONValue> stored = settings.jsonValue(remoteLockTakersKey);
    const JSONArray* entries = stored ? stored->arrayValue() : nullptr;
    if (!entries) return takers;
    for (const JSONValue& entry : *entries) {
        const JSONValue* session = entry["sessionID"];
        const JSONValue* device = entry["deviceID"];
        if (!session || !device || !session->stringValue() || !device->stringValue()) continue;
        takers[*session->stringValue()] = *device->stringValue();
    }
    return takers;
}

void keepRemoteLockTakers(SettingsStore& settings, const std::map<std::string, std::string>& takers) {
    try {
        if (takers.empty()) {
            settings.remove(remoteLockTakersKey);
            return;
        }
        JSONArray entries;
        for (const auto& [session, device] : takers)
            entries.push_back(
                JSONValue::object({{"sessionID", JSONValue(session)}, {"deviceID", JSONValue(device)}}));
        settings.set(remoteLockTakersKey, JSONValue(std::move(entries)));
    } catch (...) {
        // The chat is then known only until this computer stops.
        logDroppedError(LogCategory::store, "Could not keep which computers took locks here");
    }
}

// The store's Daveva service, made on first use; none where the application wired none, so
// that a device's read is answered with nothing instead of failing.
std::shared_ptr<DavevaService> peerRequestsService(AppStoreState& state) {
    std::shared_ptr<DavevaService> service = state.davevaServiceIfWired();
    if (!service) logError(LogCategory::store, "No Daveva service is wired into the store");
    return service;
}

asio::awaitable<std::optional<std::vector<std::uint8_t>>> peerRequestsBlob(AppStoreState& state,
                                                                           DavevaShardStore::BlobKind kind,
                                                                           const std::string& id,
                                                                           const std::string& projectUUID) {
    // Both become path components: only a blob identifier and a UUID ever do.
    if (!DavevaShardStore::isBlobID(id)) co_return std::nullopt;
    const std::optional<std::string> uuid = parseUUIDString(projectUUID);
    if (!uuid) co_return std::nullopt;
    std::shared_ptr<DavevaService> daveva = peerRequestsService(state);
    std::shared_ptr<DavevaShardStore> content = daveva ? daveva->store() : nullptr;
    if (!content) co_return std::nullopt;
    std::optional<std::vector<std::uint8_t>> bytes = co_await content->verifiedBlob(kind, *uuid, id);
    co_return bytes;
}

// A chat listed here as this computer's own, live or stopped, is never a peer's to lock for.
bool isOwnChat(const AppStoreState& state, const SessionID& session) {
    if (state.controllers().contains(session)) return true;
    return std::any_of(state.summaries().begin(), state.summaries().end(), [&](const SessionSummary& row) {
        return row.id == session && !row.hostID && !row.movedTo;
    });
}

// Whether the mesh says the chat is `from`'s: that computer lists it as one it runs, and no
// other computer does, or this computer moved it there.
bool meshSaysOwns(const AppStoreState& state, const SessionID& session, const std::string& from) {
    bool listedByFrom = false;
    for (const PeerPresence& peer : state.meshPeers())
        for (const wire::SessionSummary& row : peer.sessions) {
            if (row.sessionID != session || row.movedTo) continue;
            if (peer.deviceID != from) return false;
            listedByFrom = true;
        }
    if (listedByFrom) return true;
    return std::any_of(state.summaries().begin(), state.summaries().end(), [&](const SessionSummary& row) {
        return row.id == session && !row.hostID && row.movedTo && row.movedTo->deviceID == from;
    });
}

// A peer asks for or gives back locks only in the name of a chat it owns: another paired
// device that has learned a chat's identifier cannot take or free paths that chat is
// writing. Once a computer has taken a chat's locks, it alone speaks for the chat here,
// across restarts, until it gives them all back.
bool mayAct(const AppStoreState& state, const SessionID& session, const std::string& from) {
    if (isOwnChat(state, session)) return false;
    const auto known = state.remoteLockSessions().find(session);
    if (known != state.remoteLockSessions().end()) return known->second.deviceID == from;
    const std::map<std::string, std::string> takers = remoteLockTakers(state.userDefaults());
    const auto taken = takers.find(session.rawValue());
    if (taken != takers.end()) return taken->second == from;
    return meshSaysOwns(state, session, from);
}

// Whether anything here names the computer that runs the chat: this one, a computer that took
// its locks, a peer that lists it or the one it was moved to.
bool ownerKnown(const AppStoreState& state, const SessionID& session) {
    if (isOwnChat(state, session) || state.remoteLockSessions().contains(session)) return true;
    if (remoteLockTakers(state.userDefaults()).contains(session.rawValue())) return true;
    for (const PeerPresence& peer : state.meshPeers())
        for (const wire::SessionSummary& row : peer.sessions)
            if (row.sessionID == session && !row.movedTo) return true;
    return std::any_of(state.summaries().begin(), state.summaries().end(), [&](const SessionSummary& row) {
        return row.id == session && !row.hostID && row.movedTo;
    });
}

// 100 looks 200 ms apart: well inside the minute a requester waits for an answer.
constexpr std::uint64_t ownerLookNanos = 200'000'000;
constexpr int ownerLooks = 100;
// How often a lock request waiting for this computer's take of the authority looks again.
constexpr std::uint64_t takeLookNanos = 100'000'000;

// A computer's first request for a new chat can come before its presence has listed the chat
// here (a link that just came up, a chat just made): such a chat is asked about again until some
// computer is known to run it, and only a chat still nobody's after that is refused as unknown.
// A chat known to be another's is refused at once.
asio::awaitable<bool> mayActOnceKnown(std::weak_ptr<AppStoreState> weak, SessionID session,
                                      std::string from) {
    for (int look = 0;; ++look) {
        std::shared_ptr<AppStoreState> state = weak.lock();
        if (!state) co_return false;
        if (look == ownerLooks || ownerKnown(*state, session)) co_return mayAct(*state, session, from);
        std::shared_ptr<MonotonicClock> clock = state->sharedMonotonicClock();
        state.reset();
        co_await sleepFor(*clock, ownerLookNanos);
    }
}

void remember(AppStoreState& state, const SessionID& session, const std::string& from) {
    std::map<std::string, std::string> takers = remoteLockTakers(state.userDefaults());
    auto [entry, added] = takers.try_emplace(session.rawValue(), from);
    if (!added && entry->second == from) return;
    entry->second = from;
    keepRemoteLockTakers(state.userDefaults(), takers);
}

void forget(AppStoreState& state, const SessionID& session) {
    state.modifyRemoteLockSessions([&](auto& all) { all.erase(session); });
    std::map<std::string, std::string> takers = remoteLockTakers(state.userDefaults());
    if (takers.erase(session.rawValue()) == 0) return;
    keepRemoteLockTakers(state.userDefaults(), takers);
}

// The wait, which may last as long as another chat holds the paths, holds the store only
// weakly.
asio::awaitable<DavevaLockDecisionMsg::Outcome>
peerRequestsAcquire(std::weak_ptr<AppStoreState> weak, DavevaLockRequest request, std::string from,
                    std::function<bool(const std::string&)> takeUnderway) {
    using Outcome = DavevaLockDecisionMsg::Outcome;
    if (!request.paths || request.paths->empty()) co_return Outcome::cancelled;
    const SessionID session(request.sessionID);
    const bool may = co_await mayActOnceKnown(weak, session, from);
    std::shared_ptr<AppStoreState> state = weak.lock();
    if (!state) co_return Outcome::cancelled;
    if (!may) {
        logError(LogCategory::store, "Refused a lock request for a chat that is not the asking computer's");
        co_return Outcome::cancelled;
    }
    remember(*state, session, from);
    // Known before the wait, so that the arbitration sees a queued remote chat's computer.
    state->modifyRemoteLockSessions([&](auto& all) {
        all[session] =
            AppStoreState::RemoteLockSession{.deviceID = std::move(from), .projectUUID = request.projectUUID};
    });
    // A computer that is still confirming its take of the authority has not yet carried over
    // what the old one granted: a path granted now could be one another chat already holds.
    // Its own chats wait for the confirmation, and so does this one.
    while (takeUnderway && takeUnderway(request.projectUUID)) {
        std::shared_ptr<MonotonicClock> clock = state->sharedMonotonicClock();
        state.reset();
        co_await sleepFor(*clock, takeLookNanos);
        state = weak.lock();
        if (!state) co_return Outcome::cancelled;
    }
    std::shared_ptr<DavevaLockManager> locks = state->lockManager();
    state.reset();
    LockDomain domain{request.domainRef};
    std::vector<std::string> paths = std::move(*request.paths);
    const AcquireOutcome outcome = co_await locks->acquire(session, std::move(domain), std::move(paths));
    if (outcome.kind != AcquireOutcome::Kind::cancelled) co_return Outcome::granted;
    const std::vector<std::string> held = co_await locks->heldPaths(session);
    state = weak.lock();
    if (state && held.empty()) forget(*state, session);
    co_return Outcome::cancelled;
}

} // namespace

asio::awaitable<std::vector<DavevaHead>> DavevaHub::davevaHeads(std::optional<std::string> projectUUID) {
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    std::shared_ptr<DavevaService> daveva = peerRequestsService(state_);
    if (!daveva) co_return std::vector<DavevaHead>{};
    std::vector<DavevaHead> heads = co_await daveva->headsSnapshot(std::move(projectUUID));
    co_return heads;
}

asio::awaitable<std::optional<std::vector<std::uint8_t>>>
DavevaHub::davevaManifestBlob(std::string id, std::string projectUUID, std::string from) {
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    if (!davevaMaySendCopiesTo(from)) co_return std::nullopt;
    std::optional<std::vector<std::uint8_t>> bytes =
        co_await peerRequestsBlob(state_, DavevaShardStore::BlobKind::manifest, id, projectUUID);
    co_return bytes;
}

asio::awaitable<std::optional<std::vector<std::uint8_t>>>
DavevaHub::davevaShardBlob(std::string id, std::string projectUUID, std::string from) {
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    if (!davevaMaySendCopiesTo(from)) co_return std::nullopt;
    std::optional<std::vector<std::uint8_t>> bytes =
        co_await peerRequestsBlob(state_, DavevaShardStore::BlobKind::shard, id, projectUUID);
    co_return bytes;
}

asio::awaitable<bool> DavevaHub::davevaLockWouldBlock(DavevaLockRequest request, std::string from) {
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    std::shared_ptr<DavevaLockManager> locks = state_.lockManager();
    SessionID session(request.sessionID);
    // A request that will be refused is answered only with its refusal, never queued first.
    const bool may = co_await mayActOnceKnown(state_.weakState(), session, from);
    if (!may) co_return false;
    LockDomain domain{request.domainRef};
    std::vector<std::string> paths = request.paths.value_or(std::vector<std::string>{});
    const bool blocks = co_await locks->wouldBlock(std::move(session), std::move(domain), std::move(paths));
    co_return blocks;
}

// Not a coroutine: the wait holds the store only weakly.
asio::awaitable<DavevaLockDecisionMsg::Outcome> DavevaHub::davevaLockAcquire(DavevaLockRequest request,
                                                                             std::string from) {
    // The file locks live as long as the store, which the wait holds weakly.
    return peerRequestsAcquire(state_.weakState(), std::move(request), std::move(from),
                               [&locks = fileLocks_](const std::string& projectUUID) {
                                   return locks.lockAuthorityTakeUnderway(projectUUID);
                               });
}

asio::awaitable<void> DavevaHub::davevaLockRelease(DavevaLockRequest request, std::string from) {
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    std::shared_ptr<DavevaLockManager> locks = state_.lockManager();
    const SessionID session(request.sessionID);
    if (!mayAct(state_, session, from)) {
        logError(LogCategory::store, "Refused a lock release for a chat that is not the asking computer's");
        co_return;
    }
    std::vector<DavevaHead> heads = request.requiredHeads.value_or(std::vector<DavevaHead>{});
    if (request.paths) {
        // Even an empty list is a release of named paths: the chat stays known.
        std::vector<std::string> paths = std::move(*request.paths);
        co_await locks->release(session, std::move(paths), std::move(heads));
        co_return;
    }
    co_await locks->releaseAll(session, std::move(heads));
    // The release is in the ledger before the chat is forgotten here.
    co_await locks->ledgerQuiesce();
    forget(state_, session);
}

} // namespace morvane
