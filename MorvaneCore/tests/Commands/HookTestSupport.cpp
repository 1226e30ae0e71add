/*
 * Starts real programs for the tests and gives them loopback endpoints to talk to. runProgram
 * spawns a child with three pipes, collects both outputs in a poll loop until they close or the
 * deadline passes, then reaps the child. ReportServer handles requests on the server's own thread
 * and hands them to the test's thread through ReportServerState, whose mutex guards the list and
 * whose condition variable wakes a waiting test. SilentPort only listens, so a client can connect
 * but gets no answer.
 */
#include "HookTestSupport.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "../Backends/ClaudeCode/LoopbackHTTPServer.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace morvane::testing {

namespace {

using DeadlineClock = std::chrono::steady_clock;

// Inherited variables that are overridden are dropped first and the overrides added afterwards.
// Each override thus appears once, and no lookup in the child can find the inherited value
// instead.
std::vector<std::string> programEnvironment(const std::map<std::string, std::string>& overrides) {
    std::vector<std::string> env;
    for (char** entry = environ; *entry; ++entry) {
        const std::string_view text(*entry);
        const std::string name(text.substr(0, text.find('=')));
        if (name.starts_with("MORVANE_") || name == "BASH_ENV" || overrides.contains(name)) continue;
        env.emplace_back(text);
    }
    for (const auto& [name, value] : overrides)
        env.push_back(name + "=" + value);
    return env;
}

// The result points into the given strings, so it is valid only while they live and are not
// modified. The null pointer at the end is how posix_spawn finds the end of argv and of the
// environment.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (std::string& s : strings)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Close-on-exec keeps the pipe ends themselves out of the child. The copies that dup2 makes at 0,
// 1 and 2 do not carry the flag and stay open. Without it the child would hold the write end of
// its own standard input and never see it end.
void pipeOrThrow(int fds[2]) {
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
}

} // namespace

ProgramResult runProgram(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& environment,
                         const std::filesystem::path& cwd, std::chrono::milliseconds deadline,
                         const std::string& standardInput) {
    int in[2], out[2], err[2];
    pipeOrThrow(in);
    pipeOrThrow(out);
    pipeOrThrow(err);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    ::posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    if (!cwd.empty()) ::posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    posix_spawnattr_t attributes;
    ::posix_spawnattr_init(&attributes);
    // A group of its own, so that the deadline ends whatever the program started too.
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    ::posix_spawnattr_setpgroup(&attributes, 0);
    std::vector<std::string> args = argv;
    std::vector<std::string> env = programEnvironment(environment);
    pid_t pid = -1;
    // posix_spawnp returns the error number instead of setting errno, which is why the message
    // below uses the returned value. The temporary pointer arrays live until the end of this
    // statement, long enough for the call.
    const int spawned = ::posix_spawnp(&pid, args.front().c_str(), &actions, &attributes,
                                       pointers(args).data(), pointers(env).data());
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // The child's ends are closed in this process by now, on success and failure alike. If a write
    // end stayed open here, the loop below would never reach end of file.
    if (spawned != 0) {
        ::close(in[1]);
        ::close(out[0]);
        ::close(err[0]);
        throw std::runtime_error("cannot start " + args.front() + ": " + std::strerror(spawned));
    }
    if (!standardInput.empty()) {
        // Small inputs only: the pipe's buffer holds them without a reader.
        const ssize_t written = ::write(in[1], standardInput.data(), standardInput.size());
        (void)written;
    }
    ::close(in[1]);

    ProgramResult result;
    const auto end = DeadlineClock::now() + deadline;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.standardOutput, &result.standardError};
    int open = 2;
    // Runs until both outputs reach end of file, not until the program exits. A process it started
    // that still holds an output open therefore keeps the loop going, up to the deadline.
    while (open > 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - DeadlineClock::now()).count();
        if (left <= 0) {
            result.timedOut = true;
            break;
        }
        // An interrupted poll is no failure: the loop goes round again and computes the remaining
        // time anew.
        if (::poll(fds, 2, int(left)) < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            // poll skips negative descriptors, so -1 marks an output as finished. A hang-up is
            // read as well, because data may still be in the pipe and only a read of 0 shows its
            // end.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, std::size_t(n));
            } else {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    // A negative id addresses the whole process group, whose id equals the child's pid because the
    // group was requested as 0. The kill must come before waitpid, which would otherwise wait for
    // a program that is still running.
    if (result.timedOut) ::kill(-pid, SIGKILL);
    for (pollfd& fd : fds)
        if (fd.fd >= 0) ::close(fd.fd);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!result.timedOut && WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
    return result;
}

// Members are destroyed in reverse order, so the server would go last, after the list and mutex
// its handler uses. Stopping it explicitly beforehand is therefore necessary.
struct ReportServerState {
    LoopbackHTTPServer server{1 << 24};
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<ReceivedReport> reports;
};

namespace {

boost::asio::awaitable<bool> answerReport(ReportServerState* state, LoopbackHTTPServer::Request& request,
                                          LoopbackHTTPServer::Socket& socket) {
    namespace http = boost::beast::http;
    ReceivedReport report;
    recordRequest(request, report);
    {
        // The lock ends with this block, before the coroutine can suspend. The report is stored
        // before the reply is written, so a client that has its answer can rely on the report
        // being in the list.
        std::lock_guard lock(state->mutex);
        state->reports.push_back(std::move(report));
    }
    state->changed.notify_all();
    auto replying = writeBodyReply(socket, request.version(), false, 200, "{}");
    co_await std::move(replying);
    co_return false;
}

} // namespace

ReportServer::ReportServer() : state_(std::make_unique<ReportServerState>()) {
    // The server's thread ends in the destructor, before the state goes.
    ReportServerState* state = state_.get();
    // The lambda is no coroutine itself; it passes the pointer on as an argument, which the
    // coroutine keeps in its own frame.
    state_->server.start([state](LoopbackHTTPServer::Request& request, LoopbackHTTPServer::Socket& socket) {
        return answerReport(state, request, socket);
    });
}

ReportServer::~ReportServer() {
    state_->server.stop();
}

std::uint16_t ReportServer::port() const {
    return state_->server.port();
}

std::string ReportServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port()) + path;
}

// The condition is checked under the lock before waiting, so reports that came earlier count and
// may end the wait at once. At the deadline the list can be shorter than count, and callers have
// to check its size.
std::vector<ReceivedReport> ReportServer::waitFor(std::size_t count, std::chrono::milliseconds deadline) {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait_for(lock, deadline, [&] { return state_->reports.size() >= count; });
    return state_->reports;
}

std::vector<ReceivedReport> ReportServer::received() {
    std::lock_guard lock(state_->mutex);
    return state_->reports;
}

SilentPort::SilentPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    // The zeroed port asks the kernel for a free one, which getsockname then reports in network
    // byte order.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("cannot listen on loopback");
    port_ = ntohs(address.sin_port);
}

SilentPort::~SilentPort() {
    if (fd_ >= 0) ::close(fd_);
}

} // namespace morvane::testing
