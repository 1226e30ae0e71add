#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "MorvaneCore/Credentials/FileKeychain.h"
#include "MorvaneCore/Credentials/GitCredentialBundle.h"
#include "MorvaneCore/Credentials/GitHubCredentialConfig.h"
#include "MorvaneCore/Credentials/GitHubCredentialSettings.h"
#include "MorvaneCore/Credentials/GitHubCredentialStore.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "MorvaneProtocol/JSONValue.h"
#include "Support/TempDir.h"

namespace morvane {
namespace {

using BundleSettings = GitHubCredentialSettings;

std::vector<std::uint8_t> bundleBytesOf(std::string_view text) {
    return {text.begin(), text.end()};
}

std::set<std::string> bundleKeysOf(const std::vector<std::uint8_t>& json) {
    std::set<std::string> keys;
    const JSONValue value = JSONValue::parse(std::string(json.begin(), json.end()));
    for (const auto& [key, member] : *value.objectValue())
        keys.insert(key);
    return keys;
}

// One machine's GitHub setup: its settings and its keychain.
struct BundleMachine {
    explicit BundleMachine(const std::filesystem::path& folder)
        : store(std::make_shared<FileKeychain>(folder)) {}
    InMemorySettingsStore settings;
    GitHubCredentialStore store;
};

// Settings whose writes fail, as a full disk makes them; the message names the value, as a
// careless store's might.
class BundleUnwritableSettings final : public SettingsStore {
public:
    std::optional<Value> value(std::string_view key) const override { return inner.value(key); }
    void set(std::string_view, Value value) override {
        const std::string* text = std::get_if<std::string>(&value);
        throw std::runtime_error("disk full writing " + (text ? *text : std::string("a value")));
    }
    void remove(std::string_view) override { throw std::runtime_error("disk full"); }
    InMemorySettingsStore inner;
};

class GitCredentialBundleTest : public ::testing::Test {
protected:
    morvane::testing::TempDir dir{"morvane-ghbundle"};
    BundleMachine sender{dir.path / "sender"};
    BundleMachine receiver{dir.path / "receiver"};
};

TEST_F(GitCredentialBundleTest, NothingIsCapturedWithoutAUsableCredential) {
    EXPECT_EQ(GitCredentialBundle::capture(sender.settings, sender.store), std::nullopt);
    sender.settings.set(BundleSettings::authModeKey, std::string("token"));
    EXPECT_EQ(GitCredentialBundle::capture(sender.settings, sender.store), std::nullopt);
    sender.settings.set(BundleSettings::authModeKey, std::string("managed"));
    sender.store.saveToken("ghp_a");
    EXPECT_EQ(GitCredentialBundle::capture(sender.settings, sender.store), std::nullopt);
}

TEST_F(GitCredentialBundleTest, CaptureCarriesOnlyTheModesSecretsAndLeavesBlankOnesOut) {
    sender.settings.set(BundleSettings::authModeKey, std::string("ssh"));
    sender.settings.set(BundleSettings::managedPublicKeyKey, std::string("ssh-ed25519 AAAA morvane-managed"));
    sender.settings.set(BundleSettings::availableInSandboxKey, std::string("not a Boolean"));
    sender.settings.set(BundleSettings::sshConfigKey, std::string("  Host github.com\n"));
    sender.store.saveSSHPrivateKey("USER KEY\n");
    sender.store.saveSSHPassphrase(" \n");
    sender.store.saveManagedPrivateKey("MANAGED KEY");
    // Passes the test only in its trimmed form, and goes in as it is stored.
    sender.store.saveToken(" ghp_spaced ");

    const auto bundle = GitCredentialBundle::capture(sender.settings, sender.store);
    ASSERT_TRUE(bundle);
    EXPECT_EQ(bundle->authMode, "ssh");
    EXPECT_EQ(bundle->sshPrivateKey, "USER KEY\n");
    EXPECT_EQ(bundle->sshPassphrase, std::nullopt);
    EXPECT_EQ(bundle->managedPrivateKey, std::nullopt);
    EXPECT_EQ(bundle->managedPublicKey, "ssh-ed25519 AAAA morvane-managed");
    EXPECT_EQ(bundle->token, " ghp_spaced ");
    // A damaged answer keeps the credentials out of sandboxes, on this machine and the next.
    EXPECT_FALSE(bundle->availableInSandbox);
    EXPECT_EQ(bundle->sshConfig, "Host github.com");

    sender.store.saveToken("   ");
    sender.settings.set(BundleSettings::authModeKey, std::string("managed"));
    const auto managed = GitCredentialBundle::capture(sender.settings, sender.store);
    ASSERT_TRUE(managed);
    EXPECT_EQ(managed->managedPrivateKey, "MANAGED KEY");
    EXPECT_EQ(managed->sshPrivateKey, std::nullopt);
    EXPECT_EQ(managed->token, std::nullopt);
}

TEST_F(GitCredentialBundleTest, TheJSONFormRoundTripsAndLeavesAbsentTextsOut) {
    const GitCredentialBundle bare{.authMode = "token"};
    EXPECT_EQ(bundleKeysOf(bare.encoded()), (std::set<std::string>{"authMode", "signCommits", "ghForceSSH",
                                                                   "gitForceSSH", "availableInSandbox"}));
    EXPECT_EQ(GitCredentialBundle::decode(bare.encoded()), bare);

    const GitCredentialBundle full{"ssh", "t",   "k",   "p",   "m", "pub", true,
                                   true,  false, false, "cfg", "n", "e"};
    EXPECT_EQ(GitCredentialBundle::decode(full.encoded()), full);

    // Nulls read as absent and other keys are ignored.
    const auto decoded = GitCredentialBundle::decode(
        bundleBytesOf(R"({"authMode":"token","token":null,"signCommits":false,"ghForceSSH":false,)"
                      R"("gitForceSSH":true,"availableInSandbox":false,"future":1})"));
    EXPECT_EQ(decoded.token, std::nullopt);
    EXPECT_TRUE(decoded.gitForceSSH);
    EXPECT_FALSE(decoded.availableInSandbox);

    for (
        const char* broken : {
            R"({"authMode":"token","signCommits":false,"ghForceSSH":false,"gitForceSSH":false})",
            R"({"signCommits":false,"ghForceSSH":false,"gitForceSSH":false,"availableInSandbox":true})",
            R"({"authMode":"token","signCommits":"yes","ghForceSSH":false,"gitForceSSH":false,"availableInSandbox":true})",
            R"({"authMode":"token")",
        }) {
        SCOPED_TRACE(broken);
        EXPECT_ANY_THROW(GitCredentialBundle::decode(bundleBytesOf(broken)));
    }
}

TEST_F(GitCredentialBundleTest, ApplyingMakesTheReceiverAMirrorOfTheSender) {
    receiver.settings.set(BundleSettings::sshConfigKey, std::string("Host old"));
    receiver.settings.set(BundleSettings::managedCommitNameKey, std::string("Old Name"));
    receiver.settings.set(BundleSettings::managedPublicKeyKey,
                          std::string("ssh-ed25519 OLD morvane-managed"));
    receiver.store.saveSSHPrivateKey("RECEIVER KEY");
    receiver.store.saveSSHPassphrase("RECEIVER PASS");
    receiver.store.saveManagedPrivateKey("RECEIVER MANAGED");

    const GitCredentialBundle bundle{.authMode = "token",
                                     .token = "ghp_sent",
                                     .signCommits = true,
                                     .ghForceSSH = true,
                                     .availableInSandbox = false,
                                     .sshConfig = "",
                                     .commitEmail = "me@example.com"};
    bundle.apply(receiver.settings, receiver.store);

    EXPECT_EQ(BundleSettings::authMode(receiver.settings), GitHubAuthMode::token);
    EXPECT_TRUE(BundleSettings::signCommitsWithSSHKey(receiver.settings));
    EXPECT_TRUE(BundleSettings::ghForceSSH(receiver.settings));
    EXPECT_FALSE(BundleSettings::gitForceSSH(receiver.settings));
    EXPECT_FALSE(BundleSettings::availableInSandbox(receiver.settings));
    EXPECT_EQ(receiver.settings.value(BundleSettings::sshConfigKey), std::nullopt);
    EXPECT_EQ(receiver.settings.value(BundleSettings::managedCommitNameKey), std::nullopt);
    EXPECT_EQ(receiver.settings.value(BundleSettings::managedPublicKeyKey), std::nullopt);
    EXPECT_EQ(BundleSettings::managedCommitEmail(receiver.settings), "me@example.com");
    EXPECT_EQ(receiver.store.loadToken(), "ghp_sent");
    EXPECT_EQ(receiver.store.loadSSHPrivateKey(), std::nullopt);
    EXPECT_EQ(receiver.store.loadSSHPassphrase(), std::nullopt);
    EXPECT_EQ(receiver.store.loadManagedPrivateKey(), std::nullopt);

    // A mode the receiver does not know is kept as received and reads as none.
    GitCredentialBundle{.authMode = "future"}.apply(receiver.settings, receiver.store);
    EXPECT_EQ(receiver.settings.stringValue(BundleSettings::authModeKey), "future");
    EXPECT_EQ(BundleSettings::authMode(receiver.settings), GitHubAuthMode::none);
    EXPECT_EQ(receiver.store.loadToken(), std::nullopt);
}

// Settings that cannot be written lose only those settings: the secrets still arrive, and no
// secret reaches the log on the way.
TEST_F(GitCredentialBundleTest, UnwritableSettingsStillLeaveTheSecretsAppliedAndUnlogged) {
    BundleUnwritableSettings unwritable;
    const CapturedLog log;
    const GitCredentialBundle bundle{
        .authMode = "ssh", .sshPrivateKey = "PRIVATE-KEY-TEXT", .sshPassphrase = "PASS-TEXT"};
    bundle.apply(unwritable, receiver.store);
    EXPECT_EQ(receiver.store.loadSSHPrivateKey(), "PRIVATE-KEY-TEXT");
    EXPECT_EQ(receiver.store.loadSSHPassphrase(), "PASS-TEXT");
    const auto records = log.records();
    EXPECT_FALSE(records.empty());
    for (const LogRecord& record : records) {
        EXPECT_EQ(record.message.find("PRIVATE-KEY-TEXT"), std::string::npos) << record.message;
        EXPECT_EQ(record.message.find("PASS-TEXT"), std::string::npos) << record.message;
    }
}

TEST_F(GitCredentialBundleTest, ACapturedSetupArrivesWhole) {
    sender.settings.set(BundleSettings::authModeKey, std::string("managed"));
    sender.settings.set(BundleSettings::managedPublicKeyKey, std::string("ssh-ed25519 AAAA morvane-managed"));
    sender.settings.set(BundleSettings::gitForceSSHKey, true);
    sender.settings.set(BundleSettings::managedCommitNameKey, std::string("Robot"));
    sender.store.saveManagedPrivateKey(
        "-----BEGIN OPENSSH PRIVATE KEY-----\nX\n-----END OPENSSH PRIVATE KEY-----\n");
    sender.store.saveToken("ghp_token");

    const auto captured = GitCredentialBundle::capture(sender.settings, sender.store);
    ASSERT_TRUE(captured);
    GitCredentialBundle::decode(captured->encoded()).apply(receiver.settings, receiver.store);
    EXPECT_EQ(GitHubCredentialConfig::current(receiver.settings, receiver.store),
              GitHubCredentialConfig::current(sender.settings, sender.store));
    EXPECT_EQ(BundleSettings::managedPublicKey(receiver.settings), "ssh-ed25519 AAAA morvane-managed");
}

} // namespace
} // namespace morvane
