// A run from its entry to the launch of the CLI, and the one procedure that ends every run.

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ClaudeCodeBackendInternal.h"
#include "ClaudeMonitorTool.h"
#include "ClaudeTokenProxyCalls.h"
#include "MorvaneCore/Approval/ApprovalCoordinator.h"
#include "MorvaneCore/Approval/ApprovalServerRegistry.h"
#include "MorvaneCore/Approval/MCPApprovalServer.h"
#include "MorvaneCore/Backends/BackendError.h"
#include "MorvaneCore/Backends/ClaudeCode/ClaudeGuestTools.h"
#include "MorvaneCore/Backends/ClaudeCode/ClaudePermissionPrompt.h"
#include "MorvaneCore/Backends/ClaudeCode/ClaudeToolRegistration.h"
#include "MorvaneCore/Backends/ConflictCoordinator.h"
#include "MorvaneCore/Backends/SignInWaitNews.h"
#include "MorvaneCore/Commands/CommandInterceptor.h"
#include "MorvaneCore/Commands/WorktreeMutationGuard.h"
#include "MorvaneCore/Platform/ErrorDescription.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneCore/Process/ProcessError.h"
#include "MorvaneCore/Settings/ContainerServiceSettings.h"
#include "MorvaneCore/Settings/ExternalAgentIntegrationSettings.h"
#include "MorvaneCore/Settings/HostShellSettings.h"
#include "MorvaneCore/Settings/MacVMSettings.h"
#include "MorvaneProtocol/Identifier.h"

namespace morvane {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view loopbackAddress = "127.0.0.1";
constexpr std::string_view guestStreamFailure = "stream never connected from the guest";

AgentEvent::Kind runFinished(RunFinished::Outcome outcome) {
    return kind::RunFinished{RunFinished{.outcome = outcome, .waitingOnBackground = false}};
}

// The edit conflict check as the prompt asks it: the coordinator decides (it answers
// `noConflict` while no arbiter is attached), the prompt turns the answer into the reply.
asio::awaitable<ClaudePermissionPromptContext::EditArbitration>
arbitrateEditWith(std::shared_ptr<ConflictCoordinator> coordinator, SessionID session, std::string task,
                  std::vector<std::string> files, std::optional<std::string> toolUseID) {
    ArbitrationOutcome outcome = co_await coordinator->arbitrate(std::move(session), std::move(task),
                                                                 std::move(files), std::move(toolUseID));
    co_return ClaudePermissionPromptContext::EditArbitration{outcome.resolution,
                                                             std::move(outcome.refreshNotice)};
}

} // namespace

asio::awaitable<void> ClaudeCodeBackend::runLoop(std::shared_ptr<ClaudeCodeBackend> self, RunSpec run,
                                                 std::vector<std::string> resumeArgs,
                                                 std::shared_ptr<RunState> state) {
    // A cancelled run (its reader let go of the stream) aborts the wait it is in; the ending
    // procedure still has to run to its end afterwards.
    co_await asio::this_coro::throw_if_cancelled(false);
    self->checkOnStrand();
    self->run_ = state;
    self->sessionID_ = state->sessionID;
    std::exception_ptr failure;
    try {
        co_await self->prepareAndRun(run, std::move(resumeArgs), *state);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) co_await self->failRun(failure, *state);
    // A later run may have taken over meanwhile; it stays the current one.
    if (self->run_ == state) self->run_.reset();
}

