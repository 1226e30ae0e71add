/*
 * Starts processes in a container by talking to an agent over a Unix socket, with one connection
 * for each process. spawn sends a length-prefixed request together with the process's ends of
 * three pipes, then reads tagged frames: the pid, a running notice or an error. If the caller
 * wants to place the process, it is held between the pid and a go byte. The same connection then
 * passes to AgentProcess, which sends signals over it and reads the exit frame from it.
 * FrameReader buffers bytes and descriptors across these steps, so each frame must be taken before
 * the next is examined.
 */
#include "MorvaneCore/Containers/ExecAgentClient.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "BuiltHelperPaths.h"
#include "ExecAgentProtocol.h"
#include "MorvaneCore/Containers/ContainerizedProcessHandle.h"
#include "MorvaneCore/Platform/UniqueFd.h"
#include "MorvaneCore/Process/Pipes.h"
#include "UnixSocketAddress.h"

namespace morvane {

namespace asio = boost::asio;
namespace ea = execagent;
using AgentSocket = asio::local::stream_protocol::socket;

namespace {

std::runtime_error agentError(const std::string& what) {
    return std::runtime_error("exec agent: " + what);
}

std::runtime_error systemError(const std::string& what, int error) {
    return agentError(what + ": " + std::strerror(error));
}

// Numbers travel in the machine's own byte order, which works because both ends of a Unix socket
// are on the same machine.
void putU32(std::string& out, std::uint32_t v) {
    out.append(reinterpret_cast<const char*>(&v), 4);
}

// The length stands in front and no terminator follows, so "ls" takes six bytes: four for the
// length 2 and two for the letters.
void putText(std::string& out, const std::string& text) {
    putU32(out, static_cast<std::uint32_t>(text.size()));
    out += text;
}

// The body holds flags, uid, gid, working directory, then the arguments and the environment, each
// list led by its count. For the directory "/", the single argument "ls" and no environment that
// is 12 + 5 + 4 + 6 + 4 = 31 bytes, and the message is 35 with the length in front.
std::string encodeRequest(const RuntimeProcessConfig& config, bool hold) {
    std::string body;
    putU32(body, hold ? ea::holdBeforeExec : 0);
    putU32(body, config.uid);
    putU32(body, config.gid);
    putText(body, config.workdir);
    putU32(body, static_cast<std::uint32_t>(config.argv.size()));
    for (const auto& a : config.argv)
        putText(body, a);
    putU32(body, static_cast<std::uint32_t>(config.env.size()));
    for (const auto& e : config.env)
        putText(body, e);
    // The limit covers the body alone, without the four bytes of its length.
    if (body.size() > ea::maxRequestBytes)
        throw agentError("the process's arguments and environment are too large");
    std::string message;
    putU32(message, static_cast<std::uint32_t>(body.size()));
    return message + body;
}

// The request goes out whole with the three descriptors on its first byte. The socket is still
// blocking here: the agent reads every request as it comes, so this never waits for long.
void sendRequest(int fd, const std::string& message, const int streams[3]) {
    std::size_t offset = 0;
    // A send may take only part of the message, so the loop goes on from the offset. The
    // descriptors go along only while the offset is 0; sending them again would give the agent
    // duplicates.
    while (offset < message.size()) {
        const ssize_t n = ea::sendWithDescriptors(fd, message.data() + offset, message.size() - offset,
                                                  streams, offset == 0 ? 3 : 0);
        if (n < 0) {
            // An interrupted send has passed nothing on, so the retry repeats the same bytes, with
            // the descriptors if they were due.
            if (errno == EINTR) continue;
            throw systemError("cannot send the request", errno);
        }
        offset += static_cast<std::size_t>(n);
    }
}

// The agent's frames, with the descriptors that came along.
class FrameReader {
public:
    explicit FrameReader(AgentSocket socket) : socket_(std::move(socket)) {}

    AgentSocket& socket() { return socket_; }

