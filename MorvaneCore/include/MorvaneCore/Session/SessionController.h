#pragma once

// The controller of one chat: it starts or resumes the chat's agent for each turn, queues the
// user's follow-ups while a turn runs, numbers and records every event in the transcript and
// the session record, and streams the events to its subscribers.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Backends/AgentBackend.h"
#include "MorvaneCore/Backends/AgentEventStream.h"
#include "MorvaneCore/Backends/ContainerSpec.h"
#include "MorvaneCore/Backends/OrchestrationCallbacks.h"
#include "MorvaneCore/Backends/SignInWaitNews.h"
#include "MorvaneCore/Git/CommitOption.h"
#include "MorvaneCore/Git/Diff.h"
#include "MorvaneCore/Git/DiffOptions.h"
#include "MorvaneCore/Git/IntegrationResult.h"
#include "MorvaneCore/Git/IntegrationStrategy.h"
#include "MorvaneCore/Git/Worktree.h"
#include "MorvaneCore/Git/WorktreeStatus.h"
#include "MorvaneCore/Locks/DavevaLockManager.h"
#include "MorvaneCore/Records/MeshMessagingHandlers.h"
#include "MorvaneCore/Session/ExternalAgentIntegration.h"
#include "MorvaneCore/Session/TranscriptItem.h"
#include "MorvaneCore/Store/Project.h"
#include "MorvaneCore/Store/Session.h"
#include "MorvaneProtocol/AgentInput.h"
#include "MorvaneProtocol/Approval.h"
#include "MorvaneProtocol/QueuedMessage.h"

namespace morvane {

class ClaudeCredentialBroker;
class Keychain;
class SessionMetadataStore;
class SettingsStore;
class TranscriptWriter;
class WorktreeManaging;

class SessionController : public std::enable_shared_from_this<SessionController> {
public:
    // What the store reads of a chat after each batch of its events.
    struct Snapshot {
        Session session;
        std::vector<ApprovalRequest> pendingApprovals; // oldest first
        friend bool operator==(const Snapshot&, const Snapshot&);
    };
    // What the open chat's display reads after each batch: the snapshot and the events past the
    // ones it already shows, the events shared with the controller's history, not copied.
    struct DisplayState {
        Snapshot snapshot;
        std::size_t eventCount = 0;              // the whole history's
        std::vector<SharedAgentEvent> newEvents; // the history from the count asked about on
    };

    // The controller's collaborators and starting state, in the order the store hands them.
    struct Arguments {
        Session session;
        std::shared_ptr<AgentBackend> backend;
        std::shared_ptr<TranscriptWriter> transcript;
        std::shared_ptr<WorktreeManaging> worktreeManager; // may be null
        std::optional<Project> project;
        std::optional<Worktree> worktree;
        std::shared_ptr<SessionMetadataStore> metadataStore; // may be null
        bool conversational = true;
        OrchestraSubagentSpawner orchestraSubagentSpawner;
        OrchestraSubagentSpawner blockingSubagentSpawner;
        OrchestraSuperviseHandler orchestraSuperviseHandler;
        OrchestraReplyToWorkerHandler orchestraReplyToWorkerHandler;
        OrchestraAskSupervisorHandler orchestraAskSupervisorHandler;
        std::optional<MeshMessagingHandlers> meshMessagingHandlers;
        MonitorEventSink monitorEventSink;
        // Hears that a token of the chat waits for a sign-in under way, and that the wait is
        // over: the chat's window says so while it lasts, and its transcript never does. May be
        // empty.
        SignInWaitNews signInWaitNews;
        std::shared_ptr<ClaudeCredentialBroker> claudeCredentialBroker; // may be null
        // Where a sandbox's stored vendor keys and GitHub secrets are read; may be null.
        std::shared_ptr<Keychain> secrets;
        std::vector<AgentEvent> initialHistory;
        // History already held as shared events, after `initialHistory`: taken as it is, so a
        // history shared off the main thread is not moved into new holders on it.
        std::vector<SharedAgentEvent> sharedHistory;
        std::function<Date()> now;
    };

