#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Trunk/SkerrowTrunk.h"
#include "TrunkTestSupport.h"

namespace morvane {

// Readable failures: the case and its payload.
static void PrintTo(const SkrPromoteResult& result, std::ostream* out) {
    if (const auto* promoted = result.as<SkrPromoteResult::Promoted>())
        *out << "promoted(" << promoted->sha << ")";
    else if (const auto* conflicted = result.as<SkrPromoteResult::Conflicted>())
        *out << "conflicted(" << ::testing::PrintToString(conflicted->paths) << ")";
    else if (const auto* failed = result.as<SkrPromoteResult::Failed>())
        *out << "failed(" << failed->reason << ")";
    else
        *out << "nothingToPromote";
}

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using gittest::readFile;
using gittest::writeFile;
using gittest::writeScript;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using trunktest::bound;

constexpr const char* coauthor = "Co-authored-by: Morvane <morvane@localhost>";

// A repository on main with a trunk worktree at .morvane/trunk on "morvane/trunk".
class SkerrowPromotionTest : public trunktest::TrunkTest {
protected:
    void SetUp() override {
        TrunkTest::SetUp();
        commitFile(root, "a.txt", "a1\n", "a");
        commitFile(root, "b.txt", "b1\n", "b");
        promotePath = root / ".morvane" / "promote";
        summary = root / ".morvane" / "trunk-summary";
        trunk = makeTrunk(GitRunner());
        ensure(*trunk, trunkPath);
        writeFile(summary, "chat one changed feature.txt");
    }

    SkrPromoteResult promote(const std::string& base = "main",
                             const std::string& trunkBranch = "morvane/trunk") {
        return engine.await(trunk->promote(root, trunkPath, trunkBranch, base, "Promote the trunk"));
    }

    std::string head(const std::string& ref, const fs::path& where = {}) const {
        return git(where.empty() ? root : where, {"rev-parse", ref});
    }

    // Puts `hook` in the repository's hooks, which every worktree of it shares.
    void installHook(const std::string& name, const std::string& body) const {
        writeScript(root / ".git" / "hooks" / name, body);
    }

    // What the user's checkout holds: its index, its unstaged changes and its untracked files.
    // The staged changes are read against HEAD, the index as a tree of its own: the first
    // stays when main advances under them, the second when nothing of the user's may move.
    struct UserState {
        std::string staged;
        std::string index;
        std::string unstaged;
        std::string untracked;
    };
    UserState userState() const {
        return {git(root, {"diff", "--cached"}), git(root, {"write-tree"}), git(root, {"diff"}),
                git(root, {"ls-files", "--others", "--exclude-standard", "--", ":!.morvane"})};
    }

    bool isAncestor(const std::string& ancestor, const std::string& of) const {
        return gitResult(root, {"merge-base", "--is-ancestor", ancestor, of}).ok();
    }

