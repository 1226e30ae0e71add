// Projects a paired device asks this computer to make from a git URL, with real git: matching an
// existing project by its origin, cloning over the ssh transport (git's own upload-pack behind a
// stand-in for ssh), refusing the URLs and branches that would reach beyond the network, and the
// wait for a git credential on a cloud runner.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>

#include "MeshStoreSupport/RemoteCommandsRig.h"
#include "MorvaneCore/AppStore/Projects/ProjectRegistry.h"
#include "MorvaneCore/AppStore/RemoteCommands/RemoteCommands.h"
#include "MorvaneCore/AppStore/State/ProjectMatching.h"
#include "MorvaneCore/Cloud/RunnerCredentialVault.h"
#include "MorvaneCore/Credentials/FileKeychain.h"
#include "MorvaneCore/Credentials/GitHubCredentialSettings.h"
#include "MorvaneCore/Credentials/GitHubCredentialStore.h"
#include "MorvaneCore/Git/ProjectCloner.h"
#include "Support/GitDaemon.h"

namespace morvane {

// The store's waits of project creation, shortened for the tests.
struct AppStoreRemoteCommandsTestAccess {
    static void setGitCredentialWait(AppStore& store, AppStore::Duration wait, AppStore::Duration poll) {
        store.remoteCommands().gitCredentialWait_ = wait;
        store.remoteCommands().gitCredentialPoll_ = poll;
    }
};

namespace {

using namespace morvane::testing;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class RemoteProjects : public RemoteCommandsTest {
protected:
    void SetUp() override {
        RemoteCommandsTest::SetUp();
        // ssh as git runs it, without a server: the remote command runs here, in git's own
        // upload-pack, so the clone goes through the ssh transport for real.
        const fs::path standIn = tmp / "ssh-stand-in";
        gittest::writeFile(standIn, "#!/bin/sh\nshift\nexec sh -c \"$1\"\n");
        fs::permissions(standIn, fs::perms::owner_all);
        env.set("GIT_SSH_COMMAND", standIn.string());
        env.set("GIT_SSH_VARIANT", "simple");
        served = makeRepo(tmp / "served" / "origin");
        git(served, {"checkout", "-q", "-b", "topic"});
        commitFile(served, "topic.txt", "topic\n");
        git(served, {"checkout", "-q", "main"});
    }

    AppStore::Arguments arguments() override {
        AppStore::Arguments a = RemoteCommandsTest::arguments();
        keychain = std::make_shared<FileKeychain>(tmp / "keychain");
        a.secrets = keychain;
        return a;
    }

    void commitFile(const fs::path& repo, const std::string& name, const std::string& contents) {
        gittest::writeFile(repo / name, contents);
        git(repo, {"add", "--", name});
        git(repo, {"commit", "-q", "-m", "add " + name});
    }

    // A project of this computer over a repository whose origin is `origin`.
    Project projectWithOrigin(const std::string& id, const std::string& origin) {
        const fs::path root = makeRepo(tmp / "projects" / id);
        git(root, {"remote", "add", "origin", origin});
        Project p = project(id, root);
        addProject(p);
        return p;
    }

    WireCreateProjectRequest request(std::string url, std::optional<std::string> branch = std::nullopt) {
        return WireCreateProjectRequest{std::move(url), std::move(branch), std::string("Served"),
                                        std::string("request-1")};
    }

    // The operation run with real time passing, for the waits measured on the monotonic clock.
    template <class T> T resultOverTime(asio::awaitable<T> work, std::chrono::seconds limit = 20s) {
        std::optional<T> value;
        std::exception_ptr failure;
        bool done = false;
        asio::co_spawn(harness->context, std::move(work), [&](std::exception_ptr error, T answer) {
            done = true;
            failure = error;
            if (!error) value.emplace(std::move(answer));
        });
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done && std::chrono::steady_clock::now() < deadline) {
            harness->context.restart();
            harness->context.run_for(10ms);
        }
        if (!done) throw std::logic_error("the operation did not end in time");
        if (failure) std::rethrow_exception(failure);
        return std::move(*value);
    }
    std::optional<WireError> createFailure(WireCreateProjectRequest r) {
        try {
            resultOverTime(store().remoteCommands().createProject(std::move(r)));
        } catch (const WireError& error) {
            return error;
        }
        return std::nullopt;
    }

