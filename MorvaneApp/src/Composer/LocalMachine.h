#pragma once

#include <filesystem>
#include <string>

namespace morvane::LocalMachine {

// The symbol standing for this machine beside "Here": "macbook" when a battery of its own powers
// it, else "desktopcomputer". Resolved once per process, on first use, from any thread.
const std::string& symbolName();
// The same rule over a power-supply folder (/sys/class/power_supply on a real machine): a supply
// whose `type` reads "Battery" counts, unless its `scope` reads "Device" (the battery of a
// mouse or a headset). A folder that is missing or unreadable counts as no battery.
std::string resolveSymbol(const std::filesystem::path& powerSupplyFolder);

} // namespace morvane::LocalMachine
