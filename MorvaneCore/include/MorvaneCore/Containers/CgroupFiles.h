#pragma once

// A container's control groups as the host's files show them: cgroup v1 controllers, the
// unified (v2) hierarchy, or both (hybrid hosts keep memory and cpuacct in v1).

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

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

// A subtree of the unified hierarchy given to a user who is not root, as systemd's user manager
// delegates one: the topmost group at or above the process's own that the user owns, with the
// controllers it may use, on a host whose memory is controlled in v2.
struct Delegation {
    std::filesystem::path mountPoint; // of the unified hierarchy
    std::filesystem::path folder;
    std::vector<std::string> controllers; // its cgroup.controllers
};
// The delegation, or why there is none (a sentence for the user).
struct DelegationSearch {
    std::optional<Delegation> found;
    std::string why;
};
// From the texts of /proc/<pid>/cgroup and /proc/self/mountinfo and the user's id; the files
// of the groups are read where the mount table puts them.
DelegationSearch findDelegation(const std::string& procCgroup, const std::string& mountinfo, uid_t uid);
DelegationSearch findDelegation(uid_t uid);

// The group under the delegation that a user's containers go in (made when missing), its
// controllers handed down to it; the path runc takes (from the hierarchy's root) and whether the
// cpu controller is among them. Throws `std::runtime_error` saying what refused.
struct DelegatedParent {
    std::filesystem::path folder;
    std::string hierarchyPath;
    bool cpu = false;
};
DelegatedParent prepareDelegatedParent(const Delegation& delegation, const std::string& name);

} // namespace morvane::cgroup
