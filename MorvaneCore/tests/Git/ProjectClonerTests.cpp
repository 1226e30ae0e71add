/*
 * Checks how clones are named, placed, made and given their upstream, and how new repositories get
 * their first commit. Naming and URL rules run from tables, while the other tests work in the
 * fixture's temporary folders and mostly ask real git about the result. Credentials enter as
 * callbacks: the cloner calls one for an operation, hands its environment or flags to git, and
 * runs its cleanup once, also when git fails. The fixture's home folder stands for the user's, so
 * the control base and .gitconfig are found there.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "GitTestSupport.h"
#include "MorvaneCore/Git/ProjectCloner.h"
#include "MorvaneCore/Platform/Log.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using gittest::GitTest;
using gittest::writeFile;
using gittest::writeScript;
using ::testing::HasSubstr;

// Its cloner has no credential callbacks; tests that need them build a cloner of their own.
class ProjectClonerTest : public GitTest {
protected:
    ProjectCloner cloner{GitRunner()};
};

// ---------------------------------------------------------------------------------------------
// Naming and placing clone folders

TEST(ProjectClonerNaming, FolderNameFromURL) {
    // The cases fix these results: the last part of the path counts, without surrounding blanks,
    // trailing slashes or ".git", in lower case and with hyphens for spaces and underscores. "My
    // Repo.git/" gives "my-repo". Where no usable character is left, as in ".git" or "!!!.git",
    // the name is "repo".
    const std::pair<std::string, std::string> cases[] = {
        {"https://host.example/team/My Repo.git/", "my-repo"},
        {"git@host.example:team/tool.git", "tool"},
        {"ssh://git@host.example:2222/team/Server.git", "server"},
        {"https://host.example/team/plain", "plain"},
        {"/Users/u/src/Local_Project", "local-project"},
        {"  https://host.example/a/b.git\n", "b"},
        {"https://host.example/a/b.git///", "b"},
        {".git", "repo"},
        {"", "repo"},
        {"https://host.example/a/!!!.git", "repo"},
        {"file:///srv/repos/Ünïcode.git", "ünïcode"},
    };
    for (const auto& [url, expected] : cases)
        EXPECT_EQ(ProjectCloner::repoFolderName(url), expected) << url;
}

TEST(ProjectClonerNaming, OnlyHttpsSshAndGitRemotesCountAsNetworkClones) {
    // Two forms count: an https, ssh or git scheme with something behind it, and host:path. In the
    // second the host must not be empty and no slash may come before the colon, so "repos/a:b" is
    // a local path. A double colon after a leading word selects a git transport helper, and ext
    // runs a command, so those are refused; the colons inside "[::1]" are part of an address.
    const std::pair<std::string_view, bool> cases[] = {
        {"https://host.example/team/tool.git", true},
        {"HTTPS://host.example/team/tool.git", true},
        {"ssh://git@host.example:2222/team/tool.git", true},
        {"git+ssh://host.example/tool", true},
        {"ssh+git://host.example/tool", true},
        {"git://127.0.0.1:9418/tool.git", true},
        {"git@host.example:team/tool.git", true},
        {"host.example:tool.git", true},
        {"git@[::1]:tool.git", true},
        {"http://host.example/team/tool.git", false},
        {"ftp://host.example/tool.git", false},
        {"file:///srv/repos/tool.git", false},
        {"FILE:///srv/repos/tool.git", false},
        {"https://", false},
        {"/srv/repos/tool.git", false},
        {"../tool", false},
        {"tool", false},
        {"./a:b", false},
        {"repos/a:b", false},
        {":tool", false},
        {"ext::sh -c touch% /tmp/x", false},
        {"fd::3", false},
        {"https::https://host.example/tool.git", false},
        {"", false},
    };
    for (const auto& [url, network] : cases)
        EXPECT_EQ(ProjectCloner::clonesOverNetwork(url), network) << url;
}

TEST_F(ProjectClonerTest, UniqueDestinationSkipsEverythingThatExistsStartingAtTwo) {
    const fs::path parent = tmp / "parent";
    fs::create_directories(parent);
    EXPECT_EQ(ProjectCloner::uniqueDestination(parent.string(), "app"), (parent / "app").string());

    fs::create_directories(parent / "app");
    EXPECT_EQ(ProjectCloner::uniqueDestination(parent.string(), "app"), (parent / "app-2").string());

    writeFile(parent / "app-2", "a file counts too");
    fs::create_symlink(parent / "nowhere", parent / "app-3"); // and so does a dangling link
    // std::filesystem::exists follows links and calls a dangling one absent, so relying on it
    // alone would give "app-3" here.
    EXPECT_EQ(ProjectCloner::uniqueDestination(parent.string(), "app"), (parent / "app-4").string());
}

TEST_F(ProjectClonerTest, UniqueDestinationKeepsAFolderNameInsideItsParent) {
    const fs::path parent = tmp / "parent";
    // Joined as it stands, this name would lead to tmp / "escape". The check is on the parent of
    // the result and leaves the exact name open; the parent folder itself need not exist.
    const std::string destination = ProjectCloner::uniqueDestination(parent.string(), "../escape");
    EXPECT_EQ(fs::path(destination).parent_path(), parent);
}

// ---------------------------------------------------------------------------------------------
// Control folder

TEST_F(ProjectClonerTest, ControlBaseIsInTheHomeFolder) {
    EXPECT_EQ(ProjectCloner::controlBase(), (home / ".morvane" / "control").string());
}

TEST_F(ProjectClonerTest, ControlRecognitionResolvesSymbolicLinks) {
    const fs::path control = home / ".morvane" / "control";
    fs::create_directories(control / "app");
    fs::create_directories(home / ".morvane" / "controlled" / "app");
    fs::create_directories(tmp / "outside");
    fs::create_directory_symlink(control / "app", tmp / "link-into-control");
    fs::create_directory_symlink(tmp / "outside", control / "link-out");
    // The control base itself reached through a link.
    fs::create_directory_symlink(home / ".morvane", tmp / "dot-morvane");

    // A path is judged by where it leads once links and ".." are resolved, so a link into the base
    // counts and a link out of it does not. The comparison goes by whole path parts, or
    // "controlled" would match "control". "not-yet-made" shows that the end of a path may be
    // missing.
    const std::pair<fs::path, bool> cases[] = {
        {control, true},
        {control / "app", true},
        {control / "app" / "not-yet-made", true},
        {tmp / "link-into-control", true},
        {tmp / "dot-morvane" / "control" / "app", true},
        {home / ".morvane" / "controlled" / "app", false}, // shares the base's name as a prefix
        {control / "link-out", false},                     // a link inside that leads out
        {control / ".." / "controlled", false},
        {home, false},
    };
    for (const auto& [path, expected] : cases)
        EXPECT_EQ(ProjectCloner::isControlled(path.string()), expected) << path;
    // An empty path is under no folder; it gets a plain false, not an exception.
    EXPECT_FALSE(ProjectCloner::isControlled(""));
}

TEST_F(ProjectClonerTest, RemnantsAreTheFoldersOfTheControlBaseThatHoldAGitItem) {
    // A missing control base means an empty list, not an error.
    EXPECT_TRUE(ProjectCloner::controlledRemnants().empty()); // no control base yet

    const fs::path control = home / ".morvane" / "control";
    fs::create_directories(control / "repo-dir" / ".git");
    // A .git file, as linked worktrees have, marks a remnant just as a .git folder does. The two
    // entries made after it have none and must be left out.
    writeFile(control / "repo-file" / ".git", "gitdir: /elsewhere\n");
    fs::create_directories(control / "no-git");
    writeFile(control / "plain-file", "");
    auto remnants = ProjectCloner::controlledRemnants();
    // The order in which a folder's entries are read is not fixed, so the result is sorted before
    // it is compared.
    std::sort(remnants.begin(), remnants.end());
    EXPECT_EQ(remnants,
              (std::vector<std::string>{(control / "repo-dir").string(), (control / "repo-file").string()}));
}

// ---------------------------------------------------------------------------------------------
// Cloning

TEST_F(ProjectClonerTest, ClonesALocalRepositoryIntoANewParentFolder) {
    const fs::path source = makeRepo(tmp / "source");
    const std::string head = git(source, {"rev-parse", "HEAD"});
    const fs::path destination = tmp / "new" / "parents" / "clone";

    // Neither "new" nor "parents" exists yet, so clone has to make them. Without a branch argument
    // git picks the source's current one.
    cloner.clone(source.string(), destination.string(), std::nullopt);
    EXPECT_EQ(git(destination, {"rev-parse", "HEAD"}), head);
    // "false" means the full history was copied, without a depth limit.
    EXPECT_EQ(git(destination, {"rev-parse", "--is-shallow-repository"}), "false");
}

TEST_F(ProjectClonerTest, ClonesTheGivenBranchFromABareRepositoryURL) {
    const fs::path work = makeRepo(tmp / "work");
    git(work, {"checkout", "-q", "-b", "feature"});
    const std::string featureHead = commitFile(work, "f", "f\n", "feature work");
    git(tmp, {"clone", "-q", "--bare", work.string(), (tmp / "origin.git").string()});

    const fs::path destination = tmp / "clone";
    cloner.clone("file://" + (tmp / "origin.git").string(), destination.string(), GitRef("feature"));
    // This prints the branch name, and would print just "HEAD" if the clone were detached.
    EXPECT_EQ(git(destination, {"rev-parse", "--abbrev-ref", "HEAD"}), "feature");
    EXPECT_EQ(git(destination, {"rev-parse", "HEAD"}), featureHead);
}

TEST_F(ProjectClonerTest, SourceThatLooksLikeAnOptionIsStillASource) {
    // Relative sources are taken from the destination's parent folder.
    makeRepo(tmp / "-source");
    // The "--" that clone puts before the source ends git's options; without it "-source" would be
    // parsed as flags.
    cloner.clone("-source", (tmp / "clone").string(), std::nullopt);
    EXPECT_TRUE(fs::exists(tmp / "clone" / "README"));
}

TEST_F(ProjectClonerTest, CloneRunsWithTheProvisionedEnvironmentAndCleansUpOnceWhateverHappens) {
    const fs::path source = makeRepo(tmp / "source");
    int cleanups = 0;
    ProjectCloner::Credentials credentials;
    credentials.host = [&] {
        ProjectCloner::HostCredentials c;
        // Git reads extra settings from GIT_CONFIG_COUNT and the numbered key and value pairs.
        // This one replaces the usual remote name "origin", so the name seen in the clone proves
        // that the environment reached git.
        c.env = {{"GIT_CONFIG_COUNT", "1"},
                 {"GIT_CONFIG_KEY_0", "clone.defaultRemoteName"},
                 {"GIT_CONFIG_VALUE_0", "provisioned"}};
        c.cleanup = [&] { ++cleanups; };
        return c;
    };
    const ProjectCloner provisioned(GitRunner(), credentials);

    provisioned.clone(source.string(), (tmp / "clone").string(), std::nullopt);
    EXPECT_EQ(git(tmp / "clone", {"remote"}), "provisioned");
    EXPECT_EQ(cleanups, 1);

    EXPECT_THROW(provisioned.clone((tmp / "missing").string(), (tmp / "clone2").string(), std::nullopt),
                 GitError);
    // The counter runs on from the first clone: one cleanup for the success and one more for the
    // failure.
    EXPECT_EQ(cleanups, 2);
}

TEST_F(ProjectClonerTest, CleanUpThatFailsLeavesTheCloneAndATrace) {
    const fs::path source = makeRepo(tmp / "source");
    ProjectCloner::Credentials credentials;
    credentials.host = [] {
        ProjectCloner::HostCredentials c;
        c.cleanup = [] { throw std::runtime_error("askpass file busy"); };
        return c;
    };
    // The capture has to be in place before the clone, whose cleanup writes the record that is
    // checked below.
    CapturedLog log;
    // The exception from the cleanup must end inside clone: if it came through, this call would
    // fail the test although the repository was cloned.
    ProjectCloner(GitRunner(), credentials).clone(source.string(), (tmp / "clone").string(), std::nullopt);
    EXPECT_TRUE(fs::exists(tmp / "clone" / "README"));
    EXPECT_THAT(log.records(), ::testing::Contains(LogRecord{
                                   LogLevel::error, LogCategory::git,
                                   "Could not remove the temporary git credentials: askpass file busy"}));
}

TEST_F(ProjectClonerTest, FailedCloneIsCommandFailedWithEveryArgument) {
    const std::string source = (tmp / "missing").string();
    const std::string destination = (tmp / "clone").string();
    try {
        cloner.clone(source, destination, GitRef("dev"));
        FAIL() << "expected commandFailed";
    } catch (const GitError& e) {
        const auto* failed = e.as<GitError::CommandFailed>();
        ASSERT_NE(failed, nullptr) << e.what();
        // The reported command holds the branch option and the "--" too, so the message shows
        // exactly how git was called.
        EXPECT_EQ(failed->command, "git clone --branch dev -- " + source + " " + destination);
        // Git ends with 128 on a fatal error.
        EXPECT_EQ(failed->status, 128);
        EXPECT_THAT(failed->stderr, HasSubstr("does not exist"));
    }
}

TEST_F(ProjectClonerTest, CloneWhoseParentCannotBeMadeFailsBeforeGit) {
    // A plain file stands where a folder is needed, so the parents cannot be made. The source is
    // missing as well, but that would raise a GitError; the filesystem_error shows that git was
    // not reached.
    writeFile(tmp / "a-file", "");
    EXPECT_THROW(
        cloner.clone((tmp / "x").string(), (tmp / "a-file" / "sub" / "clone").string(), std::nullopt),
        fs::filesystem_error);
}

// ---------------------------------------------------------------------------------------------
// Default branch

TEST_F(ProjectClonerTest, DefaultBranchIsTheCheckedOutBranchOrMain) {
    const fs::path develop = makeRepo(tmp / "develop", "develop");
    const fs::path detached = makeRepo(tmp / "detached", "trunk");
    git(detached, {"checkout", "-q", "--detach"});
    const fs::path unborn = tmp / "unborn";
    fs::create_directories(unborn);
    // HEAD names trunk here, but without a commit that branch does not exist yet.
    git(unborn, {"init", "-q", "-b", "trunk"});
    fs::create_directories(tmp / "plain");

    // "main" is a fixed answer and not a branch that was found: the detached repository has trunk
    // alone and still gives "main". A path that is no repository, or does not exist, gives it too
    // and raises no error.
    const std::pair<fs::path, std::string> cases[] = {
        {develop, "develop"},
        {detached, "main"},
        {unborn, "main"},
        {tmp / "plain", "main"},
        {tmp / "does-not-exist", "main"},
    };
    for (const auto& [repo, expected] : cases)
        EXPECT_EQ(cloner.detectDefaultBranch(repo.string()).value, expected) << repo;
}

// ---------------------------------------------------------------------------------------------
// New repositories

struct CommitAuthor {
    std::string name;
    std::string email;
};

// author returns name and e-mail and, as a side effect, stores the commit's subject in the member
// below. The member is mutable because author is const, and it stays empty until author has run.
class ProjectClonerInitRepo : public ProjectClonerTest {
protected:
    CommitAuthor author(const fs::path& repo) const {
        const std::string line = git(repo, {"log", "-1", "--format=%an%n%ae%n%s"});
        const auto first = line.find('\n');
        const auto second = line.find('\n', first + 1);
        subject = line.substr(second + 1);
        return {line.substr(0, first), line.substr(first + 1, second - first - 1)};
    }
    mutable std::string subject;
};

TEST_F(ProjectClonerInitRepo, MakesARepositoryOnTheBranchWithOneEmptyInitialCommit) {
    const fs::path folder = tmp / "new";
    fs::create_directories(folder);
    cloner.initRepo(folder.string(), GitRef("trunk"));
    EXPECT_EQ(git(folder, {"rev-parse", "--abbrev-ref", "HEAD"}), "trunk");
    EXPECT_EQ(git(folder, {"rev-list", "--count", "HEAD"}), "1");
    // An empty tree: the commit exists, so the branch is real, but it holds no file.
    EXPECT_EQ(git(folder, {"ls-tree", "HEAD"}), "");
    // Called just to fill subject; the returned author is not needed here.
    author(folder);
    EXPECT_EQ(subject, "Initial commit");
}

TEST_F(ProjectClonerInitRepo, AuthorFallsBackWhereNeitherCredentialsNorGitNameOne) {
    struct Case {
        const char* label;
        // The identity and the flags are passed separately, and it is the flags that carry the
        // values as "-c" settings. A case must keep the two in step.
        std::optional<ProjectCloner::CommitIdentity> identity;
        std::vector<std::string> flags;
        std::string globalConfig;
        std::string name;
        std::string email;
    };
    const std::string fallback(ProjectCloner::fallbackAuthorEmail);
    // Name and e-mail fall back independently. With only a name in git's configuration, the commit
    // is by Gita with the fallback address; an identity without an e-mail keeps Ada and gets the
    // same address.
    const Case cases[] = {
        {"nothing configured", std::nullopt, {}, "", "Morvane", fallback},
        {"git has both",
         std::nullopt,
         {},
         "[user]\n\tname = Gita\n\temail = gita@example.invalid\n",
         "Gita",
         "gita@example.invalid"},
        {"git has only a name", std::nullopt, {}, "[user]\n\tname = Gita\n", "Gita", fallback},
        {"identity with e-mail",
         ProjectCloner::CommitIdentity{"Ada", "ada@example.invalid"},
         {"-c", "user.name=Ada", "-c", "user.email=ada@example.invalid"},
         "",
         "Ada",
         "ada@example.invalid"},
        {"identity without e-mail",
         ProjectCloner::CommitIdentity{"Ada", std::nullopt},
         {"-c", "user.name=Ada"},
         "",
         "Ada",
         fallback},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Written in each round, even when empty, so that the user section of one case does not
        // carry over into the next.
        writeFile(home / ".gitconfig", c.globalConfig);
        int cleanups = 0;
        ProjectCloner::Credentials credentials;
        credentials.commit = [&] {
            ProjectCloner::CommitCredentials commit;
            commit.identity = c.identity;
            commit.flags = c.flags;
            // The lambdas refer to cleanups and c of this round; the cloner that calls them is a
            // temporary and is gone before either ends.
            commit.cleanup = [&] { ++cleanups; };
            return commit;
        };
        // A new folder for each case, so author reads the commit of that case and not an earlier
        // one.
        const fs::path folder = tmp / ("repo" + std::to_string(++n));
        fs::create_directories(folder);
        ProjectCloner(GitRunner(), credentials).initRepo(folder.string(), GitRef("main"));
        const auto who = author(folder);
        EXPECT_EQ(who.name, c.name);
        EXPECT_EQ(who.email, c.email);
        EXPECT_EQ(cleanups, 1);
    }
}

TEST_F(ProjectClonerInitRepo, FailuresNameTheStepThatFailed) {
    const fs::path folder = tmp / "new";
    fs::create_directories(folder);
    try {
        // Git does not allow ".." in a branch name, so the very first step fails and the error
        // names git init.
        cloner.initRepo(folder.string(), GitRef("a..b"));
        FAIL() << "expected commandFailed";
    } catch (const GitError& e) {
        ASSERT_NE(e.as<GitError::CommandFailed>(), nullptr) << e.what();
        EXPECT_EQ(e.as<GitError::CommandFailed>()->command, "git init -b a..b");
    }

    // A commit hook that refuses makes the first commit fail; the clean-up still runs.
    int cleanups = 0;
    ProjectCloner::Credentials credentials;
    credentials.commit = [&] {
        ProjectCloner::CommitCredentials commit;
        // The flags go to the commit itself, which lets them point git at a hooks folder made for
        // this test.
        commit.flags = {"-c", "core.hooksPath=" + (tmp / "hooks").string()};
        commit.cleanup = [&] { ++cleanups; };
        return commit;
    };
    writeScript(tmp / "hooks" / "pre-commit", "echo refused >&2\nexit 1\n");
    try {
        ProjectCloner(GitRunner(), credentials).initRepo(folder.string(), GitRef("main"));
        FAIL() << "expected commandFailed";
    } catch (const GitError& e) {
        const auto* failed = e.as<GitError::CommandFailed>();
        ASSERT_NE(failed, nullptr) << e.what();
        // The "-c" flags from the credentials do not appear in the reported command. The message
        // is quoted because it contains a space.
        EXPECT_EQ(failed->command, "git commit --allow-empty -m 'Initial commit'");
        EXPECT_EQ(failed->status, 1);
        EXPECT_THAT(failed->stderr, HasSubstr("refused"));
    }
    // The commit failed, and its credentials were still cleaned up exactly once.
    EXPECT_EQ(cleanups, 1);
}

// ---------------------------------------------------------------------------------------------
// Upstream of a clone of a local folder

TEST_F(ProjectClonerTest, AdoptingTheUpstreamTakesTheSourcesOriginOrRemovesTheClones) {
    const fs::path withOrigin = makeRepo(tmp / "with-origin");
    git(withOrigin, {"remote", "add", "origin", "https://host.example/team/app.git"});
    const fs::path withoutOrigin = makeRepo(tmp / "without-origin");

    cloner.clone(withOrigin.string(), (tmp / "clone1").string(), std::nullopt);
    // After a local clone, origin is the path of the source folder. This call replaces it with the
    // address the source itself has as origin.
    cloner.adoptUpstreamRemote(withOrigin.string(), (tmp / "clone1").string());
    EXPECT_EQ(git(tmp / "clone1", {"remote", "get-url", "origin"}), "https://host.example/team/app.git");

    cloner.clone(withoutOrigin.string(), (tmp / "clone2").string(), std::nullopt);
    cloner.adoptUpstreamRemote(withoutOrigin.string(), (tmp / "clone2").string());
    // With no origin in the source there is nothing to adopt, so the clone's own origin, a local
    // path, is removed and no remote is left.
    EXPECT_EQ(git(tmp / "clone2", {"remote"}), "");

    // Never fails, even without a source.
    cloner.adoptUpstreamRemote((tmp / "gone").string(), (tmp / "gone-too").string());
}

} // namespace
} // namespace morvane
