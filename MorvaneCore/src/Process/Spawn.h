#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "SpawnAttributes.h"

namespace morvane::process_detail {

// Where a child's standard streams come from; -1 for stdin is the null device, -1 for stdout
// and stderr the engine's own.
struct SpawnStreams {
    int stdinFd = -1;
    int stdoutFd = -1;
    int stderrFd = -1;
    // Kept open in the child as descriptor 3 when set; it must be above 3 itself.
    int descriptor3 = -1;
};

inline std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (auto& s : strings)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// The one way a supervised child starts: in a process group of its own (the terminal's Ctrl-C
// is the engine's, and ending it reaches what it started), every signal at its default, its
// standard streams placed, nothing else of the engine's open (other children's pipes among
// it, or a child could hold another's pipe open and delay its end of file) but what
// `descriptor3` asks for, in `cwd`. 0 and the pid set, or the error.
inline int spawnInOwnGroup(const std::string& path, std::vector<std::string>& argv,
                           std::vector<std::string>& envp, const std::string& cwd,
                           const SpawnStreams& streams, pid_t& pid) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (streams.stdinFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, streams.stdinFd, STDIN_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (streams.stdoutFd >= 0) posix_spawn_file_actions_adddup2(&actions, streams.stdoutFd, STDOUT_FILENO);
    if (streams.stderrFd >= 0) posix_spawn_file_actions_adddup2(&actions, streams.stderrFd, STDERR_FILENO);
    if (streams.descriptor3 > 3) {
        posix_spawn_file_actions_adddup2(&actions, streams.descriptor3, 3);
        posix_spawn_file_actions_addclosefrom_np(&actions, 4);
    } else {
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    }
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

    posix_spawnattr_t attributes;
    initSpawnAttributes(attributes, POSIX_SPAWN_SETPGROUP);

    std::vector<char*> argvPointers = pointers(argv);
    std::vector<char*> envPointers = pointers(envp);
    const int error =
        ::posix_spawn(&pid, path.c_str(), &actions, &attributes, argvPointers.data(), envPointers.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return error;
}

} // namespace morvane::process_detail
