#pragma once

// The chats of this computer as the store keeps them: their creation, deletion, archive and
// return (with the chats they spawned), renames, completion marks and settings, the timer that
// archives idle chats and reclaims archived chats' worktrees, their rows, automatic names,
// search keywords and attachments, and their cues (status sounds, the alarm). Another computer's
// chat is changed by a command to its owner. What it alone writes is its own table (`ChatsState`:
// `autoTitles`, `alarmingSessions`, `deletingSessions` and the rest), read through it; what other
// domains write as well stays in the store's state (`summaries`, `controllers`, `namedSessions`,
// …). Main thread, as the store is.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/AppStore/Chats/ChatsState.h"
#include "MorvaneCore/AppStore/State/AppStoreTypes.h"
#include "MorvaneCore/AppStore/State/CreateSessionOptions.h"
#include "MorvaneCore/Git/AttachmentMaterializer.h"
#include "MorvaneCore/Git/Worktree.h"
#include "MorvaneCore/Store/Project.h"
#include "MorvaneCore/Store/Session.h"
#include "MorvaneCore/Store/SessionSummary.h"
#include "MorvaneProtocol/AgentEvent.h"
#include "MorvaneProtocol/AgentInput.h"
#include "MorvaneProtocol/Approval.h"
#include "MorvaneProtocol/ClientMsg.h"
#include "MorvaneProtocol/Identifiers.h"
#include "MorvaneProtocol/QueuedMessage.h"
#include "MorvaneProtocol/WireSessionSummary.h"

namespace morvane {

class AppStoreState;
class FileLocks;
class RemoteAccess;
template <class Service> struct ServiceWeak;
class SessionController;
class TranscriptWriter;
struct HostBroadcast;

class Chats {
public:
    // What the chats need of the store's other parts.
    struct Hooks {
        // A chat's controller with the store's services and the handlers bound to this chat, and
        // the events its transcript already holds (none for a new chat), in order.
        std::function<std::shared_ptr<SessionController>(const Session&, const Project&,
                                                         std::shared_ptr<TranscriptWriter>,
                                                         std::optional<Worktree>, std::vector<AgentEvent>)>
            makeController;
        // Starts the event pipeline of a registered chat.
        std::function<void(std::shared_ptr<SessionController>, SessionID)> observe;
    };

    // `state` and `fileLocks` outlive the chats: the store owns all three.
    Chats(AppStoreState& state, FileLocks& fileLocks, const RemoteAccess& remoteAccess, Hooks hooks);
    Chats(const Chats&) = delete;
    Chats& operator=(const Chats&) = delete;

    // --- Its state, observed as the store's is ---
#define MORVANE_STATE_TABLE_PROPERTIES "MorvaneCore/AppStore/Chats/ChatsProperties.def"
#define MORVANE_STATE_TABLE_MEMBER table_
#include "MorvaneCore/AppStore/State/StateTableReaders.inc"
    // Where a test puts the table in the state it starts from.
    ChatsState& stateForTesting() { return table_; }

    // What the chats were given of the store, for another part that makes chats of this
    // computer as they do.
    const Hooks& hooks() const { return hooks_; }

    // A change made by a chat's controller, on the controller.
    using SessionChange = std::function<boost::asio::awaitable<void>(SessionController&)>;

    // --- Creation ---
    // What a new chat is made with besides its project.
    using CreateSessionOptions = app_store::CreateSessionOptions;
    // Makes a chat of this computer: its workspace, transcript, record and controller, registered,
    // stored, listed and announced, then its first turn when asked and the prompt is not blank.
    // Raises the error of the step that failed, having removed what it made itself (never a
    // shared trunk) and registered nothing.
    boost::asio::awaitable<SessionID> createSession(Project in, CreateSessionOptions options);
    // Why a chat in `in` with `model` and `effort` (none: the defaults) could not start its agent
    // here, in the words the composers refuse it with; none when it can. The composers ask before
    // they send; a chat another computer asks for has no composer, so it is asked here.
    std::optional<std::string> sandboxRefusal(const Project& in, const std::optional<std::string>& model,
                                              const std::optional<std::string>& effort) const;
    // `createSession` for a user's request: a failure becomes `failurePrefix` and the error's
    // description in `lastError`, and nothing is answered.
    boost::asio::awaitable<std::optional<SessionID>>
    createSessionReporting(Project in, CreateSessionOptions options, std::string_view failurePrefix);
    struct StartChatOptions {
        std::optional<std::string> model{};
        std::optional<std::string> effort{};
        std::optional<GitRef> base{};
        bool useWorktree = true;
        std::optional<bool> auto_{};
        std::optional<bool> autoShip{};
        std::vector<PendingAttachment> attachments{};
        bool reveal = true;
        std::optional<std::string> spanfieldOriginDeviceID{};
    };
    // The new-chat composer's chat, under a placeholder title; on failure none, with the banner.
    boost::asio::awaitable<std::optional<SessionID>> startChat(Project in, std::string message,
                                                               StartChatOptions options);
    // An empty chat, opened; on failure none, with the banner.
    boost::asio::awaitable<std::optional<SessionID>> newSession(Project in);
    boost::asio::awaitable<std::optional<SessionID>> newSessionInCurrentProject();
    // The open chat's project, else the first project; none without projects.
    std::optional<Project> currentProject() const;
    // Whether the row's chat supervises workers: an orchestra effort in a Control project.
    bool orchestraActive(const SessionSummary& row) const;

