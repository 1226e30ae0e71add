// Opening a chat from the sidebar: a chat of this computer is loaded by the switch of the open
// chat; one of another computer is shown from what that computer (or, when it is away, the last
// sync) said of it and followed through that computer's stream. The switch itself drops the
// state drawn for the chat that was open and reloads a chat of this computer from its controller.

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "MorvaneCore/AppStore/Chats/Chats.h"
#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/AppStore/Runners/Runners.h"
#include "MorvaneCore/AppStore/Shipping/Shipping.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/AppStore/State/SharedOperations.h"
#include "MorvaneCore/Mesh/SpanfieldSessionMirror.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneCore/Session/SessionUIProjector.h"
#include "MorvaneCore/Session/TranscriptProjection.h"
#include "OpenChatWork.h"

namespace morvane {
namespace asio = boost::asio;

namespace {

constexpr std::string_view offlineCopyNotice =
    " is on a device that's offline — showing the last synced copy.";

const wire::SessionSummary* listedSummary(const std::vector<PeerPresence>& peers, const std::string& host,
                                          const SessionID& id) {
    for (const auto& peer : peers) {
        if (peer.deviceID != host) continue;
        for (const auto& summary : peer.sessions)
            if (summary.sessionID == id) return &summary;
        return nullptr;
    }
    return nullptr;
}

} // namespace

struct OpenChatBodies {
    static asio::awaitable<void> setCadences(std::shared_ptr<SessionUIProjector> left,
                                             std::shared_ptr<SessionUIProjector> opened) {
        if (left) co_await left->setCadence(SessionUIProjector::Cadence::background);
        if (opened) co_await opened->setCadence(SessionUIProjector::Cadence::open);
    }