    fs::path promotePath;
    fs::path summary;
    std::shared_ptr<SkerrowTrunk> trunk;
};

TEST_F(SkerrowPromotionTest, AUserOnTheBaseKeepsStagedAndUnstagedWorkWhileMainAdvances) {
    commitFile(trunkPath, "feature.txt", "feature\n", "land feature.txt");
    const std::string before = head("main");
    // Staged, unstaged, staged and then changed again, and untracked.
    writeFile(root / "a.txt", "a2 staged\n");
    git(root, {"add", "a.txt"});
    writeFile(root / "b.txt", "b2 unstaged\n");
    writeFile(root / "README", "hello staged\n");
    git(root, {"add", "README"});
    writeFile(root / "README", "hello staged then edited\n");
    writeFile(root / "notes.txt", "untracked\n");
    const UserState user = userState();
    ASSERT_NE(user.staged, "");
    ASSERT_NE(user.unstaged, "");

    CapturedLog log;
    const SkrPromoteResult result = promote();

    ASSERT_NE(result.as<SkrPromoteResult::Promoted>(), nullptr) << ::testing::PrintToString(result);
    const std::string sha = result.as<SkrPromoteResult::Promoted>()->sha;
    EXPECT_EQ(head("main"), sha);
    EXPECT_EQ(head("main^"), before);
    EXPECT_EQ(git(root, {"log", "--format=%B", "-1", "main"}),
              std::string("Promote the trunk\n\nMorvane-Promote: 1\n") + coauthor);
    // Nothing of the user's went into the commit, and all of it is still there as it was.
    EXPECT_EQ(git(root, {"show", "--name-only", "--format=", "main"}), "feature.txt");
    const UserState after = userState();
    EXPECT_EQ(after.staged, user.staged);
    EXPECT_EQ(after.unstaged, user.unstaged);
    EXPECT_EQ(after.untracked, user.untracked);
    EXPECT_EQ(readFile(root / "README"), "hello staged then edited\n");
    EXPECT_EQ(git(root, {"show", ":README"}), "hello staged");
    EXPECT_EQ(readFile(root / "feature.txt"), "feature\n");
    EXPECT_EQ(git(root, {"stash", "list"}), "");
    // The trunk goes on from the promoted base, and nothing unpromoted is left to summarise.
    EXPECT_TRUE(isAncestor("main", "morvane/trunk"));
    EXPECT_FALSE(fs::exists(summary));
    EXPECT_EQ(git(promotePath, {"status", "--porcelain"}), "");
    EXPECT_THAT(log.records(), Contains(LogRecord{LogLevel::notice, LogCategory::skerrow,
                                                  "skerrow promote base=main sha=" + sha}));
}

TEST_F(SkerrowPromotionTest, ABaseCheckedOutNowhereIsMovedByCompareAndSwapAndTheWorktreeIsReused) {
    git(root, {"checkout", "-q", "-b", "topic"});
    writeFile(root / "a.txt", "user's own\n");
    commitFile(trunkPath, "one.txt", "1\n", "land one.txt");

    CapturedLog log;
    const SkrPromoteResult first = promote();
    ASSERT_NE(first.as<SkrPromoteResult::Promoted>(), nullptr) << ::testing::PrintToString(first);
    EXPECT_EQ(head("main"), first.as<SkrPromoteResult::Promoted>()->sha);
    EXPECT_THAT(log.records(), Contains(LogRecord{LogLevel::notice, LogCategory::skerrow,
                                                  "skerrow promote via detached worktree path=" +
                                                      promotePath.string() + " base=main"}));

    // Left by the first, re-grounded on the second.
    writeFile(promotePath / "stray.txt", "left behind\n");
    commitFile(trunkPath, "two.txt", "2\n", "land two.txt");
    const SkrPromoteResult second = promote();
    ASSERT_NE(second.as<SkrPromoteResult::Promoted>(), nullptr) << ::testing::PrintToString(second);
    EXPECT_EQ(head("main"), second.as<SkrPromoteResult::Promoted>()->sha);
    EXPECT_EQ(head("main^"), first.as<SkrPromoteResult::Promoted>()->sha);
    EXPECT_EQ(git(root, {"show", "--name-only", "--format=", "main"}), "two.txt");
    EXPECT_FALSE(fs::exists(promotePath / "stray.txt"));

    // The user's checkout saw none of it.
    EXPECT_EQ(git(root, {"rev-parse", "--abbrev-ref", "HEAD"}), "topic");
    EXPECT_EQ(readFile(root / "a.txt"), "user's own\n");
    EXPECT_FALSE(fs::exists(root / "one.txt"));
}

// A base that moves while the promotion runs, or a change of the user's that the new commit
// would overwrite: the base is not advanced, and base, trunk and summary stay as they were.
TEST_F(SkerrowPromotionTest, ABaseThatMovedOrALocalChangeInTheWayFailsTheAdvance) {
    struct Case {
        std::string name;
        bool onBase;                // the user's checkout has main checked out
        std::string hook;           // a post-commit hook that moves main meanwhile
        bool userEditsPromotedFile; // the user has an unstaged change to the promoted file
        std::string gitSays;        // part of the failure
    };
    const std::string movesOn =
        "moved=$(git commit-tree -p refs/heads/main -m moved 'refs/heads/main^{tree}')\n"
        "git update-ref refs/heads/main \"$moved\"\n";
    const std::string movesBack = "git update-ref refs/heads/main refs/heads/main~1\n";
    const std::vector<Case> cases = {
        {"main moves on under a checkout on it", true, movesOn, false, "but expected"},
        {"main moves on checked out nowhere", false, movesOn, false, "but expected"},
        // A fast-forward alone would follow this one.
        {"main moves back under a checkout on it", true, movesBack, false, "but expected"},
        {"local change in the way", true, "", true, "would be overwritten"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        if (!c.onBase) git(root, {"checkout", "-q", "-b", "topic"});
        commitFile(trunkPath, "a.txt", "a from the trunk\n", "land a.txt");
        const std::string trunkHead = head("morvane/trunk");
        writeFile(root / "b.txt", "b, the user's\n");
        if (c.userEditsPromotedFile) writeFile(root / "a.txt", "a, the user's\n");
        if (!c.hook.empty()) installHook("post-commit", c.hook);
        const std::string before = head("main");
        const UserState user = userState();

        const SkrPromoteResult result = promote();

        const auto* failed = result.as<SkrPromoteResult::Failed>();
        ASSERT_NE(failed, nullptr) << ::testing::PrintToString(result);
        EXPECT_THAT(failed->reason, StartsWith("could not advance main to "));
        EXPECT_THAT(failed->reason, HasSubstr(c.gitSays));
        // Wherever the hook put main, it stays there.
        if (c.hook == movesOn) {
            EXPECT_EQ(head("main^"), before);
            EXPECT_EQ(git(root, {"log", "-1", "--format=%s", "main"}), "moved");
        } else if (c.hook == movesBack) {
            EXPECT_EQ(head("main"), head(before + "~1"));
        } else {
            EXPECT_EQ(head("main"), before);
        }
        const UserState after = userState();
        EXPECT_EQ(after.index, user.index);
        EXPECT_EQ(after.unstaged, user.unstaged);
        EXPECT_EQ(after.untracked, user.untracked);
        EXPECT_EQ(head("morvane/trunk"), trunkHead);
        EXPECT_TRUE(fs::exists(summary));
        EXPECT_EQ(git(promotePath, {"status", "--porcelain"}), "");
    }
}

TEST_F(SkerrowPromotionTest, SigningSwitchedOnWithoutAKeyStillCommitsUnsigned) {
    commitFile(trunkPath, "feature.txt", "feature\n", "land feature.txt");
    writeScript(tmp / "no-gpg", "echo 'gpg: no secret key' >&2\nexit 2\n");
    git(root, {"config", "commit.gpgsign", "true"});
    git(root, {"config", "gpg.program", (tmp / "no-gpg").string()});
    ASSERT_FALSE(gitResult(root, {"commit", "--allow-empty", "-m", "plain"}).ok())
        << "signing should be enforced";

    const SkrPromoteResult result = promote();

    ASSERT_NE(result.as<SkrPromoteResult::Promoted>(), nullptr) << ::testing::PrintToString(result);
    EXPECT_THAT(git(root, {"cat-file", "commit", "main"}), ::testing::Not(HasSubstr("gpgsig")));
    // The merge back into the trunk is a commit too, made the same way.
    EXPECT_TRUE(isAncestor("main", "morvane/trunk"));
}

TEST_F(SkerrowPromotionTest, ATrunkWithNothingTheBaseLacksPromotesNothing) {
    struct Case {
        std::string name;
        std::function<void()> arrange;
    };
    const std::vector<Case> cases = {
        {"a new trunk", [] {}},
        {"a change and its revert",
         [&] {
             commitFile(trunkPath, "a.txt", "changed\n", "change");
             commitFile(trunkPath, "a.txt", "a1\n", "revert");
         }},
        {"the same change already on the base",
         [&] {
             // The trunk differs from main (which has d.txt), yet its squash adds nothing.
             commitFile(trunkPath, "c.txt", "same\n", "on the trunk");
             commitFile(root, "c.txt", "same\n", "on main");
             commitFile(root, "d.txt", "main only\n", "more on main");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        c.arrange();
        const std::string before = head("main");
        const std::string trunkHead = head("morvane/trunk");

        EXPECT_EQ(promote(), SkrPromoteResult::nothingToPromote());
        EXPECT_EQ(head("main"), before);
        EXPECT_EQ(head("morvane/trunk"), trunkHead);
        EXPECT_TRUE(fs::exists(summary));
        // A squash that staged nothing still wrote its message; it is not left for the next one.
        if (fs::exists(promotePath))
            EXPECT_FALSE(
                fs::exists(fs::path(git(promotePath, {"rev-parse", "--absolute-git-dir"})) / "SQUASH_MSG"));
    }
}

// A promotion killed between its squash and its commit: the next start settles the promotion's
// worktree, and the next promotion commits the trunk's work once, from a clean index.
TEST_F(SkerrowPromotionTest, APromotionKilledBeforeItsCommitIsSettledAtTheNextStart) {
    commitFile(trunkPath, "one.txt", "1\n", "land one.txt");
    ASSERT_NE(promote().as<SkrPromoteResult::Promoted>(), nullptr);
    commitFile(trunkPath, "two.txt", "2\n", "land two.txt");
    // What the killed promotion got as far as: the squash staged, its message written.
    git(promotePath, {"merge", "--squash", "morvane/trunk"});
    const fs::path gitDir = git(promotePath, {"rev-parse", "--absolute-git-dir"});
    ASSERT_TRUE(fs::exists(gitDir / "SQUASH_MSG"));
    writeFile(promotePath / "half.txt", "written by the killed run\n");

    auto restarted = makeTrunk(GitRunner());
    engine.await(restarted->recover(root, trunkPath, "morvane/trunk", "main"));
    EXPECT_FALSE(fs::exists(gitDir / "SQUASH_MSG"));
    EXPECT_EQ(git(promotePath, {"status", "--porcelain"}), "");

    const SkrPromoteResult next =
        engine.await(restarted->promote(root, trunkPath, "morvane/trunk", "main", "again"));
    ASSERT_NE(next.as<SkrPromoteResult::Promoted>(), nullptr) << ::testing::PrintToString(next);
    EXPECT_EQ(git(root, {"show", "--name-only", "--format=", "main"}), "two.txt");
    EXPECT_FALSE(fs::exists(gitDir / "SQUASH_MSG"));
}

TEST_F(SkerrowPromotionTest, ASquashWithUnmergedPathsIsConflictedAndMovesNothing) {
    commitFile(trunkPath, "b.txt", "b from the trunk\n", "land b.txt");
    commitFile(trunkPath, "a.txt", "a from the trunk\n", "land a.txt");
    commitFile(root, "a.txt", "a from main\n", "main's a");
    commitFile(root, "b.txt", "b from main\n", "main's b");
    const std::string before = head("main");
    const std::string trunkHead = head("morvane/trunk");

    CapturedLog log;
    EXPECT_EQ(promote(), SkrPromoteResult::conflicted({"a.txt", "b.txt"}));

    EXPECT_EQ(head("main"), before);
    EXPECT_EQ(head("morvane/trunk"), trunkHead);
    EXPECT_EQ(git(trunkPath, {"status", "--porcelain"}), "");
    EXPECT_EQ(git(promotePath, {"status", "--porcelain"}), "");
    EXPECT_EQ(git(root, {"status", "--porcelain", "--", ":!.morvane"}), "");
    EXPECT_TRUE(fs::exists(summary));
    EXPECT_THAT(log.records(), Contains(LogRecord{LogLevel::error, LogCategory::skerrow,
                                                  "skerrow promote CONFLICT base=main files=a.txt,b.txt"}));
}

TEST_F(SkerrowPromotionTest, ConflictsResolvedByRecordedResolutionsAreCommitted) {
    commitFile(trunkPath, "a.txt", "a from the trunk\n", "land a.txt");
    commitFile(root, "a.txt", "a from main\n", "main's a");
    // The repository's own choice: reuse recorded resolutions and stage them.
    git(root, {"config", "rerere.enabled", "true"});
    git(root, {"config", "rerere.autoupdate", "true"});
    ASSERT_FALSE(gitResult(root, {"merge", "--no-commit", "morvane/trunk"}).ok());
    writeFile(root / "a.txt", "a from both\n");
    git(root, {"add", "a.txt"});
    git(root, {"rerere"});
    git(root, {"merge", "--abort"});

    CapturedLog log;
    const SkrPromoteResult result = promote();

    ASSERT_NE(result.as<SkrPromoteResult::Promoted>(), nullptr) << ::testing::PrintToString(result);
    EXPECT_EQ(git(root, {"show", "main:a.txt"}), "a from both");
    EXPECT_THAT(
        log.records(),
        Contains(LogRecord{LogLevel::info, LogCategory::skerrow,
                           "skerrow promote: squash reported conflicts, all auto-resolved via rerere; "
                           "committing staged resolution. base=main"}));
}

// Two promotions asked for at once take turns at the trunk: the second finds the first's work
// on the base already.
TEST_F(SkerrowPromotionTest, PromotionsAskedForAtOnceTakeTurns) {
    commitFile(trunkPath, "feature.txt", "feature\n", "land feature.txt");
    const std::string before = head("main");
    auto first = asio::co_spawn(
        engine.context, trunk->promote(root, trunkPath, "morvane/trunk", "main", "first"), asio::use_future);
    auto second = asio::co_spawn(
        engine.context, trunk->promote(root, trunkPath, "morvane/trunk", "main", "second"), asio::use_future);
    ASSERT_EQ(first.wait_for(bound), std::future_status::ready);
    ASSERT_EQ(second.wait_for(bound), std::future_status::ready);

    EXPECT_NE(first.get().as<SkrPromoteResult::Promoted>(), nullptr);
    EXPECT_EQ(second.get(), SkrPromoteResult::nothingToPromote());
    EXPECT_EQ(head("main^"), before);
    EXPECT_EQ(git(root, {"log", "-1", "--format=%s", "main"}), "first");
}

TEST_F(SkerrowPromotionTest, AResyncTheTrunkRefusesLeavesItsWorkAndStillPromotes) {
    // main has moved on with b.txt; the trunk lands a.txt while an agent's edit of b.txt is not
    // landed yet, so merging main back would overwrite that edit.
    commitFile(root, "b.txt", "b from main\n", "main's b");
    commitFile(trunkPath, "a.txt", "a from the trunk\n", "land a.txt");
    writeFile(trunkPath / "b.txt", "b, an agent's unlanded edit\n");
    const std::string trunkHead = head("morvane/trunk");

    CapturedLog log;
    const SkrPromoteResult result = promote();

    ASSERT_NE(result.as<SkrPromoteResult::Promoted>(), nullptr) << ::testing::PrintToString(result);
    EXPECT_EQ(head("main"), result.as<SkrPromoteResult::Promoted>()->sha);
    EXPECT_EQ(head("morvane/trunk"), trunkHead);
    EXPECT_EQ(readFile(trunkPath / "b.txt"), "b, an agent's unlanded edit\n");
    EXPECT_FALSE(gitResult(trunkPath, {"rev-parse", "-q", "--verify", "MERGE_HEAD"}).ok());
    EXPECT_FALSE(fs::exists(summary));
    EXPECT_THAT(log.records(),
                Contains(LogRecord{LogLevel::notice, LogCategory::skerrow,
                                   "skerrow promote resync skipped (trunk left clean at HEAD) base=main"}));
}

TEST_F(SkerrowPromotionTest, BadOrMissingBranchesFailBeforeAnyWorktreeIsMade) {
    struct Case {
        std::string base;
        std::string trunkBranch;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"nope", "morvane/trunk", "base branch nope does not exist"},
        {"-x", "morvane/trunk", "'-x' is not a valid branch name"},
        {"main~1", "morvane/trunk", "'main~1' is not a valid branch name"},
        {"main", "--force", "'--force' is not a valid branch name"},
        {"main", "a..b", "'a..b' is not a valid branch name"},
    };
    commitFile(trunkPath, "feature.txt", "feature\n", "land feature.txt");
    const std::string before = head("main");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base + " " + c.trunkBranch);
        EXPECT_EQ(promote(c.base, c.trunkBranch), SkrPromoteResult::failed(c.reason));
    }
    EXPECT_FALSE(fs::exists(promotePath));
    EXPECT_EQ(head("main"), before);
}

TEST_F(SkerrowPromotionTest, GitThatCannotStartIsAResultAndFreesTheTrunk) {
    auto broken = makeTrunk(GitRunner((tmp / "no-such-git").string()));
    for (int attempt = 0; attempt < 2; ++attempt)
        EXPECT_EQ(engine.await(broken->promote(root, trunkPath, "morvane/trunk", "main", "m")),
                  SkrPromoteResult::failed("base branch main does not exist"));
}

} // namespace
} // namespace morvane
