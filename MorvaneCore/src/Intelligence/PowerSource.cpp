/*
 * Walks the entries of a power supply folder, reads their one-line attribute files, and boils them
 * down to whether there is a battery and whether external power feeds the machine. `read` takes
 * the folder as a parameter, and `current` points it at the Linux sysfs location.
 */
#include "MorvaneCore/Intelligence/PowerSource.h"

#include <fstream>
#include <string>
#include <system_error>

namespace morvane::PowerSource {

namespace {

// A file that is missing or cannot be read gives an empty string, which equals none of the values
// compared below.
std::string powerAttribute(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

} // namespace

State read(const std::filesystem::path& folder) {
    bool battery = false, discharging = false, lineSupply = false, lineOnline = false;
    std::error_code error;
    // The error_code forms do not throw: a missing folder or a failed step ends the loop, and what
    // was seen so far stands.
    for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end;
         entry.increment(error)) {
        const std::filesystem::path& supply = entry->path();
        const std::string type = powerAttribute(supply / "type");
        // Scope "Device" marks the battery of a peripheral, such as a wireless mouse, which says
        // nothing about the machine's own power. An entry without a scope file counts as the
        // machine's battery.
        if (type == "Battery" && powerAttribute(supply / "scope") != "Device") {
            battery = true;
            if (powerAttribute(supply / "status") == "Discharging") discharging = true;
        } else if (type == "Mains" || type == "USB") {
            lineSupply = true;
            if (powerAttribute(supply / "online") == "1") lineOnline = true;
        }
    }
    if (!battery) return {};
    // Where a mains or USB supply is listed, one being online decides, whatever the battery
    // reports. Without one the battery status decides, so "Full" counts as external power and
    // "Discharging" does not.
    return {true, lineSupply ? lineOnline : !discharging};
}

State current() {
    return read("/sys/class/power_supply");
}

} // namespace morvane::PowerSource
