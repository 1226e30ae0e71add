#pragma once

// Chats moving between computers as the store runs them: a chat of this computer carried to
// another one (taken out of the live tables, checked, its work committed, its transcripts staged,
// and put back as it was when the move fails before its commit), the chats other computers move
// here through the importer, the cancels a receiver is still owed, and what a quit or a crash
// left behind (work to give back, moves whose commit was never confirmed, chats that arrived
// before a restart). Also where a chat this store lists nowhere is held now. What it alone writes
// and only the domains above it read is its own table (`TransfersState`: `isRecoveringTransfers`,
// `pendingArrivedTransfers`), read through it; `transferringSessions`, which the chats, the locks
// and the runners below it read, and the importer stay the store's. Its waits and its transfer
// links are its own. Main thread, as the store is.

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/AppStore/State/AppStoreTypes.h"
#include "MorvaneCore/AppStore/State/StoreValueTypes.h"
#include "MorvaneCore/AppStore/State/TaskHandle.h"
#include "MorvaneCore/AppStore/Transfers/TransfersState.h"
#include "MorvaneCore/Store/Project.h"
#include "MorvaneCore/Store/Session.h"
#include "MorvaneCore/Store/SessionSummary.h"
#include "MorvaneCore/Store/SessionTransferLock.h"
#include "MorvaneProtocol/AgentEvent.h"
#include "MorvaneProtocol/ClientMsg.h"
#include "MorvaneProtocol/FeedEvent.h"
#include "MorvaneProtocol/HostMsg.h"
#include "MorvaneProtocol/Identifiers.h"
#include "MorvaneProtocol/ProjectDescriptor.h"
#include "MorvaneProtocol/TransferMessages.h"
#include "MorvaneProtocol/WireSessionSummary.h"

namespace morvane {

class AppStoreState;
class Chats;
class RemoteAccess;
class Runners;
class SessionController;
class SessionTransferImporter;
class TranscriptWriter;
class TransferChannel;

class Transfers {
public:
    using TransferDestination = app_store::TransferDestination;

    // What moves need of the store itself, which makes the chats' controllers; the store that
    // composes the domains gives them, each valid while the store lives.
    struct Hooks {
        // The controller of a stored chat over its transcript `writer`; none without one.
        std::function<std::shared_ptr<SessionController>(
            const Session&, const Project&, std::vector<AgentEvent>, std::shared_ptr<TranscriptWriter>)>
            reconstructController;
        // Folds the events of a live chat's controller into the store.
        std::function<void(std::shared_ptr<SessionController>, SessionID)> observe;
    };

    // `state`, `remoteAccess`, `runners` (whether a host is a cloud runner, a chat on one kept
    // listed under its project of origin, this computer's host identifier) and `chats` (which tell
    // paired devices the list of chats changed, and which are being deleted) outlive the transfers:
    // the store owns them all. A chat moved in or out is a moment of the activity feed, raised as
    // `feedMoment`.
    Transfers(AppStoreState& state, RemoteAccess& remoteAccess, Runners& runners, Chats& chats, Hooks hooks);
    Transfers(const Transfers&) = delete;
    Transfers& operator=(const Transfers&) = delete;

    // --- Its state, observed as the store's is ---
#define MORVANE_STATE_TABLE_PROPERTIES "MorvaneCore/AppStore/Transfers/TransfersProperties.def"
#define MORVANE_STATE_TABLE_MEMBER table_
#include "MorvaneCore/AppStore/State/StateTableReaders.inc"
    // Where a test puts the table in the state it starts from.
    TransfersState& stateForTesting() { return table_; }

