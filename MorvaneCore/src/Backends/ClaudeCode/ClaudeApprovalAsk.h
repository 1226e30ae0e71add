#pragma once

// How the Claude Code backend's tools put a request to the user: the coordinator waits for the
// decision, the chat is told of the request and then of its resolution.

#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "MorvaneProtocol/AgentEvent.h"
#include "MorvaneProtocol/Approval.h"

namespace morvane {

class ApprovalCoordinator;

using ClaudeApprovalEventSink = std::function<void(AgentEvent::Kind, std::optional<std::string>)>;

// The request is announced (native type "mcp/tools/call") only once the coordinator holds it, so
// an answer that comes back at once (an automated responder, another device) always finds it
// waiting instead of being refused as unknown. Both references must outlive the wait; an empty
// sink announces nothing.
boost::asio::awaitable<ApprovalResolved>
askAndAnnounce(ApprovalCoordinator& approvals, ApprovalRequest request, const ClaudeApprovalEventSink& emit);

} // namespace morvane
