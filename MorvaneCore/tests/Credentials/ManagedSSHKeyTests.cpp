// The managed key as OpenSSH's own tools see it: ssh-keygen reads the private half, derives the
// public line we keep, and verifies a signature the private half made against that line.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "MorvaneCore/Credentials/FileKeychain.h"
#include "MorvaneCore/Credentials/GitHubCredentialConfig.h"
#include "MorvaneCore/Credentials/GitHubCredentialProvisioner.h"
#include "MorvaneCore/Credentials/GitHubCredentialSettings.h"
#include "MorvaneCore/Credentials/GitHubCredentialStore.h"
#include "MorvaneCore/Credentials/ManagedSSHKey.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/UniqueFd.h"
#include "MorvaneCore/Process/RunToCompletion.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "Support/TempDir.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;

struct ManagedKeyToolRun {
    int status = -1;
    std::string out, err;
};

ManagedKeyToolRun runManagedKeyTool(std::vector<std::string> arguments, const fs::path& cwd,
                                    const fs::path& input = {}, std::vector<std::string> environment = {}) {
    RunToCompletionSpec spec;
    spec.path = "/usr/bin/" + arguments.front();
    spec.argv = std::move(arguments);
    spec.environment = std::move(environment);
    if (spec.environment.empty()) spec.environment = {"PATH=/usr/bin:/bin", "HOME=" + cwd.string()};
    spec.cwd = cwd.string();
    UniqueFd in;
    if (!input.empty()) {
        in.reset(::open(input.c_str(), O_RDONLY | O_CLOEXEC));
        spec.stdinFd = in.get();
    }
    spec.timeout = std::chrono::seconds(30);
    const CompletedRun done = runToCompletion(spec);
    ManagedKeyToolRun run{-1, done.stdout, done.stderr};
    if (done.end == CompletedRun::End::exited && done.termination.exitedNormally())
        run.status = done.termination.status;
    return run;
}

ManagedKeyToolRun sshKeygen(std::vector<std::string> arguments, const fs::path& cwd,
                            const fs::path& input = {}) {
    arguments.insert(arguments.begin(), "ssh-keygen");
    return runManagedKeyTool(std::move(arguments), cwd, input);
}

// The first two fields of an OpenSSH public-key line: the type and the key, without the comment.
std::string publicTypeAndKey(const std::string& line) {
    const auto first = line.find(' ');
    const auto second = line.find(' ', first + 1);
    return line.substr(0, second);
}

// A keychain that keeps nothing: every save is refused.
class ManagedKeyRefusingKeychain final : public Keychain {
public:
    std::optional<std::vector<std::uint8_t>> copy(const KeychainQuery&) override { return std::nullopt; }
    KeychainStatus set(const KeychainQuery&, const std::string&) override { return keychainIOError; }
    KeychainStatus remove(const KeychainQuery&) override { return keychainSuccess; }
};

// Settings whose writes fail, as a full disk makes them.
class ManagedKeyUnwritableSettings final : public SettingsStore {
public:
    std::optional<Value> value(std::string_view key) const override { return inner.value(key); }
    void set(std::string_view, Value) override { throw std::runtime_error("disk full"); }
    void remove(std::string_view key) override { inner.remove(key); }
    InMemorySettingsStore inner;
};

class ManagedSSHKeyTest : public ::testing::Test {
protected:
    morvane::testing::TempDir dir{"morvane-managedkey"};
    std::shared_ptr<FileKeychain> keychain = std::make_shared<FileKeychain>(dir.path / "Secrets");
    GitHubCredentialStore store{keychain};
    InMemorySettingsStore settings;
};