    // `blockingExecutor` runs the transcript's and the metadata store's file work, so the
    // controller's own strand never waits on a disk. `settings` must outlive the controller.
    static std::shared_ptr<SessionController> create(boost::asio::any_io_executor executor,
                                                     boost::asio::any_io_executor blockingExecutor,
                                                     const SettingsStore& settings, Arguments arguments);
    ~SessionController();

    boost::asio::awaitable<Snapshot> snapshot();
    // The chat's working copy as the controller was built with it: the manager (null when it
    // has none), the worktree and the project.
    boost::asio::awaitable<std::shared_ptr<WorktreeManaging>> worktreeManager();
    boost::asio::awaitable<std::optional<Worktree>> worktree();
    boost::asio::awaitable<std::optional<Project>> project();
    boost::asio::awaitable<std::vector<AgentEvent>> transcriptSoFar();
    // The last `count` events of the history (all of it when it is shorter), in order; the cost
    // grows with `count`, not with the history.
    boost::asio::awaitable<std::vector<AgentEvent>> transcriptTail(std::size_t count);
    // The snapshot with the events after the first `knownCount`, in one hop; the cost grows with
    // the events after them, not with the history. A count past the history's gets none.
    boost::asio::awaitable<DisplayState> displayState(std::size_t knownCount);
    // Events ingested from now on, unbounded; it ends at shutdown (and, for a controller that
    // runs to completion, at the end of its run). Dropping the stream unsubscribes.
    boost::asio::awaitable<std::unique_ptr<AgentEventStream>> subscribe();
    // Until the current run task, if any, has ended.
    boost::asio::awaitable<void> join();
    bool hasWorktree() const { return hasWorktree_; }

    boost::asio::awaitable<void> start(AgentInput prompt);
    boost::asio::awaitable<void> resume();
    // Starts a turn with the input, or queues it while one runs or is being prepared. Raises
    // what the backend's send raises (live mode), and BackendError notRunning once the chat
    // has been shut down.
    boost::asio::awaitable<void> sendInput(AgentInput input, std::optional<QueuedMessage> display,
                                           bool echoToTranscript);
    boost::asio::awaitable<std::optional<std::string>> cancelQueuedInput();
    boost::asio::awaitable<std::optional<QueuedMessage>> cancelQueuedMessage(std::string id);

    // An informational note of the store's in the chat's stream.
    boost::asio::awaitable<void> note(std::string text, std::optional<std::string> icon = std::nullopt,
                                      bool autoshipShipped = false, bool lockEvent = false,
                                      std::optional<NoteLock> lock = std::nullopt,
                                      std::optional<std::string> toolCallID = std::nullopt);

    // Hands the user's answer to the backend; the pending request leaves when the backend's
    // approvalResolved event is ingested. Raises the backend's error.
    boost::asio::awaitable<void> respondToApproval(ApprovalID id, Decision decision, std::string decidedBy);
    boost::asio::awaitable<void> interrupt();
    // Backends that cannot skip a call or settle a stall ignore these.
    boost::asio::awaitable<void> skipToolCall(ToolCall call);
    boost::asio::awaitable<void> resolveProcessStall(std::string stallID, bool kill);

    // Takes the conversation back to the user message numbered `seq`: that message and
    // everything after it leave the history, the transcript and the agent tool's own memory of
    // the chat, and the chat waits for input. Returns the message's text for the composer, or
    // nothing (and changes nothing) while a run is in progress or when `seq` is not a user
    // message of the history. Subscribers are not told: the caller reloads what it shows.
    boost::asio::awaitable<std::optional<std::string>> revert(std::uint64_t seq);

