/*
 * Turns context and quota figures into the text, symbols and tones of the compact indicator, its
 * help text and the usage cards. In all of them subscription window figures take precedence, and
 * the plain rate-limit status is used only when there are none. The helpers in QuotaFormat keep
 * the wording and thresholds alike across these places. The current time is always passed in, so
 * one call judges each window against the same moment.
 */
#include "MorvaneAppRules/QuotaFormat.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace morvane {
namespace {

// The whole number a figure is written as, kept inside the 64-bit range (a value that is not a
// number reads as 0) so that the conversion is always defined.
std::int64_t wholeNumberOf(double value) {
    // Has to come first: clamp would let a NaN through, and converting that to an integer is
    // undefined.
    if (std::isnan(value)) return 0;
    constexpr double limit = 9.2e18; // just inside the 64-bit range, exactly representable
    return static_cast<std::int64_t>(std::clamp(value, -limit, limit));
}

// Not capped, so usage beyond the window gives more than 100; callers limit it for display. 50,000
// of 200,000 tokens gives 25.
double contextPercentOf(const ContextWindowUsage& usage) {
    if (usage.windowTokens < 1) return 0;
    return static_cast<double>(usage.usedTokens) / static_cast<double>(usage.windowTokens) * 100;
}

} // namespace

namespace QuotaFormat {

std::string percent(double percentage) {
    return std::to_string(wholeNumberOf(std::round(percentage))) + "%";
}

// Shows at most two units and drops the rest: 90,061 seconds reads "1d 1h" and 3,599 reads "59m".
// Anything under a minute, negative values included, reads "<1m".
std::string duration(double seconds) {
    const std::int64_t t = wholeNumberOf(std::trunc(seconds));
    constexpr std::int64_t day = 86400, hour = 3600, minute = 60;
    if (t >= day) return std::to_string(t / day) + "d " + std::to_string(t % day / hour) + "h";
    if (t >= hour) return std::to_string(t / hour) + "h " + std::to_string(t % hour / minute) + "m";
    if (t >= minute) return std::to_string(t / minute) + "m";
    return "<1m";
}

std::string statusLabel(const std::optional<std::string>& status) {
    if (!status) return "unknown";
    if (*status == "rejected") return "limit reached";
    if (*status == "allowed_warning") return "running low";
    if (*status == "allowed") return "OK";
    // An unfamiliar status is shown as it came instead of being hidden.
    return *status;
}

// An empty optional equals no string, so a missing status gets the same symbol as an unfamiliar
// one. colorForStatus falls back in the same way.
std::string gauge(const std::optional<std::string>& status) {
    if (status == "rejected") return "gauge.with.dots.needle.100percent";
    if (status == "allowed_warning") return "gauge.with.dots.needle.67percent";
    return "gauge.with.dots.needle.33percent";
}

Tone colorForStatus(const std::optional<std::string>& status) {
    if (status == "rejected") return Tone::danger;
    if (status == "allowed_warning") return Tone::attention;
    return Tone::secondary;
}

// From the reset moment on, the stored figure belongs to a window that has ended, so it counts as
// 0 until new data arrives.
double effectiveUtilization(double utilization, const std::optional<Date>& resetsAt, Date now) {
    if (resetsAt && now >= *resetsAt) return 0;
    return utilization;
}

std::optional<std::string> resetCaption(const std::optional<Date>& resetsAt, Date now) {
    if (!resetsAt) return std::nullopt;
    const double remaining = resetsAt->secondsSince(now);
    // At exactly zero seconds left the text changes to "resetting…", the same moment from which
    // effectiveUtilization gives 0.
    if (remaining > 0) return "resets in " + duration(remaining);
    return "resetting…";
}

// Both limits are inclusive and use the unrounded value: 89.6 is written "90%" but still gets the
// attention tone.
Tone usageLevel(double utilization) {
    if (utilization >= 90) return Tone::danger;
    if (utilization >= 75) return Tone::attention;
    return Tone::usageBar;
}

// Keeps the thresholds of usageLevel and swaps only the normal tone, so the indicator and the bars
// change level together.
Tone indicatorLevel(double percentage) {
    const Tone level = usageLevel(percentage);
    return level == Tone::usageBar ? Tone::accent : level;
}

} // namespace QuotaFormat