    bool controlFolderIsEmpty() {
        std::error_code ignored;
        return !fs::exists(ProjectCloner::controlBase()) ||
               fs::is_empty(ProjectCloner::controlBase(), ignored);
    }

    void becomeRunner() {
        RunnerCredentialVaultServices services;
        services.keychain = keychain;
        services.settings = &harness->settings;
        auto vault = std::make_shared<RunnerCredentialVault>(tmp / "runner-home",
                                                             std::vector<std::uint8_t>(32, 7), services);
        onMain([&] { store().setRunnerCredentialVault(vault); });
    }
    void landGitHubToken() {
        GitHubCredentialStore(keychain).saveToken("ghp_landed");
        harness->settings.set(GitHubCredentialSettings::authModeKey, std::string("token"));
    }

    fs::path served;
    std::shared_ptr<FileKeychain> keychain;
};

TEST_F(RemoteProjects, AnActiveProjectTrackingTheSameRepositoryIsReused) {
    struct Case {
        const char* origin;
        const char* requested;
        bool matches;
    };
    const std::vector<Case> cases{
        // Scheme and user dropped, the scp form read as host and path, case and ".git" ignored.
        {"git@github.com:owner/repo", "https://GitHub.com/Owner/Repo.git", true},
        {"ssh://git@github.com/owner/repo.git", "  https://github.com/owner/repo\n", true},
        // The trailing slashes go before ".git", so a slash after it changes nothing.
        {"https://github.com/owner/repo.git", "https://github.com/owner/repo.git/", true},
        {"https://host/a/b.git/", "https://host/a/b.git/", true},
        {"https://github.com/owner/other", "https://github.com/owner/repo", false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.origin) + " <- " + c.requested);
        const Project p = projectWithOrigin("matched-" + std::to_string(n++), c.origin);
        const std::optional<Project> found = result(store().remoteCommands().projectMatching(c.requested));
        EXPECT_EQ(found.has_value(), c.matches);
        if (found) {
            EXPECT_EQ(found->id, p.id);
        }
        onMain([&] {
            store().modifyProjects(
                [&](auto& all) { std::erase_if(all, [&](const Project& x) { return x.id == p.id; }); });
        });
    }
    // A folder git cannot read, and a repository without an origin, are passed over.
    Project missing = project("missing", tmp / "no-such-folder");
    addProject(missing);
    Project noOrigin = project("no-origin", makeRepo(tmp / "no-origin"));
    addProject(noOrigin);
    const Project tracked = projectWithOrigin("tracked", "git@example.com:team/tool.git");
    broadcasts();
    const WireProjectCreated reused =
        resultOverTime(store().remoteCommands().createProject(request("https://example.com/team/tool")));
    EXPECT_EQ(reused.projectID, tracked.id);
    EXPECT_EQ(reused.name, tracked.name);
    EXPECT_EQ(reused.requestID, std::optional<std::string>("request-1"));
    EXPECT_FALSE(reused.error);
    EXPECT_EQ(count(broadcasts(), isDashboard), 1);
    EXPECT_TRUE(controlFolderIsEmpty());

    // Only active projects are matched: an archived one is in `projectsByID` alone.
    onMain([&] { store().modifyProjects([&](auto& all) { all.clear(); }); });
    EXPECT_FALSE(result(store().remoteCommands().projectMatching("https://example.com/team/tool")));
}

