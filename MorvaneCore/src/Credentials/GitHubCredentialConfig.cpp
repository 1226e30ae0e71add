/*
 * Gathers the chosen GitHub mode, its secrets and its options into one snapshot, and answers from
 * that snapshot whether credentials are usable, whether commits get signed and under which
 * identity. current does the reading from both stores; the other methods look only at the fields,
 * so later changes to the stores do not show until current is called again.
 */
#include "MorvaneCore/Credentials/GitHubCredentialConfig.h"

#include "MorvaneCore/Credentials/GitHubCredentialStore.h"
#include "MorvaneCore/Settings/SettingsStore.h"

namespace morvane {

namespace {

bool nonEmpty(const std::optional<std::string>& text) {
    return text && !text->empty();
}

} // namespace

GitHubCredentialConfig GitHubCredentialConfig::current(const SettingsStore& settings,
                                                       const GitHubCredentialStore& store) {
    using Settings = GitHubCredentialSettings;
    GitHubCredentialConfig config;
    config.mode = Settings::authMode(settings);
    // One field serves two accounts: sshPrivateKey holds the user's key in ssh mode and the
    // managed key in managed mode. A passphrase is loaded only for the former.
    if (config.mode == GitHubAuthMode::ssh) {
        config.sshPrivateKey = store.loadSSHPrivateKey();
        config.sshPassphrase = store.loadSSHPassphrase();
    } else if (config.mode == GitHubAuthMode::managed) {
        config.sshPrivateKey = store.loadManagedPrivateKey();
    }
    config.token = store.loadToken();
    config.signCommits = Settings::signCommitsWithSSHKey(settings);
    config.ghForceSSH = Settings::ghForceSSH(settings);
    config.gitForceSSH = Settings::gitForceSSH(settings);
    config.sshConfig = Settings::sshConfig(settings);
    config.commitName = Settings::managedCommitName(settings);
    config.commitEmail = Settings::managedCommitEmail(settings);
    return config;
}

// Only the secret the mode depends on counts: ssh mode with a token but no key is inactive.
bool GitHubCredentialConfig::isActive() const {
    switch (mode) {
    case GitHubAuthMode::none:
        return false;
    case GitHubAuthMode::token:
        return nonEmpty(token);
    case GitHubAuthMode::ssh:
    case GitHubAuthMode::managed:
        return nonEmpty(sshPrivateKey);
    }
    return false;
}

// A true result guarantees a non-empty sshPrivateKey, and commitSigning dereferences the key on
// that promise. The signCommits switch matters in ssh mode only; a managed key signs regardless of
// it.
bool GitHubCredentialConfig::signsCommits() const {
    switch (mode) {
    case GitHubAuthMode::none:
    case GitHubAuthMode::token:
        return false;
    case GitHubAuthMode::ssh:
        return signCommits && nonEmpty(sshPrivateKey);
    case GitHubAuthMode::managed:
        return nonEmpty(sshPrivateKey);
    }
    return false;
}

std::optional<GitHubCommitIdentity> GitHubCredentialConfig::commitIdentity() const {
    if (mode != GitHubAuthMode::managed) return std::nullopt;
    // value_or replaces only an absent name. A missing email stays missing, and commitConfig then
    // passes no user.email.
    return GitHubCommitIdentity{commitName.value_or(std::string(defaultCommitName)), commitEmail};
}

} // namespace morvane
