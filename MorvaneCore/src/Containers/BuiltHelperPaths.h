#pragma once

#include <string>

namespace morvane::containers {

// Where this build left the exec agent and the image unpacker, for a program run from its build
// folder; an installed application finds them beside its executable instead.
std::string builtExecAgentPath();
std::string builtImageUnpackerPath();

} // namespace morvane::containers
