#pragma once

#include <string>
#include <string_view>

namespace morvane {

// What this computer is called in answers, the feed and its sync host until the mesh names it:
// the name the system gives it, else "This computer".
std::string thisComputerName();

// "Mac" is the generic name a sync host carries when nobody chose one (the default it once had): a
// host still called that takes this computer's name when its remote access or tailnet node starts.
inline bool isPlaceholderHostName(std::string_view name) {
    return name == "Mac";
}

} // namespace morvane
