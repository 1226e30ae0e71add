#pragma once

// The agent's one log: a line per event on standard error, prefixed "[MorvaneVMAgent] ".

#include <string>
#include <string_view>

namespace morvane::vmagent {

void agentLog(std::string_view message);

// A failed system call: its description (with the values it was given) and the error number.
struct AgentError {
    std::string description;
    int number;

    // The description, " failed: " and the system's message for the error number.
    std::string text() const;
};

} // namespace morvane::vmagent
