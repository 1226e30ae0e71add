#pragma once

// How commands that agents run on the host are executed: through the agent shell that ships
// beside the engine or through the user's own shell, and what the host shell captures. Every
// getter reads the store anew.

#include <string>
#include <string_view>

#include "MorvaneCore/Settings/SettingsStore.h"

namespace morvane::HostShellSettings {

inline constexpr std::string_view shellKey = "morvane.host.shell";
inline constexpr std::string_view legacyShellKey = "morvane.host.legacyShell";
inline constexpr std::string_view shellCaptureKey = "morvane.host.shellCapture";

// True only when "morvane.host.shell" holds exactly "tolm" and the legacy shell is not forced.
bool tolmEnabled(const SettingsStore& store);
// Forces the user's own shell on the host.
bool legacyShell(const SettingsStore& store);
// "off", "meta" or "tap" when stored exactly so; "meta" for anything else.
std::string shellCapture(const SettingsStore& store);

} // namespace morvane::HostShellSettings
