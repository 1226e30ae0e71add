// The open chat's display, copied from its controller as its events are folded: at most one
// copy per 80 ms, and only the events the store does not show yet.

#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/Platform/MonotonicClock.h"
#include "MorvaneCore/Session/SessionController.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

constexpr std::uint64_t throttleWindowNanos = 80'000'000;
// Bounds the re-reads of one refresh that finds the list replaced by a shorter one meanwhile.
constexpr int maxReads = 3;

// Kinds whose arrival cannot change a tool-call summary.
bool mattersToToolSummaries(const AgentEvent& event) {
    const auto& k = event.kind;
    return !(k.is<kind::SessionStarted>() || k.is<kind::UserText>() || k.is<kind::AssistantText>() ||
             k.is<kind::Thinking>() || k.is<kind::Usage>() || k.is<kind::RateLimit>() ||
             k.is<kind::CodexUsage>() || k.is<kind::TurnCompleted>() || k.is<kind::Raw>());
}

AppStore::MonotonicInstant instantOf(const MonotonicClock& clock) {
    return AppStore::MonotonicInstant(std::chrono::nanoseconds(clock.nowNanos()));
}

} // namespace

struct AppStoreOpenDisplayBodies {
    // Holds the store weakly and the chat's identifier, not its controller: a chat that lost its
    // controller meanwhile is not refreshed.
    static asio::awaitable<void> catchUp(std::weak_ptr<AppStore> weak, std::shared_ptr<MonotonicClock> clock,
                                         SessionID id) {
        co_await sleepFor(*clock, throttleWindowNanos);
        auto store = weak.lock();
        if (!store) co_return;
        // Cleared before the refresh, so that a refresh asked for during it gets a catch-up of
        // its own.
        store->setOpenDisplayCatchUpTask(std::nullopt);
        auto found = store->controllers().find(id);
        if (found == store->controllers().end()) co_return;
        std::shared_ptr<SessionController> controller = found->second;
        co_await store->refreshOpenDisplayNow(std::move(id), std::move(controller));
    }
};

asio::awaitable<void> AppStore::refreshOpenDisplayThrottled(SessionID id,
                                                            std::shared_ptr<SessionController> controller) {
    const std::optional<MonotonicInstant> last = lastOpenDisplayRefreshAt();
    const MonotonicInstant now = instantOf(*monotonicClock_);
    if (last && now - *last < std::chrono::nanoseconds(throttleWindowNanos)) {
        if (!openDisplayCatchUpTask()) {
            auto body = [weak = weak_from_this(), clock = monotonicClock_, id](TaskHandle) {
                return AppStoreOpenDisplayBodies::catchUp(weak, clock, id);
            };
            setOpenDisplayCatchUpTask(startMainTask(std::move(body)));
        }
        co_return;
    }
    co_await refreshOpenDisplayNow(std::move(id), std::move(controller));
}

asio::awaitable<void> AppStore::refreshOpenDisplayNow(SessionID id,
                                                      std::shared_ptr<SessionController> controller) {
    if (openSessionID() != id) co_return;
    auto self = shared_from_this();
    setLastOpenDisplayRefreshAt(instantOf(*monotonicClock_));
    const bool turnEnd = openDisplayPendingTurnEnd() == id;
    setOpenDisplayPendingTurnEnd(std::nullopt);

    SessionController::DisplayState state;
    std::size_t asked = 0;
    for (int read = 0; read < maxReads; ++read) {
        asked = openTranscript().size();
        state = co_await controller->displayState(asked);
        if (openSessionID() != id) co_return;
        // Another writer may have changed the list during the hop; only a list that lost events
        // leaves a gap the answer cannot fill.
        if (openTranscript().size() >= asked) break;
    }

    setOpenSession(state.snapshot.session);
    bool added = false;
    const std::size_t shown = openTranscript().size();
    // A history shorter than what is shown (a revert not yet applied here) is not taken.
    if (shown >= asked && state.eventCount >= shown)
        added = appendToOpenTranscript(state.newEvents, shown - asked);
    setOpenApprovals(std::move(state.snapshot.pendingApprovals));
    if (added || turnEnd) regenerateToolGroupSummaries();
    if (turnEnd) regenerateSummary();
}

bool AppStore::applyOpenTranscript(const std::vector<SharedAgentEvent>& events, const SessionID& id) {
    if (openSessionID() != id || events.size() < openTranscript().size()) return false;
    return appendToOpenTranscript(events, openTranscript().size());
}

bool AppStore::appendToOpenTranscript(const std::vector<SharedAgentEvent>& events, std::size_t from) {
    bool added = false;
    for (std::size_t i = from; i < events.size() && !added; ++i)
        added = events[i] && mattersToToolSummaries(*events[i]);
    if (from < events.size()) {
        modifyOpenTranscript([&](std::vector<SharedAgentEvent>& shown) {
            shown.insert(shown.end(), events.begin() + static_cast<std::ptrdiff_t>(from), events.end());
        });
    }
    setOpenTranscriptVersion(openTranscriptVersion() + 1);
    return added;
}

void AppStore::replaceOpenTranscript(std::vector<SharedAgentEvent> events) {
    setOpenTranscript(std::move(events));
    setOpenTranscriptVersion(openTranscriptVersion() + 1);
    setOpenTranscriptReplacedVersion(openTranscriptVersion());
}

} // namespace morvane
