#pragma once

// What this computer tells the devices of the mesh about its agent tools: one status per probed
// tool, in probe order, with how each brokered tool is signed in. The two brokered tools' detail
// is read from the environment, the keychain and the home folder; the other tools have none.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MorvaneCore/Credentials/ProviderAvailability.h"
#include "MorvaneProtocol/AgentLoginMessages.h"

namespace morvane {

class Keychain;

struct ProviderSignInSurroundings {
    // A variable of the process environment, none when unset.
    std::function<std::optional<std::string>(const std::string&)> environment;
    std::filesystem::path home;
    // Holds the application's Claude login and the control API keys; may be null.
    std::shared_ptr<Keychain> keychain;
    // Login sync is off: the stored Claude login is not consulted.
    bool loginSyncDisabled = false;

    // The process's own environment and home folder, login sync as the environment says.
    static ProviderSignInSurroundings ofThisProcess(std::shared_ptr<Keychain> keychain);
};

// "oauth" or "apiKey", or none. Blocking: reads the keychain and the file system.
struct BrokeredSignInMethods {
    std::optional<std::string> claude;
    std::optional<std::string> codex;

    static BrokeredSignInMethods read(const ProviderSignInSurroundings& surroundings);
};

// The wire statuses of the probed tools, in their order. A tool's method is given only when it
// is authenticated, and the Codex method only for the `codex` backend (the exec backend signs in
// the same tool, but its detail is not recorded).
std::vector<WireProviderAuthStatus> providerAuthStatusList(const std::vector<ProviderStatus>& statuses,
                                                           const BrokeredSignInMethods& methods,
                                                           bool canBrokerClaude, bool canBrokerCodex);

} // namespace morvane
