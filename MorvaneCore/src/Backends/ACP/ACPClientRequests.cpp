/*
 * Handles the session side of the connection to the agent: opening or loading a session, routing
 * requests the agent sends, and ending the session. An inbound request hops to the strand, where
 * permission requests go on to handlePermissionRequest() and others are refused.
 * cancelCurrentSession() asks the agent to stop and arms a kill, while teardownTurn() closes and
 * waits. These coroutines share RunState and may interleave at each co_await, so they copy shared
 * pointers to locals before suspending.
 */
#include "ACPBackendInternal.h"
#include "MorvaneCore/Approval/MCPApprovalServer.h"
#include "MorvaneCore/Backends/BackendError.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/StrandHop.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

// The code JSON-RPC 2.0 reserves for "method not found".
constexpr std::int64_t acpMethodNotFound = -32601;

} // namespace

// Returns the identifier the run is to use from here on. A session is loaded only when there is
// one to resume and the agent supports loading; in the other cases a new one is opened.
asio::awaitable<std::string> ACPBackend::openSession(JSONRPCConnection& rpc, const RunSpec& run,
                                                     std::optional<std::string> resumeSessionID,
                                                     bool supportsLoad,
                                                     const std::optional<std::string>& token) {
    checkOnStrand();
    JSONValue servers = morvaneMCPServers(token);
    const std::string& agent = configuration_.agent.displayName;
    // gcc 12 miscompiles braced lists inside a co_await expression: the params are built first.
    if (resumeSessionID && supportsLoad) {
        JSONValue params = JSONValue::object(
            {{"sessionId", *resumeSessionID}, {"cwd", run.worktree}, {"mcpServers", std::move(servers)}});
        // The reply is not needed, because a loaded session keeps the identifier it was asked for.
        // A failure leaves as an exception from the handshake helper, so getting past this line
        // means the load succeeded.
        JSONValue ignored = co_await acpHandshakeRequest(
            rpc, agent, std::string("session/load"), std::move(params), configuration_.handshakeTimeoutNanos);
        (void)ignored;
        co_return *resumeSessionID;
    }
    // An agent that cannot reload opens a new session, and its identifier replaces the old one.
    JSONValue params = JSONValue::object({{"cwd", run.worktree}, {"mcpServers", std::move(servers)}});
    JSONValue result = co_await acpHandshakeRequest(rpc, agent, std::string("session/new"), std::move(params),
                                                    configuration_.handshakeTimeoutNanos);
    if (const JSONValue* id = result["sessionId"]; id && id->stringValue()) co_return *id->stringValue();
    // Reached when the reply has no string "sessionId". The caller has to expect an empty string
    // here if nothing was being resumed.
    co_return resumeSessionID.value_or(std::string());
}

asio::awaitable<void> ACPBackend::handleInboundRequest(std::weak_ptr<ACPBackend> weak,
                                                       std::weak_ptr<RunState> weakState,
                                                       JSONRPCConnection::InboundRequest request) {
    // The weak references keep a late request from prolonging the life of the backend or the run.
    // Once both are locked, the strong references hold them until the request is dealt with; if
    // either is gone, the request is dropped without a reply.
    std::shared_ptr<ACPBackend> self = weak.lock();
    std::shared_ptr<RunState> state = weakState.lock();
    if (!self || !state) co_return;
    co_await onStrand(self->strand_, &handleInboundOnStrand, self, state, std::move(request));
}

