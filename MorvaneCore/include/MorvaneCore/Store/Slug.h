#pragma once

#include <string>
#include <string_view>

// Names turned into path and branch components: worktree folders and branches, folders of
// created and cloned projects, file names of exported conversations.
namespace morvane::Slug {

// Lower-cased letters (of any script) and ASCII digits; each run of space, "-", ".", "/" and "_"
// between them becomes one "-"; everything else is dropped. No leading or trailing "-", no
// length limit; `fallback` when nothing is left.
std::string sanitize(std::string_view name, std::string_view fallback);

} // namespace morvane::Slug
