/*
 * Runs a MacVMComputerUse with every dependency replaced by a callback into the rig, so a test can
 * perform an action as a plain blocking call. ComputerUseRig::perform builds a dispatcher from the
 * rig's current fields, runs it on the loop's thread and hands back the result. The callbacks
 * write to the rig's vectors on that thread without a lock, so tests read and change them only
 * between actions. The scripted agent has a thread of its own instead, and therefore guards its
 * request list with a mutex and is stopped through an event descriptor.
 */
#pragma once

// The rig of the computer-use tests: an engine thread, a display surface host that records what
// it is sent and captures from a script, a command runner that records the guest commands, a
// pause that records instead of sleeping, and a guest agent that answers from a script on a
// Unix socket. Every wait is bounded generously.

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "MorvaneCore/Guests/MacVMAgentClient.h"
#include "MorvaneCore/Guests/MacVMComputerUse.h"
#include "MorvaneCore/Guests/MacVMGuestChannel.h"
#include "MorvaneCore/Guests/MacVMSurfaceHost.h"
#include "MorvaneProtocol/JSONValue.h"
#include "Support/TempDir.h"
#include "Support/ThreadLoop.h"

namespace morvane::computer_use_testing {

namespace asio = boost::asio;

// Kept above the 30 seconds that computerUseConnect allows for a handshake, so that the inner
// limit is reached first.
inline constexpr auto computerUseRigBound = std::chrono::seconds(60);

using ComputerUseFrame = std::optional<std::vector<std::uint8_t>>;
using ms = std::chrono::milliseconds;

// One engine thread; the test thread waits on futures.
class ComputerUseLoop : public morvane::testing::ThreadLoop {
public:
    ComputerUseLoop() : ThreadLoop(computerUseRigBound) {}
};

// Suspends the calling coroutine without blocking the engine thread, so the dispatcher's own
// timeouts can still fire. One hour lies far beyond the rig's bound. If the wait is cancelled, it
// throws through use_awaitable and the code after the hang does not run.
inline asio::awaitable<void> computerUseHang() {
    asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await forever.async_wait(asio::use_awaitable);
}

// Touched only on the engine thread while an operation runs, read by the test between them.
class ComputerUseRecordingHost final : public MacVMSurfaceHost {
public:
    // Holds every input handed to `send`, including one that then hung.
    std::vector<MacVMSurfaceInput> inputs;
    int captures = 0;
    // The image of the nth capture (from 0); by default one unchanging frame.
    std::function<ComputerUseFrame(int index)> frame = [](int) { return ComputerUseFrame{{1, 2, 3}}; };
    // Captures from this index on never answer.
    std::optional<int> hangCapturesFrom;
    bool hangSend = false;
    bool hangCursor = false;
    // Empty means that the host reports no position. The default is what the tests see as 960,600.
    std::optional<Point> cursor = guestDisplayCentre;

    asio::awaitable<void> attach(std::string, std::any) override { co_return; }
    asio::awaitable<void> detach(std::string) override { co_return; }
    asio::awaitable<ComputerUseFrame> capture(std::string) override {
        // Counted before a possible hang, so a capture that never answers is included. With
        // `hangCapturesFrom` at 1, capture 0 returns its frame and the next one hangs.
        const int index = captures++;
        if (hangCapturesFrom && index >= *hangCapturesFrom) co_await computerUseHang();
        co_return frame(index);
    }
    asio::awaitable<void> send(std::string, MacVMSurfaceInput input) override {
        // Recorded before hanging, so a test can tell that an input was attempted even when the
        // dispatcher gave up on it.
        inputs.push_back(input);
        if (hangSend) co_await computerUseHang();
        // Only a move or a click updates the position, and only when the send completes. Drags and
        // scrolls leave it alone, and tests depend on this.
        if (const auto* move = std::get_if<MacVMSurfaceInput::Move>(&input.value))
            cursor = Point{move->x, move->y};
        if (const auto* click = std::get_if<MacVMSurfaceInput::Click>(&input.value))
            cursor = Point{click->x, click->y};
    }
    asio::awaitable<std::optional<Point>> cursorPosition(std::string) override {
        if (hangCursor) co_await computerUseHang();
        co_return cursor;
    }
};

// What the dispatcher is given, and what it did with it.
struct ComputerUseRig {
    // Declared first and so destroyed last, after the dispatcher and the clients that use it.
    ComputerUseLoop loop;
    std::shared_ptr<ComputerUseRecordingHost> host = std::make_shared<ComputerUseRecordingHost>();
    // When false the dispatcher is given a null host, while `host` itself remains, so a test can
    // still check that it received nothing.
    bool hostInstalled = true;
    std::optional<MacVMComputerUseGuest> guest = MacVMComputerUseGuest{GuestOS::macOS, true, true};
    std::shared_ptr<MacVMAgentClient> agent;
    std::shared_ptr<MacVMAgentClient> a11y;
    std::vector<std::shared_ptr<MacVMAgentClient>> discarded;
    std::vector<std::chrono::milliseconds> sleeps;
    std::vector<std::string> commands;
    // Filled together with `commands`, so equal indexes belong together as long as a test clears
    // both or neither.
    std::vector<std::size_t> caps;
    // The output of the nth command (from 0); throws to fail opening it. By default empty output.
    std::function<MacVMGuestCommandOutput(const std::string& command, int index)> runner =
        [](const std::string&, int) { return MacVMGuestCommandOutput{}; };
    // Copied into the dispatcher by `make`, so a change counts from the next `perform`.
    MacVMComputerUseLimits limits;

