#pragma once

// What of the user's own agent setup an agent may use beyond its logins: MCP servers, skills
// and plugins. Skills and plugins are copied into a sandboxed agent's home only when enabled.
// The kinds are the settings' own, so the selection read there is the set used here.

#include <set>

#include "MorvaneCore/Settings/ExternalAgentIntegrationSettings.h"

namespace morvane {

using ExternalAgentIntegrations = std::set<ExternalAgentIntegration>;

} // namespace morvane
