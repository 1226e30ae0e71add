// A cloud runner's credential vault against a real file keychain, real settings and a home
// folder of the test's own: which kinds it lacks, how a sealed record becomes a landing file
// and a variable for the agent tools (never a change of this process's environment), removal,
// the GitHub token fallback, re-export, digests and mirroring back.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "MeshStoreSupport/CredentialFixtures.h"
#include "MorvaneCore/Cloud/RunnerCredentialVault.h"
#include "MorvaneCore/Credentials/GitCredentialBundle.h"
#include "MorvaneCore/Credentials/GitHubCredentialSettings.h"
#include "MorvaneCore/Credentials/GitHubCredentialStore.h"
#include "MorvaneCore/Mesh/CredentialTombstoneStore.h"

namespace morvane {
namespace {

using testing::publicKeyOf;
using testing::sealedRecord;

struct RunnerWorld : testing::CredentialWorld {
    std::map<std::string, std::string> process; // the runner process's own environment
    std::shared_ptr<RunnerCredentialEnvironment> overlay = std::make_shared<RunnerCredentialEnvironment>(
        [this](const std::string& name) -> std::optional<std::string> {
            if (auto found = process.find(name); found != process.end()) return found->second;
            return std::nullopt;
        });
    std::shared_ptr<RunnerCredentialVault> vault;

