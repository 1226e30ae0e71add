// Chats of Morvane Control projects from the agent's first edit to their squash on the target
// branch, start to finish on real parts (see ShipScenarioFixture.h): edits of one file wait for
// each other and re-ground on what landed, other files and other targets go ahead at once, and
// a conflict with the user's work or a failing commit hook ends as the chat and the banner say.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "MorvaneCore/AppStore/Locks/FileLocks.h"
#include "MorvaneProtocol/JSONCoding.h"
#include "ShipScenarioFixture.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using namespace morvane::testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class ShipScenarioOnTheCLI : public ShipScenarioTest {
protected:
    ShipScenarioOnTheCLI() : ShipScenarioTest("morvane-ship-scenario") {}
};

TEST_F(ShipScenarioOnTheCLI, AControlChatWritesInItsOwnWorktreeThroughThePermissionPrompt) {
    const ControlProject parser = controlProject("parser", {{"README", "hello\n"}, {"shared.txt", "base\n"}});
    startAsTheApp();
    ScenarioChat a;
    ASSERT_NO_FATAL_FAILURE(newChat(parser.project, "A", a));

    standIn.script(writes("toolu_a1", a.worktree / "shared.txt", "from A\n"));
    standIn.script(StandInTurn::text("A wrote shared.txt."));
    send(a, "Write shared.txt");
    runBounded(io, a.controller->join(), std::chrono::seconds(90));
    waitUntil([&] {
        const auto r = row(*store, a.id);
        return r && r->status == SessionStatus::awaitingInput && r->disposition == TurnDisposition::completed;
    });

    EXPECT_EQ(gittest::readFile(a.worktree / "shared.txt"), "from A\n");
    const std::vector<StandInRequest> requests = standIn.messageRequests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[1].body.find("toolu_a1"), std::string::npos) << "the Write's result went back";
    EXPECT_EQ(requests[1].body.find("\"is_error\":true"), std::string::npos) << requests[1].body;
    onMain([&] { EXPECT_FALSE(store->lastError()) << *store->lastError(); });
    // Its ship ends before the chat is stopped, so that no note of it comes after.
    ASSERT_NO_FATAL_FAILURE(awaitFinalShip(a));
    EXPECT_TRUE(shipStatus(a)->is<ShipStatus::Merged>()) << toJSONText(*shipStatus(a));
    // Read only once the ship is over: while it squashes into main the root holds it staged.
    EXPECT_EQ(git(parser.root, {"status", "--porcelain"}), "") << "the user's checkout is left clean";
}

