#pragma once

// The central store: the property table every view binds to (AppStoreState) and the operations of
// the domains over it. Confined to the main thread, as its state is.

#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/AppStore/State/TranscriptPreparation.h"

namespace morvane {

class Dashboards;
class SignIns;
class FileLocks;
class MeshMessenger;
class Orchestrator;
class RemoteAccess;
class TodoList;
class Guests;
class OpenChat;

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
    OpenChat& openChat() const { return *openChat_; }

    // The operations of these names take arguments; the properties' accessors stay in view.
    using AppStoreState::summaries;

    // --- Start-up -------------------------------------------------------------------------

    // Reloads every stored project, then republishes this Mac's runner presence and brings the
    // container service in line with the projects. Never raises.
    boost::asio::awaitable<void> loadProjects();
    // One publication of the runner presence, 2 s after the last of a burst of requests.
    void publishRunnerPresence();

    // Rows for every stored chat of an active project, then a rebuilt controller with its event
    // pipeline for each chat this Mac runs. With `deferringStartupMaintenance` the lock and trunk
    // reconciliation runs in a task of its own and the rest waits for
    // `runDeferredStartupMaintenanceOnce`. A later call adds only chats without a controller.
    boost::asio::awaitable<void> loadSessions(bool deferringStartupMaintenance);
    // Where a chat moved to: the paired computer's label, or "another computer".
    std::optional<MovedDestination> movedDestination(const Session& session) const;
    // The project of an identifier, the built-in scratch project included.
    std::optional<Project> resolvedProject(const ProjectID& id) const;
    // The built-in project of ephemeral chats ("morvane.ephemeral", "Scratch", the folder
    // "scratch" beside the transcripts directory).
    Project ephemeralProject() const;
    static constexpr std::string_view ephemeralProjectID = "morvane.ephemeral";

    // Mirrors of chats handed to other hosts, kept 7 days; loaded once per process.
    void loadSpanfieldMirrors();
    boost::asio::awaitable<void> rehydratePendingSpanfield();

    // The once-only maintenance after the window shows; a second call does nothing.
    void runDeferredStartupMaintenanceOnce();
    boost::asio::awaitable<void> recoverInterruptedTransfers();
    void sweepOrphanedScratchDirs();

    // --- Chats ------------------------------------------------------------------------------

    // Where the output of a chat's background monitors goes.
    MonitorEventSink monitorEventSink(const SessionID& session);

    // Deletes a chat of this Mac for good, the chats it spawned first: its agent, worktree and
    // branch, sandboxes, bookkeeping, row and stored record. Refused while the chat is moving.
    boost::asio::awaitable<void> deleteSession(SessionID id);
    // Asks, in the background, for a chat's search keywords and stores them with the chat; every
    // call asks again (callers that want one request per chat consult `keywordedSessions`).
    void scheduleSessionKeywords(const SessionID& id);
    // The receiver of chats moved here, made on first use.
    std::shared_ptr<SessionTransferImporter> transferImporter();

    boost::asio::awaitable<void> refreshSkerrowPending(ProjectID project);
    boost::asio::awaitable<void> publishRunnerPresenceNow();
    // Finishes, with the receiving Mac, an outbound move whose commit was never confirmed.
    boost::asio::awaitable<void> completeTombstonedTransfer(SessionTransferLock lock);

    // Local chats whose agent is working (provisioning, running or awaiting an approval); rows
    // of other Macs never count. Observed through `summaries`.
    std::int64_t localTurnInFlightCount() const;

    // What reading one stored chat's transcript yields (TranscriptPreparation.h).
    using PreparedSession = morvane::PreparedSession;

    // --- Projects: registration, sandboxes and image updates ---
    // The registrations never raise: a refusal or failure sets `lastError` to one sentence and
    // returns nothing. A clone while another runs returns nothing and says nothing.
    boost::asio::awaitable<std::optional<Project>> addProject(std::string name, std::string rootPath,
                                                              GitRef defaultBranch);
    boost::asio::awaitable<std::optional<Project>>
    addClonedProject(std::string name, std::string gitURL, bool morvaneControl,
                     std::optional<std::string> destinationParent, std::optional<GitRef> branch);
    boost::asio::awaitable<std::optional<Project>> createProject(std::string name,
                                                                 std::optional<std::string> parentDir,
                                                                 bool morvaneControl, bool initGitRepo);
    // Saves an edited project; switching its sandbox off starts the removal of its containers.
    boost::asio::awaitable<void> updateProject(Project project);

    // begin: control and lock-queue snapshots (public)
    // Main thread; never fail. Everything the control panel shows, in one value: the shared
    // control containers, the auto-shipping chats of Control projects and the guests (each by
    // title), the file-lock queue and the recent git and shell commands. Measurements are
    // never waited for: samples are taken in the background and show in a later snapshot.
    boost::asio::awaitable<ControlSnapshot> controlSnapshot();
    // The lock manager's holds (by path, plain string order) and waits (in its order) with
    // each chat's title and task, and the paths being released.
    boost::asio::awaitable<LockQueueSnapshot> lockQueueSnapshot();

private:
    friend struct AppStoreControlSnapshotBodies;
    friend struct AppStoreControlSnapshotTestAccess;
    // Start one sampling task for the control container, or for one guest, unless one is in
    // flight; the result lands in `controlUsageSample` or `macVMUsageSamples`.
    void refreshControlUsageInBackground();
    void refreshMacVMUsageInBackground(const std::string& name);

public:
    // end: control and lock-queue snapshots (public)

    // The state that drives a chat's cues (status sounds and the alarm), from its row.
    static ChatCueState chatCueState(const SessionSummary& row);

    // Main thread. Records the row's cue state and, when it changed from a state seen before,
    // plays the status sound and starts or stops the chat's alarm. A `pending` row is ignored.
    void announceChatCue(const SessionSummary& row);
    // Main thread. Adds one chat to and clears another from `alarmingSessions`; when the set
    // turns from empty to not empty (or back), calls the alarm hook and then the Dock-bounce
    // hook with whether it is now not empty.
    void updateAlarm(const std::optional<SessionID>& adding, const std::optional<SessionID>& clearing);
    // A step of one of the application's own shells (the build-and-run console's), filed in
    // `tolmEvents` under its origin; an executed command is also traced in the command log.
    void observeAppScopedShellEvent(const std::string& origin, const MCPReportRecords::ShellReportCall& call);

    // --- Archive, rename, completion marks and per-chat settings ---

    // Archives or brings back a local chat through its controller. Archiving closes it when it is
    // open, releases its container and guest, and archives the chats it spawned, depth first;
    // bringing it back re-creates a worktree folder that was reclaimed meanwhile.
    boost::asio::awaitable<void> setSessionArchived(SessionID id, bool archived);
    // A sidebar row: another Mac's chat is archived by a command to that Mac (its open chat
    // closes here when archived), a local one as above.
    boost::asio::awaitable<void> setSessionArchived(SessionSummary row, bool archived);
    // The title exactly as typed goes to another Mac (and into the open chat's header at once);
    // a local chat's controller trims it and ignores an empty one.
    boost::asio::awaitable<void> renameSession(SessionSummary row, std::string title);
    // Clears a local chat's auto-ship failure and conflict marks; another Mac's row is ignored.
    boost::asio::awaitable<void> acknowledgeAutoShipAlarm(SessionSummary row);
    boost::asio::awaitable<void> acknowledgeAutoShipAlarm(SessionID id);
    // Marks a chat that waits for input as done and suspends its idle guest.
    boost::asio::awaitable<void> markSessionDone(SessionID id);
    // What this Mac offers its peers: every live chat but scratch chats and chats being moved,
    // and the stored chats of active projects that moved to another Mac; newest update first.
    boost::asio::awaitable<std::vector<wire::SessionSummary>> sessionSummaries();

    // A local chat by identifier; a sidebar row of another Mac by a command to that Mac.
    boost::asio::awaitable<void> setSessionFavorite(SessionID id, bool favorite);
    boost::asio::awaitable<void> setSessionFavorite(SessionSummary row, bool favorite);

    // --- Chat creation ---
    // What a new chat is made with besides its project.
    using CreateSessionOptions = app_store::CreateSessionOptions;
    // Makes a chat of this Mac: its workspace, transcript, record and controller, registered,
    // stored, listed and announced, then its first turn when asked and the prompt is not blank.
    // Raises the error of the step that failed, having removed what it made itself (never a
    // shared trunk) and registered nothing.
    boost::asio::awaitable<SessionID> createSession(Project in, CreateSessionOptions options);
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
    std::optional<Project> project(const ProjectID& id) const;
    // Whether the row's chat supervises workers: an orchestra effort in a Control project.
    bool orchestraActive(const SessionSummary& row) const;
    // The light row of a project of this Mac, else as a connected Mac reports it; none otherwise.
    std::optional<ProjectSummary> projectSummary(const ProjectID& id) const;

