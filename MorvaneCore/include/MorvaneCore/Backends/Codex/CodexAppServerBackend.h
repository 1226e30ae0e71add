#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Backends/AgentBackend.h"
#include "MorvaneCore/Backends/AgentEventChannel.h"
#include "MorvaneCore/Backends/AgentStderrTail.h"
#include "MorvaneCore/Backends/ClaudeCode/ClaudeCodeBackend.h"
#include "MorvaneCore/Backends/ClaudeCode/ClaudeCommandReports.h"
#include "MorvaneCore/Backends/ClaudeCode/ClaudeHostCredentials.h"
#include "MorvaneCore/Backends/Codex/JSONRPCConnection.h"
#include "MorvaneCore/Process/LineStream.h"
#include "MorvaneCore/Process/ProcessStallConfig.h"
#include "MorvaneProtocol/AgentEvent.h"
#include "MorvaneProtocol/Date.h"

namespace morvane {

class ApprovalCoordinator;
class ApprovalServerRegistry;
class ConflictCoordinator;
class OneShotEvent;
class ProcessHandle;
class ProcessHost;
class SettingsStore;

// The Codex CLI in its app-server mode as an `AgentBackend`. Every run is one `codex
// app-server` process in the session's worktree, spoken to over JSON-RPC on stdio for exactly
// one turn: initialize, start or resume the thread, start the turn, relay its notifications as
// events until the turn ends, tear the process down. A follow-up is a new run that resumes the
// thread by the id the previous run reported.
//
// A run goes into the session's Linux container when it asks for one (it never falls back to the
// host); only there does the agent get the system's tools and command reports, under a bearer
// token of the run's own. A host run gives the agent nothing but its own tools and sandbox, so
// no request of the agent's is granted there because it names the system's own tool server.
//
// An actor: its state lives on its own strand and every operation hops there first. Held by
// `std::shared_ptr` (`create`); the tasks it starts beside a run hold it weakly.
class CodexAppServerBackend final : public AgentBackend,
                                    public std::enable_shared_from_this<CodexAppServerBackend> {
public:
    struct Configuration {
        // A bare name is looked up on the PATH by the process host.
        std::string executable = "codex";
        std::string clientName = "Morvane";
        std::string clientVersion = "0.1";
        std::string approvalPolicy = "on-request";
        std::function<Date()> now = [] { return Date::now(); };
        // What request deadlines are measured on; steady timers when none is given.
        std::shared_ptr<MonotonicClock> deadlineClock;
        // How long `interrupt` waits for the answer to "turn/interrupt" before it returns, and how
        // long after asking the agent still has to end the turn before its process group is
        // killed (armed when it is asked, whatever the answer).
        std::uint64_t turnInterruptAnswerNanos = 5'000'000'000ULL;
        std::uint64_t turnInterruptKillNanos = 8'000'000'000ULL;
        // When a host command of the agent's, run through our tools, counts as hung.
        ProcessStallConfig hostCommandStallConfig = ProcessStallConfig::defaults();
    };

    // A request of the handshake or of starting the turn that gets no answer within this fails
    // the run instead of leaving it waiting on a mute process.
    static constexpr std::uint64_t requestTimeoutNanos = 120'000'000'000ULL;
    // Without a turn to interrupt, SIGINT first and SIGKILL after this.
    static constexpr std::uint64_t interruptGraceNanos = 5'000'000'000ULL;
    static constexpr std::uint64_t teardownGraceNanos = 3'000'000'000ULL;

    // The settings key of the models (the wildcard "*", or a JSON array of names) allowed to
    // keep the agent's own configured MCP servers.
    static constexpr std::string_view externalMCPModelsKey = "morvane.agents.external.mcp.models";

    // Starts nothing. `processHost` and `settings` must outlive the backend.
    using ContainerManager = ClaudeCodeBackend::ContainerManager;

    // `conflictCoordinator` arbitrates the agent's file changes against the other chats' locks
    // and takes a container run's command reports; without one every change goes on to the
    // user's gate. Without `containerManager` a run that asks for a container fails (it never
    // falls back to the host); without `approvalServerRegistry` a container run gets no tools of
    // ours. `hostGitHub` gives host runs the user's GitHub access; none gives them none.
    static std::shared_ptr<CodexAppServerBackend>
    create(boost::asio::any_io_executor executor, Configuration configuration, ProcessHost& processHost,
           std::shared_ptr<ApprovalCoordinator> approvals, const SettingsStore& settings,
           std::shared_ptr<ConflictCoordinator> conflictCoordinator = nullptr,
           std::shared_ptr<ContainerManager> containerManager = nullptr,
           std::shared_ptr<ApprovalServerRegistry> approvalServerRegistry = nullptr,
           ClaudeHostCredentialProvider hostGitHub = {});
    ~CodexAppServerBackend() override;

    BackendID id() const override { return BackendID::codex; }
    const BackendCapabilities& capabilities() const override { return capabilities_; }

    std::unique_ptr<AgentEventStream> start(RunSpec spec) override;
    std::unique_ptr<AgentEventStream> resume(ResumeSpec spec) override;
    // Always raises `unsupported`: a follow-up is a new run that resumes the thread.
    boost::asio::awaitable<void> send(AgentInput input) override;
    boost::asio::awaitable<void> respond(ApprovalID id, Decision decision, std::string decidedBy) override;
    // Settles a stalled host command of the system's tools, which the tool runtime runs.
    boost::asio::awaitable<void> resolveProcessStall(std::string stallID, bool kill) override;
    // Also answers what still waits for the user with `orphanedApprovalReason`: the turn is
    // ending, and an allow given now must not reach the agent (or the record) as if it ran.
    // Returns within `turnInterruptAnswerNanos` whatever the agent does.
    boost::asio::awaitable<void> interrupt() override;
    boost::asio::awaitable<void> shutdown() override;

    ApprovalCoordinator& approvals() const { return *approvals_; }
    // The agent's thread id of the latest run: what the next `resume` passes back.
    boost::asio::awaitable<std::optional<std::string>> backendSessionID();

    // The arguments after the executable of a host launch.
    static std::vector<std::string> hostArguments(bool externalMCPAllowed);
    // The same of a container launch; `serverOptions` points the agent at the system's tool
    // server through the container's control bridge.
    static std::vector<std::string> containerArguments(bool externalMCPAllowed, bool serverOptions);
    // Whether the user's integration settings let `model` keep the agent's own MCP servers;
    // nothing stored, or no model, allows none.
    static bool allowsExternalMCP(const SettingsStore& settings, const std::optional<std::string>& model);
    // The params of "thread/start" for a host run.
    // In a container the container is the sandbox: the agent's own is "danger-full-access" there.
    static JSONValue threadStartParams(const RunSpec& run, const Configuration& configuration,
                                       bool containerised = false);
    static JSONValue threadResumeParams(const std::string& threadID, const RunSpec& run);
    static JSONValue turnStartParams(const std::string& threadID, const RunSpec& run);

    struct RunState;

private:
    CodexAppServerBackend(boost::asio::any_io_executor executor, Configuration configuration,
                          ProcessHost& processHost, std::shared_ptr<ApprovalCoordinator> approvals,
                          const SettingsStore& settings,
                          std::shared_ptr<ConflictCoordinator> conflictCoordinator,
                          std::shared_ptr<ContainerManager> containerManager,
                          std::shared_ptr<ApprovalServerRegistry> approvalServerRegistry,
                          ClaudeHostCredentialProvider hostGitHub);

    std::unique_ptr<AgentEventStream> makeStream(RunSpec run, std::optional<std::string> resumeThreadID);

    // On the strand: numbers, stamps and delivers one event of the run.
    void emit(RunState& state, AgentEvent::Kind kind, std::optional<std::string> nativeType = std::nullopt);
    void checkOnStrand() const;

    // The run, step by step on the strand (CodexAppServerRunLoop.cpp).
    static boost::asio::awaitable<void> runLoop(std::shared_ptr<CodexAppServerBackend> self, RunSpec run,
                                                std::optional<std::string> resumeThreadID,
                                                std::shared_ptr<RunState> state);
    boost::asio::awaitable<void> launch(const RunSpec& run, RunState& state);
    boost::asio::awaitable<std::shared_ptr<ProcessHandle>> launchInContainer(const RunSpec& run,
                                                                             RunState& state);
    static boost::asio::awaitable<std::optional<ClaudeCommandReports::Target>>
    reportTarget(CodexAppServerBackend* self);
    static boost::asio::awaitable<std::optional<ClaudeCommandReports::Target>>
    reportTargetOnStrand(CodexAppServerBackend* self);
    boost::asio::awaitable<void> converse(const RunSpec& run, std::optional<std::string> resumeThreadID,
                                          RunState& state);
    boost::asio::awaitable<void> failRun(std::exception_ptr error, RunState& state);
    boost::asio::awaitable<void> endRun(RunFinished::Outcome outcome, RunState& state);
    boost::asio::awaitable<void> teardownTurn(RunState& state);
    // Asks the agent to end the turn, or signals the process when there is no turn yet.
    boost::asio::awaitable<void> interruptCurrentTurn();
    static boost::asio::awaitable<void> readStderr(LineStream lines, std::shared_ptr<AgentStderrTail> tail,
                                                   std::shared_ptr<OneShotEvent> done);

    // The agent's requests (CodexAppServerApprovals.cpp).
    static boost::asio::awaitable<void> handleInboundRequest(std::weak_ptr<CodexAppServerBackend> weak,
                                                             std::weak_ptr<RunState> weakState,
                                                             JSONRPCConnection::InboundRequest request);
    static boost::asio::awaitable<void> handleInboundOnStrand(std::shared_ptr<CodexAppServerBackend> self,
                                                              std::shared_ptr<RunState> state,
                                                              JSONRPCConnection::InboundRequest request);
    boost::asio::awaitable<void> handleReviewApproval(JSONRPCConnection::InboundRequest request,
                                                      std::shared_ptr<JSONRPCConnection> rpc, bool legacy,
                                                      std::shared_ptr<RunState> state);
    boost::asio::awaitable<void> handlePermissionsApproval(JSONRPCConnection::InboundRequest request,
                                                           std::shared_ptr<JSONRPCConnection> rpc,
                                                           std::shared_ptr<RunState> state);
    boost::asio::awaitable<ApprovalResolved> askUser(ApprovalRequest request, std::string nativeType,
                                                     std::shared_ptr<RunState> state);
    static boost::asio::awaitable<void> sendReply(std::shared_ptr<JSONRPCConnection> rpc, JSONValue id,
                                                  JSONValue result);

    static boost::asio::awaitable<std::optional<std::string>>
    backendSessionIDOnStrand(std::shared_ptr<CodexAppServerBackend> self);
    static boost::asio::awaitable<void> interruptOnStrand(std::shared_ptr<CodexAppServerBackend> self);
    static boost::asio::awaitable<void> shutdownOnStrand(std::shared_ptr<CodexAppServerBackend> self);

    boost::asio::any_io_executor executor_;
    boost::asio::any_io_executor strand_;

    // Constant.
    BackendCapabilities capabilities_;
    Configuration configuration_;
    ProcessHost& processHost_;
    std::shared_ptr<ApprovalCoordinator> approvals_;
    const SettingsStore& settings_;
    std::shared_ptr<ConflictCoordinator> conflictCoordinator_;
    std::shared_ptr<ContainerManager> containerManager_;
    std::shared_ptr<ApprovalServerRegistry> approvalServerRegistry_;
    ClaudeHostCredentialProvider hostGitHub_;
    // Made at the first container run with report hooks; shared by every later one.
    std::shared_ptr<ClaudeCommandReports> commandReports_;
    // Serves a container run's agent the system's tools; made with the backend.
    std::shared_ptr<ClaudeCodeBackend> toolRuntime_;

    // Touched only on the strand. What belongs to one run lives in its `RunState`; these
    // outlast runs.
    std::shared_ptr<RunState> run_;
    std::uint64_t provisionalSeq_ = 0;
    bool terminating_ = false;
    std::optional<std::string> currentThreadID_;
    std::optional<std::string> backendSessionID_;
};

} // namespace morvane
