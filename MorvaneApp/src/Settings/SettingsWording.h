#pragma once

// The settings window's texts that depend on state. Free of Qt.

#include <string>

#include "Power/PowerHelperState.h"

namespace morvane {

inline constexpr std::string_view smartSleepTitle = "Smart Sleep";

// "Power helper: " and the helper's registration state in words.
std::string powerHelperStateText(const PowerHelperState& state);

} // namespace morvane
