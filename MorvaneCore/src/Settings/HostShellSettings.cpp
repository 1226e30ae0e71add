/*
 * Reads the host shell choice and its capture mode, with fixed answers for missing or unknown
 * values.
 */
#include "MorvaneCore/Settings/HostShellSettings.h"

#include <array>

#include "MorvaneCore/Settings/ContainerServiceSettings.h"

namespace morvane::HostShellSettings {

bool tolmEnabled(const SettingsStore& store) {
    // The legacy flag overrides the stored shell, so both conditions must hold.
    return store.stringValue(shellKey) == "tolm" && !legacyShell(store);
}

bool legacyShell(const SettingsStore& store) {
    return ContainerServiceSettings::readBoolean(store, legacyShellKey);
}

// Matching is exact, so "tap" is kept, while "TAP" or a missing key gives "meta".
std::string shellCapture(const SettingsStore& store) {
    static constexpr std::array<std::string_view, 3> modes{"off", "meta", "tap"};
    const std::optional<std::string> stored = store.stringValue(shellCaptureKey);
    for (std::string_view mode : modes)
        if (stored == mode) return std::string(mode);
    return "meta";
}

} // namespace morvane::HostShellSettings
