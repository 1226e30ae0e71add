// Archiving and bringing back chats, renaming, marking done, the auto-ship alarm and the list sent
// to the peers, with the chats built alone over the locks and remote access.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../../Git/GitTestSupport.h"
#include "../ChatRecord.h"
#include "ChatsOpsRig.h"
#include "MorvaneCore/AppStore/Chats/Chats.h"
#include "MorvaneCore/Git/GitWorktreeManager.h"
#include "MorvaneProtocol/HostBroadcast.h"
#include "MorvaneProtocol/WireSessionSummary.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using testing::chatRecord;
using testing::ChatsOpsRig;
using testing::ChatsOpsRigOptions;
using testing::projectRecord;
using testing::RecordingPeerClient;

// Only `spawnedBySessionID` ties a worker to its parent, so the tests build a whole tree out of
// flat records. The parent does not have to exist as a row.
Session spawnedBy(const std::string& id, const std::string& parent, bool archived = false) {
    Session s = chatRecord(id);
    s.spawnedBySessionID = SessionID(parent);
    s.archived = archived;
    return s;
}

// Archiving the open chat closes it first, then removes the container, then the guest, and marks
// it archived even though the guest's removal fails.
TEST(AppStoreArchive, ClosesTheOpenChatBeforeReleasingItsSandboxes) {
    ChatsOpsRig rig;
    const Session session = chatRecord("a");
    auto controller = rig.addChat(session);
    rig.open(session);
    std::vector<std::optional<SessionID>> openDuringTeardown;
    // These hooks sample the open chat in the middle of each teardown. A check after the run would
    // pass just as well if the chat were closed last.
    rig.containers->onTeardown = [&] { openDuringTeardown.push_back(rig.state().openSessionID()); };
    rig.guests->onTeardown = [&] { openDuringTeardown.push_back(rig.state().openSessionID()); };
    // The guests report this name as the one they could not remove, and it has to come back word
    // for word in the error text below.
    rig.guests->failure = "morvane-mac-a-canary";

    rig.run(rig.chats().setSessionArchived(session.id, true));

    EXPECT_EQ(rig.calls, (std::vector<std::string>{"container teardown a", "guest teardown a"}));
    EXPECT_EQ(openDuringTeardown, (std::vector<std::optional<SessionID>>{std::nullopt, std::nullopt}));
    const Session after = rig.record(controller);
    EXPECT_TRUE(after.archived);
    EXPECT_EQ(after.archivedAt, rig.clock());
    EXPECT_TRUE(rig.row(session.id)->archived);
    EXPECT_EQ(rig.onMainValue([&] { return rig.state().lastError(); }),
              "Couldn't remove the virtual machine for this chat (morvane-mac-a-canary). "
              "It'll be reclaimed the next time Morvane launches.");

    // Archived again later, the chat keeps the first date.
    rig.clockSeconds += 60;
    // The clock now stands 60 seconds later, so a second call that wrote the date anew would no
    // longer match `after.archivedAt`.
    rig.run(rig.chats().setSessionArchived(session.id, true));
    EXPECT_EQ(rig.record(controller).archivedAt, after.archivedAt);
}

// The walk goes s, w1, w1a, w3: each worker's own tree is finished before its next sibling. w2 was
// archived beforehand, so it gets no second teardown and the walk does not go on to w2a.
TEST(AppStoreArchive, ArchivesTheSpawnedTreeDepthFirstAndSkipsAnArchivedWorkersTree) {
    // Without guests an archived chat leaves one container line in `calls`, so that list reads
    // directly as the order of the visit.
    ChatsOpsRig rig(ChatsOpsRigOptions{.guests = false});
    // Rows in this order: a breadth-first walk would reach w3 before w1a.
    rig.addChat(chatRecord("s"));
    rig.addChat(spawnedBy("w1", "s"));
    rig.addChat(spawnedBy("w2", "s", true));
    rig.addChat(spawnedBy("w3", "s"));
    rig.addChat(spawnedBy("w1a", "w1"));
    rig.addChat(spawnedBy("w2a", "w2"));
    // Its parent has no row here. It stands for a spawned chat outside the tree, which must stay
    // as it is.
    rig.addChat(spawnedBy("other", "elsewhere"));

    rig.run(rig.chats().setSessionArchived(SessionID("s"), true));

    EXPECT_EQ(rig.calls, (std::vector<std::string>{"container teardown s", "container teardown w1",
                                                   "container teardown w1a", "container teardown w3"}));
    EXPECT_FALSE(rig.row(SessionID("w2a"))->archived) << "reached only through an archived worker";
    EXPECT_FALSE(rig.row(SessionID("other"))->archived);

    // Bringing the supervisor back brings nothing else back and starts no sandbox.
    rig.calls.clear();
    // `calls` was emptied just before, so the check that it is empty speaks of this call alone and
    // not of the teardowns above.
    rig.run(rig.chats().setSessionArchived(SessionID("s"), false));
    EXPECT_FALSE(rig.row(SessionID("s"))->archived);
    EXPECT_TRUE(rig.row(SessionID("w1"))->archived);
    EXPECT_TRUE(rig.calls.empty());
}

