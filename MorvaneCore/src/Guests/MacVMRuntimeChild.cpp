#include "MacVMRuntimeChild.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <compare>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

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

// The threads every runtime child is forked from. A child asks for SIGKILL when its parent dies,
// and the kernel takes the thread that forked it for its parent: forked from a worker of a pool
// or a loop that ends, the emulator would be killed with that thread while its owner lives on. A
// spawner thread lives as long as the process does. A thread's namespaces are its own (a test
// moves its thread into a network of its own; threads made before keep the host's), and a child
// is born in those of the thread that forks it: each set of namespaces a caller is in gets a
// spawner made from that caller, so that the child lands where its caller is, as a child the
// caller forked itself would. A process forked from this one has none of its parent's threads,
// so it makes spawners of its own.
class MacVMChildSpawner {
public:
    static MacVMChildSpawner& forThisThread() {
        static const bool forkSafe = [] {
            // Held across every fork, so that a process forked while another thread looks a
            // spawner up does not find the lock taken by a thread it does not have.
            ::pthread_atfork([] { spawnersMutex().lock(); }, [] { spawnersMutex().unlock(); },
                             [] { spawnersMutex().unlock(); });
            return true;
        }();
        (void)forkSafe;
        // Never destroyed: the threads must outlive everything that may spawn at exit.
        static auto* spawners = new std::map<Context, MacVMChildSpawner*>;
        const Context context = currentContext();
        std::lock_guard lock(spawnersMutex());
        MacVMChildSpawner*& spawner = (*spawners)[context];
        if (!spawner) {
            spawner = new MacVMChildSpawner;
            spawner->start();
        }
        return *spawner;
    }

    template <class Job> auto run(Job job) -> decltype(job()) {
        std::packaged_task<decltype(job())()> task(std::move(job));
        auto result = task.get_future();
        {
            std::lock_guard lock(mutex_);
            jobs_.emplace_back([&task] { task(); });
        }
        ready_.notify_one();
        return result.get();
    }

private:
    // The process and the namespaces of the calling thread (0 for one that cannot be read).
    struct Context {
        pid_t process = 0;
        std::array<ino_t, 8> namespaces{};
        friend auto operator<=>(const Context&, const Context&) = default;
    };

    static std::mutex& spawnersMutex() {
        static auto* mutex = new std::mutex;
        return *mutex;
    }

    static Context currentContext() {
        static constexpr std::array<const char*, 8> kinds{"/proc/thread-self/ns/cgroup",
                                                          "/proc/thread-self/ns/ipc",
                                                          "/proc/thread-self/ns/mnt",
                                                          "/proc/thread-self/ns/net",
                                                          "/proc/thread-self/ns/pid_for_children",
                                                          "/proc/thread-self/ns/time_for_children",
                                                          "/proc/thread-self/ns/user",
                                                          "/proc/thread-self/ns/uts"};
        Context context;
        context.process = ::getpid();
        for (std::size_t i = 0; i < kinds.size(); ++i) {
            struct stat entry {};
            context.namespaces[i] = ::stat(kinds[i], &entry) == 0 ? entry.st_ino : 0;
        }
        return context;
    }

