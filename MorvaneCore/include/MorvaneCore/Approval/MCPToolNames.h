#pragma once

// The tools the approval server offers an agent, and the names they go by: the bare name of a
// `tools/call` and the qualified name under which the agent CLIs report a call of the tool
// ("mcp__" + the server key "morvane" of the agents' configuration + "__" + the bare name).

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace morvane {

// In catalogue order: `tools/list` walks the tools in this order, and a tool's raw value is its
// bit in the set of tables a caller's token has handlers in. One per row of MCPToolFamilies.def.
enum class MCPTool : std::size_t {
#define MORVANE_MCP_TOOL(tool, ...) tool,
#include "MorvaneCore/Approval/MCPToolFamilies.def"
};

constexpr std::size_t mcpToolCount = 0
#define MORVANE_MCP_TOOL(...) +1
#include "MorvaneCore/Approval/MCPToolFamilies.def"
    ;

// The names of every tool, as `MCPToolNames::hostExecToolName` and
// `MCPToolNames::qualifiedHostExecToolName`.
struct MCPToolNames {
    static constexpr std::string_view qualifiedToolPrefix = "mcp__morvane__";

#define MORVANE_MCP_TOOL(tool, name, qualified, bare, ...)                                                   \
    static constexpr std::string_view name = bare;                                                           \
    static constexpr std::string_view qualified = "mcp__morvane__" bare;
#include "MorvaneCore/Approval/MCPToolFamilies.def"
};

namespace detail {
inline constexpr std::array<std::string_view, mcpToolCount> mcpToolNames = {
#define MORVANE_MCP_TOOL(tool, name, ...) MCPToolNames::name,
#include "MorvaneCore/Approval/MCPToolFamilies.def"
};
} // namespace detail

// The bare name, as a `tools/call` names the tool.
constexpr std::string_view mcpToolName(MCPTool tool) {
    return detail::mcpToolNames[static_cast<std::size_t>(tool)];
}

// The tool a `tools/call` names; names compare exactly, case included.
constexpr std::optional<MCPTool> mcpToolNamed(std::string_view bare) {
    for (std::size_t i = 0; i < mcpToolCount; ++i)
        if (detail::mcpToolNames[i] == bare) return static_cast<MCPTool>(i);
    return std::nullopt;
}

// Each row's bare name names its own family alone, and its qualified name is the prefix and it.
#define MORVANE_MCP_TOOL(tool, name, qualified, bare, ...)                                                   \
    static_assert(mcpToolNamed(bare) == MCPTool::tool, "two families share the bare name " bare);            \
    static_assert(MCPToolNames::qualified.substr(MCPToolNames::qualifiedToolPrefix.size()) ==                \
                  MCPToolNames::name);
#include "MorvaneCore/Approval/MCPToolFamilies.def"

} // namespace morvane
