#pragma once

// The chat open in the main window and what is read and done through it: opening a chat (this
// computer's, or another's as a display-only record followed through its owner's stream), the
// user's messages, answers, reverts, exports and integrations, its display, its status summary
// and its tool-call lines; a local chat addressed by identifier; the rows paired
// devices see; the activity feed; and what the sidebar and the detail column ask besides. What it
// alone writes is its own table (`OpenChatState`: `openTranscript` and its versions, the status
// summary, the tool summary caches, `feedLastSeenAt`, `containerDownload`, `signInWaits`), read through it;
// what other domains write besides stays the store's (`openSessionID`, `openHostID`, `openSession`,
// `activityFeed`, `pendingSpanfieldDispatches`). Main thread, as the store is.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/AppStore/OpenChat/OpenChatState.h"
#include "MorvaneCore/AppStore/State/AppStoreTypes.h"
#include "MorvaneCore/AppStore/State/TaskHandle.h"
#include "MorvaneCore/Git/AttachmentMaterializer.h"
#include "MorvaneCore/Git/IntegrationResult.h"
#include "MorvaneCore/Intelligence/AFMSessionRef.h"
#include "MorvaneCore/Mesh/PendingSpanfieldDispatch.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneCore/Session/TranscriptItem.h"
#include "MorvaneCore/Store/ActivityCache.h"
#include "MorvaneCore/Store/CastTip.h"
#include "MorvaneCore/Store/Project.h"
#include "MorvaneCore/Store/Session.h"
#include "MorvaneCore/Store/SessionSummary.h"
#include "MorvaneProtocol/AgentEvent.h"
#include "MorvaneProtocol/AgentInput.h"
#include "MorvaneProtocol/Approval.h"
#include "MorvaneProtocol/ClientMsg.h"
#include "MorvaneProtocol/FeedEvent.h"
#include "MorvaneProtocol/Identifiers.h"
#include "MorvaneProtocol/QueuedMessage.h"
#include "MorvaneProtocol/ToolSummaryLine.h"
#include "MorvaneProtocol/WireSessionSummary.h"

namespace morvane {

class AppStoreState;
class Chats;
class FileLocks;
class RemoteAccess;
class Runners;
class Shipping;
class IntelligenceProviding;
struct HostBroadcast;
struct WireCast;

class OpenChat {
public:
    // A change made by a chat's controller, on the controller.
    using SessionChange = std::function<boost::asio::awaitable<void>(SessionController&)>;

    // What it needs of the store's following of another computer's chats: the stream of one
    // opened, and the end of the one left.
    struct Mesh {
        std::function<TaskHandle(const SessionID&, const std::string& host)> startRemoteStream;
        std::function<void()> closeLeftRemoteSession;
    };

    // `state` and the domains it calls outlive the open chat: the store owns them all. Of `chats`
    // it takes the shared change of a chat's record, deletion, attachments, naming, the alarm and
    // a command about the open chat to its owner; of `shipping` the failed-ship mark and a landed
    // ship; of `runners` the presence cards among casts; of `remoteAccess` this computer's name.
    OpenChat(AppStoreState& state, FileLocks& fileLocks, Chats& chats, Shipping& shipping, Runners& runners,
             const RemoteAccess& remoteAccess, Mesh mesh);
    OpenChat(const OpenChat&) = delete;
    OpenChat& operator=(const OpenChat&) = delete;

    // --- Its state, observed as the store's is ---
#define MORVANE_STATE_TABLE_PROPERTIES "MorvaneCore/AppStore/OpenChat/OpenChatProperties.def"
#define MORVANE_STATE_TABLE_MEMBER table_
#include "MorvaneCore/AppStore/State/StateTableReaders.inc"
    // Where a test puts the table in the state it starts from.
    OpenChatState& stateForTesting() { return table_; }

    // --- A chat of this computer by identifier ---
    // A chat is addressed through its controller in `controllers`; for a chat without one these
    // do nothing and answer nothing. Failures the user should see go to `lastError`.

