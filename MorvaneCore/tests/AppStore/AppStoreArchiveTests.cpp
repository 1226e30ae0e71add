// Archiving and bringing back chats, renaming, marking done, the children of a removed chat and
// the list this computer offers its peers.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../Git/GitTestSupport.h"
#include "AppStoreChatOpsTestSupport.h"
#include "MorvaneCore/AppStore/Chats/Chats.h"
#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/Git/GitWorktreeManager.h"
#include "MorvaneProtocol/WireSessionSummary.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using ArchiveAccess = AppStoreOperationsTestAccess;
using testing::ChatOpsRig;
using testing::ChatOpsRigOptions;
using testing::chatRecord;
using testing::projectRecord;
using testing::RecordingPeerClient;

Session spawnedBy(const std::string& id, const std::string& parent, bool archived = false) {
    Session s = chatRecord(id);
    s.spawnedBySessionID = SessionID(parent);
    s.archived = archived;
    return s;
}

TEST(AppStoreArchive, ClosesTheOpenChatBeforeReleasingItsSandboxes) {
    ChatOpsRig rig;
    const Session session = chatRecord("a");
    auto controller = rig.addChat(session);
    rig.open(session);
    std::vector<std::optional<SessionID>> openDuringTeardown;
    rig.containers->onTeardown = [&] { openDuringTeardown.push_back(rig.store().openSessionID()); };
    rig.guests->onTeardown = [&] { openDuringTeardown.push_back(rig.store().openSessionID()); };
    rig.guests->failure = "morvane-mac-a-canary";

    rig.run(rig.store().chats().setSessionArchived(session.id, true));

    EXPECT_EQ(rig.calls, (std::vector<std::string>{"container teardown a", "guest teardown a"}));
    EXPECT_EQ(openDuringTeardown, (std::vector<std::optional<SessionID>>{std::nullopt, std::nullopt}));
    const Session after = rig.record(controller);
    EXPECT_TRUE(after.archived);
    EXPECT_EQ(after.archivedAt, rig.clock());
    EXPECT_TRUE(rig.row(session.id)->archived);
    EXPECT_EQ(rig.onMainValue([&] { return rig.store().lastError(); }),
              "Couldn't remove the virtual machine for this chat (morvane-mac-a-canary). "
              "It'll be reclaimed the next time Morvane launches.");

    // Archived again later, the chat keeps the first date.
    rig.clockSeconds += 60;
    rig.run(rig.store().chats().setSessionArchived(session.id, true));
    EXPECT_EQ(rig.record(controller).archivedAt, after.archivedAt);
}

TEST(AppStoreArchive, ArchivesTheSpawnedTreeDepthFirstAndSkipsAnArchivedWorkersTree) {
    ChatOpsRig rig(ChatOpsRigOptions{.guests = false});
    // Rows in this order: a breadth-first walk would reach w3 before w1a.
    rig.addChat(chatRecord("s"));
    rig.addChat(spawnedBy("w1", "s"));
    rig.addChat(spawnedBy("w2", "s", true));
    rig.addChat(spawnedBy("w3", "s"));
    rig.addChat(spawnedBy("w1a", "w1"));
    rig.addChat(spawnedBy("w2a", "w2"));
    rig.addChat(spawnedBy("other", "elsewhere"));

    rig.run(rig.store().chats().setSessionArchived(SessionID("s"), true));

    EXPECT_EQ(rig.calls, (std::vector<std::string>{"container teardown s", "container teardown w1",
                                                   "container teardown w1a", "container teardown w3"}));
    EXPECT_FALSE(rig.row(SessionID("w2a"))->archived) << "reached only through an archived worker";
    EXPECT_FALSE(rig.row(SessionID("other"))->archived);

    // Bringing the supervisor back brings nothing else back and starts no sandbox.
    rig.calls.clear();
    rig.run(rig.store().chats().setSessionArchived(SessionID("s"), false));
    EXPECT_FALSE(rig.row(SessionID("s"))->archived);
    EXPECT_TRUE(rig.row(SessionID("w1"))->archived);
    EXPECT_TRUE(rig.calls.empty());
}

