// The start-up comparison of each project's linked worktrees with its stored chats, on real
// git: the differences are logged and nothing on disk goes.

#include <gtest/gtest.h>

#include <algorithm>

#include "../Git/GitTestSupport.h"
#include "AppStoreStartupTestSupport.h"
#include "MorvaneCore/Git/GitWorktreeManager.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Store/SQLite.h"

namespace morvane {
namespace {

using namespace gittest;
using testing::chat;
using testing::StartupRig;

// Gives each test a real repository, a worktree manager over it and a store rig that shares that
// manager. A test creates worktrees and saves chat rows first, then opens a CapturedLog and calls
// runMaintenance(), and reads the outcome from orphanNotes() and from the disk.
class StartupWorktrees : public GitTest {
protected:
    void SetUp() override {
        GitTest::SetUp();
        root = makeRepo(tmp / "app");
        manager = std::make_shared<GitWorktreeManager>(GitRunner());
        rig = std::make_unique<StartupRig>(tmp / "data", testing::StartupRigOptions{.worktrees = manager});
        app.id = ProjectID("app");
        app.name = "App";
        app.rootPath = root.string();
        app.defaultBranch = GitRef("main");
        // The project goes straight into the store's state, as map entry and as list row. The
        // writes need a turn of the loop, because the store stops the process when it is touched
        // outside one.
        rig->onMain([&] {
            rig->store().setProjectsByID({{app.id, app}});
            rig->store().setProjects({app});
        });
    }
    // The rig holds the SQLite file open under tmp, so it is released before the base fixture
    // tears down.
    void TearDown() override {
        rig.reset();
        GitTest::TearDown();
    }

    // Builds a chat row of project "app" that claims `tree` by path, branch and base commit. It is
    // returned unsaved, so that a test can still change it, for example set `archived`, before it
    // stores it.
    Session stored(const std::string& id, const Worktree& tree) {
        Session session = chat(id, "app");
        session.worktreePath = tree.path;
        session.branch = tree.branch;
        session.baseSHA = tree.baseSHA;
        return session;
    }

    // Keeps the order of the log, so a test may index the notes. The two phrases must follow the
    // store's wording: a reworded message would drop out here and count as no note.
    std::vector<std::string> orphanNotes(const CapturedLog& log) {
        std::vector<std::string> notes;
        for (const LogRecord& record : log.records())
            if (record.category == LogCategory::git && record.level == LogLevel::notice &&
                (record.message.find("belongs to no stored chat") != std::string::npos ||
                 record.message.find("missing from git") != std::string::npos))
                notes.push_back(record.message);
        return notes;
    }

    // Starts the maintenance and fetches its handle in one turn, then drives the loop until the
    // task has completed. An ASSERT that fails here returns from this helper only; the calling
    // test goes on.
    void runMaintenance() {
        std::optional<TaskHandle> task;
        rig->onMain([&] {
            rig->store().runDeferredStartupMaintenanceOnce();
            task = rig->store().startupMaintenance();
        });
        ASSERT_TRUE(task);
        rig->run(task->completion());
    }

