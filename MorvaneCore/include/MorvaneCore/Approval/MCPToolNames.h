#pragma once

// The tools the approval server offers an agent, and the names they go by: the bare name of a
// `tools/call` and the qualified name under which the agent CLIs report a call of the tool
// ("mcp__" + the server key "morvane" of the agents' configuration + "__" + the bare name).

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace morvane {

// In catalogue order: `tools/list` walks the tools in this order, and a tool's raw value is its
// bit in the set of tables a caller's token has handlers in.
enum class MCPTool : std::size_t {
    approve,
    checkConflict,
    hostExec,
    macVMExec,
    macVMClearNotifications,
    macVMComputer,
    macVMComputerBatch,
    macVMOperator,
    linuxVMExec,
    linuxVMComputer,
    linuxVMComputerBatch,
    linuxContainer,
    orchestraSubagent,
    orchestraSupervise,
    orchestraReplyToWorker,
    orchestraAskSupervisor,
    meshSendMessage,
    meshSubscribeTopic,
    meshWaitForMessage,
    monitor,
    macVMControl,
    linuxVMControl,
};

constexpr std::size_t mcpToolCount = 22;
static_assert(static_cast<std::size_t>(MCPTool::linuxVMControl) + 1 == mcpToolCount);

// The server derives from this, so the names read `MCPApprovalServer::hostExecToolName`.
struct MCPToolNames {
    static constexpr std::string_view qualifiedToolPrefix = "mcp__morvane__";

    static constexpr std::string_view toolName = "approve";
    static constexpr std::string_view qualifiedToolName = "mcp__morvane__approve";
    static constexpr std::string_view conflictToolName = "check_conflict";
    static constexpr std::string_view qualifiedConflictToolName = "mcp__morvane__check_conflict";
    static constexpr std::string_view hostExecToolName = "host_exec";
    static constexpr std::string_view qualifiedHostExecToolName = "mcp__morvane__host_exec";
    static constexpr std::string_view macVMExecToolName = "mac_vm_exec";
    static constexpr std::string_view qualifiedMacVMExecToolName = "mcp__morvane__mac_vm_exec";
    static constexpr std::string_view macVMClearNotificationsToolName = "mac_vm_clear_notifications";
    static constexpr std::string_view qualifiedMacVMClearNotificationsToolName =
        "mcp__morvane__mac_vm_clear_notifications";
    static constexpr std::string_view macVMComputerToolName = "mac_vm_computer";
    static constexpr std::string_view qualifiedMacVMComputerToolName = "mcp__morvane__mac_vm_computer";
    static constexpr std::string_view macVMComputerBatchToolName = "mac_vm_computer_batch";
    static constexpr std::string_view qualifiedMacVMComputerBatchToolName =
        "mcp__morvane__mac_vm_computer_batch";
    static constexpr std::string_view macVMOperatorToolName = "mac_vm_request_operator";
    static constexpr std::string_view qualifiedMacVMOperatorToolName =
        "mcp__morvane__mac_vm_request_operator";
    static constexpr std::string_view linuxVMExecToolName = "linux_vm_exec";
    static constexpr std::string_view qualifiedLinuxVMExecToolName = "mcp__morvane__linux_vm_exec";
    static constexpr std::string_view linuxVMComputerToolName = "linux_vm_computer";
    static constexpr std::string_view qualifiedLinuxVMComputerToolName = "mcp__morvane__linux_vm_computer";
    static constexpr std::string_view linuxVMComputerBatchToolName = "linux_vm_computer_batch";
    static constexpr std::string_view qualifiedLinuxVMComputerBatchToolName =
        "mcp__morvane__linux_vm_computer_batch";
    static constexpr std::string_view linuxContainerToolName = "linux_container";
    static constexpr std::string_view qualifiedLinuxContainerToolName = "mcp__morvane__linux_container";
    static constexpr std::string_view orchestraSubagentToolName = "morvane_subagent";
    static constexpr std::string_view qualifiedOrchestraSubagentToolName = "mcp__morvane__morvane_subagent";
    static constexpr std::string_view orchestraSuperviseToolName = "morvane_supervise";
    static constexpr std::string_view qualifiedOrchestraSuperviseToolName = "mcp__morvane__morvane_supervise";
    static constexpr std::string_view orchestraReplyToWorkerToolName = "morvane_reply_to_worker";
    static constexpr std::string_view qualifiedOrchestraReplyToWorkerToolName =
        "mcp__morvane__morvane_reply_to_worker";
    static constexpr std::string_view orchestraAskSupervisorToolName = "morvane_ask_supervisor";
    static constexpr std::string_view qualifiedOrchestraAskSupervisorToolName =
        "mcp__morvane__morvane_ask_supervisor";
    static constexpr std::string_view meshSendMessageToolName = "morvane_send_message";
    static constexpr std::string_view qualifiedMeshSendMessageToolName = "mcp__morvane__morvane_send_message";
    static constexpr std::string_view meshSubscribeTopicToolName = "morvane_subscribe_topic";
    static constexpr std::string_view qualifiedMeshSubscribeTopicToolName =
        "mcp__morvane__morvane_subscribe_topic";
    static constexpr std::string_view meshWaitForMessageToolName = "morvane_wait_for_message";
    static constexpr std::string_view qualifiedMeshWaitForMessageToolName =
        "mcp__morvane__morvane_wait_for_message";
    static constexpr std::string_view monitorToolName = "morvane_monitor";
    static constexpr std::string_view qualifiedMonitorToolName = "mcp__morvane__morvane_monitor";
    static constexpr std::string_view macVMControlToolName = "mac_vm_control";
    static constexpr std::string_view qualifiedMacVMControlToolName = "mcp__morvane__mac_vm_control";
    static constexpr std::string_view linuxVMControlToolName = "linux_vm_control";
    static constexpr std::string_view qualifiedLinuxVMControlToolName = "mcp__morvane__linux_vm_control";
};

namespace detail {
inline constexpr std::array<std::string_view, mcpToolCount> mcpToolNames = {
    MCPToolNames::toolName,
    MCPToolNames::conflictToolName,
    MCPToolNames::hostExecToolName,
    MCPToolNames::macVMExecToolName,
    MCPToolNames::macVMClearNotificationsToolName,
    MCPToolNames::macVMComputerToolName,
    MCPToolNames::macVMComputerBatchToolName,
    MCPToolNames::macVMOperatorToolName,
    MCPToolNames::linuxVMExecToolName,
    MCPToolNames::linuxVMComputerToolName,
    MCPToolNames::linuxVMComputerBatchToolName,
    MCPToolNames::linuxContainerToolName,
    MCPToolNames::orchestraSubagentToolName,
    MCPToolNames::orchestraSuperviseToolName,
    MCPToolNames::orchestraReplyToWorkerToolName,
    MCPToolNames::orchestraAskSupervisorToolName,
    MCPToolNames::meshSendMessageToolName,
    MCPToolNames::meshSubscribeTopicToolName,
    MCPToolNames::meshWaitForMessageToolName,
    MCPToolNames::monitorToolName,
    MCPToolNames::macVMControlToolName,
    MCPToolNames::linuxVMControlToolName,
};
} // namespace detail

// The bare name, as a `tools/call` names the tool.
constexpr std::string_view mcpToolName(MCPTool tool) {
    return detail::mcpToolNames[static_cast<std::size_t>(tool)];
}

// The tool a `tools/call` names; names compare exactly, case included.
constexpr std::optional<MCPTool> mcpToolNamed(std::string_view bare) {
    for (std::size_t i = 0; i < mcpToolCount; ++i)
        if (detail::mcpToolNames[i] == bare) return static_cast<MCPTool>(i);
    return std::nullopt;
}

} // namespace morvane
