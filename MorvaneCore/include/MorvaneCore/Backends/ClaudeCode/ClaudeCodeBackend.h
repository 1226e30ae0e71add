#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Approval/MCPToolRecords.h"
#include "MorvaneCore/Backends/AgentBackend.h"
#include "MorvaneCore/Backends/AgentEventChannel.h"
#include "MorvaneCore/Backends/ClaudeCode/ClaudeCodeConfiguration.h"
#include "MorvaneCore/Backends/ClaudeCode/ClaudeCommandReports.h"
#include "MorvaneCore/Backends/ClaudeCode/ClaudeHostCredentials.h"
#include "MorvaneCore/Backends/ContainerKillDiagnosis.h"
#include "MorvaneCore/Backends/ContainerSpec.h"
#include "MorvaneCore/Process/LineStream.h"
#include "MorvaneProtocol/AgentEvent.h"

namespace morvane {

class AgentStderrTail;
class ApprovalCoordinator;
class ApprovalServerRegistry;
class ClaudeHostCommands;
struct ClaudeLaunchInputs;
class ClaudeMonitors;
struct ClaudePermissionPromptContext;
struct ClaudeSpawnWatchdog;
class ClaudeTokenProxy;
struct ClaudeGuestToolHost;
struct ClaudeGuestToolState;
class ConflictCoordinator;
class HTTPSClient;
class MacVMManager;
class MCPApprovalServer;
class OneShotEvent;
class ProcessHandle;
class ProcessHost;
class SettingsStore;

// The Claude Code CLI as an `AgentBackend`: one instance serves one chat session, and every
// turn is one CLI process in the session's worktree (or in its Linux container) that reads the
// turn as one stream-JSON line and writes stream-JSON lines back, which become the run's
// events. The instance also answers the CLI's permission prompts and hosts the system's tools
// on the run's approval server under a bearer token of the run's own.
//
// An actor: its state lives on its own strand; every operation hops there first. Held by
// `std::shared_ptr` (`create`), since the tasks it starts hold it weakly.
class ClaudeCodeBackend final : public AgentBackend, public std::enable_shared_from_this<ClaudeCodeBackend> {
public:
    using Configuration = ClaudeCodeConfiguration;
    // Told, from any thread, that the token waits for a sign-in under way.
    using SignInWait = std::function<void()>;
    // A fresh sign-in token for the CLI, or nothing; `waiting` may be empty. Its wait may take as
    // long as a sign-in does: a cancellation of the call ends that wait.
    using OAuthTokenProvider =
        std::function<boost::asio::awaitable<std::optional<std::string>>(SignInWait waiting)>;
    // Where an embedding backend takes the events instead of a stream; called on the actor's
    // strand, so it must be safe to call from any thread.
    using PlatformToolEventSink = std::function<void(AgentEvent::Kind, std::optional<std::string>)>;

    // The GitHub access of one host run: variables that point git and gh at credential files
    // written for the run alone, and the removal of those files, which the run calls once.
    using HostGitHubAccess = ClaudeHostCredentials;
    // Writes the user's GitHub credentials for one host run; none gives host runs no access.
    // Never raises.
    using HostGitHubProvisioner = ClaudeHostCredentialProvider;

    // What the backend needs of the Linux-container service. With none given, a run that asks
    // for a container fails with `spawnFailed`: it never falls back to the host.
    class ContainerManager {
    public:
        // How a container's control plane answered a probe.
        using BridgeUnreachable = ControlPlaneBridgeUnreachable;
        using ProbeFailed = ControlPlaneProbeFailed;
        using Responsive = ControlPlaneResponsive;
        using Unresponsive = ControlPlaneUnresponsive;
        using ControlPlaneProbe = morvane::ControlPlaneProbe;

        virtual ~ContainerManager() = default;

        virtual std::vector<std::string> allSharedControlContainerNames() const = 0;
        // Starts or reuses the container and counts one more user of it; answers its name.
        virtual boost::asio::awaitable<std::string> ensureRunning(ContainerSpec spec) = 0;
        // A process in the named running container; `argv` starts with the executable.
        virtual boost::asio::awaitable<std::shared_ptr<ProcessHandle>>
        exec(std::string name, std::string workdir, std::map<std::string, std::string> env,
             std::vector<std::string> argv, std::optional<std::int64_t> uid,
             std::optional<std::int64_t> gid) = 0;
        // The physical container behind a logical name, or the name itself.
        virtual std::string physical(const std::string& name) const = 0;
        // Gives back the use that `ensureRunning` counted.
        virtual void finishBookkeeping(const std::string& name) = 0;
        // Both take the physical name and never throw.
        virtual boost::asio::awaitable<ContainerKillDiagnosis> diagnoseKill(std::string physicalName) = 0;
        virtual boost::asio::awaitable<ControlPlaneProbe> probeControlPlane(std::string physicalName) = 0;
        // Takes the logical name.
        virtual boost::asio::awaitable<void> requestControlPlaneRecovery(std::string name) = 0;

