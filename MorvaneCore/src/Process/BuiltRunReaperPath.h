#pragma once

#include <string>

namespace morvane::process_detail {

// Where this build left the run reaper, for a program run from its build folder; an installed
// application finds it beside its executable instead.
std::string builtRunReaperPath();

} // namespace morvane::process_detail
