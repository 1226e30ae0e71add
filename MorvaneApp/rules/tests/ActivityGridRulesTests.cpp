#include <gtest/gtest.h>

#include <date/tz.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "MorvaneAppRules/ActivityGridRules.h"

namespace morvane {
namespace {

using namespace ActivityGridRules;

Date at(const char* iso) {
    const auto date = Date::parseISO8601(iso);
    EXPECT_TRUE(date) << iso;
    return date.value_or(Date());
}

const date::time_zone* zone(const char* name) {
    return date::locate_zone(name);
}

// The local wall time of a date in the zone, to check that a cell starts at its day's midnight.
std::chrono::seconds localTimeOfDay(Date d, const date::time_zone* z) {
    using namespace std::chrono;
    const date::sys_seconds instant(seconds(static_cast<long long>(d.secondsSince1970())));
    const auto local = z->to_local(instant);
    return local - floor<date::days>(local);
}

// The counts of consecutive days, one value a day.
std::map<Date, std::int64_t> dailyCounts(const std::vector<std::int64_t>& values) {
    std::map<Date, std::int64_t> byDay;
    double s = 0;
    for (const auto v : values)
        byDay[Date::fromUnixSeconds(s += 86400)] = v;
    return byDay;
}

TEST(ActivityScale, BoundIsTheLargestValueInsideTheUpperFence) {
    EXPECT_EQ(ActivityScale::of({}).upperBound, 1);
    EXPECT_EQ(ActivityScale::of(dailyCounts({0, -3})).upperBound, 1);
    EXPECT_EQ(ActivityScale::of(dailyCounts({7})).upperBound, 7);
    // q1 2, q3 4: the fence is 7, so the outlier of 100 does not set the scale.
    EXPECT_EQ(ActivityScale::of(dailyCounts({3, 1, 100, 2, 4, 0})).upperBound, 4);
    // Huge counts neither overflow nor leave the scale.
    const std::int64_t huge = std::numeric_limits<std::int64_t>::max();
    const ActivityScale big = ActivityScale::of(dailyCounts({huge, huge - 1}));
    EXPECT_GE(big.upperBound, huge - 1024);
    EXPECT_DOUBLE_EQ(big.intensity(huge), 1);

    const ActivityScale scale{4, 0.4};
    EXPECT_DOUBLE_EQ(scale.intensity(0), 0);
    EXPECT_DOUBLE_EQ(scale.intensity(-2), 0);
    EXPECT_DOUBLE_EQ(scale.intensity(2), 0.7);
    EXPECT_DOUBLE_EQ(scale.intensity(100), 1);

    // Tokens decide when there are any; a day of messages only falls back to their scale.
    const ActivityShading shading{{1000, 0.4}, {10, 0.4}};
    EXPECT_DOUBLE_EQ(shading.intensity(500, 10), 0.7);
    EXPECT_DOUBLE_EQ(shading.intensity(0, 5), 0.7);
    EXPECT_DOUBLE_EQ(shading.intensity(0, 0), 0);
}

TEST(ActivityScale, QuartileFenceExamples) {
    struct Row {
        std::vector<std::int64_t> counts;
        std::int64_t upperBound;
    };
    const std::vector<Row> rows{
        {{1, 2, 3, 4, 100}, 4},                                 // q1 2, q3 4, fence 7
        {{3, 5}, 5},                                            // q1 3.5, q3 4.5, fence 6
        {{1, 1, 1, 50}, 1},                                     // q1 1, q3 13.25, fence 31.625
        {{10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 1000}, 100}, // q1 35, q3 85, fence 160
        {{7}, 7},
    };
    for (const Row& row : rows)
        EXPECT_EQ(ActivityScale::of(dailyCounts(row.counts)).upperBound, row.upperBound) << row.counts.size();

    const ActivityScale fourAt40 = ActivityScale::of(dailyCounts({1, 2, 3, 4, 100}), 0.4);
    EXPECT_NEAR(fourAt40.intensity(1), 0.55, 1e-12);
    EXPECT_NEAR(fourAt40.intensity(2), 0.7, 1e-12);
    EXPECT_DOUBLE_EQ(fourAt40.intensity(4), 1);
    // Every active day of a scale bounded at 1 shades full.
    EXPECT_DOUBLE_EQ(ActivityScale::of(dailyCounts({1, 1, 1, 50})).intensity(1), 1);
    // Tokens shade the day alone, however many messages it had.
    const ActivityShading shading{{1000, 0.4}, {1, 0.4}};
    EXPECT_DOUBLE_EQ(shading.intensity(1, 500), shading.tokenScale.intensity(1));
    EXPECT_DOUBLE_EQ(shading.intensity(0, 3), 1);
}

TEST(ActivityGridRules, ColumnsFitTheWidthButNeverFewerThanSixteen) {
    struct Case {
        double width;
        int weeks;
    };
    for (const Case& c : std::vector<Case>{
             {400, 21},
             {200, 16},
             {0, 16},
             {-50, 16},
             {19 * 25 - 3, 25}, // the last column fits exactly: no trailing gap needed
             {19 * 25 - 4, 24},
             {std::nan(""), 16},
         })
        EXPECT_EQ(weekCount(c.width), c.weeks) << c.width;
    EXPECT_EQ(height(), 130);
}

TEST(ActivityGridRules, OnAWednesdayTheLastColumnIsThisWeekWithItsFutureDays) {
    const auto* newYork = zone("America/New_York");
    // Wednesday 7 January 2026, 15:00 in New York.
    const Date now = at("2026-01-07T20:00:00Z");
    const Date today = at("2026-01-07T05:00:00Z");
    const Date frozen = at("2026-01-05T05:00:00Z");
    std::map<Date, std::int64_t> messages{{today, 4}, {frozen, 9}, {at("2026-01-08T05:00:00Z"), 3}};
    std::map<Date, std::int64_t> tokens{{at("2026-01-06T05:00:00Z"), 2100}};
    const Days d = days(now, newYork, 16, messages, tokens, {frozen}, {{1000, 0.4}, {4, 0.4}});

    EXPECT_EQ(d.today, today);
    ASSERT_EQ(d.cells.size(), 16u * 7);
    EXPECT_EQ(d.at(0, 0).date, at("2025-09-21T04:00:00Z")); // a Sunday, 15 weeks back, still in summer time
    EXPECT_EQ(d.at(15, 0).date, at("2026-01-04T05:00:00Z"));
    for (int row = 0; row < 7; ++row)
        EXPECT_EQ(d.at(15, row).future, row > 3) << row;
    const DayCell& todayCell = d.at(15, 3);
    EXPECT_EQ(todayCell.date, today);
    EXPECT_EQ(todayCell.count, 4);
    EXPECT_DOUBLE_EQ(todayCell.intensity, 1);
    // A frozen day keeps its numbers for the bubble but is never shaded by them.
    EXPECT_TRUE(d.at(15, 1).frozen);
    EXPECT_EQ(d.at(15, 1).count, 9);
    EXPECT_DOUBLE_EQ(d.at(15, 1).intensity, 0);
    // Tokens without messages shade by the token scale.
    EXPECT_EQ(d.at(15, 2).tokens, 2100);
    EXPECT_DOUBLE_EQ(d.at(15, 2).intensity, 1);
    // A future day shows nothing, even when the data says otherwise.
    EXPECT_EQ(d.at(15, 4).count, 0);
    EXPECT_DOUBLE_EQ(d.at(15, 4).intensity, 0);
    EXPECT_DOUBLE_EQ(d.at(10, 3).intensity, 0);

    // Every cell starts at its own local midnight across the November clock change, one day after
    // the one above it.
    for (const DayCell& cell : d.cells) {
        EXPECT_EQ(localTimeOfDay(cell.date, newYork), std::chrono::seconds(0));
        EXPECT_EQ(cell.column * 7 + cell.row, &cell - d.cells.data());
    }
    EXPECT_EQ(d.at(6, 0).date, at("2025-11-02T04:00:00Z")); // the day clocks fall back: 25 hours long
    EXPECT_EQ(d.at(6, 1).date, at("2025-11-03T05:00:00Z"));
}

TEST(ActivityGridRules, TodayIsTheUsersDayNotUTCs) {
    // 23:30 on Saturday in New York is already Sunday in UTC, which starts a new column there.
    const Date now = at("2026-01-11T04:30:00Z");
    const Days local = days(now, zone("America/New_York"), 16, {}, {}, {}, {});
    EXPECT_EQ(local.today, at("2026-01-10T05:00:00Z"));
    EXPECT_EQ(local.at(15, 6).date, local.today);
    EXPECT_FALSE(local.at(15, 6).future);
    const Days utc = days(now, zone("UTC"), 16, {}, {}, {}, {});
    EXPECT_EQ(utc.today, at("2026-01-11T00:00:00Z"));
    EXPECT_EQ(utc.at(15, 0).date, utc.today);
    EXPECT_TRUE(utc.at(15, 1).future);
}

TEST(ActivityGridRules, ADayWhoseMidnightIsSkippedStartsWhenTheClockResumes) {
    // Chile springs forward from 24:00 to 01:00 on 7 September 2025.
    const auto* santiago = zone("America/Santiago");
    const Date dayStart = at("2025-09-07T04:00:00Z"); // 01:00 local, now UTC−3
    EXPECT_EQ(startOfDay(at("2025-09-07T15:00:00Z"), santiago), dayStart);
    const Days d = days(at("2025-09-07T15:00:00Z"), santiago, 16, {{dayStart, 2}}, {}, {}, {});
    EXPECT_EQ(d.today, dayStart);
    EXPECT_EQ(d.at(15, 0).date, dayStart); // a Sunday
    EXPECT_EQ(d.at(15, 0).count, 2);
    EXPECT_EQ(d.at(14, 6).date, at("2025-09-06T04:00:00Z"));
}

TEST(ActivityGridRules, AClockOutsideTheCalendarShowsNoDays) {
    EXPECT_TRUE(days(Date::fromUnixSeconds(std::nan("")), zone("UTC"), 16, {}, {}, {}, {}).cells.empty());
    EXPECT_TRUE(days(Date::fromUnixSeconds(1e15), zone("UTC"), 16, {}, {}, {}, {}).cells.empty());
}

TEST(ActivityGridRules, HoverMovesFromDayToDayWithoutAGap) {
    DayCell monday{at("2026-01-05T00:00:00Z"), false, false, 3, 10, 0.5, 15, 1};
    DayCell tuesday{at("2026-01-06T00:00:00Z"), false, true, 0, 0, 0, 15, 2};
    DayCell friday{at("2026-01-09T00:00:00Z"), true, false, 0, 0, 0, 15, 5};
    EXPECT_EQ(entered(monday), (HoveredCell{monday.date, 3, 10, false, 15, 1}));
    EXPECT_EQ(entered(friday), std::nullopt);
    // The next day is entered before the last one is left: the late leave changes nothing.
    const auto hovered = entered(tuesday);
    EXPECT_EQ(left(hovered, monday.date), hovered);
    EXPECT_EQ(left(hovered, tuesday.date), std::nullopt);
    EXPECT_EQ(left(std::nullopt, monday.date), std::nullopt);
}

TEST(ActivityGridRules, BubbleStaysInsideTheGridOnTheDaysSide) {
    struct Case {
        int column, row;
        double width;
        BubblePlacement placement;
    };
    for (const Case& c : std::vector<Case>{
             // Row 1, left half: below the day, extending right.
             {2, 1, 400, {Corner::topLeading, 38, 38}},
             {0, 0, 400, {Corner::topLeading, 0, 19}},
             // Row 5, right half: above the day, extending left; its trailing edge on the day's.
             {18, 5, 400, {Corner::bottomTrailing, 16 + 342 - 400, 95 - 3 - 130}},
             {20, 6, 400, {Corner::bottomTrailing, 16 + 380 - 400, 114 - 3 - 130}},
             {19, 0, 400, {Corner::topTrailing, 16 + 361 - 400, 19}},
             {1, 2, 400, {Corner::bottomLeading, 19, 38 - 3 - 130}},
             // A centre right on the middle still extends right.
             {10, 3, 2 * (190 + 8), {Corner::bottomLeading, 190, 57 - 3 - 130}},
         }) {
        const BubblePlacement p = bubblePlacement(c.column, c.row, c.width);
        EXPECT_EQ(p.corner, c.placement.corner) << c.column << "," << c.row;
        EXPECT_DOUBLE_EQ(p.dx, c.placement.dx) << c.column << "," << c.row;
        EXPECT_DOUBLE_EQ(p.dy, c.placement.dy) << c.column << "," << c.row;
    }
}

TEST(ActivityGridRules, TooltipNamesTheDayAndWhatHappened) {
    const ActivityDateFormatter formatter("en_US", "UTC");
    const Date jan5 = at("2026-01-05T00:00:00Z");
    struct Case {
        std::int64_t count, tokens;
        bool frozen;
        std::string text;
    };
    for (const Case& c : std::vector<Case>{
             {4, 12345, false, "Jan 5, 2026 · 12.3K tokens · 4 messages"},
             {1, 0, false, "Jan 5, 2026 · 1 message"},
             {0, 2100, false, "Jan 5, 2026 · 2.1K tokens · 0 messages"},
             {0, 0, false, "Jan 5, 2026 · 0 messages"},
             {7, 900, true, "Jan 5, 2026 · Streak freeze"},
             {1'000'000'000'000, 999, false, "Jan 5, 2026 · 999 tokens · 1000000000000 messages"},
         })
        EXPECT_EQ(tooltipText(formatter, jan5, c.count, c.tokens, c.frozen), c.text);
    // The date is read in the formatter's zone and language.
    EXPECT_EQ(ActivityDateFormatter("en_US", "America/New_York").text(jan5), "Jan 4, 2026");
    EXPECT_EQ(ActivityDateFormatter("de_DE", "UTC").text(jan5), "05.01.2026");
    EXPECT_EQ(formatter.text(Date::fromUnixSeconds(std::nan(""))), "");

    EXPECT_EQ(accessibleLabel(formatter, {jan5, true, false, 3, 0, 0, 0, 0}), "");
    EXPECT_EQ(accessibleLabel(formatter, {jan5, false, false, 3, 0, 0, 0, 0}), "Jan 5, 2026 · 3 messages");
}

TEST(StreakBadgeRules, HelpTextExplainsStreaksAndFreezes) {
    const std::string lead = "-day activity streak — consecutive days with at least one message, with streak "
                             "freezes bridging any missed day.";
    struct Case {
        std::int64_t days, freezes;
        std::string text;
    };
    for (const Case& c : std::vector<Case>{
             {0, 0, "No active streak — send a message today to start one."},
             {-3, 2, "No active streak — send a message today to start one."},
             {1, 0, "1" + lead + " Earn a freeze every 5 days — 4 days to the next."},
             {4, 0, "4" + lead + " Earn a freeze every 5 days — 1 day to the next."},
             {5, 0, "5" + lead + " Earn a freeze every 5 days — 5 days to the next."},
             {6, 1, "6" + lead + " 1 freeze banked — each covers one missed day."},
             {40, 3, "40" + lead + " 3 freezes banked — each covers one missed day."},
         })
        EXPECT_EQ(StreakBadgeRules::helpText(c.days, c.freezes), c.text) << c.days;
}

TEST(StreakBadgeRules, BoltGrowsAndPulsesFasterUpToThreeWeeks) {
    using namespace StreakBadgeRules;
    const BoltLook none = boltLook(0, true);
    EXPECT_EQ(none.pointSize, 22);
    EXPECT_FALSE(none.lit);
    EXPECT_EQ(none.glowRadius, 0);
    EXPECT_EQ(none.glowOpacity, 0);
    EXPECT_EQ(none.brightnessRaise, 0);
    EXPECT_EQ(pulseSeconds(0), std::nullopt);
    EXPECT_EQ(badgeOpacity(0), 0.55);
    EXPECT_EQ(badgeOpacity(1), 1);

    // One day: the smallest lit bolt and the slowest pulse.
    EXPECT_DOUBLE_EQ(boltLook(1, false).brightnessRaise, 0.08);
    EXPECT_DOUBLE_EQ(boltLook(1, true).brightnessRaise, 0.22);
    EXPECT_DOUBLE_EQ(boltLook(1, false).glowRadius, 1.2);
    EXPECT_DOUBLE_EQ(boltLook(1, true).glowOpacity, 0.3 * 1.4);
    EXPECT_DOUBLE_EQ(*pulseSeconds(1), 1.5);
    EXPECT_DOUBLE_EQ(progress(11), 0.5);

    // 21 days and 100 look the same.
    for (const std::int64_t days : {21, 100}) {
        const BoltLook rest = boltLook(days, false), on = boltLook(days, true);
        EXPECT_DOUBLE_EQ(rest.pointSize, 32);
        EXPECT_NEAR(rest.brightnessRaise, 0.18, 1e-12);
        EXPECT_NEAR(on.brightnessRaise, 0.67, 1e-12);
        EXPECT_NEAR(rest.glowRadius, 12.8, 1e-12);
        EXPECT_NEAR(on.glowRadius, 23.2, 1e-12);
        EXPECT_NEAR(*pulseSeconds(days), 0.35, 1e-12);
        EXPECT_EQ(boltGradient(days), (Gradient{{0.50, 0.70, 1}, {0.54, 0.95, 1}, {0.60, 1.00, 1.00}}));
    }
    EXPECT_EQ(boltGradient(1), (Gradient{{0.55, 0.40, 1}, {0.58, 0.70, 1}, {0.62, 0.85, 0.85}}));
    EXPECT_EQ(numberText(std::numeric_limits<std::int64_t>::max()), "9223372036854775807");
}

} // namespace
} // namespace morvane
