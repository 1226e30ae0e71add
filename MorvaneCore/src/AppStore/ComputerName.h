#pragma once

#include <string>

namespace morvane {

// What this computer is called in answers, the feed and its sync host until the mesh names it:
// the name the system gives it, else "This computer".
std::string thisComputerName();

} // namespace morvane
