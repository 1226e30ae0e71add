/*
 * Drives WorktreeIntegrator against real repositories: it finalises a chat's uncommitted work and
 * brings its branch into a target by merge, squash or rebase. The fixture has a root with main
 * checked out and a linked worktree wt. Both share refs, hooks, configuration and the stash list,
 * so a hook or setting placed in root also acts on wt. Tests compare branch tips, status and file
 * contents before and after a run. Hooks, scripts standing in for git and the progress callbacks
 * make failures and changes happen at a chosen moment. Loops that need a fresh repository call
 * TearDown and SetUp themselves.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "GitTestSupport.h"
#include "MorvaneCore/Git/GitDirResolver.h"
#include "MorvaneCore/Git/GitError.h"
#include "MorvaneCore/Git/WorktreeIntegrator.h"
#include "MorvaneCore/Platform/Log.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using gittest::GitTest;
using gittest::readFile;
using gittest::writeFile;
using gittest::writeScript;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// A repository whose root has main checked out, and a chat worktree on morvane/fix-login cut
// from main, kept outside the repository folder so that it never shows in the root's status.
class IntegrationTest : public GitTest {
protected:
    // Some tests call this again in the middle of their body, so the paths and records of the
    // repository are assigned anew here. The integrator is kept from round to round.
    void SetUp() override {
        GitTest::SetUp();
        ChatWorktree made = makeChatWorktree("fix-login", "morvane/fix-login");
        root = made.root;
        wt = made.dir;
        worktree = made.worktree;
        project.rootPath = root.string();
    }

    // With a branch name as rev this reads the branch's tip, whichever branch dir has checked out.
    std::string head(const fs::path& dir, const std::string& rev = "HEAD") const {
        return git(dir, {"rev-parse", rev});
    }
    // Returns the subjects of the stash entries, newest first. Linked worktrees share one stash
    // list, so asking in root also shows what was stashed elsewhere.
    std::vector<std::string> stashMessages(const fs::path& dir) const {
        std::vector<std::string> out;
        std::string list = git(dir, {"stash", "list", "--format=%s"});
        for (std::size_t start = 0; start < list.size();) {
            auto end = list.find('\n', start);
            // The last line has no newline after it. For "a\nb" the first round takes 0 to 1 and
            // sets start to 2, the second finds no newline, takes "b" up to the size 3 and ends
            // the loop. An empty list gives an empty vector.
            if (end == std::string::npos) end = list.size();
            out.push_back(list.substr(start, end - start));
            start = end + 1;
        }
        return out;
    }
    // MERGE_HEAD exists while a merge is stopped. A squash merge does not write it, so for a
    // squash this answers false even half-way through, and the tests rely on the status as well.
    bool mergeInProgress(const fs::path& dir) const {
        return gitResult(dir, {"rev-parse", "--verify", "--quiet", "MERGE_HEAD"}).ok();
    }
    // git keeps a stopped rebase in one of two folders, depending on the backend it uses. A linked
    // worktree has its own git folder, so the path has to be asked for in dir.
    bool rebaseInProgress(const fs::path& dir) const {
        const auto gitDir = fs::path(git(dir, {"rev-parse", "--absolute-git-dir"}));
        return fs::exists(gitDir / "rebase-merge") || fs::exists(gitDir / "rebase-apply");
    }
    // The expected strings rely on git() trimming its output at both ends. A lone unstaged change,
    // which git prints as " M shared.txt", is compared as "M shared.txt", while the same entry
    // further down a list keeps its leading space.
    std::string porcelain(const fs::path& dir) const { return git(dir, {"status", "--porcelain"}); }

    // Session work that touches shared.txt's first line; main then changes it differently.
    void makeConflict() {
        writeFile(wt / "shared.txt", "session\n2\n3\n");
        git(wt, {"commit", "-q", "-am", "session edit"});
        writeFile(root / "shared.txt", "main\n2\n3\n");
        git(root, {"commit", "-q", "-am", "main edit"});
    }

    // Has no credentials provider, so its commits use the identity configured in the repository.
    WorktreeIntegrator integrator{GitRunner("git")};
    fs::path root;
    fs::path wt;
    Worktree worktree;
    Project project;
};

// ---------------------------------------------------------------------------------------------
// Finalising.

class FinalizeTest : public IntegrationTest {};

TEST_F(FinalizeTest, NoneRunsNothing) {
    // A runner that cannot start anything: any git run would throw.
    const WorktreeIntegrator offline(GitRunner("/nonexistent/git"));
    bool called = false;
    EXPECT_NO_THROW(offline.finalize(worktree, CommitOption::none(), [&] { called = true; }));
    EXPECT_FALSE(called);
}

TEST_F(FinalizeTest, ManualRefusesAnythingUncommitted) {
    // A clean tree passes, so the refusal further down comes from the untracked file alone.
    EXPECT_NO_THROW(integrator.finalize(worktree, CommitOption::manual()));
    writeFile(wt / "untracked.txt", "x\n");
    try {
        integrator.finalize(worktree, CommitOption::manual());
        ADD_FAILURE() << "finalize passed";
    } catch (const GitError& e) {
        // The whole error is compared, so it must name the worktree's path too.
        EXPECT_EQ(e, GitError::dirtyTree(worktree.path));
    }
    EXPECT_TRUE(fs::exists(wt / "untracked.txt"));
}

TEST_F(FinalizeTest, AutoWithNothingStagedMakesNoCommit) {
    int asked = 0;
    bool called = false;
    // The provider counts how often it is asked. With nothing to commit it must not be asked,
    // since credentials handed out would need a clean-up.
    const WorktreeIntegrator counting(GitRunner("git"), [&] {
        ++asked;
        return ProjectCloner::CommitCredentials{};
    });
    const auto before = head(wt);
    counting.finalize(worktree, CommitOption::autoCommit("wip"), [&] { called = true; });
    EXPECT_EQ(head(wt), before);
    EXPECT_EQ(asked, 0);
    EXPECT_FALSE(called);
}

TEST_F(FinalizeTest, AutoCommitsEverythingWithTheCredentials) {
    int cleanups = 0;
    // The arguments and the environment reach the commit by different routes. The test gives the
    // author's name through one and the committer's e-mail through the other, then reads both back
    // from the commit.
    const WorktreeIntegrator managed(GitRunner("git"), [&] {
        return ProjectCloner::CommitCredentials{std::nullopt,
                                                {"-c", "user.name=Managed Bot"},
                                                {{"GIT_COMMITTER_EMAIL", "bot@example.invalid"}},
                                                [&] { ++cleanups; }};
    });
    writeFile(wt / "shared.txt", "changed\n");
    // A space in the folder and non-ASCII letters in the file name must not keep a file out of the
    // commit.
    writeFile(wt / "new folder" / "ünï.txt", "new\n");
    int commits = 0;
    managed.finalize(worktree, CommitOption::autoCommit("Save the chat's work"), [&] {
        ++commits;
        EXPECT_EQ(cleanups, 0); // the callback comes before the clean-up
    });
    EXPECT_EQ(commits, 1);
    EXPECT_EQ(cleanups, 1);
    // An empty status means the new file was committed too, not just the change to the tracked
    // one.
    EXPECT_EQ(porcelain(wt), "");
    EXPECT_EQ(git(wt, {"log", "-1", "--format=%s|%an|%ce"}),
              "Save the chat's work|Managed Bot|bot@example.invalid");
}

TEST_F(FinalizeTest, AutoReportsARefusedCommitAndStillCleansUp) {
    // A linked worktree uses the hooks of the repository it belongs to, so this one runs for the
    // commit made in wt.
    writeScript(root / ".git" / "hooks" / "pre-commit", "echo 'hook says no' >&2\nexit 1\n");
    int cleanups = 0;
    const WorktreeIntegrator managed(GitRunner("git"), [&] {
        return ProjectCloner::CommitCredentials{
            std::nullopt, {"-c", "user.name=Bot"}, {}, [&] { ++cleanups; }};
    });
    writeFile(wt / "shared.txt", "changed\n");
    bool called = false;
    try {
        managed.finalize(worktree, CommitOption::autoCommit("msg"), [&] { called = true; });
        ADD_FAILURE() << "finalize passed";
    } catch (const GitError& e) {
        const auto* failed = e.as<GitError::CommandFailed>();
        ASSERT_NE(failed, nullptr);
        // The reported command includes the credentials' extra arguments in the place where they
        // were passed.
        EXPECT_EQ(failed->command, "git -c user.name=Bot commit -m msg");
        EXPECT_THAT(failed->stderr, HasSubstr("hook says no"));
    }
    // The provider was asked, so its clean-up is due even though the commit failed. The callback
    // reports commits and stays silent.
    EXPECT_EQ(cleanups, 1);
    EXPECT_FALSE(called);
}

// ---------------------------------------------------------------------------------------------
// Integrating: the three strategies.

TEST_F(IntegrationTest, MergeMakesAMergeCommitAndResyncsTheSession) {
    commitFile(wt, "login.txt", "fixed\n", "fix login");
    // With a commit on both sides the histories diverge, so main cannot simply be moved forward to
    // the chat's tip.
    commitFile(root, "other.txt", "o\n", "main moves on");
    int syncs = 0, stashes = 0;
    const auto result =
        integrator.integrate(worktree, project, GitRef("main"), IntegrationStrategy::merge, std::nullopt,
                             {.onStash = [&] { ++stashes; }, .onSync = [&] { ++syncs; }});
    const auto mainTip = head(root, "main");
    EXPECT_EQ(result, IntegrationResult::clean(GitRef("main"), mainTip));
    EXPECT_EQ(git(root, {"log", "-1", "--format=%s", "main"}), "Merge morvane/fix-login into main");
    // Counting stops at the first merge found, so "1" says that main's history contains a merge
    // commit, not that it has exactly one.
    EXPECT_EQ(git(root, {"rev-list", "--count", "--merges", "-1", "main"}), "1");
    EXPECT_EQ(stashes, 0);
    EXPECT_EQ(syncs, 1);
    // The session goes on from the integrated state.
    EXPECT_TRUE(gitResult(wt, {"merge-base", "--is-ancestor", mainTip, "HEAD"}).ok());
}

TEST_F(IntegrationTest, MergeUsesTheGivenMessage) {
    commitFile(wt, "login.txt", "fixed\n", "fix login");
    integrator.integrate(worktree, project, GitRef("main"), IntegrationStrategy::merge, "Ship the login fix");
    EXPECT_EQ(git(root, {"log", "-1", "--format=%s"}), "Ship the login fix");
}

TEST_F(IntegrationTest, SquashMakesOneOrdinaryCommit) {
    // Two commits on the branch make it visible that they end up as one.
    commitFile(wt, "a.txt", "a\n", "one");
    commitFile(wt, "b.txt", "b\n", "two");
    const auto before = head(root, "main");
    const auto result =
        integrator.integrate(worktree, project, GitRef("main"), IntegrationStrategy::squash, "Squashed");
    EXPECT_EQ(result, IntegrationResult::clean(GitRef("main"), head(root, "main")));
    // %P prints the hashes of all parents. A single hash equal to the old tip proves an ordinary
    // commit; a merge commit would show two.
    EXPECT_EQ(git(root, {"log", "-1", "--format=%s|%P"}), "Squashed|" + before);
    EXPECT_EQ(readFile(root / "b.txt"), "b\n");
    // A squash first stages its result and commits it in a second step, so an empty status shows
    // that the second step took everything.
    EXPECT_EQ(porcelain(root), "");
}

TEST_F(IntegrationTest, SquashOfNothingNewMakesNoCommit) {
    // The chat's branch was cut from main and has no commits of its own, so the result is clean
    // with the old tip and there is nothing to bring back into the session.
    const auto before = head(root, "main");
    bool synced = false;
    const auto result = integrator.integrate(worktree, project, GitRef("main"), IntegrationStrategy::squash,
                                             std::nullopt, {.onSync = [&] { synced = true; }});
    EXPECT_EQ(result, IntegrationResult::clean(GitRef("main"), before));
    EXPECT_EQ(head(root, "main"), before);
    EXPECT_FALSE(synced);
}

TEST_F(IntegrationTest, RebaseFastForwardsTheTargetToTheRebasedSession) {
    commitFile(wt, "login.txt", "fixed\n", "fix login");
    // Taken before main moves on, so the range checked below covers main's new commit as well as
    // the rebased one.
    const auto mainBefore = head(root, "main");
    commitFile(root, "other.txt", "o\n", "main moves on");
    bool synced = false;
    const auto result = integrator.integrate(worktree, project, GitRef("main"), IntegrationStrategy::rebase,
                                             std::nullopt, {.onSync = [&] { synced = true; }});
    EXPECT_EQ(result, IntegrationResult::clean(GitRef("main"), head(wt)));
    // Both branches end at the same commit: the session was replayed on top of main, and main was
    // then moved forward to it.
    EXPECT_EQ(head(root, "main"), head(wt));
    EXPECT_EQ(git(root, {"rev-list", "--count", "--merges", mainBefore + "..main"}), "0");
    EXPECT_EQ(git(root, {"log", "-1", "--format=%s"}), "fix login");
    EXPECT_FALSE(synced); // the session branch already is the target
}

// ---------------------------------------------------------------------------------------------
// Conflicts are reported and undone.

TEST_F(IntegrationTest, ConflictsAreReportedAndUndoneForEveryStrategy) {
    for (const auto strategy :
         {IntegrationStrategy::merge, IntegrationStrategy::squash, IntegrationStrategy::rebase}) {
        SCOPED_TRACE(std::string(rawValue(strategy)));
        // Each strategy starts from a new repository, so that what one leaves behind cannot hide a
        // fault of the next. makeConflict also needs the untouched shared.txt.
        TearDown();
        SetUp();
        makeConflict();
        writeFile(root / "naïve notes.txt", "user's own\n"); // untracked work of the user
        const auto mainBefore = head(root, "main");
        const auto sessionBefore = head(wt);
        int stashes = 0;
        const auto result = integrator.integrate(worktree, project, GitRef("main"), strategy, std::nullopt,
                                                 {.onStash = [&] { ++stashes; }});
        // Merge and squash run into the conflict in the target's checkout and rebase in the
        // session's worktree, yet the answer is the same. That is why the state of both is checked
        // below.
        EXPECT_EQ(result, IntegrationResult::conflicted({ConflictedPath{"shared.txt"}}));
        EXPECT_EQ(head(root, "main"), mainBefore);
        EXPECT_EQ(head(wt), sessionBefore);
        EXPECT_FALSE(mergeInProgress(root));
        EXPECT_FALSE(rebaseInProgress(wt));
        EXPECT_EQ(readFile(root / "shared.txt"), "main\n2\n3\n");
        // Status quotes non-ASCII names byte by byte in octal. The letter ï is the two bytes C3 AF
        // in UTF-8, which print as \303\257.
        EXPECT_EQ(porcelain(root), "?? \"na\\303\\257ve notes.txt\""); // never set aside
        EXPECT_EQ(stashes, 0);
        EXPECT_THAT(stashMessages(root), IsEmpty());
    }
}

TEST_F(IntegrationTest, ConflictedPathsKeepNonASCIINames) {
    writeFile(root / "résumé.txt", "base\n");
    git(root, {"add", "-A"});
    git(root, {"commit", "-q", "-m", "add"});
    // Gives both sides the file in their common history, so that the edits below conflict as two
    // changes to one file.
    git(wt, {"merge", "-q", "main"});
    writeFile(wt / "résumé.txt", "session\n");
    git(wt, {"commit", "-q", "-am", "session"});
    writeFile(root / "résumé.txt", "main\n");
    git(root, {"commit", "-q", "-am", "main"});
    const auto result =
        integrator.integrate(worktree, project, GitRef("main"), IntegrationStrategy::merge, std::nullopt);
    // The path must come back as written. In its default output git would quote it and replace
    // each é by two octal escapes.
    EXPECT_EQ(result, IntegrationResult::conflicted({ConflictedPath{"résumé.txt"}}));
}

// Branches without a common ancestor make git refuse the merge before it touches a file, so there
// are no unmerged paths to list. The answer is still a conflicted result with an empty list, not
// an exception.
TEST_F(IntegrationTest, MergeRefusedForAnotherReasonIsConflictedWithoutPaths) {
    git(wt, {"checkout", "-q", "--orphan", "morvane/unrelated"});
    // An orphan checkout keeps the old index, so it is emptied before the first commit of the new
    // history.
    git(wt, {"rm", "-rq", "--cached", "."});
    commitFile(wt, "alone.txt", "x\n", "unrelated root");
    // A copy is changed, because the fixture's worktree record still names the original branch.
    Worktree unrelated = worktree;
    unrelated.branch = "morvane/unrelated";
    const auto before = head(root, "main");
    const auto result =
        integrator.integrate(unrelated, project, GitRef("main"), IntegrationStrategy::merge, std::nullopt);
    EXPECT_EQ(result, IntegrationResult::conflicted({}));
    EXPECT_EQ(head(root, "main"), before);
}

// ---------------------------------------------------------------------------------------------
// Where the integration happens.

TEST_F(IntegrationTest, TargetCheckedOutInAnotherWorktreeIsIntegratedThere) {
    // git lets a branch be checked out in one worktree at a time, so the root has to leave main
    // before main-checkout can take it.
    git(root, {"checkout", "-q", "-b", "dev"});
    writeFile(root / "shared.txt", "root's own edit\n");
    const auto mainWT = tmp / "main-checkout";
    git(root, {"worktree", "add", "-q", mainWT.string(), "main"});
    // Untracked work in the checkout where the merge takes place. It must stay there without being
    // stashed.
    writeFile(mainWT / "wip.txt", "in progress\n");
    commitFile(wt, "login.txt", "fixed\n", "fix login");

    int stashes = 0;
    const auto result = integrator.integrate(worktree, project, GitRef("main"), IntegrationStrategy::merge,
                                             std::nullopt, {.onStash = [&] { ++stashes; }});
    EXPECT_EQ(result, IntegrationResult::clean(GitRef("main"), head(mainWT)));
    EXPECT_EQ(readFile(mainWT / "login.txt"), "fixed\n");
    EXPECT_EQ(readFile(mainWT / "wip.txt"), "in progress\n");
    EXPECT_EQ(porcelain(mainWT), "?? wip.txt");
    EXPECT_EQ(stashes, 0);
    // The root was not touched.
    EXPECT_EQ(git(root, {"symbolic-ref", "--short", "HEAD"}), "dev");
    EXPECT_EQ(porcelain(root), "M shared.txt");
}

// No folder has main checked out here, so the integration cannot use a checkout of the user's. The
// root must keep its branch, its HEAD and its uncommitted edit, and the temporary worktree must be
// gone afterwards.
TEST_F(IntegrationTest, RootOnAnotherBranchKeepsItsBranchAndItsFiles) {
    git(root, {"checkout", "-q", "-b", "dev"});
    writeFile(root / "shared.txt", "user edit on dev\n");
    commitFile(wt, "login.txt", "fixed\n", "fix login");
    const auto devBefore = head(root, "dev");
    for (const auto strategy :
         {IntegrationStrategy::merge, IntegrationStrategy::squash, IntegrationStrategy::rebase}) {
        SCOPED_TRACE(std::string(rawValue(strategy)));
        // The repository is not renewed between rounds, so another commit gives each strategy
        // something new to bring over. The rounds also build on what the strategy before them left
        // behind.
        commitFile(wt, std::string(rawValue(strategy)) + ".txt", "x\n", "more work");
        const auto result = integrator.integrate(worktree, project, GitRef("main"), strategy, std::nullopt);
        EXPECT_EQ(result, IntegrationResult::clean(GitRef("main"), head(root, "main")));
        // main is read from the repository because no folder shows its files; the output is
        // trimmed, hence no newline.
        EXPECT_EQ(git(root, {"show", "main:login.txt"}), "fixed");
        EXPECT_EQ(git(root, {"symbolic-ref", "--short", "HEAD"}), "dev");
        EXPECT_EQ(head(root), devBefore);
        EXPECT_EQ(porcelain(root), "M shared.txt");
        EXPECT_FALSE(fs::exists(root / "login.txt"));
        EXPECT_EQ(git(root, {"worktree", "list", "--porcelain"}).find("morvane-ship"), std::string::npos)
            << "the integration worktree is gone";
    }
}

TEST_F(IntegrationTest, MissingTargetFailsBeforeAnythingChanges) {
    git(root, {"checkout", "-q", "-b", "dev"});
    writeFile(root / "shared.txt", "user edit\n");
    // Where git finds no revision of a given name it may take the argument for a path. The file
    // makes sure that the missing branch is still reported as missing.
    writeFile(root / "nosuch", "a file named like the target\n");
    int cleanups = 0;
    const WorktreeIntegrator managed(GitRunner("git"), [&] {
        return ProjectCloner::CommitCredentials{std::nullopt, {}, {}, [&] { ++cleanups; }};
    });
    try {
        managed.integrate(worktree, project, GitRef("nosuch"), IntegrationStrategy::merge, std::nullopt);
        ADD_FAILURE() << "integrate passed";
    } catch (const GitError& e) {
        // This kind of error tells a target that could not be resolved apart from a merge that ran
        // and failed.
        const auto* failed = e.as<GitError::BaseResolutionFailed>();
        ASSERT_NE(failed, nullptr) << e.what();
    }
    EXPECT_EQ(cleanups, 0); // never asked for
    EXPECT_EQ(git(root, {"symbolic-ref", "--short", "HEAD"}), "dev");
    EXPECT_EQ(readFile(root / "shared.txt"), "user edit\n");
    EXPECT_EQ(readFile(root / "nosuch"), "a file named like the target\n");
    EXPECT_THAT(stashMessages(root), IsEmpty());
}

// The user's merge stopped on a conflict where the target is checked out, the root or a linked
// worktree: the ship answers with its unmerged paths and leaves the branch, the merge and the
// files as they are.
TEST_F(IntegrationTest, AMergeStoppedInTheTargetsCheckoutHoldsTheShipBack) {
    for (const bool linked : {false, true}) {
        SCOPED_TRACE(linked ? "a linked worktree" : "the root");
        TearDown();
        SetUp();
        fs::path checkout = root;
        if (linked) {
            git(root, {"checkout", "-q", "-b", "dev"});
            checkout = tmp / "main-checkout";
            git(root, {"worktree", "add", "-q", checkout.string(), "main"});
        }
        // Builds a real conflict without the integrator: side and main change the same first line,
        // so merging side stops with shared.txt unmerged.
        git(checkout, {"checkout", "-q", "-b", "side"});
        writeFile(checkout / "shared.txt", "side\n2\n3\n");
        git(checkout, {"commit", "-q", "-am", "side edit"});
        git(checkout, {"checkout", "-q", "main"});
        writeFile(checkout / "shared.txt", "main\n2\n3\n");
        git(checkout, {"commit", "-q", "-am", "main edit"});
        ASSERT_FALSE(gitResult(checkout, {"merge", "side"}).ok());
        // The chat touches another file, so the shared.txt reported below can come from nothing
        // but the user's own stopped merge.
        commitFile(wt, "login.txt", "fixed\n", "fix login");
        const auto before = head(root, "main");
        // This is the file with git's conflict markers in it, compared byte for byte later to show
        // that the ship did not rewrite it.
        const auto shared = readFile(checkout / "shared.txt");

        // Both strategies run against the same stopped merge. That works because neither is
        // allowed to change it.
        for (const auto strategy : {IntegrationStrategy::merge, IntegrationStrategy::squash}) {
            SCOPED_TRACE(std::string(rawValue(strategy)));
            const auto result =
                integrator.integrate(worktree, project, GitRef("main"), strategy, std::nullopt);
            EXPECT_EQ(result, IntegrationResult::conflicted({ConflictedPath{"shared.txt"}}));
            EXPECT_EQ(head(root, "main"), before);
            EXPECT_TRUE(mergeInProgress(checkout));
            EXPECT_EQ(readFile(checkout / "shared.txt"), shared);
            EXPECT_FALSE(fs::exists(checkout / "login.txt"));
        }
    }
}

TEST_F(IntegrationTest, AFailingCleanUpAfterAFailureKeepsTheFailureAndLeavesATrace) {
    // With dev in the root the commit is made away from the user's checkout. The hook still runs
    // there, since hooks belong to the repository.
    git(root, {"checkout", "-q", "-b", "dev"});
    writeFile(root / "shared.txt", "user edit\n");
    // Two things go wrong in this test: the hook refuses the commit, and then the clean-up throws.
    // The caller must get the first, while the second is just logged, or the reason for the failed
    // ship would be lost.
    const WorktreeIntegrator managed(GitRunner("git"), [] {
        return ProjectCloner::CommitCredentials{
            std::nullopt, {}, {}, [] { throw std::runtime_error("key file busy"); }};
    });
    commitFile(wt, "login.txt", "fixed\n", "fix login");
    writeScript(root / ".git" / "hooks" / "pre-commit", "exit 1\n");
    // Has to exist before the integration runs, to catch what is logged during it.
    CapturedLog log;
    try {
        managed.integrate(worktree, project, GitRef("main"), IntegrationStrategy::squash, "Squashed");
        ADD_FAILURE() << "integrate passed";
    } catch (const GitError& e) {
        const auto* failed = e.as<GitError::CommandFailed>();
        ASSERT_NE(failed, nullptr) << e.what();
        EXPECT_EQ(failed->command, "git commit -m Squashed");
    }
    EXPECT_EQ(readFile(root / "shared.txt"), "user edit\n");
    EXPECT_THAT(log.records(), ::testing::Contains(LogRecord{
                                   LogLevel::error, LogCategory::git,
                                   "Could not remove the temporary commit credentials: key file busy"}));
}

TEST_F(IntegrationTest, NamesThatAreNoBranchNamesAreRefusedBeforeAnythingChanges) {
    writeFile(root / "shared.txt", "user edit\n");
    // The first two would be read as options. "main~1", "@{-1}" and "a..b" are revision
    // expressions, "HEAD" is a symbolic name, "main:x" names a path inside a commit, and the last
    // is empty. git would accept several of them where a branch is meant.
    for (const std::string name : {"-b", "--orphan=x", "main~1", "@{-1}", "a..b", "HEAD", "main:x", ""}) {
        SCOPED_TRACE(name);
        EXPECT_THROW(
            integrator.integrate(worktree, project, GitRef(name), IntegrationStrategy::merge, std::nullopt),
            GitError);
        // The same names are tried in three places: as the target of a ship, as the target of a
        // comparison and as the chat's own branch.
        EXPECT_THROW(integrator.unmergedFiles(worktree, GitRef(name)), GitError);
        Worktree badBranch = worktree;
        badBranch.branch = name;
        EXPECT_THROW(integrator.integrate(badBranch, project, GitRef("main"), IntegrationStrategy::merge,
                                          std::nullopt),
                     GitError);
    }
    // The edit is still in place and nothing was stashed, so the refusal came before the checkout
    // was touched.
    EXPECT_EQ(porcelain(root), "M shared.txt");
    EXPECT_THAT(stashMessages(root), IsEmpty());
    EXPECT_EQ(git(root, {"symbolic-ref", "--short", "HEAD"}), "main");
}

// ---------------------------------------------------------------------------------------------
// Setting the user's work aside and putting it back.

TEST_F(IntegrationTest, DirtyCheckoutOfTheTargetFollowsItAndKeepsTheWorkInPlace) {
    commitFile(wt, "login.txt", "fixed\n", "fix login");
    // The user has one staged change, one unstaged and one untracked file, none of them in
    // login.txt, the file the chat brings. Without overlap nothing needs setting aside.
    writeFile(root / "README", "staged by the user\n");
    git(root, {"add", "README"});
    writeFile(root / "shared.txt", "1\n2\n3\nuser line\n");
    writeFile(root / "scratch.txt", "untracked\n");
    bool stashed = false;
    const auto result = integrator.integrate(worktree, project, GitRef("main"), IntegrationStrategy::merge,
                                             std::nullopt, {.onStash = [&] { stashed = true; }});
    // This checks the kind of the result; the two fields below say separately whether any of the
    // user's work needs attention.
    ASSERT_NE(result.as<IntegrationResult::Clean>(), nullptr);
    EXPECT_EQ(result.unrestored, std::nullopt);
    EXPECT_EQ(result.checkoutLeft, std::nullopt);
    EXPECT_FALSE(stashed);
    EXPECT_EQ(readFile(root / "login.txt"), "fixed\n");
    EXPECT_EQ(readFile(root / "shared.txt"), "1\n2\n3\nuser line\n");
    EXPECT_EQ(readFile(root / "scratch.txt"), "untracked\n");
    // The first column is the index and the second the working file, so README must still be
    // staged and shared.txt still unstaged after main has moved under them.
    EXPECT_EQ(porcelain(root), "M  README\n M shared.txt\n?? scratch.txt");
    EXPECT_THAT(stashMessages(root), IsEmpty());
}

TEST_F(IntegrationTest, LocalChangesToFilesTheChatChangedStayAsTheyAreAndAreReported) {
    // The chat changes shared.txt's first line, removes gone.txt and adds added.txt; the user has
    // uncommitted work on the same files in the root, which has main checked out.
    struct Case {
        const char* name;
        std::function<void()> userWork;
        // The paths whose contents stay the user's. The same list, in the same order, is expected
        // in checkoutLeft.
        std::vector<std::string> kept;
        bool stashed; // staged content the new index entries replace
        // Work the user does at the moment the ship moves main, after it looked at the checkout.
        std::string duringTheMove = {};
    };
    const std::vector<Case> cases{
        {"an unstaged edit", [&] { writeFile(root / "shared.txt", "user\n2\n3\n"); }, {"shared.txt"}, false},
        {"a staged edit",
         [&] {
             // Staging puts the user's version into the index, where the entry of the new main
             // takes its place. The file on disk survives, but the staged state is saved in a
             // stash.
             writeFile(root / "shared.txt", "user\n2\n3\n");
             git(root, {"add", "shared.txt"});
         },
         {"shared.txt"},
         true},
        {"an untracked file where the chat adds one",
         [&] { writeFile(root / "added.txt", "user's own\n"); },
         {"added.txt"},
         false},
        {"an edit to a file the chat removes",
         [&] { writeFile(root / "gone.txt", "user kept editing\n"); },
         {"gone.txt"},
         false},
        {"an ignored file in an ignored folder where the chat adds one",
         [&] { writeFile(root / "build" / "out.txt", "user's build\n"); },
         {"build/out.txt"},
         false},
        {"an edit made while main moves",
         [] {},
         {"shared.txt"},
         false,
         "printf 'user\\n2\\n3\\n' >shared.txt"},
        {"a staged edit and one more made while main moves",
         [&] {
             // Combines both kinds of overlap: gone.txt is staged before the ship starts, and
             // shared.txt is edited while main moves. Both must be kept, and the staged state
             // needs a stash.
             writeFile(root / "gone.txt", "user kept editing\n");
             git(root, {"add", "gone.txt"});
         },
         {"gone.txt", "shared.txt"},
         true,
         "printf 'user\\n2\\n3\\n' >shared.txt"},
    };
    for (const auto strategy : {IntegrationStrategy::merge, IntegrationStrategy::squash})
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(rawValue(strategy)) + ", " + c.name);
            TearDown();
            SetUp();
            // The chat can remove gone.txt only if the file is in the history it shares with main,
            // so it is added there and merged into the session first.
            commitFile(root, "gone.txt", "old\n", "main adds gone.txt");
            git(wt, {"merge", "-q", "main"});
            writeFile(wt / "shared.txt", "session\n2\n3\n");
            writeFile(wt / "added.txt", "session adds\n");
            git(wt, {"rm", "-q", "gone.txt"});
            git(wt, {"add", "-A"});
            // The repository ignores build/, in every checkout of it; the chat adds a file there all
            // the same.
            writeFile(root / ".git" / "info" / "exclude", "build/\n");
            writeFile(wt / "build" / "out.txt", "session build\n");
            // The folder is ignored, so a plain add would skip the file. The force flag makes the
            // chat track it all the same.
            git(wt, {"add", "-f", "build/out.txt"});
            git(wt, {"commit", "-q", "-m", "session edit"});
            // The functions read root when they run, so they act on the repository that SetUp has
            // just made.
            c.userWork();
            writeFile(root / "scratch.txt", "untracked\n");
            // Contents before the ship, with no value for a file that does not exist, so that a
            // missing file and an empty one stay distinct.
            std::map<std::string, std::optional<std::string>> before;
            for (const char* file : {"shared.txt", "added.txt", "gone.txt", "scratch.txt", "build/out.txt"})
                before[file] = fs::exists(root / file) ? std::optional(readFile(root / file)) : std::nullopt;
            // write-tree stores the index as a tree and prints its id, which makes the whole
            // staged state comparable by one hash later on.
            const auto userIndex = git(root, {"write-tree"});
            // A git that does the user's work in the checkout just before it moves main.
            const auto wrapper = tmp / "bin" / "git";
            // The script looks for update-ref among its arguments, does the edit in root and then
            // hands over to the real git. The edit therefore lands after the ship has examined the
            // checkout and before main changes.
            writeScript(wrapper, "case \"$*\" in *update-ref*) (cd '" + root.string() + "' && " +
                                     c.duringTheMove + ") || exit 1;; esac\nexec /usr/bin/env git \"$@\"\n");
            // The script would not parse without a command to run, so cases that do nothing during
            // the move use plain git.
            const WorktreeIntegrator racing{GitRunner(c.duringTheMove.empty() ? "git" : wrapper.string())};
            // The snapshot above was taken before this edit happens, so the contents expected to
            // be kept are set by hand.
            if (!c.duringTheMove.empty()) before["shared.txt"] = "user\n2\n3\n";

            const auto result = racing.integrate(worktree, project, GitRef("main"), strategy, std::nullopt);
            ASSERT_NE(result.as<IntegrationResult::Clean>(), nullptr);
            EXPECT_EQ(result.as<IntegrationResult::Clean>()->commit, head(root, "main"));
            // main holds the chat's version in every case; the user's edits affect just the
            // checkout.
            EXPECT_EQ(git(root, {"show", "main:shared.txt"}), "session\n2\n3");
            // No markers, no unmerged entries, and the branch stays the user's.
            EXPECT_EQ(git(root, {"ls-files", "--unmerged"}), "");
            EXPECT_FALSE(mergeInProgress(root));
            EXPECT_EQ(git(root, {"symbolic-ref", "--short", "HEAD"}), "main");
            for (const auto& file : c.kept)
                EXPECT_EQ(fs::exists(root / file) ? std::optional(readFile(root / file)) : std::nullopt,
                          before[file])
                    << file;
            EXPECT_EQ(readFile(root / "scratch.txt"), "untracked\n");
            // The files without local changes follow main.
            for (const auto& [file, contents] :
                 std::vector<std::pair<std::string, std::optional<std::string>>>{
                     {"shared.txt", "session\n2\n3\n"},
                     {"added.txt", "session adds\n"},
                     {"gone.txt", std::nullopt},
                     {"build/out.txt", "session build\n"}}) {
                // A file the user had worked on was compared above and differs from main on
                // purpose.
                if (std::find(c.kept.begin(), c.kept.end(), file) != c.kept.end()) continue;
                EXPECT_EQ(fs::exists(root / file) ? std::optional(readFile(root / file)) : std::nullopt,
                          contents)
                    << file;
            }
            // Only the user's own work shows against the new main.
            EXPECT_EQ(git(root, {"diff", "--cached", "--name-only"}), "");
            ASSERT_TRUE(result.checkoutLeft.has_value());
            EXPECT_EQ(result.checkoutLeft->folder, root.string());
            // Compared as a whole vector, so a path too many, one missing or a different order
            // fails.
            EXPECT_EQ(result.checkoutLeft->paths, c.kept);
            EXPECT_EQ(result.checkoutLeft->stash.has_value(), c.stashed);
            if (c.stashed) {
                EXPECT_EQ(git(root, {"rev-parse", "refs/stash"}), *result.checkoutLeft->stash);
                // A stash commit has the old HEAD as first parent and the saved index as second.
                // Its second parent's tree must equal the one written before the ship.
                EXPECT_EQ(git(root, {"rev-parse", *result.checkoutLeft->stash + "^2^{tree}"}), userIndex)
                    << "the staged state is kept whole";
            } else {
                EXPECT_THAT(stashMessages(root), IsEmpty());
            }
        }
}

TEST_F(IntegrationTest, ChangesAStashCannotHoldNeverPopSomeoneElsesEntry) {
    // A submodule with work of its own dirties the status, but a stash saves nothing of it.
    const auto sub = makeRepo(tmp / "sub");
    // git refuses by default to clone a submodule from a local path, so the file protocol is
    // allowed for this one command.
    git(root, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", sub.string(), "sub"});
    git(root, {"commit", "-q", "-m", "add submodule"});
    writeFile(root / "mine.txt", "older stash of the user\n");
    // Puts an older entry at the top of the stash list. Code that popped without having stashed
    // anything itself would bring mine.txt back.
    git(root, {"stash", "push", "-q", "--include-untracked", "-m", "user's own entry"});
    // An untracked file inside the submodule makes the root's status report "sub" as changed,
    // though the root has no file of its own to save.
    writeFile(root / "sub" / "inner.txt", "submodule work\n");
    ASSERT_NE(porcelain(root), "");
    // Brings the submodule commit into the session, so that login.txt is the one thing left to
    // ship.
    git(wt, {"merge", "-q", "main"});
    commitFile(wt, "login.txt", "fixed\n", "fix login");

    bool stashed = false;
    const auto result = integrator.integrate(worktree, project, GitRef("main"), IntegrationStrategy::merge,
                                             std::nullopt, {.onStash = [&] { stashed = true; }});
    ASSERT_NE(result.as<IntegrationResult::Clean>(), nullptr);
    EXPECT_FALSE(stashed);
    // The list must hold exactly this entry, so it was neither popped nor joined by another. git
    // puts the branch name in front of the message.
    EXPECT_THAT(stashMessages(root), ElementsAre("On main: user's own entry"));
    EXPECT_FALSE(fs::exists(root / "mine.txt"));
}

TEST_F(IntegrationTest, StashEntriesMadeDuringAnIntegrationAreLeftAlone) {
    commitFile(wt, "login.txt", "fixed\n", "fix login");
    writeFile(root / "scratch.txt", "mine\n");
    // onSync is called while integrate is still running, which makes it a handy point for letting
    // somebody else act in the middle of it.
    const auto result = integrator.integrate(
        worktree, project, GitRef("main"), IntegrationStrategy::merge, std::nullopt, {.onSync = [&] {
            // Someone stashes in the same repository while the integration runs.
            const auto other = tmp / "other-checkout";
            // The new worktree needs a branch of its own, because main is checked out in the root.
            git(root, {"worktree", "add", "-q", "-b", "elsewhere", other.string(), "main"});
            writeFile(other / "theirs.txt", "theirs\n");
            git(other, {"stash", "push", "-q", "--include-untracked", "-m", "someone else"});
        }});
    EXPECT_EQ(result.unrestored, std::nullopt);
    EXPECT_EQ(readFile(root / "scratch.txt"), "mine\n");
    EXPECT_FALSE(fs::exists(root / "theirs.txt"));
    // The stash list belongs to the repository, so the foreign entry shows up here too. It must
    // still be there, and theirs.txt must not have been unpacked in the root.
    EXPECT_THAT(stashMessages(root), ElementsAre("On elsewhere: someone else"));
}

// ---------------------------------------------------------------------------------------------
// Failures after the work has begun are undone.

TEST_F(IntegrationTest, RefusedSquashCommitLeavesNothingStaged) {
    commitFile(wt, "login.txt", "fixed\n", "fix login");
    writeFile(root / "scratch.txt", "user's\n");
    // The squash has already staged login.txt in the root when this hook refuses the commit, so
    // there is something to undo.
    writeScript(root / ".git" / "hooks" / "pre-commit", "exit 1\n");
    const auto before = head(root, "main");
    try {
        integrator.integrate(worktree, project, GitRef("main"), IntegrationStrategy::squash, "Squashed");
        ADD_FAILURE() << "integrate passed";
    } catch (const GitError& e) {
        const auto* failed = e.as<GitError::CommandFailed>();
        ASSERT_NE(failed, nullptr) << e.what();
        EXPECT_EQ(failed->command, "git commit -m Squashed");
    }
    EXPECT_EQ(head(root, "main"), before);
    EXPECT_FALSE(fs::exists(root / "login.txt"));
    // login.txt is gone from the index and from the disk, while the user's untracked file was not
    // swept up in the undoing.
    EXPECT_EQ(porcelain(root), "?? scratch.txt");
    EXPECT_THAT(stashMessages(root), IsEmpty());
}

// The chat's worktree as the user left it (one file staged, one changed but not staged, one
// untracked, one staged and then changed again, one outside the worktree's sparse patterns): a
// commit that is refused, by a hook or for want of an identity, undoes nothing. What the ship
// staged stays staged, the working files are the user's, and the file outside the patterns stays
// skipped rather than showing as deleted.
TEST_F(IntegrationTest, ARefusedFinalisingCommitLeavesTheStagingAsItIs) {
    struct Case {
        const char* name;
        // Sets up the reason for the refusal. It runs after the commits of the setup, which it
        // would otherwise block too.
        std::function<void()> refuse;
    };
    const std::vector<Case> cases = {
        {"a hook refuses", [&] { writeScript(root / ".git" / "hooks" / "pre-commit", "exit 1\n"); }},
        {"no identity",
         [&] {
             git(root, {"config", "--unset", "user.name"});
             git(root, {"config", "--unset", "user.email"});
             git(root, {"config", "user.useConfigOnly", "true"});
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        commitFile(wt, "login.txt", "fixed\n", "fix login");
        commitFile(wt, "both.txt", "one\n", "add both");
        commitFile(wt, "docs/guide.txt", "guide\n", "add the guide");
        // Restricts the worktree to src and the top-level files. docs/guide.txt disappears from
        // the disk but stays in the index, marked as skipped.
        git(wt, {"sparse-checkout", "set", "src"});
        ASSERT_FALSE(fs::exists(wt / "docs" / "guide.txt"));
        writeFile(wt / "staged.txt", "staged\n");
        git(wt, {"add", "staged.txt"});
        writeFile(wt / "login.txt", "changed, not staged\n");
        writeFile(wt / "both.txt", "two\n");
        // Staged as "two" and then changed to "three", so index and working file differ from each
        // other and from the last commit.
        git(wt, {"add", "both.txt"});
        writeFile(wt / "both.txt", "three\n");
        writeFile(wt / "notes.txt", "untracked\n");
        ASSERT_EQ(porcelain(wt), "MM both.txt\n M login.txt\nA  staged.txt\n?? notes.txt");
        const auto sessionBefore = head(wt);
        c.refuse();
        EXPECT_THROW(integrator.finalize(worktree, CommitOption::autoCommit("msg")), GitError);
        EXPECT_EQ(head(wt), sessionBefore);
        // Everything is now staged and nothing differs between index and disk. The skipped guide
        // is absent from the list; had the staging taken it for deleted, it would show with a D.
        EXPECT_EQ(porcelain(wt), "M  both.txt\nM  login.txt\nA  notes.txt\nA  staged.txt");
        EXPECT_EQ(git(wt, {"show", ":both.txt"}), "three") << "staged as the ship found it";
        EXPECT_EQ(readFile(wt / "both.txt"), "three\n") << "the working files are the user's";
        // The S tag marks an index entry whose file git leaves out of the working tree.
        EXPECT_EQ(git(wt, {"ls-files", "-t", "docs"}), "S docs/guide.txt") << "still outside the patterns";
        EXPECT_FALSE(fs::exists(wt / "docs" / "guide.txt"));
    }
}

// A computer where git knows no name or e-mail, or only an author's: every step that would commit
// is refused before it begins with the sentence that says what to set, runs no hook, leaves
// nothing half made, and an identity the credentials give is enough.
TEST_F(IntegrationTest, WithoutAGitIdentityNothingIsCommittedAndTheRefusalSaysWhatToSet) {
    struct Case {
        const char* name;
        std::optional<IntegrationStrategy> strategy; // none: finalising the chat's uncommitted work
    };
    // Eight rounds in all: four steps, each with no identity and with an author but no committer.
    for (const bool authorOnly : {false, true})
        for (const Case& c :
             {Case{"finalize", std::nullopt}, Case{"squash", IntegrationStrategy::squash},
              Case{"merge", IntegrationStrategy::merge}, Case{"rebase", IntegrationStrategy::rebase}}) {
            SCOPED_TRACE(std::string(c.name) +
                         (authorOnly ? ", an author but no committer" : ", no identity"));
            TearDown();
            SetUp();
            commitFile(wt, "login.txt", "fixed\n", "fix login");
            // The strategies ship what is committed, so just finalising needs a change in the
            // working tree.
            if (!c.strategy) writeFile(wt / "notes.txt", "uncommitted\n");
            git(root, {"config", "--unset", "user.name"});
            git(root, {"config", "--unset", "user.email"});
            // git would otherwise make up an address from the host's name where it can.
            git(root, {"config", "user.useConfigOnly", "true"});
            if (authorOnly) {
                // git asks for the author before the commit's hooks, for the committer after them.
                git(root, {"config", "author.name", "Only An Author"});
                git(root, {"config", "author.email", "author@example.invalid"});
            }
            // The hooks leave this file behind when they run. They are installed after the setup's
            // commit, so its presence would mean that the refused step got as far as a hook.
            const auto hookRan = tmp / "hook-ran";
            for (const char* hook : {"pre-commit", "prepare-commit-msg", "commit-msg"})
                writeScript(root / ".git" / "hooks" / hook, "touch '" + hookRan.string() + "'\n");
            const auto mainBefore = head(root, "main");
            const auto sessionBefore = head(wt);
            try {
                if (c.strategy)
                    integrator.integrate(worktree, project, GitRef("main"), *c.strategy, std::nullopt);
                else
                    integrator.finalize(worktree, CommitOption::autoCommit("msg"));
                ADD_FAILURE() << "the step passed";
            } catch (const GitError& e) {
                EXPECT_NE(e.as<GitError::IdentityMissing>(), nullptr) << e.what();
                // The exact sentence is compared, because it is what tells the user which settings
                // are missing.
                EXPECT_EQ(std::string(e.what()), GitError::identityMissingMessage);
            }
            EXPECT_EQ(head(root, "main"), mainBefore);
            EXPECT_EQ(head(wt), sessionBefore);
            // Finalising stages before it asks for the identity, as before a commit a hook refuses.
            EXPECT_EQ(porcelain(wt), c.strategy ? "" : "A  notes.txt");
            EXPECT_EQ(porcelain(root), "");
            EXPECT_FALSE(rebaseInProgress(wt));
            // Nothing may be left under this path in the repository's git folder either.
            EXPECT_FALSE(fs::exists(root / ".git" / "morvane-ship" / "main"));
            EXPECT_FALSE(fs::exists(hookRan));
            if (authorOnly) {
                // An author's own settings would name the author of the commit below.
                git(root, {"config", "--unset", "author.name"});
                git(root, {"config", "--unset", "author.email"});
            }

            // The identity of the credentials (a managed key's) is the one the check asks git about.
            const WorktreeIntegrator managed(GitRunner("git"), [] {
                return ProjectCloner::CommitCredentials{
                    std::nullopt,
                    {"-c", "user.name=Managed Bot", "-c", "user.email=bot@example.invalid"},
                    {},
                    {}};
            });
            // The same step is repeated in the same repository with nothing changed but the
            // identity, so the refusal must have left everything ready for a second try.
            if (c.strategy) {
                managed.integrate(worktree, project, GitRef("main"), *c.strategy, std::nullopt);
                EXPECT_NE(head(root, "main"), mainBefore);
            } else {
                // notes.txt was staged by the refused attempt and goes into this commit.
                managed.finalize(worktree, CommitOption::autoCommit("msg"));
                EXPECT_EQ(git(wt, {"log", "-1", "--format=%s|%an"}), "msg|Managed Bot");
            }
        }
}

TEST_F(IntegrationTest, RefusedFastForwardAfterARebaseIsReportedWithItsLabel) {
    commitFile(wt, "login.txt", "fixed\n", "fix login");
    commitFile(root, "other.txt", "o\n", "main moves on");
    // While the rebase rewrites the session, main moves on again, so it can no longer be
    // fast-forwarded.
    writeScript(root / ".git" / "hooks" / "post-rewrite", "unset GIT_DIR GIT_INDEX_FILE GIT_WORK_TREE\n"
                                                          "git -C '" +
                                                              root.string() +
                                                              "' commit -q --allow-empty -m sneaky\n");
    try {
        integrator.integrate(worktree, project, GitRef("main"), IntegrationStrategy::rebase, std::nullopt);
        ADD_FAILURE() << "integrate passed";
    } catch (const GitError& e) {
        const auto* failed = e.as<GitError::CommandFailed>();
        ASSERT_NE(failed, nullptr) << e.what();
        // The move of main is the step that fails, and the error has to name that command instead
        // of the rebase, which went through.
        EXPECT_THAT(failed->command, StartsWith("git update-ref refs/heads/main "));
        EXPECT_NE(failed->status, 0);
    }
    // The commit made in between survives, so main was not forced to the rebased session.
    EXPECT_EQ(git(root, {"log", "-1", "--format=%s", "main"}), "sneaky");
    // The session's commit now sits on top of main's first new commit, which shows that the
    // finished rebase is not rolled back.
    EXPECT_EQ(git(wt, {"log", "-1", "--format=%s", "HEAD~1"}), "main moves on"); // stays rebased
}

// A git that runs the real one, then hangs after the command named by its marker, so that the
// test can cancel the integration while the merge or rebase is stopped half-way.
class IntegrationInterruptedTest : public IntegrationTest {
protected:
    // Runs the integration on a second thread with a git that hangs once its arguments contain
    // pattern, waits for that moment, requests the stop and expects GitRunCancelled.
    void integrateAndCancel(IntegrationStrategy strategy, const std::string& pattern) {
        const auto wrapper = tmp / "bin" / "git";
        const auto marker = tmp / "hanging";
        // The real git runs first, so its effects are on disk before the hang. Its status is saved
        // because the later commands in the script would replace it. exec turns the shell into the
        // sleep, so the process the runner started is the one that hangs.
        writeScript(wrapper, "/usr/bin/env git \"$@\"\nstatus=$?\n"
                             "case \"$*\" in *'" +
                                 pattern + "'*) touch '" + marker.string() +
                                 "'; exec sleep 600;; esac\nexit $status\n");
        const WorktreeIntegrator hanging{GitRunner(wrapper.string())};
        std::stop_source stop;
        std::exception_ptr error;
        std::thread worker([&] {
            // An exception that left the thread's function would end the whole test program, so it
            // is carried over in error and read after the join.
            try {
                hanging.integrate(worktree, project, GitRef("main"), strategy, std::nullopt, {},
                                  stop.get_token());
            } catch (...) {
                error = std::current_exception();
            }
        });
        // Waits at most 6000 times 10 ms, about a minute. If the marker never appears the stop is
        // still requested, so the thread can be joined and the missing marker is reported as a
        // failure.
        for (int i = 0; i < 6000 && !fs::exists(marker); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        stop.request_stop();
        worker.join();
        EXPECT_TRUE(fs::exists(marker));
        EXPECT_NE(error, nullptr);
        if (error) {
            EXPECT_THROW(std::rethrow_exception(error), GitRunCancelled);
        }
    }
};

TEST_F(IntegrationInterruptedTest, CancelledMidMergeOrRebaseIsAbortedAndTheWorkPutBack) {
    struct Case {
        IntegrationStrategy strategy;
        std::string pattern;
    };
    // The patterns have to match the way the integrator writes its commands, options in that
    // order. If that changes, nothing hangs and the test fails at the marker check.
    for (const auto& c : std::vector<Case>{{IntegrationStrategy::merge, "merge --no-ff"},
                                           {IntegrationStrategy::squash, "merge --squash"},
                                           {IntegrationStrategy::rebase, "rebase --end-of-options"}}) {
        SCOPED_TRACE(c.pattern);
        TearDown();
        SetUp();
        // Without a conflict the command would finish before the hang. The conflict leaves an
        // unfinished merge, squash or rebase on disk for the cancellation to undo.
        makeConflict();
        writeFile(root / "scratch.txt", "user's\n");
        const auto mainBefore = head(root, "main");
        const auto sessionBefore = head(wt);
        integrateAndCancel(c.strategy, c.pattern);
        EXPECT_FALSE(mergeInProgress(root));
        EXPECT_FALSE(rebaseInProgress(wt));
        EXPECT_EQ(head(root, "main"), mainBefore);
        EXPECT_EQ(head(wt), sessionBefore);
        // This is what covers the squash, which leaves no MERGE_HEAD: a conflict still standing
        // would show shared.txt here.
        EXPECT_EQ(porcelain(root), "?? scratch.txt");
        EXPECT_EQ(porcelain(wt), "");
        EXPECT_THAT(stashMessages(root), IsEmpty());
    }
}

// ---------------------------------------------------------------------------------------------
// Signatures and resynchronisation.

TEST_F(IntegrationTest, OnSignedIsCalledOnlyForASignedCommit) {
    const auto key = tmp / "signing-key";
    // The test makes its own key in its temporary folder and stops here if ssh-keygen cannot do
    // it.
    ASSERT_EQ(
        std::system(("ssh-keygen -q -t ed25519 -N '' -C test -f '" + key.string() + "' >/dev/null").c_str()),
        0);
    const WorktreeIntegrator signing(GitRunner("git"), [&] {
        return ProjectCloner::CommitCredentials{
            std::nullopt,
            {"-c", "gpg.format=ssh", "-c", "user.signingkey=" + key.string(), "-c", "commit.gpgsign=true"},
            {},
            {}};
    });
    commitFile(wt, "login.txt", "fixed\n", "fix login");
    std::vector<std::string> signedCommits;
    const auto result =
        signing.integrate(worktree, project, GitRef("main"), IntegrationStrategy::merge, std::nullopt,
                          {.onSigned = [&](const std::string& c) { signedCommits.push_back(c); }});
    // Exactly one call is expected, with the commit that main now points to.
    EXPECT_THAT(signedCommits, ElementsAre(head(root, "main")));
    // An integrator without signing credentials gives the same answer, so it comes from the commit
    // and not from how the integrator was set up.
    EXPECT_TRUE(integrator.commitIsSigned(head(root, "main"), root.string()));

    // A "gpgsig " line in the message is no signature.
    commitFile(wt, "more.txt", "m\n", "fix more\n\ngpgsig not really");
    signedCommits.clear();
    // A signature is a field in the commit's header, which ends at the first blank line. Here
    // "gpgsig" starts a line in the message, below that blank line, and must not count.
    integrator.integrate(worktree, project, GitRef("main"), IntegrationStrategy::merge,
                         "Plain merge\n\ngpgsig x",
                         {.onSigned = [&](const std::string& c) { signedCommits.push_back(c); }});
    EXPECT_THAT(signedCommits, IsEmpty());
    EXPECT_FALSE(integrator.commitIsSigned(head(wt), wt.string()));
    // A commit the repository does not have is answered with false, not with an exception.
    EXPECT_FALSE(integrator.commitIsSigned("0123456789abcdef0123456789abcdef01234567", root.string()));
}

TEST_F(IntegrationTest, ResyncThatConflictsIsAbortedAndTheIntegrationStaysClean) {
    commitFile(wt, "login.txt", "fixed\n", "fix login");
    // Uncommitted session work that the merge of the target back in would overwrite.
    writeFile(root / "shared.txt", "main\n2\n3\n");
    git(root, {"commit", "-q", "-am", "main edit"});
    // The ship itself passes, since the committed changes are in different files. Merging main
    // back would overwrite this uncommitted edit, so git refuses just that last step.
    writeFile(wt / "shared.txt", "session, uncommitted\n2\n3\n");
    bool synced = false;
    const auto sessionBefore = head(wt);
    const auto result = integrator.integrate(worktree, project, GitRef("main"), IntegrationStrategy::merge,
                                             std::nullopt, {.onSync = [&] { synced = true; }});
    // main has already moved by then, so a resynchronisation that fails does not turn the result
    // into a failure. The missing onSync call is the sign that it did not happen.
    EXPECT_EQ(result, IntegrationResult::clean(GitRef("main"), head(root, "main")));
    EXPECT_FALSE(synced);
    EXPECT_EQ(head(wt), sessionBefore);
    EXPECT_FALSE(mergeInProgress(wt));
    EXPECT_EQ(readFile(wt / "shared.txt"), "session, uncommitted\n2\n3\n");
}

TEST_F(IntegrationTest, AMergeStoppedInTheSessionBeforehandIsNeverAborted) {
    commitFile(wt, "login.txt", "fixed\n", "fix login");
    git(root, {"branch", "side", "main"});
    const auto side = tmp / "side";
    git(root, {"worktree", "add", "-q", side.string(), "side"});
    // The session and side each add login.txt with other contents, so merging side into the
    // session is bound to stop.
    commitFile(side, "login.txt", "other fix\n", "side edit");
    // Gives the ship something to bring back into the session, and so a reason to merge or rebase
    // there.
    commitFile(root, "other.txt", "o\n", "main moves on");
    ASSERT_FALSE(gitResult(wt, {"merge", "side"}).ok()); // the agent's own merge, stopped
    // The file as the stopped merge left it. It stands for a resolution in progress that would be
    // lost if the integrator aborted a merge it had not started.
    const auto resolution = readFile(wt / "login.txt");

    // A confined integrator knows the worktree's git folder without asking git for it.
    const auto confinement = GitDirResolver::worktreeConfinement(root.string(), wt.string());
    ASSERT_TRUE(confinement);
    const WorktreeIntegrator confined{GitRunner("git").confinedTo(*confinement)};
    // Both integrators run both strategies on the one stopped merge, four runs in a row. A single
    // abort would show in that run and in those after it.
    for (const WorktreeIntegrator* used :
         std::initializer_list<const WorktreeIntegrator*>{&integrator, &confined}) {
        for (const auto strategy : {IntegrationStrategy::merge, IntegrationStrategy::rebase}) {
            SCOPED_TRACE(std::string(used == &confined ? "confined " : "") + std::string(rawValue(strategy)));
            // The result is not looked at, because this test is about the session's merge and not
            // about how the ship ends.
            used->integrate(worktree, project, GitRef("main"), strategy, std::nullopt);
            EXPECT_TRUE(mergeInProgress(wt));
            EXPECT_EQ(readFile(wt / "login.txt"), resolution);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Files that still differ from the target.

TEST_F(IntegrationTest, UnmergedFilesListsTouchedFilesThatStillDiffer) {
    EXPECT_THAT(integrator.unmergedFiles(worktree, GitRef("main")), IsEmpty());

    // same-now.txt is touched on both sides with the same contents, so it no longer differs from
    // main and must be missing from the list.
    commitFile(wt, "same-now.txt", "identical\n", "session adds a file");
    commitFile(wt, "différent.txt", "session\n", "session adds another");
    commitFile(root, "same-now.txt", "identical\n", "main gets the same file");
    // Uncommitted and untracked files count as well, not just what the session has committed.
    writeFile(wt / "shared.txt", "uncommitted\n");
    writeFile(wt / "untracked.txt", "u\n");
    // Compared in order and with the names unquoted, so the accented name has to arrive as it was
    // written.
    EXPECT_THAT(integrator.unmergedFiles(worktree, GitRef("main")),
                ElementsAre("différent.txt", "shared.txt", "untracked.txt"));

    try {
        // "nosuch" is a valid branch name, so it passes the check on names and fails when git
        // compares. The error is therefore the failed command, whereas integrate reports such a
        // target as one it could not resolve.
        integrator.unmergedFiles(worktree, GitRef("nosuch"));
        ADD_FAILURE() << "unmergedFiles passed";
    } catch (const GitError& e) {
        const auto* failed = e.as<GitError::CommandFailed>();
        ASSERT_NE(failed, nullptr);
        EXPECT_THAT(failed->command, StartsWith("git diff --name-only"));
    }
}

} // namespace
} // namespace morvane
