// The locks rebuilt at start-up, with the locks built alone over remote access: the locks a run's
// live chats held come back from the files they changed and have not merged, on real git.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "../../Git/GitTestSupport.h"
#include "../../Git/WorktreeManagerStub.h"
#include "LocksRig.h"
#include "MorvaneCore/AppStore/Locks/FileLocks.h"
#include "MorvaneCore/Git/GitWorktreeManager.h"
#include "MorvaneCore/Locks/DavevaLockManager.h"
#include "StartupLocksSupport.h"

namespace morvane {
namespace {

using namespace gittest;
using testing::ListedWorktrees;
using testing::LocksRig;

class StartupLocks : public GitTest {
protected:
    void SetUp() override {
        GitTest::SetUp();
        // The Control folder is the one under HOME, which the git fixture points into its folder.
        appRoot = home / ".morvane" / "control" / "App";
        fs::create_directories(appRoot);
        rig = std::make_unique<LocksRig>();
        app = project("app", appRoot);
        outside = project("outside", tmp / "outside");
        fs::create_directories(outside.rootPath);
        rig->onMain([&] {
            rig->state().setProjectsByID({{app.id, app}, {outside.id, outside}});
            rig->state().setProjects({app, outside});
        });
    }
    void TearDown() override {
        rig.reset();
        GitTest::TearDown();
    }

    static Project project(const std::string& id, const fs::path& root) {
        return testing::projectNamedByID(id, root);
    }

    std::vector<PersistedLock> restored() {
        auto manager = rig->read([&] { return rig->state().lockManager(); });
        const DavevaLockManager::RawState raw = rig->result(manager->rawState());
        std::vector<PersistedLock> locks;
        for (const auto& hold : raw.holds)
            locks.push_back(PersistedLock{hold.domain.ref, hold.path, hold.session});
        return locks;
    }
    void reconstruct() { rig->run(rig->fileLocks().reconstructLocks()); }
    static Session chat(const std::string& id, const std::string& project) {
        return testing::chatRecord(id, project);
    }
    // A controller for `session`, in the state.
    void addController(const Session& session, const Project& project, std::optional<Worktree> worktree,
                       std::shared_ptr<WorktreeManaging> manager) {
        rig->addController({.session = session,
                            .backend = std::make_shared<testing::IdleBackend>(),
                            .worktreeManager = std::move(manager),
                            .project = project,
                            .worktree = std::move(worktree),
                            .metadataStore = nullptr});
    }

