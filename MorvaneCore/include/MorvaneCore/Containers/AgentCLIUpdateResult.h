#pragma once

#include <string>

#include "MorvaneProtocol/CodingVocabulary.h"

namespace morvane {

// How updating the agent command-line tools went in one container.
struct AgentCLIUpdateResult {
    std::string container;
    bool success = false;
    std::string detail;
};
BOOST_DESCRIBE_STRUCT(AgentCLIUpdateResult, (), (container, success, detail))

} // namespace morvane
