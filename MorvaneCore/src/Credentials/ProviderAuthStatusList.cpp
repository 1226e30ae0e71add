#include "MorvaneCore/Credentials/ProviderAuthStatusList.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <system_error>

#include "MorvaneCore/Credentials/AgentCredentialFormats.h"
#include "MorvaneCore/Credentials/ClaudeLoginKeychain.h"
#include "MorvaneCore/Credentials/ControlAPIKeyStore.h"
#include "MorvaneCore/Credentials/Keychain.h"
#include "MorvaneProtocol/Text.h"

namespace morvane {

namespace {

// Set, and not only white space and line ends.
bool providerAuthPresent(const std::optional<std::string>& value) {
    return value && std::any_of(value->begin(), value->end(),
                                [](char c) { return std::isspace(static_cast<unsigned char>(c)) == 0; });
}

bool providerAuthHoldsClaudeLogin(const ProviderSignInSurroundings& s) {
    if (s.loginSyncDisabled || !s.keychain) return false;
    const std::optional<std::vector<std::uint8_t>> data =
        s.keychain->copy(ClaudeLoginKeychain::ownedIdentity());
    if (!data) return false;
    const std::string text(data->begin(), data->end());
    return text::isValidUTF8(text) && ClaudeCredentialFormat::isValidLogin(text);
}

std::optional<std::string> providerAuthVariable(const ProviderSignInSurroundings& s,
                                                const std::string& name) {
    return s.environment ? s.environment(name) : std::nullopt;
}

} // namespace

ProviderSignInSurroundings ProviderSignInSurroundings::ofThisProcess(std::shared_ptr<Keychain> keychain) {
    ProviderSignInSurroundings s;
    // Read only: nothing in the engine writes its own environment once threads run.
    s.environment = [](const std::string& name) {
        const char* value = std::getenv(name.c_str());
        return value ? std::optional<std::string>(value) : std::nullopt;
    };
    if (const char* home = std::getenv("HOME"); home && *home) s.home = home;
    s.keychain = std::move(keychain);
    s.loginSyncDisabled = ClaudeLoginKeychain::disabledByEnvironment();
    return s;
}

BrokeredSignInMethods BrokeredSignInMethods::read(const ProviderSignInSurroundings& s) {
    BrokeredSignInMethods methods;
    if (providerAuthHoldsClaudeLogin(s) || ClaudeLoginKeychain::cliLogin(s.home))
        methods.claude = "oauth";
    else if (providerAuthPresent(providerAuthVariable(s, "ANTHROPIC_API_KEY")) ||
             ControlAPIKeyStore(s.keychain).hasKey())
        methods.claude = "apiKey";

    std::error_code error;
    if (!s.home.empty() && std::filesystem::exists(s.home / ".codex/auth.json", error))
        methods.codex = "oauth";
    else if (providerAuthPresent(providerAuthVariable(s, "OPENAI_API_KEY")) ||
             CodexControlAPIKeyStore(s.keychain).hasKey())
        methods.codex = "apiKey";
    return methods;
}

std::vector<WireProviderAuthStatus> providerAuthStatusList(const std::vector<ProviderStatus>& statuses,
                                                           const BrokeredSignInMethods& methods,
                                                           bool canBrokerClaude, bool canBrokerCodex) {
    std::vector<WireProviderAuthStatus> list;
    list.reserve(statuses.size());
    for (const ProviderStatus& status : statuses) {
        WireProviderAuthStatus wire;
        wire.provider = AgentLoginProvider::forBackend(status.backend)
                            .value_or(AgentLoginProvider(std::string(rawValue(status.backend))));
        wire.name = status.name;
        wire.installed = status.installed;
        wire.authenticated = status.authenticated;
        if (status.backend == BackendID::claudeCode) {
            wire.canBrokerLogin = canBrokerClaude;
            if (status.authenticated) wire.method = methods.claude;
        } else if (isCodexFamily(status.backend)) {
            wire.canBrokerLogin = canBrokerCodex;
            if (status.authenticated && status.backend == BackendID::codex) wire.method = methods.codex;
        }
        list.push_back(std::move(wire));
    }
    return list;
}

} // namespace morvane