asio::awaitable<void> ClaudeCodeBackend::prepareAndRun(RunSpec& run, std::vector<std::string> resumeArgs,
                                                       RunState& state) {
    // 1. The run is bound to its state already. A session the CLI said it does not know would
    // fail every resume the same way: the turn starts a new session instead, and says so.
    if (state.resumedSessionID && state.resumedSessionID == unknownBackendSessionID_) {
        resumeArgs.clear();
        state.resumedSessionID.reset();
        NoteEvent note;
        note.text = std::string(lostClaudeSessionNote);
        emit(state, kind::Note{std::move(note)});
    }

    // A sandbox the backend cannot provide is refused, never replaced by the host.
    if (run.container && !containerManager_)
        throw BackendError::spawnFailed(
            "containerized run needs the container manager, which is not available "
            "— the run does not fall back to the host");

    // 2. The run's approval server: a shared control container's own, else the backend's.
    state.server = approvalServer_;
    if (run.container && approvalServerRegistry_) {
        const auto shared = containerManager_->allSharedControlContainerNames();
        if (std::find(shared.begin(), shared.end(), run.container->name()) != shared.end())
            state.server = approvalServerRegistry_->server(run.container->name());
    }

    // 3. The container.
    if (run.container) {
        ContainerSpec spec = *run.container;
        std::string name = co_await containerManager_->ensureRunning(std::move(spec));
        state.activeContainerName = std::move(name);
    }

    // 4. The run's bearer token.
    state.serverToken = makeUUIDString();
    const std::string token = *state.serverToken;
    std::shared_ptr<MCPApprovalServer> server = state.server;

    // 5. The control endpoint.
    std::uint16_t serverPort = 0;
    if (run.container) {
        if (!run.container->controlSocketHostPath())
            throw BackendError::spawnFailed(
                "containerized run has no control socket, which every sandboxed run needs");
        const std::string path = *run.container->controlSocketHostPath();
        std::string socketPath = path;
        co_await server->startUnixSocket(std::move(socketPath));
        std::string probePath = path;
        const bool listening = co_await server->isUnixSocketListening(std::move(probePath));
        if (!listening)
            throw BackendError::spawnFailed("approval control socket " + path + " is not listening " +
                                            "(control endpoint unreachable)");
        state.hostShellSocketPath = path;
    } else {
        std::string host(loopbackAddress);
        serverPort = co_await server->start(std::move(host));
        if (serverPort == 0)
            throw BackendError::spawnFailed(
                "approval server did not bind a port (control endpoint unreachable)");
        state.hostControlEndpoint =
            RunState::HostControlEndpoint{std::string(loopbackAddress), serverPort, token};
    }

    // 6 and 7. The permission prompt, the system's tools and the command reports.
    co_await registerRunHandlers(run, state.shared_from_this());

    // 8 to 10. Command line, environment and credentials.
    ClaudeLaunchInputs inputs{
        .configuration = configuration_,
        .run = run,
        .resumeArgs = resumeArgs,
        .hasConflictCoordinator = conflictCoordinator_ != nullptr,
        .hasMacVMManager = macVMManager_ != nullptr,
        .hasContainerManager = containerManager_ != nullptr,
        .hasOAuthTokenProvider = bool(oauthTokenProvider_),
        .activeContainerName = state.activeContainerName,
        .mcpIntegrationAllowsModel =
            ExternalAgentIntegrationSettings::allows(ExternalAgentIntegration::mcp, run.model, settings_),
        .claudeTokenProxyEnabled = ContainerServiceSettings::claudeTokenProxyEnabled(settings_),
        .commandTracingEnabled = ContainerServiceSettings::commandTracingEnabled(settings_),
        .hostIsTavix = CommandInterceptor::hostIsTavix(),
        .serverToken = token,
        .serverPort = serverPort,
        .mcpConfigFile = {},
        .oauthToken = std::nullopt,
        .hostTokenProxyBaseURL = std::nullopt,
        .containerTokenProxySecretPrefix = std::nullopt,
        .githubEnv = {},
        .hookEnv = std::nullopt};

    if (const std::optional<ClaudeHookEnvRequest> request = ClaudeCommandLine::hookEnvRequest(inputs))
        inputs.hookEnv = CommandInterceptor::hookEnv(request->host, request->port, request->token,
                                                     request->sessionID, request->commandTracing,
                                                     request->shellCapture, request->environment, settings_);

    // The token goes in a private file, never on the command line, where every local user can
    // read it.
    // begin: sandbox agent home
    // A containerised CLI opens the file through its agent home, which the session controller
    // prepared and the container mounts at the same path.
    std::optional<std::filesystem::path> mcpFolder;
    if (run.container && !run.container->claudeHomeWritable().empty()) {
        std::error_code error;
        if (std::filesystem::is_directory(run.container->claudeHomeWritable(), error))
            mcpFolder = std::filesystem::path(run.container->claudeHomeWritable());
    }
    // end: sandbox agent home
    state.mcpConfig = ClaudeMCPConfigFile::write(ClaudeCommandLine::controlPort(inputs), token, mcpFolder);
    inputs.mcpConfigFile = state.mcpConfig->path();

    // 9. GitHub access is the host run's alone: a container gets credentials only through its
    // own container settings (the sandbox settings decide), never from the host here.
    state.cleanup = [] {};
    if (ClaudeCommandLine::road(inputs) == ClaudeLaunchRoad::host && gitHubProvisioner_) {
        HostGitHubAccess access = gitHubProvisioner_();
        inputs.githubEnv = std::move(access.env);
        if (access.cleanup) state.cleanup = std::move(access.cleanup);
    }

    // 10. The sign-in token and the token proxy. The container road never takes the token
    // itself: the proxy adds it on the host.
    if (ClaudeCommandLine::road(inputs) == ClaudeLaunchRoad::host) {
        if (oauthTokenProvider_) {
            std::optional<std::string> answer = co_await runToken(state);
            inputs.oauthToken = std::move(answer);
        }
        if (ClaudeCommandLine::wantsHostTokenProxy(inputs)) {
            std::optional<std::string> baseURL = co_await ensureHostTokenProxyBaseURL(oauthTokenProvider_);
            inputs.hostTokenProxyBaseURL = std::move(baseURL);
        }
    } else if (std::optional<std::string> socket = ClaudeCommandLine::containerTokenProxySocket(inputs)) {
        const bool started = co_await startContainerTokenProxy(*socket, oauthTokenProvider_);
        if (started) inputs.containerTokenProxySecretPrefix = tokenProxySecretPrefix();
    }

    // 11. Launch and read. A launch or prompt the process area refuses fails the run with the
    // backend's own error.
    try {
        co_await launchAndRead(run, inputs, state);
    } catch (const ProcessError& error) {
        throw BackendError::fromProcess(error);
    }
}

