// The computer's side of credential sharing against a real file keychain, real settings and a
// home folder of the test's own: its sealing key, what its manifest lists, what it seals for a
// device's need, what it lands from a device and how deletions clear it.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "MeshStoreSupport/CredentialFixtures.h"
#include "MorvaneCore/Credentials/ControlAPIKeyStore.h"
#include "MorvaneCore/Mesh/CredentialTombstoneStore.h"

namespace morvane {
namespace {

using testing::claudeLogin;
using testing::codexLogin;
using testing::CredentialWorld;
using testing::publicKeyOf;
using testing::sealedRecord;

std::vector<CredentialKind> providerKindsOf(const CredentialManifest& manifest) {
    std::vector<CredentialKind> kinds;
    for (const auto& record : manifest.records)
        kinds.push_back(record.kind);
    return kinds;
}

TEST(CredentialProvider, SealingKeyIsKeptAndAStoredValueOfAnotherLengthIsReplaced) {
    struct Case {
        const char* name;
        std::optional<std::vector<std::uint8_t>> stored;
        bool kept;
    };
    const std::vector<std::uint8_t> valid(32, 0x42);
    const std::vector<Case> cases{
        {"nothing stored", std::nullopt, false},
        {"32 bytes", valid, true},
        {"31 bytes", std::vector<std::uint8_t>(31, 7), false},
        {"33 bytes", std::vector<std::uint8_t>(33, 7), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CredentialWorld world;
        if (c.stored) world.keychain->set(DeviceSealingKeyStore::identity().withData(*c.stored), "test");
        const CredentialProvider first = world.provider();
        EXPECT_EQ(first.sealingKeyBytes().size(), 32u);
        if (c.kept) {
            EXPECT_EQ(first.sealingKeyBytes(), valid);
        }
        // Whatever was made is what the next provider finds: the key does not churn.
        EXPECT_EQ(world.provider().sealingKeyBytes(), first.sealingKeyBytes());
        EXPECT_EQ(first.sealingPublicKey().size(), 32u);
    }
}

// Two first uses at once (the manifest for one host, the keys another sent) must agree: what a
// device sealed to the first key could not be opened if the second were kept.
TEST(CredentialProvider, FirstUsesAtOnceMakeOneSealingKey) {
    CredentialWorld world;
    std::vector<std::vector<std::uint8_t>> keys(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < keys.size(); ++i)
        threads.emplace_back([&, i] { keys[i] = DeviceSealingKeyStore::loadOrCreate(*world.keychain); });
    for (std::thread& thread : threads)
        thread.join();
    for (const std::vector<std::uint8_t>& key : keys)
        EXPECT_EQ(key, keys.front());
    EXPECT_EQ(world.provider().sealingKeyBytes(), keys.front());
}

// A keychain that cannot say whether it holds the sealing key, and takes every write.
class SealingKeyUnreadableKeychain final : public Keychain {
public:
    std::optional<std::vector<std::uint8_t>> copy(const KeychainQuery& query) override {
        return read(query).secret();
    }
    KeychainRead read(const KeychainQuery&) override { return KeychainRead::unreadable(); }
    KeychainStatus set(const KeychainQuery&, const std::string&) override {
        ++writes;
        return keychainSuccess;
    }
    KeychainStatus remove(const KeychainQuery&) override { return keychainSuccess; }
    int writes = 0;
};

// The key devices seal to may be in a keychain that cannot be read just now: a key for the call
// at hand is made, but never stored over it.
TEST(CredentialProvider, AKeychainThatCannotBeReadGetsNoSealingKeyStoredOverIt) {
    SealingKeyUnreadableKeychain keychain;
    EXPECT_EQ(DeviceSealingKeyStore::loadOrCreate(keychain).size(), 32u);
    EXPECT_EQ(keychain.writes, 0);
}

TEST(CredentialProvider, StoredClaudeLoginsTakeTheCredentialsFileForm) {
    struct Case {
        const char* blob;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases{
        {R"({"claudeAiOauth":{"accessToken":"a"}})", R"({"claudeAiOauth":{"accessToken":"a"}})"},
        {R"({"accessToken":"a","expiresAt":5})", R"({"claudeAiOauth":{"accessToken":"a","expiresAt":5}})"},
        {R"({})", R"({"claudeAiOauth":{}})"},
        {R"(["claudeAiOauth"])", std::nullopt},
        {R"("text")", std::nullopt},
        {R"({"claudeAiOauth":)", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.blob);
        const auto bytes = CredentialProvider::claudeCredentialsFileBytes(c.blob);
        ASSERT_EQ(bytes.has_value(), c.expected.has_value());
        if (bytes) {
            EXPECT_EQ(testing::credentialText(*bytes), *c.expected);
        }
    }
}

TEST(CredentialProvider, ManifestListsHeldKindsInOrderWithTheirFreshness) {
    CredentialWorld world;
    world.services();
    ASSERT_TRUE(world.claudeLogins->write(claudeLogin(1'760'000'000'000.0)));
    testing::writeCredentialFile(world.home / ".codex/auth.json", codexLogin("2025-06-01T10:00:00Z"));
    world.environment["ANTHROPIC_API_KEY"] = "sk-env-only";
    world.environment["XAI_API_KEY"] = "   \n";
    ControlAPIKeyStore(world.keychain).save("  ");

    const CredentialManifest manifest = world.provider("device-a").manifest({});
    ASSERT_EQ(providerKindsOf(manifest),
              (std::vector<CredentialKind>{CredentialKind::claudeOAuth(), CredentialKind::codexAuth(),
                                           CredentialKind::anthropicAPIKey()}));
    EXPECT_EQ(manifest.records[0].updatedAt, Date::fromUnixSeconds(1'760'000'000));
    EXPECT_EQ(manifest.records[1].updatedAt, Date::parseISO8601("2025-06-01T10:00:00Z"));
    // A key present only in the environment is fresh as of the call.
    EXPECT_EQ(manifest.records[2].updatedAt, world.clock);
    for (const auto& record : manifest.records)
        EXPECT_EQ(record.provenanceDeviceID, "device-a");
    ASSERT_TRUE(manifest.sealingPublicKey);
    EXPECT_EQ(*manifest.sealingPublicKey, world.provider().sealingPublicKey());

    // A deletion at or after a copy's freshness hides it from the manifest, and travels with it.
    const CredentialTombstone deletion{CredentialKind::codexAuth(),
                                       Date::parseISO8601("2025-06-01T10:00:00Z").value(), "device-b"};
    CredentialTombstoneStore(world.settings).record({deletion});
    const CredentialManifest later = world.provider().manifest({});
    EXPECT_EQ(providerKindsOf(later), (std::vector<CredentialKind>{CredentialKind::claudeOAuth(),
                                                                   CredentialKind::anthropicAPIKey()}));
    ASSERT_EQ(later.tombstones.size(), 1u);
    EXPECT_EQ(later.tombstones[0].originDeviceID, "device-b");
}

TEST(CredentialProvider, WithLoginSyncOffTheClaudeSignInIsNeitherOfferedNorLanded) {
    CredentialWorld world;
    world.loginSyncDisabled = true;
    const CredentialProvider provider = world.provider();
    EXPECT_FALSE(provider.plaintext(CredentialKind::claudeOAuth()));
    EXPECT_TRUE(providerKindsOf(provider.manifest({})).empty());
    const SealedCredentialEnvelope envelope{{sealedRecord(CredentialKind::claudeOAuth(), claudeLogin(2e12),
                                                          provider.sealingPublicKey(), world.clock)}};
    EXPECT_TRUE(provider.landUpdate(envelope).empty());
}

TEST(CredentialProvider, SealsTheAskedKindsItHoldsToTheNeedsKey) {
    CredentialWorld world;
    ControlAPIKeyStore(world.keychain).save("sk-anthropic");
    world.environment["OPENAI_API_KEY"] = "sk-openai\n";
    const CredentialProvider provider = world.provider();
    const X25519PrivateKey runner = X25519PrivateKey::generate();

    const WireCredentialNeed need{{CredentialKind::openAIAPIKey(), CredentialKind("no-such-kind"),
                                   CredentialKind::codexAuth(), CredentialKind::anthropicAPIKey()},
                                  publicKeyOf(runner)};
    const auto envelope = provider.sealedEnvelope(need);
    ASSERT_TRUE(envelope);
    ASSERT_EQ(envelope->records.size(), 2u);
    EXPECT_EQ(envelope->records[0].kind, CredentialKind::openAIAPIKey());
    // The plaintext is the untrimmed text.
    EXPECT_EQ(testing::openedText(envelope->records[0], runner), "sk-openai\n");
    EXPECT_EQ(envelope->records[1].kind, CredentialKind::anthropicAPIKey());
    EXPECT_EQ(testing::openedText(envelope->records[1], runner), "sk-anthropic");
    // Bound to its kind: moved under another kind it does not open.
    SealedCredentialRecord moved = envelope->records[1];
    moved.kind = CredentialKind::openAIAPIKey();
    EXPECT_THROW(moved.box.open(runner, moved.additionalData()), SealedCredentialBox::SealedCredentialError);

    EXPECT_FALSE(provider.sealedEnvelope(WireCredentialNeed{{CredentialKind::anthropicAPIKey()}, {1, 2, 3}}));
    EXPECT_FALSE(
        provider.sealedEnvelope(WireCredentialNeed{{CredentialKind::xaiAPIKey()}, publicKeyOf(runner)}));
    CredentialTombstoneStore(world.settings).record({{CredentialKind::anthropicAPIKey(), world.clock, "x"}});
    EXPECT_FALSE(provider.sealedEnvelope(
        WireCredentialNeed{{CredentialKind::anthropicAPIKey()}, publicKeyOf(runner)}));
}

TEST(CredentialProvider, LandsOnlyNewerValidSignInsAndOpenableRecords) {
    struct Case {
        const char* name;
        std::optional<std::string> stored;
        std::string incoming;
        bool landed;
    };
    const std::vector<Case> cases{
        {"nothing stored", std::nullopt, claudeLogin(2e12), true},
        {"later expiry", claudeLogin(1e12), claudeLogin(2e12), true},
        {"equal expiry", claudeLogin(2e12, "old"), claudeLogin(2e12, "new"), false},
        {"same text", claudeLogin(2e12), claudeLogin(2e12), false},
        {"earlier expiry", claudeLogin(3e12), claudeLogin(2e12), false},
        {"stored without expiry", R"({"claudeAiOauth":{"accessToken":"a","refreshToken":"r"}})",
         claudeLogin(2e12), false},
        {"incoming without expiry", std::nullopt,
         R"({"claudeAiOauth":{"accessToken":"a","refreshToken":"r"}})", false},
        {"incoming not a login", std::nullopt, R"({"claudeAiOauth":{"expiresAt":2000000000000}})", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CredentialWorld world;
        world.services();
        if (c.stored)
            world.keychain->set(
                ClaudeLoginKeychain::ownedIdentity().withData(testing::credentialBytes(*c.stored)), "t");
        const CredentialProvider provider = world.provider();
        const SealedCredentialEnvelope envelope{{sealedRecord(CredentialKind::claudeOAuth(), c.incoming,
                                                              provider.sealingPublicKey(), world.clock)}};
        const auto landed = provider.landUpdate(envelope);
        EXPECT_EQ(landed.size(), c.landed ? 1u : 0u);
        const auto now = world.keychain->copyData(ClaudeLoginKeychain::ownedIdentity());
        if (c.landed) {
            ASSERT_TRUE(now);
            EXPECT_EQ(testing::credentialText(*now), c.incoming);
        }
    }

    // One record sealed to another device is left out; the rest of the envelope still lands.
    CredentialWorld world;
    const CredentialProvider provider = world.provider();
    const X25519PrivateKey other = X25519PrivateKey::generate();
    const SealedCredentialEnvelope mixed{{
        sealedRecord(CredentialKind::anthropicAPIKey(), "sk-elsewhere", publicKeyOf(other), world.clock),
        sealedRecord(CredentialKind::openAIAPIKey(), "  sk-openai \n", provider.sealingPublicKey(),
                     world.clock),
        sealedRecord(CredentialKind::anthropicAPIKey(), " \n\t", provider.sealingPublicKey(), world.clock),
        sealedRecord(CredentialKind::githubToken(), "ghp_x", provider.sealingPublicKey(), world.clock),
    }};
    EXPECT_EQ(provider.landUpdate(mixed), std::vector<CredentialKind>{CredentialKind::openAIAPIKey()});
    EXPECT_EQ(CodexControlAPIKeyStore(world.keychain).load(), "sk-openai");
    EXPECT_FALSE(ControlAPIKeyStore(world.keychain).load());
}

TEST(CredentialProvider, CodexLoginLandsOwnerOnlyByItsRefreshTime) {
    CredentialWorld world;
    const CredentialProvider provider = world.provider();
    const auto file = world.home / ".codex/auth.json";
    auto land = [&](const std::string& text) {
        return provider.landUpdate(SealedCredentialEnvelope{
            {sealedRecord(CredentialKind::codexAuth(), text, provider.sealingPublicKey(), world.clock)}});
    };
    // No folder yet: it is made, and the file is never readable by others.
    EXPECT_EQ(land(codexLogin("2025-06-01T10:00:00Z")).size(), 1u);
    EXPECT_EQ(testing::credentialFile(file), codexLogin("2025-06-01T10:00:00Z"));
    EXPECT_EQ(testing::credentialMode(file), 0600u);
    EXPECT_TRUE(land(codexLogin("2025-05-01T10:00:00Z")).empty());
    EXPECT_TRUE(land(R"({"tokens":{"refresh_token":"r"}})").empty());
    // A held file without a readable refresh time gives way to any valid login that has one.
    testing::writeCredentialFile(file, R"({"tokens":{"refresh_token":"old"}})");
    ::chmod(file.c_str(), 0644);
    EXPECT_EQ(land(codexLogin("2020-01-01T00:00:00Z")).size(), 1u);
    EXPECT_EQ(testing::credentialMode(file), 0600u);
}

TEST(CredentialProvider, ADeletionSuppressesRecordsUpToItsInstant) {
    CredentialWorld world;
    const CredentialProvider provider = world.provider();
    const Date deletedAt = Date::fromUnixSeconds(1'700'000'000);
    CredentialTombstoneStore(world.settings).record({{CredentialKind::anthropicAPIKey(), deletedAt, "x"}});
    auto landAt = [&](Date updatedAt) {
        return provider.landUpdate(SealedCredentialEnvelope{{sealedRecord(
            CredentialKind::anthropicAPIKey(), "sk-new", provider.sealingPublicKey(), updatedAt)}});
    };
    EXPECT_TRUE(landAt(deletedAt).empty());
    EXPECT_FALSE(ControlAPIKeyStore(world.keychain).load());
    EXPECT_EQ(landAt(deletedAt.addingSeconds(0.001)).size(), 1u);
    EXPECT_EQ(ControlAPIKeyStore(world.keychain).load(), "sk-new");
}

TEST(CredentialProvider, ApplyingDeletionsClearsCopiesAndMovesPastFresherOnes) {
    CredentialWorld world;
    world.services();
    ASSERT_TRUE(world.claudeLogins->write(claudeLogin(1'760'000'000'000.0)));
    ControlAPIKeyStore(world.keychain).save("sk-held");
    const CredentialProvider provider = world.provider();

    const Date early = Date::fromUnixSeconds(1'600'000'000);
    const std::vector<CredentialTombstone> incoming{
        {CredentialKind::claudeOAuth(), early, "origin"},
        {CredentialKind::codexAuth(), early, "origin"},
        // Fresher than the clock: kept as it came.
        {CredentialKind::anthropicAPIKey(), world.clock.addingSeconds(60), "origin"},
    };
    const std::vector<CredentialTombstone> applied = provider.applyTombstones(incoming);
    ASSERT_EQ(applied.size(), 3u);
    // Sorted by kind; the login expiring later than the deletion moves it one second past it.
    EXPECT_EQ(applied[0].kind, CredentialKind::anthropicAPIKey());
    EXPECT_EQ(applied[0].deletedAt, world.clock.addingSeconds(60));
    EXPECT_EQ(applied[1].kind, CredentialKind::claudeOAuth());
    EXPECT_EQ(applied[1].deletedAt, Date::fromUnixSeconds(1'760'000'001));
    EXPECT_EQ(applied[1].originDeviceID, "origin");
    EXPECT_EQ(applied[2].kind, CredentialKind::codexAuth());
    EXPECT_EQ(applied[2].deletedAt, early);
    EXPECT_EQ(CredentialTombstoneStore(world.settings).tombstone(CredentialKind::claudeOAuth())->deletedAt,
              Date::fromUnixSeconds(1'760'000'001));
    EXPECT_FALSE(world.keychain->copyData(ClaudeLoginKeychain::ownedIdentity()));
    EXPECT_FALSE(ControlAPIKeyStore(world.keychain).load());

    // Deletions it already holds change nothing and clear nothing again.
    ControlAPIKeyStore(world.keychain).save("sk-made-after");
    EXPECT_TRUE(provider.applyTombstones(incoming).empty());
    EXPECT_EQ(ControlAPIKeyStore(world.keychain).load(), "sk-made-after");
}

TEST(CredentialProvider, KindsAComputerDoesNotClearStayButAreHiddenUntilTheClockPasses) {
    CredentialWorld world;
    world.environment["XAI_API_KEY"] = "xai-key";
    const CredentialProvider provider = world.provider();
    const auto applied =
        provider.applyTombstones({{CredentialKind::xaiAPIKey(), world.clock.addingSeconds(-5), "o"}});
    ASSERT_EQ(applied.size(), 1u);
    EXPECT_EQ(applied[0].deletedAt, world.clock.addingSeconds(1));
    EXPECT_TRUE(provider.plaintext(CredentialKind::xaiAPIKey()));
    EXPECT_TRUE(providerKindsOf(provider.manifest({})).empty());
    world.clock = world.clock.addingSeconds(2);
    EXPECT_EQ(providerKindsOf(provider.manifest({})),
              std::vector<CredentialKind>{CredentialKind::xaiAPIKey()});
}

} // namespace
} // namespace morvane
