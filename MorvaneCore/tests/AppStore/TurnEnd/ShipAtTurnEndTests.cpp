// The turn end built alone over the domains it declares, shipping a finished chat through the
// state's merge queue: a conflict with the user's work, a ship over their edit, a failed ship,
// one observer of the queue however often it is started, and the ships the last run would still
// have made, queued again at start-up. On real parts: a Control project over a real repository
// under the test's HOME, chats on real worktrees of it, real SQLite, the state's own merge queue
// and lock manager.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "../../Git/GitTestSupport.h"
#include "../AppStoreShippingTestAccess.h"
#include "../DomainRig.h"
#include "../Shipping/ShipFixture.h"
#include "MorvaneCore/AppStore/Shipping/Shipping.h"
#include "MorvaneCore/AppStore/TurnEnd/TurnEnd.h"
#include "TurnEndRig.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using namespace morvane::testing;
using TurnEndShipSteps = AppStoreShippingTestAccess;
using ::testing::ElementsAre;

// The override registers the turn end together with the domains it needs, so shipIfCompleted, the
// merge queue and the queue's observer all work on the one state that the fixture's helpers read.
class ShipAtTurnEnd : public ShipDomainTest {
protected:
    void addDomains(DomainRig& domains) override { registerTurnEndWithItsDomains(domains); }
    TurnEnd& turnEnd() { return rig->get<TurnEnd>(); }
};

TEST_F(ShipAtTurnEnd, AConflictWithTheUsersWorkKeepsAutoshipArmedAndPutsTheirFileBack) {
    activate();
    auto e = addChat("e", {.edit = [](Session& s) { s.title = "Fix x"; }});
    const Session chat = record(e);
    // The chat's change is left uncommitted in its worktree, and main gets its own x.txt only
    // after the chat's branch was made. Both sides have then changed the same file since they
    // parted, which is what makes the merge conflict.
    gittest::writeFile(fs::path(*chat.worktreePath) / "x.txt", "from E\n");
    // The user is on main: a change to x.txt committed there, and another left uncommitted.
    commitFile(root, "x.txt", "from the user\n", "user edit");
    gittest::writeFile(root / "x.txt", "the user's draft\n");
    const std::string mainBefore = head("main");
    // Running the step covers the turn end's own call. Settling the loop lets the queue and its
    // observer finish, so the status, notes and banner have to be read after it.
    rig->loop.run(TurnEndShipSteps::shipIfCompleted(turnEnd(), SessionID("e")));
    rig->loop.settle();

    EXPECT_EQ(statusIn("e"), ShipStatus::conflicted({"x.txt"}));
    EXPECT_EQ(notes(e).back(), "Autoship: merge conflict in x.txt \u2014 branch left intact. Autoship stays "
                               "armed; resolve the conflict and it ships on the next merge.");
    EXPECT_EQ(lastError(), "Autoship for \u201cFix x\u201d on branch morvane/e hit a merge conflict (x.txt). "
                           "Branch left intact; autoship is still armed and needs attention.");
    EXPECT_EQ(lastErrorSession(), SessionID("e"));
    EXPECT_TRUE(record(e).autoShip);
    // The conflict flag stands beside autoship and does not switch it off: the chat stays armed,
    // while start-up skips a chat that carries this flag, as the "stuck" chat in the last test
    // shows.
    EXPECT_TRUE(record(e).autoShipConflict);
    EXPECT_EQ(head("main"), mainBefore);
    EXPECT_EQ(gittest::readFile(root / "x.txt"), "the user's draft\n");
    // Git prints a file changed only in the working tree as a space, an M, a space and the path.
    // The single space after the M here shows that the helper trims the output and that the draft
    // is unstaged, as the user left it; a staged change would have two spaces.
    EXPECT_EQ(git(root, {"status", "--porcelain", "--", "x.txt"}), "M x.txt");
}

TEST_F(ShipAtTurnEnd, AShipOverTheUsersEditOfAFileItChangesKeepsTheirFileAndSaysSo) {
    activate();
    auto h = addChat("h", {.edit = [](Session& s) { s.title = "Fix x"; }});
    const Session chat = record(h);
    gittest::writeFile(fs::path(*chat.worktreePath) / "x.txt", "from H\n");
    // The user, on main in the root, is editing the same file and has staged the edit.
    gittest::writeFile(root / "x.txt", "the user's draft\n");
    git(root, {"add", "x.txt"});
    rig->loop.run(TurnEndShipSteps::shipIfCompleted(turnEnd(), SessionID("h")));
    rig->loop.settle();

    ASSERT_TRUE(statusIn("h") && statusIn("h")->is<ShipStatus::Merged>());
    // The ship did land: main holds the chat's text, while the checks below show the user's file
    // on disk unchanged and no unmerged entries left in the index.
    EXPECT_EQ(git(root, {"show", "main:x.txt"}), "from H");
    EXPECT_EQ(git(root, {"symbolic-ref", "--short", "HEAD"}), "main");
    EXPECT_EQ(gittest::readFile(root / "x.txt"), "the user's draft\n");
    EXPECT_EQ(git(root, {"ls-files", "--unmerged"}), "");
    const std::string stash = git(root, {"rev-parse", "refs/stash"});
    // A stash commit keeps the index as its second parent, so ^2 reads what was staged and not
    // what lay in the working tree.
    EXPECT_EQ(git(root, {"show", stash + "^2:x.txt"}), "the user's draft") << "what was staged is kept";
    // The banner and the chat's note both end with this sentence, so it is built once, from the
    // real root path and the real stash hash.
    const std::string left = "left x.txt in " + root.string() +
                             " as they were, since they have local changes: main's new versions are in the "
                             "index, not in those files; what was staged there is kept in the stash as " +
                             stash + ".";
    EXPECT_EQ(lastError(),
              "Autoship for \u201cFix x\u201d on branch morvane/h merged into main, but " + left);
    EXPECT_EQ(lastErrorSession(), SessionID("h"));
    const std::vector<std::string> all = notes(h);
    EXPECT_NE(std::find(all.begin(), all.end(), "Autoship: merged, but " + left), all.end());
}

