#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "MorvaneProtocol/EnumStrings.h"

namespace morvane {

// The file-system sandbox an agent tool can be asked to apply, coded as the tool's own flag
// value; any other text reads as no mode at all.
enum class SandboxMode { readOnly, workspaceWrite, fullAccess };

template <> struct EnumStrings<SandboxMode> {
    static constexpr std::array<std::string_view, 3> values{"read-only", "workspace-write",
                                                            "danger-full-access"};
};

// Exact match only: "full-access" or "" give nothing, so a mistyped mode never widens access.
constexpr std::optional<SandboxMode> sandboxModeFromRaw(std::string_view raw) {
    return enumFromRaw<SandboxMode>(raw);
}

} // namespace morvane
