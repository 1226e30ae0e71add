/*
 * Translates container ids by their offset in a range: container 0, host 100000, size 65536 maps
 * 1000 to 101000.
 */
#include "MorvaneCore/Containers/IdentityMap.h"

namespace morvane {

std::optional<std::uint32_t> IdentityMap::toHost(const std::vector<Range>& ranges,
                                                 std::uint32_t containerID) {
    // First match wins; 64-bit sums cannot wrap.
    for (const Range& r : ranges)
        if (containerID >= r.containerID &&
            std::uint64_t(containerID) < std::uint64_t(r.containerID) + r.size)
            return r.hostID + (containerID - r.containerID);
    return std::nullopt;
}

} // namespace morvane