    // False at end of file or on a failed read.
    asio::awaitable<bool> fill(std::size_t bytes) {
        // Waits until the buffer holds at least this many bytes in total, not this many new ones.
        // A read may bring more, for instance the start of the next frame, and the surplus stays
        // for later calls.
        while (buffer_.size() < bytes) {
            char chunk[512];
            const ssize_t n =
                ea::receiveWithDescriptors<4>(socket_.native_handle(), chunk, sizeof chunk, MSG_DONTWAIT,
                                              [this](int f) { fds_.emplace_back(f); });
            // Nothing to read yet: the coroutine suspends until the socket is readable instead of
            // blocking the executor's thread.
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                auto [ec] =
                    co_await socket_.async_wait(AgentSocket::wait_read, asio::as_tuple(asio::use_awaitable));
                if (ec) co_return false;
                continue;
            }
            if (n <= 0) co_return false;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
        co_return true;
    }

    // Needs a successful fill(1) before it, as the buffer may otherwise be empty.
    char peekTag() const { return buffer_[0]; }
    std::int32_t i32At(std::size_t offset) const {
        std::int32_t v;
        // The number follows a one-byte tag and so isn't aligned; copying it avoids a misaligned
        // read.
        std::memcpy(&v, buffer_.data() + offset, 4);
        return v;
    }
    std::string take(std::size_t bytes) {
        std::string out = buffer_.substr(0, bytes);
        buffer_.erase(0, bytes);
        return out;
    }
    // Hands out descriptors in the order they arrived, or an invalid one if none came.
    UniqueFd takeFd() {
        if (fds_.empty()) return {};
        UniqueFd fd = std::move(fds_.front());
        fds_.erase(fds_.begin());
        return fd;
    }

    // The error frame's text (the tag is in the buffer); a generic text when it is cut short.
    asio::awaitable<std::string> errorText() {
        const bool haveLength = co_await fill(5);
        if (!haveLength) co_return "the agent hung up";
        std::uint32_t n = 0;
        std::memcpy(&n, buffer_.data() + 1, 4);
        // Checked before the next fill, so that a wrong length can't make the reader wait for and
        // buffer a huge text.
        if (n > ea::maxErrorBytes) co_return "the agent sent an oversized error";
        const bool haveText = co_await fill(5 + n);
        if (!haveText) co_return "the agent hung up";
        // Takes the whole frame and drops the tag and the length: for a text of 9 bytes, 14 are
        // taken and the last 9 returned.
        co_return take(5 + n).substr(5);
    }

private:
    AgentSocket socket_;
    std::string buffer_;
    std::vector<UniqueFd> fds_;
};

// The host pid of the process a pidfd names, as this process's pid namespace sees it.
pid_t hostPidOf(int pidfd) {
    // The kernel lists a pidfd's process in its fdinfo, numbered for the reader's namespace. From
    // "Pid:\t4711" the text after the colon is parsed, and stol skips the tab. A missing or
    // unreadable line gives 0, which spawn refuses along with negative numbers.
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(pidfd));
    std::string line;
    while (std::getline(info, line))
        if (line.starts_with("Pid:")) {
            try {
                return static_cast<pid_t>(std::stol(line.substr(4)));
            } catch (const std::exception&) {
                return 0;
            }
        }
    return 0;
}

int pidfdSendSignal(int fd, int signal) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, signal, nullptr, 0u));
}

// A process the agent started: its end comes over the connection; signals go to the agent,
// which holds the process unreaped (so its ids stay its own) until this connection closes.
class AgentProcess final : public ContainerProcess {
public:
    // fd_ is read through reader_, so reader_ must stay declared before it. The reader keeps
    // ownership of the socket; fd_ is only borrowed for sending.
    AgentProcess(std::unique_ptr<FrameReader> reader, std::int32_t pid, UniqueFd pidfd)
        : reader_(std::move(reader)), fd_(reader_->socket().native_handle()), pid_(pid),
          pidfd_(std::move(pidfd)) {}

