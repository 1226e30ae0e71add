// The locks as the arbiter of agents' edits: chats of Control projects take file locks in their
// lock domain and wait, with a note and the contention state, while another chat holds them;
// a grant after the parent moved sends the agent back to re-read. Against a lock authority on
// another computer the request goes through the peer client, asked again every 3 s while that Mac
// cannot be reached, on a hand-driven clock.

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "../../Backends/QuietConflictArbiter.h"
#include "../../Git/GitTestSupport.h"
#include "../../Session/ScriptedBackend.h"
#include "../DomainRig.h"
#include "../LiveControllers.h"
#include "LocksRig.h"
#include "MorvaneCore/AppStore/Locks/FileLocks.h"
#include "MorvaneCore/Backends/ConflictCoordinator.h"
#include "MorvaneCore/Locks/DavevaLockManager.h"
#include "MorvaneCore/Platform/OneShotEvent.h"
#include "MorvaneCore/Session/PeerClient.h"
#include "Support/ManualClock.h"

namespace morvane {

// Reaches `proxyArbitrate` directly, so a test can ask a remote authority without setting up a
// project whose locks live on another computer. The project id and the domain `main` are fixed
// here and checked again where a test looks at the recorded request.
struct AppStoreArbitrationTestAccess {
    static boost::asio::awaitable<ArbitrationOutcome> proxy(FileLocks& locks, SessionID id,
                                                            std::shared_ptr<SessionController> controller,
                                                            std::vector<std::string> files,
                                                            std::string authority) {
        std::string project = "5A1F0C1E-0000-4000-8000-000000000001";
        LockDomain domain{"main"};
        // An awaitable is lazy, so the request starts at the `co_await`. The arguments are taken
        // by value and live in this coroutine's frame across suspensions, whereas `locks` is a
        // reference and has to outlive the wait.
        auto asking = locks.proxyArbitrate(std::move(id), std::move(controller), std::move(project),
                                           std::move(domain), std::move(files), std::move(authority));
        ArbitrationOutcome outcome = co_await std::move(asking);
        co_return outcome;
    }
};

namespace {

namespace asio = boost::asio;
using namespace gittest;
using testing::DomainRig;
using testing::DomainTestState;
using testing::ManualClock;

// The opening words of the notice sent to the agent. The files and the diff that follow vary, so
// the test compares this prefix and looks for the diff separately.
constexpr const char* regroundStart =
    "Your edit was not applied. Before granting the lock, Morvane merged upstream";

// The parts of a transcript note that the tests compare. `lockEvent` is false on the waiting note
// and true on the re-grounding one.
struct RecordedNote {
    std::string text;
    std::optional<std::string> icon;
    bool lockEvent = false;
};

// One arbitration started on the main loop; `outcome` is set once it returned.
struct Pending {
    // Shared, because `launch` returns the `Pending` by value while the completion handler still
    // has to write into the same optional.
    std::shared_ptr<std::optional<ArbitrationOutcome>> outcome =
        std::make_shared<std::optional<ArbitrationOutcome>>();
    // The slot bound to the coroutine refers into this signal, so a `Pending` has to be kept for
    // as long as its arbitration runs.
    std::shared_ptr<asio::cancellation_signal> cancel = std::make_shared<asio::cancellation_signal>();
    bool done() const { return outcome->has_value(); }
};

// A peer client whose authority answers from a script, one entry per request: nothing (no live
// link), or a run of `queued` reports followed by a decision or the link's end.
class ScriptedAuthority final : public PeerClient {
public:
    // A default `Answer` means no live link: no queued report and no decision. `{1, std::nullopt,
    // nullptr}` is a link that drops after the request was queued, and a set `decision` is the
    // authority's verdict.
    struct Answer {
        int queuedReports = 0;
        std::optional<DavevaLockDecisionMsg::Outcome> decision;
        // Set: the answer waits for it after the queued reports, as a busy authority does.
        std::shared_ptr<OneShotEvent> hold;
    };

    // The locks tests script `davevaLockAcquire` alone; the other calls answer that nothing was
    // sent and nobody is connected.
    asio::awaitable<bool> sendCommand(ClientMsg, std::string) override { co_return false; }
    asio::awaitable<void> respondRemoteApproval(ApprovalID, Decision, std::string) override { co_return; }
    asio::awaitable<void> sendRemoteInput(AgentInput, SessionID, std::string) override { co_return; }
    asio::awaitable<std::map<std::string, std::shared_ptr<SyncClient>>> liveClients() override {
        co_return std::map<std::string, std::shared_ptr<SyncClient>>{};
    }
    asio::awaitable<std::map<std::string, WireCapabilities>> peerCapabilities() override {
        co_return std::map<std::string, WireCapabilities>{};
    }

