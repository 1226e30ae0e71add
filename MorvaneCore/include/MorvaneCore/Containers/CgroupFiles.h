#pragma once

// A container's control groups as the host's files show them: cgroup v1 controllers, the
// unified (v2) hierarchy, or both (hybrid hosts keep memory and cpuacct in v1).

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "MorvaneCore/Containers/ContainerRuntime.h"

namespace morvane::cgroup {

struct Groups {
    // v1 controller folders of the process, when the host mounts those controllers.
    std::optional<std::filesystem::path> memoryV1;
    std::optional<std::filesystem::path> cpuacctV1;
    // Its folder in the unified hierarchy, and whether memory is controlled there.
    std::optional<std::filesystem::path> unified;
    bool unifiedMemory = false;
};

// The groups of a host process, from /proc/<pid>/cgroup and the host's cgroup mounts; the
// second form reads the texts of those two files.
Groups groupsOf(pid_t pid);
Groups groupsFrom(const std::string& procCgroup, const std::string& mountinfo);

// One reading; fields the files do not give stay empty. A limit above the host's memory is
// the host's memory (an unlimited group can use no more).
ContainerStatistics read(const Groups& groups);

// Asks the kernel to reclaim the group down to `bytes` (memory.high, or the v1 soft limit).
// False when there is no memory group to write.
bool setMemoryTarget(const Groups& groups, std::uint64_t bytes);

// A child group of the container's memory group limited to `bytes`; the path to join (for
// `runc exec --cgroup`: "memory:<name>" on v1, "<name>" on v2) and the folder, whose
// cgroup.procs takes a host pid. Throws `std::runtime_error` when it cannot be made.
struct ChildGroup {
    std::string runcPath;
    std::filesystem::path folder;
};
ChildGroup makeLimitedChild(const Groups& groups, const std::string& name, std::uint64_t bytes);
// Removes a child group made above once it is empty; errors are ignored.
void removeChild(const std::filesystem::path& folder);

} // namespace morvane::cgroup