namespace QuotaIndicatorRules {
namespace {

bool hasWindowFigures(const std::optional<SubscriptionUsage>& usage) {
    return usage && usage->peakUtilization().has_value();
}

} // namespace

std::vector<Metric> metrics(const Input& input, Date now) {
    using namespace QuotaFormat;
    std::vector<Metric> out;
    if (input.context) {
        // An unknown window size still produces an entry, at 0%, so the context metric does not
        // vanish.
        if (input.context->windowTokens < 1) {
            out.push_back({"context", "doc.text", percent(0), Tone::accent});
        } else {
            const double p = contextPercentOf(*input.context);
            // The text stops at 100% while the tone is taken from the uncapped figure.
            out.push_back({"context", "doc.text", percent(std::min(p, 100.0)), indicatorLevel(p)});
        }
    }
    if (hasWindowFigures(input.subscription)) {
        const auto window = [&](const std::optional<UsageWindow>& w, const char* id, const char* icon) {
            // A window without data adds no entry. Both could be missing here, and the rate-limit
            // status would still not step in, as that choice was made above.
            if (!w) return;
            const double u = effectiveUtilization(w->utilization, w->resetsAt, now);
            out.push_back({id, icon, percent(u), indicatorLevel(u)});
        };
        window(input.subscription->fiveHour, "fiveHour", "clock");
        window(input.subscription->sevenDay, "weekly", "calendar");
    } else if (input.rateLimit) {
        const std::optional<std::string>& status = input.rateLimit->status;
        out.push_back({"status", gauge(status), statusLabel(status), colorForStatus(status)});
    }
    return out;
}

std::string helpText(const Input& input, Date now, const std::function<std::string(std::int64_t)>& integers) {
    using namespace QuotaFormat;
    std::vector<std::string> lines;
    if (input.context) {
        // Only the percentage is capped; the token counts beside it show the real figures, such as
        // 100% next to 210,000 / 200,000 in a formatter that groups digits.
        const double p = std::min(contextPercentOf(*input.context), 100.0);
        lines.push_back("Context window: " + percent(p) + " (" + integers(input.context->usedTokens) + " / " +
                        integers(input.context->windowTokens) + " tokens)");
    }
    if (hasWindowFigures(input.subscription)) {
        lines.emplace_back("Claude subscription usage");
        const auto window = [&](const std::optional<UsageWindow>& w, const char* label) {
            if (!w) return;
            std::string line = std::string("  ") + label + ": " +
                               percent(effectiveUtilization(w->utilization, w->resetsAt, now)) + " used";
            if (std::optional<std::string> caption = resetCaption(w->resetsAt, now)) line += " · " + *caption;
            lines.push_back(std::move(line));
        };
        // Lists the two per-model windows as well, which metrics leaves out.
        window(input.subscription->fiveHour, "5-hour");
        window(input.subscription->sevenDay, "Weekly");
        window(input.subscription->sevenDayOpus, "Weekly · Opus");
        window(input.subscription->sevenDaySonnet, "Weekly · Sonnet");
    } else if (input.rateLimit) {
        std::string line = "Usage quota: " + statusLabel(input.rateLimit->status);
        if (input.rateLimit->resetsAt) {
            const double remaining = input.rateLimit->resetsAt->secondsSince(now);
            // A reset time already past adds nothing to this line, whereas the window lines above
            // then say "resetting…".
            if (remaining > 0) line += " · resets in " + duration(remaining);
        }
        lines.push_back(std::move(line));
    }
    std::string text;
    for (const std::string& line : lines) {
        // The break goes before each line but the first, so the text ends without one and stays
        // empty when there is nothing to report.
        if (!text.empty()) text += '\n';
        text += line;
    }
    return text;
}

} // namespace QuotaIndicatorRules

namespace UsageCardRules {

QuotaCardContent quotaCard(const std::optional<SubscriptionUsage>& usage,
                           const std::optional<RateLimit>& rateLimit, Date now, bool signedOut) {
    using namespace QuotaFormat;
    QuotaCardContent content;
    // The first case that fits decides the kind: window rows, then waiting, then status. Being
    // signed out matters only when neither figures nor a rate limit exist, so known data is still
    // shown.
    if (usage && usage->peakUtilization()) {
        content.kind = QuotaCardContent::Kind::rows;
        const auto row = [&](const char* label, const char* icon, const std::optional<UsageWindow>& w) {
            if (!w) return;
            content.rows.push_back({label, icon, effectiveUtilization(w->utilization, w->resetsAt, now),
                                    resetCaption(w->resetsAt, now)});
        };
        row("5-hour limit", "clock", usage->fiveHour);
        row("Weekly limit", "calendar", usage->sevenDay);
        return content;
    }
    if (!rateLimit) {
        content.kind = QuotaCardContent::Kind::waiting;
        content.text = signedOut ? signedOutText : waitingText;
        return content;
    }
    content.kind = QuotaCardContent::Kind::status;
    content.symbol = gauge(rateLimit->status);
    content.tone = colorForStatus(rateLimit->status);
    content.text = "Quota " + statusLabel(rateLimit->status);
    return content;
}

std::optional<Row> codexCard(const std::optional<CodexUsage>& usage, Date now) {
    using namespace QuotaFormat;
    // This test must stay ahead of the dereference below, which relies on hasData being true only
    // when a weekly window is present.
    if (!usage || !usage->hasData()) return std::nullopt;
    const CodexUsageWindow& weekly = *usage->weekly;
    // Uses the window's own label and falls back to the placeholder. A window past its reset gives
    // 0 with "resetting…", as on the quota card.
    return Row{weekly.label().value_or(codexPlaceholderLabel), "calendar",
               effectiveUtilization(weekly.utilization, weekly.resetsAt, now),
               resetCaption(weekly.resetsAt, now)};
}

} // namespace UsageCardRules
} // namespace morvane
