#pragma once

// The one-line summary of a block of tool calls, as a host shares it with the devices that
// follow the chat.

#include <string>

#include "MorvaneProtocol/CodingVocabulary.h"

namespace morvane {

struct ToolSummaryLine {
    std::string toolCallID; // the first call of the block; the key host and follower keep it under
    std::string line;
};
BOOST_DESCRIBE_STRUCT(ToolSummaryLine, (), (toolCallID, line))

} // namespace morvane