    fs::path appRoot;
    Project app;
    Project outside;
    std::unique_ptr<LocksRig> rig;
};

TEST_F(StartupLocks, LiveChatsOfControlProjectsGetBackTheirUnmergedFilesOnRealGit) {
    makeRepo(appRoot);
    git(appRoot, {"checkout", "-q", "-b", "feature"});
    commitFile(appRoot, "feature.txt", "feature\n", "feature work");
    git(appRoot, {"checkout", "-q", "main"});

    auto manager = std::make_shared<GitWorktreeManager>(GitRunner());
    const Worktree tree = manager->create(SessionID("chat-live"), app, GitRef("feature"), "work");
    commitFile(tree.path, "naïve café.txt", "é\n", "a file with a name beyond ASCII");
    git(tree.path, {"mv", "README", "README.md"});
    git(tree.path, {"commit", "-q", "-m", "rename"});

    // What the lock walk should find: the chat's own work against its parent ref. Against main
    // the parent's own commit would count as well, so the ref asked matters.
    const auto unmerged = manager->unmergedFiles(tree, app, GitRef("feature"));
    ASSERT_EQ(unmerged, (std::vector<std::string>{"README.md", "naïve café.txt"}));
    const auto againstMain = manager->unmergedFiles(tree, app, GitRef("main"));
    ASSERT_NE(std::find(againstMain.begin(), againstMain.end(), "feature.txt"), againstMain.end());

    // The locks of the live chat are scoped by its root ref, its files measured against its
    // parent ref.
    Session live = chat("chat-live", "app");
    live.rootRef = "main";
    live.parentRef = "feature";
    addController(live, app, tree, manager);

    // Chats that hold no lock, whatever their worktree holds.
    struct Quiet {
        std::string id;
        SessionStatus status;
        bool archived;
        const Project* project;
        bool hasWorktree;
    };
    const std::vector<Quiet> quiet{
        {"chat-finished", SessionStatus::finished, false, &app, true},
        {"chat-interrupted", SessionStatus::interrupted, false, &app, true},
        {"chat-error", SessionStatus::error, false, &app, true},
        {"chat-archived", SessionStatus::idle, true, &app, true},
        {"chat-outside", SessionStatus::running, false, &outside, true}, // not a Control project
        {"chat-no-worktree", SessionStatus::running, false, &app, false},
    };
    for (const auto& q : quiet) {
        Session s = chat(q.id, q.project->id.rawValue());
        s.status = q.status;
        s.archived = q.archived;
        s.parentRef = "feature";
        addController(s, *q.project, q.hasWorktree ? std::optional<Worktree>(tree) : std::nullopt, manager);
    }
    // A chat whose project is not loaded.
    addController(chat("chat-unknown-project", "gone"), app, tree, manager);

    reconstruct();

    std::vector<PersistedLock> expected;
    for (const auto& path : unmerged)
        expected.push_back(PersistedLock{"main", path, SessionID("chat-live")});
    EXPECT_EQ(restored(), expected);
}

TEST_F(StartupLocks, NothingToRestoreLeavesTheLockTableAsItWas) {
    const PersistedLock earlier{"main", "kept.txt", SessionID("someone")};
    auto manager = rig->read([&] { return rig->state().lockManager(); });
    rig->run(manager->restore({earlier}));

    // No controllers at all.
    reconstruct();
    EXPECT_EQ(restored(), std::vector<PersistedLock>{earlier});

    // A live chat whose unmerged files cannot be listed (its worktree is gone) and one whose
    // files all normalise to nothing.
    auto git = std::make_shared<GitWorktreeManager>(GitRunner());
    const Worktree missing{SessionID("chat-a"), (tmp / "no-such-tree").string(), "morvane/a", "0", Date()};
    addController(chat("chat-a", "app"), app, missing, git);
    auto listed = std::make_shared<ListedWorktrees>();
    listed->files = {"./", " / ", "\t"};
    addController(chat("chat-b", "app"), app, missing, listed);
    reconstruct();
    EXPECT_EQ(restored(), std::vector<PersistedLock>{earlier});
}

TEST_F(StartupLocks, PathsAreLockedInTheirNormalForm) {
    struct Case {
        std::string listed;
        std::string locked; // empty: not locked
    };
    const std::vector<Case> cases{
        {"src/a.cpp", "src/a.cpp"},
        {"  ./src/b.cpp\t", "src/b.cpp"},
        {"././c", "c"},
        {".//d", "d"}, // empty segments go
        {"/./e", "e"}, // and "." segments, wherever they are
        {"///f///", "f"},
        {"\u00a0g\u3000", "g"}, // Unicode spaces trim like ASCII ones
        {"h\n", "h\n"},         // line breaks do not
        {"i//j/../k", "i/k"},   // ".." takes back the segment before it
        {"../l", "l"},          // but never climbs out of the worktree
        {"./", ""},
        {" / ", ""},
    };
    auto listed = std::make_shared<ListedWorktrees>();
    for (const auto& c : cases)
        listed->files.push_back(c.listed);
    const Worktree tree{SessionID("chat-1"), appRoot.string(), "morvane/one", "0", Date()};
    addController(chat("chat-1", "app"), app, tree, listed);

    reconstruct();

    std::vector<PersistedLock> expected;
    for (const auto& c : cases)
        if (!c.locked.empty()) expected.push_back(PersistedLock{"main", c.locked, SessionID("chat-1")});
    EXPECT_THAT(restored(), ::testing::UnorderedElementsAreArray(expected));
}

TEST_F(StartupLocks, DomainAndMergeTargetFallBackToTheProjectsDefaultBranch) {
    struct Case {
        std::optional<std::string> rootRef;
        std::optional<std::string> parentRef;
        std::string domain;
        std::string target;
    };
    const std::vector<Case> cases{
        {"main", "feature", "main", "feature"},
        {std::nullopt, "feature", "feature", "feature"},
        {"release", std::nullopt, "release", "trunk-base"},
        {std::nullopt, std::nullopt, "trunk-base", "trunk-base"},
    };
    app.defaultBranch = GitRef("trunk-base");
    rig->onMain([&] { rig->state().setProjectsByID({{app.id, app}}); });
    for (const auto& c : cases) {
        auto listed = std::make_shared<ListedWorktrees>();
        listed->files = {"file"};
        Session s = chat("chat", "app");
        s.rootRef = c.rootRef;
        s.parentRef = c.parentRef;
        rig->onMain([&] { rig->state().setControllers({}); });
        // Restoring adds to the table; each case starts from the chat holding nothing.
        auto manager = rig->read([&] { return rig->state().lockManager(); });
        rig->run(manager->releaseAll(s.id, {}));
        addController(s, app, Worktree{s.id, appRoot.string(), "b", "0", Date()}, listed);

        reconstruct();

        EXPECT_EQ(restored(), (std::vector<PersistedLock>{{c.domain, "file", s.id}}))
            << c.rootRef.value_or("-") << " " << c.parentRef.value_or("-");
        EXPECT_EQ(listed->targets, std::vector<std::string>{c.target});
    }
}

} // namespace
} // namespace morvane
