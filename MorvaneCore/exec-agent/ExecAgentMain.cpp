// The exec agent: a container's first process. It starts the container's init command as its
// child, reaps every orphan that comes to it, passes SIGTERM and SIGINT on to the init child and
// ends with that child's status. Meanwhile it starts processes on request over its Unix socket
// (ExecAgentProtocol.h), which costs a fork instead of a whole `runc exec`.
//
//   morvane-exec-agent --socket <path> [--listen-fd <fd>] -- <init argv...>
//
// A starter that cannot reach a socket the container's root binds (a user who is not root)
// binds it itself outside the container and hands it over as a descriptor.
//
// Static and single-threaded: one poll loop, plain system calls.

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ExecAgentProtocol.h"

namespace ea = morvane::execagent;

namespace {

constexpr const char* defaultPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

sigset_t originalMask;

void logLine(const std::string& text) {
    const std::string line = "morvane-exec-agent: " + text + "\n";
    [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
}

// What the child tells the agent through its close-on-exec pipe when it cannot run the program.
struct ChildFailure {
    int stage;
    int error;
};
enum Stage { stageIdentity = 1, stageDirectory = 2, stageExec = 3 };

struct Request {
    std::uint32_t flags = 0;
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::string workdir;
    std::vector<std::string> argv;
    std::vector<std::string> env;
};

class Reader {
public:
    Reader(const char* data, std::size_t size) : p_(data), end_(data + size) {}
    bool u32(std::uint32_t& out) {
        if (end_ - p_ < 4) return false;
        std::memcpy(&out, p_, 4);
        p_ += 4;
        return true;
    }
    bool text(std::string& out) {
        std::uint32_t n = 0;
        if (!u32(n) || static_cast<std::size_t>(end_ - p_) < n) return false;
        out.assign(p_, n);
        p_ += n;
        return out.find('\0') == std::string::npos;
    }
    bool texts(std::vector<std::string>& out) {
        std::uint32_t n = 0;
        if (!u32(n) || n > static_cast<std::size_t>(end_ - p_) / 4) return false;
        out.resize(n);
        for (auto& s : out)
            if (!text(s)) return false;
        return true;
    }
    bool atEnd() const { return p_ == end_; }

private:
    const char* p_;
    const char* end_;
};

bool parseRequest(const std::string& body, Request& r) {
    Reader in(body.data(), body.size());
    return in.u32(r.flags) && in.u32(r.uid) && in.u32(r.gid) && in.text(r.workdir) && in.texts(r.argv) &&
           in.texts(r.env) && in.atEnd();
}

void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

bool sendAll(int fd, const std::string& bytes, int passFd = -1) {
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        const ssize_t n = ea::sendWithDescriptors(fd, bytes.data() + offset, bytes.size() - offset, &passFd,
                                                  passFd >= 0 && offset == 0 ? 1 : 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                // Frames are a few bytes; a host that lets its buffer fill has stopped reading.
                pollfd p{fd, POLLOUT, 0};
                if (::poll(&p, 1, 1000) > 0) continue;
            }
            return false;
        }
        offset += static_cast<std::size_t>(n);
    }
    return true;
}

void putI32(std::string& out, std::int32_t v) {
    out.append(reinterpret_cast<const char*>(&v), 4);
}

std::string errorFrame(const std::string& text) {
    std::string t = text.substr(0, ea::maxErrorBytes);
    std::string frame(1, ea::tagError);
    const auto n = static_cast<std::uint32_t>(t.size());
    frame.append(reinterpret_cast<const char*>(&n), 4);
    frame += t;
    return frame;
}

std::string describeFailure(const Request& r, const ChildFailure& f) {
    const char* why = std::strerror(f.error);
    switch (f.stage) {
    case stageIdentity:
        return "cannot switch to user " + std::to_string(r.uid) + ":" + std::to_string(r.gid) + ": " + why;
    case stageDirectory:
        return "cannot change to " + r.workdir + ": " + why;
    default:
        return r.argv[0] + ": " + why;
    }
}

