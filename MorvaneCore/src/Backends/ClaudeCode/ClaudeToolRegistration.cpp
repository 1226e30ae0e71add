#include "MorvaneCore/Backends/ClaudeCode/ClaudeToolRegistration.h"

#include <chrono>
#include <utility>

#include <boost/asio/post.hpp>

#include "ClaudeAgentContainerTool.h"
#include "ClaudeHostExecTool.h"
#include "ClaudeMonitorTool.h"
#include "MorvaneCore/Backends/ClaudeCode/ClaudeGuestTools.h"
#include "MorvaneCore/Backends/ConflictCoordinator.h"
#include "MorvaneCore/Platform/ErrorDescription.h"
#include "MorvaneCore/Platform/Log.h"

namespace morvane {

namespace asio = boost::asio;

using ApprovalServer = MCPApprovalServer;

// The runtime's own server only answers between runs; every run's tools live on the server the
// embedding backend hands it.
constexpr auto toolRuntimeKeepAlive = std::chrono::seconds(20);

std::shared_ptr<ClaudeCodeBackend> makeToolRuntime(
    asio::any_io_executor executor, ProcessHost& processHost, std::shared_ptr<ApprovalCoordinator> approvals,
    std::shared_ptr<ClaudeCodeBackend::ContainerManager> containerManager,
    std::shared_ptr<MacVMManager> macVMManager, std::shared_ptr<ConflictCoordinator> conflictCoordinator,
    std::shared_ptr<ApprovalServerRegistry> approvalServerRegistry, const SettingsStore& settings,
    const ProcessStallConfig& hostCommandStallConfig) {
    std::shared_ptr<MCPApprovalServer> server = MCPApprovalServer::create(executor, toolRuntimeKeepAlive);
    ClaudeCodeConfiguration configuration = ClaudeCodeConfiguration::application();
    configuration.hostCommandStallConfig = hostCommandStallConfig;
    return ClaudeCodeBackend::create(std::move(executor), std::move(configuration), processHost,
                                     std::move(server), std::move(approvals), std::move(containerManager),
                                     std::move(macVMManager), std::move(conflictCoordinator),
                                     std::move(approvalServerRegistry), {}, settings);
}

ClaudeToolRun ClaudeToolRun::of(const RunSpec& run) {
    return ClaudeToolRun{run.sessionID, run.worktree, run.container, run.tools};
}

ClaudeToolRun ClaudeToolRun::of(const ResumeSpec& run) {
    return ClaudeToolRun{run.sessionID, run.worktree, run.container, run.tools};
}

MCPToolSet offeredTools(const ClaudeToolRun& run, const ClaudeToolHost& host) {
    return offeredTools(run.tools, host.services());
}

ClaudeCodeBackend::PlatformToolEventSink
toolEventsOnStrand(asio::any_io_executor strand,
                   std::function<void(AgentEvent::Kind, std::optional<std::string>)> deliver) {
    return [strand = std::move(strand), deliver = std::move(deliver)](AgentEvent::Kind kind,
                                                                      std::optional<std::string> nativeType) {
        asio::post(strand, [deliver, kind = std::move(kind), nativeType = std::move(nativeType)]() mutable {
            deliver(std::move(kind), std::move(nativeType));
        });
    };
}

asio::awaitable<MCPToolSet>
registerEmbeddedRunTools(std::shared_ptr<ClaudeCodeBackend> runtime, asio::any_io_executor strand,
                         std::function<void(AgentEvent::Kind, std::optional<std::string>)> deliver,
                         std::shared_ptr<MCPApprovalServer> server, std::string token, RunSpec run,
                         std::optional<std::string> activeContainerName) {
    // Named: gcc 12 destroys a lambda converted inside a co_await expression twice.
    ClaudeCodeBackend::PlatformToolEventSink sink = toolEventsOnStrand(std::move(strand), std::move(deliver));
    auto sinking = runtime->setPlatformToolEventSink(std::move(sink));
    co_await std::move(sinking);
    auto registering = runtime->registerToolRuntime(std::move(server), std::move(token), std::move(run),
                                                    std::move(activeContainerName));
    MCPToolSet tools = co_await std::move(registering);
    co_return tools;
}

namespace {

// The closures below are plain lambdas that return one of these coroutines: the coroutine frame
// owns copies of everything it uses, whatever becomes of the closure while the call runs.

template <class ReplyT, class CallT>
asio::awaitable<ReplyT> whileBackendAlive(std::weak_ptr<void> backend,
                                          std::function<asio::awaitable<ReplyT>(CallT)> handler, CallT call,
                                          ReplyT gone) {
    const std::shared_ptr<void> alive = backend.lock();
    if (!alive) co_return gone;
    co_return co_await handler(std::move(call));
}

asio::awaitable<OrchestraSubagentResult> spawnSubagent(OrchestraSubagentSpawner spawner,
                                                       MCPToolRecords::OrchestraSubagentCall call) {
    OrchestraSubagentRequest request{std::move(call.task), std::move(call.prompt)};
    co_return co_await spawner(std::move(request));
}

asio::awaitable<OrchestraReplyResult> replyToWorker(OrchestraReplyToWorkerHandler handler,
                                                    MCPToolRecords::OrchestraReplyToWorkerCall call) {
    // The worker identifier goes on as the agent wrote it; whether it names a worker is the
    // store's to say.
    OrchestraReplyRequest request{SessionID(std::move(call.workerID)), std::move(call.reply)};
    co_return co_await handler(std::move(request));
}

asio::awaitable<OrchestraAskSupervisorResult> askSupervisor(OrchestraAskSupervisorHandler handler,
                                                            MCPToolRecords::OrchestraAskSupervisorCall call) {
    co_return co_await handler(std::move(call.question));
}

// The arbiter's verdict on the task the agent declared, for the session of the run that
// registered the tool, whatever the call claims. Never raises: an arbiter that fails answers as
// no arbiter would, since every edit the agent then makes is arbitrated again at its approval.
asio::awaitable<MCPToolRecords::ConflictReply> checkConflict(std::shared_ptr<ConflictCoordinator> coordinator,
                                                             SessionID session,
                                                             MCPToolRecords::ConflictCall call) {
    std::exception_ptr failure;
    try {
        ArbitrationOutcome outcome = co_await coordinator->arbitrate(std::move(session), std::move(call.task),
                                                                     std::move(call.files), std::nullopt);
        co_return MCPToolRecords::ConflictReply{outcome.resolution, std::move(outcome.refreshNotice)};
    } catch (...) {
        failure = std::current_exception();
    }
    logError(LogCategory::backend, "check_conflict arbitration failed: " + describe(failure));
    co_return MCPToolRecords::conflictFixedReply();
}

asio::awaitable<void> registerConflictCheck(ApprovalServer& server, const std::string& token,
                                            const ClaudeToolRun& run, const ClaudeToolHost& host) {
    ApprovalServer::ConflictHandler handler = [coordinator = host.conflictCoordinator,
                                               session = run.sessionID](MCPToolRecords::ConflictCall call) {
        return checkConflict(coordinator, session, std::move(call));
    };
    co_await server.registerConflict(token, std::move(handler));
}

asio::awaitable<void> registerApproval(ApprovalServer& server, const std::string& token,
                                       const ClaudeToolHost& host) {
    if (!host.approval || !host.registersApprove) co_return;
    ApprovalServer::ApprovalHandler handler = [backend = host.backend,
                                               approval = host.approval](MCPToolRecords::ApprovalCall call) {
        return whileBackendAlive<MCPToolRecords::Reply, MCPToolRecords::ApprovalCall>(
            backend, approval, std::move(call),
            MCPToolRecords::Reply::deny(std::string(sessionTerminatedMessage)));
    };
    co_await server.registerApproval(token, std::move(handler));
}

// The tools the backend serves itself, in this order, each installed only when `offered` holds
// it; a tool whose handler is not built yet is refused by the server with its own text. Each
// closure holds the backend weakly (`whileBackendAlive`) and answers denied
// `sessionTerminatedMessage` once it is gone, except where noted:
// - check_conflict: holds the coordinator and `run.sessionID`, not the backend, so it answers
//   after the backend is gone;
// - host_exec: works in the container's workdir, else `run.worktree`;
// - the macOS guest (mac_vm_exec; then the backend records `allowMacVMComputer` as allowed or
//   not, with or without a manager; mac_vm_computer, mac_vm_computer_batch,
//   mac_vm_request_operator, mac_vm_clear_notifications; mac_vm_control), then the Linux guest
//   the same with its flags (linux_vm_exec; linux_vm_computer, linux_vm_computer_batch;
//   linux_vm_control), both through the one VM manager;
// - linux_container: its default image is the container's, else the system's Linux agent image;
// - morvane_monitor: the backend first takes the run's sink and spawn context; once the backend
//   is gone it answers the text "Session terminated." instead.
asio::awaitable<void> registerBackendServedTools(ApprovalServer& server, const std::string& token,
                                                 const ClaudeToolRun& run, const ClaudeToolHost& host) {
    const MCPToolSet offered = offeredTools(run, host);
    if (offers(offered, MCPTool::checkConflict)) co_await registerConflictCheck(server, token, run, host);
    if (offers(offered, MCPTool::hostExec)) co_await registerHostExecTool(server, token, run, host);
    // The guest tools decide each of theirs by the same grants, and record the computer-use
    // grants even when none is offered.
    co_await registerGuestTools(server, token, run, host);
    if (offers(offered, MCPTool::linuxContainer))
        co_await ClaudeAgentContainerTool::registerTool(server, token, run, host);
    if (offers(offered, MCPTool::monitor)) co_await registerMonitorTool(server, token, run, host);
}

asio::awaitable<void> registerOrchestrationTools(ApprovalServer& server, const std::string& token,
                                                 const RunToolAccess& tools) {
    // One spawner serves the tool: an active orchestration's own wins over the blocking one.
    OrchestraSubagentSpawner spawner = tools.orchestraActive && tools.orchestraSubagentSpawner
                                           ? tools.orchestraSubagentSpawner
                                           : tools.blockingSubagentSpawner;
    if (spawner) {
        ApprovalServer::SubagentHandler handler = [spawner](MCPToolRecords::OrchestraSubagentCall call) {
            return spawnSubagent(spawner, std::move(call));
        };
        co_await server.registerOrchestraSubagent(token, std::move(handler));
    }
    if (tools.orchestraActive && tools.orchestraSuperviseHandler) {
        ApprovalServer::SuperviseHandler handler = tools.orchestraSuperviseHandler;
        co_await server.registerOrchestraSupervise(token, std::move(handler));
    }
    if (tools.orchestraActive && tools.orchestraReplyToWorkerHandler) {
        ApprovalServer::ReplyToWorkerHandler handler =
            [reply = tools.orchestraReplyToWorkerHandler](MCPToolRecords::OrchestraReplyToWorkerCall call) {
                return replyToWorker(reply, std::move(call));
            };
        co_await server.registerOrchestraReplyToWorker(token, std::move(handler));
    }
    // A worker asks its supervisor whether or not it supervises anything itself.
    if (tools.orchestraAskSupervisorHandler) {
        ApprovalServer::AskSupervisorHandler handler =
            [ask = tools.orchestraAskSupervisorHandler](MCPToolRecords::OrchestraAskSupervisorCall call) {
                return askSupervisor(ask, std::move(call));
            };
        co_await server.registerOrchestraAskSupervisor(token, std::move(handler));
    }
    if (tools.meshMessaging) {
        MeshMessagingHandlers mesh = *tools.meshMessaging;
        co_await server.registerMeshMessaging(token, std::move(mesh.send), std::move(mesh.subscribe),
                                              std::move(mesh.waitForMessage));
    }
}

} // namespace

asio::awaitable<void> registerMorvaneTools(ApprovalServer& server, std::string token, ClaudeToolRun run,
                                           ClaudeToolHost host) {
    co_await registerApproval(server, token, host);
    co_await registerBackendServedTools(server, token, run, host);
    co_await registerOrchestrationTools(server, token, run.tools);
}

} // namespace morvane