        // The agent's own throwaway containers; each takes the logical name. A manager that
        // keeps none answers that nothing runs and that nothing was left on disk.
        virtual boost::asio::awaitable<bool> isRunning(std::string name);
        // Stops the container and forgets its users; its disk stays for a later start.
        virtual boost::asio::awaitable<void> stopAgentContainer(std::string name);
        // Stops the container and deletes its disk; true when the disk is gone.
        virtual boost::asio::awaitable<bool> removeAgentContainer(std::string name);
    };

    // How long a containerised CLI may stay silent after its launch before it is reported.
    static constexpr std::uint64_t silentSpawnDelayNanos = 60'000'000'000ULL;
    static constexpr std::uint64_t interruptGraceNanos = 5'000'000'000ULL;
    static constexpr std::uint64_t shutdownGraceNanos = 3'000'000'000ULL;
    static constexpr std::uint64_t hostCommandGraceNanos = 3'000'000'000ULL;

    // Starts nothing. `processHost` and `settings` must outlive the backend; `settings` is read
    // at each run for the settings that shape the CLI's command line. `macVMManager` serves
    // both guests of the chat; without one no guest tool is offered.
    static std::shared_ptr<ClaudeCodeBackend>
    create(boost::asio::any_io_executor executor, Configuration configuration, ProcessHost& processHost,
           std::shared_ptr<MCPApprovalServer> approvalServer, std::shared_ptr<ApprovalCoordinator> approvals,
           std::shared_ptr<ContainerManager> containerManager, std::shared_ptr<MacVMManager> macVMManager,
           std::shared_ptr<ConflictCoordinator> conflictCoordinator,
           std::shared_ptr<ApprovalServerRegistry> approvalServerRegistry,
           OAuthTokenProvider oauthTokenProvider, const SettingsStore& settings,
           HostGitHubProvisioner gitHubProvisioner = {});

    ~ClaudeCodeBackend() override;

    BackendID id() const override { return BackendID::claudeCode; }
    const BackendCapabilities& capabilities() const override { return capabilities_; }
    MCPToolSet offeredTools(const RunToolAccess& tools) const override;

    std::unique_ptr<AgentEventStream> start(RunSpec spec) override;
    std::unique_ptr<AgentEventStream> resume(ResumeSpec spec) override;
    boost::asio::awaitable<void> send(AgentInput input) override;
    boost::asio::awaitable<void> respond(ApprovalID id, Decision decision, std::string decidedBy) override;
    boost::asio::awaitable<void> interrupt() override;
    boost::asio::awaitable<void> skipToolCall(ToolCall call) override;
    boost::asio::awaitable<void> resolveProcessStall(std::string stallID, bool kill) override;
    boost::asio::awaitable<void> shutdown() override;

    // The session's pending approvals.
    ApprovalCoordinator& approvals() const { return *approvals_; }
    // The CLI's own session identifier from the latest run's stream: what the next `resume`
    // passes back.
    boost::asio::awaitable<std::optional<std::string>> backendSessionID();
    // For an embedding backend: every later event goes to the sink, unnumbered.
    boost::asio::awaitable<void> setPlatformToolEventSink(PlatformToolEventSink sink);
    // For an embedding backend, whose own agent runs in a container: installs under `token` on
    // `server` the system's whole tool set for `run`, exactly as for a run of this backend's own
    // CLI (the same permission prompt, host-command gate and stalls, guests, agent containers and
    // monitors), and answers the tools installed. The tools serve that run until the next call;
    // their events go to the platform tool event sink.
    boost::asio::awaitable<MCPToolSet> registerToolRuntime(std::shared_ptr<MCPApprovalServer> server,
                                                           std::string token, RunSpec run,
                                                           std::optional<std::string> activeContainerName);

    // The stdin line of one user turn, without its line end.
    static std::string userMessageLine(const AgentInput& input);

    // Tests only: a shorter silence before a containerised CLI is reported.
    void setSilentSpawnDelayForTesting(std::uint64_t nanos) { silentSpawnDelay_ = nanos; }

