#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MorvaneCore/Credentials/FileKeychain.h"
#include "MorvaneCore/Credentials/GitHubCredentialConfig.h"
#include "MorvaneCore/Credentials/GitHubCredentialSettings.h"
#include "MorvaneCore/Credentials/GitHubCredentialStore.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "Support/TempDir.h"

namespace morvane {
namespace {

using Settings = GitHubCredentialSettings;

class GitHubCredentialsTest : public ::testing::Test {
protected:
    morvane::testing::TempDir dir{"morvane-ghcred"};
    std::shared_ptr<FileKeychain> keychain = std::make_shared<FileKeychain>(dir.path / "Secrets");
    GitHubCredentialStore store{keychain};
    InMemorySettingsStore settings;

    bool itemExists(std::string_view account) const {
        KeychainQuery query;
        query.account = std::string(account);
        return std::filesystem::exists(keychain->folder() / FileKeychain::fileName(query));
    }
};

TEST_F(GitHubCredentialsTest, NothingStoredMeansNoAccessAndNothingForSandboxes) {
    EXPECT_EQ(Settings::authMode(settings), GitHubAuthMode::none);
    // Sandboxes get GitHub credentials only once the user agreed.
    EXPECT_FALSE(Settings::availableInSandbox(settings));
    EXPECT_FALSE(Settings::signCommitsWithSSHKey(settings));
    EXPECT_FALSE(Settings::ghForceSSH(settings));
    EXPECT_FALSE(Settings::gitForceSSH(settings));
    EXPECT_EQ(Settings::managedPublicKey(settings), std::nullopt);
    EXPECT_EQ(Settings::sshConfig(settings), std::nullopt);

    const auto config = GitHubCredentialConfig::current(settings, store);
    EXPECT_EQ(config, GitHubCredentialConfig{});
    EXPECT_FALSE(config.isActive());
    EXPECT_FALSE(config.signsCommits());
    EXPECT_EQ(config.commitIdentity(), std::nullopt);
}

TEST_F(GitHubCredentialsTest, OnlyTheFourExactModeTextsAreModes) {
    for (const auto mode : allCases<GitHubAuthMode>())
        EXPECT_EQ(gitHubAuthModeFromText(textOf(mode)), mode);
    EXPECT_EQ(textOf(GitHubAuthMode::managed), "managed");

    struct Case {
        SettingsStore::Value stored;
        GitHubAuthMode mode;
    } cases[] = {
        {std::string("token"), GitHubAuthMode::token},     {std::string("ssh"), GitHubAuthMode::ssh},
        {std::string("managed"), GitHubAuthMode::managed}, {std::string("Token"), GitHubAuthMode::none},
        {std::string("SSH"), GitHubAuthMode::none},        {std::string(" ssh"), GitHubAuthMode::none},
        {std::string("oauth"), GitHubAuthMode::none},      {std::string(""), GitHubAuthMode::none},
        {std::int64_t{1}, GitHubAuthMode::none},           {true, GitHubAuthMode::none},
    };
    for (const auto& c : cases) {
        settings.set(Settings::authModeKey, c.stored);
        EXPECT_EQ(Settings::authMode(settings), c.mode) << static_cast<int>(c.mode);
    }
}

TEST_F(GitHubCredentialsTest, OnlyAStoredYesLetsCredentialsIntoSandboxes) {
    struct Case {
        SettingsStore::Value stored;
        bool available;
    } cases[] = {
        {false, false},
        {true, true},
        // Text is no answer, whatever it says.
        {std::string("false"), false},
        {std::string("true"), false},
        {std::string("NO"), false},
        {std::int64_t{0}, false},
        {std::int64_t{7}, true},
    };
    for (const auto& c : cases) {
        settings.set(Settings::availableInSandboxKey, c.stored);
        EXPECT_EQ(Settings::availableInSandbox(settings), c.available) << c.stored.index();
    }
}

TEST_F(GitHubCredentialsTest, TextSettingsAreTrimmedExceptThePublicKey) {
    settings.set(Settings::sshConfigKey, std::string("  \n\t \n"));
    settings.set(Settings::managedCommitNameKey, std::string("   "));
    settings.set(Settings::managedCommitEmailKey, std::string("\n bot@example.com \n"));
    EXPECT_EQ(Settings::sshConfig(settings), std::nullopt);
    EXPECT_EQ(Settings::managedCommitName(settings), std::nullopt);
    EXPECT_EQ(Settings::managedCommitEmail(settings), "bot@example.com");

    settings.set(Settings::sshConfigKey, std::string("  Host github.com\n  Port 443\n"));
    EXPECT_EQ(Settings::sshConfig(settings), "Host github.com\n  Port 443");

    settings.set(Settings::managedPublicKeyKey, std::string(""));
    EXPECT_EQ(Settings::managedPublicKey(settings), std::nullopt);
    settings.set(Settings::managedPublicKeyKey, std::string(" ssh-ed25519 AAAA morvane-managed\n"));
    EXPECT_EQ(Settings::managedPublicKey(settings), " ssh-ed25519 AAAA morvane-managed\n");
}

TEST_F(GitHubCredentialsTest, SecretsComeBackExactlyAsSavedUnderTheirAccountAlone) {
    struct Item {
        std::string_view account;
        void (GitHubCredentialStore::*save)(const std::string&) const;
        std::optional<std::string> (GitHubCredentialStore::*load)() const;
        void (GitHubCredentialStore::*remove)() const;
    } items[] = {
        {GitHubCredentialStore::tokenAccount, &GitHubCredentialStore::saveToken,
         &GitHubCredentialStore::loadToken, &GitHubCredentialStore::deleteToken},
        {GitHubCredentialStore::sshPrivateKeyAccount, &GitHubCredentialStore::saveSSHPrivateKey,
         &GitHubCredentialStore::loadSSHPrivateKey, &GitHubCredentialStore::deleteSSHPrivateKey},
        {GitHubCredentialStore::sshPassphraseAccount, &GitHubCredentialStore::saveSSHPassphrase,
         &GitHubCredentialStore::loadSSHPassphrase, &GitHubCredentialStore::deleteSSHPassphrase},
        {GitHubCredentialStore::managedPrivateKeyAccount, &GitHubCredentialStore::saveManagedPrivateKey,
         &GitHubCredentialStore::loadManagedPrivateKey, &GitHubCredentialStore::deleteManagedPrivateKey},
    };
    for (const auto& item : items) {
        SCOPED_TRACE(std::string(item.account));
        const std::string secret = "  " + std::string(item.account) + " secret\n";
        (store.*item.save)(secret);
        EXPECT_TRUE(itemExists(item.account));
        EXPECT_EQ((store.*item.load)(), secret);
    }
    // Each item is its own: removing one leaves the others.
    for (const auto& item : items) {
        (store.*item.remove)();
        EXPECT_EQ((store.*item.load)(), std::nullopt);
        EXPECT_FALSE(itemExists(item.account));
    }
    store.saveToken("");
    EXPECT_EQ(store.loadToken(), "");
}

TEST_F(GitHubCredentialsTest, BytesThatAreNotUTF8ReadAsNothing) {
    KeychainQuery query;
    query.account = std::string(GitHubCredentialStore::tokenAccount);
    ASSERT_EQ(keychain->set(query.withData({0x67, 0x68, 0xff, 0xfe}), "x"), keychainSuccess);
    EXPECT_EQ(store.loadToken(), std::nullopt);
}

TEST_F(GitHubCredentialsTest, AStoreOverNoKeychainHoldsNothing) {
    NoGitHubCredentialStore none;
    none.saveToken("ghp_x");
    none.saveSSHPrivateKey("key");
    EXPECT_EQ(none.loadToken(), std::nullopt);
    EXPECT_EQ(none.loadSSHPrivateKey(), std::nullopt);
    none.deleteToken();
}

TEST_F(GitHubCredentialsTest, TheSnapshotTakesOnlyTheKeysItsModeUsesAndTheTokenAlways) {
    store.saveToken("ghp_token");
    store.saveSSHPrivateKey("user key");
    store.saveSSHPassphrase("user passphrase");
    store.saveManagedPrivateKey("managed key");
    settings.set(Settings::signCommitsKey, true);
    settings.set(Settings::gitForceSSHKey, true);
    settings.set(Settings::sshConfigKey, std::string("\nHost *\n"));
    settings.set(Settings::managedCommitNameKey, std::string(" Release Bot "));

    struct Case {
        std::string mode;
        std::optional<std::string> key, passphrase;
    } cases[] = {
        {"none", std::nullopt, std::nullopt},
        {"token", std::nullopt, std::nullopt},
        {"ssh", "user key", "user passphrase"},
        {"managed", "managed key", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        settings.set(Settings::authModeKey, c.mode);
        const auto config = GitHubCredentialConfig::current(settings, store);
        EXPECT_EQ(config, (GitHubCredentialConfig{.mode = *gitHubAuthModeFromText(c.mode),
                                                  .token = "ghp_token",
                                                  .sshPrivateKey = c.key,
                                                  .sshPassphrase = c.passphrase,
                                                  .signCommits = true,
                                                  .ghForceSSH = false,
                                                  .gitForceSSH = true,
                                                  .sshConfig = "Host *",
                                                  .commitName = "Release Bot",
                                                  .commitEmail = std::nullopt}));
    }
}

TEST(GitHubCredentialConfig, ActivitySigningAndIdentityFollowTheModeSecret) {
    using Mode = GitHubAuthMode;
    const std::optional<GitHubCommitIdentity> noIdentity;
    const GitHubCommitIdentity fallback{"Morvane", std::nullopt};
    struct Case {
        const char* name;
        GitHubCredentialConfig config;
        bool active, signs;
        std::optional<GitHubCommitIdentity> identity;
    } cases[] = {
        {"none with secrets",
         {.mode = Mode::none, .token = "t", .sshPrivateKey = "k"},
         false,
         false,
         noIdentity},
        {"token", {.mode = Mode::token, .token = "t", .signCommits = true}, true, false, noIdentity},
        {"token of spaces", {.mode = Mode::token, .token = "   "}, true, false, noIdentity},
        {"empty token", {.mode = Mode::token, .token = ""}, false, false, noIdentity},
        {"token mode with a key", {.mode = Mode::token, .sshPrivateKey = "k"}, false, false, noIdentity},
        {"ssh unsigned", {.mode = Mode::ssh, .sshPrivateKey = "k"}, true, false, noIdentity},
        {"ssh signed",
         {.mode = Mode::ssh, .sshPrivateKey = "k", .signCommits = true},
         true,
         true,
         noIdentity},
        {"ssh signed without key",
         {.mode = Mode::ssh, .token = "t", .signCommits = true},
         false,
         false,
         noIdentity},
        {"ssh with a commit name",
         {.mode = Mode::ssh, .sshPrivateKey = "k", .commitName = "N"},
         true,
         false,
         noIdentity},
        {"managed", {.mode = Mode::managed, .sshPrivateKey = "k"}, true, true, fallback},
        {"managed without key",
         {.mode = Mode::managed, .commitName = "Bot", .commitEmail = "b@x"},
         false,
         false,
         GitHubCommitIdentity{"Bot", "b@x"}},
        {"managed with empty key",
         {.mode = Mode::managed, .sshPrivateKey = "", .commitEmail = "b@x"},
         false,
         false,
         GitHubCommitIdentity{"Morvane", "b@x"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.config.isActive(), c.active);
        EXPECT_EQ(c.config.signsCommits(), c.signs);
        EXPECT_EQ(c.config.commitIdentity(), c.identity);
    }
}

} // namespace
} // namespace morvane
