#pragma once

// What the punch and reliable-UDP tests share: waiting for a datagram on a socket the test plays
// the peer with, and a reader that drains a channel's frame stream into a list a test can wait on.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "MorvaneCore/Transport/UDPSocket.h"
#include "MorvaneProtocol/FrameChannel.h"

namespace morvane::testing {

// The next datagram on `socket`, or nothing after `wait`. Polls every half millisecond.
inline std::optional<UDPSocket::Datagram> punchRudpReceive(UDPSocket& socket,
                                                           std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (auto datagram = socket.tryReceive()) return datagram;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
}

// Every datagram that arrives on `socket` during `span`, with its arrival time.
struct PunchRudpArrival {
    UDPSocket::Datagram datagram;
    std::chrono::steady_clock::time_point at;
};
inline std::vector<PunchRudpArrival> punchRudpCollect(UDPSocket& socket, std::chrono::milliseconds span) {
    std::vector<PunchRudpArrival> arrivals;
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
        if (auto datagram = socket.tryReceive())
            arrivals.push_back({std::move(*datagram), std::chrono::steady_clock::now()});
        else
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return arrivals;
}

// Reads a frame stream to its end on `executor`.
class PunchRudpFrameReader {
public:
    PunchRudpFrameReader(boost::asio::any_io_executor executor, std::shared_ptr<FrameStream> stream)
        : state_(std::make_shared<State>()) {
        boost::asio::co_spawn(
            executor,
            [stream, state = state_]() -> boost::asio::awaitable<void> {
                for (;;) {
                    auto frame = co_await stream->next();
                    std::lock_guard guard(state->mutex);
                    if (!frame) {
                        state->ended = true;
                        state->changed.notify_all();
                        co_return;
                    }
                    state->frames.push_back(std::move(*frame));
                    state->changed.notify_all();
                }
            },
            boost::asio::detached);
    }

    bool waitForCount(std::size_t count, std::chrono::milliseconds wait) {
        std::unique_lock lock(state_->mutex);
        return state_->changed.wait_for(lock, wait, [&] { return state_->frames.size() >= count; });
    }
    bool waitForEnd(std::chrono::milliseconds wait) {
        std::unique_lock lock(state_->mutex);
        return state_->changed.wait_for(lock, wait, [&] { return state_->ended; });
    }
    bool ended() {
        std::lock_guard guard(state_->mutex);
        return state_->ended;
    }
    std::size_t count() {
        std::lock_guard guard(state_->mutex);
        return state_->frames.size();
    }
    std::vector<std::vector<std::uint8_t>> take() {
        std::lock_guard guard(state_->mutex);
        return std::move(state_->frames);
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::vector<std::uint8_t>> frames;
        bool ended = false;
    };
    std::shared_ptr<State> state_;
};

} // namespace morvane::testing
