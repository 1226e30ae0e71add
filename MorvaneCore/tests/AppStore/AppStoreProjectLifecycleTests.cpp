// A project's life after it was added, on real SQLite and git: renaming it, archiving it (its
// chats paused) and bringing it back, and deleting it with its chats.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../Git/GitTestSupport.h"
#include "AppStoreChatOpsTestSupport.h"
#include "AppStoreListsTestAccess.h"
#include "MorvaneCore/AppStore/Locks/FileLocks.h"
#include "MorvaneCore/AppStore/Projects/ProjectRegistry.h"
#include "MorvaneCore/AppStore/Todos/TodoList.h"
#include "MorvaneCore/Git/GitWorktreeManager.h"
#include "MorvaneCore/Store/MeshDispatchRecord.h"
#include "MorvaneCore/Store/SQLite.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using LifecycleAccess = AppStoreListsTestAccess;
using testing::ChatOpsRig;
using testing::ChatOpsRigOptions;
using testing::chatRecord;
using testing::projectRecord;

class AppStoreProjectLifecycle : public gittest::GitTest {
protected:
    void SetUp() override {
        GitTest::SetUp();
        project = projectRecord("project-1", makeRepo(tmp / "repo"));
        other = projectRecord("project-2", makeRepo(tmp / "other"));
        rig.addProject(project);
        rig.addProject(other);
    }

    // A chat of `in` with a worktree the real manager cut, stored, listed and running.
    Session addWorktreeChat(const std::string& id, const Project& in) {
        const Worktree worktree = manager->create(SessionID(id), in, GitRef("main"), id);
        Session s = chatRecord(id, in.id.rawValue());
        s.worktreePath = worktree.path;
        s.branch = worktree.branch;
        s.baseSHA = worktree.baseSHA;
        rig.addChat(s, in);
        return s;
    }

    // Every later write of a project row fails the way a full disk would.
    void failProjectWrites() {
        SQLiteConnection connection = SQLiteConnection::open((rig.dir.path / "metadata.sqlite").string());
        connection.exec(
            "CREATE TRIGGER no_insert BEFORE INSERT ON project BEGIN SELECT RAISE(ABORT, 'disk full'); END;"
            "CREATE TRIGGER no_update BEFORE UPDATE ON project BEGIN SELECT RAISE(ABORT, 'disk full'); END;");
    }

    std::optional<Project> stored(const ProjectID& id) {
        for (const Project& p : rig.database->loadProjects())
            if (p.id == id) return p;
        return std::nullopt;
    }
    std::optional<std::string> lastError() {
        return rig.onMainValue([&] { return rig.store().lastError(); });
    }
    std::size_t sessionListBroadcasts() {
        return static_cast<std::size_t>(
            std::count_if(rig.broadcasts.begin(), rig.broadcasts.end(), [](const auto& b) {
                return b.template payloadIf<HostBroadcast::SessionList>() != nullptr;
            }));
    }
    std::string branches(const Project& p) {
        return git(p.rootPath, {"branch", "--list", "--format=%(refname:short)"});
    }

    std::shared_ptr<GitWorktreeManager> manager = std::make_shared<GitWorktreeManager>(GitRunner());
    ChatOpsRig rig{ChatOpsRigOptions{.worktrees = manager}};
    Project project;
    Project other;
};

TEST_F(AppStoreProjectLifecycle, RenamingStoresTheTrimmedNameAndIgnoresABlankOne) {
    struct Case {
        std::string name;
        std::string typed;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"blanks and line breaks around it", "  Web shop \n\t", "Web shop"},
        {"blank", " \n\u2003 ", "Web shop"},
        {"empty", "", "Web shop"},
        {"inner spaces kept", "Web  shop 2", "Web  shop 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rig.run(rig.store().projectRegistry().renameProject(project.id, c.typed));
        EXPECT_EQ(stored(project.id)->name, c.expected);
        EXPECT_EQ(rig.onMainValue([&] { return rig.store().projectsByID().at(project.id).name; }),
                  c.expected);
        EXPECT_EQ(lastError(), std::nullopt);
    }
    rig.run(rig.store().projectRegistry().renameProject(ProjectID("unknown"), "Anything"));
    EXPECT_FALSE(stored(ProjectID("unknown")));

    failProjectWrites();
    rig.run(rig.store().projectRegistry().renameProject(project.id, "Never stored"));
    const std::optional<std::string> error = lastError();
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->starts_with("Rename failed: ")) << *error;
    EXPECT_NE(error->find("disk full"), std::string::npos) << *error;
    EXPECT_EQ(stored(project.id)->name, "Web  shop 2");
}