const char* pathOf(const std::vector<std::string>& env) {
    for (const auto& e : env)
        if (e.compare(0, 5, "PATH=") == 0) return e.c_str() + 5;
    return defaultPath;
}

// execvp's search, over the PATH of the environment the process is given rather than ours.
int execSearching(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    std::vector<char*> args, envp;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const std::string& name = argv[0];
    if (name.find('/') != std::string::npos) {
        ::execve(name.c_str(), args.data(), envp.data());
        return errno;
    }
    int remembered = ENOENT;
    const std::string path = pathOf(env);
    std::size_t start = 0;
    for (;;) {
        const std::size_t colon = path.find(':', start);
        std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        if (dir.empty()) dir = ".";
        const std::string candidate = dir + "/" + name;
        ::execve(candidate.c_str(), args.data(), envp.data());
        const int error = errno;
        if (error == EACCES)
            remembered = EACCES;
        else if (error != ENOENT && error != ENOTDIR && error != ELOOP && error != ENAMETOOLONG)
            return error;
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    return remembered;
}

[[noreturn]] void fail(int pipeFd, Stage stage, int error) {
    const ChildFailure f{stage, error};
    [[maybe_unused]] ssize_t n = ::write(pipeFd, &f, sizeof f);
    _exit(127);
}

// In the forked child: its own session, the host's streams, the requested identity and folder,
// then the program.
[[noreturn]] void becomeProcess(const Request& r, const int streams[3], int goRead, int failWrite) {
    ::sigprocmask(SIG_SETMASK, &originalMask, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::setsid();
    for (int i = 0; i < 3; ++i)
        if (::dup2(streams[i], i) < 0) fail(failWrite, stageExec, errno);
    if (goRead >= 0) {
        char go = 0;
        ssize_t n;
        do {
            n = ::read(goRead, &go, 1);
        } while (n < 0 && errno == EINTR);
        // The host hung up instead of letting it run.
        if (n != 1) _exit(127);
    }
    const bool switchIdentity = ::geteuid() == 0 || r.uid != ::getuid() || r.gid != ::getgid();
    if (switchIdentity) {
        if (::setgroups(0, nullptr) != 0 && ::geteuid() == 0) fail(failWrite, stageIdentity, errno);
        if (::setgid(r.gid) != 0) fail(failWrite, stageIdentity, errno);
        if (::setuid(r.uid) != 0) fail(failWrite, stageIdentity, errno);
    }
    if (::chdir(r.workdir.empty() ? "/" : r.workdir.c_str()) != 0) fail(failWrite, stageDirectory, errno);
    fail(failWrite, stageExec, execSearching(r.argv, r.env));
}

struct Connection {
    enum class State { readingRequest, awaitingGo, awaitingExec, running };

    int fd = -1;
    State state = State::readingRequest;
    std::string input;
    std::vector<int> fds;
    Request request;
    pid_t pid = 0;
    int goWrite = -1;
    int failRead = -1;
    bool ended = false;
    int endStatus = 0;

    ~Connection() {
        closeFd(fd);
        for (int& f : fds)
            closeFd(f);
        closeFd(goWrite);
        closeFd(failRead);
    }
};

class Agent {
public:
    // With `inheritedListener` at 0 or above the agent accepts on that socket, which its
    // starter bound and made listen; the path then only names the folder of the start marker.
    int run(const std::string& socketPath, int inheritedListener, std::vector<std::string> init);

private:
    bool listenOn(const std::string& socketPath);
    bool adopt(int listener);
    void accept();
    void readFrom(Connection& c);
    void handleRequest(Connection& c);
    void readFailure(Connection& c);
    void handleCommands(Connection& c);
    void release(int fd);
    void reap();
    void reportEnd(Connection& c);
    void signalProcess(const Connection& c, std::uint8_t targets, int signal);

    int listenFd_ = -1;
    int signalFd_ = -1;
    pid_t initPid_ = 0;
    bool initEnded_ = false;
    int initStatus_ = 0;
    std::map<int, std::unique_ptr<Connection>> connections_;
    // The processes of connections still open, which stay unreaped once they end.
    std::map<pid_t, Connection*> held_;
};

bool Agent::listenOn(const std::string& socketPath) {
    sockaddr_un address{};
    if (socketPath.size() >= sizeof(address.sun_path)) {
        logLine("socket path too long: " + socketPath);
        return false;
    }
    const auto slash = socketPath.rfind('/');
    if (slash != std::string::npos && slash > 0) ::mkdir(socketPath.substr(0, slash).c_str(), 0700);
    ::unlink(socketPath.c_str());
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listenFd_ < 0) return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    // Created private: nobody but the socket's owner may ask for a process, not even briefly.
    const mode_t previous = ::umask(0177);
    const int bound = ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::umask(previous);
    if (bound != 0 || ::chmod(socketPath.c_str(), 0600) != 0 || ::listen(listenFd_, 64) != 0) {
        logLine("cannot listen on " + socketPath + ": " + std::strerror(errno));
        return false;
    }
    return true;
}

bool Agent::adopt(int listener) {
    int type = 0;
    socklen_t length = sizeof type;
    if (::getsockopt(listener, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM ||
        ::fcntl(listener, F_SETFD, FD_CLOEXEC) != 0 ||
        ::fcntl(listener, F_SETFL, ::fcntl(listener, F_GETFL) | O_NONBLOCK) != 0) {
        logLine("descriptor " + std::to_string(listener) + " is no listening stream socket");
        return false;
    }
    listenFd_ = listener;
    return true;
}

void Agent::accept() {
    for (;;) {
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return;
        auto c = std::make_unique<Connection>();
        c->fd = fd;
        connections_[fd] = std::move(c);
    }
}

void Agent::release(int fd) {
    auto it = connections_.find(fd);
    if (it == connections_.end()) return;
    Connection& c = *it->second;
    if (c.pid > 0) {
        held_.erase(c.pid);
        // A held process that never got its go is not left waiting for ever.
        if (c.state == Connection::State::awaitingGo) ::kill(c.pid, SIGKILL);
        if (c.ended) ::waitpid(c.pid, nullptr, WNOHANG);
    }
    connections_.erase(it);
}

void Agent::readFrom(Connection& c) {
    char buffer[16384];
    for (;;) {
        const ssize_t n = ea::receiveWithDescriptors<8>(c.fd, buffer, sizeof buffer, 0,
                                                        [&c](int f) { c.fds.push_back(f); });
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) break;
        if (n <= 0) {
            release(c.fd);
            return;
        }
        c.input.append(buffer, static_cast<std::size_t>(n));
        if (c.state == Connection::State::readingRequest && c.input.size() > ea::maxRequestBytes + 4) break;
    }
    if (c.state == Connection::State::readingRequest)
        handleRequest(c);
    else
        handleCommands(c);
}

void Agent::handleRequest(Connection& c) {
    if (c.input.size() < 4) return;
    std::uint32_t length = 0;
    std::memcpy(&length, c.input.data(), 4);
    const int fd = c.fd;
    if (length > ea::maxRequestBytes) {
        sendAll(fd, errorFrame("request too large"));
        release(fd);
        return;
    }
    if (c.input.size() < 4 + static_cast<std::size_t>(length)) return;
    const std::string body = c.input.substr(4, length);
    c.input.erase(0, 4 + static_cast<std::size_t>(length));
    Request& r = c.request;
    if (!parseRequest(body, r) || c.fds.size() != 3) {
        sendAll(fd, errorFrame(c.fds.size() != 3 ? "a request brings exactly three descriptors"
                                                 : "malformed request"));
        release(fd);
        return;
    }
    if (r.argv.empty() || r.argv[0].empty()) {
        sendAll(fd, errorFrame("no program to run"));
        release(fd);
        return;
    }
    const bool hold = (r.flags & ea::holdBeforeExec) != 0;
    int failPipe[2] = {-1, -1};
    int goPipe[2] = {-1, -1};
    if (::pipe2(failPipe, O_CLOEXEC) != 0 || (hold && ::pipe2(goPipe, O_CLOEXEC) != 0)) {
        sendAll(fd, errorFrame(std::string("cannot make a pipe: ") + std::strerror(errno)));
        closeFd(failPipe[0]);
        closeFd(failPipe[1]);
        release(fd);
        return;
    }
    const int streams[3] = {c.fds[0], c.fds[1], c.fds[2]};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(failPipe[0]);
        if (hold) ::close(goPipe[1]);
        becomeProcess(r, streams, hold ? goPipe[0] : -1, failPipe[1]);
    }
    ::close(failPipe[1]);
    if (hold) ::close(goPipe[0]);
    // The process has its own copies now.
    for (int& f : c.fds)
        closeFd(f);
    c.fds.clear();
    if (pid < 0) {
        closeFd(failPipe[0]);
        if (hold) ::close(goPipe[1]);
        sendAll(fd, errorFrame(std::string("cannot fork: ") + std::strerror(errno)));
        release(fd);
        return;
    }
    c.pid = pid;
    c.failRead = failPipe[0];
    c.goWrite = hold ? goPipe[1] : -1;
    held_[pid] = &c;
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u));
    std::string frame(1, ea::tagPid);
    putI32(frame, pid);
    const bool sent = sendAll(fd, frame, pidfd);
    closeFd(pidfd);
    if (!sent) {
        ::kill(pid, SIGKILL);
        release(fd);
        return;
    }
    c.state = hold ? Connection::State::awaitingGo : Connection::State::awaitingExec;
    if (hold && !c.input.empty()) handleCommands(c);
}

