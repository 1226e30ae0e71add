/*
 * Runs SkerrowTrunk against real repositories to check how it creates or adopts the trunk worktree
 * and how it counts a chat's share of the changes. The creation tests read the recording git's
 * log, so they pin down which git commands run, in what order, and when none should run. That log
 * lives in a file and outlasts any one trunk object, so counts add up within a test. The
 * statistics tests build a trunk history from commits with session trailers and then ask for one
 * chat's files and lines.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "MorvaneCore/Git/GitError.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Trunk/SkerrowTrunk.h"
#include "TrunkTestSupport.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using gittest::readFile;
using gittest::writeFile;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using trunktest::bound;

class SkerrowTrunkTest : public trunktest::TrunkTest {
protected:
    // Writes one file and commits it on the given checkout, with one trailer for each session. An
    // empty list makes a commit that belongs to no chat.
    std::string commitOn(const fs::path& checkout, const std::string& file, const std::string& contents,
                         const std::vector<std::string>& sessions) {
        writeFile(checkout / file, contents);
        git(checkout, {"add", "-A"});
        std::vector<std::string> commit = {"commit", "-q", "-m", "change " + file};
        for (const auto& session : sessions) {
            commit.push_back("--trailer");
            commit.push_back("Morvane-Session: " + session);
        }
        git(checkout, commit);
        return git(checkout, {"rev-parse", "HEAD"});
    }
};

// ---------------------------------------------------------------------------------------------
// ensureTrunk

TEST_F(SkerrowTrunkTest, CreatesTheTrunkOnANewBranchFromTheBase) {
    const std::string mainHead = git(root, {"rev-parse", "HEAD"});
    auto trunk = makeTrunk();
    CapturedLog log;
    ensure(*trunk, trunkPath);

    EXPECT_TRUE(fs::exists(trunkPath / ".git"));
    EXPECT_EQ(git(trunkPath, {"rev-parse", "--abbrev-ref", "HEAD"}), "morvane/trunk");
    EXPECT_EQ(git(trunkPath, {"rev-parse", "HEAD"}), mainHead);
    // The branch test finds nothing, so the addition makes the branch with -b and starts it from
    // main. The fourth run serves the exclusion of a trunk that lies inside the user's checkout;
    // the trunks outside it in the gate test below get three runs each.
    EXPECT_THAT(gitRuns(),
                ElementsAre("worktree prune",
                            "rev-parse --verify --quiet --end-of-options morvane/trunk^{commit}",
                            "worktree add -b morvane/trunk --end-of-options " + trunkPath.string() + " main",
                            "rev-parse --git-common-dir"));
    // The trunk in the private folder is no untracked file of the user's checkout.
    EXPECT_EQ(git(root, {"status", "--porcelain", "--untracked-files=all"}), "");
    EXPECT_THAT(log.records(),
                ElementsAre(LogRecord{LogLevel::notice, LogCategory::skerrow,
                                      "skerrow ensureTrunk created path=" + trunkPath.string() +
                                          " branch=morvane/trunk base=main"}));

    // Known now: the next call runs nothing.
    ensure(*trunk, trunkPath);
    EXPECT_EQ(gitRuns().size(), 4u);
}

TEST_F(SkerrowTrunkTest, AnExistingTrunkBranchIsCheckedOutAndTheBaseIsNotUsed) {
    // The branch is made without a worktree, so the trunk has to add one but must not create the
    // branch again.
    git(root, {"branch", "morvane/trunk"});
    const std::string branchHead = git(root, {"rev-parse", "morvane/trunk"});
    // Moving main on gives the branch and the base different commits; otherwise the check on HEAD
    // below could not tell which of them was checked out.
    const std::string mainHead = commitFile(root, "later.txt", "on main only\n", "main moves on");
    ASSERT_NE(mainHead, branchHead);

    auto trunk = makeTrunk();
    // A base that resolves to nothing (and is no valid name) never reaches git here.
    ensure(*trunk, trunkPath, "morvane/trunk", "no..such");

    EXPECT_EQ(git(trunkPath, {"rev-parse", "HEAD"}), branchHead);
    EXPECT_EQ(git(trunkPath, {"rev-parse", "--abbrev-ref", "HEAD"}), "morvane/trunk");
    EXPECT_THAT(gitRuns(),
                Contains("worktree add --end-of-options " + trunkPath.string() + " morvane/trunk"));
}

TEST_F(SkerrowTrunkTest, AWorktreeLeftByAnEarlierRunIsAdoptedWithoutGit) {
    // This trunk object is gone at the end of the statement, so what it knew cannot help the one
    // made below.
    ensure(*makeTrunk(), trunkPath);
    const auto runsBefore = gitRuns().size();

    // A new process: nothing is known, but the worktree's ".git" entry is there.
    auto restarted = makeTrunk();
    CapturedLog log;
    ensure(*restarted, trunkPath);
    // The second call finds the path already known, which is why the log below holds one reuse
    // record and not two.
    ensure(*restarted, trunkPath);

    EXPECT_EQ(gitRuns().size(), runsBefore);
    EXPECT_THAT(log.records(),
                ElementsAre(LogRecord{LogLevel::info, LogCategory::skerrow,
                                      "skerrow ensureTrunk reuse path=" + trunkPath.string()}));
}

TEST_F(SkerrowTrunkTest, AFailedAdditionThrowsAndTheNextCallStartsOver) {
    // A folder of the user's in the way: git refuses to add a worktree over it.
    writeFile(trunkPath / "notes.txt", "mine\n");
    auto trunk = makeTrunk();
    // The error names the command as plain "git" with its arguments, although the program that ran
    // is the recorder script.
    const std::string label =
        "git worktree add -b morvane/trunk --end-of-options " + trunkPath.string() + " main";
    {
        CapturedLog log;
        try {
            ensure(*trunk, trunkPath);
            ADD_FAILURE() << "ensureTrunk passed";
        } catch (const GitError& e) {
            const auto* failed = e.as<GitError::CommandFailed>();
            ASSERT_NE(failed, nullptr) << e.what();
            EXPECT_EQ(failed->command, label);
            EXPECT_NE(failed->status, 0);
            EXPECT_THAT(failed->stderr, HasSubstr("already exists"));
            // The size is asserted before the first record is read, as indexing an empty list
            // would be undefined.
            ASSERT_EQ(log.records().size(), 1u);
            EXPECT_EQ(log.records()[0].level, LogLevel::error);
            EXPECT_EQ(log.records()[0].message,
                      "skerrow ensureTrunk FAILED path=" + trunkPath.string() + " stderr=" + failed->stderr);
        }
    }
    EXPECT_EQ(readFile(trunkPath / "notes.txt"), "mine\n");

    // With the obstacle gone, the same trunk object must succeed, which shows that the failure was
    // not remembered as a finished creation.
    fs::remove_all(trunkPath);
    ensure(*trunk, trunkPath);
    EXPECT_TRUE(fs::exists(trunkPath / ".git"));
    const auto runs = gitRuns();
    // The failed call made three runs (prune, branch test, refused addition) and the second made
    // the full four, so index 3 is the first run of the retry.
    ASSERT_EQ(runs.size(), 7u);
    EXPECT_EQ(runs[3], "worktree prune");
}

TEST_F(SkerrowTrunkTest, GitThatCannotStartIsRaisedAndReleasesTheGate) {
    auto trunk = makeTrunk(GitRunner((tmp / "no-such-git").string()));
    // Twice: a gate left held by the first failure would keep the second waiting for ever.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // A gate still held would make await give up after its bound with a runtime_error, which
        // this handler does not catch, so the test would fail instead of hanging.
        try {
            ensure(*trunk, trunkPath);
            ADD_FAILURE() << "ensureTrunk passed";
        } catch (const GitError& e) {
            EXPECT_NE(e.as<GitError::SpawnFailed>(), nullptr) << e.what();
        }
    }
    EXPECT_FALSE(fs::exists(trunkPath / ".git"));
}

TEST_F(SkerrowTrunkTest, NamesThatAreNoBranchNamesNeverReachGit) {
    struct Case {
        std::string branch;
        std::string base;
    };
    // Either name can be at fault, and both give the same kind of error. "main~1" is a revision
    // that git understands, but it is not a branch name. The base is checked here because the
    // branch does not exist yet; with an existing branch, as in the test above, a bad base goes
    // unused.
    for (const Case& c : {Case{"--help", "main"}, Case{"morvane/trunk", "-b"}, Case{"trunk..x", "main"},
                          Case{"morvane/trunk", "main~1"}}) {
        SCOPED_TRACE(c.branch + " from " + c.base);
        try {
            ensure(*makeTrunk(), trunkPath, c.branch, c.base);
            ADD_FAILURE() << "ensureTrunk passed";
        } catch (const GitError& e) {
            EXPECT_NE(e.as<GitError::BaseResolutionFailed>(), nullptr) << e.what();
        }
        // The log still holds the runs of earlier cases, so each pass checks them again. Other
        // runs, such as the prune, are not ruled out; what must not appear is an addition.
        for (const auto& run : gitRuns())
            EXPECT_THAT(run, ::testing::Not(HasSubstr("worktree add")));
        EXPECT_FALSE(fs::exists(trunkPath / ".git"));
    }
}

TEST_F(SkerrowTrunkTest, ChatsCreatedAtOnceShareOneCreation) {
    auto trunk = makeTrunk();
    std::vector<std::future<void>> calls;
    // Starting does not wait, so all three calls are under way before the first result is
    // collected.
    for (int chat = 0; chat < 3; ++chat)
        calls.push_back(engine.start(trunk->ensureTrunk(root, trunkPath, "morvane/trunk", "main")));
    for (auto& call : calls) {
        // Waiting with a bound first turns a stuck call into a failure, where get alone would
        // block without end.
        ASSERT_EQ(call.wait_for(bound), std::future_status::ready);
        EXPECT_NO_THROW(call.get());
    }
    // One prune, one branch test, one addition and its exclusion: the waiters found the path made.
    EXPECT_EQ(gitRuns().size(), 4u);
}

TEST_F(SkerrowTrunkTest, TheGateServesCallersOneAtATimeInArrivalOrder) {
    auto trunk = makeTrunk();
    const std::vector<std::string> names = {"a", "b", "c", "d"};
    std::vector<std::future<void>> calls;
    // Each call has its own path and branch, so none can find its work done by another and each
    // must run its own commands.
    for (const auto& name : names)
        calls.push_back(
            engine.start(trunk->ensureTrunk(root, tmp / "trunks" / name, "morvane/trunk-" + name, "main")));
    for (auto& call : calls) {
        ASSERT_EQ(call.wait_for(bound), std::future_status::ready);
        EXPECT_NO_THROW(call.get());
    }
    std::vector<std::string> expected;
    for (const auto& name : names) {
        const std::string branch = "morvane/trunk-" + name;
        expected.push_back("worktree prune");
        expected.push_back("rev-parse --verify --quiet --end-of-options " + branch + "^{commit}");
        expected.push_back("worktree add -b " + branch + " --end-of-options " +
                           (tmp / "trunks" / name).string() + " main");
    }
    // The whole list is compared in order. Had two calls overlapped on the four blocking threads,
    // their groups of three would be mixed among the twelve runs.
    EXPECT_EQ(gitRuns(), expected);
}

// ---------------------------------------------------------------------------------------------
// sessionDiffStat

class SessionDiffStatTest : public SkerrowTrunkTest {
protected:
    // Each query uses a new trunk object, so the answer comes from the repository and not from
    // anything kept from an earlier query.
    DiffStat statOf(const std::string& session, const std::string& trunkBranch = "morvane/trunk",
                    const std::string& base = "main") {
        return engine.await(makeTrunk()->sessionDiffStat(root, trunkBranch, base, SessionID(session)));
    }
};

bool sameDiffStat(const DiffStat& a, const DiffStat& b) {
    return a.filesChanged == b.filesChanged && a.added == b.added && a.removed == b.removed;
}

// The arguments are files, added lines and removed lines, so IsStat(5, 6, 1) means five files, +6
// and -1.
MATCHER_P3(IsStat, files, added, removed, "") {
    return sameDiffStat(arg, DiffStat{files, added, removed});
}

TEST_F(SessionDiffStatTest, AMissingTrunkBranchOrAnEqualTreeHoldsNothing) {
    EXPECT_THAT(statOf("A"), IsStat(0, 0, 0));

    // A trunk whose tree is the base's: a promotion that moved the base along with it.
    ensure(*makeTrunk(), trunkPath);
    commitOn(trunkPath, "a.txt", "one\n", {"A"});
    // A's commit stays in the trunk's history, but main now has the same tree, so there is no
    // difference left to count.
    git(root, {"merge", "-q", "--ff-only", "morvane/trunk"});
    EXPECT_THAT(statOf("A"), IsStat(0, 0, 0));
}

TEST_F(SessionDiffStatTest, EachFileCountsForTheChatOfItsLatestTrunkCommit) {
    ensure(*makeTrunk(), trunkPath);
    commitOn(trunkPath, "a.txt", "one\ntwo\n", {"A"});
    commitOn(trunkPath, "shared.txt", "by A\n", {"A"});
    commitOn(trunkPath, "shared.txt", "by A\nthen B\nand B\n", {"B"});
    // A file with two chats counts in full for each: its three lines are in A's 6 and again in B's
    // 6. The chats' figures can therefore add up to more than the trunk's whole difference.
    commitOn(trunkPath, "both.txt", "x\ny\nz\n", {"A", "B"});
    commitOn(trunkPath, "README", "hello again\n", {"A"}); // one line replaced
    // The explicit length keeps what follows the leading zero byte, which would otherwise end the
    // string. A binary file counts as a changed file with no lines, so it raises A's files to 5
    // but leaves the added lines at 6.
    commitOn(trunkPath, "image.bin", std::string("\x00\x01\x02binary", 9), {"A"});
    // A move is a deletion and an addition, each the mover's.
    git(trunkPath, {"mv", "a.txt", "moved.txt"});
    git(trunkPath, {"commit", "-q", "-m", "move", "--trailer", "Morvane-Session: C"});
    // Names that git would quote or take for a pattern still name their one file.
    commitOn(trunkPath, "*.md", "star\n", {"A"});
    // Taken as a pattern, "*.md" would match this file as well, and D's line would slip into A's
    // count.
    commitOn(trunkPath, "plain.md", "by D\n", {"D"});
    commitOn(trunkPath, "grüße.txt", "hallo\n", {"A"});
    // A commit of no chat, such as a recovery, belongs to nobody.
    commitOn(trunkPath, "recovered.txt", "left over\n", {});

    // A: README (+1 -1), both.txt (+3), image.bin (binary), *.md (+1), grüße.txt (+1).
    EXPECT_THAT(statOf("A"), IsStat(5, 6, 1));
    // B: shared.txt (+3), both.txt (+3).
    EXPECT_THAT(statOf("B"), IsStat(2, 6, 0));
    // C: a.txt was never on the base, so the move shows only as moved.txt (+2).
    EXPECT_THAT(statOf("C"), IsStat(1, 2, 0));
    EXPECT_THAT(statOf("D"), IsStat(1, 1, 0));
    EXPECT_THAT(statOf("nobody"), IsStat(0, 0, 0));
    // Identifiers are compared whole.
    EXPECT_THAT(statOf("Morvane-Session: A"), IsStat(0, 0, 0));
}

TEST_F(SessionDiffStatTest, AMoveOfABaseFileCountsAsADeletionAndAnAddition) {
    // Here the old name is on the base, unlike a.txt in the test above, so both halves of the move
    // show: old.txt gives -3 and new.txt +3, two files in all.
    commitFile(root, "old.txt", "1\n2\n3\n", "on the base");
    ensure(*makeTrunk(), trunkPath);
    git(trunkPath, {"mv", "old.txt", "new.txt"});
    git(trunkPath, {"commit", "-q", "-m", "move", "--trailer", "Morvane-Session: A"});
    EXPECT_THAT(statOf("A"), IsStat(2, 3, 3));
}

TEST_F(SessionDiffStatTest, FailuresAndBadNamesGiveAnEmptyStat) {
    ensure(*makeTrunk(), trunkPath);
    commitOn(trunkPath, "a.txt", "one\n", {"A"});
    // A has a real share to begin with, so the zeros below come from the failure or the bad name
    // and not from an empty trunk.
    ASSERT_THAT(statOf("A"), IsStat(1, 1, 0));

    EXPECT_THAT(engine.await(makeTrunk(GitRunner((tmp / "no-such-git").string()))
                                 ->sessionDiffStat(root, "morvane/trunk", "main", SessionID("A"))),
                IsStat(0, 0, 0));
    // A base that does not resolve gives zeros here, whereas hasPendingWork answers true for the
    // same base.
    EXPECT_THAT(statOf("A", "morvane/trunk", "no-such-base"), IsStat(0, 0, 0));
    EXPECT_THAT(statOf("A", "--all", "main"), IsStat(0, 0, 0));
    // "--cached" is an option of git diff and the next name is a range that git understands, so
    // neither may pass as a base just because git could make sense of it.
    EXPECT_THAT(statOf("A", "morvane/trunk", "--cached"), IsStat(0, 0, 0));
    EXPECT_THAT(statOf("A", "morvane/trunk", "main..morvane/trunk"), IsStat(0, 0, 0));
}

} // namespace
} // namespace morvane
