// What the probe learns of real folders made in a temporary folder: no repository, one without a
// commit, a detached HEAD, no remote and several, clean and dirty trees, and git that cannot run.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "GitTestSupport.h"
#include "MorvaneCore/Git/GitRepositoryProbe.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using gittest::GitTest;
using gittest::writeFile;

// Everything the probe says of one folder, to compare in one piece.
struct ProbedFolder {
    // Absent outside a repository. Asked from plain/sub/dir it is still the folder of plain, not
    // the one asked about.
    std::optional<std::string> topLevel;
    // Absent outside a repository, and also on an unborn branch, which has a name but no commit.
    std::optional<std::string> headCommit;
    // Absent on a detached HEAD; an unborn branch already has its name, here "trunk".
    std::optional<std::string> branch;
    // In name order, not in the order of adding; empty both for no remotes and for no repository.
    std::vector<std::string> remotes;
    // Three answers: true, false, and absent when git has none to give. An ignored file leaves it
    // true; an untracked one makes it false.
    std::optional<bool> clean;
    friend bool operator==(const ProbedFolder&, const ProbedFolder&) = default;
};

class GitRepositoryProbeTest : public GitTest {
protected:
    GitRepositoryProbe probe;

    // Asks the five questions one after another about the same path, in the order of the struct's
    // fields, since the braces fill them by position.
    ProbedFolder probed(const fs::path& folder) const {
        const std::string path = folder.string();
        return {probe.topLevel(path), probe.headCommit(path), probe.branch(path), probe.remoteNames(path),
                probe.isClean(path)};
    }
};

TEST_F(GitRepositoryProbeTest, FoldersAsGitSeesThem) {
    const fs::path notARepository = tmp / "plain-folder";
    fs::create_directories(notARepository);

    const fs::path unborn = tmp / "unborn";
    fs::create_directories(unborn);
    // The branch is named here so that the expected "trunk" does not depend on git's configured
    // default.
    git(unborn, {"init", "-q", "-b", "trunk"});

    const fs::path plain = makeRepo(tmp / "plain");
    const std::string plainHead = git(plain, {"rev-parse", "HEAD"});
    // Git does not track empty folders, so these leave the tree clean and serve as a place to ask
    // from.
    fs::create_directories(plain / "sub" / "dir");
    writeFile(plain / ".gitignore", "*.log\n");
    git(plain, {"add", ".gitignore"});
    git(plain, {"commit", "-q", "-m", "ignore logs"});
    const std::string ignoringHead = git(plain, {"rev-parse", "HEAD"});
    // Written after the commit and matched by *.log, so it must not make the tree dirty.
    writeFile(plain / "build.log", "ignored\n");

    const fs::path detached = makeRepo(tmp / "detached");
    const std::string first = git(detached, {"rev-parse", "HEAD"});
    commitFile(detached, "second.txt", "2\n", "second");
    // HEAD goes back to the first commit while main stays on the second, so an answer taken from
    // the branch tip would differ from `first`.
    git(detached, {"checkout", "-q", "--detach", first});

    const fs::path remotes = makeRepo(tmp / "remotes");
    const std::string remotesHead = git(remotes, {"rev-parse", "HEAD"});
    // Added out of name order, so that a list in the order of adding would not match. The dot in
    // my.mirror also puts an extra dot into its config key, remote.my.mirror.url.
    git(remotes, {"remote", "add", "upstream", "https://example.com/team/tool.git"});
    git(remotes, {"remote", "add", "origin", "git@example.com:me/tool.git"});
    git(remotes, {"remote", "add", "my.mirror", "/srv/mirror/tool.git"});

    // Changed, staged and untracked files get a repository each, so each kind alone has to make
    // the tree dirty. The hashes are read before the change and stay right because nothing is
    // committed afterwards.
    const fs::path modified = makeRepo(tmp / "modified");
    const std::string modifiedHead = git(modified, {"rev-parse", "HEAD"});
    writeFile(modified / "README", "changed\n");
    const fs::path staged = makeRepo(tmp / "staged");
    const std::string stagedHead = git(staged, {"rev-parse", "HEAD"});
    writeFile(staged / "new.txt", "new\n");
    git(staged, {"add", "new.txt"});
    const fs::path untracked = makeRepo(tmp / "untracked");
    const std::string untrackedHead = git(untracked, {"rev-parse", "HEAD"});
    writeFile(untracked / "stray.txt", "stray\n");

    struct Case {
        const char* name;
        fs::path folder;
        ProbedFolder expected;
    };
    const std::vector<Case> cases{
        {"not a repository", notARepository, {}},
        {"no commit yet", unborn, {unborn.string(), std::nullopt, "trunk", {}, true}},
        {"no remote, an ignored file", plain, {plain.string(), ignoringHead, "main", {}, true}},
        {"asked from a folder inside",
         plain / "sub" / "dir",
         {plain.string(), ignoringHead, "main", {}, true}},
        {"detached HEAD", detached, {detached.string(), first, std::nullopt, {}, true}},
        {"several remotes",
         remotes,
         {remotes.string(), remotesHead, "main", {"my.mirror", "origin", "upstream"}, true}},
        {"a changed file", modified, {modified.string(), modifiedHead, "main", {}, false}},
        {"a staged file", staged, {staged.string(), stagedHead, "main", {}, false}},
        {"an untracked file", untracked, {untracked.string(), untrackedHead, "main", {}, false}},
    };
    // Shows that the ignore commit moved HEAD, so the "plain" cases cannot pass with the hash of
    // the first commit.
    ASSERT_NE(plainHead, ignoringHead);
    for (const Case& c : cases)
        EXPECT_EQ(probed(c.folder), c.expected) << c.name;

    EXPECT_EQ(probe.remoteURL(remotes.string(), "upstream"), "https://example.com/team/tool.git");
    EXPECT_EQ(probe.remoteURL(remotes.string(), "my.mirror"), "/srv/mirror/tool.git");
    EXPECT_EQ(probe.remoteURL(remotes.string(), "missing"), std::nullopt);
    // A name git would read as an option is still only a name.
    EXPECT_EQ(probe.remoteURL(remotes.string(), "--help"), std::nullopt);
    EXPECT_EQ(probe.remoteURL(notARepository.string(), "origin"), std::nullopt);
}

