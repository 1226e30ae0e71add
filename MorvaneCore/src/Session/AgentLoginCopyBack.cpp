#include "MorvaneCore/Session/AgentLoginCopyBack.h"

#include "MorvaneCore/Credentials/ClaudeLoginKeychain.h"
#include "MorvaneCore/Platform/Log.h"

namespace morvane {

void AgentLoginCopyBack::syncClaudeLoginBack(BackendID backend, const std::filesystem::path& agentHome,
                                             const std::shared_ptr<ClaudeLoginKeychain>& logins) {
    if (backend != BackendID::claudeCode || !logins) return;
    try {
        logins->writeBackIfNewer(agentHome / ".credentials.json");
    } catch (...) {
        logDroppedError(LogCategory::session, "Could not copy the agent's refreshed login back");
    }
}

} // namespace morvane
