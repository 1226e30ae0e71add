// Deleting chats for good, with the chats built alone over the locks and remote access, on real
// SQLite and git: the worktree, branch, sandboxes, rows and
// stored record go, spawned chats first; a chat being moved is refused; another computer's row is
// deleted by its owner.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "../../Git/GitTestSupport.h"
#include "../ChatRecord.h"
#include "ChatsOpsRig.h"
#include "MorvaneCore/AppStore/Chats/Chats.h"
#include "MorvaneCore/AppStore/Locks/FileLocks.h"
#include "MorvaneCore/Git/GitWorktreeManager.h"
#include "MorvaneCore/Store/SQLite.h"
#include "MorvaneCore/Store/SessionTransferLock.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using testing::chatRecord;
using testing::ChatsOpsRig;
using testing::ChatsOpsRigOptions;
using testing::projectRecord;
using testing::RecordingPeerClient;

// The deletion test compares this banner whole, so its wording has to match what the chats set to
// the character, dash included.
constexpr std::string_view movingMessage =
    "This session is being moved to another computer \u2014 try again once that finishes.";

// Makes a record whose spawn link names `parent`. The link alone makes one chat the child of
// another, and deletion follows it to find what has to go first.
Session childOf(const std::string& id, const std::string& parent) {
    Session s = chatRecord(id);
    s.spawnedBySessionID = SessionID(parent);
    return s;
}

// Holds one real repository and the chats over it. Worktrees are cut by the real git manager while
// sandboxes are only recorded, so a test can check the disk for the former and `rig.calls` for the
// latter.
class AppStoreSessionDeletion : public gittest::GitTest {
protected:
    void SetUp() override {
        GitTest::SetUp();
        // The rig is a member and so already running here; the project joins a live state.
        project = projectRecord("project-1", makeRepo(tmp / "repo"));
        rig.addProject(project);
    }

    // A chat with a worktree of its own, cut by the real manager, whose controller knows it.
    // `controllerProject` is the project as the chat's controller holds it.
    Session addWorktreeChat(const std::string& id, std::optional<Project> controllerProject = std::nullopt) {
        // The commit puts work on the chat's branch that `main` lacks. Git's plain `branch -d`
        // refuses such a branch, so a test that finds it gone knows that unmerged work did not
        // hold the deletion up.
        const Worktree worktree = manager->create(SessionID(id), project, GitRef("main"), id);
        commitFile(worktree.path, "work.txt", "unmerged work\n", "the chat's work");
        Session s = chatRecord(id);
        s.worktreePath = worktree.path;
        s.branch = worktree.branch;
        s.baseSHA = worktree.baseSHA;
        // Saved before the deletion so that there is a stored record to lose; otherwise the
        // `loadSession` check in `expectGone` would pass without proving anything.
        rig.database->saveSession(s);
        // Only the project can differ from the real one here. The worktree and the record come
        // from the fixture's own repository, which lets a test make the removal fail while the
        // worktree truly exists.
        auto controller = rig.makeController({.session = s,
                                              .backend = std::make_shared<testing::ScriptedBackend>(),
                                              .worktreeManager = manager,
                                              .project = controllerProject.value_or(project),
                                              .worktree = worktree,
                                              .metadataStore = rig.database,
                                              .now = [this] { return rig.clock(); }});
        // `makeController` does not touch the state, so the controller and the row are entered
        // here, together in one step on the main loop.
        rig.onMain([&] {
            rig.state().modifyControllers([&](auto& all) { all[s.id] = controller; });
            rig.state().modifySummaries([&](auto& rows) { rows.push_back(testing::rowOf(s)); });
        });
        return s;
    }

