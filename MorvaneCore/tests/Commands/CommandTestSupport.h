#pragma once

// What the tests of the command summaries, the lexer and the interceptor events share.

#include <string>
#include <vector>

namespace morvane::testing {

// A command line split into its words.
using Words = std::vector<std::string>;

// What a shortened text ends with.
inline const std::string ellipsis = "\xE2\x80\xA6";

} // namespace morvane::testing
