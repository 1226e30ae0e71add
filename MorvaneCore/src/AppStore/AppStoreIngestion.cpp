// The fold of a local chat's event batches into the store, in its fixed order: each event's own
// steps, then once per batch the chat's snapshot, the feed, its row, the peers, the dashboard
// and the open chat's display.

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/Chats/Chats.h"
#include "MorvaneCore/AppStore/DashboardService.h"
#include "MorvaneCore/AppStore/Dashboards/Dashboards.h"
#include "MorvaneCore/AppStore/Daveva/DavevaHub.h"
#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/AppStore/Orchestration/Orchestrator.h"
#include "MorvaneCore/AppStore/ProviderStatusService.h"
#include "MorvaneCore/AppStore/Runners/Runners.h"
#include "MorvaneCore/AppStore/Shipping/Shipping.h"
#include "MorvaneCore/AppStore/TurnEnd/TurnEnd.h"
#include "MorvaneCore/Containers/ContainerManager.h"
#include "MorvaneCore/Credentials/StatusFeed.h"
#include "MorvaneCore/Guests/MacVMManager.h"
#include "MorvaneCore/Locks/DavevaService.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneCore/Trunk/SkerrowIntegration.h"
#include "MorvaneProtocol/QuestionTools.h"
#include "MorvaneProtocol/Text.h"

namespace morvane {

namespace asio = boost::asio;

// Out of line so that the interfaces' type information lives in one object.
DashboardService::~DashboardService() = default;
ProviderStatusService::~ProviderStatusService() = default;

namespace {

// In seconds. foldEvent asks for a refresh at every run end while a quota poll task exists, so the
// receiver gets this spacing with each request.
constexpr double usageRefreshMinIntervalSeconds = 90;
// Caps the final text copied into an error's feed event: of a 5000-character text the first 200 go
// in, and a text of 50 goes in whole.
constexpr std::size_t erroredRunDetailCharacters = 200;

} // namespace

// These are static coroutines that take all they need as parameters, because parameters live in
// the coroutine's own frame. A coroutine lambda would read its captures from the lambda object,
// which may be gone by the time the task resumes.
struct AppStoreIngestionBodies {
    // Holds the store: the refresh is cheap and bounded by its own spacing. An injected service
    // takes the refreshes in place of the store's own polling.
    static asio::awaitable<void> refreshUsage(std::shared_ptr<AppStore> store) {
        if (auto service = store->providerStatusService())
            co_await service->refreshSubscriptionUsage(usageRefreshMinIntervalSeconds);
        else
            co_await store->dashboards().refreshSubscriptionUsage(usageRefreshMinIntervalSeconds);
    }

    // The task holds the store weakly until it starts, so a queued refresh does not keep a closing
    // store alive. Once locked, the store stays alive through the awaits.
    static asio::awaitable<void> refreshStatusFeed(std::weak_ptr<AppStore> weak, StatusProvider provider) {
        auto store = weak.lock();
        if (!store) co_return;
        if (auto service = store->providerStatusService())
            co_await service->refreshStatusFeedOnError(provider);
        else
            co_await store->dashboards().refreshStatusFeedOnError(provider);
    }

    // An injected dashboard takes the recomputing and the snapshots in place of the store's own.
    static asio::awaitable<void> reloadDashboard(AppStore& store) {
        if (auto service = store.dashboardService())
            co_await service->load();
        else
            co_await store.dashboards().loadDashboard();
    }

    // Reads the snapshot without asking for a recompute. A caller that needs fresh figures awaits
    // reloadDashboard first, as ingestUI does at a run end; foldEvent only reads.
    static asio::awaitable<DashboardSnapshot> currentDashboard(AppStore& store) {
        if (auto service = store.dashboardService()) co_return co_await service->snapshot();
        co_return co_await store.dashboards().dashboardSnapshot();
    }

