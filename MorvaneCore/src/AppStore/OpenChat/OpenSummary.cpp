// The open chat's status summary: written by the intelligence provider from the chat's record
// and history, stored on the record and shown while the chat stays open.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/Intelligence/IntelligenceProviding.h"
#include "MorvaneCore/Session/SessionController.h"
#include "OpenChatWork.h"

namespace morvane {

namespace asio = boost::asio;

struct OpenChatSummaryBodies {
    static asio::awaitable<void> summarize(open_chat_work::Weak weak, SessionID id,
                                           std::shared_ptr<SessionController> controller,
                                           std::shared_ptr<IntelligenceProviding> intelligence,
                                           std::optional<AFMSessionRef> ref, std::int64_t token) {
        const SessionController::Snapshot snapshot = co_await controller->snapshot();
        std::vector<AgentEvent> history = co_await controller->transcriptSoFar();
        const std::string summary =
            co_await intelligence->summarize(snapshot.session, std::move(history), ref);

        // The store was held only weakly during the awaits above, so it has to be locked again
        // before use.
        auto store = open_chat_work::stillRunning(weak, id, controller);
        if (!store) co_return;
        // Summaries of one chat may finish out of order: the record keeps the newest one asked
        // for, whichever chat is open by now.
        std::int64_t& stored = store->storedSummaryGeneration_[id];
        // Tokens grow with each request. If 6 finishes before 5, stored is 6 and 5 is not written;
        // if 5 finishes first, both are written in turn. Recording the token before the await
        // keeps an older run from slipping in during the write.
        if (token > stored) {
            stored = token;
            store.reset();
            co_await controller->setSummary(summary);
            store = weak.lock();
            if (!store) co_return;
        }

        // Switching chats also raises the token, so a run started before the user left and came
        // back fails here although the id matches again. A superseded run leaves the summarizing
        // flag to whoever raised the token.
        if (store->table_.summaryToken() != token || store.state->openSessionID() != id) co_return;
        store->table_.setOpenSummary(summary);
        store->table_.setSummarizing(false);
        store.reset();
        // Read again so that the record shown includes the summary just stored; the chat may
        // change during this await, hence the repeated checks.
        const SessionController::Snapshot after = co_await controller->snapshot();
        store = weak.lock();
        if (store && store->table_.summaryToken() == token && store.state->openSessionID() == id)
            store.state->setOpenSession(after.session);
    }
};

// Returns at once, leaving the work to a main task; does nothing when the open chat has no
// controller here.
void OpenChat::regenerateSummary() {
    const std::optional<SessionID> id = state_.openSessionID();
    if (!id) return;
    auto found = state_.controllers().find(*id);
    if (found == state_.controllers().end() || !found->second) return;
    std::shared_ptr<SessionController> controller = found->second;

    const std::int64_t token = table_.summaryToken() + 1;
    table_.setSummaryToken(token);
    table_.setSummarizing(true);
    std::shared_ptr<IntelligenceProviding> provider = state_.intelligence();
    // Taken now, while the chat it belongs to is still the open one.
    std::optional<AFMSessionRef> ref = openSessionRef();
    open_chat_work::Weak weak{state_.weakState(), this};
    table_.setSummaryTask(
        state_.startMainTask([weak, id = *id, controller, provider, ref, token](TaskHandle) {
            return OpenChatSummaryBodies::summarize(weak, id, controller, provider, ref, token);
        }));
}

void OpenChat::regenerateOpenSummary() {
    regenerateSummary();
}

} // namespace morvane
