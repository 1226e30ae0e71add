/*
 * Runs discard on real worktrees, with and without force, and checks what becomes of the folder,
 * its branch and git's record of it. The tests make a worktree through manager.create, leave it
 * alone or damage it, call discard, and then ask the disk and git directly instead of relying on
 * the manager's word. Without force, work that would be lost or a rewritten ".git" must make
 * discard throw and keep the branch. With force, folder, record and branch go, unless no record
 * ties the folder to the repository. Cases in a loop share one repository, so they clear the
 * chat's worktree before the next create.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "GitTestSupport.h"
#include "MorvaneCore/Git/GitError.h"
#include "MorvaneCore/Git/GitWorktreeManager.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using gittest::ProjectRepoTest;
using gittest::writeFile;

class WorktreeDiscard : public ProjectRepoTest {
protected:
    // Asks for the full ref, so a tag of the same name does not count as the branch. A non-zero
    // exit is the answer "no" here, which is why this goes through gitResult and looks at ok().
    bool branchExists(const std::string& branch) {
        return gitResult(root, {"rev-parse", "--verify", "--quiet", "refs/heads/" + branch}).ok();
    }
};

TEST_F(WorktreeDiscard, ACleanWorktreeGoesWithItsBranchEitherWay) {
    for (const bool force : {false, true}) {
        SCOPED_TRACE(force ? "forced" : "not forced");
        const Worktree worktree = manager.create(SessionID("s1"), project, GitRef("main"), "chat");
        manager.discard(worktree, project, force);
        EXPECT_FALSE(fs::exists(worktree.path));
        EXPECT_FALSE(branchExists(worktree.branch));
        // The folder can be gone while git still lists it, so the record is checked separately.
        EXPECT_EQ(git(root, {"worktree", "list", "--porcelain"}).find(worktree.path), std::string::npos);
    }
}

TEST_F(WorktreeDiscard, ChangedOrUnmergedWorkIsRefusedUnlessForced) {
    struct Case {
        const char* label;
        bool commit; // else the change stays uncommitted
        const char* command;
    };
    // The two cases are stopped by different commands. An uncommitted file makes the removal of
    // the folder fail; committed work leaves the folder clean, so the refusal comes from deleting
    // a branch that is not merged.
    for (const Case c : {Case{"uncommitted change", false, "git worktree remove"},
                         Case{"unmerged commit", true, "git branch -d "}}) {
        SCOPED_TRACE(c.label);
        const Worktree worktree = manager.create(SessionID("s1"), project, GitRef("main"), "work");
        if (c.commit)
            commitFile(worktree.path, "work.txt", "done\n", "work");
        else
            writeFile(fs::path(worktree.path) / "work.txt", "draft\n");
        try {
            manager.discard(worktree, project, false);
            ADD_FAILURE() << "expected commandFailed";
        } catch (const GitError& e) {
            const auto* failed = e.as<GitError::CommandFailed>();
            ASSERT_NE(failed, nullptr) << e.what();
            EXPECT_TRUE(failed->command.starts_with(c.command)) << failed->command;
            EXPECT_NE(failed->status, 0);
        }
        // Just the branch is checked here. In the commit case the failing command is the branch
        // deletion, so the forced discard below has to cope with whatever state of the folder the
        // first attempt left.
        EXPECT_TRUE(branchExists(worktree.branch));

        manager.discard(worktree, project, true);
        EXPECT_FALSE(fs::exists(worktree.path));
        EXPECT_FALSE(branchExists(worktree.branch));
    }
}

TEST_F(WorktreeDiscard, AForcedDiscardOfAVanishedFolderStillDeletesTheBranch) {
    const Worktree worktree = manager.create(SessionID("s1"), project, GitRef("main"), "chat");
    // Deleting the folder by hand leaves git's record of the worktree behind, so discard has to
    // clear the record as well as the branch.
    fs::remove_all(worktree.path);
    manager.discard(worktree, project, true);
    EXPECT_FALSE(branchExists(worktree.branch));
    EXPECT_EQ(git(root, {"worktree", "list", "--porcelain"}).find(worktree.path), std::string::npos);
}

TEST_F(WorktreeDiscard, AnUnforcedDiscardAfterADotGitRewriteIsNotAGitRepoAndTouchesNothing) {
    struct Case {
        const char* label;
        std::function<void(const fs::path&)> rewrite;
    };
    // Nothing creates this folder in this test, so the pointer leads to a place that does not
    // exist.
    const fs::path elsewhere = tmp / "elsewhere";
    const std::vector<Case> cases{
        {"a pointer to another folder",
         [&](const fs::path& dotGit) { writeFile(dotGit, "gitdir: " + elsewhere.string() + "\n"); }},
        {"garbage", [&](const fs::path& dotGit) { writeFile(dotGit, "not a pointer\n"); }},
        {"an empty pointer", [&](const fs::path& dotGit) { writeFile(dotGit, "gitdir:\n"); }},
        {"a repository of its own",
         [&](const fs::path& dotGit) {
             // In a linked worktree ".git" is a file. It has to go first, because git init would
             // follow the pointer and reinitialise the existing repository instead of making a new
             // one.
             fs::remove(dotGit);
             git(dotGit.parent_path(), {"init", "-q"});
         }},
        {"no .git at all", [&](const fs::path& dotGit) { fs::remove(dotGit); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const Worktree worktree = manager.create(SessionID("s1"), project, GitRef("main"), "chat");
        c.rewrite(fs::path(worktree.path) / ".git");
        try {
            manager.discard(worktree, project, false);
            ADD_FAILURE() << "expected notAGitRepo";
        } catch (const GitError& e) {
            const auto* notARepo = e.as<GitError::NotAGitRepo>();
            ASSERT_NE(notARepo, nullptr) << e.what();
            EXPECT_EQ(notARepo->path, worktree.path);
        }
        EXPECT_TRUE(fs::exists(fs::path(worktree.path) / "README"));
        EXPECT_TRUE(branchExists(worktree.branch));
        // The record still names the folder, so the refused discard changed neither side.
        EXPECT_NE(git(root, {"worktree", "list", "--porcelain"}).find(worktree.path), std::string::npos);

        // Force gets past the same damage, and it clears the way for the next case.
        manager.discard(worktree, project, true);
        EXPECT_FALSE(fs::exists(worktree.path));
        EXPECT_FALSE(branchExists(worktree.branch));
    }
}

TEST_F(WorktreeDiscard, AForcedDiscardAfterADotGitRewriteRemovesEverythingOrSaysItCouldNot) {
    struct Case {
        const char* label;
        std::function<void(const Worktree&)> rewrite;
        bool removed; // else the discard must throw
    };
    const fs::path elsewhere = tmp / "elsewhere";
    // git keeps a linked worktree's private data in ".git/worktrees" under the folder's last path
    // component: a worktree at ".../chat" has its record in ".git/worktrees/chat".
    const auto privateFolder = [&](const Worktree& worktree) {
        return root / ".git" / "worktrees" / fs::path(worktree.path).filename();
    };
    const std::vector<Case> cases{
        {"a pointer to another folder",
         [&](const Worktree& worktree) {
             writeFile(fs::path(worktree.path) / ".git", "gitdir: " + elsewhere.string() + "\n");
         },
         true},
        {"a repository of its own",
         [&](const Worktree& worktree) {
             fs::remove(fs::path(worktree.path) / ".git");
             git(worktree.path, {"init", "-q"});
         },
         true},
        // The record no longer leads back to this repository, yet it is the private folder git
        // named after this folder and it names this folder: both go.
        {"a record pointed at another repository",
         [&](const Worktree& worktree) {
             writeFile(fs::path(worktree.path) / ".git", "gitdir: " + elsewhere.string() + "\n");
             // commondir is the file through which a private folder names the repository it
             // belongs to.
             writeFile(privateFolder(worktree) / "commondir", elsewhere.string() + "\n");
         },
         true},
        // The record names a file of the user's instead of the folder, so that git no longer
        // takes the folder for a worktree and keeps the record: both go, the user's file stays.
        {"a record naming another file",
         [&](const Worktree& worktree) {
             writeFile(elsewhere / "users-file", "the user's\n");
             writeFile(privateFolder(worktree) / "gitdir", (elsewhere / "users-file").string() + "\n");
         },
         true},
        // Another worktree's record is never taken for this one's, whatever the ".git" names.
        {"a pointer to another worktree's record",
         [&](const Worktree& worktree) {
             manager.create(SessionID("s2"), project, GitRef("main"), "other");
             writeFile(fs::path(worktree.path) / ".git",
                       "gitdir: " + (root / ".git/worktrees/other").string() + "\n");
             // The worktree's own record now names a file that does not exist, so neither the
             // ".git" file nor the record leads to the other.
             writeFile(privateFolder(worktree) / "gitdir", (elsewhere / "nothing").string() + "\n");
         },
         true},
        // No record of the folder is left at all: nothing says the folder is the chat's, so it
        // stays, and the discard says so.
        {"no record",
         [&](const Worktree& worktree) {
             writeFile(fs::path(worktree.path) / ".git", "gitdir: " + elsewhere.string() + "\n");
             fs::remove_all(privateFolder(worktree));
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const Worktree worktree = manager.create(SessionID("s1"), project, GitRef("main"), "chat");
        // An untracked file stands for work that force may delete, and in the last case it shows
        // that the folder was left alone.
        writeFile(fs::path(worktree.path) / "draft.txt", "unsaved\n");
        c.rewrite(worktree);
        if (c.removed) {
            manager.discard(worktree, project, true);
            EXPECT_FALSE(fs::exists(worktree.path));
            // symlink_status does not follow links, so even a dangling link left in the record's
            // place would count as still there.
            EXPECT_FALSE(fs::exists(fs::symlink_status(privateFolder(worktree))));
            EXPECT_FALSE(branchExists(worktree.branch));
            EXPECT_EQ(git(root, {"worktree", "list", "--porcelain"}).find(worktree.path), std::string::npos);
            continue;
        }
        EXPECT_THROW(manager.discard(worktree, project, true), GitError);
        EXPECT_TRUE(fs::exists(fs::path(worktree.path) / "draft.txt"));
        // Clean up for the next case by hand.
        fs::remove_all(worktree.path);
        fs::remove_all(privateFolder(worktree));
        // The result is not looked at, so it makes no difference whether the failed discard had
        // already deleted the branch.
        gitResult(root, {"branch", "-D", worktree.branch});
    }
    // What the records named instead is left as it was: the user's file, the other worktree.
    EXPECT_EQ(gittest::readFile(elsewhere / "users-file"), "the user's\n");
    EXPECT_TRUE(fs::is_directory(root / ".git/worktrees/other"));
    EXPECT_NE(git(root, {"worktree", "list", "--porcelain"}).find("/other"), std::string::npos);
}

} // namespace
} // namespace morvane
