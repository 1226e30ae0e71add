// Where a chat can be moved and which chats can move now, moving several at once, the sentence
// of a failed move, and what the sending computer keeps and stops once a chat has left: its row
// as a moved chat, while its agent, container and selection go. Also where a chat this store
// lists nowhere is held now.

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/AppStore/Runners/Runners.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/AppStore/State/SharedOperations.h"
#include "MorvaneCore/AppStore/Transfers/Transfers.h"
#include "MorvaneCore/Containers/ContainerManager.h"
#include "MorvaneCore/Platform/ErrorDescription.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneCore/Store/SessionMetadataStore.h"
#include "MorvaneCore/Transfer/SessionTransferError.h"
#include "MorvaneCore/Transfer/TransferClassifier.h"
#include "MorvaneProtocol/HostBroadcast.h"

namespace morvane {

namespace asio = boost::asio;

// The general list, for a chat held on this computer: a peer must be connected, able to receive a
// transfer and of a kind that can own chats. The per-row overload builds on it.
std::vector<PeerPresence> Transfers::transferDestinations() const {
    std::vector<PeerPresence> destinations;
    for (const PeerPresence& peer : state_.meshPeers())
        if (peer.connected && peer.canReceiveSessionTransfer && peer.kind.canOwnSessions())
            destinations.push_back(peer);
    return destinations;
}

// Offers depend on where the chat lives. An archived or already moved row gets none, a row without
// a host ID gets this computer's own peers, and a row held elsewhere gets what its host can reach.
// The last field is true just for the entry that stands for this computer.
std::vector<Transfers::TransferDestination> Transfers::transferDestinations(const SessionSummary& row) const {
    std::vector<TransferDestination> destinations;
    if (row.archived || row.movedTo) return destinations;
    if (!row.hostID) {
        for (const PeerPresence& peer : transferDestinations())
            destinations.push_back(TransferDestination{peer.deviceID, peer.label, false});
        return destinations;
    }
    const std::string& hostID = *row.hostID;
    const auto& peers = state_.meshPeers();
    const auto host = std::find_if(peers.begin(), peers.end(), [&](const PeerPresence& peer) {
        return peer.connected && peer.deviceID == hostID;
    });
    // The search skips a disconnected host, so an offline host and an unknown one both end here,
    // as does a host that can't start a move when asked.
    if (host == peers.end() || !host->canTransferOnRequest) return destinations;
    const std::string self = runners_.localMeshHostID();
    const std::string name = remoteAccess_.syncHostName();
    // This computer comes first. A sync name of "Studio" shows as "Studio (this computer)"; an
    // empty name falls back to "This computer".
    destinations.push_back(TransferDestination{
        self, name.empty() ? std::string("This computer") : name + " (this computer)", true});
    // The host would do the sending, so its own view of its peers counts, not ours. If it reports
    // this computer, B online and C offline, the result is this computer, then B.
    for (const PeerSummary& peer : host->remotePeers) {
        if (!peer.online || !peer.kind.canOwnSessions()) continue;
        // This computer is already in the list, and the host already has the chat.
        if (peer.deviceID == self || peer.deviceID == hostID) continue;
        destinations.push_back(TransferDestination{peer.deviceID, peer.label, false});
    }
    return destinations;
}

// Looks through the live chats for one that names this session as its parent, stopping at the
// first match. Children without a live controller are not seen.
asio::awaitable<bool> Transfers::isParentOfLiveChild(SessionID session) {
    // A copy: the table may change while a snapshot is read.
    const auto live = state_.controllers();
    for (const auto& [id, controller] : live) {
        if (id == session || !controller) continue;
        const SessionController::Snapshot snapshot = co_await controller->snapshot();
        if (snapshot.session.parentSessionID == session) co_return true;
    }
    co_return false;
}

asio::awaitable<std::vector<SessionSummary>> Transfers::transferableSessions() {
    std::vector<SessionSummary> rows;
    // Copied because each snapshot suspends, and the table may change meanwhile.
    const auto live = state_.controllers();
    for (const auto& [id, controller] : live) {
        if (state_.transferringSessions().contains(id) || !controller) continue;
        const SessionController::Snapshot snapshot = co_await controller->snapshot();
        const Session& session = snapshot.session;
        if (session.archived) continue;
        const auto project = state_.projectsByID().find(session.projectID);
        if (project == state_.projectsByID().end()) continue;
        // Another pass over the live chats for each candidate: with 10 of them, up to 10 + 10 × 9
        // = 100 snapshots. The cheaper checks above come first to cut this down.
        const bool parent = co_await isParentOfLiveChild(id);
        if (TransferClassifier::sessionReject(session, project->second, parent)) continue;
        rows.emplace_back(session, 0, std::nullopt, std::nullopt);
    }
    // Newest first; rows with equal times keep the order of the table.
    std::stable_sort(rows.begin(), rows.end(), [](const SessionSummary& a, const SessionSummary& b) {
        return a.updatedAt > b.updatedAt;
    });
    co_return rows;
}

// Moves the chats one after another and goes on past a failure, so one bad chat doesn't hold back
// the rest. Returns the moved and failed counts; an empty list gives 0 and 0.
asio::awaitable<std::pair<int, int>>
Transfers::moveSessionsToPeer(std::vector<SessionID> sessions, std::string destination, std::string label) {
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
        // Once the commit has happened the chat has left, even if the confirmation never arrived,
        // so it counts as moved.
        if (!error || isCommittedButUnconfirmed(error)) {
            ++moved;
            continue;
        }
        ++failed;
        if (!firstFailure) firstFailure = transferErrorMessage(error, label);
    }
    // A full success leaves the last error untouched. With three chats and one failure the text
    // starts "Handed 2 of 3 off to", and just the first failure's reason follows.
    if (failed > 0) {
        if (moved > 0)
            state_.setLastError("Handed " + std::to_string(moved) + " of " + std::to_string(moved + failed) +
                                " off to " + label + ". " + *firstFailure);
        else
            state_.setLastError("Couldn't hand off to " + label + ". " + *firstFailure);
    }
    co_return std::pair<int, int>{moved, failed};
}

