#pragma once

// The clock the mesh diagnostics report's tests fix and the reading of the report's text into its
// sections, the same whether the report comes from the whole store or from the domains alone.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "MorvaneProtocol/Date.h"

namespace morvane::testing {

// 2027-01-15T08:00:00Z; 13:30:00 in the store's zone (UTC+05:30, no daylight saving).
inline constexpr double reportNow = 1'800'000'000;
inline const std::string noKeychain = "(unavailable: No keychain is available for this computer's identity.)";

inline Date reportAt(double secondsBeforeNow) {
    return Date::fromUnixSeconds(reportNow - secondsBeforeNow);
}

inline std::vector<std::string> reportLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    lines.push_back(text.substr(start));
    return lines;
}

// The lines after `header` up to the blank line that ends its section; none without the header.
inline std::optional<std::vector<std::string>> section(const std::string& report, const std::string& header) {
    const std::vector<std::string> lines = reportLines(report);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i] != header) continue;
        std::vector<std::string> body;
        for (std::size_t j = i + 1; j < lines.size() && !lines[j].empty(); ++j)
            body.push_back(lines[j]);
        return body;
    }
    return std::nullopt;
}

} // namespace morvane::testing
