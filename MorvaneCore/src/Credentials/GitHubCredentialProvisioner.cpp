#include "MorvaneCore/Credentials/GitHubCredentialProvisioner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/ShellQuoting.h"
#include "MorvaneCore/Platform/UniqueFd.h"
#include "MorvaneCore/Process/ChildProcess.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "MorvaneProtocol/Identifier.h"
#include "MorvaneProtocol/Text.h"
#include "PrivateFile.h"

namespace morvane {

namespace fs = std::filesystem;

namespace {

using Provisioner = GitHubCredentialProvisioner;

constexpr mode_t secretMode = 0600;
constexpr mode_t scriptMode = 0700;
constexpr mode_t folderMode = 0700;
constexpr std::string_view sshKeygen = "/usr/bin/ssh-keygen";

// GitHub's published host keys, for its SSH host and its port-443 fallback. With these in the
// known-hosts file a first connection cannot be answered by whoever sits on the path, as it
// could with the key simply taken on first use; other hosts a user's configuration names are
// still taken on first use and recorded below them.
constexpr std::string_view pinnedGitHubHostKeys =
    "github.com,[ssh.github.com]:443 ssh-ed25519 "
    "AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl\n"
    "github.com,[ssh.github.com]:443 ecdsa-sha2-nistp256 "
    "AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBEmKSENjQEezOmxkZMy7opKgwFB9nkt5YRrYMjNuG5N87uRgg6CL"
    "rbo5wAdT/"
    "y6v0mKV0U2w0WZ2YB/++Tpockg=\n"
    "github.com,[ssh.github.com]:443 ssh-rsa "
    "AAAAB3NzaC1yc2EAAAADAQABAAABgQCj7ndNxQowgcQnjshcLrqPEiiphnt+"
    "VTTvDP6mHBL9j1aNUkY4Ue1gvwnGLVlOhGeYrnZaMgRK6+"
    "PKCUXaDbC7qtbW8gIkhL7aGCsOr/C56SJMy/BCZfxd1nWzAOxSDPgVsmerOBYfNqltV9/"
    "hWCqBywINIR+5dIg6JTJ72pcEpEjcYgXkE2YEFXV1JHnsKgbLWNlhScqb2UmyRkQyytRLtL+"
    "38TGxkxCflmO+5Z8CSSNY7GidjMIZ7Q4zMjA2n1nGrlTDkzwDCsw+"
    "wqFPGQA179cnfGWOWRVruj16z6XyvxvjJwbz0wQZ75XK5tKSb7FNyeIEs4TT4jk+"
    "S4dhPeAUC5y+bDYirYgM4GC7uEnztnZyaVWQ7B381AK4Qdrwt51ZqExKbQpTUNn+EjqoTwvqNj4kqx5QUCI0ThS/"
    "YkOxJCXmPUWZbhjpCg56i+"
    "2aB6CmK2JGhn57K5mj0MNdBXA4/WnwH6XoPWJzK5Nyu2zB3nAZp+S5hpQs+p1vN1/wsjk=\n";

bool hasText(const std::optional<std::string>& text) {
    return text && !text->empty();
}

std::string endingInLineFeed(std::string text) {
    if (text.empty() || text.back() != '\n') text += '\n';
    return text;
}

// The caller ignores a failure: the process then fails to authenticate in git's own words.
bool writeSecret(int folder, std::string_view name, std::string_view text, mode_t mode) {
    return folder >= 0 && private_file::replace(folder, name, text, mode);
}

UniqueFd openFolderFollowingLinks(const fs::path& path) {
    return UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// A folder inside `parent` that a process with access to `parent` cannot redirect elsewhere
// with a link: made 0700 when missing, and opened without following a link of that name.
UniqueFd openSubfolder(int parent, std::string_view name) {
    if (parent < 0) return UniqueFd();
    const std::string component(name);
    ::mkdirat(parent, component.c_str(), folderMode);
    return UniqueFd(::openat(parent, component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// A new folder of our own under the system's temporary folder, 0700 from its creation. The
// path is given even when it could not be made: what is then written into it fails, and the
// process fails to authenticate in git's own words.
fs::path makePrivateFolder(std::string_view prefix) {
    std::error_code error;
    fs::path temporary = fs::temp_directory_path(error);
    if (error) temporary = "/tmp";
    fs::create_directories(temporary, error);
    const fs::path folder = temporary / (std::string(prefix) + makeUUIDString());
    if (::mkdir(folder.c_str(), folderMode) == 0) ::chmod(folder.c_str(), folderMode);
    return folder;
}

std::function<void()> removing(fs::path folder) {
    return [folder = std::move(folder)] {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    };
}

std::function<void()> nothingToRemove() {
    return [] {};
}

// The token as the password of a credential-store line: git reads that line as a URL and
// decodes percent escapes, so anything outside the unreserved characters is escaped to come
// back exactly as stored.
std::string percentEncoded(std::string_view text) {
    constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        const bool unreserved = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') ||
                                u == '-' || u == '.' || u == '_' || u == '~';
        if (unreserved) {
            out += c;
        } else {
            out += '%';
            out += digits[u >> 4];
            out += digits[u & 0xF];
        }
    }
    return out;
}

// ssh reads the value of an "-o" option as a line of its own configuration: it splits at white
// space and takes quotes and backslashes for itself, so a path holding any of them would name
// other files (or stop ssh altogether). Such a path is put in double quotes for ssh; any other
// path is left as it is.
std::string sshOptionPath(std::string_view path) {
    if (path.find_first_of(" \t'\"\\") == std::string_view::npos) return std::string(path);
    std::string out = "\"";
    for (const char c : path) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string inside(const fs::path& folder, std::string_view name) {
    return (folder / name).string();
}

// The passphrase file and the script SSH runs to read it, in `folder` (seen by the process as
// `seenAs`), and the variables that make SSH and ssh-keygen ask the script.
void addAskpass(int folder, const fs::path& seenAs, const std::string& passphrase,
                Provisioner::Environment& env) {
    writeSecret(folder, Provisioner::sshPassphraseFile, endingInLineFeed(passphrase), secretMode);
    const std::string script = "#!/bin/sh\nexec cat " +
                               Provisioner::shellQuoted(inside(seenAs, Provisioner::sshPassphraseFile)) +
                               "\n";
    writeSecret(folder, Provisioner::sshAskpassFile, script, scriptMode);
    env["SSH_ASKPASS"] = inside(seenAs, Provisioner::sshAskpassFile);
    env["SSH_ASKPASS_REQUIRE"] = "force";
    env["DISPLAY"] = ":0";
}

} // namespace

bool GitHubCredentialProvisioner::sshKeyOpensWith(const std::string& privateKey,
                                                  const std::string& passphrase) {
    namespace asio = boost::asio;
    const fs::path folder = makePrivateFolder("morvane-gitkey-");
    struct Removal {
        std::function<void()> remove;
        ~Removal() { remove(); }
    } removal{removing(folder)};
    const UniqueFd handle = openFolderFollowingLinks(folder);
    if (!writeSecret(handle.get(), sshKeyFile, endingInLineFeed(privateKey), secretMode)) return false;
    Environment env;
    addAskpass(handle.get(), folder, passphrase, env);

    ProcessSpec spec;
    spec.executable = std::string(sshKeygen);
    spec.args = {"-y", "-f", inside(folder, sshKeyFile)};
    spec.cwd = folder.string();
    spec.env = std::move(env);
    asio::io_context io;
    const InMemorySettingsStore noLoginShell;
    std::shared_ptr<ChildProcess> child;
    try {
        child = ChildProcess::launch(spec, io.get_executor(), noLoginShell);
    } catch (...) {
        logDroppedError(LogCategory::gitcred, "Could not run ssh-keygen to check the key's passphrase");
        return false;
    }
    std::optional<ProcessTermination> ended;
    auto wait = [&]() -> asio::awaitable<void> { ended = co_await child->termination(); };
    asio::co_spawn(io, wait(), asio::detached);
    io.run_for(std::chrono::seconds(sshKeyCheckSeconds));
    if (!ended) {
        logError(LogCategory::gitcred, "ssh-keygen did not answer while checking the key's passphrase");
        child->signalGroup(SIGKILL);
        io.restart();
        io.run_for(std::chrono::seconds(5));
        return false;
    }
    return ended->exitedNormally() && ended->status == 0;
}

std::string GitHubCredentialProvisioner::shellQuoted(std::string_view path) {
    return morvane::shellQuoted(path);
}

GitHubCredentialProvisioner::Environment
GitHubCredentialProvisioner::provision(const GitHubCredentialConfig& config, const fs::path& hostHomeDir,
                                       const fs::path& containerHomeDir) {
    Environment env;
    std::vector<std::pair<std::string, std::string>> pairs;
    const std::string host(gitHubHost);

    switch (config.mode) {
    case GitHubAuthMode::none:
        return env;
    case GitHubAuthMode::token: {
        if (!hasText(config.token)) return env;
        const UniqueFd home = openFolderFollowingLinks(hostHomeDir);
        writeSecret(home.get(), credentialsFile,
                    "https://x-access-token:" + percentEncoded(*config.token) + "@" + host + "\n",
                    secretMode);
        pairs.emplace_back("credential.helper", "store --file=" + inside(containerHomeDir, credentialsFile));
        env["GITHUB_TOKEN"] = *config.token;
        env["GH_TOKEN"] = *config.token;
        break;
    }
    case GitHubAuthMode::ssh:
    case GitHubAuthMode::managed: {
        if (!hasText(config.sshPrivateKey)) return env;
        const UniqueFd home = openFolderFollowingLinks(hostHomeDir);
        writeSecret(home.get(), sshKeyFile, endingInLineFeed(*config.sshPrivateKey), secretMode);
        // Rewritten at every provisioning, so a host key planted in a sandbox's copy is gone again.
        writeSecret(home.get(), knownHostsFile, pinnedGitHubHostKeys, secretMode);

        std::string command = "ssh -i " + shellQuoted(inside(containerHomeDir, sshKeyFile)) +
                              " -o IdentitiesOnly=yes -o IdentityAgent=none" +
                              " -o StrictHostKeyChecking=accept-new -o UserKnownHostsFile=" +
                              shellQuoted(sshOptionPath(inside(containerHomeDir, knownHostsFile)));
        const std::string sshConfig = config.sshConfig ? text::trimmed(*config.sshConfig) : std::string();
        if (!sshConfig.empty()) {
            writeSecret(home.get(), sshConfigFile, endingInLineFeed(sshConfig), secretMode);
            command += " -F " + shellQuoted(inside(containerHomeDir, sshConfigFile));
        } else {
            // No configuration of the user's own applies to these runs.
            command += " -F /dev/null";
        }
        env["GIT_SSH_COMMAND"] = command;

        if (hasText(config.sshPassphrase))
            addAskpass(home.get(), containerHomeDir, *config.sshPassphrase, env);

        if (config.signsCommits()) {
            pairs.emplace_back("gpg.format", "ssh");
            pairs.emplace_back("gpg.ssh.program", std::string(sshKeygen));
            pairs.emplace_back("user.signingkey", inside(containerHomeDir, sshKeyFile));
            pairs.emplace_back("commit.gpgsign", "true");
            pairs.emplace_back("tag.gpgsign", "true");
        }
        if (config.gitForceSSH)
            pairs.emplace_back("url.git@" + host + ":.insteadOf", "https://" + host + "/");
        if (config.ghForceSSH) {
            const UniqueFd gh = openSubfolder(home.get(), ghConfigDir);
            writeSecret(gh.get(), "config.yml", "git_protocol: ssh\n", secretMode);
            env["GH_CONFIG_DIR"] = inside(containerHomeDir, ghConfigDir);
        }
        if (hasText(config.token)) {
            // gh's API calls are authenticated even though git goes over SSH.
            env["GH_TOKEN"] = *config.token;
            env["GITHUB_TOKEN"] = *config.token;
        }
        break;
    }
    }

    if (!pairs.empty()) {
        env["GIT_CONFIG_COUNT"] = std::to_string(pairs.size());
        for (std::size_t i = 0; i < pairs.size(); ++i) {
            env["GIT_CONFIG_KEY_" + std::to_string(i)] = pairs[i].first;
            env["GIT_CONFIG_VALUE_" + std::to_string(i)] = pairs[i].second;
        }
    }
    return env;
}

GitHubCredentialProvisioner::Provision
GitHubCredentialProvisioner::provisionHost(const GitHubCredentialConfig& config) {
    if (!config.isActive()) return {{}, nothingToRemove()};
    const fs::path folder = makePrivateFolder("morvane-githost-");
    return {provision(config, folder, folder), removing(folder)};
}

GitHubCredentialProvisioner::CommitProvision
GitHubCredentialProvisioner::commitSigning(const GitHubCredentialConfig& config) {
    if (!config.signsCommits()) return {{}, {}, nothingToRemove()};
    const fs::path folder = makePrivateFolder("morvane-gitsign-");
    const UniqueFd handle = openFolderFollowingLinks(folder);
    writeSecret(handle.get(), sshKeyFile, endingInLineFeed(*config.sshPrivateKey), secretMode);

    CommitProvision out;
    if (hasText(config.sshPassphrase)) addAskpass(handle.get(), folder, *config.sshPassphrase, out.env);
    out.flags = {"-c", "gpg.format=ssh",
                 "-c", "gpg.ssh.program=" + std::string(sshKeygen),
                 "-c", "user.signingkey=" + inside(folder, sshKeyFile),
                 "-c", "commit.gpgsign=true",
                 "-c", "tag.gpgsign=true"};
    out.cleanup = removing(folder);
    return out;
}

GitHubCredentialProvisioner::CommitProvision
GitHubCredentialProvisioner::commitConfig(const GitHubCredentialConfig& config, UnsignedFallback fallback) {
    std::vector<std::string> flags;
    if (const auto identity = config.commitIdentity()) {
        flags.insert(flags.end(), {"-c", "user.name=" + identity->name});
        if (identity->email) flags.insert(flags.end(), {"-c", "user.email=" + *identity->email});
    }
    CommitProvision signing = commitSigning(config);
    if (!signing.flags.empty()) {
        flags.insert(flags.end(), signing.flags.begin(), signing.flags.end());
    } else if (config.mode == GitHubAuthMode::managed) {
        logError(LogCategory::gitcred,
                 "Managed Git key is configured but unavailable to sign; committing UNSIGNED "
                 "rather than with the host key.");
        flags.insert(flags.end(), {"-c", "commit.gpgsign=false"});
    } else if (fallback == UnsignedFallback::forceOff) {
        flags.insert(flags.end(), {"-c", "commit.gpgsign=false"});
    }
    return {std::move(flags), std::move(signing.env), std::move(signing.cleanup)};
}

} // namespace morvane