    // Reads the paths out of git's porcelain listing, where each entry opens with a line `worktree
    // <path>`. The 9 is the length of that prefix: for "worktree /r\n" found at 0 the newline is
    // at 11, so 11 - 0 - 9 = 2 characters, "/r", are taken. Without a closing newline the rest of
    // the text is the path and the loop ends.
    std::vector<std::string> worktreeList() {
        std::vector<std::string> paths;
        std::string listing = git(project.rootPath, {"worktree", "list", "--porcelain"});
        std::size_t start = 0;
        while ((start = listing.find("worktree ", start)) != std::string::npos) {
            const std::size_t end = listing.find('\n', start);
            paths.push_back(listing.substr(start + 9, end == std::string::npos ? end : end - start - 9));
            start = end == std::string::npos ? listing.size() : end;
        }
        return paths;
    }
    // One short name per line. Callers search this as plain text, so a name contained in another
    // branch's name also counts as found.
    std::string branches() {
        return git(project.rootPath, {"branch", "--list", "--format=%(refname:short)"});
    }
    std::optional<std::string> lastError() {
        return rig.onMainValue([&] { return rig.state().lastError(); });
    }
    // A chat is gone when its row, stored record and controller are, and when the mark that it is
    // being deleted has been taken off again. The trace names the chat, since some tests call this
    // in a loop.
    void expectGone(const SessionID& id) {
        SCOPED_TRACE(id.rawValue());
        EXPECT_FALSE(rig.row(id));
        EXPECT_FALSE(rig.database->loadSession(id));
        rig.onMain([&] {
            EXPECT_FALSE(rig.state().controllers().contains(id));
            EXPECT_FALSE(rig.chats().deletingSessions().contains(id));
        });
    }

    // Must stay declared above `rig`, whose initializer reads it; members are initialized in the
    // order of their declaration.
    std::shared_ptr<GitWorktreeManager> manager = std::make_shared<GitWorktreeManager>(GitRunner());
    ChatsOpsRig rig{ChatsOpsRigOptions{.worktrees = manager}};
    Project project;
};

// Two chats are set up alike and one is deleted, so a removal that reaches too far shows up as
// damage to the other.
TEST_F(AppStoreSessionDeletion, RemovesTheWorktreeBranchSandboxesRowAndRecordAndClosesTheChat) {
    const Session chat = addWorktreeChat("a");
    const Session kept = addWorktreeChat("b");
    rig.open(chat);
    rig.onMain([&] {
        rig.state().modifyShipStatuses([&](auto& all) { all[chat.id] = ShipStatus{}; });
        rig.chats().stateForTesting().modifyAlarmingSessions([&](auto& all) { all.insert(chat.id); });
        // The lock bookkeeping of both chats: only the deleted one's goes.
        LocksState& locks = rig.fileLocks().stateForTesting();
        for (const Session& each : {chat, kept}) {
            // Both chats hold the same path, so clearing by path instead of by chat would also
            // take the kept chat's entries.
            locks.modifyEditToolUseByPath(
                [&](auto& all) { all[each.id]["src/a.c"] = "tool-" + each.id.rawValue(); });
            locks.modifyMaterializedLockWork([&](auto& all) { all[each.id] = {"src/a.c"}; });
        }
    });
    // The repository's own folder counts as a worktree, plus one for each chat.
    ASSERT_EQ(worktreeList().size(), 3u);
    // A move to another computer is kept off while the deletion runs.
    std::optional<bool> markedDuringTeardown;
    // Left empty until the container teardown runs, so the check for `true` further down also
    // fails if the teardown never happens.
    rig.containers->onTeardown = [&] {
        markedDuringTeardown = rig.chats().deletingSessions().contains(chat.id);
    };

    rig.run(rig.chats().deleteSession(chat.id));

    EXPECT_EQ(markedDuringTeardown, true);

    expectGone(chat.id);
    // Git lists the main worktree first, which makes the order of this comparison stable.
    EXPECT_EQ(worktreeList(), (std::vector<std::string>{project.rootPath, *kept.worktreePath}));
    EXPECT_FALSE(fs::exists(*chat.worktreePath));
    EXPECT_EQ(branches().find(*chat.branch), std::string::npos) << branches();
    EXPECT_NE(branches().find(*kept.branch), std::string::npos);
    EXPECT_EQ(rig.calls, (std::vector<std::string>{"container teardown a", "guest teardown a"}));
    EXPECT_EQ(lastError(), std::nullopt);
    rig.onMain([&] {
        EXPECT_EQ(rig.state().openSessionID(), std::nullopt);
        EXPECT_FALSE(rig.state().shipStatuses().contains(chat.id));
        EXPECT_FALSE(rig.chats().alarmingSessions().contains(chat.id));
        const FileLocks& locks = rig.fileLocks();
        // The maps are compared whole: no entry for the deleted chat, not even an empty one, and
        // the other's unchanged.
        EXPECT_EQ(locks.editToolUseByPath(), (std::map<SessionID, std::map<std::string, std::string>>{
                                                 {kept.id, {{"src/a.c", "tool-b"}}}}));
        EXPECT_EQ(locks.materializedLockWork(),
                  (std::map<SessionID, std::set<std::string>>{{kept.id, {"src/a.c"}}}));
    });
    // The transcript stays where it is.
    EXPECT_TRUE(fs::exists(transcriptLocation(rig.transcriptsDir(), chat.id)));
}