    // --- What the application shell asks of the store -------------------------------------
    // begin: shell operations (public)
    // Presentation state of the composer sheet and the quick to-do capture; each flag is written
    // only when it changes.
    void presentNewChatComposer(bool background, bool ephemeral);
    void presentQuickTodo();
    // A chat of the built-in scratch project in a scratch repository of its own, not opened in
    // the main window; on failure none, with "New scratch chat failed: " and the error.
    boost::asio::awaitable<std::optional<SessionID>> startEphemeralChat(std::string message,
                                                                        std::optional<std::string> model,
                                                                        std::optional<std::string> effort,
                                                                        std::optional<bool> autoApprove);
    // Rows of the scratch project, most recently updated first (stable).
    std::vector<SessionSummary> ephemeralSummaries() const;
    bool isEphemeralSaved(const SessionID& id) const;
    void setEphemeralPersistence(const SessionID& id, bool saved);
    // Closing a scratch window deletes its chat unless the chat was saved.
    boost::asio::awaitable<void> handleEphemeralWindowClosed(SessionID id);
    // The chat, its scratch repository and its transcript folder; never fails.
    boost::asio::awaitable<void> deleteEphemeralSession(SessionID id);
    // A chat in a project another Mac owns, asked of that Mac over its live link; without one
    // `lastError` names the Mac.
    boost::asio::awaitable<void> startRemoteChat(ProjectSummary in, std::string message,
                                                 std::optional<std::string> model,
                                                 std::optional<std::string> effort, bool autoApprove);
    // Whether the project could be placed on another host of the mesh now.
    bool meshDispatchPossible(const Project& project) const;
    // The host and chat the mesh placed the new chat on, or none.
    boost::asio::awaitable<std::optional<std::pair<std::string, SessionID>>>
    dispatchChatToMesh(Project project, std::string message, std::optional<std::string> model,
                       std::optional<std::string> effort, bool autoApprove);
    // The sidebar's projects: this Mac's, then other Macs', sorted.
    std::vector<ProjectSummary> sidebarProjects() const;
    // The catalog this Mac advertises to peers.
    void setSyncModelCatalog(WireModelCatalog catalog);
    void startAutoArchivePolling();
    // One pass each of the timer's two sweeps: finished chats idle longer than
    // `autoArchiveIdleInterval` are archived (idle favourites only give up their locks), and
    // chats archived longer than `archivedWorktreeCleanupInterval` have their worktree folder
    // reclaimed, their work committed on their branch. No interval, no pass.
    boost::asio::awaitable<void> sweepAutoArchive();
    boost::asio::awaitable<void> sweepArchivedWorktrees();
    // The mesh after the machine woke from sleep, and during the periodic tick while Smart
    // Sleep keeps it up.
    boost::asio::awaitable<void> reconcileMeshAfterWake();
    boost::asio::awaitable<void> reconcileMeshDuringDarkWake();
    // end: shell operations (public)