    // --- Deletion ---
    // Deletes a chat of this computer for good, the chats it spawned first: its agent, worktree and
    // branch, sandboxes, bookkeeping, row and stored record. Refused while the chat is moving.
    boost::asio::awaitable<void> deleteSession(SessionID id);
    // A sidebar row: a chat of this computer is deleted here; another computer's is closed here when open
    // and its Mac is asked to delete it.
    boost::asio::awaitable<void> deleteSession(SessionSummary row);

    // --- Archive, rename, completion marks and per-chat settings ---
    // Archives or brings back a local chat through its controller. Archiving closes it when it is
    // open, releases its container and guest, and archives the chats it spawned, depth first;
    // bringing it back re-creates a worktree folder that was reclaimed meanwhile.
    boost::asio::awaitable<void> setSessionArchived(SessionID id, bool archived);
    // A sidebar row: another computer's chat is archived by a command to that Mac (its open chat
    // closes here when archived), a local one as above.
    boost::asio::awaitable<void> setSessionArchived(SessionSummary row, bool archived);
    // The title exactly as typed goes to another computer (and into the open chat's header at once);
    // a local chat's controller trims it and ignores an empty one.
    boost::asio::awaitable<void> renameSession(SessionSummary row, std::string title);
    // Clears a local chat's auto-ship failure and conflict marks; another computer's row is ignored.
    boost::asio::awaitable<void> acknowledgeAutoShipAlarm(SessionSummary row);
    boost::asio::awaitable<void> acknowledgeAutoShipAlarm(SessionID id);
    // Marks a chat that waits for input as done and suspends its idle guest.
    boost::asio::awaitable<void> markSessionDone(SessionID id);
    // Suspends the chat's guest when its turn ended done and it waits for input.
    boost::asio::awaitable<void> suspendVMIfCompleted(SessionID id);
    // What this computer offers its peers: every live chat but scratch chats and chats being moved,
    // and the stored chats of active projects that moved to another computer; newest update first.
    boost::asio::awaitable<std::vector<wire::SessionSummary>> sessionSummaries();
    // Sends paired devices the whole list in a task of its own, while a sync host listens.
    void broadcastSessionListChanged();

    // One setting of the open chat: a command to the owner when it is another computer's chat (its
    // header shows the value at once), else through the chat's controller. Values go unchanged;
    // with no chat open nothing happens.
    boost::asio::awaitable<void> setOpenSessionModel(std::optional<std::string> model);
    boost::asio::awaitable<void> setOpenSessionEffort(std::optional<std::string> effort);
    boost::asio::awaitable<void> setOpenSessionAuto(bool enabled);
    boost::asio::awaitable<void> setOpenSessionAutoShip(bool enabled);
    // No branch means the project's default.
    boost::asio::awaitable<void> setOpenSessionShipBranch(std::optional<std::string> branch);
    boost::asio::awaitable<void> setOpenSessionArchived(bool archived);
    // A local chat by identifier; a sidebar row of another computer by a command to that Mac.
    boost::asio::awaitable<void> setSessionFavorite(SessionID id, bool favorite);
    boost::asio::awaitable<void> setSessionFavorite(SessionSummary row, bool favorite);

    // The one way a local chat's record changes from the store: the controller makes the change,
    // then the open chat's record (while that chat is still open), its row and the peers get the
    // controller's snapshot. A chat without a controller is left alone.
    boost::asio::awaitable<void> mutateSession(SessionID id, SessionChange change);
    // For an open chat of another computer: hands the command `message` makes to the owner and, once
    // it went, applies `onSent` to `openSession` while that chat is still open and asks the owner
    // for its chats again; says in `lastError` when the owner cannot be reached. True when the
    // open chat is remote (the change is dealt with), false when it is local or none is open.
    boost::asio::awaitable<bool> sendToOpenSessionOwner(std::function<ClientMsg(const SessionID&)> message,
                                                        std::function<void(Session&)> onSent);
    // Hands a command about the open chat of another computer to the live link to `host`; false, with
    // `lastError` naming `title`'s Mac, when there is no peer client or no live link.
    boost::asio::awaitable<bool> commandOpenSessionOwner(ClientMsg message, std::string host,
                                                         std::optional<std::string> title);