// The token of a host run. Behind a sign-in that waits for the user this may take as long as
// the user does: the chat's window hears why the run waits, and when that wait is over, and a
// Stop ends the run here and now.
asio::awaitable<std::optional<std::string>> ClaudeCodeBackend::runToken(RunState& state) {
    checkOnStrand();
    auto told = std::make_shared<SignInWaitTold>();
    SignInWait waiting = [told, news = state.signInWait] { told->tell(news); };
    std::shared_ptr<OneShotEvent> interruption = state.interruption;
    auto raced = co_await (oauthTokenProvider_(std::move(waiting)) || interruption->wait());
    told->end();
    if (raced.index() == 1) throw BackendError::spawnFailed("the run was stopped before its CLI started");
    co_return std::get<0>(std::move(raced));
}

std::shared_ptr<ClaudeTokenProxy> ClaudeCodeBackend::makeTokenProxy(OAuthTokenProvider tokenProvider) {
    checkOnStrand();
    ClaudeTokenProxyCalls::TokenProvider perRequest = [weak = weak_from_this(), strand = strand_,
                                                       tokenProvider = std::move(tokenProvider)] {
        return proxiedToken(weak, strand, tokenProvider);
    };
    return ClaudeTokenProxyCalls::make(executor_, std::move(perRequest), configuration_.tokenProxyUpstream,
                                       tokenProxyClient_);
}

// The token of one request of a CLI already running. Behind a sign-in that waits for the user
// the request waits as long as the user does: the window of the run in progress hears why, and
// hears that the wait is over once the token's call ends (its token come, or failed). A Stop
// needs nothing of this: it ends the CLI, whose request goes with it.
asio::awaitable<std::optional<std::string>>
ClaudeCodeBackend::proxiedToken(std::weak_ptr<ClaudeCodeBackend> weak, asio::any_io_executor strand,
                                OAuthTokenProvider tokenProvider) {
    // The wait is told to the run in progress when it begins; it is over when the call ended and
    // the last tell posted has run, whichever run that was.
    auto told = std::make_shared<SignInWaitTold>();
    SignInWait waiting = [weak, strand, told] {
        asio::post(strand, [weak, told] {
            std::shared_ptr<ClaudeCodeBackend> backend = weak.lock();
            if (!backend || !backend->run_ || backend->run_->interruptRequested) return;
            told->tell(backend->run_->signInWait);
        });
    };
    std::optional<std::string> token;
    std::exception_ptr failure;
    try {
        token = co_await tokenProvider(std::move(waiting));
    } catch (...) {
        failure = std::current_exception();
    }
    // After any tell still queued on the strand, so that a wait told late ends too.
    asio::post(strand, [told] { told->end(); });
    if (failure) std::rethrow_exception(failure);
    co_return token;
}

