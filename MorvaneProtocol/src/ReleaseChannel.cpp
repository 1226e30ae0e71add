#include "MorvaneProtocol/ReleaseChannel.h"

#ifndef MORVANE_BUILD_CHANNEL
#define MORVANE_BUILD_CHANNEL "local"
#endif

namespace morvane {

// The build setting is checked when the build is configured, so only a known text gets here.
static_assert(enumFromRaw<ReleaseChannel>(MORVANE_BUILD_CHANNEL).has_value(),
              "MORVANE_BUILD_CHANNEL must be local, canary, beta, rc or release");

ReleaseChannel buildReleaseChannel() {
    return *enumFromRaw<ReleaseChannel>(MORVANE_BUILD_CHANNEL);
}

std::string helloChannelMismatchMessage(ReleaseChannel remote, ReleaseChannel host) {
    return "remote is a " + std::string(rawValue(remote)) + " build; this host is " +
           std::string(rawValue(host));
}

std::string welcomeChannelMismatchMessage(ReleaseChannel host, ReleaseChannel own) {
    return "host is " + std::string(rawValue(host)) + " build; this remote is " + std::string(rawValue(own));
}

} // namespace morvane