    // --- The housekeeping timer ---
    void startAutoArchivePolling();
    // One pass each of the timer's two sweeps: finished chats idle longer than
    // `autoArchiveIdleInterval` are archived (idle favourites only give up their locks), and
    // chats archived longer than `archivedWorktreeCleanupInterval` have their worktree folder
    // reclaimed, their work committed on their branch. No interval, no pass.
    boost::asio::awaitable<void> sweepAutoArchive();
    boost::asio::awaitable<void> sweepArchivedWorktrees();

    // --- Rows, naming, keywords and attachments ---
    // Asks, in the background, for a chat's search keywords and stores them with the chat; every
    // call asks again (callers that want one request per chat consult `keywordedSessions`).
    void scheduleSessionKeywords(const SessionID& id);
    // Names a chat from its first message, once per chat and run; returns at once.
    void maybeNameSession(const SessionID& id, std::string firstMessage);
    // Offers a chat a second title once, after a later turn, when its first was a guess (the
    // heuristic one, or one from a message that said too little); returns at once. A title that
    // changed meanwhile is kept.
    void maybeRenameSession(const SessionID& id, std::shared_ptr<SessionController> controller);
    // Writes the attachments into `worktree` (off the main thread) and appends their references
    // to the text; without attachments or a working tree the text goes unchanged.
    boost::asio::awaitable<app_store::AugmentedMessage>
    augmentWithAttachments(std::string text, std::vector<PendingAttachment> attachments,
                           std::optional<std::string> worktree);
    // Input a paired device sent with attachments: the files written into the chat's working
    // tree and the input turned into one text that references them, with the message to show.
    boost::asio::awaitable<std::pair<AgentInput, std::optional<QueuedMessage>>>
    materializeRemoteAttachments(AgentInput input, SessionID forSession);

    // --- Cues ---
    // The state that drives a chat's cues (status sounds and the alarm), from its row.
    static app_store::ChatCueState chatCueState(const SessionSummary& row);
    // Main thread. Records the row's cue state and, when it changed from a state seen before,
    // plays the status sound and starts or stops the chat's alarm. A `pending` row is ignored.
    void announceChatCue(const SessionSummary& row);
    // Main thread. Adds one chat to and clears another from `alarmingSessions`; when the set
    // turns from empty to not empty (or back), calls the alarm hook and then the Dock-bounce
    // hook with whether it is now not empty.
    void updateAlarm(const std::optional<SessionID>& adding, const std::optional<SessionID>& clearing);

private:
    friend struct ChatArchiveBodies;
    friend struct AutoArchiveBodies;
    friend struct ChatRowBodies;
    friend struct ChatNamingBodies;
    friend struct ChatDeletionBodies;
    // The operation tests reach the private steps through it.
    friend struct AppStoreOperationsTestAccess;

    // Re-creates the worktree folder of a chat from its recorded path, branch and base commit
    // when the folder is gone; a failure is shown in `lastError`.
    boost::asio::awaitable<void> restoreReclaimedWorktree(SessionID id);
    // Bases the direct children of a chat that is being removed on what it was based on, and
    // notes that in each child's transcript. Called while the chat's controller is still here.
    boost::asio::awaitable<void> cascadeChildren(SessionID parent);
    // The shape every open-chat setter shares: routed to the owner for another computer's open chat,
    // else `change` on the open local chat.
    boost::asio::awaitable<void> changeOpenSession(std::function<ClientMsg(const SessionID&)> message,
                                                   std::function<void(Session&)> onSent,
                                                   SessionChange change);
    // The record of a live, unarchived local chat on `whoseBranchIs`, the first found.
    boost::asio::awaitable<std::optional<Session>> liveSession(std::string whoseBranchIs);
    // The end both naming tasks share: while the store still runs the chat on `controller` and
    // `stillApplies` holds for its current title, renames it to `title`, keeps that as its
    // automatic title, shows the row (and the open record) and asks for its keywords.
    static boost::asio::awaitable<void>
    applyAutomaticTitle(ServiceWeak<Chats> weak, SessionID id, std::shared_ptr<SessionController> controller,
                        std::string title, std::function<bool(const std::string&)> stillApplies);

    AppStoreState& state_;
    FileLocks& fileLocks_;
    // Names the paired computers a chat moved to or came from in the rows peers are sent.
    const RemoteAccess& remoteAccess_;
    Hooks hooks_;
    ChatsState table_;
};

} // namespace morvane
