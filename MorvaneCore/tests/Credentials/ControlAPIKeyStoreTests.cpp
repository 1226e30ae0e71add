#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../Support/TempDir.h"
#include "CredentialTestSupport.h"
#include "MorvaneCore/Credentials/ControlAPIKeyStore.h"
#include "MorvaneCore/Credentials/FileKeychain.h"

namespace morvane {
namespace {

using testing::secretBytes;
using testing::TempDir;

KeychainQuery anthropicItem() {
    return {std::string(ControlAPIKeyStore::service), std::string(ControlAPIKeyStore::account), std::nullopt};
}
KeychainQuery openAIItem() {
    return {std::string(CodexControlAPIKeyStore::service), std::string(CodexControlAPIKeyStore::account),
            std::nullopt};
}

// A file store that can be told to refuse writes and removals, as the Secret Service does when
// it is locked or gone.
class RefusableKeychain final : public Keychain {
public:
    explicit RefusableKeychain(std::filesystem::path folder) : inner(std::move(folder)) {}
    std::optional<std::vector<std::uint8_t>> copy(const KeychainQuery& query) override {
        return inner.copy(query);
    }
    KeychainStatus set(const KeychainQuery& query, const std::string& label) override {
        return refusing ? keychainNotAvailable : inner.set(query, label);
    }
    KeychainStatus remove(const KeychainQuery& query) override {
        return refusing ? keychainNotAvailable : inner.remove(query);
    }
    FileKeychain inner;
    bool refusing = false;
};

class ControlAPIKeyStoreTest : public ::testing::Test {
protected:
    TempDir dir{"morvane-control-keys"};
    std::shared_ptr<RefusableKeychain> keychain = std::make_shared<RefusableKeychain>(dir.path / "Secrets");
    ControlAPIKeyStore anthropic{keychain};
    CodexControlAPIKeyStore openAI{keychain};
};

TEST_F(ControlAPIKeyStoreTest, AKeyIsStoredAndLoadedWithoutSurroundingSpace) {
    EXPECT_FALSE(anthropic.hasKey());
    EXPECT_EQ(anthropic.load(), std::nullopt);

    ASSERT_TRUE(anthropic.save("  \tsk-ant-api03-abc \r\n"));
    EXPECT_EQ(keychain->copy(anthropicItem()), secretBytes("sk-ant-api03-abc"));
    EXPECT_EQ(anthropic.load(), "sk-ant-api03-abc");
    EXPECT_TRUE(anthropic.hasKey());

    // A store made later over the same keychain sees the same key.
    EXPECT_EQ(ControlAPIKeyStore(keychain).load(), "sk-ant-api03-abc");
}

TEST_F(ControlAPIKeyStoreTest, SavingBlankTextRemovesTheKey) {
    for (const std::string blank : {"", "   ", " \n\t\r\n"}) {
        SCOPED_TRACE(::testing::PrintToString(blank));
        ASSERT_TRUE(openAI.save("sk-proj-1"));
        EXPECT_TRUE(openAI.save(blank));
        EXPECT_FALSE(openAI.hasKey());
        EXPECT_EQ(keychain->copy(openAIItem()), std::nullopt);
    }
}

TEST_F(ControlAPIKeyStoreTest, AnItemThatHoldsNoUsableKeyReadsAsNone) {
    struct Case {
        std::vector<std::uint8_t> stored;
        std::optional<std::string> loaded;
    } cases[] = {
        {secretBytes(" \n\t "), std::nullopt},                               // blank
        {{0xff, 0xfe, 'k', 'e', 'y'}, std::nullopt},                         // not UTF-8
        {secretBytes(" sk-written-elsewhere\n"), " sk-written-elsewhere\n"}, // handed on as stored
    };
    for (const Case& c : cases) {
        ASSERT_EQ(keychain->set(anthropicItem().withData(c.stored), "test"), keychainSuccess);
        EXPECT_EQ(anthropic.load(), c.loaded);
        EXPECT_EQ(anthropic.hasKey(), c.loaded.has_value());
    }
}

TEST_F(ControlAPIKeyStoreTest, TheTwoKeysNeverTouchEachOther) {
    ASSERT_TRUE(anthropic.save("sk-ant-1"));
    ASSERT_TRUE(openAI.save("sk-openai-1"));
    EXPECT_EQ(anthropic.load(), "sk-ant-1");
    EXPECT_EQ(openAI.load(), "sk-openai-1");

    // Neither item answers to the other's service with its own account, or the reverse.
    EXPECT_EQ(keychain->copy({std::string(ControlAPIKeyStore::service),
                              std::string(CodexControlAPIKeyStore::account), std::nullopt}),
              std::nullopt);
    EXPECT_EQ(keychain->copy({std::string(CodexControlAPIKeyStore::service),
                              std::string(ControlAPIKeyStore::account), std::nullopt}),
              std::nullopt);

    EXPECT_TRUE(anthropic.clear());
    EXPECT_FALSE(anthropic.hasKey());
    EXPECT_EQ(openAI.load(), "sk-openai-1");
    EXPECT_TRUE(openAI.save(" "));
    EXPECT_FALSE(openAI.hasKey());
    EXPECT_TRUE(anthropic.clear()); // nothing left to remove is still a success
}

TEST_F(ControlAPIKeyStoreTest, ARefusingKeychainKeepsThePreviousKeyAndSaysSo) {
    ASSERT_TRUE(anthropic.save("sk-ant-old"));
    keychain->refusing = true;

    EXPECT_FALSE(anthropic.save("sk-ant-new"));
    EXPECT_FALSE(anthropic.clear());
    EXPECT_FALSE(anthropic.save("  ")); // a blank save is a removal, refused the same way
    EXPECT_EQ(anthropic.load(), "sk-ant-old");
}

TEST(ControlAPIKeyStoreWithoutKeychain, HasNoKeyAndCannotSaveOne) {
    ControlAPIKeyStore anthropic{nullptr};
    CodexControlAPIKeyStore openAI{nullptr};
    EXPECT_EQ(anthropic.load(), std::nullopt);
    EXPECT_FALSE(openAI.hasKey());
    EXPECT_FALSE(anthropic.save("sk-ant-1"));
    EXPECT_FALSE(openAI.save("sk-openai-1"));
    EXPECT_TRUE(anthropic.clear());
    EXPECT_TRUE(openAI.save(""));
}

} // namespace
} // namespace morvane
