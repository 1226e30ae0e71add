#pragma once

// What of the user's own agent setup an agent may use beyond its logins: MCP servers, skills
// and plugins. Skills and plugins are copied into a sandboxed agent's home only when enabled.

#include <set>

namespace morvane {

enum class ExternalAgentIntegration { mcp, skills, plugins };

using ExternalAgentIntegrations = std::set<ExternalAgentIntegration>;

} // namespace morvane
