#pragma once

// What the manage-layouts sheet shows of a saved layout and which names its save bar accepts.

#include <string>
#include <string_view>

#include "MorvaneAppRules/PanelLayout.h"

namespace morvane {

// One line of the layout's column counts, "1 left · 2 bottom"; "Just chat" with no panels.
std::string layoutSummary(const PanelLayout& layout);

// The save bar's name with spaces and tabs trimmed from both ends (line breaks stay); empty
// means there is nothing to save.
std::string_view saveBarName(std::string_view text);

} // namespace morvane