    // --- Opening chats, the open chat's summaries and the activity feed -----------------------
    // begin: opening chats (public)
    // begin: intelligence workers and agent sign-in for peers (public)
    // The sync host's word on the devices that run model jobs for this computer, handed to
    // `meshIntelligence` as it comes: a link that offers work, that link's end, and a result a
    // device sent back. `send` delivers a job over that link, from any thread, at any later time.
    // Main thread; none raises.
    boost::asio::awaitable<void>
    intelligenceWorkerConnected(std::string deviceID, std::string connectionID,
                                IntelligenceWorkerProfile profile,
                                std::function<boost::asio::awaitable<void>(WireIntelligenceRequest)> send);
    boost::asio::awaitable<void> intelligenceWorkerDisconnected(std::string deviceID,
                                                                std::string connectionID);
    boost::asio::awaitable<void> receiveIntelligenceResult(WireIntelligenceResult result, std::string from);
    // end: intelligence workers and agent sign-in for peers (public)
    // begin: pairing, membership and host description (public)
    // How this computer describes itself to the devices that connect to it. `capabilities`
    // announces only what this build serves.
    HostInfo hostInfo() const;
    WireCapabilities capabilities() const;
    std::optional<ReleaseChannel> releaseChannel() const;
    // Every paired device, online when connected in either direction.
    boost::asio::awaitable<std::vector<PeerSummary>> peerSummaries();
    SyncedSettings syncedSettings() const;
    // Stores the setting, forces the relay on for cloud approvals and tells every device.
    boost::asio::awaitable<void> updateSyncedSettings(SyncedSettings settings);
    // The builder of `localDeviceFingerprint`: this computer's identity from `keychain` (made
    // and stored when there is none); empty when the keychain cannot keep one.
    static std::function<std::string()> deviceFingerprintBuilder(std::shared_ptr<Keychain> keychain);
    // end: pairing, membership and host description (public)
    // begin: remote reads, Daveva and broadcasts (public)
    // What a paired device reads of this computer. Main thread; none of them raises or changes
    // state: a chat this computer cannot serve (unknown, being moved away, a scratch chat on
    // subscribe, an unreadable transcript, a failed diff) is answered with nothing.
    WireModelCatalog modelCatalog() const;
    // The chat's pending approvals and its events after `sinceSeq`, or its last 200 events when
    // the device holds none; the cursor is the last event's number, else the chat's `lastSeq`.
    boost::asio::awaitable<std::optional<struct SessionSnapshot>>
    snapshot(SessionID id, std::optional<std::uint64_t> sinceSeq);
    // The events after `afterSeq` of the live chat, else of the stored chat's transcript, else of
    // another computer's chat mirrored here; the header only when `afterSeq` is 0.
    boost::asio::awaitable<std::optional<struct TranscriptEventsAnswer>>
    transcriptEvents(SessionID id, std::uint64_t afterSeq);
    // The live chat's worktree against its base, untracked files included, the patch cut to
    // `WireSessionDiff::maxPatchCharacters`.
    boost::asio::awaitable<std::optional<struct WireSessionDiff>> sessionDiff(SessionID id);
    // Daveva replication and the file locks this computer arbitrates for other computers.
    // Main thread; never raise. A blob is answered only when its identifier is 64 lowercase
    // hexadecimal digits and the stored bytes hash to it; a damaged one is quarantined.
    boost::asio::awaitable<std::vector<DavevaHead>> davevaHeads(std::optional<std::string> projectUUID);
    boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>>
    davevaManifestBlob(std::string id, std::string projectUUID);
    boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>> davevaShardBlob(std::string id,
                                                                                     std::string projectUUID);
    boost::asio::awaitable<bool> davevaLockWouldBlock(DavevaLockRequest request, std::string from);
    // Returns once the paths are held (`granted`) or the request was dropped (`cancelled`); a
    // request without paths is cancelled at once. Never answers `queued`.
    boost::asio::awaitable<DavevaLockDecisionMsg::Outcome> davevaLockAcquire(DavevaLockRequest request,
                                                                             std::string from);
    // Named paths release those paths; no path list releases everything and forgets the chat
    // once the lock ledger holds the release.
    boost::asio::awaitable<void> davevaLockRelease(DavevaLockRequest request, std::string from);
    // The closing step of a remote change: a fresh dashboard to every connected device.
    boost::asio::awaitable<void> broadcastDashboardRefresh();
    // end: remote reads, Daveva and broadcasts (public)
    // begin: remote commands, chats, to-dos and projects (public)
    // What paired devices ask of this computer's chats, to-dos and projects, once the sync host
    // has checked their scope. Main thread. A failure is a thrown `WireError` the host sends
    // back as it is; each change ends with the broadcast that tells every device about it.
    //
    // A chat in the project; a missing project raises `unknownSession` "no such project", a
    // failed creation only sets `lastError`. The dashboard is refreshed either way.
    boost::asio::awaitable<void> startChat(StartChatRequest request);
    // The same, answered: a request identifier seen within `remoteDispatchMemory` gets the
    // chat it started then; a refusal or failure is carried in the answer. Never raises.
    boost::asio::awaitable<WireChatStarted> startChatAcknowledged(StartChatRequest request,
                                                                  std::string requestID);
    boost::asio::awaitable<void> captureTodo(CaptureTodoRequest request);
    // Starts the to-do's chat in the project and opens it here; an unknown to-do is no error.
    boost::asio::awaitable<void> dispatchTodo(TodoID todo, ProjectID in);
    boost::asio::awaitable<void> remoteSetTodoStatus(TodoID todo, TodoStatus status);
    boost::asio::awaitable<void> remoteDeleteTodo(TodoID todo);
    // The settings of a chat this computer runs, values passed as they came; a chat without a
    // controller here raises `unknownSession` "no such session".
    boost::asio::awaitable<void> renameSession(SessionID id, std::string title);
    boost::asio::awaitable<void> setFavorite(SessionID id, bool favorite);
    boost::asio::awaitable<void> setArchived(SessionID id, bool archived);
    boost::asio::awaitable<void> setSessionModel(SessionID id, std::optional<std::string> model);
    boost::asio::awaitable<void> setSessionEffort(SessionID id, std::optional<std::string> effort);
    boost::asio::awaitable<void> setSessionAuto(SessionID id, bool enabled);
    boost::asio::awaitable<void> setSessionAutoShip(SessionID id, bool enabled);
    boost::asio::awaitable<void> setSessionShipBranch(SessionID id, std::optional<std::string> branch);
    // Both delete the chat as `deleteSession` does, then refresh the dashboard; never raise.
    boost::asio::awaitable<void> deleteSessionRemote(SessionID id);
    boost::asio::awaitable<void> discard(SessionID id);
    // Commits and lands the chat's branch; a failure raises `backpressure` "integrate failed: ",
    // a conflict is no failure and keeps the chat's locks.
    boost::asio::awaitable<void> integrate(SessionID id, IntegrationMode mode);
    // The decision for the approval `approval` names, wherever it is held: the chat of this
    // computer that holds it, else the open chat of another computer; `alreadyResolved` when
    // neither holds it.
    boost::asio::awaitable<void> respondToApproval(ApprovalID approval, Decision decision, std::string by);
    boost::asio::awaitable<void> sendInput(SessionID id, AgentInput input);
    boost::asio::awaitable<void> interrupt(SessionID id);
    boost::asio::awaitable<void> resolveProcessStall(SessionID id, std::string stallID, bool kill);
    boost::asio::awaitable<void> cancelQueuedMessage(SessionID id, std::string messageID);
    // A project from a git URL a device sent: one already tracking the same repository, else a
    // clone into the managed folder. Only network remotes (https, ssh and their scp form) are
    // cloned for a device; a refusal or failure raises `malformed` or `backpressure`.
    boost::asio::awaitable<WireProjectCreated> createProject(WireCreateProjectRequest request);
    // The first active project whose origin normalises to the same remote as `remote`.
    boost::asio::awaitable<std::optional<Project>> projectMatching(std::string remote);
    // end: remote commands, chats, to-dos and projects (public)
    // begin: remote access, relay, tailnet and wake (public)
    // This computer's paired devices as mesh members, with the tombstones; empty while remote
    // access is off.
    boost::asio::awaitable<MeshRosterPush> meshRoster();
    // end: remote access, relay, tailnet and wake (public)
    // begin: peer client wiring, casts and mesh-derived state (public)
    // Main thread. Where each cast stream of each origin resumes: one cursor per tip this computer
    // holds, after its last sequence number. Empty without cast persistence.
    boost::asio::awaitable<std::vector<CastCursor>> castSubscribeCursors();
    // Main thread. Stores a live batch (a list of casts) or a catch-up batch that the host
    // `from` delivered and hands what it newly applied to this computer's clients, the feed and
    // the cast consumers. Never raises; a failed store is logged and drops the batch.
    boost::asio::awaitable<void> ingestPeerCasts(std::variant<std::vector<WireCast>, CastCatchUp> event,
                                                 std::string from);
    // Main thread. Folds a roster that the paired computer `from` pushed into the paired-device
    // store, with the scope this computer grants `from`; ignored while remote access is off and
    // from a sender that is no paired computer.
    boost::asio::awaitable<void> mergeMeshRoster(MeshRosterPush push, std::string from);
    // Main thread. Wake the remote chat start or project creation waiting for this reply; a
    // reply nobody waits for is dropped.
    void handleChatStarted(WireChatStarted message);
    void handleProjectCreated(WireProjectCreated message);
    // Main thread. This computer's reachability as its listeners give it now; nothing when no
    // listener gives an address.
    boost::asio::awaitable<std::optional<PeerAddresses>> currentLocalAddresses();
    // Main thread. Hand the connected peers to the transcript mirrors and to Daveva replication;
    // relay-only peers are never asked for transcripts or chains.
    boost::asio::awaitable<void> reconcileTranscriptSync();
    boost::asio::awaitable<void> reconcileDavevaSync();
    // The label this computer signs the user's answers with: the host name, " \u00B7 " and the
    // first 8 characters of the device fingerprint.
    std::string localResponderID() const;
    // end: peer client wiring, casts and mesh-derived state (public)
    // begin: mesh diagnostics report (public)
    // Main thread. The plain-text report a user saves and sends in for support: this computer's
    // mesh state, the diagnostics events of this run, the debug trail, the relay's room log and
    // the runner pool. Never raises: a part that cannot be read says so in its section, and the
    // text ends in one line feed.
    boost::asio::awaitable<std::string> exportMeshDiagnostics();
    // The same with the cloud chats managed here, the dispatch candidates, the parked and
    // pending dispatches, the mirrors, the transfers in flight, the event totals and the debug
    // trail's previous generation. Messages of chats waiting for a host are counted, never shown.
    boost::asio::awaitable<std::string> exportDetailedSpanfieldDiagnostics();
    // Main thread. The chats this computer runs for other devices (not archived), ordered by
    // title (plain text order; equal titles as the controllers were visited).
    boost::asio::awaitable<std::vector<SpanfieldSessionDiagnostic>> spanfieldSessionDiagnostics();
    // Main thread. The session transfers in flight as the metadata store lists them; none when
    // it cannot list them.
    boost::asio::awaitable<std::vector<SessionTransferLock>> activeTransferDiagnostics();
    // end: mesh diagnostics report (public)
    // begin: cast catch-up (public)
    // Main thread. Where this computer stands on each origin's casts of each channel, as its
    // metadata store holds them now; empty without cast persistence or when they cannot be read.
    boost::asio::awaitable<std::vector<CastTip>> castTips();
    // Main thread. What a peer standing at `afterSeq` of the origin's channel lacks, in batches
    // of at most 200 casts, the last one complete; a peer at or past the tip gets one empty
    // batch. A state channel, or a stream compacted past the peer's position, is sent whole and
    // resets what the peer holds. Empty when nothing is held of them or the read fails.
    boost::asio::awaitable<std::vector<CastCatchUp>> castCatchUp(std::string origin, std::string channel,
                                                                 std::uint64_t afterSeq);
    // end: cast catch-up (public)
    // begin: composer typing (public)
    // Main thread. A connected device's report of its composer: this computer publishes the
    // draft on its behalf, named as its pairing names it, or ends its typing.
    boost::asio::awaitable<void> receiveComposerTyping(WireComposerTyping typing, std::string from);
    // end: composer typing (public)
    // begin: cloud runners (public)
    // The client of the runner pool for the control plane the settings and the stored pool
    // credential name now; the same client until that base changes.
    std::shared_ptr<RunnerPoolClient> runnerPoolClient();
    // Provisions a cloud runner (or adopts one that stands ready and unpaired), waits until it is
    // ready and pairs it into the mesh; concurrent callers share one run and its answer. Every
    // failure ends in `runnerProvisionPhase` `failed` with its sentence and false.
    boost::asio::awaitable<bool> provisionAndJoinRunner();
    // Cloud runners that publish presence and are linked now, this computer left out.
    std::int64_t liveCloudRunnerCount() const;
    // The shared pool credential for a device that links to this host; none when none is stored.
    boost::asio::awaitable<std::optional<WireRunnerPoolCredential>> runnerPoolCredential();
    // Revokes one paired device everywhere: tombstoned, unlinked, its mirrored transcripts and
    // casts deleted, the roster gossiped. Each step runs whether or not the ones before did.
    boost::asio::awaitable<void> revokeDevice(std::string deviceID);
    // Offers every parked chat to the mesh again, oldest first, one at a time; a chat whose
    // project is gone is dropped. Never raises; a retry already running makes this do nothing.
    boost::asio::awaitable<void> retryQueuedMeshDispatches();
    // Whether the host is a cloud runner by its published presence; never this computer.
    bool isCloudRunnerHost(const std::string& hostID) const;
    // A chat started on or moved to a cloud runner, kept listed under its project of origin.
    void recordSpanfieldDispatch(SessionID sessionID, std::string hostID, ProjectID originProjectID);
    // Confirms the mirrors the linked runners report and ages out the rest.
    void refreshSpanfieldMirrors();
    // The peer list changed: marks cloud runners that went away and arms the delayed prune.
    void trackCloudRunnerDisconnects(const std::vector<PeerPresence>& peers);
    // This computer's host identifier: `syncHostID` while remote access runs, else the one its
    // device identity gives; empty when there is no identity to read.
    std::string localMeshHostID() const;
    // Durations of the runner upkeep, shortened by tests.
    struct CloudRunnerTiming {
        Duration readyPollPause = std::chrono::seconds(3);
        int readyPolls = 40;
        Duration pairingCodePause = std::chrono::seconds(2);
        int pairingCodeAttempts = 10;
        Duration pruneDelay = std::chrono::seconds(315);
        Duration disconnectGrace = std::chrono::seconds(300);
    };
    void setCloudRunnerTiming(CloudRunnerTiming timing);
    // end: cloud runners (public)
    // begin: session transfers (public)
    // Main thread. A chat another computer moves here, message by message, each with the
    // device of the connection it came on; each answers the replies to send back on the same
    // connection (a cancel answers nothing). A transfer belongs to the device that offered it.
    boost::asio::awaitable<std::vector<HostMsg>> receiveTransferOffer(TransferOffer offer, std::string from);
    boost::asio::awaitable<std::vector<HostMsg>> receiveTransferChunk(TransferChunk chunk, std::string from);
    boost::asio::awaitable<std::vector<HostMsg>> receiveTransferCommit(std::string transferID,
                                                                       std::string from);
    boost::asio::awaitable<void> receiveTransferCancel(std::string transferID, std::string from);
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
    // Main thread. Rows of the local chats that may move now, newest first.
    boost::asio::awaitable<std::vector<SessionSummary>> transferableSessions();
    // Main thread. Moves the chats one after another; (moved, failed), failures in `lastError`.
    boost::asio::awaitable<std::pair<int, int>>
    moveSessionsToPeer(std::vector<SessionID> sessions, std::string destination, std::string label);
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
    // end: session transfers (public)
    // begin: remote-session location (public)
    // The Mac that holds a chat this store lists nowhere (no controller, no row): the first
    // connected peer that lists it and has not seen it leave, else the first that lists it at
    // all; nothing when no connected peer lists it.
    std::optional<std::pair<std::string, wire::SessionSummary>>
    remoteSessionLocation(const SessionID& id) const;
    // end: remote-session location (public)
    // The last step of start-up: the snapshot producer, then remote access as the settings allow.
    boost::asio::awaitable<void> resumeRemoteAccess();
    // The snapshot producer, unless it runs.
    void startDavevaProducer();
    // What the settings pane and the Daveva viewer show of Daveva here; a layer that never
    // runs where the application wired no service.
    std::shared_ptr<DavevaDataLayer> davevaDataLayer();
    // end: opening chats (public)
    // begin: event ingestion (public)
    // Main thread. Of several requests less than 3 s apart only the last leads to a rebalancing
    // sweep of the mesh's dispatched chats, 3 s after it.
    void scheduleSpanfieldRebalanceSweep();
    // end: event ingestion (public)
    // begin: session detail column (public)
    // Main thread. This computer's composer text for a chat, and its end, for the user's other
    // devices: at most one publication every quarter second with the newest text, ended by an
    // empty text, by this call or after 5 s without a change.
    void composerDraftChanged(const SessionID& id, const std::string& text);
    void composerDraftEnded(const SessionID& id);
    // end: session detail column (public)

