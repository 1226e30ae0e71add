#pragma once

// A word for a POSIX shell that the shell reads back exactly as given.

#include <string>
#include <string_view>

namespace morvane {

// Wrapped in single quotes, each single quote inside written as '\''.
std::string shellQuoted(std::string_view value);

} // namespace morvane
