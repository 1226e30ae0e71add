// The run reaper: the parent of one agent CLI run on the host, so that nothing the CLI started
// outlives it, however it ends (the OOM killer's SIGKILL included). It is a child subreaper:
// whatever the CLI's tree leaves behind, setsid'd jobs too, comes to it. Once the CLI has
// ended it kills what is left (the run's cgroup when it has one, else every descendant it can
// find), reaps it all and ends as the CLI did. Should the engine that started it die first (a
// crash, a SIGKILL), it kills the CLI's whole tree the same way and ends: no turn runs on
// unseen. See RunReaperProtocol.h for its command line and how the engine's signals reach it.
//
// Single-threaded: one signalfd loop, plain system calls.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "RunReaperProtocol.h"

extern char** environ;

namespace rr = morvane::runreaper;

namespace {

struct Options {
    std::string cgroup;
    int reportFd = -1;
    pid_t parent = 0;
    std::string path;
    std::vector<std::string> argv;
};

void logLine(const std::string& text) {
    const std::string line = "morvane-run-reaper: " + text + "\n";
    [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
}

bool parse(int argc, char** argv, Options& options) {
    int i = 1;
    for (; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--") break;
        if (i + 1 >= argc) return false;
        if (arg == "--cgroup")
            options.cgroup = argv[++i];
        else if (arg == "--report-fd")
            options.reportFd = std::atoi(argv[++i]);
        else if (arg == "--exec")
            options.path = argv[++i];
        else if (arg == "--parent")
            options.parent = static_cast<pid_t>(std::atoi(argv[++i]));
        else
            return false;
    }
    for (++i; i < argc; ++i)
        options.argv.emplace_back(argv[i]);
    if (options.argv.empty()) return false;
    if (options.path.empty()) options.path = options.argv.front();
    return true;
}

int pidfdOpen(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u));
}

int pidfdSignal(int fd, int signal) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, signal, nullptr, 0u));
}

bool writeAll(int fd, const void* data, std::size_t size) {
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, bytes, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool writeFile(const std::string& path, const char* text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool written = writeAll(fd, text, std::strlen(text));
    ::close(fd);
    return written;
}

std::string readSmallFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

// The parent of `pid` now, or 0 once it is gone.
pid_t parentOf(pid_t pid) {
    const std::string stat = readSmallFile("/proc/" + std::to_string(pid) + "/stat");
    // The command name may hold anything, ") " included; the fields after its last ")" do not.
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) return 0;
    const char* afterState = stat.c_str() + close + 4;
    return static_cast<pid_t>(std::strtol(afterState, nullptr, 10));
}

// The children of `pid`, from every thread's list (a child belongs to the thread that forked
// it); with no such lists (a kernel without them), from the whole process table.
std::vector<pid_t> childrenOf(pid_t pid) {
    std::vector<pid_t> children;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    bool listed = false;
    if (DIR* dir = ::opendir(tasks.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] == '.') continue;
            const std::string file = tasks + "/" + entry->d_name + "/children";
            if (::access(file.c_str(), R_OK) != 0) continue;
            listed = true;
            const std::string text = readSmallFile(file);
            const char* cursor = text.c_str();
            char* end = nullptr;
            for (long id = std::strtol(cursor, &end, 10); end != cursor; id = std::strtol(cursor, &end, 10)) {
                children.push_back(static_cast<pid_t>(id));
                cursor = end;
            }
        }
        ::closedir(dir);
    }
    if (listed) return children;
    if (DIR* proc = ::opendir("/proc")) {
        while (const dirent* entry = ::readdir(proc)) {
            const pid_t id = static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10));
            if (id > 0 && parentOf(id) == pid) children.push_back(id);
        }
        ::closedir(proc);
    }
    return children;
}

// Every descendant as a pidfd, each one checked to be the child of the process it was listed
// under while that process still lived, so that a recycled pid is never taken for one.
void collectTree(pid_t pid, int pidfd, std::vector<int>& found) {
    for (const pid_t child : childrenOf(pid)) {
        const int fd = pidfdOpen(child);
        if (fd < 0) continue;
        // Our own children cannot be recycled before we reap them; deeper ones are checked.
        const bool parentStillSame = pidfd < 0 || pidfdSignal(pidfd, 0) == 0;
        if (parentOf(child) != pid || !parentStillSame) {
            ::close(fd);
            continue;
        }
        found.push_back(fd);
        collectTree(child, fd, found);
    }
}

