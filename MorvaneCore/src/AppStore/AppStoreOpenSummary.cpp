// The open chat's status summary: written by the intelligence provider from the chat's record
// and history, stored on the record and shown while the chat stays open.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "AppStoreWork.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/Intelligence/IntelligenceProviding.h"
#include "MorvaneCore/Session/SessionController.h"

namespace morvane {

namespace asio = boost::asio;

// Turns one request into a numbered job: regenerateSummary raises the store's token and starts a
// task carrying it. The task reads the controller's snapshot and transcript, awaits the provider's
// text, then applies two separate tests. The per-chat generation decides whether the record takes
// the text, and the token with the open chat's ID decides whether the screen does. The store is
// held weakly and looked up again after the waits, since it may be gone or show another chat by
// then.
struct AppStoreOpenSummaryBodies {
    static asio::awaitable<void> summarize(std::weak_ptr<AppStore> weak, SessionID id,
                                           std::shared_ptr<SessionController> controller,
                                           std::shared_ptr<IntelligenceProviding> intelligence,
                                           std::optional<AFMSessionRef> ref, std::int64_t token) {
        const SessionController::Snapshot snapshot = co_await controller->snapshot();
        std::vector<AgentEvent> history = co_await controller->transcriptSoFar();
        const std::string summary =
            co_await intelligence->summarize(snapshot.session, std::move(history), ref);

        auto store = app_store_work::storeStillRunning(weak, id, controller);
        if (!store) co_return;
        // Summaries of one chat may finish out of order: the record keeps the newest one asked
        // for, whichever chat is open by now.
        std::int64_t& stored = store->storedSummaryGeneration_[id];
        // If requests 4 and 5 finish in the order 5, 4, the first sets the generation to 5 and the
        // second fails 4 > 5. The number is claimed before the wait, and `stored` points into the
        // store, so it must not be used after the reset.
        if (token > stored) {
            stored = token;
            store.reset();
            co_await controller->setSummary(summary);
            store = weak.lock();
            if (!store) co_return;
        }

        // The ID alone is not enough: leaving a chat and coming back gives the same ID but a
        // higher token.
        if (store->summaryToken() != token || store->openSessionID() != id) co_return;
        store->setOpenSummary(summary);
        store->setSummarizing(false);
        store.reset();
        const SessionController::Snapshot after = co_await controller->snapshot();
        store = weak.lock();
        if (store && store->summaryToken() == token && store->openSessionID() == id)
            store->setOpenSession(after.session);
    }
};

void AppStore::regenerateSummary() {
    const std::optional<SessionID> id = openSessionID();
    if (!id) return;
    auto found = controllers().find(*id);
    if (found == controllers().end() || !found->second) return;
    std::shared_ptr<SessionController> controller = found->second;

    const std::int64_t token = summaryToken() + 1;
    setSummaryToken(token);
    setSummarizing(true);
    std::shared_ptr<IntelligenceProviding> provider = intelligence();
    std::optional<AFMSessionRef> ref = openSessionRef();
    std::weak_ptr<AppStore> weak = weak_from_this();
    setSummaryTask(startMainTask([weak, id = *id, controller, provider, ref, token](TaskHandle) {
        return AppStoreOpenSummaryBodies::summarize(weak, id, controller, provider, ref, token);
    }));
}

void AppStore::regenerateOpenSummary() {
    regenerateSummary();
}

} // namespace morvane
