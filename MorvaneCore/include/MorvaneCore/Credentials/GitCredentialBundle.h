#pragma once

// The whole GitHub setup in portable form, for the user's cloud runners: the mode, the switches,
// the texts and the secrets as one JSON document. The credential exchange captures one on this
// computer, seals its bytes for the receiving device (the bundle counts as a secret as a whole)
// and applies one that has landed on a runner. Applying makes the receiver's setup a mirror of
// the sender's: a local secret the bundle does not carry is deleted.
//
// Synchronous and stateless; any thread. Capture and apply never throw.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "MorvaneProtocol/CodingVocabulary.h"

namespace morvane {

class GitHubCredentialStore;
class SettingsStore;

struct GitCredentialBundle {
    // The text value of the sender's `GitHubAuthMode`; one the receiver does not know reads
    // back there as "none".
    std::string authMode;
    std::optional<std::string> token;
    // The user's own key and its passphrase, in "ssh" mode only.
    std::optional<std::string> sshPrivateKey;
    std::optional<std::string> sshPassphrase;
    // The managed key's private half, in "managed" mode only; its public line in any mode.
    std::optional<std::string> managedPrivateKey;
    std::optional<std::string> managedPublicKey;
    bool signCommits = false;
    bool ghForceSSH = false;
    bool gitForceSSH = false;
    bool availableInSandbox = true;
    std::optional<std::string> sshConfig;
    std::optional<std::string> commitName;
    std::optional<std::string> commitEmail;

    friend bool operator==(const GitCredentialBundle&, const GitCredentialBundle&) = default;

    // The local setup; nothing when it cannot authenticate. Blank secrets are left out.
    static std::optional<GitCredentialBundle> capture(const SettingsStore& settings,
                                                      const GitHubCredentialStore& store);
    // Writes the bundle into the local settings and keychain: present, non-empty texts are
    // stored, absent or empty ones removed. A setting that cannot be written is logged and the
    // rest still applied.
    void apply(SettingsStore& settings, const GitHubCredentialStore& store) const;

    // Compact JSON; optional texts left out when absent.
    std::vector<std::uint8_t> encoded() const;
    // Needs "authMode" and the four Booleans; optional texts may be missing or null, other keys
    // are ignored. Throws the JSON coder's errors.
    static GitCredentialBundle decode(const std::vector<std::uint8_t>& bytes);
};
BOOST_DESCRIBE_STRUCT(GitCredentialBundle, (),
                      (authMode, token, sshPrivateKey, sshPassphrase, managedPrivateKey, managedPublicKey,
                       signCommits, ghForceSSH, gitForceSSH, availableInSandbox, sshConfig, commitName,
                       commitEmail))

} // namespace morvane