TEST_F(ManagedSSHKeyTest, OpenSSHReadsThePrivateHalfAndDerivesTheStoredPublicLine) {
    const std::string line = ManagedSSHKey::generate(settings, store);
    EXPECT_TRUE(line.starts_with("ssh-ed25519 ")) << line;
    EXPECT_TRUE(line.ends_with(" morvane-managed")) << line;
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_EQ(ManagedSSHKey::publicKey(settings), line);
    EXPECT_TRUE(ManagedSSHKey::exists(settings, store));

    const std::optional<std::string> privateHalf = store.loadManagedPrivateKey();
    ASSERT_TRUE(privateHalf);
    EXPECT_TRUE(privateHalf->starts_with("-----BEGIN OPENSSH PRIVATE KEY-----\n"));
    EXPECT_TRUE(privateHalf->ends_with("-----END OPENSSH PRIVATE KEY-----\n"));
    // ssh refuses a private key others could read; this is how it is handed on.
    const fs::path keyFile = dir.write("id", *privateHalf);
    const fs::path publicFile = dir.write("id.pub", line + "\n");

    const ManagedKeyToolRun fingerprint = sshKeygen({"-l", "-f", keyFile.string()}, dir.path);
    ASSERT_EQ(fingerprint.status, 0) << fingerprint.err;
    EXPECT_TRUE(fingerprint.out.starts_with("256 SHA256:")) << fingerprint.out;
    EXPECT_NE(fingerprint.out.find("morvane-managed (ED25519)"), std::string::npos) << fingerprint.out;
    const ManagedKeyToolRun publicFingerprint = sshKeygen({"-l", "-f", publicFile.string()}, dir.path);
    EXPECT_EQ(publicFingerprint.out, fingerprint.out);

    const ManagedKeyToolRun derived = sshKeygen({"-y", "-f", keyFile.string()}, dir.path);
    ASSERT_EQ(derived.status, 0) << derived.err;
    EXPECT_EQ(publicTypeAndKey(derived.out), publicTypeAndKey(line));

    // The embedded public half could be copied without the private scalar matching it: a
    // signature the private half makes must verify against the stored line.
    const fs::path data = dir.write("data", "signed by the managed key\n");
    const ManagedKeyToolRun signature =
        sshKeygen({"-Y", "sign", "-f", keyFile.string(), "-n", "file", data.string()}, dir.path);
    ASSERT_EQ(signature.status, 0) << signature.err;
    dir.write("allowed", "managed " + line + "\n");
    const ManagedKeyToolRun verified = sshKeygen({"-Y", "verify", "-f", (dir.path / "allowed").string(), "-I",
                                                  "managed", "-n", "file", "-s", data.string() + ".sig"},
                                                 dir.path, data);
    EXPECT_EQ(verified.status, 0) << verified.err << verified.out;
}

TEST_F(ManagedSSHKeyTest, GeneratingAgainReplacesBothHalvesAndRemoveTakesBoth) {
    const std::string first = ManagedSSHKey::generate(settings, store);
    const std::optional<std::string> firstPrivate = store.loadManagedPrivateKey();
    const std::string second = ManagedSSHKey::generate(settings, store);
    EXPECT_NE(publicTypeAndKey(first), publicTypeAndKey(second));
    EXPECT_NE(store.loadManagedPrivateKey(), firstPrivate);
    EXPECT_EQ(ManagedSSHKey::publicKey(settings), second);
    // Choosing the managed mode is the caller's business.
    EXPECT_EQ(GitHubCredentialSettings::authMode(settings), GitHubAuthMode::none);

    ManagedSSHKey::remove(settings, store);
    EXPECT_FALSE(ManagedSSHKey::exists(settings, store));
    EXPECT_EQ(ManagedSSHKey::publicKey(settings), std::nullopt);
    EXPECT_EQ(store.loadManagedPrivateKey(), std::nullopt);
    EXPECT_EQ(settings.value(GitHubCredentialSettings::managedPublicKeyKey), std::nullopt);
}

