/*
 * Carries the GitHub credentials and their settings from one settings and credential store pair to
 * another as JSON. The giving side calls capture and then encoded; the taking side calls decode
 * and then apply. Plain settings go through SettingsStore and secrets through
 * GitHubCredentialStore, so apply needs both. An optional value the bundle lacks is deleted at the
 * receiver rather than left alone, which keeps old values there from mixing with the new ones.
 */
#include "MorvaneCore/Credentials/GitCredentialBundle.h"

#include <string_view>

#include "MorvaneCore/Credentials/GitHubCredentialConfig.h"
#include "MorvaneCore/Credentials/GitHubCredentialSettings.h"
#include "MorvaneCore/Credentials/GitHubCredentialStore.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Settings/SettingsStore.h"
#include "MorvaneProtocol/JSONCoding.h"
#include "MorvaneProtocol/Text.h"

namespace morvane {

namespace {

using BundleSettings = GitHubCredentialSettings;

// Left out when blank; what passes goes in untrimmed.
std::optional<std::string> unlessBlank(std::optional<std::string> secret) {
    if (!secret || text::trimmed(*secret).empty()) return std::nullopt;
    return secret;
}

// Looser than unlessBlank: a text of one space counts as present here, and only an absent or empty
// one does not. setOrRemove would therefore store " " but remove the key for "".
bool present(const std::optional<std::string>& text) {
    return text && !text->empty();
}

// A failed write only leaves that one setting as it was; the key is named, never the value.
template <class Write> void writeSetting(std::string_view key, Write&& write) {
    try {
        write();
    } catch (...) {
        logDroppedError(LogCategory::gitcred,
                        "Could not apply the received GitHub setting " + std::string(key));
    }
}

// Both the set and the remove run inside writeSetting, so a throw from either is logged and apply
// goes on to its next setting.
void setOrRemove(SettingsStore& settings, std::string_view key, const std::optional<std::string>& value) {
    writeSetting(key, [&] {
        if (present(value))
            settings.set(key, *value);
        else
            settings.remove(key);
    });
}

template <class Save, class Delete>
void saveOrDelete(const std::optional<std::string>& secret, Save&& save, Delete&& remove) {
    if (present(secret))
        save(*secret);
    else
        remove();
}

} // namespace

std::optional<GitCredentialBundle> GitCredentialBundle::capture(const SettingsStore& settings,
                                                                const GitHubCredentialStore& store) {
    const GitHubCredentialConfig config = GitHubCredentialConfig::current(settings, store);
    // Mode none, or a mode whose token or key is missing, gives no bundle at all. Nothing is then
    // there to apply, so an unconfigured sender cannot wipe a receiver's credentials.
    if (!config.isActive()) return std::nullopt;

    GitCredentialBundle bundle;
    bundle.authMode = std::string(textOf(config.mode));
    // The token is taken in the SSH modes too, because gh uses it for its API calls while git goes
    // over SSH.
    bundle.token = unlessBlank(config.token);
    // GitHubCredentialConfig holds either mode's key in sshPrivateKey, so the mode decides which
    // bundle field it belongs to. Mixing them up would make apply save the key under the wrong
    // account.
    if (config.mode == GitHubAuthMode::managed) {
        bundle.managedPrivateKey = unlessBlank(config.sshPrivateKey);
    } else if (config.mode == GitHubAuthMode::ssh) {
        bundle.sshPrivateKey = unlessBlank(config.sshPrivateKey);
        bundle.sshPassphrase = unlessBlank(config.sshPassphrase);
    }
    // Read straight from the settings, in every active mode, since GitHubCredentialConfig::current
    // does not fill in a public key.
    bundle.managedPublicKey = BundleSettings::managedPublicKey(settings);
    bundle.signCommits = BundleSettings::signCommitsWithSSHKey(settings);
    bundle.ghForceSSH = BundleSettings::ghForceSSH(settings);
    bundle.gitForceSSH = BundleSettings::gitForceSSH(settings);
    bundle.availableInSandbox = BundleSettings::availableInSandbox(settings);
    bundle.sshConfig = BundleSettings::sshConfig(settings);
    bundle.commitName = BundleSettings::managedCommitName(settings);
    bundle.commitEmail = BundleSettings::managedCommitEmail(settings);
    return bundle;
}

// Replaces the receiver's setup step by step, not as one transaction: a setting that fails to
// write keeps its old value while the later ones still change.
void GitCredentialBundle::apply(SettingsStore& settings, const GitHubCredentialStore& store) const {
    writeSetting(BundleSettings::authModeKey, [&] { settings.set(BundleSettings::authModeKey, authMode); });
    writeSetting(BundleSettings::signCommitsKey,
                 [&] { settings.set(BundleSettings::signCommitsKey, signCommits); });
    writeSetting(BundleSettings::ghForceSSHKey,
                 [&] { settings.set(BundleSettings::ghForceSSHKey, ghForceSSH); });
    writeSetting(BundleSettings::gitForceSSHKey,
                 [&] { settings.set(BundleSettings::gitForceSSHKey, gitForceSSH); });
    writeSetting(BundleSettings::availableInSandboxKey,
                 [&] { settings.set(BundleSettings::availableInSandboxKey, availableInSandbox); });

    setOrRemove(settings, BundleSettings::sshConfigKey, sshConfig);
    setOrRemove(settings, BundleSettings::managedCommitNameKey, commitName);
    setOrRemove(settings, BundleSettings::managedCommitEmailKey, commitEmail);
    setOrRemove(settings, BundleSettings::managedPublicKeyKey, managedPublicKey);

    saveOrDelete(
        token, [&](const std::string& s) { store.saveToken(s); }, [&] { store.deleteToken(); });
    // capture fills at most one of the two private keys, so applying its bundle also clears the
    // other mode's key. A bundle captured in managed mode, for example, deletes the stored
    // sshPrivateKey and sshPassphrase and saves only managedPrivateKey; one captured in token mode
    // deletes all three.
    saveOrDelete(
        sshPrivateKey, [&](const std::string& s) { store.saveSSHPrivateKey(s); },
        [&] { store.deleteSSHPrivateKey(); });
    saveOrDelete(
        sshPassphrase, [&](const std::string& s) { store.saveSSHPassphrase(s); },
        [&] { store.deleteSSHPassphrase(); });
    saveOrDelete(
        managedPrivateKey, [&](const std::string& s) { store.saveManagedPrivateKey(s); },
        [&] { store.deleteManagedPrivateKey(); });
}

std::vector<std::uint8_t> GitCredentialBundle::encoded() const {
    const std::string text = toJSONText(*this);
    return {text.begin(), text.end()};
}

GitCredentialBundle GitCredentialBundle::decode(const std::vector<std::uint8_t>& bytes) {
    // The view borrows the bytes without copying them, so the vector has to stay unchanged until
    // parsing returns.
    return fromJSONText<GitCredentialBundle>(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

} // namespace morvane
