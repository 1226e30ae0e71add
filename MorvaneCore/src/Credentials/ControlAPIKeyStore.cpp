#include "MorvaneCore/Credentials/ControlAPIKeyStore.h"

#include <vector>

#include "MorvaneCore/Platform/Log.h"
#include "MorvaneProtocol/Text.h"

namespace morvane {

// The one keychain routine behind both stores; each store binds it to its own item.
class ControlKeyBacking {
public:
    ControlKeyBacking(std::shared_ptr<Keychain> keychain, std::string_view service, std::string_view account)
        : keychain_(std::move(keychain)),
          identity_{std::string(service), std::string(account), std::nullopt} {}

    // The text as stored: saves trim it already, and a key written by any other means is handed
    // on unchanged unless it is blank.
    std::optional<std::string> load() const {
        if (!keychain_) return std::nullopt;
        const std::optional<std::vector<std::uint8_t>> data = keychain_->copy(identity_);
        if (!data) return std::nullopt;
        std::string key(data->begin(), data->end());
        if (!text::isValidUTF8(key) || text::trimmed(key).empty()) return std::nullopt;
        return key;
    }

    bool save(std::string_view key) {
        const std::string trimmed = text::trimmed(key);
        if (trimmed.empty()) return clear();
        if (!keychain_) return false;
        const KeychainStatus status =
            keychain_->set(identity_.withData(std::vector<std::uint8_t>(trimmed.begin(), trimmed.end())),
                           *identity_.service);
        if (status != keychainSuccess)
            logError(LogCategory::keychain, "Could not store the " + *identity_.service + " (status " +
                                                std::to_string(status) + ")");
        return status == keychainSuccess;
    }

    // A removal the keychain refused leaves the key in place, so it is reported as a failure:
    // the caller (the settings window, or a deletion that came from another device) would
    // otherwise believe the key gone while agents still receive it.
    bool clear() {
        if (!keychain_) return true;
        return keychain_->remove(identity_) == keychainSuccess;
    }

private:
    std::shared_ptr<Keychain> keychain_;
    KeychainQuery identity_;
};

ControlAPIKeyStore::ControlAPIKeyStore(std::shared_ptr<Keychain> keychain)
    : backing_(std::make_shared<ControlKeyBacking>(std::move(keychain), service, account)) {}

std::optional<std::string> ControlAPIKeyStore::load() const {
    return backing_->load();
}
bool ControlAPIKeyStore::hasKey() const {
    return load().has_value();
}
bool ControlAPIKeyStore::save(std::string_view key) {
    return backing_->save(key);
}
bool ControlAPIKeyStore::clear() {
    return backing_->clear();
}

CodexControlAPIKeyStore::CodexControlAPIKeyStore(std::shared_ptr<Keychain> keychain)
    : backing_(std::make_shared<ControlKeyBacking>(std::move(keychain), service, account)) {}

std::optional<std::string> CodexControlAPIKeyStore::load() const {
    return backing_->load();
}
bool CodexControlAPIKeyStore::hasKey() const {
    return load().has_value();
}
bool CodexControlAPIKeyStore::save(std::string_view key) {
    return backing_->save(key);
}
bool CodexControlAPIKeyStore::clear() {
    return backing_->clear();
}

} // namespace morvane
