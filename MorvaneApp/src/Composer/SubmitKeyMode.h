#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace morvane {

// Which key combination sends a message; the other inserts a new line.
enum class SubmitKeyMode { returnSends, modifierSends };

// "morvane.composer.submitKey": exactly "returnSends" gives `returnSends`, anything else
// (absent and unknown values included) `modifierSends`.
SubmitKeyMode submitKeyModeFromStored(const std::optional<std::string>& raw);
std::string_view rawValue(SubmitKeyMode mode);
// The send buttons' help text and the settings pane's label.
std::string_view submitKeyHelp(SubmitKeyMode mode);
std::string_view submitKeyLabel(SubmitKeyMode mode);

} // namespace morvane
