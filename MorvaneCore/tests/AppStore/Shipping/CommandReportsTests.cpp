// The shipping built alone over the locks and the chats below it: the commands agents report, as
// it observes them: in a chat that works directly on its
// Control project's trunk, what a shell command left in the checkout lands on the trunk at once,
// except after git and gh (their changes are the git observers') and read-only commands; every
// recognised command joins the control panel's list with a one-line preview. Real git, a real
// trunk worktree, a Control folder under a throwaway HOME.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>

#include "../../Git/GitTestSupport.h"
#include "../DomainRig.h"
#include "MorvaneCore/AppStore/Shipping/Shipping.h"
#include "MorvaneCore/Locks/DavevaLockManager.h"
#include "ShippingRig.h"

namespace morvane {
namespace {

using namespace gittest;
using namespace morvane::testing;

// The tests report commands that are never run: each writes files into the trunk itself, passes a
// command to observeCommand, then checks the trunk's git state, the chat's notes or the listed
// events. Two chats of one project stand on either side of the rule: trunk-chat has the trunk
// checkout as its worktree, own-chat a worktree on a branch of its own. The rig has to be built
// and the project registered before a chat is added, and the controllers have to be gone before
// the rig is.
class AppStoreCommandReports : public GitTest {
protected:
    void SetUp() override {
        GitTest::SetUp();
        // The location matters: the last test moves the project's root out of this folder, and its
        // chats' commands are no longer listed.
        root = makeRepo(home / ".morvane" / "control" / "App");
        trunk = root / ".morvane" / "trunk";
        git(root, {"worktree", "add", "-q", "-b", "morvane/trunk", trunk.string()});
        own = tmp / "worktrees" / "own";
        git(root, {"worktree", "add", "-q", "-b", "chat/own", own.string()});

        AppStoreState::Arguments arguments = DomainTestState::defaultArguments();
        arguments.transcriptsDir = tmp / "sessions";
        // Done before the arguments are moved into the rig, since the path is read from them here.
        fs::create_directories(arguments.transcriptsDir);
        rig = std::make_unique<DomainRig>(std::move(arguments));
        registerShippingWithItsDomains(*rig);
        rig->build();
        project.id = ProjectID("app");
        project.name = "App";
        project.rootPath = root.string();
        project.defaultBranch = GitRef("main");
        onMainSettled([&] { rig->state().setProjectsByID({{project.id, project}}); });
        addChat("trunk-chat", trunk);
        addChat("own-chat", own);
    }
    void TearDown() override {
        shutDownControllers(*rig);
        // The chats' controllers have strands on the rig's loop: they go before it.
        chats.clear();
        rig->loop.settle();
        rig.reset();
        GitTest::TearDown();
    }

    // The worktree path is the one thing that sets the two chats apart. The controller is kept so
    // that notes() can read its transcript later.
    void addChat(const std::string& id, const fs::path& worktree) {
        Session s = testing::chatRecord(id, project.id.rawValue());
        s.worktreePath = worktree.string();
        chats[id] = installIdleChat(*rig, tmp / "sessions", s, project);
    }

    // Reports one command and drives the loop until the shipping has dealt with it, so a test can
    // look at the checkout on its next line. A case with a command line and an empty argv makes
    // the shipping judge the raw string.
    void report(const std::string& chat, std::vector<std::string> argv,
                std::optional<std::string> commandLine = std::nullopt, std::string out = "") {
        MCPReportRecords::CommandReportCall call;
        call.argv = std::move(argv);
        call.commandLine = std::move(commandLine);
        call.stdout = std::move(out);
        call.source = MCPReportRecords::CommandReportCall::Source::tracer;
        rig->loop.run(shipping().observeCommand(SessionID(chat), std::move(call)));
    }

    // Texts of the chat's notes in transcript order, so back() is the latest. A chat that was
    // never added makes at() throw.
    std::vector<std::string> notes(const std::string& chat) {
        std::vector<std::string> out;
        for (const auto& event : rig->loop.result(chats.at(chat)->transcriptSoFar()))
            if (const auto* note = event.kind.payloadIf<kind::Note>()) out.push_back(note->text);
        return out;
    }
    Shipping& shipping() { return rig->get<Shipping>(); }
    // Runs the step on the loop, where the state is read and changed, and returns once the work it
    // set off has settled.
    void onMainSettled(const std::function<void()>& step) {
        boost::asio::post(rig->loop.context, step);
        rig->loop.settle();
    }
    int commits(const fs::path& dir) { return std::stoi(git(dir, {"rev-list", "--count", "HEAD"})); }