TEST(AppStoreArchive, AnotherMacsRowIsArchivedByItsOwner) {
    ChatOpsRig rig;
    auto peer = std::make_shared<RecordingPeerClient>();
    rig.onMain([&] { rig.store().setPeerClient(peer); });
    const Session remote = chatRecord("r");
    rig.open(remote, "mac-2");
    SessionSummary row = testing::rowOf(remote);
    row.hostID = "mac-2";

    // Un-archiving leaves the open chat open; archiving closes it, also when the owner is away.
    rig.run(rig.store().chats().setSessionArchived(row, false));
    EXPECT_EQ(rig.onMainValue([&] { return rig.store().openSessionID(); }), remote.id);
    peer->live = false;
    rig.run(rig.store().chats().setSessionArchived(row, true));
    EXPECT_EQ(rig.onMainValue([&] { return rig.store().openSessionID(); }), std::nullopt);

    ASSERT_EQ(peer->sent.size(), 3u);
    EXPECT_EQ(peer->sent[0].first, ClientMsg::setArchived(remote.id, false));
    EXPECT_EQ(peer->sent[1].first, ClientMsg::listSessions());
    EXPECT_EQ(peer->sent[2].first, ClientMsg::setArchived(remote.id, true));
    EXPECT_TRUE(rig.calls.empty()) << "no sandbox of this Mac is touched";
}

// Real git: the chat's worktree, cut by the worktree manager, goes away while the chat is archived.
class AppStoreUnarchive : public gittest::GitTest {
protected:
    void SetUp() override {
        GitTest::SetUp();
        project = projectRecord("project-1", makeRepo(tmp / "repo"));
        worktree = manager->create(SessionID("a"), project, GitRef("main"), "chat");
        work = commitFile(worktree.path, "work.txt", "done\n", "the chat's work");
        rig.addProject(project);
    }

    Session chat() const {
        Session s = chatRecord("a");
        s.worktreePath = worktree.path;
        s.branch = worktree.branch;
        s.baseSHA = worktree.baseSHA;
        s.archived = true;
        return s;
    }

    std::optional<std::string> lastError() {
        return rig.onMainValue([&] { return rig.store().lastError(); });
    }

    std::shared_ptr<GitWorktreeManager> manager = std::make_shared<GitWorktreeManager>(GitRunner());
    ChatOpsRig rig{ChatOpsRigOptions{.worktrees = manager}};
    Project project;
    Worktree worktree;
    std::string work;
};

TEST_F(AppStoreUnarchive, RecreatesAReclaimedWorktreeOnItsBranch) {
    auto controller = rig.addChat(chat());
    fs::remove_all(worktree.path);

    rig.run(rig.store().chats().setSessionArchived(SessionID("a"), false));

    EXPECT_EQ(lastError(), std::nullopt);
    EXPECT_FALSE(rig.record(controller).archived);
    EXPECT_EQ(git(worktree.path, {"branch", "--show-current"}), worktree.branch);
    EXPECT_EQ(git(worktree.path, {"rev-parse", "HEAD"}), work);
    EXPECT_EQ(gittest::readFile(fs::path(worktree.path) / "work.txt"), "done\n");
}

TEST_F(AppStoreUnarchive, LeavesAFolderThatIsStillThereAlone) {
    rig.addChat(chat());
    gittest::writeFile(fs::path(worktree.path) / "scratch.txt", "not committed\n");

    rig.run(rig.store().chats().setSessionArchived(SessionID("a"), false));

    EXPECT_EQ(lastError(), std::nullopt);
    EXPECT_EQ(gittest::readFile(fs::path(worktree.path) / "scratch.txt"), "not committed\n");
    EXPECT_EQ(git(worktree.path, {"rev-parse", "HEAD"}), work);
}

TEST_F(AppStoreUnarchive, DoesNotTryWithoutARecordedBaseCommit) {
    Session s = chat();
    s.baseSHA = std::nullopt;
    rig.addChat(s);
    fs::remove_all(worktree.path);

    rig.run(rig.store().chats().setSessionArchived(SessionID("a"), false));

    EXPECT_EQ(lastError(), std::nullopt);
    EXPECT_FALSE(fs::exists(worktree.path));
}

TEST_F(AppStoreUnarchive, SaysWhenTheWorktreeCannotBeRecreated) {
    auto controller = rig.addChat(chat());
    fs::remove_all(worktree.path);
    // The kept branch went too: git refuses.
    git(project.rootPath, {"worktree", "prune"});
    git(project.rootPath, {"branch", "-D", worktree.branch});

    rig.run(rig.store().chats().setSessionArchived(SessionID("a"), false));

    const auto error = lastError();
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->starts_with("Couldn't re-create the worktree for this chat: ")) << *error;
    EXPECT_NE(error->find("git worktree add"), std::string::npos) << *error;
    EXPECT_FALSE(rig.record(controller).archived) << "the chat stays un-archived";
}

