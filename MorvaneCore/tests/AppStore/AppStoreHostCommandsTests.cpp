// The store as the arbiter of host commands, reached through the conflict coordinator the way the
// backends reach it: without an arbiter, or once the store is gone, every question is cleared.
// The queue's rules are the shipping's, tested in `Shipping/`.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>

#include "../Git/GitTestSupport.h"
#include "../Session/ScriptedBackend.h"
#include "AppStoreTestSupport.h"
#include "MorvaneCore/AppStore/Locks/FileLocks.h"
#include "MorvaneCore/AppStore/Shipping/Shipping.h"
#include "MorvaneCore/Backends/ConflictCoordinator.h"
#include "MorvaneCore/Commands/HostCommandConflictDetector.h"

namespace morvane {
namespace {

namespace asio = boost::asio;
using namespace gittest;
using testing::AppStoreHarness;

// Sets up five chats over two projects so that commands can meet or miss each other by checkout:
// "a" and "b" share the trunk of app, "c" works in its root folder, "own" has a worktree to
// itself, and "x" is on the trunk of lib. Questions go in through the coordinator, and what came
// of them is read from the store's shipping.
class HostCommandArbiter : public GitTest {
protected:
    void SetUp() override {
        GitTest::SetUp();
        harness = std::make_unique<AppStoreHarness>();
        AppStore::Arguments arguments = AppStoreHarness::defaultArguments();
        arguments.transcriptsDir = tmp / "sessions";
        fs::create_directories(arguments.transcriptsDir);
        // The test keeps its own reference, so the coordinator can still be questioned after the
        // store is destroyed.
        coordinator = std::make_shared<ConflictCoordinator>(harness->context.get_executor());
        arguments.conflictCoordinator = coordinator;
        // The lambda holds a copy of the shared pointer, so a test that writes to *clock moves the
        // store's time, and the value stays valid as long as the store may ask for it.
        arguments.now = [clock = clock] { return Date::fromReferenceSeconds(*clock); };
        harness->rebuild(std::move(arguments));
        app = project("app", tmp / "app");
        lib = project("lib", tmp / "lib");
        harness->onMainSettled([&] {
            store().setProjectsByID({{app.id, app}, {lib.id, lib}});
            store().setProjects({app, lib});
        });
        const std::string trunk = app.resolvedTrunkPath();
        addChat("a", app, trunk);
        addChat("b", app, trunk);
        addChat("c", app, app.rootPath);
        addChat("own", app, (tmp / "app" / ".morvane" / "worktrees" / "own").string());
        addChat("x", lib, lib.resolvedTrunkPath());
        // Comes last, when the projects, controllers and rows that the chats are looked up by are
        // already in the store.
        harness->run(store().fileLocks().activateConflictArbitration());
    }
    void TearDown() override {
        // A test may have destroyed the store itself, in which case there are no controllers left
        // to shut down through it.
        if (harness->store) harness->shutdownControllers();
        // The coordinator's strand is on the harness's loop: it goes with the store, before it.
        coordinator.reset();
        harness.reset();
        GitTest::TearDown();
    }

    static Project project(const std::string& id, const fs::path& root) {
        Project p;
        p.id = ProjectID(id);
        p.name = id;
        p.rootPath = root.string();
        p.defaultBranch = GitRef("main");
        return p;
    }

    AppStore& store() { return *harness->store; }

    // Gives a chat both a controller and a summary row under the same id. The backend is idle, so
    // the chat takes no turn of its own and only the host commands of the test change anything.
    void addChat(const std::string& id, const Project& of, std::optional<std::string> worktree) {
        Session s = testing::chatRecord(id, of.id.rawValue());
        s.worktreePath = std::move(worktree);
        auto controller = harness->makeController(
            tmp / "sessions",
            {.session = s, .backend = std::make_shared<testing::IdleBackend>(), .project = of});
        harness->onMainSettled([&] {
            store().modifyControllers([&](auto& all) { all[s.id] = controller; });
            store().modifySummaries(
                [&](auto& rows) { rows.push_back(SessionSummary(s, std::vector<ApprovalRequest>{})); });
        });
    }

