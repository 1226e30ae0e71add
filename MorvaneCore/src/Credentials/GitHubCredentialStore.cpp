/*
 * Keeps four GitHub secrets as keychain items, one account name for each. The public load, save
 * and delete methods only choose the account; readString, write and remove do the work and share
 * the one keychain pointer. That pointer may be null, in which case loads find nothing and saves
 * and deletes do nothing.
 */
#include "MorvaneCore/Credentials/GitHubCredentialStore.h"

#include <cstdint>
#include <vector>

#include "MorvaneCore/Credentials/Keychain.h"
#include "MorvaneProtocol/Text.h"

namespace morvane {

namespace {

KeychainQuery itemFor(std::string_view account) {
    KeychainQuery query;
    query.account = std::string(account);
    return query;
}

// The last return catches every account not compared above, so a new account needs its own line
// here or it will be labelled as the managed key.
std::string labelFor(std::string_view account) {
    if (account == GitHubCredentialStore::tokenAccount) return "Morvane GitHub token";
    if (account == GitHubCredentialStore::sshPrivateKeyAccount) return "Morvane GitHub SSH key";
    if (account == GitHubCredentialStore::sshPassphraseAccount) return "Morvane GitHub SSH key passphrase";
    return "Morvane managed GitHub SSH key";
}

} // namespace

GitHubCredentialStore::GitHubCredentialStore(std::shared_ptr<Keychain> keychain)
    : keychain_(std::move(keychain)) {}

GitHubCredentialStore::~GitHubCredentialStore() = default;

// No keychain, no item and undecodable bytes all come back as nullopt, so a caller cannot tell
// them apart. The bytes C3 28, for example, are not valid UTF-8 and read as if nothing were
// stored.
std::optional<std::string> GitHubCredentialStore::readString(std::string_view account) const {
    if (!keychain_) return std::nullopt;
    const auto bytes = keychain_->copy(itemFor(account));
    if (!bytes) return std::nullopt;
    std::string text(bytes->begin(), bytes->end());
    if (!text::isValidUTF8(text)) return std::nullopt;
    return text;
}

// Stores the text byte for byte, with any trailing line feed. It is const because the change
// happens in the keychain and not in this object, which lets GitCredentialBundle::apply work with
// a const store.
void GitHubCredentialStore::write(std::string_view account, const std::string& text) const {
    if (!keychain_) return;
    // The status is deliberately not looked at: a failed save leaves the previous item, and the
    // keychain has logged the failure already.
    keychain_->set(itemFor(account).withData(std::vector<std::uint8_t>(text.begin(), text.end())),
                   labelFor(account));
}

void GitHubCredentialStore::remove(std::string_view account) const {
    if (!keychain_) return;
    keychain_->remove(itemFor(account));
}

std::optional<std::string> GitHubCredentialStore::loadToken() const {
    return readString(tokenAccount);
}
void GitHubCredentialStore::saveToken(const std::string& token) const {
    write(tokenAccount, token);
}
void GitHubCredentialStore::deleteToken() const {
    remove(tokenAccount);
}

std::optional<std::string> GitHubCredentialStore::loadSSHPrivateKey() const {
    return readString(sshPrivateKeyAccount);
}
void GitHubCredentialStore::saveSSHPrivateKey(const std::string& key) const {
    write(sshPrivateKeyAccount, key);
}
void GitHubCredentialStore::deleteSSHPrivateKey() const {
    remove(sshPrivateKeyAccount);
}

std::optional<std::string> GitHubCredentialStore::loadSSHPassphrase() const {
    return readString(sshPassphraseAccount);
}
void GitHubCredentialStore::saveSSHPassphrase(const std::string& passphrase) const {
    write(sshPassphraseAccount, passphrase);
}
void GitHubCredentialStore::deleteSSHPassphrase() const {
    remove(sshPassphraseAccount);
}

// The managed key has an account of its own, apart from the user's SSH key, so saving one never
// overwrites the other.
std::optional<std::string> GitHubCredentialStore::loadManagedPrivateKey() const {
    return readString(managedPrivateKeyAccount);
}
void GitHubCredentialStore::saveManagedPrivateKey(const std::string& key) const {
    write(managedPrivateKeyAccount, key);
}
void GitHubCredentialStore::deleteManagedPrivateKey() const {
    remove(managedPrivateKeyAccount);
}

} // namespace morvane