// Runs after a chat has left: announces the moved row, then stops the agent, removes the container
// and clears the selection. A failed load, shutdown or container removal is caught so that the
// later steps still run.
asio::awaitable<void> Transfers::finalizeMovedTeardown(SessionID session,
                                                       std::shared_ptr<SessionController> controller) {
    std::optional<Session> row;
    if (std::shared_ptr<SessionMetadataStore> database = state_.database()) {
        try {
            // Captures by value, since the load runs on the blocking executor while this coroutine
            // is suspended.
            auto load = [database, session] { return database->loadSession(session); };
            row = co_await callOn(state_.blockingExecutor(), std::move(load));
        } catch (...) {
            // A failed load is treated like a missing row: nothing is announced, but the teardown
            // goes on.
            row.reset();
        }
    }
    if (row) {
        const std::optional<MovedDestination> destination =
            movedDestination(remoteAccess_.pairedDevices(), *row);
        state_.events().rowChanged(SessionSummary(*row, 0, std::nullopt, destination));
        state_.events().broadcast(
            HostBroadcast::sessionUpdated(wireSummary(state_, remoteAccess_.pairedDevices(), *row, {})));
        // Stays empty when no destination was resolved; the feed entry still carries the device ID
        // from the row.
        std::optional<std::string> name;
        if (destination) name = destination->deviceName;
        state_.events().feedMoment(FeedMoment{.kind = FeedEvent::Kind::transferredOut(),
                                              .session = *row,
                                              .counterpartHostID = row->movedToDeviceID,
                                              .counterpartHostName = std::move(name)});
    }
    if (controller) {
        try {
            co_await controller->shutdown();
        } catch (...) {
            logDroppedError(LogCategory::store, "Could not shut down a moved chat " + session.rawValue());
        }
    }
    if (std::shared_ptr<ContainerManager> containers = state_.containerManager()) {
        std::optional<std::string> left;
        try {
            // A returned text means something of the container was left behind, which is reported
            // below.
            left = co_await containers->teardown(session, false);
        } catch (...) {
            logDroppedError(LogCategory::store, "Could not remove the container of a moved chat");
        }
        if (left) reportSandboxCleanupFailures(state_, {*left});
    }
    // Cleared after the shutdown and container steps, because transferableSessions skips marked
    // chats and would otherwise offer this one while it is being taken down.
    state_.modifyTransferringSessions([&](auto& ids) { ids.erase(session); });
    // Compared now, as the user may have opened another chat during the waits above.
    if (state_.openSessionID() == session) state_.setOpenSessionID(std::nullopt);
}

// Uses the same wording as Runners, so a failed move reads alike in both places.
std::string Transfers::transferErrorMessage(const std::exception_ptr& error, std::string_view label) {
    return Runners::transferErrorMessage(error, label);
}

std::optional<std::pair<std::string, wire::SessionSummary>>
Transfers::remoteSessionLocation(const SessionID& id) const {
    // The qualifier is needed: inside the class the plain name finds this method and hides the
    // free function.
    return morvane::remoteSessionLocation(state_, id);
}

} // namespace morvane