    asio::awaitable<std::optional<DavevaLockDecisionMsg::Outcome>>
    davevaLockAcquire(std::string projectUUID, std::string domainRef, std::string sessionID,
                      std::vector<std::string> paths, std::string from,
                      std::function<void()> onQueued) override {
        // Recorded before the script is read, so `requests.size()` counts the attempts that found
        // no answer as well.
        requests.push_back({projectUUID, domainRef, sessionID, paths, from});
        // An exhausted script behaves like an empty `Answer`, so a test may leave `answers` empty
        // to get an authority out of reach.
        if (answers.empty()) co_return std::nullopt;
        // Taken off the script before the coroutine can suspend. A request cancelled during its
        // hold has used up its answer, and the next request reads the following one.
        Answer answer = answers.front();
        answers.pop_front();
        for (int i = 0; i < answer.queuedReports; ++i)
            onQueued();
        // The queued reports have gone out by now, so a test can look at the waiting state for as
        // long as the event is unset.
        if (answer.hold) co_await answer.hold->wait();
        co_return answer.decision;
    }

    struct Request {
        std::string projectUUID, domainRef, sessionID;
        std::vector<std::string> paths;
        std::string from;
    };
    std::vector<Request> requests;
    std::deque<Answer> answers;
};

// The one arbiter the coordinator is handed, as the store is: its edits go to the locks.
class LocksArbiter final : public testing::QuietConflictArbiter {
public:
    explicit LocksArbiter(DomainRig& rig) : rig_(rig) {}
    asio::awaitable<ArbitrationOutcome> arbitrate(SessionID id, std::string task,
                                                  std::vector<std::string> files,
                                                  std::optional<std::string> toolUseID) override {
        // The locks are looked up at each call, not in the constructor, which lets `SetUp` make
        // the arbiter before the locks exist. Called before `build()`, `get` would throw.
        return rig_.get<FileLocks>().arbitrate(std::move(id), std::move(task), std::move(files),
                                               std::move(toolUseID));
    }

private:
    DomainRig& rig_;
};

// Runs the locks over a real `FileLocks` with one project under the Control folder and one outside
// it, a coordinator and a manual clock, all on one loop. Tests add chats, start arbitrations as
// `Pending` values, and drive them by releasing locks or advancing the clock.
class Arbitration : public GitTest {
protected:
    void SetUp() override {
        GitTest::SetUp();
        // The location decides whether locks apply: chats of the project rooted here take them,
        // while those of `outside` go ahead without any.
        appRoot = home / ".morvane" / "control" / "App";
        fs::create_directories(appRoot);
        fs::create_directories(tmp / "outside");
        rig = std::make_unique<DomainRig>();
        // Needs the loop's executor, so the rig comes first. `rebuild` below swaps the state but
        // keeps the same context, which leaves the clock and the coordinator valid.
        clock = std::make_shared<ManualClock>(rig->loop.context.get_executor());
        AppStoreState::Arguments arguments = DomainTestState::defaultArguments();
        arguments.transcriptsDir = tmp / "sessions";
        fs::create_directories(arguments.transcriptsDir);
        arguments.monotonicClock = clock;
        coordinator = std::make_shared<ConflictCoordinator>(rig->loop.context.get_executor());
        arguments.conflictCoordinator = coordinator;
        // A fixed date, which lets a test compare `LockWaitInfo::since` exactly.
        arguments.now = [] { return Date::fromReferenceSeconds(5000); };
        // Must come before the domains are built, since they are made over `rig->state()` and
        // would otherwise be tied to the state replaced here.
        rig->loop.rebuild(std::move(arguments));
        // The fixture holds the strong reference. The hook below hands out a `weak_ptr`, so an
        // arbiter kept nowhere else would be gone at once.
        arbiter = std::make_shared<LocksArbiter>(*rig);
        rig->addRemoteAccess();
        // Registered by hand because `addFileLocks` passes empty hooks, and activation needs the
        // `arbiter` hook.
        rig->add<FileLocks, RemoteAccess>("FileLocks", [this](const DomainRegistry::Dependencies& deps) {
            return std::make_unique<FileLocks>(
                rig->state(), deps.get<RemoteAccess>(),
                FileLocks::Hooks{.arbiter = [this] { return std::weak_ptr<ConflictArbiter>(arbiter); }});
        });
        rig->build();
        app = project("app", appRoot);
        outside = project("outside", tmp / "outside");
        // The state belongs to the main loop, so even the setup changes it there.
        onMain([&] {
            state().setProjectsByID({{app.id, app}, {outside.id, outside}});
            state().setProjects({app, outside});
        });
    }
    void TearDown() override {
        // The controllers are shut down while the state and the loop still work, and the settling
        // lets what that started finish before anything is destroyed.
        shutDownControllers(rig->loop.context, state());
        rig->loop.settle();
        // The chats' controllers and the coordinator have strands on the rig's loop: they go
        // before it.
        chats.clear();
        coordinator.reset();
        rig.reset();
        GitTest::TearDown();
    }

    // Runs `step` on the loop and then whatever it made ready, so on return each coroutine has
    // either finished or is waiting for an event or the clock.
    void onMain(const std::function<void()>& step) {
        asio::post(rig->loop.context, step);
        rig->loop.settle();
    }
    template <class F> auto onMainValue(F read) { return rig->loop.onMainValue(std::move(read)); }

