// The orchestrator built alone over the chats below it: a supervisor's workers over real chats in a
// real repository on scripted backends: the slots they wait for and in which order, their reports,
// what the supervisor's teardown does to workers still waiting, which of them are archived,
// questions and replies through the coordinator, blocking subagents, the folder each child chat
// works in, and the worker titles.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>

#include "../OrchestratorTestAccess.h"
#include "ChatDomainTest.h"
#include "MorvaneCore/AppStore/Chats/Chats.h"
#include "MorvaneCore/AppStore/Orchestration/Orchestrator.h"
#include "MorvaneCore/Backends/OrchestraWorkerCoordinator.h"
#include "MorvaneCore/Git/ProjectCloner.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneCore/Session/TranscriptItem.h"

namespace morvane {

namespace {

using namespace morvane::testing;
namespace fs = std::filesystem;

// Asio's co_spawn needs a default value of what it hands on, which these results lack.
template <class T>
boost::asio::awaitable<std::optional<T>> orchestraStoreCall(boost::asio::awaitable<T> work) {
    // The finished T converts to a filled optional, so an empty one reaches a `co_spawn` handler
    // only when the work threw. Handlers below ignore the exception pointer, and a throw shows up
    // there as an answer that is still missing.
    co_return co_await std::move(work);
}

// Workers run on scripted backends, so a turn stays open until the test ends it with `endRun` or
// `reply`. That is what lets a test hold a slot for as long as it needs.
class OrchestraWorkers : public ChatDomainTest {
protected:
    void addDomains(DomainRig& domains) override {
        // The base class adds the chats with this class's `chatHooks` before the orchestrator
        // exists. This works because the hook looks the orchestrator up only when a controller is
        // made, after the rig is built.
        ChatDomainTest::addDomains(domains);
        domains.addOrchestrator();
    }
    // A chat's controller as the store makes it, with the orchestrator's handlers for its agent.
    Chats::Hooks chatHooks(DomainRig& domains) override {
        Chats::Hooks hooks = DomainRig::plainChatHooks(domains.state());
        // The rig is captured by reference and read on each call, so it has to outlive the chats
        // that hold this hook.
        hooks.makeController = [&domains](const Session& session, const Project& project,
                                          std::shared_ptr<TranscriptWriter> transcript,
                                          std::optional<Worktree> worktree, std::vector<AgentEvent> history) {
            AppStoreState& state = domains.state();
            // Handlers are made for one session and project, so each chat's agent speaks for its
            // own chat when it spawns, supervises, replies or asks. They are moved into the
            // arguments below and must not be used from here afterwards.
            Orchestrator::Handlers orchestra =
                domains.get<Orchestrator>().orchestraHandlers(session, project);
            SessionController::Arguments arguments{
                .session = session,
                .backend = state.backendFactory() ? state.backendFactory()(session) : nullptr,
                .transcript = std::move(transcript),
                .worktreeManager = state.worktrees(),
                .project = project,
                .worktree = std::move(worktree),
                .metadataStore = state.database(),
                .conversational = true,
                .orchestraSubagentSpawner = std::move(orchestra.spawner),
                .blockingSubagentSpawner = std::move(orchestra.blockingSpawner),
                .orchestraSuperviseHandler = std::move(orchestra.supervise),
                .orchestraReplyToWorkerHandler = std::move(orchestra.replyToWorker),
                .orchestraAskSupervisorHandler = std::move(orchestra.askSupervisor),
                .secrets = state.secrets(),
                .sharedHistory = shareEvents(std::move(history)),
                .now = state.now(),
            };
            return SessionController::create(state.engineExecutor(), state.blockingExecutor(),
                                             state.userDefaults(), std::move(arguments));
        };
        return hooks;
    }

    void SetUp() override {
        ChatDomainTest::SetUp();
        // The project has to be listed in the state before a chat is created in it.
        addProject(project());
        Chats::CreateSessionOptions options;
        options.title = "Supervisor";
        options.model = "supervisor-model";
        options.useWorktree = false;
        // The supervisor gets no turn of its own. The tests play its part by calling the
        // orchestrator directly, and the only turns that run are those of its workers and
        // subagents.
        options.startRun = false;
        supervisorID = create(project(), std::move(options));
    }

