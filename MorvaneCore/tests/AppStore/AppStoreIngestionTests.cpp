// The fold of a local chat's batches into the store: its order, the run-end handling with the
// sandbox holds, the supervisor's continuation and teardown, the readings it keeps, the
// services it starts, the peers it tells, and what it does with input it did not expect.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AppStoreIngestionTestSupport.h"
#include "MorvaneCore/AppStore/Dashboards/Dashboards.h"
#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/AppStore/Orchestration/Orchestrator.h"
#include "MorvaneCore/AppStore/Runners/Runners.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneProtocol/QuestionTools.h"
#include "OrchestratorTestAccess.h"

namespace morvane {
namespace {

using namespace morvane::testing;
using Outcome = RunFinished::Outcome;

// The backend is set on top of the shared record because several tests depend on it: it decides
// which status page an error refreshes, and the usage readings are sent from a codex chat.
Session chatOf(const std::string& id, BackendID backend = BackendID::claudeCode) {
    Session s = chatRecord(id);
    s.backend = backend;
    return s;
}

// The tool name is a parameter because it alone makes one request a question and another a plain
// permission, while the title is kept for both.
AgentEvent approvalOf(const SessionID& id, std::uint64_t seq, const std::string& approval,
                      const std::string& toolName, const std::string& title) {
    ApprovalRequest request;
    request.id = ApprovalID(approval);
    request.sessionID = id;
    request.toolName = toolName;
    request.title = title;
    return eventOf(id, seq, kind::ApprovalRequested{request});
}

// The error has the same content for every backend, so a difference in what the fold does with it
// can come only from the chat's backend.
AgentEvent errorOf(const SessionID& id, std::uint64_t seq) {
    return eventOf(id, seq, kind::Error{AgentError{.recoverable = true, .message = "overloaded"}});
}

// Collects the user messages of a transcript in order. An empty result is how a test shows that an
// automatic prompt left no message behind.
std::vector<std::string> userTexts(const std::vector<AgentEvent>& history) {
    std::vector<std::string> texts;
    for (const auto& e : history)
        if (const auto* text = e.kind.payloadIf<kind::UserText>()) texts.push_back(text->text);
    return texts;
}

// Collects the text of the notes in order, so that a test can check both what the chat was told
// and how many times.
std::vector<std::string> notes(const std::vector<AgentEvent>& history) {
    std::vector<std::string> texts;
    for (const auto& e : history)
        if (const auto* note = e.kind.payloadIf<kind::Note>()) texts.push_back(note->text);
    return texts;
}

// The fakes write to one shared call list, so comparing the whole list checks the order between
// components as well as the calls themselves.
TEST(AppStoreIngestion, EveryEventReachesTheVersioningComponentInOrderAndEachBatchItsProjectOnce) {
    IngestionRig rig;
    const Session chat = chatOf("chat-1");
    rig.addChat(chat);
    // Two stalls that differ in one respect: the first has a resolution and the second has none,
    // so only stall-1 may end up among the resolved ones.
    NoteEvent stall{.text = "A process stalled"};
    stall.processStall = ProcessStallNote{.id = "stall-1", .label = "npm", .resolution = "killed"};
    NoteEvent open{.text = "Another stalled"};
    open.processStall = ProcessStallNote{.id = "stall-2", .label = "make"};

    // Three events in one batch must give three calls by sequence number and then a single
    // reconsideration of the project. The later batch of one event gives its own, so the count
    // follows batches and not events.
    rig.ingest(chat.id, {textOf(chat.id, 1), eventOf(chat.id, 2, kind::Note{stall}),
                         eventOf(chat.id, 3, kind::Note{open})});
    rig.ingest(chat.id, {textOf(chat.id, 4)});

    EXPECT_EQ(rig.calls, (Calls{"skerrow assistantText 1", "skerrow note 2", "skerrow note 3",
                                "reconsider project-1", "skerrow assistantText 4", "reconsider project-1"}));
    rig.onMain([&] {
        // Only a stall that carries its resolution counts as resolved.
        EXPECT_EQ(rig.store().resolvedStalls(), std::set<std::string>{"stall-1"});
        // The highest number of the two batches, 1 to 3 and then 4.
        EXPECT_EQ(rig.store().lastIngestedSeq().at(chat.id), 4u);
    });
}

// Runs the same two-event batch with the run end's background flag on and off, on a new rig each
// time, so that no hold or disposition carries over from one case to the next.
TEST(AppStoreIngestion, ARunEndHoldsOrReleasesTheSandboxesAndAsksForPresenceAndASweep) {
    struct Case {
        bool waitingOnBackground;
        // The container's call comes first and the guest's second; the checks below index the list
        // by that order.
        Calls sandboxCalls;
        std::optional<TurnDisposition> disposition;
    };
    const std::vector<Case> cases{
        // The turn is not classified: its disposition is set here and the sandboxes stay.
        {true, {"container hold chat-1", "guest hold chat-1"}, TurnDisposition::waitingBackground},
        // Released before the classification, whose own task then stores the heuristic's answer.
        {false, {"container release chat-1", "guest release chat-1"}, TurnDisposition::awaitingInput},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.waitingOnBackground ? "waiting on background work" : "done");
        IngestionRig rig;
        const Session chat = chatOf("chat-1");
        auto controller = rig.addChat(chat);
        rig.ingest(chat.id,
                   {textOf(chat.id, 1), runEndOf(chat.id, 2, Outcome::completed, c.waitingOnBackground)});

        // The filtered list is compared whole, so a release beside the expected hold, or a second
        // hold, fails too. Container and guest are filtered apart, which leaves their order
        // relative to each other open.
        EXPECT_EQ(callsStartingWith(rig.calls, "container "), Calls{c.sandboxCalls[0]});
        EXPECT_EQ(callsStartingWith(rig.calls, "guest "), Calls{c.sandboxCalls[1]});
        // The disposition is read from the controller's live record and again from the database,
        // since a value set in only one of them would be lost or outdated after a reload.
        EXPECT_EQ(rig.record(controller).lastTurnDisposition, c.disposition);
        EXPECT_EQ(rig.database->loadSession(chat.id)->lastTurnDisposition, c.disposition);
        rig.onMain([&] {
            // Presence and the sweep are started as tasks, so a task being there is what shows
            // that the run end asked for them.
            EXPECT_TRUE(rig.store().runners().presencePublishTask());
            EXPECT_TRUE(rig.store().runners().spanfieldRebalanceSweepTask());
        });
    }
}

// A run end that waits on background work skips the classification, but the batch must still
// refresh the dashboard and mark the turn's end for the open chat's display.
TEST(AppStoreIngestion, ARunEndWaitingOnBackgroundWorkStillCountsAsARunEndForTheBatch) {
    IngestionRig rig;
    const Session chat = chatOf("chat-1");
    rig.addChat(chat);
    rig.listen();
    rig.open(chat.id);
    // A refresh now, so that the run end's falls inside the throttle window.
    rig.ingest(chat.id, {textOf(chat.id, 1)});
    // Drops the calls of the first batch, so that the dashboard calls checked below belong to the
    // run end. The broadcasts are not dropped, which is why only the last tag is compared.
    rig.calls.clear();
    rig.advanceMs(30);

    rig.ingest(chat.id, {runEndOf(chat.id, 2, Outcome::completed, true)});
    EXPECT_EQ(callsStartingWith(rig.calls, "dashboard "), (Calls{"dashboard load", "dashboard snapshot"}));
    EXPECT_EQ(rig.broadcastTags().back(), "dashboard");
    // At 30 ms the display refresh is still held back by the throttle, so the chat whose turn
    // ended is remembered until that refresh happens.
    rig.onMain([&] { EXPECT_EQ(rig.store().openDisplayPendingTurnEnd(), chat.id); });
    // This brings the clock to 110 ms after the first refresh. The delayed one has run by then and
    // must have taken the remembered turn end with it.
    rig.advanceMs(80);
    rig.onMain([&] { EXPECT_FALSE(rig.store().openDisplayPendingTurnEnd()); });
}

// A supervisor goes on only if its run completed and a worker handle or a pending event is left.
// The three other outcomes have one of each outstanding, to show that the outcome outweighs them.
TEST(AppStoreIngestion, ASupervisorIsPromptedWhileWorkIsOutstandingAndTornDownOtherwise) {
    struct Case {
        const char* name;
        Outcome outcome;
        std::size_t handles, pendingEvents;
        bool prompted;
    };
    const std::vector<Case> cases{
        {"a worker still runs", Outcome::completed, 1, 0, true},
        {"a worker event waits", Outcome::completed, 0, 2, true},
        {"nothing is left", Outcome::completed, 0, 0, false},
        {"interrupted", Outcome::interrupted, 1, 1, false},
        {"errored", Outcome::errored, 1, 1, false},
        {"at its turn limit", Outcome::maxTurns, 1, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        IngestionRig rig;
        const Session chat = chatOf("supervisor");
        auto controller = rig.addChat(chat);
        auto coordinator = std::make_shared<FakeCoordinator>(rig.calls);
        // The case supplies the first two numbers, the worker handles and the waiting events. The
        // third stays the same, as each case sees a single run end.
        coordinator->state = {c.handles, c.pendingEvents, 1};
        coordinator->workers = {SessionID("worker-1")};
        // The test keeps this handle and puts a copy in the store. Cancelling the store's copy
        // shows on this one, which is how the teardown of a worker's run is observed after its map
        // entry is gone.
        TaskHandle workerRun;
        // The coordinator and the worker's task are put straight into the orchestrator's state, on
        // the main loop, so that the fold finds a supervisor without one having been started.
        rig.onMain([&] {
            rig.store().orchestrator().stateForTesting().modifyOrchestraCoordinators(
                [&](auto& all) { all[chat.id] = coordinator; });
            rig.store().orchestrator().stateForTesting().modifyOrchestraWorkerRunTasks(
                [&](auto& all) { all[SessionID("worker-1")] = workerRun; });
        });

        rig.ingest(chat.id, {runEndOf(chat.id, 1, c.outcome)});

        ScriptedBackend& backend = *rig.backends.at(chat.id);
        if (c.prompted) {
            // Asserted and not just expected, because the next check reads the first start by
            // index.
            ASSERT_EQ(backend.runCount(), 1u);
            EXPECT_EQ(backend.starts.at(0).prompt.plainText(),
                      std::string(Orchestrator::automaticContinuationPrompt));
            // Silent: nothing of the prompt shows in the chat.
            EXPECT_TRUE(userTexts(rig.result(controller->transcriptSoFar())).empty());
            // Continuing must leave the coordinator in place: no teardown call, and its entry
            // still in the map, or the next run end would find no supervisor to continue.
            EXPECT_TRUE(callsStartingWith(rig.calls, "coordinator teardown").empty());
            rig.onMain(
                [&] { EXPECT_TRUE(rig.store().orchestrator().orchestraCoordinators().contains(chat.id)); });
        } else {
            EXPECT_EQ(backend.runCount(), 0u);
            EXPECT_EQ(callsStartingWith(rig.calls, "coordinator teardown").size(), 1u);
            // A run that did not complete is torn down without asking what is outstanding.
            EXPECT_EQ(callsStartingWith(rig.calls, "outstanding").size(),
                      c.outcome == Outcome::completed ? 1u : 0u);
            // Teardown has to reach the workers too: the worker's run is cancelled and its entry
            // removed along with the coordinator's.
            EXPECT_TRUE(workerRun.isCancelled());
            rig.onMain([&] {
                EXPECT_FALSE(rig.store().orchestrator().orchestraCoordinators().contains(chat.id));
                EXPECT_FALSE(
                    rig.store().orchestrator().orchestraWorkerRunTasks().contains(SessionID("worker-1")));
            });
        }
        // The continuation's run is still open at this point. It is finished and the loop settled,
        // so that no run is left under way when the rig goes out of scope.
        if (backend.runCount() > 0) backend.run(0)->finish();
        rig.settle();
    }
}

// The fault: a supervisor whose workers neither finish nor report ended every continued turn
// at once and was prompted again, without end.
TEST(AppStoreIngestion, ASupervisorIsContinuedFiveTimesInARowForOneWorkerStateThenToldInTheChat) {
    IngestionRig rig;
    const Session chat = chatOf("supervisor");
    auto controller = rig.addChat(chat);
    auto coordinator = std::make_shared<FakeCoordinator>(rig.calls);
    // One worker handle, no waiting event. The state is left untouched for the first seven run
    // ends, so they count as one unbroken row.
    coordinator->state = {1, 0, 7};
    rig.onMain([&] {
        rig.store().orchestrator().stateForTesting().modifyOrchestraCoordinators(
            [&](auto& all) { all[chat.id] = coordinator; });
    });
    ScriptedBackend& backend = *rig.backends.at(chat.id);
    // One counter numbers everything this test sends, including events passed in by the caller, so
    // the sequence rises across batches.
    std::uint64_t seq = 0;
    // One run end of the supervisor; the prompt's run, if one started, ends at once.
    auto runEnds = [&](std::vector<AgentEvent> before = {}) {
        // The run end goes last in the batch. A caller's event has taken its number before this
        // line runs, so a user message is folded ahead of the run end and can reset the count in
        // time.
        before.push_back(runEndOf(chat.id, ++seq));
        // The count before the batch is also the index of the run the batch may start: with 3 runs
        // so far, a new one is run 3. Past the limit none starts, and there is nothing to finish.
        const std::size_t runs = backend.runCount();
        rig.ingest(chat.id, std::move(before));
        if (backend.runCount() > runs) backend.run(runs)->finish();
        rig.settle();
    };

    // Run ends 1 to 5 each send a prompt, and the limit has not yet been exceeded, so no note may
    // show.
    for (int i = 0; i < 5; ++i)
        runEnds();
    EXPECT_EQ(backend.runCount(), 5u);
    EXPECT_TRUE(notes(rig.result(controller->transcriptSoFar())).empty());

    // The sixth run end is refused and writes the note. The seventh is refused as well and must
    // stay silent.
    runEnds();
    runEnds();
    EXPECT_EQ(backend.runCount(), 5u);
    // Said once, not at every run end that follows.
    EXPECT_EQ(notes(rig.result(controller->transcriptSoFar())),
              std::vector<std::string>{std::string(Orchestrator::automaticContinuationStoppedNote)});

    // A worker's event arrived: the state changed, so the count starts again.
    coordinator->state = {1, 1, 8};
    runEnds();
    EXPECT_EQ(backend.runCount(), 6u);
    // The run total of 6 would look the same if the old count had merely been raised, so the
    // counter itself is read: it must be 1, the prompt just sent.
    rig.onMain([&] {
        EXPECT_EQ(OrchestratorTestAccess::automaticContinuationsSent(rig.store().orchestrator(), chat.id), 1);
    });
    // Four more prompts bring the count from 1 to 5 and the runs from 6 to 10. The run end after
    // them is refused and writes the second note.
    for (int i = 0; i < 4; ++i)
        runEnds();
    runEnds();
    EXPECT_EQ(backend.runCount(), 10u);

    // The user wrote to the supervisor: it may be continued again in the same state.
    runEnds({eventOf(chat.id, ++seq, kind::UserText{{"user-1", "Keep going"}})});
    EXPECT_EQ(backend.runCount(), 11u);
    // One note for each time the limit was reached, two in all; the user's message brings a
    // further prompt and no further note.
    EXPECT_EQ(notes(rig.result(controller->transcriptSoFar())).size(), 2u);
}

// Sends the same readings twice and then a changed one, watching both the store's observers and
// the dashboards sent to devices.
TEST(AppStoreIngestion, ARepeatedReadingChangesNothingAndANewOneIsKeptAndSent) {
    IngestionRig rig;
    const Session chat = chatOf("chat-1", BackendID::codex);
    rig.addChat(chat);
    rig.listen();
    const RateLimit limit{.status = "allowed", .rateLimitType = "five_hour"};
    CodexUsage usage;
    usage.weekly = CodexUsageWindow{.utilization = 40, .windowMinutes = 10080};
    // A copy that differs in a single number, 55 in place of 40, so the comparison has to look
    // inside the weekly window to see the change.
    CodexUsage more = usage;
    more.weekly->utilization = 55;

    rig.ingest(chat.id,
               {eventOf(chat.id, 1, kind::RateLimit{limit}), eventOf(chat.id, 2, kind::CodexUsage{usage})});
    // Counters and tokens belong to the test's scope and not to the step that registers them, so
    // the observations are still held while the later batches are folded.
    int limitChanges = 0, usageChanges = 0;
    ObservationToken limitToken, usageToken;
    // Tracking starts after the first batch, so the arrival of the first readings is not counted
    // as a change.
    rig.onMain([&] {
        EXPECT_EQ(rig.store().latestRateLimit(), limit);
        EXPECT_EQ(rig.store().codexUsage(), usage);
        limitToken =
            withObservationTracking([&] { (void)rig.store().latestRateLimit(); }, [&] { ++limitChanges; });
        usageToken =
            withObservationTracking([&] { (void)rig.store().codexUsage(); }, [&] { ++usageChanges; });
    });
    const auto dashboards = [&] {
        const std::vector<std::string> tags = rig.broadcastTags();
        return std::count(tags.begin(), tags.end(), "dashboard");
    };
    // Two readings arrived in the first batch, yet one dashboard was sent.
    EXPECT_EQ(dashboards(), 1);

    rig.ingest(chat.id,
               {eventOf(chat.id, 3, kind::RateLimit{limit}), eventOf(chat.id, 4, kind::CodexUsage{usage})});
    EXPECT_EQ(limitChanges, 0);
    EXPECT_EQ(usageChanges, 0);
    EXPECT_EQ(dashboards(), 1);

    rig.ingest(chat.id, {eventOf(chat.id, 5, kind::CodexUsage{more})});
    EXPECT_EQ(usageChanges, 1);
    EXPECT_EQ(dashboards(), 2);
    rig.onMain([&] { EXPECT_EQ(rig.store().codexUsage(), more); });
}

// Covers two separate rules: the ingested number is a maximum and never steps back, while the
// display's version rises when a batch holds something the chat shows.
TEST(AppStoreIngestion, TheIngestedSequenceOnlyGrowsAndABatchOfInputDeltasLeavesTheDisplay) {
    IngestionRig rig;
    const Session chat = chatOf("chat-1");
    rig.addChat(chat, {textOf(chat.id, 1)});
    rig.open(chat.id);
    const auto version = [&] {
        return rig.onMainValue([&] { return rig.store().openChat().openTranscriptVersion(); });
    };
    const auto ingested = [&] {
        return rig.onMainValue([&] { return rig.store().lastIngestedSeq().at(chat.id); });
    };
    // Opening the chat may itself move the version, so later values are compared with this one and
    // not with a fixed number.
    const std::int64_t opened = version();

    // A fragment of a tool call's input, cut off in the middle of a JSON key. There is nothing
    // complete to show yet.
    const auto delta = [&](std::uint64_t seq) {
        return eventOf(chat.id, seq, kind::ToolCallInputDelta{{"call-1", "{\"comm"}});
    };
    // The numbers jump from 1 to 8: a gap is accepted, and the ingested number moves to 9 even
    // though the display stays as it was.
    rig.ingest(chat.id, {delta(8), delta(9)});
    EXPECT_EQ(version(), opened);
    EXPECT_EQ(ingested(), 9u);

    // Number 4 is older than 9 but carries visible text, so the version rises by one while the
    // ingested number stays at 9.
    rig.ingest(chat.id, {textOf(chat.id, 4)});
    EXPECT_EQ(version(), opened + 1);
    EXPECT_EQ(ingested(), 9u);

    // An empty batch, and one of a chat without a controller, change nothing at all.
    rig.ingest(chat.id, {});
    rig.ingest(SessionID("elsewhere"), {textOf(SessionID("elsewhere"), 50)});
    rig.onMain([&] {
        // The size is checked as well as the value, since the unknown chat's event 50 could
        // otherwise have added an entry of its own.
        EXPECT_EQ(rig.store().lastIngestedSeq().size(), 1u);
        EXPECT_EQ(rig.store().lastIngestedSeq().at(chat.id), 9u);
    });
}

// Refreshes are counted per error and not per batch: two codex errors in one batch give two. Both
// codex backends share a page, and a backend without one gives no call however many errors it has.
TEST(AppStoreIngestion, EachErrorOfAnAgentWithAStatusPageRefreshesThatPageOnce) {
    struct Case {
        BackendID backend;
        int errors;
        Calls refreshes;
    };
    const std::vector<Case> cases{
        {BackendID::codex, 2, {"status refresh openai", "status refresh openai"}},
        {BackendID::codexExec, 1, {"status refresh openai"}},
        {BackendID::claudeCode, 1, {"status refresh claude"}},
        {BackendID::grok, 1, {"status refresh xai"}},
        {BackendID::opencode, 1, {}},
        {BackendID::acp, 2, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(rawValue(c.backend)));
        IngestionRig rig;
        const Session chat = chatOf("chat-1", c.backend);
        rig.addChat(chat);
        std::vector<AgentEvent> batch;
        for (int i = 0; i < c.errors; ++i)
            batch.push_back(errorOf(chat.id, std::uint64_t(i + 1)));
        rig.ingest(chat.id, batch);
        EXPECT_EQ(callsStartingWith(rig.calls, "status refresh"), c.refreshes);
    }
}

// Whether usage is polled is told by the presence of a poll task, so an empty handle is enough to
// stand for it. Without one, the same run end must leave the usage alone.
TEST(AppStoreIngestion, ARunEndRefreshesTheSubscriptionUsageOnlyWhileItIsPolled) {
    for (bool polling : {true, false}) {
        SCOPED_TRACE(polling ? "polling" : "not polling");
        IngestionRig rig;
        const Session chat = chatOf("chat-1");
        rig.addChat(chat);
        if (polling)
            rig.onMain([&] { rig.store().dashboards().stateForTesting().setQuotaPollTask(TaskHandle{}); });
        rig.ingest(chat.id, {textOf(chat.id, 1), runEndOf(chat.id, 2)});
        EXPECT_EQ(callsStartingWith(rig.calls, "usage refresh"),
                  polling ? Calls{"usage refresh 90"} : Calls{});
    }
}

TEST(AppStoreIngestion, AnApprovalRequestIsRememberedWithItsTitleAndWhetherItIsAQuestion) {
    IngestionRig rig;
    const Session chat = chatOf("chat-1");
    rig.addChat(chat);
    // Both requests arrive in one batch and are kept under their own approval IDs, so the second
    // must not replace the first. The tool name decides which of them is a question.
    rig.ingest(chat.id,
               {approvalOf(chat.id, 1, "ask-1", std::string(AskUserQuestion::toolName), "Which database?"),
                approvalOf(chat.id, 2, "bash-1", "Bash", "Run the tests")});
    rig.onMain([&] {
        const auto& meta = rig.store().approvalMetaByID();
        ASSERT_EQ(meta.size(), 2u);
        EXPECT_EQ(meta.at(ApprovalID("ask-1")).title, "Which database?");
        EXPECT_TRUE(meta.at(ApprovalID("ask-1")).isQuestion);
        EXPECT_EQ(meta.at(ApprovalID("bash-1")).title, "Run the tests");
        EXPECT_FALSE(meta.at(ApprovalID("bash-1")).isQuestion);
    });
}

TEST(AppStoreIngestion, PeersHearTheBatchItsApprovalsAndTheRowOnlyWhileASyncHostRuns) {
    // The resolution names the same approval as the request in the batch, so one fold sees it both
    // asked and answered.
    ApprovalResolved resolved;
    resolved.id = ApprovalID("bash-1");
    resolved.decision = Decision::allow();
    resolved.decidedBy = "Ana";
    // The same batch runs with and without listeners. Without them the fold must skip the
    // dashboard work too, not just the sending.
    for (bool host : {true, false}) {
        SCOPED_TRACE(host ? "with a sync host" : "without one");
        IngestionRig rig;
        const Session chat = chatOf("chat-1");
        rig.addChat(chat);
        // With a ticker handle in place, the absence of tick calls at the end comes down to which
        // chats the snapshot inputs name.
        rig.onMain([&] { rig.store().setDavevaTicker(TaskHandle{}); });
        if (host) rig.listen();
        rig.ingest(chat.id, {approvalOf(chat.id, 1, "bash-1", "Bash", "Run the tests"),
                             eventOf(chat.id, 2, kind::ApprovalResolved{resolved}), runEndOf(chat.id, 3)});
        if (host) {
            // The last row is the disposition task's, after the fold.
            EXPECT_EQ(rig.broadcastTags(),
                      (std::vector<std::string>{"events", "approvalRequested", "approvalResolved",
                                                "sessionUpdated", "dashboard", "sessionUpdated"}));
            // The three events travel together in the first broadcast. The approval's request and
            // resolution are then sent again under tags of their own.
            const auto& events = rig.broadcasts[0].payloadIf<HostBroadcast::Events>()->events;
            EXPECT_EQ(events.size(), 3u);
            EXPECT_EQ(callsStartingWith(rig.calls, "dashboard "),
                      (Calls{"dashboard load", "dashboard snapshot"}));
        } else {
            EXPECT_TRUE(rig.broadcasts.empty());
            EXPECT_TRUE(callsStartingWith(rig.calls, "dashboard ").empty());
        }
        // The tick covers only chats the snapshot inputs name; this store names none yet.
        EXPECT_TRUE(callsStartingWith(rig.calls, "daveva ").empty());
    }
}

// A new request replaces the one that waits and starts the three seconds afresh, so requests that
// keep coming closer together than that put the sweep off.
TEST(AppStoreIngestion, OfSweepRequestsLessThanThreeSecondsApartOnlyTheLastSweepsThreeSecondsAfterIt) {
    IngestionRig rig;
    const Session chat = chatOf("chat-1");
    rig.addChat(chat);
    // The hand clock counts nanoseconds and the sweep call is recorded in milliseconds, hence the
    // division. The start is taken before the first request.
    const std::uint64_t start = rig.clock->nowNanos() / 1'000'000;
    rig.ingest(chat.id, {runEndOf(chat.id, 1)});
    rig.advanceMs(1000);
    rig.onMain([&] { rig.store().runners().scheduleSpanfieldRebalanceSweep(); });
    // The clock now stands at 3999 ms. The run end's request alone would have swept at 3000, so an
    // empty list shows that the second request, made at 1000, took its place.
    rig.advanceMs(2999);
    EXPECT_TRUE(callsStartingWith(rig.calls, "sweep").empty());
    rig.advanceMs(1);
    EXPECT_EQ(callsStartingWith(rig.calls, "sweep"),
              Calls{"sweep at " + std::to_string(start + 4000) + " ms"});
    // At 14000 ms there is still one sweep: the replaced request does not come back later, and a
    // sweep does not arrange another.
    rig.advanceMs(10000);
    EXPECT_EQ(callsStartingWith(rig.calls, "sweep").size(), 1u);
}

// As the application runs it: no service put in place, so the store's own dashboards count the
// chat and are sent to the connected devices when the usage changes and when the run ends.
TEST(AppStoreIngestion, WithoutInjectedServicesTheFoldSendsTheStoresOwnDashboardAndKeepsTheRow) {
    IngestionRig rig({.services = false});
    const Session chat = chatOf("chat-1", BackendID::codex);
    rig.addChat(chat);
    rig.listen();
    CodexUsage usage;
    usage.weekly = CodexUsageWindow{.utilization = 10};
    rig.ingest(chat.id,
               {eventOf(chat.id, 1, kind::CodexUsage{usage}), errorOf(chat.id, 2), runEndOf(chat.id, 3)});
    // Long enough for the sweep, due three seconds after the run end, to fall inside the test as
    // well.
    rig.advanceMs(5000);
    // With no service fakes in place the sandbox releases are the only recorded calls; the codex
    // error leaves no status refresh here.
    EXPECT_EQ(rig.calls, (Calls{"container release chat-1", "guest release chat-1"}));
    // The usage's dashboard, the fold's events and row, then the disposition task's row and the
    // run end's recomputed dashboard, which reads the database meanwhile, in either order.
    std::vector<std::string> tags = rig.broadcastTags();
    // Asserted first because the ranges below step three places into the list. Only the last two
    // tags are sorted, which keeps the order of the first three under test.
    ASSERT_EQ(tags.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(tags.begin(), tags.begin() + 3),
              (std::vector<std::string>{"dashboard", "events", "sessionUpdated"}));
    std::sort(tags.begin() + 3, tags.end());
    EXPECT_EQ(std::vector<std::string>(tags.begin() + 3, tags.end()),
              (std::vector<std::string>{"dashboard", "sessionUpdated"}));
    std::vector<DashboardSnapshot> sent;
    for (const HostBroadcast& value : rig.broadcasts)
        if (const auto* dashboard = value.payloadIf<HostBroadcast::Dashboard>()) sent.push_back(*dashboard);
    ASSERT_EQ(sent.size(), 2u);
    // The last dashboard is the one to read, as it was computed after the run had ended.
    EXPECT_EQ(sent.back().counts.chats, 1);
    rig.onMain([&] {
        EXPECT_EQ(rig.store().codexUsage(), usage);
        EXPECT_EQ(rig.store().lastIngestedSeq().at(chat.id), 3u);
    });
}

// Input the fold did not expect, through the whole road: the controller records and saves each
// event, the projector batches them on the hand clock, the fold takes the batches. Each case
// is folded as any other event is, or skipped with one log line; nothing reaches the loop, and
// the row the store shows is the one SQLite holds.
TEST(AppStoreIngestion, UnexpectedInputIsFoldedOrSkippedAndTheRowStaysTheStoredOne) {
    // The cases share one chat ID, which is harmless because each builds a rig with its own store
    // and database.
    const SessionID id("chat-1");
    const auto tool = [&](const char* callID, JSONValue input) {
        return kind::ToolCallStarted{ToolCall{callID, "Bash", std::move(input)}};
    };
    struct Case {
        const char* name;
        std::vector<AgentEvent::Kind> events;
        std::optional<std::uint64_t> failingSeq; // the versioning component throws on this event
        // Left empty where the common checks say enough; it is then passed over, since calling an
        // empty function would throw.
        std::function<void(AppStore&)> check;
    };
    const std::vector<Case> cases{
        {"a vendor message of no known kind",
         {kind::Raw{{JSONValue::object({{"type", "telemetry_v9"}, {"x", 1}})}}},
         std::nullopt,
         {}},
        {"usage with its fields missing",
         {kind::Usage{Usage{}}, kind::TurnCompleted{TurnCompleted{.usage = Usage{.outputTokens = 3}}}},
         std::nullopt,
         {}},
        {"a rate limit of a type nobody knows",
         {kind::RateLimit{RateLimit{.rateLimitType = "seven_day_opus_turbo"}}},
         std::nullopt,
         [](AppStore& s) { EXPECT_EQ(s.latestRateLimit()->rateLimitType, "seven_day_opus_turbo"); }},
        {"tool inputs of every JSON shape",
         {tool("c1", JSONValue()), tool("c2", JSONValue::array({1, "two", JSONValue()})),
          tool("c3", JSONValue("ls")),
          tool("c4",
               JSONValue::object({{"command", JSONValue::object({{"nested", JSONValue::array({})}})}}))},
         std::nullopt,
         {}},
        {"a service that throws on one event",
         {kind::AssistantText{{"m1", "one"}}, kind::AssistantText{{"m2", "two"}},
          kind::AssistantText{{"m3", "three"}}},
         2,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the rig, so it is in place for what the rig logs while being built and
        // outlives it.
        CapturedLog log;
        IngestionRig rig;
        // Settings of the wrong type read as their defaults.
        rig.harness.settings.set("morvane.mesh.agentMessaging", std::string("yes"));
        rig.harness.settings.set("morvane.summarizeToolCalls", std::int64_t(3));
        rig.skerrow->failOnSeq = c.failingSeq;
        auto controller = rig.addChat(chatOf(id.rawValue()));
        // Connects the controller's output to the store's fold. This is done, and the loop
        // settled, before the run starts, so that the run's first events already have somewhere to
        // go.
        rig.onMain([&] { AppStoreIngestionTestAccess::observe(rig.store(), controller, id); });
        rig.settle();

        rig.run(controller->start(AgentInput::ofText("go")));
        auto backend = rig.backends.at(id);
        ASSERT_EQ(backend->runCount(), 1u);
        auto stream = backend->run(0);
        // The events are yielded with sequence 0. The numbers that count, and that the failing
        // case refers to, are those the controller gives as it records them.
        for (const auto& k : c.events)
            stream->yield(eventOf(id, 0, k));
        stream->yield(eventOf(id, 0, kind::RunFinished{RunFinished{}}));
        stream->finish();
        rig.settle();
        // The clock moves only by hand, so a timer set while the first step is being handled can
        // fall due no earlier than the second. One step of 600 ms would not be the same.
        rig.advanceMs(300);
        rig.advanceMs(300);
        // Out of order and again: the same event twice, then an older one.
        rig.skerrow->failOnSeq.reset();
        // The failure is switched off first, because number 2 comes up again here and would add a
        // second skipped event to the log. Both numbers are at or below the last stored one, so
        // the ingested number must not move.
        rig.ingest(id, {textOf(id, 2), textOf(id, 2), textOf(id, 1)});

        const Session stored = *rig.database->loadSession(id);
        // The expected row is built from what the database holds, the session and its pending
        // approvals, and compared whole, so any field the fold kept only in memory shows up as a
        // difference.
        const SessionSummary storedRow(stored, rig.database->pendingApprovals(id));
        rig.onMain([&] {
            AppStore& s = rig.store();
            // This holds for the throwing case too: an event that was skipped still counts as
            // ingested, and those after it are folded.
            EXPECT_EQ(s.lastIngestedSeq().at(id), stored.lastSeq);
            auto row = std::find_if(s.summaries().begin(), s.summaries().end(),
                                    [&](const SessionSummary& r) { return r.id == id; });
            ASSERT_NE(row, s.summaries().end());
            EXPECT_EQ(*row, storedRow);
            if (c.check) c.check(s);
        });
        // Counts matching log lines and not merely their presence, so an event skipped twice fails
        // as well as one skipped without a word.
        std::size_t skipped = 0;
        for (const auto& record : log.records())
            skipped += record.message.find("Skipped the rest of an event") != std::string::npos;
        EXPECT_EQ(skipped, c.failingSeq ? 1u : 0u);
    }
}

} // namespace
} // namespace morvane