// The tree is boss over w1 and w2, with w1-sub under w1. Going down before going up gives w1-sub,
// w1, w2, boss, so no supervisor is deleted while a chat it spawned remains.
TEST_F(AppStoreSessionDeletion, DeletesSpawnedChatsDepthFirstBeforeTheirSupervisor) {
    rig.addChat(chatRecord("boss"));
    rig.addChat(childOf("w1", "boss"));
    rig.addChat(childOf("w1-sub", "w1"));
    rig.addChat(childOf("w2", "boss"));
    rig.addChat(chatRecord("bystander"));

    rig.run(rig.chats().deleteSession(SessionID("boss")));

    std::vector<std::string> containers;
    // Each deletion also tears down a guest; keeping the container calls alone leaves one entry
    // per chat, enough to read the order.
    for (const auto& call : rig.calls)
        if (call.starts_with("container")) containers.push_back(call);
    EXPECT_EQ(containers, (std::vector<std::string>{"container teardown w1-sub", "container teardown w1",
                                                    "container teardown w2", "container teardown boss"}));
    for (const char* id : {"boss", "w1", "w1-sub", "w2"})
        expectGone(SessionID(id));
    EXPECT_TRUE(rig.row(SessionID("bystander")));
}

TEST_F(AppStoreSessionDeletion, AChatBeingMovedIsKeptWithTheMoveMessage) {
    // A move can be known from the state's set of transferring chats or from a lock in the
    // database. Each case sets one of them, so each has to be enough by itself.
    struct Case {
        std::string name;
        bool inMemory;
        bool stored;
    };
    for (const Case& c : {Case{"moving now", true, false}, Case{"a stored move lock", false, true}}) {
        SCOPED_TRACE(c.name);
        // The flag becomes part of the identifier, "moving-1" then "moving-0", because both rounds
        // share one repository and state and the first chat is still there in the second.
        const Session chat = addWorktreeChat("moving-" + std::to_string(c.inMemory));
        // Clears what the previous round left, so that the message and the absence of teardowns
        // belong to this one.
        rig.calls.clear();
        rig.onMain([&] { rig.state().setLastError(std::nullopt); });
        if (c.inMemory)
            rig.onMain([&] { rig.state().modifyTransferringSessions([&](auto& s) { s.insert(chat.id); }); });
        if (c.stored) {
            // Only the database knows of this move; the state's set does not hold the chat.
            rig.database->beginTransfer(SessionTransferLock{"t-1", chat.id, TransferDirection::outbound,
                                                            "mac-2", SessionTransferState::streaming,
                                                            rig.clock(), rig.clock()});
        }

        rig.run(rig.chats().deleteSession(chat.id));

        EXPECT_EQ(lastError(), std::string(movingMessage));
        EXPECT_TRUE(rig.row(chat.id));
        EXPECT_TRUE(rig.database->loadSession(chat.id));
        EXPECT_TRUE(fs::exists(*chat.worktreePath));
        // The refusal comes before any sandbox is touched.
        EXPECT_TRUE(rig.calls.empty());
        rig.onMain([&] {
            EXPECT_TRUE(rig.state().controllers().contains(chat.id));
            EXPECT_FALSE(rig.chats().deletingSessions().contains(chat.id));
        });
    }
}

TEST_F(AppStoreSessionDeletion, AChatWithoutAControllerStillLosesItsSandboxesAndRows) {
    const Session chat = chatRecord("stored-only");
    rig.database->saveSession(chat);
    rig.onMain(
        [&] { rig.state().modifySummaries([&](auto& rows) { rows.push_back(testing::rowOf(chat)); }); });
    // Both teardowns are made to fail. Each is still tried, and neither failure keeps the row or
    // the record.
    rig.containers->failure = "morvane-stored-only";
    rig.guests->failure = "morvane-mac-stored-only";

    rig.run(rig.chats().deleteSession(chat.id));

    expectGone(chat.id);
    EXPECT_EQ(rig.calls,
              (std::vector<std::string>{"container teardown stored-only", "guest teardown stored-only"}));
    // The guest's banner was the last one set.
    EXPECT_EQ(lastError(), "Couldn't remove the virtual machine for this chat (morvane-mac-stored-only). "
                           "It'll be reclaimed the next time Morvane launches.");
}