    // The controller's record and pending approvals (oldest first), as one snapshot.
    boost::asio::awaitable<std::optional<SessionController::Snapshot>> liveSnapshot(SessionID id);
    // The chat's whole event history, in order.
    boost::asio::awaitable<std::vector<AgentEvent>> liveTranscript(SessionID id);
    // The chat's events from now on (earlier ones are not replayed).
    boost::asio::awaitable<std::optional<std::unique_ptr<AgentEventStream>>> subscribeLive(SessionID id);
    // Waits for the start-up lock reconciliation; the agent gets the trimmed text, the chat
    // shows it as typed. A blank text sends nothing.
    boost::asio::awaitable<void> sendToSession(SessionID id, std::string text);
    boost::asio::awaitable<void> respondToApproval(ApprovalID approval, Decision decision, SessionID id);
    boost::asio::awaitable<void> interruptSession(SessionID id);
    // Marks the stall resolved (also for a chat without a controller), then lets the chat's
    // controller kill the stalled process or keep waiting.
    boost::asio::awaitable<void> resolveProcessStall(std::string stallID, bool kill, SessionID id);
    // The project's local branches in git's order; the default branch alone when there are none
    // or git fails.
    boost::asio::awaitable<std::vector<std::string>> branches(Project project);
    void goHome();
    void openProject(ProjectID id);
    // The stored chats of a project, most recently updated first; empty when they cannot be read.
    boost::asio::awaitable<std::vector<Session>> sessions(ProjectID project);
    // The project new items belong to: the open chat's, else the open project; never the
    // scratch project.
    std::optional<ProjectID> contextProjectID() const;
    // The chat's diff statistics, from the trunk's commits for a chat on its project's trunk,
    // else from its working tree; nothing is saved or sent.
    boost::asio::awaitable<void> refreshDiffStat(SessionID id, std::shared_ptr<SessionController> controller);

    // --- The open chat's operations ---
    // Each operation reads the open chat once at its start; after an await it replaces the
    // open-chat properties only while that chat is still open. A chat of another computer
    // (`openHostID` present) is commanded through the peer client; when that computer cannot be
    // reached `lastError` says so and nothing changes.
    boost::asio::awaitable<void> respondToOpenApproval(ApprovalID approval, Decision decision);
    // True when the message was handed over: to the chat's controller (which may queue it) or
    // to the owning computer. False when no chat is open, it has no controller here, the
    // trimmed text for another computer is empty, or the hand-over failed (`lastError` then
    // says why).
    boost::asio::awaitable<bool> sendToOpenSession(std::string text,
                                                   std::vector<PendingAttachment> attachments);
    // The queued message taken back, or nothing when none has that identifier.
    boost::asio::awaitable<std::optional<QueuedMessage>> cancelOpenQueuedMessage(std::string id);
    // The text of the user message reverted to, or nothing when the controller reverted nothing.
    boost::asio::awaitable<std::optional<std::string>> revertOpenSession(std::uint64_t seq);
    boost::asio::awaitable<void> refreshOpenStatus();
    boost::asio::awaitable<void> interruptOpenSession();
    boost::asio::awaitable<void> skipOpenSessionToolCall(ToolCall call);
    boost::asio::awaitable<void> resolveOpenSessionStall(std::string stallID, bool kill);
    boost::asio::awaitable<void> renameOpenSession(std::string title);
    // Commits the open chat's pending work and brings its branch into its ship target; a clean
    // integration gives the chat's file locks back. Nothing for a chat of another computer or
    // when the integration failed (`lastError` then says why); a conflict comes back as it is.
    boost::asio::awaitable<std::optional<IntegrationResult>>
    integrateOpenSession(IntegrationStrategy strategy);
    // The open chat as a Markdown document and the file name to save it under; nothing for a
    // chat of another computer.
    struct SessionExport {
        std::string filename;
        std::string contents;
    };
    boost::asio::awaitable<std::optional<SessionExport>> exportOpenSession();
    // Deletes the open chat: here as the sidebar's delete does, or by a command to its owner
    // once the chat view has closed.
    boost::asio::awaitable<void> discardOpenSession();
    // A line in the open chat, when that chat has a controller on this machine; else nothing.
    boost::asio::awaitable<void> noteToOpenSession(std::string text, std::optional<std::string> icon);

