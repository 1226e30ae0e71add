// The dashboard's activity streak: runs, freezes earned and spent, breaks, today's place, and
// entries that cannot count.

#include <gtest/gtest.h>

#include <date/tz.h>

#include <vector>

#include "MorvaneAppRules/StreakState.h"

namespace morvane {
namespace {

const date::time_zone* berlin() {
    return date::locate_zone("Europe/Berlin");
}

// Today is 30 March 2026 in Berlin, the day after the clocks went forward: the walk crosses a
// 23-hour day.
const date::local_days todayLocal = date::local_days(date::year{2026} / 3 / 30);

Date dayStart(int offset) {
    const auto start =
        berlin()->to_sys(date::local_seconds(todayLocal + date::days(offset)), date::choose::earliest);
    return Date::fromUnixSeconds(static_cast<double>(start.time_since_epoch().count()));
}

Date now() {
    return Date::fromUnixSeconds(dayStart(0).secondsSince1970() + 15 * 3600);
}

std::map<Date, std::int64_t> active(const std::vector<int>& offsets, std::int64_t count = 1) {
    std::map<Date, std::int64_t> map;
    for (const int offset : offsets)
        map[dayStart(offset)] = count;
    return map;
}

std::vector<int> range(int from, int to) {
    std::vector<int> days;
    for (int d = from; d <= to; ++d)
        days.push_back(d);
    return days;
}

std::vector<int> joined(std::vector<int> a, const std::vector<int>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(StreakState, RunsFreezesAndBreaksCountedBackFromToday) {
    struct Case {
        const char* name;
        std::map<Date, std::int64_t> map;
        StreakState expected;
    };
    const std::vector<Case> cases{
        {"five days before today, today not yet", active(range(-5, -1)), {5, {}, 1}},
        {"a freeze bridges one missed day", active(joined(range(-7, -3), {-1, 0})), {7, {dayStart(-2)}, 0}},
        {"one active day earns no freeze", active({-3, 0}), {1, {}, 0}},
        {"only today", active({0}), {1, {}, 0}},
        {"only yesterday", active({-1}), {1, {}, 0}},
        {"only the day before yesterday", active({-2}), StreakState::empty},
        {"ten days bridge two missed days", active(range(-12, -3)), {10, {dayStart(-2), dayStart(-1)}, 0}},
        {"a third missed day breaks the run", active(range(-13, -4)), StreakState::empty},
        {"a break resets the earned freezes", active(joined(range(-20, -11), {-2, -1})), {2, {}, 0}},
        {"only days after today", active({1, 2}), StreakState::empty},
        {"zero and negative counts are no activity",
         {{dayStart(-1), 0}, {dayStart(0), -4}},
         StreakState::empty},
        {"empty", {}, StreakState::empty},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(StreakState::compute(c.map, now(), berlin()), c.expected);
    }
}

TEST(StreakState, EntriesNotAtTheStartOfADayNeverCount) {
    std::map<Date, std::int64_t> noon;
    for (int d = -6; d <= 0; ++d)
        noon[Date::fromUnixSeconds(dayStart(d).secondsSince1970() + 12 * 3600)] = 3;
    EXPECT_EQ(StreakState::compute(noon, now(), berlin()), StreakState::empty);
    // Keyed in another zone, the same days are missed here too.
    EXPECT_EQ(StreakState::compute(active(range(-3, 0)), now(), date::locate_zone("America/New_York")),
              StreakState::empty);
}

TEST(StreakState, FreezesAreEarnedPerIntervalOfActiveDays) {
    // Eleven active days earn two freezes; one spent on day -1 leaves one.
    const auto map = active(range(-12, -2));
    EXPECT_EQ(StreakState::compute(map, now(), berlin()), (StreakState{11, {dayStart(-1)}, 1}));
    EXPECT_EQ(StreakState::compute(map, now(), berlin(), 2), (StreakState{11, {dayStart(-1)}, 4}));
    // An interval below one reads as one rather than dividing by zero.
    EXPECT_EQ(StreakState::compute(active({-1}), now(), berlin(), 0), (StreakState{1, {}, 1}));
}

TEST(StreakState, ARunCrossesTheDayTheClocksGoBack) {
    // 2 November 2025 has 25 hours in New York: stepping by 24 hours would visit it twice.
    const date::time_zone* newYork = date::locate_zone("America/New_York");
    const date::local_days today = date::local_days(date::year{2025} / 11 / 4);
    const auto start = [&](int offset) {
        const auto sys =
            newYork->to_sys(date::local_seconds(today + date::days(offset)), date::choose::earliest);
        return Date::fromUnixSeconds(static_cast<double>(sys.time_since_epoch().count()));
    };
    const Date lateToday = Date::fromUnixSeconds(start(0).secondsSince1970() + 23 * 3600);
    std::map<Date, std::int64_t> map;
    for (int d = -8; d <= -1; ++d)
        if (d != -2) map[start(d)] = 2;
    // The six active days before the missed one earn the freeze that bridges it.
    EXPECT_EQ(StreakState::compute(map, lateToday, newYork), (StreakState{7, {start(-2)}, 0}));
    map[start(0)] = 1;
    EXPECT_EQ(StreakState::compute(map, lateToday, newYork), (StreakState{8, {start(-2)}, 0}));
}

} // namespace
} // namespace morvane