    // begin: session lists and project lifecycle (public)
    // The chat lists the views read, recomputed on every call from `summaries` and the rows the
    // connected Macs report; none of them changes the store. Sidebar order: favourites first,
    // then the later activity (the last user message, else the creation) first. Every sort is
    // stable, so rows that compare equal keep the order they were gathered in.
    //
    // A local project's open top-level chats, in sidebar order.
    std::vector<SessionSummary> summaries(const ProjectID& project) const;
    // A sidebar project's open top-level chats, in sidebar order: for a project of this Mac its
    // own chats and those other Macs run for it; for another Mac's project what that Mac reports
    // (nothing while it is not connected).
    std::vector<SessionSummary> summaries(const ProjectSummary& project) const;
    // The same projects' archived top-level chats, newest update first.
    std::vector<SessionSummary> archivedSummaries(const ProjectID& project) const;
    std::vector<SessionSummary> archivedSummaries(const ProjectSummary& project) const;
    // One project's two lists, as `summaries` and `archivedSummaries` of its summary give them.
    struct ProjectChatLists {
        std::vector<SessionSummary> open;
        std::vector<SessionSummary> archived;
    };
    // The lists of every project given, in the order given, from one pass over the rows: what
    // the sidebar builds its groups from.
    std::vector<ProjectChatLists> chatLists(const std::vector<ProjectSummary>& projects) const;
    // Open top-level chats of this Mac, then the other Macs' chats this Mac does not hold, newest
    // update first, at most `limit`.
    std::vector<SessionSummary> recentSummaries(std::size_t limit) const;
    // How many of those were updated less than `withinSeconds` before `now`.
    std::int64_t recentCount(double withinSeconds, Date now) const;
    // The chats a chat spawned, directly or below it, oldest creation first.
    std::vector<SessionSummary> subagentSummaries(const SessionID& parent) const;
    // Whether the row's title, keywords and project name hold every word of the query.
    bool sessionMatches(const SessionSummary& row, const SearchQuery& query) const;
    // The same for the first row of that chat, here or on a connected Mac; false when none.
    bool sessionMatches(const SessionID& id, const SearchQuery& query) const;
    // Whether the to-do's text and summary hold every word; an empty query matches.
    static bool todoMatches(const Todo& todo, const SearchQuery& query);
    // Open to-dos that match, newest update first; nothing for an empty query.
    std::vector<Todo> searchTodos(const SearchQuery& query) const;
    // The project of this Mac that stands for another Mac's project: the same identifier, else
    // the same name ignoring case; none when no project of this Mac does.
    std::optional<ProjectID> localProjectID(const ProjectID& peerProject, const std::string& hostID,
                                            const std::string& name) const;
    // A sidebar row: a chat of this Mac is deleted here; another Mac's is closed here when open
    // and its Mac is asked to delete it.
    boost::asio::awaitable<void> deleteSession(SessionSummary row);
    // Saves the trimmed name and reloads the projects; a blank name or unknown project does
    // nothing, a failed save says "Rename failed: " with the error.
    boost::asio::awaitable<void> renameProject(ProjectID id, std::string name);
    // Archiving pauses the project's chats (closing the open one), clears the selection when it
    // is this project and stamps the project; bringing it back restarts nothing.
    boost::asio::awaitable<void> setProjectArchived(ProjectID id, bool archived);
    // Deletes the project's chats with their worktrees, branches and sandboxes, unlinks its
    // to-dos, drops its parked dispatches and its row; a Control project's checkout folder goes
    // too, any other project's folder stays on disk.
    boost::asio::awaitable<void> deleteProject(ProjectID id);
    // end: session lists and project lifecycle (public)

    // begin: control conversion (public)
    // Main thread. Moves the project's own folder, uncommitted work included, into the Control
    // folder with `moveProject`: the project keeps its id, chats and settings. A project already
    // under Control, or the container service being off, is refused with a sentence in
    // `lastError`; every other refusal, the progress, the cancel and the failures are the
    // move's. An unknown project changes nothing. Never raises.
    boost::asio::awaitable<void> convertProjectToControl(ProjectID project);
    // Main thread. Clones the project's committed history into the Control folder and registers
    // the clone as a new project beside the old one, which is never changed. While the clone
    // runs the project has its entries in `moves`, `moveTasks` and `moveLogs`, as for a move,
    // and `cancelMove` stops it up to the end of the clone. None when refused (silently while a
    // move or clone of the project runs), failed or cancelled, with the sentence in `lastError`
    // and no clone left behind. Never raises.
    boost::asio::awaitable<std::optional<Project>> cloneProjectIntoControl(ProjectID project);
    // end: control conversion (public)

    // begin: sidebar row queries (public)
    // Main thread. The project's shared trunk has work waiting to be promoted, and the text of
    // its last failed integration.
    bool skerrowHasPendingIntegration(const ProjectID& project) const;
    std::optional<std::string> skerrowIntegrationFailure(const ProjectID& project) const;
    // Main thread. Squashes the project's trunk into its base branch with the trunk's summary as
    // the message; true only when it was promoted. Every refusal and failure is in `lastError`
    // (nothing to promote only when `manual`, as information); a conflict or failure is kept as
    // the project's integration failure, which stops automatic integration until cleared.
    boost::asio::awaitable<bool> promoteSkerrowTrunk(ProjectID project, bool manual);
    // Main thread. The same for the paths whose latest trunk commit is the chat's; refused while
    // the chat works. Its conflicts and failures are the chat's, not the project's.
    boost::asio::awaitable<bool> promoteSkerrowSession(SessionID session);
    // The two promotions as the window's trunk service; it holds the store weakly.
    std::shared_ptr<SkerrowPromotion> skerrowPromotion();
    // Main thread. The Macs a chat can be moved to, in menu order: none until chats move
    // between Macs.
    std::vector<TransferDestination> transferDestinations(const SessionSummary& row) const;
    // Main thread. Moves the chat to `destination`; with nowhere to move it, nothing happens.
    boost::asio::awaitable<void> transferSession(SessionSummary row, TransferDestination destination);
    // Main thread. The progress of a running move of the project's folder; none when no move
    // runs. Observed.
    std::optional<MoveProgress> moveProgress(const ProjectID& project) const;
    // Main thread. Asks the project's running move to stop: its progress shows "Canceling…" at
    // the same fraction, and its task is cancelled. Nothing happens when no move runs.
    void cancelMove(const ProjectID& project);
    // end: sidebar row queries (public)

