// The turn end built alone over the domains it declares, at the end of a local chat's turn, on
// real parts: a Control project over a real
// repository under the test's HOME with its sandbox on, chats on real worktrees of it, real
// SQLite, the state's own merge queue and lock manager; the sandbox managers record what they
// are asked, the intelligence provider answers as the test says and the monotonic clock moves
// only when the test moves it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "../../Git/GitTestSupport.h"
#include "../../Session/ScriptedBackend.h"
#include "../AppStoreDispositionTestAccess.h"
#include "../ChatRecord.h"
#include "../DomainRig.h"
#include "../LiveControllers.h"
#include "MorvaneCore/AppStore/Chats/Chats.h"
#include "MorvaneCore/AppStore/Locks/FileLocks.h"
#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/AppStore/Orchestration/Orchestrator.h"
#include "MorvaneCore/AppStore/TurnEnd/TurnEnd.h"
#include "MorvaneCore/AppStore/TurnEnd/TurnEndTexts.h"
#include "MorvaneCore/Containers/RuncContainerRuntime.h"
#include "MorvaneCore/Git/GitWorktreeManager.h"
#include "MorvaneCore/Intelligence/IntelligenceProviding.h"
#include "MorvaneCore/Locks/DavevaLockManager.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/OneShotEvent.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneCore/Session/TranscriptFile.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"
#include "MorvaneCore/Trunk/MergeQueue.h"
#include "Support/ManualClock.h"
#include "Support/SandboxManagerStubs.h"
#include "TurnEndRig.h"

namespace morvane {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace morvane::testing;
using DispositionAccess = AppStoreDispositionTestAccess;
using FinishOutcome = RunFinished::Outcome;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The manual clock is advanced in nanoseconds, while the classification limit is given in seconds.
constexpr std::uint64_t nanosPerSecond = 1'000'000'000;

// Classifies a turn as the test says: a fixed answer, or none at all until the test lets it go.
class ScriptedIntelligence final : public IntelligenceProviding {
public:
    using IntelligenceProviding::sessionName;
    asio::awaitable<std::string> summarize(Session, std::vector<AgentEvent>,
                                           std::optional<AFMSessionRef>) const override {
        co_return std::string();
    }
    asio::awaitable<std::optional<std::string>> sessionName(std::string,
                                                            std::optional<AFMSessionRef>) const override {
        co_return std::nullopt;
    }
    asio::awaitable<TurnDisposition> classifyTurn(std::string lastReply,
                                                  std::optional<AFMSessionRef> session) const override {
        // The question is recorded before any waiting, so a test can tell that the provider was
        // asked even while its answer is held back.
        asked.push_back(lastReply);
        askedFor.push_back(session);
        // The local pointer keeps the event alive for as long as this call waits on it. The answer
        // is read after the wait, so a held call returns whatever the test has set by the time it
        // lets go.
        std::shared_ptr<OneShotEvent> gate = held;
        if (hold) co_await gate->wait();
        co_return answer;
    }

    TurnDisposition answer = TurnDisposition::completed;
    bool hold = false;
    std::shared_ptr<OneShotEvent> held = std::make_shared<OneShotEvent>();
    // These lists are mutable because classifyTurn is const and still has to record what it was
    // asked.
    mutable std::vector<std::string> asked;
    mutable std::vector<std::optional<AFMSessionRef>> askedFor;
};

// Every event gets the same time, so within a history it is the sequence number and the position
// in the list that give the order.
AgentEvent turnEvent(const std::string& session, std::uint64_t seq, AgentEvent::Kind kind) {
    AgentEvent e;
    e.sessionID = SessionID(session);
    e.seq = seq;
    e.at = Date::fromReferenceSeconds(700000000);
    e.kind = std::move(kind);
    return e;
}

// A turn the user asked for and the agent answered with `reply`.
std::vector<AgentEvent> repliedTurn(const std::string& session, const std::string& reply) {
    // The order matters: the reply has to come after the last request to count as the turn's final
    // reply. With the two the other way round the turn would have nothing to classify, as the case
    // "a reply before the last request" shows.
    return {turnEvent(session, 1, kind::UserText{{"user-1", "Fix the parser"}}),
            turnEvent(session, 2, kind::AssistantText{{"reply-1", reply}})};
}

// Every call goes into the shared list as "<what> <session id>", so that a test sees the order
// of the turn end's steps across the managers.
class TurnEndContainers final : public ContainerManagerStub {
public:
    // The list belongs to the fixture and is held by reference. SetUp clears it in place, and it
    // is declared before the managers, so it outlives them and the reference stays valid from one
    // table case to the next.
    explicit TurnEndContainers(std::vector<std::string>& calls) : calls_(calls) {}
    asio::awaitable<std::optional<std::string>> teardown(SessionID session, bool waitForActive) override {
        calls_.push_back("container teardown " + session.rawValue() + (waitForActive ? " waiting" : ""));
        co_return failure;
    }
    // What teardown reports: empty when the container went away, otherwise the name of one that
    // stayed, which the turn end puts into its banner.
    std::optional<std::string> failure;

private:
    std::vector<std::string>& calls_;
};

// Tests compare the shared list as a whole, so a guest teardown that the turn end should not have
// asked for would show up there and fail them, just as a wrong order would.
class TurnEndGuests final : public MacVMManagerStub {
public:
    explicit TurnEndGuests(std::vector<std::string>& calls) : calls_(calls) {}
    asio::awaitable<std::optional<std::string>> teardown(SessionID session, bool waitForActive) override {
        calls_.push_back("guest teardown " + session.rawValue() + (waitForActive ? " waiting" : ""));
        co_return std::nullopt;
    }
    asio::awaitable<void> suspendIfIdle(SessionID session) override {
        calls_.push_back("guest suspend " + session.rawValue());
        co_return;
    }

private:
    std::vector<std::string>& calls_;
};

// What the chat's setup may change.
struct TurnChatSetup {
    // Without a worktree the controller also gets no worktree manager, the record has no path,
    // branch or base commit, and the change flag below is not looked at.
    bool worktree = true;
    bool change = true; // a file in the worktree that main lacks
    // An empty history does not mean a chat without events: addChat replaces it with a request and
    // a finished reply.
    std::vector<AgentEvent> history;
    // Runs after the worktree's details are in the record and before anything is saved, so it can
    // override every default, and the database, the controller and the row all start from the
    // edited record.
    std::function<void(Session&)> edit;
};

class TurnEndTest : public gittest::GitTest {
protected:
    AppStoreState& state() { return rig->state(); }
    TurnEnd& turnEnd() { return rig->get<TurnEnd>(); }
    FileLocks& fileLocks() { return rig->get<FileLocks>(); }
    // Posts the step to the loop and then runs the loop until it is quiet, so whatever the step
    // set off has also had its turn before the test goes on. A step may therefore capture the
    // test's locals by reference.
    void onMain(const std::function<void()>& step) {
        asio::post(rig->loop.context, step);
        rig->loop.settle();
    }
    template <class F> auto onMainValue(F read) { return rig->loop.onMainValue(std::move(read)); }