    void start() {
        std::thread([this] {
            for (;;) {
                std::function<void()> job;
                {
                    std::unique_lock lock(mutex_);
                    ready_.wait(lock, [this] { return !jobs_.empty(); });
                    job = std::move(jobs_.front());
                    jobs_.pop_front();
                }
                job();
            }
        }).detach();
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> jobs_;
};

// What the forked child does before it runs the program: only calls that are safe between fork
// and exec in a process with threads, on what the parent prepared. Exits 127 after writing the
// errno of what failed to `report`.
[[noreturn]] void macVMChildExec(pid_t parent, const char* program, char* const* argv, char* const* envp,
                                 const char* log, const std::vector<std::pair<int, int>>& kept, int lowest,
                                 int report) {
    const auto fail = [report] {
        const int error = errno;
        [[maybe_unused]] const auto written = ::write(report, &error, sizeof error);
        ::_exit(127);
    };
    // Killed with the process that started it, even by SIGKILL; a parent gone before the request
    // took hold has left this child to init already. The request survives the exec, and unshare's
    // exec of the emulator: a new user namespace that keeps the user's own ids leaves it in place.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail();
    if (::getppid() != parent) ::_exit(127);
    if (::setpgid(0, 0) != 0) fail();
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal)
        ::sigaction(signal, &defaults, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Either lands on a standard number, on a kept one that is replaced next, or at `lowest` or
    // above, which is closed on exec.
    const int input = ::open("/dev/null", O_RDONLY);
    const int output = ::open(log, O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (input < 0 || output < 0 || ::dup2(input, 0) < 0 || ::dup2(output, 1) < 0 || ::dup2(output, 2) < 0)
        fail();
    for (const auto& [fd, number] : kept)
        if (::dup2(fd, number) < 0) fail();
    if (::syscall(SYS_close_range, static_cast<unsigned>(lowest), ~0U, CLOSE_RANGE_CLOEXEC) != 0) fail();
    ::execve(program, argv, envp);
    fail();
}

} // namespace

MacVMRuntimeChild spawnMacVMRuntimeChild(const MacVMRuntimeSpawn& spawn) {
    if (spawn.argv.empty()) throw std::runtime_error("no program to start");
    std::vector<std::string> argv = spawn.argv;
    std::vector<std::string> envp = macVMChildEnvironment(spawn.environment);
    std::vector<char*> argvPointers = macVMChildPointers(argv);
    std::vector<char*> envPointers = macVMChildPointers(envp);
    const std::string log = spawn.logFile ? spawn.logFile->string() : std::string("/dev/null");

    // The kept descriptors are moved out of the way of the standard ones first, so that their
    // numbers cannot clash with the ones they are given.
    std::vector<UniqueFd> moved;
    std::vector<std::pair<int, int>> kept;
    int lowest = 3;
    const auto keep = [&](int fd, int number) {
        moved.emplace_back(::fcntl(fd, F_DUPFD_CLOEXEC, 64));
        if (!moved.back())
            throw std::runtime_error(std::string("cannot pass a file to the child: ") + std::strerror(errno));
        kept.emplace_back(moved.back().get(), number);
        lowest = number + 1;
    };
    if (spawn.keptFd >= 0) keep(spawn.keptFd, spawn.keptFdNumber);
    for (const int fd : spawn.moreKeptFds)
        keep(fd, lowest);

    int reportPipe[2];
    if (::pipe2(reportPipe, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("cannot start ") + argv.front() + ": " + std::strerror(errno));
    UniqueFd reportRead(reportPipe[0]);
    UniqueFd reportWrite(reportPipe[1]);

    const pid_t self = ::getpid();
    const auto [pid, forkError] = MacVMChildSpawner::forThisThread().run([&] {
        const pid_t child = ::fork();
        if (child == 0)
            macVMChildExec(self, argvPointers.front(), argvPointers.data(), envPointers.data(), log.c_str(),
                           kept, lowest, reportWrite.get());
        return std::pair<pid_t, int>(child, child < 0 ? errno : 0);
    });
    if (pid < 0) throw std::runtime_error("cannot start " + argv.front() + ": " + std::strerror(forkError));
    reportWrite.reset();
    // The report pipe closes unwritten once the program runs.
    int error = 0;
    ssize_t got = 0;
    do {
        got = ::read(reportRead.get(), &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    if (got > 0) {
        ::waitpid(pid, nullptr, 0);
        throw std::runtime_error("cannot start " + argv.front() + ": " + std::strerror(error));
    }

    MacVMRuntimeChild child;
    child.pid = pid;
    child.pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!child.pidfd) {
        const int failure = errno;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        throw std::runtime_error(std::string("cannot watch the child process: ") + std::strerror(failure));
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
