/*
 * Holds what a chat's controller remembers between calls, along with the decisions that follow
 * from it alone: which tools a run gets, what is added to its system prompt, and the specs that
 * start or resume the backend. The constructor moves its arguments in and joins two histories into
 * one. For a run, toolAccess comes first, appendedSystemPrompt is built from its result, and
 * runSpec or resumeSpec packs both. The input queue is the source for the queued messages in the
 * session record, which are rewritten from it after a change. There is no lock, so a reference
 * into the state should not be trusted across a suspension.
 */
#pragma once

// The state of a SessionController, shared by the files that make up its operations. Touched
// only on the controller's strand.

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>

#include "MorvaneCore/Backends/ACPAgent.h"
#include "MorvaneCore/Backends/AgentEventChannel.h"
#include "MorvaneCore/Backends/OrchestrationMode.h"
#include "MorvaneCore/Git/ProjectCloner.h"
#include "MorvaneCore/Platform/OneShotEvent.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneCore/Session/SessionInputQueue.h"
#include "MorvaneCore/Session/SessionRunPolicy.h"
#include "MorvaneCore/Session/SessionSystemPrompt.h"
#include "MorvaneCore/Settings/ContainerServiceSettings.h"
#include "MorvaneCore/Settings/MacVMSettings.h"

namespace morvane {

// ---------------------------------------------------------------------------------------------
// State. Touched only on the strand.

struct SessionController::State {
    // One wake-up of a coroutine parked on the strand.
    using Wakeup = std::shared_ptr<OneShotEvent>;

    // Held through a shared_ptr in `runTask`, so a coroutine with its own copy can still wait on
    // `ended` after the state has let go of the task.
    struct RunTask {
        Wakeup cancel;          // set to stop reading the backend's stream
        bool cancelled = false; // also seen between two waits on `cancel`
        Wakeup ended;           // set when the task has ended
    };

    boost::asio::strand<boost::asio::any_io_executor> strand;
    // For work that would hold up the strand, such as git. Code running there gets copies and does
    // not touch this struct.
    boost::asio::any_io_executor blocking;
    // A reference, not a copy: the store must outlive the state, and a changed setting takes
    // effect at the next run that asks for it.
    const SettingsStore& settings;

    std::shared_ptr<AgentBackend> backend;
    std::shared_ptr<TranscriptWriter> transcript;
    // Not empty once the constructor is done, so it is called without a test.
    std::function<Date()> now;
    bool conversational;
    std::shared_ptr<WorktreeManaging> worktreeManager;
    std::optional<Project> project;
    std::optional<Worktree> worktree;
    std::shared_ptr<SessionMetadataStore> metadataStore;
    OrchestraSubagentSpawner orchestraSubagentSpawner;
    OrchestraSubagentSpawner blockingSubagentSpawner;
    OrchestraSuperviseHandler orchestraSuperviseHandler;
    OrchestraReplyToWorkerHandler orchestraReplyToWorkerHandler;
    OrchestraAskSupervisorHandler orchestraAskSupervisorHandler;
    std::optional<MeshMessagingHandlers> meshMessagingHandlers;
    MonitorEventSink monitorEventSink;
    SignInWaitNews signInWaitNews;
    std::shared_ptr<ClaudeCredentialBroker> claudeCredentialBroker;
    std::shared_ptr<Keychain> secrets;
    Session session;
    std::map<ApprovalID, ApprovalRequest> pendingApprovals;
    // Shared, so that a reader of the newest events (the open chat's display) takes them
    // without copying their payloads.
    std::vector<SharedAgentEvent> history;
    std::map<std::string, std::shared_ptr<AgentEventChannel>> subscribers;
    // Null when no task runs. It does not cover the time a turn is being prepared, hence
    // `preparingTurn`; a test for a turn under way needs both.
    std::shared_ptr<RunTask> runTask;
    bool preparingTurn = false;
    // While a turn's credential step waits: set by a Stop, which ends the turn before its agent
    // starts. `preparationStopped` says the last preparation ended that way.
    Wakeup preparationStop;
    bool preparationStopped = false;
    // The sentence the turn ends with instead, when its preparation found it cannot run.
    std::optional<std::string> preparationRefusal;
    // The number in the newest user message's ID, not a count of the messages in the history.
    std::int64_t userTurnCount = 0;
    // The original of the queued messages; the fields in `session` are a copy that
    // refreshQueuedState renews.
    SessionInputQueue queue;
    // The blob last reported by updateFromParent for each "source:path". It starts empty with a
    // new controller, so a file may then be reported once more.
    std::map<std::string, std::string> regroundedParentBlobs;