    // This and the helpers below wait for the coordinator's answer before they return, so
    // consecutive calls in a test are strictly ordered.
    HostCommandClearance begin(const std::string& chat, const std::string& command, bool override = false) {
        return harness->result(coordinator->beginHostCommand(SessionID(chat), command, override));
    }
    HostCommandClearance claim(const std::string& chat, const std::string& command) {
        return harness->result(coordinator->claimQueuedHostCommand(SessionID(chat), command));
    }
    void end(const std::string& chat) { harness->run(coordinator->endHostCommand(SessionID(chat))); }
    void enqueue(const std::string& chat, const std::string& command) {
        harness->run(coordinator->enqueueHostCommandWait(SessionID(chat), command));
    }
    void dequeue(const std::string& chat) {
        harness->run(coordinator->dequeueHostCommandWait(SessionID(chat)));
    }

    // Read on the main thread, where the store's state lives, and returned as a value that can be
    // compared outside it.
    std::map<SessionID, RunningHostCommand> running() {
        return harness->onMainValue([&] { return store().shipping().runningHostCommands(); });
    }
    // The ids come out in the order of the map's keys, not in the order the commands began, so
    // expectations have to be written sorted.
    std::vector<std::string> runningChats() {
        std::vector<std::string> chats;
        for (const auto& [id, command] : running())
            chats.push_back(id.rawValue());
        return chats;
    }
    std::vector<QueuedHostCommand> queue() {
        return harness->onMainValue([&] { return store().shipping().hostCommandWaitQueue(); });
    }
    // In seconds on the reference scale. It is shared with the store's `now`, which reads it
    // afresh at each call.
    std::shared_ptr<double> clock = std::make_shared<double>(1000);
    Project app;
    Project lib;
    std::unique_ptr<AppStoreHarness> harness;
    std::shared_ptr<ConflictCoordinator> coordinator;
};

using ArbitratedChats = std::vector<std::string>;
const HostCommandClearance cleared = HostCommandClearance::clear();

// Goes through two ways of having no arbiter: a coordinator that was never attached, and an
// attached one whose store has been destroyed. The first command of "a" goes through the attached
// coordinator and stays running, so the later steps have something they could wrongly disturb.
TEST_F(HostCommandArbiter, WithoutAnArbiterEveryHostCommandIsCleared) {
    EXPECT_EQ(begin("a", "make all"), cleared);
    // A coordinator nobody attached to: both questions clear, the rest do nothing.
    ConflictCoordinator bare(harness->context.get_executor());
    // The two questions have answers to compare, so they go through `result`; the calls without a
    // value go through `run`.
    auto ask = [&](auto work) { return harness->result(std::move(work)); };
    EXPECT_EQ(ask(bare.beginHostCommand(SessionID("b"), "make all", false)), cleared);
    EXPECT_EQ(ask(bare.claimQueuedHostCommand(SessionID("b"), "make all")), cleared);
    harness->run(bare.enqueueHostCommandWait(SessionID("b"), "make all"));
    // Aimed at the chat that really is running: if the bare coordinator reached the store, "a"
    // would vanish from the running chats checked below.
    harness->run(bare.endHostCommand(SessionID("a")));
    harness->run(bare.dequeueHostCommandWait(SessionID("b")));
    // Only "a" is listed: the command that the bare coordinator cleared for "b" was never
    // recorded, and its wait left the queue empty.
    EXPECT_EQ(runningChats(), (ArbitratedChats{"a"}));
    EXPECT_TRUE(queue().empty());

    // Once the store is gone, the attached coordinator falls back to the same defaults.
    harness->shutdownControllers();
    // The weak pointer proves that the harness held the last reference. Were the store still alive
    // somewhere, the answers below could come from it and not from the defaults.
    const std::weak_ptr<AppStore> gone = harness->store;
    harness->store.reset();
    ASSERT_TRUE(gone.expired());
    // "b" asks for the same command on the same trunk as "a", whose command was never ended, and
    // is cleared because nobody is left to compare them.
    EXPECT_EQ(begin("b", "make all"), cleared);
    EXPECT_EQ(claim("b", "make all"), cleared);
    // These have no result to check; it is enough that each completes without a store behind it.
    end("a");
    enqueue("b", "make all");
    dequeue("b");
}

} // namespace
} // namespace morvane
