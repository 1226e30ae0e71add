#include "MorvaneCore/Process/RunToCompletion.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <functional>
#include <optional>
#include <thread>

#include "MorvaneCore/Platform/UniqueFd.h"
#include "MorvaneCore/Process/Pipes.h"
#include "Pidfd.h"
#include "Spawn.h"

namespace morvane {

namespace {

using Clock = std::chrono::steady_clock;
using End = CompletedRun::End;

// Without a pidfd, the exit is noticed by polling at this pace.
constexpr auto exitPollInterval = std::chrono::milliseconds(20);

ProcessTermination terminationFrom(const siginfo_t& info) {
    if (info.si_code == CLD_EXITED) return ProcessTermination::exited(info.si_status);
    return ProcessTermination::killed(info.si_status);
}

// One started child and everything the run needs to watch it. The child stays unreaped until
// the run is over, so its pid, which is also its group's id, cannot be reused while the run may
// still signal the group.
class ChildRun {
public:
    ChildRun(pid_t pid, UniqueFd stdoutRead, UniqueFd stderrRead)
        : pid_(pid), stdout_(std::move(stdoutRead)), stderr_(std::move(stderrRead)) {
        pidfd_.reset(detail::pidfdOpen(pid));
        wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    }
    ChildRun(const ChildRun&) = delete;
    ChildRun& operator=(const ChildRun&) = delete;
    ~ChildRun() {
        if (!reaped_ && !exited_) signalGroup(SIGKILL);
        reap();
    }

    // Reads both streams while the child runs and carries out the time-out and stop kills.
    End watch(const RunToCompletionSpec& spec) {
        const int wakeFd = wake_.get();
        std::optional<std::stop_callback<std::function<void()>>> onCancel;
        if (spec.cancel.stop_possible() && wakeFd >= 0)
            onCancel.emplace(spec.cancel, std::function<void()>([wakeFd] {
                                 const std::uint64_t one = 1;
                                 [[maybe_unused]] auto written = ::write(wakeFd, &one, sizeof one);
                             }));

        std::optional<Clock::time_point> timeoutAt;
        const double timeoutSeconds = spec.timeout.count();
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
            killAt = Clock::now() + spec.terminationGrace;
        };
        auto kill = [&] {
            signalGroup(SIGKILL);
            sentKill = true;
            giveUpAt = Clock::now() + spec.killWait;
        };

        if (spec.cancel.stop_requested()) terminate(End::cancelled);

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
            // Once the child has exited on its own, its result stands; a later stop changes nothing.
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
                if (outIndex >= 0 && fds[outIndex].revents) readSome(stdout_, stdoutBytes_, spec.onStdout);
                if (errIndex >= 0 && fds[errIndex].revents) readSome(stderr_, stderrBytes_);
                if (wakeIndex >= 0 && fds[wakeIndex].revents) terminate(End::cancelled);
            }
            if (!exited_ && (pidIndex < 0 || (ready > 0 && fds[pidIndex].revents)) && hasExited()) {
                exited_ = true;
                drainUntil = Clock::now() + spec.drainAfterExit;
                // Whatever the child started and left in its group goes with it once the run
                // has decided to end the child.
                if (killed) signalGroup(SIGKILL);
            }
        }
        stdout_.reset();
        stderr_.reset();
        return end;
    }

    // How the child ended; waits for it, which has ended by now.
    ProcessTermination termination() {
        reap();
        return termination_;
    }

    std::string takeStdout() { return std::move(stdoutBytes_); }
    std::string takeStderr() { return std::move(stderrBytes_); }

private:
    void signalGroup(int signal) {
        if (!reaped_ && pid_ > 0) ::kill(-pid_, signal);
    }

    // Looks at the exit without reaping.
    bool hasExited() {
        siginfo_t info{};
        const int result = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
        if (result != 0) {
            // Someone else reaped it: nothing is left to wait for, and the status is lost.
            if (errno == ECHILD) {
                reaped_ = true;
                termination_ = ProcessTermination::unknown();
                return true;
            }
            return false;
        }
        return info.si_pid != 0;
    }

    void readSome(UniqueFd& fd, std::string& into,
                  const std::function<void(std::span<const char>)>& handOn = nullptr) {
        char buffer[65536];
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n > 0) {
            if (handOn)
                handOn(std::span<const char>(buffer, static_cast<std::size_t>(n)));
            else
                into.append(buffer, static_cast<std::size_t>(n));
            return;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
        // End of the stream, or a read error: what was read so far is the stream.
        fd.reset();
    }

    void reap() {
        if (reaped_ || pid_ <= 0) return;
        siginfo_t info{};
        int result;
        do {
            result = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED);
        } while (result < 0 && errno == EINTR);
        reaped_ = true;
        termination_ =
            result == 0 && info.si_pid == pid_ ? terminationFrom(info) : ProcessTermination::unknown();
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
        termination_ = ProcessTermination::unknown();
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
    ProcessTermination termination_;
};

} // namespace

CompletedRun runToCompletion(RunToCompletionSpec spec) {
    CompletedRun run;
    UniqueFd stdoutRead, stdoutWrite, stderrRead, stderrWrite;
    if ((spec.captureStdout && !makeCloseOnExecPipe(stdoutRead, stdoutWrite)) ||
        !makeCloseOnExecPipe(stderrRead, stderrWrite)) {
        run.spawnError = errno;
        return run;
    }
    pid_t pid = 0;
    const process_detail::SpawnStreams streams{
        spec.stdinFd, spec.captureStdout ? stdoutWrite.get() : spec.stdoutFd, stderrWrite.get()};
    run.spawnError =
        process_detail::spawnInOwnGroup(spec.path, spec.argv, spec.environment, spec.cwd, streams, pid);
    // Output handed on as it comes may be large (a bundle): a wider pipe lets the child write
    // more between two reads. The default width is kept when the system refuses.
    if (spec.captureStdout && spec.onStdout) (void)::fcntl(stdoutRead.get(), F_SETPIPE_SZ, 1 << 20);
    if (run.spawnError != 0) return run;
    stdoutWrite.reset();
    stderrWrite.reset();

    ChildRun child(pid, std::move(stdoutRead), std::move(stderrRead));
    run.end = child.watch(spec);
    run.termination = child.termination();
    run.stdout = child.takeStdout();
    run.stderr = child.takeStderr();
    return run;
}

} // namespace morvane
