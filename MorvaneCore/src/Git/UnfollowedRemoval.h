#pragma once

// Removal of a folder that a sandbox could write while it goes, through descriptors alone: a
// link inside it, or a folder swapped for a link meanwhile, is unlinked and never followed.

#include <string>

namespace morvane::unfollowed_removal {

// Removes `path` with all it holds. The folders above it are opened as named, `path` itself
// without following a link (a link there is removed, not what it names). True when nothing is
// left there, a path that is already gone included.
bool removeTree(const std::string& path);

// Removes `name` in the open folder `parent` the same way: a folder with all it holds, anything else
// (a link included) itself.
bool removeAt(int parent, const char* name);

} // namespace morvane::unfollowed_removal
