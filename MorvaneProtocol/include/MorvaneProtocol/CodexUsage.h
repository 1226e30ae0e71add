#pragma once

// The Codex account's usage snapshot, read from the Codex app server's rate-limit notification
// ("account/rateLimits/updated") and carried by the "codexUsage" agent event.

#include <cstdint>
#include <optional>
#include <string>

#include "MorvaneProtocol/CodingVocabulary.h"
#include "MorvaneProtocol/Date.h"
#include "MorvaneProtocol/JSONValue.h"

namespace morvane {

// One rate-limit window. `utilization` is always written and required; the other two are
// written only when present.
struct CodexUsageWindow {
    double utilization = 0; // share of the window already used, in percent, 0...100
    std::optional<std::int64_t> windowMinutes;
    std::optional<Date> resetsAt; // when the window starts afresh

    // A short name for the window's length: "Weekly", "14-day", "5-hour", "45-min"; absent
    // when the length is unknown or below one minute.
    std::optional<std::string> label() const;

    // The utilisation in effect at `at`: 0 once the window has reset, the stored value before.
    double utilizationAt(Date at) const;
};
BOOST_DESCRIBE_STRUCT(CodexUsageWindow, (), (utilization, windowMinutes, resetsAt))

// One usage snapshot. Only the notification's secondary window is taken, as `weekly`.
struct CodexUsage {
    std::optional<CodexUsageWindow> weekly;

    // The snapshot in a rate-limit notification's params, read at `now` (reset times arrive as
    // seconds from now); nothing when the params hold no usable secondary window.
    static std::optional<CodexUsage> fromRateLimitsNotification(const JSONValue& params, Date now);

    bool hasData() const { return weekly.has_value(); }
    // The stored utilisation of the window, not adjusted for a reset since.
    std::optional<double> peakUtilization() const {
        return weekly ? std::optional<double>(weekly->utilization) : std::nullopt;
    }
};
BOOST_DESCRIBE_STRUCT(CodexUsage, (), (weekly))

} // namespace morvane
