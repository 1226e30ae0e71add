#include "MacVMRuntimeChild.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <stdexcept>

extern char** environ;

namespace morvane {

namespace {

std::vector<std::string>
macVMChildEnvironment(const std::vector<std::pair<std::string, std::string>>& extra) {
    std::map<std::string, std::string> merged;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string text(*entry);
        const auto equals = text.find('=');
        if (equals == std::string::npos) continue;
        merged[text.substr(0, equals)] = text.substr(equals + 1);
    }
    for (const auto& [key, value] : extra)
        merged[key] = value;
    std::vector<std::string> result;
    for (const auto& [key, value] : merged)
        result.push_back(key + "=" + value);
    return result;
}

std::vector<char*> macVMChildPointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (std::string& text : texts)
        result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

struct MacVMChildSpawnAttributes {
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_t actions;
    MacVMChildSpawnAttributes() {
        posix_spawnattr_init(&attributes);
        posix_spawn_file_actions_init(&actions);
    }
    ~MacVMChildSpawnAttributes() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
};

} // namespace

MacVMRuntimeChild spawnMacVMRuntimeChild(const MacVMRuntimeSpawn& spawn) {
    if (spawn.argv.empty()) throw std::runtime_error("no program to start");
    std::vector<std::string> argv = spawn.argv;
    std::vector<std::string> envp = macVMChildEnvironment(spawn.environment);
    std::vector<char*> argvPointers = macVMChildPointers(argv);
    std::vector<char*> envPointers = macVMChildPointers(envp);

    MacVMChildSpawnAttributes spawnAttributes;
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigfillset(&defaults);
    posix_spawnattr_setsigmask(&spawnAttributes.attributes, &none);
    posix_spawnattr_setsigdefault(&spawnAttributes.attributes, &defaults);
    posix_spawnattr_setpgroup(&spawnAttributes.attributes, 0);
    posix_spawnattr_setflags(&spawnAttributes.attributes,
                             POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    posix_spawn_file_actions_t* actions = &spawnAttributes.actions;
    posix_spawn_file_actions_addopen(actions, 0, "/dev/null", O_RDONLY, 0);
    const std::string log = spawn.logFile ? spawn.logFile->string() : std::string("/dev/null");
    posix_spawn_file_actions_addopen(actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(actions, 1, 2);
    // The kept descriptor is moved out of the way of the standard ones first, so that its
    // number cannot clash with the one it is given.
    std::vector<UniqueFd> moved;
    int lowest = 3;
    const auto keep = [&](int fd, int number) {
        moved.emplace_back(::fcntl(fd, F_DUPFD_CLOEXEC, 64));
        if (!moved.back())
            throw std::runtime_error(std::string("cannot pass a file to the child: ") + std::strerror(errno));
        posix_spawn_file_actions_adddup2(actions, moved.back().get(), number);
        lowest = number + 1;
    };
    if (spawn.keptFd >= 0) keep(spawn.keptFd, spawn.keptFdNumber);
    for (const int fd : spawn.moreKeptFds)
        keep(fd, lowest);
    posix_spawn_file_actions_addclosefrom_np(actions, lowest);

    pid_t pid = -1;
    const int failure = ::posix_spawn(&pid, argv.front().c_str(), actions, &spawnAttributes.attributes,
                                      argvPointers.data(), envPointers.data());
    if (failure != 0)
        throw std::runtime_error("cannot start " + argv.front() + ": " + std::strerror(failure));

    MacVMRuntimeChild child;
    child.pid = pid;
    child.pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!child.pidfd) {
        const int error = errno;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        throw std::runtime_error(std::string("cannot watch the child process: ") + std::strerror(error));
    }
    return child;
}

bool reapMacVMRuntimeChild(pid_t pid) {
    int status = 0;
    const pid_t reaped = ::waitpid(pid, &status, WNOHANG);
    if (reaped == pid) return true;
    return reaped < 0 && errno == ECHILD;
}

} // namespace morvane