TEST_F(AppStoreProjectLifecycle, ArchivingPausesTheChatsAndClearsTheOpenChatAndSelection) {
    const Session chat = addWorktreeChat("a", project);
    const Session bystander = addWorktreeChat("b", other);
    rig.onMain([&] {
        rig.store().modifyShipStatuses([&](auto& all) { all[chat.id] = ShipStatus{}; });
        rig.store().setOpenProjectID(project.id);
    });
    rig.open(chat);
    rig.listen();

    // Another project's archiving leaves both the open chat and the selection alone.
    rig.run(rig.store().projectRegistry().setProjectArchived(other.id, true));
    rig.onMain([&] {
        EXPECT_EQ(rig.store().openSessionID(), chat.id);
        EXPECT_EQ(rig.store().openProjectID(), project.id);
    });

    rig.calls.clear();
    rig.run(rig.store().projectRegistry().setProjectArchived(project.id, true));
    rig.settle();

    EXPECT_EQ(lastError(), std::nullopt);
    EXPECT_EQ(stored(project.id)->archivedAt, rig.clock());
    rig.onMain([&] {
        EXPECT_EQ(rig.store().openSessionID(), std::nullopt);
        EXPECT_EQ(rig.store().openProjectID(), std::nullopt);
        EXPECT_FALSE(rig.store().controllers().contains(chat.id));
        EXPECT_FALSE(rig.store().observers().contains(chat.id));
        EXPECT_FALSE(rig.store().shipStatuses().contains(chat.id));
        ASSERT_EQ(rig.store().archivedProjects().size(), 2u);
        EXPECT_TRUE(rig.store().projects().empty());
    });
    EXPECT_EQ(rig.calls, std::vector<std::string>{"container teardown a"});
    EXPECT_EQ(sessionListBroadcasts(), 2u);
    // A paused chat keeps its row, record and worktree.
    EXPECT_TRUE(rig.row(chat.id));
    EXPECT_TRUE(rig.database->loadSession(chat.id));
    EXPECT_TRUE(fs::exists(*chat.worktreePath));
    EXPECT_TRUE(fs::exists(*bystander.worktreePath));

    // Bringing it back restarts nothing.
    rig.run(rig.store().projectRegistry().setProjectArchived(project.id, false));
    EXPECT_EQ(stored(project.id)->archivedAt, std::nullopt);
    rig.onMain([&] {
        EXPECT_FALSE(rig.store().controllers().contains(chat.id));
        EXPECT_TRUE(rig.store().projectsByID().contains(project.id));
    });
}

TEST_F(AppStoreProjectLifecycle, AFailedSaveKeepsTheStoredArchiveDateAndSaysSo) {
    rig.run(rig.store().projectRegistry().setProjectArchived(project.id, true));
    const std::optional<Date> archivedAt = stored(project.id)->archivedAt;
    ASSERT_TRUE(archivedAt);

    failProjectWrites();
    rig.run(rig.store().projectRegistry().setProjectArchived(project.id, false));
    const std::optional<std::string> error = lastError();
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->starts_with("Unarchive project failed: ")) << *error;
    EXPECT_EQ(stored(project.id)->archivedAt, archivedAt);

    rig.run(rig.store().projectRegistry().setProjectArchived(other.id, true));
    EXPECT_TRUE(lastError()->starts_with("Archive project failed: ")) << *lastError();
    EXPECT_FALSE(stored(other.id)->archivedAt);
}