    fs::path root;
    Project app;
    std::shared_ptr<GitWorktreeManager> manager;
    std::unique_ptr<StartupRig> rig;
};

TEST_F(StartupWorktrees, LogsEachDifferenceAndRemovesNothing) {
    const Worktree kept = manager->create(SessionID("chat-kept"), app, GitRef("main"), "kept");
    const Worktree vanished = manager->create(SessionID("chat-vanished"), app, GitRef("main"), "vanished");
    const Worktree reclaimed = manager->create(SessionID("chat-archived"), app, GitRef("main"), "archived");
    // A worktree the user made by hand, which no chat knows.
    const fs::path stray = tmp / "stray";
    git(root, {"worktree", "add", "-q", "-b", "stray", stray.string(), "main"});
    writeFile(stray / "mine.txt", "the user's own work\n");

    rig->database->saveSession(stored("chat-kept", kept));
    rig->database->saveSession(stored("chat-vanished", vanished));
    Session archived = stored("chat-archived", reclaimed);
    archived.archived = true;
    rig->database->saveSession(archived);
    // Two ways for a folder to go: the first is deleted behind git's back, the second is given up
    // through the manager for an archived chat. Only the first is expected in the log.
    fs::remove_all(vanished.path);
    manager->reclaim(reclaimed, app);

    CapturedLog log;
    runMaintenance();

    const std::vector<std::string> notes = orphanNotes(log);
    // The stray worktree comes first, the vanished one second. The stray path is compared with its
    // symlinks resolved; the vanished one is compared as the manager returned it, since
    // fs::canonical fails on a path that does not exist.
    ASSERT_EQ(notes.size(), 2u) << ::testing::PrintToString(notes);
    EXPECT_NE(notes[0].find(fs::canonical(stray).string()), std::string::npos);
    EXPECT_NE(notes[0].find("belongs to no stored chat"), std::string::npos);
    EXPECT_NE(notes[1].find(vanished.path), std::string::npos);
    EXPECT_NE(notes[1].find(vanished.branch), std::string::npos);
    // The chat's folder, the stray folder with its work and every branch stay.
    EXPECT_TRUE(fs::exists(kept.path));
    EXPECT_EQ(readFile(stray / "mine.txt"), "the user's own work\n");
    for (const std::string& branch : {kept.branch, vanished.branch, reclaimed.branch, std::string("stray")})
        EXPECT_TRUE(gitResult(root, {"rev-parse", "--verify", "-q", "refs/heads/" + branch}).ok()) << branch;
}

// A start-up after many chats' folders went is one line for their project, with their count,
// not a line for each chat.
TEST_F(StartupWorktrees, ChatsWhoseFoldersWentAreOneLineWithTheirCount) {
    constexpr int gone = 7;
    std::vector<Worktree> trees;
    for (int i = 0; i < gone; ++i) {
        const std::string id = "chat-gone-" + std::to_string(i);
        trees.push_back(manager->create(SessionID(id), app, GitRef("main"), "gone-" + std::to_string(i)));
        rig->database->saveSession(stored(id, trees.back()));
        fs::remove_all(trees.back().path);
    }

    CapturedLog log;
    runMaintenance();

    const std::vector<std::string> notes = orphanNotes(log);
    ASSERT_EQ(notes.size(), 1u) << ::testing::PrintToString(notes);
    EXPECT_NE(notes[0].find("7 stored worktrees of project app are missing from git: "), std::string::npos)
        << notes[0];
    // The first few are named, so that the line says where to look; the rest are counted.
    std::size_t named = 0;
    // Each match adds 1, so `named` is the number of trees given with both path and branch. Of the
    // 7 gone, 5 are named, which leaves the 7 - 5 = 2 of the closing "and 2 more".
    for (const Worktree& tree : trees)
        named += notes[0].find(tree.path + " (branch " + tree.branch + ")") != std::string::npos;
    EXPECT_EQ(named, 5u) << notes[0];
    EXPECT_TRUE(notes[0].ends_with(" and 2 more")) << notes[0];
}

// A failed read of the chats must not pass for an empty list: with no chats known, the stray
// worktree would be reported as belonging to none.
TEST_F(StartupWorktrees, UnreadableChatsLeaveTheWorktreesUncompared) {
    const fs::path stray = tmp / "stray";
    git(root, {"worktree", "add", "-q", "-b", "stray", stray.string(), "main"});
    // With the table renamed, a query that names `session` fails, while the database itself stays
    // open.
    rig->database->database()->write(
        [](SQLiteConnection& c) { c.exec("ALTER TABLE session RENAME TO session_unreadable"); });

    CapturedLog log;
    runMaintenance();

    EXPECT_TRUE(orphanNotes(log).empty());
}

} // namespace
} // namespace morvane