    // Ticks this one chat instead of all of them. The inputs are gathered anew when the task runs,
    // so they reflect the chat as it is then and not as it was at the run's end.
    static asio::awaitable<void> tickDaveva(std::weak_ptr<AppStore> weak, SessionID id) {
        auto store = weak.lock();
        if (!store) co_return;
        std::vector<DavevaService::SessionInput> inputs = co_await store->davevaHub().davevaSessionInputs();
        auto input = std::find_if(inputs.begin(), inputs.end(), [&](const DavevaService::SessionInput& i) {
            return i.sessionID == id.rawValue();
        });
        // A chat missing from the inputs by now has nothing to tick.
        if (input == inputs.end()) co_return;
        std::shared_ptr<DavevaService> service = store->davevaService();
        if (service) co_await service->tickSession(*input);
    }
};

// Works in two passes: foldEvent runs for each event first, then the steps that need only one look
// at the chat run on a single snapshot. The last event's seq is taken as the batch's end, so
// events must arrive in ascending order.
asio::awaitable<void> AppStore::ingestUI(SessionID id, std::vector<AgentEvent> events) {
    // Leaving here also leaves lastIngestedSeq untouched. The empty check must come before
    // events.back(), which is undefined on an empty vector.
    auto found = controllers().find(id);
    if (found == controllers().end() || events.empty()) co_return;
    // Keeps the store alive across every suspension below, even if its other owners let go.
    auto self = shared_from_this();
    // The controller looked up here serves the whole batch, whatever happens to the map meanwhile.
    std::shared_ptr<SessionController> controller = found->second;
    const std::uint64_t lastSeq = events.back().seq;

    // A run end counts for the batch whether or not its own steps went through.
    bool runEnded = false;
    for (const AgentEvent& event : events) {
        if (event.kind.is<kind::RunFinished>()) runEnded = true;
        // The try sits inside the loop so that a throwing event loses only its own remaining
        // steps; the next event is still folded.
        try {
            co_await foldEvent(id, controller, event);
        } catch (...) {
            logDroppedError(LogCategory::store, "Skipped the rest of an event the store could not fold");
        }
    }

    // One try covers the whole tail, so a throw skips every later step in it: if the snapshot
    // fails, the row, the broadcasts, the dashboard and the open display are all left out for this
    // batch. The seq mark after it still moves.
    try {
        // Taken after all events went through foldEvent, so changes those steps made to the
        // controller can show in the row and the broadcasts.
        SessionController::Snapshot snapshot = co_await controller->snapshot();
        const Session& session = snapshot.session;

        // The feed entries follow the order of the events but share this one snapshot's session,
        // so each describes the chat as it stands after the batch.
        for (const AgentEvent& event : events) {
            const auto& k = event.kind;
            if (k.is<kind::Error>()) {
                // A backend without a matching status provider starts no refresh.
                if (const std::optional<StatusProvider> provider =
                        status_provider::forBackend(session.backend)) {
                    // The provider is copied and the store held weakly, because the task can run
                    // after this frame is gone.
                    auto body = [weak = weak_from_this(), p = *provider](TaskHandle) {
                        return AppStoreIngestionBodies::refreshStatusFeed(weak, p);
                    };
                    startMainTask(std::move(body));
                }
            } else if (const auto* request = k.payloadIf<kind::ApprovalRequested>()) {
                openChat_->recordFeedEvent(FeedEvent::Kind::needsApproval(), session, request->title,
                                           request->id);
                const ApprovalMeta meta{request->title, request->toolName == AskUserQuestion::toolName};
                // A request that comes again under the same id replaces the earlier entry instead
                // of being ignored.
                modifyApprovalMetaByID([&](auto& all) { all.insert_or_assign(request->id, meta); });
            } else if (const auto* resolved = k.payloadIf<kind::ApprovalResolved>()) {
                openChat_->recordApprovalResponse(*resolved, session);
            } else if (const auto* finished = k.payloadIf<kind::RunFinished>()) {
                // Only the feed entry is skipped for a run that ended in another way; runEnded was
                // already set in the first pass.
                if (finished->outcome != RunFinished::Outcome::errored) continue;
                // Stays empty when the run left no final text; the error is recorded all the same.
                std::optional<std::string> detail;
                if (finished->finalText)
                    detail = text::prefixCharacters(*finished->finalText, erroredRunDetailCharacters);
                openChat_->recordFeedEvent(FeedEvent::Kind::error(), session, std::move(detail));
            }
        }

        upsertSummary(SessionSummary(session, snapshot.pendingApprovals));
        if (auto skerrow = skerrowIntegration())
            skerrow->reconsiderAutoIntegration(session.projectID);
        else
            shipping().reconsiderSkerrowAutoIntegration(session.projectID);
        // A copy is handed over because session refers into snapshot and both are read again for
        // the broadcasts below. Moving snapshot itself would leave them hollow.
        SessionController::Snapshot reconciled = snapshot;
        co_await openChat_->reconcileUnseenCompletion(id, std::move(reconciled));

        // Without a continuation no messages are built here.
        if (syncBroadcastContinuation()) {
            broadcast(HostBroadcast::events(id, events));
            // Approvals go out again as messages of their own, after the whole batch. Three events
            // with one request and one resolution give events, approvalRequested, approvalResolved
            // and then sessionUpdated: four messages.
            for (const AgentEvent& event : events) {
                if (const auto* request = event.kind.payloadIf<kind::ApprovalRequested>())
                    broadcast(HostBroadcast::approvalRequested(*request));
                else if (const auto* resolved = event.kind.payloadIf<kind::ApprovalResolved>())
                    broadcast(HostBroadcast::approvalResolved(*resolved));
            }
            broadcast(
                HostBroadcast::sessionUpdated(openChat_->wireSummary(session, snapshot.pendingApprovals)));
        }

        if (runEnded) {
            // The recompute is tied to the broadcast too: with no continuation, a run end does not
            // reload the dashboard here.
            if (syncBroadcastContinuation()) {
                // Must finish before the snapshot is read, or the broadcast would carry the
                // figures from before this run.
                co_await AppStoreIngestionBodies::reloadDashboard(*this);
                DashboardSnapshot current = co_await AppStoreIngestionBodies::currentDashboard(*this);
                broadcast(HostBroadcast::dashboard(std::move(current)));
            }
            if (davevaTicker()) {
                // Started as a separate task, so the open display below does not wait for the
                // tick.
                startMainTask([weak = weak_from_this(), id](TaskHandle) {
                    return AppStoreIngestionBodies::tickDaveva(weak, id);
                });
            }
        }

        // Batches made up only of tool input deltas do not refresh the open display; one event of
        // another kind among them is enough to do so. The vector is not empty here, so all_of
        // cannot be true for lack of events.
        const bool onlyInputDeltas = std::all_of(events.begin(), events.end(), [](const AgentEvent& e) {
            return e.kind.is<kind::ToolCallInputDelta>();
        });
        // Read after the awaits above, so it is the chat open now that counts, not the one open
        // when the batch came in.
        if (openSessionID() == id && !onlyInputDeltas) {
            // Set before the refresh so that the refresh can already see the pending turn end.
            if (runEnded) setOpenDisplayPendingTurnEnd(id);
            co_await openChat_->refreshOpenDisplayThrottled(id, controller);
        }
    } catch (...) {
        logDroppedError(LogCategory::store, "Could not finish folding a chat's batch of events");
    }

    // Looked up only now, as the map may have changed during the awaits. The mark moves forward
    // only: with 40 stored, a batch ending at 37 leaves it at 40 and one ending at 52 sets 52. It
    // also moves when a step above failed.
    const auto known = lastIngestedSeq().find(id);
    if (known == lastIngestedSeq().end() || known->second < lastSeq)
        modifyLastIngestedSeq([&](auto& seqs) { seqs[id] = lastSeq; });
}

// Takes its arguments by reference, so the caller must keep them alive until the await ends, as
// ingestUI does. Errors are not caught here: one that escapes ends the remaining steps of this
// event.
asio::awaitable<void> AppStore::foldEvent(const SessionID& id,
                                          const std::shared_ptr<SessionController>& controller,
                                          const AgentEvent& event) {
    const auto& k = event.kind;
    // Sees every event, whatever its kind, and before the store's own steps.
    if (auto skerrow = skerrowIntegration())
        co_await skerrow->handleEvent(id, controller, event);
    else
        co_await shipping().handleSkerrowEvent(id, controller, event);

    if (const auto* note = k.payloadIf<kind::Note>()) {
        // Only a stall note that carries a resolution counts, and an id already in the set causes
        // no second modification.
        if (note->processStall && note->processStall->resolution &&
            !resolvedStalls().contains(note->processStall->id))
            modifyResolvedStalls([&](auto& stalls) { stalls.insert(note->processStall->id); });
    } else if (const auto* limit = k.payloadIf<kind::RateLimit>()) {
        setLatestRateLimit(*limit);
    } else if (const auto* usage = k.payloadIf<kind::CodexUsage>()) {
        // Comparing with an optional makes the first usage count as a change, since an empty
        // optional equals no value. A repeat of the same usage broadcasts nothing.
        if (codexUsage() != std::optional<CodexUsage>(*usage)) {
            setCodexUsage(*usage);
            DashboardSnapshot current = co_await AppStoreIngestionBodies::currentDashboard(*this);
            broadcast(HostBroadcast::dashboard(std::move(current)));
        }
    } else if (k.is<kind::UserText>()) {
        orchestrator_->userWrote(id);
    }

    const auto* finished = k.payloadIf<kind::RunFinished>();
    // Without a quota poll task, run ends ask for no usage refresh.
    if (finished && dashboards_->quotaPollTask()) {
        startMainTask(
            [self = shared_from_this()](TaskHandle) { return AppStoreIngestionBodies::refreshUsage(self); });
    }
    // Both the end of a turn and the end of a run can leave changed files; the steps after this
    // belong to run ends alone.
    if (finished || k.is<kind::TurnCompleted>()) co_await openChat_->refreshDiffStat(id, controller);
    if (!finished) co_return;

    // A run can end while its background work goes on. The chat is then marked as waiting at once
    // and its containers and guests are held; any other end releases those holds and leaves the
    // disposition to be classified from the outcome.
    if (finished->waitingOnBackground) {
        co_await controller->setDisposition(TurnDisposition::waitingBackground);
        if (auto containers = containerManager()) co_await containers->holdForBackgroundWait(id);
        if (auto guests = macVMManager()) co_await guests->holdForBackgroundWait(id);
    } else {
        if (auto containers = containerManager()) co_await containers->releaseBackgroundWait(id);
        if (auto guests = macVMManager()) co_await guests->releaseBackgroundWait(id);
        turnEnd_->classifyDisposition(id, controller, finished->outcome);
    }
    // Comes after both branches, so presence is published once the holds have been set or
    // released.
    runners_->publishRunnerPresence();
    runners_->scheduleSpanfieldRebalanceSweep();

    chats_->maybeRenameSession(id, controller);
    // Comes last, after the other run-end steps, and only for chats listed as coordinators.
    if (orchestrator_->orchestraCoordinators().contains(id))
        co_await orchestrator_->superviseAfterRun(id, controller, finished->outcome);
}

} // namespace morvane
