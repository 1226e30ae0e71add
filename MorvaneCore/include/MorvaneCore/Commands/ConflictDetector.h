#pragma once

#include <string>
#include <string_view>

// Tells whether the work sessions of one project are about to do overlaps. Static functions
// without state, callable from any thread.
namespace morvane::ConflictDetector {

// The normal form in which worktree paths are compared: white space (Unicode spaces and the
// horizontal tab, not line breaks) trimmed at both ends, then every leading "./" removed, then
// every leading "/", then every trailing "/". Nothing else changes: case, inner double slashes
// and dot segments stay, so "/./a" becomes "./a". The result may be empty.
std::string normalize(std::string_view path);

} // namespace morvane::ConflictDetector