// A row whose `hostID` names another computer is not archived here: the request goes to that
// computer as a message, and only the open chat on this side changes.
TEST(AppStoreArchive, AnotherMacsRowIsArchivedByItsOwner) {
    ChatsOpsRig rig;
    auto peer = std::make_shared<RecordingPeerClient>();
    rig.onMain([&] { rig.state().setPeerClient(peer); });
    const Session remote = chatRecord("r");
    // The chat is opened but never added with `addChat`, as this computer holds no such chat of
    // its own.
    rig.open(remote, "mac-2");
    SessionSummary row = testing::rowOf(remote);
    row.hostID = "mac-2";

    // Un-archiving leaves the open chat open; archiving closes it, also when the owner is away.
    rig.run(rig.chats().setSessionArchived(row, false));
    EXPECT_EQ(rig.onMainValue([&] { return rig.state().openSessionID(); }), remote.id);
    // The recording client notes a message even while its link is down, which is how the third
    // entry below can be checked at all.
    peer->live = false;
    rig.run(rig.chats().setSessionArchived(row, true));
    EXPECT_EQ(rig.onMainValue([&] { return rig.state().openSessionID(); }), std::nullopt);

    ASSERT_EQ(peer->sent.size(), 3u);
    EXPECT_EQ(peer->sent[0].first, ClientMsg::setArchived(remote.id, false));
    // A request for the owner's list follows the un-archive, sent over a live link. The archive
    // sent over the dead link is followed by none, which makes three messages and not four.
    EXPECT_EQ(peer->sent[1].first, ClientMsg::listSessions());
    EXPECT_EQ(peer->sent[2].first, ClientMsg::setArchived(remote.id, true));
    EXPECT_TRUE(rig.calls.empty()) << "no sandbox of this computer is touched";
}

// Real git: the chat's worktree, cut by the worktree manager, goes away while the chat is archived.
class AppStoreUnarchive : public gittest::GitTest {
protected:
    // Each test starts with a worktree cut from main and one commit on its branch. That commit
    // lives in the repository, so deleting the worktree's folder later does not lose it.
    void SetUp() override {
        GitTest::SetUp();
        project = projectRecord("project-1", makeRepo(tmp / "repo"));
        worktree = manager->create(SessionID("a"), project, GitRef("main"), "chat");
        work = commitFile(worktree.path, "work.txt", "done\n", "the chat's work");
        rig.addProject(project);
    }

    // An archived record that points at the worktree from `SetUp`, with its path, branch and base
    // commit. A test that needs a gap in the record changes its own copy before adding it.
    Session chat() const {
        Session s = chatRecord("a");
        s.worktreePath = worktree.path;
        s.branch = worktree.branch;
        s.baseSHA = worktree.baseSHA;
        s.archived = true;
        return s;
    }

    std::optional<std::string> lastError() {
        return rig.onMainValue([&] { return rig.state().lastError(); });
    }

    // Declared before `rig` because members are initialised in this order and the rig's options
    // take this pointer. The fixture and the chats thus work with one and the same manager.
    std::shared_ptr<GitWorktreeManager> manager = std::make_shared<GitWorktreeManager>(GitRunner());
    ChatsOpsRig rig{ChatsOpsRigOptions{.worktrees = manager}};
    Project project;
    Worktree worktree;
    // The id of the commit made in `SetUp`, compared with HEAD to show that the chat's work is
    // there.
    std::string work;
};