TEST_F(RemoteProjects, ARemoteDescribedByAnEarlierReleaseFindsItsClone) {
    // Another computer, or a Copy stored by an earlier release, kept "…/tool.git/" as
    // "…/tool.git"; this clone's own form is "…/tool". The root commit is not known, so only the
    // remote can match.
    const Project clone = projectWithOrigin("slashed", "https://host.example/Team/Tool.git/");
    struct Case {
        const char* described;
        bool matches;
    };
    for (const Case c : {Case{"host.example/team/tool.git", true}, Case{"host.example/team/tool", true},
                         Case{"host.example/team/tool.git.old", false}, Case{"host.example/team", false}}) {
        SCOPED_TRACE(c.described);
        ProjectDescriptor described{ProjectID("elsewhere"), "Tool", std::nullopt, std::string(c.described),
                                    "main"};
        const std::optional<Project> found = result(projectMatching(store(), std::move(described)));
        EXPECT_EQ(found.has_value(), c.matches);
        if (found) {
            EXPECT_EQ(found->id, clone.id);
        }
    }
}

TEST_F(RemoteProjects, ANetworkRemoteIsClonedIntoTheManagedFolderOnTheBranchAsked) {
    broadcasts();
    const WireProjectCreated created = resultOverTime(store().remoteCommands().createProject(
        request("ssh://localhost" + served.string(), std::string("topic"))));
    ASSERT_TRUE(created.projectID) << created.error.value_or("");
    EXPECT_EQ(created.name, std::optional<std::string>("Served"));
    const std::optional<Project> made = onMainValue([&] { return store().project(*created.projectID); });
    ASSERT_TRUE(made);
    EXPECT_TRUE(ProjectCloner::isControlled(made->rootPath));
    EXPECT_EQ(made->defaultBranch.value, "topic");
    EXPECT_TRUE(fs::exists(fs::path(made->rootPath) / "topic.txt"));
    EXPECT_EQ(count(broadcasts(), isDashboard), 1);

    // The scp form goes over the same transport. Without a user it does not normalise to the
    // ssh URL's host and path, so it matches nothing and is cloned anew.
    const WireProjectCreated scp =
        resultOverTime(store().remoteCommands().createProject(request("localhost:" + served.string())));
    ASSERT_TRUE(scp.projectID) << scp.error.value_or("");
    EXPECT_NE(scp.projectID, created.projectID);
}

TEST_F(RemoteProjects, URLsAndBranchesThatReachBeyondTheNetworkAreRefusedBeforeAnyClone) {
    const GitDaemon daemon(tmp / "served");
    struct Case {
        std::string url;
        std::optional<std::string> branch;
        std::string message;
    };
    const std::string badURL = "createProject: only https and ssh git URLs can be cloned";
    const std::string badBranch = "createProject: invalid branch name";
    const std::vector<Case> cases{
        {"file://" + served.string(), std::nullopt, badURL},
        {served.string(), std::nullopt, badURL},
        {"./served/origin", std::nullopt, badURL},
        // git's own daemon serves the repository, but its protocol is not one a device may pick.
        {daemon.url("origin"), std::nullopt, badURL},
        {"ext::sh -c touch% /tmp/pwned", std::nullopt, badURL},
        {"ext::git-upload-pack", std::nullopt, badURL},
        {"fd::17", std::nullopt, badURL},
        {"-uhttps://example.com/x", std::nullopt, badURL},
        {"--upload-pack=touch /tmp/pwned", std::nullopt, badURL},
        {"ssh://-oProxyCommand=touch%20pwned/x", std::nullopt, badURL},
        {"-oProxyCommand=x:path", std::nullopt, badURL},
        {"http://example.com/x.git", std::nullopt, badURL},
        {"https://example.com/x.git", std::string("--upload-pack=touch"), badBranch},
        {"https://example.com/x.git", std::string("a..b"), badBranch},
        {"https://example.com/x.git", std::string("HEAD"), badBranch},
        {"https://example.com/x.git", std::string("@{-1}"), badBranch},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url + " " + c.branch.value_or(""));
        const std::optional<WireError> error = createFailure(request(c.url, c.branch));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code, WireError::Code::malformed);
        EXPECT_EQ(error->message, c.message);
    }
    EXPECT_TRUE(controlFolderIsEmpty());
    EXPECT_FALSE(fs::exists("/tmp/pwned"));

    const std::optional<WireError> empty = createFailure(request(" \n"));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->code, WireError::Code::malformed);
    EXPECT_EQ(empty->message, "createProject: empty git URL");
}

