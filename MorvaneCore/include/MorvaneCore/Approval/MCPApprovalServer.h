#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Approval/HTTPRequest.h"
#include "MorvaneCore/Approval/HTTPResponse.h"
#include "MorvaneCore/Approval/HTTPTransport.h"
#include "MorvaneCore/Approval/MCPReportRecords.h"
#include "MorvaneCore/Approval/MCPToolNames.h"
#include "MorvaneCore/Approval/MCPToolRecords.h"
#include "MorvaneCore/Records/MeshMessagingHandlers.h"
#include "MorvaneCore/Records/OrchestraAskSupervisorResult.h"
#include "MorvaneCore/Records/OrchestraReplyResult.h"
#include "MorvaneCore/Records/OrchestraSubagentResult.h"
#include "MorvaneCore/Records/OrchestraSuperviseResult.h"

namespace morvane {

class ByteConn;
class HTTPTransport;
class MCPListener;

// The tool and approval server of one sandbox: agents list and call the system's tools over
// MCP (JSON-RPC 2.0 in HTTP POSTs, long calls streamed as server-sent events), and the
// sandbox's command interceptors post their reports. It implements no tool itself: the service
// that runs a session registers one handler per tool family under the session's bearer token,
// and removes them all with `unregister` when the session ends.
//
// Held by `std::shared_ptr`. Every operation may be called from any thread. Handlers are awaited
// on the request's own task, so a call that waits for the user holds up nothing else; they must
// not block a thread.
//
// The records a tool call and its reply travel in are `MCPToolRecords`' and `MCPReportRecords`',
// the tool names `MCPToolNames`'.
class MCPApprovalServer : public std::enable_shared_from_this<MCPApprovalServer> {
public:
    template <class T> using Awaitable = boost::asio::awaitable<T>;

    using ApprovalHandler = std::function<Awaitable<MCPToolRecords::Reply>(MCPToolRecords::ApprovalCall)>;
    using ConflictHandler =
        std::function<Awaitable<MCPToolRecords::ConflictReply>(MCPToolRecords::ConflictCall)>;
    using HostExecHandler =
        std::function<Awaitable<MCPToolRecords::HostExecReply>(MCPToolRecords::HostExecCall)>;
    using VMExecHandler =
        std::function<Awaitable<MCPToolRecords::MacVMExecReply>(MCPToolRecords::MacVMExecCall)>;
    using VMComputerHandler =
        std::function<Awaitable<MCPToolRecords::MacVMComputerReply>(MCPToolRecords::MacVMComputerCall)>;
    using VMComputerBatchHandler = std::function<Awaitable<MCPToolRecords::MacVMComputerBatchReply>(
        MCPToolRecords::MacVMComputerBatchCall)>;
    using VMClearNotificationsHandler =
        std::function<Awaitable<MCPToolRecords::MacVMExecReply>(MCPToolRecords::MacVMClearNotificationsCall)>;
    using VMOperatorHandler =
        std::function<Awaitable<MCPToolRecords::MacVMOperatorReply>(MCPToolRecords::MacVMOperatorCall)>;
    using ContainerHandler =
        std::function<Awaitable<MCPToolRecords::ContainerToolReply>(MCPToolRecords::ContainerToolCall)>;
    using SubagentHandler =
        std::function<Awaitable<OrchestraSubagentResult>(MCPToolRecords::OrchestraSubagentCall)>;
    using SuperviseHandler = std::function<Awaitable<OrchestraSuperviseResult>()>;
    using ReplyToWorkerHandler =
        std::function<Awaitable<OrchestraReplyResult>(MCPToolRecords::OrchestraReplyToWorkerCall)>;
    using AskSupervisorHandler =
        std::function<Awaitable<OrchestraAskSupervisorResult>(MCPToolRecords::OrchestraAskSupervisorCall)>;
    using MonitorHandler = std::function<Awaitable<std::string>(MCPToolRecords::MonitorCall)>;
    using VMControlHandler =
        std::function<Awaitable<MCPToolRecords::VMControlReply>(MCPToolRecords::VMControlCall)>;

    // The response head of every streamed tool call; the stream ends when the connection closes.
    static constexpr std::string_view sseResponseHead =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
        "Cache-Control: no-cache\r\nConnection: close\r\n\r\n";
    static constexpr std::string_view sseKeepaliveFrame = ": keepalive\n\n";

    // The qualified names of the three tools whose calls the user may skip.
    static bool isSkippable(std::string_view qualifiedToolName);

    // What an agent CLI is given to reach the server: compact JSON, keys sorted.
    static std::string mcpConfigJSON(std::string_view host, std::uint16_t port, std::string_view token);

    // `limits` bound what a peer can hold of its connections (tests shrink them).
    static std::shared_ptr<MCPApprovalServer> create(boost::asio::any_io_executor executor,
                                                     std::chrono::steady_clock::duration sseKeepaliveInterval,
                                                     HTTPTransportLimits limits = {});
    ~MCPApprovalServer();
    MCPApprovalServer(const MCPApprovalServer&) = delete;
    MCPApprovalServer& operator=(const MCPApprovalServer&) = delete;

