/*
 * Wraps the makers in one closure that picks by the session's backend each time the store needs
 * one. The checks run in order, and whatever none of them takes ends at the unavailable backend.
 */
#include "Shell/AgentBackendFactory.h"

#include <utility>

#include "MorvaneCore/Backends/UnavailableBackend.h"
#include "MorvaneCore/Store/Session.h"

namespace morvane {

namespace {

bool isACPAgent(BackendID backend) {
    switch (backend) {
    case BackendID::grok:
    case BackendID::opencode:
    case BackendID::hermes:
    case BackendID::cursorAgent:
    case BackendID::openclaw:
    case BackendID::acp:
        return true;
    default:
        return false;
    }
}

} // namespace

BackendFactory
agentBackendFactory(std::function<std::shared_ptr<AgentBackend>(const Session&)> claudeCode,
                    std::function<std::shared_ptr<AgentBackend>(const Session&)> codex,
                    std::function<std::shared_ptr<AgentBackend>(const Session&, const ACPAgent&)> acp,
                    std::function<std::shared_ptr<AgentBackend>(const Session&)> codexExec) {
    return [claudeCode = std::move(claudeCode), codex = std::move(codex), acp = std::move(acp),
            codexExec = std::move(codexExec)](const Session& session) -> std::shared_ptr<AgentBackend> {
        // These two makers are called untested, so both must be set: calling an empty
        // std::function throws std::bad_function_call.
        if (session.backend == BackendID::claudeCode) return claudeCode(session);
        if (session.backend == BackendID::codex) return codex(session);
        // An empty optional maker skips its branch: a hermes chat without `acp` reaches the last
        // line and keeps hermes as the backend it reports on.
        if (codexExec && session.backend == BackendID::codexExec) return codexExec(session);
        // The catalogue entry is a temporary that lives only until this call returns, so a maker
        // that needs it longer must copy it.
        if (acp && isACPAgent(session.backend))
            return acp(session, ACPAgent::forBackend(session.backend).value_or(ACPAgent::grok()));
        return std::make_shared<UnavailableBackend>(session.backend);
    };
}

} // namespace morvane