    // begin: runner presence and mesh dispatch (public)
    // This computer's presence card as the mesh sees it now; always present.
    boost::asio::awaitable<std::optional<RunnerPresence>> localRunnerPresence();
    // The identities of the active projects, in project order; each project's repository is
    // probed once while it stays listed, a failed probe leaving both identity fields empty.
    boost::asio::awaitable<std::vector<ProjectDescriptor>> projectDescriptors();
    // Whether another computer linked now, that acknowledges dispatches and holds the project,
    // would take a chat of it. Reads memory only.
    bool meshDispatchAvailable(const Project& project) const;
    // One placement pass over the mesh's hosts, best first; the host and chat it landed on, or
    // none. `reveal` opens the chat once started.
    boost::asio::awaitable<std::optional<std::pair<std::string, SessionID>>>
    attemptMeshDispatch(Project project, ProjectDescriptor descriptor, std::string message,
                        std::optional<std::string> model, std::optional<std::string> effort,
                        std::optional<bool> autoApprove, bool reveal);
    // Asks the host to clone the project; the project it made, or none on silence or refusal.
    boost::asio::awaitable<std::optional<ProjectID>> sendCreateProject(std::string hostID, std::string gitURL,
                                                                       std::optional<std::string> branch,
                                                                       Duration timeout);
    // Asks the host to start the chat; its answer, or none when it stays silent for `timeout`.
    boost::asio::awaitable<std::optional<WireChatStarted>> sendDispatch(StartChatRequest request,
                                                                        std::string hostID, Duration timeout);
    // The parked chats, oldest first; empty when the metadata store keeps none or cannot read.
    boost::asio::awaitable<std::vector<MeshDispatchRecord>> queuedMeshDispatchRecords();
    // The user drops a parked chat; a failed deletion is ignored.
    boost::asio::awaitable<void> removeQueuedMeshDispatch(std::string id);
    // One pass over the local chats other devices handed here, moving each idle one whose
    // load a linked host beats by the margin. Never raises.
    boost::asio::awaitable<void> sweepSpanfieldRebalance();
    // One rebalancing attempt for the chat. Never raises.
    boost::asio::awaitable<void> rebalanceSpanfieldSession(Session session);
    // end: runner presence and mesh dispatch (public)

    // begin: project moves (public)
    // Main thread. Whether a move or conversion of some project folder runs (has a progress
    // entry). Observed through `moves`.
    bool moving() const;
    // Main thread. Moves the project's folder, with its chats' worktrees, into the folder
    // `toParent` under the same name, and brings every stored path and the chats along; returns
    // once the move has ended or was refused. Refusals (a Control project, an existing
    // destination, a destination inside the project, another project there) and failures set
    // `lastError` and leave the project where it was, whole; a second request while a move or
    // clone of the project runs is ignored. While it runs the project has its entries in
    // `moves`, `moveTasks` and `moveLogs`; `cancelMove` stops it up to the end of the copy.
    // Never raises.
    boost::asio::awaitable<void> moveProject(ProjectID project, std::string toParent);
    // end: project moves (public)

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
                                                             std::vector<AgentEvent> events,
                                                             std::shared_ptr<TranscriptWriter> writer);
    // A chat's controller with the store's services and the handlers bound to this chat.
    std::shared_ptr<SessionController> makeController(const Session& session, const Project& project,
                                                      std::shared_ptr<TranscriptWriter> transcript,
                                                      std::optional<Worktree> worktree,
                                                      std::vector<AgentEvent> history);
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
    // The one way a local chat's record changes from the store: the controller makes the change,
    // then the open chat's record (while that chat is still open), its row and the peers get the
    // controller's snapshot. A chat without a controller is left alone.
    boost::asio::awaitable<void> mutateSession(SessionID id, SessionChange change);
    // Names a chat from its first message, once per chat and run; returns at once.
    void maybeNameSession(const SessionID& id, std::string firstMessage);
    // Writes the attachments into `worktree` (off the main thread) and appends their references
    // to the text; without attachments or a working tree the text goes unchanged.
    boost::asio::awaitable<AugmentedMessage>
    augmentWithAttachments(std::string text, std::vector<PendingAttachment> attachments,
                           std::optional<std::string> worktree);
    // Containers that could not be removed, for the banner and the next attempt.
    void reportSandboxCleanupFailures(std::vector<std::string> containerNames);
    // Removes the shared control container once no live chat of a controlled project needs it.
    boost::asio::awaitable<void> reapSharedControlContainerIfUnused();

    // --- Project sandboxes ---
    // Removes the containers of every stored chat of the project, one after another, and
    // reports those that could not be removed.
    boost::asio::awaitable<void> cleanupProjectContainers(ProjectID project, bool waitForActive);

    // --- Session access, direct control and the open chat's operations ---
    // What follows a change of `openSessionID`: the open chat's own.
    void openSessionIDChanged(const std::optional<SessionID>& before) override;
    // The open chat as it was when an in-place change of `openSessionID` began.
    // begin: settings with side effects
    friend struct AppStoreSettingsTestAccess;
    // What a changed `lastError`, `summarizeToolCalls` or `toolSummaryScope` sets off, for a
    // plain write and an in-place change alike: the banner's marks go; the open chat's tool
    // groups are recomputed, after the caches were emptied for a new scope.
    void settingChanged(Property p) override;
    // Their values when an in-place change began, to tell whether it changed them.
    // end: settings with side effects

    // --- Archive, rename, completion marks and per-chat settings ---
    // Suspends the chat's guest when its turn ended done and it waits for input.
    boost::asio::awaitable<void> suspendVMIfCompleted(SessionID id);
    // Re-creates the worktree folder of a chat from its recorded path, branch and base commit
    // when the folder is gone; a failure is shown in `lastError`.
    boost::asio::awaitable<void> restoreReclaimedWorktree(SessionID id);
    // Bases the direct children of a chat that is being removed on what it was based on, and
    // notes that in each child's transcript. Called while the chat's controller is still here.
    boost::asio::awaitable<void> cascadeChildren(SessionID parent);
    // Sends paired devices the whole list in a task of its own, while a sync host listens.
    void broadcastSessionListChanged();

    // --- Chat rows, naming, keywords and attachments ---
    // `createSession` for a user's request: a failure becomes `failurePrefix` and the error's
    // description in `lastError`, and nothing is answered.
    boost::asio::awaitable<std::optional<SessionID>>
    createSessionReporting(Project in, CreateSessionOptions options, std::string_view failurePrefix);
    friend struct AppStoreChatRowBodies;
    // The record of a live, unarchived local chat on `whoseBranchIs`, the first found.
    boost::asio::awaitable<std::optional<Session>> liveSession(std::string whoseBranchIs);
    // Input a paired device sent with attachments: the files written into the chat's working
    // tree and the input turned into one text that references them, with the message to show.
    boost::asio::awaitable<std::pair<AgentInput, std::optional<QueuedMessage>>>
    materializeRemoteAttachments(AgentInput input, SessionID forSession);

    // --- Event ingestion and the end of a turn ---
    // begin: activity feed and approval responses
    // Publishes one cast of this computer under its origin (`syncHostID`, else the host
    // identifier of this computer's identity, else an identifier of this store's own) and
    // merges it into `activityFeed` and the drafts shown as typing. A database that keeps
    // casts (`CastPersisting`) stores and numbers it after the ones it holds, and it is
    // broadcast; a payload over its channel's cap, a state cast without a key and a failed
    // write are logged and left out. Without one, the cast gets the next number of this run
    // and stays on this computer.
    boost::asio::awaitable<void> publishCast(std::string channel, std::string typeID,
                                             std::optional<std::string> key,
                                             std::vector<std::uint8_t> payload, bool deleted);
    // The origin of this Mac's casts while it has no host identifier: made once, kept for the
    // life of the store.
    std::string localCastOrigin_;
    // The last sequence number published this run, per origin and channel.
    std::map<std::pair<std::string, std::string>, std::uint64_t> lastPublishedCastSeq_;
    // end: activity feed and approval responses

    // begin: runner presence, pending dispatches and mesh messaging
    friend struct AppStoreRunnerPresenceBodies;
    friend struct AppStoreRunnerPresenceTestAccess;
    friend struct AppStoreMeshDispatchBodies;
    friend struct AppStoreMeshDispatchTestAccess;
    friend struct AppStoreRebalanceBodies;
    friend struct AppStoreRebalanceTestAccess;
    // Folds the presence cards among the casts into `runnerPresenceByHost`; when any was taken,
    // parked chats are retried, mirrors refreshed and a rebalancing sweep scheduled.
    void updateRunnerPresence(const std::vector<WireCast>& casts);
    // end: runner presence, pending dispatches and mesh messaging

    // begin: turn disposition and completion actions
    friend struct AppStoreDispositionTestAccess;
    friend struct AppStoreTurnEndBodies;
    // Classifies a finished run of a local chat in a task of its own (kept in `classifyTask`)
    // and acts on the answer; returns at once.
    void classifyDisposition(SessionID id, std::shared_ptr<SessionController> controller,
                             RunFinished::Outcome outcome);
    // Removes the chat's own container once its turn is done, when its project runs chats in
    // containers; a container that stays is reported in `lastError`.
    boost::asio::awaitable<void> releaseSandboxIfCompleted(SessionID id);
    // Queues the chat's branch for a squash into its ship destination, when the chat ships on
    // its own, is not archived, belongs to a Control project and has work its target lacks.
    boost::asio::awaitable<void> shipIfCompleted(SessionID id);
    // end: turn disposition and completion actions

    // begin: the trunk road
    // One event of a chat's batch: a trunk chat's file change lands on the trunk with a note in
    // the chat and keeps the path warm; its run end folds the turn into the trunk summary and
    // gives back the chat's locks. Anything else, and any chat outside the trunk, is ignored.
    boost::asio::awaitable<void>
    handleSkerrowEvent(SessionID id, std::shared_ptr<SessionController> controller, AgentEvent event);
    // Schedules the project's automatic integration when it is available and no failure is kept,
    // unless one is scheduled already; otherwise cancels any that is.
    void reconsiderSkerrowAutoIntegration(const ProjectID& project);
    boost::asio::awaitable<void> fireSkerrowAutoIntegration(ProjectID project);
    // The project is known, its trunk active, no move runs, its trunk pending and no chat works.
    bool skerrowIntegrationAvailable(const ProjectID& project) const;
    void startSkerrowKeepWarmIfNeeded();
    void clearSkerrowKeepWarmTask();
    // Folds a finished turn's digest into the trunk summary in a task of its own, after the
    // project's previous fold; returns at once.
    void foldSkerrowSummary(const ProjectID& project, std::string trunkPath, std::string digest);
    friend struct AppStoreTrunkBodies;
    // end: the trunk road

    // begin: trunk texts, command reports, moves, mirrors and the room log
