/*
 * Moves a chat branch between two clones through a git bundle and checks both ends of the trip.
 * The receiver reports which commits it has, the sender writes a bundle that leaves those out, the
 * receiver turns it into a branch and a worktree, and the sender then discards its own copy. The
 * fixture builds the repositories afresh for each test and keeps the branch's base and tip ids,
 * against which nearly all results are compared. The remaining tests cover refusals, and what each
 * one must leave untouched.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <filesystem>
#include <string>
#include <vector>

#include "GitTestSupport.h"
#include "MorvaneCore/Git/GitError.h"
#include "MorvaneCore/Git/GitWorktreeManager.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using gittest::GitTest;
using gittest::readFile;
using gittest::writeFile;

// The manager is given this as its clock, so createdAt can be compared exactly.
constexpr Date fixedTransferDate = Date::fromUnixSeconds(1'800'000'000);
// Forty hexadecimal digits make a well-formed id, so it can be turned down only because the
// repository has no such commit.
const std::string unknownID(40, 'a');

// The file's SHA-256 in lower-case hexadecimal, read whole.
std::string sha256OfFile(const fs::path& file) {
    const std::string contents = readFile(file);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // For SHA-256 the call sets length to 32, so the loop below yields 64 characters.
    EVP_Digest(contents.data(), contents.size(), digest, &length, EVP_sha256(), nullptr);
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        static constexpr char hex[] = "0123456789abcdef";
        // The high half of the byte goes first: 0xa3 becomes "a" and then "3".
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 0xf]);
    }
    return out;
}

// Two computers: clones of one bare repository over file://, the sender holding a chat branch
// of three commits cut from main.
class WorktreeTransfer : public GitTest {
protected:
    // The order matters: the bare origin is cloned from the seed before the two computers are
    // cloned from it, so both start with the same main. The chat commits are made afterwards and
    // never pushed, which leaves the receiver with the base but not the tip.
    void SetUp() override {
        GitTest::SetUp();
        const fs::path seed = makeRepo(tmp / "seed");
        origin = tmp / "origin.git";
        git(tmp, {"clone", "-q", "--bare", seed.string(), origin.string()});
        sender = cloneOf("sender");
        receiver = cloneOf("receiver");

        worktree = manager.create(SessionID("s1"), project(sender), GitRef("main"), "chat");
        base = worktree.baseSHA;
        commitFile(worktree.path, "one.txt", "1\n", "one");
        // The name holds a space and multi-byte UTF-8 characters, to show that such names survive
        // the transfer.
        commitFile(worktree.path, "caf\xc3\xa9 \xe2\x9c\x93.txt", "2\n", "two");
        tip = commitFile(worktree.path, "three.txt", "3\n", "three");
        bundle = (tmp / "staging" / "session.bundle").string();
        fs::create_directories(tmp / "staging");
    }

    fs::path cloneOf(const std::string& name) const {
        const fs::path dir = tmp / name;
        git(tmp, {"clone", "-q", "file://" + origin.string(), dir.string()});
        git(dir, {"config", "user.name", "Test"});
        git(dir, {"config", "user.email", "test@example.invalid"});
        return dir;
    }

    static Project project(const fs::path& root) {
        Project p;
        p.id = ProjectID("p1");
        p.name = "Repo";
        p.rootPath = root.string();
        p.defaultBranch = GitRef("main");
        return p;
    }

    std::string tipOf(const fs::path& repo, const std::string& branch) const {
        // The full refs/heads/ name keeps a tag of the same name from matching. A missing branch
        // makes the quiet check fail and gives an empty string, which the tests compare against to
        // show that a branch is gone.
        const auto result = gitResult(repo, {"rev-parse", "--verify", "--quiet", "refs/heads/" + branch});
        return result.ok() ? git(repo, {"rev-parse", "refs/heads/" + branch}) : std::string();
    }

    // The prerequisite lines of the bundle's header ("-<id> ..."): the commits it needs.
    std::vector<std::string> prerequisites() const {
        // The first line is the bundle's signature and is skipped. Reading stops at the empty line
        // that ends the header, because binary pack data follows it. Lines that do not start with
        // a dash, such as the list of refs, are passed over. For a prerequisite, the 40 characters
        // after the dash are taken as the id and the commit subject behind them is dropped.
        const std::string contents = readFile(bundle);
        std::vector<std::string> out;
        std::size_t start = contents.find('\n') + 1;
        while (start < contents.size() && contents[start] != '\n') {
            const auto end = contents.find('\n', start);
            if (contents[start] == '-') out.push_back(contents.substr(start + 1, 40));
            start = end + 1;
        }
        return out;
    }

    // Another kind of GitError is rethrown with its own message, so a test fails with the real
    // cause instead of following a null pointer.
    static const GitError::CommandFailed& commandFailed(const GitError& e) {
        const auto* failed = e.as<GitError::CommandFailed>();
        if (!failed) throw std::runtime_error(std::string("not commandFailed: ") + e.what());
        return *failed;
    }

    GitWorktreeManager manager{GitRunner(), [] { return fixedTransferDate; }};
    fs::path origin;
    fs::path sender;
    fs::path receiver;
    Worktree worktree;
    std::string base;
    std::string tip;
    std::string bundle;
};

TEST_F(WorktreeTransfer, AChatMovesToAnotherComputerWithItsHistory) {
    // Git could resolve "HEAD" and the seven-character prefix in the receiver, yet neither is a
    // full id, so both are left out. The unknown id and the tip are well formed but absent there,
    // which leaves the base alone.
    const auto present =
        manager.presentSHAs({unknownID, "", base, base.substr(0, 7), "HEAD", tip}, project(receiver));
    EXPECT_EQ(present, std::vector<std::string>{base});

    manager.createTransferBundle(worktree, project(sender), present, bundle);
    EXPECT_EQ(prerequisites(), std::vector<std::string>{base});

    // The parent folder does not exist yet, so the call has to make it.
    const std::string dest = (tmp / "receiver-worktrees" / "chat").string();
    const Worktree received =
        manager.createFromTransfer(bundle, worktree.branch, base, dest, project(receiver));
    // The call is given no session, so the record comes back with an empty session id.
    EXPECT_EQ(received.sessionID, SessionID(""));
    EXPECT_EQ(received.path, dest);
    EXPECT_EQ(received.branch, worktree.branch);
    EXPECT_EQ(received.baseSHA, base);
    EXPECT_EQ(received.createdAt, fixedTransferDate);

    // A commit's hash covers its content, author and parents, so equal logs mean the very same
    // commits arrived, not copies of them.
    const std::vector<std::string> log{"log", "--format=%H %an %s"};
    EXPECT_EQ(git(dest, log), git(worktree.path, log));
    // This command fails on a detached HEAD, so it also shows that the branch itself is checked
    // out.
    EXPECT_EQ(git(dest, {"symbolic-ref", "HEAD"}), "refs/heads/" + worktree.branch);
    EXPECT_EQ(readFile(fs::path(dest) / "caf\xc3\xa9 \xe2\x9c\x93.txt"), "2\n");
    EXPECT_EQ(git(dest, {"status", "--porcelain"}), "");

    // The sender's copy goes even with uncommitted, unmerged work in it.
    writeFile(fs::path(worktree.path) / "draft.txt", "unsaved\n");
    // An untracked file and a changed tracked file would each make a plain git worktree remove
    // refuse.
    writeFile(fs::path(worktree.path) / "one.txt", "changed\n");
    manager.discardAfterTransfer(worktree, project(sender));
    EXPECT_FALSE(fs::exists(worktree.path));
    EXPECT_EQ(tipOf(sender, worktree.branch), "");
    EXPECT_EQ(git(sender, {"worktree", "list", "--porcelain"}).find(worktree.path), std::string::npos);
}

TEST_F(WorktreeTransfer, TheBundleLeavesOutOnlyWhatTheReceiverHasAndIsWholeOtherwise) {
    struct Case {
        const char* label;
        std::vector<std::string> have;
        bool thin;
        // The project's folder below the top of its work tree, where git writes the file itself.
        bool below = false;
    };
    const fs::path inner = sender / "inner";
    fs::create_directories(inner);
    // Leaving out the tip would leave no commits to send, and git refuses to write an empty
    // bundle, so a receiver that already has the tip gets a whole one. Only the base makes a thin
    // bundle, with that one prerequisite.
    for (const Case& c : {Case{"nothing reported", {}, false},
                          Case{"only unknown or malformed ids", {unknownID, "", "main"}, false},
                          Case{"the receiver has the tip already", {tip}, false},
                          Case{"the base", {base}, true}, Case{"the base, below the top", {base}, true, true},
                          Case{"the tip, below the top", {tip}, false, true}}) {
        SCOPED_TRACE(c.label);
        // Old bytes at the target must be replaced: anything left of them would break the digest
        // and the header.
        writeFile(bundle, "stale contents\n");
        const std::string digest =
            manager.createTransferBundle(worktree, project(c.below ? inner : sender), c.have, bundle);
        // The digest is the bundle's as written, a refused thin bundle's opening lines left out.
        EXPECT_EQ(digest, sha256OfFile(bundle));
        // A dash is git's name for standard output, and from a subfolder it must not turn into a
        // real file.
        EXPECT_FALSE(fs::exists(inner / "-"));
        EXPECT_EQ(prerequisites(), c.thin ? std::vector<std::string>{base} : std::vector<std::string>{});
        // The output is compared whole, so the chat branch must be the one ref in the bundle.
        EXPECT_EQ(git(sender, {"bundle", "list-heads", bundle}), tip + " refs/heads/" + worktree.branch);
        EXPECT_TRUE(gitResult(sender, {"bundle", "verify", bundle}).ok());
    }
}

TEST_F(WorktreeTransfer, AReceiverThatCannotTakeTheBundleIsToldWhichStepFailed) {
    manager.createTransferBundle(worktree, project(sender), {base}, bundle);
    const std::string dest = (tmp / "receiver-worktrees" / "chat").string();

    // A computer without the base commit cannot use a bundle that needs it.
    const fs::path stranger = tmp / "stranger";
    fs::create_directories(stranger);
    git(stranger, {"init", "-q", "-b", "main"});
    git(stranger, {"config", "user.name", "Someone Else"});
    git(stranger, {"config", "user.email", "else@example.invalid"});
    commitFile(stranger, "other.txt", "unrelated\n", "unrelated");
    try {
        manager.createFromTransfer(bundle, worktree.branch, base, dest, project(stranger));
        ADD_FAILURE() << "expected the verification to fail";
    } catch (const GitError& e) {
        // Verification comes before the fetch, so the stranger must end up without the branch.
        EXPECT_EQ(commandFailed(e).command, "git bundle verify");
        EXPECT_NE(commandFailed(e).stderr, "");
    }
    EXPECT_EQ(tipOf(stranger, worktree.branch), "");

    // A local branch of that name the bundle does not extend is kept, not overwritten.
    git(receiver, {"branch", worktree.branch, "main"});
    // The diverging commit is made on main, the branch is pointed at it, and main is then moved
    // back by one. That leaves the commit on the chat branch, a sibling of the sender's first
    // commit, so the fetch cannot fast-forward.
    const std::string other = commitFile(receiver, "local.txt", "mine\n", "local");
    git(receiver, {"branch", "-f", worktree.branch, other});
    git(receiver, {"reset", "-q", "--hard", "HEAD~1"});
    try {
        manager.createFromTransfer(bundle, worktree.branch, base, dest, project(receiver));
        ADD_FAILURE() << "expected the fetch to fail";
    } catch (const GitError& e) {
        // The receiver has the base, so verification passes here and the fetch is the step that
        // refuses.
        EXPECT_EQ(commandFailed(e).command, "git fetch <bundle>");
    }
    EXPECT_EQ(tipOf(receiver, worktree.branch), other);
    EXPECT_FALSE(fs::exists(dest));
}

TEST_F(WorktreeTransfer, AFailedWorktreeAddPutsTheBranchBackAsItWas) {
    manager.createTransferBundle(worktree, project(sender), {base}, bundle);
    struct Case {
        const char* label;
        bool branchBefore; // the receiver already has the branch at the base
    };
    // Both rounds use the same receiver. The second creates the branch itself, which git would
    // refuse if the first had left one behind.
    for (const Case c : {Case{"a branch the fetch created", false}, Case{"a branch the fetch moved", true}}) {
        SCOPED_TRACE(c.label);
        if (c.branchBefore) git(receiver, {"branch", worktree.branch, base});
        const fs::path dest = tmp / "occupied";
        // Git will not add a worktree in a folder that has files in it. By then the fetch has
        // already created the branch, or moved it from the base to the tip, and that has to be
        // undone.
        writeFile(dest / "something.txt", "in the way\n");
        try {
            manager.createFromTransfer(bundle, worktree.branch, base, dest.string(), project(receiver));
            ADD_FAILURE() << "expected the worktree add to fail";
        } catch (const GitError& e) {
            EXPECT_EQ(commandFailed(e).command, "git worktree add " + dest.string());
            EXPECT_NE(commandFailed(e).stderr, "");
        }
        EXPECT_EQ(tipOf(receiver, worktree.branch), c.branchBefore ? base : "");
        EXPECT_EQ(readFile(dest / "something.txt"), "in the way\n");
    }
}

TEST_F(WorktreeTransfer, BranchNamesAndIdsFromAnotherComputerAreCheckedBeforeGitSeesThem) {
    manager.createTransferBundle(worktree, project(sender), {base}, bundle);
    const std::string dest = (tmp / "receiver-worktrees" / "chat").string();
    struct Case {
        std::string branch;
        std::string baseSHA;
        std::string named;
    };
    const std::string branch = worktree.branch;
    // The first five rows pair a bad branch with a good base and the last five do the reverse, so
    // the ref named in the error shows which check refused. The bad ids are a prefix, a symbolic
    // name, 41 digits, 40 characters that are not hexadecimal, and nothing.
    for (const Case& c : std::vector<Case>{{"--upload-pack=touch /tmp/x", base, "--upload-pack=touch /tmp/x"},
                                           {"-b", base, "-b"},
                                           {"main~1", base, "main~1"},
                                           {"a..b", base, "a..b"},
                                           {"", base, ""},
                                           {branch, base.substr(0, 12), base.substr(0, 12)},
                                           {branch, "HEAD", "HEAD"},
                                           {branch, base + "0", base + "0"},
                                           {branch, std::string(40, 'g'), std::string(40, 'g')},
                                           {branch, "", ""}}) {
        SCOPED_TRACE(c.branch + " / " + c.baseSHA);
        try {
            manager.createFromTransfer(bundle, c.branch, c.baseSHA, dest, project(receiver));
            ADD_FAILURE() << "expected a refusal";
        } catch (const GitError& e) {
            const auto* refused = e.as<GitError::BaseResolutionFailed>();
            ASSERT_NE(refused, nullptr) << e.what();
            EXPECT_EQ(refused->ref, c.named);
        }
    }
    // No row may have got as far as the fetch, which would have created the branch.
    EXPECT_EQ(tipOf(receiver, branch), "");
    EXPECT_FALSE(fs::exists(dest));

    // A full SHA-256-length id is a well-formed id; this repository merely lacks it.
    EXPECT_EQ(manager.presentSHAs({std::string(64, 'f'), std::string(64, 'F')}, project(receiver)),
              std::vector<std::string>{});

    Worktree bad = worktree;
    // To git bundle create, --all means every ref in the repository, so passing the name on would
    // pack far more than the chat.
    bad.branch = "--all";
    EXPECT_THROW(manager.createTransferBundle(bad, project(sender), {}, bundle), GitError);
}

TEST_F(WorktreeTransfer, ADiscardWithoutForceOfAnUnmergedBranchLeavesTheFolderAlone) {
    try {
        manager.discard(worktree, project(sender), false);
        ADD_FAILURE() << "expected a refusal";
    } catch (const GitError& e) {
        // The refusal comes from deleting the branch, yet the folder and its registration must
        // still be there, so a refused discard costs the user nothing.
        EXPECT_EQ(commandFailed(e).command, "git branch -d " + worktree.branch);
        EXPECT_NE(commandFailed(e).status, 0);
    }
    EXPECT_TRUE(fs::exists(fs::path(worktree.path) / "three.txt"));
    EXPECT_NE(git(sender, {"worktree", "list", "--porcelain"}).find(worktree.path), std::string::npos);
    EXPECT_EQ(tipOf(sender, worktree.branch), tip);

    // Once merged into HEAD the same discard goes through.
    git(sender, {"merge", "-q", "--ff-only", worktree.branch});
    // The fast-forward moved the sender's main to the branch's tip, so deleting the branch no
    // longer loses commits.
    manager.discard(worktree, project(sender), false);
    EXPECT_FALSE(fs::exists(worktree.path));
    EXPECT_EQ(tipOf(sender, worktree.branch), "");
}

} // namespace
} // namespace morvane