TEST_F(AppStoreSessionDeletion, AWorktreeThatCannotBeRemovedIsReportedAndTheChatStillGoes) {
    // git cannot even start in a repository folder that is gone.
    Project moved = project;
    // This folder is never created. The chat's controller alone believes in it, while the
    // fixture's `project` still points at the real repository.
    moved.rootPath = (tmp / "moved-away").string();
    const Session chat = addWorktreeChat("stuck", moved);

    rig.run(rig.chats().deleteSession(chat.id));

    expectGone(chat.id);
    const std::optional<std::string> error = lastError();
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->starts_with("Delete failed: ")) << *error;
    // The prefix alone would satisfy the check above; a reason has to follow it, whose wording is
    // left open.
    EXPECT_GT(error->size(), std::string("Delete failed: ").size());
    // The failed removal does not cut the deletion short: both sandboxes are still torn down.
    EXPECT_EQ(rig.calls, (std::vector<std::string>{"container teardown stuck", "guest teardown stuck"}));
}

TEST_F(AppStoreSessionDeletion, ARecordThatCannotBeDeletedKeepsTheChatWholeAndSaysSo) {
    const Session chat = addWorktreeChat("kept");
    // A second connection to the rig's database file. The trigger becomes part of the schema, so
    // it also stops deletes made through the rig's own connection, and its text 'locked' is what
    // the banner is searched for.
    SQLiteConnection connection = SQLiteConnection::open((rig.dir.path / "metadata.sqlite").string());
    connection.exec(
        "CREATE TRIGGER no_delete BEFORE DELETE ON session BEGIN SELECT RAISE(ABORT, 'locked'); END;");

    rig.run(rig.chats().deleteSession(chat.id));

    const std::optional<std::string> error = lastError();
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->starts_with("Delete failed: ")) << *error;
    EXPECT_NE(error->find("locked"), std::string::npos) << *error;
    // What the next launch brings back is all there: record, row, worktree, branch, sandboxes.
    EXPECT_TRUE(rig.database->loadSession(chat.id));
    EXPECT_TRUE(rig.row(chat.id));
    EXPECT_TRUE(fs::exists(*chat.worktreePath));
    EXPECT_NE(branches().find(*chat.branch), std::string::npos) << branches();
    // With no teardown asked for and the worktree intact, the record must be deleted first. In the
    // opposite order a failure here would leave a stored chat whose worktree and sandboxes were
    // already lost.
    EXPECT_TRUE(rig.calls.empty());
    // The mark comes off after a failure too.
    rig.onMain([&] { EXPECT_FALSE(rig.chats().deletingSessions().contains(chat.id)); });
}

TEST_F(AppStoreSessionDeletion, AnotherMacsRowIsClosedHereAndDeletedByItsOwner) {
    auto peer = std::make_shared<RecordingPeerClient>();
    rig.onMain([&] { rig.state().setPeerClient(peer); });
    rig.addChat(chatRecord("local"));
    const Session remote = chatRecord("r");
    rig.open(remote, "mac-2");
    SessionSummary row = testing::rowOf(remote);
    // The host on the row decides which way the deletion goes.
    row.hostID = "mac-2";

    rig.run(rig.chats().deleteSession(row));

    EXPECT_EQ(rig.onMainValue([&] { return rig.state().openSessionID(); }), std::nullopt);
    // Counts instead of comparing the whole list, since other messages may be sent along with the
    // delete; exactly one must name this chat and its owner.
    const auto deletes = std::count_if(peer->sent.begin(), peer->sent.end(), [&](const auto& sent) {
        return sent.first == ClientMsg::deleteSession(remote.id) && sent.second == "mac-2";
    });
    EXPECT_EQ(deletes, 1);
    // The one row left is the local chat's.
    EXPECT_EQ(rig.onMainValue([&] { return rig.state().summaries().size(); }), 1u);
    EXPECT_TRUE(rig.calls.empty());

    // A row of this computer goes the local way.
    rig.run(rig.chats().deleteSession(testing::rowOf(chatRecord("local"))));
    expectGone(SessionID("local"));
}

} // namespace
} // namespace morvane
