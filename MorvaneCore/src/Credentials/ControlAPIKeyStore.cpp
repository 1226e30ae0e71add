#include "MorvaneCore/Credentials/ControlAPIKeyStore.h"

#include <vector>

#include "MorvaneCore/Platform/Log.h"
#include "MorvaneProtocol/Text.h"

namespace morvane {

ControlKeyBacking::ControlKeyBacking(std::shared_ptr<Keychain> keychain, std::string_view service,
                                     std::string_view account)
    : keychain_(std::move(keychain)), identity_{std::string(service), std::string(account), std::nullopt} {}

// The text as stored: saves trim it already, and a key written by any other means is handed on
// unchanged unless it is blank.
std::optional<std::string> ControlKeyBacking::load() const {
    if (!keychain_) return std::nullopt;
    const std::optional<std::vector<std::uint8_t>> data = keychain_->copy(identity_);
    if (!data) return std::nullopt;
    std::string key(data->begin(), data->end());
    if (!text::isValidUTF8(key) || text::trimmed(key).empty()) return std::nullopt;
    return key;
}

bool ControlKeyBacking::hasKey() const {
    return load().has_value();
}

bool ControlKeyBacking::save(std::string_view key) {
    const std::string trimmed = text::trimmed(key);
    if (trimmed.empty()) return clear();
    if (!keychain_) return false;
    const KeychainStatus status = keychain_->set(
        identity_.withData(std::vector<std::uint8_t>(trimmed.begin(), trimmed.end())), *identity_.service);
    if (status != keychainSuccess)
        logError(LogCategory::keychain,
                 "Could not store the " + *identity_.service + " (status " + std::to_string(status) + ")");
    return status == keychainSuccess;
}

// A removal the keychain refused leaves the key in place, so it is reported as a failure: the
// caller (the settings window, or a deletion that came from another device) would otherwise
// believe the key gone while agents still receive it.
bool ControlKeyBacking::clear() {
    if (!keychain_) return true;
    return keychain_->remove(identity_) == keychainSuccess;
}

} // namespace morvane