    using EventChannel = AgentEventChannel;
    struct RunState;

private:
    ClaudeCodeBackend(boost::asio::any_io_executor executor, Configuration configuration,
                      ProcessHost& processHost, std::shared_ptr<MCPApprovalServer> approvalServer,
                      std::shared_ptr<ApprovalCoordinator> approvals,
                      std::shared_ptr<ContainerManager> containerManager,
                      std::shared_ptr<MacVMManager> macVMManager,
                      std::shared_ptr<ConflictCoordinator> conflictCoordinator,
                      std::shared_ptr<ApprovalServerRegistry> approvalServerRegistry,
                      OAuthTokenProvider oauthTokenProvider, const SettingsStore& settings,
                      HostGitHubProvisioner gitHubProvisioner);

    std::unique_ptr<AgentEventStream> makeStream(RunSpec run, std::vector<std::string> resumeArgs,
                                                 std::optional<std::string> resumedSessionID);

    // On the strand. The one place where events are numbered and delivered; a run's events go
    // to its own stream only.
    void emit(RunState& state, AgentEvent::Kind kind, std::optional<std::string> nativeType = std::nullopt);
    // The approval server of the current run, or the backend's own between runs.
    MCPApprovalServer& currentServer() const;
    // Called where the state below is reached: aborts unless on the strand.
    void checkOnStrand() const;

    // The run, step by step on the strand (ClaudeRunPreparation.cpp, ClaudeRunLoop.cpp).
    static boost::asio::awaitable<void> runLoop(std::shared_ptr<ClaudeCodeBackend> self, RunSpec run,
                                                std::vector<std::string> resumeArgs,
                                                std::shared_ptr<RunState> state);
    boost::asio::awaitable<std::optional<std::string>> runToken(RunState& state);
    boost::asio::awaitable<void> prepareAndRun(RunSpec& run, std::vector<std::string> resumeArgs,
                                               RunState& state);
    boost::asio::awaitable<std::shared_ptr<ProcessHandle>> launch(ClaudeLaunchInputs& inputs);
    boost::asio::awaitable<void> launchAndRead(RunSpec& run, ClaudeLaunchInputs& inputs, RunState& state);
    // One process of the run, read to the end of its output; true when it refused to resume a
    // session it does not know and the run goes on in a fresh one.
    boost::asio::awaitable<bool> launchAndReadOnce(RunSpec& run, ClaudeLaunchInputs& inputs, RunState& state);
    boost::asio::awaitable<void> endOfOutput(const RunSpec& run, RunState& state);
    boost::asio::awaitable<void> failRun(std::exception_ptr error, RunState& state);
    boost::asio::awaitable<void> endRun(std::string reason, std::exception_ptr error, RunState& state);
    boost::asio::awaitable<void> teardownRun(RunState& state);
    boost::asio::awaitable<void> registerRunHandlers(const RunSpec& run, std::shared_ptr<RunState> state);
    // The tool half of `registerRunHandlers`, which an embedding backend's run gets alone.
    boost::asio::awaitable<void> registerRunTools(const RunSpec& run, std::shared_ptr<RunState> state);
    static boost::asio::awaitable<MCPToolSet>
    registerToolRuntimeOnStrand(std::shared_ptr<ClaudeCodeBackend> self,
                                std::shared_ptr<MCPApprovalServer> server, std::string token, RunSpec run,
                                std::optional<std::string> activeContainerName);
    // What the guest tools reach of the backend and of the run.
    std::shared_ptr<ClaudeGuestToolHost> guestToolHost(std::weak_ptr<RunState> weakState);
    // The chat's token proxy, made at the first run that needs one and kept until shutdown
    // (ClaudeRunPreparation.cpp). A failed start stores nothing, so the next run tries again.
    boost::asio::awaitable<std::optional<std::string>>
    ensureHostTokenProxyBaseURL(OAuthTokenProvider tokenProvider);
    boost::asio::awaitable<bool> startContainerTokenProxy(std::string socketPath,
                                                          OAuthTokenProvider tokenProvider);
    std::shared_ptr<ClaudeTokenProxy> makeTokenProxy(OAuthTokenProvider tokenProvider);
    static boost::asio::awaitable<std::optional<std::string>>
    proxiedToken(std::weak_ptr<ClaudeCodeBackend> weak, boost::asio::any_io_executor strand,
                 OAuthTokenProvider tokenProvider);
    // The running proxy's path prefix ("/" + its secret), or nothing.
    std::optional<std::string> tokenProxySecretPrefix() const;
    // Stops the proxy and forgets it and its base URL.
    boost::asio::awaitable<void> stopTokenProxy();
    static boost::asio::awaitable<MCPToolRecords::Reply>
    answerPermissionPrompt(std::weak_ptr<ClaudeCodeBackend> weak, std::weak_ptr<RunState> weakState,
                           MCPToolRecords::ApprovalCall call);
    static boost::asio::awaitable<std::optional<MCPToolRecords::Reply>>
    promptOnStrand(ClaudePermissionPromptContext context, MCPToolRecords::ApprovalCall call);

