/*
 * Launches an engine as a child process, accepts its connection on a Unix socket in its folder,
 * and trades newline-terminated JSON with it. `send` writes a request under a fresh id, `pump` is
 * the one place that reads the channel and files replies by id, and `await` takes a reply out and
 * turns it into a value or an exception. Replies may therefore come in another order than the
 * requests. `start` has to succeed before any request, and ending the process discards replies not
 * yet taken.
 */
#include "ThreeEngines/EngineProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace morvane::testing {

namespace {

// The longest reply line the test takes; a transcript of a few hundred events is far shorter.
constexpr std::size_t engineReplyLimit = std::size_t(64) << 20;

} // namespace

EngineProcess::EngineProcess(NetnsMachine& machine, std::string program, std::filesystem::path folder,
                             std::string label, std::vector<std::string> arguments, NetnsSpawnOptions spawn)
    : machine_(machine), program_(std::move(program)), folder_(std::move(folder)), label_(std::move(label)),
      arguments_(std::move(arguments)), spawn_(std::move(spawn)) {
    // Overrides whatever signal the caller's options carried, so every `stop()` below kills
    // outright; an orderly end goes through `quit`.
    spawn_.stopSignal = SIGKILL;
    std::filesystem::create_directories(home());
}

// The child is stopped explicitly because `process()` shares ownership: a caller still holding the
// pointer would otherwise keep it from being released here.
EngineProcess::~EngineProcess() {
    if (process_) process_->stop();
    closeChannel();
}

// Can be repeated, since closed descriptors become -1. A half-read line or an old reply must not
// leak into the next launch. `next_` is left alone, so ids stay unique across launches.
void EngineProcess::closeChannel() {
    if (channel_ >= 0) ::close(channel_);
    if (listener_ >= 0) ::close(listener_);
    channel_ = listener_ = -1;
    buffer_.clear();
    replies_.clear();
    commands_.clear();
}

bool EngineProcess::running() const {
    return process_ && process_->isRunning();
}

void EngineProcess::fail(const std::string& what) const {
    throw std::runtime_error(label_ + ": " + what + (process_ ? "\n" + process_->log() : std::string()));
}

void EngineProcess::start(const std::vector<std::string>& extra) {
    if (running()) throw std::logic_error(label_ + " runs already");
    // Dropped before anything can fail, so that an error ahead of the spawn does not quote the
    // previous run's log.
    process_.reset();
    closeChannel();
    // A short path of the computer's own: a Unix socket's path has room for about a hundred bytes.
    const std::filesystem::path socket = folder_ / "control.sock";
    // bind() refuses a path that already exists, and the socket file of an earlier launch stays on
    // disk.
    std::filesystem::remove(socket);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Equality is refused too, as the terminating null needs a byte: with Linux's 108-byte field,
    // 107 characters fit and 108 do not. This check is what keeps the strcpy within bounds.
    if (socket.string().size() >= sizeof address.sun_path) fail("the control socket's path is too long");
    std::strcpy(address.sun_path, socket.c_str());
    // Listening begins before the spawn, so the child can connect at any moment after it starts.
    // The non-blocking flag covers the listener only; the accepted channel blocks on writes, and
    // `pump` asks for non-blocking reads itself.
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener_ < 0 ||
        ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 1) != 0)
        fail(std::string("no control socket: ") + std::strerror(errno));

    std::vector<std::string> argv{program_, folder_.string(), label_};
    argv.insert(argv.end(), arguments_.begin(), arguments_.end());
    for (const std::string& argument :
         {std::string("home"), home().string(), std::string("control"), socket.string()})
        argv.push_back(argument);
    argv.insert(argv.end(), extra.begin(), extra.end());
    process_ = machine_.spawn(argv, spawn_);

    // The child connects once its store runs; a start on a loaded machine takes long, so the
    // bound is one only a hang reaches.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    // Waits in slices of 100 ms, so a child that dies early is reported at once and not after the
    // full five minutes.
    while (channel_ < 0) {
        pollfd wait{listener_, POLLIN, 0};
        if (::poll(&wait, 1, 100) == 1) channel_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (channel_ >= 0) break;
        if (!process_->isRunning()) fail("ended before it came up");
        if (std::chrono::steady_clock::now() > deadline) fail("never came up");
    }
    ::close(listener_);
    // Forgotten once closed, or `closeChannel` would close the same number again, which may by
    // then belong to another descriptor.
    listener_ = -1;
    // Its first line says it is up, and under which host id.
    while (!replies_.contains(0)) {
        pump(std::chrono::milliseconds(100));
        if (!replies_.contains(0) && !process_->isRunning()) fail("ended before it came up");
        if (std::chrono::steady_clock::now() > deadline) fail("never said it was up");
    }
    // Key 0 is kept for the "up" event; request ids start at 1 and cannot collide with it.
    const JSONValue up = replies_.at(0);
    replies_.erase(0);
    const JSONValue* host = up["host"];
    hostID_ = host && host->stringValue() ? *host->stringValue() : std::string();
}