TEST_F(AppStoreProjectLifecycle, DeletingRemovesTheChatsWorktreesAndRowButLeavesTheRepository) {
    const Session withWorktree = addWorktreeChat("a", project);
    const Session plain = chatRecord("plain", project.id.rawValue());
    rig.addChat(plain, project);
    const Session bystander = addWorktreeChat("b", other);
    rig.open(withWorktree);

    Todo linked;
    linked.id = TodoID("todo-1");
    linked.text = "Ship it";
    linked.projectID = project.id;
    linked.createdAt = linked.updatedAt = Date::fromReferenceSeconds(1);
    rig.database->saveTodo(linked);
    rig.onMain([&] { rig.store().todoList().stateForTesting().setTodos({linked}); });
    rig.database->enqueueMeshDispatch(MeshDispatchRecord{.id = "parked-1",
                                                         .projectID = project.id,
                                                         .message = "later",
                                                         .model = std::nullopt,
                                                         .effort = std::nullopt,
                                                         .auto_ = std::nullopt,
                                                         .createdAt = rig.clock()});
    rig.database->enqueueMeshDispatch(MeshDispatchRecord{.id = "parked-2",
                                                         .projectID = other.id,
                                                         .message = "later",
                                                         .model = std::nullopt,
                                                         .effort = std::nullopt,
                                                         .auto_ = std::nullopt,
                                                         .createdAt = rig.clock()});
    rig.run(LifecycleAccess::refreshQueuedDispatchCount(rig.store()));
    EXPECT_EQ(rig.onMainValue([&] { return rig.store().queuedMeshDispatchCount(); }), 2);
    rig.listen();
    rig.clockSeconds += 90;

    rig.run(rig.store().projectRegistry().deleteProject(project.id));
    rig.settle();

    EXPECT_EQ(lastError(), std::nullopt);
    EXPECT_FALSE(stored(project.id));
    for (const Session& gone : {withWorktree, plain}) {
        SCOPED_TRACE(gone.id.rawValue());
        EXPECT_FALSE(rig.row(gone.id));
        EXPECT_FALSE(rig.database->loadSession(gone.id));
    }
    EXPECT_EQ(git(project.rootPath, {"worktree", "list", "--porcelain"}).find(*withWorktree.worktreePath),
              std::string::npos);
    EXPECT_EQ(branches(project).find(*withWorktree.branch), std::string::npos);
    EXPECT_TRUE(fs::exists(fs::path(project.rootPath) / "README")) << "the repository stays on disk";
    EXPECT_EQ(rig.calls, (std::vector<std::string>{"container teardown a", "container teardown plain"}));
    rig.onMain([&] {
        EXPECT_EQ(rig.store().openSessionID(), std::nullopt);
        EXPECT_FALSE(rig.store().projectsByID().contains(project.id));
        EXPECT_EQ(rig.store().queuedMeshDispatchCount(), 1);
        ASSERT_EQ(rig.store().todoList().todos().size(), 1u);
        EXPECT_EQ(rig.store().todoList().todos()[0].projectID, std::nullopt);
        EXPECT_EQ(rig.store().todoList().todos()[0].updatedAt, rig.clock());
    });
    const std::vector<Todo> storedTodos = rig.database->loadTodos();
    ASSERT_EQ(storedTodos.size(), 1u);
    EXPECT_EQ(storedTodos[0].projectID, std::nullopt);
    EXPECT_EQ(sessionListBroadcasts(), 1u);
    EXPECT_TRUE(rig.row(bystander.id));
    EXPECT_TRUE(fs::exists(*bystander.worktreePath));

    // A project without chats tells nobody.
    rig.run(rig.store().projectRegistry().deleteProject(ProjectID("unknown")));
    Project empty = projectRecord("project-3", makeRepo(tmp / "empty"));
    rig.addProject(empty);
    rig.run(rig.store().projectRegistry().deleteProject(empty.id));
    rig.settle();
    EXPECT_FALSE(stored(empty.id));
    EXPECT_EQ(sessionListBroadcasts(), 1u);
}

TEST_F(AppStoreProjectLifecycle, DeletingAControlProjectRemovesItsCheckoutFolder) {
    // The managed folder lies in the home the fixture set up.
    Project controlled = projectRecord("control-1", makeRepo(home / ".morvane" / "control" / "site"));
    rig.addProject(controlled);
    // A link into the managed folder is followed; the checkout it names goes.
    fs::create_symlink(controlled.rootPath, tmp / "link");
    Project linked = projectRecord("control-2", makeRepo(home / ".morvane" / "control" / "linked"));
    const fs::path linkedTarget = linked.rootPath;
    fs::create_symlink(linkedTarget, tmp / "linked-link");
    linked.rootPath = (tmp / "linked-link").string();
    rig.addProject(linked);

    rig.run(rig.store().projectRegistry().deleteProject(controlled.id));
    rig.run(rig.store().projectRegistry().deleteProject(linked.id));
    rig.run(rig.store().projectRegistry().deleteProject(project.id));

    EXPECT_FALSE(fs::exists(controlled.rootPath));
    EXPECT_FALSE(fs::exists(linkedTarget));
    EXPECT_TRUE(fs::exists(home / ".morvane" / "control"));
    EXPECT_TRUE(fs::exists(project.rootPath));
    EXPECT_EQ(lastError(), std::nullopt);
}