void Agent::handleCommands(Connection& c) {
    const int fd = c.fd;
    std::size_t used = 0;
    while (used < c.input.size()) {
        const char tag = c.input[used];
        if (tag == ea::tagGo && c.state == Connection::State::awaitingGo) {
            ++used;
            const char go = 1;
            [[maybe_unused]] ssize_t n = ::write(c.goWrite, &go, 1);
            closeFd(c.goWrite);
            c.state = Connection::State::awaitingExec;
        } else if (tag == ea::tagSignal) {
            if (c.input.size() - used < 6) break;
            const auto targets = static_cast<std::uint8_t>(c.input[used + 1]);
            std::int32_t signal = 0;
            std::memcpy(&signal, c.input.data() + used + 2, 4);
            used += 6;
            signalProcess(c, targets, signal);
        } else {
            // Nothing else is spoken here: the host is confused, and the process runs on unheld.
            logLine("unexpected message from the host; closing its connection");
            release(fd);
            return;
        }
    }
    c.input.erase(0, used);
}

void Agent::signalProcess(const Connection& c, std::uint8_t targets, int signal) {
    if (c.pid <= 0 || signal < 0 || signal > 64) return;
    // The process is held unreaped, so its pid and its group id are still its own.
    bool groupReached = false;
    if (targets & ea::signalGroup) groupReached = ::kill(-c.pid, signal) == 0;
    if ((targets & ea::signalProcess) && (!groupReached || ::getpgid(c.pid) != c.pid)) ::kill(c.pid, signal);
}

