#include "MorvaneCore/Session/TokenFormatting.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace morvane::TokenFormatting {

std::string shortCount(std::int64_t count) {
    if (count < 1000) return std::to_string(count);
    return std::to_string(count / 1000) + "." + std::to_string((count / 100) % 10) + "k";
}

std::string elapsed(double seconds) {
    if (!(seconds >= 0)) seconds = 0; // NaN fails every comparison
    char buffer[64];
    if (seconds < 60) {
        std::snprintf(buffer, sizeof buffer, "%.1fs", seconds);
        return buffer;
    }
    // Past the range of an integer a duration is meaningless; clamp rather than overflow.
    const double whole = std::min(std::trunc(seconds), 9.0e18);
    const auto s = static_cast<std::int64_t>(whole);
    std::snprintf(buffer, sizeof buffer, "%lldm %02llds", static_cast<long long>(s / 60),
                  static_cast<long long>(s % 60));
    return buffer;
}

} // namespace morvane::TokenFormatting