    std::int32_t id() const override { return pid_; }

    // The exit frame has nine bytes: the tag, the code at offset 1 and the signal at offset 5. A
    // closed connection or another tag gives nullopt, as the outcome is then not known. The method
    // reads from the shared buffer, so two calls must not run at once.
    asio::awaitable<std::optional<ProcessTermination>> exited() override {
        const bool got = co_await reader_->fill(9);
        if (!got || reader_->peekTag() != ea::tagExit) co_return std::nullopt;
        const std::int32_t code = reader_->i32At(1);
        const std::int32_t signal = reader_->i32At(5);
        reader_->take(9);
        if (signal > 0) co_return ProcessTermination{code, signal};
        co_return ProcessTermination::exited(code);
    }

    void signalGroupThenProcess(int signal) override {
        std::string frame(1, ea::tagSignal);
        frame.push_back(static_cast<char>(ea::signalGroup | ea::signalProcess));
        frame.append(reinterpret_cast<const char*>(&signal), 4);
        bool sent = false;
        {
            // Signals may be sent from several threads; the lock keeps their six-byte frames apart
            // on the connection.
            std::lock_guard guard(sendLock_);
            // MSG_NOSIGNAL turns a closed connection into an error instead of a SIGPIPE that would
            // end this program, and MSG_DONTWAIT keeps the caller from blocking on a full socket.
            sent = ::send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
                   static_cast<ssize_t>(frame.size());
        }
        // Without the agent the group is out of reach, but the process itself is not.
        if (!sent && pidfd_.valid()) pidfdSendSignal(pidfd_.get(), signal);
    }

    // The agent reaps it once the connection closes, with this object.
    void remove() override {}

private:
    std::unique_ptr<FrameReader> reader_;
    int fd_;
    std::int32_t pid_;
    UniqueFd pidfd_;
    std::mutex sendLock_;
};

} // namespace

std::string ExecAgentClient::binaryPath() {
    // An installed application keeps the agent beside its executable.
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        // Used only if it exists and is executable; otherwise the path falls back to the one from
        // the build.
        const auto beside = self.parent_path() / "morvane-exec-agent";
        if (::access(beside.c_str(), X_OK) == 0) return beside.string();
    }
    return containers::builtExecAgentPath();
}

// Makes the agent the container's first command, with the real init after it. For the init
// "/bin/sleep infinity" and descriptor 3, the options end in "--listen-fd 3 -- /bin/sleep
// infinity"; the "--" separates the agent's options from the init's own.
std::vector<std::string> ExecAgentClient::initArgv(const std::vector<std::string>& init,
                                                   std::optional<int> listenFd) {
    std::vector<std::string> argv{std::string(guestBinaryPath), "--socket", std::string(guestSocketPath)};
    if (listenFd) {
        argv.push_back("--listen-fd");
        argv.push_back(std::to_string(*listenFd));
    }
    argv.push_back("--");
    argv.insert(argv.end(), init.begin(), init.end());
    return argv;
}