    // --- Opening chats ---
    // Opens a chat from its sidebar row: one of this computer by its identifier; one of another
    // as a display-only record fed by that computer's stream, which is its last synced copy,
    // with an informational banner, when that computer is not among the peers or does not list
    // it now.
    void openSession(SessionSummary row);
    // Opens another computer's chat as that computer describes it.
    void openRemoteSession(wire::SessionSummary summary, std::string host);
    // Display-only records of another computer's chat, without a local transcript: from its
    // sidebar row, and from the row its owner sends.
    static Session remoteSession(const SessionSummary& row);
    static Session remoteSession(const wire::SessionSummary& summary);
    // What follows a change of `openSessionID`: the open-chat state is reset and, for a local
    // chat, reloaded from its controller.
    void openSessionIDChanged(const std::optional<SessionID>& before);

    // --- The open chat's display ---
    // The open transcript grows in place: new events are appended and nothing before them is
    // copied or compared, so a view re-projects only what follows the rows it has. Every
    // application raises `openTranscriptVersion`; a replacement of the whole list (another chat
    // opened, a revert) also sets `openTranscriptReplacedVersion` to that version. A view that
    // last read version V holding N events keeps its first N rows while the replaced version is
    // at most V, and starts over otherwise; it need not see every change, since the
    // observation layer coalesces them.
    //
    // The open chat's display from its controller, at most once per 80 ms with one catch-up.
    boost::asio::awaitable<void> refreshOpenDisplayThrottled(SessionID id,
                                                             std::shared_ptr<SessionController> controller);
    // Takes a chat's whole list of events into `openTranscript` while that chat is open and the
    // list is not shorter: the events past the current length are appended, the rest is taken
    // to be what is shown already. True when an added event may change the tool-call summaries.
    bool applyOpenTranscript(const std::vector<SharedAgentEvent>& events, const SessionID& id);
    // Appends `events` from position `from` on and raises the version; the answer as above.
    bool appendToOpenTranscript(const std::vector<SharedAgentEvent>& events, std::size_t from);
    // The whole list replaced, and said so.
    void replaceOpenTranscript(std::vector<SharedAgentEvent> events);

    // --- Tool-call and chat summaries ---
    // The line shown for a bash block (by its first call's identifier), or nothing.
    std::optional<std::string> bashBlockLine(const std::string& blockID) const;
    // The lines shown for a family of other tool calls (by its signature), or nothing.
    std::optional<std::vector<std::string>> toolFamilyLines(std::int64_t signature) const;
    // The chat the open chat's model requests work for: its identifier and title (the record's,
    // else its row's, else empty); nothing when no chat is open.
    std::optional<AFMSessionRef> openSessionRef() const;
    // After a tool-summary setting changed: the stored lines of the open local chat are loaded
    // again before the groups are recomputed.
    void refreshToolGroupSummaries();
    // The block lines a snapshot of the chat carries for a peer: the open chat's, else none.
    std::vector<ToolSummaryLine> toolSummaryLinesForSnapshot(const SessionID& id) const;
    // Lines from the computer that owns the open chat replace the ones shown here.
    void applyRemoteToolSummaries(const std::vector<ToolSummaryLine>& lines, const SessionID& id);
    // The summary card's request for a new status summary of the open chat.
    void regenerateOpenSummary();
    // Empties every tool-summary cache of the open chat but the historical groups.
    void clearToolSummaryCaches();

