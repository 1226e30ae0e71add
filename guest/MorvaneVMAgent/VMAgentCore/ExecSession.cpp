#include "ExecSession.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>

#include <boost/json.hpp>

#include "AgentWire.h"

extern char** environ;

namespace morvane::vmagent {

namespace {

namespace Exec = AgentWire::Exec;

constexpr int execPollTimeoutMillis = 200;
// The most an unprivileged process may ask for by default (/proc/sys/fs/pipe-max-size).
constexpr int execPipeBytes = 1024 * 1024;

// A descriptor that becomes readable when the command ends, or -1 on a kernel without pidfds
// (before 5.3), where the end is only seen at the next pass of the poll.
int openExitDescriptor(pid_t pid) {
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    return fd < 0 ? -1 : static_cast<int>(fd);
}

std::int64_t monotonicMillis() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

int exitCodeOf(int status) {
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return -1;
}

void closeDescriptor(int& fd) {
    if (fd < 0) return;
    ::close(fd);
    fd = -1;
}

bool isExecutableFile(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The account entry of the agent's user, read with the thread-safe call: connections run
// concurrently.
template <typename Read> std::string readPasswdField(Read read) {
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return {};
    const char* field = read(entry);
    return field ? field : "";
}

// The running part of one session: the started command, its pipes and the host's frames.
class ExecPump {
public:
    ExecPump(int socket, LineSplitBuffer& lines, pid_t pid, int stdinFD, int stdoutFD, int stderrFD,
             int graceMillis, std::function<void(const std::string&)> send)
        : socket_(socket), lines_(lines), pid_(pid), stdin_(stdinFD), stdout_(stdoutFD), stderr_(stderrFD),
          graceMillis_(std::max(graceMillis, 0)), send_(std::move(send)),
          exitWatch_(openExitDescriptor(pid)) {}
    ~ExecPump() { closeDescriptor(exitWatch_); }
    ExecPump(const ExecPump&) = delete;
    ExecPump& operator=(const ExecPump&) = delete;

    void run() {
        handleBufferedFrames();
        for (;;) {
            if (!exited_) collect(WNOHANG);
            if (exited_ && stdout_ < 0 && stderr_ < 0) return finish(false);
            if (exited_ && monotonicMillis() - exitMillis_ > graceMillis_) return finish(false);

            pollfd watched[5];
            nfds_t count = 0;
            // While a stdin frame is still being written the socket is not read, so that the host
            // is held back rather than its input dropped; its hang-up is still seen.
            watched[count++] = {socket_, static_cast<short>(stdinPending() ? POLLRDHUP : POLLIN), 0};
            const nfds_t outIndex = stdout_ >= 0 ? count++ : 0;
            if (outIndex) watched[outIndex] = {stdout_, POLLIN, 0};
            const nfds_t errIndex = stderr_ >= 0 ? count++ : 0;
            if (errIndex) watched[errIndex] = {stderr_, POLLIN, 0};
            const nfds_t inIndex = stdinPending() ? count++ : 0;
            if (inIndex) watched[inIndex] = {stdin_, POLLOUT, 0};
            // Without it a command whose pipes closed a moment before it could be collected
            // would wait out a whole poll time-out before its exit frame.
            const nfds_t exitIndex = !exited_ && exitWatch_ >= 0 ? count++ : 0;
            if (exitIndex) watched[exitIndex] = {exitWatch_, POLLIN, 0};

            if (::poll(watched, count, pollTimeoutMillis()) < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                stopCommand();
                return finish(true);
            }
            if (watched[0].revents && !readHost()) return hostGone();
            if (outIndex && watched[outIndex].revents) forwardOutput(stdout_, Exec::stdout);
            if (errIndex && watched[errIndex].revents) forwardOutput(stderr_, Exec::stderr);
            if (inIndex && watched[inIndex].revents) {
                flushStdin();
                handleBufferedFrames();
            }
        }
    }

private:
    bool stdinPending() const { return pendingOffset_ < pending_.size(); }

    // Once the command has ended, the pass after the grace period is the last one.
    int pollTimeoutMillis() const {
        if (!exited_) return execPollTimeoutMillis;
        const std::int64_t left = graceMillis_ - (monotonicMillis() - exitMillis_) + 1;
        return static_cast<int>(std::clamp<std::int64_t>(left, 0, execPollTimeoutMillis));
    }

    // False when the host is gone.
    bool readHost() {
        if (stdinPending()) return false; // only a hang-up or an error is watched for meanwhile
        const ssize_t count = ::recv(socket_, buffer_.data(), buffer_.size(), 0);
        if (count == 0) return false;
        if (count < 0) return errno == EINTR || errno == EAGAIN;
        lines_.append(std::string_view(buffer_.data(), static_cast<std::size_t>(count)));
        handleBufferedFrames();
        return true;
    }

    // Host frames in arrival order; one whose input is not yet written holds back the rest.
    void handleBufferedFrames() {
        while (!stdinPending()) {
            auto line = lines_.nextLine();
            if (!line) return;
            if (line->empty()) continue;
            if (auto frame = Exec::parseHostFrame(*line)) std::visit([this](auto& f) { apply(f); }, *frame);
        }
    }

    void apply(Exec::StdinData& data) {
        if (stdin_ < 0) return;
        pending_ = std::move(data.bytes);
        pendingOffset_ = 0;
        flushStdin();
    }
    void apply(const Exec::StdinEOF&) { closeDescriptor(stdin_); }
    void apply(const Exec::Signal& signal) { signalGroup(signal.number); }

    void flushStdin() {
        while (stdinPending()) {
            const ssize_t count =
                ::write(stdin_, pending_.data() + pendingOffset_, pending_.size() - pendingOffset_);
            if (count > 0) {
                pendingOffset_ += static_cast<std::size_t>(count);
                continue;
            }
            if (count < 0 && errno == EINTR) continue;
            if (count < 0 && errno == EAGAIN) return;
            // Nobody reads the input any more (EPIPE): what is left has no reader to lose it.
            closeDescriptor(stdin_);
            break;
        }
        pending_.clear();
        pendingOffset_ = 0;
    }

    void forwardOutput(int& fd, std::string_view tag) {
        const ssize_t count = ::read(fd, buffer_.data(), buffer_.size());
        if (count > 0) return send_(Exec::outputFrame(tag, std::string_view(buffer_.data(), count)));
        if (count < 0 && (errno == EINTR || errno == EAGAIN)) return;
        closeDescriptor(fd);
    }

    void collect(int options) {
        int status = 0;
        const pid_t reported = ::waitpid(pid_, &status, options);
        if (reported == pid_) return noteExit(exitCodeOf(status));
        // The command cannot be collected at all: waiting on would never end.
        if (reported < 0 && errno == ECHILD) noteExit(-1);
    }

    void noteExit(int code) {
        exited_ = true;
        exitCode_ = code;
        exitMillis_ = monotonicMillis();
    }

    // The whole group; the leader alone when it left the group, but never a collected leader,
    // whose identifier may belong to another process by now.
    void signalGroup(int signal) {
        if (::kill(-pid_, signal) != 0 && !exited_) ::kill(pid_, signal);
    }
    void stopCommand() { signalGroup(SIGKILL); }

    void closeAll() {
        closeDescriptor(stdin_);
        closeDescriptor(stdout_);
        closeDescriptor(stderr_);
    }

    void hostGone() {
        stopCommand();
        closeAll();
        while (!exited_) {
            int status = 0;
            const pid_t reported = ::waitpid(pid_, &status, 0);
            if (reported == pid_ || (reported < 0 && errno != EINTR)) exited_ = true;
        }
    }

    void finish(bool afterPollFailure) {
        closeAll();
        if (afterPollFailure && !exited_) {
            collect(WNOHANG);
            if (!exited_) exitCode_ = -1;
        }
        send_(Exec::exitFrame(exitCode_));
    }

    int socket_;
    LineSplitBuffer& lines_;
    pid_t pid_;
    int stdin_;
    int stdout_;
    int stderr_;
    std::int64_t graceMillis_;
    std::function<void(const std::string&)> send_;
    std::vector<char> buffer_ = std::vector<char>(AgentWire::readChunkBytes);
    std::string pending_;
    std::size_t pendingOffset_ = 0;
    bool exited_ = false;
    int exitCode_ = -1;
    std::int64_t exitMillis_ = 0;
    int exitWatch_;
};

} // namespace

const std::string& ExecSession::tolmMissingMessage() {
    static const std::string message =
        "tolm is not installed in this guest (" + std::string(defaultTolmPath) +
        ") — tolm is the required agent shell in every virtualized environment (docs/TOLM.md §7.5), so the "
        "exec "
        "surface refuses to run without it. Rebuild the macOS VM base image so provisioning installs it.";
    return message;
}

ExecSession::ExecSession(int fd, LineSplitBuffer buffered, std::string tolmPath, int pipeGraceMillis)
    : fd_(fd), lines_(std::move(buffered)), tolmPath_(std::move(tolmPath)), graceMillis_(pipeGraceMillis) {}

std::optional<ExecSession::ShellInvocation>
ExecSession::shellInvocation(const std::string& command, const std::string& tolmPath,
                             const Environment& environment, const std::string& home,
                             const std::string& fallbackShell,
                             const std::function<bool(const std::string&)>& isExecutable) {
    if (const auto disable = environment.find("MORVANE_TOLM_DISABLE");
        disable != environment.end() && disable->second == "1")
        return ShellInvocation{fallbackShell, {"-c", command}, environment};
    if (!isExecutable(tolmPath)) return std::nullopt;
    Environment shellEnvironment = environment;
    shellEnvironment[std::string(AgentWire::ShellEvents::spoolEnvKey)] =
        AgentWire::ShellEvents::defaultDir(home);
    shellEnvironment.try_emplace(std::string(AgentWire::ShellEvents::captureEnvKey),
                                 AgentWire::ShellEvents::defaultCapture);
    return ShellInvocation{tolmPath, {"-lc", command}, std::move(shellEnvironment)};
}

std::optional<pid_t> ExecSession::spawnGroupLeader(const std::string& path,
                                                   const std::vector<std::string>& args,
                                                   const Environment& environment, int stdinFD, int stdoutFD,
                                                   int stderrFD) {
    std::vector<std::string> argStrings{path};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<std::string> envStrings;
    for (const auto& [name, value] : environment)
        envStrings.push_back(name + "=" + value);
    std::vector<char*> argv, envp;
    for (std::string& arg : argStrings)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    for (std::string& entry : envStrings)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    posix_spawnattr_t attributes;
    posix_spawn_file_actions_t actions;
    ::posix_spawnattr_init(&attributes);
    ::posix_spawn_file_actions_init(&actions);
    // The agent ignores SIGPIPE for itself; the command gets the default back, or `yes | head`
    // would run on after its reader ended.
    sigset_t defaults, mask;
    ::sigemptyset(&defaults);
    ::sigaddset(&defaults, SIGPIPE);
    ::sigemptyset(&mask);
    ::posix_spawnattr_setflags(&attributes,
                               POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    ::posix_spawnattr_setpgroup(&attributes, 0);
    ::posix_spawnattr_setsigdefault(&attributes, &defaults);
    ::posix_spawnattr_setsigmask(&attributes, &mask);
    ::posix_spawn_file_actions_adddup2(&actions, stdinFD, STDIN_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, stdoutFD, STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, stderrFD, STDERR_FILENO);
    // Other connections' sockets and pipes stay out of the command even when opened by another
    // thread without close-on-exec.
    ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

    pid_t pid = -1;
    const int result = ::posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    if (result != 0) {
        errno = result;
        return std::nullopt;
    }
    return pid;
}

ExecSession::Environment ExecSession::processEnvironment() {
    Environment environment;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view text(*entry);
        const std::size_t equals = text.find('=');
        if (equals == std::string_view::npos || equals == 0) continue;
        environment.try_emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
    }
    return environment;
}

std::string ExecSession::agentHome() {
    if (const char* home = ::getenv("HOME"); home && *home) return home;
    return readPasswdField([](const passwd& entry) { return entry.pw_dir; });
}

std::string ExecSession::fallbackShell() {
    std::string shell = readPasswdField([](const passwd& entry) { return entry.pw_shell; });
    if (!shell.empty() && shell.front() == '/' && isExecutableFile(shell)) return shell;
    return "/bin/sh";
}

void ExecSession::run(const boost::json::object& request) {
    const boost::json::value* command = request.if_contains(AgentWire::Exec::commandKey);
    if (!command || !command->is_string()) return sendFrame(Exec::errorFrame(Exec::commandRequiredMessage));

    const auto invocation =
        shellInvocation(std::string(command->get_string()), tolmPath_, processEnvironment(), agentHome(),
                        fallbackShell(), isExecutableFile);
    if (!invocation) return sendFrame(Exec::errorFrame(tolmMissingMessage()));

    int pipes[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
    for (auto& pipe : pipes) {
        if (::pipe2(pipe, O_CLOEXEC) == 0) continue;
        const int error = errno;
        for (auto& opened : pipes) {
            closeDescriptor(opened[0]);
            closeDescriptor(opened[1]);
        }
        return sendFrame(
            Exec::errorFrame("could not allocate stdio pipes (errno " + std::to_string(error) + ")"));
    }
    auto& [stdinRead, stdinWrite] = pipes[0];
    auto& [stdoutRead, stdoutWrite] = pipes[1];
    auto& [stderrRead, stderrWrite] = pipes[2];

    const auto pid = spawnGroupLeader(invocation->path, invocation->args, invocation->environment, stdinRead,
                                      stdoutWrite, stderrWrite);
    const int spawnError = errno;
    closeDescriptor(stdinRead);
    closeDescriptor(stdoutWrite);
    closeDescriptor(stderrWrite);
    if (!pid) {
        closeDescriptor(stdinWrite);
        closeDescriptor(stdoutRead);
        closeDescriptor(stderrRead);
        return sendFrame(Exec::errorFrame("could not launch the command (posix_spawn errno " +
                                          std::to_string(spawnError) + ")"));
    }
    ::fcntl(stdinWrite, F_SETFL, ::fcntl(stdinWrite, F_GETFL) | O_NONBLOCK);
    // Room for the command to write on while its last output goes to the host: with the default
    // 64 KiB it would stop at every read of the pump. Reads stay 64 KiB, one frame each; a
    // kernel that refuses the size keeps the default.
    ::fcntl(stdoutRead, F_SETPIPE_SZ, execPipeBytes);
    ::fcntl(stderrRead, F_SETPIPE_SZ, execPipeBytes);

    ExecPump pump(fd_, lines_, *pid, stdinWrite, stdoutRead, stderrRead, graceMillis_,
                  [this](const std::string& frame) { sendFrame(frame); });
    pump.run();
}

void ExecSession::sendFrame(const std::string& line) const {
    std::size_t sent = 0;
    while (sent < line.size()) {
        const ssize_t count = ::send(fd_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (count > 0) {
            sent += static_cast<std::size_t>(count);
            continue;
        }
        if (count < 0 && errno == EINTR) continue;
        return; // best effort: a vanished host is noticed by the next read
    }
}

} // namespace morvane::vmagent