asio::awaitable<std::optional<std::string>>
ClaudeCodeBackend::ensureHostTokenProxyBaseURL(OAuthTokenProvider tokenProvider) {
    checkOnStrand();
    if (hostTokenProxyBaseURL_) co_return hostTokenProxyBaseURL_;
    // A proxy already serving a container listens on loopback too: replaced, it would close the
    // container's socket.
    std::shared_ptr<ClaudeTokenProxy> proxy =
        tokenProxy_ ? tokenProxy_ : makeTokenProxy(std::move(tokenProvider));
    std::uint16_t port = 0;
    std::exception_ptr failure;
    try {
        port = co_await ClaudeTokenProxyCalls::start(proxy, std::string(loopbackAddress));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        logError(LogCategory::claudeauth, "Claude token proxy failed to start: " + describe(failure));
        co_return std::nullopt;
    }
    // Other operations ran while the proxy started: a shutdown must not be outlived by a
    // listener, and a proxy another run started meanwhile is the one to keep.
    if (terminating_ || hostTokenProxyBaseURL_ || (tokenProxy_ && tokenProxy_ != proxy)) {
        if (proxy != tokenProxy_) co_await ClaudeTokenProxyCalls::stop(proxy);
        co_return hostTokenProxyBaseURL_;
    }
    tokenProxy_ = proxy;
    hostTokenProxyBaseURL_ = std::string("http://") + std::string(loopbackAddress) + ":" +
                             std::to_string(port) + ClaudeTokenProxyCalls::secretPrefix(*proxy);
    co_return hostTokenProxyBaseURL_;
}

asio::awaitable<bool> ClaudeCodeBackend::startContainerTokenProxy(std::string socketPath,
                                                                  OAuthTokenProvider tokenProvider) {
    checkOnStrand();
    // A proxy serves a container only on the container's socket: the host's, which listens on
    // loopback alone, is given that socket too rather than counted as serving it.
    if (tokenProxy_ && containerTokenProxySocket_ == socketPath) co_return true;
    const bool joinsHostProxy = tokenProxy_ != nullptr;
    std::shared_ptr<ClaudeTokenProxy> proxy =
        joinsHostProxy ? tokenProxy_ : makeTokenProxy(std::move(tokenProvider));
    std::exception_ptr failure;
    try {
        co_await ClaudeTokenProxyCalls::startUnixSocket(proxy, socketPath);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        logError(LogCategory::claudeauth,
                 "Claude token proxy (container) failed to start: " + describe(failure));
        co_return false;
    }
    if (joinsHostProxy && tokenProxy_ == proxy) {
        containerTokenProxySocket_ = std::move(socketPath);
        co_return true;
    }
    if (terminating_ || tokenProxy_) {
        if (!joinsHostProxy) co_await ClaudeTokenProxyCalls::stop(proxy);
        const bool served = tokenProxy_ != nullptr && containerTokenProxySocket_ == socketPath;
        co_return served;
    }
    tokenProxy_ = std::move(proxy);
    containerTokenProxySocket_ = std::move(socketPath);
    co_return true;
}

std::optional<std::string> ClaudeCodeBackend::tokenProxySecretPrefix() const {
    checkOnStrand();
    if (!tokenProxy_) return std::nullopt;
    return ClaudeTokenProxyCalls::secretPrefix(*tokenProxy_);
}

asio::awaitable<void> ClaudeCodeBackend::stopTokenProxy() {
    checkOnStrand();
    hostTokenProxyBaseURL_.reset();
    containerTokenProxySocket_.reset();
    std::shared_ptr<ClaudeTokenProxy> proxy = std::exchange(tokenProxy_, nullptr);
    if (proxy) co_await ClaudeTokenProxyCalls::stop(std::move(proxy));
}