    RunnerWorld() {
        RunnerCredentialVaultServices services;
        services.keychain = keychain;
        services.settings = &settings;
        services.environment = overlay;
        services.now = [this] { return clock; };
        vault = RunnerCredentialVault::loadOrCreate(home, services);
    }
    SealedCredentialRecord record(const CredentialKind& kind, const std::string& text) {
        return sealedRecord(kind, text, vault->sealingPublicKey(), clock);
    }
    GitHubCredentialStore github() const { return GitHubCredentialStore(keychain); }
};

const std::vector<CredentialKind> vaultAllMissing{
    CredentialKind::claudeOAuth(), CredentialKind::codexAuth(),           CredentialKind::grokConfig(),
    CredentialKind::githubToken(), CredentialKind::anthropicAPIKey(),     CredentialKind::openAIAPIKey(),
    CredentialKind::xaiAPIKey(),   CredentialKind::gitCredentialBundle(),
};

TEST(CredentialVault, TheSealingKeyOutlivesTheVault) {
    RunnerWorld world;
    const auto again =
        RunnerCredentialVault::loadOrCreate(world.home, {world.keychain, &world.settings, nullptr, {}});
    EXPECT_EQ(again->sealingKeyBytes(), world.vault->sealingKeyBytes());
    EXPECT_EQ(world.vault->sealingPublicKey().size(), 32u);
    // The runner's key is not the computer's.
    EXPECT_NE(world.provider().sealingKeyBytes(), world.vault->sealingKeyBytes());
}

TEST(CredentialVault, MissingKindsFollowFilesVariablesAndGitHubAccess) {
    RunnerWorld world;
    EXPECT_EQ(world.vault->missingKinds(), vaultAllMissing);

    // Set with any value, even empty, a variable counts as present; re-export leaves it alone.
    world.process["ANTHROPIC_API_KEY"] = "";
    testing::writeCredentialFile(world.home / ".morvane/anthropic-api-key", "sk-file");
    testing::writeCredentialFile(world.home / ".codex/auth.json", "{}");
    world.settings.set(GitHubCredentialSettings::authModeKey, std::string("token"));
    world.github().saveToken("ghp_configured");
    EXPECT_EQ(world.vault->missingKinds(),
              (std::vector<CredentialKind>{CredentialKind::claudeOAuth(), CredentialKind::grokConfig(),
                                           CredentialKind::githubToken(), CredentialKind::openAIAPIKey(),
                                           CredentialKind::xaiAPIKey()}));
    world.vault->exportPersistedTokens();
    EXPECT_EQ(world.overlay->value("ANTHROPIC_API_KEY"), "");
}

TEST(CredentialVault, LandsPrivateFilesAndVariablesWithoutTouchingTheProcessEnvironment) {
    RunnerWorld world;
    const char* before = std::getenv("ANTHROPIC_API_KEY");
    const std::optional<std::string> processBefore =
        before ? std::optional<std::string>(before) : std::nullopt;
    testing::writeCredentialFile(world.home / ".morvane/placeholder", "");
    ::chmod((world.home / ".morvane").c_str(), 0755);

    const std::string path = world.vault->land(world.record(CredentialKind::anthropicAPIKey(), "sk-ant\n"));
    const auto file = world.home / ".morvane/anthropic-api-key";
    EXPECT_EQ(path, file.string());
    // The file keeps the bytes as sealed; the tools get the trimmed key.
    EXPECT_EQ(testing::credentialFile(file), "sk-ant\n");
    EXPECT_EQ(testing::credentialMode(file), 0600u);
    EXPECT_EQ(testing::credentialMode(world.home / ".morvane"), 0700u);
    EXPECT_EQ(world.overlay->value("ANTHROPIC_API_KEY"), "sk-ant");
    const char* after = std::getenv("ANTHROPIC_API_KEY");
    EXPECT_EQ(after ? std::optional<std::string>(after) : std::nullopt, processBefore);

    std::map<std::string, std::string> launched{{"PATH", "/usr/bin"}, {"OPENAI_API_KEY", "stale"}};
    world.vault->remove(CredentialKind::openAIAPIKey());
    world.overlay->applyTo(launched);
    EXPECT_EQ(launched,
              (std::map<std::string, std::string>{{"ANTHROPIC_API_KEY", "sk-ant"}, {"PATH", "/usr/bin"}}));

    // A login file replaces whatever was there, with the owner alone able to read it.
    const auto claude = world.home / ".claude/.credentials.json";
    testing::writeCredentialFile(claude, "old");
    ::chmod(claude.c_str(), 0644);
    world.vault->land(world.record(CredentialKind::claudeOAuth(), testing::claudeLogin(1)));
    EXPECT_EQ(testing::credentialFile(claude), testing::claudeLogin(1));
    EXPECT_EQ(testing::credentialMode(claude), 0600u);
    EXPECT_EQ(testing::credentialMode(world.home / ".claude"), 0700u);
}

TEST(CredentialVault, RefusalsSayWhy) {
    RunnerWorld world;
    const Date deletedAt = Date::fromUnixSeconds(1'700'000'000);
    CredentialTombstoneStore(world.settings).record({{CredentialKind::xaiAPIKey(), deletedAt, "o"}});
    auto at = [&](Date updatedAt) {
        return sealedRecord(CredentialKind::xaiAPIKey(), "xai", world.vault->sealingPublicKey(), updatedAt);
    };
    try {
        world.vault->land(at(deletedAt));
        ADD_FAILURE() << "landed a deleted kind";
    } catch (const RunnerCredentialVault::SuppressedByTombstone& error) {
        EXPECT_STREQ(error.what(), "credential kind xai-api-key was deleted mesh-wide; revision "
                                   "2023-11-14 22:13:20 +0000 does not post-date the deletion");
    }
    EXPECT_FALSE(std::filesystem::exists(world.home / ".morvane/xai-api-key"));
    EXPECT_NO_THROW(world.vault->land(at(deletedAt.addingSeconds(0.001))));

    try {
        world.vault->land(world.record(CredentialKind("mystery-kind"), "x"));
        ADD_FAILURE() << "landed a kind without a landing";
    } catch (const RunnerCredentialVault::UnsupportedKind& error) {
        EXPECT_STREQ(error.what(), "no landing path for credential kind mystery-kind");
    }
    // Sealed to someone else: the box's own error, and nothing written.
    const X25519PrivateKey other = X25519PrivateKey::generate();
    EXPECT_THROW(
        world.vault->land(sealedRecord(CredentialKind::grokConfig(), "x", publicKeyOf(other), world.clock)),
        SealedCredentialBox::SealedCredentialError);
    EXPECT_FALSE(std::filesystem::exists(world.home / ".grok"));
}

TEST(CredentialVault, AGitBundleIsAppliedWithoutItsSSHConfiguration) {
    RunnerWorld world;
    world.settings.set(GitHubCredentialSettings::sshConfigKey, std::string("Host github.com\n  Port 22"));
    GitCredentialBundle bundle;
    bundle.authMode = "token";
    bundle.token = "ghp_from_mesh";
    bundle.sshConfig = "Host *\n  ProxyCommand sh -c 'touch /tmp/owned'";
    bundle.commitName = "Someone";
    const std::vector<std::uint8_t> encoded = bundle.encoded();
    const std::string description = world.vault->land(
        world.record(CredentialKind::gitCredentialBundle(), testing::credentialText(encoded)));
    EXPECT_EQ(description, "git credential bundle (mode token)");
    EXPECT_EQ(world.github().loadToken(), "ghp_from_mesh");
    EXPECT_EQ(GitHubCredentialSettings::authMode(world.settings), GitHubAuthMode::token);
    EXPECT_EQ(world.settings.stringValue(GitHubCredentialSettings::sshConfigKey),
              "Host github.com\n  Port 22");
    EXPECT_EQ(GitHubCredentialSettings::managedCommitName(world.settings), "Someone");
    EXPECT_FALSE(std::filesystem::exists(world.home / ".morvane"));
    // Removing the kind has no file to remove and leaves the settings it applied.
    EXPECT_FALSE(world.vault->remove(CredentialKind::gitCredentialBundle()));
    EXPECT_EQ(world.github().loadToken(), "ghp_from_mesh");
}

TEST(CredentialVault, RemovingTheGitHubTokenDropsItAsGitCredentialOnlyWhenItCameFromTheMesh) {
    struct Case {
        const char* name;
        std::string stored;
        bool storedGoes;
    };
    for (const Case& c :
         {Case{"same token", "ghp_landed", true}, Case{"another token", "ghp_users_own", false}}) {
        SCOPED_TRACE(c.name);
        RunnerWorld world;
        world.vault->land(world.record(CredentialKind::githubToken(), "ghp_landed\n"));
        world.settings.set(GitHubCredentialSettings::authModeKey, std::string("token"));
        world.github().saveToken(c.stored);
        EXPECT_TRUE(world.vault->remove(CredentialKind::githubToken()));
        EXPECT_FALSE(std::filesystem::exists(world.home / ".morvane/github-token"));
        EXPECT_FALSE(world.overlay->contains("GITHUB_TOKEN"));
        EXPECT_EQ(world.github().loadToken().has_value(), !c.storedGoes);
        EXPECT_EQ(world.settings.stringValue(GitHubCredentialSettings::authModeKey).has_value(),
                  !c.storedGoes);
    }
    // Already gone: the variable still goes, and nothing was removed.
    RunnerWorld world;
    world.process["XAI_API_KEY"] = "inherited";
    EXPECT_FALSE(world.vault->remove(CredentialKind::xaiAPIKey()));
    EXPECT_FALSE(world.overlay->contains("XAI_API_KEY"));
}

TEST(CredentialVault, TheLandedTokenIsAdoptedOnlyWhenNothingIsConfigured) {
    {
        RunnerWorld world;
        testing::writeCredentialFile(world.home / ".morvane/github-token", " \n ");
        EXPECT_FALSE(world.vault->adoptGitHubTokenFallback());
        testing::writeCredentialFile(world.home / ".morvane/github-token", "ghp_landed\n");
        EXPECT_TRUE(world.vault->adoptGitHubTokenFallback());
        EXPECT_EQ(world.github().loadToken(), "ghp_landed");
        EXPECT_EQ(world.settings.stringValue(GitHubCredentialSettings::authModeKey), "token");
    }
    RunnerWorld world;
    world.settings.set(GitHubCredentialSettings::authModeKey, std::string("ssh"));
    world.github().saveSSHPrivateKey("-----BEGIN OPENSSH PRIVATE KEY-----");
    testing::writeCredentialFile(world.home / ".morvane/github-token", "ghp_landed");
    EXPECT_FALSE(world.vault->adoptGitHubTokenFallback());
    EXPECT_EQ(GitHubCredentialSettings::authMode(world.settings), GitHubAuthMode::ssh);
}

TEST(CredentialVault, ReExportDigestsAndMirrorBack) {
    RunnerWorld world;
    testing::writeCredentialFile(world.home / ".morvane/openai-api-key", "  sk-openai \n");
    testing::writeCredentialFile(world.home / ".morvane/xai-api-key", "\n");
    testing::writeCredentialFile(world.home / ".morvane/github-token", "ghp_file");
    world.process["GITHUB_TOKEN"] = "ghp_process";
    world.vault->exportPersistedTokens();
    EXPECT_EQ(world.overlay->value("OPENAI_API_KEY"), "sk-openai");
    EXPECT_FALSE(world.overlay->contains("XAI_API_KEY"));
    EXPECT_EQ(world.overlay->value("GITHUB_TOKEN"), "ghp_process");

    testing::writeCredentialFile(world.home / ".codex/auth.json", "");
    EXPECT_EQ(world.vault->digest(CredentialKind::codexAuth()),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_FALSE(world.vault->digest(CredentialKind::claudeOAuth()));
    EXPECT_FALSE(world.vault->digest(CredentialKind::gitCredentialBundle()));

    testing::writeCredentialFile(world.home / ".claude/.credentials.json", "claude-login");
    const X25519PrivateKey computer = X25519PrivateKey::generate();
    const auto envelope = world.vault->mirrorBackEnvelope(
        {CredentialKind::claudeOAuth(), CredentialKind::gitCredentialBundle()}, publicKeyOf(computer));
    ASSERT_TRUE(envelope);
    ASSERT_EQ(envelope->records.size(), 1u);
    EXPECT_EQ(envelope->records[0].kind, CredentialKind::claudeOAuth());
    EXPECT_EQ(envelope->records[0].updatedAt, world.clock);
    EXPECT_EQ(testing::openedText(envelope->records[0], computer), "claude-login");
    EXPECT_FALSE(world.vault->mirrorBackEnvelope({CredentialKind::claudeOAuth()}, {1, 2}));
}

} // namespace
} // namespace morvane