    static boost::asio::awaitable<std::optional<ClaudeCommandReports::Target>>
    reportTarget(ClaudeCodeBackend* self);

    // The host_exec tool's way onto the actor (ClaudeBackendHostCommands.cpp).
    static boost::asio::awaitable<MCPToolRecords::HostExecReply>
    answerHostExec(std::weak_ptr<ClaudeCodeBackend> weak, std::weak_ptr<RunState> weakState,
                   MCPToolRecords::HostExecCall call, std::string workdir);
    static boost::asio::awaitable<std::optional<MCPToolRecords::HostExecReply>>
    hostExecOnStrand(std::shared_ptr<ClaudeCodeBackend> self, std::weak_ptr<RunState> weakState,
                     MCPToolRecords::HostExecCall call, std::string workdir);
    static boost::asio::awaitable<void> resolveProcessStallOnStrand(std::shared_ptr<ClaudeCodeBackend> self,
                                                                    std::string stallID, bool kill);

    // Off the actor: keeps the tail of the CLI's standard error.
    static boost::asio::awaitable<void> readStderr(std::weak_ptr<ClaudeCodeBackend> weak,
                                                   std::weak_ptr<RunState> weakState, LineStream lines,
                                                   std::shared_ptr<AgentStderrTail> tail,
                                                   std::shared_ptr<OneShotEvent> done);
    void noteBackgroundWaitCutoff(RunState& state);

    // The silence watchdog of container runs (ClaudeSilentSpawn.cpp).
    static boost::asio::awaitable<void> watchSpawn(std::weak_ptr<ClaudeCodeBackend> weak,
                                                   std::weak_ptr<RunState> weakState,
                                                   std::shared_ptr<ClaudeSpawnWatchdog> watchdog,
                                                   std::shared_ptr<AgentStderrTail> tail);
    boost::asio::awaitable<void> reportStalledSpawnIfSilent(RunState& state,
                                                            std::shared_ptr<AgentStderrTail> tail);

    static boost::asio::awaitable<std::optional<std::string>>
    backendSessionIDOnStrand(std::shared_ptr<ClaudeCodeBackend> self);
    static boost::asio::awaitable<void>
    setPlatformToolEventSinkOnStrand(std::shared_ptr<ClaudeCodeBackend> self, PlatformToolEventSink sink);
    static boost::asio::awaitable<std::optional<ClaudeCommandReports::Target>>
    reportTargetOnStrand(ClaudeCodeBackend* self);
    static boost::asio::awaitable<void> sendOnStrand(std::shared_ptr<ClaudeCodeBackend> self,
                                                     AgentInput input);
    static boost::asio::awaitable<void> interruptOnStrand(std::shared_ptr<ClaudeCodeBackend> self);
    static boost::asio::awaitable<void> skipOnStrand(std::shared_ptr<ClaudeCodeBackend> self, ToolCall call);
    // On the strand: an event of the backend's own tools, which belongs to the run in progress
    // (or the embedding backend's sink); with neither it is dropped, its number used up.
    void emitFromTool(AgentEvent::Kind kind);
    static boost::asio::awaitable<void> shutdownOnStrand(std::shared_ptr<ClaudeCodeBackend> self);