    fs::path root, trunk, own;
    Project project;
    std::unique_ptr<DomainRig> rig;
    std::map<std::string, std::shared_ptr<SessionController>> chats;
};

TEST_F(AppStoreCommandReports, OnlyNonVersionControlCommandsThatMayWriteCaptureTheTrunksResidue) {
    struct Case {
        std::string name;
        std::string chat;
        std::vector<std::string> argv;
        std::optional<std::string> commandLine;
        bool captures;
    };
    // The order counts: files are numbered by position, so the two capturing cases, sixth and
    // seventh, leave the residue-6.txt and residue-7.txt expected at the end. Moving or inserting
    // a case changes those names.
    const std::vector<Case> cases = {
        {"git", "trunk-chat", {"git", "add", "-A"}, std::nullopt, false},
        {"gh by its path", "trunk-chat", {"/usr/local/bin/gh", "pr", "create"}, std::nullopt, false},
        {"git on a command line", "trunk-chat", {}, "  git commit -am wip", false},
        {"git by its path", "trunk-chat", {"/usr/bin/git", "status"}, std::nullopt, false},
        {"read-only", "trunk-chat", {"cat", "README"}, std::nullopt, false},
        {"mutating", "trunk-chat", {"touch", "x"}, std::nullopt, true},
        {"unrecognised", "trunk-chat", {"make-thing"}, std::nullopt, true},
        {"a chat with its own worktree", "own-chat", {"touch", "x"}, std::nullopt, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = "residue-" + std::to_string(++n) + ".txt";
        // The file goes into the trunk in every case, even for own-chat, so only the reported
        // command and chat decide whether it is committed.
        writeFile(trunk / file, c.name + "\n");
        // Counted anew for each case, because earlier captures have already added commits to the
        // same trunk.
        const int before = commits(trunk);
        report(c.chat, c.argv, c.commandLine);
        if (c.captures) {
            EXPECT_EQ(commits(trunk), before + 1);
            EXPECT_EQ(git(trunk, {"log", "-1", "--format=%s"}), "skerrow: captured shell edit");
            EXPECT_EQ(git(trunk, {"status", "--porcelain"}), "");
            ASSERT_FALSE(notes(c.chat).empty());
            EXPECT_EQ(notes(c.chat).back(), "skerrow: captured untracked shell edit: " + file);
        } else {
            EXPECT_EQ(commits(trunk), before);
            // Still untracked, so the report did not even stage it.
            EXPECT_EQ(git(trunk, {"status", "--porcelain"}), "?? " + file);
            // Left for the next capture, like any residue.
            fs::remove(trunk / file);
        }
    }
    onMainSettled([&] {
        EXPECT_EQ(shipping().skerrowPendingByID(), (std::map<ProjectID, bool>{{project.id, true}}));
        // The set gathers the paths of both captures, while a chat that captured nothing has no
        // entry at all.
        EXPECT_EQ(shipping().skerrowTurnLanded().at(SessionID("trunk-chat")),
                  (std::set<std::string>{"residue-6.txt", "residue-7.txt"}));
        EXPECT_FALSE(shipping().skerrowTurnLanded().contains(SessionID("own-chat")));
    });
    EXPECT_TRUE(notes("own-chat").empty());
}

TEST_F(AppStoreCommandReports, ACaptureLeavesLockedPathsAndNamesThreePathsAndACount) {
    std::shared_ptr<DavevaLockManager> locks =
        rig->loop.onMainValue([&] { return rig->state().lockManager(); });
    // The lock belongs to the very chat that reports the command: a locked path stays out of the
    // capture even when its holder is the one reporting.
    rig->loop.result(locks->acquire(SessionID("trunk-chat"), LockDomain{"main"}, {"held.txt"}));
    for (const char* file : {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt", "held.txt"})
        writeFile(trunk / file, "x\n");
    // The command names only a.txt, yet every unlocked file left in the trunk is taken with it.
    report("trunk-chat", {"touch", "a.txt"});
    EXPECT_EQ(git(trunk, {"status", "--porcelain"}), "?? held.txt");
    // Five files are captured: three are named and 5 - 3 = 2 are counted.
    EXPECT_EQ(notes("trunk-chat").back(),
              "skerrow: captured untracked shell edit: a.txt, b.txt, c.txt +2 more");
}

TEST_F(AppStoreCommandReports, RecognisedCommandsJoinTheListNewestFirstWithAOneLinePreview) {
    // The preview skips the blank lines at the start, takes the first line with text and trims it.
    // The chat has its own worktree, so listing does not depend on working in the trunk.
    report("own-chat", {"cat", "README"}, std::nullopt, "\n \t\n  hello there \nsecond line\n");
    report("own-chat", {"ls"}, std::nullopt, std::string(121, 'l'));
    report("own-chat", {"make-thing"}); // not recognised: not listed
    const auto events = rig->loop.onMainValue([&] { return shipping().commandInterceptorEvents(); });
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].command, "ls");
    // 121 characters are cut to 119 plus an ellipsis, 120 in all; the three escaped bytes are that
    // single character in UTF-8.
    EXPECT_EQ(events[0].outputPreview, std::string(119, 'l') + "\xE2\x80\xA6");
    EXPECT_EQ(events[1].command, "cat");
    EXPECT_EQ(events[1].outputPreview, "hello there");
    EXPECT_EQ(events[1].sessionTitle, "Chat own-chat");
    EXPECT_EQ(events[1].source, CommandInterceptorEvent::Source::tracer);

    // Chats of projects outside the Control folder are not watched at all.
    Project elsewhere = project;
    // The id stays the same, so the chats still belong to the project and only its folder differs.
    elsewhere.rootPath = (tmp / "elsewhere").string();
    onMainSettled([&] { rig->state().setProjectsByID({{project.id, elsewhere}}); });
    report("own-chat", {"cat", "README"});
    // The same command from the same chat was listed above; the count staying at 2 is therefore
    // due to the folder.
    EXPECT_EQ(rig->loop.onMainValue([&] { return shipping().commandInterceptorEvents().size(); }), 2u);
}

} // namespace
} // namespace morvane
