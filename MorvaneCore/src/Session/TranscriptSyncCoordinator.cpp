/*
 * Keeps a local mirror of session transcripts in step with a session list by pulling what is
 * missing from peers. Public calls hop onto one strand, where a pass compares each session with
 * its mirror and then skips it, drops the mirror, fetches a tail or rebuilds the copy. Blocking
 * store calls run on the plain executor, so other strand work can run at each such wait and the
 * shared slot state has to be checked again afterwards. A fetch or heal is spawned only after
 * claim succeeds, and the spawned task gives the slot back through release when it ends.
 */
#include "MorvaneCore/Session/TranscriptSyncCoordinator.h"

#include <algorithm>
#include <exception>
#include <iterator>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "MorvaneCore/Platform/Check.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneCore/Session/TranscriptMirrorStore.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

// The body of a blocking call, spawned on the plain executor; the awaiting coroutine resumes
// on its own strand when it returns.
template <class Work> asio::awaitable<std::invoke_result_t<Work&>> runBlockingWork(Work work) {
    co_return work();
}

// A snapshot of one session's mirror, gathered in a single blocking trip to the store. The last
// two fields are filled only when the session names a revert epoch; otherwise they keep their
// defaults and must not be read as facts.
struct MirrorState {
    std::uint64_t held = 0;
    bool mirrored = false;
    std::optional<std::uint64_t> epoch;
};