public:
    // The path a trunk event reported, relative to the trunk `root` and in the lock paths'
    // normal form (`ConflictDetector::normalize`). A relative path is only normalised; an
    // absolute one must lie below the root as given or with its links resolved (the path itself
    // is never resolved). Nothing for an empty root, a path outside it, or the root itself.
    static std::optional<std::string> trunkRelativePath(std::string_view path, std::string_view root);
    // The plain-text digest of one landed turn ("Chat: ", "Goal: " and "Files changed: " lines,
    // each only when it has something to say); empty when none has.
    static std::string skerrowTurnDigest(std::string_view title, const std::vector<AgentEvent>& events,
                                         const std::vector<std::string>& files);
    // The commit message of a trunk promotion: the running summary's lines on one line after
    // "skerrow: ", or "skerrow: promote trunk to <base>" when the summary holds nothing.
    static std::string skerrowPromoteMessage(std::string_view summary, std::string_view base);

    // Whether a reported command ran git or gh: the last path component of its program (the
    // first of `argv`, else the first word of `commandLine`) is exactly "git" or "gh".
    static bool isVCSCommand(const MCPReportRecords::CommandReportCall& call);
    // The one-line preview kept with a recorded command (`CommandInterceptorEvent::preview`).
    static std::string outputPreview(std::string_view standardOutput, std::string_view standardError,
                                     std::size_t max);

    // The sentence shown when moving a chat to the Mac labelled `label` failed with `error`.
    static std::string transferErrorMessage(const std::exception_ptr& error, std::string_view label);

    // Whether a fresh map of mirrors differs from the current one in what the store keeps of
    // them: the chats, their host and origin project, and the summary's status, title, archived
    // and favourite marks, diff size and pending approvals. A newer `updatedAt` or sequence
    // number alone is no change, so the mirror store is not rewritten for it.
    static bool mirrorProjectionChanged(const std::map<SessionID, SpanfieldSessionMirror>& current,
                                        const std::map<SessionID, SpanfieldSessionMirror>& fresh);
    // Main thread. The parked dispatch `recordID` started as the chat `landedSession` (on the
    // host `landedHost`): it leaves `pendingSpanfieldDispatches` (observers are told even when it
    // was not listed) and, when it was the open placeholder, the started chat opens in its place.
    void resolvePendingSpanfield(const std::string& recordID, const std::string& landedHost,
                                 const SessionID& landedSession);
    // The URL another host can clone the project from: its origin remote's, with any user name
    // and password of an http(s) URL left out, since it leaves this Mac. Nothing when the
    // repository has no origin or git cannot tell.
    boost::asio::awaitable<std::optional<std::string>> projectCloneURL(Project project);

    // The relay's room log as text, one "[<ISO 8601 time>] <event>" line per event; a body that
    // is no room log is shown as its UTF-8 text.
    using RoomLog = app_store::RoomLog;
    static std::string formatRoomLog(std::string_view body);

private:
    // `observeCommand` once it has hopped to the main thread.
    boost::asio::awaitable<void> observeCommandOnMain(SessionID sessionID,
                                                      MCPReportRecords::CommandReportCall call);
    // Lands the chat's untracked shell edits on the trunk at `trunkPath` (paths it holds locks
    // on stay for the normal landing) and tells the chat what landed.
    boost::asio::awaitable<void> captureCommandResidue(SessionID sessionID,
                                                       std::shared_ptr<SessionController> controller,
                                                       Session session, std::string trunkPath);
    // The git, gh and agent-shell observers once they have hopped to the main thread.
    boost::asio::awaitable<void> observeGitOpOnMain(SessionID sessionID, std::vector<std::string> argv,
                                                    std::int64_t exitCode);
    boost::asio::awaitable<void> observeGhOpOnMain(SessionID sessionID, std::vector<std::string> argv,
                                                   std::int64_t exitCode);
    boost::asio::awaitable<void> observeShellEventOnMain(SessionID sessionID,
                                                         MCPReportRecords::ShellReportCall call);
    // A local chat of a project in the managed-repository folder, as its controller has it now;
    // nothing for any other chat.
    struct ManagedChat {
        std::shared_ptr<SessionController> controller;
        Session session;
    };
    boost::asio::awaitable<std::optional<ManagedChat>> managedChat(const SessionID& sessionID);
    // Newest first, trimmed to `maxInterceptorEvents`.
    void appendInterceptorEvent(GitInterceptorEvent event);
    // After the chat's agent merged: when nothing of its branch is left to land on its ship
    // target, it is shipped (and an auto-ship chat is told so, once until it edits again).
    boost::asio::awaitable<void> markShippedIfLanded(SessionID sessionID);
    // end: trunk texts, command reports, moves, mirrors and the room log

    // begin: file-lock arbitration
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
    // end: file-lock arbitration

    // begin: host-command queue
public:
    // The store's register of the host commands chats run now (one per chat) and its queue of
    // chats waiting for a turn, for chats of one project that share a working directory (the
    // trunk or the project's own folder). A chat in a worktree of its own never takes part. Each
    // may be awaited from any executor and hops to the main thread itself; none raises. An
    // unknown chat and a blank command are cleared and change nothing. Nothing is persisted.
    //
    // `beginHostCommand` is cleared as soon as no similar command of another chat of the
    // project runs, whoever waits; with `override` it registers the command whatever runs.
    boost::asio::awaitable<HostCommandClearance> beginHostCommand(SessionID sessionID, std::string command,
                                                                  bool override) override;
    boost::asio::awaitable<void> endHostCommand(SessionID sessionID) override;
    // Keeps the chat's first entry, with its command and date, when it already waits.
    boost::asio::awaitable<void> enqueueHostCommandWait(SessionID sessionID, std::string command) override;
    // Queues a chat that never enqueued before judging it; held back by a similar running
    // command (the conflict names it) or by a similar command queued ahead of it (a conflict
    // naming nothing).
    boost::asio::awaitable<HostCommandClearance> claimQueuedHostCommand(SessionID sessionID,
                                                                        std::string command) override;
    boost::asio::awaitable<void> dequeueHostCommandWait(SessionID sessionID) override;

private:
    friend struct AppStoreHostCommandBodies;
    // On the main thread: the operations once they have hopped there.
    boost::asio::awaitable<HostCommandClearance> beginHostCommandOnMain(SessionID sessionID,
                                                                        std::string command, bool override);
    HostCommandClearance claimQueuedHostCommandOnMain(const SessionID& sessionID, std::string_view command);
    void endHostCommandOnMain(const SessionID& sessionID);
    void enqueueHostCommandWaitOnMain(const SessionID& sessionID, std::string_view command);
    void dequeueHostCommandWaitOnMain(const SessionID& sessionID);
    // Whether the chat works in a git worktree of its own: its record names a worktree that is
    // neither its project's folder nor the project's trunk. False without a controller, a
    // worktree path or a project.
    boost::asio::awaitable<bool> hostCommandSessionHasOwnWorktree(SessionID sessionID);
    // Running commands and waiters of chats that are no longer live (archived or unlisted) go.
    void pruneHostCommands();
    // The chat's command registered as running, replacing its earlier one.
    void registerRunningHostCommand(const SessionSummary& summary, std::string command);
    // end: host-command queue

    // begin: shipping
    friend struct AppStoreShippingTestAccess;
    friend struct AppStoreShippingBodies;
    friend struct AppStoreShipStatusBodies;

