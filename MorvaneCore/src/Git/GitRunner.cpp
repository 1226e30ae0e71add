#include "MorvaneCore/Git/GitRunner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "MorvaneCore/Platform/UniqueFd.h"
#include "MorvaneProtocol/Text.h"

extern char** environ;

namespace morvane {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Time git gets to end after SIGTERM before the group is killed.
constexpr auto terminationGrace = 3s;
// How long output is still read once git itself has ended (or has been killed): a process git
// left behind may hold the pipes open indefinitely.
constexpr auto drainLimit = 2s;
// After SIGKILL git can only fail to end when the kernel holds it (uninterruptible sleep); the
// run stops waiting then and leaves the reaping to a thread of its own.
constexpr auto killWaitLimit = 2s;
// Without a pidfd, git's exit is noticed by polling at this pace.
constexpr auto exitPollInterval = 20ms;

// Launches of all runs are serialised, so that no child ever inherits another run's pipe ends
// in the moment between their creation and the launch.
std::mutex& spawnLock() {
    static std::mutex lock;
    return lock;
}

std::string describe(int error) {
    return std::generic_category().message(error);
}

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

Pipe makePipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category());
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += ' ';
        out += parts[i];
    }
    return out;
}

// Ill-formed sequences become U+FFFD.
std::string decodedUTF8(std::string bytes) {
    if (text::isValidUTF8(bytes)) return bytes;
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), static_cast<int32_t>(bytes.size())))
        .toUTF8String(out);
    return out;
}

// The application's environment, then the two fixed settings, then the caller's entries; a
// later entry replaces an earlier one of the same name.
std::vector<std::string> childEnvironment(const GitRunner::Environment& extra) {
    std::vector<std::string> entries;
    std::map<std::string, std::size_t, std::less<>> index;
    auto set = [&](std::string_view name, std::string_view value) {
        std::string entry = std::string(name) + "=" + std::string(value);
        if (auto it = index.find(name); it != index.end()) {
            entries[it->second] = std::move(entry);
            return;
        }
        index.emplace(std::string(name), entries.size());
        entries.push_back(std::move(entry));
    };
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        const auto eq = entry.find('=');
        if (eq == std::string_view::npos || eq == 0) {
            entries.emplace_back(entry);
            continue;
        }
        if (index.contains(entry.substr(0, eq))) continue;
        set(entry.substr(0, eq), entry.substr(eq + 1));
    }
    set("GIT_TERMINAL_PROMPT", "0");
    set("GIT_OPTIONAL_LOCKS", "0");
    for (const auto& [name, value] : extra)
        set(name, value);
    return entries;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (auto& t : texts)
        out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

std::int32_t statusFromWait(int waitStatus) {
    if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
    if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
    return waitStatus;
}

// Where the child's standard streams come from. A negative descriptor for stdout means the
// application's own standard output.
struct ChildStreams {
    int stdinFile = -1; // -1: /dev/null
    int stdoutWrite = -1;
    int stderrWrite = -1;
};

class SpawnFailure : public std::runtime_error {
public:
    explicit SpawnFailure(int error) : std::runtime_error(describe(error)) {}
};

// Starts the child in a process group of its own (so that a kill reaches whatever git started)
// with default signal dispositions, whatever the application ignores or blocks.
pid_t spawnChild(const std::string& program, std::vector<std::string>& argv, std::vector<std::string>& envp,
                 const std::string& folder, const ChildStreams& streams) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    struct Cleanup {
        posix_spawn_file_actions_t* actions;
        posix_spawnattr_t* attributes;
        ~Cleanup() {
            posix_spawn_file_actions_destroy(actions);
            posix_spawnattr_destroy(attributes);
        }
    } cleanup{&actions, &attributes};

    if (streams.stdinFile >= 0)
        posix_spawn_file_actions_adddup2(&actions, streams.stdinFile, STDIN_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (streams.stdoutWrite >= 0)
        posix_spawn_file_actions_adddup2(&actions, streams.stdoutWrite, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, streams.stderrWrite, STDERR_FILENO);
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());

    sigset_t noSignals, allSignals;
    sigemptyset(&noSignals);
    sigfillset(&allSignals);
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setsigmask(&attributes, &noSignals);
    posix_spawnattr_setsigdefault(&attributes, &allSignals);

    auto argvPointers = pointers(argv);
    auto envPointers = pointers(envp);
    pid_t pid = 0;
    const int error =
        ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argvPointers.data(), envPointers.data());
    if (error != 0) throw SpawnFailure(error);
    return pid;
}

