#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Approval/MCPApprovalServer.h"
#include "MorvaneCore/Backends/ClaudeCode/ClaudeCodeBackend.h"
#include "MorvaneCore/Backends/ContainerSpec.h"
#include "MorvaneCore/Backends/OfferedTools.h"
#include "MorvaneCore/Backends/RunSpec.h"
#include "MorvaneCore/Backends/RunToolAccess.h"
#include "MorvaneProtocol/Identifiers.h"

namespace morvane {

class ApprovalCoordinator;
class ApprovalServerRegistry;
class ClaudeMonitors;
class MacVMManager;
class ProcessHost;
class SettingsStore;
class ConflictCoordinator;
struct ClaudeGuestToolHost;

// The agent container tool of a backend: a call, the image a create without one starts from, and
// the host worktree every agent container mounts.
using ClaudeLinuxContainerHandler = std::function<boost::asio::awaitable<MCPToolRecords::ContainerToolReply>(
    MCPToolRecords::ContainerToolCall, std::string, std::string)>;

// What tool registration needs of the backend that hosts a run's tools.
struct ClaudeToolHost {
    // The backend. Every closure that reaches it holds it weakly and takes a strong reference
    // only for the length of one call, so a call that arrives after the backend was released is
    // answered without it instead of keeping it alive.
    std::weak_ptr<void> backend;
    // The permission prompt. Invoked only while `backend` is held, so it may refer to the backend
    // without owning it. Empty for a hosted agent, which answers approvals in its own protocol.
    MCPApprovalServer::ApprovalHandler approval;
    // Whether `approve` is installed with it: only a Claude Code CLI asks through that tool, so
    // an embedding backend's agent, which asks in its own protocol, is not offered it.
    bool registersApprove = true;
    // The backend's services; their presence decides which tools a run can be offered.
    std::shared_ptr<ConflictCoordinator> conflictCoordinator;
    bool hasVMManager = false;
    bool hasContainerManager = false;
    // The host_exec body with the working directory registration fixed; empty when the backend
    // serves no host commands. Invoked only while `backend` is held.
    using HostExecHandler = std::function<boost::asio::awaitable<MCPToolRecords::HostExecReply>(
        MCPToolRecords::HostExecCall, std::string workdir)>;
    HostExecHandler hostExec;
    // What the guest tools need of the backend (ClaudeGuestTools.h); none offers no guest tool.
    std::shared_ptr<ClaudeGuestToolHost> guests;
    // The agent container tool; invoked only while `backend` is held. Empty: not offered.
    ClaudeLinuxContainerHandler linuxContainer;
    // The backend's monitors (held by the backend), and the container the run uses when it
    // has one running: where command monitors run.
    std::weak_ptr<ClaudeMonitors> monitors;
    std::optional<std::string> activeContainerName;

    // A service counts only with the handlers that serve its tools.
    ToolServices services() const {
        return ToolServices{.conflictCoordinator = conflictCoordinator != nullptr,
                            .vmManager = hasVMManager && guests != nullptr,
                            .containerManager = hasContainerManager && bool(linuxContainer),
                            .monitors = approval != nullptr && !monitors.expired()};
    }
};

// The facts of one run that its tools are built from: a new run and a resumed one alike.
struct ClaudeToolRun {
    SessionID sessionID;
    // The host worktree.
    std::string worktree;
    std::optional<ContainerSpec> container;
    RunToolAccess tools;

    static ClaudeToolRun of(const RunSpec& run);
    static ClaudeToolRun of(const ResumeSpec& run);
};

// The system's tools the run is offered by this host: what `registerMorvaneTools` installs
// besides `approve`, and the one answer the CLI's allow list, the agent's prompt and the
// permission prompt's pointers to a tool read, so the agent is never sent to a tool it lacks.
MCPToolSet offeredTools(const ClaudeToolRun& run, const ClaudeToolHost& host);

// The answer of a tool whose backend is gone.
inline constexpr std::string_view sessionTerminatedMessage = "Session terminated";

// Installs under the run's token every tool of `offeredTools`, each
// replacing what the token had in that tool's table and leaving the other tables as they were.
// Registers nothing for a tool whose condition does not hold (the server then answers a call of
// it with its own refusal), and cannot fail. Call it after the token exists and before the agent
// starts, so its first tools/list already sees the whole set.
//
// Order: `approve` (when `host.approval` is set and `host.registersApprove` holds), then the tools the
// backend serves itself, then `morvane_subagent` (the supervisor's spawner while an orchestration is active
// and has one, else the blocking spawner), `morvane_supervise` and `morvane_reply_to_worker` (only while the
// orchestration is active), `morvane_ask_supervisor`, and the three mesh tools at once. The
// orchestration and mesh closures hold only the run's own callbacks, never the backend, so
// they keep answering after it is gone.
boost::asio::awaitable<void> registerMorvaneTools(MCPApprovalServer& server, std::string token,
                                                  ClaudeToolRun run, ClaudeToolHost host);

// The tool runtime of a backend that runs an agent of its own: a Claude Code backend whose CLI is
// never launched, which serves that agent the same tools, approval gate and host commands as a
// Claude chat gets (`ClaudeCodeBackend::registerToolRuntime`) and settles their stalls. It asks
// the user through `approvals`, the embedding backend's own coordinator, so an answer given to
// the embedding backend reaches it. The pieces must outlive it as they must the embedding backend.
// `hostCommandStallConfig` is when its host commands count as hung.
std::shared_ptr<ClaudeCodeBackend>
makeToolRuntime(boost::asio::any_io_executor executor, ProcessHost& processHost,
                std::shared_ptr<ApprovalCoordinator> approvals,
                std::shared_ptr<ClaudeCodeBackend::ContainerManager> containerManager,
                std::shared_ptr<MacVMManager> macVMManager,
                std::shared_ptr<ConflictCoordinator> conflictCoordinator,
                std::shared_ptr<ApprovalServerRegistry> approvalServerRegistry, const SettingsStore& settings,
                const ProcessStallConfig& hostCommandStallConfig = ProcessStallConfig::defaults());

// The sink an embedding backend gives its tool runtime: the tools' events arrive on whatever
// thread ran the tool and are handed to `deliver` on the backend's `strand`, where its run lives.
ClaudeCodeBackend::PlatformToolEventSink
toolEventsOnStrand(boost::asio::any_io_executor strand,
                   std::function<void(AgentEvent::Kind, std::optional<std::string>)> deliver);

// One run's tools from the tool runtime, as every embedding backend (ACP, Codex exec, Codex app
// server) registers them: the runtime's later events go to `deliver` on the backend's `strand`
// (`toolEventsOnStrand`), then the run's whole tool set is installed under `token` on `server`
// (`ClaudeCodeBackend::registerToolRuntime`). Answers the tools installed; the caller resumes on
// its own executor.
boost::asio::awaitable<MCPToolSet>
registerEmbeddedRunTools(std::shared_ptr<ClaudeCodeBackend> runtime, boost::asio::any_io_executor strand,
                         std::function<void(AgentEvent::Kind, std::optional<std::string>)> deliver,
                         std::shared_ptr<MCPApprovalServer> server, std::string token, RunSpec run,
                         std::optional<std::string> activeContainerName);

} // namespace morvane
