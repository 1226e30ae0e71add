// What the end of a local chat's run leads to: how the turn ended (or one nudge to an agent that
// stopped to wait for something nothing will bring), that disposition on the chat and in the
// feed, and the completion actions: the guest suspended, the chat's container removed, its
// branch shipped and its locks given back.

#include "MorvaneCore/AppStore/TurnEnd/TurnEnd.h"

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "../Chats/ChatsWork.h"
#include "../State/ServiceHold.h"
#include "MorvaneCore/AppStore/Chats/Chats.h"
#include "MorvaneCore/AppStore/Locks/FileLocks.h"
#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/AppStore/Orchestration/Orchestrator.h"
#include "MorvaneCore/AppStore/Projects/ProjectRegistry.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/AppStore/TurnEnd/TurnEndTexts.h"
#include "MorvaneCore/Containers/ContainerManager.h"
#include "MorvaneCore/Git/ProjectControl.h"
#include "MorvaneCore/Intelligence/HeuristicSummary.h"
#include "MorvaneCore/Intelligence/HeuristicTurnClassifier.h"
#include "MorvaneCore/Intelligence/IntelligenceProviding.h"
#include "MorvaneCore/Intelligence/Timeout.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/MonotonicClock.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneCore/Trunk/MergeQueue.h"
#include "MorvaneProtocol/HostBroadcast.h"
#include "MorvaneProtocol/Text.h"

namespace morvane {

namespace asio = boost::asio;

struct TurnEndBodies {
    // The turn end as its classification task holds it (see ServiceHold.h).
    using Weak = ServiceWeak<TurnEnd>;

    // The provider's label for the reply, or the heuristic classifier's when the provider gives
    // none within the limit: whatever the provider does, the turn gets a disposition.
    static asio::awaitable<TurnDisposition> classifyReply(asio::any_io_executor executor,
                                                          std::shared_ptr<MonotonicClock> clock,
                                                          std::shared_ptr<IntelligenceProviding> intelligence,
                                                          std::string reply, AFMSessionRef ref) {
        const SessionID id = ref.id;
        auto ask = [intelligence, reply, ref] {
            return intelligence->classifyTurn(reply, std::optional<AFMSessionRef>(ref));
        };
        auto bounded = withTimeout(std::move(executor), std::move(clock), turn_end::classifyTurnLimitSeconds,
                                   std::move(ask));
        const std::optional<TurnDisposition> answer = co_await std::move(bounded);
        if (answer) co_return *answer;
        logNotice(LogCategory::store, "The turn of " + id.rawValue() +
                                          " got no classification in time; the heuristic classifier decides");
        co_return HeuristicTurnClassifier::classify(reply);
    }

