#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace morvane {

// The only environment the container tools (runc, slirp4netns, unshare, …) get.
inline constexpr std::string_view toolPATH =
    "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// Spawns a helper with its output in `outFd`, its input from `inFd` (/dev/null where it is -1)
// and `extraFds` as descriptors 3, 4, … in a process group of its own, no signal blocked or
// caught and `toolPATH` alone in its environment; the pid or -1 with errno.
pid_t spawnHelper(const std::string& path, std::vector<std::string> argv, int outFd,
                  const std::vector<int>& extraFds, int inFd = -1);

} // namespace morvane
