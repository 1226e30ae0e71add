/*
 * Maps a channel name to its fixed policy by comparing it with the known names in turn. An unknown
 * name still gets a policy, but one without a mode, which leaves that choice to the caller.
 */
#include "MorvaneProtocol/CastChannelRegistry.h"

namespace morvane::CastChannelRegistry {

namespace {
constexpr double day = 86400;
} // namespace

CastChannelPolicy policy(std::string_view channel) {
    if (channel == MeshCastChannel::activity)
        return {CastMode::stream(), DeviceScope::view, 500, 14 * day, 65536};
    if (channel == MeshCastChannel::messages) return {CastMode::stream(), DeviceScope::view, 200, day, 65536};
    if (channel == MeshCastChannel::runnerPresence)
        return {CastMode::state(), DeviceScope::view, 500, 7 * day, 65536};
    if (channel == MeshCastChannel::composerTyping)
        return {CastMode::state(), DeviceScope::view, 500, 7 * day, 16384};
    return {std::nullopt, DeviceScope::view, 500, 7 * day, 65536};
}

// Reads the scope from the same table, so the two answers cannot disagree.
DeviceScope minimumScope(std::string_view channel) {
    return policy(channel).minimumScope;
}

} // namespace morvane::CastChannelRegistry
