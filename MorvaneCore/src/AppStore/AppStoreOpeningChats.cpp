// Opening a chat from the sidebar: a chat of this Mac is loaded by the switch of the open chat;
// one of another Mac is shown from what that Mac (or, when it is away, the last sync) said of it
// and followed through that Mac's stream.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/Daveva/DavevaHub.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/Mesh/SpanfieldSessionMirror.h"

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

void AppStore::openSession(SessionSummary row) {
    if (!row.hostID) {
        setOpenSessionID(row.id);
        return;
    }
    const std::string host = *row.hostID;
    if (const wire::SessionSummary* listed = listedSummary(meshPeers(), host, row.id)) {
        openRemoteSession(*listed, host);
        return;
    }

    std::optional<Session> shown;
    if (auto mirror = spanfieldMirrors().find(row.id);
        mirror != spanfieldMirrors().end() && mirror->second.summary)
        shown = remoteSession(*mirror->second.summary);
    openDisplaySession(shown ? std::move(*shown) : remoteSession(row), host);
    setLastError(row.title + std::string(offlineCopyNotice));
    setLastErrorIsBenign(true);
}

void AppStore::openRemoteSession(wire::SessionSummary summary, std::string host) {
    openDisplaySession(remoteSession(summary), std::move(host));
}

void AppStore::openDisplaySession(Session session, std::string host) {
    const SessionID id = session.id;
    const bool reopening = openSessionID() == id;
    // The switch ends the stream of the chat left behind and clears its host; only a switch
    // that itself found this chat on `host` is left to follow it.
    setOpenSessionID(id);
    if (!reopening && openHostID() == host) return;

    setOpenHostID(host);
    setOpenSession(std::move(session));
    if (remoteSessionTask()) remoteSessionTask()->cancel();
    setRemoteSessionTask(startRemoteStream(id, host));
}

Session AppStore::remoteSession(const SessionSummary& row) {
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

Session AppStore::remoteSession(const wire::SessionSummary& summary) {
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

asio::awaitable<void> AppStore::resumeRemoteAccess() {
    davevaHub_->startDavevaProducer();
    co_await remoteAccess_->startSyncServer();
}

} // namespace morvane
