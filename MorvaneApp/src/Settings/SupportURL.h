#pragma once

// The addresses of the help pages the settings panes link to: the help site's address and a
// fixed path each. The site is a setting so that a test (or a mirror) can point it elsewhere: the
// environment variable when it holds an https address, else the setting when it does, else
// `defaultSite`. Anything else (another scheme, a query, a blank) is ignored, so a link never
// leaves for a non-https address. Read at each call; none fails. Free of Qt.

#include <string>
#include <string_view>

namespace morvane {

class SettingsStore;

namespace SupportURL {

inline constexpr std::string_view siteKey = "morvane.support.siteURL";
inline constexpr std::string_view siteVariable = "MORVANE_SUPPORT_URL";
inline constexpr std::string_view defaultSite = "https://morvane.app";

// The help site's address without a trailing slash.
std::string site(const SettingsStore& settings);

std::string morvaneControl(const SettingsStore& settings);
std::string sandboxes(const SettingsStore& settings);
std::string virtualMachines(const SettingsStore& settings);
std::string macVMBaseImage(const SettingsStore& settings);
std::string computerUse(const SettingsStore& settings);

} // namespace SupportURL

} // namespace morvane
