// Two questions and one promotion about a chat's share of the trunk, on real repositories:
// whether the trunk holds anything the base lacks, and bringing onto the base only the files
// whose latest trunk commit is the chat's, refused when the base changed one of them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "MorvaneCore/Trunk/SkerrowTrunk.h"
#include "TrunkTestSupport.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using gittest::readFile;
using gittest::writeFile;
using ::testing::HasSubstr;

// These tests use a plain git instead of the recording one, since none of them reads gitRuns. The
// base SetUp has to come first: it makes the repository and sets the paths that the helpers below
// pass on.
class TrunkShareTest : public trunktest::TrunkTest {
protected:
    void SetUp() override {
        TrunkTest::SetUp();
        trunk = makeTrunk(GitRunner());
    }

    // Makes one commit that touches one file and returns its hash. No contents means the file is
    // deleted, and each session becomes a trailer of its own, so a commit can belong to several
    // chats.
    std::string commitOn(const fs::path& checkout, const std::string& file,
                         const std::optional<std::string>& contents,
                         const std::vector<std::string>& sessions) {
        if (contents)
            writeFile(checkout / file, *contents);
        else
            fs::remove(checkout / file);
        // Staging with -A records a removal as well as a write, so both branches above can share
        // the commit below.
        git(checkout, {"add", "-A"});
        std::vector<std::string> commit = {"commit", "-q", "-m", "change " + file};
        for (const auto& session : sessions) {
            commit.push_back("--trailer");
            commit.push_back("Morvane-Session: " + session);
        }
        git(checkout, commit);
        return git(checkout, {"rev-parse", "HEAD"});
    }

    bool pending(const std::string& trunkBranch = "morvane/trunk", const std::string& base = "main") {
        return engine.await(trunk->hasPendingWork(root, trunkBranch, base));
    }
    SkrPromoteResult promoteChat(const std::string& session,
                                 const std::string& message = "Promote the chat") {
        return engine.await(
            trunk->promoteSession(root, trunkPath, "morvane/trunk", "main", SessionID(session), message));
    }
    // The files main names, one per line.
    std::string filesOnMain() { return git(root, {"ls-tree", "-r", "--name-only", "main"}); }
    // Reads the committed file, not the checkout. The expectations leave out the final line break
    // that the files were written with.
    std::string onMain(const std::string& file) { return git(root, {"show", "main:" + file}); }

    std::shared_ptr<SkerrowTrunk> trunk;
};

TEST_F(TrunkShareTest, PendingWorkIsATrunkBranchWhoseTreeDiffersFromTheBase) {
    EXPECT_FALSE(pending()) << "no trunk branch holds nothing";
    ensure(*trunk, trunkPath);
    EXPECT_FALSE(pending()) << "a trunk just cut from the base";

    commitOn(trunkPath, "a.txt", "a\n", {"A"});
    EXPECT_TRUE(pending());
    // A fast-forward puts main on the trunk's own commit, so the two trees are the same although
    // the chat's commit is still in the trunk's history.
    git(root, {"merge", "-q", "--ff-only", "morvane/trunk"});
    EXPECT_FALSE(pending()) << "the base moved to the trunk's content";

    // The trunk is now an ancestor of main and has no commit of its own to offer, yet the answer
    // is true: trees are compared, not histories.
    commitFile(root, "base-only.txt", "b\n", "on the base");
    EXPECT_TRUE(pending()) << "a base ahead of the trunk makes the trees differ";
    EXPECT_TRUE(pending("morvane/trunk", "no-such-base"))
        << "a base that does not resolve counts as different";

    // One name reads as an option and the other as a range. A bad trunk name answers false, while
    // the unresolvable base above answers true.
    for (const std::string bad : {"--all", "main..x"})
        EXPECT_FALSE(pending(bad, "main")) << bad;
    // A git that cannot start also answers false; await would rethrow an exception, and the test
    // would fail.
    EXPECT_FALSE(engine.await(
        makeTrunk(GitRunner((tmp / "no-such-git").string()))->hasPendingWork(root, "morvane/trunk", "main")));
}

