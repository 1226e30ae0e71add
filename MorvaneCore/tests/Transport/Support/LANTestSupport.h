#pragma once

// What the local-network tests share: a context on a thread of its own for the code under test,
// waits on its streams that give up after a while instead of hanging, and a blocking TCP peer.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "MorvaneCore/Transport/SyncListener.h"
#include "MorvaneProtocol/FrameChannel.h"

namespace morvane::testing {

// An io_context run by one thread for as long as the object lives, in the network namespace of
// the thread that made it. The thread has a /run of its own, empty: an Avahi client made on it
// (or on a thread it starts) finds no system bus, so nothing the tests start is advertised on
// this computer's real network.
class LANTestContext {
public:
    LANTestContext() : guard_(context_.get_executor()) {
        std::promise<std::string> ready;
        auto isolated = ready.get_future();
        thread_ = std::thread([this, &ready] {
            std::string error;
            if (::unshare(CLONE_NEWNS) != 0)
                error = "unshare(CLONE_NEWNS)";
            else if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                error = "mount --make-rprivate /";
            else if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0)
                error = "mount tmpfs /run";
            if (!error.empty()) error += std::string(": ") + std::strerror(errno);
            ready.set_value(error);
            context_.run();
        });
        if (const auto error = isolated.get(); !error.empty()) {
            guard_.reset();
            thread_.join();
            throw std::runtime_error("the test context cannot have a /run of its own: " + error);
        }
    }
    ~LANTestContext() {
        guard_.reset();
        context_.stop();
        thread_.join();
    }
    boost::asio::io_context& context() { return context_; }
    boost::asio::any_io_executor executor() { return context_.get_executor(); }

    // Runs `fn` on the context's thread and returns what it returns (or throws what it threw).
    template <class Fn> auto call(Fn&& fn) -> decltype(fn()) {
        using R = decltype(fn());
        std::packaged_task<R()> task(std::forward<Fn>(fn));
        auto result = task.get_future();
        boost::asio::post(context_, [&task] { task(); });
        return result.get();
    }

private:
    boost::asio::io_context context_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    std::thread thread_;
};

// The outcome of waiting for a stream's next element.
template <class T> struct LANTestNext {
    bool timedOut = false;
    std::optional<T> value; // nothing: the stream ended
};

inline LANTestNext<std::vector<std::uint8_t>>
lanTestNextFrame(boost::asio::any_io_executor executor, const std::shared_ptr<FrameStream>& stream,
                 std::chrono::milliseconds within = std::chrono::seconds(10)) {
    auto future = boost::asio::co_spawn(executor, stream->next(), boost::asio::use_future);
    if (future.wait_for(within) != std::future_status::ready) return {true, std::nullopt};
    return {false, future.get()};
}

inline LANTestNext<std::shared_ptr<FrameChannel>>
lanTestNextChannel(boost::asio::any_io_executor executor, FrameChannelStream& stream,
                   std::chrono::milliseconds within = std::chrono::seconds(10)) {
    auto future = boost::asio::co_spawn(executor, stream.next(), boost::asio::use_future);
    if (future.wait_for(within) != std::future_status::ready) return {true, std::nullopt};
    return {false, future.get()};
}

// A plain blocking TCP client, the far end of a channel under test.
class LANTestPeer {
public:
    LANTestPeer(const std::string& address, std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~LANTestPeer() { closeNow(); }
    LANTestPeer(const LANTestPeer&) = delete;
    LANTestPeer& operator=(const LANTestPeer&) = delete;

    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // "127.0.0.1:<port>": how the far end should describe this peer.
    std::string localDescription() const {
        sockaddr_in local{};
        socklen_t length = sizeof local;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
        return std::string(text) + ":" + std::to_string(ntohs(local.sin_port));
    }

    void write(std::span<const std::uint8_t> bytes) const {
        while (!bytes.empty()) {
            const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("the test peer could not write");
            bytes = bytes.subspan(static_cast<std::size_t>(n));
        }
    }
    void shutdownWrite() const { ::shutdown(fd_, SHUT_WR); }
    void closeNow() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    // Exactly `size` bytes, or nothing when the connection ends or stays quiet for `within`.
    std::optional<std::vector<std::uint8_t>>
    read(std::size_t size, std::chrono::milliseconds within = std::chrono::seconds(10)) const {
        std::vector<std::uint8_t> bytes(size);
        std::size_t have = 0;
        while (have < size) {
            pollfd wait{fd_, POLLIN, 0};
            if (::poll(&wait, 1, static_cast<int>(within.count())) != 1) return std::nullopt;
            const auto n = ::recv(fd_, bytes.data() + have, size - have, 0);
            if (n <= 0) return std::nullopt;
            have += static_cast<std::size_t>(n);
        }
        return bytes;
    }
    // Whether the far end closed the connection (end of stream or reset) within `within`.
    bool seesClose(std::chrono::milliseconds within = std::chrono::seconds(10)) const {
        const auto deadline = std::chrono::steady_clock::now() + within;
        std::vector<std::uint8_t> sink(64 * 1024);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd wait{fd_, POLLIN, 0};
            if (::poll(&wait, 1, 100) != 1) continue;
            const auto n = ::recv(fd_, sink.data(), sink.size(), 0);
            if (n <= 0) return true;
        }
        return false;
    }

private:
    int fd_ = -1;
};

// A frame as it travels: the 4-byte big-endian length, then the payload.
inline std::vector<std::uint8_t> lanTestFramed(std::uint32_t length, std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> out{static_cast<std::uint8_t>(length >> 24),
                                  static_cast<std::uint8_t>(length >> 16),
                                  static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

} // namespace morvane::testing
