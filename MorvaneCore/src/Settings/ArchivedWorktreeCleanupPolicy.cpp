/*
 * Turns a stored number into one of a fixed set of cleanup delays, with one day as the fallback.
 */
#include "MorvaneCore/Settings/ArchivedWorktreeCleanupPolicy.h"

#include <algorithm>

#include "MorvaneCore/Settings/ContainerServiceSettings.h"

namespace morvane {

std::optional<ArchivedWorktreeCleanupPolicy>
ArchivedWorktreeCleanupPolicy::fromRawValue(std::int64_t rawValue) {
    const auto* found = std::find(allCases.begin(), allCases.end(), rawValue);
    if (found == allCases.end()) return std::nullopt;
    return ArchivedWorktreeCleanupPolicy(*found);
}

ArchivedWorktreeCleanupPolicy ArchivedWorktreeCleanupPolicy::stored(const SettingsStore& settings) {
    // Tested first because readInteger returns 0 for a missing key, and that 0 must not be looked
    // up as a stored choice.
    if (!settings.value(settingsKey)) return afterDay;
    return fromRawValue(ContainerServiceSettings::readInteger(settings, settingsKey)).value_or(afterDay);
}

// Empty means no delay ever runs out, so callers must handle that case apart.
std::optional<double> ArchivedWorktreeCleanupPolicy::interval() const {
    if (case_ == never) return std::nullopt;
    return static_cast<double>(rawValue());
}

} // namespace morvane
