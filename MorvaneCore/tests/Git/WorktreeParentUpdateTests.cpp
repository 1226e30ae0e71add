/*
 * Runs updateFromParent on real git repositories and checks both what it reports and the state it
 * leaves in the chat's worktree. Tests commit on main in the root or on the chat's branch, call
 * update() and compare the result with what git itself answers. A successful update merges the
 * parent and reports just the requested files that changed; a conflict is returned and undone; a
 * refusal or a failed read is thrown as GitError. Several failure tests take head() before the
 * call, to prove that the chat's branch did not move.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "GitTestSupport.h"
#include "MorvaneCore/Git/GitError.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using gittest::GitTest;
using gittest::readFile;
using gittest::writeFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// main in the root; the chat's worktree on morvane/chat cut from it, outside the repository.
class ParentUpdateTest : public GitTest {
protected:
    void SetUp() override {
        GitTest::SetUp();
        ChatWorktree made = makeChatWorktree("chat", "morvane/chat");
        root = made.root;
        wt = made.dir;
        worktree = made.worktree;
        // Only the root path is filled in; the project's other fields keep their defaults.
        project.rootPath = root.string();
    }

    std::string head() const { return git(wt, {"rev-parse", "HEAD"}); }
    // Exit status 0 means rev is reachable from the worktree's HEAD, which includes being HEAD
    // itself. A nonzero status is an ordinary "no" here, so the result is inspected through ok().
    bool contains(const std::string& rev) const {
        return gitResult(wt, {"merge-base", "--is-ancestor", rev, "HEAD"}).ok();
    }
    // Git keeps MERGE_HEAD only while a merge is unfinished; with --quiet a missing one is just a
    // nonzero exit without a message.
    bool mergeInProgress() const {
        return gitResult(wt, {"rev-parse", "--verify", "--quiet", "MERGE_HEAD"}).ok();
    }
    // Looks the path up on main in the root, not in the merged worktree, so the expected id does
    // not depend on the merge being tested.
    std::string blob(const std::string& path) const { return git(root, {"rev-parse", "main:" + path}); }

    ParentUpdate update(const std::vector<std::string>& requested, const std::string& parent = "main") {
        return manager.updateFromParent(worktree, project, GitRef(parent), requested);
    }

    GitWorktreeManager manager{GitRunner()};
    fs::path root;
    fs::path wt;
    Worktree worktree;
    Project project;
};

TEST_F(ParentUpdateTest, MergesTheParentAndReportsTheRequestedFilesItChanged) {
    commitFile(root, "docs/notes.md", "notes\n", "notes");
    commitFile(root, "a.txt", "a\n", "a");
    writeFile(root / "shared.txt", "1\n2\nparent\n");
    git(root, {"rm", "-q", "README"});
    git(root, {"commit", "-q", "-am", "edit and delete"});
    commitFile(root, "unrequested.txt", "x\n", "other");
    // A commit on the chat's side makes the histories diverge. Without it the merge could
    // fast-forward, and there would be no merge commit whose subject can be checked below.
    commitFile(wt, "session.txt", "mine\n", "session work");

    // Seven entries shrink to four: "./docs/notes.md " loses its "./" and trailing space, the
    // second a.txt and the empty entry disappear, and untouched.txt did not change. The result is
    // in byte order, so uppercase README precedes a.txt.
    const auto result =
        update({"./docs/notes.md ", "shared.txt", "README", "a.txt", "a.txt", "", "untouched.txt"});

    EXPECT_THAT(result.conflicts, IsEmpty());
    EXPECT_THAT(result.changedFiles, ElementsAre("README", "a.txt", "docs/notes.md", "shared.txt"));
    EXPECT_THAT(result.diff, HasSubstr("+++ b/docs/notes.md"));
    EXPECT_THAT(result.diff, HasSubstr("+parent"));
    EXPECT_THAT(result.diff, HasSubstr("deleted file mode"));
    EXPECT_THAT(result.diff, Not(HasSubstr("unrequested.txt")));
    EXPECT_EQ(result.changedBlobs.at("a.txt"), blob("a.txt"));
    EXPECT_EQ(result.changedBlobs.at("docs/notes.md"), blob("docs/notes.md"));
    EXPECT_EQ(result.changedBlobs.at("shared.txt"), blob("shared.txt"));
    // A file deleted on main has no blob there, so it is listed with an empty id and still counts
    // among the four.
    EXPECT_EQ(result.changedBlobs.at("README"), "");
    EXPECT_EQ(result.changedBlobs.size(), 4u);
    EXPECT_TRUE(contains("main"));
    EXPECT_EQ(git(wt, {"log", "-1", "--format=%s"}), "Merge branch 'main' into morvane/chat");
    EXPECT_EQ(readFile(wt / "session.txt"), "mine\n");
}

TEST_F(ParentUpdateTest, NothingToReportStillMergesWhatThereIs) {
    // Already contained: no merge at all.
    const auto before = head();
    EXPECT_EQ(update({"shared.txt"}), ParentUpdate::clean());
    EXPECT_EQ(head(), before);

    // New parent commits touching nothing requested, or nothing requested at all: merged.
    commitFile(root, "other.txt", "x\n", "other");
    // The same clean() comes back whether nothing was merged or the merge touched no requested
    // file, so the ancestry check that follows is what proves the merge.
    EXPECT_EQ(update({"shared.txt"}), ParentUpdate::clean());
    EXPECT_TRUE(contains("main"));
    commitFile(root, "more.txt", "y\n", "more");
    // An empty request means "report no files", not "report all of them", and does not hold back
    // the merge.
    EXPECT_EQ(update({}), ParentUpdate::clean());
    EXPECT_TRUE(contains("main"));
}

TEST_F(ParentUpdateTest, WhatChangedThatCannotBeReadIsAFailureAndNothingIsMerged) {
    commitFile(root, "a.txt", "a\n", "a");
    struct Case {
        const char* what;
        const char* failingCommand; // as the arguments read, between spaces
    };
    const Case cases[] = {
        {"the head before the merge", "rev-parse --verify HEAD"},
        {"the names that differ", "--name-only"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path script = tmp / "failing-git";
        // The script pads its arguments with spaces and looks for the failing command between
        // them: "rev-parse --verify HEAD" matches at the end of a longer command line, but not
        // when HEAD is followed by more characters. A match exits 128, git's status for fatal
        // errors; other calls are handed on to the real git, so the update proceeds normally up to
        // the chosen read.
        gittest::writeScript(script, std::string("case \" $* \" in *\" ") + c.failingCommand +
                                         " \"*) echo 'fatal: cannot read' >&2; exit 128;; esac\n"
                                         "exec git \"$@\"\n");
        GitWorktreeManager failing{GitRunner(script.string())};
        const auto before = head();
        EXPECT_THROW(failing.updateFromParent(worktree, project, GitRef("main"), {"a.txt"}), GitError);
        EXPECT_EQ(head(), before);
        EXPECT_FALSE(mergeInProgress());
    }
    // The ordinary manager then succeeds on the same commit, which shows that neither failure had
    // merged it or left the worktree unusable.
    EXPECT_THAT(update({"a.txt"}).changedFiles, ElementsAre("a.txt"));
}

TEST_F(ParentUpdateTest, ManyChangedFilesKeepTheirBlobsButNoDiff) {
    std::vector<std::string> names;
    for (int i = 1; i <= 6; ++i) {
        names.push_back("f" + std::to_string(i) + ".txt");
        writeFile(root / names.back(), "file " + std::to_string(i) + "\n");
    }
    git(root, {"add", "."});
    git(root, {"commit", "-q", "-m", "six"});

    const auto result = update(names);

    // f1.txt to f6.txt are created in sorted order, so the lists compare directly; with ten files,
    // f10.txt would sort before f2.txt.
    EXPECT_EQ(result.changedFiles, names);
    // Each file is one short line, so it is the number of files, not their size, that drops the
    // diff here.
    EXPECT_EQ(result.diff, "");
    ASSERT_EQ(result.changedBlobs.size(), 6u);
    for (const auto& name : names)
        EXPECT_EQ(result.changedBlobs.at(name), blob(name));
}

TEST_F(ParentUpdateTest, AnOversizedDiffIsLeftOut) {
    // A single file, so only size can be the reason: its one added line alone puts more than 9000
    // characters in the diff. The name and blob still come back, which tells a left-out diff from
    // no change.
    commitFile(root, "big.txt", std::string(9000, 'x') + "\n", "big");
    const auto result = update({"big.txt"});
    EXPECT_THAT(result.changedFiles, ElementsAre("big.txt"));
    EXPECT_EQ(result.diff, "");
    EXPECT_EQ(result.changedBlobs.at("big.txt"), blob("big.txt"));
}

TEST_F(ParentUpdateTest, ConflictsAreReportedAndTheMergeUndone) {
    // Both sides rewrite the first line of shared.txt from the same base, which git cannot resolve
    // by itself.
    writeFile(wt / "shared.txt", "session\n2\n3\n");
    git(wt, {"commit", "-q", "-am", "session edit"});
    writeFile(root / "shared.txt", "parent\n2\n3\n");
    git(root, {"commit", "-q", "-am", "parent edit"});
    const auto before = head();

    const auto result = update({"shared.txt"});

    ASSERT_EQ(result.conflicts.size(), 1u);
    EXPECT_EQ(result.conflicts[0].path, "shared.txt");
    EXPECT_THAT(result.changedFiles, IsEmpty());
    EXPECT_EQ(result.diff, "");
    EXPECT_THAT(result.changedBlobs, IsEmpty());
    EXPECT_FALSE(mergeInProgress());
    EXPECT_EQ(head(), before);
    // Empty porcelain output rules out unmerged index entries, modified files and untracked
    // leftovers, which an unchanged HEAD alone would not.
    EXPECT_EQ(git(wt, {"status", "--porcelain"}), "");
    EXPECT_EQ(readFile(wt / "shared.txt"), "session\n2\n3\n");
}

TEST_F(ParentUpdateTest, AMergeGitRefusesIsAFailureAndKeepsTheLocalChange) {
    writeFile(root / "shared.txt", "parent\n2\n3\n");
    git(root, {"commit", "-q", "-am", "parent edit"});
    // This edit is not committed, and the merge would have to overwrite it, so git refuses before
    // starting. That is why a thrown error is expected here and not a returned conflict: there is
    // no list of conflicted files to report.
    writeFile(wt / "shared.txt", "uncommitted\n2\n3\n");
    const auto before = head();

    try {
        update({"shared.txt"});
        FAIL() << "a refused merge was reported as merged";
    } catch (const GitError& error) {
        // The typed lookup gives null for another kind of GitError, so it is asserted before the
        // fields are read.
        const auto* failed = error.as<GitError::CommandFailed>();
        ASSERT_NE(failed, nullptr) << error.what();
        EXPECT_THAT(failed->command, HasSubstr("git merge"));
        EXPECT_NE(failed->status, 0);
    }
    EXPECT_EQ(head(), before);
    EXPECT_FALSE(mergeInProgress());
    EXPECT_EQ(readFile(wt / "shared.txt"), "uncommitted\n2\n3\n");
}

TEST_F(ParentUpdateTest, AMergeLeftStoppedBeforeIsNeitherMergedOntoNorAborted) {
    writeFile(wt / "shared.txt", "session\n2\n3\n");
    git(wt, {"commit", "-q", "-am", "session edit"});
    git(root, {"branch", "side"});
    git(root, {"checkout", "-q", "side"});
    writeFile(root / "shared.txt", "side\n2\n3\n");
    git(root, {"commit", "-q", "-am", "side edit"});
    git(root, {"checkout", "-q", "main"});
    // Main gains a commit that would merge without conflict, so the refusal below can only come
    // from the merge already stopped in the worktree.
    commitFile(root, "new.txt", "n\n", "parent work");
    EXPECT_FALSE(gitResult(wt, {"merge", "side"}).ok()); // the user's own merge, stopped on a conflict

    EXPECT_THROW(update({"shared.txt"}), GitError);
    EXPECT_TRUE(mergeInProgress());
    // MERGE_HEAD must still name side: a merge in progress alone would also be true if the user's
    // merge had been replaced by a new one.
    EXPECT_EQ(git(wt, {"rev-parse", "MERGE_HEAD"}), git(root, {"rev-parse", "side"}));
}

TEST_F(ParentUpdateTest, ParentsThatAreNoBranchAreErrorsNamingThem) {
    const auto before = head();
    // Besides missing and empty names, the list has text that git could take for options (-x) and
    // revision syntax such as main~1, a..b or main:README, which may mean something to git but
    // names no branch. HEAD is refused too, and the error carries the parent exactly as given.
    for (const std::string parent : {"no-such-branch", "", "-x", "--upload-pack=touch", "main~1", "a..b",
                                     "@{-1}", "main:README", "HEAD"}) {
        SCOPED_TRACE(parent);
        try {
            update({"README"}, parent);
            FAIL() << "accepted";
        } catch (const GitError& error) {
            const auto* unresolved = error.as<GitError::BaseResolutionFailed>();
            ASSERT_NE(unresolved, nullptr) << error.what();
            EXPECT_EQ(unresolved->ref, parent);
        }
    }
    EXPECT_EQ(head(), before);
}

TEST_F(ParentUpdateTest, RequestedPathsAreNamesNotPatterns) {
    // Read as a pattern, *.txt would also match a.txt. Both files arrive in one commit, so a.txt
    // would show up in the names, diff and blobs if the request were expanded.
    writeFile(root / "*.txt", "star\n");
    writeFile(root / "a.txt", "a\n");
    git(root, {"add", "."});
    git(root, {"commit", "-q", "-m", "star and a"});

    const auto result = update({"*.txt"});

    EXPECT_THAT(result.changedFiles, ElementsAre("*.txt"));
    EXPECT_THAT(result.diff, HasSubstr("+star"));
    EXPECT_THAT(result.diff, Not(HasSubstr("a.txt")));
    EXPECT_EQ(result.changedBlobs.size(), 1u);
}

} // namespace
} // namespace morvane