// The folder is deleted without telling git, so the repository still lists a worktree at that
// path. Bringing the chat back has to succeed despite that leftover entry.
TEST_F(AppStoreUnarchive, RecreatesAReclaimedWorktreeOnItsBranch) {
    auto controller = rig.addChat(chat());
    fs::remove_all(worktree.path);

    rig.run(rig.chats().setSessionArchived(SessionID("a"), false));

    EXPECT_EQ(lastError(), std::nullopt);
    EXPECT_FALSE(rig.record(controller).archived);
    EXPECT_EQ(git(worktree.path, {"branch", "--show-current"}), worktree.branch);
    // HEAD must be the chat's own commit. A worktree cut again from the recorded base commit would
    // stand one commit earlier and lack work.txt.
    EXPECT_EQ(git(worktree.path, {"rev-parse", "HEAD"}), work);
    EXPECT_EQ(gittest::readFile(fs::path(worktree.path) / "work.txt"), "done\n");
}

// The uncommitted file is the evidence: a checkout made anew from the branch could not contain it.
TEST_F(AppStoreUnarchive, LeavesAFolderThatIsStillThereAlone) {
    rig.addChat(chat());
    gittest::writeFile(fs::path(worktree.path) / "scratch.txt", "not committed\n");

    rig.run(rig.chats().setSessionArchived(SessionID("a"), false));

    EXPECT_EQ(lastError(), std::nullopt);
    EXPECT_EQ(gittest::readFile(fs::path(worktree.path) / "scratch.txt"), "not committed\n");
    EXPECT_EQ(git(worktree.path, {"rev-parse", "HEAD"}), work);
}

// With no base commit recorded, un-archiving leaves the folder missing and reports no error,
// although the path and the branch are both known.
TEST_F(AppStoreUnarchive, DoesNotTryWithoutARecordedBaseCommit) {
    Session s = chat();
    s.baseSHA = std::nullopt;
    rig.addChat(s);
    fs::remove_all(worktree.path);

    rig.run(rig.chats().setSessionArchived(SessionID("a"), false));

    EXPECT_EQ(lastError(), std::nullopt);
    EXPECT_FALSE(fs::exists(worktree.path));
}

TEST_F(AppStoreUnarchive, SaysWhenTheWorktreeCannotBeRecreated) {
    auto controller = rig.addChat(chat());
    fs::remove_all(worktree.path);
    // The kept branch went too: git refuses.
    git(project.rootPath, {"worktree", "prune"});
    // Git refuses to delete a branch that a listed worktree has checked out, so the prune has to
    // drop the entry of the missing folder before this can work.
    git(project.rootPath, {"branch", "-D", worktree.branch});

    rig.run(rig.chats().setSessionArchived(SessionID("a"), false));

    const auto error = lastError();
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->starts_with("Couldn't re-create the worktree for this chat: ")) << *error;
    // The message carries the git command that failed, not just the fixed opening sentence.
    EXPECT_NE(error->find("git worktree add"), std::string::npos) << *error;
    EXPECT_FALSE(rig.record(controller).archived) << "the chat stays un-archived";
}

