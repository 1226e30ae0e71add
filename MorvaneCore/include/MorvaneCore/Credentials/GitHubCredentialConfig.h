#pragma once

// The GitHub setup at one moment: the mode and switches from the settings and the secrets from
// the keychain, taken by whatever is about to run git or gh. A plain value that can cross
// threads; its secrets live only as long as it does.

#include <optional>
#include <string>
#include <string_view>

#include "MorvaneCore/Credentials/GitHubCredentialSettings.h"

namespace morvane {

class GitHubCredentialStore;
class SettingsStore;

// The author and committer of a commit the application makes.
struct GitHubCommitIdentity {
    std::string name;
    std::optional<std::string> email;

    friend bool operator==(const GitHubCommitIdentity&, const GitHubCommitIdentity&) = default;
};

struct GitHubCredentialConfig {
    // The author name of managed commits when the user has not set one.
    static constexpr std::string_view defaultCommitName = "Morvane";

    GitHubAuthMode mode = GitHubAuthMode::none;
    // The stored token, read whatever the mode.
    std::optional<std::string> token;
    // The key SSH uses: the user's own in `ssh` mode, the managed one in `managed` mode.
    std::optional<std::string> sshPrivateKey;
    // The user's passphrase, in `ssh` mode only.
    std::optional<std::string> sshPassphrase;
    bool signCommits = false;
    bool ghForceSSH = false;
    bool gitForceSSH = false;
    // The user's SSH client configuration, trimmed.
    std::optional<std::string> sshConfig;
    // The managed commit identity, trimmed.
    std::optional<std::string> commitName;
    std::optional<std::string> commitEmail;

    friend bool operator==(const GitHubCredentialConfig&, const GitHubCredentialConfig&) = default;

    // The snapshot now: the mode first, then only the secrets that mode uses (the token always).
    static GitHubCredentialConfig current(const SettingsStore& settings, const GitHubCredentialStore& store);

    // Whether the snapshot can authenticate at all: the mode's secret is non-empty (not trimmed,
    // so a token of spaces counts).
    bool isActive() const;
    // Whether commits made with it are SSH-signed: always with a managed key, with the user's
    // own key only when asked to.
    bool signsCommits() const;
    // The identity managed commits carry; other modes keep whatever git finds on its own.
    std::optional<GitHubCommitIdentity> commitIdentity() const;
};

} // namespace morvane
