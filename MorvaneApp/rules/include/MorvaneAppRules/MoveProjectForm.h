#pragma once

// The move sheet without its widgets: the parent folder the user typed, the folder it names
// once a leading tilde stands for the home folder, and where the repository would land. The
// store appends the repository's own folder name (links resolved) and checks the destination.

#include <string>
#include <string_view>

namespace morvane::MoveProjectForm {

// "Copies “<name>” into the chosen folder, …", naming the project twice.
std::string explanation(std::string_view name);

// `destParent` with a leading "~" (alone or before "/") replaced by `home`; nothing else changes.
std::string expandedParent(std::string_view destParent, std::string_view home);

// Empty for an empty destination; otherwise the expanded parent joined, with exactly one
// separator, to the last component of `rootPath` as written (links not resolved).
std::string resolvedPath(std::string_view destParent, std::string_view rootPath, std::string_view home);

// "Move" needs a destination; blanks count.
inline bool canMove(std::string_view destParent) {
    return !destParent.empty();
}

} // namespace morvane::MoveProjectForm