    // Ingestion runs one event at a time from the append to the yields, whoever calls it, so
    // the history and every subscriber see the transcript's order.
    bool ingesting = false;
    std::deque<Wakeup> ingestWaiters;
    bool shutDown = false;

    // Moves `a` out field by field. The two histories are left for the body, because they are read
    // there before they are moved.
    State(boost::asio::any_io_executor executor, boost::asio::any_io_executor blockingExecutor,
          const SettingsStore& store, Arguments&& a)
        : strand(boost::asio::make_strand(executor)), blocking(std::move(blockingExecutor)), settings(store),
          backend(std::move(a.backend)), transcript(std::move(a.transcript)), now(std::move(a.now)),
          conversational(a.conversational), worktreeManager(std::move(a.worktreeManager)),
          project(std::move(a.project)), worktree(std::move(a.worktree)),
          metadataStore(std::move(a.metadataStore)),
          orchestraSubagentSpawner(std::move(a.orchestraSubagentSpawner)),
          blockingSubagentSpawner(std::move(a.blockingSubagentSpawner)),
          orchestraSuperviseHandler(std::move(a.orchestraSuperviseHandler)),
          orchestraReplyToWorkerHandler(std::move(a.orchestraReplyToWorkerHandler)),
          orchestraAskSupervisorHandler(std::move(a.orchestraAskSupervisorHandler)),
          meshMessagingHandlers(std::move(a.meshMessagingHandlers)),
          monitorEventSink(std::move(a.monitorEventSink)), signInWaitNews(std::move(a.signInWaitNews)),
          claudeCredentialBroker(std::move(a.claudeCredentialBroker)), secrets(std::move(a.secrets)),
          session(std::move(a.session)) {
        if (!now) now = [] { return Date::now(); };
        // Has to come before the move below, which empties initialHistory. The larger number is
        // taken so that the next ID is new to both: with user-3 in one and user-5 in the other the
        // count is 5, and the next message is user-6.
        userTurnCount = std::max(SessionRunPolicy::userTurnCount(a.initialHistory),
                                 SessionRunPolicy::userTurnCount(a.sharedHistory));
        history = shareEvents(std::move(a.initialHistory));
        // The initial events come first, the shared ones after them. With no initial events the
        // shared vector is taken over whole, without copying its elements.
        if (history.empty())
            history = std::move(a.sharedHistory);
        else
            history.insert(history.end(), a.sharedHistory.begin(), a.sharedHistory.end());
    }

    // The time comes from `now`, so a clock passed in by the creator also dates the events. `seq`
    // stays 0 here; this method assigns no sequence number.
    AgentEvent makeEvent(AgentEvent::Kind kind) const {
        return AgentEvent{.sessionID = session.id,
                          .seq = 0,
                          .at = now(),
                          .backend = session.backend,
                          .nativeType = std::nullopt,
                          .kind = std::move(kind)};
    }

    AgentEvent nextUserTextEvent(std::string text) {
        // Counts up before the ID is made: from 4 it goes to 5 and the message becomes user-5.
        // Each call uses up a number, so call it once per message.
        ++userTurnCount;
        TextChunk chunk{.messageID = SessionRunPolicy::userMessageID(userTurnCount),
                        .text = std::move(text),
                        .isPartial = false,
                        .parentToolCallID = std::nullopt};
        return makeEvent(kind::UserText{std::move(chunk)});
    }

