/*
 * Forks the application with a given environment, sends its output to a file and tracks its end.
 * The constructor prepares all it can before the fork, and running() is the one place that
 * collects the exit status, which waitForExit reaches by polling. Once collected, `reaped_` keeps
 * later calls from touching a process ID that the system may have given away.
 */
#include "QtSupport/AppProcess.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "QtSupport/BuildFolders.h"

namespace morvane::testing {

AppProcess::AppProcess(const std::map<std::string, std::string>& environment,
                       std::filesystem::path outputFile, std::optional<AppPlacement> placement)
    : outputFile_(std::move(outputFile)) {
    std::vector<std::string> entries;
    for (const auto& [name, value] : environment)
        entries.push_back(name + "=" + value);
    // The install heartbeat, the providers' status feeds and the usage poll stay on loopback: a
    // port nothing listens on, unless the test names a stand-in of its own.
    const std::pair<const char*, const char*> loopbackEndpoints[] = {
        {"MORVANE_HEARTBEAT_ENDPOINT", "http://127.0.0.1:9/v1/heartbeat"},
        {"MORVANE_STATUS_CLAUDE_URL", "http://127.0.0.1:9"},
        {"MORVANE_STATUS_OPENAI_URL", "http://127.0.0.1:9"},
        {"MORVANE_STATUS_XAI_URL", "http://127.0.0.1:9"},
        {"MORVANE_USAGE_URL", "http://127.0.0.1:9/api/oauth/usage"},
    };
    // A value from the test wins, and the name is not passed twice.
    for (const auto& [name, value] : loopbackEndpoints)
        if (!environment.contains(name)) entries.push_back(std::string(name) + "=" + value);
    // These point into the strings of `entries`, which may not grow or change from here until the
    // execve.
    std::vector<char*> envp;
    for (std::string& entry : entries)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    // Opened before the fork so that a failure can be thrown to the caller. The child's copies on
    // 1 and 2 lack the close-on-exec flag and so outlive the execve.
    const int out = ::open(outputFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) throw std::runtime_error("cannot write " + outputFile_.string());
    std::string program = appProgram().string();
    char* argv[] = {program.data(), nullptr};
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
        const int in = ::open("/dev/null", O_RDONLY);
        ::dup2(in, 0);
        // Its own process group, so that a test's signal reaches only it.
        ::setpgid(0, 0);
        // A test killed outright takes its server and application with it.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Status 126 tells a failed placement from 127, a program that could not be executed.
        // `_exit` keeps the child from running the test's own exit handlers.
        if (placement) {
            if (::setns(placement->networkNamespace, CLONE_NEWNET) != 0) ::_exit(126);
            const std::string& host = placement->hostName;
            if (!host.empty() &&
                (::unshare(CLONE_NEWUTS) != 0 || ::sethostname(host.data(), host.size()) != 0))
                ::_exit(126);
        }
        ::execve(argv[0], argv, envp.data());
        ::_exit(127);
    }
    ::close(out);
    if (pid_ < 0) throw std::runtime_error("cannot start the program");
}

AppProcess::~AppProcess() {
    // The wait after the kill leaves no zombie.
    if (!reaped_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

std::optional<int> AppProcess::waitForExit(std::chrono::milliseconds bound) {
    const bool ended = holdsWithin([this] { return !running(); }, bound);
    // After a signal `status_` is still -1, so no value is returned in its place.
    if (!ended || signalled_) return std::nullopt;
    return status_;
}

bool AppProcess::running() {
    if (reaped_) return false;
    int status = 0;
    // Does not block: 0 means that the program still runs. An exit with 3 sets `status_` to 3; an
    // end by SIGKILL sets `signal_` to 9.
    const pid_t got = ::waitpid(pid_, &status, WNOHANG);
    if (got != pid_) return true;
    reaped_ = true;
    if (WIFEXITED(status)) status_ = WEXITSTATUS(status);
    signalled_ = WIFSIGNALED(status);
    if (signalled_) signal_ = WTERMSIG(status);
    return false;
}

void AppProcess::signal(int number) const {
    // An ended but uncollected child still holds its ID, so this cannot reach another process.
    if (!reaped_) ::kill(pid_, number);
}

// May be called while the program runs, and gives what it has written so far.
std::string AppProcess::output() const {
    std::ifstream in(outputFile_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool holdsWithin(const std::function<bool()>& done, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        // One last look, so that a condition which came true during the final sleep still counts.
        if (std::chrono::steady_clock::now() > deadline) return done();
        // Another process's progress cannot be drained from here: look again shortly.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

} // namespace morvane::testing
