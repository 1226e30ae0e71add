// The lock fence over real git: heads compared with the local store, the missing part of a
// history imported into another clone and its branch moved forward only, a checkout of that
// branch brought along with it (or the fence held while its local changes are in the way), and
// refs from manifests that are no branch refs refused.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "DavevaGitTestSupport.h"
#include "MorvaneCore/Daveva/DavevaLockFence.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using davevatest::project;
using davevatest::run;

constexpr const char* davevaFenceSession = "session-f";

class DavevaLockFenceTest : public davevatest::DavevaGitTest {
protected:
    // `a` makes three commits on "work", each stored as one history manifest; `b`, a clone,
    // holds the first only (as a remote-tracking ref) and has no "work" branch.
    void SetUp() override {
        DavevaGitTest::SetUp();
        a = makeRepo(tmp / "a");
        base = commitFile(a, "work.txt", "base\n", "base");
        b = tmp / "b";
        git(tmp, {"clone", "-q", a.string(), b.string()});
        git(b, {"config", "user.name", "Test"});
        git(b, {"config", "user.email", "test@example.invalid"});
        git(a, {"checkout", "-q", "-b", "work"});
        w1 = commitFile(a, "work.txt", "base\none\n", "one");
        git(b, {"fetch", "-q", a.string(), "refs/heads/work:refs/remotes/a/work"});
        w2 = commitFile(a, "work.txt", "base\none\ntwo\n", "two");
        w3 = commitFile(a, "work.txt", "base\none\ntwo\nthree\n", "three");
        git(a, {"checkout", "-q", "main"});
        h1 = fileHistory(a, davevaFenceSession, "refs/heads/work", w1, {base}, std::nullopt, 1);
        h2 = fileHistory(a, davevaFenceSession, "refs/heads/work", w2, {w1}, h1, 2);
        h3 = fileHistory(a, davevaFenceSession, "refs/heads/work", w3, {w2}, h2, 3);
        required = headOf(DavevaStreamKind::history, std::string(davevaFenceSession));
    }

    DavevaLockFence fence(bool withRepository = true) {
        DavevaLockFence::RepoPathProvider repo;
        if (withRepository)
            repo = [b = b.string()](const std::string&) { return std::optional<std::string>(b); };
        else
            repo = [](const std::string&) { return std::optional<std::string>(); };
        return DavevaLockFence(pool.get_executor(), GitRunner(), store, provider, std::move(repo));
    }
    bool satisfied(std::vector<DavevaHead> heads, bool withRepository = true) {
        return run(fence(withRepository).satisfied(std::move(heads)));
    }

    std::optional<std::string> refIn(const fs::path& repo, const std::string& ref) const {
        const GitCommandResult read = gitResult(repo, {"rev-parse", "--verify", "--quiet", ref});
        if (!read.ok()) return std::nullopt;
        return git(repo, {"rev-parse", ref});
    }
    bool hasCommit(const fs::path& repo, const std::string& sha) const {
        return gitResult(repo, {"cat-file", "-e", sha + "^{commit}"}).ok();
    }
    std::size_t packCount(const fs::path& repo) const {
        std::size_t n = 0;
        for (const std::string& file : leftovers(repo / ".git" / "objects" / "pack", "pack-"))
            n += file.ends_with(".pack");
        return n;
    }
    // The fence's objects in `b` (and nothing else moved): one satisfied run, then the branch
    // removed again.
    void importOnce() {
        ASSERT_TRUE(satisfied({required}));
        git(b, {"update-ref", "-d", "refs/heads/work"});
    }

    fs::path a, b;
    std::string base, w1, w2, w3, h1, h2, h3;
    DavevaHead required;
};

