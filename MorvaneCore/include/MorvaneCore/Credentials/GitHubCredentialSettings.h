#pragma once

// How the user reaches GitHub, as kept in the settings: the authentication mode and the
// switches beside it. The secrets themselves live in `GitHubCredentialStore`. Every getter
// reads the store it is given when called; there are no setters (the settings window writes the
// keys directly), and nothing is cached.

#include <optional>
#include <string>
#include <string_view>

#include "MorvaneCore/Settings/SettingsStore.h"
#include "MorvaneProtocol/EnumStrings.h"

namespace morvane {

// The cases in the order the settings window lists them; the raw value is the case name.
MORVANE_ENUM(GitHubAuthMode, none, token, ssh, managed)

// Exactly one of "none", "token", "ssh", "managed" (letter case included); nothing otherwise.
std::optional<GitHubAuthMode> gitHubAuthModeFromText(std::string_view text);
std::string_view textOf(GitHubAuthMode mode);

class GitHubCredentialSettings {
public:
    GitHubCredentialSettings() = delete;

    static constexpr std::string_view authModeKey = "morvane.github.authMode";
    static constexpr std::string_view signCommitsKey = "morvane.github.signCommitsSSH";
    static constexpr std::string_view ghForceSSHKey = "morvane.github.ghForceSSH";
    static constexpr std::string_view gitForceSSHKey = "morvane.github.gitForceSSH";
    static constexpr std::string_view managedPublicKeyKey = "morvane.github.managedPublicKey";
    static constexpr std::string_view availableInSandboxKey = "morvane.github.availableInSandbox";
    static constexpr std::string_view sshConfigKey = "morvane.github.sshConfig";
    static constexpr std::string_view managedCommitNameKey = "morvane.github.managedCommitName";
    static constexpr std::string_view managedCommitEmailKey = "morvane.github.managedCommitEmail";

    // `none` for a missing value or any text that is not one of the four modes, so a damaged
    // setting turns GitHub access off instead of failing.
    static GitHubAuthMode authMode(const SettingsStore& store);
    // Sign commits and tags with the user's own SSH key; false when unset.
    static bool signCommitsWithSSHKey(const SettingsStore& store);
    // The gh tool uses SSH as its git protocol; false when unset.
    static bool ghForceSSH(const SettingsStore& store);
    // HTTPS GitHub remotes are rewritten to SSH; false when unset.
    static bool gitForceSSH(const SettingsStore& store);
    // The managed key's public line exactly as stored (not trimmed); empty text reads as none.
    static std::optional<std::string> managedPublicKey(const SettingsStore& store);
    // Whether agent sandboxes get the credentials: only when the user said so (a stored true, or a
    // number other than 0); nothing stored keeps them out, since the user is asked first.
    static bool availableInSandbox(const SettingsStore& store);
    // These three are trimmed of white space and line breaks; nothing when nothing is left.
    static std::optional<std::string> sshConfig(const SettingsStore& store);
    static std::optional<std::string> managedCommitName(const SettingsStore& store);
    static std::optional<std::string> managedCommitEmail(const SettingsStore& store);
};

} // namespace morvane