    void SetUp() override {
        GitTest::SetUp();
        log = std::make_unique<CapturedLog>();
        // The fixture object is reused by startOver, so the lists filled by an earlier table case
        // have to be emptied here.
        calls.clear();
        ships.clear();
        backends.clear();
        intelligence = std::make_shared<ScriptedIntelligence>();
        // The place under the test's HOME is what makes this a Control project. The same record
        // pointed at a repository elsewhere does not ship, as the last test checks.
        root = makeRepo(home / ".morvane" / "control" / "parser");
        // Both branches exist so that chats can name them as their target; they start at the same
        // commit as main.
        git(root, {"branch", "develop"});
        git(root, {"branch", "release"});
        project = testing::projectRecord("project-1", root);
        project.name = "Parser";
        project.sandbox = ProjectSandbox{.enabled = true, .perSessionContainers = true};
        project.createdAt = Date::fromReferenceSeconds(600000000);

        database = SQLiteMetadataStore::open(tmp / "metadata.sqlite");
        containers = std::make_shared<TurnEndContainers>(calls);
        guests = std::make_shared<TurnEndGuests>(calls);
        rig = std::make_unique<DomainRig>();
        clock = std::make_shared<ManualClock>(rig->loop.context.get_executor());
        AppStoreState::Arguments arguments;
        arguments.database = database;
        arguments.worktrees = worktrees;
        arguments.transcriptsDir = tmp / "sessions";
        fs::create_directories(arguments.transcriptsDir);
        arguments.containerManager = containers;
        arguments.macVMManager = guests;
        arguments.now = [] { return Date::fromReferenceSeconds(800000000); };
        arguments.monotonicClock = clock;
        // The state is rebuilt with these arguments before the domains are registered.
        // Registration subscribes to the events of the state it finds, so handlers added earlier
        // would be attached to the state that this call replaces.
        rig->loop.rebuild(std::move(arguments));
        registerTurnEndWithItsDomains(*rig);
        rig->build();

        database->saveProject(project);
        onMain([&] {
            state().setIntelligence(intelligence);
            // The state keeps the projects both as a list and by id, and each is filled through
            // its own call. Both are written in one step on the main loop, so no other step sees a
            // project in one and not in the other.
            state().modifyProjects([&](auto& all) { all.push_back(project); });
            state().modifyProjectsByID([&](auto& all) { all[project.id] = project; });
        });
        // What the store's integrator would be handed, answered at once.
        MergeQueue::Integrator recording = [this](ShipRequest r) { return recordShip(this, std::move(r)); };
        std::shared_ptr<MergeQueue> queue = onMainValue([&] { return state().mergeQueue(); });
        rig->loop.run(queue->setIntegrator(std::move(recording)));
    }

    // The order counts. Held classifications are let go first and the stream readers cancelled,
    // then the controllers are shut down while the state still exists, then the rig goes. The log
    // capture outlives the rig, so it is still in place while the domains are destroyed.
    void TearDown() override {
        intelligence->held->set();
        // The queue never ends a stream: its readers are stopped.
        for (auto& stop : stops)
            stop.emit(asio::cancellation_type::all);
        // The cancelled readers finish here, while their signals still exist; the signals can be
        // dropped only after that.
        rig->loop.settle();
        stops.clear();
        shutDownControllers(rig->loop.context, state());
        rig->loop.settle();
        rig.reset();
        log.reset();
        GitTest::TearDown();
    }
    // The next case of a table on a fresh store, repository and log.
    void startOver() {
        // SetUp has already run once before the test body, so the first case of a table throws
        // away a store it never used. That keeps all cases alike, each starting from the same
        // point.
        TearDown();
        SetUp();
    }

