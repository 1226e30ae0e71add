#pragma once

// This computer's power supply as the model choice "energyAware" needs it: whether a battery of
// its own powers it, and whether it runs from the mains now. Read from a power-supply folder
// (/sys/class/power_supply on a real machine) each time it is asked. Free of Qt.

#include <filesystem>

namespace morvane::PowerSource {

struct State {
    bool internalBattery = false;
    // Always true without an internal battery.
    bool onACPower = true;
    friend bool operator==(const State&, const State&) = default;
};

// A supply whose `type` reads "Battery" counts as internal unless its `scope` reads "Device"
// (a mouse's, a headset's). With one, the computer is on AC power when a "Mains" or "USB"
// supply reads `online` 1, on battery when such supplies exist and none is online, and
// otherwise when no internal battery reads `status` "Discharging". A missing or unreadable
// folder counts as no battery.
State read(const std::filesystem::path& folder);
// The system's folder.
State current();

} // namespace morvane::PowerSource