// A and B both write shared.txt: B waits for A's lock, is granted once A's squash landed, with
// main merged into its worktree, and re-issues its edit over A's. C writes another file and D
// ships to another branch, both at once. main gets one squash per chat, in the order the queue
// accepted them.
TEST_F(ShipScenarioOnTheCLI, FourChatsShipOneSquashEachAndTheOneThatSharesAFileWaitsForTheFirst) {
    const ControlProject parser = controlProject(
        "parser", {{"README", "hello\n"}, {"shared.txt", "base\n"}, {"other.txt", "base\n"}}, {"release"});
    startAsTheApp();
    ScenarioChat a, b, c, d;
    ASSERT_NO_FATAL_FAILURE(newChat(parser.project, "A", a));
    ASSERT_NO_FATAL_FAILURE(newChat(parser.project, "B", b));
    ASSERT_NO_FATAL_FAILURE(newChat(parser.project, "C", c));
    ASSERT_NO_FATAL_FAILURE(newChat(parser.project, "D", d, "release"));

    // A's prompt carries no marker, so its turns come from the main script, where the turn after
    // its Write is held: A keeps working, and holding shared.txt, until the test lets it go.
    standIn.script(writes("toolu_a1", a.worktree / "shared.txt", "from A\n"));
    const std::uint64_t aFinishes = standIn.scriptHeld(StandInTurn::text("A wrote shared.txt."));
    standIn.scriptFor("[chat B]", writes("toolu_b1", b.worktree / "shared.txt", "from B\n"));
    standIn.scriptFor("[chat B]", writes("toolu_b2", b.worktree / "shared.txt", "from A\nfrom B\n"));
    standIn.scriptFor("[chat B]", StandInTurn::text("B wrote shared.txt."));
    standIn.scriptFor("[chat C]", writes("toolu_c1", c.worktree / "other.txt", "from C\n"));
    standIn.scriptFor("[chat C]", StandInTurn::text("C wrote other.txt."));
    standIn.scriptFor("[chat D]", writes("toolu_d1", d.worktree / "release-notes.txt", "from D\n"));
    standIn.scriptFor("[chat D]", StandInTurn::text("D wrote the release notes."));

    send(a, "Write shared.txt");
    ASSERT_TRUE(eventually([&] { return standIn.waitingAt(aFinishes); }));
    EXPECT_EQ(gittest::readFile(a.worktree / "shared.txt"), "from A\n");
    EXPECT_THAT(heldPaths(a), ElementsAre("shared.txt"));

    // --- B asks for shared.txt while A holds it.
    send(b, "[chat B] Write shared.txt");
    ASSERT_NO_FATAL_FAILURE(waitUntil([&] { return store->fileLocks().lockWaits().contains(b.id); }));
    onMain([&] {
        const auto& wait = store->fileLocks().lockWaits().at(b.id);
        EXPECT_THAT(wait.files, ElementsAre("shared.txt"));
        ASSERT_EQ(wait.holders.size(), 1u);
        EXPECT_EQ(wait.holders[0].sessionID, a.id);
        EXPECT_EQ(wait.holders[0].title, "A");
        EXPECT_TRUE(store->fileLocks().sessionsWaitingForAccess().contains(b.id));
    });
    const std::optional<NoteEvent> waiting =
        awaitNote(b, "Waiting for access to shared.txt — held by “A”. Resumes automatically when that work "
                     "lands; the Control panel's File Locks section can release it manually.");
    ASSERT_TRUE(waiting);
    EXPECT_EQ(waiting->icon, "hourglass");
    EXPECT_FALSE(waiting->lockEvent);
    EXPECT_EQ(gittest::readFile(b.worktree / "shared.txt"), "base\n") << "B's Write waits";

    // --- C's file and D's branch go ahead at once, while B still waits.
    send(c, "[chat C] Write other.txt");
    send(d, "[chat D] Write the release notes");
    ASSERT_NO_FATAL_FAILURE(awaitFinalShip(c));
    ASSERT_NO_FATAL_FAILURE(awaitFinalShip(d));
    EXPECT_TRUE(shipStatus(c)->is<ShipStatus::Merged>()) << toJSONText(*shipStatus(c));
    EXPECT_TRUE(shipStatus(d)->is<ShipStatus::Merged>()) << toJSONText(*shipStatus(d));
    onMain(
        [&] { EXPECT_TRUE(store->fileLocks().lockWaits().contains(b.id)) << "B waits as long as A works"; });

    // --- A's turn ends: it ships and gives its lock back; B is granted over A's work.
    standIn.release(aFinishes);
    ASSERT_NO_FATAL_FAILURE(awaitFinalShip(a));
    ASSERT_TRUE(shipStatus(a)->is<ShipStatus::Merged>()) << toJSONText(*shipStatus(a));
    const std::string aCommit = shipStatus(a)->payloadIf<ShipStatus::Merged>()->commit;
    EXPECT_TRUE(eventually([&] { return heldPaths(a).empty(); })) << "A's locks go with its merge";
    ASSERT_NO_FATAL_FAILURE(awaitFinalShip(b));
    ASSERT_TRUE(shipStatus(b)->is<ShipStatus::Merged>()) << toJSONText(*shipStatus(b));

    const std::optional<NoteEvent> regrounded =
        awaitNote(b, "Re-grounding on shared.txt: the parent advanced while acquiring the lock; the worktree "
                     "is updated — re-issue your edit.");
    ASSERT_TRUE(regrounded);
    EXPECT_EQ(regrounded->icon, "arrow.triangle.2.circlepath");
    EXPECT_TRUE(regrounded->lockEvent);
    EXPECT_EQ(
        GitRunner().run({"merge-base", "--is-ancestor", aCommit, b.branch}, parser.root.string()).status, 0)
        << "B was granted with main merged in";
    const std::vector<StandInRequest> requests = standIn.messageRequests();
    const bool toldToReissue = std::any_of(requests.begin(), requests.end(), [](const StandInRequest& r) {
        return r.body.find("toolu_b1") != std::string::npos &&
               r.body.find("Your edit was not applied. Before granting the lock, Morvane merged upstream "
                           "changes into your worktree") != std::string::npos;
    });
    EXPECT_TRUE(toldToReissue) << "B's first Write came back with the re-grounding notice";

    // --- One squash per chat on main, in acceptance order; D's on release alone.
    std::vector<SessionID> accepted;
    for (const auto& update : *shipUpdates)
        if (update.status.is<ShipStatus::Queued>() && update.sessionID != d.id)
            accepted.push_back(update.sessionID);
    ASSERT_THAT(accepted, ElementsAre(c.id, a.id, b.id));
    EXPECT_THAT(messagesOf(parser.root, "main"),
                ElementsAre("first", "Merge " + c.branch + " into main", "Merge " + a.branch + " into main",
                            "Merge " + b.branch + " into main"));
    EXPECT_THAT(messagesOf(parser.root, "release"),
                ElementsAre("first", "Merge " + d.branch + " into release"));
    EXPECT_EQ(git(parser.root, {"show", "main:shared.txt"}), "from A\nfrom B");
    EXPECT_EQ(git(parser.root, {"show", "main:other.txt"}), "from C");
    EXPECT_EQ(git(parser.root, {"show", "release:release-notes.txt"}), "from D");
    EXPECT_NE(GitRunner().run({"cat-file", "-e", "main:release-notes.txt"}, parser.root.string()).status, 0);
    EXPECT_EQ(git(parser.root, {"status", "--porcelain"}), "");

    for (const ScenarioChat* chat : {&a, &b, &c, &d}) {
        const std::vector<ShipStatus> statuses = updatesOf(*chat);
        ASSERT_EQ(statuses.size(), 3u) << chat->branch;
        EXPECT_TRUE(statuses[0].is<ShipStatus::Queued>());
        EXPECT_TRUE(statuses[1].is<ShipStatus::Merging>());
        EXPECT_TRUE(statuses[2].is<ShipStatus::Merged>());
    }
    EXPECT_EQ(updatesOf(d)[0].payloadIf<ShipStatus::Queued>()->position, 0) << "D's line is its own";

    // What A's transcript tells of its ship.
    const std::string shortCommit = aCommit.substr(0, 7);
    const std::optional<NoteEvent> committed = awaitNote(a, "Autoship: committed changes");
    const std::optional<NoteEvent> merging = awaitNote(a, "Autoship: merging into main…");
    const std::optional<NoteEvent> merged = awaitNote(a, "Autoship: merged into main · " + shortCommit);
    ASSERT_TRUE(committed && merging && merged);
    EXPECT_EQ(committed->icon, "checkmark.circle");
    EXPECT_EQ(merging->icon, "arrow.triangle.merge");
    EXPECT_EQ(merged->icon, "checkmark.seal");
    EXPECT_TRUE(merged->autoshipShipped);
}