TEST_F(TrunkShareTest, OnlyTheFilesLastLandedByTheChatReachTheBaseAsOneCommit) {
    // This file must be on the base before the trunk is cut, so that its deletion on the trunk is
    // a change that the promotion can carry over.
    commitFile(root, "gone.txt", "to delete\n", "on the base");
    ensure(*trunk, trunkPath);
    commitOn(trunkPath, "mine.txt", "by A\n", {"A"});
    commitOn(trunkPath, "taken.txt", "by A\n", {"A"});
    commitOn(trunkPath, "taken.txt", "by A then B\n", {"B"});
    // The spaces around A must not stop the match: shared.txt is expected on main below.
    commitOn(trunkPath, "shared.txt", "by both\n", {"B", " A "});
    // AB begins with A, so a comparison by prefix would wrongly carry this file along.
    commitOn(trunkPath, "prefix.txt", "by AB\n", {"AB"});
    commitOn(trunkPath, "gone.txt", std::nullopt, {"A"});
    const std::string trunkHead = git(root, {"rev-parse", "morvane/trunk"});

    const SkrPromoteResult result = promoteChat("A", "skerrow: promote chat \"Fix it\" to main");
    ASSERT_NE(result.as<SkrPromoteResult::Promoted>(), nullptr)
        << (result.as<SkrPromoteResult::Failed>() ? result.as<SkrPromoteResult::Failed>()->reason : "");
    const std::string sha = result.as<SkrPromoteResult::Promoted>()->sha;
    EXPECT_EQ(git(root, {"rev-parse", "main"}), sha);
    EXPECT_EQ(onMain("mine.txt"), "by A");
    EXPECT_EQ(onMain("shared.txt"), "by both") << "a commit naming several chats is each one's";
    EXPECT_EQ(filesOnMain(), "README\nmine.txt\nshared.txt") << "B's and AB's files stay on the trunk";
    // The base had two commits, the repository's first and the one for gone.txt. Three trunk
    // commits of A's (mine, shared and gone) arrive as a single third one.
    EXPECT_EQ(git(root, {"rev-list", "--count", "main"}), "3") << "one commit over the base";
    EXPECT_EQ(git(root, {"log", "-1", "--format=%s", "main"}), "skerrow: promote chat \"Fix it\" to main");
    EXPECT_EQ(git(root, {"log", "-1", "--format=%(trailers:only,unfold)", "main"}),
              "Morvane-Promote: 1\nMorvane-Session: A\nCo-authored-by: Morvane <morvane@localhost>");
    EXPECT_EQ(git(root, {"rev-parse", "morvane/trunk"}), trunkHead) << "the trunk keeps the chat's commits";

    // The trunk still names A as the last to change these files, and its tree still differs from
    // main by B's and AB's files. What leaves nothing to do is that A's files now match the base.
    EXPECT_EQ(promoteChat("A"), SkrPromoteResult::nothingToPromote()) << "its share is on the base now";
    EXPECT_EQ(promoteChat("nobody"), SkrPromoteResult::nothingToPromote());
}

TEST_F(TrunkShareTest, AFileTheBaseChangedSinceTheTrunkBranchedIsAConflictAndNothingMoves) {
    commitFile(root, "x.txt", "x\n", "x");
    commitFile(root, "b.txt", "b\n", "b");
    ensure(*trunk, trunkPath);
    commitOn(trunkPath, "x.txt", "x by A\n", {"A"});
    commitOn(trunkPath, "b.txt", "b by A\n", {"A"});
    // Nothing on main opposes this file, but it must stay behind too: a conflict in one file
    // refuses the whole promotion.
    commitOn(trunkPath, "clean.txt", "new by A\n", {"A"});
    commitFile(root, "x.txt", "x on main\n", "main moves x");
    commitFile(root, "b.txt", "b on main\n", "main moves b");
    const std::string mainBefore = git(root, {"rev-parse", "main"});

    // The files are listed by path, although x.txt was committed before b.txt on both sides.
    EXPECT_EQ(promoteChat("A"), SkrPromoteResult::conflicted({"b.txt", "x.txt"}));
    EXPECT_EQ(git(root, {"rev-parse", "main"}), mainBefore);
    EXPECT_EQ(readFile(root / "x.txt"), "x on main\n");
}

TEST_F(TrunkShareTest, NoTrunkOrATrunkEqualToTheBaseHasNothingToPromote) {
    EXPECT_EQ(promoteChat("A"), SkrPromoteResult::nothingToPromote());
    ensure(*trunk, trunkPath);
    EXPECT_EQ(promoteChat("A"), SkrPromoteResult::nothingToPromote());
    // A bad branch name comes back as a Failed value with a reason, neither thrown nor reported as
    // nothing to promote.
    const auto bad =
        engine.await(trunk->promoteSession(root, trunkPath, "--all", "main", SessionID("A"), "m"));
    ASSERT_NE(bad.as<SkrPromoteResult::Failed>(), nullptr);
    EXPECT_THAT(bad.as<SkrPromoteResult::Failed>()->reason, HasSubstr("not a valid branch name"));
}

} // namespace
} // namespace morvane
