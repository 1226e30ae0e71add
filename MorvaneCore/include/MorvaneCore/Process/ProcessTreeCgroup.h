#pragma once

#include <optional>
#include <string>

namespace morvane {

// A cgroup v2 folder of one process tree's own, made under `processTreeCgroupParent()`: what
// the tree starts stays in it wherever it moves among sessions and groups, and is killed with
// it as one. Owned by one holder; going, it kills what is left in it and removes it, as far as
// it can without waiting.
class ProcessTreeCgroup {
public:
    // A new, empty cgroup; nullopt when there is no parent folder, the cgroup cannot be made
    // there, or it cannot be killed as one (a kernel without cgroup.kill).
    static std::optional<ProcessTreeCgroup> create();

    ProcessTreeCgroup(ProcessTreeCgroup&& other) noexcept;
    ProcessTreeCgroup& operator=(ProcessTreeCgroup&& other) noexcept;
    ProcessTreeCgroup(const ProcessTreeCgroup&) = delete;
    ProcessTreeCgroup& operator=(const ProcessTreeCgroup&) = delete;
    ~ProcessTreeCgroup();

    const std::string& folder() const { return folder_; }
    // Whether a process is in it still.
    bool populated() const;
    // SIGKILL to everything in it; their end follows shortly (`populated()` turns false).
    void kill() const;
    // Removes the folder; false while a process is in it still (or it cannot be removed).
    bool remove();

private:
    explicit ProcessTreeCgroup(std::string folder);

    std::string folder_;
};

// The folder under which process-tree cgroups are made: the engine's own cgroup v2 folder when
// it is delegated to the engine's user (owned by its effective user, writable, the engine's
// own cgroup.procs writable), looked up once; nullopt where there is none. An override, while
// set, replaces the lookup.
std::optional<std::string> processTreeCgroupParent();

// Replaces the lookup for the whole engine process (tests use it): `folder`, or no folder at
// all with nullopt, until `resetProcessTreeCgroupParent()`.
void overrideProcessTreeCgroupParent(std::optional<std::string> folder);
void resetProcessTreeCgroupParent();

} // namespace morvane
