#pragma once

// Turns a GitHub snapshot into what one git or gh process needs to reach GitHub and sign
// commits, without touching the user's own git, gh or SSH configuration: a few credential
// files in a folder the process sees, and variables pointing git and gh at them. Git settings
// travel only through GIT_CONFIG_COUNT / GIT_CONFIG_KEY_<n> / GIT_CONFIG_VALUE_<n> or "-c"
// options, never through a gitconfig file.
//
// Secret files are created 0600 (the askpass script 0700) and replace an older file by rename,
// folders are created 0700; no secret reaches a log or the command line. Nothing here throws:
// a file that cannot be written only makes the process fail to authenticate in git's or ssh's
// own words. Every operation is stateless and may be called from any thread; host runs and
// commits each get a folder of their own.

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "MorvaneCore/Credentials/GitHubCredentialConfig.h"

namespace morvane {

class GitHubCredentialProvisioner {
public:
    GitHubCredentialProvisioner() = delete;

    // Created inside the chosen home folder.
    static constexpr std::string_view credentialsFile = ".morvane-git-credentials";
    static constexpr std::string_view sshKeyFile = ".morvane-github-id";
    // GitHub's own host keys, written in the SSH modes; SSH records other hosts after them.
    static constexpr std::string_view knownHostsFile = ".morvane-known-hosts";
    // A folder holding gh's "config.yml".
    static constexpr std::string_view ghConfigDir = ".morvane-gh";
    static constexpr std::string_view sshPassphraseFile = ".morvane-ssh-passphrase";
    static constexpr std::string_view sshAskpassFile = ".morvane-ssh-askpass";
    static constexpr std::string_view sshConfigFile = ".morvane-ssh-config";

    static constexpr std::string_view gitHubHost = "github.com";

    // What a commit does when it is not to be signed: follow the user's own git configuration,
    // or switch signing off.
    enum class UnsignedFallback { ambient, forceOff };

    using Environment = std::map<std::string, std::string>;

    struct Provision {
        Environment env;
        // Removes what was made for the run; a no-op when nothing was. Callable from any thread.
        std::function<void()> cleanup;
    };

    struct CommitProvision {
        // Put before the git subcommand's own arguments.
        std::vector<std::string> flags;
        Environment env;
        std::function<void()> cleanup;
    };

    // Writes the credential files under `hostHomeDir` and gives the variables for a process
    // that sees the same folder as `containerHomeDir` (every path in the variables and inside the
    // files is under the latter). Nothing for `none`, or when the mode's secret is missing.
    static Environment provision(const GitHubCredentialConfig& config,
                                 const std::filesystem::path& hostHomeDir,
                                 const std::filesystem::path& containerHomeDir);

    // For a process run on this machine: the files go into a fresh private folder under the
    // system's temporary folder ("morvane-githost-<UUID>"), removed by the clean-up.
    static Provision provisionHost(const GitHubCredentialConfig& config);

    // The "-c" options that SSH-sign one commit or tag, with the key (and the passphrase's
    // askpass) in a fresh "morvane-gitsign-<UUID>" folder; nothing when the snapshot does not sign.
    static CommitProvision commitSigning(const GitHubCredentialConfig& config);

    // Identity and signing options for one commit, merge or tag the application makes. A managed
    // setup that cannot sign commits unsigned (and says so in the log) rather than with whatever
    // key the user's own configuration names.
    static CommitProvision commitConfig(const GitHubCredentialConfig& config, UnsignedFallback fallback);

    // Whether `passphrase` opens `privateKey`: ssh-keygen derives the key's public half in a fresh
    // "morvane-gitkey-<UUID>" folder, reading the passphrase through the same askpass script a run
    // uses, so it never stands on a command line. False also when ssh-keygen cannot be run or has
    // not answered within `sshKeyCheckSeconds` (then it is killed). Blocks while ssh-keygen runs.
    static constexpr int sshKeyCheckSeconds = 30;
    static bool sshKeyOpensWith(const std::string& privateKey, const std::string& passphrase);

    // `path` inside single quotes, each single quote in it written as '\''.
    static std::string shellQuoted(std::string_view path);
};

} // namespace morvane
