#pragma once

// The backend factory the application hands the store: a chat's agent decides its backend.

#include <functional>
#include <memory>

#include "MorvaneCore/AppStore/State/StoreServiceTypes.h"
#include "MorvaneCore/Backends/ACPAgent.h"

namespace morvane {

// Claude Code chats get what `claudeCode` makes, Codex app-server chats what `codex` makes and
// Codex exec chats what `codexExec` makes;
// a chat of an ACP agent (grok, opencode, hermes, cursorAgent, openclaw, acp) gets what `acp`
// makes of its catalogue entry, the `grok` entry when the catalogue has none for it. A chat of
// any other agent, or of an ACP agent without `acp`, gets a backend whose runs fail with
// spawnFailed, never a run of another agent.
BackendFactory
agentBackendFactory(std::function<std::shared_ptr<AgentBackend>(const Session&)> claudeCode,
                    std::function<std::shared_ptr<AgentBackend>(const Session&)> codex,
                    std::function<std::shared_ptr<AgentBackend>(const Session&, const ACPAgent&)> acp = {},
                    std::function<std::shared_ptr<AgentBackend>(const Session&)> codexExec = {});

} // namespace morvane
