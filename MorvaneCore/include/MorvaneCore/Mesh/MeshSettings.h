#pragma once

// The user's settings of the mesh that the settings window writes and the engine reads.

#include <string_view>

namespace morvane {

class SettingsStore;

namespace MeshDispatchSettings {
// Whether this computer takes chats the mesh dispatches to it; a missing or non-Boolean entry
// means it does.
inline constexpr std::string_view acceptsKey = "morvane.mesh.acceptsDispatch";
bool acceptsDispatch(const SettingsStore& defaults);
void setAcceptsDispatch(SettingsStore& defaults, bool accepts);
} // namespace MeshDispatchSettings

namespace MeshMessagingSettings {
// Whether agents may message sessions across the mesh; missing means they may not.
inline constexpr std::string_view enabledKey = "morvane.mesh.agentMessaging";
bool enabled(const SettingsStore& defaults);
void setEnabled(SettingsStore& defaults, bool on);
} // namespace MeshMessagingSettings

namespace MeshDebugLogSettings {
// Whether the mesh debug log is written; checked on every line.
inline constexpr std::string_view enabledKey = "morvane.mesh.debugLoggingEnabled";
} // namespace MeshDebugLogSettings

} // namespace morvane
