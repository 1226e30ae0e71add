#pragma once

// The one short line at the end of a working chat's transcript: what the agent is doing right
// now, or how far the container runtime's download has come. Every text ends in the single
// character "…" (U+2026), which the working indicator swaps for its animated dots.

#include <string>
#include <string_view>

#include "MorvaneCore/AppStore/State/StoreValueTypes.h"

namespace morvane::ProgressWording {

// The present-progressive text for a tool the agent runs. Names are matched exactly, letter
// case included; a name no rule knows reads "Running <name>…".
std::string gerund(std::string_view toolName);

// The phase's label with a whole percentage from 0 to 100, or the label alone while the total
// size is unknown (below 1).
std::string downloadText(const ContainerDownloadProgress& progress);

} // namespace morvane::ProgressWording
