/*
 * Binds host command calls made under one run's token to the backend's handler. Registration
 * copies the backend's weak reference, the handler and the working directory into a closure, and
 * each call through it locks the backend before the handler runs.
 */
#include "ClaudeHostExecTool.h"

#include <utility>

namespace morvane {

namespace asio = boost::asio;

namespace {

using HostExecToolCall = MCPToolRecords::HostExecCall;
using HostExecToolReply = MCPToolRecords::HostExecReply;

asio::awaitable<HostExecToolReply> callWhileBackendAlive(std::weak_ptr<void> backend,
                                                         ClaudeToolHost::HostExecHandler handler,
                                                         HostExecToolCall call, std::string workdir) {
    // Held in the coroutine frame until the handler's reply is in, so this reference keeps the
    // backend alive while the call is suspended.
    const std::shared_ptr<void> alive = backend.lock();
    if (!alive) co_return HostExecToolReply::denied(std::string(sessionTerminatedMessage));
    co_return co_await handler(std::move(call), std::move(workdir));
}

} // namespace

asio::awaitable<void> registerHostExecTool(MCPApprovalServer& server, const std::string& token,
                                           const ClaudeToolRun& run, const ClaudeToolHost& host) {
    if (!run.tools.allowHostExec || !host.hostExec) co_return;
    // A containerised run's agent names paths as the container sees them.
    std::string workdir = run.container ? run.container->workdir() : run.worktree;
    MCPApprovalServer::HostExecHandler handler = [backend = host.backend, body = host.hostExec,
                                                  workdir = std::move(workdir)](HostExecToolCall call) {
        // `backend`, `body` and `workdir` are copied rather than moved, because the same closure
        // answers every later call too.
        return callWhileBackendAlive(backend, body, std::move(call), workdir);
    };
    co_await server.registerHostExec(token, std::move(handler));
}

} // namespace morvane
