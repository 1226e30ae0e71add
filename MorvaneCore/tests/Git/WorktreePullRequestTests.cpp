/*
 * Drives createPR against a local bare origin and a scripted gh, so the push and the pull request
 * are checked without a network or an account. The path under test is: check the branch names, ask
 * for credentials, push, run gh, take the URL from its output, and clean the credentials up. The
 * gh script and the origin's hook leave records in tmp that the tests read back, while two
 * counters follow the credentials. A test changes the outcome by rewriting a script before it
 * calls createPR.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "GitTestSupport.h"
#include "MorvaneCore/Git/GitError.h"
#include "MorvaneProtocol/Text.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using gittest::GitTest;
using gittest::readFile;
using gittest::writeFile;
using gittest::writeScript;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A chat worktree on morvane/chat whose repository has a bare "origin" reached by a file://
// URL, and a gh first on the PATH that records its arguments (NUL-separated) and its
// GH_CONFIG_DIR and GH_TOKEN, then prints what the test gives it and exits as told. The origin's
// pre-receive hook records the GH_CONFIG_DIR the push ran with.
class PullRequestTest : public GitTest {
protected:
    void SetUp() override {
        GitTest::SetUp();
        ChatWorktree made = makeChatWorktree("chat", "morvane/chat");
        root = made.root;
        wt = made.dir;
        worktree = made.worktree;
        commitFile(wt, "work.txt", "chat work\n", "chat work");

        origin = tmp / "origin.git";
        git(tmp, {"init", "-q", "--bare", origin.string()});
        // The remote is added in the root but used from the chat's worktree, which works because
        // linked worktrees share the repository's configuration.
        git(root, {"remote", "add", "origin", "file://" + origin.string()});

        // On the receiving side: no hook of the repository's own runs for git in a chat's worktree.
        writeScript(origin / "hooks" / "pre-receive",
                    "printf '%s' \"$GH_CONFIG_DIR\" > '" + (tmp / "push-config-dir").string() + "'\n");
        ghOutput("A notice from gh\nhttps://example.invalid/team/repo/pull/7\n");
        const char* path = std::getenv("PATH");
        // The scripted gh must come first to win the lookup, while the inherited entries stay
        // behind it because git and the shell tools are still needed. PATH may be unset, and a
        // null pointer cannot be appended to a string, hence the fallback.
        env.set("PATH", (tmp / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"));
    }

    // What the recording gh prints on standard output, and its exit status.
    void ghOutput(const std::string& output, int status = 0) {
        // The output travels through a file that the script prints with cat, so quotes, carriage
        // returns or an empty text need no shell escaping.
        writeFile(tmp / "gh-output", output);
        // Arguments and environment are recorded before the exit, so they are there even when gh
        // is told to fail. The line on standard error is written on success as well, which must
        // not disturb the search for the URL.
        writeScript(tmp / "bin" / "gh", "printf '%s\\0' \"$@\" > '" + (tmp / "gh-args").string() + "'\n" +
                                            "printf '%s|%s' \"$GH_CONFIG_DIR\" \"$GH_TOKEN\" > '" +
                                            (tmp / "gh-env").string() + "'\n" + "cat '" +
                                            (tmp / "gh-output").string() + "'\n" + "echo 'gh says no' >&2\n" +
                                            "exit " + std::to_string(status) + "\n");
    }

    // Nothing is returned when the record does not exist, meaning gh has not run in this test; a
    // record from an earlier call stays until gh runs again.
    std::optional<std::vector<std::string>> ghArguments() const {
        if (!fs::exists(tmp / "gh-args")) return std::nullopt;
        std::vector<std::string> arguments;
        std::string recorded = readFile(tmp / "gh-args");
        // Splits at NUL so that newlines inside a body survive. For "pr\0create\0" the first NUL
        // is at 2 and the second at 9, giving "pr" and "create"; start is then 10, the size, and
        // the loop ends. It relies on the NUL that the script prints after every argument.
        for (std::size_t start = 0; start < recorded.size();) {
            const auto end = recorded.find('\0', start);
            arguments.push_back(recorded.substr(start, end - start));
            start = end + 1;
        }
        return arguments;
    }

    // Asks the origin itself instead of reading the local tracking refs, so it shows what really
    // arrived. Each line is a commit id, a tab and the full ref name.
    std::string remoteBranches() const { return git(wt, {"ls-remote", "--heads", "origin"}); }

    std::string createPR(const std::string& title = "Title", const std::string& body = "Body",
                         const std::string& base = "main") {
        Project project;
        project.rootPath = root.string();
        return manager.createPR(worktree, project, GitRef(base), title, body);
    }

    // Hands the caught error back so a test can look inside it. ADD_FAILURE is used because FAIL
    // returns without a value, which a function with a result cannot do; the final return is there
    // only to satisfy the signature.
    GitError createPRFailure(const std::string& base = "main") {
        try {
            createPR("Title", "Body", base);
        } catch (const GitError& error) {
            return error;
        }
        ADD_FAILURE() << "createPR did not fail";
        return GitError::spawnFailed("");
    }

    // Compared with cleanups, this shows whether credentials were asked for at all and whether
    // each set handed out was released.
    int credentialRequests = 0;
    int cleanups = 0;
    // The lambdas capture the fixture and read tmp when credentials are requested, not while the
    // fixture is being constructed. Each request returns its own cleanup, which does nothing but
    // count.
    GitWorktreeManager manager{
        GitRunner(),
        {},
        ProjectCloner::Credentials{.host =
                                       [this] {
                                           ++credentialRequests;
                                           return ProjectCloner::HostCredentials{
                                               .env = {{"GH_CONFIG_DIR", (tmp / "gh-config").string()},
                                                       {"GH_TOKEN", "token-1"}},
                                               .cleanup = [this] { ++cleanups; }};
                                       },
                                   .commit = {}}};
    fs::path root;
    fs::path wt;
    fs::path origin;
    Worktree worktree;
};

TEST_F(PullRequestTest, PushesTheBranchAndOpensThePullRequestWithTitleAndBodyWhole) {
    const std::string title = "Fix the \"quoted\" parser's 'edge' case";
    // Quotes, $HOME, backticks, a semicolon, a blank line, indentation and a final newline would
    // all be at risk if the text went through a shell or were trimmed; the recorded arguments must
    // equal it exactly.
    const std::string body = "First line\nSecond \"line\" with $HOME and `date`\n\n  indented; rm -rf x\n";

    EXPECT_EQ(createPR(title, body), "https://example.invalid/team/repo/pull/7");

    EXPECT_THAT(ghArguments(),
                ::testing::Optional(ElementsAre("pr", "create", "--base", "main", "--head", "morvane/chat",
                                                "--title", title, "--body", body)));
    // The credentials' configuration folder is the push's alone; gh still gets the token.
    EXPECT_EQ(readFile(tmp / "push-config-dir"), (tmp / "gh-config").string());
    // The script writes the configuration folder, a bar and the token, so nothing before the bar
    // means gh ran without GH_CONFIG_DIR.
    EXPECT_EQ(readFile(tmp / "gh-env"), "|token-1");
    EXPECT_EQ(remoteBranches(), git(wt, {"rev-parse", "HEAD"}) + "\trefs/heads/morvane/chat");
    // The upstream matters beyond this call: with it set, later git commands on the branch know
    // which remote branch it follows.
    EXPECT_EQ(git(wt, {"rev-parse", "--abbrev-ref", "morvane/chat@{upstream}"}), "origin/morvane/chat");
    EXPECT_EQ(credentialRequests, 1);
    EXPECT_EQ(cleanups, 1);
}

TEST_F(PullRequestTest, TheURLIsTheLastLineOfGhOutputThatIsAWebAddress) {
    struct Case {
        std::string output;
        std::optional<std::string> url; // nothing: "no URL in gh output"
    };
    // With two addresses the later one wins. Carriage returns and blank lines around an address
    // are ignored, and the scheme may be in capitals. A single slash, a missing host or another
    // scheme does not count, nor does an address followed by more text such as "(draft)", because
    // the whole line has to be the address.
    const std::vector<Case> cases = {
        {"https://h.invalid/o/r/pull/1\nWarning: 1 uncommitted change\nhttps://h.invalid/o/r/pull/2\n",
         "https://h.invalid/o/r/pull/2"},
        {"\r\n\r\nHTTP://h.invalid/pull/3\r\n\r\n", "HTTP://h.invalid/pull/3"},
        {"", std::nullopt},
        {"Creating pull request for morvane/chat into main\n", std::nullopt},
        {"pull\n/tmp/somewhere\nhttps:/one-slash\nhttps:///no-host\nftp://h.invalid/x\n", std::nullopt},
        {"  https://h.invalid/pull/4 (draft)\n", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        ghOutput(c.output);
        // Reset in each round so the check at the end means exactly one cleanup per call,
        // including the rounds in which createPR throws after gh has finished.
        cleanups = 0;
        if (c.url) {
            EXPECT_EQ(createPR(), *c.url);
        } else {
            const GitError error = createPRFailure();
            const auto* failed = error.as<GitError::CommandFailed>();
            ASSERT_NE(failed, nullptr) << error.what();
            // The short command name sets this failure apart from a refusal by gh, which is
            // reported with its full arguments. The status is 0 because gh itself succeeded, so
            // the message alone explains the error.
            EXPECT_EQ(failed->command, "gh pr create");
            EXPECT_EQ(failed->status, 0);
            EXPECT_EQ(failed->stderr, "no URL in gh output: " + text::trimmed(c.output));
        }
        EXPECT_EQ(cleanups, 1);
    }
}

TEST_F(PullRequestTest, ARejectedPushStopsBeforeGh) {
    // Replaces the recording hook. A nonzero exit from pre-receive rejects the whole push, and git
    // passes the hook's message on with a prefix of its own, so the text is matched as a substring
    // below.
    writeScript(origin / "hooks" / "pre-receive", "echo 'branch protected' >&2\nexit 1\n");

    const GitError error = createPRFailure();
    const auto* failed = error.as<GitError::CommandFailed>();
    ASSERT_NE(failed, nullptr) << error.what();
    EXPECT_EQ(failed->command, "git push -u origin morvane/chat");
    EXPECT_NE(failed->status, 0);
    EXPECT_THAT(failed->stderr, HasSubstr("branch protected"));
    EXPECT_EQ(ghArguments(), std::nullopt);
    EXPECT_EQ(remoteBranches(), "");
    EXPECT_EQ(cleanups, 1);

    // Without an "origin" at all the same.
    git(root, {"remote", "remove", "origin"});
    const GitError missing = createPRFailure();
    ASSERT_NE(missing.as<GitError::CommandFailed>(), nullptr) << missing.what();
    EXPECT_EQ(missing.as<GitError::CommandFailed>()->command, "git push -u origin morvane/chat");
    EXPECT_EQ(ghArguments(), std::nullopt);
    // The count goes from 1 to 2, so the credentials are released after this failed push too.
    EXPECT_EQ(cleanups, 2);
}

TEST_F(PullRequestTest, AGhRefusalNamesTheCommandAndKeepsTheBranchPushed) {
    ghOutput("", 4);
    const GitError error = createPRFailure();
    const auto* failed = error.as<GitError::CommandFailed>();
    ASSERT_NE(failed, nullptr) << error.what();
    EXPECT_EQ(failed->command, "gh pr create --base main --head morvane/chat --title Title --body Body");
    EXPECT_EQ(failed->status, 4);
    // Standard error is kept as gh wrote it, including the final newline.
    EXPECT_EQ(failed->stderr, "gh says no\n");
    // The push comes before gh and is not rolled back when gh refuses, so the branch remains on
    // the origin.
    EXPECT_THAT(remoteBranches(), HasSubstr("refs/heads/morvane/chat"));
    EXPECT_EQ(cleanups, 1);

    // gh missing from the PATH is its refusal too, not a hang or a crash.
    fs::remove(tmp / "bin" / "gh");
    // Dropping the inherited PATH as well keeps a gh installed in one of its other directories
    // from being picked up instead.
    env.set("PATH", "/usr/bin:/bin");
    const GitError missing = createPRFailure();
    ASSERT_NE(missing.as<GitError::CommandFailed>(), nullptr) << missing.what();
    // 127 is the status shells use for a command that was not found.
    EXPECT_EQ(missing.as<GitError::CommandFailed>()->status, 127);
    EXPECT_EQ(cleanups, 2);
}

TEST_F(PullRequestTest, NamesThatAreNotBranchNamesAreRefusedBeforeAnythingRuns) {
    struct Case {
        std::string branch;
        std::string base;
        std::string named;
    };
    // The third field says which of the two names the error must blame. -f and --draft would read
    // as options, and morvane/chat:main as a refspec that pushes the chat's work onto main.
    const std::vector<Case> cases = {
        {"-f", "main", "-f"},
        {"", "main", ""},
        {"morvane/chat", "--draft", "--draft"},
        {"morvane/chat", "main~1", "main~1"},
        {"a..b", "main", "a..b"},
        {"has space", "main", "has space"},
        {"morvane/chat:main", "main", "morvane/chat:main"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.branch + " into " + c.base);
        // Only the record changes; the repository still has morvane/chat checked out, so the
        // refusal has to come from the name itself.
        worktree.branch = c.branch;
        const GitError error = createPRFailure(c.base);
        const auto* refused = error.as<GitError::BaseResolutionFailed>();
        ASSERT_NE(refused, nullptr) << error.what();
        EXPECT_EQ(refused->ref, c.named);
        EXPECT_EQ(refused->stderr, "'" + c.named + "' is not a valid branch name.");
    }
    // Checked after the loop, so the zero covers all seven cases: names are refused before
    // credentials are requested, and there is nothing to clean up.
    EXPECT_EQ(credentialRequests, 0);
    EXPECT_EQ(ghArguments(), std::nullopt);
    EXPECT_EQ(remoteBranches(), "");
}

TEST_F(PullRequestTest, ABranchBeginningWithPlusIsPushedAsItselfNeverForced) {
    // origin's morvane/chat has work the chat's branch lacks; "+morvane/chat" as a refspec
    // would overwrite it.
    git(wt, {"push", "-q", "origin", "morvane/chat"});
    const fs::path other = tmp / "other";
    git(tmp, {"clone", "-q", "file://" + origin.string(), other.string()});
    git(other, {"config", "user.name", "Other"});
    git(other, {"config", "user.email", "other@example.invalid"});
    git(other, {"checkout", "-q", "morvane/chat"});
    // This commit puts the origin's branch ahead of the chat's. Its id is kept because a forced
    // push would replace it with the chat's HEAD.
    const std::string theirs = commitFile(other, "theirs.txt", "x\n", "their work");
    git(other, {"push", "-q", "origin", "morvane/chat"});

    git(wt, {"branch", "+morvane/chat"});
    worktree.branch = "+morvane/chat";
    createPR();

    // Full ref names keep the two queries apart: the first must still show the other clone's
    // commit, the second a new branch at the chat's HEAD whose name includes the plus.
    EXPECT_EQ(git(wt, {"ls-remote", "origin", "refs/heads/morvane/chat"}),
              theirs + "\trefs/heads/morvane/chat");
    EXPECT_EQ(git(wt, {"ls-remote", "origin", "refs/heads/+morvane/chat"}),
              git(wt, {"rev-parse", "HEAD"}) + "\trefs/heads/+morvane/chat");
    EXPECT_THAT(ghArguments(), ::testing::Optional(::testing::Contains("+morvane/chat")));
}

} // namespace
} // namespace morvane
