#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "../Git/GitTestSupport.h"
#include "MorvaneCore/AppStore/GitHubGitCredentials.h"
#include "MorvaneCore/Credentials/FileKeychain.h"
#include "MorvaneCore/Credentials/GitHubCredentialSettings.h"
#include "MorvaneCore/Credentials/GitHubCredentialStore.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using Fallback = GitHubCredentialProvisioner::UnsignedFallback;

class GitHubGitCredentialsTest : public gittest::GitTest {
protected:
    void SetUp() override {
        GitTest::SetUp();
        keychain = std::make_shared<FileKeychain>(tmp / "secrets");
    }
    void mode(const char* text) {
        settings.set(GitHubCredentialSettings::authModeKey, SettingsStore::Value(std::string(text)));
    }

    InMemorySettingsStore settings;
    std::shared_ptr<Keychain> keychain;
};

// Each run reads the settings and the keychain afresh: a token stored after the credentials
// were handed out reaches the next run, and its files go with the run's clean-up.
TEST_F(GitHubGitCredentialsTest, HostRunsTakeTheAccessOfTheMoment) {
    const ProjectCloner::Credentials credentials =
        gitHubGitCredentials(settings, keychain, Fallback::forceOff);
    const ProjectCloner::HostCredentials before = credentials.host();
    EXPECT_TRUE(before.env.empty()) << "no GitHub access configured yet";
    before.cleanup();

    mode("token");
    GitHubCredentialStore(keychain).saveToken("ghp_later");
    const ProjectCloner::HostCredentials host = credentials.host();
    EXPECT_EQ(host.env.at("GITHUB_TOKEN"), "ghp_later");
    const std::string helper = host.env.at("GIT_CONFIG_VALUE_0");
    const fs::path file = helper.substr(std::string("store --file=").size());
    ASSERT_TRUE(fs::exists(file));
    host.cleanup();
    EXPECT_FALSE(fs::exists(file.parent_path())) << "the run's private folder goes with it";
}

// The store's own first commit carries the managed identity and, with no key to sign with, is
// explicitly unsigned even where the user's git configuration asks for signing.
TEST_F(GitHubGitCredentialsTest, AFirstCommitTakesTheManagedIdentityAndStaysUnsignedWithoutAKey) {
    mode("managed");
    settings.set(GitHubCredentialSettings::managedCommitNameKey,
                 SettingsStore::Value(std::string(" Morvane Bot ")));
    settings.set(GitHubCredentialSettings::managedCommitEmailKey,
                 SettingsStore::Value(std::string("bot@example.invalid")));
    gittest::writeFile(home / ".gitconfig",
                       "[commit]\n\tgpgsign = true\n[user]\n\tsigningkey = /nonexistent\n");

    const fs::path repo = tmp / "created";
    fs::create_directories(repo);
    ProjectCloner(GitRunner("git"), gitHubGitCredentials(settings, keychain, Fallback::forceOff))
        .initRepo(repo.string(), GitRef("main"));
    EXPECT_EQ(git(repo, {"log", "-1", "--format=%an <%ae>|%cn <%ce>"}),
              "Morvane Bot <bot@example.invalid>|Morvane Bot <bot@example.invalid>");
    EXPECT_EQ(git(repo, {"cat-file", "commit", "HEAD"}).find("gpgsig"), std::string::npos);
}

} // namespace
} // namespace morvane
