#include "MorvaneCore/Session/AgentLoginCopyBack.h"

#include "MorvaneCore/Credentials/ClaudeLoginKeychain.h"
#include "MorvaneCore/Credentials/CodexAuthFile.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Process/Environment.h"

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

void AgentLoginCopyBack::syncCodexLoginBack(BackendID backend, const std::filesystem::path& agentHome,
                                            bool usesAPIKey) {
    if ((backend != BackendID::codex && backend != BackendID::codexExec) || usesAPIKey) return;
    CodexAuthFile::copyBackIfSameLogin(agentHome / ".codex" / "auth.json",
                                       std::filesystem::path(homeDirectory()) / ".codex" / "auth.json");
}

} // namespace morvane
