/*
 * Computes a streak of active days from counts per day, letting earned freezes bridge missed days.
 * The days from the first active one up to yesterday are replayed in order, because whether a
 * missed day can be frozen depends on the streak built before it. Today is handled last and on its
 * own.
 */
#include "MorvaneAppRules/StreakState.h"

#include <date/tz.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

namespace morvane {

namespace {

std::optional<date::local_days> localDay(Date at, const date::time_zone* zone) {
    using std::chrono::duration, std::chrono::floor, std::chrono::seconds;
    // A date outside the calendar's years belongs to no day.
    if (!at.hasTextForm()) return std::nullopt;
    const date::sys_seconds instant(floor<seconds>(duration<double>(at.secondsSince1970())));
    return floor<date::days>(zone->to_local(instant));
}

Date startOf(date::local_days day, const date::time_zone* zone) {
    // Where a clock change makes midnight occur twice, the earlier one is the day's start; where
    // it skips midnight, the moment of the change is.
    const date::sys_seconds start = zone->to_sys(date::local_seconds(day), date::choose::earliest);
    return Date::fromUnixSeconds(static_cast<double>(start.time_since_epoch().count()));
}

// Looks up the exact instant, so the map's keys must be day starts in the same time zone as
// startOf uses.
bool activeOn(const std::map<Date, std::int64_t>& activityByDay, Date day) {
    const auto found = activityByDay.find(day);
    return found != activityByDay.end() && found->second >= 1;
}

} // namespace

StreakState StreakState::compute(const std::map<Date, std::int64_t>& activityByDay, Date today,
                                 const date::time_zone* calendar, int freezeEveryDays) {
    // Raised to at least 1 because the streak is divided by it.
    const std::int64_t every = std::max(freezeEveryDays, 1);
    const auto todayLocal = localDay(today, calendar);
    if (!todayLocal) return empty;
    std::optional<date::local_days> first;
    for (const auto& [at, count] : activityByDay) {
        if (count < 1) continue;
        const auto day = localDay(at, calendar);
        if (day && (!first || *day < *first)) first = day;
    }
    if (!first) return empty;

    std::int64_t streak = 0, used = 0;
    std::vector<Date> frozen;
    // Days are stepped on the calendar, not by 24 hours, so a clock change never skips or
    // repeats one.
    for (date::local_days day = *first; day < *todayLocal; day += date::days(1)) {
        const Date start = startOf(day, calendar);
        if (activeOn(activityByDay, start)) {
            // One freeze is earned per `every` active days. With every at 3, three active days
            // earn one: a missed fourth day uses it and leaves the streak at 3, and a missed fifth
            // day resets everything.
            ++streak;
        } else if (streak / every - used >= 1) {
            ++used;
            frozen.push_back(start);
        } else {
            streak = 0;
            used = 0;
            frozen.clear();
        }
    }
    // Today can only add to the streak. Without activity so far it neither breaks the streak nor
    // uses a freeze.
    if (activeOn(activityByDay, startOf(*todayLocal, calendar))) ++streak;
    if (streak < 1) return empty;
    return StreakState{streak, std::set<Date>(frozen.begin(), frozen.end()),
                       std::max<std::int64_t>(0, streak / every - used)};
}

} // namespace morvane
