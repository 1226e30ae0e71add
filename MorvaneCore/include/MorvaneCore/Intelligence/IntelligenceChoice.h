#pragma once

// Where the user wants model work to run. On Linux "onDevice" is the local model server the
// user runs, "privateCloudCompute" names a remote service this build has none of, "energyAware"
// uses the local server on external power, and on battery too while that remote service does
// not answer, and "off" leaves every task to its heuristic.

#include <array>
#include <optional>
#include <string_view>

namespace morvane {

class SettingsStore;

enum class IntelligenceChoice { onDevice, privateCloudCompute, energyAware, off };

namespace IntelligenceChoices {

inline constexpr std::string_view settingsKey = "morvane.intelligenceModel";
inline constexpr std::array<IntelligenceChoice, 4> all = {
    IntelligenceChoice::onDevice, IntelligenceChoice::privateCloudCompute, IntelligenceChoice::energyAware,
    IntelligenceChoice::off};

std::string_view rawValue(IntelligenceChoice choice);
// The case whose raw value is exactly `raw` (letter case counts), or none.
std::optional<IntelligenceChoice> fromRawValue(std::string_view raw);
// The stored choice, read anew on every call: "onDevice" when nothing usable is stored.
IntelligenceChoice current(const SettingsStore& settings);

} // namespace IntelligenceChoices

} // namespace morvane