TEST_F(ShipAtTurnEnd, AFailedShipTurnsAutoshipOffAndTheOpenChatHasSeenIt) {
    for (const bool open : {false, true}) {
        SCOPED_TRACE(open ? "the open chat" : "another chat");
        // Each pass needs its own store and repository, because the first one leaves a failed ship
        // and autoship turned off behind.
        TearDown();
        SetUp();
        activate();
        // Linked worktrees use the hooks of the main repository, so this hook also refuses a
        // commit of the chat's uncommitted edit, and its "refused" on stderr is the text looked
        // for in the failure message.
        gittest::writeScript(root / ".git" / "hooks" / "pre-commit", "echo refused >&2\nexit 1\n");
        auto f = addChat("f", {.uncommitted = "edit\n"});
        if (open) onMain([&] { state().setOpenSessionID(SessionID("f")); });
        rig->loop.run(TurnEndShipSteps::shipIfCompleted(turnEnd(), SessionID("f")));
        rig->loop.settle();

        const std::optional<ShipStatus> status = statusIn("f");
        ASSERT_TRUE(status && status->is<ShipStatus::Failed>());
        const std::string message = std::get<ShipStatus::Failed>(status->value).payload.message;
        EXPECT_THAT(message, ::testing::HasSubstr("refused"));
        EXPECT_EQ(notes(f).back(), "Autoship: failed \u2014 " + message + ". Autoship turned off.");
        EXPECT_EQ(lastError(), "Autoship for \u201cChat f\u201d on branch morvane/f failed: " + message +
                                   ". Autoship turned off for this chat.");
        EXPECT_EQ(lastErrorSession(), SessionID("f"));
        EXPECT_FALSE(record(f).autoShip);
        // The failure mark is for a chat the user is not looking at: with the chat open it stays
        // false, with another chat it becomes true. Autoship goes off in both cases.
        EXPECT_EQ(record(f).autoShipFailed, !open);
        EXPECT_EQ(git(root, {"log", "--format=%s", "-1", "main"}), "x");
    }
}

TEST_F(ShipAtTurnEnd, ActivatingTwiceLeavesOneObserverAndEachUpdateIsHandledOnce) {
    activate();
    const std::optional<TaskHandle> first =
        onMainValue([&] { return TurnEndShipSteps::observer(shipping()); });
    activate();
    // Without this check two empty handles would compare equal below, and the test would pass with
    // no observer at all.
    ASSERT_TRUE(first);
    EXPECT_EQ(onMainValue([&] { return TurnEndShipSteps::observer(shipping()); }), first);

    auto a = addChat("a", {.committed = "work\n"});
    rig->loop.run(TurnEndShipSteps::shipIfCompleted(turnEnd(), SessionID("a")));
    rig->loop.settle();
    const std::string tip = head("main");
    // A second observer would add every note of the updates twice.
    const std::vector<std::string> all = notes(a);
    EXPECT_EQ(std::count(all.begin(), all.end(), "Autoship: merging into main\u2026"), 1);
    EXPECT_THAT(stepNotes(a), ElementsAre("Autoship: synced this chat's branch from main",
                                          "Autoship: merged into main \u00b7 " + tip.substr(0, 7)));
}

TEST_F(ShipAtTurnEnd, StartUpQueuesAgainWhatTheLastRunWouldStillHaveShipped) {
    activate();
    auto a = addChat("a", {.committed = "a\n"});
    // This chat and the next have committed work as well, so it is the pending question and the
    // conflict flag that keep them out of the queue, not a lack of anything to merge.
    addChat("asking", {.committed = "b\n",
                       .edit = [](Session& s) { s.lastTurnDisposition = TurnDisposition::awaitingInput; }});
    addChat("stuck", {.committed = "c\n", .edit = [](Session& s) { s.autoShipConflict = true; }});
    addChat("done");

    rig->loop.run(shipping().requeueCompletedShips());
    rig->loop.settle();

    EXPECT_TRUE(statusIn("a") && statusIn("a")->is<ShipStatus::Merged>());
    EXPECT_EQ(git(root, {"log", "--format=%s", "-1", "main"}), "Merge morvane/a into main");
    EXPECT_EQ(statusIn("asking"), std::nullopt);
    EXPECT_EQ(statusIn("stuck"), std::nullopt);
    EXPECT_EQ(statusIn("done"), std::nullopt);
}

} // namespace
} // namespace morvane
