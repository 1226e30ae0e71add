#pragma once

// The application-wide switch for direct UDP paths (hole punching, reliable UDP, the multipath
// upgrade), and the developer trace of the upgrade.

#include <map>
#include <string>
#include <string_view>

namespace morvane {

class SettingsStore;

// The one place that reads the switch. Nothing is cached: every call reads its inputs again, so
// a changed setting counts at the next connection or offer.
struct DirectPathSetting {
    static constexpr std::string_view envKey = "MORVANE_DIRECT";
    static constexpr std::string_view defaultsKey = "morvane.sync.direct";
    static constexpr bool platformSupported = true;

    // The environment wins over the stored setting whenever it names the key, even with an
    // empty value. Direct paths are on unless the text is "off", "0", "false" or "no" in any
    // case; every other text, the empty one included, leaves them on. The stored setting counts
    // as the settings file holds it: a Boolean false or the number 0 turn them off too.
    static bool enabled(const std::map<std::string, std::string>& environment, const SettingsStore& defaults);
};

// Lines beginning "DIRECT: " on standard error, each in one write, when MORVANE_DIRECT_DEBUG is
// exactly "1" in the process environment at the first trace call of the process; the answer is
// kept for the rest of the process. Separate from the application's log; callable from any thread.
struct DirectDebug {
    static void log(std::string_view message);
    static bool on();
    // The rule `on` applies to the variable's value (absent is null).
    static bool enabledBy(const char* value);
};

} // namespace morvane