TEST(AppStoreCascadeChildren, BasesTheChildrenOnWhatTheRemovedChatWasBasedOn) {
    struct Case {
        const char* what;
        std::optional<std::string> parentRef;
        std::optional<SessionID> parentSessionID;
        std::string note;
    };
    const std::vector<Case> cases{
        {"a chat with a parent", "morvane/base", SessionID("g"),
         "Parent \u201CChat p\u201D was removed \u2014 now based on morvane/base."},
        {"a chat based on the project", std::nullopt, std::nullopt,
         "Parent \u201CChat p\u201D was removed \u2014 now based on the project default."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ChatOpsRig rig;
        Session parent = chatRecord("p");
        parent.parentRef = c.parentRef;
        parent.parentSessionID = c.parentSessionID;
        rig.addChat(parent);
        std::vector<std::shared_ptr<SessionController>> children;
        for (const char* id : {"c1", "c2"}) {
            Session child = chatRecord(id);
            child.parentRef = "morvane/p";
            child.parentSessionID = parent.id;
            children.push_back(rig.addChat(child));
        }
        Session grandchild = chatRecord("gc");
        grandchild.parentRef = "morvane/c1";
        grandchild.parentSessionID = SessionID("c1");
        auto grandchildController = rig.addChat(grandchild);
        rig.listen();

        rig.run(ArchiveAccess::cascadeChildren(rig.store(), parent.id));

        for (const auto& child : children) {
            const Session record = rig.record(child);
            SCOPED_TRACE(record.id.rawValue());
            EXPECT_EQ(record.parentRef, c.parentRef);
            EXPECT_EQ(record.parentSessionID, c.parentSessionID);
            std::vector<NoteEvent> notes;
            for (const AgentEvent& event : rig.result(child->transcriptSoFar())) {
                if (const auto* note = event.kind.payloadIf<kind::Note>()) {
                    notes.push_back(*note);
                    EXPECT_EQ(event.at, rig.clock());
                }
            }
            ASSERT_EQ(notes.size(), 1u);
            EXPECT_EQ(notes[0].text, c.note);
            EXPECT_EQ(notes[0].icon, "arrow.triangle.branch");
            EXPECT_FALSE(notes[0].autoshipShipped);
            EXPECT_FALSE(notes[0].lockEvent);
        }
        const Session kept = rig.record(grandchildController);
        EXPECT_EQ(kept.parentSessionID, SessionID("c1"));
        EXPECT_EQ(kept.parentRef, "morvane/c1");
        EXPECT_TRUE(rig.result(grandchildController->transcriptSoFar()).empty());
        EXPECT_EQ(testing::updatedRows(rig.broadcasts).size(), 2u) << "one update per child";
    }
}

TEST(AppStoreRename, AnotherMacsOpenChatShowsTheNewTitleAtOnce) {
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
        ChatOpsRig rig;
        auto peer = std::make_shared<RecordingPeerClient>();
        peer->live = c.live;
        if (c.peerClient) rig.onMain([&] { rig.store().setPeerClient(peer); });
        Session remote = chatRecord("r");
        remote.title = "Old title";
        rig.open(remote, "mac-2");
        SessionSummary row = testing::rowOf(remote);
        row.hostID = "mac-2";

        rig.run(rig.store().chats().renameSession(row, "  New title "));

        EXPECT_EQ(rig.onMainValue([&] { return rig.store().openSession()->title; }), "  New title ");
        EXPECT_EQ(rig.onMainValue([&] { return rig.store().lastError(); }), c.lastError);
        if (c.peerClient) {
            ASSERT_FALSE(peer->sent.empty());
            EXPECT_EQ(peer->sent[0].first, ClientMsg::renameSession(remote.id, "  New title "));
            EXPECT_EQ(peer->sent[0].second, "mac-2");
        }
    }
}

TEST(AppStoreRename, ARemoteRowThatIsNotOpenLeavesTheOpenChatAlone) {
    ChatOpsRig rig;
    auto peer = std::make_shared<RecordingPeerClient>();
    rig.onMain([&] { rig.store().setPeerClient(peer); });
    const Session open = chatRecord("r");
    rig.open(open, "mac-3"); // the same identifier on another Mac
    SessionSummary row = testing::rowOf(chatRecord("r"));
    row.hostID = "mac-2";

    rig.run(rig.store().chats().renameSession(row, "New title"));

    EXPECT_EQ(rig.onMainValue([&] { return rig.store().openSession(); }), open);
}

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
        ChatOpsRig rig;
        Session session = chatRecord("a");
        session.status = c.status;
        auto controller = rig.addChat(session);

        rig.run(rig.store().chats().markSessionDone(session.id));

        EXPECT_EQ(rig.record(controller).lastTurnDisposition, c.disposition);
        EXPECT_EQ(rig.row(session.id)->disposition, c.disposition);
        EXPECT_EQ(rig.calls, c.calls);
    }
}

