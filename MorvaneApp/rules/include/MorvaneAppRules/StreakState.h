#pragma once

// The home dashboard's activity streak: how many days in a row the user sent a message, with
// freezes earned along the way bridging missed days. A pure value, computed on demand from the
// store's per-day message counts; never stored or sent.

#include <cstdint>
#include <map>
#include <set>

#include "MorvaneProtocol/Date.h"

namespace date {
class time_zone;
}

namespace morvane {

struct StreakState {
    // Active days in the current run, today included once today is active; 0 without a run.
    std::int64_t streak = 0;
    // The days inside the run that a freeze bridged, each the start of a day; never today.
    std::set<Date> frozenDays;
    // Freezes the run earned and has not spent; never negative.
    std::int64_t availableFreezes = 0;

    // One freeze is earned per this many active days of a run.
    static constexpr int freezeEveryDays = 5;
    static const StreakState empty;

    // Walks every day from the earliest active one up to yesterday, then looks at today, which
    // extends the run when active and otherwise neither counts nor breaks it. Only entries keyed
    // exactly at the start of a day in `calendar` count as active. `freezeEveryDays` below 1
    // reads as 1.
    static StreakState compute(const std::map<Date, std::int64_t>& activityByDay, Date today,
                               const date::time_zone* calendar,
                               int freezeEveryDays = StreakState::freezeEveryDays);

    bool operator==(const StreakState&) const = default;
};

inline const StreakState StreakState::empty{};

} // namespace morvane
