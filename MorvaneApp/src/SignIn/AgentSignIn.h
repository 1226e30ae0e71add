#pragma once

// The sign-in of the agent tools, as the transcript's "Log in" buttons start it. Each call
// starts the sign-in and returns; progress and outcome arrive as notes in the open chat.
// Main thread only.

#include <memory>

namespace morvane {

class AgentSignIn {
public:
    virtual ~AgentSignIn() = default;
    virtual void loginClaude() = 0;
    virtual void loginCodex() = 0;

    // Starts nothing: the application has no sign-in flow of its own yet.
    static std::shared_ptr<AgentSignIn> off();
};

} // namespace morvane
