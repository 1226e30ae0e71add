#pragma once

// What the store reads of one stored chat's transcript: its events and what they add to the
// dashboard. Pure functions over the events, and the bounded parallel read the start-up load and
// the dashboard share.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/AppStore/State/AppStoreTypes.h"
#include "MorvaneProtocol/AgentEvent.h"
#include "MorvaneProtocol/Date.h"
#include "MorvaneProtocol/Identifiers.h"

namespace date {
class time_zone;
}

namespace morvane {

// The note that ends, at the next start-up, a turn whose run the application's death cut off.
inline constexpr std::string_view cutOffTurnNote =
    "This turn was interrupted: the application ended while the agent was working, and the agent's run was "
    "stopped before it finished.";

// What reading one stored chat's transcript at start-up yields.
struct PreparedSession {
    SessionID id;
    std::vector<AgentEvent> events; // empty when the file could not be read
    bool readFailed = false;
    std::optional<std::string> lastReply;
    std::int64_t messageCount = 0;
    std::map<Date, std::int64_t> activityByDay;
    std::int64_t tokenCount = 0;
    std::map<Date, std::int64_t> tokensByDay;
};

// What one chat's events add to the dashboard; days are local midnights in `calendar` (the
// application passes `date::current_zone()`), which must not be null.
app_store::ActivityContribution activityContribution(const std::vector<AgentEvent>& events,
                                                     const date::time_zone* calendar);
// The agent's last complete reply of the latest turn, unchanged; none when there is none or it
// holds only white space.
std::optional<std::string> lastReply(const std::vector<AgentEvent>& events);

// Any thread: reads one transcript and counts its activity in `calendar`.
PreparedSession prepareSession(const SessionID& id, const std::filesystem::path& transcript,
                               const date::time_zone* calendar);
// Reads every (chat, transcript) pair on `executor`, at most `width` at a time.
boost::asio::awaitable<std::map<SessionID, PreparedSession>>
prepareSessions(std::vector<std::pair<SessionID, std::string>> pairs, const date::time_zone* calendar,
                boost::asio::any_io_executor executor, std::size_t width);

} // namespace morvane
