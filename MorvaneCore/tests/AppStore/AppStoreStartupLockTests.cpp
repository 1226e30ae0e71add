// The store's start-up lock reconciliation: the task that rebuilds the locks starts once and keeps
// no store alive once it ended. What it rebuilds is the locks' (`FileLocks/StartupLocksTests.cpp`).

#include <gtest/gtest.h>

#include <stdexcept>

#include "../Git/GitTestSupport.h"
#include "../Git/WorktreeManagerStub.h"
#include "AppStoreStartupTestSupport.h"
#include "FileLocks/StartupLocksSupport.h"
#include "MorvaneCore/AppStore/Locks/FileLocks.h"
#include "MorvaneCore/Locks/DavevaLockManager.h"

namespace morvane {
namespace {

using namespace gittest;
using testing::chat;
using testing::ListedWorktrees;
using testing::StartupRig;

// Gives the tests two projects on one store: `app` with its root in the Control folder under HOME,
// `outside` with a root elsewhere. The store is read and written inside `onMain` blocks, and lock
// state is read back through `restored`.
class StartupLockTask : public GitTest {
protected:
    void SetUp() override {
        GitTest::SetUp();
        // The Control folder is the one under HOME, which the git fixture points into its folder.
        appRoot = home / ".morvane" / "control" / "App";
        fs::create_directories(appRoot);
        rig = std::make_unique<StartupRig>(tmp / "data");
        app = project("app", appRoot);
        outside = project("outside", tmp / "outside");
        fs::create_directories(outside.rootPath);
        rig->onMain([&] {
            rig->store().setProjectsByID({{app.id, app}, {outside.id, outside}});
            rig->store().setProjects({app, outside});
        });
    }
    // The rig's data lies under `tmp`, which belongs to the git fixture, so the rig is released
    // before that fixture is torn down.
    void TearDown() override {
        rig.reset();
        GitTest::TearDown();
    }

    static Project project(const std::string& id, const fs::path& root) {
        return testing::projectNamedByID(id, root);
    }

    // Fetches the manager on main, waits for its raw state, then reduces each hold to ref, path
    // and session so that a test can compare whole locks. The order is that of the raw holds.
    std::vector<PersistedLock> restored() {
        auto manager = rig->onMainValue([&] { return rig->store().lockManager(); });
        const DavevaLockManager::RawState raw = rig->result(manager->rawState());
        std::vector<PersistedLock> locks;
        for (const auto& hold : raw.holds)
            locks.push_back(PersistedLock{hold.domain.ref, hold.path, hold.session});
        return locks;
    }

    fs::path appRoot;
    Project app;
    Project outside;
    std::unique_ptr<StartupRig> rig;
};

TEST_F(StartupLockTask, TheReconciliationTaskStartsOnceAndRestoresTheLocks) {
    auto listed = std::make_shared<ListedWorktrees>();
    listed->files = {"a.txt"};
    rig->addController(chat("chat-1", "app"), app,
                       Worktree{SessionID("chat-1"), appRoot.string(), "b", "0", Date()}, listed);

    // Both starts happen in one main block and the handle is read after each, so equal handles
    // mean that the second call kept the first task instead of replacing it.
    std::optional<TaskHandle> first, second;
    rig->onMain([&] {
        AppStoreStartupTestAccess::beginStartupLockReconciliation(rig->store());
        first = rig->store().startupLockReconciliation();
        AppStoreStartupTestAccess::beginStartupLockReconciliation(rig->store());
        second = rig->store().startupLockReconciliation();
    });
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, *second);
    EXPECT_TRUE(first->isFinished());
    // The stub notes a target per listing, so a second reconciliation would make this 2.
    EXPECT_EQ(listed->targets.size(), 1u);
    // The lock is filed under "main", although the chat's worktree was given "b".
    EXPECT_EQ(restored(), (std::vector<PersistedLock>{{"main", "a.txt", SessionID("chat-1")}}));

    // The handle stays after the task has ended, so a later call still starts nothing.
    rig->onMain([&] { AppStoreStartupTestAccess::beginStartupLockReconciliation(rig->store()); });
    EXPECT_EQ(listed->targets.size(), 1u);
}

TEST_F(StartupLockTask, AFinishedTaskDoesNotKeepTheStore) {
    rig->onMain([&] { AppStoreStartupTestAccess::beginStartupLockReconciliation(rig->store()); });
    auto task = rig->onMainValue([&] { return rig->store().startupLockReconciliation(); });
    ASSERT_TRUE(task);
    EXPECT_TRUE(task->isFinished());
    // `task` is still in scope when the store is let go, so an expired pointer shows that neither
    // the ended task nor a handle to it owns the store.
    std::weak_ptr<AppStore> weak = rig->harness.store;
    rig->harness.store.reset();
    EXPECT_TRUE(weak.expired());
}

} // namespace
} // namespace morvane