    // --- Rows paired devices see, and commands about another computer's chats ---
    // The row paired devices see of a local chat, from its stored record and its pending
    // approvals (oldest first, as the controller's snapshot holds them).
    wire::SessionSummary wireSummary(const Session& session,
                                     const std::vector<ApprovalRequest>& pendingApprovals) const;
    // Hands a command about a chat of another computer to the live link to that computer and
    // then asks it for its chats again; without a link, says so in `lastError` and changes
    // nothing.
    boost::asio::awaitable<void> sendToPeer(ClientMsg message, std::string host, std::string title);

    // --- Activity feed and approval responses ---
    // The feed keeps the newest this many items, whatever it merges.
    static constexpr std::int64_t activityFeedCap = 300;
    // Loads the feed kept by the metadata store, once at start-up; a store without cast
    // persistence keeps nothing, and the feed then starts empty.
    boost::asio::awaitable<void> seedActivityFeed();
    // Feed items, of every device, newer than `feedLastSeenAt`; counted anew on each read.
    std::int64_t feedUnreadCount() const;
    // The feed has been seen now: `feedLastSeenAt` becomes `now` and is kept in the settings.
    void markFeedSeen();
    // Records one moment of the activity feed for a chat; the publication completes later.
    void recordFeedEvent(FeedEvent::Kind kind, const Session& session,
                         std::optional<std::string> detail = std::nullopt,
                         std::optional<ApprovalID> approvalID = std::nullopt,
                         std::optional<std::string> counterpartHostID = std::nullopt,
                         std::optional<std::string> counterpartHostName = std::nullopt);
    // An answered approval into the feed and the mesh diagnostics, unless it was automatic.
    void recordApprovalResponse(const ApprovalResolved& resolved, const Session& session);
    // Keeps a local chat's unseen-completion mark in step with its state and the open chat.
    boost::asio::awaitable<void> reconcileUnseenCompletion(SessionID id,
                                                           SessionController::Snapshot snapshot);

    // --- What the detail column and the sidebar's rows ask ---
    // Main thread. Brings `containerDownload` up to date from the container manager's download
    // under way (none without a manager). Never fails.
    boost::asio::awaitable<void> refreshContainerDownload();
    // Main thread. A token call of the chat `id` began (`waiting`) or ended a wait for a sign-in
    // under way, as the chat's controller hears it; in whatever order two calls' news come, the
    // chat waits while one of them does.
    void signInWaitChanged(const SessionID& id, bool waiting);
    // Main thread. Whether a token call of the chat waits for a sign-in under way.
    bool waitsForSignIn(const SessionID& id) const;
    // Main thread. Whether a chat of the project that is not archived is being provisioned, runs
    // or waits for an approval.
    bool isAnySessionRunning(const ProjectID& project) const;
    // The status line of a chat parked for a cloud runner: its failure when it has one, else
    // what it waits for. Until runners are provisioned here the provisioning phase is idle.
    std::string pendingSpanfieldStatus(const PendingSpanfieldDispatch& dispatch) const;
    // Shows the parked chat `id` in the detail column in place of the open chat; an unknown id
    // changes nothing.
    void reopenPendingSpanfield(const std::string& id);
    // Drops the parked chat `id`: from the durable queue when the metadata store keeps one (a
    // failed deletion is logged and otherwise ignored), then from the list.
    boost::asio::awaitable<void> cancelPendingSpanfield(std::string id);
    // Lists the parked chat at the end (replacing one of the same id) and shows it in the detail
    // column in place of the open chat.
    void openPendingSpanfieldDispatch(PendingSpanfieldDispatch dispatch);
    // The automatic provisioning for the parked chat failed: its row and card show `reason`.
    void failPendingSpanfield(const std::string& recordID, std::string reason);
    // The parked chat leaves the list, and the detail column when it shows it; the open chat
    // stays as it is.
    void removePendingSpanfield(const std::string& recordID);

private:
    friend struct OpenChatBodies;
    friend struct OpenChatDisplayBodies;
    friend struct OpenChatSummaryBodies;
    friend struct OpenChatToolSummaryBodies;
    friend struct OpenChatFeedBodies;
    // The tests reach the steps below through these.
    friend struct AppStoreOperationsTestAccess;
    friend struct AppStoreOpenDisplayTestAccess;
    friend struct AppStoreToolSummaryTestAccess;
    friend struct AppStoreFeedTestAccess;