    // Listens on a loopback host with a port the system picks, and returns the port.
    Awaitable<std::uint16_t> start(std::string host);
    // Listens on a Unix socket at `path` (the host side of a container's control socket).
    // Throws `UnixSocketError`.
    Awaitable<std::string> startUnixSocket(std::string path);
    Awaitable<bool> isUnixSocketListening(std::string path);
    // Closes the listeners, ends every connection and in-flight call, and forgets every handler,
    // so a token of the old sessions cannot authenticate once the server is started again.
    Awaitable<void> stop();
    Awaitable<std::uint16_t> port();
    Awaitable<std::optional<std::string>> boundUnixSocketPath();

    // Each replaces what the token had in its own family and changes no other.
    Awaitable<void> registerApproval(std::string token, ApprovalHandler handler);
    Awaitable<void> registerConflict(std::string token, ConflictHandler handler);
    Awaitable<void> registerHostExec(std::string token, HostExecHandler handler);
    Awaitable<void> registerMacVMExec(std::string token, VMExecHandler handler);
    Awaitable<void> registerMacVMComputer(std::string token, VMComputerHandler handler);
    Awaitable<void> registerMacVMComputerBatch(std::string token, VMComputerBatchHandler handler);
    Awaitable<void> registerMacVMClearNotifications(std::string token, VMClearNotificationsHandler handler);
    Awaitable<void> registerMacVMOperator(std::string token, VMOperatorHandler handler);
    // `isolatedNetwork`: the token's Linux VM has no network, which its tool's entry says.
    Awaitable<void> registerLinuxVMExec(std::string token, VMExecHandler handler,
                                        bool isolatedNetwork = false);
    Awaitable<void> registerLinuxVMComputer(std::string token, VMComputerHandler handler);
    Awaitable<void> registerLinuxVMComputerBatch(std::string token, VMComputerBatchHandler handler);
    Awaitable<void> registerLinuxContainer(std::string token, ContainerHandler handler);
    Awaitable<void> registerOrchestraSubagent(std::string token, SubagentHandler handler);
    Awaitable<void> registerOrchestraSupervise(std::string token, SuperviseHandler handler);
    Awaitable<void> registerOrchestraReplyToWorker(std::string token, ReplyToWorkerHandler handler);
    Awaitable<void> registerOrchestraAskSupervisor(std::string token, AskSupervisorHandler handler);
    Awaitable<void> registerMeshMessaging(std::string token, MeshSendHandler send,
                                          MeshSubscribeHandler subscribe,
                                          MeshWaitForMessageHandler waitForMessage);
    Awaitable<void> registerMonitor(std::string token, MonitorHandler handler);
    Awaitable<void> registerMacVMControl(std::string token, VMControlHandler handler);
    Awaitable<void> registerLinuxVMControl(std::string token, VMControlHandler handler);
    Awaitable<void> registerGitReport(std::string token, GitReportHandler handler);
    Awaitable<void> registerGhReport(std::string token, GhReportHandler handler);
    Awaitable<void> registerCommandReport(std::string token, CommandReportHandler handler);
    Awaitable<void> registerShellReport(std::string token, ShellReportHandler handler);
    // Cancels the token's calls still in flight, then forgets every handler it has.
    Awaitable<void> unregister(std::string token);

    // Answers every running call of the tool (qualified or bare name) with exactly this
    // command at once with the skip reply; the commands themselves go on unobserved.
    void skipToolCall(std::string_view toolName, std::string_view command);

private:
    struct State;
    struct Handlers;
    // Carries a request's handlers from its screen to its handler.
    friend struct HTTPRequestNotes;
    MCPApprovalServer(boost::asio::any_io_executor executor, std::chrono::steady_clock::duration interval);

    template <class F> Awaitable<void> edit(std::string token, F change);
    Awaitable<HTTPResponse> handle(HTTPRequest request);
    Awaitable<HTTPResponse> callTool(JSONValue id, const JSONValue* params,
                                     std::shared_ptr<const Handlers> handlers);
    // May leave the parsed body in the request's notes.
    bool streamableToolCall(HTTPRequest& request) const;
    Awaitable<void> respondStreamingToolCall(HTTPRequest request, std::shared_ptr<ByteConn> connection);
    // The token's handlers when one of them admits it to the MCP endpoint; otherwise null.
    std::shared_ptr<const Handlers> mcpHandlers(std::string_view token) const;
    // The answer to a head whose token (or method) is refused whatever its body, or nothing;
    // leaves the session it found in the head's notes.
    std::optional<HTTPResponse> screenHead(HTTPRequest& head) const;
    HTTPResponse reportResponse(const HTTPRequest& request, std::string_view path) const;
    template <class ReplyT>
    Awaitable<ReplyT> runSkippable(std::string_view name, std::string command,
                                   std::function<Awaitable<ReplyT>()> work, ReplyT skipped);

    boost::asio::any_io_executor executor_;
    std::chrono::steady_clock::duration sseKeepaliveInterval_;
    std::shared_ptr<HTTPTransport> transport_;
    std::shared_ptr<MCPListener> listener_;
    std::unique_ptr<State> state_;
};

} // namespace morvane
