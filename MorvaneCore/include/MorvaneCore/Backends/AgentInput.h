#pragma once

#include <string>
#include <vector>

namespace morvane {

// One user turn handed to an agent. Kept to its text parts until the shared input model lands;
// an input with no parts is a valid turn (a resume without new words).
struct AgentInput {
    std::vector<std::string> parts;
    friend bool operator==(const AgentInput&, const AgentInput&) = default;
};

} // namespace morvane
