/*
 * Converts a choice to and from its stored string and reads the current one from settings, falling
 * back to onDevice.
 */
#include "MorvaneCore/Intelligence/IntelligenceChoice.h"

#include <string>

#include "MorvaneCore/Settings/SettingsStore.h"

namespace morvane::IntelligenceChoices {

std::string_view rawValue(IntelligenceChoice choice) {
    switch (choice) {
    case IntelligenceChoice::onDevice:
        return "onDevice";
    case IntelligenceChoice::privateCloudCompute:
        return "privateCloudCompute";
    case IntelligenceChoice::energyAware:
        return "energyAware";
    case IntelligenceChoice::off:
        return "off";
    }
    return "onDevice";
}

// Searches by way of rawValue, so the spellings live in one place; the match is exact, including
// case.
std::optional<IntelligenceChoice> fromRawValue(std::string_view raw) {
    for (IntelligenceChoice choice : all)
        if (rawValue(choice) == raw) return choice;
    return std::nullopt;
}

// An unrecognized value is treated like a missing one: a stored "OFF" gives onDevice, not off.
IntelligenceChoice current(const SettingsStore& settings) {
    const std::optional<std::string> stored = settings.stringValue(settingsKey);
    if (!stored) return IntelligenceChoice::onDevice;
    return fromRawValue(*stored).value_or(IntelligenceChoice::onDevice);
}

} // namespace morvane::IntelligenceChoices