TEST(AppStoreAutoShipAlarm, ALocalChatsMarksAreClearedAndAnotherMacsRowIsIgnored) {
    ChatOpsRig rig;
    auto peer = std::make_shared<RecordingPeerClient>();
    rig.onMain([&] { rig.store().setPeerClient(peer); });
    Session session = chatRecord("a");
    session.autoShipFailed = true;
    session.autoShipConflict = true;
    auto controller = rig.addChat(session);

    // The same identifier as another Mac's row changes nothing here.
    SessionSummary remote = testing::rowOf(session);
    remote.hostID = "mac-2";
    rig.run(rig.store().chats().acknowledgeAutoShipAlarm(remote));
    EXPECT_TRUE(rig.record(controller).autoShipFailed);
    EXPECT_TRUE(peer->sent.empty());

    rig.run(rig.store().chats().acknowledgeAutoShipAlarm(testing::rowOf(session)));
    const Session after = rig.record(controller);
    EXPECT_FALSE(after.autoShipFailed);
    EXPECT_FALSE(after.autoShipConflict);
    EXPECT_EQ(after.updatedAt, session.updatedAt) << "clearing the marks is no change of the chat";
    EXPECT_FALSE(rig.row(session.id)->autoShipFailed);
}

TEST(AppStoreSessionSummaries, OffersLiveAndMovedChatsNewestFirst) {
    ChatOpsRig rig;
    rig.addProject(projectRecord("project-1", rig.dir.path / "repo"));
    auto at = [](double seconds) { return Date::fromReferenceSeconds(seconds); };
    auto live = [&](const std::string& id, double updated, const std::string& project = "project-1") {
        Session s = chatRecord(id, project);
        s.updatedAt = at(updated);
        rig.addChat(s);
    };
    auto stored = [&](const std::string& id, double updated, std::optional<std::string> movedTo,
                      const std::string& project = "project-1") {
        Session s = chatRecord(id, project);
        s.updatedAt = at(updated);
        s.movedToDeviceID = std::move(movedTo);
        rig.database->saveSession(s);
    };
    live("live-old", 100);
    live("live-new", 300);
    live("live-tie", 200);
    live("scratch", 900, "morvane.ephemeral");
    live("moving", 900);
    stored("moved-tie", 200, "mac-2");
    stored("moved-new", 400, "mac-2");
    stored("moved-gone-project", 900, "mac-2", "project-gone");
    stored("never-moved", 900, std::nullopt);
    rig.onMain(
        [&] { rig.store().modifyTransferringSessions([](auto& ids) { ids.insert(SessionID("moving")); }); });
    // A live chat that still carries a move mark is listed once, as the live chat it is.
    Session back = chatRecord("back");
    back.updatedAt = at(50);
    back.movedToDeviceID = "mac-2";
    rig.addChat(back);

    const auto rows = rig.result(rig.store().chats().sessionSummaries());

    std::vector<std::string> ids;
    for (const auto& row : rows)
        ids.push_back(row.sessionID.rawValue());
    // Equal times keep the order of the walk: live chats before stored ones.
    EXPECT_EQ(ids, (std::vector<std::string>{"moved-new", "live-new", "live-tie", "moved-tie", "live-old",
                                             "back"}));
    EXPECT_EQ(rows[0], rig.onMainValue([&] {
        return rig.store().openChat().wireSummary(*rig.database->loadSession(SessionID("moved-new")), {});
    }));
}

TEST(AppStoreSessionSummaries, TheListGoesToPeersOnlyWhileASyncHostListens) {
    ChatOpsRig rig;
    rig.addChat(chatRecord("a"));
    rig.onMain([&] { ArchiveAccess::broadcastSessionListChanged(rig.store()); });
    rig.listen();
    EXPECT_TRUE(rig.broadcasts.empty());

    rig.onMain([&] {
        ArchiveAccess::broadcastSessionListChanged(rig.store());
        ArchiveAccess::broadcastSessionListChanged(rig.store());
    });

    ASSERT_EQ(rig.broadcasts.size(), 2u) << "one list per change";
    const auto* list = rig.broadcasts[0].payloadIf<HostBroadcast::SessionList>();
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->sessions.size(), 1u);
    EXPECT_EQ(list->sessions[0].sessionID, SessionID("a"));
}

} // namespace
} // namespace morvane