    // A static coroutine with the fixture as a parameter: parameters are kept in the coroutine's
    // own frame, while the captures of a coroutine lambda would live in the lambda object. It
    // reports a merge at once and touches no repository, so main stays as it was.
    static asio::awaitable<ShipStatus> recordShip(TurnEndTest* test, ShipRequest request) {
        test->calls.push_back("ship " + request.sessionID.rawValue() + " into " + request.target.value);
        test->ships.push_back(std::move(request));
        co_return ShipStatus::merged("c0ffee");
    }

    // A chat this computer runs, waiting for input after a turn, with its row and a controller; by
    // default on its own worktree with one new file and shipping on its own.
    std::shared_ptr<SessionController> addChat(const std::string& id, TurnChatSetup setup = {}) {
        Session session = testing::chatRecord(id, project.id.rawValue());
        session.autoShip = true;
        std::optional<Worktree> worktree;
        if (setup.worktree) {
            // A real worktree cut from main, whatever target the record may name later. The new
            // src/a.c is written there without a commit, which is enough for it to count as work
            // that main lacks.
            worktree = worktrees->create(session.id, project, GitRef("main"), id);
            session.worktreePath = worktree->path;
            session.branch = worktree->branch;
            session.baseSHA = worktree->baseSHA;
            if (setup.change) gittest::writeFile(fs::path(worktree->path) / "src" / "a.c", "int a;\n");
        }
        if (setup.edit) setup.edit(session);
        if (setup.history.empty())
            setup.history = repliedTurn(id, "All done: the parser handles empty input.");
        database->saveSession(session);
        auto backend = std::make_shared<ScriptedBackend>();
        backends[session.id] = backend;
        // The controller writes to the same database and the same transcript directory as the
        // state, so a disposition it records can be read back from the store.
        SessionController::Arguments arguments{.session = session,
                                               .backend = backend,
                                               .worktreeManager = setup.worktree ? worktrees : nullptr,
                                               .project = project,
                                               .worktree = worktree,
                                               .metadataStore = database,
                                               .initialHistory = std::move(setup.history),
                                               .now = [] { return Date::fromReferenceSeconds(800000000); }};
        SessionHeader header;
        header.sessionID = session.id;
        header.createdAt = session.createdAt;
        arguments.transcript =
            std::make_shared<TranscriptWriter>(transcriptLocation(tmp / "sessions", session.id), header);
        auto executor = rig->loop.context.get_executor();
        auto controller =
            SessionController::create(executor, executor, rig->loop.settings, std::move(arguments));
        // The controller and its row enter the state in one step on the main loop, so nothing
        // finds a chat with only one of the two. The row is made from the same edited record that
        // was saved above.
        onMain([&] {
            state().modifyControllers([&](auto& all) { all[session.id] = controller; });
            state().modifySummaries(
                [&](auto& rows) { rows.push_back(SessionSummary(session, std::vector<ApprovalRequest>{})); });
        });
        return controller;
    }

    // The locks are put straight into the state's lock manager without any chat claiming them.
    // This leaves no lines in the locks log, which is why tests can compare that log in full
    // afterwards.
    void holdLocks(std::vector<PersistedLock> locks) {
        std::shared_ptr<DavevaLockManager> manager = onMainValue([&] { return state().lockManager(); });
        rig->loop.run(manager->restore(std::move(locks)));
    }
    // The paths come back sorted and not in the order they were given: locks on src/a.c and README
    // are read as README, src/a.c.
    std::vector<std::string> held(const std::string& id) {
        std::shared_ptr<DavevaLockManager> manager = onMainValue([&] { return state().lockManager(); });
        return rig->loop.result(manager->heldPaths(SessionID(id)));
    }

    // The classification of the chat's finished run, to its end.
    void classify(const std::shared_ptr<SessionController>& controller, FinishOutcome outcome) {
        // The id is taken from the controller's own record before stepping onto the main loop, so
        // the two arguments cannot disagree. The classification goes on as a task of its own, and
        // settling carries it as far as it can get: to its end, or to the wait when the provider
        // holds back its answer.
        const SessionID id = rig->loop.result(controller->snapshot()).session.id;
        onMain([&] { DispositionAccess::classifyDisposition(turnEnd(), id, controller, outcome); });
        rig->loop.settle();
    }
    // With no task at all this is false as well, so a true result means that a classification was
    // started and has ended.
    bool classificationFinished() {
        return onMainValue(
            [&] { return turnEnd().classifyTask() && turnEnd().classifyTask()->isFinished(); });
    }