    // Main thread. A chat another computer moves here, message by message, each with the
    // device of the connection it came on; each answers the replies to send back on the same
    // connection (a cancel answers nothing). A transfer belongs to the device that offered it.
    boost::asio::awaitable<std::vector<HostMsg>> receiveTransferOffer(TransferOffer offer, std::string from);
    boost::asio::awaitable<std::vector<HostMsg>> receiveTransferChunk(TransferChunk chunk, std::string from);
    boost::asio::awaitable<std::vector<HostMsg>> receiveTransferCommit(std::string transferID,
                                                                       std::string from);
    boost::asio::awaitable<void> receiveTransferCancel(std::string transferID, std::string from);
    // The receiver of chats moved here, made on first use.
    std::shared_ptr<SessionTransferImporter> transferImporter();
    // Main thread. The local, active project another computer's chat belongs to, or none.
    boost::asio::awaitable<std::optional<Project>> resolveTransferProject(ProjectDescriptor descriptor);
    // Main thread. Makes a chat whose files have arrived a live chat of this store.
    boost::asio::awaitable<void> activateTransferredSession(Session session);
    // Main thread. Opens or throws away a chat that arrived before a restart; its prompt goes.
    boost::asio::awaitable<void> activateArrivedSession(std::string transferID);
    boost::asio::awaitable<void> discardArrivedSession(std::string transferID);
    // Main thread. Keeps a chat that landed on a cloud runner listed under its project.
    boost::asio::awaitable<void> noteTransferLanding(SessionID session, std::string deviceID,
                                                     ProjectID originProjectID);

    // Main thread. Connected computers (and runners) that accept chats, in `meshPeers` order.
    std::vector<PeerPresence> transferDestinations() const;
    // Main thread. The Macs a chat can be moved to, in menu order: none until chats move
    // between Macs.
    std::vector<TransferDestination> transferDestinations(const SessionSummary& row) const;
    // Main thread. Rows of the local chats that may move now, newest first.
    boost::asio::awaitable<std::vector<SessionSummary>> transferableSessions();
    // Main thread. Moves the chats one after another; (moved, failed), failures in `lastError`.
    boost::asio::awaitable<std::pair<int, int>>
    moveSessionsToPeer(std::vector<SessionID> sessions, std::string destination, std::string label);
    // Main thread. Moves the chat to `destination`; with nowhere to move it, nothing happens.
    boost::asio::awaitable<void> transferSession(SessionSummary row, TransferDestination destination);
    // Main thread. A paired computer's request to move one of this computer's chats; raises
    // what `moveSession` raises.
    boost::asio::awaitable<void> transferSession(SessionID session, std::string destination);
    // Main thread. `moveSession` with its failure shown in `lastError`.
    boost::asio::awaitable<void> moveSessionToPeer(SessionID session, std::string destination,
                                                   std::string label);
    // Main thread. Moves a local chat to another computer; returns once that one has taken it.
    // On a failure before the commit the chat is live here again as it was. Raises
    // SessionTransferError or the coordinator's error.
    boost::asio::awaitable<void> moveSession(SessionID session, std::string destination);
    // The sentence shown when moving a chat to the Mac labelled `label` failed with `error`.
    static std::string transferErrorMessage(const std::exception_ptr& error, std::string_view label);

    // What a quit or a crash left behind: the cancels still owed, the work of moves cut short
    // given back, moves never committed cleared, tombstoned ones finished with their receiver,
    // and the chats that arrived before the restart offered to the user. A second call while
    // one runs does nothing.
    boost::asio::awaitable<void> recoverInterruptedTransfers();
    // Finishes, with the receiving computer, an outbound move whose commit was never confirmed; true
    // once the receiver confirmed it and nothing of the move is left here.
    boost::asio::awaitable<bool> completeTombstonedTransfer(SessionTransferLock lock);
    // Main thread. Sends the commit of every move from here that its receiver never confirmed
    // again, to each receiver a link reaches now, and finishes those it confirms. Run at every
    // change of which computers are linked, at the end of a move whose commit went unconfirmed
    // and by the recovery: a receiver back from a crash takes the chat as its link returns,
    // with nobody opening it there. Returns once the pass under way, asked again meanwhile, ends.
    boost::asio::awaitable<void> finishTombstonedTransfers();
    // Sends the cancels kept for receivers of moves given up before their commit over the links
    // that are up; the others stay kept. Never raises.
    boost::asio::awaitable<void> deliverOwedTransferCancels();

