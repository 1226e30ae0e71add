// A project deleted with its chats through the store, on real SQLite and git: the store's count of
// the parked dispatches follows it. The registry alone is tested in `Projects/`.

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
#include "MorvaneCore/AppStore/Projects/ProjectRegistry.h"
#include "MorvaneCore/AppStore/Todos/TodoList.h"
#include "MorvaneCore/Git/GitWorktreeManager.h"
#include "MorvaneCore/Store/MeshDispatchRecord.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using LifecycleAccess = AppStoreListsTestAccess;
using testing::ChatOpsRig;
using testing::ChatOpsRigOptions;
using testing::chatRecord;
using testing::projectRecord;

// Deletes a project through the store's project registry and follows the effects into the
// database, the store's lists, the git repository, the container teardown calls and the
// broadcasts. The fixture makes two projects with real repositories; chats, a to-do and parked
// dispatches are added around them, and the second project's data must come through untouched. One
// worktree manager serves both the fixture and the rig, so the worktrees that the deletion removes
// are real ones. The store's values are read on its main thread through the rig, while rows are
// read straight from the database.
class AppStoreProjectDeletion : public gittest::GitTest {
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
        // The path, branch and base commit that the manager returns are copied into the session,
        // so the stored chat points at what is really on disk. The deletion test later looks for
        // the same path and branch in git.
        const Worktree worktree = manager->create(SessionID(id), in, GitRef("main"), id);
        Session s = chatRecord(id, in.id.rawValue());
        s.worktreePath = worktree.path;
        s.branch = worktree.branch;
        s.baseSHA = worktree.baseSHA;
        rig.addChat(s, in);
        return s;
    }

    // Reads the database and not the store's memory; nullopt means that the row is gone.
    std::optional<Project> stored(const ProjectID& id) {
        for (const Project& p : rig.database->loadProjects())
            if (p.id == id) return p;
        return std::nullopt;
    }
    std::optional<std::string> lastError() {
        return rig.onMainValue([&] { return rig.store().lastError(); });
    }
    // Broadcasts with another payload are left out, so the count tells how often clients were sent
    // a new session list.
    std::size_t sessionListBroadcasts() {
        return static_cast<std::size_t>(
            std::count_if(rig.broadcasts.begin(), rig.broadcasts.end(), [](const auto& b) {
                return b.template payloadIf<HostBroadcast::SessionList>() != nullptr;
            }));
    }
    // Asks git itself for the branch names, so a branch that outlived its chat would show up here.
    std::string branches(const Project& p) {
        return git(p.rootPath, {"branch", "--list", "--format=%(refname:short)"});
    }

    // Declared before the rig because members are built in declaration order and the rig's options
    // copy this pointer; the other way round they would read it before it exists.
    std::shared_ptr<GitWorktreeManager> manager = std::make_shared<GitWorktreeManager>(GitRunner());
    ChatOpsRig rig{ChatOpsRigOptions{.worktrees = manager}};
    Project project;
    Project other;
};

TEST_F(AppStoreProjectDeletion, DeletingRemovesTheChatsWorktreesAndRowButLeavesTheRepository) {
    // Three kinds of chat: one with a worktree, one without, and one in the other project that
    // must survive.
    const Session withWorktree = addWorktreeChat("a", project);
    const Session plain = chatRecord("plain", project.id.rawValue());
    rig.addChat(plain, project);
    const Session bystander = addWorktreeChat("b", other);
    // Open during the deletion, so that the store also has to let go of its open session.
    rig.open(withWorktree);

    Todo linked;
    linked.id = TodoID("todo-1");
    linked.text = "Ship it";
    linked.projectID = project.id;
    linked.createdAt = linked.updatedAt = Date::fromReferenceSeconds(1);
    rig.database->saveTodo(linked);
    // The to-do is put into the store's list as well as the database, since the deletion has to
    // unlink it in both.
    rig.onMain([&] { rig.store().todoList().stateForTesting().setTodos({linked}); });
    rig.database->enqueueMeshDispatch(MeshDispatchRecord{.id = "parked-1",
                                                         .projectID = project.id,
                                                         .message = "later",
                                                         .model = std::nullopt,
                                                         .effort = std::nullopt,
                                                         .auto_ = std::nullopt,
                                                         .createdAt = rig.clock()});
    // Belongs to the other project, so the count must fall from 2 to 1; a count that was merely
    // reset to 0 would fail.
    rig.database->enqueueMeshDispatch(MeshDispatchRecord{.id = "parked-2",
                                                         .projectID = other.id,
                                                         .message = "later",
                                                         .model = std::nullopt,
                                                         .effort = std::nullopt,
                                                         .auto_ = std::nullopt,
                                                         .createdAt = rig.clock()});
    // The dispatches were written directly to the database, so the store has to count them again
    // before its number can be checked.
    rig.run(LifecycleAccess::refreshQueuedDispatchCount(rig.store()));
    EXPECT_EQ(rig.onMainValue([&] { return rig.store().queuedMeshDispatchCount(); }), 2);
    rig.listen();
    // Moves the clock on, so that the to-do's new update time can be told from the times set
    // during preparation.
    rig.clockSeconds += 90;

    rig.run(rig.store().projectRegistry().deleteProject(project.id));
    rig.settle();

    EXPECT_EQ(lastError(), std::nullopt);
    EXPECT_FALSE(stored(project.id));
    // Both chats must be missing from the store's rows and from the database.
    for (const Session& gone : {withWorktree, plain}) {
        SCOPED_TRACE(gone.id.rawValue());
        EXPECT_FALSE(rig.row(gone.id));
        EXPECT_FALSE(rig.database->loadSession(gone.id));
    }
    // Git's own list is searched for the path, so a directory removed while git still had it
    // registered would fail.
    EXPECT_EQ(git(project.rootPath, {"worktree", "list", "--porcelain"}).find(*withWorktree.worktreePath),
              std::string::npos);
    EXPECT_EQ(branches(project).find(*withWorktree.branch), std::string::npos);
    EXPECT_TRUE(fs::exists(fs::path(project.rootPath) / "README")) << "the repository stays on disk";
    // The chat without a worktree gets its teardown too, and the bystander in the other project
    // gets none.
    EXPECT_EQ(rig.calls, (std::vector<std::string>{"container teardown a", "container teardown plain"}));
    rig.onMain([&] {
        EXPECT_EQ(rig.store().openSessionID(), std::nullopt);
        EXPECT_FALSE(rig.store().projectsByID().contains(project.id));
        EXPECT_EQ(rig.store().queuedMeshDispatchCount(), 1);
        ASSERT_EQ(rig.store().todoList().todos().size(), 1u);
        // The to-do outlives its project: it loses the link and takes the time of the deletion as
        // its update time.
        EXPECT_EQ(rig.store().todoList().todos()[0].projectID, std::nullopt);
        EXPECT_EQ(rig.store().todoList().todos()[0].updatedAt, rig.clock());
    });
    const std::vector<Todo> storedTodos = rig.database->loadTodos();
    ASSERT_EQ(storedTodos.size(), 1u);
    EXPECT_EQ(storedTodos[0].projectID, std::nullopt);
    // Two chats went, but the list was sent once for the whole deletion and not once for each
    // chat.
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
    // Still the one broadcast from the first deletion: neither the unknown id nor the project
    // without chats added another.
    EXPECT_EQ(sessionListBroadcasts(), 1u);
}

} // namespace
} // namespace morvane
