#pragma once

// The sign-in of the agent tools, as the transcript's "Log in" buttons start it. Each call
// starts the sign-in and returns; progress and outcome arrive as notes in the open chat.
// Main thread only.

#include <memory>

namespace morvane {

class MainExecutor;
class SignIns;

class AgentSignIn {
public:
    virtual ~AgentSignIn() = default;
    virtual void loginClaude() = 0;
    virtual void loginCodex() = 0;

    // Starts nothing.
    static std::shared_ptr<AgentSignIn> off();
    // Starts the store's sign-in of the tool as a task on the store's main thread.
    static std::shared_ptr<AgentSignIn> overStore(std::shared_ptr<SignIns> signIns,
                                                  std::shared_ptr<MainExecutor> mainExecutor);
};

} // namespace morvane
