#pragma once

// The days and events the dashboards' tests date their chats with, the same whether the
// dashboards run in the whole store or alone: the calendar is Berlin's.

#include <utility>

#include "MorvaneProtocol/AgentEvent.h"
#include "MorvaneProtocol/Date.h"

namespace morvane::testing {

inline Date utcDay(const char* iso) {
    return *Date::parseISO8601(iso);
}

// In Berlin (UTC+1 in March) the 14th starts at 23:00 UTC on the 13th.
inline const Date berlinYesterday = utcDay("2026-03-13T23:00:00Z");
inline const Date berlinToday = utcDay("2026-03-14T23:00:00Z");

inline Date secondsInto(Date day, double seconds) {
    return Date::fromUnixSeconds(day.secondsSince1970() + seconds);
}

inline AgentEvent eventAt(Date when, AgentEvent::Kind kind) {
    AgentEvent e;
    e.at = when;
    e.kind = std::move(kind);
    return e;
}
inline AgentEvent messageAt(Date when) {
    return eventAt(when, kind::UserText{{"u", "Go on"}});
}

} // namespace morvane::testing
