#include "Updates/UpdateSettings.h"

#include <cstdlib>

#include "MorvaneCore/Settings/SettingsStore.h"

namespace morvane::UpdateSettings {

namespace {

std::string trimmedText(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

} // namespace

std::string feedURL(const SettingsStore& settings) {
    if (const char* fromEnvironment = std::getenv(std::string(feedURLVariable).c_str())) {
        std::string value = trimmedText(fromEnvironment);
        if (!value.empty()) return value;
    }
    if (const std::optional<std::string> stored = settings.stringValue(feedURLKey))
        return trimmedText(*stored);
    return {};
}

std::string publicKey(const SettingsStore& settings) {
    if (const std::optional<std::string> stored = settings.stringValue(publicKeyKey)) {
        std::string value = trimmedText(*stored);
        if (!value.empty()) return value;
    }
    return std::string(pinnedPublicKey);
}

bool allowsLoopbackHTTP(const SettingsStore& settings) {
    return settings.boolValue(allowLoopbackHTTPKey).value_or(false);
}

std::optional<bool> automaticChecks(const SettingsStore& settings) {
    return settings.boolValue(automaticChecksKey);
}

} // namespace morvane::UpdateSettings
