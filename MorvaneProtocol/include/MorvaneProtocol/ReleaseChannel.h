#pragma once

// The release channel of a build. Two devices talk only when their channels are compatible:
// equal, or both in the group of local and canary builds. A hello and a welcome carry the
// channel as its raw text; a text that names no channel fails the message.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "MorvaneProtocol/EnumStrings.h"

namespace morvane {

enum class ReleaseChannel { local, canary, beta, releaseCandidate, release };

template <> struct EnumStrings<ReleaseChannel> {
    static constexpr std::array<std::string_view, 5> values{"local", "canary", "beta", "rc", "release"};
};

// Exact, case-sensitive: "releaseCandidate" or "Beta" is no channel.
inline std::optional<ReleaseChannel> releaseChannelFromRaw(std::string_view raw) {
    return enumFromRaw<ReleaseChannel>(raw);
}

// Symmetric; the declaration order of the channels plays no part.
constexpr bool isCompatible(ReleaseChannel a, ReleaseChannel b) {
    auto grouped = [](ReleaseChannel c) { return c == ReleaseChannel::local || c == ReleaseChannel::canary; };
    return a == b || (grouped(a) && grouped(b));
}

// This build's channel, fixed when it was configured (the MORVANE_BUILD_CHANNEL setting);
// a build configured without it is a local one.
ReleaseChannel buildReleaseChannel();

// What a host answers a hello from an incompatible build with.
std::string helloChannelMismatchMessage(ReleaseChannel remote, ReleaseChannel host);
// What a connecting client fails with when the host's welcome names an incompatible channel.
std::string welcomeChannelMismatchMessage(ReleaseChannel host, ReleaseChannel own);

} // namespace morvane
