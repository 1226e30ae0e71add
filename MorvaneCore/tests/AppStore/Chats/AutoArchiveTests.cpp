// The housekeeping timer, with the chats built alone over the locks and remote access: idle
// finished chats archived, and the worktrees of chats archived long ago reclaimed with their work
// kept on their branch, over real SQLite and real git.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "../../Git/GitTestSupport.h"
#include "../ChatRecord.h"
#include "ChatsOpsRig.h"
#include "MorvaneCore/AppStore/Chats/Chats.h"
#include "MorvaneCore/AppStore/State/Observation.h"
#include "MorvaneCore/Git/GitWorktreeManager.h"
#include "MorvaneCore/Locks/DavevaLockManager.h"
#include "MorvaneCore/Store/SQLite.h"
#include "MorvaneCore/Store/SessionTransferLock.h"
#include "Support/ManualClock.h"

namespace morvane::testing {
namespace {

namespace fs = std::filesystem;

// Drives two housekeeping passes of Chats over chats of chosen ages, then compares the list's
// rows, the stored sessions, the locks and the worktree folders with what should have changed.
// AutoArchivePass runs sweepAutoArchive, by hand or through its timer, and ArchivedWorktreePass
// runs sweepArchivedWorktrees on worktrees cut by git. Ages are seconds counted back from the
// rig's clock and are weighed against an interval installed on the state, so a test sets that
// interval before the pass that should act. State is read and written on the rig's main loop,
// while the passes themselves are coroutines run to their end.
constexpr double archiveDay = 86400;

class AutoArchivePass : public ::testing::Test {
protected:
    // A chat of this computer whose row was last updated `idle` seconds before the state's clock.
    std::shared_ptr<SessionController> chat(const std::string& id, SessionStatus status,
                                            std::optional<TurnDisposition> disposition, double idle,
                                            bool favorite = false, const std::string& project = "project-1") {
        Session s = chatRecord(id, project);
        s.status = status;
        s.lastTurnDisposition = disposition;
        s.favorite = favorite;
        // The age is counted from the rig's clock, not real time, so a chat made with idle 86401
        // sits exactly one second past a cutoff of one day however long the test takes.
        s.updatedAt = Date::fromReferenceSeconds(rig.clockSeconds - idle);
        return rig.addChat(s);
    }
    // Reads the list's row and not the stored session, so a test that cares about both must check
    // the database too. The chat must have been added first, because the row is dereferenced
    // unchecked.
    bool archived(const std::string& id) { return rig.row(SessionID(id))->archived; }
    // Returns void because a fatal ASSERT needs it. A refused lock ends this helper alone and
    // marks the test failed; the calling test still runs on.
    void hold(const std::string& id, std::vector<std::string> paths) {
        std::shared_ptr<DavevaLockManager> locks = rig.onMainValue([&] { return rig.state().lockManager(); });
        const AcquireOutcome outcome = rig.result(locks->acquire(SessionID(id), LockDomain{"main"}, paths));
        ASSERT_EQ(outcome.kind, AcquireOutcome::Kind::granted) << id;
    }
    std::vector<std::string> held(const std::string& id) {
        std::shared_ptr<DavevaLockManager> locks = rig.onMainValue([&] { return rig.state().lockManager(); });
        return rig.result(locks->heldPaths(SessionID(id)));
    }