    // Hands a user's message to the chat's controller (a turn starts or it queues); a refusal
    // becomes "Send failed: " and its description in `lastError`. True when the message went.
    boost::asio::awaitable<bool> deliverUserInput(std::shared_ptr<SessionController> controller,
                                                  AgentInput input, QueuedMessage display);
    boost::asio::awaitable<void> reloadOpen();
    // Shows `session` as the open chat of `host` and (re)starts its stream, unless the switch to
    // it already follows that host.
    void openDisplaySession(Session session, std::string host);

    // Takes the controller's events past those shown, with its record and approvals, in one hop;
    // regenerates the tool-call summaries when an added event may change them or the run ended,
    // and the chat's summary when it ended.
    boost::asio::awaitable<void> refreshOpenDisplayNow(SessionID id,
                                                       std::shared_ptr<SessionController> controller);

    // Recomputes the open chat's tool groups, prunes the caches to them and asks for what is
    // missing.
    void regenerateToolGroupSummaries();
    // Starts a new status summary of the open local chat.
    void regenerateSummary();
    // Loads a chat's stored tool-call summaries into the caches while it is still open.
    boost::asio::awaitable<void> hydrateToolSummaries(SessionID id);
    // Heuristic lines for the tool groups that were in the transcript when the chat was opened.
    void seedHistoricalToolGroupLines(const std::vector<SharedAgentEvent>& events,
                                      std::optional<std::string> root);
    // The calls of one tool family within a unit of the open transcript. For a bash family, the
    // calls that carry a command, with their hashes, in order.
    struct OpenToolFamily {
        std::string key;
        std::vector<std::shared_ptr<const ToolCall>> calls;
        std::vector<std::shared_ptr<const ToolCall>> summarised;
        std::vector<std::int64_t> summarisedHashes;
        // The hash of all its calls, for a family of another kind with more than one call.
        std::int64_t signature = 0;
        bool isBash() const { return key == "bash"; }
        bool isRead() const { return key == "read"; }
        // The block identifier of a bash family: its first call's identifier.
        const std::string& blockID() const { return calls.front()->toolCallID; }
    };
    // Asks for the line of a bash block unless it is current, in flight or can be rebuilt from
    // what is stored; `root` is the open chat's worktree, whose path is taken out of commands.
    void scheduleBashBlock(const OpenToolFamily& family, std::optional<std::string> root,
                           std::shared_ptr<IntelligenceProviding> intelligence);
    void scheduleToolFamily(const OpenToolFamily& family, std::optional<std::string> root,
                            std::shared_ptr<IntelligenceProviding> intelligence);
    // The blocks and families of the open chat that a result arriving now may still be stored
    // for: those of groups added since the chat was opened, while summaries are on.
    std::set<std::string> currentBashBlockIDs() const;
    std::set<std::int64_t> currentFamilySignatures() const;
    // Saves entries for a local chat off the main thread, one after another; a failure is
    // dropped. Nothing for no chat or no entries.
    void persistToolSummaries(std::vector<ToolSummaryCacheEntry> entries, std::optional<SessionID> sessionID);
    // Sends paired devices the open chat's block lines.
    void broadcastOpenToolSummaries();

    AppStoreState& state_;
    FileLocks& fileLocks_;
    Chats& chats_;
    Shipping& shipping_;
    Runners& runners_;
    const RemoteAccess& remoteAccess_;
    Mesh mesh_;
    OpenChatState table_;
    // The tool summaries' writes to the metadata store, in the order they were made.
    std::optional<boost::asio::any_io_executor> toolSummaryWrites_;
    // Per chat, the generation of the status summary last stored on its record, so that an
    // older summary finishing late never replaces a newer one.
    std::map<SessionID, std::int64_t> storedSummaryGeneration_;
};

} // namespace morvane