    // The chat's settings. A setter that changes something saves the record; one that changes
    // nothing neither stamps `updatedAt` nor saves. None emits an event.
    boost::asio::awaitable<void> rename(std::string title);
    boost::asio::awaitable<void> setModel(std::optional<std::string> model);
    boost::asio::awaitable<void> setEffort(std::optional<std::string> effort);
    boost::asio::awaitable<void> setSummary(std::string summary);
    boost::asio::awaitable<void> setKeywords(std::string keywords);
    boost::asio::awaitable<void> setDisposition(TurnDisposition disposition);
    boost::asio::awaitable<void> setAuto(bool enabled);
    boost::asio::awaitable<void> setAutoShip(bool enabled);
    boost::asio::awaitable<void> setShipBranch(std::optional<std::string> branch);
    boost::asio::awaitable<void> markAutoShipFailed();
    boost::asio::awaitable<void> clearAutoShipFailed();
    boost::asio::awaitable<void> markAutoShipConflict();
    boost::asio::awaitable<void> clearAutoShipConflict();
    boost::asio::awaitable<void> setUnseenCompletion(bool unseen);
    boost::asio::awaitable<void> setFavorite(bool favorite);
    boost::asio::awaitable<void> setArchived(bool archived);
    // Archived as of `at` in memory only, for a sweep that stored the record itself, with many
    // others in one transaction: the record as the store saved it, with nothing saved again.
    boost::asio::awaitable<Session> adoptArchived(Date at);
    boost::asio::awaitable<void> setParent(std::optional<std::string> ref,
                                           std::optional<SessionID> sessionID);

    // The worktree's status, its figures copied into the record (not saved: they go with the
    // next save). Raises BackendError unsupported without a worktree manager, a worktree or a
    // project (whose repository gives the worktree's git folders), and passes the manager's
    // failures on, changing nothing.
    boost::asio::awaitable<WorktreeStatus> refreshStatus();
    // Figures worked out elsewhere (a chat on the project trunk); not saved either.
    boost::asio::awaitable<void> setLiveDiffStat(DiffStat stat);

    // The Claude CLI's own transcript of this chat, when one exists: under the agent home first
    // for a sandboxed chat, then under the user's "~/.claude".
    boost::asio::awaitable<std::optional<std::filesystem::path>> locateNativeTranscript();
    boost::asio::awaitable<std::optional<std::string>> nativeTranscriptURL();

    // Filling a sandboxed agent's home from the user's own (the process's HOME). Seeding never
    // fails: what cannot be read, exists already or cannot be written is skipped, so an agent
    // home keeps whatever the agent changed in it.
    //
    // The top level of "~/.claude" into `target`, without the CLI's per-project state, its
    // to-dos, statistics, shell snapshots and login, and without skills and plugins unless
    // enabled.
    static void seedClaudeHomeTemplate(const std::filesystem::path& target,
                                       const ExternalAgentIntegrations& external);
    // The user's global CLI configuration without its per-project table, or a bare onboarded
    // configuration when there is none to take.
    static std::string claudeConfigSeed(const std::optional<std::string>& hostConfig);
    // Writes `target`/.claude.json (0600) from "~/.claude.json", once.
    static void ensureClaudeConfigFile(const std::filesystem::path& target);
    // "~/<hostDir>" to `target`/<hostDir> (0700) without the entries named in `skipping`, only
    // while the destination does not exist yet.
    static void seedAgentHome(const std::string& hostDir, const std::set<std::string>& skipping,
                              const std::filesystem::path& target);

    // The CLI's folder name for a working directory: every character but an ASCII letter or
    // digit becomes "-".
    static std::string claudeProjectDirName(std::string_view path);
    // Whether one line of the CLI's transcript is a prompt the user typed (not a tool result
    // the CLI files as a user message, nor a meta line).
    static bool isRealUserPrompt(std::string_view line);
    // Keeps the lines before the (keep + 1)-th real user prompt, blank lines dropped, replacing
    // the file atomically. False when the file cannot be read or written, or holds no more than
    // `keep` prompts (it is then left as it was).
    static bool truncateNativeTranscript(const std::filesystem::path& path, std::int64_t keep);

