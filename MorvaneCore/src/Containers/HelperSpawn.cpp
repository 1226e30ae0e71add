/*
 * Starts a helper program by describing the child's descriptors and attributes to posix_spawn,
 * then handing over an argument vector and a one-entry environment. The file actions run in the
 * child in the order they are added, so their order here is part of the result.
 */
#include "HelperSpawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>

#include "MorvaneCore/Platform/UniqueFd.h"

namespace morvane {

pid_t spawnHelper(const std::string& path, std::vector<std::string> argv, int outFd,
                  const std::vector<int>& extraFds, int inFd) {
    // Copies at 64 or above keep the sources clear of the targets 3, 4, …: with {4, 3}, copying 4
    // onto 3 directly would lose the old 3.
    std::vector<UniqueFd> high;
    for (int fd : extraFds)
        high.emplace_back(::fcntl(fd, F_DUPFD_CLOEXEC, 64));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (inFd < 0)
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    else
        posix_spawn_file_actions_adddup2(&actions, inFd, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, outFd, STDERR_FILENO);
    for (std::size_t i = 0; i < high.size(); ++i)
        posix_spawn_file_actions_adddup2(&actions, high[i].get(), static_cast<int>(3 + i));
    // Runs last: with two extras it closes 5 and up, the high copies included.
    posix_spawn_file_actions_addclosefrom_np(&actions, static_cast<int>(3 + high.size()));
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    // Exec keeps a blocked mask and ignored signals, so both are reset.
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    std::vector<std::string> env{std::string(toolPATH)};
    std::vector<char*> argvPointers;
    for (auto& a : argv)
        argvPointers.push_back(a.data());
    argvPointers.push_back(nullptr);
    std::vector<char*> envPointers{env[0].data(), nullptr};
    pid_t pid = -1;
    const int error =
        ::posix_spawn(&pid, path.c_str(), &actions, &attributes, argvPointers.data(), envPointers.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // posix_spawn returns its error; errno is set after the cleanup calls.
    if (error != 0) {
        errno = error;
        return -1;
    }
    return pid;
}

} // namespace morvane