    // Every update of the store's merge queue from now on, into `into`.
    void followShips(std::vector<ShipUpdate>& into) {
        std::shared_ptr<MergeQueue> queue = onMainValue([&] { return state().mergeQueue(); });
        // The stream is opened before the reader is spawned, so updates sent in between wait in it
        // and are not lost. The shared pointer hands its ownership to the reading coroutine.
        auto stream =
            std::make_shared<std::unique_ptr<MergeQueue::UpdateStream>>(rig->loop.result(queue->updates()));
        // Each reader gets a cancellation signal of its own. The signals live in a list because
        // the slot refers to its signal by address, and adding another reader must not move the
        // earlier ones.
        asio::co_spawn(rig->loop.context, readShips(stream, &into),
                       asio::bind_cancellation_slot(stops.emplace_back().slot(), asio::detached));
        rig->loop.settle();
    }
    static asio::awaitable<void> readShips(std::shared_ptr<std::unique_ptr<MergeQueue::UpdateStream>> stream,
                                           std::vector<ShipUpdate>* into) {
        while (std::optional<ShipUpdate> next = co_await (*stream)->next())
            into->push_back(std::move(*next));
    }

    Session record(const std::shared_ptr<SessionController>& controller) {
        return rig->loop.result(controller->snapshot()).session;
    }
    // Returns a copy taken on the main loop, or nothing when the chat has no row. Later changes to
    // the state do not show in it, so a test has to read the row again after each step.
    std::optional<SessionSummary> row(const std::string& id) {
        return onMainValue([&]() -> std::optional<SessionSummary> {
            for (const auto& r : state().summaries())
                if (r.id == SessionID(id)) return r;
            return std::nullopt;
        });
    }
    std::vector<std::string> lockLines() const {
        std::vector<std::string> lines;
        for (const auto& record : log->records())
            if (record.category == LogCategory::locks) lines.push_back(record.message);
        return lines;
    }