// Absent bytes and bytes that fail to decode give the same empty result, so attempt has one case
// to handle. It matters only for a full copy, because appending a tail needs no header.
std::optional<SessionHeader> decodedHeader(const std::optional<std::vector<std::uint8_t>>& bytes) {
    if (!bytes) return std::nullopt;
    try {
        return SessionHeader::decodeFromWire(
            std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace

std::shared_ptr<TranscriptSyncCoordinator>
TranscriptSyncCoordinator::create(asio::any_io_executor executor,
                                  std::shared_ptr<TranscriptMirrorStore> mirrorStore, int maxConcurrent,
                                  Fetch fetch) {
    // Shared ownership is required: sync and isFetching call shared_from_this, which throws when
    // no shared_ptr owns the object.
    return std::shared_ptr<TranscriptSyncCoordinator>(new TranscriptSyncCoordinator(
        std::move(executor), std::move(mirrorStore), maxConcurrent, std::move(fetch)));
}

// The executor is kept twice: plain for blocking store work, and wrapped in a strand for
// everything that touches the shared state.
TranscriptSyncCoordinator::TranscriptSyncCoordinator(asio::any_io_executor executor,
                                                     std::shared_ptr<TranscriptMirrorStore> mirrorStore,
                                                     int maxConcurrent, Fetch fetch)
    : executor_(executor), strand_(asio::make_strand(executor)), mirrorStore_(std::move(mirrorStore)),
      fetch_(std::move(fetch)), maxConcurrent_(maxConcurrent) {}

// ---------------------------------------------------------------------------------------------
// Operations.

asio::awaitable<void> TranscriptSyncCoordinator::sync(std::vector<SessionRef> sessions,
                                                      std::vector<std::string> candidates) {
    // Completes when the pass has looked at every session, not when the transcripts have arrived,
    // since fetches and heals are spawned detached. The lists are moved along so that the pass
    // owns them across its waits.
    co_await onStrand(strand_, &syncOnStrand, shared_from_this(), std::move(sessions), std::move(candidates));
}

// Also true while a heal is running, because fetches and heals share the same in-flight set.
asio::awaitable<bool> TranscriptSyncCoordinator::isFetching(SessionID sessionID) {
    co_return co_await onStrand(strand_, &isFetchingOnStrand, shared_from_this(), std::move(sessionID));
}

asio::awaitable<bool>
TranscriptSyncCoordinator::isFetchingOnStrand(std::shared_ptr<TranscriptSyncCoordinator> self,
                                              SessionID sessionID) {
    co_return self->state().inFlight.contains(sessionID);
}

// Puts the owner first, but only if it is a candidate, and keeps the others in their given order.
// With owner B, the list A, B, C becomes B, A, C; with owner D it stays A, B, C. A repeated owner
// is listed once, while other repeats are kept.
std::vector<std::string>
TranscriptSyncCoordinator::orderedCandidates(const SessionRef& ref,
                                             const std::vector<std::string>& candidates) {
    std::vector<std::string> ordered;
    ordered.reserve(candidates.size());
    if (std::find(candidates.begin(), candidates.end(), ref.ownerDeviceID) != candidates.end())
        ordered.push_back(ref.ownerDeviceID);
    for (const std::string& candidate : candidates)
        if (candidate != ref.ownerDeviceID) ordered.push_back(candidate);
    return ordered;
}

// The one way to the slot and heal records, with the strand check built in, so a caller on the
// wrong executor is noticed here. Values read through it may be out of date after any co_await.
TranscriptSyncCoordinator::StrandState& TranscriptSyncCoordinator::state() {
    MORVANE_CHECK_ON_STRAND(HeldStrand{strand_});
    return state_;
}

// Test and insertion happen without a suspension in between, so two passes cannot both win the
// same session or the last slot. Each true result must be paired with one release, or the slot
// stays taken.
bool TranscriptSyncCoordinator::claim(const SessionID& sessionID) {
    StrandState& st = state();
    if (st.activeCount >= maxConcurrent_ || st.inFlight.contains(sessionID)) return false;
    st.inFlight.insert(sessionID);
    ++st.activeCount;
    return true;
}

// The count drops only if the session was really in flight, so activeCount keeps matching the size
// of the set even if release is called twice.
void TranscriptSyncCoordinator::release(const SessionID& sessionID) {
    StrandState& st = state();
    if (st.inFlight.erase(sessionID) != 0) --st.activeCount;
}

// ---------------------------------------------------------------------------------------------
// A pass.

asio::awaitable<void> TranscriptSyncCoordinator::syncOnStrand(std::shared_ptr<TranscriptSyncCoordinator> self,
                                                              std::vector<SessionRef> sessions,
                                                              std::vector<std::string> candidates) {
    // The reference stays valid across the waits below because the vector lives in this
    // coroutine's own frame.
    for (const SessionRef& ref : sessions) {
        if (ref.archived) {
            // Cleaned up inline, slots or not: nobody will fetch an archived chat again.
            auto dropMirror = [store = self->mirrorStore_, id = ref.sessionID] {
                if (store->has(id)) store->remove(id);
            };
            co_await runOn(self->executor_, runBlockingWork(std::move(dropMirror)));
            continue;
        }
        // A cheap test that spares a trip to the store; claim makes the binding decision later. It
        // continues rather than breaks because archived sessions further down the list still have
        // to be cleaned up.
        if (self->state().activeCount >= self->maxConcurrent_) continue;
        if (self->state().inFlight.contains(ref.sessionID)) continue;

        const bool withEpoch = ref.revertEpoch.has_value();
        auto lookUp = [store = self->mirrorStore_, id = ref.sessionID, withEpoch] {
            MirrorState state;
            state.held = store->heldSeq(id);
            if (withEpoch) {
                state.mirrored = store->has(id);
                state.epoch = store->heldEpoch(id);
            }
            return state;
        };
        const MirrorState state = co_await runOn(self->executor_, runBlockingWork(std::move(lookUp)));

        // Without an epoch only the sequence numbers count. For lastSeq 9, a mirror holding 12 is
        // ahead and gets healed, one holding 5 fetches what follows, and one holding 9 is left
        // alone.
        Action action = Action::none;
        bool recordEpoch = false;
        if (!withEpoch) {
            if (ref.lastSeq < state.held)
                action = Action::heal;
            else if (state.held < ref.lastSeq)
                action = Action::fetch;
        } else if (state.mirrored) {
            // A mirror without a recorded epoch counts as epoch 0, so it matches a session at
            // epoch 0 and differs from one at epoch 2. The epoch is compared before the plain
            // fetch case, so a tail is never requested for a mirror known to differ in epoch.
            const std::uint64_t epoch = *ref.revertEpoch;
            const bool ownerReachable =
                std::find(candidates.begin(), candidates.end(), ref.ownerDeviceID) != candidates.end();
            const auto& healEpochs = self->state().attemptedHealEpochs;
            const auto attempted = healEpochs.find(ref.sessionID);
            // True only for this very epoch: after a heal for epoch 2, a session that moves to
            // epoch 3 may be healed again from any peer.
            const bool healedForEpoch = attempted != healEpochs.end() && attempted->second == epoch;
            if (ref.lastSeq < state.held) {
                action = Action::heal;
                recordEpoch = true;
            } else if (state.epoch.value_or(0) != epoch) {
                // A copy from another peer may lack the owner's epoch; healing again from the
                // same peers would only loop, so only the owner's own copy is worth another try.
                if (!healedForEpoch || ownerReachable) {
                    action = Action::heal;
                    recordEpoch = true;
                }
            } else if (state.held < ref.lastSeq) {
                action = Action::fetch;
            }
        } else {
            // With no mirror there is no held epoch to compare, so the sequence numbers decide
            // alone.
            if (ref.lastSeq < state.held) {
                action = Action::heal;
                recordEpoch = true;
            } else if (state.held < ref.lastSeq) {
                action = Action::fetch;
            }
        }
        if (action == Action::none) continue;

        std::vector<std::string> holders = orderedCandidates(ref, candidates);
        // A fetch without holders could do nothing but occupy a slot. A heal goes on even then,
        // since it still has the stale copy to remove.
        if (action == Action::fetch && holders.empty()) continue;
        // The slot and the session are checked again here: another pass may have taken them
        // while this one waited for the mirror store.
        if (!self->claim(ref.sessionID)) continue;
        if (action == Action::fetch) {
            // Spawned on the strand because the task ends with release, which touches the shared
            // state. The task takes its own copy of ref, as the pass and its vector may be gone
            // before it finishes.
            asio::co_spawn(self->strand_, runFetch(self, ref, state.held, std::move(holders)),
                           asio::detached);
        } else {
            // Noted only after the claim, so a heal that found no slot is not counted as tried.
            // Noted before the outcome is known, so a heal that fails does count, and later passes
            // do not repeat it endlessly.
            if (recordEpoch)
                self->state().attemptedHealEpochs.insert_or_assign(ref.sessionID, *ref.revertEpoch);
            asio::co_spawn(self->strand_, runHeal(self, ref, std::move(holders)), asio::detached);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Tasks.

asio::awaitable<void> TranscriptSyncCoordinator::runFetch(std::shared_ptr<TranscriptSyncCoordinator> self,
                                                          SessionRef ref, std::uint64_t held,
                                                          std::vector<std::string> holders) {
    try {
        for (const std::string& holder : holders) {
            // Holders are asked one at a time with the same starting point, and the first that
            // serves ends the loop.
            const bool served = co_await attempt(self, ref, held, holder);
            if (served) break;
        }
    } catch (const std::exception&) {
        // The slot is given back below whatever happened.
    }
    // Placed after the try block so that success, a full list of refusals and a caught exception
    // all reach it.
    self->release(ref.sessionID);
}

// Replaces the mirror instead of extending it. Passing 0 as the held sequence asks for the
// transcript from the start and makes attempt write a full copy.
asio::awaitable<void> TranscriptSyncCoordinator::runHeal(std::shared_ptr<TranscriptSyncCoordinator> self,
                                                         SessionRef ref, std::vector<std::string> holders) {
    try {
        // The stale copy goes first, so it is gone even when no peer can serve the chat.
        auto dropMirror = [store = self->mirrorStore_, id = ref.sessionID] { store->remove(id); };
        co_await runOn(self->executor_, runBlockingWork(std::move(dropMirror)));
        for (const std::string& holder : holders) {
            const bool served = co_await attempt(self, ref, 0, holder);
            if (served) break;
        }
    } catch (const std::exception&) {
        logDroppedError(LogCategory::transcript, "Could not heal the mirror of " + ref.sessionID.rawValue());
    }
    self->release(ref.sessionID);
}

// Returns true only when the store accepted the data. Events are collected in memory until the
// peer reports completion, so a stream that breaks off halfway leaves the mirror untouched. ref
// may be a reference because the calling task holds it in its frame while it waits.
asio::awaitable<bool> TranscriptSyncCoordinator::attempt(std::shared_ptr<TranscriptSyncCoordinator> self,
                                                         const SessionRef& ref, std::uint64_t held,
                                                         std::string holder) {
    std::vector<AgentEvent> collected;
    TranscriptFetchComplete completion;
    try {
        asio::awaitable<TranscriptFetchStreamPtr> opening = self->fetch_(ref.sessionID, held, holder);
        TranscriptFetchStreamPtr stream = co_await std::move(opening);
        // A null stream means this holder has nothing to offer, and the caller moves on to the
        // next one.
        if (!stream) co_return false;
        for (bool complete = false; !complete;) {
            std::optional<PeerClient::TranscriptFetchUpdate> update = co_await stream->next();
            if (!update) co_return false; // ended without an answer
            if (auto* chunk = std::get_if<TranscriptChunk>(&update->value)) {
                // Moved, not copied: a whole transcript can pass through here.
                collected.insert(collected.end(), std::make_move_iterator(chunk->events.begin()),
                                 std::make_move_iterator(chunk->events.end()));
            } else if (auto* done = std::get_if<TranscriptFetchComplete>(&update->value)) {
                completion = std::move(*done);
                complete = true;
            } else {
                co_return false; // unavailable or disconnected: what arrived so far is dropped
            }
        }
    } catch (const std::exception&) {
        co_return false;
    }

    const std::optional<SessionHeader> header = decodedHeader(completion.headerJSON);
    // Epochs are compared only when both sides name one. If the session is at 3, a peer answering
    // 2 is refused, while a peer that names none is let through.
    if (ref.revertEpoch && completion.revertEpoch && *completion.revertEpoch != *ref.revertEpoch)
        co_return false; // the peer's copy belongs to another revert epoch

    // A nonzero held value means the events continue an existing mirror, so they are appended and
    // the header is not needed. A fetch for an empty mirror has held 0 and takes the full write
    // below, as a heal does.
    if (held != 0) {
        auto appendTail = [store = self->mirrorStore_, id = ref.sessionID, events = std::move(collected)] {
            // A store error becomes false here, so the calling task tries the next holder instead
            // of stopping.
            try {
                store->append(id, events);
                return true;
            } catch (const std::exception&) {
                return false; // also when the mirror vanished meanwhile
            }
        };
        co_return co_await runOn(self->executor_, runBlockingWork(std::move(appendTail)));
    }

    if (!header) co_return false;
    // The header carries its own epoch, which can reveal a mismatch even when the completion
    // message named none.
    if (ref.revertEpoch && header->revertEpoch && *header->revertEpoch != *ref.revertEpoch) co_return false;
    // Filed under the peer that served it, which is not always the owner.
    auto writeCopy = [store = self->mirrorStore_, id = ref.sessionID, source = std::move(holder),
                      servedHeader = *header, events = std::move(collected)] {
        try {
            store->writeFull(id, source, servedHeader, events);
            return true;
        } catch (const std::exception&) {
            return false;
        }
    };
    co_return co_await runOn(self->executor_, runBlockingWork(std::move(writeCopy)));
}

} // namespace morvane
