#pragma once

#include <string>

namespace morvane {

// A supervisor's request to spawn one worker.
struct OrchestraSubagentRequest {
    std::string task;   // the worker's task; its first line titles the worker session
    std::string prompt; // the worker's full prompt
    friend bool operator==(const OrchestraSubagentRequest&, const OrchestraSubagentRequest&) = default;
};

} // namespace morvane
