/*
 * Gives typed access to the GitHub settings, which are kept under separate keys in a
 * SettingsStore. The getters hold no state and read the store at each call, so a change made by
 * GitCredentialBundle::apply is seen by the next read.
 */
#include "MorvaneCore/Credentials/GitHubCredentialSettings.h"

#include "MorvaneCore/Settings/ContainerServiceSettings.h"

namespace morvane {

namespace rules = ContainerServiceSettings;

std::optional<GitHubAuthMode> gitHubAuthModeFromText(std::string_view text) {
    return enumFromRaw<GitHubAuthMode>(text);
}

// The counterpart of gitHubAuthModeFromText, built on the same raw values.
// GitCredentialBundle::capture sends this text, and apply stores it under authModeKey, so changing
// a raw value affects saved settings and exchanged bundles alike.
std::string_view textOf(GitHubAuthMode mode) {
    return rawValue(mode);
}

// GitHubAuthMode::none is the default handed to readChoice; in that mode isActive is false and no
// credentials are provisioned.
GitHubAuthMode GitHubCredentialSettings::authMode(const SettingsStore& store) {
    return rules::readChoice(store, authModeKey, GitHubAuthMode::none);
}

bool GitHubCredentialSettings::signCommitsWithSSHKey(const SettingsStore& store) {
    return rules::readBoolean(store, signCommitsKey);
}

bool GitHubCredentialSettings::ghForceSSH(const SettingsStore& store) {
    return rules::readBoolean(store, ghForceSSHKey);
}

bool GitHubCredentialSettings::gitForceSSH(const SettingsStore& store) {
    return rules::readBoolean(store, gitForceSSHKey);
}

std::optional<std::string> GitHubCredentialSettings::managedPublicKey(const SettingsStore& store) {
    auto stored = store.stringValue(managedPublicKeyKey);
    // An empty text is reported as absent, so callers need to test for only one kind of missing
    // key.
    if (!stored || stored->empty()) return std::nullopt;
    return stored;
}

bool GitHubCredentialSettings::availableInSandbox(const SettingsStore& store) {
    return rules::readBoolean(store, availableInSandboxKey);
}

std::optional<std::string> GitHubCredentialSettings::sshConfig(const SettingsStore& store) {
    return rules::readString(store, sshConfigKey);
}

std::optional<std::string> GitHubCredentialSettings::managedCommitName(const SettingsStore& store) {
    return rules::readString(store, managedCommitNameKey);
}

std::optional<std::string> GitHubCredentialSettings::managedCommitEmail(const SettingsStore& store) {
    return rules::readString(store, managedCommitEmailKey);
}

} // namespace morvane
