#pragma once

// A child process of the guest runtime (the emulator, or a local stand-in for a guest): spawned
// without a shell, watched through a pidfd so that its exit is an event on the owner's strand.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "MorvaneCore/Platform/UniqueFd.h"

namespace morvane {

struct MacVMRuntimeChild {
    pid_t pid = -1;
    UniqueFd pidfd;
};

struct MacVMRuntimeSpawn {
    // argv[0] is the program's path; nothing is looked up on PATH.
    std::vector<std::string> argv;
    // Added to (or replacing in) this process's environment.
    std::vector<std::pair<std::string, std::string>> environment;
    // Standard output and error are appended here; /dev/null when none.
    std::optional<std::filesystem::path> logFile;
    // A descriptor the child keeps, as number `keptFdNumber`.
    int keptFd = -1;
    int keptFdNumber = 3;
    // More descriptors the child keeps, numbered on in order after the kept one (from 3 without).
    std::vector<int> moreKeptFds;
};

// Spawns the child in a process group of its own with default signal handling and only its
// standard streams (and the kept descriptors) open, killed (SIGKILL) when this process dies,
// however it dies, and not before. Throws std::runtime_error naming the program when it cannot be
// started.
MacVMRuntimeChild spawnMacVMRuntimeChild(const MacVMRuntimeSpawn& spawn);

// Reaps the child if it has ended; true once it has (or is no child of ours any more).
bool reapMacVMRuntimeChild(pid_t pid);

} // namespace morvane