// Every failure is thrown to the awaiting caller, and leaving early closes the pipes and the
// connection through their owners. The connect and the sending of the request block the current
// thread; only the replies are awaited.
asio::awaitable<std::shared_ptr<ProcessHandle>> ExecAgentClient::spawn(asio::any_io_executor executor,
                                                                       std::string hostSocketPath,
                                                                       RuntimeProcessConfig config,
                                                                       PlaceProcess place) {
    if (config.argv.empty() || config.argv.front().empty()) throw agentError("no program to run");
    sockaddr_un address{};
    std::optional<UnixSocketAddress> reachable;
    try {
        reachable.emplace(hostSocketPath);
    } catch (const std::exception& error) {
        throw agentError(error.what());
    }
    const std::string& shortPath = reachable->path();

    ContainerizedProcessHandle::Streams hostEnds;
    // These are the process's ends; hostEnds keeps the opposite ones. All are close-on-exec, so
    // another child started by this program can't inherit one and hold a pipe open.
    UniqueFd stdinRead, stdoutWrite, stderrWrite;
    if (!makeCloseOnExecPipe(stdinRead, hostEnds.stdinWrite) ||
        !makeCloseOnExecPipe(hostEnds.stdoutRead, stdoutWrite) ||
        !makeCloseOnExecPipe(hostEnds.stderrRead, stderrWrite))
        throw systemError("cannot make pipes", errno);

    UniqueFd connection(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!connection.valid()) throw systemError("cannot make a socket", errno);
    address.sun_family = AF_UNIX;
    // The extra byte is the terminating zero, so the path must fit into sun_path together with it.
    std::memcpy(address.sun_path, shortPath.c_str(), shortPath.size() + 1);
    if (::connect(connection.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw systemError("cannot reach " + hostSocketPath, errno);

    const bool hold = static_cast<bool>(place);
    const int streams[3] = {stdinRead.get(), stdoutWrite.get(), stderrWrite.get()};
    // The kernel duplicates the descriptors into the message, so the local copies can be closed as
    // soon as this returns.
    sendRequest(connection.get(), encodeRequest(config, hold), streams);
    // Only the process holds these ends now, so its exit ends the output.
    stdinRead.reset();
    stdoutWrite.reset();
    stderrWrite.reset();

    ::fcntl(connection.get(), F_SETFL, ::fcntl(connection.get(), F_GETFL) | O_NONBLOCK);
    AgentSocket socket(executor);
    boost::system::error_code assignError;
    socket.assign(asio::local::stream_protocol(), connection.release(), assignError);
    if (assignError) throw agentError("cannot watch the connection: " + assignError.message());
    auto reader = std::make_unique<FrameReader>(std::move(socket));

    const bool gotFirst = co_await reader->fill(1);
    if (!gotFirst) throw agentError("the agent hung up");
    if (reader->peekTag() == ea::tagError) {
        const std::string text = co_await reader->errorText();
        throw std::runtime_error(text);
    }
    const bool gotPid = co_await reader->fill(5);
    if (!gotPid || reader->peekTag() != ea::tagPid) throw agentError("unexpected reply");
    const std::int32_t pid = reader->i32At(1);
    reader->take(5);
    // The pidfd travels with the pid frame, so it has been collected by now if the agent sent one.
    UniqueFd pidfd = reader->takeFd();

    if (hold) {
        const pid_t hostPid = pidfd.valid() ? hostPidOf(pidfd.get()) : 0;
        // Hanging up before the go makes the agent kill the held process.
        if (hostPid <= 0) throw agentError("the process's host pid is unknown");
        // The process is still waiting before its exec, so the program's first instruction runs
        // only after it has been placed. If place throws, the connection closes and the go is
        // never sent.
        place(hostPid);
        const char go = ea::tagGo;
        if (::send(reader->socket().native_handle(), &go, 1, MSG_NOSIGNAL) != 1)
            throw systemError("cannot let the process run", errno);
    }

    // The pid alone doesn't mean the program runs: the agent may still answer with an error here.
    const bool gotStart = co_await reader->fill(1);
    if (!gotStart) throw agentError("the agent hung up");
    if (reader->peekTag() == ea::tagError) {
        const std::string text = co_await reader->errorText();
        throw std::runtime_error(text);
    }
    if (reader->peekTag() != ea::tagRunning) throw agentError("unexpected reply");
    // Takes the running tag out of the buffer, because exited() expects the exit frame to begin at
    // its first byte.
    reader->take(1);

    // The connection now belongs to the process object and stays open for as long as that object
    // lives.
    auto process = std::make_shared<AgentProcess>(std::move(reader), pid, std::move(pidfd));
    co_return ContainerizedProcessHandle::make(executor, std::move(process), std::move(hostEnds));
}

} // namespace morvane
