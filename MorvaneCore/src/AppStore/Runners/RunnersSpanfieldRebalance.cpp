// The rebalancing of chats other devices handed to this host: a sweep over the local chats moves
// each one that sits idle between turns to a linked host whose load is clearly lower. Each chat
// waits a while between attempts, a chat never goes back to the device it came from, and every
// decision and outcome goes to the mesh diagnostics log. Requests for a sweep come in bursts (a
// run end, fresh presence cards): only the last of a burst leads to one.

#include <cstdint>
#include <cstdio>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/AppStore/Runners/Runners.h"
#include "MorvaneCore/AppStore/Runners/SpanfieldRebalancePolicy.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/Mesh/MeshDiagnosticsLog.h"
#include "MorvaneCore/Mesh/SpanfieldRebalancer.h"
#include "MorvaneCore/Platform/ErrorDescription.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/MonotonicClock.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneCore/Transfer/SessionTransferError.h"
#include "MorvaneProtocol/MeshDispatchScorer.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

// Three seconds: requests at 0 s, 1 s and 2 s lead to a single sweep at about 5 s.
constexpr std::uint64_t sweepDebounceNanos = 3'000'000'000;

} // namespace

struct RunnersRebalanceBodies {
    static std::string quoted(const Session& session) { return "\"" + session.title + "\""; }

    static void note(AppStoreState& store, MeshDiagnosticsLevel level, std::string message,
                     std::optional<std::string> detail = std::nullopt) {
        store.meshDiagnostics()->record(MeshDiagnosticsCategory::rebalance, level, std::move(message),
                                        std::move(detail), store.now()());
    }

    // Only a chat waiting for its user moves: a turn in flight, an approval asked for, a draft
    // being typed elsewhere or a ship to come would be cut off by the move.
    static bool eligible(const AppStoreState& store, const RunnersState& table, const Session& session) {
        // The origin test also guards candidates(), which reads the origin without checking it.
        // The rebalancing set excludes a chat whose move this host has already begun and is still
        // waiting on.
        return session.spanfieldOriginDeviceID &&
               !table.spanfieldRebalancingSessions().contains(session.id) &&
               !store.transferringSessions().contains(session.id) && !session.archived &&
               session.status == SessionStatus::awaitingInput &&
               !store.composerTypingBySession().contains(session.id) && !session.autoShip;
    }

    // A chat with no recorded attempt is not cooling down. Only attempts that found a target are
    // recorded, whether the move then succeeded or failed; the wait ends once exactly
    // cooldownSeconds have passed.
    static bool coolingDown(const AppStoreState& store, const RunnersState& table, const Session& session) {
        const auto attempt = table.spanfieldRebalanceLastAttempt().find(session.id);
        if (attempt == table.spanfieldRebalanceLastAttempt().end()) return false;
        return store.now()().secondsSince(attempt->second) < spanfield_rebalance::cooldownSeconds;
    }

    // The linked hosts with a card, other than this one and the chat's origin.
    static std::vector<MeshDispatchScorer::Candidate> candidates(const Runners& runners,
                                                                 const Session& session) {
        const AppStoreState& store = runners.state_;
        const std::string own = runners.localMeshHostID();
        std::vector<MeshDispatchScorer::Candidate> found;
        for (const auto& [hostID, presence] : store.runnerPresenceByHost()) {
            // Needs a session with an origin, which eligible() has checked by the time this runs.
            // An empty local id means this host's own id is not known, and then only the origin is
            // excluded.
            if ((!own.empty() && hostID == own) || hostID == *session.spanfieldOriginDeviceID) continue;
            const PeerPresence* peer = nullptr;
            for (const PeerPresence& p : store.meshPeers())
                if (p.deviceID == hostID) {
                    peer = &p;
                    break;
                }
            // A presence card alone is not enough, since the capabilities come from the peer
            // entry. A peer that is known but not connected is still passed on, with live set to
            // false, and the scorer gets to weigh that.
            if (!peer) continue;
            found.push_back({.hostID = hostID,
                             .presence = presence,
                             .live = peer->connected,
                             .canAcknowledgeDispatch = peer->canAcknowledgeDispatch,
                             .canReceiveSessionTransfer = peer->canReceiveSessionTransfer});
        }
        return found;
    }

    // The detail line of a decision to stay: a ratio of 0.5 with two candidates reads as local
    // load 0.50 and 2 candidate(s). The count covers what was offered to the scorer, not what it
    // found suitable.
    static std::string loadDetail(const RunnerPresence& current, std::size_t candidates) {
        char ratio[32];
        std::snprintf(ratio, sizeof ratio, "%.2f", MeshDispatchScorer::loadRatio(current));
        return "local load " + std::string(ratio) + " \u00b7 " + std::to_string(candidates) + " candidate(s)";
    }

