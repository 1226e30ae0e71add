#pragma once

#include <string>

#include "MorvaneCore/Platform/UniqueFd.h"

namespace morvane {

// A path for bind or connect of a Unix socket that fits `sun_path` however long the real one
// is: a long path is reached through a descriptor of its folder ("/proc/self/fd/N/name"),
// which the kernel resolves as that folder. A container's sockets lie under the state folder
// and its name, whose lengths are the user's and the agent's to choose. Use `path()` while the
// object lives.
class UnixSocketAddress {
public:
    // Throws `std::runtime_error` naming the path when its folder cannot be opened or its file
    // name alone is too long.
    explicit UnixSocketAddress(const std::string& path);

    const std::string& path() const { return path_; }

private:
    UniqueFd folder_;
    std::string path_;
};

} // namespace morvane
