/*
 * Builds the shared names from one stem and the build channel, most of them once, on first use,
 * and hands out references to the stored strings.
 */
#include "MorvanePowerProtocol/PowerHelperConstants.h"

#include <cstdlib>
#include <string_view>

namespace morvane::MorvanePowerHelperConstants {

namespace {
// A channel "beta" gives ".beta", while "release" gives an empty suffix and so the bare names.
std::string channelSuffix() {
    constexpr std::string_view channel = MORVANE_BUILD_CHANNEL;
    return channel == "release" ? std::string() : "." + std::string(channel);
}
} // namespace

const std::string& serviceName() {
    static const std::string name = "xyz.ferrowind.morvane.power-helper" + channelSuffix();
    return name;
}

const std::string& plistName() {
    static const std::string name = serviceName() + ".plist";
    return name;
}

const std::string& unitName() {
    static const std::string name = serviceName() + ".service";
    return name;
}

const std::string& socketPath() {
    static const std::string path = "/run/" + serviceName() + ".sock";
    return path;
}

std::string userSocketPath() {
    // Read on each call, so a changed environment is seen; hence the return by value. An unset
    // variable gives null and must be tested before its first character.
    const char* folder = std::getenv("XDG_RUNTIME_DIR");
    if (!folder || folder[0] != '/') return {};
    return std::string(folder) + "/" + serviceName() + ".sock";
}

const std::string& executableName() {
    static const std::string name = "morvane-power-helper";
    return name;
}

const std::string& appBundleIdentifier() {
    static const std::string name = "xyz.ferrowind.morvane.desktop" + channelSuffix();
    return name;
}

} // namespace morvane::MorvanePowerHelperConstants