    // --- the common tests of every run

    bool isControlProject() const { return project && ProjectCloner::isControlled(project->rootPath); }
    bool isOrchestraEffort() const { return OrchestrationMode::isOrchestra(session.effort); }

    // The control-project test looks at the disk: it is asked only once the answer can matter.
    bool isSandboxed() const {
        const bool enabled = ContainerServiceSettings::serviceEnabled(settings);
        if (!enabled || !project || !SessionRunPolicy::isSandboxed(enabled, isControlProject(), project))
            return false;
        // A backend that is no ACP agent counts as able to run in a container; an ACP agent must
        // say that it supports it.
        const std::optional<ACPAgent> agent = ACPAgent::forBackend(session.backend);
        return !agent || agent->supportsContainerizedRuns;
    }

    bool hostExecGranted() const {
        const bool enabled = ContainerServiceSettings::hostExecEnabled(settings);
        // The `&&` order matters: isControlProject looks at the disk and is reached only with the
        // switch on and a project set.
        return enabled && project && SessionRunPolicy::hostExecGranted(enabled, isControlProject(), project);
    }

    // The path in the session record wins over the worktree passed at construction. With neither,
    // the result is empty.
    std::string worktreeDirectory() const {
        if (session.worktreePath) return *session.worktreePath;
        if (worktree) return worktree->path;
        return {};
    }

    // Decides the tools of one run from the settings, the project and the session's effort. The
    // virtual machine and agent container tools need their own setting and a sandboxed run, so a
    // setting alone does not expose them. The supervisor question, mesh, monitor and sign-in
    // handlers are passed on in any case.
    RunToolAccess toolAccess() const {
        const bool sandboxed = isSandboxed();
        // The effort alone is not enough: outside a control project the orchestra tools stay off.
        // In a control project the run gets the orchestra spawner with that effort and the
        // blocking one without it; elsewhere it gets neither.
        const bool orchestra = isOrchestraEffort() && isControlProject();
        const bool control = isControlProject();
        return RunToolAccess{
            .allowHostExec = hostExecGranted(),
            .allowMacVMExec = MacVMSettings::exposeByDefault(settings) && sandboxed,
            .allowMacVMComputer = MacVMSettings::computerUseByDefault(settings) && sandboxed,
            .allowLinuxVMExec = MacVMSettings::linuxExposeByDefault(settings) && sandboxed,
            .allowLinuxVMComputer = MacVMSettings::linuxComputerUseByDefault(settings) && sandboxed,
            .allowAgentContainers = ContainerServiceSettings::agentContainersEnabled(settings) && sandboxed,
            .orchestraActive = orchestra,
            .orchestraSubagentSpawner = orchestra ? orchestraSubagentSpawner : OrchestraSubagentSpawner{},
            .blockingSubagentSpawner =
                control && !isOrchestraEffort() ? blockingSubagentSpawner : OrchestraSubagentSpawner{},
            .orchestraSuperviseHandler = orchestra ? orchestraSuperviseHandler : OrchestraSuperviseHandler{},
            .orchestraReplyToWorkerHandler =
                orchestra ? orchestraReplyToWorkerHandler : OrchestraReplyToWorkerHandler{},
            .orchestraAskSupervisorHandler = orchestraAskSupervisorHandler,
            .meshMessaging = meshMessagingHandlers,
            .monitorEventSink = monitorEventSink,
            .signInWait = signInWaitNews,
        };
    }

