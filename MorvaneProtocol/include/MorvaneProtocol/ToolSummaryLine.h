#pragma once

// The one-line summary of a block of tool calls, as a host shares it with the devices that
// follow the chat, and every line a host holds for one chat.

#include <string>
#include <vector>

#include "MorvaneProtocol/CodingVocabulary.h"
#include "MorvaneProtocol/Identifiers.h"

namespace morvane {

struct ToolSummaryLine {
    std::string toolCallID; // the first call of the block; the key host and follower keep it under
    std::string line;
};
BOOST_DESCRIBE_STRUCT(ToolSummaryLine, (), (toolCallID, line))

struct ToolSummaryBatch {
    SessionID sessionID;
    std::vector<ToolSummaryLine> summaries; // each toolCallID at most once, in no particular order
};
BOOST_DESCRIBE_STRUCT(ToolSummaryBatch, (), (sessionID, summaries))

} // namespace morvane
