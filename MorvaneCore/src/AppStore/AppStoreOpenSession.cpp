// What opening another chat in the main window does: the state drawn for the chat that was open
// is dropped, and a chat of this Mac is reloaded from its controller.

#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/Chats/Chats.h"
#include "MorvaneCore/AppStore/Shipping/Shipping.h"
#include "MorvaneCore/AppStore/Transfers/Transfers.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneCore/Session/SessionUIProjector.h"
#include "MorvaneCore/Session/TranscriptProjection.h"

namespace morvane {

namespace asio = boost::asio;

struct AppStoreOpenSessionBodies {
    static asio::awaitable<void> setCadences(std::shared_ptr<SessionUIProjector> left,
                                             std::shared_ptr<SessionUIProjector> opened) {
        if (left) co_await left->setCadence(SessionUIProjector::Cadence::background);
        if (opened) co_await opened->setCadence(SessionUIProjector::Cadence::open);
    }

    static asio::awaitable<void> reload(std::weak_ptr<AppStore> weak) {
        if (auto store = weak.lock()) co_await store->reloadOpen();
    }
};

void AppStore::openSessionIDChanged(const std::optional<SessionID>& before) {
    const std::optional<SessionID> now = openSessionID_;
    if (now == before) return;
    if (now) setOpenPendingSpanfield(std::nullopt);

    // Leaving another Mac's chat ends its stream and its subscription; the chat now open is
    // this Mac's unless a peer is found to hold it, or the caller says otherwise.
    if (openHostID()) {
        closeLeftRemoteSession();
        setOpenHostID(std::nullopt);
    }
    if (now) chats_->updateAlarm(std::nullopt, now);

    auto projectorOf = [this](const std::optional<SessionID>& id) -> std::shared_ptr<SessionUIProjector> {
        if (!id) return nullptr;
        auto found = projectors().find(*id);
        return found == projectors().end() ? nullptr : found->second;
    };
    std::shared_ptr<SessionUIProjector> left = projectorOf(before);
    std::shared_ptr<SessionUIProjector> opened = projectorOf(now);
    if (left || opened) {
        startMainTask(
            [left, opened](TaskHandle) { return AppStoreOpenSessionBodies::setCadences(left, opened); });
    }

    replaceOpenTranscript({});
    setOpenApprovals({});
    setOpenSession(std::nullopt);
    setOpenSummary({});
    // A summary still being made belongs to the chat left; it will not clear this flag.
    setSummarizing(false);
    clearToolSummaryCaches();
    setHistoricalToolGroupSignatures({});
    setSummaryToken(summaryToken() + 1);
    setIntelligenceWorkSeq(intelligenceWorkSeq() + 1);

    if (now) {
        if (auto location = transfers_->remoteSessionLocation(*now)) {
            setOpenHostID(location->first);
            setOpenSession(remoteSession(location->second));
            setRemoteSessionTask(startRemoteStream(*now, location->first));
        }
    }

    // An earlier reload is left to finish: each checks for itself that its chat is still open.
    std::weak_ptr<AppStore> weak = weak_from_this();
    setReloadTask(startMainTask([weak](TaskHandle) { return AppStoreOpenSessionBodies::reload(weak); }));
}

asio::awaitable<void> AppStore::reloadOpen() {
    if (openHostID()) co_return;
    const std::optional<SessionID> id = openSessionID();
    if (!id) co_return;
    auto found = controllers().find(*id);
    if (found == controllers().end()) co_return;
    auto self = shared_from_this();
    std::shared_ptr<SessionController> controller = found->second;

    SessionController::Snapshot snapshot = co_await controller->snapshot();
    // Opening a chat is seeing it: its unseen-completion mark goes, and the record shown is the
    // one without it.
    co_await reconcileUnseenCompletion(*id, snapshot);
    if (snapshot.session.unseenCompletion) {
        SessionController::Snapshot seen = co_await controller->snapshot();
        snapshot = std::move(seen);
    }
    // So is a failed autoship it reported while another chat was open.
    if (snapshot.session.autoShipFailed) {
        co_await shipping().clearAutoShipFailedSeen(*id);
        SessionController::Snapshot seen = co_await controller->snapshot();
        snapshot = std::move(seen);
    }
    std::vector<AgentEvent> history = co_await controller->transcriptSoFar();
    // The chat may have been opened as another Mac's meanwhile: its state comes from that Mac.
    if (openSessionID() != id || openHostID()) co_return;

    std::vector<SharedAgentEvent> shared = shareEvents(std::move(history));
    // A shorter history never replaces a longer one already shown: ingestion may have run ahead.
    applyOpenTranscript(shared, *id);
    co_await hydrateToolSummaries(*id);
    if (openSessionID() != id || openHostID()) co_return;

    // Groups already there when the chat is opened are history: they get the heuristic line (or
    // the stored one) and are never sent to the model.
    std::set<std::int64_t> historical;
    if (!sessionsCreatedThisRun().contains(*id)) {
        for (const auto& unit : TranscriptProjection::summarizableUnits(shared))
            historical.insert(unit.signature);
    }
    setHistoricalToolGroupSignatures(std::move(historical));
    setOpenSession(snapshot.session);
    setOpenApprovals(snapshot.pendingApprovals);
    seedHistoricalToolGroupLines(shared, snapshot.session.worktreePath);
    regenerateToolGroupSummaries();
    if (snapshot.session.summary && !snapshot.session.summary->empty())
        setOpenSummary(*snapshot.session.summary);
    else
        regenerateSummary();
}

} // namespace morvane
