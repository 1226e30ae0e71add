/*
 * Offers skipping only for an unfinished call whose tool MCPApprovalServer counts as skippable.
 */
#include "MorvaneAppRules/SkipToolCall.h"

#include "MorvaneCore/Approval/MCPApprovalServer.h"

namespace morvane::SkipToolCall {

bool offered(std::string_view toolName, bool finished) {
    return !finished && MCPApprovalServer::isSkippable(toolName);
}

} // namespace morvane::SkipToolCall