    // Built afresh for every request from the tools the backend really offers under `tools`,
    // so the agent is told of no tool it cannot call.
    std::optional<std::string> appendedSystemPrompt(const RunToolAccess& tools) const {
        // Without a backend the set is empty, and the guidance is written for no tools.
        const MCPToolSet offered = backend ? backend->offeredTools(tools) : MCPToolSet{};
        // Stays unset outside the sandbox, so an unsandboxed agent gets no build guidance for it.
        std::optional<std::string> environment;
        if (isSandboxed())
            environment = SessionSystemPrompt::sandboxBuildGuidance(
                offered, MacVMSettings::defaultComputerUseVMType(settings),
                MacVMSettings::maxConcurrentVMs(settings), MacVMSettings::linuxIsolatedNetwork(settings));
        // Passed twice below, as the plain effort and as the effort within a control project, so
        // the role text can tell the two apart.
        const bool orchestra = isOrchestraEffort();
        return SessionSystemPrompt::appendedSystemPrompt(
            environment, SessionSystemPrompt::skerrowSystemPrompt(project, session.worktreePath),
            SessionSystemPrompt::orchestraRole(offered, orchestra, orchestra && isControlProject()));
    }

    // Builds the prompt from the same `tools` that go into the spec. The order is needed:
    // appendedSystemPrompt must read them before they are moved.
    RunSpec runSpec(AgentInput prompt, std::optional<ContainerSpec> container) const {
        RunToolAccess tools = toolAccess();
        std::optional<std::string> appended = appendedSystemPrompt(tools);
        return RunSpec{.sessionID = session.id,
                       .worktree = worktreeDirectory(),
                       .prompt = std::move(prompt),
                       .model = session.model,
                       .effort = OrchestrationMode::resolvedEffort(session.effort),
                       .autoApprove = session.auto_,
                       .approvalPolicy = ApprovalPolicy::interactive(),
                       .sandbox = std::nullopt,
                       .container = std::move(container),
                       .tools = std::move(tools),
                       .mcpConfigPath = std::nullopt,
                       .appendSystemPrompt = std::move(appended),
                       .extraEnv = {},
                       .extraArgs = {}};
    }

    // With `forTurn` false the model and effort are left unset and auto-approval is off, whatever
    // the session says; the tools and the appended prompt are worked out the same way in both
    // cases.
    ResumeSpec resumeSpec(std::optional<AgentInput> prompt, bool forTurn,
                          std::optional<ContainerSpec> container) const {
        RunToolAccess tools = toolAccess();
        std::optional<std::string> appended = appendedSystemPrompt(tools);
        return ResumeSpec{.sessionID = session.id,
                          .backendSessionID = session.backendSessionID.value_or(""),
                          .worktree = worktreeDirectory(),
                          .prompt = std::move(prompt),
                          .model = forTurn ? session.model : std::nullopt,
                          .effort =
                              forTurn ? OrchestrationMode::resolvedEffort(session.effort) : std::nullopt,
                          .autoApprove = forTurn && session.auto_,
                          .fork = false,
                          .container = std::move(container),
                          .tools = std::move(tools),
                          .appendSystemPrompt = std::move(appended)};
    }

    // --- the queue's mirror in the record

    void refreshQueuedState() {
        // Both fields come from one mirror, so the list and the joined text describe the same
        // queue.
        SessionInputQueue::Mirror mirror = queue.mirror();
        session.queuedMessages = std::move(mirror.messages);
        session.queuedMessage = std::move(mirror.text);
    }

    // Call after the queue has changed, so that the record and the status follow it. The update
    // time moves even if the status stays.
    void settleAfterQueueChange() {
        refreshQueuedState();
        session.status =
            SessionRunPolicy::statusAfterQueueChange(session.status, queue.empty(), runTask || preparingTurn);
        session.updatedAt = now();
    }

    void finishSubscribers() {
        // Empties the member before any channel is finished, so that code reached from finish()
        // which changes `subscribers` cannot disturb the loop.
        auto finishing = std::move(subscribers);
        // A moved-from map is valid but its content is unspecified; this makes it empty for
        // certain.
        subscribers.clear();
        for (auto& [id, channel] : finishing)
            channel->finish();
    }
};

} // namespace morvane
