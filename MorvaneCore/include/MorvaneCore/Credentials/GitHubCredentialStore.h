#pragma once

// The GitHub secrets in the application's keychain: four items named only by their account
// (no service), each holding its secret as UTF-8 text exactly as it was given (never trimmed).
// Loads give nothing when the item is missing, unreadable or not UTF-8; saves and deletes
// report nothing, and a failed save leaves the previous item in place. The store keeps no copy
// of any secret and may be used from any thread.
//
// The operations are virtual so that readers (the container registry's credentials) can be
// tested against a store of their own making.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace morvane {

class Keychain;

class GitHubCredentialStore {
public:
    static constexpr std::string_view tokenAccount = "com.morvane.github.token";
    static constexpr std::string_view sshPrivateKeyAccount = "com.morvane.github.sshPrivateKey";
    static constexpr std::string_view sshPassphraseAccount = "com.morvane.github.sshPassphrase";
    static constexpr std::string_view managedPrivateKeyAccount = "com.morvane.github.managedSSHPrivateKey";

    // The application passes its `KeychainOwnedAccess`. Null: nothing is ever stored, every
    // load gives nothing and saves are dropped.
    explicit GitHubCredentialStore(std::shared_ptr<Keychain> keychain);
    virtual ~GitHubCredentialStore();

    // The personal access token.
    virtual std::optional<std::string> loadToken() const;
    virtual void saveToken(const std::string& token) const;
    virtual void deleteToken() const;

    // The user's own SSH private key, OpenSSH text as pasted.
    virtual std::optional<std::string> loadSSHPrivateKey() const;
    virtual void saveSSHPrivateKey(const std::string& key) const;
    virtual void deleteSSHPrivateKey() const;

    // The passphrase of the user's key.
    virtual std::optional<std::string> loadSSHPassphrase() const;
    virtual void saveSSHPassphrase(const std::string& passphrase) const;
    virtual void deleteSSHPassphrase() const;

    // The private half of the key the application generated and manages.
    virtual std::optional<std::string> loadManagedPrivateKey() const;
    virtual void saveManagedPrivateKey(const std::string& key) const;
    virtual void deleteManagedPrivateKey() const;

private:
    std::optional<std::string> readString(std::string_view account) const;
    void write(std::string_view account, const std::string& text) const;
    void remove(std::string_view account) const;

    std::shared_ptr<Keychain> keychain_;
};

// A store over no keychain: no secret, ever. For callers that run without GitHub access.
class NoGitHubCredentialStore final : public GitHubCredentialStore {
public:
    NoGitHubCredentialStore() : GitHubCredentialStore(nullptr) {}
};

} // namespace morvane