    static asio::awaitable<void> reload(std::weak_ptr<AppStoreState> weak, OpenChat* chat) {
        if (auto state = weak.lock()) co_await chat->reloadOpen();
    }
};

OpenChat::OpenChat(AppStoreState& state, FileLocks& fileLocks, Chats& chats, Shipping& shipping,
                   Runners& runners, const RemoteAccess& remoteAccess, Mesh mesh)
    : state_(state), fileLocks_(fileLocks), chats_(chats), shipping_(shipping), runners_(runners),
      remoteAccess_(remoteAccess), mesh_(std::move(mesh)), table_(state.mainExecutor()) {
    table_.seedFeedLastSeenAt(readFeedLastSeenAt(state.userDefaults()));
}

void OpenChat::openSession(SessionSummary row) {
    if (!row.hostID) {
        state_.setOpenSessionID(row.id);
        return;
    }
    const std::string host = *row.hostID;
    if (const wire::SessionSummary* listed = listedSummary(state_.meshPeers(), host, row.id)) {
        openRemoteSession(*listed, host);
        return;
    }

    std::optional<Session> shown;
    if (auto mirror = runners_.spanfieldMirrors().find(row.id);
        mirror != runners_.spanfieldMirrors().end() && mirror->second.summary)
        shown = remoteSession(*mirror->second.summary);
    openDisplaySession(shown ? std::move(*shown) : remoteSession(row), host);
    state_.setLastError(row.title + std::string(offlineCopyNotice));
    state_.setLastErrorIsBenign(true);
}

void OpenChat::openRemoteSession(wire::SessionSummary summary, std::string host) {
    openDisplaySession(remoteSession(summary), std::move(host));
}

void OpenChat::openDisplaySession(Session session, std::string host) {
    const SessionID id = session.id;
    const bool reopening = state_.openSessionID() == id;
    // The switch ends the stream of the chat left behind and clears its host; only a switch
    // that itself found this chat on `host` is left to follow it.
    state_.setOpenSessionID(id);
    if (!reopening && state_.openHostID() == host) return;

    state_.setOpenHostID(host);
    state_.setOpenSession(std::move(session));
    if (state_.remoteSessionTask()) state_.remoteSessionTask()->cancel();
    state_.setRemoteSessionTask(mesh_.startRemoteStream(id, host));
}

Session OpenChat::remoteSession(const SessionSummary& row) {
    Session session;
    session.id = row.id;
    session.projectID = row.projectID;
    session.backend = BackendID::claudeCode;
    session.title = row.title;
    session.status = row.status;
    session.effort = row.effort;
    session.diffStat = row.diffStat;
    session.auto_ = row.auto_;
    session.favorite = row.favorite;
    session.archived = row.archived;
    session.createdAt = row.createdAt;
    session.updatedAt = row.updatedAt;
    return session;
}

Session OpenChat::remoteSession(const wire::SessionSummary& summary) {
    Session session;
    session.id = summary.sessionID;
    session.projectID = ProjectID(summary.projectID);
    session.backend = summary.backend;
    session.title = summary.title;
    session.status = summary.status;
    session.branch = summary.branch;
    session.model = summary.model;
    session.effort = summary.effort;
    session.lastSeq = summary.lastSeq;
    session.diffStat = summary.diffStat;
    session.auto_ = summary.auto_;
    session.autoShip = summary.autoShip;
    session.shipBranch = summary.shipBranch;
    session.favorite = summary.favorite;
    session.archived = summary.archived;
    session.queuedMessage = summary.queuedMessage;
    session.queuedMessages = summary.queuedMessages;
    // The wire carries no creation time.
    session.createdAt = summary.updatedAt;
    session.updatedAt = summary.updatedAt;
    return session;
}

void OpenChat::openSessionIDChanged(const std::optional<SessionID>& before) {
    const std::optional<SessionID> now = state_.openSessionID();
    if (now == before) return;
    if (now) state_.setOpenPendingSpanfield(std::nullopt);

    // Leaving another computer's chat ends its stream and its subscription; the chat now open
    // is this computer's unless a peer is found to hold it, or the caller says otherwise.
    if (state_.openHostID()) {
        mesh_.closeLeftRemoteSession();
        state_.setOpenHostID(std::nullopt);
    }
    if (now) chats_.updateAlarm(std::nullopt, *now);

    auto projectorOf = [this](const std::optional<SessionID>& id) -> std::shared_ptr<SessionUIProjector> {
        if (!id) return nullptr;
        auto found = state_.projectors().find(*id);
        return found == state_.projectors().end() ? nullptr : found->second;
    };
    std::shared_ptr<SessionUIProjector> left = projectorOf(before);
    std::shared_ptr<SessionUIProjector> opened = projectorOf(now);
    if (left || opened) {
        state_.startMainTask(
            [left, opened](TaskHandle) { return OpenChatBodies::setCadences(left, opened); });
    }

    replaceOpenTranscript({});
    state_.setOpenApprovals({});
    state_.setOpenSession(std::nullopt);
    table_.setOpenSummary({});
    // A summary still being made belongs to the chat left; it will not clear this flag.
    table_.setSummarizing(false);
    clearToolSummaryCaches();
    table_.setHistoricalToolGroupSignatures({});
    table_.setSummaryToken(table_.summaryToken() + 1);
    table_.setIntelligenceWorkSeq(table_.intelligenceWorkSeq() + 1);

    if (now) {
        if (auto location = remoteSessionLocation(state_, *now)) {
            state_.setOpenHostID(location->first);
            state_.setOpenSession(remoteSession(location->second));
            state_.setRemoteSessionTask(mesh_.startRemoteStream(*now, location->first));
        }
    }

    // An earlier reload is left to finish: each checks for itself that its chat is still open.
    table_.setReloadTask(state_.startMainTask(
        [weak = state_.weakState(), this](TaskHandle) { return OpenChatBodies::reload(weak, this); }));
}

asio::awaitable<void> OpenChat::reloadOpen() {
    if (state_.openHostID()) co_return;
    const auto open = open_chat_work::openController(state_);
    if (!open) co_return;
    const std::optional<SessionID> id = open->id;
    std::shared_ptr<SessionController> controller = open->controller;
    auto keep = state_.sharedState();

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
        co_await shipping_.clearAutoShipFailedSeen(*id);
        SessionController::Snapshot seen = co_await controller->snapshot();
        snapshot = std::move(seen);
    }
    std::vector<AgentEvent> history = co_await controller->transcriptSoFar();
    // The chat may have been opened as another computer's meanwhile: its state comes from there.
    if (state_.openSessionID() != id || state_.openHostID()) co_return;

    std::vector<SharedAgentEvent> shared = shareEvents(std::move(history));
    // A shorter history never replaces a longer one already shown: ingestion may have run ahead.
    applyOpenTranscript(shared, *id);
    co_await hydrateToolSummaries(*id);
    if (state_.openSessionID() != id || state_.openHostID()) co_return;

    // Groups already there when the chat is opened are history: they get the heuristic line (or
    // the stored one) and are never sent to the model.
    std::set<std::int64_t> historical;
    if (!chats_.sessionsCreatedThisRun().contains(*id)) {
        for (const auto& unit : TranscriptProjection::summarizableUnits(shared))
            historical.insert(unit.signature);
    }
    table_.setHistoricalToolGroupSignatures(std::move(historical));
    state_.setOpenSession(snapshot.session);
    state_.setOpenApprovals(snapshot.pendingApprovals);
    seedHistoricalToolGroupLines(shared, snapshot.session.worktreePath);
    regenerateToolGroupSummaries();
    if (snapshot.session.summary && !snapshot.session.summary->empty())
        table_.setOpenSummary(*snapshot.session.summary);
    else
        regenerateSummary();
}

} // namespace morvane
