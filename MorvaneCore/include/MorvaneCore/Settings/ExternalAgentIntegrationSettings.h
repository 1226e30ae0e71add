#pragma once

// Which models may use the user's own integrations (MCP servers, skills, plugins). Each
// integration keeps its selection as text under its own key: "*" for every model, or a JSON
// array of model names. Skills are open to every model until the user restricts them; MCP
// servers and plugins stay closed until the user opens them.

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "MorvaneCore/Settings/SettingsStore.h"
#include "MorvaneProtocol/EnumStrings.h"

namespace morvane {

MORVANE_ENUM(ExternalAgentIntegration, mcp, skills, plugins)

namespace ExternalAgentIntegrationSettings {

inline constexpr std::string_view wildcard = "*";

// "morvane.agents.external.<raw value>.models".
std::string defaultsKey(ExternalAgentIntegration integration);
// The selection assumed while the key holds nothing: "*" for skills, "" (no model) otherwise.
std::string_view defaultModelSelection(ExternalAgentIntegration integration);

// The stored selection as names: {"*"} for the wildcard (white space around it ignored), the
// non-blank names of a JSON array of strings as stored, and nothing for any other text.
std::set<std::string> models(std::string_view stored);
// The text to store: "*" when the set holds the wildcard (other names dropped), else the names
// in ascending order as a compact JSON array.
std::string encodedModels(const std::set<std::string>& names);

// Whether `model` (matched exactly, letter case included) may use the integration; never for a
// missing or empty model.
bool allows(ExternalAgentIntegration integration, const std::optional<std::string>& model,
            const SettingsStore& settings);
// The integrations `model` may use; empty for a missing or empty model.
std::set<ExternalAgentIntegration> enabledIntegrations(const std::optional<std::string>& model,
                                                       const SettingsStore& settings);

} // namespace ExternalAgentIntegrationSettings

} // namespace morvane
