// What the store reads of a stored chat's transcript, and what a chat's events add to the
// dashboard.

#include "MorvaneCore/AppStore/State/TranscriptPreparation.h"

#include <date/tz.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "MorvaneCore/Intelligence/HeuristicSummary.h"
#include "MorvaneCore/Platform/Check.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/OneShotEvent.h"
#include "MorvaneCore/Session/TranscriptFile.h"
#include "MorvaneProtocol/Text.h"

namespace morvane {

namespace asio = boost::asio;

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

// The reads of one load: each worker takes the next transcript until none is left, so no more
// reads are in flight than there are workers, however many chats there are.
struct PreparationRun {
    std::vector<std::pair<SessionID, std::string>> pairs;
    const date::time_zone* calendar = nullptr;
    std::vector<PreparedSession> results;
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> workersLeft{0};
    OneShotEvent done;
};

} // namespace

app_store::ActivityContribution activityContribution(const std::vector<AgentEvent>& events,
                                                     const date::time_zone* calendar) {
    MORVANE_CHECK(calendar != nullptr, "the dashboard's activity needs a calendar");
    app_store::ActivityContribution c;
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

std::optional<std::string> lastReply(const std::vector<AgentEvent>& events) {
    std::optional<std::string> reply = HeuristicSummary::lastTurn(events).reply;
    if (!reply || text::trimmed(*reply).empty()) return std::nullopt;
    return reply;
}

PreparedSession prepareSession(const SessionID& id, const std::filesystem::path& transcript,
                               const date::time_zone* calendar) {
    PreparedSession prepared;
    prepared.id = id;
    try {
        prepared.events = TranscriptReader(transcript).read().events;
    } catch (...) {
        logDroppedError(LogCategory::store, "Could not read a stored chat's transcript at start-up");
        prepared.readFailed = true;
        return prepared;
    }
    const auto contribution = activityContribution(prepared.events, calendar);
    prepared.lastReply = lastReply(prepared.events);
    prepared.messageCount = contribution.messages;
    prepared.activityByDay = contribution.messagesByDay;
    prepared.tokenCount = contribution.tokens;
    prepared.tokensByDay = contribution.tokensByDay;
    return prepared;
}

struct TranscriptPreparationWorkers {
    static asio::awaitable<void> worker(std::shared_ptr<PreparationRun> run) {
        for (std::size_t i = run->next++; i < run->pairs.size(); i = run->next++)
            run->results[i] = prepareSession(run->pairs[i].first, run->pairs[i].second, run->calendar);
        if (--run->workersLeft == 0) run->done.set();
        co_return;
    }
};

asio::awaitable<std::map<SessionID, PreparedSession>>
prepareSessions(std::vector<std::pair<SessionID, std::string>> pairs, const date::time_zone* calendar,
                asio::any_io_executor executor, std::size_t width) {
    std::map<SessionID, PreparedSession> prepared;
    if (pairs.empty()) co_return prepared;
    auto run = std::make_shared<PreparationRun>();
    run->results.resize(pairs.size());
    run->pairs = std::move(pairs);
    run->calendar = calendar;
    const std::size_t workers = std::clamp<std::size_t>(width, 1, run->pairs.size());
    run->workersLeft = workers;
    for (std::size_t w = 0; w < workers; ++w)
        asio::co_spawn(executor, TranscriptPreparationWorkers::worker(run), asio::detached);
    co_await run->done.waitUnlessCancelled();
    // A later result for the same chat replaces an earlier one.
    for (auto& result : run->results)
        prepared.insert_or_assign(result.id, std::move(result));
    co_return prepared;
}

} // namespace morvane