TEST_F(DavevaLockFenceTest, ComparesHeadsByGenerationThenSequence) {
    const auto with = [&](std::uint64_t generation, std::uint64_t sequence) {
        DavevaHead head = required;
        head.ownerGeneration = generation;
        head.snapshotSeq = sequence;
        return head;
    };
    DavevaHead otherStream = required;
    otherStream.key.sessionID = "nobody";
    struct Case {
        const char* name;
        std::vector<DavevaHead> heads;
        bool expected;
    };
    const std::vector<Case> cases{
        {"no heads", {}, true},
        {"the local head itself", {required}, true},
        {"one sequence beyond the local head", {with(1, 4)}, false},
        {"an older generation, whatever its sequence", {with(0, 99)}, true},
        {"a newer generation", {with(2, 1)}, false},
        {"a stream with no head here", {otherStream}, false},
        {"the first failing ends it", {otherStream, required}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(satisfied(c.heads, false), c.expected) << c.name;
    // Without a repository nothing ran in one.
    EXPECT_FALSE(refIn(b, "refs/heads/work"));
    EXPECT_FALSE(hasCommit(b, w3));
}

TEST_F(DavevaLockFenceTest, ImportsOnlyTheMissingHistoryAndMakesTheBranch) {
    const std::size_t before = packCount(b);
    ASSERT_FALSE(hasCommit(b, w2));

    EXPECT_TRUE(satisfied({required}));

    EXPECT_TRUE(hasCommit(b, w3));
    EXPECT_EQ(refIn(b, "refs/heads/work"), w3);
    // The walk stopped at the first manifest whose tip was here: two packs, not three.
    EXPECT_EQ(packCount(b), before + 2);
    EXPECT_TRUE(leftovers(scratch, "daveva-").empty());
    EXPECT_EQ(gitResult(b, {"fsck", "--connectivity-only", "--no-dangling"}).status, 0);
}

TEST_F(DavevaLockFenceTest, MovesTheBranchOnlyForward) {
    importOnce();
    const std::string ahead = [&] {
        git(b, {"checkout", "-q", "--detach", w3});
        return commitFile(b, "ahead.txt", "ahead\n", "ahead of the tip");
    }();
    const std::string diverged = [&] {
        git(b, {"checkout", "-q", "--detach", w1});
        return commitFile(b, "other.txt", "other\n", "beside the tip");
    }();
    git(b, {"checkout", "-q", "main"});
    struct Case {
        const char* name;
        std::string at;
        bool expected;
        std::string after;
    };
    const std::vector<Case> cases{
        {"behind", w1, true, w3},
        {"at the tip", w3, true, w3},
        {"ahead", ahead, true, ahead},
        {"diverged", diverged, false, diverged},
    };
    for (const Case& c : cases) {
        git(b, {"update-ref", "refs/heads/work", c.at});
        EXPECT_EQ(satisfied({required}), c.expected) << c.name;
        EXPECT_EQ(refIn(b, "refs/heads/work"), c.after) << c.name;
    }
}

// A checkout of the branch moves with it, in the main worktree or a linked one, also with local
// changes the move does not touch.
TEST_F(DavevaLockFenceTest, BringsACheckoutOfTheBranchForward) {
    importOnce();
    struct Case {
        const char* name;
        bool linked;
        bool unrelatedChange;
    };
    const std::vector<Case> cases{
        {"main worktree", false, false},
        {"linked worktree", true, false},
        {"linked worktree with an unrelated change", true, true},
    };
    for (const Case& c : cases) {
        git(b, {"checkout", "-q", "main"});
        git(b, {"branch", "-f", "work", w1});
        const fs::path checkout = c.linked ? tmp / "b-work" : b;
        if (c.linked)
            git(b, {"worktree", "add", "-q", checkout.string(), "work"});
        else
            git(b, {"checkout", "-q", "work"});
        if (c.unrelatedChange) gittest::writeFile(checkout / "README", "mine\n");

        EXPECT_TRUE(satisfied({required})) << c.name;

        EXPECT_EQ(git(checkout, {"rev-parse", "HEAD"}), w3) << c.name;
        EXPECT_EQ(gittest::readFile(checkout / "work.txt"), "base\none\ntwo\nthree\n") << c.name;
        EXPECT_EQ(git(checkout, {"status", "--porcelain", "--untracked-files=all"}),
                  c.unrelatedChange ? "M README" : "")
            << c.name;
        if (c.linked) git(b, {"worktree", "remove", "--force", checkout.string()});
    }
}

TEST_F(DavevaLockFenceTest, HoldsWhileTheCheckoutsChangesWouldBeOverwritten) {
    importOnce();
    git(b, {"checkout", "-q", "-b", "work", w1});
    gittest::writeFile(b / "work.txt", "my own edit\n");

    EXPECT_FALSE(satisfied({required}));

    EXPECT_EQ(refIn(b, "refs/heads/work"), w1);
    EXPECT_EQ(git(b, {"symbolic-ref", "HEAD"}), "refs/heads/work");
    EXPECT_EQ(gittest::readFile(b / "work.txt"), "my own edit\n");
}

TEST_F(DavevaLockFenceTest, RefusesRefsThatAreNoBranchRefs) {
    int n = 0;
    for (const std::string ref :
         {"refs/tags/v1", "refs/remotes/a/work", "HEAD", "refs/heads/-x", "refs/heads/a..b", "refs/heads/"}) {
        const std::string session = "hostile-" + std::to_string(++n);
        fileHistory(a, session, ref, w1, {base}, std::nullopt, 1);
        const std::string refsBefore = git(b, {"for-each-ref", "--format=%(refname) %(objectname)"});

        EXPECT_FALSE(satisfied({headOf(DavevaStreamKind::history, session)})) << ref;

        EXPECT_EQ(git(b, {"for-each-ref", "--format=%(refname) %(objectname)"}), refsBefore) << ref;
    }
}

TEST_F(DavevaLockFenceTest, FailsOnWhatItCannotReadAndKeepsWhatItImported) {
    // A transcript head is satisfied by the comparison alone, repository or not.
    DavevaManifest transcript;
    transcript.project = projectRef();
    transcript.stream = DavevaStreamKind::nativeTranscript;
    transcript.sessionID = davevaFenceSession;
    transcript.ownerDeviceID = "device-a";
    transcript.ownerGeneration = 1;
    transcript.snapshotSeq = 1;
    transcript.payloadKind = DavevaPayloadKind::jsonlSegment;
    transcript.segmentOffset = 0;
    file(transcript, {'{', '}', '\n'});
    EXPECT_TRUE(satisfied({headOf(DavevaStreamKind::nativeTranscript, std::string(davevaFenceSession))}));

    const std::size_t before = packCount(b);
    const DavevaManifest newest = *run(store->manifest(project, h3));
    fs::remove(store->blobPath(DavevaShardStore::BlobKind::shard, project, newest.shards.front().id));
    EXPECT_FALSE(satisfied({required}));
    // The older pack went in before the newer one failed, and stays.
    EXPECT_EQ(packCount(b), before + 1);
    EXPECT_TRUE(hasCommit(b, w2));
    EXPECT_FALSE(refIn(b, "refs/heads/work"));

    haveKey = false;
    EXPECT_FALSE(satisfied({required}));
    haveKey = true;
    // The head arrived before its manifest.
    fs::remove(store->blobPath(DavevaShardStore::BlobKind::manifest, project, h3));
    EXPECT_FALSE(satisfied({required}));
}

} // namespace
} // namespace morvane