void EngineProcess::quit() {
    if (!running()) return;
    call("quit");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (process_->isRunning()) {
        if (std::chrono::steady_clock::now() > deadline) fail("never ended after it quit");
        // The process has answered and is on its way out; only its exit is left to see.
        if (channel_ >= 0)
            pump(std::chrono::milliseconds(20));
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    process_->stop();
    closeChannel();
}

void EngineProcess::kill() {
    if (process_) process_->stop();
    closeChannel();
}

EngineProcess::Request EngineProcess::send(const std::string& command, JSONValue args) {
    if (channel_ < 0) fail("not running, so it cannot " + command);
    const Request id = next_++;
    const std::string line =
        JSONValue::object({{"id", id}, {"cmd", command}, {"args", std::move(args)}}).canonicalString() + "\n";
    // A stream socket may take part of a line: if 60 of 100 bytes go out, the next pass sends the
    // other 40 from offset 60. MSG_NOSIGNAL turns a closed peer into an error here, where SIGPIPE
    // would end the test process.
    for (std::size_t sent = 0; sent < line.size();) {
        const ssize_t n = ::send(channel_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail("the channel broke sending " + command + ": " + std::strerror(errno));
        sent += static_cast<std::size_t>(n);
    }
    commands_[id] = command;
    return id;
}

// Waits only for the first bytes, then drains and splits what is there, so returning does not mean
// that a whole reply has come. Callers loop and check `replies_`.
void EngineProcess::pump(std::chrono::milliseconds wait) {
    if (channel_ < 0) return;
    pollfd ready{channel_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(wait.count())) <= 0) return;
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::recv(channel_, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        if (n == 0) {
            // The child's end closed: it ended, and nothing more comes.
            ::close(channel_);
            channel_ = -1;
            break;
        }
        buffer_.append(chunk, static_cast<std::size_t>(n));
        // Only an unfinished line counts against the limit of 67,108,864 bytes.
        if (buffer_.size() > engineReplyLimit && buffer_.find('\n') == std::string::npos)
            fail("a reply past the frame limit");
    }
    // Also runs after the peer has closed, so a last reply is still filed. From "a\nb\nc" it takes
    // two lines and leaves "c" for the next read.
    for (std::size_t end; (end = buffer_.find('\n')) != std::string::npos;) {
        const std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        JSONValue message = JSONValue::parse(line, JSONValue::maxRecordDepth);
        const JSONValue* id = message["id"];
        const JSONValue* event = message["event"];
        if (event && event->stringValue() && *event->stringValue() == "up")
            replies_[0] = std::move(message);
        else if (id && id->intValue())
            replies_[*id->intValue()] = std::move(message);
        else
            fail("a line that is no reply: " + line);
    }
}

// Pumps at most once and leaves the reply in place for `await`.
bool EngineProcess::replied(Request request, std::chrono::milliseconds wait) {
    if (!replies_.contains(request)) pump(wait);
    return replies_.contains(request);
}

// Each reply can be awaited once, because it is erased when taken.
JSONValue EngineProcess::await(Request request, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!replies_.contains(request)) {
        if (channel_ < 0) fail("its channel closed before it answered " + commands_[request]);
        pump(std::chrono::milliseconds(100));
        if (replies_.contains(request)) break;
        if (!process_->isRunning()) {
            // A reply written just before the exit may still sit in the socket, so it is read
            // before the request is given up.
            pump(std::chrono::milliseconds(0));
            if (!replies_.contains(request)) fail("ended before it answered " + commands_[request]);
        }
        if (std::chrono::steady_clock::now() > deadline) fail("never answered " + commands_[request]);
    }
    JSONValue reply = std::move(replies_.at(request));
    // Both entries go before the error check, so a failed step leaves nothing behind.
    replies_.erase(request);
    const std::string command = commands_[request];
    commands_.erase(request);
    if (const JSONValue* error = reply["error"])
        throw std::runtime_error(label_ + ": " + command + ": " +
                                 (error->stringValue() ? *error->stringValue() : std::string("failed")));
    const JSONValue* value = reply["value"];
    return value ? *value : JSONValue();
}

// `done` runs at least once, even with a zero bound. The bound is checked only between calls, so a
// slow `done` can overrun it.
bool EngineProcess::waitFor(const std::function<bool()>& done, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

} // namespace morvane::testing
