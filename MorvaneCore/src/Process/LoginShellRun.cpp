#include "MorvaneCore/Process/LoginShellRun.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "MorvaneCore/Platform/UniqueFd.h"
#include "MorvaneCore/Process/ActivityClock.h"
#include "Pidfd.h"
#include "SpawnAttributes.h"

namespace morvane {

namespace {

int pollMillis(std::uint64_t deadline) {
    const std::uint64_t now = uptimeNanos();
    if (now >= deadline) return 0;
    // Rounded up, so a wait never ends just short of the deadline and spins.
    return static_cast<int>(std::min<std::uint64_t>((deadline - now + 999'999) / 1'000'000, 1'000'000));
}

// The exit code, or for CLD_KILLED / CLD_DUMPED the signal's number: si_status holds either.
std::int32_t statusOf(const siginfo_t& info) {
    return info.si_status;
}

// Reads what is available now. False at end of file or on an error.
bool readAvailable(int fd, std::string& output, std::size_t maxBytes) {
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            const std::size_t room = output.size() < maxBytes ? maxBytes - output.size() : 0;
            output.append(buffer, std::min<std::size_t>(room, static_cast<std::size_t>(n)));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return true;
        return false;
    }
}

// Waits for the pidfd to report the exit, until the deadline. True when the process has ended.
bool awaitExit(int pidfd, std::uint64_t deadline) {
    for (;;) {
        pollfd p{pidfd, POLLIN, 0};
        const int r = ::poll(&p, 1, pollMillis(deadline));
        if (r > 0) return true;
        if (r < 0 && errno == EINTR) continue;
        return false;
    }
}

std::optional<std::int32_t> reap(int pidfd) {
    siginfo_t info{};
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG) != 0 ||
        info.si_pid == 0)
        return std::nullopt;
    return statusOf(info);
}

// The shell leads its own session and process group, and is not reaped yet, so the group id
// cannot have been reused: signalling the group reaches the shell and what it started.
void signalSession(pid_t pid, int pidfd, int signal) {
    ::kill(-pid, signal);
    detail::pidfdSendSignal(pidfd, signal);
}

} // namespace

std::optional<LoginShellRun> runLoginShell(const std::string& program, const std::vector<std::string>& args,
                                           const LoginShellRunOptions& options) {
    int pipeFDs[2];
    if (::pipe2(pipeFDs, O_CLOEXEC) != 0) return std::nullopt;
    UniqueFd readEnd(pipeFDs[0]);
    UniqueFd writeEnd(pipeFDs[1]);
    UniqueFd devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (devNull.get() < 0) return std::nullopt;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, devNull.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, devNull.get(), STDERR_FILENO);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    posix_spawnattr_t attributes;
    process_detail::initSpawnAttributes(attributes, POSIX_SPAWN_SETSID);

    std::vector<std::string> argvStorage;
    argvStorage.reserve(args.size() + 1);
    argvStorage.push_back(program);
    argvStorage.insert(argvStorage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argvStorage)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStorage =
        environmentEntries(options.environment ? *options.environment : engineEnvironment());
    std::vector<char*> envp;
    for (auto& e : envStorage)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = 0;
    const int spawnError =
        ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawnError != 0) return std::nullopt;
    writeEnd.reset();
    devNull.reset();

    UniqueFd pidfd(detail::pidfdOpen(pid));
    if (pidfd.get() < 0) {
        // Not reaped yet, so the id is still this child's.
        ::kill(-pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return std::nullopt;
    }
    ::fcntl(readEnd.get(), F_SETFL, ::fcntl(readEnd.get(), F_GETFL) | O_NONBLOCK);

    LoginShellRun run;
    const std::uint64_t deadline = uptimeNanos() + options.timeoutNanos;
    bool outputOpen = true;
    for (;;) {
        pollfd fds[2] = {{outputOpen ? readEnd.get() : -1, POLLIN, 0}, {pidfd.get(), POLLIN, 0}};
        const int timeout = pollMillis(deadline);
        const int r = ::poll(fds, 2, timeout);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) break;
        if (outputOpen && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)))
            outputOpen = readAvailable(readEnd.get(), run.output, options.maxOutputBytes);
        if (fds[1].revents & POLLIN) {
            // Everything the shell wrote before it ended is in the pipe now. Whatever it left
            // running may hold the pipe open, so take what is there instead of waiting for EOF.
            if (outputOpen) readAvailable(readEnd.get(), run.output, options.maxOutputBytes);
            const auto status = reap(pidfd.get());
            if (!status) return std::nullopt;
            run.status = *status;
            return run;
        }
        if (r == 0 && uptimeNanos() >= deadline) break;
    }

    signalSession(pid, pidfd.get(), SIGTERM);
    if (!awaitExit(pidfd.get(), uptimeNanos() + options.killGraceNanos)) {
        signalSession(pid, pidfd.get(), SIGKILL);
        awaitExit(pidfd.get(), uptimeNanos() + options.killGraceNanos);
    } else {
        // The shell ended; what it started in its session may not have.
        ::kill(-pid, SIGKILL);
    }
    reap(pidfd.get());
    return std::nullopt;
}

std::string chosenLoginShell(const std::optional<std::string>& shell) {
    return shell && !shell->empty() ? *shell : std::string("/bin/zsh");
}

std::optional<std::string> engineLoginShell() {
    if (const char* shell = std::getenv("SHELL")) return std::string(shell);
    return std::nullopt;
}

std::optional<LoginShellRun> runLoginShellWithDefaults(const std::string& program,
                                                       const std::vector<std::string>& args) {
    return runLoginShell(program, args);
}

} // namespace morvane