public:
    // At start-up, once the chats are loaded: every chat whose finished turn would be shipped
    // is queued again, since the queue of the last run kept nothing.
    boost::asio::awaitable<void> requeueCompletedShips();
    // Before anything is shipped: every integration the last run was cut off in is undone and
    // its set-aside work put back, from the journals in `journals`; work that could not be put
    // back is named in `lastError`. An empty path has nothing to settle.
    boost::asio::awaitable<void> settleInterruptedShips(std::filesystem::path journals);

private:
    // Makes the merge queue ship through this store, hands the lock manager its callbacks and
    // starts the one task that takes the queue's updates; running it again replaces the
    // integrator and callbacks but keeps that one task.
    boost::asio::awaitable<void> activateMergeQueue();
    // The merge queue's integrator: commits the chat's pending work and integrates its branch
    // into its ship target. Every outcome, failures included, is a status; never raises.
    boost::asio::awaitable<ShipStatus> performShip(ShipRequest request);
    // One update of the merge queue: the status recorded, notes, banner and flags, the feed
    // event, and after a merge the chat's locks given back.
    boost::asio::awaitable<void> handleShipUpdate(ShipUpdate update);
    // Records (or, with none, clears) a chat's ship status and when it was shipped.
    void setShipStatus(const SessionID& id, std::optional<ShipStatus> status);
    // The branch a chat ships to, for notes: "the default branch" when it cannot be told.
    boost::asio::awaitable<std::string> shipTargetLabel(SessionID id);
    // The chat a ship banner names: “title”, with " on branch " and its branch when it has one.
    boost::asio::awaitable<std::string> shipErrorLabel(SessionID id);
    // Clears the failed-ship mark of the open chat once the user sees it.
    boost::asio::awaitable<void> clearAutoShipFailedSeen(SessionID id);

    // Two lines of one project may target branches checked out in one folder (the root), so
    // integrations of one project take turns, oldest first.
    // Main thread. Returns holding the project's gate; a cancelled wait leaves the line.
    boost::asio::awaitable<void> acquireShipGate(ProjectID project);
    void releaseShipGate(const ProjectID& project);
    std::map<ProjectID, FifoGate> shipGates_;
    // end: shipping

    // begin: naming, snapshot inputs and opening chats
    friend struct AppStoreNamingTestAccess;
    friend struct AppStoreNamingBodies;
    // Offers a chat a second title once, after a later turn, when its first was a guess (the
    // heuristic one, or one from a message that said too little); returns at once. A title that
    // changed meanwhile is kept.
    void maybeRenameSession(const SessionID& id, std::shared_ptr<SessionController> controller);
    // The end both naming tasks share: while the store still runs the chat on `controller` and
    // `stillApplies` holds for its current title, renames it to `title`, keeps that as its
    // automatic title, shows the row (and the open record) and asks for its keywords.
    static boost::asio::awaitable<void>
    applyAutomaticTitle(std::weak_ptr<AppStore> weak, SessionID id,
                        std::shared_ptr<SessionController> controller, std::string title,
                        std::function<bool(const std::string&)> stillApplies);
    // The live chats of this Mac that snapshots cover: every chat not being moved away, not
    // stopped for good, not archived, with a worktree, a branch and an active project.
    boost::asio::awaitable<std::vector<DavevaService::SessionInput>> davevaSessionInputs();
    // Follows the open chat of another Mac, run by the task `self`: seeds the transcript from
    // the mirror when the owner's revert epoch allows, then, once the tasks `before` have ended,
    // applies the peer client's updates until the task is cancelled, the chat is no longer the
    // open one, its Mac drops or the stream ends. Without a peer client the chat keeps the
    // record it was opened with and what the mirror held.
    boost::asio::awaitable<void> streamRemoteSession(SessionID id, std::string host, TaskHandle self,
                                                     std::vector<TaskHandle> before);
    // end: naming, snapshot inputs and opening chats

    // begin: remote-session streaming
    friend struct AppStoreRemoteSessionBodies;
    // The task that follows the open chat `id` of `host`. It subscribes only after every close
    // and every stream task started before it has ended, so that no late call of theirs ends
    // the new subscription.
    TaskHandle startRemoteStream(const SessionID& id, const std::string& host);
    // After the open chat of another Mac was left: its stream task (when there was one) is
    // cancelled, and one task awaits its end and the earlier closes, then closes the
    // subscription on the peer client.
    void closeLeftRemoteSession();
    // The closes of left remote chats, the last one started; each awaits the one before it.
    std::optional<TaskHandle> remoteCloseTask_;
    // The `seq` of every event of the open remote chat's transcript, valid for one transcript
    // version, so that merging a batch costs what the batch holds, not what the chat holds.
    struct RemoteShownSeqs;
    std::shared_ptr<RemoteShownSeqs> remoteShownSeqs_;
    // end: remote-session streaming

    // begin: event ingestion
    friend struct AppStoreIngestionTestAccess;
    friend struct AppStoreIngestionBodies;
    // What one event of a local chat means to the store by itself, before its batch is folded.
    boost::asio::awaitable<void> foldEvent(const SessionID& id,
                                           const std::shared_ptr<SessionController>& controller,
                                           const AgentEvent& event);
    // end: event ingestion

    // begin: session lists and project lifecycle
    friend struct AppStoreListsTestAccess;
    friend struct AppStoreListsBodies;
    // The rows each project's lists are made of, unsorted and unfiltered, for each project given
    // in its order. A chat held here and reported by another Mac is in its pool twice.
    std::vector<std::vector<SessionSummary>> sessionPools(const std::vector<ProjectSummary>& projects) const;
    std::vector<SessionSummary> sessionPool(const ProjectSummary& project) const;
    // Unarchived chats of connected Macs that this Mac holds no open row of; of two Macs that
    // report the same chat, the first.
    std::vector<SessionSummary> remoteSummaries() const;
    // Chats of a project of this Mac that run on cloud runners. Until this Mac dispatches to
    // runners there are none.
    std::vector<SessionSummary> foldedCloudSessions(const ProjectID& originProjectID) const;
    // Pauses each chat: its locks released, its controller and pipeline dropped, its shipping
    // bookkeeping forgotten and its container removed; rows, worktrees and transcripts stay.
    boost::asio::awaitable<void> stopSessions(std::vector<Session> sessions);
    void forgetShipState(const SessionID& id);
    // Brings `queuedMeshDispatchCount` in line with the parked dispatches; 0 when unreadable.
    boost::asio::awaitable<void> refreshQueuedDispatchCount();
    // end: session lists and project lifecycle

    // begin: control conversion
    friend struct AppStoreControlConversionBodies;
    // The clone job of `cloneProjectIntoControl`, on the main thread; `task` is the job's own,
    // whose cancel it looks at after the iCloud preparation and after the clone.
    boost::asio::awaitable<std::optional<Project>>
    runCloneIntoControl(ProjectID id, Project project, std::shared_ptr<MoveLog> log, TaskHandle task);
    // end: control conversion

    // The auto-archive timer keeps the store's clock across its pauses.
    friend struct AppStoreAutoArchiveBodies;

    // begin: sidebar row queries
    friend struct AppStoreSidebarRowsTestAccess;
    // end: sidebar row queries

    // begin: sidebar dispatches
    friend struct AppStoreSidebarDispatchTestAccess;
    // end: sidebar dispatches

    // begin: project moves
    friend struct AppStoreProjectMovesTestAccess;
    friend struct AppStoreProjectMovesBodies;
    // Main thread. Records a phase of the project's running move: the fraction as given (not
    // clamped, free to go down) and the phase, or "Canceling…" in place of the phase once a
    // cancel was asked for. A report for a project that has no entry (a move that has ended)
    // changes nothing.
    void reportMove(const ProjectID& project, double fraction, std::string phase);
    // Main thread. Keeps the progress bar moving while the project's folder is copied to
    // `dest`, which reports no progress of its own: every 1.5 seconds on the store's clock the
    // destination is measured off the main thread, and each time it grew the bar closes a fifth
    // of its distance to the band's upper bound (from its fraction, or the lower bound without
    // an entry), never passing it, and `log`, when given, gets a line. The task holds the store
    // weakly and ends when cancelled (a measurement in flight is then discarded), when the
    // store is gone or when the project's entry is.
    TaskHandle startCopyHeartbeat(const ProjectID& project, std::string dest, std::pair<double, double> band,
                                  std::shared_ptr<MoveLog> log);
    // The move job of `moveProject`, on the main thread: pauses the chats, copies the folder,
    // re-links its worktrees, rewrites the stored paths and reloads, then removes the old folder;
    // anything failing before the paths are rewritten removes the copy and restores the chats.
    // `task` is the job's own, whose cancel it looks at after the iCloud preparation and after
    // the copy only.
    boost::asio::awaitable<void> runMove(ProjectID id, Project project, std::string oldRoot,
                                         std::string newRoot, std::shared_ptr<MoveLog> log, TaskHandle task);
    // Main thread. Copies each chat's native agent transcript (under "~/.claude/projects", in
    // the folder named after its worktree path as stored or resolved) into the folder named
    // after the worktree's path under `newRoot`, never over a file already there. The old files
    // stay; failures are ignored.
    void migrateNativeTranscripts(const std::vector<Session>& sessions, const std::string& oldRoot,
                                  const std::string& newRoot);
    // end: project moves

    ProjectCloner::Credentials gitCredentials_;
    // The parts of the control snapshot kept between polls; made by the first poll.
    std::shared_ptr<ControlSnapshotKeeper> controlKeeper_;
    std::unique_ptr<Dashboards> dashboards_;
    std::unique_ptr<SignIns> signIns_;
    std::unique_ptr<FileLocks> fileLocks_;
    std::unique_ptr<RemoteAccess> remoteAccess_;
    std::unique_ptr<TodoList> todoList_;
    std::unique_ptr<Orchestrator> orchestrator_;
    std::unique_ptr<MeshMessenger> meshMessenger_;
    std::unique_ptr<Guests> guests_;
    std::unique_ptr<OpenChat> openChat_;
    std::weak_ptr<AppStoreState> weakState() override { return weak_from_this(); }