    // A null failure means the move went through. A failure that came after the commit is logged
    // as a move too, at info level, because the chat is then no longer staying here; only the
    // remaining failures are warnings.
    static void noteOutcome(Runners& runners, const Session& session, const std::string& label,
                            const std::exception_ptr& failure) {
        const std::string moved = quoted(session) + " moved to " + label;
        if (!failure) {
            note(runners.state_, MeshDiagnosticsLevel::info, moved);
        } else if (isCommittedButUnconfirmed(failure)) {
            note(runners.state_, MeshDiagnosticsLevel::info, moved + " (ack pending)");
        } else {
            note(runners.state_, MeshDiagnosticsLevel::warning,
                 "rebalance of " + quoted(session) + " failed \u2014 staying here",
                 Runners::transferErrorMessage(failure, label));
        }
    }

    // Holds the store weakly and its clock strongly: the clock must outlive the sleep.
    static asio::awaitable<void> sweepAfterDebounce(std::weak_ptr<AppStoreState> weak, Runners* runners,
                                                    std::shared_ptr<MonotonicClock> clock, TaskHandle task) {
        co_await sleepFor(*clock, sweepDebounceNanos);
        // Checked after the sleep and before the store is locked, so a request replaced by a later
        // one ends here without a sweep. The bare runners pointer is used only after the lock
        // below has succeeded.
        if (task.isCancelled()) co_return;
        auto store = weak.lock();
        if (!store) co_return;
        // An injected rebalancer takes the store's place (tests count the sweeps through it).
        std::shared_ptr<SpanfieldRebalancer> rebalancer = store->spanfieldRebalancer();
        // A later request cancels this task; a sweep that has begun runs to its end rather than
        // taking the cancellation into the moves it starts.
        const asio::any_io_executor main = co_await asio::this_coro::executor;
        auto sweeping = rebalancer ? rebalancer->sweep() : runners->sweepSpanfieldRebalance();
        // A default-constructed slot is connected to no signal. With plain use_awaitable the
        // spawned sweep would inherit this coroutine's slot, and a cancellation would reach into
        // its moves.
        auto uncancelled = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
        co_await asio::co_spawn(main, std::move(sweeping), std::move(uncancelled));
    }
};

using RebalanceBodies = RunnersRebalanceBodies;

void Runners::scheduleSpanfieldRebalanceSweep() {
    // Restarts the wait when the pending task is still sleeping. If its sweep has already begun,
    // that sweep goes on and the new task follows with its own delay.
    if (const auto& pending = table_.spanfieldRebalanceSweepTask()) pending->cancel();
    auto body = [weak = state_.weakState(), runners = this,
                 clock = state_.sharedMonotonicClock()](TaskHandle task) {
        return RebalanceBodies::sweepAfterDebounce(weak, runners, clock, std::move(task));
    };
    table_.setSpanfieldRebalanceSweepTask(state_.startMainTask(std::move(body)));
}

// Considers the chats one after another, waiting for each move to end before reading the next
// chat, so each decision can see the load left by the ones before it.
asio::awaitable<void> Runners::sweepSpanfieldRebalance() {
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    // A copy: the moves below take chats out of the map while the pass goes on.
    const std::map<SessionID, std::shared_ptr<SessionController>> live = state_.controllers();
    for (const auto& [id, controller] : live) {
        // Asked again for each chat, because the copy can still list one that was closed or began
        // moving while an earlier chat was being handled.
        if (state_.transferringSessions().contains(id) || !state_.controllers().contains(id)) continue;
        std::exception_ptr failure;
        try {
            auto reading = controller->snapshot();
            const SessionController::Snapshot snapshot = co_await std::move(reading);
            if (!snapshot.session.spanfieldOriginDeviceID) continue;
            auto attempt = rebalanceSpanfieldSession(snapshot.session);
            co_await std::move(attempt);
        } catch (...) {
            failure = std::current_exception();
        }
        // One chat that cannot be read does not stop the pass over the others.
        if (failure) logDroppedError(LogCategory::mesh, "Could not consider a chat for rebalancing", failure);
    }
}

