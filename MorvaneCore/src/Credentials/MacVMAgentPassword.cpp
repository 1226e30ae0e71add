#include "MorvaneCore/Credentials/MacVMAgentPassword.h"

#include <vector>

#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Settings/MacVMSettings.h"
#include "MorvaneProtocol/Text.h"

namespace morvane::MacVMAgentPassword {

namespace {
constexpr std::string_view itemLabel = "Morvane guest account password";
} // namespace

KeychainQuery identity() {
    return {std::string(service), std::string(account), std::nullopt};
}

std::optional<std::string> read(Keychain& keychain) {
    const std::optional<std::vector<std::uint8_t>> bytes = keychain.copy(identity());
    if (!bytes) return std::nullopt;
    std::string password =
        text::trimmed(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (password.empty()) return std::nullopt;
    return password;
}

KeychainStatus write(Keychain& keychain, std::string_view password) {
    const std::string trimmed = text::trimmed(password);
    if (trimmed.empty()) return keychain.remove(identity());
    return keychain.set(identity().withData(std::vector<std::uint8_t>(trimmed.begin(), trimmed.end())),
                        std::string(itemLabel));
}

void moveFromSettings(SettingsStore& settings, Keychain& keychain) {
    const std::optional<SettingsStore::Value> stored = settings.value(MacVMSettings::agentPasswordKey);
    if (!stored) return;
    const std::string* storedText = std::get_if<std::string>(&*stored);
    const std::string password = storedText ? text::trimmed(*storedText) : std::string();
    if (!password.empty() && !read(keychain)) {
        if (const KeychainStatus status = write(keychain, password); status != keychainSuccess) {
            logError(LogCategory::keychain, "The guest account password stays in the settings until the "
                                            "keychain takes it (status " +
                                                std::to_string(status) + ")");
            return;
        }
    }
    settings.remove(MacVMSettings::agentPasswordKey);
}

} // namespace morvane::MacVMAgentPassword
