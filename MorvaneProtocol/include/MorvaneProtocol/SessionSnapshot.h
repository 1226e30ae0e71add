#pragma once

// What the owning Mac sends a device that starts following one of its chats: the chat's row,
// its latest events, the approvals waiting for a decision, the position the stream goes on
// from, and the summary lines of its tool-call blocks.

#include <cstdint>
#include <vector>

#include "MorvaneProtocol/AgentEvent.h"
#include "MorvaneProtocol/Approval.h"
#include "MorvaneProtocol/CodingVocabulary.h"
#include "MorvaneProtocol/ToolSummaryLine.h"
#include "MorvaneProtocol/WireSessionSummary.h"

namespace morvane {

struct SessionSnapshot {
    wire::SessionSummary summary;
    std::vector<AgentEvent> recentEvents; // in the owner's order, with the owner's numbers
    std::vector<ApprovalRequest> pendingApprovals;
    std::uint64_t cursor = 0; // the `seq` the events that follow continue from
    std::vector<ToolSummaryLine> toolSummaries;
};
BOOST_DESCRIBE_STRUCT(SessionSnapshot, (), (summary, recentEvents, pendingApprovals, cursor, toolSummaries))

} // namespace morvane
