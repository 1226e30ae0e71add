/*
 * Checks how WorktreeChanges turns git's output into status, file lists, line counts and patches,
 * first on hand-written text and then on a real repository. The parsing tests pass NUL-separated
 * strings straight to the static readers, and two others pin down the JSON form of the records.
 * The fixture commits a set of files, keeps that commit's id and cuts a worktree from it; its
 * tests then change files there and compare the results with literal values or with git's own
 * output. Counts and patches are measured from the kept commit, so they hold even when main moves
 * on.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "GitTestSupport.h"
#include "MorvaneCore/Git/GitError.h"
#include "MorvaneCore/Git/WorktreeChanges.h"
#include "MorvaneProtocol/JSONCoding.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using gittest::GitTest;
using gittest::writeFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using DiffStatus = FileDiff::Status;
using namespace std::string_literals;

// ---------------------------------------------------------------------------------------------
// Readers of git's NUL-separated output.

TEST(WorktreeDiffParsing, NumstatTakesEveryFormGitWrites) {
    // The s suffix keeps the embedded NULs, which a plain C string would end at. One literal per
    // record also keeps a \0 from running into a following digit and becoming a longer octal
    // escape. A rename has an empty path after its second tab, then the old and the new name as
    // records of their own.
    const std::string output = "3\t1\tplain.txt\0"s
                               "-\t-\tpicture.png\0"s
                               "2\t0\t\0old name.txt\0new name.txt\0"s
                               "1\t1\ttab\tin name\0"s
                               "7\t7\tplain.txt\0"s // a later entry replaces an earlier one
                               "garbage\0"s
                               "x\ty\tnot numbers\0"s;
    const auto counts = WorktreeChanges::parseNumstat(output);
    using LC = WorktreeChanges::LineCounts;
    // Renames are keyed by the new name. Dashes and other non-numeric counts become zero, only the
    // first two tabs separate fields, and a record without tabs is dropped. plain.txt ends at 7
    // and 7, not at 3 and 1 or their sum.
    EXPECT_EQ(counts, (WorktreeChanges::Numstat{{"plain.txt", LC{7, 7}},
                                                {"picture.png", LC{0, 0}},
                                                {"new name.txt", LC{2, 0}},
                                                {"tab\tin name", LC{1, 1}},
                                                {"not numbers", LC{0, 0}}}));
}

TEST(WorktreeDiffParsing, NumstatStopsAtATruncatedRename) {
    // The second record announces a rename but the output ends before its new name. No entry is
    // made up from the old name, and the entry already read for "a" stays.
    EXPECT_EQ(WorktreeChanges::parseNumstat("1\t0\ta\0"
                                            "2\t0\t\0only-old\0"s),
              (WorktreeChanges::Numstat{{"a", {1, 0}}}));
}

TEST(WorktreeDiffParsing, NameStatusKeepsKnownLettersInOrder) {
    // Letter and path are separate records, so a reader has to step over paths by position: after
    // "A", the record "M" is a name, not a status. R and C carry a similarity number and take two
    // paths.
    const std::string output = "M\0b.txt\0"s
                               "R087\0old.txt\0new.txt\0"s
                               "T\0link\0"s
                               "C100\0src.txt\0copy.txt\0"s
                               "A\0M\0"s // a file named "M" that was added
                               "D\0gone.txt\0"s
                               "X\0unknown\0"s;
    using E = WorktreeChanges::NameStatusEntry;
    // Git writes the old name first, while the entry holds the new one as its path and the old one
    // second. The unknown letter X is skipped along with its path, and the rest keep their input
    // order.
    EXPECT_EQ(
        WorktreeChanges::parseNameStatus(output),
        (std::vector<E>{
            E{DiffStatus::modified, "b.txt", std::nullopt}, E{DiffStatus::renamed, "new.txt", "old.txt"},
            E{DiffStatus::typeChanged, "link", std::nullopt}, E{DiffStatus::copied, "copy.txt", "src.txt"},
            E{DiffStatus::added, "M", std::nullopt}, E{DiffStatus::deleted, "gone.txt", std::nullopt}}));
    EXPECT_TRUE(WorktreeChanges::parseNameStatus("R100\0only-old\0"s).empty());
}

TEST(WorktreeStatusParsing, PorcelainCountsChangedUnmergedAndUntrackedEntries) {
    struct Case {
        std::string output;
        bool dirty;
    };
    // Header lines (#) and ignored entries (!) leave a worktree clean. Changed (1), renamed (2),
    // unmerged (u) and untracked (?) entries each make it dirty on their own.
    const std::vector<Case> cases = {
        {"", false},
        {"# branch.oid 0123\0# branch.head main\0"s, false},
        {"! ignored.log\0"s, false},
        {"1 .M N... 100644 100644 100644 aaa aaa file\0"s, true},
        {"2 R. N... 100644 100644 100644 aaa aaa R100 new\0old\0"s, true},
        {"u UU N... 100644 100644 100644 100644 aaa bbb ccc both\0"s, true},
        {"? new file\0"s, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(WorktreeChanges::porcelainShowsChanges(c.output), c.dirty) << c.output;
}

TEST(WorktreeDiffParsing, NormalizedSetFoldsSpellingsOfOnePath) {
    // Surrounding blanks, leading "./" and "/" (repeated ones too) and trailing slashes are
    // stripped, and entries left empty are dropped. Six inputs therefore give two paths, three of
    // them folding into src/a.txt.
    EXPECT_EQ(
        WorktreeChanges::normalizedSet({"./src/a.txt", "/src/a.txt/", "  \t", "", "\tsrc/a.txt ", "././b//"}),
        (std::set<std::string>{"src/a.txt", "b"}));
}

TEST(WorktreeDiffParsing, FileDiffCodingLeavesOutAnAbsentOldPath) {
    const FileDiff plain{"a.txt", std::nullopt, DiffStatus::untracked, 3, 0};
    // An absent old path leaves its key out altogether instead of writing null.
    EXPECT_EQ(toJSON(plain).canonicalString(),
              R"({"added":3,"path":"a.txt","removed":0,"status":"untracked"})");
    const FileDiff renamed{"b.txt", "a.txt", DiffStatus::renamed, 1, 2};
    EXPECT_EQ(fromJSON<FileDiff>(toJSON(renamed)), renamed);
    // The status text must match exactly: the accepted spelling is "typeChanged", so this one is
    // refused rather than mapped to a default.
    EXPECT_THROW(fromJSONText<FileDiff>(R"({"added":0,"path":"a","removed":0,"status":"typechange"})"),
                 CodingError);
}

// ---------------------------------------------------------------------------------------------
// Real git: a repository and one chat worktree cut from its main branch.

class WorktreeStatusAndDiffTest : public GitTest {
protected:
    void SetUp() override {
        GitTest::SetUp();
        root = makeRepo(tmp / "repo");
        writeFile(root / "old.txt", "one\ntwo\nthree\nfour\nfive\nsix\n");
        writeFile(root / "naïve.txt", "a\n");
        // The NUL byte is what makes git treat the file as binary, so its line counts come out as
        // dashes.
        writeFile(root / "picture.bin", "\x01\x02\x00\x03"s);
        // Staged here and committed together with keep.txt below, so the base commit holds all
        // four files. Later tests need them there to see renames, edits and type changes.
        git(root, {"add", "-A"});
        commitFile(root, "keep.txt", "keep\n", "base");
        baseSHA = git(root, {"rev-parse", "HEAD"});
        git(root, {"worktree", "add", "-q", "-b", "morvane/chat", (tmp / "wt").string(), baseSHA});
        worktree = Worktree{SessionID("session-1"), (tmp / "wt").string(), "morvane/chat", baseSHA, Date()};
        wt = tmp / "wt";
    }

    WorktreeChanges changes{GitRunner("git")};
    fs::path root;
    fs::path wt;
    // Full id of the commit the worktree was cut from; commits added to main later don't change
    // it.
    std::string baseSHA;
    Worktree worktree;
};

TEST_F(WorktreeStatusAndDiffTest, CleanWorktreeShowsNothing) {
    // The values are dirty flag, ahead, behind, diff stat and conflicts.
    EXPECT_EQ(changes.status(worktree), (WorktreeStatus{false, 0, 0, DiffStat{0, 0, 0}, {}}));
    const auto diff = changes.diff(worktree, {.includeUntracked = true});
    EXPECT_EQ(diff, (Diff{DiffStat{0, 0, 0}, {}, ""}));
}

TEST_F(WorktreeStatusAndDiffTest, RenamesBinariesAndNonASCIINamesGetTheirRealCounts) {
    git(wt, {"mv", "old.txt", "new.txt"});
    writeFile(wt / "new.txt", "one\ntwo\nthree\nfour\nfive\nsix\nseven\n");
    writeFile(wt / "naïve.txt", "a\nb\nc\n");
    writeFile(wt / "picture.bin", "\x01\x02\x00\x04\x05"s);
    // The name starts with a space, so a reader that trims its fields would report the wrong path.
    writeFile(wt / " leading space.txt", "x\n");
    // Without staging, the new file would be untracked and missing from a diff that leaves
    // untracked files out.
    git(wt, {"add", "-A"});

    const auto diff = changes.diff(worktree, {.includeUntracked = false});
    EXPECT_THAT(diff.files, ElementsAre(FileDiff{" leading space.txt", std::nullopt, DiffStatus::added, 1, 0},
                                        FileDiff{"naïve.txt", std::nullopt, DiffStatus::modified, 2, 0},
                                        FileDiff{"new.txt", "old.txt", DiffStatus::renamed, 1, 0},
                                        FileDiff{"picture.bin", std::nullopt, DiffStatus::modified, 0, 0}));
    // Four files, with 1 + 2 + 1 + 0 lines added. The rename counts only its one new line, not the
    // six it kept, and the binary file adds none.
    EXPECT_EQ(diff.stat, (DiffStat{4, 4, 0}));
    EXPECT_THAT(diff.patch, HasSubstr("Binary files"));
    // Names in the patch headers as they are on disk, matching the entries.
    EXPECT_THAT(diff.patch, HasSubstr("diff --git a/naïve.txt b/naïve.txt"));

    const auto status = changes.status(worktree);
    EXPECT_TRUE(status.isDirty);
    EXPECT_EQ(status.diffStat, (DiffStat{4, 4, 0}));
}

TEST_F(WorktreeStatusAndDiffTest, AFileReplacedByASymbolicLinkIsATypeChangeInFilesAndStat) {
    // Unstaged and staged: the entry is the same either way, and the diff's stat agrees with
    // the status's, which numstat gives.
    writeFile(wt / "naïve.txt", "changed\n");
    for (const bool staged : {false, true}) {
        SCOPED_TRACE(staged ? "staged" : "unstaged");
        // The path must be free before a link can be created there; on the second pass this
        // removes the first pass's link.
        fs::remove(wt / "old.txt");
        fs::create_symlink("keep.txt", wt / "old.txt");
        if (staged) git(wt, {"add", "-A"});

        const auto diff = changes.diff(worktree, {.includeUntracked = true});
        // Git stores a link's target as its content, so "keep.txt" is the one added line and the
        // old file's six lines are removed. With the 1 and 1 of naïve.txt the stat comes to 2
        // files, 2 added, 7 removed.
        EXPECT_THAT(diff.files,
                    ElementsAre(FileDiff{"naïve.txt", std::nullopt, DiffStatus::modified, 1, 1},
                                FileDiff{"old.txt", std::nullopt, DiffStatus::typeChanged, 1, 6}));
        EXPECT_EQ(diff.stat, (DiffStat{2, 2, 7}));
        EXPECT_EQ(changes.status(worktree).diffStat, diff.stat);
        EXPECT_EQ(toJSON(diff.files.at(1)).canonicalString(),
                  R"({"added":1,"path":"old.txt","removed":6,"status":"typeChanged"})");
    }
}

TEST_F(WorktreeStatusAndDiffTest, UntrackedFilesCountAsAddedAndJoinTheDiffOnRequest) {
    writeFile(wt / "notes.txt", "1\n2\n3\n");
    writeFile(wt / "new dir" / "deep" / "ünï.txt", "x\ny\n");
    writeFile(wt / "blob.bin", "\x00\x01\x02"s);
    // Git lists files, not folders, so an empty folder must not appear.
    fs::create_directories(wt / "empty-folder");
    // Ignored files stay out, info/exclude included.
    writeFile(root / ".git" / "info" / "exclude", "*.log\n");
    // A linked worktree shares info/exclude with its main repository, so the pattern written under
    // root applies here as well.
    writeFile(wt / "debug.log", "ignored\n");

    // Files in a new folder are listed one by one, not folded into "new dir/", and names come
    // unquoted.
    EXPECT_THAT(changes.untrackedPaths(worktree.path),
                ElementsAre("blob.bin", "new dir/deep/ünï.txt", "notes.txt"));
    const auto status = changes.status(worktree);
    // Status counts untracked files without being asked: 0 + 2 + 3 lines in three files. Only
    // diff() makes them optional.
    EXPECT_EQ(status, (WorktreeStatus{true, 0, 0, DiffStat{3, 5, 0}, {}}));

    const auto without = changes.diff(worktree, {.includeUntracked = false});
    EXPECT_TRUE(without.files.empty());
    EXPECT_EQ(without.patch, "");

    const auto with = changes.diff(worktree, {.includeUntracked = true});
    EXPECT_THAT(with.files,
                ElementsAre(FileDiff{"blob.bin", std::nullopt, DiffStatus::untracked, 0, 0},
                            FileDiff{"new dir/deep/ünï.txt", std::nullopt, DiffStatus::untracked, 2, 0},
                            FileDiff{"notes.txt", std::nullopt, DiffStatus::untracked, 3, 0}));
    EXPECT_EQ(with.stat, (DiffStat{3, 5, 0}));
    EXPECT_THAT(with.patch, HasSubstr("+++ b/new dir/deep/ünï.txt"));
    EXPECT_THAT(with.patch, HasSubstr("+++ b/notes.txt\n@@ -0,0 +1,3 @@\n+1\n+2\n+3\n"));
}

TEST_F(WorktreeStatusAndDiffTest, PatchIsGitsOutputToTheLastByteThenTheUntrackedDiffs) {
    // The last context line of this hunk is a blank line, written " \n": trimming would cut it.
    commitFile(root, "unused", "", "unrelated"); // the base branch moving on changes nothing
    writeFile(wt / "keep.txt", "keep\nmore\n\n");
    git(wt, {"commit", "-q", "-am", "grow"});
    writeFile(wt / "keep.txt", "keep\nMORE\n\n");
    writeFile(wt / "zz-new.txt", "tail\n");

    // The expected text is git's raw output for the same base, with quoting off and renames on, so
    // any byte added or lost shows up.
    const auto tracked =
        gitResult(wt, {"-c", "core.quotePath=false", "diff", "--find-renames", baseSHA, "--"}).stdout;
    // Makes sure the sample is a useful one: the blank line is new since the base, so the patch
    // ends in a lone plus sign that trimming could damage.
    ASSERT_TRUE(tracked.ends_with("\n+\n")) << tracked;
    const auto diff = changes.diff(worktree, {.includeUntracked = true});
    EXPECT_THAT(diff.patch, StartsWith(tracked + "diff --git a/zz-new.txt b/zz-new.txt\n"));
    EXPECT_TRUE(diff.patch.ends_with("+tail\n"));
    // keep.txt counts 2 added and 0 removed because the base is compared directly with the files
    // on disk; the committed "more" in between never shows.
    EXPECT_THAT(diff.files, ElementsAre(FileDiff{"keep.txt", std::nullopt, DiffStatus::modified, 2, 0},
                                        FileDiff{"zz-new.txt", std::nullopt, DiffStatus::untracked, 1, 0}));

    writeFile(wt / "keep.txt", "keep\nmore\n \n");
    git(wt, {"commit", "-q", "-am", "blank line"});
    fs::remove(wt / "zz-new.txt");
    // The last line is now a single space, so the patch must end in a plus sign, that space and a
    // newline.
    writeFile(wt / "keep.txt", "keep\nmOre\n \n");
    const auto againstHead = changes.diff(worktree, {.includeUntracked = false});
    EXPECT_EQ(againstHead.patch,
              gitResult(wt, {"-c", "core.quotePath=false", "diff", "--find-renames", baseSHA, "--"}).stdout);
    EXPECT_TRUE(againstHead.patch.ends_with("+ \n"));
}

TEST_F(WorktreeStatusAndDiffTest, CountsCommitsAgainstTheBaseCommitNotTheBranch) {
    commitFile(wt, "feature.txt", "f\n", "work");
    commitFile(root, "main-moved.txt", "m\n", "main moves on");

    auto status = changes.status(worktree);
    EXPECT_FALSE(status.isDirty);
    // One commit on the chat branch. Main has also gained one, yet behind stays 0 because the base
    // commit has nothing that HEAD lacks.
    EXPECT_EQ(status.ahead, 1);
    EXPECT_EQ(status.behind, 0);
    EXPECT_EQ(status.diffStat, (DiffStat{1, 1, 0})); // the committed change still shows
    EXPECT_THAT(changes.diff(worktree, {.includeUntracked = false}).files,
                ElementsAre(FileDiff{"feature.txt", std::nullopt, DiffStatus::added, 1, 0}));

    // Behind is what the base commit has that HEAD lacks.
    git(wt, {"reset", "-q", "--hard", "HEAD~2"});
    // The pair holds behind first, then ahead. HEAD~2 steps back over the feature commit and the
    // base commit, leaving HEAD one short of the base.
    EXPECT_EQ(changes.aheadBehind(worktree), (WorktreeChanges::AheadBehind{1, 0}));

    // A detached HEAD is measured the same way.
    git(wt, {"checkout", "-q", "--detach", baseSHA});
    commitFile(wt, "detached.txt", "d\n", "detached work");
    EXPECT_EQ(changes.aheadBehind(worktree), (WorktreeChanges::AheadBehind{0, 1}));
    EXPECT_EQ(changes.diffStat(worktree), (DiffStat{1, 1, 0}));
}

TEST_F(WorktreeStatusAndDiffTest, StoppedMergeShowsItsConflicts) {
    git(root, {"checkout", "-q", "-b", "other"});
    writeFile(root / "naïve.txt", "theirs\n");
    writeFile(root / "keep.txt", "theirs\n");
    git(root, {"commit", "-q", "-am", "theirs"});
    git(root, {"checkout", "-q", "main"});
    writeFile(wt / "naïve.txt", "ours\n");
    writeFile(wt / "keep.txt", "ours\n");
    git(wt, {"commit", "-q", "-am", "ours"});
    // Both sides changed the same lines since the base, so the merge has to stop. The worktree
    // shares its branches with root, which is why "other" can be named here.
    ASSERT_FALSE(gitResult(wt, {"merge", "other"}).ok());

    const auto status = changes.status(worktree);
    EXPECT_TRUE(status.isDirty);
    EXPECT_THAT(status.conflicts, ElementsAre("keep.txt", "naïve.txt"));
}

TEST_F(WorktreeStatusAndDiffTest, UnknownOrHostileBaseFailsWithTheCommandLabel) {
    struct Case {
        std::string base;
    };
    // The first base is well formed but names no commit; the second would make git diff write a
    // file if it were taken as an option.
    for (const auto& c : std::vector<Case>{{"0123456789abcdef0123456789abcdef01234567"},
                                           {"--output=" + (tmp / "written").string()}}) {
        Worktree broken = worktree;
        broken.baseSHA = c.base;
        try {
            changes.status(broken);
            // Reached only when status() returns normally; without it, a missing error would pass
            // unnoticed.
            ADD_FAILURE() << "status passed for " << c.base;
        } catch (const GitError& e) {
            const auto* failed = e.as<GitError::CommandFailed>();
            ASSERT_NE(failed, nullptr) << e.what();
            // The label starts with the subcommand and its first option, which tells which of the
            // git calls failed.
            EXPECT_THAT(failed->command, StartsWith("git diff --numstat"));
            EXPECT_NE(failed->status, 0);
        }
        EXPECT_THROW(changes.diff(broken, {.includeUntracked = false}), GitError);
        // A base that looks like an option is only ever read as a revision.
        EXPECT_FALSE(fs::exists(tmp / "written"));
    }
}

TEST_F(WorktreeStatusAndDiffTest, StatusRecordCodesWithItsFieldNames) {
    // Every number differs, so swapped fields would show in the JSON. The stat is ordered files
    // changed, added, removed.
    const WorktreeStatus status{true, 2, 1, DiffStat{3, 10, 4}, {"a.txt"}};
    EXPECT_EQ(
        toJSON(status).canonicalString(),
        R"({"ahead":2,"behind":1,"conflicts":["a.txt"],"diffStat":{"added":10,"filesChanged":3,"removed":4},"isDirty":true})");
    EXPECT_EQ(fromJSON<WorktreeStatus>(toJSON(status)), status);
}

} // namespace
} // namespace morvane