void Agent::readFailure(Connection& c) {
    ChildFailure failure{};
    ssize_t n;
    do {
        n = ::read(c.failRead, &failure, sizeof failure);
    } while (n < 0 && errno == EINTR);
    closeFd(c.failRead);
    const int fd = c.fd;
    if (n == static_cast<ssize_t>(sizeof failure)) {
        // Not a process of the host's any more: reaped as it ends, never reported as an exit.
        held_.erase(c.pid);
        if (c.ended) ::waitpid(c.pid, nullptr, WNOHANG);
        c.pid = 0;
        sendAll(fd, errorFrame(describeFailure(c.request, failure)));
        release(fd);
        return;
    }
    c.state = Connection::State::running;
    if (!sendAll(fd, std::string(1, ea::tagRunning))) {
        release(fd);
        return;
    }
    if (c.ended) reportEnd(c);
}

void Agent::reportEnd(Connection& c) {
    std::string frame(1, ea::tagExit);
    const int status = c.endStatus;
    putI32(frame, WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    putI32(frame, WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    sendAll(c.fd, frame);
}

std::vector<pid_t> childrenOf(pid_t self, bool& known) {
    std::vector<pid_t> out;
    const std::string path = "/proc/self/task/" + std::to_string(self) + "/children";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    known = fd >= 0;
    if (fd < 0) return out;
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    pid_t value = 0;
    bool inNumber = false;
    for (char ch : text) {
        if (ch >= '0' && ch <= '9') {
            value = value * 10 + (ch - '0');
            inNumber = true;
        } else if (inNumber) {
            out.push_back(value);
            value = 0;
            inNumber = false;
        }
    }
    if (inNumber) out.push_back(value);
    return out;
}

void Agent::reap() {
    // The processes of open connections: their end is reported, their reaping waits.
    for (auto& [pid, c] : held_) {
        if (c->ended) continue;
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
            info.si_pid != pid)
            continue;
        c->ended = true;
        c->endStatus = info.si_code == CLD_EXITED ? W_EXITCODE(info.si_status, 0) : info.si_status;
        if (c->state == Connection::State::running) reportEnd(*c);
    }
    auto reapOne = [this](pid_t pid) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) != pid) return;
        if (pid == initPid_) {
            initEnded_ = true;
            initStatus_ = status;
        }
    };
    bool known = false;
    const std::vector<pid_t> children = childrenOf(::getpid(), known);
    if (known) {
        for (pid_t pid : children)
            if (!held_.contains(pid)) reapOne(pid);
        return;
    }
    // Without the kernel's list of children everything that ended is reaped; a held process
    // reaped here has been reported already.
    for (;;) {
        int status = 0;
        const pid_t pid = ::waitpid(-1, &status, WNOHANG);
        if (pid <= 0) break;
        if (pid == initPid_) {
            initEnded_ = true;
            initStatus_ = status;
        }
    }
}

