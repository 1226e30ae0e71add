#include "MorvaneCore/Backends/OfferedTools.h"

#include <initializer_list>

namespace morvane {

MCPToolSet offeredTools(const RunToolAccess& tools, const ToolServices& services) {
    MCPToolSet offered;
    auto offerIf = [&offered](bool condition, std::initializer_list<MCPTool> family) {
        if (!condition) return;
        for (MCPTool tool : family)
            offered.set(static_cast<std::size_t>(tool));
    };
    const bool vm = services.vmManager;
    offerIf(services.conflictCoordinator, {MCPTool::checkConflict});
    offerIf(tools.allowHostExec, {MCPTool::hostExec});
    offerIf(tools.allowMacVMExec && vm, {MCPTool::macVMExec});
    offerIf(tools.allowMacVMComputer && vm, {MCPTool::macVMComputer, MCPTool::macVMComputerBatch,
                                             MCPTool::macVMOperator, MCPTool::macVMClearNotifications});
    offerIf((tools.allowMacVMExec || tools.allowMacVMComputer) && vm, {MCPTool::macVMControl});
    offerIf(tools.allowLinuxVMExec && vm, {MCPTool::linuxVMExec});
    offerIf(tools.allowLinuxVMComputer && vm, {MCPTool::linuxVMComputer, MCPTool::linuxVMComputerBatch});
    offerIf((tools.allowLinuxVMExec || tools.allowLinuxVMComputer) && vm, {MCPTool::linuxVMControl});
    offerIf(tools.allowAgentContainers && services.containerManager, {MCPTool::linuxContainer});
    offerIf((tools.orchestraActive && tools.orchestraSubagentSpawner) || bool(tools.blockingSubagentSpawner),
            {MCPTool::orchestraSubagent});
    offerIf(tools.orchestraActive && tools.orchestraSuperviseHandler, {MCPTool::orchestraSupervise});
    offerIf(tools.orchestraActive && tools.orchestraReplyToWorkerHandler, {MCPTool::orchestraReplyToWorker});
    offerIf(bool(tools.orchestraAskSupervisorHandler), {MCPTool::orchestraAskSupervisor});
    offerIf(tools.meshMessaging.has_value(),
            {MCPTool::meshSendMessage, MCPTool::meshSubscribeTopic, MCPTool::meshWaitForMessage});
    offerIf(bool(tools.monitorEventSink), {MCPTool::monitor});
    return offered;
}

} // namespace morvane