    // The callbacks capture `this` and read the fields when they are called, so the rig must stay
    // in place and outlive the dispatcher. Only the limits are fixed at this point.
    std::unique_ptr<MacVMComputerUse> make() {
        MacVMComputerUseDependencies deps;
        deps.liveGuest = [this](const std::string&) { return guest; };
        deps.surfaceHost = [this]() -> std::shared_ptr<MacVMSurfaceHost> {
            return hostInstalled ? host : nullptr;
        };
        deps.agentClient = [this](std::string) -> asio::awaitable<std::shared_ptr<MacVMAgentClient>> {
            co_return agent;
        };
        deps.linuxA11yClient = [this](std::string) -> asio::awaitable<std::shared_ptr<MacVMAgentClient>> {
            co_return a11y;
        };
        deps.discardAgentClient = [this](std::string,
                                         std::shared_ptr<MacVMAgentClient> client) -> asio::awaitable<void> {
            discarded.push_back(client);
            // Drops the agent only if it is the client being discarded; one that has replaced it
            // in the meantime is kept.
            if (agent == client) agent.reset();
            co_return;
        };
        deps.runCommand = [this](std::string, std::string command,
                                 std::size_t cap) -> asio::awaitable<MacVMGuestCommandOutput> {
            // Noted before the runner is called, so a runner that throws still leaves a trace of
            // the command.
            commands.push_back(command);
            caps.push_back(cap);
            // The index is the position in `commands`, so clearing that list starts the numbering
            // at 0 again.
            co_return runner(command, static_cast<int>(commands.size()) - 1);
        };
        deps.sleep = [this](std::chrono::milliseconds duration) -> asio::awaitable<void> {
            // Returns at once: a 30-second wait costs no real time and shows up only as an entry.
            sleeps.push_back(duration);
            co_return;
        };
        deps.limits = limits;
        return std::make_unique<MacVMComputerUse>(std::move(deps));
    }

    // The dispatcher of the last `perform`, kept while work it left behind may still run.
    std::unique_ptr<MacVMComputerUse> current;

    MacVMComputerResult perform(MacVMComputerAction action) {
        // The new dispatcher is built first, and the assignment then destroys the previous one, so
        // work left over from an earlier action has its object only until this call.
        current = make();
        return loop.run(current->performComputerAction("guest", std::move(action)));
    }
};

// An omitted argument leaves the field unset, which is not the same as an empty `text`; the tests
// use both.
inline MacVMComputerAction computerUseAction(std::string name, std::optional<std::int64_t> x = std::nullopt,
                                             std::optional<std::int64_t> y = std::nullopt,
                                             std::optional<std::string> text = std::nullopt) {
    MacVMComputerAction action;
    action.action = std::move(name);
    action.x = x;
    action.y = y;
    action.text = std::move(text);
    return action;
}

// A guest agent on "2035.sock" in a private folder that answers "ping" as version 2 and every
// other request line with what the script gives for it (parsed), recording those lines. One
// connection at a time.
class ComputerUseScriptedAgent {
public:
    using Script = std::function<std::string(const JSONValue& request)>;