    template <class T> T answerOf(boost::asio::awaitable<T> work) {
        return *result(orchestraStoreCall(std::move(work)));
    }
    Session supervisor() { return record(supervisorID); }

    // The supervisor's record is read afresh for each spawn, so a worker takes its model and
    // parent from the current record.
    OrchestraSubagentResult spawn(const std::string& task, const std::string& prompt = "Do the work.") {
        return answerOf(orchestrator().spawnOrchestraSubagent({task, prompt}, supervisor(), project()));
    }
    SessionID spawned(const std::string& task) {
        OrchestraSubagentResult answer = spawn(task);
        const auto* ok = answer.as<OrchestraSubagentResult::Spawned>();
        // Google Test's fatal assertions work only in functions returning void, so a refused spawn
        // is raised as an exception that carries the answer's text.
        if (!ok) throw std::logic_error("the worker was not spawned: " + answer.wireJSON());
        // Lets the run task go as far as it can: afterwards the worker has either started its turn
        // or stands in the queue for a slot.
        settle();
        return ok->workerID;
    }

    // Whether the worker's chat has started its first turn.
    bool started(const SessionID& worker) { return backends.at(worker)->runCount() > 0; }
    // The worker's agent gives `events` and its run ends.
    void endRun(const SessionID& worker, std::vector<AgentEvent::Kind> events) {
        // The events go to the latest run, so call this only once `started(worker)` is true. With
        // a run count of 0 there is no run to pick.
        ScriptedBackend& backend = *backends.at(worker);
        auto run = backend.run(backend.runCount() - 1);
        for (auto& kind : events)
            run->yield(event(worker, std::move(kind)));
        // The outcome is given as completed even when `events` holds errors, so a test that
        // expects a failure shows that the error events alone decide it.
        run->yield(event(worker, kind::RunFinished{RunFinished{.outcome = RunFinished::Outcome::completed}}));
        run->finish();
        // After this the worker's report, the release of its slot, its archiving and the start of
        // the next waiter have been carried out, and callers may check them at once.
        settle();
    }
    void reply(const SessionID& worker, std::string text) {
        endRun(worker, {kind::AssistantText{TextChunk{"reply", std::move(text), false, std::nullopt}}});
    }
    static AgentEvent event(const SessionID& id, AgentEvent::Kind kind) {
        return AgentEvent{.sessionID = id,
                          .seq = 0,
                          .at = Date::fromReferenceSeconds(800000000),
                          .backend = BackendID::claudeCode,
                          .nativeType = std::nullopt,
                          .kind = std::move(kind)};
    }

    OrchestraSuperviseResult supervise() { return result(orchestrator().superviseOrchestra(supervisorID)); }
    // The orchestrator's counts and queues are read on the main loop, like the rest of its state,
    // and never directly from the test body.
    std::int64_t running() {
        return onMainValue([&] { return orchestrator().orchestraWorkersRunning(); });
    }
    std::size_t waiters() {
        return onMainValue([&] { return orchestrator().orchestraWorkerWaiters().size(); });
    }
    bool archived(const SessionID& id) { return record(id).archived; }
    bool hasRunTask(const SessionID& id) {
        return onMainValue([&] { return orchestrator().orchestraWorkerRunTasks().contains(id); });
    }
    // Changes only the number that later decisions compare with; it starts no worker by itself.
    void setLimit(std::int64_t limit) {
        onMain([&] { state().setDefaultOrchestraMaxConcurrentWorkers(limit); });
    }

    Orchestrator& orchestrator() { return rig->get<Orchestrator>(); }

