// What a chat's events add to the dashboard, and the agent's last reply.

#include <date/tz.h>

#include <chrono>

#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/Intelligence/HeuristicSummary.h"
#include "MorvaneCore/Platform/Check.h"
#include "MorvaneProtocol/Text.h"

namespace morvane {

namespace {

// The first moment of the date's day in the zone: its local midnight, or, where a clock change
// skips midnight, the moment the day begins.
Date startOfDay(Date at, const date::time_zone* zone) {
    using std::chrono::duration, std::chrono::floor, std::chrono::seconds;
    const date::sys_seconds instant(floor<seconds>(duration<double>(at.secondsSince1970())));
    const date::local_days localDay = floor<date::days>(zone->to_local(instant));
    const date::sys_seconds start = zone->to_sys(date::local_seconds(localDay), date::choose::earliest);
    return Date::fromUnixSeconds(static_cast<double>(start.time_since_epoch().count()));
}

} // namespace

AppStore::ActivityContribution AppStore::activityContribution(const std::vector<AgentEvent>& events,
                                                              const date::time_zone* calendar) {
    MORVANE_CHECK(calendar != nullptr, "the dashboard's activity needs a calendar");
    ActivityContribution c;
    for (const AgentEvent& e : events) {
        if (e.kind.is<kind::UserText>()) {
            // A date outside the calendar's years (never one read from a transcript) counts in the
            // total but on no day.
            ++c.messages;
            if (e.at.hasTextForm()) ++c.messagesByDay[startOfDay(e.at, calendar)];
        } else if (const auto* usage = e.kind.payloadIf<kind::Usage>()) {
            const std::int64_t tokens = usage->totalTokens();
            if (tokens < 1) continue;
            c.tokens += tokens;
            if (e.at.hasTextForm()) c.tokensByDay[startOfDay(e.at, calendar)] += tokens;
        }
    }
    return c;
}

std::optional<std::string> AppStore::lastReply(const std::vector<AgentEvent>& events) {
    std::optional<std::string> reply = HeuristicSummary::lastTurn(events).reply;
    if (!reply || text::trimmed(*reply).empty()) return std::nullopt;
    return reply;
}

} // namespace morvane
