/*
 * Gives the base behaviour of a backend: it offers no tools and ignores requests to skip a call or
 * resolve a stall, while approvals go to the coordinator.
 */
#include "MorvaneCore/Backends/AgentBackend.h"

#include "MorvaneCore/Approval/ApprovalCoordinator.h"
#include "MorvaneCore/Backends/BackendError.h"

namespace morvane {

MCPToolSet AgentBackend::offeredTools(const RunToolAccess&) const {
    return {};
}

boost::asio::awaitable<void> AgentBackend::skipToolCall(ToolCall) {
    co_return;
}

boost::asio::awaitable<void> AgentBackend::resolveProcessStall(std::string, bool) {
    co_return;
}

boost::asio::awaitable<void> AgentBackend::resolveApproval(ApprovalCoordinator& coordinator, ApprovalID id,
                                                           Decision decision, std::string decidedBy) {
    // `id` is not moved, as the error text below still needs it. Only an unknown id throws; other
    // outcomes pass silently.
    const auto outcome = co_await coordinator.resolve(id, std::move(decision), std::move(decidedBy));
    if (outcome == ApprovalCoordinator::ResolveOutcome::unknownID)
        throw BackendError::protocolViolation("No outstanding approval " + id.rawValue());
}

} // namespace morvane