    static Project project(const std::string& id, const fs::path& root) {
        Project p;
        p.id = ProjectID(id);
        p.name = id;
        p.rootPath = root.string();
        p.defaultBranch = GitRef("main");
        return p;
    }

    AppStoreState& state() { return rig->state(); }
    FileLocks& fileLocks() { return rig->get<FileLocks>(); }

    // A chat of `of` whose row shows `title`, with its worktree at `worktree` (no git behind it).
    std::shared_ptr<SessionController> addChat(const std::string& id, const std::string& title,
                                               const Project& of, std::optional<std::string> worktree = {}) {
        // Use a new id for each chat: a repeated one would replace the controller in the state but
        // push a second summary row.
        Session s = testing::chatRecord(id, of.id.rawValue());
        s.title = title;
        s.worktreePath = std::move(worktree);
        SessionHeader header;
        header.sessionID = s.id;
        header.createdAt = s.createdAt;
        auto executor = rig->loop.context.get_executor();
        // The loop's executor serves as both the engine's and the blocking one, so the
        // controller's work also runs on the test's thread when the loop settles.
        auto controller = SessionController::create(executor, executor, rig->loop.settings,
                                                    {.session = s,
                                                     .backend = std::make_shared<testing::IdleBackend>(),
                                                     .transcript = std::make_shared<TranscriptWriter>(
                                                         transcriptLocation(tmp / "sessions", s.id), header),
                                                     .project = of,
                                                     .now = [] { return Date::fromReferenceSeconds(5000); }});
        // Both entries matter. Arbitration needs the controller to treat the chat as alive, and
        // the summary row carries the title by which a waiting note names a holder.
        onMain([&] {
            state().modifyControllers([&](auto& all) { all[s.id] = controller; });
            state().modifySummaries(
                [&](auto& rows) { rows.push_back(SessionSummary(s, std::vector<ApprovalRequest>{})); });
        });
        // A second owner besides the state, so that a chat's notes can still be read, and its
        // controller still passed on, after `forget`.
        chats[id] = controller;
        return controller;
    }

    Pending start(const std::string& id, std::vector<std::string> files,
                  std::optional<std::string> toolUse = {}) {
        // The lambda captures by reference and moves from the parameters. That holds because
        // `launch` calls it once, before it returns.
        return launch(
            [&] { return fileLocks().arbitrate(SessionID(id), "", std::move(files), std::move(toolUse)); });
    }
    // For arbitrations expected to be decided without a wait; one that is still pending raises an
    // error instead of reading an empty outcome.
    ArbitrationOutcome arbitrate(const std::string& id, std::vector<std::string> files,
                                 std::optional<std::string> toolUse = {}) {
        Pending pending = start(id, std::move(files), std::move(toolUse));
        if (!pending.done()) throw std::logic_error("the arbitration waits");
        // The first dereference goes through the shared pointer, the second through the optional,
        // which the check above has shown to be set.
        return **pending.outcome;
    }

