// Where a chat can be moved and which chats can move now, moving several at once, and what the
// sending computer keeps and stops once a chat has left: its row as a moved chat, while its
// agent, container and selection go.

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "AppStoreWork.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/Containers/ContainerManager.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneCore/Store/SessionMetadataStore.h"
#include "MorvaneCore/Transfer/SessionTransferError.h"
#include "MorvaneCore/Transfer/TransferClassifier.h"

namespace morvane {

namespace asio = boost::asio;
using app_store_work::onBlocking;

// Destinations and movable chats are worked out on demand from the peers and the running
// controllers, without being stored. moveSessionsToPeer then moves the chosen chats one after
// another and folds the failures into a single message. finalizeMovedTeardown cleans up on this
// side after a move, and the set of transferring sessions links it to the listing: a chat stays
// hidden from transferableSessions until its cleanup removes it from that set.
struct AppStoreTransferDestinationsBodies {
    // An exception_ptr can only be examined by rethrowing it. It must not be null, which is why
    // the caller tests it first.
    static bool isCommittedButUnconfirmed(const std::exception_ptr& error) {
        try {
            std::rethrow_exception(error);
        } catch (const SessionTransferError& failure) {
            return std::holds_alternative<SessionTransferError::CommittedButUnconfirmed>(failure.which());
        } catch (...) {
        }
        return false;
    }
};

using DestinationsBodies = AppStoreTransferDestinationsBodies;

std::vector<PeerPresence> AppStore::transferDestinations() const {
    std::vector<PeerPresence> destinations;
    for (const PeerPresence& peer : meshPeers())
        if (peer.connected && peer.canReceiveSessionTransfer && peer.kind.canOwnSessions())
            destinations.push_back(peer);
    return destinations;
}

// An archived or already moved chat has no destinations. One held by this computer can go to its
// own eligible peers, while one held by another host can come here or go to that host's peers.
std::vector<AppStore::TransferDestination> AppStore::transferDestinations(const SessionSummary& row) const {
    std::vector<TransferDestination> destinations;
    if (row.archived || row.movedTo) return destinations;
    if (!row.hostID) {
        for (const PeerPresence& peer : transferDestinations())
            destinations.push_back(TransferDestination{peer.deviceID, peer.label, false});
        return destinations;
    }
    const std::string& hostID = *row.hostID;
    const auto& peers = meshPeers();
    const auto host = std::find_if(peers.begin(), peers.end(), [&](const PeerPresence& peer) {
        return peer.connected && peer.deviceID == hostID;
    });
    // The host has to be connected and able to transfer on request, since the chat is not on this
    // computer.
    if (host == peers.end() || !host->canTransferOnRequest) return destinations;
    const std::string self = localMeshHostID();
    const std::string name = syncHostName();
    // This computer comes first and is offered only for chats hosted elsewhere. A host name of
    // "Studio" shows as "Studio (this computer)".
    destinations.push_back(TransferDestination{
        self, name.empty() ? std::string("This computer") : name + " (this computer)", true});
    for (const PeerSummary& peer : host->remotePeers) {
        if (!peer.online || !peer.kind.canOwnSessions()) continue;
        // This computer is already in the list, and the host already has the chat.
        if (peer.deviceID == self || peer.deviceID == hostID) continue;
        destinations.push_back(TransferDestination{peer.deviceID, peer.label, false});
    }
    return destinations;
}

// Reads the controllers' snapshots one by one and stops at the first whose parent is this chat.
// Only chats with a controller are seen.
asio::awaitable<bool> AppStore::isParentOfLiveChild(SessionID session) {
    // A copy: the table may change while a snapshot is read.
    const auto live = controllers();
    for (const auto& [id, controller] : live) {
        if (id == session || !controller) continue;
        const SessionController::Snapshot snapshot = co_await controller->snapshot();
        if (snapshot.session.parentSessionID == session) co_return true;
    }
    co_return false;
}

asio::awaitable<std::vector<SessionSummary>> AppStore::transferableSessions() {
    std::vector<SessionSummary> rows;
    const auto live = controllers();
    for (const auto& [id, controller] : live) {
        if (transferringSessions().contains(id) || !controller) continue;
        const SessionController::Snapshot snapshot = co_await controller->snapshot();
        const Session& session = snapshot.session;
        if (session.archived) continue;
        const auto project = projectsByID().find(session.projectID);
        if (project == projectsByID().end()) continue;
        // This may read the snapshot of every other running chat, so it comes after the cheaper
        // tests have ruled out what they can.
        const bool parent = co_await isParentOfLiveChild(id);
        if (TransferClassifier::sessionReject(session, project->second, parent)) continue;
        rows.emplace_back(session, 0, std::nullopt, std::nullopt);
    }
    // Most recently updated first; chats with equal times keep the order of the controllers table.
    std::stable_sort(rows.begin(), rows.end(), [](const SessionSummary& a, const SessionSummary& b) {
        return a.updatedAt > b.updatedAt;
    });
    co_return rows;
}

// A failure does not stop the remaining moves. The result is the number moved, then the number
// failed.
asio::awaitable<std::pair<int, int>>
AppStore::moveSessionsToPeer(std::vector<SessionID> sessions, std::string destination, std::string label) {
    int moved = 0;
    int failed = 0;
    std::optional<std::string> firstFailure;
    for (const SessionID& id : sessions) {
        std::exception_ptr error;
        try {
            co_await moveSession(id, destination);
        } catch (...) {
            error = std::current_exception();
        }
        // A move that was committed but not confirmed counts as done. With three chats, one moved,
        // one unconfirmed and one failed, the result is {2, 1} and the message begins "Handed 2 of
        // 3 off to".
        if (!error || DestinationsBodies::isCommittedButUnconfirmed(error)) {
            ++moved;
            continue;
        }
        ++failed;
        // Only the first failure is worded. It is set whenever `failed` is above zero, which the
        // message below relies on.
        if (!firstFailure) firstFailure = transferErrorMessage(error, label);
    }
    if (failed > 0) {
        if (moved > 0)
            setLastError("Handed " + std::to_string(moved) + " of " + std::to_string(moved + failed) +
                         " off to " + label + ". " + *firstFailure);
        else
            setLastError("Couldn't hand off to " + label + ". " + *firstFailure);
    }
    co_return std::pair<int, int>{moved, failed};
}

// The steps that can throw are caught one by one, so a failure in the database, the agent or the
// container does not keep the later steps from running.
asio::awaitable<void> AppStore::finalizeMovedTeardown(SessionID session,
                                                      std::shared_ptr<SessionController> controller) {
    std::optional<Session> row;
    if (std::shared_ptr<SessionMetadataStore> database = this->database()) {
        try {
            auto load = [database, session] { return database->loadSession(session); };
            row = co_await onBlocking(blockingExecutor(), std::move(load));
        } catch (...) {
            // Without a row there is no summary, broadcast or feed event, but the agent and
            // container are still taken down.
            row.reset();
        }
    }
    if (row) {
        const std::optional<MovedDestination> destination = movedDestination(*row);
        upsertSummary(SessionSummary(*row, 0, std::nullopt, destination));
        broadcast(HostBroadcast::sessionUpdated(openChat_->wireSummary(*row, {})));
        std::optional<std::string> name;
        if (destination) name = destination->deviceName;
        openChat_->recordFeedEvent(FeedEvent::Kind::transferredOut(), *row, std::nullopt, std::nullopt,
                                   row->movedToDeviceID, std::move(name));
    }
    if (controller) {
        try {
            // The agent is shut down before its container is removed.
            co_await controller->shutdown();
        } catch (...) {
            logDroppedError(LogCategory::store, "Could not shut down a moved chat " + session.rawValue());
        }
    }
    if (std::shared_ptr<ContainerManager> containers = containerManager()) {
        std::optional<std::string> left;
        try {
            left = co_await containers->teardown(session, false);
        } catch (...) {
            logDroppedError(LogCategory::store, "Could not remove the container of a moved chat");
        }
        if (left) reportSandboxCleanupFailures({*left});
    }
    // Released only after the agent and container have been dealt with, since transferableSessions
    // skips chats in this set.
    modifyTransferringSessions([&](auto& ids) { ids.erase(session); });
    // Checked after all the suspensions, so a different chat the user opened in the meantime stays
    // open.
    if (openSessionID() == session) setOpenSessionID(std::nullopt);
}

} // namespace morvane
