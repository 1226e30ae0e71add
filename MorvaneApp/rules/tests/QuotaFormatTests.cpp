/*
 * Checks how quota figures become text, symbols and tones, from the basic formatters up to the
 * views that combine them. QuotaFormat is tested first, since the expected strings of the
 * composer's indicator, its help text and the usage cards are made of the same percentages,
 * durations and status words. Resets are given relative to one fixed moment, which is passed in as
 * the current time, so no result depends on the clock. Most tests are tables whose rows are
 * independent of each other.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "MorvaneAppRules/QuotaFormat.h"

namespace morvane {
namespace {

using QuotaTone = QuotaFormat::Tone;

// The moment every reset is measured from; the tests pass it wherever a current time is wanted.
const Date quotaNow = Date::fromUnixSeconds(1767798000);

// Puts commas in from the right, so the positions still to come are not shifted: 250000 has six
// digits, gets a comma at 3 and stops at 0, giving "250,000". Three digits or fewer get none.
std::string quotaEnglishGrouping(std::int64_t value) {
    std::string digits = std::to_string(value);
    for (int i = static_cast<int>(digits.size()) - 3; i > 0; i -= 3)
        digits.insert(static_cast<std::size_t>(i), ",");
    return digits;
}

// A negative offset makes a window whose reset has passed, zero one resetting right now; without
// an offset the window has no reset time at all.
UsageWindow quotaWindow(double utilization, std::optional<double> resetsInSeconds = std::nullopt) {
    UsageWindow w{.utilization = utilization};
    if (resetsInSeconds) w.resetsAt = quotaNow.addingSeconds(*resetsInSeconds);
    return w;
}

// Halves move away from zero on both sides: 0.5 gives 1% and -0.5 gives -1%, while 42.49 stays at
// 42%. Values above 100 pass through, so a caller that wants a cap must apply it itself.
TEST(QuotaFormatTest, PercentRoundsHalvesAwayFromZeroWithoutClamping) {
    const struct {
        double value;
        const char* want;
    } cases[] = {{42.3, "42%"},
                 {42.49, "42%"},
                 {99.5, "100%"},
                 {0.49, "0%"},
                 {0.5, "1%"},
                 {100, "100%"},
                 {130, "130%"},
                 {-0.5, "-1%"},
                 {0, "0%"},
                 // Never handed in, but must not be undefined behaviour in the conversion.
                 {std::nan(""), "0%"}};
    for (const auto& c : cases)
        EXPECT_EQ(QuotaFormat::percent(c.value), c.want) << c.value;
    // Only the trailing sign is checked for infinity, leaving the number shown before it open.
    EXPECT_EQ(QuotaFormat::percent(std::numeric_limits<double>::infinity()).back(), '%');
}

// Fractions of a second are dropped first, so 59.9 is still under a minute. 190000 s is 2 days
// (172800) plus 17200 s, which holds 4 whole hours; the remaining 46 minutes are not shown. The
// second unit appears even when zero, as in "1d 0h", and anything below one minute, negative
// values included, reads "<1m".
TEST(QuotaFormatTest, DurationTakesTheTwoLargestUnitsOfTheTruncatedSeconds) {
    const struct {
        double seconds;
        const char* want;
    } cases[] = {{11520, "3h 12m"},  {86400, "1d 0h"}, {190000, "2d 4h"}, {3600, "1h 0m"}, {3599, "59m"},
                 {86399, "23h 59m"}, {90061, "1d 1h"}, {60, "1m"},        {59.9, "<1m"},   {0, "<1m"},
                 {-5, "<1m"},        {-86400, "<1m"},  {10800.9, "3h 0m"}};
    for (const auto& c : cases)
        EXPECT_EQ(QuotaFormat::duration(c.seconds), c.want) << c.seconds;
}

// An absent status and an empty one differ: the first reads "unknown", the second stays an empty
// label. Both share the gauge and tone used for "allowed" and for unlisted texts.
TEST(QuotaFormatTest, RateLimitStatusWordsSymbolsAndColoursMatchExactly) {
    const struct {
        std::optional<std::string> status;
        const char* label;
        const char* gauge;
        QuotaTone tone;
    } cases[] = {
        {std::nullopt, "unknown", "gauge.with.dots.needle.33percent", QuotaTone::secondary},
        {"rejected", "limit reached", "gauge.with.dots.needle.100percent", QuotaTone::danger},
        {"allowed_warning", "running low", "gauge.with.dots.needle.67percent", QuotaTone::attention},
        {"allowed", "OK", "gauge.with.dots.needle.33percent", QuotaTone::secondary},
        // Letter case counts: an unlisted text is passed on as the backend sent it.
        {"Allowed", "Allowed", "gauge.with.dots.needle.33percent", QuotaTone::secondary},
        {"Rejected", "Rejected", "gauge.with.dots.needle.33percent", QuotaTone::secondary},
        {"throttled", "throttled", "gauge.with.dots.needle.33percent", QuotaTone::secondary},
        {"", "", "gauge.with.dots.needle.33percent", QuotaTone::secondary},
    };
    for (const auto& c : cases) {
        // Keeps an absent status apart from an empty one in failure messages.
        const std::string name = c.status.value_or("(absent)");
        EXPECT_EQ(QuotaFormat::statusLabel(c.status), c.label) << name;
        EXPECT_EQ(QuotaFormat::gauge(c.status), c.gauge) << name;
        EXPECT_EQ(QuotaFormat::colorForStatus(c.status), c.tone) << name;
    }
}

// Both limits belong to the higher level: 74.9 is still normal, 75 is attention, 90 is danger. The
// two functions differ just below 75, where a row uses the bar's own tone and the indicator the
// accent.
TEST(QuotaFormatTest, LevelsChangeAtSeventyFiveAndNinety) {
    const struct {
        double value;
        QuotaTone row;
        QuotaTone indicator;
    } cases[] = {
        {0, QuotaTone::usageBar, QuotaTone::accent},      {74.9, QuotaTone::usageBar, QuotaTone::accent},
        {75, QuotaTone::attention, QuotaTone::attention}, {89.99, QuotaTone::attention, QuotaTone::attention},
        {90, QuotaTone::danger, QuotaTone::danger},       {120, QuotaTone::danger, QuotaTone::danger}};
    for (const auto& c : cases) {
        EXPECT_EQ(QuotaFormat::usageLevel(c.value), c.row) << c.value;
        EXPECT_EQ(QuotaFormat::indicatorLevel(c.value), c.indicator) << c.value;
    }
}

// A reset counts as passed once its time is at or before now; the window then reads 0 whatever was
// measured. Without a reset time the 93 stands and there is no caption. The 11100 s case is 3
// hours (10800) plus 300 s, hence "3h 5m".
TEST(QuotaFormatTest, APassedResetReadsAsZeroAndResetting) {
    const struct {
        std::optional<double> resetsIn;
        double effective;
        std::optional<std::string> caption;
    } cases[] = {{std::nullopt, 93, std::nullopt},
                 {11100, 93, "resets in 3h 5m"},
                 {30, 93, "resets in <1m"},
                 {0, 0, "resetting…"}, // the reset moment itself has come
                 {-1, 0, "resetting…"}};
    for (const auto& c : cases) {
        const UsageWindow w = quotaWindow(93, c.resetsIn);
        // The same figure is computed in two places, so both are held to the same expected value;
        // a change to the passed-reset rule has to be made in both.
        EXPECT_EQ(QuotaFormat::effectiveUtilization(w.utilization, w.resetsAt, quotaNow), c.effective);
        EXPECT_EQ(w.utilizationAt(quotaNow), c.effective) << "the store's rule and the views' agree";
        EXPECT_EQ(QuotaFormat::resetCaption(w.resetsAt, quotaNow), c.caption);
    }
}

// --- The composer's indicator ---

TEST(QuotaIndicatorRulesTest, MetricsFollowWhatIsKnown) {
    // Metrics come in a fixed order: context, five-hour, weekly. The status is a fallback, used
    // when no subscription window is set; an Opus or Sonnet window alone is enough to suppress it,
    // though neither gets a metric. Context is used over size, 84000 / 200000 giving 42%, capped
    // at 100, and a size of zero gives 0% instead of a division.
    const struct {
        const char* name;
        QuotaIndicatorRules::Input input;
        // Each entry holds an identifier, a symbol name, the text and the tone, in that order.
        std::vector<QuotaIndicatorRules::Metric> want;
    } cases[] = {
        {"nothing known", {}, {}},
        {"a window of no tokens reads 0% in the accent",
         {.context = ContextWindowUsage{5000, 0}},
         {{"context", "doc.text", "0%", QuotaTone::accent}}},
        {"an overfull context is capped at 100% in danger",
         {.context = ContextWindowUsage{250000, 200000}},
         {{"context", "doc.text", "100%", QuotaTone::danger}}},
        {"context and both windows",
         {.context = ContextWindowUsage{84000, 200000},
          .subscription = SubscriptionUsage{.fiveHour = quotaWindow(80, 3600), .sevenDay = quotaWindow(12)}},
         {{"context", "doc.text", "42%", QuotaTone::accent},
          {"fiveHour", "clock", "80%", QuotaTone::attention},
          {"weekly", "calendar", "12%", QuotaTone::accent}}},
        {"a passed reset shows 0% in the accent",
         {.subscription = SubscriptionUsage{.fiveHour = quotaWindow(93, -1)}},
         {{"fiveHour", "clock", "0%", QuotaTone::accent}}},
        {"subscription figures hide the rate-limit status",
         {.subscription = SubscriptionUsage{.sevenDay = quotaWindow(95)},
          .rateLimit = RateLimit{.status = "rejected"}},
         {{"weekly", "calendar", "95%", QuotaTone::danger}}},
        {"only the Opus and Sonnet windows: no subscription figure and no status",
         {.subscription =
              SubscriptionUsage{.sevenDayOpus = quotaWindow(50), .sevenDaySonnet = quotaWindow(60)},
          .rateLimit = RateLimit{.status = "rejected"}},
         {}},
        {"an empty subscription falls back to the status",
         {.subscription = SubscriptionUsage{}, .rateLimit = RateLimit{.status = "allowed_warning"}},
         {{"status", "gauge.with.dots.needle.67percent", "running low", QuotaTone::attention}}},
        {"a report without a status reads unknown",
         {.rateLimit = RateLimit{}},
         {{"status", "gauge.with.dots.needle.33percent", "unknown", QuotaTone::secondary}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(QuotaIndicatorRules::metrics(c.input, quotaNow), c.want) << c.name;
}

// Unlike the metrics, the help text lists the Opus and Sonnet windows too. Only the percentage is
// capped: 250,000 of 200,000 tokens still shows both real counts. A passed reset turns a window
// into "resetting…" but simply drops out of the status line. Lines are joined by newlines with
// none at the end, and nothing known gives an empty string.
TEST(QuotaIndicatorRulesTest, HelpTextListsEveryWindowWithItsReset) {
    const struct {
        const char* name;
        QuotaIndicatorRules::Input input;
        std::string want;
    } cases[] = {
        {"nothing known", {}, ""},
        {"context in the locale's grouping",
         {.context = ContextWindowUsage{84000, 200000}},
         "Context window: 42% (84,000 / 200,000 tokens)"},
        {"an overfull context",
         {.context = ContextWindowUsage{250000, 200000}},
         "Context window: 100% (250,000 / 200,000 tokens)"},
        {"a window of no tokens keeps both counts",
         {.context = ContextWindowUsage{5000, 0}},
         "Context window: 0% (5,000 / 0 tokens)"},
        {"all four windows in order, resets applied",
         {.subscription = SubscriptionUsage{.fiveHour = quotaWindow(93, -1),
                                            .sevenDay = quotaWindow(40, 2 * 86400 + 4 * 3600),
                                            .sevenDayOpus = quotaWindow(12.5),
                                            .sevenDaySonnet = quotaWindow(7, 11100)}},
         "Claude subscription usage\n"
         "  5-hour: 0% used · resetting…\n"
         "  Weekly: 40% used · resets in 2d 4h\n"
         "  Weekly · Opus: 13% used\n"
         "  Weekly · Sonnet: 7% used · resets in 3h 5m"},
        {"the status with its reset ahead",
         {.rateLimit = RateLimit{.status = "allowed", .resetsAt = quotaNow.addingSeconds(600)}},
         "Usage quota: OK · resets in 10m"},
        {"a passed status reset adds nothing",
         {.rateLimit = RateLimit{.status = "rejected", .resetsAt = quotaNow.addingSeconds(-600)}},
         "Usage quota: limit reached"},
        {"context, then the windows; the status stays out",
         {.context = ContextWindowUsage{1, 1000},
          .subscription = SubscriptionUsage{.sevenDaySonnet = quotaWindow(60)},
          .rateLimit = RateLimit{.status = "rejected"}},
         "Context window: 0% (1 / 1,000 tokens)\nClaude subscription usage\n  Weekly · Sonnet: 60% used"},
    };
    // The digit grouping is handed in as a function, so the expected commas do not depend on the
    // locale of the machine running the test.
    for (const auto& c : cases)
        EXPECT_EQ(QuotaIndicatorRules::helpText(c.input, quotaNow, quotaEnglishGrouping), c.want) << c.name;
}

// --- The usage cards ---

TEST(UsageCardRulesTest, ClaudeCardShowsWindowsWaitingOrStatus) {
    using Kind = UsageCardRules::QuotaCardContent::Kind;
    // The card has three forms. With any subscription window set it shows rows, even if the status
    // says "rejected"; just the five-hour and weekly windows make rows, so Opus alone gives an
    // empty list. A subscription without windows falls back to the status, and with neither known
    // the card waits.
    const struct {
        const char* name;
        std::optional<SubscriptionUsage> usage;
        std::optional<RateLimit> rateLimit;
        // A row holds label, symbol, utilization and caption. The utilization is the effective
        // one: 50 with a reset 30 s ago is expected as 0.
        UsageCardRules::QuotaCardContent want;
    } cases[] = {
        {"nothing known",
         std::nullopt,
         std::nullopt,
         {.kind = Kind::waiting, .text = "Checking subscription usage…"}},
        {"both windows",
         SubscriptionUsage{.fiveHour = quotaWindow(87, 11100),
                           .sevenDay = quotaWindow(20),
                           .sevenDayOpus = quotaWindow(99)},
         RateLimit{.status = "rejected"},
         {.kind = Kind::rows,
          .rows = {{"5-hour limit", "clock", 87, "resets in 3h 5m"},
                   {"Weekly limit", "calendar", 20, std::nullopt}}}},
        {"only the weekly window",
         SubscriptionUsage{.sevenDay = quotaWindow(50, -30)},
         std::nullopt,
         {.kind = Kind::rows, .rows = {{"Weekly limit", "calendar", 0, "resetting…"}}}},
        {"only Opus: an empty stack, neither status nor waiting",
         SubscriptionUsage{.sevenDayOpus = quotaWindow(50)},
         RateLimit{.status = "allowed"},
         {.kind = Kind::rows}},
        {"no windows, running low",
         SubscriptionUsage{},
         RateLimit{.status = "allowed_warning"},
         {.kind = Kind::status,
          .text = "Quota running low",
          .symbol = "gauge.with.dots.needle.67percent",
          .tone = QuotaTone::attention}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(UsageCardRules::quotaCard(c.usage, c.rateLimit, quotaNow), c.want) << c.name;
}

// The name uses the largest unit that fits, in whole units: 10080 minutes is seven days and reads
// "Weekly", 2880 / 1440 gives "2-day", and 90 / 60 drops the remainder to "1-hour". Below an hour
// the minutes are shown. An absent or zero length falls back to "Weekly limit".
TEST(UsageCardRulesTest, CodexRowIsNamedByItsWindowLength) {
    const struct {
        std::optional<std::int64_t> minutes;
        const char* label;
    } cases[] = {{10080, "Weekly"},  {300, "5-hour"}, {2880, "2-day"},
                 {90, "1-hour"},     {45, "45-min"},  {std::nullopt, "Weekly limit"},
                 {0, "Weekly limit"}};
    for (const auto& c : cases) {
        const CodexUsage usage{.weekly = CodexUsageWindow{.utilization = 30, .windowMinutes = c.minutes}};
        const std::optional<UsageCardRules::Row> row = UsageCardRules::codexCard(usage, quotaNow);
        // Stops before row is dereferenced; the -1 in the message below stands for an absent
        // length.
        ASSERT_TRUE(row.has_value());
        EXPECT_EQ(row->label, c.label) << c.minutes.value_or(-1);
    }
    EXPECT_EQ(UsageCardRules::codexCard(std::nullopt, quotaNow), std::nullopt);
    EXPECT_EQ(UsageCardRules::codexCard(CodexUsage{}, quotaNow), std::nullopt) << "no window is no data";
    // The reset falls exactly on the current moment, which already counts as passed, so 88 becomes
    // 0. No length is given, so the fallback label applies as well.
    const CodexUsage passed{.weekly = CodexUsageWindow{.utilization = 88, .resetsAt = quotaNow}};
    EXPECT_EQ(UsageCardRules::codexCard(passed, quotaNow),
              (UsageCardRules::Row{"Weekly limit", "calendar", 0, "resetting…"}));
}

} // namespace
} // namespace morvane
