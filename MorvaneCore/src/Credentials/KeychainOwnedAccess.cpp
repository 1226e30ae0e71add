#include "MorvaneCore/Credentials/KeychainOwnedAccess.h"

#include <utility>

#include "MorvaneCore/Credentials/FileKeychain.h"
#include "MorvaneCore/Credentials/SecretServiceKeychain.h"
#include "MorvaneCore/Platform/Log.h"

namespace morvane {

namespace {

// The Secret Service shows the label; the item is named by its service (or account).
std::string labelForQuery(const KeychainQuery& query) {
    if (query.service && !query.service->empty()) return *query.service;
    return query.account.value_or("");
}

} // namespace

KeychainOwnedAccess::KeychainOwnedAccess(std::shared_ptr<Keychain> secretService,
                                         std::shared_ptr<FileKeychain> fileStore)
    : secretService_(std::move(secretService)), fileStore_(std::move(fileStore)) {}

std::shared_ptr<KeychainOwnedAccess>
KeychainOwnedAccess::chooseAtStartup(std::filesystem::path fileStoreFolder) {
    std::shared_ptr<Keychain> secretService;
    if (SecretServiceKeychain::probe()) secretService = SecretServiceKeychain::create();
    auto access = std::make_shared<KeychainOwnedAccess>(
        std::move(secretService), std::make_shared<FileKeychain>(std::move(fileStoreFolder)));
    // Made once per process, so the choice and the warning appear once, not at every write.
    const std::string folder = access->fileStore_->folder().string();
    if (access->store() == Store::secretService) {
        logNotice(LogCategory::keychain, "Secrets are kept in the Secret Service");
    } else {
        logNotice(LogCategory::keychain, "Secrets are kept in the file store at " + folder);
        logNotice(LogCategory::keychain, "The file store is not encrypted: whoever can read " + folder +
                                             " as this user can read the secrets in it");
    }
    return access;
}

KeychainRead KeychainOwnedAccess::read(const KeychainQuery& query) {
    if (!secretService_) return fileStore_->read(query);
    KeychainRead fromService = secretService_->read(query);
    if (fromService.outcome == KeychainRead::Outcome::found) return fromService;
    KeychainRead fromFile = fileStore_->read(query);
    if (fromFile.outcome != KeychainRead::Outcome::found) {
        if (fromService.outcome == KeychainRead::Outcome::unreadable) return fromService;
        return fromFile;
    }
    // Left by a run without a Secret Service: moved over, and the plain-text copy goes only once
    // the Secret Service holds it, so a failed add loses nothing and is tried again next time.
    if (secretService_->set(query.withData(fromFile.data), labelForQuery(query)) == keychainSuccess)
        fileStore_->remove(query);
    return fromFile;
}

KeychainStatus KeychainOwnedAccess::set(const KeychainQuery& query, const std::string& label) {
    if (!query.valueData) return keychainParamError;
    if (!secretService_) return fileStore_->set(query, label);
    const KeychainStatus status = secretService_->set(query, label);
    // An older copy left in the file store would come back as the current secret in a later
    // run without the Secret Service, and it is a secret lying in plain text besides.
    if (status == keychainSuccess) fileStore_->remove(query);
    return status;
}

KeychainStatus KeychainOwnedAccess::remove(const KeychainQuery& query) {
    const KeychainStatus fromSecretService = secretService_ ? secretService_->remove(query) : keychainSuccess;
    const KeychainStatus fromFile = fileStore_->remove(query);
    return fromSecretService != keychainSuccess ? fromSecretService : fromFile;
}

KeychainOwnedAccess::Store KeychainOwnedAccess::store() const {
    return secretService_ ? Store::secretService : Store::file;
}

const std::filesystem::path& KeychainOwnedAccess::fileStoreFolder() const {
    return fileStore_->folder();
}

std::string KeychainOwnedAccess::description() const {
    if (store() == Store::secretService) return "Secrets: Secret Service";
    return "Secrets: file at " + fileStore_->folder().string() + " (not encrypted)";
}

} // namespace morvane