TEST_F(ManagedSSHKeyTest, ExistsOnlyWithBothHalves) {
    struct Case {
        const char* name;
        std::optional<std::string> publicLine;
        std::optional<std::string> privateHalf;
        bool exists;
    } cases[] = {
        {"neither", std::nullopt, std::nullopt, false},
        {"only the public line", "ssh-ed25519 AAAA morvane-managed", std::nullopt, false},
        {"only the private half", std::nullopt, "PRIVATE", false},
        {"an empty public line", "", "PRIVATE", false},
        {"an empty private half", "ssh-ed25519 AAAA morvane-managed", "", false},
        {"both", "ssh-ed25519 AAAA morvane-managed", "PRIVATE", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        settings.remove(GitHubCredentialSettings::managedPublicKeyKey);
        store.deleteManagedPrivateKey();
        if (c.publicLine) settings.set(GitHubCredentialSettings::managedPublicKeyKey, *c.publicLine);
        if (c.privateHalf) store.saveManagedPrivateKey(*c.privateHalf);
        EXPECT_EQ(ManagedSSHKey::exists(settings, store), c.exists);
    }
}

// A save the keychain refused is not reported by the store; a public line shown without its
// private half would have the user register a key nothing can use.
TEST_F(ManagedSSHKeyTest, AKeyTheKeychainDidNotKeepChangesNothing) {
    GitHubCredentialStore refusing{std::make_shared<ManagedKeyRefusingKeychain>()};
    settings.set(GitHubCredentialSettings::managedPublicKeyKey,
                 std::string("ssh-ed25519 OLD morvane-managed"));
    try {
        ManagedSSHKey::generate(settings, refusing);
        ADD_FAILURE() << "generate succeeded";
    } catch (const ManagedSSHKeyError& error) {
        EXPECT_EQ(error.kind(), ManagedSSHKeyError::Kind::storeFailed);
        EXPECT_EQ(error.errorDescription(), "The managed SSH key could not be stored in the keychain.");
    }
    EXPECT_EQ(ManagedSSHKey::publicKey(settings), "ssh-ed25519 OLD morvane-managed");
}

TEST_F(ManagedSSHKeyTest, APublicLineThatCannotBeWrittenPutsThePreviousPrivateHalfBack) {
    ManagedKeyUnwritableSettings unwritable;
    store.saveManagedPrivateKey("PREVIOUS");
    EXPECT_THROW(ManagedSSHKey::generate(unwritable, store), std::runtime_error);
    EXPECT_EQ(store.loadManagedPrivateKey(), "PREVIOUS");

    store.deleteManagedPrivateKey();
    EXPECT_THROW(ManagedSSHKey::generate(unwritable, store), std::runtime_error);
    EXPECT_EQ(store.loadManagedPrivateKey(), std::nullopt);
}

// What sshd would do for git, on loopback without a daemon: the stand-in `ssh` first found on
// PATH takes the arguments of the provisioned GIT_SSH_COMMAND, proves the key it was handed is the
// managed key (ssh-keygen derives its public half) and that GitHub's host key is pinned in the
// known-hosts file it was pointed at, then runs git's remote command against a local bare
// repository.
constexpr const char* standInSSHScript = R"(#!/bin/sh
key=""; known=""
while [ $# -gt 0 ]; do
  case "$1" in
    -i) key="$2"; shift 2 ;;
    -o) case "$2" in UserKnownHostsFile=*) known="${2#UserKnownHostsFile=}" ;; esac; shift 2 ;;
    -F|-p) shift 2 ;;
    *) break ;;
  esac
done
echo "host $1" >> "$STANDIN_LOG"; shift
/usr/bin/ssh-keygen -y -f "$key" >> "$STANDIN_LOG" || exit 41
/usr/bin/ssh-keygen -F github.com -f "$known" >/dev/null || exit 42
cd "$STANDIN_REMOTES" && exec /bin/sh -c "$*"
)";

