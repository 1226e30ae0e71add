#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Backends/ACPAgent.h"
#include "MorvaneCore/Backends/AgentBackend.h"
#include "MorvaneCore/Backends/AgentStderrTail.h"
#include "MorvaneCore/Backends/ClaudeCode/ClaudeCodeBackend.h"
#include "MorvaneCore/Backends/ClaudeCode/ClaudeCommandReports.h"
#include "MorvaneCore/Backends/Codex/JSONRPCConnection.h"
#include "MorvaneCore/Backends/OfferedTools.h"
#include "MorvaneCore/Process/ProcessStallConfig.h"
#include "MorvaneProtocol/AgentEvent.h"
#include "MorvaneProtocol/Date.h"

namespace morvane {

class ApprovalCoordinator;
class ApprovalServerRegistry;
class ConflictCoordinator;
class MacVMManager;
class MCPApprovalServer;
class ProcessHost;
class SettingsStore;

// Any agent of the ACP catalogue (`ACPAgent`) as an `AgentBackend`. Every run is one agent
// process, spoken to in the Agent Client Protocol (JSON-RPC, one object per line on stdio) for
// exactly one turn: initialize, open or reload the ACP session (signing in first only when the
// agent answers that it needs it, and only with a method that needs no person at a browser),
// send the user's turn as one "session/prompt", relay the session's updates as
// events until the prompt is answered, tear the process and everything it started down. A
// follow-up is a new run that reloads the session when the agent can, else opens a new one.
//
// A host run gives the agent its own tools and its own permission requests alone. A container
// run (an entry that allows it, a container manager, and a container with a control socket)
// also gets the system's tools and the command reports on the container's approval server,
// under a bearer token drawn for that run alone.
//
// The agent is an outside program and only partly trusted: its file-system and terminal
// requests are refused, and a permission request counts as one for the system's own tools only
// by its structured members naming a tool registered for the run, never by its free-text title.
//
// An actor: its state lives on its own strand and every operation hops there first. Held by
// `std::shared_ptr` (`create`); the tasks it starts beside a run hold it weakly.
class ACPBackend final : public AgentBackend, public std::enable_shared_from_this<ACPBackend> {
public:
    struct Configuration {
        ACPAgent agent;
        // The command to start; the entry's when empty. A bare name is looked up on the PATH.
        std::string executable;
        std::string clientName = "Morvane";
        std::string clientVersion = "0.1";
        std::function<Date()> now = [] { return Date::now(); };
        // How long a request of the handshake may go unanswered before the run fails.
        std::uint64_t handshakeTimeoutNanos = 120'000'000'000ULL;
        // After "session/cancel", the agent's time to end the turn before its group is killed.
        std::uint64_t cancelKillGraceNanos = 8'000'000'000ULL;
        // Without a session to cancel: SIGINT, and SIGKILL after this.
        std::uint64_t interruptGraceNanos = 5'000'000'000ULL;
        std::uint64_t teardownGraceNanos = 3'000'000'000ULL;
        // How long an agent that refused the prompt may take to exit on its own before it is
        // terminated to learn its status.
        std::uint64_t refusedPromptExitNanos = 2'000'000'000ULL;
        // When a host command of the system's tools counts as hung.
        ProcessStallConfig hostCommandStallConfig = ProcessStallConfig::defaults();

        Configuration(
            ACPAgent agent, std::optional<std::string> executable = std::nullopt,
            std::string clientName = "Morvane", std::string clientVersion = "0.1",
            std::function<Date()> now = [] { return Date::now(); });
    };

    using ContainerManager = ClaudeCodeBackend::ContainerManager;

    // The loopback port inside a container on which the control bridge reaches the approval
    // server's control socket.
    static constexpr std::uint16_t containerToolServerPort = 9099;

    // Starts nothing. `processHost` and `settings` must outlive the backend; `settings` holds
    // the container settings read at each container run.
    static std::shared_ptr<ACPBackend>
    create(boost::asio::any_io_executor executor, Configuration configuration, ProcessHost& processHost,
           std::shared_ptr<ApprovalCoordinator> approvals,
           std::shared_ptr<ConflictCoordinator> conflictCoordinator,
           std::shared_ptr<ContainerManager> containerManager, std::shared_ptr<MacVMManager> macVMManager,
           std::shared_ptr<ApprovalServerRegistry> approvalServerRegistry, const SettingsStore& settings,
           ClaudeHostCredentialProvider hostGitHub = {});
    ~ACPBackend() override;

