#pragma once

// What the tailnet tests share: an engine executor served by threads of its own (the node's
// dial and accept threads hand their results to it from outside), a bounded way to run one of
// the node's operations to its end, a recorder of a node's status stream, and plain loopback
// sockets for the far ends.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "MorvaneCore/Platform/UniqueFd.h"
#include "MorvaneCore/Transport/TailnetNode.h"

namespace morvane::testing {

class TailnetEngine {
public:
    TailnetEngine() : work_(boost::asio::make_work_guard(context_)) {
        for (int i = 0; i < 2; ++i)
            threads_.emplace_back([this] { context_.run(); });
    }
    ~TailnetEngine() {
        work_.reset();
        context_.stop();
        for (auto& thread : threads_)
            thread.join();
    }

    boost::asio::any_io_executor executor() { return context_.get_executor(); }

    // Runs `operation` to its end (its failure rethrown here); a run past `bound` is a hang.
    template <class T>
    T run(boost::asio::awaitable<T> operation, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
        return wait(start(std::move(operation)), bound);
    }
    template <class T> std::future<T> start(boost::asio::awaitable<T> operation) {
        return boost::asio::co_spawn(context_, std::move(operation), boost::asio::use_future);
    }
    template <class T>
    static T wait(std::future<T> future, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
        if (future.wait_for(bound) != std::future_status::ready) throw std::runtime_error("operation hung");
        return future.get();
    }

private:
    boost::asio::io_context context_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

// Every status a stream yields, in order.
class TailnetStatusRecorder {
public:
    TailnetStatusRecorder(TailnetEngine& engine, std::unique_ptr<TailnetNode::StatusStream> stream)
        : state_(std::make_shared<State>()) {
        boost::asio::co_spawn(engine.executor(), drain(std::move(stream), state_), boost::asio::detached);
    }

    std::vector<TailnetStatus> statuses() const {
        std::lock_guard guard(state_->mutex);
        return state_->statuses;
    }
    bool waitFor(const TailnetStatus& status,
                 std::chrono::milliseconds bound = std::chrono::seconds(10)) const {
        std::unique_lock lock(state_->mutex);
        return state_->changed.wait_for(
            lock, bound, [&] { return !state_->statuses.empty() && state_->statuses.back() == status; });
    }

private:
    struct State {
        mutable std::mutex mutex;
        std::condition_variable changed;
        std::vector<TailnetStatus> statuses;
    };
    std::shared_ptr<State> state_;

    static boost::asio::awaitable<void> drain(std::unique_ptr<TailnetNode::StatusStream> stream,
                                              std::shared_ptr<State> state) {
        while (std::optional<TailnetStatus> status = co_await stream->next()) {
            {
                std::lock_guard guard(state->mutex);
                state->statuses.push_back(*status);
            }
            state->changed.notify_all();
        }
    }
};

// A plain TCP listener on a loopback address, port chosen by the system.
struct TailnetPlainListener {
    UniqueFd fd;
    std::uint16_t port = 0;

    explicit TailnetPlainListener(const char* address = "127.0.0.1") {
        fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, address, &local.sin_addr);
        socklen_t length = sizeof local;
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), length) != 0 ||
            ::listen(fd.get(), 8) != 0 ||
            ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0)
            throw std::runtime_error("loopback listener failed");
        port = ntohs(local.sin_port);
    }

    // The next connection, or none within `bound`.
    UniqueFd accept(std::chrono::milliseconds bound = std::chrono::seconds(10)) const {
        pollfd ready{fd.get(), POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(bound.count())) != 1) return UniqueFd();
        return UniqueFd(::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    }
};

// Connects to address:port; an invalid descriptor when refused.
inline UniqueFd tailnetConnect(const std::string& address, std::uint16_t port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &target.sin_addr);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) return UniqueFd();
    return fd;
}

// Reads exactly `size` bytes within `bound`, or what came before the end of stream.
inline std::vector<std::uint8_t>
tailnetReadBytes(int fd, std::size_t size, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    std::vector<std::uint8_t> bytes;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (bytes.size() < size) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd ready{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) != 1) break;
        std::uint8_t chunk[4096];
        const ssize_t n = ::read(fd, chunk, std::min(sizeof chunk, size - bytes.size()));
        if (n <= 0) break;
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    return bytes;
}

// Whether the far end closed the connection within `bound` (end of stream or a reset).
inline bool tailnetSeesEnd(int fd, std::chrono::milliseconds bound = std::chrono::seconds(5)) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(bound.count())) != 1) return false;
    std::uint8_t byte;
    return ::read(fd, &byte, 1) <= 0;
}

// One frame as the channels write it: a 4-byte big-endian length, then the payload.
inline std::vector<std::uint8_t> tailnetFramed(const std::string& payload) {
    const auto size = static_cast<std::uint32_t>(payload.size());
    std::vector<std::uint8_t> bytes{static_cast<std::uint8_t>(size >> 24),
                                    static_cast<std::uint8_t>(size >> 16),
                                    static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)};
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

} // namespace morvane::testing