    explicit ComputerUseScriptedAgent(Script script)
        : script_(std::move(script)), stopFd_(::eventfd(0, EFD_CLOEXEC)) {
        listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = (folder.path / "2035.sock").string();
        // The structure was zeroed and at most one byte less than the field is copied, so the path
        // stays null-terminated.
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::listen(listenFd_, 8) != 0)
            throw std::runtime_error("cannot listen on " + path);
        // Started only once the socket is listening, so a client can connect as soon as the
        // constructor returns.
        thread_ = std::thread([this] { serve(); });
    }
    ~ComputerUseScriptedAgent() {
        // An event descriptor takes an eight-byte integer. Nobody reads it back, so it stays
        // readable and ends both the connection loop and the accept loop. The join comes before
        // the descriptors are closed because the thread is still polling them.
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(stopFd_, &one, sizeof(one));
        thread_.join();
        ::close(listenFd_);
        ::close(stopFd_);
    }

    std::shared_ptr<const MacVMGuestChannel> channel() const {
        return std::make_shared<MacVMUnixSocketChannel>(folder.path);
    }
    // The request lines after the handshake, in order.
    std::vector<std::string> requests() const {
        // The agent's thread may be appending at this moment, so the list is copied under the
        // lock.
        std::lock_guard lock(mutex_);
        return requests_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        requests_.clear();
    }

    morvane::testing::TempDir folder{"computeruse"};

private:
    // Waits without a time limit until `fd` has something to report or a stop is requested. It
    // returns false on a stop, even if `fd` is ready too, and on a poll error other than an
    // interrupting signal.
    bool waitFor(int fd) const {
        pollfd watched[2] = {{fd, POLLIN, 0}, {stopFd_, POLLIN, 0}};
        while (::poll(watched, 2, -1) < 0)
            if (errno != EINTR) return false;
        return (watched[1].revents & POLLIN) == 0;
    }

    void serve() {
        while (waitFor(listenFd_)) {
            const int connection = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) continue;
            serveConnection(connection);
            ::close(connection);
        }
    }

    void serveConnection(int connection) {
        // Holds an unfinished line across reads. If a read brings two full lines and part of a
        // third, both are answered in order and the part waits for its newline.
        std::string pending;
        char chunk[65536];
        while (waitFor(connection)) {
            const ssize_t count = ::recv(connection, chunk, sizeof(chunk), 0);
            if (count <= 0) return;
            pending.append(chunk, static_cast<std::size_t>(count));
            for (auto feed = pending.find('\n'); feed != std::string::npos; feed = pending.find('\n')) {
                const std::string line = pending.substr(0, feed);
                pending.erase(0, feed + 1);
                const JSONValue request = JSONValue::parse(line);
                std::string reply;
                const JSONValue* op = request["op"];
                // The handshake is answered here and never reaches the script or the recorded
                // requests.
                if (op && op->stringValue() && *op->stringValue() == "ping") {
                    reply = R"({"ok":true,"version":2,"displays":[],"readiness":{}})";
                } else {
                    {
                        // The lock covers only the append. The script runs without it, so a script
                        // may call `requests` or `clear` without deadlocking.
                        std::lock_guard lock(mutex_);
                        requests_.push_back(line);
                    }
                    reply = script_(request);
                }
                reply += '\n';
                // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would
                // end the test process. A failed or partial send drops the connection, as the
                // client could no longer match replies to requests.
                if (::send(connection, reply.data(), reply.size(), MSG_NOSIGNAL) !=
                    static_cast<ssize_t>(reply.size()))
                    return;
            }
        }
    }

    Script script_;
    int stopFd_;
    int listenFd_ = -1;
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

// Takes the channel by value so that the coroutine owns it while suspended. Run it on the rig's
// loop and store the result in `agent` or `a11y` before performing an action.
inline asio::awaitable<std::shared_ptr<MacVMAgentClient>>
computerUseConnect(std::shared_ptr<const MacVMGuestChannel> channel) {
    MacVMAgentHandshakeLimits limits;
    limits.readySeconds = 30;
    limits.retryPauseSeconds = 0.1;
    auto waiting = MacVMAgentClient::awaitReady(std::move(channel), "guest", limits);
    co_return co_await std::move(waiting);
}

} // namespace morvane::computer_use_testing