    fs::path root;
    Project project;
    std::shared_ptr<GitWorktreeManager> worktrees = std::make_shared<GitWorktreeManager>(GitRunner());
    std::shared_ptr<SQLiteMetadataStore> database;
    std::vector<std::string> calls; // the sandbox managers' and the integrator's, in order
    std::vector<ShipRequest> ships;
    std::shared_ptr<TurnEndContainers> containers;
    std::shared_ptr<TurnEndGuests> guests;
    std::unique_ptr<DomainRig> rig;
    std::shared_ptr<ManualClock> clock;
    std::shared_ptr<ScriptedIntelligence> intelligence;
    std::map<SessionID, std::shared_ptr<ScriptedBackend>> backends;
    std::unique_ptr<CapturedLog> log;
    std::list<asio::cancellation_signal> stops;
};

// The disposition decides whether anything happens, and the run's outcome decides how much. A
// completed turn suspends the guest after every outcome listed, but the container is removed and
// the chat shipped only when the run itself completed. A turn that waits for the user or for
// background work leads to none of the three.
TEST_F(TurnEndTest, TheCompletionActionsFollowTheDispositionAndTheRunsOutcome) {
    const struct {
        TurnDisposition answer;
        FinishOutcome outcome;
        std::vector<std::string> actions;
    } cases[] = {
        {TurnDisposition::completed,
         FinishOutcome::completed,
         {"guest suspend a", "container teardown a waiting", "ship a into main"}},
        {TurnDisposition::completed, FinishOutcome::interrupted, {"guest suspend a"}},
        {TurnDisposition::completed, FinishOutcome::errored, {"guest suspend a"}},
        {TurnDisposition::completed, FinishOutcome::maxTurns, {"guest suspend a"}},
        {TurnDisposition::awaitingInput, FinishOutcome::completed, {}},
        {TurnDisposition::awaitingInput, FinishOutcome::interrupted, {}},
        {TurnDisposition::waitingBackground, FinishOutcome::completed, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(rawValue(c.answer)) + " after a run that ended " +
                     std::string(rawValue(c.outcome)));
        startOver();
        intelligence->answer = c.answer;
        auto controller = addChat("a");
        // One path of each kind: src/a.c is new in the worktree and main lacks it, while README is
        // the same on both sides and so counts as landed. Only the second lock may be given back
        // at the end of the turn.
        holdLocks({{"main", "src/a.c", SessionID("a")}, {"main", "README", SessionID("a")}});

        classify(controller, c.outcome);

        ASSERT_TRUE(classificationFinished());
        EXPECT_THAT(intelligence->asked, ElementsAre("All done: the parser handles empty input."));
        ASSERT_EQ(intelligence->askedFor.size(), 1u);
        ASSERT_TRUE(intelligence->askedFor[0]);
        EXPECT_EQ(intelligence->askedFor[0]->id, SessionID("a"));
        EXPECT_EQ(intelligence->askedFor[0]->title, "Chat a") << "the row's title names the request";
        EXPECT_EQ(record(controller).lastTurnDisposition, c.answer);
        EXPECT_EQ(row("a")->disposition, c.answer) << "the row shows it";
        // The whole list is compared, so this checks the order too: the container is gone before
        // the ship starts.
        EXPECT_EQ(calls, c.actions);
        if (!c.actions.empty() && c.actions.back().starts_with("ship")) {
            ASSERT_EQ(ships.size(), 1u);
            EXPECT_EQ(ships[0],
                      (ShipRequest{SessionID("a"), project.id, GitRef("main"), IntegrationStrategy::squash}));
        }
        // Every turn gives back the locks of what has landed; the new file has not.
        EXPECT_THAT(held("a"), ElementsAre("src/a.c"));
    }
}

TEST_F(TurnEndTest, AControlChatThatShipsOnItsOwnIsQueuedForOneSquashAtTheEndOfItsTurn) {
    // The empty history is filled in by addChat, so the real turn below follows an earlier,
    // already answered one.
    auto controller = addChat("a", {.history = {}});
    // The updates are followed before the turn begins, so a ship queued too early would be caught
    // by the emptiness check after the run.
    std::vector<ShipUpdate> updates;
    followShips(updates);

    // One real turn of the chat's agent: the request, the reply, the end of the run.
    rig->loop.run(rig->get<OpenChat>().sendToSession(SessionID("a"), "write the notes"));
    ScriptedBackend& backend = *backends.at(SessionID("a"));
    ASSERT_EQ(backend.runCount(), 1u);
    std::shared_ptr<AgentEventChannel> run = backend.run(0);
    run->yield(turnEvent("a", 0, kind::AssistantText{{"reply-1", "The notes are written."}}));
    run->yield(turnEvent("a", 0, kind::RunFinished{{RunFinished::Outcome::completed}}));
    run->finish();
    // Waits until the controller has worked through the finished run, so that the reply is in its
    // history before the turn is classified.
    rig->loop.run(controller->join());
    EXPECT_THAT(updates, IsEmpty()) << "nothing ships before the turn is classified";

    classify(controller, FinishOutcome::completed);

    ASSERT_THAT(ships, ElementsAre(ShipRequest{SessionID("a"), project.id, GitRef("main"),
                                               IntegrationStrategy::squash}));
    // The list is compared in full: one request goes through queued, merging and merged once, and
    // a second ship of the same turn would add entries.
    EXPECT_THAT(updates, ElementsAre(ShipUpdate{SessionID("a"), ShipStatus::queued(0)},
                                     ShipUpdate{SessionID("a"), ShipStatus::merging()},
                                     ShipUpdate{SessionID("a"), ShipStatus::merged("c0ffee")}));
    EXPECT_EQ(record(controller).lastTurnDisposition, TurnDisposition::completed);
}

TEST_F(TurnEndTest, AContainerThatStaysIsNamedTwiceInTheBannerAndTheOtherActionsStillRun) {
    // Teardown now reports this container as one that stayed. The name is expected once in the
    // sentence and once in the removal command, and the ship must still follow the teardown in the
    // list of calls.
    containers->failure = "morvane-a-canary";
    auto controller = addChat("a");
    holdLocks({{"main", "README", SessionID("a")}});

    classify(controller, FinishOutcome::completed);

    EXPECT_EQ(onMainValue([&] { return state().lastError(); }),
              "Couldn't remove sandbox container(s): morvane-a-canary. Remove manually with: " +
                  RuncContainerRuntime::manualRemovalCommand({"morvane-a-canary"}));
    EXPECT_THAT(calls, ElementsAre("guest suspend a", "container teardown a waiting", "ship a into main"));
    EXPECT_THAT(held("a"), IsEmpty());
}

TEST_F(TurnEndTest, AProviderThatDoesNotAnswerInTimeIsOverruledByTheHeuristicClassifier) {
    intelligence->hold = true;
    // The provider's answer differs on purpose from what the heuristic gives for this reply. A
    // disposition of completed therefore shows which of the two decided, and an answer accepted
    // late would show as waitingBackground.
    intelligence->answer = TurnDisposition::waitingBackground;
    auto controller = addChat("a");
    holdLocks({{"main", "README", SessionID("a")}});

    classify(controller, FinishOutcome::completed);
    // The clock stops one nanosecond short of the limit first, where nothing may be decided, and
    // the last nanosecond then reaches it exactly. This pins the limit from both sides without any
    // real waiting.
    const auto limit = static_cast<std::uint64_t>(turn_end::classifyTurnLimitSeconds * nanosPerSecond);
    clock->advance(limit - 1);
    rig->loop.settle();
    EXPECT_FALSE(classificationFinished());
    EXPECT_FALSE(record(controller).lastTurnDisposition) << "nothing decided before the limit";
    EXPECT_THAT(calls, IsEmpty());

    clock->advance(1);
    rig->loop.settle();
    ASSERT_TRUE(classificationFinished());
    EXPECT_EQ(record(controller).lastTurnDisposition, TurnDisposition::completed)
        << "the heuristic answer for a reply that asks nothing, not the late provider's";
    EXPECT_THAT(calls, ElementsAre("guest suspend a", "container teardown a waiting", "ship a into main"));
    EXPECT_THAT(held("a"), IsEmpty());

    // The provider's late answer changes nothing.
    intelligence->held->set();
    // The held call wakes up and returns its answer here. The disposition must stay as it is and
    // the list must still hold three calls, so the completion actions are not run again.
    rig->loop.settle();
    EXPECT_EQ(record(controller).lastTurnDisposition, TurnDisposition::completed);
    EXPECT_EQ(calls.size(), 3u);
}

TEST_F(TurnEndTest, ARunWithoutAFinalReplyAwaitsInputGivesBackItsLocksAndDecidesItsCue) {
    // What the four histories share is that no whole, non-blank reply follows the last request:
    // there is a tool call and no text, a text still marked as streaming, a reply of white space,
    // and a reply that belongs to the request before.
    const struct {
        const char* what;
        std::vector<AgentEvent> history;
    } cases[] = {
        {"only a tool call",
         {turnEvent("a", 1, kind::UserText{{"user-1", "Fix the parser"}}),
          turnEvent("a", 2,
                    kind::ToolCallStarted{{"toolu_1", "Read", JSONValue::object({{"file_path", "a.c"}})}})}},
        {"only a streamed fragment",
         {turnEvent("a", 1, kind::UserText{{"user-1", "Fix the parser"}}),
          turnEvent("a", 2, kind::AssistantText{{"reply-1", "I'll start", true}})}},
        {"a blank reply", repliedTurn("a", " \n\t ")},
        {"a reply before the last request",
         {turnEvent("a", 1, kind::UserText{{"user-1", "Fix the parser"}}),
          turnEvent("a", 2, kind::AssistantText{{"reply-1", "Done."}}),
          turnEvent("a", 3, kind::UserText{{"user-2", "And the lexer"}})}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        startOver();
        auto controller = addChat("a", {.history = c.history});
        holdLocks({{"main", "README", SessionID("a")}, {"main", "src/a.c", SessionID("a")}});
        // The starting point of the cue: it is pending before the turn ends, so the blocked state
        // found afterwards comes from the classification.
        ASSERT_EQ(Chats::chatCueState(*row("a")), app_store::ChatCueState::pending);

        classify(controller, FinishOutcome::completed);

        ASSERT_TRUE(classificationFinished());
        EXPECT_THAT(intelligence->asked, IsEmpty()) << "nothing to classify";
        EXPECT_EQ(record(controller).lastTurnDisposition, TurnDisposition::awaitingInput);
        // The disposition is checked in three places, the controller's record, the database and
        // the row, because each is read by itself and one could lag behind the others.
        EXPECT_EQ(database->loadSession(SessionID("a"))->lastTurnDisposition, TurnDisposition::awaitingInput);
        EXPECT_EQ(row("a")->disposition, TurnDisposition::awaitingInput);
        EXPECT_EQ(onMainValue([&] { return rig->get<Chats>().lastChatCueState(); }).at(SessionID("a")),
                  app_store::ChatCueState::blocked)
            << "the chat waits for the user";
        EXPECT_THAT(calls, IsEmpty()) << "no completion action but the locks";
        EXPECT_THAT(held("a"), ElementsAre("src/a.c"));
    }
}

TEST_F(TurnEndTest, OnlyACompletedTurnOfAnIdleChatThatNoOneNudgedYetIsNudged) {
    // All cases share this reply, which announces a wait for background work. What differs is the
    // outcome, the status or what was done to the state beforehand, so each refusal to nudge can
    // be laid to that one difference.
    const std::string waiting = "The build is running in the background. I'll wait for it to finish.";
    const struct {
        const char* what;
        FinishOutcome outcome;
        std::function<void(DomainRig&, const SessionID&)> before;
        std::optional<SessionStatus> status;
        bool nudged;
    } cases[] = {
        {"a finished turn", FinishOutcome::completed, nullptr, std::nullopt, true},
        {"an interrupted turn", FinishOutcome::interrupted, nullptr, std::nullopt, false},
        {"a chat nudged once already", FinishOutcome::completed,
         [](DomainRig& r, const SessionID& id) {
             r.state().modifyAutoContinuedWaiting([&](auto& set) { set.insert(id); });
         },
         std::nullopt, false},
        {"a supervising chat", FinishOutcome::completed,
         [](DomainRig& r, const SessionID& id) {
             // Looking the id up with [] creates an empty entry, and its presence alone makes the
             // chat count as supervising.
             r.get<Orchestrator>().stateForTesting().modifyOrchestraCoordinators([&](auto& all) { all[id]; });
         },
         std::nullopt, false},
        {"a chat that is busy again", FinishOutcome::completed, nullptr, SessionStatus::running, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        startOver();
        auto controller = addChat("a", {.history = repliedTurn("a", waiting), .edit = [&](Session& s) {
                                            if (c.status) s.status = *c.status;
                                        }});
        if (c.before) onMain([&] { c.before(*rig, SessionID("a")); });
        holdLocks({{"main", "README", SessionID("a")}});

        classify(controller, c.outcome);

        ASSERT_TRUE(classificationFinished());
        ScriptedBackend& backend = *backends.at(SessionID("a"));
        // A nudge reaches the agent as a new run. The scripted backend starts with none, so one
        // run means nudged and none means that the turn went on to be classified.
        const std::size_t runs = backend.runCount();
        const bool inSet =
            onMainValue([&] { return state().autoContinuedWaiting().contains(SessionID("a")); });
        if (c.nudged) {
            ASSERT_EQ(runs, 1u);
            // The nudge may arrive as a fresh start or as a resumed conversation, and the test
            // accepts either. The check on the number of runs above makes sure that one of the two
            // lists has an entry.
            const auto& prompt =
                backend.starts.empty() ? backend.resumes.at(0).prompt.value() : backend.starts.at(0).prompt;
            EXPECT_EQ(prompt.plainText(), std::string(turn_end::waitingNudge));
            EXPECT_THAT(intelligence->asked, IsEmpty()) << "the nudged turn is not classified";
            EXPECT_TRUE(inSet);
            EXPECT_THAT(held("a"), ElementsAre("README")) << "the nudged turn goes on";
            std::size_t userTexts = 0;
            for (const auto& e : rig->loop.result(controller->transcriptSoFar()))
                if (e.kind.payloadIf<kind::UserText>()) ++userTexts;
            // The one user text is the request from the chat's history; an echoed nudge would make
            // it two.
            EXPECT_EQ(userTexts, 1u) << "the nudge is not echoed into the transcript";
        } else {
            EXPECT_EQ(runs, 0u);
            EXPECT_THAT(intelligence->asked, ElementsAre(waiting));
            // In the case where the chat was nudged before, the id was put into the set by the
            // test itself, so finding it gone shows that the classification removes it and does
            // not merely leave it out. A later wait can then be nudged again.
            EXPECT_FALSE(inSet) << "a classified turn ends the waiting episode";
            EXPECT_THAT(held("a"), IsEmpty());
        }
    }
}

TEST_F(TurnEndTest, TheTurnEndReleaseKeepsThePathsWithUnmergedWorkAndGivesBackTheRest) {
    // The first case shows the comparison path by path: src/a.c is new and stays, README is
    // unchanged and goes, and zeta.txt goes too, as it exists on neither side and so does not
    // differ. That leaves one lock of three, the "remaining=1" of the log line. Where there is no
    // worktree or no controller to ask, every lock of the chat is given back.
    const struct {
        const char* what;
        TurnChatSetup setup;
        std::vector<PersistedLock> locks;
        bool gone; // the chat's controller is no longer in the store
        std::vector<std::string> kept;
        std::vector<std::string> lines;
    } cases[] = {
        {"landed and unchanged paths go, the new file stays",
         {},
         {{"main", "src/a.c", SessionID("a")},
          {"main", "README", SessionID("a")},
          {"main", "zeta.txt", SessionID("a")},
          {"main", "docs/x.md", SessionID("b")}},
         false,
         {"src/a.c"},
         {"LOCKTRACE completion release-landed session=a landed=README,zeta.txt",
          "LOCKTRACE release session=a paths=README,zeta.txt remaining=1 fenced=0"}},
        {"every held path unmerged",
         {},
         {{"main", "src/a.c", SessionID("a")}},
         false,
         {"src/a.c"},
         {"LOCKTRACE completion still-unmerged session=a held=src/a.c unmerged=src/a.c"}},
        {"nothing held", {}, {{"main", "docs/x.md", SessionID("b")}}, false, {}, {}},
        {"a chat without a worktree",
         {.worktree = false},
         {{"main", "src/a.c", SessionID("a")}},
         false,
         {},
         {"LOCKTRACE completion release-all(worktree-less) session=a held=src/a.c",
          "LOCKTRACE releaseAll session=a paths=src/a.c"}},
        {"a chat without a controller",
         {},
         {{"main", "src/a.c", SessionID("a")}},
         true,
         {},
         {"LOCKTRACE releaseAll session=a paths=src/a.c"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        startOver();
        addChat("a", c.setup);
        // The controller is taken away only after the chat was added, so its worktree and its new
        // file still exist. The lock goes all the same, because without a controller the release
        // does not look at them.
        if (c.gone) onMain([&] { state().modifyControllers([&](auto& all) { all.erase(SessionID("a")); }); });
        holdLocks(c.locks);

        // The release is run by itself, without a classification before it, so the log holds
        // nothing but its own lines and can be compared in full.
        rig->loop.run(DispositionAccess::releaseCompletedSessionLocks(fileLocks(), SessionID("a")));

        EXPECT_EQ(held("a"), c.kept);
        EXPECT_EQ(lockLines(), c.lines);
        // Wherever a table entry has a lock of the other chat, it is the last one. Each entry
        // needs at least one lock for this look at the end of the list to be valid.
        if (c.locks.back().holder == SessionID("b")) {
            EXPECT_THAT(held("b"), ElementsAre("docs/x.md")) << "another chat's lock stays";
        }
    }
}

TEST_F(TurnEndTest, AFailedUnmergedQueryKeepsEveryLock) {
    auto controller = addChat("a");
    const Session session = record(controller);
    // The record is read before the directory goes, and the question about unmerged work then has
    // nowhere to run. Not knowing is treated as unmerged: even README, which would be given back
    // otherwise, stays held.
    fs::remove_all(*session.worktreePath);
    holdLocks({{"main", "src/a.c", SessionID("a")}, {"main", "README", SessionID("a")}});

    rig->loop.run(DispositionAccess::releaseCompletedSessionLocks(fileLocks(), SessionID("a")));

    EXPECT_THAT(held("a"), ElementsAre("README", "src/a.c"));
    const std::vector<std::string> lines = lockLines();
    ASSERT_EQ(lines.size(), 1u);
    // Only the beginning is compared, since what follows "error=" is the text of the failure
    // itself.
    EXPECT_TRUE(
        lines[0].starts_with("LOCKTRACE completion unmerged-failed keep-all session=a held=README,src/a.c "
                             "error="))
        << lines[0];
}

TEST_F(TurnEndTest, TheUsersReleaseTakesEveryLockAndTheOpenChatsReleaseNeedsAnOpenChat) {
    addChat("a");
    addChat("b");
    // Chat a holds a lock in two domains, main and release, so the release has to go through all
    // of them and not just the chat's own target.
    holdLocks({{"main", "src/a.c", SessionID("a")},
               {"release", "README", SessionID("a")},
               {"main", "docs/x.md", SessionID("b")}});

    rig->loop.run(fileLocks().releaseOpenSessionLocks());
    EXPECT_THAT(lockLines(), IsEmpty()) << "no chat is open";
    rig->loop.run(fileLocks().forceReleaseLocks(SessionID("a")));
    // The second call finds nothing left to release. It does no harm and is logged as
    // "held-nothing", so a repeated request by the user can be told from the first.
    rig->loop.run(fileLocks().forceReleaseLocks(SessionID("a")));
    EXPECT_THAT(held("a"), IsEmpty()) << "unmerged work or not, in every domain";
    onMain([&] { state().setOpenSessionID(SessionID("b")); });
    rig->loop.run(fileLocks().releaseOpenSessionLocks());
    EXPECT_THAT(held("b"), IsEmpty());
    EXPECT_THAT(lockLines(), ElementsAre("LOCKTRACE manual releaseAll session=a",
                                         "LOCKTRACE releaseAll session=a paths=README,src/a.c",
                                         "LOCKTRACE manual releaseAll session=a",
                                         "LOCKTRACE releaseAll session=a held-nothing",
                                         "LOCKTRACE manual releaseAll session=b",
                                         "LOCKTRACE releaseAll session=b paths=docs/x.md"));

    EXPECT_FALSE(onMainValue([&] { return fileLocks().locksForceReleased(SessionID("a")); }));
    EXPECT_TRUE(
        rig->loop.result(DispositionAccess::landedRequiredHeads(fileLocks(), SessionID("a"))).empty());
    // The value is compared with what it was before and not with a fixed one: answering when no
    // conflict has been raised must leave the state as it found it.
    const auto pendingBefore = onMainValue([&] { return state().pendingConflict(); });
    rig->loop.run(fileLocks().resolveConflict(ConflictChoice::proceed));
    EXPECT_EQ(onMainValue([&] { return state().pendingConflict(); }), pendingBefore);
}

TEST_F(TurnEndTest, AChatShipsOnlyWhenItShipsOnItsOwnInAControlProjectWithWorkItsTargetLacks) {
    // The table shows how the target is chosen: a ship branch that is not blank wins, with the
    // spaces around it trimmed, so " release " gives "release"; then comes the parent branch, and
    // main is used when neither is set. When git cannot say whether there is work, the stored
    // figures decide: two changed files ship, while none, or no figures at all, do not.
    const struct {
        const char* what;
        TurnChatSetup setup;
        bool outsideControl;
        bool queryFails;
        std::optional<std::string> target; // none: not shipped
    } cases[] = {
        {"a new file", {}, false, false, "main"},
        {"its own ship branch, trimmed",
         {.edit = [](Session& s) { s.shipBranch = " release "; }},
         false,
         false,
         "release"},
        {"a blank ship branch", {.edit = [](Session& s) { s.shipBranch = "  "; }}, false, false, "main"},
        {"its parent branch", {.edit = [](Session& s) { s.parentRef = "develop"; }}, false, false, "develop"},
        {"shipping off", {.edit = [](Session& s) { s.autoShip = false; }}, false, false, std::nullopt},
        {"archived", {.edit = [](Session& s) { s.archived = true; }}, false, false, std::nullopt},
        {"nothing main lacks", {.change = false}, false, false, std::nullopt},
        {"no worktree", {.worktree = false}, false, false, std::nullopt},
        {"a project outside Control", {}, true, false, std::nullopt},
        {"git fails, the stored figures show changed files",
         {.edit = [](Session& s) { s.diffStat = DiffStat{.filesChanged = 2, .added = 3, .removed = 1}; }},
         false,
         true,
         "main"},
        {"git fails, the stored figures show none",
         {.edit = [](Session& s) { s.diffStat = DiffStat{.filesChanged = 0}; }},
         false,
         true,
         std::nullopt},
        {"git fails, no stored figures", {}, false, true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        startOver();
        if (c.outsideControl) {
            // The record is pointed at a repository outside the Control directory before the chat
            // is added, so the worktree is cut from that one. SetUp makes the project record anew,
            // so the next case is back in Control.
            project.rootPath = makeRepo(tmp / "elsewhere").string();
            onMain([&] { state().modifyProjectsByID([&](auto& all) { all[project.id] = project; }); });
        }
        auto controller = addChat("a", c.setup);
        // The worktree is removed only once the chat is complete, so the record still names it and
        // the query for unmerged work fails when it is asked.
        if (c.queryFails) fs::remove_all(*record(controller).worktreePath);

        rig->loop.run(DispositionAccess::shipIfCompleted(turnEnd(), SessionID("a")));

        if (!c.target) {
            EXPECT_THAT(ships, IsEmpty());
            // Cases without a target end here, so the optional is read below only when it holds a
            // branch.
            continue;
        }
        ASSERT_EQ(ships.size(), 1u);
        EXPECT_EQ(ships[0],
                  (ShipRequest{SessionID("a"), project.id, GitRef(*c.target), IntegrationStrategy::squash}));
    }
}

} // namespace
} // namespace morvane