// One started child and everything the run needs to watch it. git stays unreaped until the
// run is over, so its process id, which is also its group's id, cannot be reused while the
// run may still signal the group.
class ChildRun {
public:
    ChildRun(pid_t pid, UniqueFd stdoutRead, UniqueFd stderrRead)
        : pid_(pid), stdout_(std::move(stdoutRead)), stderr_(std::move(stderrRead)) {
        const long fd = ::syscall(SYS_pidfd_open, pid, 0);
        if (fd >= 0) pidfd_.reset(static_cast<int>(fd));
        wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    }
    ChildRun(const ChildRun&) = delete;
    ChildRun& operator=(const ChildRun&) = delete;
    ~ChildRun() {
        if (!reaped_ && !exited_) signalGroup(SIGKILL);
        reap();
    }

    enum class End { exited, timedOut, cancelled };

    // Reads both streams while git runs and carries out the time-out and cancellation kills.
    End watch(double timeoutSeconds, const std::stop_token& cancel) {
        const int wakeFd = wake_.get();
        std::optional<std::stop_callback<std::function<void()>>> onCancel;
        if (cancel.stop_possible() && wakeFd >= 0)
            onCancel.emplace(cancel, std::function<void()>([wakeFd] {
                                 const std::uint64_t one = 1;
                                 [[maybe_unused]] auto written = ::write(wakeFd, &one, sizeof one);
                             }));

        std::optional<Clock::time_point> timeoutAt;
        if (timeoutSeconds > 0 && std::isfinite(timeoutSeconds)) {
            const double capped = std::min(timeoutSeconds, 1e9); // about 30 years
            timeoutAt = Clock::now() +
                        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(capped));
        }

        End end = End::exited;
        bool killed = false;
        bool sentKill = false;
        Clock::time_point killAt{};     // SIGKILL due (after SIGTERM)
        Clock::time_point giveUpAt{};   // stop waiting for an exit after SIGKILL
        Clock::time_point drainUntil{}; // stop reading after the exit

        auto terminate = [&](End why) {
            killed = true;
            end = why;
            signalGroup(SIGTERM);
            killAt = Clock::now() + terminationGrace;
        };
        auto kill = [&] {
            signalGroup(SIGKILL);
            sentKill = true;
            giveUpAt = Clock::now() + killWaitLimit;
        };

        if (cancel.stop_requested()) terminate(End::cancelled);

