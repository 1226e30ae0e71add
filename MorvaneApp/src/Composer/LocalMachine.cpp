/*
 * Picks the machine's symbol by scanning the supplies for a battery that is not a peripheral's.
 * symbolName() keeps the first answer, while resolveSymbol() scans anew on each call.
 */
#include "Composer/LocalMachine.h"

#include <fstream>
#include <system_error>

namespace morvane::LocalMachine {

namespace {

// The first line of a sysfs attribute; empty when it cannot be read.
std::string attribute(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

bool isOwnBattery(const std::filesystem::path& supply) {
    // A missing scope reads as empty, so that battery still counts.
    return attribute(supply / "type") == "Battery" && attribute(supply / "scope") != "Device";
}

bool hasOwnBattery(const std::filesystem::path& folder) {
    std::error_code error;
    // With an error_code, a failed open or step ends the loop rather than throwing.
    for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end;
         entry.increment(error))
        if (isOwnBattery(entry->path())) return true;
    return false;
}

} // namespace

const std::string& symbolName() {
    static const std::string name = resolveSymbol("/sys/class/power_supply");
    return name;
}

std::string resolveSymbol(const std::filesystem::path& powerSupplyFolder) {
    return hasOwnBattery(powerSupplyFolder) ? "macbook" : "desktopcomputer";
}

} // namespace morvane::LocalMachine