// The open chat takes the new title in all three cases. Whether the owner could be reached decides
// only if an error is shown as well.
TEST(AppStoreRename, AnotherMacsOpenChatShowsTheNewTitleAtOnce) {
    // The sentence quotes the title the chat had before the rename, even though the open chat
    // already shows the new one.
    const std::string unreachable =
        "\u201COld title\u201D\u2019s computer isn\u2019t reachable right now \u2014 nothing was changed.";
    struct Case {
        const char* what;
        bool peerClient;
        bool live;
        std::optional<std::string> lastError;
    };
    const std::vector<Case> cases{
        {"handed over", true, true, std::nullopt},
        {"no live link", true, false, unreachable},
        {"remote access off", false, false, unreachable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ChatsOpsRig rig;
        auto peer = std::make_shared<RecordingPeerClient>();
        peer->live = c.live;
        // Remote access off means that no client is set at all. It has to end in the same sentence
        // as a client whose link is down.
        if (c.peerClient) rig.onMain([&] { rig.state().setPeerClient(peer); });
        Session remote = chatRecord("r");
        remote.title = "Old title";
        rig.open(remote, "mac-2");
        SessionSummary row = testing::rowOf(remote);
        row.hostID = "mac-2";

        // The spaces around the title are deliberate: they reach both the open chat and the
        // message untrimmed.
        rig.run(rig.chats().renameSession(row, "  New title "));

        EXPECT_EQ(rig.onMainValue([&] { return rig.state().openSession()->title; }), "  New title ");
        EXPECT_EQ(rig.onMainValue([&] { return rig.state().lastError(); }), c.lastError);
        // This also covers the dead link, where the rename is still handed to the client,
        // addressed to the row's computer.
        if (c.peerClient) {
            ASSERT_FALSE(peer->sent.empty());
            EXPECT_EQ(peer->sent[0].first, ClientMsg::renameSession(remote.id, "  New title "));
            EXPECT_EQ(peer->sent[0].second, "mac-2");
        }
    }
}

// An identifier alone does not say which chat is meant, so the computer has to match too. Here the
// row is on mac-2 and the open chat on mac-3, and the whole open record must stay equal.
TEST(AppStoreRename, ARemoteRowThatIsNotOpenLeavesTheOpenChatAlone) {
    ChatsOpsRig rig;
    auto peer = std::make_shared<RecordingPeerClient>();
    rig.onMain([&] { rig.state().setPeerClient(peer); });
    const Session open = chatRecord("r");
    rig.open(open, "mac-3"); // the same identifier on another computer
    SessionSummary row = testing::rowOf(chatRecord("r"));
    row.hostID = "mac-2";

    rig.run(rig.chats().renameSession(row, "New title"));

    EXPECT_EQ(rig.onMainValue([&] { return rig.state().openSession(); }), open);
}

// A running chat keeps its empty disposition and its guest is not suspended, so the call does
// nothing for it. The record and the row are both checked, as the list shows the row.
TEST(AppStoreMarkDone, OnlyAChatWaitingForInputIsDoneAndItsGuestSuspended) {
    struct Case {
        const char* what;
        SessionStatus status;
        std::optional<TurnDisposition> disposition;
        std::vector<std::string> calls;
    };
    const std::vector<Case> cases{
        {"waiting for input", SessionStatus::awaitingInput, TurnDisposition::completed, {"guest suspend a"}},
        {"running", SessionStatus::running, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ChatsOpsRig rig;
        Session session = chatRecord("a");
        session.status = c.status;
        auto controller = rig.addChat(session);

        rig.run(rig.chats().markSessionDone(session.id));

        EXPECT_EQ(rig.record(controller).lastTurnDisposition, c.disposition);
        EXPECT_EQ(rig.row(session.id)->disposition, c.disposition);
        EXPECT_EQ(rig.calls, c.calls);
    }
}

TEST(AppStoreAutoShipAlarm, ALocalChatsMarksAreClearedAndAnotherMacsRowIsIgnored) {
    ChatsOpsRig rig;
    auto peer = std::make_shared<RecordingPeerClient>();
    rig.onMain([&] { rig.state().setPeerClient(peer); });
    Session session = chatRecord("a");
    session.autoShipFailed = true;
    session.autoShipConflict = true;
    auto controller = rig.addChat(session);

    // The same identifier as another computer's row changes nothing here.
    SessionSummary remote = testing::rowOf(session);
    // Apart from this field the row equals the local chat's, so only the computer's name can keep
    // the local marks from being cleared. Nothing is sent to the other computer either.
    remote.hostID = "mac-2";
    rig.run(rig.chats().acknowledgeAutoShipAlarm(remote));
    EXPECT_TRUE(rig.record(controller).autoShipFailed);
    EXPECT_TRUE(peer->sent.empty());

    rig.run(rig.chats().acknowledgeAutoShipAlarm(testing::rowOf(session)));
    const Session after = rig.record(controller);
    EXPECT_FALSE(after.autoShipFailed);
    EXPECT_FALSE(after.autoShipConflict);
    EXPECT_EQ(after.updatedAt, session.updatedAt) << "clearing the marks is no change of the chat";
    EXPECT_FALSE(rig.row(session.id)->autoShipFailed);
}

TEST(AppStoreSessionSummaries, TheListGoesToPeersOnlyWhileASyncHostListens) {
    ChatsOpsRig rig;
    rig.addChat(chatRecord("a"));
    // Nobody listens yet, so this change is dropped. It is not kept for later either: `broadcasts`
    // is still empty after `listen`.
    rig.onMain([&] { rig.chats().broadcastSessionListChanged(); });
    rig.listen();
    EXPECT_TRUE(rig.broadcasts.empty());

    // Both calls run within one block on the main thread and still give two lists; they are not
    // merged into one.
    rig.onMain([&] {
        rig.chats().broadcastSessionListChanged();
        rig.chats().broadcastSessionListChanged();
    });

    ASSERT_EQ(rig.broadcasts.size(), 2u) << "one list per change";
    const auto* list = rig.broadcasts[0].payloadIf<HostBroadcast::SessionList>();
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->sessions.size(), 1u);
    EXPECT_EQ(list->sessions[0].sessionID, SessionID("a"));
}

} // namespace
} // namespace morvane
