#include "MorvaneProtocol/CodexUsage.h"

#include <cmath>

namespace morvane {

namespace {

// The app server has written both spellings over its versions. The first key present wins,
// whatever it holds: a camel-case key with an unusable value does not fall back.
const JSONValue* memberEitherSpelling(const JSONValue& object, std::string_view camel,
                                      std::string_view snake) {
    if (const JSONValue* m = object[camel]) return m;
    return object[snake];
}

std::optional<CodexUsageWindow> parseWindow(const JSONValue* value, Date now) {
    if (!value) return std::nullopt;
    const JSONObject* object = value->objectValue();
    if (!object || object->empty()) return std::nullopt;

    const JSONValue* used = memberEitherSpelling(*value, "usedPercent", "used_percent");
    if (!used) return std::nullopt;
    const std::optional<double> percent = used->numberValue();
    if (!percent) return std::nullopt;

    CodexUsageWindow window;
    // Written so that NaN, which fails every comparison, lands on 0.
    window.utilization = *percent > 100 ? 100 : (*percent >= 0 ? *percent : 0);

    // Whole numbers within the signed 64-bit range only; fractions, NaN, infinities and
    // out-of-range values leave the length unknown without losing the window.
    // The served app server names the length "windowDurationMins" and gives the reset as a
    // Unix time, "resetsAt"; those are read only when neither older spelling is there.
    const JSONValue* minutes = memberEitherSpelling(*value, "windowMinutes", "window_minutes");
    if (!minutes) minutes = (*value)["windowDurationMins"];
    if (minutes) window.windowMinutes = minutes->intValue();

    if (const JSONValue* resets = memberEitherSpelling(*value, "resetsInSeconds", "resets_in_seconds")) {
        if (const std::optional<double> seconds = resets->numberValue()) {
            const Date at = now.addingSeconds(*seconds);
            // A non-finite reset time could not be written out again, so it counts as none.
            if (std::isfinite(at.secondsSinceReferenceDate())) window.resetsAt = at;
        }
    } else if (const JSONValue* resetsAt = (*value)["resetsAt"]) {
        if (const std::optional<double> unixSeconds = resetsAt->numberValue())
            window.resetsAt = Date::fromOutsideUnixSeconds(*unixSeconds);
    }
    return window;
}

} // namespace

std::optional<CodexUsage> CodexUsage::fromRateLimitsNotification(const JSONValue& params, Date now) {
    const JSONValue* limits = params["rateLimits"];
    if (!limits) limits = params["rate_limits"];
    if (!limits) limits = &params;
    // "primary" is the short window; the snapshot reports the long one only.
    std::optional<CodexUsageWindow> window = parseWindow((*limits)["secondary"], now);
    if (!window) return std::nullopt;
    return CodexUsage{std::move(window)};
}

std::optional<std::string> CodexUsageWindow::label() const {
    if (!windowMinutes || *windowMinutes < 1) return std::nullopt;
    const std::int64_t minutes = *windowMinutes;
    constexpr std::int64_t minutesPerDay = 1440;
    if (minutes % minutesPerDay == 0) {
        if (minutes == 7 * minutesPerDay) return "Weekly";
        return std::to_string(minutes / minutesPerDay) + "-day";
    }
    if (minutes >= 60) return std::to_string(minutes / 60) + "-hour";
    return std::to_string(minutes) + "-min";
}

double CodexUsageWindow::utilizationAt(Date at) const {
    if (resetsAt && at >= *resetsAt) return 0;
    return utilization;
}

} // namespace morvane
