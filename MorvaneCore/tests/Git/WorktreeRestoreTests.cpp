/*
 * Checks how restore brings back a worktree's folder from its kept record, using real repositories
 * in a temporary folder. The first test deletes the folder and expects it back at the same commit,
 * the second shows that anything already at the path ends the call before git is started, and the
 * third goes through three failures and the exception each one raises.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "GitTestSupport.h"
#include "MorvaneCore/Git/GitWorktreeManager.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using gittest::ProjectRepoTest;
using gittest::readFile;
using gittest::writeFile;

using WorktreeRestore = ProjectRepoTest;

TEST_F(WorktreeRestore, BringsARemovedFolderBackOnItsKeptBranch) {
    const Worktree worktree = manager.create(SessionID("s1"), project, GitRef("main"), "chat");
    const std::string work = commitFile(worktree.path, "work.txt", "done\n", "the chat's work");
    // The whole worktree base goes, so the parent folder has to be made again too.
    fs::remove_all(root / ".morvane");

    manager.restore(worktree, project);

    EXPECT_EQ(git(worktree.path, {"branch", "--show-current"}), worktree.branch);
    // The commit was made only on the kept branch, so an equal HEAD shows that branch checked out
    // as it stood, not one cut again from main.
    EXPECT_EQ(git(worktree.path, {"rev-parse", "HEAD"}), work);
    EXPECT_EQ(readFile(fs::path(worktree.path) / "work.txt"), "done\n");
    EXPECT_THAT(git(root, {"worktree", "list", "--porcelain"}),
                ::testing::HasSubstr("worktree " + worktree.path + "\n"));
}

TEST_F(WorktreeRestore, SomethingAtThePathIsLeftAloneWithoutRunningGit) {
    // A manager whose git cannot start: any run would raise.
    GitWorktreeManager noGit{GitRunner("/nonexistent/git")};
    Worktree worktree{SessionID("s1"), (tmp / "present").string(), "morvane/chat", "", Date::now()};
    fs::create_directories(worktree.path);
    EXPECT_NO_THROW(noGit.restore(worktree, project));

    worktree.path = (tmp / "dangling").string();
    // The link's target does not exist, so an existence check that follows links would find
    // nothing here, go on to run git and throw.
    fs::create_symlink(tmp / "nowhere", worktree.path);
    EXPECT_NO_THROW(noGit.restore(worktree, project));
}

TEST_F(WorktreeRestore, FailuresNameTheirCause) {
    // The kept branch is gone.
    const Worktree missing{SessionID("s1"), (root / ".morvane" / "worktrees" / "gone").string(),
                           "morvane/gone", "", Date::now()};
    try {
        manager.restore(missing, project);
        ADD_FAILURE() << "expected commandFailed";
    } catch (const GitError& e) {
        const auto* failed = e.as<GitError::CommandFailed>();
        ASSERT_NE(failed, nullptr) << e.what();
        EXPECT_EQ(failed->command, "git worktree add " + missing.path + " morvane/gone");
        EXPECT_NE(failed->status, 0);
        EXPECT_FALSE(failed->stderr.empty());
    }
    EXPECT_FALSE(fs::exists(missing.path));

    // A branch that reads like an option is still taken as a branch.
    Worktree optionLike = missing;
    // Read as an option, --detach would make git add the worktree on a detached HEAD and succeed,
    // so the throw and the absent folder together rule that out.
    optionLike.branch = "--detach";
    EXPECT_THROW(manager.restore(optionLike, project), GitError);
    EXPECT_FALSE(fs::exists(missing.path));

    // The parent folder cannot be made.
    writeFile(tmp / "file", "");
    // The parent is a regular file, so the error comes from the filesystem library and is not a
    // GitError.
    const Worktree blocked{SessionID("s1"), (tmp / "file" / "wt").string(), "main", "", Date::now()};
    EXPECT_THROW(manager.restore(blocked, project), fs::filesystem_error);
}

} // namespace
} // namespace morvane