    // The backend type's identifier whatever the entry; a run's events carry the entry's own.
    BackendID id() const override { return BackendID::grok; }
    const BackendCapabilities& capabilities() const override { return capabilities_; }
    const Configuration& configuration() const { return configuration_; }

    std::unique_ptr<AgentEventStream> start(RunSpec spec) override;
    std::unique_ptr<AgentEventStream> resume(ResumeSpec spec) override;
    // Always raises `unsupported`: a follow-up is a new run.
    boost::asio::awaitable<void> send(AgentInput input) override;
    boost::asio::awaitable<void> respond(ApprovalID id, Decision decision, std::string decidedBy) override;
    // Settles a stalled host command of the system's tools, which the tool runtime runs.
    boost::asio::awaitable<void> resolveProcessStall(std::string stallID, bool kill) override;
    boost::asio::awaitable<void> interrupt() override;
    boost::asio::awaitable<void> shutdown() override;

    ApprovalCoordinator& approvals() const { return *approvals_; }
    // The ACP session of the latest run: what the next `resume` passes back.
    boost::asio::awaitable<std::optional<std::string>> backendSessionID();

    // The run a resume makes.
    static RunSpec runSpec(const ResumeSpec& spec);
    // The "prompt" of "session/prompt": the extra system prompt first, then one text block per
    // part of the input (an attachment by its name alone).
    static JSONValue promptContent(const AgentInput& input, const std::optional<std::string>& systemPrompt);
    // The "mcpServers" of "session/new" and "session/load": none without a token, else the
    // system's server as the container's agent reaches it.
    static JSONValue morvaneMCPServers(const std::optional<std::string>& token);
    // The "clientCapabilities" the client declares: no file system and no terminal.
    static JSONValue initializeParams(const Configuration& configuration);
    static RunFinished::Outcome outcome(const std::optional<std::string>& stopReason, bool interrupted);
    // Why the run ended when the agent died with the prompt unanswered.
    static std::string exitMessage(const std::string& tool, std::int32_t status,
                                   const std::string& stderrTail);
    // Whether a permission request's "toolCall" is a call of one of `registered`, the tools of
    // the run's token: its server member is exactly "morvane" and its name member names one of
    // them (bare or qualified). The title, free text of the agent's, is never looked at.
    static bool concernsMorvaneMCP(const JSONValue& toolCall, const MCPToolSet& registered);
    // Which of the agent's sign-in methods ("authMethods" of its "initialize" answer) the client
    // may ask for with no one watching: the first that takes an API key (its "_meta" has
    // "api-key") while `variable` finds a non-blank key for it, under one of the entry's
    // `authEnvVars` or the usual variables of the method's provider. Any other method may start
    // a browser or terminal sign-in, whose questions the agent would put on the protocol's
    // output and whose answers it would read from the client's next lines.
    static std::optional<std::string>
    headlessSignInMethod(const JSONValue* authMethods, const ACPAgent& agent,
                         const std::function<std::optional<std::string>(const std::string&)>& variable);
    // Why a run ends when the agent needs a sign-in the client cannot give: the agent's own
    // refusal, how to sign in, and the methods the agent offers.
    static std::string signInAdvice(const std::string& agent, const std::string& refusal,
                                    const JSONValue* authMethods);

    struct RunState;

private:
    ACPBackend(boost::asio::any_io_executor executor, Configuration configuration, ProcessHost& processHost,
               std::shared_ptr<ApprovalCoordinator> approvals,
               std::shared_ptr<ConflictCoordinator> conflictCoordinator,
               std::shared_ptr<ContainerManager> containerManager, std::shared_ptr<MacVMManager> macVMManager,
               std::shared_ptr<ApprovalServerRegistry> approvalServerRegistry, const SettingsStore& settings,
               ClaudeHostCredentialProvider hostGitHub);

    std::unique_ptr<AgentEventStream> makeStream(RunSpec run, std::optional<std::string> resumeSessionID);
    void emit(RunState& state, AgentEvent::Kind kind, std::optional<std::string> nativeType = std::nullopt);
    void checkOnStrand() const;
    bool runsInContainer(const RunSpec& run) const;

