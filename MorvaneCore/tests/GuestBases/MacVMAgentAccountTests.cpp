/*
 * Exercises the password of the guest agent's account, the folder that keeps provisioning logs,
 * and the wait for a guest to shut down. The password tests share a real file-backed keychain in a
 * temporary folder and ask for the password repeatedly, so what one call stores decides what the
 * next one returns. The stop tests run /bin/sleep in place of a guest and drive the coroutines on
 * a loop thread, judging the result by the missing process id and by elapsed time.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "MorvaneCore/Credentials/FileKeychain.h"
#include "MorvaneCore/Credentials/MacVMAgentPassword.h"
#include "MorvaneCore/GuestBases/MacVMAgentAccount.h"
#include "MorvaneCore/Guests/MacVMHostEngine.h"
#include "MorvaneCore/Guests/MacVMInstanceLocalProcess.h"
#include "Support/TempDir.h"
#include "Support/ThreadLoop.h"

using namespace morvane;
namespace account = morvane::MacVMAgentAccount;
namespace fs = std::filesystem;

namespace {

// A keychain that refuses every write, as the Secret Service does when it is locked.
class AgentAccountRefusingKeychain final : public Keychain {
public:
    // Reports no entry for any query, so the lookup has to go on and generate a password, which
    // the next method then refuses to store.
    std::optional<std::vector<std::uint8_t>> copy(const KeychainQuery&) override { return std::nullopt; }
    KeychainStatus set(const KeychainQuery&, const std::string&) override { return keychainNotAvailable; }
    KeychainStatus remove(const KeychainQuery&) override { return keychainNotAvailable; }
};

// The mask drops the file type bits, so a regular file of mode 0100600 gives 0600. A path that
// can't be read gives 0, which equals neither mode the tests expect and so fails them.
unsigned agentAccountMode(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 0777;
}

} // namespace

TEST(MacVMAgentAccount, RandomPasswordsAreTwentyLowerHexDigitsAndDiffer) {
    const std::regex shape("^[0-9a-f]{20}$");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string password = account::randomPassword();
        ASSERT_TRUE(std::regex_match(password, shape)) << password;
        seen.insert(password);
    }
    // The set drops duplicates, so its size is 200 only if no two passwords were equal. Twenty hex
    // digits make 80 bits, which rules out a chance collision in practice.
    EXPECT_EQ(seen.size(), 200u);
}

class MacVMAgentAccountPassword : public ::testing::Test {
protected:
    // Must stay the first member: the two below build their paths from it, and members are
    // initialized in declaration order.
    morvane::testing::TempDir dir{"morvane-agent-account"};
    FileKeychain keychain{dir.path / "Secrets"};
    fs::path storageRoot = dir.path / "macvms";
};

TEST_F(MacVMAgentAccountPassword, TheUsersPasswordWinsOverTheEnginesOwn) {
    // Nothing is stored yet, so this call generates the engine's password and keeps it. The last
    // check needs that exact value.
    const std::string own = account::resolveAgentPassword(keychain, storageRoot);
    // The padding is trimmed on the way, so the resolved password below has neither the spaces nor
    // the line break.
    ASSERT_EQ(MacVMAgentPassword::write(keychain, "  chosen-by-user \n"), keychainSuccess);
    EXPECT_EQ(account::resolveAgentPassword(keychain, storageRoot), "chosen-by-user");
    // Clearing the user's password brings the engine's back, unchanged: bases provisioned with
    // it still need it.
    ASSERT_EQ(MacVMAgentPassword::write(keychain, "   "), keychainSuccess);
    EXPECT_EQ(account::resolveAgentPassword(keychain, storageRoot), own);
}

TEST_F(MacVMAgentAccountPassword, AGeneratedPasswordIsKeptInTheKeychainForEveryLaterCall) {
    const std::string first = account::resolveAgentPassword(keychain, storageRoot);
    EXPECT_EQ(first.size(), 20u);
    EXPECT_EQ(account::resolveAgentPassword(keychain, storageRoot), first);
    // Reads the entry directly, to prove that the second call repeated a stored value.
    const auto stored = keychain.copy(account::enginePasswordIdentity());
    ASSERT_TRUE(stored);
    EXPECT_EQ(std::string(stored->begin(), stored->end()), first);
    EXPECT_FALSE(fs::exists(storageRoot / account::legacyPasswordFile));
}

TEST_F(MacVMAgentAccountPassword, ALegacyPasswordFileIsTrimmedAndMovedIntoTheKeychain) {
    morvane::testing::TempDir root("morvane-agent-legacy");
    fs::create_directories(root.path / "credentials");
    // The trailing newline is what an editor or echo leaves; passed on as part of the password it
    // would not match the account's.
    const auto legacy = root.write("credentials/agent-password", "old-base-pw\n");
    EXPECT_EQ(account::resolveAgentPassword(keychain, root.path), "old-base-pw");
    EXPECT_FALSE(fs::exists(legacy));
    // The file is gone by now, so this answer can come only from the keychain.
    EXPECT_EQ(account::resolveAgentPassword(keychain, root.path), "old-base-pw");
}

TEST_F(MacVMAgentAccountPassword, ABlankLegacyFileCountsAsNone) {
    morvane::testing::TempDir root("morvane-agent-legacy");
    fs::create_directories(root.path / "credentials");
    root.write("credentials/agent-password", " \n\t");
    // Trimming leaves nothing, so a fresh password of 20 digits is made instead of an empty one
    // being used.
    EXPECT_EQ(account::resolveAgentPassword(keychain, root.path).size(), 20u);
}

TEST_F(MacVMAgentAccountPassword, ANewPasswordThatCannotBeStoredIsAnError) {
    AgentAccountRefusingKeychain refusing;
    // Returning the password anyway would be worse: a later call could not find it and would
    // generate another, while a base might already use the first.
    EXPECT_THROW(account::resolveAgentPassword(refusing, storageRoot), std::runtime_error);
}

TEST(MacVMAgentAccountDiagnostics, KeepsPrivateCopiesOfWhatThePassLeft) {
    morvane::testing::TempDir dir("morvane-diagnostics");
    fs::create_directories(dir.path / "base");
    const MacVMBundle bundle{dir.path / "base"};
    const auto status = dir.write("STATUS", "CODE=1 APP=0\n");
    const auto log = dir.write("provision.log", "line\n");
    const auto missing = dir.path / "absent";
    const fs::path parent = dir.path / "Diagnostics" / "base" / "Provisioning";

    const auto both = account::preserveProvisioningDiagnostics(bundle, "full", status, log);
    ASSERT_TRUE(both);
    EXPECT_EQ(both->parent_path(), parent);
    EXPECT_TRUE(
        std::regex_match(both->filename().string(),
                         std::regex("^full-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$")));
    // The folder needs the execute bit for its owner to be entered; the copies need read and write
    // only. The originals' modes play no part in the expected values.
    EXPECT_EQ(agentAccountMode(*both), 0700u);
    EXPECT_EQ(agentAccountMode(*both / "STATUS"), 0600u);
    EXPECT_EQ(agentAccountMode(*both / "provision.log"), 0600u);

    const auto logOnly = account::preserveProvisioningDiagnostics(bundle, "minimal-agent", missing, log);
    ASSERT_TRUE(logOnly);
    EXPECT_FALSE(fs::exists(*logOnly / "STATUS"));
    EXPECT_TRUE(fs::exists(*logOnly / "provision.log"));
    // Each pass gets a folder of its own, so a later one can't overwrite what an earlier one left.
    EXPECT_NE(*logOnly, *both);

    EXPECT_FALSE(account::preserveProvisioningDiagnostics(bundle, "full", missing, missing));
    std::size_t kept = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(parent))
        ++kept;
    // The call with two missing files must not leave an empty folder behind: the two folders
    // counted are those of the earlier calls.
    EXPECT_EQ(kept, 2u);
}

class MacVMAgentAccountStop : public ::testing::Test {
protected:
    // Returns a guest whose process has been started and lives for the given number of seconds
    // unless it is stopped. The run folder carries that number in its name.
    std::shared_ptr<MacVMLocalProcessInstance> guestRunning(const std::string& seconds) {
        MacVMLocalProcessConfig config;
        config.argv = {"/bin/sleep", seconds};
        config.runtimeDirectory = dir.path / ("run-" + seconds);
        config.stopGrace = std::chrono::seconds(5);
        auto instance = std::make_shared<MacVMLocalProcessInstance>(loop.executor(), config, "stop-test");
        loop.run(instance->start());
        return instance;
    }

    morvane::testing::TempDir dir{"morvane-await-stopped"};
    morvane::testing::ThreadLoop loop{std::chrono::seconds(60)};
};

TEST_F(MacVMAgentAccountStop, AZeroTimeoutStopsTheGuestAtOnce) {
    auto instance = guestRunning("600");
    const auto began = std::chrono::steady_clock::now();
    loop.run(account::awaitStopped(instance, std::chrono::seconds(0)));
    EXPECT_FALSE(instance->processID());
    // Eight seconds leave room for the whole five-second stop grace, yet are far below the 600 the
    // process would run by itself.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(8));
}

TEST_F(MacVMAgentAccountStop, AGuestThatPowersOffIsNoticedAtTheNextCheck) {
    auto instance = guestRunning("1");
    const auto began = std::chrono::steady_clock::now();
    loop.run(account::awaitStopped(instance, std::chrono::seconds(40), std::chrono::milliseconds(200)));
    EXPECT_FALSE(instance->processID());
    // Well before the deadline, where a forced stop would have happened.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30));
}

TEST_F(MacVMAgentAccountStop, AGuestThatStaysUpIsStoppedAtTheDeadline) {
    auto instance = guestRunning("600");
    const auto began = std::chrono::steady_clock::now();
    loop.run(account::awaitStopped(instance, std::chrono::seconds(1), std::chrono::milliseconds(200)));
    EXPECT_FALSE(instance->processID());
    // Only the lower bound matters here: a stop before the one-second deadline would cut off a
    // guest that was still shutting down.
    EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::seconds(1));
}