TEST_F(AppStoreProjectLifecycle, DeletingAControlProjectKeepsAFolderThatHoldsAnotherProject) {
    const fs::path control = home / ".morvane" / "control";
    struct Case {
        const char* what;
        fs::path deleted;
        fs::path kept;
        bool keptArchived = false;
    };
    const std::vector<Case> cases{
        {"the Control folder itself", control, control / "site"},
        {"a checkout holding another", control / "outer", control / "outer" / "inner"},
        {"a checkout an archived project shares", control / "shared", control / "shared", true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::create_directories(c.deleted);
        Project keeper = projectRecord("keeper-" + std::to_string(n), makeRepo(c.kept));
        if (c.keptArchived) keeper.archivedAt = Date::fromReferenceSeconds(500);
        gittest::writeFile(c.kept / "draft.txt", "uncommitted");
        rig.addProject(keeper);
        const Project doomed = projectRecord("doomed-" + std::to_string(n++), c.deleted);
        rig.addProject(doomed);

        rig.run(rig.store().projectRegistry().deleteProject(doomed.id));

        EXPECT_FALSE(stored(doomed.id));
        EXPECT_TRUE(fs::exists(c.kept / "draft.txt"));
        rig.run(rig.store().projectRegistry().deleteProject(keeper.id));
        EXPECT_FALSE(fs::exists(c.kept)) << "the last project using the checkout takes it";
    }
    EXPECT_EQ(lastError(), std::nullopt);
}

TEST_F(AppStoreProjectLifecycle, AFailedProjectDeletionKeepsTheProjectButNotItsChats) {
    const Session chat = addWorktreeChat("a", project);
    SQLiteConnection connection = SQLiteConnection::open((rig.dir.path / "metadata.sqlite").string());
    connection.exec(
        "CREATE TRIGGER no_delete BEFORE DELETE ON project BEGIN SELECT RAISE(ABORT, 'locked'); END;");
    rig.listen();

    rig.run(rig.store().projectRegistry().deleteProject(project.id));
    rig.settle();

    const std::optional<std::string> error = lastError();
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->starts_with("Delete project failed: ")) << *error;
    EXPECT_TRUE(stored(project.id));
    EXPECT_TRUE(rig.onMainValue([&] { return rig.store().projectsByID().contains(project.id); }));
    EXPECT_FALSE(rig.row(chat.id));
    EXPECT_FALSE(fs::exists(*chat.worktreePath));
    EXPECT_EQ(sessionListBroadcasts(), 1u) << "peers are still told the chats went";
}

TEST_F(AppStoreProjectLifecycle, AChatWhoseRecordCannotBeDeletedKeepsItsProjectAndWorktree) {
    const Session chat = addWorktreeChat("a", project);
    SQLiteConnection connection = SQLiteConnection::open((rig.dir.path / "metadata.sqlite").string());
    connection.exec(
        "CREATE TRIGGER no_delete BEFORE DELETE ON session BEGIN SELECT RAISE(ABORT, 'locked'); END;");

    rig.run(rig.store().projectRegistry().deleteProject(project.id));
    rig.settle();

    const std::optional<std::string> error = lastError();
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->starts_with("Delete project failed: Couldn't delete the chat \u201c" + chat.title +
                                   "\u201d: "))
        << *error;
    EXPECT_TRUE(stored(project.id));
    EXPECT_TRUE(rig.database->loadSession(chat.id));
    EXPECT_TRUE(rig.row(chat.id));
    EXPECT_TRUE(fs::exists(*chat.worktreePath));
}

TEST_F(AppStoreProjectLifecycle, PausingReleasesLocksControllersAndBookkeepingButKeepsRows) {
    const Session chat = addWorktreeChat("a", project);
    rig.containers->failure = "morvane-a";
    rig.onMain([&] {
        rig.store().modifyShippedAt([&](auto& all) { all[chat.id] = rig.clock(); });
        rig.store().modifyAgentMergeShippedSessions([&](auto& all) { all.insert(chat.id); });
        rig.store().fileLocks().stateForTesting().modifyEditToolUseByPath(
            [&](auto& all) { all[chat.id]["a.txt"] = "tool-1"; });
        rig.store().fileLocks().stateForTesting().modifyMaterializedLockWork(
            [&](auto& all) { all[chat.id] = {"a.txt"}; });
    });

    rig.run(LifecycleAccess::stopSessions(rig.store().projectRegistry(),
                                          {chat, chatRecord("never-ran", project.id.rawValue())}));

    rig.onMain([&] {
        AppStore& s = rig.store();
        EXPECT_FALSE(s.controllers().contains(chat.id));
        EXPECT_FALSE(s.shippedAt().contains(chat.id));
        EXPECT_FALSE(s.agentMergeShippedSessions().contains(chat.id));
        EXPECT_FALSE(s.fileLocks().editToolUseByPath().contains(chat.id));
        EXPECT_FALSE(s.fileLocks().materializedLockWork().contains(chat.id));
    });
    EXPECT_EQ(rig.calls, (std::vector<std::string>{"container teardown a", "container teardown never-ran"}));
    const std::optional<std::string> error = lastError();
    ASSERT_TRUE(error);
    EXPECT_NE(error->find("morvane-a"), std::string::npos) << *error;
    EXPECT_TRUE(rig.row(chat.id));
    EXPECT_TRUE(fs::exists(*chat.worktreePath));
}

} // namespace
} // namespace morvane
