#pragma once

// The `morvane_monitor` tool on a run's token. Internal to the backend.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Backends/ClaudeCode/ClaudeToolRegistration.h"

namespace morvane {

// Whether the run is offered `morvane_monitor`: the one condition under which it is registered
// and under which the permission prompt sends the agent to it. The run brings a sink, the backend
// hosts monitors, and a permission prompt is there for each source to pass first.
bool offersMonitorTool(const RunToolAccess& tools, const ClaudeToolHost& host);

// When the run is offered the tool: the backend's monitors take the run's sink and spawn context,
// then the tool is installed. Its closure holds the backend weakly and answers "Session
// terminated." once it is gone.
boost::asio::awaitable<void> registerMonitorTool(MCPApprovalServer& server, const std::string& token,
                                                 const ClaudeToolRun& run, const ClaudeToolHost& host);

} // namespace morvane