std::shared_ptr<ClaudeGuestToolHost> ClaudeCodeBackend::guestToolHost(std::weak_ptr<RunState> weakState) {
    checkOnStrand();
    auto guests = std::make_shared<ClaudeGuestToolHost>();
    guests->manager = macVMManager_;
    guests->approvals = approvals_;
    guests->conflictCoordinator = conflictCoordinator_;
    guests->state = guestToolState_;
    guests->strand = strand_;
    // Everything a guest tool reads or changes of a run is its own run's, never a later one's.
    guests->sessionID = [weakState]() -> std::optional<SessionID> {
        auto state = weakState.lock();
        return state ? std::optional<SessionID>(state->sessionID) : std::nullopt;
    };
    guests->emit = [weak = weak_from_this(), weakState](AgentEvent::Kind kind,
                                                        std::optional<std::string> nativeType) {
        auto backend = weak.lock();
        auto state = weakState.lock();
        if (backend && state) backend->emit(*state, std::move(kind), std::move(nativeType));
    };
    guests->markInterruptRequested = [weakState] {
        if (auto state = weakState.lock()) state->interruptRequested = true;
    };
    guests->signalRunningCLI = [weakState](std::int32_t signal) {
        auto state = weakState.lock();
        if (state && state->handle) state->handle->sendSignal(signal);
    };
    guests->resources = [&settings = settings_] {
        return ClaudeGuestResources{.cpus = MacVMSettings::vmCPUs(settings),
                                    .memoryGiB = MacVMSettings::vmMemoryGiB(settings),
                                    .sshUser = MacVMSettings::sshUser(settings)};
    };
    guests->linuxIsolatedNetwork = [&settings = settings_] {
        return MacVMSettings::linuxIsolatedNetwork(settings);
    };
    guests->now = configuration_.now;
    guests->hostCommandTimeoutNanos = configuration_.hostCommandTimeoutNanos;
    return guests;
}

asio::awaitable<void> ClaudeCodeBackend::registerRunHandlers(const RunSpec& run,
                                                             std::shared_ptr<RunState> state) {
    co_await registerRunTools(run, state);
    std::shared_ptr<MCPApprovalServer> server = state->server;

    if (!commandReports_) {
        ClaudeCodeBackend* raw = this;
        commandReports_ = ClaudeCommandReports::create(executor_, std::weak_ptr<void>(weak_from_this()),
                                                       [raw] { return reportTarget(raw); });
    }
    const auto kinds = ClaudeCommandReports::kindsFor(run.container, CommandInterceptor::hostIsTavix(),
                                                      HostShellSettings::tolmEnabled(settings_));
    std::string reportToken = *state->serverToken;
    co_await commandReports_->registerHandlers(*server, std::move(reportToken), kinds);
}

asio::awaitable<MCPToolSet>
ClaudeCodeBackend::registerToolRuntime(std::shared_ptr<MCPApprovalServer> server, std::string token,
                                       RunSpec run, std::optional<std::string> activeContainerName) {
    co_return co_await onStrand(strand_, &registerToolRuntimeOnStrand, shared_from_this(), std::move(server),
                                std::move(token), std::move(run), std::move(activeContainerName));
}

asio::awaitable<MCPToolSet>
ClaudeCodeBackend::registerToolRuntimeOnStrand(std::shared_ptr<ClaudeCodeBackend> self,
                                               std::shared_ptr<MCPApprovalServer> server, std::string token,
                                               RunSpec run, std::optional<std::string> activeContainerName) {
    self->checkOnStrand();
    // The embedding backend's run has no stream of ours: its events leave through the sink, and
    // the channel only stands in should the sink be missing.
    auto state = std::make_shared<RunState>(std::make_shared<AgentEventChannel>(), run, std::nullopt);
    state->server = std::move(server);
    state->serverToken = std::move(token);
    state->activeContainerName = std::move(activeContainerName);
    self->sessionID_ = run.sessionID;
    // Held until the next run, so that a tool call arriving late still finds the run it belongs to.
    self->toolRuntimeRun_ = state;
    co_await self->registerRunTools(run, state);
    self->checkOnStrand();
    co_return state->offeredTools;
}