        for (;;) {
            const auto now = Clock::now();
            if (exited_) {
                if (!stdout_.valid() && !stderr_.valid()) break;
                if (now >= drainUntil) break;
            } else if (!killed && timeoutAt && now >= *timeoutAt) {
                terminate(End::timedOut);
                continue;
            } else if (killed && !sentKill && now >= killAt) {
                kill();
            } else if (sentKill && now >= giveUpAt) {
                abandon();
                break;
            }

            pollfd fds[4];
            int count = 0;
            int outIndex = -1, errIndex = -1, pidIndex = -1, wakeIndex = -1;
            if (stdout_.valid()) outIndex = count, fds[count++] = {stdout_.get(), POLLIN, 0};
            if (stderr_.valid()) errIndex = count, fds[count++] = {stderr_.get(), POLLIN, 0};
            if (!exited_ && pidfd_.valid()) pidIndex = count, fds[count++] = {pidfd_.get(), POLLIN, 0};
            // Once git has exited on its own, its result stands; a later stop request changes nothing.
            if (!killed && !exited_ && wakeFd >= 0) wakeIndex = count, fds[count++] = {wakeFd, POLLIN, 0};

            std::optional<Clock::time_point> next;
            auto consider = [&](Clock::time_point t) {
                if (!next || t < *next) next = t;
            };
            if (exited_)
                consider(drainUntil);
            else if (!killed && timeoutAt)
                consider(*timeoutAt);
            else if (killed && !sentKill)
                consider(killAt);
            else if (sentKill)
                consider(giveUpAt);
            if (!exited_ && !pidfd_.valid()) consider(now + exitPollInterval);

            int waitMillis = -1;
            if (next) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
                waitMillis = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
            }
            const int ready = ::poll(fds, static_cast<nfds_t>(count), waitMillis);
            if (ready < 0 && errno != EINTR) {
                // poll itself failing leaves nothing to wait on; fall back to pacing by time.
                std::this_thread::sleep_for(exitPollInterval);
            }
            if (ready > 0) {
                if (outIndex >= 0 && fds[outIndex].revents) readSome(stdout_, stdoutBytes_);
                if (errIndex >= 0 && fds[errIndex].revents) readSome(stderr_, stderrBytes_);
                if (wakeIndex >= 0 && fds[wakeIndex].revents) terminate(End::cancelled);
            }
            if (!exited_ && (pidIndex < 0 || (ready > 0 && fds[pidIndex].revents)) && hasExited()) {
                exited_ = true;
                drainUntil = Clock::now() + drainLimit;
                // Whatever git started and left in its group goes with it once the run has
                // decided to end git.
                if (killed) signalGroup(SIGKILL);
            }
        }
        stdout_.reset();
        stderr_.reset();
        return end;
    }

    // The exit status; waits for the child, which has ended by now.
    std::int32_t status() {
        reap();
        return status_;
    }

    std::string takeStdout() { return std::move(stdoutBytes_); }
    std::string takeStderr() { return std::move(stderrBytes_); }

private:
    void signalGroup(int signal) {
        if (!reaped_ && pid_ > 0) ::kill(-pid_, signal);
    }

    // Looks at git's exit without reaping it.
    bool hasExited() {
        siginfo_t info{};
        const int result = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
        if (result != 0) {
            // Someone else reaped it: nothing is left to wait for, and the status is lost.
            if (errno == ECHILD) {
                reaped_ = true;
                status_ = -1;
                return true;
            }
            return false;
        }
        return info.si_pid != 0;
    }

    void readSome(UniqueFd& fd, std::string& into) {
        char buffer[65536];
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n > 0) {
            into.append(buffer, static_cast<std::size_t>(n));
            return;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
        // End of the stream, or a read error: what was read so far is the stream.
        fd.reset();
    }

    void reap() {
        if (reaped_ || pid_ <= 0) return;
        int waitStatus = 0;
        pid_t result;
        do {
            result = ::waitpid(pid_, &waitStatus, 0);
        } while (result < 0 && errno == EINTR);
        reaped_ = true;
        status_ = result == pid_ ? statusFromWait(waitStatus) : -1;
    }

    // A child that even SIGKILL has not ended yet is reaped whenever the kernel lets it go.
    void abandon() {
        if (reaped_ || pid_ <= 0) return;
        std::thread([pid = pid_] {
            int ignored = 0;
            while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
            }
        }).detach();
        reaped_ = true;
        status_ = -1;
    }

    pid_t pid_;
    UniqueFd stdout_;
    UniqueFd stderr_;
    UniqueFd pidfd_;
    UniqueFd wake_;
    std::string stdoutBytes_;
    std::string stderrBytes_;
    bool exited_ = false;
    bool reaped_ = false;
    std::int32_t status_ = -1;
};

struct Invocation {
    std::string program;
    std::vector<std::string> argv;
};

