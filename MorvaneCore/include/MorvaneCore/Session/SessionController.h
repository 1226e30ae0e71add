#pragma once

// The controller of one chat: it starts or resumes the chat's agent for each turn, queues the
// user's follow-ups while a turn runs, numbers and records every event in the transcript and
// the session record, and streams the events to its subscribers.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Backends/AgentBackend.h"
#include "MorvaneCore/Backends/AgentEventStream.h"
#include "MorvaneCore/Backends/ContainerSpec.h"
#include "MorvaneCore/Backends/OrchestrationCallbacks.h"
#include "MorvaneCore/Git/Worktree.h"
#include "MorvaneCore/Records/MeshMessagingHandlers.h"
#include "MorvaneCore/Store/Project.h"
#include "MorvaneCore/Store/Session.h"
#include "MorvaneProtocol/AgentInput.h"
#include "MorvaneProtocol/Approval.h"
#include "MorvaneProtocol/QueuedMessage.h"

namespace morvane {

class ClaudeCredentialBroker;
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
        std::shared_ptr<ClaudeCredentialBroker> claudeCredentialBroker; // may be null
        std::vector<AgentEvent> initialHistory;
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
    SessionController(boost::asio::any_io_executor executor, boost::asio::any_io_executor blockingExecutor,
                      const SettingsStore& settings, Arguments arguments);

    std::unique_ptr<State> state_;
    bool hasWorktree_ = false;
};

} // namespace morvane
