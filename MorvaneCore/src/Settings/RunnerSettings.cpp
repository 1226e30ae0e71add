/*
 * Reads the runner settings from a store and brings the runner count into its allowed range. The
 * count takes its own path through storedWholeNumber, since it accepts several number kinds, while
 * the other settings go through the ContainerServiceSettings readers.
 */
#include "MorvaneCore/Settings/RunnerSettings.h"

#include <algorithm>
#include <cmath>

#include "MorvaneCore/Settings/ContainerServiceSettings.h"

namespace morvane {

std::string_view displayName(RunnerIntelligenceMode mode) {
    switch (mode) {
    case RunnerIntelligenceMode::agent:
        return "Agent (small model)";
    case RunnerIntelligenceMode::mesh:
        return "Your devices (Apple Intelligence)";
    case RunnerIntelligenceMode::heuristic:
        return "Off (heuristics only)";
    }
    // Only a value outside the enumerators gets here.
    return {};
}

namespace RunnerSettings {

namespace {

constexpr std::int64_t clamped(std::int64_t count) {
    // std::clamp needs the lower bound to be no greater than the upper one.
    return std::clamp(count, maxRunnersRange.lowerBound, maxRunnersRange.upperBound);
}

// A whole number held in the store, whatever its spelling: an integer, a double without a
// fraction, or one past the 64-bit range (held as JSON), which only needs its sign to clamp.
std::optional<std::int64_t> storedWholeNumber(const SettingsStore::Value& stored) {
    if (const std::int64_t* i = std::get_if<std::int64_t>(&stored)) return clamped(*i);
    std::optional<double> number;
    if (const double* d = std::get_if<double>(&stored)) number = *d;
    if (const JSONValue* json = std::get_if<JSONValue>(&stored)) number = json->numberValue();
    // 4.0 passes as a whole number, while 4.5, NaN, infinity, text and booleans yield nothing.
    if (!number || !std::isfinite(*number) || std::trunc(*number) != *number) return std::nullopt;
    // The bounds are compared as doubles before the cast, because casting a double beyond the
    // 64-bit range is undefined; 1e30 stops at the upper bound.
    if (*number <= static_cast<double>(maxRunnersRange.lowerBound)) return maxRunnersRange.lowerBound;
    if (*number >= static_cast<double>(maxRunnersRange.upperBound)) return maxRunnersRange.upperBound;
    return static_cast<std::int64_t>(*number);
}

} // namespace

bool serviceEnabled(const SettingsStore& store) {
    return ContainerServiceSettings::readBoolean(store, serviceEnabledKey);
}

std::int64_t maxRunners(const SettingsStore& store) {
    const std::optional<SettingsStore::Value> stored = store.value(maxRunnersKey);
    if (!stored) return defaultMaxRunners;
    // A whole number out of range is clamped, whereas an unusable value gives the default.
    return storedWholeNumber(*stored).value_or(defaultMaxRunners);
}

std::optional<std::string> controlURL(const SettingsStore& store) {
    return ContainerServiceSettings::readString(store, controlURLKey);
}

RunnerIntelligenceMode intelligenceMode(const SettingsStore& store) {
    return ContainerServiceSettings::readChoice(store, intelligenceModeKey, RunnerIntelligenceMode::mesh);
}

} // namespace RunnerSettings

} // namespace morvane
