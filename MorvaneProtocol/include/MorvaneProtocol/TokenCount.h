#pragma once

// A count of model tokens as short text with a unit letter, for places with little room. The
// decimal separator is always a full stop, whatever the user's locale.

#include <cstdint>
#include <string>
#include <vector>

namespace morvane::TokenCount {

// One decimal at most, a trailing ".0" dropped: "999", "12.3K", "5K", "1.2M", "3B"; a negative
// count reads 0. A figure that rounds up to 1000 of its unit takes the next one ("1M", never
// "1000K").
std::string abbreviated(std::int64_t count);

// The count with three significant digits, then with two, the second left out when it is the
// same text: "1.23K" then "1.2K", or just "123K". A view shows the first that fits.
std::vector<std::string> adaptiveCandidates(std::int64_t count);

} // namespace morvane::TokenCount