TEST_F(RemoteProjects, AFailedCloneReportsItsOwnTextWithTheURLsCredentialsMasked) {
    struct Case {
        std::string url;
        std::string secret;
    };
    // Nothing listens on port 1 of the loopback, so each clone fails at once.
    const std::vector<Case> cases{
        {"https://alice:s3cret-pass@127.0.0.1:1/team/repo.git", "s3cret-pass"},
        {"https://ghp_tokenAsUser@127.0.0.1:1/team/repo.git", "ghp_tokenAsUser"},
        {"ssh://git:hunter2@127.0.0.1:1/team/repo.git", "hunter2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        onMain([&] { store().setLastError(std::string("an older failure")); });
        const std::optional<WireError> error = createFailure(request(c.url));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code, WireError::Code::backpressure);
        EXPECT_TRUE(error->message.starts_with("Clone failed: ")) << error->message;
        EXPECT_EQ(error->message.find(c.secret), std::string::npos) << error->message;
        EXPECT_EQ(error->message.find("older failure"), std::string::npos) << error->message;
        // No runner here, so no hint about credentials landing.
        EXPECT_EQ(error->message.find("no git credential has landed"), std::string::npos);
    }

    // A clone refused without a word (another one runs) reports no stale banner either.
    onMain([&] {
        store().projectRegistry().stateForTesting().setCloning(true);
        store().setLastError(std::string("an older failure"));
    });
    const std::optional<WireError> silent = createFailure(request("ssh://localhost" + served.string()));
    ASSERT_TRUE(silent);
    EXPECT_EQ(silent->message, "createProject: clone failed");
}

TEST_F(RemoteProjects, ARunnerWaitsForItsGitCredentialAndSaysSoWhenItNeverCame) {
    AppStoreRemoteCommandsTestAccess::setGitCredentialWait(store(), 3s, 50ms);
    // Anywhere but on a runner the clone starts at once, credentials or not.
    auto started = std::chrono::steady_clock::now();
    const std::optional<WireError> plain = createFailure(request("ssh://localhost/no/such/repo.git"));
    ASSERT_TRUE(plain);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);

    becomeRunner();
    // The credential lands while the runner waits; the clone follows it.
    asio::steady_timer landing(harness->context, 300ms);
    landing.async_wait([&](boost::system::error_code) { landGitHubToken(); });
    started = std::chrono::steady_clock::now();
    const WireProjectCreated created =
        resultOverTime(store().remoteCommands().createProject(request("ssh://localhost" + served.string())));
    EXPECT_TRUE(created.projectID) << created.error.value_or("");
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);

    // Without any credential the wait ends at its limit and a failure carries the runner's hint.
    GitHubCredentialStore(keychain).deleteToken();
    harness->settings.remove(GitHubCredentialSettings::authModeKey);
    AppStoreRemoteCommandsTestAccess::setGitCredentialWait(store(), 200ms, 50ms);
    const std::optional<WireError> hinted = createFailure(request("ssh://localhost/no/such/repo.git"));
    ASSERT_TRUE(hinted);
    EXPECT_EQ(hinted->code, WireError::Code::backpressure);
    EXPECT_TRUE(
        hinted->message.ends_with(" \u2014 no git credential has landed on this runner yet; check that the "
                                  "connected device holds a GitHub token or Managed Git key"))
        << hinted->message;
}

} // namespace
} // namespace morvane
