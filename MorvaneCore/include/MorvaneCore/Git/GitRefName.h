#pragma once

#include <string_view>

// Branch, tag and base names that reach git's command line from outside (a project's settings,
// another machine, an agent) are checked first, so that none can be taken for an option or be
// read as a revision expression ("main~3", "@{-1}", "a..b") instead of a name.
namespace morvane::GitRefName {

// The rules of `git check-ref-format --branch`: no empty component, no component beginning
// with "." or ending with ".lock", no "..", "@{", "//", control characters, space, "~", "^",
// ":", "?", "*", "[" or "\", no trailing "/" or ".", not "@" or "HEAD" alone; and never a
// leading "-".
// Full commit ids pass, as they are valid names.
bool isValid(std::string_view name);

} // namespace morvane::GitRefName
