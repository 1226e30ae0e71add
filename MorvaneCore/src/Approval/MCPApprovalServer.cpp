#include "MorvaneCore/Approval/MCPApprovalServer.h"

#include <bitset>
#include <map>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "MCPEventStream.h"
#include "MCPJSONRPC.h"
#include "MorvaneCore/Approval/ByteConn.h"
#include "MorvaneCore/Approval/HTTPDispatcher.h"
#include "MorvaneCore/Approval/HTTPTransport.h"
#include "MorvaneCore/Approval/MCPListener.h"
#include "MorvaneCore/Approval/MCPToolCatalogue.h"
#include "MorvaneCore/Approval/TokenMatch.h"
#include "MorvaneCore/Platform/OneShotEvent.h"

namespace morvane {

namespace asio = boost::asio;

using MCPJSONRPC::batchToolResult;
using MCPJSONRPC::computerResult;
using MCPJSONRPC::rpcError;
using MCPJSONRPC::rpcResult;
using MCPJSONRPC::toolResult;

// Every handler a session has, one per tool family; an empty function is an absent handler.
struct MCPApprovalServer::Handlers {
#define MORVANE_MCP_TOOL(tool, name, qualified, bare, Handler, ...) Handler tool;
#include "MorvaneCore/Approval/MCPToolFamilies.def"

    // Whether a family that admits a token to the MCP endpoint has a handler.
    bool admitsMCP() const {
        bool admits = false;
#define MORVANE_MCP_TOOL(tool, name, qualified, bare, Handler, admitsToken, ...)                             \
    admits = admits || (admitsToken && bool(tool));
#include "MorvaneCore/Approval/MCPToolFamilies.def"
        return admits;
    }

    std::bitset<mcpToolCount> registered() const {
        std::bitset<mcpToolCount> bits;
#define MORVANE_MCP_TOOL(tool, ...) bits.set(static_cast<std::size_t>(MCPTool::tool), bool(tool));
#include "MorvaneCore/Approval/MCPToolFamilies.def"
        return bits;
    }