    SessionID supervisorID;
};

TEST_F(OrchestraWorkers, AWorkerIsAnIdleAutoApprovingChatOfTheSupervisorUntilItRuns) {
    // Title and prompt are cleaned in different ways: the title has its inner white space
    // collapsed too, while the prompt is only trimmed at its ends.
    const OrchestraSubagentResult answer =
        spawn("  Audit\n\tthe   parser ", "  Read parser.cpp and list faults.\n");
    const auto* ok = answer.as<OrchestraSubagentResult::Spawned>();
    ASSERT_TRUE(ok) << answer.wireJSON();
    EXPECT_EQ(ok->title, "Audit the parser");
    // The request names no model, so the worker takes over the supervisor's.
    EXPECT_EQ(ok->model, std::optional<std::string>("supervisor-model"));
    settle();

    const Session worker = record(ok->workerID);
    EXPECT_EQ(worker.title, "Audit the parser");
    EXPECT_EQ(worker.spawnedBySessionID, std::optional<SessionID>(supervisorID));
    // The supervisor was created without an effort, so this value comes from the spawning of
    // workers and is not inherited.
    EXPECT_EQ(worker.effort, std::optional<std::string>("xhigh"));
    EXPECT_TRUE(worker.auto_);
    EXPECT_FALSE(worker.autoShip);
    // Its own worktree, and its first turn is the trimmed prompt, started by the run task.
    ASSERT_TRUE(worker.worktreePath);
    EXPECT_NE(*worker.worktreePath, repo.string());
    ASSERT_TRUE(started(ok->workerID));
    EXPECT_EQ(backends.at(ok->workerID)->starts.at(0).prompt.plainText(), "Read parser.cpp and list faults.");
    // The worker's agent may ask its supervisor.
    EXPECT_TRUE(backends.at(ok->workerID)->starts.at(0).tools.orchestraAskSupervisorHandler);
    EXPECT_EQ(running(), 1);
    EXPECT_TRUE(hasRunTask(ok->workerID));

    // The blanks around the reply and its line break are trimmed before it is reported. The report
    // names the task exactly as it was given, with its tabs and double blanks, and not by the
    // cleaned title.
    reply(ok->workerID, "  Two faults: a and b.\n");
    EXPECT_EQ(supervise(), (OrchestraSuperviseResult{
                               {OrchestraWorkerEvent::completed(ok->workerID, "  Audit\n\tthe   parser ",
                                                                "supervisor-model", "Two faults: a and b.")},
                               0}));
    // The end of the run frees the slot, archives the chat and drops its run task. A task left
    // behind would make a finished worker look as if it were still at work.
    EXPECT_EQ(running(), 0);
    EXPECT_TRUE(archived(ok->workerID));
    EXPECT_FALSE(hasRunTask(ok->workerID));
}

TEST_F(OrchestraWorkers, WorkersBeyondTheSlotsWaitAndStartInTheOrderTheyCame) {
    // With two slots, the first two workers start and the count stays at 2, since waiting workers
    // are counted in the queue and not as running.
    setLimit(2);
    const SessionID first = spawned("first");
    const SessionID second = spawned("second");
    // Spawned at once, but not started while both slots are taken.
    const SessionID third = spawned("third");
    const SessionID fourth = spawned("fourth");
    EXPECT_TRUE(started(first) && started(second));
    EXPECT_FALSE(started(third) || started(fourth));
    EXPECT_EQ(running(), 2);
    EXPECT_EQ(waiters(), 2u);

    // More slots do not wake anyone: the waiters go on as workers end.
    setLimit(5);
    // Gives a wrongly woken waiter the chance to start, without which the next check would pass
    // for lack of time.
    settle();
    EXPECT_FALSE(started(third));

    // One ending wakes one waiter. Although the limit is now 5 and only `first` is still running,
    // the third starts and the fourth stays in line until `first` ends too. The second ends before
    // the first, so the order of starting follows the queue and not the slot that became free.
    reply(second, "done");
    EXPECT_TRUE(started(third));
    EXPECT_FALSE(started(fourth));
    reply(first, "done");
    EXPECT_TRUE(started(fourth));
    EXPECT_EQ(waiters(), 0u);
    // Each woken worker took the place of one that ended, so the count is 2 again and not 4.
    EXPECT_EQ(running(), 2);
    reply(third, "done");
    reply(fourth, "done");
    EXPECT_EQ(running(), 0);
    // Nobody supervised while the workers ran, so their reports were kept until now, all four of
    // them.
    EXPECT_EQ(supervise().events.size(), 4u);
}

TEST_F(OrchestraWorkers, WithoutALimitEveryWorkerStartsAtOnceAndTheCountStillFollowsThem) {
    // Zero and a negative number both mean no limit. The rounds share one rig, so the second can
    // reach 3 only if the first brought the count back to 0; a worker that was started but not
    // counted would show up as a wrong number here.
    for (const std::int64_t limit : {0, -1}) {
        SCOPED_TRACE(limit);
        setLimit(limit);
        const SessionID a = spawned("a");
        const SessionID b = spawned("b");
        const SessionID c = spawned("c");
        EXPECT_TRUE(started(a) && started(b) && started(c));
        EXPECT_EQ(running(), 3);
        reply(a, "done");
        EXPECT_EQ(running(), 2);
        reply(b, "done");
        reply(c, "done");
        EXPECT_EQ(running(), 0);
        EXPECT_EQ(waiters(), 0u);
    }
}

TEST_F(OrchestraWorkers, TearingDownTheSupervisorStopsWaitingWorkersWithoutTouchingTheCount) {
    setLimit(1);
    const SessionID busy = spawned("busy");
    const SessionID waitingA = spawned("waiting a");
    const SessionID waitingB = spawned("waiting b");
    // Only the ID of the open chat is set, which is enough for archiving to pass the chat over.
    // One waiting worker is open and the other is not, so both outcomes come from a single
    // teardown.
    onMain([&] { state().setOpenSessionID(waitingB); });
    ASSERT_EQ(waiters(), 2u);

    // The call returns without waiting for the busy worker's run, which the scripted backend holds
    // open until the test ends it.
    run(OrchestratorTestAccess::teardownOrchestra(orchestrator(), supervisorID));
    settle();
    // The waiters leave the queue without ever having held a slot, so they must not give one back.
    // Lowering the count for each of them would take it from 1 to -1, and more workers than the
    // limit could then run at once.
    EXPECT_EQ(waiters(), 0u);
    EXPECT_FALSE(started(waitingA) || started(waitingB));
    // The one running still holds its slot until its interrupted run ends.
    EXPECT_EQ(running(), 1);
    EXPECT_TRUE(archived(waitingA));
    EXPECT_FALSE(archived(waitingB)) << "the open chat stays";
    EXPECT_FALSE(hasRunTask(waitingA) || hasRunTask(waitingB));

    // The run's end still releases the slot and archives the chat although its supervisor's
    // coordinator is gone: 1 becomes 0. Without this the slot would stay taken for good.
    reply(busy, "finished anyway");
    EXPECT_EQ(running(), 0);
    EXPECT_TRUE(archived(busy));
    // The coordinator went with the teardown; every report was dropped with it.
    EXPECT_EQ(supervise(), (OrchestraSuperviseResult{{}, 0}));
    EXPECT_EQ(answerOf(orchestrator().replyToOrchestraWorker(supervisorID, {busy, "hello"})),
              OrchestraReplyResult::unknown("No active supervision for this session."));

    // A later spawn starts a fresh coordination, and the freed slot is there for it.
    const SessionID next = spawned("next");
    // The limit is still 1, so this worker could not have started if the torn down one had kept
    // its slot.
    EXPECT_TRUE(started(next));
    reply(next, "ok");
    EXPECT_EQ(supervise().events.size(), 1u);
}

// Two rules for the end of a run: the chat the user is looking at stays out of the archive, and an
// error makes the report a failure whatever the agent said afterwards.
TEST_F(OrchestraWorkers, TheOpenWorkerIsNotArchivedAndAnErrorOutweighsAFinalReply) {
    const SessionID open = spawned("open one");
    const SessionID broken = spawned("broken one");
    onMain([&] { state().setOpenSessionID(open); });

    endRun(open, {});
    // The last error is the one reported: "rate limited" replaces "first hiccup". Both are marked
    // recoverable and a cheerful reply follows them, yet the worker still counts as failed.
    endRun(broken, {kind::Error{AgentError{.recoverable = true, .message = "first hiccup"}},
                    kind::Error{AgentError{.recoverable = true, .message = "rate limited"}},
                    kind::AssistantText{TextChunk{"reply", "All done!", false, std::nullopt}}});
    EXPECT_FALSE(archived(open));
    EXPECT_TRUE(archived(broken));
    // A run without any text is reported as completed with a fixed sentence, so the supervisor
    // does not receive an empty reply. The reports come in the order in which the runs ended.
    EXPECT_EQ(supervise(), (OrchestraSuperviseResult{
                               {OrchestraWorkerEvent::completed(open, "open one", "supervisor-model",
                                                                "Worker completed without a final reply."),
                                OrchestraWorkerEvent::failed(broken, "broken one", "rate limited")},
                               0}));
}

TEST_F(OrchestraWorkers, AQuestionReachesTheSupervisorAndOnlyAPendingOneTakesAReply) {
    const SessionID worker = spawned("asker");
    // A reply while nothing is asked changes nothing.
    EXPECT_EQ(answerOf(orchestrator().replyToOrchestraWorker(supervisorID, {worker, "unprompted"})),
              OrchestraReplyResult::unknown("No worker " + worker.rawValue() +
                                            " is currently waiting for a reply."));
    // The unasked reply neither ended the worker nor freed its slot.
    EXPECT_EQ(running(), 1);

    // The worker asks through the handler its agent was given.
    OrchestraAskSupervisorHandler ask = backends.at(worker)->starts.at(0).tools.orchestraAskSupervisorHandler;
    ASSERT_TRUE(ask);
    std::optional<OrchestraAskSupervisorResult> answer;
    // The question stays pending until the supervisor replies, so it has to run beside the test;
    // waiting for its result here would never reach the reply further down. `answer` is declared
    // outside because the completion handler writes to it later.
    boost::asio::co_spawn(rig->loop.context, orchestraStoreCall(ask("Which file?")),
                          [&](std::exception_ptr, std::optional<OrchestraAskSupervisorResult> value) {
                              answer = std::move(value);
                          });
    settle();
    EXPECT_FALSE(answer);
    // The number after the events is 1 because the worker is still active while it waits, whereas
    // a finished worker leaves 0.
    EXPECT_EQ(supervise(), (OrchestraSuperviseResult{
                               {OrchestraWorkerEvent::question(worker, "asker", "Which file?")}, 1}));
    EXPECT_EQ(answerOf(orchestrator().replyToOrchestraWorker(supervisorID, {worker, "parser.cpp"})),
              OrchestraReplyResult::ok());
    settle();
    // The reply resumes the worker's suspended call with the supervisor's text, and the same run
    // carries on to its end below.
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, OrchestraAskSupervisorResult::answered("parser.cpp"));
    reply(worker, "done");
}

TEST_F(OrchestraWorkers, ASpawnThatFailsAfterTheCoordinatorWasMadeLeavesAnEmptyCoordination) {
    // Nothing at all yet: the replies say so.
    EXPECT_EQ(answerOf(orchestrator().replyToOrchestraWorker(supervisorID, {SessionID("w"), "x"})),
              OrchestraReplyResult::unknown("No active supervision for this session."));
    // Without a coordinator the question is answered at once. Leaving it pending would hang the
    // worker, since nobody could ever reply.
    EXPECT_EQ(answerOf(orchestrator().askOrchestraSupervisor(SessionID("w"), supervisorID, "x")),
              OrchestraAskSupervisorResult::unavailable(
                  "No supervisor is available; proceed autonomously on your best judgment."));

    // A prompt of nothing but white space counts as missing and is refused with its own message,
    // before any worker is reported as spawned.
    EXPECT_EQ(spawn("blank", " \n\t "), OrchestraSubagentResult::denied("Worker prompt is required."));
    // A copy of the known project whose folder was never made, so creating the worker's chat fails
    // on disk while the project ID is still a valid one.
    Project gone = project();
    gone.rootPath = (tmp / "moved-away").string();
    const OrchestraSubagentResult failed =
        answerOf(orchestrator().spawnOrchestraSubagent({"t", "p"}, supervisor(), gone));
    const auto* denied = failed.as<OrchestraSubagentResult::Denied>();
    ASSERT_TRUE(denied);
    // `rfind` from position 0 tests for a prefix. Only the fixed beginning and the folder's name
    // are pinned down, and the wording of the underlying error may vary.
    EXPECT_EQ(denied->message.rfind("Worker session could not be created: ", 0), 0u) << denied->message;
    EXPECT_NE(denied->message.find("moved-away"), std::string::npos) << denied->message;

    // The coordinator remains after the failed spawn, but with no worker in it: supervising
    // returns at once with nothing to wait for, and a reply is now refused for the unknown worker
    // and no longer for the lack of supervision.
    EXPECT_TRUE(onMainValue([&] { return orchestrator().orchestraCoordinators().contains(supervisorID); }));
    EXPECT_EQ(supervise(), (OrchestraSuperviseResult{{}, 0}));
    EXPECT_EQ(answerOf(orchestrator().replyToOrchestraWorker(supervisorID, {SessionID("w"), "x"})),
              OrchestraReplyResult::unknown("No worker w is currently waiting for a reply."));
    // A failed spawn must not keep a slot, as no run would ever end to release it.
    EXPECT_EQ(running(), 0);
}

TEST_F(OrchestraWorkers, ABlockingSubagentRunsAtOnceAndAnswersWithItsReplyOrItsError) {
    // The single slot is taken before any subagent is started. If a subagent queued like a worker,
    // it could not start and the test would see it.
    setLimit(1);
    const SessionID holder = spawned("holds the only slot");
    struct Case {
        const char* label;
        std::vector<AgentEvent::Kind> events;
        OrchestraSubagentResult::Case expected; // a completion's workerID is filled in
    };
    std::vector<Case> cases;
    cases.push_back({"a reply",
                     {kind::AssistantText{TextChunk{"reply", " 42 \n", false, std::nullopt}}},
                     OrchestraSubagentResult::Completed{{}, "Answer", "supervisor-model", "42"}});
    cases.push_back({"no reply",
                     {},
                     OrchestraSubagentResult::Completed{
                         {}, "Answer", "supervisor-model", "Subagent completed without a final reply."}});
    // The error wins over the partial text here as well, but a blocking subagent reports it as a
    // denied spawn that carries only the message.
    cases.push_back({"an error",
                     {kind::AssistantText{TextChunk{"reply", "partial", false, std::nullopt}},
                      kind::Error{AgentError{.recoverable = false, .message = "crashed"}}},
                     OrchestraSubagentResult::Denied{"crashed"}});
    for (auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::optional<OrchestraSubagentResult> answer;
        // The call gives its answer only at the end and tells no ID before that, so the new chat
        // is found as the one backend that was not there earlier.
        std::set<SessionID> before;
        for (const auto& [id, backend] : backends)
            before.insert(id);
        // The call lasts as long as the subagent's run. It is started beside the test, which must
        // end that run itself before an answer can come.
        boost::asio::co_spawn(rig->loop.context,
                              orchestraStoreCall(orchestrator().runBlockingSubagent({"Answer", "What is it?"},
                                                                                    supervisor(), project())),
                              [&](std::exception_ptr, std::optional<OrchestraSubagentResult> value) {
                                  answer = std::move(value);
                              });
        settle();
        // Exactly one backend may be new, as otherwise the loop below could settle on the wrong
        // chat.
        ASSERT_EQ(backends.size(), before.size() + 1);
        SessionID subagent;
        for (const auto& [id, backend] : backends)
            if (!before.contains(id)) subagent = id;
        ASSERT_TRUE(started(subagent)) << "no slot is needed";
        EXPECT_FALSE(answer);
        // Spawned by its parent, so it may ask the parent, whose coordinator answers.
        EXPECT_TRUE(backends.at(subagent)->starts.at(0).tools.orchestraAskSupervisorHandler);
        endRun(subagent, std::move(c.events));
        ASSERT_TRUE(answer);
        // A completion names the subagent, whose ID exists only since this round, so it is filled
        // in now; a denial carries none and is compared as it stands.
        if (auto* completed = std::get_if<OrchestraSubagentResult::Completed>(&c.expected))
            completed->workerID = subagent;
        EXPECT_EQ(*answer, OrchestraSubagentResult(c.expected));
        EXPECT_TRUE(archived(subagent));
        EXPECT_EQ(record(subagent).spawnedBySessionID, std::optional<SessionID>(supervisorID));
    }
    // No coordinator heard of them, and the worker kept its slot.
    EXPECT_EQ(running(), 1);
    // The one run task is the slot holder's. Subagents leave none behind, and the single report at
    // the end is the holder's too, because a subagent's outcome goes straight to its caller.
    EXPECT_EQ(onMainValue([&] { return orchestrator().orchestraWorkerRunTasks().size(); }), 1u);
    reply(holder, "done");
    EXPECT_EQ(supervise().events.size(), 1u);
}

// A worker or subagent of a trunk project works on the one trunk, on the trunk branch, as every
// chat of it does; elsewhere each gets a worktree of its own. None of them works in, or changes,
// the user's checkout.
TEST_F(OrchestraWorkers, ChildChatsOfATrunkProjectWorkOnTheTrunkAndOthersInWorktreesOfTheirOwn) {
    // The repository lies under the cloner's control folder, and the settings below switch the
    // trunk on. The assertion that follows makes sure the project really counts as a trunk
    // project, since otherwise the first case would exercise ordinary worktrees.
    Project trunkProject = project("controlled", fs::path(ProjectCloner::controlBase()) / "controlled");
    makeRepo(trunkProject.rootPath);
    trunkProject.skerrow = ProjectSkerrow{};
    trunkProject.skerrow->enabled = true;
    trunkProject.skerrow->trunkBranch = "team/trunk";
    ASSERT_TRUE(trunkProject.skerrowActive(true));
    addProject(trunkProject);
    Chats::CreateSessionOptions lead;
    lead.title = "Trunk supervisor";
    lead.model = "supervisor-model";
    lead.useWorktree = false;
    lead.startRun = false;
    const SessionID trunkSupervisor = create(trunkProject, std::move(lead));
    const std::string trunk = trunkProject.resolvedTrunkPath();

    struct Case {
        const char* label;
        Project project;
        SessionID supervisor;
        bool onTrunk;
    };
    const std::vector<Case> cases{{"a trunk project", trunkProject, trunkSupervisor, true},
                                  {"a project without a trunk", project(), supervisorID, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string root = c.project.rootPath;
        // The checkout's commit is noted before any child chat exists, to be compared once both
        // have worked.
        const std::string rootHead = git(root, {"rev-parse", "HEAD"});
        const Session parent = record(c.supervisor);

        // A worker, left running, and a blocking subagent, run to its end and archived.
        const OrchestraSubagentResult answer =
            answerOf(orchestrator().spawnOrchestraSubagent({"Edit", "Change a file."}, parent, c.project));
        const auto* ok = answer.as<OrchestraSubagentResult::Spawned>();
        ASSERT_TRUE(ok) << answer.wireJSON();
        settle();
        // Taken after the worker has settled, so its backend is already in the set and the only
        // new one is the subagent's.
        std::set<SessionID> before;
        for (const auto& [id, backend] : backends)
            before.insert(id);
        std::optional<OrchestraSubagentResult> blocking;
        boost::asio::co_spawn(rig->loop.context,
                              orchestraStoreCall(orchestrator().runBlockingSubagent({"Look", "Read a file."},
                                                                                    parent, c.project)),
                              [&](std::exception_ptr, std::optional<OrchestraSubagentResult> value) {
                                  blocking = std::move(value);
                              });
        settle();
        ASSERT_EQ(backends.size(), before.size() + 1);
        SessionID subagent;
        for (const auto& [id, backend] : backends)
            if (!before.contains(id)) subagent = id;
        ASSERT_TRUE(started(ok->workerID));
        ASSERT_TRUE(started(subagent));
        // Both records are read while the two chats are running, which shows the folders they work
        // in at the same time.
        const Session worker = record(ok->workerID);
        const Session blocked = record(subagent);
        endRun(subagent, {});
        ASSERT_TRUE(blocking);
        EXPECT_TRUE(blocking->as<OrchestraSubagentResult::Completed>()) << blocking->wireJSON();

        // Collects the distinct folders: two children on the trunk leave one entry, and two with
        // worktrees of their own leave two.
        std::set<std::string> folders;
        for (const Session& child : {worker, blocked}) {
            SCOPED_TRACE(child.title);
            EXPECT_TRUE(child.auto_);
            EXPECT_EQ(child.spawnedBySessionID, std::optional<SessionID>(c.supervisor));
            ASSERT_TRUE(child.worktreePath);
            ASSERT_TRUE(child.branch);
            // The paths are resolved first, so that a symbolic link on the way to the temporary
            // folder cannot make one folder look like two.
            EXPECT_NE(fs::weakly_canonical(*child.worktreePath), fs::weakly_canonical(root));
            // The recorded path alone would not prove where the work happens; this is the folder
            // the agent was really started in.
            EXPECT_EQ(backends.at(child.id)->starts.at(0).worktree, *child.worktreePath);
            if (c.onTrunk) {
                EXPECT_EQ(*child.worktreePath, trunk);
                EXPECT_EQ(*child.branch, "team/trunk");
            } else {
                // The added slash demands a folder inside the base. Without it a neighbour such as
                // "/base-old/x" would pass for a child of "/base".
                EXPECT_TRUE(child.worktreePath->starts_with(c.project.resolvedWorktreeBase() + "/"))
                    << *child.worktreePath;
                EXPECT_NE(*child.branch, "main");
                // This runs inside the folder for the archived subagent too, so its worktree has
                // to be on disk still at this point.
                EXPECT_EQ(git(*child.worktreePath, {"branch", "--show-current"}), *child.branch);
            }
            folders.insert(*child.worktreePath);
        }
        EXPECT_EQ(folders.size(), c.onTrunk ? 1u : 2u);
        if (c.onTrunk) {
            // The subagent's end and archiving left the trunk in place for the worker.
            EXPECT_EQ(git(trunk, {"branch", "--show-current"}), "team/trunk");
            EXPECT_TRUE(fs::is_directory(trunk));
        }
        // The user's checkout stays on its branch and commit, with nothing changed in it.
        EXPECT_EQ(git(root, {"branch", "--show-current"}), "main");
        EXPECT_EQ(git(root, {"rev-parse", "HEAD"}), rootHead);
        // Untracked files are listed one by one, so an empty answer means that the children
        // neither edited a tracked file nor dropped a new one into the checkout.
        EXPECT_EQ(git(root, {"status", "--porcelain", "--untracked-files=all"}), "");
    }
}

TEST(OrchestraWorkerTitle, CollapsesWhiteSpaceAndCutsLongTasksAt64Characters) {
    // The longest task kept whole. One character more and the title is the first 61 followed by
    // three dots, which again makes 64.
    const std::string sixtyFour(64, 'x');
    // Each letter here is an "e" and a combining accent: two code points and three bytes in UTF-8,
    // but one character to the reader. Sixty-four of them are 192 bytes and still fit uncut, while
    // a cut by bytes or code points would shorten them and could part a letter from its accent.
    auto accented = [](int count) {
        std::string s;
        for (int i = 0; i < count; ++i)
            s += "e\u0301";
        return s;
    };
    struct Case {
        std::string task;
        std::string title;
    };
    // White space includes the wide Unicode blank, so a task made only of such characters gets the
    // same fallback title as an empty one. In the case with the inner blank, 68 characters are cut
    // after the 61st, which is the blank itself, and the dots follow it.
    const std::vector<Case> cases{
        {"", "Radodedov worker"},
        {" \n\t\u2003", "Radodedov worker"},
        {"  Fix the\n    login\t\tbug  ", "Fix the login bug"},
        {sixtyFour, sixtyFour},
        {sixtyFour + "y", std::string(61, 'x') + "..."},
        {std::string(70, 'z'), std::string(61, 'z') + "..."},
        // The cut falls right after a blank, which stays.
        {std::string(60, 'a') + " bcdefgh", std::string(60, 'a') + " ..."},
        // Characters, not bytes: a letter with its accent is one.
        {accented(64), accented(64)},
        {accented(70), accented(61) + "..."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Orchestrator::orchestraWorkerTitle(c.task), c.title) << c.task;
}

} // namespace
} // namespace morvane