    // The arbitration of `id` at the lock authority `authority`.
    Pending startRemote(const std::string& id, std::vector<std::string> files,
                        std::string authority = "mac-2") {
        // The controller comes from `chats`, not from the state, so a test can ask on behalf of a
        // chat the state has already dropped.
        return launch([&] {
            return AppStoreArbitrationTestAccess::proxy(fileLocks(), SessionID(id), chats.at(id),
                                                        std::move(files), std::move(authority));
        });
    }
    // Starts the arbitration `make` gives on the main thread; its answer lands in the result.
    template <class Make> Pending launch(Make make) {
        // `onMain` both spawns the coroutine and settles the loop, so the result is either already
        // answered or truly waiting. The handler keeps its own copy of the `outcome` pointer and
        // needs nothing else of the `Pending`.
        Pending pending;
        onMain([&] {
            asio::co_spawn(
                rig->loop.context, make(),
                asio::bind_cancellation_slot(
                    pending.cancel->slot(),
                    [outcome = pending.outcome](std::exception_ptr error, ArbitrationOutcome answer) {
                        // An arbitration reports cancellation as an outcome, not as an exception,
                        // so anything raised here fails the test.
                        EXPECT_FALSE(error) << "arbitration raised";
                        outcome->emplace(std::move(answer));
                    }));
        });
        return pending;
    }
    void advance(std::uint64_t seconds) {
        // The clock counts nanoseconds: 3 seconds is 3,000,000,000. Settling afterwards lets the
        // woken sleepers run on to their next wait.
        clock->advance(seconds * 1'000'000'000);
        rig->loop.settle();
    }
    void forget(const std::string& id) {
        // Drops the controller alone. The summary row and the entry in `chats` stay, and a running
        // wait is not woken: it notices at its next check.
        onMain([&] { state().modifyControllers([&](auto& all) { all.erase(SessionID(id)); }); });
    }

    std::vector<RecordedNote> notes(const std::string& id) {
        std::vector<RecordedNote> out;
        // Reads the transcript through the controller and keeps its notes in order, so an index in
        // a test is the order in which they were written.
        for (const auto& event : rig->loop.result(chats.at(id)->transcriptSoFar()))
            if (const auto* note = event.kind.payloadIf<kind::Note>())
                out.push_back({note->text, note->icon, note->lockEvent});
        return out;
    }
    std::vector<std::string> held(const std::string& id) {
        // The manager is fetched on the main loop, where the state may be read, and its coroutine
        // is then run to its end.
        auto manager = onMainValue([&] { return state().lockManager(); });
        return rig->loop.result(manager->heldPaths(SessionID(id)));
    }
    void releaseAll(const std::string& id) {
        auto manager = onMainValue([&] { return state().lockManager(); });
        rig->loop.run(manager->releaseAll(SessionID(id), {}));
        // The release can grant a waiting request; settling carries that chat's arbitration on to
        // its answer before the test looks.
        rig->loop.settle();
    }
    bool waiting(const std::string& id) {
        // Both views have to list the chat: the set of waiting sessions and the map with the
        // details of the wait.
        return onMainValue([&] {
            return fileLocks().sessionsWaitingForAccess().contains(SessionID(id)) &&
                   fileLocks().lockWaits().contains(SessionID(id));
        });
    }

    fs::path appRoot;
    Project app;
    Project outside;
    std::unique_ptr<DomainRig> rig;
    std::shared_ptr<LocksArbiter> arbiter;
    std::shared_ptr<ManualClock> clock;
    std::shared_ptr<ConflictCoordinator> coordinator;
    std::map<std::string, std::shared_ptr<SessionController>> chats;
};

// Stands for an update that brought in a change to `shared.txt`. Its third value is the diff that
// ends up in the agent's notice.
asio::awaitable<LockUpdateResult> changedShared(SessionID, std::vector<std::string>) {
    co_return LockUpdateResult{LockUpdateResult::Kind::changed, {"shared.txt"}, "-old\n+new"};
}
// Four paths, one more than the note about a conflict names, so the test sees where the list is
// cut.
asio::awaitable<LockUpdateResult> conflictedFour(SessionID, std::vector<std::string>) {
    co_return LockUpdateResult{LockUpdateResult::Kind::conflicted, {"x1", "x2", "x3", "x4"}, ""};
}

// `noConflict` is the answer when no lock was involved, `proceed` the one after a lock was
// granted. None of the three carries a refresh notice, so a grant that does is checked field by
// field.
const ArbitrationOutcome noConflict{};
const ArbitrationOutcome proceed{ConflictResolution::proceed, std::nullopt};
const ArbitrationOutcome cancelled{ConflictResolution::cancelled, std::nullopt};

// Asks the coordinator three times: with no arbiter set, with one that refuses, and after that
// arbiter has been destroyed.
TEST(ConflictCoordinatorArbitration, WithoutAnArbiterEveryEditGoesAhead) {
    asio::io_context context;
    ConflictCoordinator coordinator(context.get_executor());
    std::optional<ArbitrationOutcome> outcome;
    asio::co_spawn(context, coordinator.arbitrate(SessionID("s"), "task", {"a.txt"}, "tool-1"),
                   [&](std::exception_ptr, ArbitrationOutcome answer) { outcome = answer; });
    context.run();
    // The optional compares unequal while it is empty, so this also shows that the coroutine
    // finished.
    EXPECT_EQ(outcome, noConflict);

    // An arbiter that is gone counts as none.
    class Refusing final : public testing::QuietConflictArbiter {
    public:
        asio::awaitable<ArbitrationOutcome> arbitrate(SessionID, std::string, std::vector<std::string>,
                                                      std::optional<std::string>) override {
            // Refuses, because that answer cannot be mistaken for the coordinator's own
            // `noConflict`.
            co_return ArbitrationOutcome{ConflictResolution::cancelled, std::nullopt};
        }
    };
    auto arbiter = std::make_shared<Refusing>();
    asio::co_spawn(context, coordinator.setArbiter(arbiter), asio::detached);
    // `run()` leaves the context stopped once it is out of work. Without `restart()` the next
    // `run()` would return at once and the spawned coroutine would never start.
    context.restart();
    context.run();
    // Emptied before each further question, so an old answer cannot pass for the new one.
    outcome.reset();
    asio::co_spawn(context, coordinator.arbitrate(SessionID("s"), "", {"a.txt"}, std::nullopt),
                   [&](std::exception_ptr, ArbitrationOutcome answer) { outcome = answer; });
    context.restart();
    context.run();
    EXPECT_EQ(outcome, cancelled);
    // Drops the test's strong reference. The next answer is `noConflict` only if the coordinator
    // did not keep the arbiter alive.
    arbiter.reset();
    outcome.reset();
    asio::co_spawn(context, coordinator.arbitrate(SessionID("s"), "", {"a.txt"}, std::nullopt),
                   [&](std::exception_ptr, ArbitrationOutcome answer) { outcome = answer; });
    context.restart();
    context.run();
    EXPECT_EQ(outcome, noConflict);
}

TEST(LockPaths, AgentsPathsBecomeWorktreeRelativeLockPaths) {
    struct Case {
        std::vector<std::string> files;
        std::vector<std::string> paths;
    };
    // Each case runs against the worktree `/w/s1`, whose resolved folder is `/real/s1`. Results
    // keep the order and the duplicates of the input: in the first case `./src/a.txt` and
    // `/w/s1/src/a.txt` both give `src/a.txt`, and `src/` loses its slash.
    const std::vector<Case> cases{
        {{"./src/a.txt", "/w/s1/src/a.txt", "src/"}, {"src/a.txt", "src/a.txt", "src"}},
        // A sibling folder whose name starts like the worktree's is not inside it.
        {{"/w/s10/x", "/w/s1x"}, {"w/s10/x", "w/s1x"}},
        // Given through the folder with its links resolved.
        {{"/real/s1/b.txt"}, {"b.txt"}},
        // Outside the worktree: the path as it is, in the normal form.
        {{"/etc/hosts", "../up.txt"}, {"etc/hosts", "up.txt"}},
        // Nothing left: the worktree itself, empty text, white space, only slashes and dots.
        {{"", "  ", "/w/s1", "/w/s1/", "./", "///"}, {}},
        {{"/w/s1//deep/", " a ", "a"}, {"deep", "a", "a"}},
    };
    // The failure message prints the first file, so a case needs at least one entry in `files`.
    for (const auto& c : cases)
        EXPECT_EQ(FileLocks::lockPathsFor(c.files, "/w/s1", "/real/s1"), c.paths) << c.files.front();
    // Without a worktree, only the normal form.
    EXPECT_EQ(FileLocks::lockPathsFor({"/w/s1/a"}, "", ""), std::vector<std::string>{"w/s1/a"});

    std::vector<std::string> many;
    // 5000 entries over 100 names. Index 4999 is 4999 % 100 = 99, hence `f99`, and the equal sizes
    // show that repeats are not folded away in a long list either.
    for (int i = 0; i < 5000; ++i)
        many.push_back("/w/s1/f" + std::to_string(i % 100));
    const auto paths = FileLocks::lockPathsFor(many, "/w/s1", "/real/s1");
    ASSERT_EQ(paths.size(), many.size());
    EXPECT_EQ(paths[4999], "f99");
}

TEST_F(Arbitration, EditsThatTakeNoLockGoAheadAtOnce) {
    addChat("plain", "Plain", outside);
    addChat("control", "Control", app);
    EXPECT_EQ(arbitrate("nobody", {"a.txt"}), noConflict); // no controller
    EXPECT_EQ(arbitrate("plain", {"a.txt"}), noConflict);  // not a Control project
    EXPECT_TRUE(held("plain").empty());

    // No usable path: still the chat edits again, so a finished ship no longer describes its
    // work, while a conflict or failure stays for the user.
    onMain([&] {
        // Gives the chat the marks of a finished ship, for the next arbitration to clear even
        // though it takes no lock.
        state().setAgentMergeShippedSessions({SessionID("control")});
        state().setShipStatuses({{SessionID("control"), ShipStatus::merged("abc")}});
    });
    // The three names all reduce to nothing, so there is no path to lock, and none under which
    // `tool-1` could be recorded.
    EXPECT_EQ(arbitrate("control", {"", "./", " / "}, "tool-1"), noConflict);
    onMain([&] {
        EXPECT_FALSE(state().agentMergeShippedSessions().contains(SessionID("control")));
        EXPECT_FALSE(state().shipStatuses().contains(SessionID("control")));
        EXPECT_TRUE(fileLocks().editToolUseByPath().empty());
    });
    for (const ShipStatus& kept : {ShipStatus::conflicted({"x"}), ShipStatus::failed("hook")}) {
        onMain([&] { state().setShipStatuses({{SessionID("control"), kept}}); });
        EXPECT_EQ(arbitrate("control", {""}), noConflict);
        EXPECT_EQ(onMainValue([&] { return state().shipStatuses().at(SessionID("control")); }), kept);
    }
    // `skipped` is cleared as `merged` was; of the statuses tried here, the conflict and the
    // failure are the ones that stay.
    onMain([&] { state().setShipStatuses({{SessionID("control"), ShipStatus::skipped("none")}}); });
    EXPECT_EQ(arbitrate("control", {""}), noConflict);
    EXPECT_FALSE(onMainValue([&] { return state().shipStatuses().contains(SessionID("control")); }));
}

TEST_F(Arbitration, ActivationMakesTheStoreTheCoordinatorsArbiter) {
    addChat("a", "A", app);
    // Asks through the coordinator as a backend would, so the answer shows whether the request
    // reaches the locks: coordinator, then `LocksArbiter`, then `FileLocks`.
    auto through = [&] {
        return rig->loop.result(coordinator->arbitrate(SessionID("a"), "", {"x.txt"}, std::nullopt));
    };
    EXPECT_EQ(through(), noConflict);
    EXPECT_TRUE(held("a").empty());
    // Activation is a coroutine and is run to its end. Until then the coordinator answers by
    // itself, which is why the first request left nothing held.
    rig->loop.run(fileLocks().activateConflictArbitration());
    EXPECT_EQ(through(), proceed);
    EXPECT_EQ(held("a"), std::vector<std::string>{"x.txt"});
}

TEST_F(Arbitration, AWaitingChatIsAnnouncedOnceAndGrantedWithTheReGroundingNotice) {
    // The worktree is reached through a link; the agent names a file through the real folder.
    const fs::path real = tmp / "trees" / "b";
    // The real folder has to exist for the link to be resolved; chat b is then registered under
    // the link and names its file through the folder behind it.
    fs::create_directories(real);
    fs::create_directory_symlink(real, tmp / "b-link");
    addChat("a", "A", app, (tmp / "trees" / "a").string());
    addChat("b", "B", app, (tmp / "b-link").string());

    EXPECT_EQ(arbitrate("a", {"shared.txt", "./docs/"}, "tool-a"), proceed);
    EXPECT_EQ(held("a"), (std::vector<std::string>{"docs", "shared.txt"}));

    auto manager = onMainValue([&] { return state().lockManager(); });
    // Set after a has its locks, so the update is reported for b's later grant and a's own outcome
    // stays a plain `proceed`.
    rig->loop.run(manager->setUpdateOnGrant(&changedShared));

    Pending b = start("b", {(real / "shared.txt").string(), "docs/guide.md"}, "tool-b");
    ASSERT_FALSE(b.done());
    ASSERT_TRUE(waiting("b"));
    const FileLocks::LockWaitInfo info =
        onMainValue([&] { return fileLocks().lockWaits().at(SessionID("b")); });
    // The wait lists its files sorted, while the note further down keeps the order in which the
    // agent named them.
    EXPECT_EQ(info.files, (std::vector<std::string>{"docs/guide.md", "shared.txt"}));
    ASSERT_EQ(info.holders.size(), 1u);
    EXPECT_EQ(info.holders[0].sessionID, SessionID("a"));
    EXPECT_EQ(info.holders[0].title, "A");
    EXPECT_EQ(info.since, Date::fromReferenceSeconds(5000));
    const std::string waitText =
        "Waiting for access to shared.txt, docs/guide.md \u2014 held by \u201cA\u201d. Resumes "
        "automatically when that work lands; the Control panel's File Locks section can "
        "release it manually.";
    ASSERT_EQ(notes("b").size(), 1u);
    EXPECT_EQ(notes("b")[0].text, waitText);
    EXPECT_EQ(notes("b")[0].icon, "hourglass");
    EXPECT_FALSE(notes("b")[0].lockEvent);
    // The tool use is stored under the normalised lock path, not the absolute one the agent gave,
    // and is there while the chat still waits.
    EXPECT_EQ(onMainValue([&] { return fileLocks().editToolUseByPath().at(SessionID("b")); }),
              (std::map<std::string, std::string>{{"docs/guide.md", "tool-b"}, {"shared.txt", "tool-b"}}));

    // A's work lands; B's worktree is brought up to date under the file it edits.
    releaseAll("a");
    ASSERT_TRUE(b.done());
    const ArbitrationOutcome granted = **b.outcome;
    EXPECT_EQ(granted.resolution, ConflictResolution::proceed);
    ASSERT_TRUE(granted.refreshNotice);
    // The notice goes back to the agent with the outcome; the note checked below goes to the
    // transcript. The edit counts as not applied although the resolution is `proceed`.
    EXPECT_TRUE(granted.refreshNotice->starts_with(regroundStart)) << *granted.refreshNotice;
    EXPECT_NE(granted.refreshNotice->find("```diff\n-old\n+new\n```"), std::string::npos);
    EXPECT_FALSE(waiting("b"));
    // The grant forgets what was announced, so a later wait on the same holder would be told
    // again.
    EXPECT_FALSE(
        onMainValue([&] { return fileLocks().contentionNoteSignatures().contains(SessionID("b")); }));
    ASSERT_EQ(notes("b").size(), 2u);
    // Names `shared.txt` alone, the file the update reported, though b asked for `docs/guide.md`
    // as well.
    EXPECT_EQ(notes("b")[1].text,
              "Re-grounding on shared.txt: the parent advanced while acquiring the lock; the "
              "worktree is updated \u2014 re-issue your edit.");
    EXPECT_EQ(notes("b")[1].icon, "arrow.triangle.2.circlepath");
    EXPECT_TRUE(notes("b")[1].lockEvent);
    EXPECT_EQ(held("b"), (std::vector<std::string>{"docs/guide.md", "shared.txt"}));
}

TEST_F(Arbitration, ASecondWaitOnTheSameHoldersIsNotAnnouncedAgainUntilAGrant) {
    addChat("a", "", app);
    addChat("b", "B", app);
    // Five files, because the waiting note names three and counts the others: for e, d, c, b, a it
    // reads "e, d, c +2 more".
    ASSERT_EQ(arbitrate("a", {"a", "b", "c", "d", "e"}), proceed);

    // The holder has no title: "another chat". Cancelled by a release of everything B has.
    const std::string announced =
        "Waiting for access to e, d, c +2 more \u2014 held by \u201canother chat\u201d. "
        "Resumes automatically when that work lands; the Control panel's File Locks "
        "section can release it manually.";
    Pending first = start("b", {"e", "d", "c", "b", "a"});
    ASSERT_FALSE(first.done());
    ASSERT_EQ(notes("b").size(), 1u);
    EXPECT_EQ(notes("b")[0].text, announced);
    // b holds nothing yet; releasing its session also withdraws the request it has queued, which
    // ends the wait as cancelled.
    releaseAll("b");
    ASSERT_TRUE(first.done());
    EXPECT_EQ(**first.outcome, cancelled);
    EXPECT_FALSE(waiting("b"));

    // The same paths in another order against the same holder: no second note.
    Pending second = start("b", {"a", "b", "c", "d", "e"});
    ASSERT_FALSE(second.done());
    // Still the first note. What was announced survives a cancelled wait, and the order of the
    // paths makes no difference to it.
    EXPECT_EQ(notes("b").size(), 1u);

    // Granted with the parent unchanged; the next wait is announced again.
    releaseAll("a");
    ASSERT_TRUE(second.done());
    EXPECT_EQ(**second.outcome, proceed);
    // b received the locks with that grant and has to give them up before a can take them again
    // for the third round.
    releaseAll("b");
    ASSERT_EQ(arbitrate("a", {"a", "b", "c", "d", "e"}), proceed);
    Pending third = start("b", {"e", "d", "c", "b", "a"});
    ASSERT_FALSE(third.done());
    ASSERT_EQ(notes("b").size(), 2u);
    EXPECT_EQ(notes("b")[1].text, announced);
    // Lets the last wait finish, so no arbitration is still suspended when the fixture is torn
    // down.
    releaseAll("a");
    EXPECT_TRUE(third.done());
}

TEST_F(Arbitration, AConflictingUpdateFromTheParentStopsTheEdit) {
    addChat("a", "A", app);
    addChat("b", "B", app);
    ASSERT_EQ(arbitrate("a", {"x1"}), proceed);
    auto manager = onMainValue([&] { return state().lockManager(); });
    rig->loop.run(manager->setUpdateOnGrant(&conflictedFour));
    Pending b = start("b", {"x1"});
    releaseAll("a");
    ASSERT_TRUE(b.done());
    // The lock itself was granted, but the outcome is `cancelled`, so the edit does not run on top
    // of an unresolved conflict.
    EXPECT_EQ(**b.outcome, cancelled);
    ASSERT_EQ(notes("b").size(), 2u);
    // Three of the four paths are named, and `x4` is dropped without the "+1 more" that a waiting
    // note would add.
    EXPECT_EQ(notes("b")[1].text, "Lock granted, but updating from the parent conflicted in x1, x2, x3 "
                                  "\u2014 resolve in the worktree and retry.");
    EXPECT_EQ(notes("b")[1].icon, "exclamationmark.triangle");
}

// Contains `mac-2`, the default authority of `startRemote`; a test asking another one could not
// compare with this text.
const char* const unreachable = "Waiting for the lock authority (mac-2) \u2014 it is currently unreachable. "
                                "Edits to locked files resume when "
                                "it reconnects.";

TEST_F(Arbitration, AnUnreachableAuthorityIsAskedEveryThreeSecondsAndToldOnce) {
    addChat("b", "B", app);
    // Remote access off: no peer client at all.
    Pending b = startRemote("b", {"shared.txt"});
    // Having no peer client is treated like a lost link: the arbitration pauses and tries again
    // instead of failing.
    ASSERT_FALSE(b.done());
    ASSERT_EQ(notes("b").size(), 1u);
    EXPECT_EQ(notes("b")[0].text, unreachable);
    EXPECT_EQ(notes("b")[0].icon, "hourglass");

    // Then a peer client whose link comes and goes: each attempt is a new request, 3 s apart.
    auto peer = std::make_shared<ScriptedAuthority>();
    peer->answers = {{}, {}, {}};
    onMain([&] { state().setPeerClient(peer); });
    // Setting a peer client does not wake the pause. It began at 0 s, so nothing is asked at 2 s,
    // and the first request goes out at 3 s.
    advance(2);
    EXPECT_TRUE(peer->requests.empty());
    advance(1);
    ASSERT_EQ(peer->requests.size(), 1u);
    // Two steps of 3 s, for the requests at 6 s and 9 s. The next pause starts only when the loop
    // has run the attempt before it, so each step needs its own settling.
    advance(3);
    advance(3);
    ASSERT_EQ(peer->requests.size(), 3u);
    // A reference into `requests`, which is valid until another request is appended; it is not
    // used after the clock moves again.
    const auto& request = peer->requests.back();
    EXPECT_EQ(request.projectUUID, "5A1F0C1E-0000-4000-8000-000000000001");
    EXPECT_EQ(request.domainRef, "main");
    EXPECT_EQ(request.sessionID, "b");
    EXPECT_EQ(request.paths, std::vector<std::string>{"shared.txt"});
    EXPECT_EQ(request.from, "mac-2");
    EXPECT_EQ(notes("b").size(), 1u);

    // The chat is gone: the check after the next pause ends the wait.
    forget("b");
    // At 12 s the pause ends and the chat is looked up before asking, so the number of requests
    // stays at 3.
    advance(3);
    ASSERT_TRUE(b.done());
    EXPECT_EQ(**b.outcome, cancelled);
    EXPECT_EQ(peer->requests.size(), 3u);
    // No sleeper is left on the clock, which shows that the ended wait has not scheduled another
    // attempt.
    EXPECT_EQ(clock->sleeperCount(), 0u);
}

TEST_F(Arbitration, AQueuedRemoteRequestShowsAsAWaitUntilTheAuthorityGrantsIt) {
    addChat("b", "B", app);
    auto peer = std::make_shared<ScriptedAuthority>();
    auto decided = std::make_shared<OneShotEvent>();
    // The link drops once with the request queued, then the authority queues it and grants it.
    peer->answers = {{1, std::nullopt, nullptr}, {2, DavevaLockDecisionMsg::Outcome::granted, decided}};
    onMain([&] { state().setPeerClient(peer); });

    Pending b = startRemote("b", {"z.txt", "a.txt"});
    ASSERT_FALSE(b.done());
    EXPECT_EQ(notes("b").size(), 1u); // the dropped link reads as unreachable
    // Moves past the pause that followed the dropped link, so the second script entry is used and
    // stops at `decided`.
    advance(3);
    ASSERT_EQ(peer->requests.size(), 2u);
    ASSERT_TRUE(waiting("b"));
    const FileLocks::LockWaitInfo info =
        onMainValue([&] { return fileLocks().lockWaits().at(SessionID("b")); });
    EXPECT_EQ(info.files, (std::vector<std::string>{"a.txt", "z.txt"}));
    // A remote authority reports only that the request is queued: `onQueued` carries no arguments,
    // so there are no holders to show.
    EXPECT_TRUE(info.holders.empty());

    // The event is set on the loop, and the settling in `onMain` carries the grant through to the
    // outcome.
    onMain([&] { decided->set(); });
    ASSERT_TRUE(b.done());
    EXPECT_EQ(**b.outcome, proceed);
    EXPECT_FALSE(waiting("b"));
    // Being queued is shown through the waiting state alone; the one note is still the one about
    // the lost link.
    EXPECT_EQ(notes("b").size(), 1u);
}

TEST_F(Arbitration, ARemoteWaitEndsCancelledOnARefusalADeadChatOrTheCallersCancellation) {
    addChat("b", "B", app);
    auto peer = std::make_shared<ScriptedAuthority>();
    onMain([&] { state().setPeerClient(peer); });

    peer->answers = {{1, DavevaLockDecisionMsg::Outcome::cancelled, nullptr}};
    Pending refused = startRemote("b", {"a.txt"});
    // A refusal is final. There is no pause before another attempt, so the answer is there without
    // moving the clock.
    ASSERT_TRUE(refused.done());
    EXPECT_EQ(**refused.outcome, cancelled);
    EXPECT_TRUE(notes("b").empty());
    // The queued report had marked the chat as waiting, and the refusal has to take that mark away
    // again.
    EXPECT_FALSE(waiting("b"));

    // Cancelled while paused between attempts, and while the authority holds the request.
    Pending paused = startRemote("b", {"a.txt"});
    ASSERT_FALSE(paused.done());
    // Emitted on the loop, because a cancellation signal is not thread-safe and has to be raised
    // where the operation runs.
    onMain([&] { paused.cancel->emit(asio::cancellation_type::terminal); });
    ASSERT_TRUE(paused.done());
    EXPECT_EQ(**paused.outcome, cancelled);
    // Nothing else holds this event, so it is never set, and the cancellation is what ends the
    // request.
    peer->answers = {{1, std::nullopt, std::make_shared<OneShotEvent>()}};
    Pending held = startRemote("b", {"a.txt"});
    ASSERT_FALSE(held.done());
    ASSERT_TRUE(waiting("b"));
    onMain([&] { held.cancel->emit(asio::cancellation_type::terminal); });
    ASSERT_TRUE(held.done());
    EXPECT_EQ(**held.outcome, cancelled);
    EXPECT_FALSE(waiting("b"));
    // The cancelled pause must take its sleeper off the clock, or a later step of the clock would
    // still find it.
    EXPECT_EQ(clock->sleeperCount(), 0u);

    // Already dead: nothing is asked.
    const std::size_t asked = peer->requests.size();
    forget("b");
    Pending dead = startRemote("b", {"a.txt"});
    ASSERT_TRUE(dead.done());
    EXPECT_EQ(**dead.outcome, cancelled);
    // The count has not moved, so the check that the chat is alive comes before the first request
    // too, not just between attempts.
    EXPECT_EQ(peer->requests.size(), asked);
}

} // namespace
} // namespace morvane
