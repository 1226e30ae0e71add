#pragma once

// The settings of the user's cloud runners: whether they take part in mesh dispatch, how many
// may run, where their control service is, and where a runner gets model help. Every getter
// reads the store anew.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "MorvaneCore/Settings/SettingsStore.h"
#include "MorvaneProtocol/EnumStrings.h"

namespace morvane {

// Where a cloud runner gets model help: a small model of its own, the user's devices, or no
// model at all.
MORVANE_ENUM(RunnerIntelligenceMode, agent, mesh, heuristic)

// "Agent (small model)", "Your devices (Apple Intelligence)", "Off (heuristics only)".
std::string_view displayName(RunnerIntelligenceMode mode);

namespace RunnerSettings {

inline constexpr std::string_view serviceEnabledKey = "morvane.runner.serviceEnabled";
inline constexpr std::string_view maxRunnersKey = "morvane.runner.maxRunners";
inline constexpr std::string_view controlURLKey = "morvane.runner.controlURL";
inline constexpr std::string_view intelligenceModeKey = "morvane.runner.intelligenceMode";

inline constexpr std::int64_t defaultMaxRunners = 4;

// The closed range the number of runners is held in.
struct RunnerCountRange {
    std::int64_t lowerBound;
    std::int64_t upperBound;

    constexpr bool contains(std::int64_t count) const { return count >= lowerBound && count <= upperBound; }
};
inline constexpr RunnerCountRange maxRunnersRange{1, 16};

// The runners take part in mesh dispatch.
bool serviceEnabled(const SettingsStore& store);
// The most cloud runners: a stored whole number held in `maxRunnersRange`; nothing stored, or
// anything but a whole number (text, a Boolean, a fraction), gives `defaultMaxRunners`.
std::int64_t maxRunners(const SettingsStore& store);
// The runner pool's control service, when the user overrides it: the stored text trimmed,
// none when blank.
std::optional<std::string> controlURL(const SettingsStore& store);
// "agent" and "heuristic" give their cases; anything else, nothing stored included, `mesh`.
RunnerIntelligenceMode intelligenceMode(const SettingsStore& store);

} // namespace RunnerSettings

} // namespace morvane
