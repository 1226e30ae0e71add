#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace morvane {

// How the user and group ids inside a container's user namespace land on host ids: a list of
// ranges as in `/proc/<pid>/uid_map`. The image trees are unpacked with their ownership moved
// through the runtime's base map, so that a container sees its files as the image wrote them.
struct IdentityMap {
    struct Range {
        std::uint32_t containerID = 0;
        std::uint32_t hostID = 0;
        std::uint32_t size = 0;
        friend bool operator==(const Range&, const Range&) = default;
    };
    std::vector<Range> uids;
    std::vector<Range> gids;

    // The host id of a container id; nothing when no range covers it.
    static std::optional<std::uint32_t> toHost(const std::vector<Range>& ranges, std::uint32_t containerID);
    std::optional<std::uint32_t> hostUID(std::uint32_t containerUID) const {
        return toHost(uids, containerUID);
    }
    std::optional<std::uint32_t> hostGID(std::uint32_t containerGID) const {
        return toHost(gids, containerGID);
    }

    friend bool operator==(const IdentityMap&, const IdentityMap&) = default;
};

} // namespace morvane