asio::awaitable<void> ACPBackend::handleInboundOnStrand(std::shared_ptr<ACPBackend> self,
                                                        std::shared_ptr<RunState> state,
                                                        JSONRPCConnection::InboundRequest request) {
    self->checkOnStrand();
    // A request that comes after the run let go of its connection has no one to answer it.
    std::shared_ptr<JSONRPCConnection> rpc = state->rpc;
    if (!rpc) co_return;
    const std::string method = request.method;
    if (method == "session/request_permission") {
        co_await self->handlePermissionRequest(std::move(request), std::move(rpc), std::move(state));
        co_return;
    }
    // The client declares no file system and no terminal: the agent works in its worktree with
    // its own tools, which its permission requests cover.
    const std::string message = method == "fs/read_text_file" || method == "fs/write_text_file"
                                    ? "Client does not provide " + method
                                    : "Unsupported request " + method;
    try {
        // A JSON-RPC request expects a response, so even an unsupported one gets an error rather
        // than silence. "terminal/create", for example, is answered with "Unsupported request
        // terminal/create".
        co_await rpc->replyError(request.id, acpMethodNotFound, message);
    } catch (const std::exception&) {
        logDroppedError(LogCategory::backend, "Could not refuse the ACP agent's request " + method);
    }
}

asio::awaitable<void> ACPBackend::drainOutstandingApprovals(RunState& state) {
    checkOnStrand();
    if (state.inflightApprovals < 1) co_return;
    if (!state.approvalsDrained) state.approvalsDrained = std::make_shared<OneShotEvent>();
    // The local copy keeps the event alive during the wait, because handlePermissionRequest()
    // takes the pointer out of the state before it sets the event.
    std::shared_ptr<OneShotEvent> drained = state.approvalsDrained;
    co_await drained->waitUnlessCancelled();
    checkOnStrand();
}

asio::awaitable<void> ACPBackend::cancelCurrentSession() {
    checkOnStrand();
    std::shared_ptr<RunState> state = run_;
    if (!state) co_return;
    // Both are copied before the notification suspends. Should the run be torn down in the
    // meantime, the kill below is still armed on the process this call was made for.
    std::shared_ptr<ProcessHandle> handle = state->handle;
    std::shared_ptr<JSONRPCConnection> rpc = state->rpc;
    // The polite way needs both a connection and a session identifier. Before the session is open
    // there is nothing to name in a cancel, so the process itself is interrupted, and killed after
    // the grace period.
    if (rpc && acpSessionID_) {
        try {
            JSONValue params = JSONValue::object({{"sessionId", *acpSessionID_}});
            co_await rpc->notify("session/cancel", std::move(params));
        } catch (const std::exception&) {
            logDroppedError(LogCategory::backend, "Could not ask the ACP agent to cancel its session");
        }
        checkOnStrand();
        // Armed whatever the agent does with the cancel: one that ignores it ends all the same.
        if (handle) handle->killGroupAfter(configuration_.cancelKillGraceNanos);
        co_return;
    }
    if (handle) handle->interruptThenKill(configuration_.interruptGraceNanos);
}

// Takes the run apart in order: connection, process, approval token, container record. Each step
// clears its field when done, so a second call skips what is already finished and a run that never
// got a container or token passes straight through.
asio::awaitable<void> ACPBackend::teardownTurn(RunState& state) {
    checkOnStrand();
    if (std::shared_ptr<JSONRPCConnection> rpc = state.rpc) {
        co_await rpc->close();
        checkOnStrand();
        state.rpc.reset();
    }
    if (std::shared_ptr<ProcessHandle> handle = state.handle) {
        // Closing standard input first lets an agent that stops at end of input leave by itself
        // before terminate() has to act.
        handle->closeStdin();
        co_await handle->terminate(configuration_.teardownGraceNanos);
        checkOnStrand();
        state.handle.reset();
    }
    if (std::optional<std::string> token = state.interceptorToken) {
        if (std::shared_ptr<MCPApprovalServer> server = state.interceptorServer) {
            // The token is withdrawn only after the wait for the process has returned, so the
            // agent does not lose its tools while it is still being shut down.
            co_await server->unregister(*token);
            checkOnStrand();
        }
        state.interceptorServer.reset();
        state.interceptorToken.reset();
        state.registeredTools.reset();
    }
    if (std::optional<std::string> name = state.activeContainerName) {
        if (containerManager_) containerManager_->finishBookkeeping(*name);
        state.activeContainerName.reset();
    }
}

} // namespace morvane
