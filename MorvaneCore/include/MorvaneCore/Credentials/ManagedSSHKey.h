#pragma once

// The SSH key the application owns in the `managed` GitHub mode: an Ed25519 pair made here with
// libcrypto, the private half kept in the keychain as unencrypted OpenSSH private-key text (the
// form ssh and ssh-keygen read, written 0600 wherever it is handed on), the public half in
// "morvane.github.managedPublicKey" as one OpenSSH public-key line ending in the comment
// "morvane-managed". The user adds that line to their GitHub account; commits made with the
// managed key carry `ManagedGitIdentity` unless the user set an identity of their own.
//
// Stateless: every call reads the settings and keychain it is given. `generate` is synchronous
// and quick (no outside program, nothing written to disk).

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace morvane {

class GitHubCredentialStore;
class SettingsStore;

class ManagedSSHKeyError : public std::runtime_error {
public:
    enum class Kind {
        // The key could not be made or written out in the OpenSSH form; carries why, trimmed.
        keygenFailed,
        // The keychain did not keep the new private half, so nothing was changed.
        storeFailed,
    };

    ManagedSSHKeyError(Kind kind, std::string output);

    Kind kind() const { return kind_; }
    const std::string& output() const { return output_; }
    // keygenFailed: "ssh-keygen failed." without output, else "ssh-keygen failed: " and the output.
    std::string errorDescription() const { return what(); }

private:
    Kind kind_;
    std::string output_;
};

class ManagedSSHKey {
public:
    ManagedSSHKey() = delete;

    static constexpr std::string_view comment = "morvane-managed";

    // Makes a new pair and stores it, replacing any managed key stored before, and gives the
    // public-key line (no trailing line break). The keychain is written before the setting, so
    // a reader that sees the new public half finds the new private half too. On any failure the
    // previous key (or none) stays in place. The authentication mode is not changed.
    static std::string generate(SettingsStore& settings, const GitHubCredentialStore& store);

    // Removes both halves.
    static void remove(SettingsStore& settings, const GitHubCredentialStore& store);

    // The stored public-key line; empty text reads as none.
    static std::optional<std::string> publicKey(const SettingsStore& settings);
    // Both halves are there: the public line and a non-empty private half.
    static bool exists(const SettingsStore& settings, const GitHubCredentialStore& store);
};

// The author of managed commits when the user has not named one.
class ManagedGitIdentity {
public:
    ManagedGitIdentity() = delete;

    static constexpr std::string_view name = "Morvane";
    static constexpr std::string_view email = "agent@morvane.app";
    // "Morvane <agent@morvane.app>", as git prints an author.
    static std::string authorLine();
};

} // namespace morvane