    static asio::awaitable<void> classify(Weak weak, SessionID id,
                                          std::shared_ptr<SessionController> controller,
                                          RunFinished::Outcome outcome,
                                          std::shared_ptr<IntelligenceProviding> intelligence,
                                          std::shared_ptr<MonotonicClock> clock) {
        const std::vector<AgentEvent> history = co_await controller->transcriptSoFar();
        const std::optional<std::string> reply = HeuristicSummary::lastTurn(history).reply;
        ServiceHeld<TurnEnd> held = weak.lock();
        if (!held) co_return;

        // A run that ended without a word (only tool calls, say) still waits for the user: it
        // is settled like any other, so its locks go back and its cue is decided.
        TurnDisposition disposition = TurnDisposition::awaitingInput;
        const bool replied = reply && !text::trimmed(*reply).empty();
        if (replied && outcome == RunFinished::Outcome::completed &&
            !held->services_.orchestrator.orchestraCoordinators().contains(id) &&
            !held.state->autoContinuedWaiting().contains(id) &&
            HeuristicTurnClassifier::isWaitingPosture(*reply)) {
            const SessionController::Snapshot snapshot = co_await controller->snapshot();
            // A chat that is busy again is not nudged: its turn is classified as it is.
            if (snapshot.session.status == SessionStatus::awaitingInput) {
                held.state->modifyAutoContinuedWaiting(
                    [&](std::set<SessionID>& nudged) { nudged.insert(id); });
                co_await controller->setDisposition(TurnDisposition::awaitingInput);
                try {
                    AgentInput nudge = AgentInput::ofText(std::string(turn_end::waitingNudge));
                    co_await controller->sendInput(std::move(nudge), std::nullopt, false);
                } catch (...) {
                    logDroppedError(LogCategory::store,
                                    "Could not nudge the waiting agent of " + id.rawValue());
                }
                // The agent's answer is a turn of its own, classified when it ends.
                co_return;
            }
        }
        if (held.state->autoContinuedWaiting().contains(id))
            held.state->modifyAutoContinuedWaiting([&](std::set<SessionID>& nudged) { nudged.erase(id); });

        if (replied) {
            std::string title;
            for (const SessionSummary& row : held.state->summaries())
                if (row.id == id) title = row.title;
            asio::any_io_executor engine = held.state->engineExecutor();
            // The store is not held while the provider thinks.
            held.reset();
            AFMSessionRef ref{id, std::move(title)};
            disposition = co_await classifyReply(std::move(engine), std::move(clock), std::move(intelligence),
                                                 *reply, std::move(ref));
            held = weak.lock();
            if (!held) co_return;
        }

        co_await controller->setDisposition(disposition);
        const SessionController::Snapshot snapshot = co_await controller->snapshot();
        OpenChat& openChat = held->services_.openChat;
        held.state->events().rowChanged(SessionSummary(snapshot.session, snapshot.pendingApprovals));
        if (held.state->openSessionID() == id) held.state->setOpenSession(snapshot.session);
        held.state->events().broadcast(
            HostBroadcast::sessionUpdated(openChat.wireSummary(snapshot.session, snapshot.pendingApprovals)));
        co_await openChat.reconcileUnseenCompletion(id, snapshot);
        if (outcome == RunFinished::Outcome::completed) {
            const FeedEvent::Kind kind = disposition == TurnDisposition::completed
                                             ? FeedEvent::Kind::finished()
                                             : FeedEvent::Kind::needsInput();
            openChat.recordFeedEvent(kind, snapshot.session);
        }

        if (disposition == TurnDisposition::completed) {
            co_await held->services_.chats.suspendVMIfCompleted(id);
            // An interrupted or failed run keeps its container and ships nothing.
            if (outcome == RunFinished::Outcome::completed) {
                co_await held->releaseSandboxIfCompleted(id);
                co_await held->shipIfCompleted(id);
            }
        }
        co_await held->services_.fileLocks.releaseCompletedSessionLocks(id);
    }
};

TurnEnd::TurnEnd(AppStoreState& state, Services services)
    : state_(state), services_(services), table_(state.mainExecutor()) {}

void TurnEnd::classifyDisposition(SessionID id, std::shared_ptr<SessionController> controller,
                                  RunFinished::Outcome outcome) {
    auto body = [weak = TurnEndBodies::Weak{state_.weakState(), this}, id = std::move(id),
                 controller = std::move(controller), outcome, intelligence = state_.intelligence(),
                 clock = state_.sharedMonotonicClock()](TaskHandle) {
        return TurnEndBodies::classify(weak, id, controller, outcome, intelligence, clock);
    };
    // Each run gets its own classification; an earlier one still running goes on.
    table_.setClassifyTask(state_.startMainTask(std::move(body)));
}

asio::awaitable<void> TurnEnd::releaseSandboxIfCompleted(SessionID id) {
    std::shared_ptr<ContainerManager> containers = state_.containerManager();
    if (!containers) co_return;
    auto hold = state_.sharedState();
    const std::optional<SessionController::Snapshot> snapshot = co_await services_.openChat.liveSnapshot(id);
    if (!snapshot || !chats_work::restsAfterCompletedTurn(snapshot->session)) co_return;
    const auto project = state_.projectsByID().find(snapshot->session.projectID);
    if (project == state_.projectsByID().end() || !project->second.sandbox ||
        !project->second.sandbox->enabled)
        co_return;
    const std::optional<std::string> left = co_await containers->teardown(id, true);
    if (left) services_.projectRegistry.reportSandboxCleanupFailures({*left});
}

asio::awaitable<void> TurnEnd::shipIfCompleted(SessionID id) {
    auto found = state_.controllers().find(id);
    if (found == state_.controllers().end()) co_return;
    auto hold = state_.sharedState();
    std::shared_ptr<SessionController> controller = found->second;
    const SessionController::Snapshot snapshot = co_await controller->snapshot();
    const Session& session = snapshot.session;
    if (!session.autoShip || session.archived) co_return;
    const auto known = state_.projectsByID().find(session.projectID);
    if (known == state_.projectsByID().end() || !isMorvaneControlled(known->second)) co_return;
    const Project project = known->second;
    if (!controller->hasWorktree()) co_return;

    // Work its target lacks, as the controller's own working copy shows it against the target
    // the ship integrates into; the stored figures stand in when git cannot say.
    bool hasWork = false;
    try {
        const std::vector<std::string> shippable = co_await controller->shippableFiles();
        hasWork = !shippable.empty();
    } catch (...) {
        logDroppedError(LogCategory::store,
                        "Could not list the unshipped files of " + id.rawValue() + "; its diff stat decides");
        hasWork = session.diffStat && session.diffStat->filesChanged > 0;
    }
    if (!hasWork) co_return;
    ShipRequest request{id, session.projectID, session.shipDestination(project), IntegrationStrategy::squash};
    std::shared_ptr<MergeQueue> queue = state_.mergeQueue();
    // A chat whose earlier request is still live is refused; that request's outcome stands.
    const bool accepted = co_await queue->enqueue(std::move(request));
    if (!accepted) logInfo(LogCategory::store, "The ship of " + id.rawValue() + " is already queued");
}

} // namespace morvane
