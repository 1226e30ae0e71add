/*
 * Exercises the move of the agent password from the settings into a keychain, along with the read
 * and write helpers around it. Most tests put a value under the settings key, call
 * moveFromSettings, then check three places: the keychain item, the settings key and the captured
 * log. The key goes once the keychain holds a password or when the key holds none, and it stays
 * when the keychain refuses the write. The fixture pairs an in-memory settings store with a real
 * FileKeychain in a temporary folder, while one test uses a JSON settings file to check what is
 * left on disk.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "../Support/TempDir.h"
#include "CredentialTestSupport.h"
#include "MorvaneCore/Credentials/FileKeychain.h"
#include "MorvaneCore/Credentials/MacVMAgentPassword.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "MorvaneCore/Settings/JSONFileSettingsStore.h"
#include "MorvaneCore/Settings/MacVMSettings.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using Value = SettingsStore::Value;
using testing::secretBytes;
using testing::TempDir;

// A keychain that cannot be written, as the Secret Service is when it refuses.
class CountingRefusingKeychain final : public Keychain {
public:
    // Answers that no item exists, so the move finds no password here and goes on to try the
    // write.
    std::optional<std::vector<std::uint8_t>> copy(const KeychainQuery&) override { return std::nullopt; }
    KeychainStatus set(const KeychainQuery&, const std::string&) override {
        ++writes;
        return keychainNotAvailable;
    }
    KeychainStatus remove(const KeychainQuery&) override { return keychainNotAvailable; }
    int writes = 0;
};

class MacVMAgentPasswordTest : public ::testing::Test {
protected:
    // Must be declared before the keychain, whose folder is built from this path: members are
    // initialised in declaration order.
    TempDir dir{"morvane-agent-password"};
    FileKeychain keychain{dir.path / "Secrets"};
    InMemorySettingsStore settings;
};

TEST_F(MacVMAgentPasswordTest, APasswordInTheSettingsMovesIntoTheKeychainSilently) {
    settings.set(MacVMSettings::agentPasswordKey, std::string("  hunter2-guest \n"));
    CapturedLog log;
    MacVMAgentPassword::moveFromSettings(settings, keychain);

    EXPECT_EQ(MacVMAgentPassword::read(keychain), "hunter2-guest");
    // Compares the raw bytes because read ignores surrounding blanks itself: only this shows that
    // the two leading spaces and the trailing space and newline were dropped before storing.
    EXPECT_EQ(keychain.copy(MacVMAgentPassword::identity()), secretBytes("hunter2-guest"));
    EXPECT_FALSE(settings.value(MacVMSettings::agentPasswordKey).has_value());
    EXPECT_TRUE(log.records().empty());

    // Once moved there is nothing left to move.
    MacVMAgentPassword::moveFromSettings(settings, keychain);
    EXPECT_EQ(MacVMAgentPassword::read(keychain), "hunter2-guest");
    EXPECT_TRUE(log.records().empty());
}

TEST_F(MacVMAgentPasswordTest, APasswordAlreadyInTheKeychainIsNotReplacedByAnOlderSetting) {
    ASSERT_EQ(MacVMAgentPassword::write(keychain, "set-later"), keychainSuccess);
    settings.set(MacVMSettings::agentPasswordKey, std::string("left-by-an-old-version"));
    CapturedLog log;
    MacVMAgentPassword::moveFromSettings(settings, keychain);

    EXPECT_EQ(MacVMAgentPassword::read(keychain), "set-later");
    // The losing setting is deleted as well, so no plain copy of a password stays behind in the
    // settings.
    EXPECT_FALSE(settings.value(MacVMSettings::agentPasswordKey).has_value());
    EXPECT_TRUE(log.records().empty());
}

TEST_F(MacVMAgentPasswordTest, AKeyHoldingNoPasswordGoesWithoutTouchingTheKeychain) {
    // Two strings that trim to nothing and three values that are no strings: the number 1234 must
    // not turn into the password "1234".
    for (const Value& stored : {Value(std::string("   ")), Value(std::string()), Value(true),
                                Value(std::int64_t(1234)), Value(JSONValue::array({"secret"}))}) {
        settings.set(MacVMSettings::agentPasswordKey, stored);
        MacVMAgentPassword::moveFromSettings(settings, keychain);
        EXPECT_FALSE(settings.value(MacVMSettings::agentPasswordKey).has_value());
        EXPECT_EQ(MacVMAgentPassword::read(keychain), std::nullopt);
    }
    // Nothing stored anywhere: no item is made, not even the keychain's folder.
    MacVMAgentPassword::moveFromSettings(settings, keychain);
    // Covers the rounds above too: a write in any of them would have created the folder.
    EXPECT_FALSE(fs::exists(keychain.folder()));
}

TEST_F(MacVMAgentPasswordTest, ARefusedWriteKeepsTheSettingForTheNextStartAndLogsNoSecret) {
    settings.set(MacVMSettings::agentPasswordKey, std::string("do-not-log-me"));
    CountingRefusingKeychain refusing;
    {
        CapturedLog log;
        MacVMAgentPassword::moveFromSettings(settings, refusing);
        EXPECT_EQ(refusing.writes, 1);
        // The refused password now exists only in the settings, so deleting the key here would
        // lose it.
        EXPECT_EQ(settings.stringValue(MacVMSettings::agentPasswordKey), "do-not-log-me");
        const std::vector<LogRecord> records = log.records();
        // ASSERT rather than EXPECT, because records[0] below is out of range if nothing was
        // logged.
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].category, LogCategory::keychain);
        EXPECT_EQ(records[0].message.find("do-not-log-me"), std::string::npos) << records[0].message;
    }
    // The next start has a keychain that works.
    MacVMAgentPassword::moveFromSettings(settings, keychain);
    EXPECT_EQ(MacVMAgentPassword::read(keychain), "do-not-log-me");
    EXPECT_FALSE(settings.value(MacVMSettings::agentPasswordKey).has_value());
}

// The settings file on disk is what the move is for: afterwards it holds no trace of the secret,
// and the other settings are kept.
TEST_F(MacVMAgentPasswordTest, TheSettingsFileNoLongerHoldsThePassword) {
    const fs::path file = dir.write("settings.json", R"({
  "morvane.macvm.agentPassword": "on-disk-secret",
  "morvane.macvm.sshUser": "builder"
}
)");
    {
        // The inner scope destroys this store before the file is read back, and a second store
        // then loads the settings from disk, not from memory.
        JSONFileSettingsStore store(file);
        MacVMAgentPassword::moveFromSettings(store, keychain);
    }
    const std::string written = dir.read("settings.json");
    EXPECT_EQ(written.find("on-disk-secret"), std::string::npos) << written;
    // The key itself must go, not just its value.
    EXPECT_EQ(written.find("agentPassword"), std::string::npos) << written;
    JSONFileSettingsStore reread(file);
    EXPECT_EQ(MacVMSettings::sshUser(reread), "builder");
    EXPECT_EQ(MacVMAgentPassword::read(keychain), "on-disk-secret");
}

TEST_F(MacVMAgentPasswordTest, WritingTrimsAndABlankPasswordRemovesTheItem) {
    // Pins both halves of the identity: they name the item, so changing either would leave
    // passwords already stored under the old name unfound.
    EXPECT_EQ(MacVMAgentPassword::identity().service, "xyz.ferrowind.morvane.credentials");
    EXPECT_EQ(MacVMAgentPassword::identity().account, "macvm-agent-password");

    // Only the ends are trimmed; the space inside "pass word" is part of the password.
    ASSERT_EQ(MacVMAgentPassword::write(keychain, "\tpass word \n"), keychainSuccess);
    EXPECT_EQ(keychain.copy(MacVMAgentPassword::identity()), secretBytes("pass word"));
    // Blank input succeeds as a removal, so the raw copy finds no item rather than an empty one.
    ASSERT_EQ(MacVMAgentPassword::write(keychain, " \n "), keychainSuccess);
    EXPECT_EQ(keychain.copy(MacVMAgentPassword::identity()), std::nullopt);

    // An item holding only blanks, written by hand, counts as no password.
    ASSERT_EQ(keychain.set(MacVMAgentPassword::identity().withData(secretBytes("  \n")), "l"),
              keychainSuccess);
    EXPECT_EQ(MacVMAgentPassword::read(keychain), std::nullopt);
}

} // namespace
} // namespace morvane