asio::awaitable<void> ClaudeCodeBackend::registerRunTools(const RunSpec& run,
                                                          std::shared_ptr<RunState> state) {
    std::weak_ptr<ClaudeCodeBackend> weak = weak_from_this();
    std::weak_ptr<RunState> weakState = state;
    MCPApprovalServer::ApprovalHandler approval = [weak, weakState](MCPToolRecords::ApprovalCall call) {
        return answerPermissionPrompt(weak, weakState, std::move(call));
    };
    ClaudeToolHost host{.backend = std::weak_ptr<void>(weak_from_this()),
                        .approval = std::move(approval),
                        .conflictCoordinator = conflictCoordinator_,
                        .hasVMManager = macVMManager_ != nullptr,
                        .hasContainerManager = containerManager_ != nullptr,
                        .hostExec = {},
                        .guests = guestToolHost(weakState),
                        .linuxContainer = {},
                        .monitors = monitors_,
                        .activeContainerName = state->activeContainerName};
    // An embedding backend's agent asks in its own protocol, never through `approve`.
    host.registersApprove = state != toolRuntimeRun_;
    host.linuxContainer = [weak](MCPToolRecords::ContainerToolCall call, std::string image,
                                 std::string worktree) {
        return handleLinuxContainerCall(weak, std::move(call), std::move(image), std::move(worktree));
    };
    host.hostExec = [weak, weakState](MCPToolRecords::HostExecCall call, std::string workdir) {
        return answerHostExec(weak, weakState, std::move(call), std::move(workdir));
    };
    ClaudeToolRun toolRun = ClaudeToolRun::of(run);
    state->offeredTools = morvane::offeredTools(toolRun, host);
    std::string token = *state->serverToken;
    std::shared_ptr<MCPApprovalServer> server = state->server;
    co_await registerMorvaneTools(*server, std::move(token), std::move(toolRun), std::move(host));
}

asio::awaitable<std::optional<ClaudeCommandReports::Target>>
ClaudeCodeBackend::reportTarget(ClaudeCodeBackend* self) {
    co_return co_await onStrand(self->strand_, &reportTargetOnStrand, self);
}

asio::awaitable<std::optional<ClaudeCommandReports::Target>>
ClaudeCodeBackend::reportTargetOnStrand(ClaudeCodeBackend* self) {
    self->checkOnStrand();
    if (!self->sessionID_ || !self->conflictCoordinator_) co_return std::nullopt;
    co_return ClaudeCommandReports::Target{*self->sessionID_, self->conflictCoordinator_};
}

asio::awaitable<MCPToolRecords::Reply>
ClaudeCodeBackend::answerPermissionPrompt(std::weak_ptr<ClaudeCodeBackend> weak,
                                          std::weak_ptr<RunState> weakState,
                                          MCPToolRecords::ApprovalCall call) {
    std::shared_ptr<ClaudeCodeBackend> self = weak.lock();
    if (!self) co_return MCPToolRecords::Reply::deny("Session terminated");
    // The prompt may wait for the user for a long time: it keeps the coordinator alive, never
    // the backend.
    std::shared_ptr<ApprovalCoordinator> approvals = self->approvals_;
    asio::any_io_executor strand = self->strand_;
    // Everything the prompt reads or changes is its own run's, never that of a run after it.
    auto on = [weakState](auto read) {
        return [weakState, read] {
            auto state = weakState.lock();
            return state ? read(*state) : decltype(read(*state)){};
        };
    };
    ClaudePermissionPromptContext context{
        .approvals = *approvals,
        .sessionID = on([](RunState& s) { return std::optional<SessionID>(s.sessionID); }),
        .autoApprove = on([](RunState& s) { return s.autoApprove; }),
        .blockNativeSubagentSpawns = on([](RunState& s) { return s.blockNativeSubagentSpawns; }),
        // The pointer to the monitor tool only where the run was given it.
        .hasMonitorEventSink = on([](RunState& s) { return offers(s.offeredTools, MCPTool::monitor); }),
        .arbitrateEdit =
            self->conflictCoordinator_
                ? ClaudePermissionPromptContext::ArbitrateEdit(
                      [coordinator = self->conflictCoordinator_](SessionID session, std::string task,
                                                                 std::vector<std::string> files,
                                                                 std::optional<std::string> toolUseID) {
                          return arbitrateEditWith(coordinator, std::move(session), std::move(task),
                                                   std::move(files), std::move(toolUseID));
                      })
                : ClaudePermissionPromptContext::ArbitrateEdit(),
        .worktreeMutationDenial =
            [](const std::string& command) { return WorktreeMutationGuard::denialReason(command); },
        .emit =
            [weak, weakState](AgentEvent::Kind kind, std::optional<std::string> nativeType) {
                auto backend = weak.lock();
                auto state = weakState.lock();
                if (backend && state) backend->emit(*state, std::move(kind), std::move(nativeType));
            },
        .markInterruptRequested =
            [weakState] {
                if (auto state = weakState.lock()) state->interruptRequested = true;
            },
        .signalRunningCLI =
            [weakState](std::int32_t signal) {
                auto state = weakState.lock();
                if (state && state->handle) state->handle->sendSignal(signal);
            },
        .now = self->configuration_.now};
    self.reset();
    // On the actor's strand, so the getters and `emit` touch its state only there.
    std::optional<MCPToolRecords::Reply> reply =
        co_await onStrand(strand, &promptOnStrand, std::move(context), std::move(call));
    co_return std::move(*reply);
}