TEST_F(ManagedSSHKeyTest, AManagedSetupSignsAndPushesOverGitsSSHCommand) {
    const CapturedLog log;
    const std::string publicLine = ManagedSSHKey::generate(settings, store);
    settings.set(GitHubCredentialSettings::authModeKey, std::string("managed"));
    settings.set(GitHubCredentialSettings::gitForceSSHKey, true);
    settings.set(GitHubCredentialSettings::managedCommitEmailKey, std::string("robot@example.com"));
    const GitHubCredentialConfig config = GitHubCredentialConfig::current(settings, store);
    ASSERT_TRUE(config.isActive());

    const fs::path bin = dir.path / "bin";
    fs::create_directories(bin);
    dir.write("bin/ssh", standInSSHScript, fs::perms::owner_all);
    const fs::path remotes = dir.path / "remotes";
    const fs::path work = dir.path / "work";
    fs::create_directories(remotes / "owner");
    fs::create_directories(work);
    const std::vector<std::string> gitEnvironment = {"PATH=" + bin.string() + ":/usr/bin:/bin",
                                                     "HOME=" + dir.path.string(),
                                                     "GIT_CONFIG_NOSYSTEM=1",
                                                     "GIT_CONFIG_GLOBAL=/dev/null",
                                                     "GIT_TERMINAL_PROMPT=0",
                                                     "STANDIN_LOG=" + (dir.path / "ssh.log").string(),
                                                     "STANDIN_REMOTES=" + remotes.string()};
    const auto git = [&](std::vector<std::string> arguments, const fs::path& cwd,
                         const GitHubCredentialProvisioner::Environment& extra = {}) {
        arguments.insert(arguments.begin(), "git");
        std::vector<std::string> environment = gitEnvironment;
        for (const auto& [name, value] : extra)
            environment.push_back(name + "=" + value);
        return runManagedKeyTool(std::move(arguments), cwd, {}, std::move(environment));
    };
    ASSERT_EQ(git({"init", "-q", "--bare", "repo.git"}, remotes / "owner").status, 0);
    ASSERT_EQ(git({"init", "-q", "-b", "main"}, work).status, 0);

    auto commit = GitHubCredentialProvisioner::commitConfig(
        config, GitHubCredentialProvisioner::UnsignedFallback::forceOff);
    std::vector<std::string> arguments = commit.flags;
    arguments.insert(arguments.end(), {"commit", "-q", "--allow-empty", "-m", "signed by the managed key"});
    const ManagedKeyToolRun committed = git(arguments, work, commit.env);
    commit.cleanup();
    ASSERT_EQ(committed.status, 0) << committed.err;

    auto host = GitHubCredentialProvisioner::provisionHost(config);
    const ManagedKeyToolRun pushed =
        git({"push", "-q", "https://github.com/owner/repo.git", "main"}, work, host.env);
    host.cleanup();
    ASSERT_EQ(pushed.status, 0) << pushed.err;

    const std::string sshLog = dir.read("ssh.log");
    EXPECT_TRUE(sshLog.starts_with("host git@github.com\n")) << sshLog;
    EXPECT_NE(sshLog.find(publicTypeAndKey(publicLine)), std::string::npos) << sshLog;

    // The remote has the commit, signed by the key whose public line the user registered.
    dir.write("allowed", "* " + publicLine + "\n");
    const ManagedKeyToolRun verified =
        git({"-c", "gpg.ssh.allowedSignersFile=" + (dir.path / "allowed").string(), "verify-commit", "main"},
            remotes / "owner" / "repo.git");
    EXPECT_EQ(verified.status, 0) << verified.err;
    const ManagedKeyToolRun author =
        git({"log", "-1", "--format=%an <%ae>", "main"}, remotes / "owner" / "repo.git");
    EXPECT_EQ(author.out, "Morvane <robot@example.com>\n");

    const std::string privateHalf = *store.loadManagedPrivateKey();
    const std::string secretLine = privateHalf.substr(privateHalf.find('\n') + 1, 40);
    for (const LogRecord& record : log.records())
        EXPECT_EQ(record.message.find(secretLine), std::string::npos) << record.message;
}

TEST(ManagedSSHKeyErrorTest, DescriptionsCarryTheGeneratorsTrimmedOutput) {
    using Kind = ManagedSSHKeyError::Kind;
    EXPECT_EQ(ManagedSSHKeyError(Kind::keygenFailed, "").errorDescription(), "ssh-keygen failed.");
    EXPECT_EQ(ManagedSSHKeyError(Kind::keygenFailed, "no entropy").errorDescription(),
              "ssh-keygen failed: no entropy");
}

TEST(ManagedGitIdentityTest, TheAuthorLineIsAsGitPrintsIt) {
    EXPECT_EQ(ManagedGitIdentity::name, GitHubCredentialConfig::defaultCommitName);
    EXPECT_EQ(ManagedGitIdentity::authorLine(), "Morvane <agent@morvane.app>");
}

} // namespace
} // namespace morvane
