#pragma once

// The backend factory the application hands the store: a chat's agent decides its backend.

#include <functional>
#include <memory>

#include "MorvaneCore/AppStore/StoreServiceTypes.h"

namespace morvane {

// Claude Code chats get what `claudeCode` makes and Codex app-server chats what `codex` makes;
// a chat of any other agent gets a backend whose runs fail with spawnFailed until that agent's
// backend is built, never a run of another agent.
BackendFactory agentBackendFactory(std::function<std::shared_ptr<AgentBackend>(const Session&)> claudeCode,
                                   std::function<std::shared_ptr<AgentBackend>(const Session&)> codex);

} // namespace morvane
