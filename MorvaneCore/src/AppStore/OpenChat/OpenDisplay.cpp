// The open chat's display, copied from its controller as its events are folded: at most one
// copy per 80 ms, and only the events the store does not show yet.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/Platform/MonotonicClock.h"
#include "MorvaneCore/Session/SessionController.h"
#include "OpenChatWork.h"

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

AppStoreState::MonotonicInstant instantOf(const MonotonicClock& clock) {
    return AppStoreState::MonotonicInstant(std::chrono::nanoseconds(clock.nowNanos()));
}

} // namespace

struct OpenChatDisplayBodies {
    // Holds the store weakly, not a controller: a chat that lost its controller meanwhile is not
    // refreshed. It catches up the chat open when it runs, which is not always the one that
    // asked: a chat opened within the window after another's refresh has its own first events
    // waiting behind this one.
    static asio::awaitable<void> catchUp(open_chat_work::Weak weak, std::shared_ptr<MonotonicClock> clock) {
        co_await sleepFor(*clock, throttleWindowNanos);
        auto store = weak.lock();
        if (!store) co_return;
        // Cleared before the refresh, so that a refresh asked for during it gets a catch-up of
        // its own.
        store->table_.setOpenDisplayCatchUpTask(std::nullopt);
        std::optional<SessionID> id = store.state->openSessionID();
        if (!id) co_return;
        auto found = store.state->controllers().find(*id);
        if (found == store.state->controllers().end()) co_return;
        std::shared_ptr<SessionController> controller = found->second;
        co_await store->refreshOpenDisplayNow(std::move(*id), std::move(controller));
    }
};

asio::awaitable<void> OpenChat::refreshOpenDisplayThrottled(SessionID id,
                                                            std::shared_ptr<SessionController> controller) {
    const std::optional<AppStoreState::MonotonicInstant> last = table_.lastOpenDisplayRefreshAt();
    const AppStoreState::MonotonicInstant now = instantOf(state_.monotonicClock());
    if (last && now - *last < std::chrono::nanoseconds(throttleWindowNanos)) {
        if (!table_.openDisplayCatchUpTask()) {
            auto body = [weak = open_chat_work::Weak{state_.weakState(), this},
                         clock = state_.sharedMonotonicClock()](TaskHandle) {
                return OpenChatDisplayBodies::catchUp(weak, clock);
            };
            table_.setOpenDisplayCatchUpTask(state_.startMainTask(std::move(body)));
        }
        co_return;
    }
    co_await refreshOpenDisplayNow(std::move(id), std::move(controller));
}

asio::awaitable<void> OpenChat::refreshOpenDisplayNow(SessionID id,
                                                      std::shared_ptr<SessionController> controller) {
    if (state_.openSessionID() != id) co_return;
    auto keep = state_.sharedState();
    table_.setLastOpenDisplayRefreshAt(instantOf(state_.monotonicClock()));
    const bool turnEnd = state_.openDisplayPendingTurnEnd() == id;
    state_.setOpenDisplayPendingTurnEnd(std::nullopt);

    SessionController::DisplayState state;
    std::size_t asked = 0;
    for (int read = 0; read < maxReads; ++read) {
        asked = table_.openTranscript().size();
        state = co_await controller->displayState(asked);
        if (state_.openSessionID() != id) co_return;
        // Another writer may have changed the list during the hop; only a list that lost events
        // leaves a gap the answer cannot fill.
        if (table_.openTranscript().size() >= asked) break;
    }

    state_.setOpenSession(state.snapshot.session);
    bool added = false;
    const std::size_t shown = table_.openTranscript().size();
    // A history shorter than what is shown (a revert not yet applied here) is not taken.
    if (shown >= asked && state.eventCount >= shown)
        added = appendToOpenTranscript(state.newEvents, shown - asked);
    state_.setOpenApprovals(std::move(state.snapshot.pendingApprovals));
    if (added || turnEnd) regenerateToolGroupSummaries();
    if (turnEnd) regenerateSummary();
}

bool OpenChat::applyOpenTranscript(const std::vector<SharedAgentEvent>& events, const SessionID& id) {
    if (state_.openSessionID() != id || events.size() < table_.openTranscript().size()) return false;
    return appendToOpenTranscript(events, table_.openTranscript().size());
}

bool OpenChat::appendToOpenTranscript(const std::vector<SharedAgentEvent>& events, std::size_t from) {
    bool added = false;
    for (std::size_t i = from; i < events.size() && !added; ++i)
        added = events[i] && mattersToToolSummaries(*events[i]);
    if (from < events.size()) {
        table_.modifyOpenTranscript([&](std::vector<SharedAgentEvent>& shown) {
            shown.insert(shown.end(), events.begin() + static_cast<std::ptrdiff_t>(from), events.end());
        });
    }
    table_.setOpenTranscriptVersion(table_.openTranscriptVersion() + 1);
    return added;
}

void OpenChat::replaceOpenTranscript(std::vector<SharedAgentEvent> events) {
    table_.setOpenTranscript(std::move(events));
    table_.setOpenTranscriptVersion(table_.openTranscriptVersion() + 1);
    table_.setOpenTranscriptReplacedVersion(table_.openTranscriptVersion());
}

} // namespace morvane
