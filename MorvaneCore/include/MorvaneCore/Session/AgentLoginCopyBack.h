#pragma once

// After a sandboxed run, the logins the agent refreshed inside its container come back to the
// host, so the next run (and the user's own tools) do not start from an expired one.

#include <filesystem>
#include <memory>

#include "MorvaneProtocol/BackendID.h"

namespace morvane {

class ClaudeLoginKeychain;

struct AgentLoginCopyBack {
    // A Claude chat's ".credentials.json" in its agent home, written back to the stored login
    // when it is newer and valid (ClaudeLoginKeychain::writeBackIfNewer). Other backends, and a
    // chat without a login store, copy nothing.
    static void syncClaudeLoginBack(BackendID backend, const std::filesystem::path& agentHome,
                                    const std::shared_ptr<ClaudeLoginKeychain>& logins);
    // A Codex chat's ".codex/auth.json" in its agent home, copied over the user's own when it is
    // a newer, valid copy of that same sign-in (CodexAuthFile::copyBackIfSameLogin); a user
    // without a login file gets none. Nothing when the agent signs in with the stored key
    // (`usesAPIKey`), and for other backends.
    static void syncCodexLoginBack(BackendID backend, const std::filesystem::path& agentHome,
                                   bool usesAPIKey);
};

} // namespace morvane
