#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "MorvaneCore/Credentials/GitHubCredentialProvisioner.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/UniqueFd.h"
#include "MorvaneCore/Process/RunToCompletion.h"
#include "Support/TempDir.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using Provisioner = GitHubCredentialProvisioner;
using ProvisionerEnv = Provisioner::Environment;
using Mode = GitHubAuthMode;

const std::string unsignedMessage = "Managed Git key is configured but unavailable to sign; committing "
                                    "UNSIGNED rather than with the host key.";

mode_t provisionedModeOf(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

// The names in `folder`, without descending.
std::set<std::string> entriesIn(const fs::path& folder) {
    std::set<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error))
        names.insert(entry.path().filename().string());
    return names;
}

std::vector<std::string> namesStartingWith(const fs::path& folder, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& name : entriesIn(folder))
        if (name.starts_with(prefix)) out.push_back(name);
    return out;
}

struct Output {
    int status = -1;
    std::string out, err;
};

// Runs a program with exactly `env` (plus a PATH) and `input` on standard input.
Output runProvisioner(const fs::path& scratch, std::vector<std::string> argv, const ProvisionerEnv& env,
                      const fs::path& cwd, const std::string& input = "") {
    const fs::path inputFile = scratch / "stdin";
    {
        UniqueFd fd(::open(inputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        if (!input.empty()) {
            EXPECT_EQ(::write(fd.get(), input.data(), input.size()), ssize_t(input.size()));
        }
    }
    UniqueFd in(::open(inputFile.c_str(), O_RDONLY | O_CLOEXEC));
    RunToCompletionSpec spec;
    spec.path = argv.front().starts_with("/") ? argv.front() : "/usr/bin/" + argv.front();
    spec.argv = std::move(argv);
    spec.environment.push_back("PATH=/usr/bin:/bin");
    for (const auto& [name, value] : env)
        spec.environment.push_back(name + "=" + value);
    spec.cwd = cwd.string();
    spec.stdinFd = in.get();
    spec.timeout = std::chrono::seconds(60);
    const CompletedRun done = runToCompletion(spec);
    Output out;
    out.out = done.stdout;
    out.err = done.stderr;
    if (done.end == CompletedRun::End::exited && done.termination.exitedNormally())
        out.status = done.termination.status;
    return out;
}

// Git kept away from the machine's and the user's configuration.
ProvisionerEnv isolatedGit(const fs::path& home) {
    return {{"HOME", home.string()},
            {"GIT_CONFIG_NOSYSTEM", "1"},
            {"GIT_CONFIG_GLOBAL", "/dev/null"},
            {"GIT_TERMINAL_PROMPT", "0"},
            {"GIT_CEILING_DIRECTORIES", home.parent_path().string()}};
}

ProvisionerEnv merged(ProvisionerEnv base, const ProvisionerEnv& more) {
    for (const auto& [name, value] : more)
        base[name] = value;
    return base;
}

class ScopedTMPDIR {
public:
    explicit ScopedTMPDIR(const fs::path& path) {
        if (const char* old = std::getenv("TMPDIR")) old_ = old;
        ::setenv("TMPDIR", path.c_str(), 1);
    }
    ~ScopedTMPDIR() {
        if (old_)
            ::setenv("TMPDIR", old_->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }

private:
    std::optional<std::string> old_;
};

class GitHubCredentialProvisionerTest : public ::testing::Test {
protected:
    morvane::testing::TempDir dir{"morvane-ghprov"};
    fs::path home = dir.path / "home";
    // The system temporary folder as the provisioner sees it, so private folders can be counted.
    fs::path temporary = dir.path / "tmp";
    std::optional<ScopedTMPDIR> tmpdir;

    void SetUp() override {
        fs::create_directories(home);
        fs::create_directories(temporary);
        tmpdir.emplace(temporary);
    }

    // A real key made by ssh-keygen, with the given passphrase.
    std::string generateKey(const std::string& name, const std::string& passphrase) {
        const fs::path key = dir.path / name;
        const auto made = runProvisioner(
            dir.path, {"ssh-keygen", "-q", "-t", "ed25519", "-N", passphrase, "-C", "test", "-f", key}, {},
            dir.path);
        EXPECT_EQ(made.status, 0) << made.err;
        return dir.read(name);
    }
};

TEST_F(GitHubCredentialProvisionerTest, TokenModeWritesOneCredentialLineAndFiveVariables) {
    const GitHubCredentialConfig config{.mode = Mode::token,
                                        .token = "ghp_abc123",
                                        .signCommits = true,
                                        .ghForceSSH = true,
                                        .gitForceSSH = true,
                                        .sshConfig = "Host *"};
    const ProvisionerEnv env = Provisioner::provision(config, home, home);

    const std::string credentials = (home / ".morvane-git-credentials").string();
    EXPECT_EQ(env, (ProvisionerEnv{{"GITHUB_TOKEN", "ghp_abc123"},
                                   {"GH_TOKEN", "ghp_abc123"},
                                   {"GIT_CONFIG_COUNT", "1"},
                                   {"GIT_CONFIG_KEY_0", "credential.helper"},
                                   {"GIT_CONFIG_VALUE_0", "store --file=" + credentials}}));
    EXPECT_EQ(entriesIn(home), std::set<std::string>{".morvane-git-credentials"});
    EXPECT_EQ(provisionedModeOf(credentials), 0600u);
    EXPECT_EQ(dir.read("home/.morvane-git-credentials"), "https://x-access-token:ghp_abc123@github.com\n");
}

TEST_F(GitHubCredentialProvisionerTest, NothingIsGivenWithoutTheModesSecret) {
    const GitHubCredentialConfig cases[] = {
        {.mode = Mode::none, .token = "t", .sshPrivateKey = "k"},
        {.mode = Mode::token},
        {.mode = Mode::token, .token = ""},
        {.mode = Mode::ssh, .token = "t", .signCommits = true},
        {.mode = Mode::managed, .token = "t", .sshPrivateKey = ""},
    };
    for (const auto& config : cases) {
        SCOPED_TRACE(textOf(config.mode));
        EXPECT_TRUE(Provisioner::provision(config, home, home).empty());
        EXPECT_TRUE(entriesIn(home).empty());
        auto host = Provisioner::provisionHost(config);
        EXPECT_TRUE(host.env.empty());
        ASSERT_TRUE(host.cleanup);
        host.cleanup();
        EXPECT_TRUE(entriesIn(temporary).empty());
    }
}

TEST_F(GitHubCredentialProvisionerTest, PlainSSHGivesOnlyTheCommandWithNoUserConfiguration) {
    const std::string key = "-----BEGIN OPENSSH PRIVATE KEY-----\nabc\n-----END OPENSSH PRIVATE KEY-----";
    const std::string expected =
        "ssh -i '" + (home / ".morvane-github-id").string() +
        "' -o IdentitiesOnly=yes -o IdentityAgent=none -o StrictHostKeyChecking=accept-new"
        " -o UserKnownHostsFile='" +
        (home / ".morvane-known-hosts").string() + "' -F /dev/null";
    EXPECT_EQ(
        Provisioner::provision({.mode = Mode::ssh, .sshPrivateKey = key, .sshConfig = " \n "}, home, home),
        (ProvisionerEnv{{"GIT_SSH_COMMAND", expected}}));
    EXPECT_EQ(entriesIn(home), (std::set<std::string>{".morvane-github-id", ".morvane-known-hosts"}));
    EXPECT_EQ(provisionedModeOf(home / ".morvane-github-id"), 0600u);
    EXPECT_EQ(provisionedModeOf(home / ".morvane-known-hosts"), 0600u);
    EXPECT_EQ(dir.read("home/.morvane-github-id"), key + "\n");

    EXPECT_EQ(
        Provisioner::provision({.mode = Mode::ssh, .token = "ghp_t", .sshPrivateKey = key + "\n"}, home,
                               home),
        (ProvisionerEnv{{"GIT_SSH_COMMAND", expected}, {"GH_TOKEN", "ghp_t"}, {"GITHUB_TOKEN", "ghp_t"}}));
    EXPECT_EQ(dir.read("home/.morvane-github-id"), key + "\n");
}

// Files go only where the host sees the home; every path handed to the process, and every path
// written inside a file, is where the process sees it.
TEST_F(GitHubCredentialProvisionerTest, EverythingOnWritesUnderTheHostPathAndNamesTheContainerPath) {
    const fs::path sandbox = "/home/agent's home";
    const GitHubCredentialConfig config{.mode = Mode::ssh,
                                        .token = "ghp_t",
                                        .sshPrivateKey = "KEY",
                                        .sshPassphrase = "pass phrase",
                                        .signCommits = true,
                                        .ghForceSSH = true,
                                        .gitForceSSH = true,
                                        .sshConfig = "\n  Host github.com\n  Port 443\n"};
    const ProvisionerEnv env = Provisioner::provision(config, home, sandbox);

    const std::string quotedHome = "'/home/agent'\\''s home";
    EXPECT_EQ(env.at("GIT_SSH_COMMAND"),
              "ssh -i " + quotedHome +
                  "/.morvane-github-id' -o IdentitiesOnly=yes -o IdentityAgent=none"
                  " -o StrictHostKeyChecking=accept-new -o UserKnownHostsFile='\"/home/agent'\\''s "
                  "home/.morvane-known-hosts\"' -F " +
                  quotedHome + "/.morvane-ssh-config'");
    ProvisionerEnv expected{{"GIT_SSH_COMMAND", env.at("GIT_SSH_COMMAND")},
                            {"SSH_ASKPASS", "/home/agent's home/.morvane-ssh-askpass"},
                            {"SSH_ASKPASS_REQUIRE", "force"},
                            {"DISPLAY", ":0"},
                            {"GH_CONFIG_DIR", "/home/agent's home/.morvane-gh"},
                            {"GH_TOKEN", "ghp_t"},
                            {"GITHUB_TOKEN", "ghp_t"},
                            {"GIT_CONFIG_COUNT", "6"}};
    const std::pair<std::string, std::string> pairs[] = {
        {"gpg.format", "ssh"},
        {"gpg.ssh.program", "/usr/bin/ssh-keygen"},
        {"user.signingkey", "/home/agent's home/.morvane-github-id"},
        {"commit.gpgsign", "true"},
        {"tag.gpgsign", "true"},
        {"url.git@github.com:.insteadOf", "https://github.com/"},
    };
    for (std::size_t i = 0; i < std::size(pairs); ++i) {
        expected["GIT_CONFIG_KEY_" + std::to_string(i)] = pairs[i].first;
        expected["GIT_CONFIG_VALUE_" + std::to_string(i)] = pairs[i].second;
    }
    EXPECT_EQ(env, expected);

    EXPECT_EQ(entriesIn(home),
              (std::set<std::string>{".morvane-github-id", ".morvane-known-hosts", ".morvane-ssh-config",
                                     ".morvane-ssh-passphrase", ".morvane-ssh-askpass", ".morvane-gh"}));
    EXPECT_FALSE(fs::exists(sandbox));
    const std::pair<std::string, mode_t> modes[] = {
        {".morvane-github-id", 0600},   {".morvane-ssh-config", 0600},    {".morvane-ssh-passphrase", 0600},
        {".morvane-ssh-askpass", 0700}, {".morvane-gh/config.yml", 0600},
    };
    for (const auto& [name, mode] : modes)
        EXPECT_EQ(provisionedModeOf(home / name), mode) << name;
    EXPECT_EQ(dir.read("home/.morvane-ssh-config"), "Host github.com\n  Port 443\n");
    EXPECT_EQ(dir.read("home/.morvane-ssh-passphrase"), "pass phrase\n");
    EXPECT_EQ(dir.read("home/.morvane-ssh-askpass"),
              "#!/bin/sh\nexec cat " + quotedHome + "/.morvane-ssh-passphrase'\n");
    EXPECT_EQ(dir.read("home/.morvane-gh/config.yml"), "git_protocol: ssh\n");

    // The token mode's helper names the process's path too.
    const fs::path other = dir.path / "other";
    fs::create_directories(other);
    EXPECT_EQ(
        Provisioner::provision({.mode = Mode::token, .token = "t"}, other, sandbox).at("GIT_CONFIG_VALUE_0"),
        "store --file=/home/agent's home/.morvane-git-credentials");
}

// The home is shared with the sandbox, which may have left links under the names written there.
TEST_F(GitHubCredentialProvisionerTest, LinksPlantedInTheHomeAreReplacedNotWrittenThrough) {
    const fs::path outside = dir.path / "outside";
    fs::create_directories(outside / "gh");
    dir.write("outside/victim", "untouched");
    fs::create_symlink(outside / "victim", home / ".morvane-github-id");
    fs::create_symlink(outside / "gh", home / ".morvane-gh");
    dir.write("home/.morvane-ssh-passphrase", "old", fs::perms::all);

    Provisioner::provision(
        {.mode = Mode::ssh, .sshPrivateKey = "KEY", .sshPassphrase = "new", .ghForceSSH = true}, home, home);

    EXPECT_EQ(dir.read("outside/victim"), "untouched");
    EXPECT_FALSE(fs::is_symlink(home / ".morvane-github-id"));
    EXPECT_EQ(dir.read("home/.morvane-github-id"), "KEY\n");
    EXPECT_EQ(provisionedModeOf(home / ".morvane-ssh-passphrase"), 0600u);
    EXPECT_EQ(dir.read("home/.morvane-ssh-passphrase"), "new\n");
    EXPECT_TRUE(entriesIn(outside / "gh").empty());
    // Nothing was left aside under a temporary name either.
    EXPECT_EQ(entriesIn(home),
              (std::set<std::string>{".morvane-github-id", ".morvane-known-hosts", ".morvane-ssh-passphrase",
                                     ".morvane-ssh-askpass", ".morvane-gh"}));
}

TEST_F(GitHubCredentialProvisionerTest, HostRunsGetAPrivateFolderOfTheirOwnThatCleanupRemoves) {
    const GitHubCredentialConfig config{.mode = Mode::ssh, .sshPrivateKey = "KEY", .sshPassphrase = "p"};
    auto first = Provisioner::provisionHost(config);
    auto second = Provisioner::provisionHost(config);
    const auto folders = namesStartingWith(temporary, "morvane-githost-");
    ASSERT_EQ(folders.size(), 2u);
    for (const auto& name : folders) {
        EXPECT_EQ(provisionedModeOf(temporary / name), 0700u);
        EXPECT_EQ(name.size(), std::string("morvane-githost-").size() + 36);
    }
    const fs::path folder = fs::path(first.env.at("SSH_ASKPASS")).parent_path();
    EXPECT_EQ(folder.parent_path(), temporary);
    EXPECT_NE(first.env.at("GIT_SSH_COMMAND"), second.env.at("GIT_SSH_COMMAND"));
    EXPECT_EQ(dir.read("tmp/" + folder.filename().string() + "/.morvane-github-id"), "KEY\n");

    // The askpass script is what SSH runs to learn the passphrase.
    const auto askpass = runProvisioner(dir.path, {first.env.at("SSH_ASKPASS")}, {}, dir.path);
    EXPECT_EQ(askpass.status, 0);
    EXPECT_EQ(askpass.out, "p\n");

    first.cleanup();
    first.cleanup();
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(namesStartingWith(temporary, "morvane-githost-").size(), 1u);
    second.cleanup();
    EXPECT_TRUE(entriesIn(temporary).empty());
}

TEST_F(GitHubCredentialProvisionerTest, CommitOptionsFollowModeSigningAndFallback) {
    using Fallback = Provisioner::UnsignedFallback;
    const std::vector<std::string> off = {"-c", "commit.gpgsign=false"};
    struct Case {
        const char* name;
        GitHubCredentialConfig config;
        Fallback fallback;
        std::vector<std::string> leading; // the flags before any signing options
        bool signs;
        bool warns;
    } cases[] = {
        {"none ambient", {}, Fallback::ambient, {}, false, false},
        {"none forced off", {}, Fallback::forceOff, off, false, false},
        {"token ignores signing",
         {.mode = Mode::token, .token = "t", .signCommits = true},
         Fallback::ambient,
         {},
         false,
         false},
        {"ssh unsigned", {.mode = Mode::ssh, .sshPrivateKey = "K"}, Fallback::forceOff, off, false, false},
        {"ssh signed",
         {.mode = Mode::ssh, .sshPrivateKey = "K", .signCommits = true, .commitName = "ignored"},
         Fallback::forceOff,
         {},
         true,
         false},
        {"managed",
         {.mode = Mode::managed, .sshPrivateKey = "K", .commitName = "Bot", .commitEmail = "bot@example.com"},
         Fallback::forceOff,
         {"-c", "user.name=Bot", "-c", "user.email=bot@example.com"},
         true,
         false},
        {"managed without key, ambient",
         {.mode = Mode::managed, .commitEmail = "bot@example.com"},
         Fallback::ambient,
         {"-c", "user.name=Morvane", "-c", "user.email=bot@example.com", "-c", "commit.gpgsign=false"},
         false,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CapturedLog log;
        auto commit = Provisioner::commitConfig(c.config, c.fallback);
        std::vector<std::string> expected = c.leading;
        if (c.signs) {
            ASSERT_EQ(namesStartingWith(temporary, "morvane-gitsign-").size(), 1u);
            const fs::path folder = temporary / namesStartingWith(temporary, "morvane-gitsign-").front();
            EXPECT_EQ(provisionedModeOf(folder), 0700u);
            EXPECT_EQ(provisionedModeOf(folder / ".morvane-github-id"), 0600u);
            expected.insert(expected.end(),
                            {"-c", "gpg.format=ssh", "-c", "gpg.ssh.program=/usr/bin/ssh-keygen", "-c",
                             "user.signingkey=" + (folder / ".morvane-github-id").string(), "-c",
                             "commit.gpgsign=true", "-c", "tag.gpgsign=true"});
        } else {
            EXPECT_TRUE(entriesIn(temporary).empty());
        }
        EXPECT_EQ(commit.flags, expected);
        EXPECT_TRUE(commit.env.empty());
        const std::vector<LogRecord> warning{{LogLevel::error, LogCategory::gitcred, unsignedMessage}};
        EXPECT_EQ(log.records(), c.warns ? warning : std::vector<LogRecord>{});
        ASSERT_TRUE(commit.cleanup);
        commit.cleanup();
        EXPECT_TRUE(entriesIn(temporary).empty());
    }
}

TEST_F(GitHubCredentialProvisionerTest, SigningWithAPassphraseAsksThroughItsOwnScript) {
    auto signing = Provisioner::commitSigning(
        {.mode = Mode::ssh, .sshPrivateKey = "K", .sshPassphrase = "it's secret", .signCommits = true});
    const auto folders = namesStartingWith(temporary, "morvane-gitsign-");
    ASSERT_EQ(folders.size(), 1u);
    const fs::path folder = temporary / folders.front();
    EXPECT_EQ(signing.env, (ProvisionerEnv{{"SSH_ASKPASS", (folder / ".morvane-ssh-askpass").string()},
                                           {"SSH_ASKPASS_REQUIRE", "force"},
                                           {"DISPLAY", ":0"}}));
    EXPECT_EQ(provisionedModeOf(folder / ".morvane-ssh-passphrase"), 0600u);
    EXPECT_EQ(provisionedModeOf(folder / ".morvane-ssh-askpass"), 0700u);
    // The passphrase is in neither the variables nor the options.
    for (const auto& flag : signing.flags)
        EXPECT_EQ(flag.find("secret"), std::string::npos) << flag;
    EXPECT_EQ(runProvisioner(dir.path, {signing.env.at("SSH_ASKPASS")}, {}, dir.path).out, "it's secret\n");
    signing.cleanup();
    EXPECT_FALSE(fs::exists(folder));
}

// Real git reads the helper through its environment alone and gets the token back from the file.
TEST_F(GitHubCredentialProvisionerTest, GitFindsTheTokenThroughTheProvisionedHelper) {
    const fs::path gitHome = dir.path / "user";
    fs::create_directories(gitHome);
    for (const std::string token : {"ghp_Plain123", "with space@and:colon/%"}) {
        SCOPED_TRACE(token);
        auto host = Provisioner::provisionHost({.mode = Mode::token, .token = token});
        const ProvisionerEnv env = merged(isolatedGit(gitHome), host.env);

        const auto helper =
            runProvisioner(dir.path, {"git", "config", "--get", "credential.helper"}, env, gitHome);
        EXPECT_EQ(helper.status, 0) << helper.err;
        EXPECT_TRUE(helper.out.starts_with("store --file=" + temporary.string() + "/morvane-githost-"))
            << helper.out;

        const auto fill = runProvisioner(dir.path, {"git", "credential", "fill"}, env, gitHome,
                                         "protocol=https\nhost=github.com\npath=owner/repo.git\n\n");
        EXPECT_EQ(fill.status, 0) << fill.err;
        EXPECT_NE(fill.out.find("username=x-access-token\n"), std::string::npos) << fill.out;
        EXPECT_NE(fill.out.find("password=" + token + "\n"), std::string::npos) << fill.out;

        // Another host gets nothing: git asks (and may not prompt), so it fails.
        const auto elsewhere = runProvisioner(dir.path, {"git", "credential", "fill"}, env, gitHome,
                                              "protocol=https\nhost=example.com\n\n");
        EXPECT_NE(elsewhere.status, 0);
        EXPECT_EQ(elsewhere.out.find("password="), std::string::npos);
        host.cleanup();
    }
    // The user's own configuration was never touched.
    EXPECT_TRUE(entriesIn(gitHome).empty());
}

// The command git would run for SSH, as ssh itself parses it, without any connection being made:
// paths with a single quote in them reach ssh whole, both as arguments and inside its options.
TEST_F(GitHubCredentialProvisionerTest, SSHReadsTheCommandsQuotedPathsAndConfiguration) {
    const fs::path quoted = dir.path / "it's home";
    fs::create_directories(quoted);
    const ProvisionerEnv env = Provisioner::provision(
        {.mode = Mode::ssh, .sshPrivateKey = "KEY", .sshConfig = "Host github.com\n  Port 2222"}, quoted,
        quoted);
    const auto parsed = runProvisioner(
        dir.path, {"/bin/sh", "-c", env.at("GIT_SSH_COMMAND") + " -G github.com"}, {}, dir.path);
    ASSERT_EQ(parsed.status, 0) << parsed.err;
    EXPECT_NE(parsed.out.find("identityfile " + (quoted / ".morvane-github-id").string() + "\n"),
              std::string::npos)
        << parsed.out;
    EXPECT_NE(parsed.out.find("userknownhostsfile " + (quoted / ".morvane-known-hosts").string() + "\n"),
              std::string::npos);
    EXPECT_NE(parsed.out.find("port 2222\n"), std::string::npos);
    EXPECT_NE(parsed.out.find("identitiesonly yes\n"), std::string::npos);
    EXPECT_NE(parsed.out.find("stricthostkeychecking accept-new\n"), std::string::npos);
}

// Real commits signed with real keys through the options alone, verified by git against the
// public halves.
TEST_F(GitHubCredentialProvisionerTest, GitSignsCommitsWithTheGivenKey) {
    const fs::path repo = dir.path / "repo";
    fs::create_directories(repo);
    const ProvisionerEnv git = isolatedGit(dir.path / "user");
    fs::create_directories(dir.path / "user");
    ASSERT_EQ(runProvisioner(dir.path, {"git", "init", "-q"}, git, repo).status, 0);

    struct Case {
        const char* name;
        std::string passphrase;
        Mode mode;
        std::string author;
    } cases[] = {
        {"user key with passphrase", "correct horse", Mode::ssh, "Someone"},
        {"managed key", "", Mode::managed, "Morvane"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string keyName = "key" + std::to_string(n++);
        const std::string privateKey = generateKey(keyName, c.passphrase);
        GitHubCredentialConfig config{.mode = c.mode, .sshPrivateKey = privateKey, .signCommits = true};
        if (!c.passphrase.empty()) config.sshPassphrase = c.passphrase;

        auto commit = Provisioner::commitConfig(config, Provisioner::UnsignedFallback::forceOff);
        std::vector<std::string> argv = {"git", "-c", "user.name=Someone", "-c",
                                         "user.email=someone@example.com"};
        argv.insert(argv.end(), commit.flags.begin(), commit.flags.end());
        argv.insert(argv.end(), {"commit", "-q", "--allow-empty", "-m", c.name});
        const auto made = runProvisioner(dir.path, argv, merged(git, commit.env), repo);
        commit.cleanup();
        ASSERT_EQ(made.status, 0) << made.err;
        EXPECT_TRUE(entriesIn(temporary).empty());

        dir.write("allowed", "* " + dir.read(keyName + ".pub"));
        const auto verified =
            runProvisioner(dir.path,
                           {"git", "-c", "gpg.ssh.allowedSignersFile=" + (dir.path / "allowed").string(),
                            "verify-commit", "HEAD"},
                           git, repo);
        EXPECT_EQ(verified.status, 0) << verified.err;
        EXPECT_NE(verified.err.find("Good \"git\" signature"), std::string::npos) << verified.err;
        EXPECT_EQ(runProvisioner(dir.path, {"git", "log", "-1", "--format=%an"}, git, repo).out,
                  c.author + "\n");
    }
}

} // namespace
} // namespace morvane
