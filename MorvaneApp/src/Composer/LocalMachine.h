#pragma once

#include <filesystem>
#include <string>

namespace morvane::LocalMachine {

// The symbol standing for this machine beside "Here": "macbook" when a battery powers it, else
// "desktopcomputer". Resolved once per process.
const std::string& symbolName();
// The same rule over a power-supply folder (/sys/class/power_supply on a real machine).
std::string resolveSymbol(const std::filesystem::path& powerSupplyFolder);

} // namespace morvane::LocalMachine
