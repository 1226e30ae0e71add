/*
 * Turns a stored number into one of a fixed set of auto-archive delays; numbers outside the set
 * fall back to one day.
 */
#include "MorvaneCore/Settings/AutoArchivePolicy.h"

#include <algorithm>

#include "MorvaneCore/Settings/ContainerServiceSettings.h"

namespace morvane {

std::optional<AutoArchivePolicy> AutoArchivePolicy::fromRawValue(std::int64_t rawValue) {
    const auto* found = std::find(allCases.begin(), allCases.end(), rawValue);
    if (found == allCases.end()) return std::nullopt;
    return AutoArchivePolicy(*found);
}

AutoArchivePolicy AutoArchivePolicy::stored(const SettingsStore& settings) {
    // A missing key is settled here, since readInteger would report it as 0, the same as a stored
    // 0.
    if (!settings.value(settingsKey)) return afterDay;
    return fromRawValue(ContainerServiceSettings::readInteger(settings, settingsKey)).value_or(afterDay);
}

std::optional<double> AutoArchivePolicy::interval() const {
    // The never case has no length, so its raw value is not handed out as one.
    if (case_ == never) return std::nullopt;
    return static_cast<double>(rawValue());
}

} // namespace morvane