// The engine reports a container started only once its init command runs: it waits for this
// marker beside the socket (or for the container's end), since runc calls the container
// started before the command is even looked for.
void announceInitStarted(const std::string& socketPath, int execRead) {
    int error = 0;
    ssize_t got = 0;
    do {
        got = ::read(execRead, &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    if (got != 0) return;
    const std::string folder = socketPath.substr(0, socketPath.rfind('/') + 1);
    const int fd = ::open((folder + "init.started").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        logLine(std::string("cannot mark the init command started: ") + std::strerror(errno));
        return;
    }
    ::close(fd);
}

int Agent::run(const std::string& socketPath, int inheritedListener, std::vector<std::string> init) {
    // Orphans of what it starts come to it even when it is not the container's first process.
    if (::getpid() != 1) ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    sigset_t handled;
    sigemptyset(&handled);
    for (int s : {SIGCHLD, SIGTERM, SIGINT})
        sigaddset(&handled, s);
    ::sigprocmask(SIG_BLOCK, &handled, &originalMask);
    ::signal(SIGPIPE, SIG_IGN);
    signalFd_ = ::signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK);
    const bool inherited = inheritedListener >= 0;
    if (signalFd_ < 0 || !(inherited ? adopt(inheritedListener) : listenOn(socketPath))) return 127;

    // The exec closes the child's end of this pipe; an error number on it means the init
    // command never ran.
    int execPipe[2];
    if (::pipe2(execPipe, O_CLOEXEC) != 0) {
        logLine(std::string("cannot start the init command: ") + std::strerror(errno));
        return 127;
    }
    initPid_ = ::fork();
    if (initPid_ < 0) {
        logLine(std::string("cannot start the init command: ") + std::strerror(errno));
        return 127;
    }
    if (initPid_ == 0) {
        ::close(execPipe[0]);
        ::sigprocmask(SIG_SETMASK, &originalMask, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e)
            env.emplace_back(*e);
        const int error = execSearching(init, env);
        logLine("cannot run " + init[0] + ": " + std::strerror(error));
        [[maybe_unused]] const auto sent = ::write(execPipe[1], &error, sizeof error);
        _exit(127);
    }
    ::close(execPipe[1]);
    announceInitStarted(socketPath, execPipe[0]);
    ::close(execPipe[0]);

    std::vector<pollfd> polled;
    std::vector<int> owners; // the connection of each entry past the first two, by fd
    while (!initEnded_) {
        polled.clear();
        owners.clear();
        polled.push_back({signalFd_, POLLIN, 0});
        polled.push_back({listenFd_, POLLIN, 0});
        for (auto& [fd, c] : connections_) {
            const bool execPending = c->state == Connection::State::awaitingExec;
            polled.push_back({execPending ? c->failRead : fd, POLLIN, 0});
            owners.push_back(fd);
        }
        if (::poll(polled.data(), polled.size(), -1) < 0) {
            if (errno == EINTR) continue;
            logLine(std::string("poll: ") + std::strerror(errno));
            return 127;
        }
        if (polled[0].revents) {
            signalfd_siginfo info;
            bool sawChild = false;
            while (::read(signalFd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                if (info.ssi_signo == SIGCHLD)
                    sawChild = true;
                else
                    ::kill(initPid_, static_cast<int>(info.ssi_signo));
            }
            if (sawChild) reap();
        }
        for (std::size_t i = 2; i < polled.size(); ++i) {
            if (!polled[i].revents) continue;
            auto it = connections_.find(owners[i - 2]);
            // Released by an earlier entry of this round.
            if (it == connections_.end()) continue;
            Connection& c = *it->second;
            if (c.state == Connection::State::awaitingExec && polled[i].fd == c.failRead)
                readFailure(c);
            else if (polled[i].fd == c.fd)
                readFrom(c);
        }
        if (polled[1].revents) accept();
    }
    connections_.clear();
    // An inherited socket's file is its starter's to remove.
    if (!inherited) ::unlink(socketPath.c_str());
    if (WIFEXITED(initStatus_)) return WEXITSTATUS(initStatus_);
    return 128 + WTERMSIG(initStatus_);
}

// The three standard descriptors exist, so that nothing received or opened lands on them.
void occupyStandardStreams() {
    for (int fd = 0; fd < 3; ++fd)
        if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) ::open("/dev/null", O_RDWR);
}

} // namespace

int main(int argc, char** argv) {
    occupyStandardStreams();
    std::string socketPath;
    int listener = -1;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--socket" && i + 1 < argc) {
            socketPath = argv[++i];
        } else if (arg == "--listen-fd" && i + 1 < argc) {
            const std::string value = argv[++i];
            char* end = nullptr;
            const long fd = std::strtol(value.c_str(), &end, 10);
            if (value.empty() || *end != '\0' || fd < 3 || fd > 1024) {
                logLine("not a descriptor: " + value);
                return 2;
            }
            listener = static_cast<int>(fd);
        } else if (arg == "--") {
            ++i;
            break;
        } else {
            logLine("unknown argument: " + arg);
            return 2;
        }
    }
    if (socketPath.empty() || i >= argc) {
        logLine("usage: morvane-exec-agent --socket <path> [--listen-fd <fd>] -- <init command...>");
        return 2;
    }
    std::vector<std::string> init(argv + i, argv + argc);
    Agent agent;
    return agent.run(socketPath, listener, std::move(init));
}