    // The run (ACPRunLoop.cpp).
    static boost::asio::awaitable<void> runLoop(std::shared_ptr<ACPBackend> self, RunSpec run,
                                                std::optional<std::string> resumeSessionID,
                                                std::shared_ptr<RunState> state);
    boost::asio::awaitable<void> launch(const RunSpec& run, RunState& state);
    boost::asio::awaitable<std::shared_ptr<ProcessHandle>> launchInContainer(const RunSpec& run,
                                                                             RunState& state);
    boost::asio::awaitable<void> converse(const RunSpec& run, std::optional<std::string> resumeSessionID,
                                          std::shared_ptr<RunState> state);
    // Opens the session, signing in first when the agent refuses it for want of a sign-in.
    boost::asio::awaitable<std::string> openSignedInSession(JSONRPCConnection& rpc, const RunSpec& run,
                                                            std::optional<std::string> resumeSessionID,
                                                            const JSONValue& initialized, RunState& state);
    boost::asio::awaitable<void> finishWithoutAnswer(RunState& state, std::exception_ptr promptError);
    boost::asio::awaitable<void> failRun(std::exception_ptr error, RunState& state);
    void finishRun(RunState& state, RunFinished::Outcome outcome);
    // Whom a command report of the sandbox is attributed to; called only while the backend is
    // held (ClaudeCommandReports).
    static boost::asio::awaitable<std::optional<ClaudeCommandReports::Target>> reportTarget(ACPBackend* self);
    static boost::asio::awaitable<std::optional<ClaudeCommandReports::Target>>
    reportTargetOnStrand(ACPBackend* self);
    static boost::asio::awaitable<void> relayNotifications(std::weak_ptr<ACPBackend> weak,
                                                           std::shared_ptr<RunState> state);
    static boost::asio::awaitable<void> readStderr(LineStream lines, std::shared_ptr<AgentStderrTail> tail,
                                                   std::string executable,
                                                   std::shared_ptr<OneShotEvent> done);

    // The session and the agent's requests (ACPClientRequests.cpp).
    boost::asio::awaitable<std::string> openSession(JSONRPCConnection& rpc, const RunSpec& run,
                                                    std::optional<std::string> resumeSessionID,
                                                    bool supportsLoad,
                                                    const std::optional<std::string>& token);
    static boost::asio::awaitable<void> handleInboundRequest(std::weak_ptr<ACPBackend> weak,
                                                             std::weak_ptr<RunState> weakState,
                                                             JSONRPCConnection::InboundRequest request);
    static boost::asio::awaitable<void> handleInboundOnStrand(std::shared_ptr<ACPBackend> self,
                                                              std::shared_ptr<RunState> state,
                                                              JSONRPCConnection::InboundRequest request);
    boost::asio::awaitable<void> drainOutstandingApprovals(RunState& state);
    boost::asio::awaitable<void> cancelCurrentSession();
    boost::asio::awaitable<void> teardownTurn(RunState& state);

    // Permission requests (ACPPermissions.cpp).
    boost::asio::awaitable<void> handlePermissionRequest(JSONRPCConnection::InboundRequest request,
                                                         std::shared_ptr<JSONRPCConnection> rpc,
                                                         std::shared_ptr<RunState> state);
    boost::asio::awaitable<JSONValue> decidePermission(JSONRPCConnection::InboundRequest request,
                                                       std::vector<JSONValue> options,
                                                       std::shared_ptr<RunState> state);

    static boost::asio::awaitable<std::optional<std::string>>
    backendSessionIDOnStrand(std::shared_ptr<ACPBackend> self);
    static boost::asio::awaitable<void> interruptOnStrand(std::shared_ptr<ACPBackend> self);
    static boost::asio::awaitable<void> shutdownOnStrand(std::shared_ptr<ACPBackend> self);

    boost::asio::any_io_executor executor_;
    boost::asio::any_io_executor strand_;

    // Constant.
    BackendCapabilities capabilities_;
    Configuration configuration_;
    ProcessHost& processHost_;
    std::shared_ptr<ApprovalCoordinator> approvals_;
    std::shared_ptr<ConflictCoordinator> conflictCoordinator_;
    std::shared_ptr<ContainerManager> containerManager_;
    std::shared_ptr<MacVMManager> macVMManager_;
    std::shared_ptr<ApprovalServerRegistry> approvalServerRegistry_;
    const SettingsStore& settings_;
    ClaudeHostCredentialProvider hostGitHub_;

    // Touched only on the strand. What belongs to one run lives in its `RunState`; these
    // outlast runs.
    std::shared_ptr<RunState> run_;
    // Made at the first container run; attributes reports to the backend's current session.
    std::shared_ptr<ClaudeCommandReports> commandReports_;
    // Serves a container run's agent the system's tools; made with the backend.
    std::shared_ptr<ClaudeCodeBackend> toolRuntime_;
    std::optional<SessionID> sessionID_;
    std::uint64_t provisionalSeq_ = 0;
    bool terminating_ = false;
    std::optional<std::string> acpSessionID_;
    std::optional<std::string> backendSessionID_;
};

} // namespace morvane
