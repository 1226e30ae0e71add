#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Approval/MCPApprovalServer.h"
#include "MorvaneCore/Backends/ClaudeCode/ClaudeToolRegistration.h"

namespace morvane {

// Installs host_exec under the run's token when the run allows it and the backend serves it:
// the call goes to `host.hostExec` with the working directory fixed here (the container's
// workdir when the run has one, else the worktree), and is answered denied "Session terminated"
// once the backend is gone.
boost::asio::awaitable<void> registerHostExecTool(MCPApprovalServer& server, const std::string& token,
                                                  const ClaudeToolRun& run, const ClaudeToolHost& host);

} // namespace morvane
