#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace morvane {

class SettingsStore;

// Which key combination sends a message; the other inserts a new line.
enum class SubmitKeyMode { returnSends, modifierSends };

// Both modes in the order the settings pane lists them.
inline constexpr std::array<SubmitKeyMode, 2> allSubmitKeyModes{SubmitKeyMode::returnSends,
                                                                SubmitKeyMode::modifierSends};

// The settings key that holds the mode's raw value.
inline constexpr std::string_view submitKeySettingKey = "morvane.composer.submitKey";

// "morvane.composer.submitKey": exactly "returnSends" gives `returnSends`, anything else
// (absent and unknown values included) `modifierSends`.
SubmitKeyMode submitKeyModeFromStored(const std::optional<std::string>& raw);
// The same rule over the settings as they are now (a value that is not text reads as absent).
SubmitKeyMode storedSubmitKeyMode(const SettingsStore& settings);
std::string_view rawValue(SubmitKeyMode mode);
// The send buttons' help text and the settings pane's label.
std::string_view submitKeyHelp(SubmitKeyMode mode);
std::string_view submitKeyLabel(SubmitKeyMode mode);

// Whether Return (or keypad Enter) with these modifiers sends in `mode`; when it does not, it
// inserts a new line. Ctrl is the command key of this platform.
bool returnKeySubmits(SubmitKeyMode mode, bool shift, bool control);

} // namespace morvane
