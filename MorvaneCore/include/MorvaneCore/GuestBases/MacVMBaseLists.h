#pragma once

// The list operations with which applications and packages are carried from one base to the
// next and staged for a guest.

#include <string>
#include <vector>

namespace morvane {

// The first list, then the second, each string kept at its first occurrence only (repeats
// inside the first list go too).
std::vector<std::string> orderedUnion(const std::vector<std::string>& first,
                                      const std::vector<std::string>& second);

// The paths that end in ".app" and name an existing directory (links followed); order and
// repeats kept.
std::vector<std::string> existingAppBundles(const std::vector<std::string>& paths);

// The paths whose last component did not occur earlier in the list; the first of each wins.
std::vector<std::string> dedupedByLeaf(const std::vector<std::string>& paths);

} // namespace morvane
