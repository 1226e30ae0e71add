#pragma once

// Which of the system's tools a run is offered: the one rule that the tool registration, the
// CLI's list of tools it may call unasked and the text that tells the agent about its tools all
// read, so that the agent is never told of a tool it cannot call.

#include <bitset>

#include "MorvaneCore/Approval/MCPToolNames.h"
#include "MorvaneCore/Backends/RunToolAccess.h"

namespace morvane {

// One bit per tool, at the tool's raw value.
using MCPToolSet = std::bitset<mcpToolCount>;

// The backend's services without which a tool cannot be served, whatever the run allows.
struct ToolServices {
    bool conflictCoordinator;
    bool vmManager;
    bool containerManager;
};

// Every tool besides `approve` (which comes with the permission prompt, not with the run):
// check_conflict with a conflict coordinator; host_exec when allowed; each guest tool when its
// grant holds and a VM manager serves it (a guest's control tool with either of its grants);
// linux_container when allowed and a container manager serves it; the orchestration, mesh and
// monitor tools when the run carries their handlers (morvane_subagent with either spawner, the
// supervisor's own only while its orchestration is active).
MCPToolSet offeredTools(const RunToolAccess& tools, const ToolServices& services);

inline bool offers(const MCPToolSet& offered, MCPTool tool) {
    return offered.test(static_cast<std::size_t>(tool));
}

} // namespace morvane
