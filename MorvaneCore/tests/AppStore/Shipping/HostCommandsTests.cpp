// The shipping built alone over the locks and the chats below it, as the arbiter of host commands
// the store hands the conflict coordinator's questions to: chats of one project in its trunk or its
// own folder run similar commands one at a time and wait their turn first come, first served; a
// chat in a worktree of its own never takes part.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "../../Git/GitTestSupport.h"
#include "../DomainRig.h"
#include "MorvaneCore/AppStore/Shipping/Shipping.h"
#include "MorvaneCore/AppStore/State/Observation.h"
#include "MorvaneCore/Commands/HostCommandConflictDetector.h"
#include "ShippingRig.h"

namespace morvane {
namespace {

using namespace gittest;
using namespace morvane::testing;

const std::string same(HostCommandConflictDetector::sameCommandReason);
const std::string builds(HostCommandConflictDetector::bothBuildReason);

HostCommandConflict conflictWith(const std::string& chat, const std::string& command,
                                 const std::string& reason) {
    return {SessionID(chat), "Chat " + chat, command, reason};
}

class HostCommands : public GitTest {
protected:
    void SetUp() override {
        GitTest::SetUp();
        AppStoreState::Arguments arguments = DomainTestState::defaultArguments();
        arguments.transcriptsDir = tmp / "sessions";
        fs::create_directories(arguments.transcriptsDir);
        arguments.now = [clock = clock] { return Date::fromReferenceSeconds(*clock); };
        rig = std::make_unique<DomainRig>(std::move(arguments));
        registerShippingWithItsDomains(*rig);
        rig->build();
        app = project("app", tmp / "app");
        lib = project("lib", tmp / "lib");
        onMainSettled([&] {
            state().setProjectsByID({{app.id, app}, {lib.id, lib}});
            state().setProjects({app, lib});
        });
        const std::string trunk = app.resolvedTrunkPath();
        addChat("a", app, trunk);
        addChat("b", app, trunk);
        addChat("c", app, app.rootPath);
        addChat("own", app, (tmp / "app" / ".morvane" / "worktrees" / "own").string());
        addChat("x", lib, lib.resolvedTrunkPath());
    }
    void TearDown() override {
        shutDownControllers(*rig);
        rig.reset();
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

    AppStoreState& state() { return rig->state(); }
    Shipping& shipping() { return rig->get<Shipping>(); }
    void onMainSettled(const std::function<void()>& step) {
        boost::asio::post(rig->loop.context, step);
        rig->loop.settle();
    }

    void addChat(const std::string& id, const Project& of, std::optional<std::string> worktree) {
        Session s = testing::chatRecord(id, of.id.rawValue());
        s.worktreePath = std::move(worktree);
        installIdleChat(*rig, tmp / "sessions", s, of, true);
    }

    HostCommandClearance begin(const std::string& chat, const std::string& command, bool override = false) {
        return rig->loop.result(shipping().beginHostCommand(SessionID(chat), command, override));
    }
    HostCommandClearance claim(const std::string& chat, const std::string& command) {
        return rig->loop.result(shipping().claimQueuedHostCommand(SessionID(chat), command));
    }
    void end(const std::string& chat) { rig->loop.run(shipping().endHostCommand(SessionID(chat))); }
    void enqueue(const std::string& chat, const std::string& command) {
        rig->loop.run(shipping().enqueueHostCommandWait(SessionID(chat), command));
    }
    void dequeue(const std::string& chat) {
        rig->loop.run(shipping().dequeueHostCommandWait(SessionID(chat)));
    }

    std::map<SessionID, RunningHostCommand> running() {
        return rig->loop.onMainValue([&] { return shipping().runningHostCommands(); });
    }
    std::vector<std::string> runningChats() {
        std::vector<std::string> chats;
        for (const auto& [id, command] : running())
            chats.push_back(id.rawValue());
        return chats;
    }
    std::vector<QueuedHostCommand> queue() {
        return rig->loop.onMainValue([&] { return shipping().hostCommandWaitQueue(); });
    }
    std::vector<std::string> queuedChats() {
        std::vector<std::string> chats;
        for (const QueuedHostCommand& entry : queue())
            chats.push_back(entry.sessionID.rawValue());
        return chats;
    }
    void archive(const std::string& chat) {
        onMainSettled([&] {
            state().modifySummaries([&](auto& rows) {
                for (SessionSummary& row : rows)
                    if (row.id == SessionID(chat)) row.archived = true;
            });
        });
    }

    std::shared_ptr<double> clock = std::make_shared<double>(1000);
    Project app;
    Project lib;
    std::unique_ptr<DomainRig> rig;
};

using ChatNames = std::vector<std::string>;
const HostCommandClearance clear = HostCommandClearance::clear();

TEST_F(HostCommands, ChatsOfTheTrunkOrTheProjectFolderTakePartAndOwnWorktreesDoNot) {
    *clock = 1234;
    EXPECT_EQ(begin("a", "  mytool check\n"), clear);
    EXPECT_EQ(running().at(SessionID("a")),
              (RunningHostCommand{SessionID("a"), app.id, "Chat a", "mytool check",
                                  Date::fromReferenceSeconds(1234)}));
    // A chat in the project's own folder collides with one in the trunk.
    EXPECT_EQ(begin("c", "MYTOOL  check"),
              HostCommandClearance::conflict({conflictWith("a", "mytool check", same)}));
    // A chat in a worktree of its own runs at once, unregistered, and blocks nobody.
    EXPECT_EQ(begin("own", "mytool check"), clear);
    EXPECT_EQ(begin("own", "make"), clear);
    EXPECT_EQ(runningChats(), (ChatNames{"a"}));
    EXPECT_EQ(begin("b", "make all"), clear);
    // Another project's chat runs the same command.
    EXPECT_EQ(begin("x", "mytool check"), clear);
    EXPECT_EQ(runningChats(), (ChatNames{"a", "b", "x"}));

    // Blank commands and unknown chats are cleared without being registered.
    EXPECT_EQ(begin("c", " \n\t\r\n "), clear);
    EXPECT_EQ(begin("nobody", "mytool check"), clear);
    EXPECT_EQ(runningChats(), (ChatNames{"a", "b", "x"}));

    // A chat without a worktree path is registered too.
    Session loose = testing::chatRecord("loose", "app");
    onMainSettled([&] {
        state().modifySummaries(
            [&](auto& rows) { rows.push_back(SessionSummary(loose, std::vector<ApprovalRequest>{})); });
    });
    EXPECT_EQ(begin("loose", "uname -a"), clear);
    EXPECT_TRUE(running().contains(SessionID("loose")));
}

TEST_F(HostCommands, OverrideRegistersBesideASimilarCommandAndBeginReplacesTheChatsOwn) {
    EXPECT_EQ(begin("a", "make all"), clear);
    EXPECT_EQ(begin("b", "cargo build"),
              HostCommandClearance::conflict({conflictWith("a", "make all", builds)}));
    EXPECT_EQ(runningChats(), (ChatNames{"a"}));
    EXPECT_EQ(begin("b", "cargo build", true), clear);
    EXPECT_EQ(runningChats(), (ChatNames{"a", "b"}));
    EXPECT_EQ(begin("c", "swift build"),
              HostCommandClearance::conflict(
                  {conflictWith("a", "make all", builds), conflictWith("b", "cargo build", builds)}));

    // A chat never conflicts with its own running command; a second begin replaces it.
    end("b");
    EXPECT_EQ(begin("a", "make all"), clear);
    EXPECT_EQ(begin("a", "uname -a"), clear);
    EXPECT_EQ(running().at(SessionID("a")).command, "uname -a");
    EXPECT_EQ(begin("b", "make all"), clear);
    end("a");
    end("a"); // nothing left to end
    EXPECT_EQ(runningChats(), (ChatNames{"b"}));
}

TEST_F(HostCommands, WaitersAreClearedFirstComeFirstServed) {
    EXPECT_EQ(begin("c", "make all"), clear);
    const HostCommandClearance heldByC =
        HostCommandClearance::conflict({conflictWith("c", "make all", same)});
    enqueue("a", "make all");
    enqueue("b", "make all");
    EXPECT_EQ(claim("a", "make all"), heldByC);
    EXPECT_EQ(claim("b", "make all"), heldByC);
    EXPECT_EQ(queuedChats(), (ChatNames{"a", "b"}));

    end("c");
    // B waits behind A, who is not running yet: a conflict that names nobody.
    EXPECT_EQ(claim("b", "make all"), HostCommandClearance::conflict({}));
    EXPECT_EQ(claim("a", "make all"), clear);
    EXPECT_EQ(queuedChats(), (ChatNames{"b"}));
    EXPECT_EQ(runningChats(), (ChatNames{"a"}));
    EXPECT_EQ(claim("b", "make all"), HostCommandClearance::conflict({conflictWith("a", "make all", same)}));
    // Begin consults only what runs: once A is done, a newcomer goes ahead of the waiter.
    end("a");
    EXPECT_EQ(begin("c", "make all"), clear);
    EXPECT_EQ(claim("b", "make all"), HostCommandClearance::conflict({conflictWith("c", "make all", same)}));
}

TEST_F(HostCommands, OnlySimilarWaitersOfTheProjectHoldAClaimBack) {
    enqueue("x", "make all"); // another project
    enqueue("a", "uname -a"); // dissimilar
    enqueue("c", "make all");
    EXPECT_EQ(claim("b", "MAKE all"), HostCommandClearance::conflict({}));
    // A chat that never enqueued was appended at the end before it was judged.
    EXPECT_EQ(queuedChats(), (ChatNames{"x", "a", "c", "b"}));
    EXPECT_EQ(claim("c", "make all"), clear);
    EXPECT_EQ(claim("a", "uname -a"), clear);
    EXPECT_EQ(claim("x", "make all"), clear);
    EXPECT_EQ(queuedChats(), (ChatNames{"b"}));
    EXPECT_EQ(runningChats(), (ChatNames{"a", "c", "x"}));
}

TEST_F(HostCommands, EnqueueKeepsTheFirstEntryAndBlankOrUnknownClaimsLeaveTheQueue) {
    *clock = 2000;
    enqueue("a", " make all ");
    *clock = 3000;
    enqueue("a", "uname -a");
    enqueue("a", "   ");       // blank: nothing
    enqueue("nobody", "make"); // unknown: nothing
    EXPECT_EQ(queue(), (std::vector<QueuedHostCommand>{
                           {SessionID("a"), app.id, "make all", Date::fromReferenceSeconds(2000)}}));

    // A blank claim takes the chat out of the queue and is cleared, registering nothing.
    enqueue("b", "make all");
    EXPECT_EQ(claim("a", " \n "), clear);
    EXPECT_EQ(queuedChats(), (ChatNames{"b"}));
    EXPECT_TRUE(running().empty());
    dequeue("b");
    dequeue("b");
    EXPECT_TRUE(queue().empty());
    EXPECT_EQ(claim("nobody", "make"), clear);
    EXPECT_TRUE(queue().empty());
    EXPECT_TRUE(running().empty());
}

TEST_F(HostCommands, AnArchivedChatsSlotAndPlaceAreFreedAtTheNextBeginOrClaim) {
    EXPECT_EQ(begin("a", "make all"), clear);
    enqueue("b", "make all");
    archive("a");
    // Nothing is pruned by the operations that do not judge.
    end("c");
    EXPECT_EQ(runningChats(), (ChatNames{"a"}));
    EXPECT_EQ(claim("b", "make all"), clear);
    EXPECT_EQ(runningChats(), (ChatNames{"b"}));

    enqueue("c", "uname -a");
    archive("c");
    EXPECT_EQ(begin("x", "ls"), clear); // another project's chat prunes as well
    EXPECT_TRUE(queue().empty());
}

TEST_F(HostCommands, AViewOfTheRegisterRedrawsAsChatsBeginAndEnd) {
    std::vector<std::vector<std::string>> drawn;
    std::unique_ptr<TrackedReader> view;
    onMainSettled([&] {
        view = std::make_unique<TrackedReader>(state().mainExecutor(), [&] {
            std::vector<std::string> chats;
            for (const auto& [id, command] : shipping().runningHostCommands())
                chats.push_back(id.rawValue());
            drawn.push_back(std::move(chats));
        });
    });
    ASSERT_EQ(drawn, (std::vector<std::vector<std::string>>{{}}));
    EXPECT_EQ(begin("a", "make"), clear);
    EXPECT_EQ(drawn.back(), (ChatNames{"a"})) << "the view did not redraw the chat that began";
    const std::size_t draws = drawn.size();
    archive("c");
    EXPECT_EQ(drawn.size(), draws) << "a row's change redrew a view that reads only the register";
    end("a");
    EXPECT_EQ(drawn.back(), ChatNames{}) << "the view did not redraw the chat that ended";
    onMainSettled([&] { view.reset(); });
}

} // namespace
} // namespace morvane