TEST_F(GitRepositoryProbeTest, IdentityIsTheSmallestRootAndTheNormalisedOrigin) {
    const fs::path repo = makeRepo(tmp / "repo");
    // The next commit on an orphan branch has no parent and becomes a second root. The index and
    // files of main are carried over, so they are removed before that commit.
    git(repo, {"checkout", "-q", "--orphan", "other"});
    git(repo, {"rm", "-q", "-rf", "."});
    commitFile(repo, "other.txt", "unrelated\n", "unrelated root");
    git(repo, {"checkout", "-q", "main"});
    // Git refuses to join histories with no common commit unless told to. After the merge both
    // roots can be reached from HEAD.
    git(repo, {"merge", "-q", "--allow-unrelated-histories", "-m", "join", "other"});
    const std::string roots = git(repo, {"rev-list", "--max-parents=0", "HEAD"});
    const std::string a = roots.substr(0, roots.find('\n'));
    const std::string b = roots.substr(roots.find('\n') + 1);
    // One hash before the line break and one after it. A third root would make `b` longer than 40
    // characters and stop the test here.
    ASSERT_EQ(a.size(), 40u);
    ASSERT_EQ(b.size(), 40u);

    // Both hashes are lower-case hex of equal length, so comparing them as strings gives one fixed
    // answer whatever order rev-list prints them in.
    EXPECT_EQ(probe.identity(repo.string()), (RepositoryIdentity{std::min(a, b), std::nullopt}))
        << "no origin";

    // The URL git fetches from counts, after the user's rewriting rules.
    git(repo, {"remote", "add", "origin", "gh:Team/Project.git"});
    // Git expands gh:Team/Project.git to an https URL on Example.com. The identity then drops the
    // scheme, the user part and the .git ending and lowers the case, leaving
    // example.com/team/project.
    git(repo, {"config", "url.https://tok3n@Example.com/.insteadOf", "gh:"});
    EXPECT_EQ(probe.identity(repo.string()),
              (RepositoryIdentity{std::min(a, b), "example.com/team/project"}));

    const fs::path unborn = tmp / "unborn";
    fs::create_directories(unborn);
    git(unborn, {"init", "-q"});
    git(unborn, {"remote", "add", "origin", "https://example.com/team/project"});
    EXPECT_EQ(probe.identity(unborn.string()), (RepositoryIdentity{std::nullopt, "example.com/team/project"}))
        << "the remote is asked though the root commit has no answer";
    // A folder that does not exist gives an identity with both parts absent, not an exception.
    EXPECT_EQ(probe.identity((tmp / "missing").string()), RepositoryIdentity{});
}

TEST_F(GitRepositoryProbeTest, GitThatCannotRunLeavesEveryAnswerAbsent) {
    const fs::path repo = makeRepo(tmp / "repo");
    const GitRepositoryProbe noGit{GitRunner("/nonexistent/git")};
    EXPECT_EQ(noGit.topLevel(repo.string()), std::nullopt);
    // Absent, not false: a caller must be able to tell "unknown" from "has changes".
    EXPECT_EQ(noGit.isClean(repo.string()), std::nullopt);
    // The list has no absent state, so here a git that cannot run looks the same as a repository
    // without remotes.
    EXPECT_TRUE(noGit.remoteNames(repo.string()).empty());
    EXPECT_EQ(noGit.identity(repo.string()), RepositoryIdentity{});

    // Only a stop request raises: the caller asked for it.
    std::stop_source stop;
    // Requested before the call, on the probe that answers in the other tests and on a real
    // repository, so the stop is what makes it throw.
    stop.request_stop();
    EXPECT_THROW(probe.topLevel(repo.string(), stop.get_token()), GitRunCancelled);
}

} // namespace
} // namespace morvane
