#pragma once

// What the usage displays show, decided without Qt: the percentages, durations and rate-limit
// words of `QuotaFormat`, the figures and tooltip of the composer's quota indicator, and the
// rows of the Claude and Codex usage cards. A window whose reset time has come counts as 0 %
// used until fresh figures arrive, so every display reads a window through `now`.
//
// Pure functions of their arguments; safe from any thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "MorvaneAppRules/SessionDetailState.h"
#include "MorvaneCore/Credentials/SubscriptionUsage.h"
#include "MorvaneProtocol/AgentEventPayloads.h"
#include "MorvaneProtocol/CodexUsage.h"
#include "MorvaneProtocol/Date.h"

namespace morvane {

using SessionDetail::ContextWindowUsage;

namespace QuotaFormat {

// Which colour a figure is drawn in: one of the palette's, the theme's usage bar, or the
// system's secondary style.
enum class Tone { secondary, accent, usageBar, attention, danger };

// The nearest whole percentage, halves away from zero, unclamped: "42%", "130%", "-1%". A value
// that is not a number reads as 0, one beyond the 64-bit range as its end.
std::string percent(double percentage);
// "2d 4h", "3h 12m", "59m", or "<1m" below a minute (zero and negative values included); the
// seconds are truncated toward zero first.
std::string duration(double seconds);
// The rate-limit status as a word: "unknown", "limit reached", "running low", "OK", or the
// backend's own text for any other status.
std::string statusLabel(const std::optional<std::string>& status);
// The gauge symbol of a rate-limit status.
std::string gauge(const std::optional<std::string>& status);
// The colour of a rate-limit status: danger when rejected, attention when running low,
// secondary otherwise.
Tone colorForStatus(const std::optional<std::string>& status);

// The share in effect at `now`: 0 once the reset time has come, the stored share before.
double effectiveUtilization(double utilization, const std::optional<Date>& resetsAt, Date now);
// "resets in 3h 5m" while the reset lies ahead, "resetting…" once it has come, none without a
// reset time.
std::optional<std::string> resetCaption(const std::optional<Date>& resetsAt, Date now);
// A usage row's colour: the usage bar below 75 %, attention below 90 %, danger from 90 % on.
Tone usageLevel(double utilization);
// The compact indicator's colour: as `usageLevel`, with the accent below 75 %.
Tone indicatorLevel(double percentage);

} // namespace QuotaFormat

namespace QuotaIndicatorRules {

// What the indicator reads from the store and its host.
struct Input {
    std::optional<ContextWindowUsage> context;
    std::optional<SubscriptionUsage> subscription;
    std::optional<RateLimit> rateLimit;
};

// One figure of the indicator's row; ids "context", "fiveHour", "weekly" and "status".
struct Metric {
    std::string id;
    std::string icon;
    std::string text;
    QuotaFormat::Tone tone = QuotaFormat::Tone::secondary;
    friend bool operator==(const Metric&, const Metric&) = default;
};

// What stands in the row while there are no figures.
inline constexpr const char* placeholderText = "Usage";
inline constexpr const char* placeholderIcon = "gauge.with.dots.needle.33percent";
inline constexpr const char* placeholderHelp = "Checking Claude subscription usage…";

// The context figure, then the 5-hour and weekly windows when the subscription has any figure,
// else the last rate-limit status.
std::vector<Metric> metrics(const Input& input, Date now);
// The tooltip's lines joined by line feeds; `integers` writes a token count in the locale's
// digit grouping.
std::string helpText(const Input& input, Date now, const std::function<std::string(std::int64_t)>& integers);

} // namespace QuotaIndicatorRules

namespace UsageCardRules {

// One `UsageWindowRow`.
struct Row {
    std::string label;
    std::string icon;
    double utilization = 0;
    std::optional<std::string> resetCaption;
    friend bool operator==(const Row&, const Row&) = default;
};

// The Claude card below its header: window rows (possibly none, when the subscription holds
// only windows the card does not show), the waiting text, or the last rate-limit status.
struct QuotaCardContent {
    enum class Kind { rows, waiting, status };
    Kind kind = Kind::waiting;
    std::vector<Row> rows;
    std::string text;   // the waiting text or the sign-in hint, or "Quota " and the status word
    std::string symbol; // the status's gauge
    QuotaFormat::Tone tone = QuotaFormat::Tone::secondary;
    friend bool operator==(const QuotaCardContent&, const QuotaCardContent&) = default;
};
// `signedOut`: the agent tools' probe found no Claude login, so no figures can come; the card
// says how to get them rather than waiting for them.
QuotaCardContent quotaCard(const std::optional<SubscriptionUsage>& usage,
                           const std::optional<RateLimit>& rateLimit, Date now, bool signedOut = false);

inline constexpr const char* waitingText = "Checking subscription usage…";
inline constexpr const char* signedOutText =
    "Not signed in to Claude — sign in under Settings › Agents to see subscription usage.";
inline constexpr const char* codexPlaceholderLabel = "Weekly limit";
inline constexpr const char* codexPlaceholderNote = "Codex usage appears once a Codex chat reports it.";

// The Codex card's one row, or none while no Codex chat has reported a window (the card then
// shows its greyed placeholder and note).
std::optional<Row> codexCard(const std::optional<CodexUsage>& usage, Date now);

} // namespace UsageCardRules
} // namespace morvane
