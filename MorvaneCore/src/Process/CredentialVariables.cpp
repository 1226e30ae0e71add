#include "MorvaneCore/Process/CredentialVariables.h"

#include "MorvaneCore/Process/LoginShellEnv.h"

namespace morvane::CredentialVariables {

const std::set<std::string, std::less<>>& names() {
    static const std::set<std::string, std::less<>> all = [] {
        // Beside the vendors' keys and GitHub's tokens: the image registry's sign-in, and the
        // API proxy's upstream, whose address may carry a secret of its own.
        std::set<std::string, std::less<>> s = {
            "ANTHROPIC_API_KEY",
            "XAI_API_KEY",
            "OPENCODE_API_KEY",
            "OPENAI_API_KEY",
            "GH_TOKEN",
            "GITHUB_TOKEN",
            "GH_ENTERPRISE_TOKEN",
            "GITHUB_ENTERPRISE_TOKEN",
            "MORVANE_REGISTRY_TOKEN",
            "MORVANE_REGISTRY_USER",
            "ANTHROPIC_PROXY_UPSTREAM",
        };
        for (const auto& key : LoginShellEnv::credentialKeys())
            s.insert(key);
        return s;
    }();
    return all;
}

bool isCredential(std::string_view name) {
    return names().contains(name);
}

} // namespace morvane::CredentialVariables