void killEveryDescendant() {
    std::vector<int> tree;
    collectTree(::getpid(), -1, tree);
    for (const int fd : tree) {
        pidfdSignal(fd, SIGKILL);
        ::close(fd);
    }
}

bool cgroupPopulated(const std::string& folder) {
    const std::string events = readSmallFile(folder + "/cgroup.events");
    return events.find("populated 1") != std::string::npos;
}

void reapWhatEnded() {
    for (;;) {
        siginfo_t info{};
        if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG) != 0 || info.si_pid == 0) return;
    }
}

// Kills the run's cgroup and waits, reaping what comes to us, until it is empty or the bound
// has passed (a process in an uninterruptible wait ends late; the engine clears the cgroup
// again once we are gone).
void killCgroup(const std::string& folder) {
    if (!cgroupPopulated(folder)) return;
    writeFile(folder + "/cgroup.kill", "1");
    const int events = ::open((folder + "/cgroup.events").c_str(), O_RDONLY | O_CLOEXEC);
    for (int round = 0; round < 100 && cgroupPopulated(folder); ++round) {
        reapWhatEnded();
        if (events < 0) {
            ::usleep(20'000);
            continue;
        }
        pollfd changed{events, POLLPRI, 0};
        ::poll(&changed, 1, 20);
    }
    if (events >= 0) ::close(events);
}

// Kills and reaps until no child is left: what a killed process leaves comes to us, and is
// killed in the next round.
void endEverythingLeft(const Options& options) {
    if (!options.cgroup.empty()) killCgroup(options.cgroup);
    for (;;) {
        killEveryDescendant();
        siginfo_t info{};
        if (::waitid(P_ALL, 0, &info, WEXITED) == 0 || errno == EINTR) continue;
        return; // ECHILD: nothing is left
    }
}

// A pidfd of the engine that started us, which turns readable once its last thread has gone;
// -1 when none was named. The engine is our parent only while it lives (then we are handed to
// a subreaper or init), so a parent still the named one after the pidfd is open is that engine
// and not a process that took its pid since.
int watchParent(const Options& options, bool& gone) {
    gone = false;
    if (options.parent <= 0) return -1;
    const int fd = pidfdOpen(options.parent);
    if (fd < 0 || ::getppid() != options.parent) {
        if (fd >= 0) ::close(fd);
        gone = true;
        return -1;
    }
    return fd;
}

[[noreturn]] void endAs(const siginfo_t& cliEnd) {
    if (cliEnd.si_code == CLD_EXITED) ::_exit(cliEnd.si_status);
    const int signal = cliEnd.si_status;
    // The CLI's signal, so that the engine sees the end it would have seen; its core was
    // dumped already, if at all.
    rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    ::sigaction(signal, &byDefault, nullptr);
    ::raise(signal);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::_exit(128 + signal);
}

// Passes a signal to the CLI alone, or to its process group, and to the CLI itself as well
// when it left the group (so it gets the signal exactly once either way).
void deliver(pid_t cli, int signal, bool group) {
    if (!group) {
        ::kill(cli, signal);
        return;
    }
    const bool groupReached = ::kill(-cli, signal) == 0;
    if (!groupReached || ::getpgid(cli) != cli) ::kill(cli, signal);
}

[[noreturn]] void runChild(const Options& options, const sigset_t& originalMask, int failureFd) {
    ::setpgid(0, 0);
    // Moved before the exec, so that everything the CLI starts is in the run's cgroup from the
    // first fork on. Should the move fail, the subreaper's sweep is still there.
    if (!options.cgroup.empty()) writeFile(options.cgroup + "/cgroup.procs", "0");
    ::sigprocmask(SIG_SETMASK, &originalMask, nullptr);
    std::vector<char*> argv;
    for (const auto& arg : options.argv)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execve(options.path.c_str(), argv.data(), environ);
    const int error = errno;
    writeAll(failureFd, &error, sizeof error);
    ::_exit(127);
}

// The exec error the child sent, or 0 once its exec went through (the pipe closed on it).
int execError(int failureRead) {
    int error = 0;
    for (;;) {
        const ssize_t n = ::read(failureRead, &error, sizeof error);
        if (n < 0 && errno == EINTR) continue;
        return n == static_cast<ssize_t>(sizeof error) ? error : 0;
    }
}

// The reaper cannot start the CLI: the engine hears of it as of a failed exec.
int failedStart(const Options& options, const char* what) {
    const int error = errno;
    logLine(std::string(what) + ": " + std::strerror(error));
    if (options.reportFd >= 0) writeAll(options.reportFd, &error, sizeof error);
    return 127;
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse(argc, argv, options)) {
        logLine("usage: morvane-run-reaper [--cgroup <folder>] [--report-fd <fd>] [--parent <pid>] [--exec "
                "<path>] -- "
                "<argv...>");
        return 2;
    }
    if (options.reportFd >= 0) ::fcntl(options.reportFd, F_SETFD, FD_CLOEXEC);
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) logLine(std::string("subreaper: ") + std::strerror(errno));
    bool parentGone = false;
    const int parent = watchParent(options, parentGone);
    if (parentGone) {
        // Nobody would read what the CLI does, nor end it.
        errno = ESRCH;
        return failedStart(options, "the engine has gone");
    }

    sigset_t all, originalMask;
    sigfillset(&all);
    ::sigprocmask(SIG_BLOCK, &all, &originalMask);
    const int signals = ::signalfd(-1, &all, SFD_CLOEXEC);
    if (signals < 0) return failedStart(options, "signalfd");

    int failure[2];
    if (::pipe2(failure, O_CLOEXEC) != 0) return failedStart(options, "pipe");
    const pid_t cli = ::fork();
    if (cli < 0) return failedStart(options, "fork");
    if (cli == 0) runChild(options, originalMask, failure[1]);
    // Both sides set the group, so it is the CLI's before either goes on.
    ::setpgid(cli, cli);
    ::close(failure[1]);
    const int error = execError(failure[0]);
    ::close(failure[0]);
    if (error != 0) {
        if (options.reportFd >= 0) writeAll(options.reportFd, &error, sizeof error);
        ::waitpid(cli, nullptr, 0);
        return 127;
    }
    if (options.reportFd >= 0) ::close(options.reportFd);
    // The CLI's streams are its own; ours would only keep its readers' pipes open.
    const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devNull >= 0) {
        ::dup2(devNull, STDIN_FILENO);
        ::dup2(devNull, STDOUT_FILENO);
        ::close(devNull);
    }

    siginfo_t cliEnd{};
    bool cliEnded = false;
    bool engineEnded = false;
    while (!cliEnded && !engineEnded) {
        if (parent >= 0) {
            pollfd ready[2] = {{signals, POLLIN, 0}, {parent, POLLIN, 0}};
            if (::poll(ready, 2, -1) < 0) {
                if (errno == EINTR) continue;
                logLine(std::string("poll: ") + std::strerror(errno));
                break;
            }
            if (ready[1].revents != 0) {
                engineEnded = true;
                break;
            }
        }
        signalfd_siginfo info{};
        const ssize_t n = ::read(signals, &info, sizeof info);
        if (n < 0 && errno == EINTR) continue;
        if (n != static_cast<ssize_t>(sizeof info)) {
            logLine(std::string("signalfd read: ") + std::strerror(errno));
            break;
        }
        const int signal = static_cast<int>(info.ssi_signo);
        if (signal == SIGCHLD) {
            for (;;) {
                siginfo_t child{};
                if (::waitid(P_ALL, 0, &child, WEXITED | WNOHANG) != 0 || child.si_pid == 0) break;
                if (child.si_pid != cli) continue;
                cliEnd = child;
                cliEnded = true;
            }
        } else if (signal == rr::requestSignal() && info.ssi_code == SI_QUEUE) {
            const int payload = info.ssi_int;
            deliver(cli, rr::requestedSignal(payload), rr::requestsGroup(payload));
        } else if (static_cast<pid_t>(info.ssi_pid) != ::getpid()) {
            // What the reaper brings on itself (SIGPIPE of a write to a stream nobody reads) is
            // not the CLI's.
            deliver(cli, signal, false);
        }
    }
    if (engineEnded) logLine("the engine has gone; ending its run");
    if (!cliEnded) {
        // Without signals there is no telling when the CLI ends but by waiting for it; with the
        // engine gone nobody is left to hear of its end.
        ::kill(-cli, SIGKILL);
        ::kill(cli, SIGKILL);
        while (::waitid(P_PID, static_cast<id_t>(cli), &cliEnd, WEXITED) != 0 && errno == EINTR) {
        }
    }
    endEverythingLeft(options);
    // The emptied cgroup goes with the run: should the engine have crashed, nobody else would
    // remove it. One still busy (a process stuck in the kernel) is left to the engine.
    if (!options.cgroup.empty()) ::rmdir(options.cgroup.c_str());
    endAs(cliEnd);
}