    // What `linuxVMExec`'s entry says of the VM's network.
    bool linuxVMIsolatedNetwork = false;
};

// The tables live behind one mutex rather than on a strand: the transport asks whether a
// request is streamed synchronously, and a lookup only copies a pointer out. A token's handlers
// are never changed in place: an edit replaces them, so a call keeps the set it started with.
struct MCPApprovalServer::State {
    mutable std::mutex mutex;
    std::map<std::string, std::shared_ptr<const Handlers>, std::less<>> handlers;
    MCPReportTables reports;
    std::map<std::string, std::map<std::uint64_t, std::function<void()>>, std::less<>> skipHandlers;
    std::uint64_t nextSkipID = 0;
};

// What the server learnt of a request before its handler runs: the session its screen found for
// its token (kept only while no time has passed since), and its body once parsed.
struct HTTPRequestNotes {
    std::shared_ptr<const MCPApprovalServer::Handlers> handlers;
    std::optional<JSONValue> message;
};

namespace {

constexpr std::string_view qualifiedPrefix = "mcp__morvane__";

std::string fingerprint(std::string_view toolName, std::string_view command) {
    if (toolName.starts_with(qualifiedPrefix)) toolName.remove_prefix(qualifiedPrefix.size());
    std::string print(toolName);
    print += '\x01';
    print += command;
    return print;
}

// A handler's reply, or the family's fixed one when the token has none. No temporary of a class
// type may appear in a co_await expression: g++ 12 destroys such temporaries twice.
template <class R, class H, class... A>
asio::awaitable<R> callOr(const H& handler, R (*fixed)(), A... arguments) {
    if (!handler) co_return fixed();
    co_return co_await handler(std::move(arguments)...);
}

// The text of a tool's reply: its wire JSON, or the text itself.
std::string wireText(std::string text) {
    return text;
}
template <class R> std::string wireText(const R& reply) {
    return reply.wireJSON();
}

HTTPResponse plainStatus(int status, std::string text) {
    HTTPResponse response;
    response.status = status;
    response.statusText = std::move(text);
    return response;
}

// The reply of a skippable call: the first of the work's reply and the user's skip wins.
template <class T> class FirstReply {
public:
    void resume(T value) {
        {
            std::lock_guard lock(mutex_);
            if (value_) return;
            value_ = std::move(value);
        }
        resumed_.set();
    }

    // Not ended by the waiting task's cancellation: a skipped or finished call is the only way
    // out, as with every other handler the session's end does not interrupt.
    asio::awaitable<T> wait() {
        co_await asio::this_coro::throw_if_cancelled(false);
        for (;;) {
            co_await resumed_.waitUnlessCancelled();
            if (resumed_.isSet()) break;
            co_await asio::this_coro::reset_cancellation_state();
        }
        std::lock_guard lock(mutex_);
        co_return std::move(*value_);
    }

private:
    std::mutex mutex_;
    std::optional<T> value_;
    OneShotEvent resumed_; // set once `value_` holds
};

template <class T>
asio::awaitable<void> runWork(std::function<asio::awaitable<T>()> work, std::shared_ptr<FirstReply<T>> once,
                              std::function<void()> done) {
    T reply = co_await work();
    once->resume(std::move(reply));
    done();
}

} // namespace

bool MCPApprovalServer::isSkippable(std::string_view qualifiedToolName) {
    return qualifiedToolName == MCPToolNames::qualifiedHostExecToolName ||
           qualifiedToolName == MCPToolNames::qualifiedMacVMExecToolName ||
           qualifiedToolName == MCPToolNames::qualifiedLinuxVMExecToolName;
}

std::string MCPApprovalServer::mcpConfigJSON(std::string_view host, std::uint16_t port,
                                             std::string_view token) {
    std::string url = "http://";
    url += host;
    url += ':';
    url += std::to_string(port);
    url += "/mcp";
    std::string authorization = "Bearer ";
    authorization += token;
    JSONValue server =
        JSONValue::object({{"type", "http"},
                           {"url", std::move(url)},
                           {"headers", JSONValue::object({{"Authorization", std::move(authorization)}})}});
    return JSONValue::object({{"mcpServers", JSONValue::object({{"morvane", std::move(server)}})}})
        .canonicalString();
}

std::shared_ptr<MCPApprovalServer> MCPApprovalServer::create(asio::any_io_executor executor,
                                                             std::chrono::steady_clock::duration interval,
                                                             HTTPTransportLimits limits) {
    std::shared_ptr<MCPApprovalServer> server(new MCPApprovalServer(executor, interval));
    std::weak_ptr<MCPApprovalServer> weak = server;
    HTTPDispatcher dispatcher;
    dispatcher.handle = [weak](HTTPRequest request) -> asio::awaitable<HTTPResponse> {
        // Not a coroutine itself: the returned awaitable must not refer to this lambda.
        if (auto self = weak.lock()) return self->handle(std::move(request));
        return [](HTTPRequest) -> asio::awaitable<HTTPResponse> {
            co_return plainStatus(503, "Service Unavailable");
        }(std::move(request));
    };
    dispatcher.screenHead = [weak](HTTPRequest& head) -> std::optional<HTTPResponse> {
        if (auto self = weak.lock()) return self->screenHead(head);
        return plainStatus(503, "Service Unavailable");
    };
    dispatcher.streamableToolCall = [weak](HTTPRequest& request) {
        auto self = weak.lock();
        return self && self->streamableToolCall(request);
    };
    dispatcher.respondStreamingToolCall =
        [weak](HTTPRequest request, std::shared_ptr<ByteConn> connection) -> asio::awaitable<void> {
        if (auto self = weak.lock())
            return self->respondStreamingToolCall(std::move(request), std::move(connection));
        connection->close();
        return []() -> asio::awaitable<void> { co_return; }();
    };
    server->transport_ = HTTPTransport::create(executor, std::move(dispatcher), std::move(limits));
    server->listener_ = MCPListener::create(executor, server->transport_);
    return server;
}

MCPApprovalServer::MCPApprovalServer(asio::any_io_executor executor,
                                     std::chrono::steady_clock::duration interval)
    : executor_(std::move(executor)), sseKeepaliveInterval_(interval), state_(std::make_unique<State>()) {}

MCPApprovalServer::~MCPApprovalServer() = default;

asio::awaitable<std::uint16_t> MCPApprovalServer::start(std::string host) {
    co_return co_await listener_->startTCP(std::move(host));
}

asio::awaitable<std::string> MCPApprovalServer::startUnixSocket(std::string path) {
    co_return co_await listener_->startUnixSocket(std::move(path));
}

asio::awaitable<bool> MCPApprovalServer::isUnixSocketListening(std::string path) {
    co_return co_await listener_->isUnixSocketListening(std::move(path));
}

asio::awaitable<std::uint16_t> MCPApprovalServer::port() {
    co_return co_await listener_->port();
}

asio::awaitable<std::optional<std::string>> MCPApprovalServer::boundUnixSocketPath() {
    co_return co_await listener_->boundUnixSocketPath();
}

asio::awaitable<void> MCPApprovalServer::stop() {
    co_await listener_->stop();
    // Every table, not only the approval families: a token of a session from before the stop
    // must not reach any tool or report endpoint once the server listens again.
    std::lock_guard lock(state_->mutex);
    state_->handlers.clear();
    state_->reports = MCPReportTables{};
    state_->skipHandlers.clear();
}

template <class F> asio::awaitable<void> MCPApprovalServer::edit(std::string token, F change) {
    std::lock_guard lock(state_->mutex);
    auto& held = state_->handlers[token];
    auto next = held ? std::make_shared<Handlers>(*held) : std::make_shared<Handlers>();
    change(*next);
    held = std::move(next);
    co_return;
}

#define MORVANE_REGISTER(Operation, Type, field)                                                             \
    asio::awaitable<void> MCPApprovalServer::Operation(std::string token, Type handler) {                    \
        co_await edit(std::move(token), [&](Handlers& h) { h.field = std::move(handler); });                 \
    }

MORVANE_REGISTER(registerApproval, ApprovalHandler, approve)
MORVANE_REGISTER(registerConflict, ConflictHandler, checkConflict)
MORVANE_REGISTER(registerHostExec, HostExecHandler, hostExec)
MORVANE_REGISTER(registerMacVMExec, VMExecHandler, macVMExec)
MORVANE_REGISTER(registerMacVMComputer, VMComputerHandler, macVMComputer)
MORVANE_REGISTER(registerMacVMComputerBatch, VMComputerBatchHandler, macVMComputerBatch)
MORVANE_REGISTER(registerMacVMClearNotifications, VMClearNotificationsHandler, macVMClearNotifications)
MORVANE_REGISTER(registerMacVMOperator, VMOperatorHandler, macVMOperator)
MORVANE_REGISTER(registerLinuxVMComputer, VMComputerHandler, linuxVMComputer)
MORVANE_REGISTER(registerLinuxVMComputerBatch, VMComputerBatchHandler, linuxVMComputerBatch)
MORVANE_REGISTER(registerLinuxContainer, ContainerHandler, linuxContainer)
MORVANE_REGISTER(registerOrchestraSubagent, SubagentHandler, orchestraSubagent)
MORVANE_REGISTER(registerOrchestraSupervise, SuperviseHandler, orchestraSupervise)
MORVANE_REGISTER(registerOrchestraReplyToWorker, ReplyToWorkerHandler, orchestraReplyToWorker)
MORVANE_REGISTER(registerOrchestraAskSupervisor, AskSupervisorHandler, orchestraAskSupervisor)
MORVANE_REGISTER(registerMonitor, MonitorHandler, monitor)
MORVANE_REGISTER(registerMacVMControl, VMControlHandler, macVMControl)
MORVANE_REGISTER(registerLinuxVMControl, VMControlHandler, linuxVMControl)

#undef MORVANE_REGISTER

asio::awaitable<void> MCPApprovalServer::registerLinuxVMExec(std::string token, VMExecHandler handler,
                                                             bool isolatedNetwork) {
    co_await edit(std::move(token), [&](Handlers& h) {
        h.linuxVMExec = std::move(handler);
        h.linuxVMIsolatedNetwork = isolatedNetwork;
    });
}

asio::awaitable<void> MCPApprovalServer::registerMeshMessaging(std::string token, MeshSendHandler send,
                                                               MeshSubscribeHandler subscribe,
                                                               MeshWaitForMessageHandler waitForMessage) {
    co_await edit(std::move(token), [&](Handlers& h) {
        h.meshSendMessage = std::move(send);
        h.meshSubscribeTopic = std::move(subscribe);
        h.meshWaitForMessage = std::move(waitForMessage);
    });
}

#define MORVANE_REGISTER_REPORT(Operation, Type, table)                                                      \
    asio::awaitable<void> MCPApprovalServer::Operation(std::string token, Type handler) {                    \
        std::lock_guard lock(state_->mutex);                                                                 \
        state_->reports.table[std::move(token)] = std::move(handler);                                        \
        co_return;                                                                                           \
    }

MORVANE_REGISTER_REPORT(registerGitReport, GitReportHandler, git)
MORVANE_REGISTER_REPORT(registerGhReport, GhReportHandler, gh)
MORVANE_REGISTER_REPORT(registerCommandReport, CommandReportHandler, command)
MORVANE_REGISTER_REPORT(registerShellReport, ShellReportHandler, shell)

#undef MORVANE_REGISTER_REPORT

asio::awaitable<void> MCPApprovalServer::unregister(std::string token) {
    co_await transport_->cancelHandlerTasks(token);
    std::lock_guard lock(state_->mutex);
    state_->handlers.erase(token);
    state_->reports.git.erase(token);
    state_->reports.gh.erase(token);
    state_->reports.command.erase(token);
    state_->reports.shell.erase(token);
}

std::shared_ptr<const MCPApprovalServer::Handlers>
MCPApprovalServer::mcpHandlers(std::string_view token) const {
    std::lock_guard lock(state_->mutex);
    const auto it = findToken(state_->handlers, token);
    if (it == state_->handlers.end() || !it->second->admitsMCP()) return nullptr;
    return it->second;
}

void MCPApprovalServer::skipToolCall(std::string_view toolName, std::string_view command) {
    std::map<std::uint64_t, std::function<void()>> skips;
    {
        std::lock_guard lock(state_->mutex);
        const auto it = state_->skipHandlers.find(fingerprint(toolName, command));
        if (it == state_->skipHandlers.end()) return;
        skips = std::move(it->second);
        state_->skipHandlers.erase(it);
    }
    // Called outside the lock: a handler may finish its call, which takes the lock again.
    for (auto& [id, skip] : skips)
        skip();
}

template <class ReplyT>
asio::awaitable<ReplyT> MCPApprovalServer::runSkippable(std::string_view name, std::string command,
                                                        std::function<asio::awaitable<ReplyT>()> work,
                                                        ReplyT skipped) {
    const std::string print = fingerprint(name, command);
    auto once = std::make_shared<FirstReply<ReplyT>>();
    std::uint64_t id = 0;
    {
        std::lock_guard lock(state_->mutex);
        id = state_->nextSkipID++;
        state_->skipHandlers[print][id] = [once, skipped] { once->resume(skipped); };
    }
    std::weak_ptr<MCPApprovalServer> weak = weak_from_this();
    const auto unregisterSkip = [weak, print, id] {
        auto self = weak.lock();
        if (!self) return;
        std::lock_guard lock(self->state_->mutex);
        const auto it = self->state_->skipHandlers.find(print);
        if (it == self->state_->skipHandlers.end()) return;
        it->second.erase(id);
        if (it->second.empty()) self->state_->skipHandlers.erase(it);
    };
    // The work runs on its own, so a skip answers the agent while the command goes on.
    asio::co_spawn(executor_, runWork<ReplyT>(std::move(work), once, unregisterSkip), asio::detached);
    ReplyT reply = co_await once->wait();
    unregisterSkip();
    co_return reply;
}

HTTPResponse MCPApprovalServer::reportResponse(const HTTPRequest& request, std::string_view path) const {
    // Only the caller's own handler is copied out, so the endpoint's lookup compares nothing
    // but the token that already matched.
    const std::string_view token = request.bearerToken();
    MCPReportTables reports;
    {
        std::lock_guard lock(state_->mutex);
        const auto copy = [&](const auto& from, auto& to) {
            if (const auto it = findToken(from, token); it != from.end()) to.emplace(it->first, it->second);
        };
        copy(state_->reports.git, reports.git);
        copy(state_->reports.gh, reports.gh);
        copy(state_->reports.command, reports.command);
        copy(state_->reports.shell, reports.shell);
    }
    if (path == MCPReportRecords::gitEventPath) return handleGitEvent(request, reports);
    if (path == MCPReportRecords::ghEventPath) return handleGhEvent(request, reports);
    if (path == MCPReportRecords::commandEventPath) return handleCommandEvent(request, reports);
    return handleShellEvent(request, reports);
}

std::optional<HTTPResponse> MCPApprovalServer::screenHead(HTTPRequest& head) const {
    // The answers `handle` gives these heads whatever their bodies. The session found is left
    // for the handler, which the transport starts at once when the body came with the head;
    // when it comes later the notes are dropped and the token is checked again, as the session
    // may have ended meanwhile.
    if (head.method != "POST") return plainStatus(405, "Method Not Allowed");
    const std::string_view path = head.path;
    const std::string_view token = head.bearerToken();
    bool known = false;
    std::shared_ptr<const Handlers> found;
    {
        std::lock_guard lock(state_->mutex);
        const auto holds = [&](const auto& table) { return findToken(table, token) != table.end(); };
        if (path == MCPReportRecords::gitEventPath)
            known = holds(state_->reports.git);
        else if (path == MCPReportRecords::ghEventPath)
            known = holds(state_->reports.gh);
        else if (path == MCPReportRecords::commandEventPath)
            known = holds(state_->reports.command);
        else if (path == MCPReportRecords::shellEventPath)
            known = holds(state_->reports.shell);
        else if (const auto it = findToken(state_->handlers, token); it != state_->handlers.end()) {
            known = it->second->admitsMCP();
            if (known) found = it->second;
        }
    }
    if (!known) return invalidBearerTokenResponse();
    if (found) {
        if (!head.notes) head.notes = std::make_shared<HTTPRequestNotes>();
        head.notes->handlers = std::move(found);
    }
    return std::nullopt;
}

asio::awaitable<HTTPResponse> MCPApprovalServer::handle(HTTPRequest request) {
    if (request.method != "POST") co_return plainStatus(405, "Method Not Allowed");
    const std::string_view path = request.path;
    if (path == MCPReportRecords::gitEventPath || path == MCPReportRecords::ghEventPath ||
        path == MCPReportRecords::commandEventPath || path == MCPReportRecords::shellEventPath)
        co_return reportResponse(request, path);

    // The one set of handlers the request uses: its answer and its tools come from it. The
    // screen's, when it was found just now; otherwise looked up here.
    HTTPRequestNotes* notes = request.notes.get();
    std::shared_ptr<const Handlers> handlers =
        notes && notes->handlers ? std::move(notes->handlers) : mcpHandlers(request.bearerToken());
    if (!handlers) co_return invalidBearerTokenResponse();

    JSONValue message;
    if (notes && notes->message) {
        message = std::move(*notes->message);
    } else {
        try {
            message = JSONValue::parse(request.body);
        } catch (const JSONError&) {
            co_return rpcError(nullptr, -32700, "Parse error");
        }
    }
    const JSONObject* object = message.objectValue();
    const JSONValue* idMember = object ? object->find("id") : nullptr;
    if (!idMember) co_return plainStatus(202, "Accepted");
    JSONValue id = *idMember;
    const JSONValue* methodMember = object->find("method");
    const std::string method =
        methodMember && methodMember->stringValue() ? *methodMember->stringValue() : "";
    const JSONValue* params = object->find("params");

    if (method == "initialize") {
        const JSONValue* version = params ? (*params)["protocolVersion"] : nullptr;
        JSONValue protocolVersion =
            version && version->stringValue() ? JSONValue(*version->stringValue()) : JSONValue("2025-06-18");
        co_return rpcResult(
            std::move(id),
            JSONValue::object(
                {{"protocolVersion", std::move(protocolVersion)},
                 {"capabilities",
                  JSONValue::object({{"tools", JSONValue::object({{"listChanged", false}})}})},
                 {"serverInfo", JSONValue::object({{"name", "morvane-approval"}, {"version", "0.1.0"}})}}));
    }
    if (method == "ping") co_return rpcResult(std::move(id), JSONValue(JSONObject{}));
    if (method == "tools/list") {
        co_return rpcResult(
            std::move(id),
            JSONValue::object(
                {{"tools", JSONValue(mcpToolCatalogue(
                               handlers->registered(),
                               {.linuxVMIsolatedNetwork = handlers->linuxVMIsolatedNetwork}))}}));
    }
    if (method == "tools/call") co_return co_await callTool(std::move(id), params, std::move(handlers));
    co_return rpcError(std::move(id), -32601, "Method not found: " + method);
}

asio::awaitable<HTTPResponse> MCPApprovalServer::callTool(JSONValue id, const JSONValue* params,
                                                          std::shared_ptr<const Handlers> handlers) {
    const JSONValue* nameMember = params ? (*params)["name"] : nullptr;
    const std::optional<MCPTool> tool =
        nameMember && nameMember->stringValue() ? mcpToolNamed(*nameMember->stringValue()) : std::nullopt;
    if (!tool) co_return rpcError(std::move(id), -32602, "Unknown tool");
    const JSONValue* arguments = (*params)["arguments"];

    // Kept for the whole call, even if the session unregisters while it runs: its end cancels
    // the call instead.
    const Handlers& h = *handlers;

    switch (*tool) {
#define MORVANE_MCP_CALL_special(tool, Call, fixed)
#define MORVANE_MCP_CALL_regular(tool, Call, fixed)                                                          \
    case MCPTool::tool: {                                                                                    \
        auto call = MCPToolRecords::Call::fromArguments(arguments);                                          \
        auto reply = co_await callOr(h.tool, &MCPToolRecords::fixed, std::move(call));                       \
        co_return toolResult(std::move(id), wireText(std::move(reply)));                                     \
    }
#define MORVANE_MCP_TOOL(tool, name, qualified, bare, Handler, admits, dispatch, Call, fixed)                \
    MORVANE_MCP_CALL_##dispatch(tool, Call, fixed)
#include "MorvaneCore/Approval/MCPToolFamilies.def"
#undef MORVANE_MCP_CALL_regular
#undef MORVANE_MCP_CALL_special
    case MCPTool::hostExec: {
        auto call = MCPToolRecords::HostExecCall::fromArguments(arguments);
        if (!h.hostExec) co_return toolResult(std::move(id), MCPToolRecords::hostExecFixedReply().wireJSON());
        std::string command = call.command;
        std::function<asio::awaitable<MCPToolRecords::HostExecReply>()> work = [handler = h.hostExec, call] {
            return handler(call);
        };
        MCPToolRecords::HostExecReply skipped =
            MCPToolRecords::HostExecReply::denied(std::string(MCPToolRecords::skipMessage));
        MCPToolRecords::HostExecReply reply = co_await runSkippable<MCPToolRecords::HostExecReply>(
            MCPToolNames::hostExecToolName, std::move(command), std::move(work), std::move(skipped));
        co_return toolResult(std::move(id), reply.wireJSON());
    }
    case MCPTool::macVMExec:
    case MCPTool::linuxVMExec: {
        const bool mac = *tool == MCPTool::macVMExec;
        auto call = MCPToolRecords::MacVMExecCall::fromArguments(arguments);
        auto handler = mac ? h.macVMExec : h.linuxVMExec;
        if (!handler)
            co_return toolResult(std::move(id), (mac ? MCPToolRecords::macVMExecFixedReply()
                                                     : MCPToolRecords::linuxVMExecFixedReply())
                                                    .wireJSON());
        std::string command = call.command;
        const std::string_view name =
            mac ? MCPToolNames::macVMExecToolName : MCPToolNames::linuxVMExecToolName;
        std::function<asio::awaitable<MCPToolRecords::MacVMExecReply>()> work = [handler, call] {
            return handler(call);
        };
        MCPToolRecords::MacVMExecReply skipped =
            MCPToolRecords::MacVMExecReply::denied(std::string(MCPToolRecords::skipMessage));
        MCPToolRecords::MacVMExecReply reply = co_await runSkippable<MCPToolRecords::MacVMExecReply>(
            name, std::move(command), std::move(work), std::move(skipped));
        co_return toolResult(std::move(id), reply.wireJSON());
    }
    case MCPTool::macVMClearNotifications: {
        MCPToolRecords::MacVMExecReply reply =
            co_await callOr(h.macVMClearNotifications, &MCPToolRecords::macVMClearNotificationsFixedReply,
                            MCPToolRecords::MacVMClearNotificationsCall{});
        co_return toolResult(std::move(id), reply.wireJSON());
    }
    case MCPTool::macVMComputer:
    case MCPTool::linuxVMComputer: {
        auto handler = *tool == MCPTool::macVMComputer ? h.macVMComputer : h.linuxVMComputer;
        auto call = MCPToolRecords::MacVMComputerCall::fromArguments(arguments);
        auto* fixed = *tool == MCPTool::macVMComputer ? &MCPToolRecords::macVMComputerFixedReply
                                                      : &MCPToolRecords::linuxVMComputerFixedReply;
        MCPToolRecords::MacVMComputerReply reply = co_await callOr(handler, fixed, std::move(call));
        co_return computerResult(std::move(id), reply);
    }
    case MCPTool::macVMComputerBatch:
    case MCPTool::linuxVMComputerBatch: {
        auto handler = *tool == MCPTool::macVMComputerBatch ? h.macVMComputerBatch : h.linuxVMComputerBatch;
        auto call = MCPToolRecords::parseComputerBatchCall(arguments);
        auto* fixed = *tool == MCPTool::macVMComputerBatch ? &MCPToolRecords::macVMComputerBatchFixedReply
                                                           : &MCPToolRecords::linuxVMComputerBatchFixedReply;
        MCPToolRecords::MacVMComputerBatchReply reply = co_await callOr(handler, fixed, std::move(call));
        co_return batchToolResult(std::move(id), reply);
    }
    case MCPTool::orchestraSupervise: {
        OrchestraSuperviseResult result =
            co_await callOr(h.orchestraSupervise, &MCPToolRecords::orchestraSuperviseFixedReply);
        co_return toolResult(std::move(id), result.wireJSON());
    }
    case MCPTool::meshSendMessage: {
        auto request = MCPToolRecords::parseMeshSendRequest(arguments);
        std::string text = co_await callOr(h.meshSendMessage, &MCPToolRecords::meshSendMessageFixedReply,
                                           std::move(request));
        co_return toolResult(std::move(id), std::move(text));
    }
    case MCPTool::meshSubscribeTopic: {
        auto topic = MCPToolRecords::parseMeshSubscribeTopic(arguments);
        std::string text = co_await callOr(h.meshSubscribeTopic,
                                           &MCPToolRecords::meshSubscribeTopicFixedReply, std::move(topic));
        co_return toolResult(std::move(id), std::move(text));
    }
    case MCPTool::meshWaitForMessage: {
        auto [topic, timeout] = MCPToolRecords::parseMeshWaitArguments(arguments);
        std::string text = co_await callOr(
            h.meshWaitForMessage, &MCPToolRecords::meshWaitForMessageFixedReply, std::move(topic), timeout);
        co_return toolResult(std::move(id), std::move(text));
    }
    }
    co_return rpcError(std::move(id), -32602, "Unknown tool");
}

bool MCPApprovalServer::streamableToolCall(HTTPRequest& request) const {
    if (request.method != "POST") return false;
    const auto accept = request.headers.find("accept");
    if (accept == request.headers.end() || accept->second.find("text/event-stream") == std::string::npos)
        return false;
    // Called as the request is taken off the stream, in the same turn as its screen and, for a
    // plain reply, as its handler: what is found here serves them.
    std::shared_ptr<const Handlers> handlers = request.notes && request.notes->handlers
                                                   ? request.notes->handlers
                                                   : mcpHandlers(request.bearerToken());
    if (!handlers) return false;
    JSONValue message;
    try {
        message = JSONValue::parse(request.body);
    } catch (const JSONError&) {
        return false;
    }
    const JSONValue* method = message["method"];
    const bool toolCall = method && method->stringValue() && *method->stringValue() == "tools/call";
    // Parsed once: the handler takes the message from here.
    if (!request.notes) request.notes = std::make_shared<HTTPRequestNotes>();
    request.notes->handlers = std::move(handlers);
    request.notes->message = std::move(message);
    return toolCall;
}

asio::awaitable<void> MCPApprovalServer::respondStreamingToolCall(HTTPRequest request,
                                                                  std::shared_ptr<ByteConn> connection) {
    // The call starts once the replies before it and the stream's head are out: its session is
    // looked up then, as it may have ended meanwhile. Its parsed body is kept.
    if (request.notes) request.notes->handlers.reset();
    // Not started before the stream's head is out: an awaitable runs only once awaited.
    asio::awaitable<HTTPResponse> call = handle(std::move(request));
    co_await MCPEventStream::respond(std::move(call), std::move(connection), sseKeepaliveInterval_);
}

} // namespace morvane