    // The Mac that holds a chat this store lists nowhere (no controller, no row): the first
    // connected peer that lists it and has not seen it leave, else the first that lists it at
    // all; nothing when no connected peer lists it.
    std::optional<std::pair<std::string, wire::SessionSummary>>
    remoteSessionLocation(const SessionID& id) const;

private:
    friend struct TransfersInBodies;
    friend struct TransfersOutBodies;
    // The transfer tests shorten the waits and put links of their own in place through these.
    friend struct AppStoreTransfersTestAccess;
    friend struct AppStoreRebalanceTestAccess;

    // The waits of a move and of its recovery, with their standard lengths; tests shorten them.
    struct TransferTiming {
        int window = 4;
        std::chrono::milliseconds acceptTimeout{std::chrono::seconds(60)};
        std::chrono::milliseconds chunkAckTimeout{std::chrono::seconds(180)};
        std::chrono::milliseconds readyTimeout{std::chrono::seconds(180)};
        std::chrono::milliseconds commitTimeout{std::chrono::seconds(60)};
        std::chrono::milliseconds tombstoneConfirmTimeout{std::chrono::seconds(20)};
        // How long an inbound transfer still receiving may hear nothing from its sender.
        std::chrono::milliseconds stagingIdleTimeout{std::chrono::minutes(5)};
    };
    // The peer client's transfer channels; tests put links of their own in place.
    struct TransferLinks {
        std::function<boost::asio::awaitable<bool>(std::string)> canTransfer;
        std::function<boost::asio::awaitable<std::shared_ptr<TransferChannel>>(std::string)> open;
        std::function<boost::asio::awaitable<void>(std::string)> close;
    };

    boost::asio::awaitable<bool> canTransferTo(std::string deviceID);
    // None without a live link to the device.
    boost::asio::awaitable<std::shared_ptr<TransferChannel>> openTransferChannelTo(std::string deviceID);
    boost::asio::awaitable<void> closeTransferChannelTo(std::string deviceID);
    boost::asio::awaitable<bool> isParentOfLiveChild(SessionID session);
    boost::asio::awaitable<void> finalizeMovedTeardown(SessionID session,
                                                       std::shared_ptr<SessionController> controller);
    // A move given up before its commit whose receiver may not have heard the cancel (its link
    // was down, or this computer stopped first): the cancel is kept in the settings until a
    // link to the receiver takes it, so that the receiver drops what it staged.
    void noteOwedTransferCancel(const std::string& transferID, const std::string& deviceID);

    // One pass of `finishTombstonedTransfers` over the stored locks; true when a lock was left
    // whose receiver is still linked, so that another pass may reach it.
    boost::asio::awaitable<bool> finishTombstonesOnce();
    // A chat staged here became one of this store's, or was dropped, by its sender's word.
    void noteArrivalSettled(const std::string& transferID);
    // A move ends: a resent commit that waited for it (or the move's own, unconfirmed) goes.
    void noteMoveEnded(const std::string& destination, bool unconfirmed);

    AppStoreState& state_;
    RemoteAccess& remoteAccess_;
    Runners& runners_;
    Chats& chats_;
    Hooks hooks_;
    TransfersState table_;
    TransferTiming transferTiming_;
    std::optional<TransferLinks> transferLinks_;
    // The pass that resends unconfirmed commits, and whether it was asked for again meanwhile.
    std::optional<TaskHandle> tombstonePass_;
    bool tombstonePassRunning_ = false;
    bool tombstonePassAgain_ = false;
    // The computers the moves under way go to, one entry per move. A resent commit to one of
    // them waits for the move: each exchange would end the other's channel to that computer.
    std::multiset<std::string> movingTo_;
    bool tombstonesAwaitMoves_ = false;
    // Arrived chats settled by their sender while the recovery listed the staged ones: the
    // listing may have been made before, and its prompts are set after, the settling's own
    // removal of the prompt, which would bring back a prompt for a chat already live or gone.
    std::set<std::string> arrivalsSettledWhileRecovering_;
};

} // namespace morvane
