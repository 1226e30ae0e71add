#include "Diagnostics/StackSampler.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <system_error>
#include <thread>

#include "MorvaneCore/Platform/UniqueFd.h"

namespace morvane {

namespace {

struct Run {
    bool launched = false;
    int status = 0;
    int launchErrno = 0;
};

bool writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::string utcNow() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

int exitStatusOf(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// Forks, lets the child wait on a pipe until this process has named it its tracer, then execs
// `program -p <pid>` with standard output on `output`. The shared spawn path cannot hold the
// child between fork and exec, which this needs; the child makes only async-signal-safe calls.
Run runOnce(const std::filesystem::path& program, pid_t pid, int output) {
    const std::string pidText = std::to_string(pid);
    const std::string programText = program.string();
    char* const argv[] = {const_cast<char*>(programText.c_str()), const_cast<char*>("-p"),
                          const_cast<char*>(pidText.c_str()), nullptr};

    int gate[2];
    int failure[2];
    if (::pipe2(gate, O_CLOEXEC) != 0) return {false, 0, errno};
    UniqueFd gateRead(gate[0]), gateWrite(gate[1]);
    if (::pipe2(failure, O_CLOEXEC) != 0) return {false, 0, errno};
    UniqueFd failureRead(failure[0]), failureWrite(failure[1]);
    UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!null) return {false, 0, errno};

    const pid_t child = ::fork();
    if (child < 0) return {false, 0, errno};
    if (child == 0) {
        // Its own copy of the writing end would keep the read below from ever seeing an end.
        ::close(gateWrite.get());
        char go = 0;
        ssize_t n;
        do {
            n = ::read(gateRead.get(), &go, 1);
        } while (n < 0 && errno == EINTR);
        if (n != 1) ::_exit(127);
        if (::dup2(null.get(), STDIN_FILENO) < 0 || ::dup2(output, STDOUT_FILENO) < 0 ||
            ::dup2(null.get(), STDERR_FILENO) < 0)
            ::_exit(127);
        // Whatever other threads opened without close-on-exec stays out of the printer.
        ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        ::execv(argv[0], argv);
        const int error = errno;
        [[maybe_unused]] const ssize_t reported = ::write(failureWrite.get(), &error, sizeof error);
        ::_exit(127);
    }
    gateRead.reset();
    failureWrite.reset();
    // Without Yama there is nothing to name, and the call fails harmlessly.
    ::prctl(PR_SET_PTRACER, static_cast<unsigned long>(child), 0, 0, 0);
    const char go = 1;
    while (::write(gateWrite.get(), &go, 1) < 0 && errno == EINTR) {
    }
    gateWrite.reset();

    int launchErrno = 0;
    ssize_t n;
    do {
        n = ::read(failureRead.get(), &launchErrno, sizeof launchErrno);
    } while (n < 0 && errno == EINTR);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // A finished tracer's process id may be given to another process.
    ::prctl(PR_SET_PTRACER, 0, 0, 0, 0);
    if (n == static_cast<ssize_t>(sizeof launchErrno)) return {false, 0, launchErrno};
    return {true, exitStatusOf(status), 0};
}

std::mutex& samplingMutex() {
    static std::mutex mutex;
    return mutex;
}

} // namespace

StackSample sampleStacks(pid_t pid, const std::filesystem::path& report, const StackSamplerOptions& options) {
    // The tracer named is one per process: two samplings at once would undo each other's.
    std::lock_guard lock(samplingMutex());
    StackSample sample;
    UniqueFd file(::open(report.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!file || ::fchmod(file.get(), 0600) != 0) {
        sample.outcome = StackSample::Outcome::noReport;
        sample.error = std::strerror(errno);
        return sample;
    }
    for (int i = 0; i < options.snapshots; ++i) {
        if (i > 0) std::this_thread::sleep_for(options.interval);
        writeAll(file.get(), "Snapshot " + std::to_string(i + 1) + " of " +
                                 std::to_string(options.snapshots) + " of process " + std::to_string(pid) +
                                 " at " + utcNow() + "\n");
        const Run run = runOnce(options.program, pid, file.get());
        if (!run.launched) {
            sample.outcome = StackSample::Outcome::notLaunched;
            sample.error = std::system_category().message(run.launchErrno);
            if (i == 0) {
                std::error_code ignored;
                std::filesystem::remove(report, ignored);
            }
            return sample;
        }
        writeAll(file.get(), "\n");
        if (run.status != 0 && sample.outcome == StackSample::Outcome::written) {
            sample.outcome = StackSample::Outcome::failed;
            sample.exitStatus = run.status;
        }
    }
    return sample;
}

} // namespace morvane
