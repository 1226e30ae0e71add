/*
 * Decides whether a run gets the monitor tool and, if so, connects its token to the backend's
 * monitors. Registration hands over the run's sink and spawn context first and installs the tool
 * second, so a call through it finds both in place. Each call locks the backend and the monitors
 * anew, since either may have gone in the meantime.
 */
#include "ClaudeMonitorTool.h"

#include <memory>
#include <utility>

#include "MorvaneCore/Backends/ClaudeCode/ClaudeMonitors.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

constexpr std::string_view backendGone = "Session terminated.";

// A plain function returning the coroutine, so the frame owns copies of what it uses.
asio::awaitable<std::string> callMonitor(std::weak_ptr<void> backend, std::weak_ptr<ClaudeMonitors> monitors,
                                         ClaudeMonitors::Gate gate, MCPToolRecords::MonitorCall call) {
    const std::shared_ptr<void> alive = backend.lock();
    const std::shared_ptr<ClaudeMonitors> held = monitors.lock();
    // Both locks stay in the frame across the await below, so neither object goes away while the
    // gate or the spawn is pending.
    if (!alive || !held) co_return std::string(backendGone);
    co_return co_await held->call(std::move(call), std::move(gate));
}

} // namespace

bool offersMonitorTool(const RunToolAccess& tools, const ClaudeToolHost& host) {
    return offers(offeredTools(tools, host.services()), MCPTool::monitor);
}

asio::awaitable<void> registerMonitorTool(MCPApprovalServer& server, const std::string& token,
                                          const ClaudeToolRun& run, const ClaudeToolHost& host) {
    if (!offersMonitorTool(run.tools, host)) co_return;
    const std::shared_ptr<ClaudeMonitors> monitors = host.monitors.lock();
    if (!monitors) co_return;
    co_await monitors->takeRun(
        run.tools.monitorEventSink,
        ClaudeMonitorSpawnContext::of(host.activeContainerName, run.container, run.worktree));
    // Captures `host.monitors` and not the locked `monitors`: a strong reference here would keep
    // them alive for as long as the server keeps the handler.
    MCPApprovalServer::MonitorHandler handler = [backend = host.backend, weak = host.monitors,
                                                 gate = host.approval](MCPToolRecords::MonitorCall call) {
        return callMonitor(backend, weak, gate, std::move(call));
    };
    co_await server.registerMonitor(token, std::move(handler));
}

} // namespace morvane