// Decides for one chat and carries the decision out: the cheap checks first, then this host's load
// and the project's descriptor, then the choice of a target and the move. The session is taken by
// value, so the coroutine keeps its own copy across every suspension.
asio::awaitable<void> Runners::rebalanceSpanfieldSession(Session session) {
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    if (!RebalanceBodies::eligible(state_, table_, session) ||
        RebalanceBodies::coolingDown(state_, table_, session))
        co_return;
    const auto project = state_.projectsByID().find(session.projectID);
    if (project == state_.projectsByID().end()) co_return;
    // Copied before the first co_await: the project map can change while this coroutine is
    // suspended, which could leave the iterator dangling.
    const ProjectID projectID = project->second.id;

    std::optional<ProjectDescriptor> descriptor;
    std::optional<RunnerPresence> current;
    std::exception_ptr unread;
    try {
        auto describing = projectDescriptors();
        const std::vector<ProjectDescriptor> descriptors = co_await std::move(describing);
        for (const ProjectDescriptor& d : descriptors)
            if (d.projectID == projectID) {
                descriptor = d;
                break;
            }
        // The load is read only for a project this host can describe; without a descriptor there
        // is nothing to score the candidates against.
        if (descriptor) {
            auto presenting = localRunnerPresence();
            current = co_await std::move(presenting);
        }
    } catch (...) {
        unread = std::current_exception();
    }
    if (unread) {
        logDroppedError(LogCategory::mesh, "Could not read this host's load for rebalancing", unread);
        co_return;
    }
    // Ends without a diagnostics entry and without starting the cooldown, so a later sweep looks
    // at the chat again.
    if (!descriptor || !current) co_return;

    // Gathered after the awaits above, so that the choice rests on the hosts known now rather than
    // on those known when the descriptors were requested.
    const std::vector<MeshDispatchScorer::Candidate> candidates = RebalanceBodies::candidates(*this, session);
    const std::optional<MeshDispatchScorer::Pick> target =
        MeshDispatchScorer::rebalanceTarget(*current, candidates, *descriptor, std::nullopt, {});
    // Staying is logged but not recorded as an attempt, so the next sweep may find a better host
    // without waiting out the cooldown.
    if (!target) {
        RebalanceBodies::note(state_, MeshDiagnosticsLevel::info,
                              RebalanceBodies::quoted(session) + " stays here (no better host)",
                              RebalanceBodies::loadDetail(*current, candidates.size()));
        co_return;
    }

    const std::string label = remoteAccess_.meshHostLabel(target->hostID);
    RebalanceBodies::note(state_, MeshDiagnosticsLevel::info,
                          "rebalancing " + RebalanceBodies::quoted(session) + " \u2192 " + label);
    // Recorded before the move starts, so the cooldown runs from its beginning and a failing move
    // is not retried at every sweep.
    table_.modifySpanfieldRebalanceLastAttempt(
        [&](auto& attempts) { attempts.insert_or_assign(session.id, state_.now()()); });
    // While this mark is set, eligible() turns the chat away. It has to be erased however the move
    // ends, which is why the failure below is caught and kept instead of leaving the coroutine; a
    // mark left behind would bar the chat from later sweeps.
    table_.modifySpanfieldRebalancingSessions([&](auto& ids) { ids.insert(session.id); });
    std::exception_ptr failure;
    try {
        auto moving = state_.events().chatToMove(session.id, target->hostID);
        co_await std::move(moving);
    } catch (...) {
        failure = std::current_exception();
    }
    RebalanceBodies::noteOutcome(*this, session, label, failure);
    table_.modifySpanfieldRebalancingSessions([&](auto& ids) { ids.erase(session.id); });
}

// Finds the kind of error by rethrowing it and catching by type. The null test has to come first,
// since std::rethrow_exception must not be given a null pointer.
std::string Runners::transferErrorMessage(const std::exception_ptr& error, std::string_view label) {
    const std::string to(label);
    const auto generic = [&] { return "Move to " + to + " failed: " + describe(error); };
    if (!error) return generic();
    try {
        std::rethrow_exception(error);
    } catch (const SessionTransferError& failure) {
        // The final branch takes every case not named above it and says that the chat has moved. A
        // case added to the error later would get that text as well unless it is given a branch of
        // its own.
        return std::visit(
            [&](const auto& which) -> std::string {
                using Case = std::decay_t<decltype(which)>;
                // The rejection text is passed on unchanged, without the host's name; Disconnected
                // puts its message after the label instead.
                if constexpr (std::is_same_v<Case, SessionTransferError::Rejected>)
                    return which.message;
                else if constexpr (std::is_same_v<Case, SessionTransferError::Disconnected>)
                    return "Couldn't move to " + to + ": " + which.message;
                else if constexpr (std::is_same_v<Case, SessionTransferError::AlreadyTransferring>)
                    return "That session is already being moved.";
                else if constexpr (std::is_same_v<Case, SessionTransferError::UnexpectedReply>)
                    return to + " sent an unexpected response; the move was cancelled.";
                else
                    return "The session moved to " + to + ", but it hasn't confirmed yet.";
            },
            failure.which());
    } catch (...) {
        // Reached for errors of other types, such as a std::exception, which are described in
        // general terms with the label in front.
        return generic();
    }
}

} // namespace morvane