// E and the user both change x.txt, the user with another file left uncommitted on main: E's ship
// stops on the conflict, says so in the chat and the banner, stays armed and puts the user's file
// back. Then a pre-commit hook that refuses every commit fails F's ship and turns its autoship off.
TEST_F(ShipScenarioOnTheCLI, AConflictWithTheUserKeepsAutoshipArmedAndARefusingHookTurnsItOff) {
    const ControlProject app =
        controlProject("app", {{"README", "hello\n"}, {"x.txt", "base\n"}, {"notes.txt", "notes\n"}});
    startAsTheApp();
    ScenarioChat e, f;
    ASSERT_NO_FATAL_FAILURE(newChat(app.project, "E", e));
    ASSERT_NO_FATAL_FAILURE(newChat(app.project, "F", f));

    // E's prompt carries no marker: its turn after the Write is held, so that the user changes
    // main only once E holds and has changed x.txt (an earlier change would re-ground E instead).
    standIn.script(writes("toolu_e1", e.worktree / "x.txt", "from E\n"));
    const std::uint64_t eFinishes = standIn.scriptHeld(StandInTurn::text("E changed x.txt."));
    send(e, "Change x.txt");
    ASSERT_TRUE(eventually([&] { return standIn.waitingAt(eFinishes); }));
    ASSERT_EQ(gittest::readFile(e.worktree / "x.txt"), "from E\n");

    gittest::writeFile(app.root / "x.txt", "from the user\n");
    git(app.root, {"commit", "-q", "-m", "the user's x", "--", "x.txt"});
    const std::string unsaved = "the user's unsaved notes\n";
    gittest::writeFile(app.root / "notes.txt", unsaved);
    const std::string mainBefore = git(app.root, {"rev-parse", "main"});
    standIn.release(eFinishes);
    ASSERT_NO_FATAL_FAILURE(awaitFinalShip(e));
    ASSERT_EQ(*shipStatus(e), ShipStatus::conflicted({"x.txt"})) << toJSONText(*shipStatus(e));

    const std::optional<NoteEvent> conflict =
        awaitNote(e, "Autoship: merge conflict in x.txt — branch left intact. Autoship stays armed; resolve "
                     "the conflict and it ships on the next merge.");
    ASSERT_TRUE(conflict);
    EXPECT_EQ(conflict->icon, "exclamationmark.triangle");
    ASSERT_NO_FATAL_FAILURE(waitUntil([&] { return store->lastErrorSessionID() == e.id; }));
    onMain([&] {
        EXPECT_EQ(store->lastError(), "Autoship for “E” on branch " + e.branch +
                                          " hit a merge conflict (x.txt). Branch left intact; autoship is "
                                          "still armed and needs attention.");
    });
    ASSERT_TRUE(
        eventually([&] { return runBounded(io, e.controller->snapshot()).session.autoShipConflict; }));
    EXPECT_TRUE(runBounded(io, e.controller->snapshot()).session.autoShip) << "still armed";

    EXPECT_EQ(git(app.root, {"rev-parse", "main"}), mainBefore);
    EXPECT_EQ(gittest::readFile(app.root / "x.txt"), "from the user\n");
    EXPECT_EQ(gittest::readFile(app.root / "notes.txt"), unsaved) << "the user's file is never touched";
    EXPECT_EQ(git(app.root, {"status", "--porcelain"}), "M notes.txt");
    EXPECT_EQ(git(app.root, {"stash", "list"}), "");
    for (const char* state : {"MERGE_HEAD", "SQUASH_MSG"})
        EXPECT_FALSE(fs::exists(app.root / ".git" / state)) << state;
    EXPECT_EQ(git(app.root, {"show", e.branch + ":x.txt"}), "from E") << "E's branch is intact";

    // --- A hook that refuses every commit.
    gittest::writeScript(app.root / ".git" / "hooks" / "pre-commit", "exit 1\n");
    standIn.scriptFor("[chat F]", writes("toolu_f1", f.worktree / "y.txt", "from F\n"));
    standIn.scriptFor("[chat F]", StandInTurn::text("F wrote y.txt."));
    send(f, "[chat F] Write y.txt");
    ASSERT_NO_FATAL_FAILURE(awaitFinalShip(f));
    ASSERT_TRUE(shipStatus(f)->is<ShipStatus::Failed>()) << toJSONText(*shipStatus(f));
    const std::string message = shipStatus(f)->payloadIf<ShipStatus::Failed>()->message;
    const std::optional<NoteEvent> failure =
        awaitNote(f, "Autoship: failed — " + message + ". Autoship turned off.");
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->icon, "exclamationmark.triangle");
    ASSERT_NO_FATAL_FAILURE(waitUntil([&] { return store->lastErrorSessionID() == f.id; }));
    onMain([&] {
        EXPECT_EQ(store->lastError(), "Autoship for “F” on branch " + f.branch + " failed: " + message +
                                          ". Autoship turned off for this chat.");
    });
    ASSERT_TRUE(eventually([&] { return !runBounded(io, f.controller->snapshot()).session.autoShip; }));
    EXPECT_FALSE(runBounded(io, f.controller->snapshot()).session.autoShipFailed)
        << "F is the open chat: its failure counts as seen";
    EXPECT_TRUE(runBounded(io, e.controller->snapshot()).session.autoShip) << "E stays armed";
    EXPECT_EQ(git(app.root, {"rev-parse", "main"}), mainBefore);
    EXPECT_EQ(gittest::readFile(app.root / "notes.txt"), unsaved);
}

} // namespace
} // namespace morvane