    // The agent's throwaway containers (ClaudeAgentContainerTool.cpp).
    static boost::asio::awaitable<MCPToolRecords::ContainerToolReply>
    handleLinuxContainerCall(std::weak_ptr<ClaudeCodeBackend> weak, MCPToolRecords::ContainerToolCall call,
                             std::string defaultImage, std::string hostWorktree);
    // Always answers; optional only because the hop onto the strand needs a default value.
    static boost::asio::awaitable<std::optional<MCPToolRecords::ContainerToolReply>>
    linuxContainerOnStrand(std::shared_ptr<ClaudeCodeBackend> self, MCPToolRecords::ContainerToolCall call,
                           std::string defaultImage, std::string hostWorktree);
    boost::asio::awaitable<MCPToolRecords::ContainerToolReply>
    createAgentContainer(MCPToolRecords::ContainerToolCall call, std::string defaultImage,
                         std::string hostWorktree);
    boost::asio::awaitable<MCPToolRecords::ContainerToolReply>
    execInAgentContainer(MCPToolRecords::ContainerToolCall call);
    boost::asio::awaitable<MCPToolRecords::ContainerToolReply>
    stopAgentContainer(MCPToolRecords::ContainerToolCall call);
    boost::asio::awaitable<MCPToolRecords::ContainerToolReply>
    removeAgentContainer(MCPToolRecords::ContainerToolCall call);
    std::string agentContainerName(const SessionID& session, const std::optional<std::string>& label) const;
    std::vector<std::string> agentContainerNames() const;
    // A note of the tool's lifecycle steps, to the current run (or the embedding backend's sink).
    void announceAgentContainerStep(std::string text, std::string icon, bool narratesTool);

    boost::asio::any_io_executor executor_;
    boost::asio::any_io_executor strand_;

    // Constant.
    BackendCapabilities capabilities_;
    Configuration configuration_;
    ProcessHost& processHost_;
    std::shared_ptr<MCPApprovalServer> approvalServer_;
    std::shared_ptr<ApprovalServerRegistry> approvalServerRegistry_;
    std::shared_ptr<ApprovalCoordinator> approvals_;
    std::shared_ptr<ContainerManager> containerManager_;
    std::shared_ptr<MacVMManager> macVMManager_;
    std::shared_ptr<ConflictCoordinator> conflictCoordinator_;
    OAuthTokenProvider oauthTokenProvider_;
    const SettingsStore& settings_;
    HostGitHubProvisioner gitHubProvisioner_;

    // Made at the first run (it needs the backend's weak reference); shared by every run.
    std::shared_ptr<ClaudeCommandReports> commandReports_;

    // Touched only on the strand. What belongs to one run lives in its `RunState`, made afresh
    // for each run; these outlast runs.
    std::shared_ptr<RunState> run_; // the run in progress, if any
    // An embedding backend's latest run, which its tools' closures reach weakly.
    std::shared_ptr<RunState> toolRuntimeRun_;
    std::map<std::uint64_t, std::shared_ptr<ProcessHandle>> inFlightHostHandles_;
    std::uint64_t hostCommandSeq_ = 0;
    // The session's host-command grant and hang reports; made at the first use.
    std::shared_ptr<ClaudeHostCommands> hostCommands_;
    // The guest tools' grants, computer-use permissions and active guests, for the session.
    std::shared_ptr<ClaudeGuestToolState> guestToolState_;
    // The chat's session, from the latest run: whom command reports are attributed to.
    std::optional<SessionID> sessionID_;
    std::uint64_t provisionalSeq_ = 0;
    bool terminating_ = false;
    PlatformToolEventSink platformToolEventSink_;
    std::optional<std::string> backendSessionID_;
    // A CLI session that the CLI said it does not know (it was never saved): a later resume of
    // it starts a new session instead of failing the same way again.
    std::optional<std::string> unknownBackendSessionID_;
    std::uint64_t silentSpawnDelay_ = silentSpawnDelayNanos;
    // The token proxy serving this chat's runs (host or container), and the host proxy's base
    // URL with its secret; both cleared by shutdown.
    std::shared_ptr<ClaudeTokenProxy> tokenProxy_;
    std::optional<std::string> hostTokenProxyBaseURL_;
    // The Unix socket the proxy serves a container on, once it listens there.
    std::optional<std::string> containerTokenProxySocket_;
    // The proxy's one connection pool to the upstream, made with the first proxy.
    std::shared_ptr<HTTPSClient> tokenProxyClient_;
    // The containers this chat's agent created, by logical name: the only ones the tool acts on.
    std::map<std::string, ContainerSpec> agentContainerSpecs_;
    // Names whose create is under way: taken for numbering and refused to a second create.
    std::set<std::string> agentContainersBeingCreated_;
    // The control socket opened for agent containers when the chat runs on the host; kept for
    // the chat's life, so every later agent container joins it.
    std::optional<std::string> agentContainerSocketPath_;
    // The chat's background monitors, on this strand; they outlive runs and end at shutdown.
    std::shared_ptr<ClaudeMonitors> monitors_;
};

} // namespace morvane