    // begin: git actions
    // The moments of an integration at which the caller may post notes. They run on the
    // controller's strand, one at a time and in the order git reached them, while the git work
    // goes on on the blocking executor (git does not wait for them); `integrate` returns once
    // every one has ended. A callback's failure is logged and changes nothing of the result.
    using GitMomentCallback = std::function<boost::asio::awaitable<void>()>;
    using SignedCommitCallback = std::function<boost::asio::awaitable<void>(std::string commit)>;

    // The session's files not yet in its parent ref (the project's default branch without
    // one), and those not yet in its ship target. Empty without a worktree manager, a worktree
    // or a project; the manager's failures are passed on.
    boost::asio::awaitable<std::vector<std::string>> unmergedFiles();
    boost::asio::awaitable<std::vector<std::string>> shippableFiles();
    // Commits the pending work (`commit`, or else an automatic commit "Morvane: <title>") and
    // brings the session's branch into its ship target. Raises BackendError unsupported "SessionController
    // has no git context" without a manager or a worktree and "no project configured" without a project; the
    // manager's failures are passed on.
    boost::asio::awaitable<IntegrationResult>
    integrate(IntegrationStrategy strategy, std::optional<CommitOption> commit = std::nullopt,
              GitMomentCallback onCommit = {}, GitMomentCallback onStash = {}, GitMomentCallback onSync = {},
              SignedCommitCallback onSigned = {});
    // Brings the parent ref, then the ship target when it is another ref, into the worktree
    // after a lock grant and reports the requested files that got new content there since the
    // last report (a source that fails is skipped). Never fails; `clean` without a git context
    // or a project.
    boost::asio::awaitable<LockUpdateResult> updateFromParent(std::vector<std::string> requestedFiles);
    // The worktree's changes against its base commit, as the manager reports them. Raises
    // BackendError unsupported "SessionController has no git context" without a manager or a
    // worktree, and "no project configured" without a project; the manager's failures are
    // passed on.
    boost::asio::awaitable<Diff> diff(DiffOptions options);
    // Shuts the chat down (see `shutdown`), then removes its worktree and deletes its branch,
    // by force when `force` is set. The manager's failures (git refusing changed or unmerged
    // work without force) are passed on; the chat stays shut down. Without a manager, a
    // worktree or a project only the shutdown happens.
    boost::asio::awaitable<void> discard(bool force);
    // end: git actions

    // Final: stops the run and the agent, closes the transcript and ends every subscription.
    boost::asio::awaitable<void> shutdown();

    // The status an event leads to; a conversational chat stays open after a run ends
    // (SessionRunPolicy::derivedStatus).
    static SessionStatus derivedStatus(SessionStatus current, const AgentEvent::Kind& kind,
                                       bool conversational);
    // The highest "user-<n>" message number in the history, so that a rebuilt controller
    // continues the numbering instead of reusing "user-1".
    static std::int64_t userTurnCount(const std::vector<AgentEvent>& history);

    struct State;

private:
    friend struct SessionControllerBodies;
    // begin: git actions
    friend struct SessionControllerGitActions;
    // The ref the session's work goes to in `project`.
    static GitRef shipTarget(const Session& session, const Project& project);
    // The refs a lock grant updates the worktree from: the parent ref (the default branch
    // without one), then the ship target when that is another ref.
    static std::vector<GitRef> updateOnGrantSources(const Session& session, const Project& project);
    // end: git actions
    SessionController(boost::asio::any_io_executor executor, boost::asio::any_io_executor blockingExecutor,
                      const SettingsStore& settings, Arguments arguments);

    std::unique_ptr<State> state_;
    bool hasWorktree_ = false;
};

} // namespace morvane