Invocation invocation(const std::string& executable, const std::vector<std::string>& arguments) {
    Invocation out;
    if (executable.find('/') != std::string::npos) {
        out.program = executable;
        out.argv.push_back(executable);
    } else {
        out.program = "/usr/bin/env";
        out.argv.push_back("/usr/bin/env");
        out.argv.push_back(executable);
    }
    out.argv.insert(out.argv.end(), arguments.begin(), arguments.end());
    return out;
}

// Runs one child to its end. `stdoutFile` (when redirected) and `stdinFile` are already open;
// `captureStdout` says whether standard output goes to a pipe of the run.
GitCommandResult execute(const std::string& executable, const std::vector<std::string>& arguments,
                         const std::string& folder, const GitRunner::Environment& env, int stdinFile,
                         bool captureStdout, int stdoutFile, double timeout, const std::stop_token& cancel) {
    auto call = invocation(executable, arguments);
    auto envp = childEnvironment(env);

    std::unique_ptr<ChildRun> child;
    {
        std::lock_guard lock(spawnLock());
        Pipe out, err;
        try {
            if (captureStdout) out = makePipe();
            err = makePipe();
        } catch (const std::system_error& e) {
            throw GitError::spawnFailed(executable + ": " + describe(e.code().value()));
        }
        ChildStreams streams;
        streams.stdinFile = stdinFile;
        streams.stdoutWrite = captureStdout ? out.write.get() : stdoutFile;
        streams.stderrWrite = err.write.get();
        pid_t pid = 0;
        try {
            pid = spawnChild(call.program, call.argv, envp, folder, streams);
        } catch (const SpawnFailure& e) {
            throw GitError::spawnFailed(executable + ": " + e.what());
        }
        child = std::make_unique<ChildRun>(pid, std::move(out.read), std::move(err.read));
    }

    const auto end = child->watch(timeout, cancel);
    // A caller that gave up while a timed-out git was being ended hears of its own cancellation.
    if (end == ChildRun::End::cancelled || (end == ChildRun::End::timedOut && cancel.stop_requested()))
        throw GitRunCancelled();
    if (end == ChildRun::End::timedOut)
        throw GitError::timedOut(executable + " " + joined(arguments), timeout);
    GitCommandResult result;
    result.status = child->status();
    result.stdout = decodedUTF8(child->takeStdout());
    result.stderr = decodedUTF8(child->takeStderr());
    return result;
}

UniqueFd openOrThrow(const std::string& executable, const std::filesystem::path& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
    if (fd < 0) throw GitError::spawnFailed(executable + ": " + path.string() + ": " + describe(errno));
    return UniqueFd(fd);
}

} // namespace

GitCommandResult GitRunner::run(const std::vector<std::string>& arguments, const std::string& folder,
                                const Environment& env, double timeout, std::stop_token cancel) const {
    return execute(executable, arguments, folder, env, -1, true, -1, timeout, cancel);
}

GitCommandResult GitRunner::runRedirected(const std::vector<std::string>& arguments,
                                          const std::string& folder, const Environment& env,
                                          const std::optional<std::filesystem::path>& stdinFile,
                                          const std::optional<std::filesystem::path>& stdoutFile,
                                          double timeout, std::stop_token cancel) const {
    UniqueFd input, output;
    if (stdinFile) input = openOrThrow(executable, *stdinFile, O_RDONLY);
    if (stdoutFile) output = openOrThrow(executable, *stdoutFile, O_WRONLY | O_CREAT | O_TRUNC);
    auto result =
        execute(executable, arguments, folder, env, input.get(), false, output.get(), timeout, cancel);
    result.stdout.clear();
    return result;
}

std::string GitRunner::checked(const std::vector<std::string>& arguments, const std::string& folder,
                               const Environment& env, const std::set<std::int32_t>& acceptStatuses,
                               double timeout, std::stop_token cancel) const {
    auto result = run(arguments, folder, env, timeout, std::move(cancel));
    if (!acceptStatuses.contains(result.status))
        throw GitError::commandFailed("git " + joined(arguments), result.status, std::move(result.stderr));
    return text::trimmed(result.stdout);
}

} // namespace morvane
