#pragma once

// The short texts of a token count ("12.3k") and of a duration ("1m 05s") that the transcript's
// thinking-token row shows. Pure; safe from any thread.

#include <cstdint>
#include <string>

namespace morvane::TokenFormatting {

// Below 1000 the decimal digits (a negative count keeps its sign); otherwise thousands with one
// truncated decimal and "k": 1299 gives "1.2k", 1000000 gives "1000.0k".
// (`short` is a C++ keyword, hence the longer name.)
std::string shortCount(std::int64_t count);

// Below a minute one rounded decimal and "s" ("12.3s"); otherwise whole minutes and two-digit
// seconds, never hours ("75m 03s"). A negative or non-numeric value counts as 0.
std::string elapsed(double seconds);

} // namespace morvane::TokenFormatting
