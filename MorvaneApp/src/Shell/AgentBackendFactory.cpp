#include "Shell/AgentBackendFactory.h"

#include <utility>

#include "MorvaneCore/Backends/UnavailableBackend.h"
#include "MorvaneCore/Store/Session.h"

namespace morvane {

BackendFactory agentBackendFactory(std::function<std::shared_ptr<AgentBackend>(const Session&)> claudeCode) {
    return [claudeCode = std::move(claudeCode)](const Session& session) -> std::shared_ptr<AgentBackend> {
        if (session.backend == BackendID::claudeCode) return claudeCode(session);
        return std::make_shared<UnavailableBackend>(session.backend);
    };
}

} // namespace morvane