    ChatsOpsRig rig;
};

TEST_F(AutoArchivePass, ArchivesOnlyFinishedChatsIdlePastTheIntervalAndFreesIdleFavourites) {
    // The fields are filled by designated initializers, which C++ requires in declaration order,
    // so a new field has to go where the rows below can still name it in sequence.
    struct Case {
        std::string id;
        SessionStatus status;
        std::optional<TurnDisposition> disposition;
        double idle;
        bool favorite = false;
        std::string project = "project-1";
        // What the second pass should do. It defaults to false, so a row that leaves it out states
        // that the chat must stay.
        bool archived = false;
    };
    // The first three rows fix the cutoff: 86401 and 86400 seconds go, 82800 stays, so the limit
    // itself counts as past. The other rows are idle for 172800 seconds, which rules age out as
    // the reason a chat stays: what keeps it is its status, a disposition other than completed,
    // being open, being a scratch chat or being a favourite.
    const std::vector<Case> cases{
        {.id = "stale", .status = SessionStatus::finished, .idle = archiveDay + 1, .archived = true},
        {.id = "at-cutoff", .status = SessionStatus::finished, .idle = archiveDay, .archived = true},
        {.id = "fresh", .status = SessionStatus::finished, .idle = 23 * 3600},
        {.id = "done-waiting",
         .status = SessionStatus::awaitingInput,
         .disposition = TurnDisposition::completed,
         .idle = 2 * archiveDay,
         .archived = true},
        {.id = "asks",
         .status = SessionStatus::awaitingInput,
         .disposition = TurnDisposition::awaitingInput,
         .idle = 2 * archiveDay},
        {.id = "background",
         .status = SessionStatus::awaitingInput,
         .disposition = TurnDisposition::waitingBackground,
         .idle = 2 * archiveDay},
        {.id = "undecided", .status = SessionStatus::awaitingInput, .idle = 2 * archiveDay},
        {.id = "interrupted", .status = SessionStatus::interrupted, .idle = 2 * archiveDay},
        {.id = "open", .status = SessionStatus::finished, .idle = 2 * archiveDay},
        {.id = "scratch",
         .status = SessionStatus::finished,
         .idle = 2 * archiveDay,
         .project = "morvane.ephemeral"},
        {.id = "favourite", .status = SessionStatus::finished, .idle = 2 * archiveDay, .favorite = true},
    };
    for (const Case& c : cases)
        chat(c.id, c.status, c.disposition, c.idle, c.favorite, c.project);
    // The chat "open" is finished and long idle, just like ones that are archived; being the open
    // chat is the one thing that spares it.
    rig.onMain([&] { rig.state().setOpenSessionID(SessionID("open")); });
    hold("favourite", {"a.txt", "b.txt"});

    // The policy "never" installs no interval: nothing goes.
    rig.run(rig.chats().sweepAutoArchive());
    for (const Case& c : cases)
        EXPECT_FALSE(archived(c.id)) << c.id;
    // Freeing a favourite's locks hangs on the interval as well, so a pass without one must leave
    // both paths held.
    EXPECT_EQ(held("favourite").size(), 2u);

    // Neither the clock nor the chats change between the two passes, so any difference in the
    // outcome comes from this interval.
    rig.onMain([&] { rig.state().setAutoArchiveIdleInterval(archiveDay); });
    rig.run(rig.chats().sweepAutoArchive());
    for (const Case& c : cases)
        EXPECT_EQ(archived(c.id), c.archived) << c.id;
    EXPECT_TRUE(held("favourite").empty()) << "an idle favourite stays, without its locks";
    EXPECT_EQ(rig.onMainValue([&] { return rig.state().openSessionID(); }), SessionID("open"));
    // The controller's own record is checked besides the row; otherwise a pass that updated the
    // list alone would go unnoticed.
    EXPECT_TRUE(rig.record(rig.onMainValue([&] { return rig.state().controllers().at(SessionID("stale")); }))
                    .archived);
}

// The user's change lands on the loop, to run at the sweep's first wait.
boost::asio::awaitable<void> sweepWhileTheUserWrites(Chats& chats, std::function<void()> write) {
    // A posted handler never runs inside the call to post, so the write stays queued while the
    // sweep begins. With dispatch it could run at once, before the sweep had looked at any chat.
    // The function is moved into the queue, which then owns it.
    boost::asio::post(co_await boost::asio::this_coro::executor, std::move(write));
    co_await chats.sweepAutoArchive();
}

// At the start of the pass both plain chats qualify, but one of them is running by the time the
// rows change. The pass therefore has to test a chat again after a wait rather than trust the list
// it drew up before.
TEST_F(AutoArchivePass, AChatTakenUpAgainWhileTheSweepRunsIsLeftAlone) {
    chat("favourite", SessionStatus::finished, std::nullopt, 2 * archiveDay, true);
    chat("first", SessionStatus::finished, std::nullopt, 2 * archiveDay);
    chat("second", SessionStatus::finished, std::nullopt, 2 * archiveDay);
    // The lock gives the pass something to release, and that is the wait in which the queued write
    // gets its turn.
    hold("favourite", {"a.txt"});
    // While the favourite gives up its locks the user writes to the second, and its turn starts.
    auto write = [&] {
        // The status is all that changes here; the row's old update time is left alone, so it is
        // the running status that must save the chat.
        rig.state().modifySummaries([](std::vector<SessionSummary>& rows) {
            for (SessionSummary& row : rows)
                if (row.id == SessionID("second")) row.status = SessionStatus::running;
        });
    };
    rig.onMain([&] { rig.state().setAutoArchiveIdleInterval(archiveDay); });
    rig.run(sweepWhileTheUserWrites(rig.chats(), write));
    EXPECT_TRUE(held("favourite").empty());
    // One chat dropping out must not end the pass for the others.
    EXPECT_TRUE(archived("first"));
    EXPECT_FALSE(archived("second"));
}

// Counts every write of the rows, each of which redraws every list that shows them.
class RowWrites {
public:
    // Counting starts with construction, so the object is made after the setup whose writes should
    // not count. The callbacks keep a pointer to this object, so it must stay at one address.
    explicit RowWrites(AppStoreState& store) : store_(store) { arm(); }
    int count = 0;

private:
    // The first function reads the rows, which is what registers interest in them; the second runs
    // on a change, counts it and registers again. Without that second arm, later changes could go
    // uncounted and a pass with many writes might look like one.
    void arm() {
        token_ = withObservationTracking([this] { (void)store_.summaries(); },
                                         [this] {
                                             ++count;
                                             arm();
                                         });
    }
    AppStoreState& store_;
    // Holds the current registration. Arming again replaces it, and destroying the counter lets go
    // of it.
    ObservationToken token_;
};

// Start-up after a long time away: hundreds of chats went idle. They are put away as one change
// of the rows and one write of the database, not a change and a write each.
TEST_F(AutoArchivePass, PutsAwayHundredsOfIdleChatsInOneChangeOfTheRows) {
    constexpr int idleChats = 300;
    for (int i = 0; i < idleChats; ++i)
        chat("old-" + std::to_string(i), SessionStatus::finished, std::nullopt, 2 * archiveDay);
    // This chat and the next must stay: one is idle for a minute, the other is old but running.
    // They would expose a pass that simply archived every row.
    chat("recent", SessionStatus::finished, std::nullopt, 60);
    chat("working", SessionStatus::running, std::nullopt, 2 * archiveDay);
    // Listening begins once the chats exist, so what is counted below was sent from here on.
    rig.listen();
    rig.onMain([&] { rig.state().setAutoArchiveIdleInterval(archiveDay); });
    std::optional<RowWrites> writes;
    // The counter is built in place, on the main loop and after the interval is set, so neither a
    // move nor the setup disturbs the count.
    rig.onMain([&] { writes.emplace(rig.state()); });
    rig.run(rig.chats().sweepAutoArchive());

    EXPECT_EQ(rig.onMainValue([&] { return writes->count; }), 1);
    // Destroyed on the main loop, where it was made, instead of at the end of the test body.
    rig.onMain([&] { writes.reset(); });
    int archivedRows = 0;
    for (const Session& stored : rig.database->loadAllSessions()) {
        const bool old = stored.id.rawValue().starts_with("old-");
        EXPECT_EQ(stored.archived, old) << stored.id.rawValue();
        EXPECT_EQ(archived(stored.id.rawValue()), old) << stored.id.rawValue();
        // Exact equality works because the test does not move the rig's clock between the pass and
        // this check.
        if (old) EXPECT_EQ(stored.archivedAt, rig.clock()) << stored.id.rawValue();
        // Adds 1 for an old chat and 0 for others. The loop checks just the rows that were loaded,
        // so the total of 300 is what catches rows gone missing.
        archivedRows += old;
    }
    EXPECT_EQ(archivedRows, idleChats);
    // Every chat's controller holds what was stored, and the paired devices heard of each.
    EXPECT_TRUE(rig.record(rig.onMainValue([&] { return rig.state().controllers().at(SessionID("old-7")); }))
                    .archived);
    // Exactly 300 updates also means that the two chats left alone were not announced.
    EXPECT_EQ(updatedRows(rig.broadcasts).size(), static_cast<std::size_t>(idleChats));
    EXPECT_EQ(
        std::count_if(rig.calls.begin(), rig.calls.end(),
                      [](const std::string& call) { return call.starts_with("container teardown old-"); }),
        idleChats);
}

// A batch the database refuses is not half put away: nothing of it is archived, on disk or on
// screen, and the next pass puts all of it away.
TEST_F(AutoArchivePass, ABatchTheDatabaseRefusesIsTriedAgainWhole) {
    for (const std::string id : {"a", "b", "c"})
        chat(id, SessionStatus::finished, std::nullopt, 2 * archiveDay);
    // The write of the middle chat fails, after the first one's was made in the same transaction.
    rig.database->database()->write([](SQLiteConnection& c) {
        // SQLite's ABORT undoes the failing statement but keeps earlier changes of the same
        // transaction. The update of "a" therefore disappears only if the store rolls the whole
        // transaction back.
        c.exec("CREATE TRIGGER refuse_b BEFORE UPDATE ON session WHEN NEW.id = 'b' "
               "BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
    });
    rig.onMain([&] { rig.state().setAutoArchiveIdleInterval(archiveDay); });
    rig.run(rig.chats().sweepAutoArchive());
    for (const std::string id : {"a", "b", "c"}) {
        EXPECT_FALSE(archived(id)) << id;
        EXPECT_FALSE(rig.database->loadSession(SessionID(id))->archived) << id;
        EXPECT_FALSE(
            rig.record(rig.onMainValue([&] { return rig.state().controllers().at(SessionID(id)); })).archived)
            << id;
    }
    // Taking a sandbox down cannot be undone by a rollback, so it has to come after the write has
    // succeeded.
    EXPECT_TRUE(rig.calls.empty()) << "no sandbox of a chat left unarchived is taken down";

    rig.database->database()->write([](SQLiteConnection& c) { c.exec("DROP TRIGGER refuse_b"); });
    // Nothing but the trigger has changed, so the refused pass must have left all three chats
    // eligible.
    rig.run(rig.chats().sweepAutoArchive());
    for (const std::string id : {"a", "b", "c"}) {
        EXPECT_TRUE(archived(id)) << id;
        EXPECT_TRUE(rig.database->loadSession(SessionID(id))->archived) << id;
    }
}

TEST_F(AutoArchivePass, TheTimerStartsOncePassesAtOnceAndThenEveryMinute) {
    // Comes before the chats are added and the clock is fetched, since both must belong to the
    // rebuilt rig.
    rig.rebuildWithHandClock();
    const std::shared_ptr<ManualClock> clock = rig.handClock;
    chat("old", SessionStatus::finished, std::nullopt, 2 * archiveDay);
    chat("recent", SessionStatus::finished, std::nullopt, 0);
    // The interval is set ahead of the start because the first pass runs at once and would
    // otherwise find none.
    rig.onMain([&] {
        rig.state().setAutoArchiveIdleInterval(archiveDay);
        rig.chats().startAutoArchivePolling();
    });
    EXPECT_TRUE(archived("old")) << "the first pass runs before the first pause";
    EXPECT_FALSE(archived("recent"));
    const std::optional<TaskHandle> task = rig.onMainValue([&] { return rig.chats().autoArchiveTask(); });
    ASSERT_TRUE(task);
    // A second start must keep the running task. The same handle and a single sleeper show that no
    // second loop was begun beside the first.
    rig.onMain([&] { rig.chats().startAutoArchivePolling(); });
    EXPECT_EQ(rig.onMainValue([&] { return rig.chats().autoArchiveTask(); }), task);
    EXPECT_EQ(clock->sleeperCount(), 1u);

    // Two clocks are at work: this one ages the chats, the manual clock wakes the timer. "recent"
    // is now idle for 172800 seconds, yet nothing happens until the next pass.
    rig.clockSeconds += 2 * archiveDay;
    clock->advance(std::chrono::nanoseconds(std::chrono::seconds(59)).count());
    rig.settle();
    EXPECT_FALSE(archived("recent"));
    // 59 seconds passed without a pass; this one completes the 60 of the pause, and the timer runs
    // again.
    clock->advance(std::chrono::nanoseconds(std::chrono::seconds(1)).count());
    rig.settle();
    EXPECT_TRUE(archived("recent"));
    EXPECT_EQ(clock->sleeperCount(), 1u);
}

// Real git: worktrees cut by the worktree manager, some with work that was never committed.
class ArchivedWorktreePass : public gittest::GitTest {
protected:
    void SetUp() override {
        // The base runs first because the repository is made under its temporary folder.
        GitTest::SetUp();
        project = projectRecord("project-1", makeRepo(tmp / "repo"));
        rig.addProject(project);
        // This interval is separate from the one for idle chats, which these tests leave unset.
        rig.onMain([&] { rig.state().setArchivedWorktreeCleanupInterval(archiveDay); });
    }

    // A chat archived `ago` seconds before the state's clock, its worktree holding an
    // uncommitted file.
    Session archivedChat(const std::string& id, double ago,
                         SessionStatus status = SessionStatus::awaitingInput) {
        const Worktree worktree = manager->create(SessionID(id), project, GitRef("main"), id);
        // The file is written but never added to git, so the cleanup must pick up untracked files
        // too, not just edits to tracked ones.
        gittest::writeFile(fs::path(worktree.path) / "notes.txt", "unshipped " + id + "\n");
        Session s = chatRecord(id);
        s.status = status;
        s.worktreePath = worktree.path;
        s.branch = worktree.branch;
        s.baseSHA = worktree.baseSHA;
        s.archived = true;
        s.archivedAt = Date::fromReferenceSeconds(rig.clockSeconds - ago);
        return s;
    }
    // Adds the chat to the rig with a controller, whereas archivedChat alone returns a record that
    // nothing else knows of yet.
    std::shared_ptr<SessionController> addArchived(const std::string& id, double ago,
                                                   SessionStatus status = SessionStatus::awaitingInput) {
        return rig.addChat(archivedChat(id, ago, status), project);
    }
    bool folderThere(const Session& s) { return fs::exists(*s.worktreePath); }
    void sweep() { rig.run(rig.chats().sweepArchivedWorktrees()); }

    // Must stay above the rig: members are initialised in declaration order, and the rig is given
    // this manager.
    std::shared_ptr<GitWorktreeManager> manager = std::make_shared<GitWorktreeManager>(GitRunner());
    ChatsOpsRig rig{ChatsOpsRigOptions{.worktrees = manager}};
    Project project;
};

TEST_F(ArchivedWorktreePass, ReclaimsOnlyLongArchivedIdleChatsAndKeepsTheirWorkOnTheBranch) {
    // Archived 90000 seconds ago against a cutoff of 86400, while "recent" has 82800 and stays.
    const Session old = rig.record(addArchived("old", archiveDay + 3600));
    const Session recent = rig.record(addArchived("recent", 23 * 3600));
    const Session working = rig.record(addArchived("working", 2 * archiveDay, SessionStatus::running));
    const Session moving = rig.record(addArchived("moving", 2 * archiveDay));
    SessionTransferLock transfer;
    transfer.transferID = "t-1";
    transfer.sessionID = moving.id;
    transfer.peerDeviceID = "other-mac";
    transfer.createdAt = transfer.updatedAt = rig.clock();
    // An open transfer keeps a chat's worktree although its age and status would let it go.
    rig.database->beginTransfer(transfer);
    // Stored, but without a controller here: never visited.
    const Session stored = archivedChat("stored", 2 * archiveDay);
    rig.database->saveSession(stored);

    sweep();
    EXPECT_FALSE(folderThere(old));
    EXPECT_EQ(git(project.rootPath, {"log", "-1", "--format=%s", *old.branch}),
              "WIP (archived worktree cleanup)");
    // The expected text has no final newline here but does with readFile below: the git helper's
    // output comes back without it.
    EXPECT_EQ(git(project.rootPath, {"show", *old.branch + ":notes.txt"}), "unshipped old");
    for (const Session& kept : {recent, working, moving, stored})
        EXPECT_TRUE(folderThere(kept)) << kept.id.rawValue();
    EXPECT_EQ(gittest::readFile(fs::path(*working.worktreePath) / "notes.txt"), "unshipped working\n");

    // A folder already gone is left alone, and bringing the chat back restores its work.
    sweep();
    EXPECT_FALSE(folderThere(old));
    // The folder was removed, so the file can only come back from the commit on the branch.
    rig.run(rig.chats().setSessionArchived(old.id, false));
    EXPECT_EQ(gittest::readFile(fs::path(*old.worktreePath) / "notes.txt"), "unshipped old\n");
    EXPECT_EQ(rig.onMainValue([&] { return rig.state().lastError(); }), std::nullopt);
}

TEST_F(ArchivedWorktreePass, AWorktreeWhoseWorkCannotBeCommittedStaysUntilALaterPass) {
    const Session s = rig.record(addArchived("stuck", 2 * archiveDay));
    // Another git holds the worktree's index: the commit of its work fails.
    const fs::path lock =
        git(*s.worktreePath, {"rev-parse", "--path-format=absolute", "--git-path", "index.lock"});
    // Git refuses to write an index while its lock file exists. The path is asked of git because a
    // linked worktree keeps its index inside the main repository's git folder, not in its own.
    gittest::writeFile(lock, "");
    sweep();
    EXPECT_TRUE(folderThere(s));
    EXPECT_EQ(gittest::readFile(fs::path(*s.worktreePath) / "notes.txt"), "unshipped stuck\n");
    // A failed cleanup is not shown to the user as an error; the folder simply stays for the next
    // pass.
    EXPECT_EQ(rig.onMainValue([&] { return rig.state().lastError(); }), std::nullopt);

    fs::remove(lock);
    sweep();
    EXPECT_FALSE(folderThere(s));
    EXPECT_EQ(git(project.rootPath, {"show", *s.branch + ":notes.txt"}), "unshipped stuck");

    // Without an interval (the policy "never") nothing is reclaimed.
    const Session later = rig.record(addArchived("later", 2 * archiveDay));
    // "later" is as old as chats that were reclaimed above, so the cleared interval is what keeps
    // its folder.
    rig.onMain([&] { rig.state().setArchivedWorktreeCleanupInterval(std::nullopt); });
    sweep();
    EXPECT_TRUE(folderThere(later));
}

} // namespace
} // namespace morvane::testing
