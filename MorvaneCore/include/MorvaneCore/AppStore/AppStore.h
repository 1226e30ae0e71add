#pragma once

// The central store: the property table every view binds to (AppStoreState) and the operations of
// the domains over it. Confined to the main thread, as its state is.

#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/AppStore/State/TranscriptPreparation.h"
#include "MorvaneCore/Backends/SignInWaitNews.h"

namespace morvane {

class DomainRegistry;
class Dashboards;
class SignIns;
class FileLocks;
class MeshMessenger;
class Orchestrator;
class RemoteAccess;
class TodoList;
class Guests;
class DavevaHub;
class Runners;
class Transfers;
class Shipping;
class ProjectRegistry;
class Chats;
class ChatRestore;
class OpenChat;
class RemoteCommands;
class ComposerTyping;
class ControlPanel;
class RemoteReads;
class MeshDiagnostics;
class ScratchChats;
class PeerCasts;
class HostDescription;
class IntelligenceWorkers;
class TurnEnd;

class AppStore final : public AppStoreState,
                       public std::enable_shared_from_this<AppStore>,
                       public ConflictArbiter {
    struct ConstructionKey {
        explicit ConstructionKey() = default;
    };

public:
    // Every property starts at its default; `feedLastSeenAt` is read from `userDefaults`, which
    // must outlive the store. On the main thread; starts the store's own background work, so
    // that work can hold the store weakly.
    static std::shared_ptr<AppStore> create(std::shared_ptr<MainExecutor> mainExecutor,
                                            SettingsStore& userDefaults, Arguments arguments,
                                            LazyBuilders lazyBuilders = {});
    AppStore(ConstructionKey, std::shared_ptr<MainExecutor> mainExecutor, SettingsStore& userDefaults,
             Arguments arguments, LazyBuilders lazyBuilders);
    ~AppStore();
    AppStore(const AppStore&) = delete;
    AppStore& operator=(const AppStore&) = delete;

    // The domains of the store's operations, each over the store's state.
    Dashboards& dashboards() const { return *dashboards_; }
    SignIns& signIns() const { return *signIns_; }
    FileLocks& fileLocks() const { return *fileLocks_; }
    RemoteAccess& remoteAccess() const { return *remoteAccess_; }
    TodoList& todoList() const { return *todoList_; }
    Orchestrator& orchestrator() const { return *orchestrator_; }
    MeshMessenger& meshMessenger() const { return *meshMessenger_; }
    Guests& guests() const { return *guests_; }
    DavevaHub& davevaHub() const { return *davevaHub_; }
    Runners& runners() const { return *runners_; }
    Transfers& transfers() const { return *transfers_; }
    Shipping& shipping() const { return *shipping_; }
    ProjectRegistry& projectRegistry() const { return *projectRegistry_; }
    Chats& chats() const { return *chats_; }
    ChatRestore& chatRestore() const { return *chatRestore_; }
    OpenChat& openChat() const { return *openChat_; }
    RemoteCommands& remoteCommands() const { return *remoteCommands_; }
    ComposerTyping& composerTyping() const { return *composerTyping_; }
    ControlPanel& controlPanel() const { return *controlPanel_; }
    RemoteReads& remoteReads() const { return *remoteReads_; }
    MeshDiagnostics& meshDiagnosticsReport() const { return *meshDiagnosticsReport_; }
    ScratchChats& scratchChats() const { return *scratchChats_; }
    PeerCasts& peerCasts() const { return *peerCasts_; }
    HostDescription& hostDescription() const { return *hostDescription_; }
    IntelligenceWorkers& intelligenceWorkers() const { return *intelligenceWorkers_; }
    TurnEnd& turnEnd() const { return *turnEnd_; }
    // The domains above, what each depends on and the order they are built in.
    const DomainRegistry& domainRegistry() const;

    // --- Start-up -------------------------------------------------------------------------

    // Reloads every stored project, then republishes this computer's runner presence and brings the
    // container service in line with the projects. Never raises.
    boost::asio::awaitable<void> loadProjects();

    // Rows for every stored chat of an active project, then a rebuilt controller with its event
    // pipeline for each chat this computer runs. With `deferringStartupMaintenance` the lock and trunk
    // reconciliation runs in a task of its own and the rest waits for
    // `runDeferredStartupMaintenanceOnce`. A later call adds only chats without a controller.
    boost::asio::awaitable<void> loadSessions(bool deferringStartupMaintenance);
    // Where a chat moved to: the paired computer's label, or "another computer".
    std::optional<MovedDestination> movedDestination(const Session& session) const;
    // The project of an identifier, the built-in scratch project included.
    std::optional<Project> resolvedProject(const ProjectID& id) const;
    std::optional<Project> project(const ProjectID& id) const { return resolvedProject(id); }
    // The built-in project of ephemeral chats ("morvane.ephemeral", "Scratch", the folder
    // "scratch" beside the transcripts directory).
    Project ephemeralProject() const;

    // The once-only maintenance after the window shows; a second call does nothing.
    void runDeferredStartupMaintenanceOnce();
    void sweepOrphanedScratchDirs();

    // --- Chats ------------------------------------------------------------------------------

    // Where the output of a chat's background monitors goes.
    MonitorEventSink monitorEventSink(const SessionID& session);
    // Where a chat's controller tells that a token of the chat waits for a sign-in, and that the
    // wait is over: the open chat's `signInWaits`, on the main thread.
    SignInWaitNews signInWaitNews(const SessionID& session);

    // Local chats whose agent is working (provisioning, running or awaiting an approval); rows
    // of other Macs never count. Observed through `summaries`.
    std::int64_t localTurnInFlightCount() const;

    // What reading one stored chat's transcript yields (TranscriptPreparation.h).
    using PreparedSession = morvane::PreparedSession;

    // A step of one of the application's own shells (the build-and-run console's), filed in
    // `tolmEvents` under its origin; an executed command is also traced in the command log.
    void observeAppScopedShellEvent(const std::string& origin, const MCPReportRecords::ShellReportCall& call);

    // --- Chat creation ---
    // The light row of a project of this computer, else as a connected Mac reports it; none otherwise.
    std::optional<ProjectSummary> projectSummary(const ProjectID& id) const;

    // --- What the application shell asks of the store -------------------------------------
    // Presentation state of the composer sheet and the quick to-do capture; each flag is written
    // only when it changes.
    void presentNewChatComposer(bool background, bool ephemeral);
    void presentQuickTodo();
    // A chat in a project another computer owns, asked of that Mac over its live link; without one
    // `lastError` names the Mac.
    boost::asio::awaitable<void> startRemoteChat(ProjectSummary in, std::string message,
                                                 std::optional<std::string> model,
                                                 std::optional<std::string> effort, bool autoApprove);
    // The sidebar's projects: this computer's, then other Macs', sorted.
    std::vector<ProjectSummary> sidebarProjects() const;
    // The catalog this computer advertises to peers.
    void setSyncModelCatalog(WireModelCatalog catalog);

    // --- Connected devices and the mesh -------------------------------------------------------
    // Main thread. Wake the remote chat start or project creation waiting for this reply; a
    // reply nobody waits for is dropped.
    void handleChatStarted(WireChatStarted message);
    void handleProjectCreated(WireProjectCreated message);
    // Main thread. This computer's reachability as its listeners give it now; nothing when no
    // listener gives an address.
    boost::asio::awaitable<std::optional<PeerAddresses>> currentLocalAddresses();
    // Main thread. Hand the connected peers to the transcript mirrors; relay-only peers are never
    // asked for transcripts.
    boost::asio::awaitable<void> reconcileTranscriptSync();
    // The label this computer signs the user's answers with: the host name, " \u00B7 " and the
    // first 8 characters of the device fingerprint.
    std::string localResponderID() const;
    // The last step of start-up: the snapshot producer, then remote access as the settings allow.
    boost::asio::awaitable<void> resumeRemoteAccess();

    // --- Session lists and project lifecycle ---
    // The project of this computer that stands for another computer's project: the same identifier, else
    // the same name ignoring case; none when no project of this computer does.
    std::optional<ProjectID> localProjectID(const ProjectID& peerProject, const std::string& hostID,
                                            const std::string& name) const;

    // --- Broadcasts to connected devices ----------------------------------------------------

    // Main thread. The one stream of broadcasts, unbounded and in the order they were made; it
    // replaces any earlier stream, which then receives nothing more and is not finished.
    std::unique_ptr<HostBroadcastStream> broadcasts();
    // Main thread. Hands `value` to the open broadcast stream; dropped while none is open.
    void broadcast(HostBroadcast value);
    // Where a chat moved here came from: the paired computer's label, or "another computer".
    std::optional<ArrivedFrom> arrivedSource(const Session& session) const;

private:
    friend struct AppStoreBodies;
    friend struct AppStoreSessionLoadBodies;

    // Hands the reports of the application's own shells to this store, which the sink holds
    // only weakly. Called by `create`, once the store is shared.
    void startShellEventSink();
    friend struct AppStoreStartupBodies;
    // The stored worktrees each project was last said to miss, so that the same state is logged
    // once however often the worktrees are compared.
    std::map<ProjectID, std::set<std::string>> reportedMissingWorktrees_;
    // The start-up tests drive the private steps of the start-up through it.
    friend struct AppStoreStartupTestAccess;

    // A chat's events, folded into the store a batch at a time.
    boost::asio::awaitable<void> ingestUI(SessionID id, std::vector<AgentEvent> events);
    void upsertSummary(SessionSummary row);
    void upsertSummaries(std::vector<SessionSummary> rows);
    // The controller of a stored chat over its transcript `writer` (reopened off the main
    // thread); none without one.
    std::shared_ptr<SessionController> reconstructController(const Session& session, const Project& project,
                                                             std::vector<SharedAgentEvent> events,
                                                             std::shared_ptr<TranscriptWriter> writer);
    // A chat's controller with the store's services and the handlers bound to this chat.
    std::shared_ptr<SessionController> makeController(const Session& session, const Project& project,
                                                      std::shared_ptr<TranscriptWriter> transcript,
                                                      std::optional<Worktree> worktree,
                                                      std::vector<SharedAgentEvent> history);
    void observe(std::shared_ptr<SessionController> controller, SessionID id);
    void beginStartupLockReconciliation();
    boost::asio::awaitable<void> reconcileSkerrowTrunks();
    boost::asio::awaitable<void> reconcileSessionEnvironments();
    boost::asio::awaitable<void> sweepOrphanedOrchestraWorkers(std::vector<Session> sessions);
    // The two clean-ups with the chats stored in this run counted as present too, whether or not
    // a controller could be built for them.
    boost::asio::awaitable<void> reconcileSessionEnvironments(std::set<SessionID> storedSessions);
    // The stored chats that still count as present once the orphaned workers among them are
    // deleted: the clean-ups keep what belongs to them.
    std::set<SessionID> storedAfterWorkerSweep(const std::vector<Session>& stored) const;
    void sweepOrphanedScratchDirs(const std::set<SessionID>& storedSessions);
    void backfillSessionKeywords();

    // --- Steps the chat operations share ---
    // The operation tests reach these through it.
    friend struct AppStoreOperationsTestAccess;

    // A change made by a chat's controller, on the controller.
    using SessionChange = std::function<boost::asio::awaitable<void>(SessionController&)>;

    // --- The open chat ---
    // What follows a change of `openSessionID`: the open chat's own.
    void openSessionIDChanged(const std::optional<SessionID>& before) override;
    // --- Settings with side effects ---
    friend struct AppStoreSettingsTestAccess;
    // What a changed `lastError`, `summarizeToolCalls` or `toolSummaryScope` sets off, for a
    // plain write and an in-place change alike: the banner's marks go; the open chat's tool
    // groups are recomputed, after the caches were emptied for a new scope.
    void settingChanged(Property p) override;

    // --- Event ingestion and the end of a turn ---
    // --- Runner presence, pending dispatches and mesh messaging ---
    friend struct AppStoreRebalanceTestAccess;

    // --- File-lock arbitration ---
public:
    // The store as the conflict coordinator's arbiter; `arbitrate` is the file locks' own.
    boost::asio::awaitable<ArbitrationOutcome> arbitrate(SessionID sessionID, std::string task,
                                                         std::vector<std::string> files,
                                                         std::optional<std::string> toolUseID) override;
    boost::asio::awaitable<void> observeGitOp(SessionID sessionID, std::vector<std::string> argv,
                                              std::int64_t exitCode) override;
    boost::asio::awaitable<void> observeGhOp(SessionID sessionID, std::vector<std::string> argv,
                                             std::int64_t exitCode) override;
    boost::asio::awaitable<void> observeCommand(SessionID sessionID,
                                                MCPReportRecords::CommandReportCall call) override;
    boost::asio::awaitable<void> observeShellEvent(SessionID sessionID,
                                                   MCPReportRecords::ShellReportCall call) override;

    // --- Host-command queue ---
public:
    // The store as the conflict coordinator's arbiter of host commands; the register and the
    // queue are the shipping domain's own (`Shipping`).
    boost::asio::awaitable<HostCommandClearance> beginHostCommand(SessionID sessionID, std::string command,
                                                                  bool override) override;
    boost::asio::awaitable<void> endHostCommand(SessionID sessionID) override;
    boost::asio::awaitable<void> enqueueHostCommandWait(SessionID sessionID, std::string command) override;
    boost::asio::awaitable<HostCommandClearance> claimQueuedHostCommand(SessionID sessionID,
                                                                        std::string command) override;
    boost::asio::awaitable<void> dequeueHostCommandWait(SessionID sessionID) override;

private:
    // --- Naming, snapshot inputs and opening chats ---
    friend struct AppStoreNamingTestAccess;
    // Follows the open chat of another computer, run by the task `self`: seeds the transcript from
    // the mirror when the owner's revert epoch allows, then, once the tasks `before` have ended,
    // applies the peer client's updates until the task is cancelled, the chat is no longer the
    // open one, its Mac drops or the stream ends. Without a peer client the chat keeps the
    // record it was opened with and what the mirror held.
    boost::asio::awaitable<void> streamRemoteSession(SessionID id, std::string host, TaskHandle self,
                                                     std::vector<TaskHandle> before);

    // --- Remote-session streaming ---
    friend struct AppStoreRemoteSessionBodies;
    // The task that follows the open chat `id` of `host`. It subscribes only after every close
    // and every stream task started before it has ended, so that no late call of theirs ends
    // the new subscription.
    TaskHandle startRemoteStream(const SessionID& id, const std::string& host);
    // After the open chat of another computer was left: its stream task (when there was one) is
    // cancelled, and one task awaits its end and the earlier closes, then closes the
    // subscription on the peer client.
    void closeLeftRemoteSession();
    // The closes of left remote chats, the last one started; each awaits the one before it.
    std::optional<TaskHandle> remoteCloseTask_;
    // The `seq` of every event of the open remote chat's transcript, valid for one transcript
    // version, so that merging a batch costs what the batch holds, not what the chat holds.
    struct RemoteShownSeqs;
    std::shared_ptr<RemoteShownSeqs> remoteShownSeqs_;

    // --- Event ingestion ---
    friend struct AppStoreIngestionTestAccess;
    friend struct AppStoreIngestionBodies;
    // What one event of a local chat means to the store by itself, before its batch is folded.
    boost::asio::awaitable<void> foldEvent(const SessionID& id,
                                           const std::shared_ptr<SessionController>& controller,
                                           const AgentEvent& event);

    // --- Session lists and project lifecycle ---
    friend struct AppStoreListsTestAccess;
    friend struct AppStoreListsBodies;
    void forgetShipState(const SessionID& id);
    // Brings `queuedMeshDispatchCount` in line with the parked dispatches; 0 when unreadable.
    boost::asio::awaitable<void> refreshQueuedDispatchCount();

    // --- Sidebar row queries ---
    friend struct AppStoreSidebarRowsTestAccess;

    // --- Sidebar dispatches ---
    friend struct AppStoreSidebarDispatchTestAccess;

    std::unique_ptr<DomainRegistry> domains_;
    std::unique_ptr<Dashboards> dashboards_;
    std::unique_ptr<SignIns> signIns_;
    std::unique_ptr<FileLocks> fileLocks_;
    std::unique_ptr<RemoteAccess> remoteAccess_;
    std::unique_ptr<TodoList> todoList_;
    std::unique_ptr<Orchestrator> orchestrator_;
    std::unique_ptr<MeshMessenger> meshMessenger_;
    std::unique_ptr<Guests> guests_;
    std::unique_ptr<DavevaHub> davevaHub_;
    std::unique_ptr<Runners> runners_;
    std::unique_ptr<Transfers> transfers_;
    std::unique_ptr<Shipping> shipping_;
    std::unique_ptr<ProjectRegistry> projectRegistry_;
    std::unique_ptr<Chats> chats_;
    std::unique_ptr<ChatRestore> chatRestore_;
    std::unique_ptr<OpenChat> openChat_;
    std::unique_ptr<RemoteCommands> remoteCommands_;
    std::unique_ptr<ComposerTyping> composerTyping_;
    std::unique_ptr<ControlPanel> controlPanel_;
    std::unique_ptr<RemoteReads> remoteReads_;
    std::unique_ptr<MeshDiagnostics> meshDiagnosticsReport_;
    std::unique_ptr<ScratchChats> scratchChats_;
    std::unique_ptr<PeerCasts> peerCasts_;
    std::unique_ptr<HostDescription> hostDescription_;
    std::unique_ptr<IntelligenceWorkers> intelligenceWorkers_;
    std::unique_ptr<TurnEnd> turnEnd_;
    std::weak_ptr<AppStoreState> weakState() override { return weak_from_this(); }

private:
    // --- Remote access ---
    friend class AppStoreSyncBridge;
    // The peer client of this start: dials the paired hosts and feeds `meshPeers`.
    boost::asio::awaitable<void> startPeerClient(DeviceIdentity identity,
                                                 std::shared_ptr<PairedDeviceStore> store,
                                                 std::shared_ptr<SyncHost> host);

    // --- Peer client wiring and mesh-derived state ---
    friend struct AppStorePeerWiringBodies;
    friend struct AppStorePeerEventsBodies;
    friend struct AppStoreMeshStateBodies;
    friend struct AppStorePeerWiringTestAccess;
    // The waits of the peer client and of the tasks beside it, with their standard lengths;
    // tests shorten them.
    struct PeerWiringTiming {
        std::chrono::nanoseconds maxReconnectDelay = std::chrono::seconds(30);
        std::chrono::nanoseconds idleRecheckDelay = std::chrono::seconds(30);
        std::chrono::nanoseconds lanDialTimeout = std::chrono::seconds(4);
        std::chrono::nanoseconds transcriptSyncInterval = std::chrono::seconds(90);
        std::chrono::nanoseconds lanPortPollInterval = std::chrono::milliseconds(100);
        int lanPortPolls = 50;
    };
    PeerWiringTiming peerWiringTiming_;
    // The connected peers transcripts and chains may be pulled from, in list order: those on a
    // direct link, `except` left out.
    static std::vector<std::string>
    directPullCandidates(const std::vector<PeerPresence>& peers,
                         const std::optional<std::string>& except = std::nullopt);
    // Records the link changes between two presence lists in the mesh diagnostics.
    void recordMeshPeerChanges(const std::vector<PeerPresence>& before,
                               const std::vector<PeerPresence>& after);
    // Brings `openSession` up to date when the open chat lives on another computer; runs after
    // every write of `meshPeers`.
    void refreshOpenRemoteSessionStatus() override;
};

} // namespace morvane