// The hop hands its result over through a default value, which a reply has not.
asio::awaitable<std::optional<MCPToolRecords::Reply>>
ClaudeCodeBackend::promptOnStrand(ClaudePermissionPromptContext context, MCPToolRecords::ApprovalCall call) {
    co_return co_await handlePermissionPrompt(std::move(context), std::move(call));
}

// ---------------------------------------------------------------------------------------------
// Ending a run.

asio::awaitable<void> ClaudeCodeBackend::failRun(std::exception_ptr error, RunState& state) {
    state.runCleanup();
    // A process launched before the failure is ended and reaped, never left running on its
    // own; an interrupt, a shutdown or the silence report is already ending it.
    const bool endedElsewhere = state.interruptRequested || terminating_ || state.spawnStalled;
    if (state.launched && !endedElsewhere) {
        std::shared_ptr<ProcessHandle> handle = state.launched;
        asio::co_spawn(handle->executor(), handle->terminate(shutdownGraceNanos), asio::detached);
    }

    if (endedElsewhere) {
        if (!state.sawRunFinished) {
            // A run cut short by a shutdown did not complete, whatever ended it.
            const auto outcome =
                state.spawnStalled ? RunFinished::Outcome::errored : RunFinished::Outcome::interrupted;
            emit(state, runFinished(outcome));
        }
        co_await endRun("Run interrupted", nullptr, state);
        co_return;
    }
    if (describe(error).find(guestStreamFailure) != std::string::npos) {
        emit(state, kind::Error{AgentError{
                        .recoverable = true,
                        .message = "The container couldn't establish the agent's I/O channel, so the "
                                   "turn didn't start. This is usually transient — run the turn again."}});
        if (!state.sawRunFinished) emit(state, runFinished(RunFinished::Outcome::errored));
        co_await endRun("Run failed to start", nullptr, state);
        co_return;
    }
    co_await endRun("Run failed", error, state);
}

asio::awaitable<void> ClaudeCodeBackend::endRun(std::string reason, std::exception_ptr error,
                                                RunState& state) {
    if (state.watchdog) state.watchdog->cancel();
    if (state.stderrLines) state.stderrLines->cancel();
    if (state.capture) state.capture->close();
    co_await approvals_->cancelOutstanding(std::move(reason));
    co_await teardownRun(state);
    if (state.mcpConfig) state.mcpConfig->remove();
    state.channel->finish(error);
    state.runCleanup();
}

asio::awaitable<void> ClaudeCodeBackend::teardownRun(RunState& state) {
    if (state.serverToken) {
        std::string token = *std::exchange(state.serverToken, std::nullopt);
        std::shared_ptr<MCPApprovalServer> server = state.server ? state.server : approvalServer_;
        co_await server->unregister(std::move(token));
    }
    state.server.reset();
    if (state.activeContainerName) {
        if (containerManager_) containerManager_->finishBookkeeping(*state.activeContainerName);
        state.activeContainerName.reset();
    }
    state.handle.reset();
}

} // namespace morvane