private:
    // begin: remote access
    friend class AppStoreSyncBridge;
    friend struct AppStoreSyncBridgeAccess;
    friend struct AppStoreSyncBridgeMembershipBodies;
    friend struct AppStoreSyncBridgeReadsBodies;
    friend struct AppStoreSyncBridgeCommandsBodies;
    friend struct AppStoreSyncBridgePeersBodies;
    friend struct AppStoreSyncBridgeIntelligenceBodies;
    friend struct AppStoreSyncBridgeCredentialsBodies;
    friend struct AppStoreSyncBridgeRunnersBodies;
    // The peer client of this start: dials the paired hosts and feeds `meshPeers`.
    boost::asio::awaitable<void> startPeerClient(DeviceIdentity identity,
                                                 std::shared_ptr<PairedDeviceStore> store,
                                                 std::shared_ptr<SyncHost> host);
    // end: remote access

    // begin: cloud runners
    friend struct AppStoreCloudRunnerBodies;
    friend struct AppStoreCloudRunnerTestAccess;
    CloudRunnerTiming cloudRunnerTiming_;
    // Read once: the identity behind it does not change while the store lives, but a reset of
    // it restarts remote access, which sets `syncHostID` first.
    mutable std::optional<std::string> localMeshHostIDCache_;
    void scheduleCloudRunnerTombstonePrune();
    boost::asio::awaitable<void> pruneStaleCloudRunnerPeers();
    boost::asio::awaitable<bool> waitForRunnerReady(std::shared_ptr<RunnerPoolClient> client,
                                                    std::string instance);
    // end: cloud runners
    // begin: intelligence workers and agent sign-in for peers
    friend struct AppStoreMeshIntelligenceBodies;
    // end: intelligence workers and agent sign-in for peers
    // begin: pairing, membership and host description
    friend struct AppStoreHostDescriptionBodies;
    void enforceRelayForCloudApprovals();
    // end: pairing, membership and host description
    // begin: remote reads, Daveva and broadcasts
    friend struct AppStoreRemoteReadsBodies;
    friend struct AppStoreRemoteDavevaBodies;
    friend struct AppStoreDavevaProducerBodies;
    friend struct AppStoreDavevaReplicationBodies;
    friend struct AppStoreCastPublishBodies;
    friend struct AppStoreRemoteReadsTestAccess;
    // How long the Daveva ticker waits after a tick (and after its start) before the next.
    std::chrono::milliseconds davevaTickInterval_{10'000};
    // Set once this store has looked for its identity-derived cast origin, found or not.
    bool castOriginLooked_ = false;
    // end: remote reads, Daveva and broadcasts
    // begin: remote commands, chats, to-dos and projects
    friend struct AppStoreRemoteCommandsBodies;
    friend struct AppStoreRemoteChatsBodies;
    friend struct AppStoreRemoteProjectsBodies;
    friend struct AppStoreRemoteCommandsTestAccess;
    // A chat setting a device changed: `mutateSession`, but a chat without a controller here
    // raises `unknownSession` "no such session" instead of being left alone.
    boost::asio::awaitable<void> mutateSessionForRemote(SessionID id, SessionChange change);
    // On a cloud runner, until the GitHub credentials are active or `timeout` has passed, on the
    // monotonic clock every `gitCredentialPoll`; at once anywhere else.
    boost::asio::awaitable<void> waitForGitCredential(Duration timeout);
    // How long an acknowledged chat start is remembered against a repeat of its request.
    Duration remoteDispatchMemory_ = std::chrono::seconds(600);
    Duration gitCredentialWait_ = std::chrono::seconds(60);
    Duration gitCredentialPoll_ = std::chrono::seconds(2);
    // end: remote commands, chats, to-dos and projects
    // begin: remote access, relay, tailnet and wake
    friend struct AppStoreMeshWakeBodies;
    // end: remote access, relay, tailnet and wake
    // begin: peer client wiring, casts and mesh-derived state
    friend struct AppStorePeerWiringBodies;
    friend struct AppStorePeerCastsBodies;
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
    // How Daveva data may be pulled from a peer: a relay-only link is kept for small transfers.
    enum class DavevaTransportClass { direct, relay };
    DavevaTransportClass davevaTransportClass(const std::string& deviceID) const;
    boost::asio::awaitable<void> handleDavevaHeadPush(DavevaHead head, std::string from);
    // The connected peers transcripts and chains may be pulled from, in list order: those on a
    // direct link, `except` left out.
    static std::vector<std::string>
    directPullCandidates(const std::vector<PeerPresence>& peers,
                         const std::optional<std::string>& except = std::nullopt);
    // Replication of other computers' Daveva streams through `client`'s links, while it runs.
    void activateDavevaReplication(const std::shared_ptr<MeshPeerClient>& client);
    void deactivateDavevaReplication();
    // The store's Daveva service; null where the application wired none.
    std::shared_ptr<DavevaService> davevaServiceIfWired();
    bool davevaReconciling_ = false; // a reconcile with the connected peers is under way
    // Records the link changes between two presence lists in the mesh diagnostics.
    void recordMeshPeerChanges(const std::vector<PeerPresence>& before,
                               const std::vector<PeerPresence>& after);
    // Brings `openSession` up to date when the open chat lives on another computer; runs after
    // every write of `meshPeers`.
    void refreshOpenRemoteSessionStatus() override;
    // end: peer client wiring, casts and mesh-derived state
    // begin: mesh diagnostics report
    friend struct AppStoreMeshDiagnosticsReportBodies;
    friend struct AppStoreMeshDiagnosticsReportTestAccess;
    boost::asio::awaitable<std::string> meshDiagnosticsReport(bool detailed);
    // The detailed form's sections, each ending in a blank line.
    boost::asio::awaitable<std::vector<std::string>> spanfieldDetailSections();
    // end: mesh diagnostics report
    // begin: cast catch-up and composer typing
    friend struct AppStoreCastCatchUpBodies;
    friend struct AppStoreComposerTypingBodies;
    // One line of the mesh diagnostics for a batch of casts a peer delivered; typing is left out.
    void recordCastIngest(const std::vector<WireCast>& casts, const std::string& from, bool catchUp);
    // Shows the drafts other devices publish and takes them away when they end.
    void updateComposerTyping(const std::vector<WireCast>& casts);
    void streamComposerText(const SessionID& id, std::string text, std::string deviceID,
                            std::string deviceName);
    boost::asio::awaitable<void> flushComposerDraft(SessionID id);
    void endComposerTyping(const SessionID& id, const std::string& deviceID);
    void scheduleComposerIdleStop(const SessionID& id, const std::string& deviceID);
    void scheduleComposerRemoteExpiry(const SessionID& id, Date publishedAt);
    // end: cast catch-up and composer typing
    // begin: session transfers
    friend struct AppStoreTransfersInBodies;
    friend struct AppStoreTransfersOutBodies;
    friend struct AppStoreTransferDestinationsBodies;
    friend struct AppStoreSyncBridgeTransfersBodies;
    friend struct AppStoreTransfersTestAccess;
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
    TransferTiming transferTiming_;
    // The peer client's transfer channels; tests put links of their own in place.
    struct TransferLinks {
        std::function<boost::asio::awaitable<bool>(std::string)> canTransfer;
        std::function<boost::asio::awaitable<std::shared_ptr<class TransferChannel>>(std::string)> open;
        std::function<boost::asio::awaitable<void>(std::string)> close;
    };
    std::optional<TransferLinks> transferLinks_;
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
    // Sends the kept cancels over the links that are up; the others stay kept. Never raises.
    boost::asio::awaitable<void> deliverOwedTransferCancels();
    // end: session transfers
};

} // namespace morvane
