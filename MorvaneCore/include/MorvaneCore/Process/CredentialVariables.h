#pragma once

#include <set>
#include <string>
#include <string_view>

namespace morvane::CredentialVariables {

// The environment variables through which the engine knows API keys and tokens reach the
// programs it runs: the agent vendors' keys, GitHub's tokens, the image registry's sign-in,
// the API proxy's upstream and the login-shell credential keys
// (`LoginShellEnv::credentialKeys()`).
const std::set<std::string, std::less<>>& names();

bool isCredential(std::string_view name);

} // namespace morvane::CredentialVariables
