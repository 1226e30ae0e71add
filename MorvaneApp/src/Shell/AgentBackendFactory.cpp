#include "Shell/AgentBackendFactory.h"

#include <utility>

#include "MorvaneCore/Backends/UnavailableBackend.h"
#include "MorvaneCore/Store/Session.h"

namespace morvane {

BackendFactory agentBackendFactory(std::function<std::shared_ptr<AgentBackend>(const Session&)> claudeCode,
                                   std::function<std::shared_ptr<AgentBackend>(const Session&)> codex) {
    return [claudeCode = std::move(claudeCode),
            codex = std::move(codex)](const Session& session) -> std::shared_ptr<AgentBackend> {
        if (session.backend == BackendID::claudeCode) return claudeCode(session);
        if (session.backend == BackendID::codex) return codex(session);
        return std::make_shared<UnavailableBackend>(session.backend);
    };
}

} // namespace morvane
