#pragma once

// Stores of a bench that share one loop on the bench's own thread: the loop turns only while
// the bench waits, so a measured step is never raced by a thread of the bench's making.

#include <chrono>
#include <functional>
#include <future>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace morvane::bench {

class StoreLoop {
public:
    using Clock = std::chrono::steady_clock;

    // `bound`: the longest a step may take before its value (or failure) is asked for anyway.
    explicit StoreLoop(Clock::duration bound) : bound_(bound) {}

    // Runs the loop until `done` holds, checked between turns of at most a millisecond.
    bool pump(const std::function<bool()>& done, Clock::duration bound) {
        const auto until = Clock::now() + bound;
        while (!onMain(done)) {
            if (Clock::now() >= until) return false;
            turn();
        }
        return true;
    }
    template <class T> T run(boost::asio::awaitable<T> work) {
        auto future = boost::asio::co_spawn(io, std::move(work), boost::asio::use_future);
        const auto until = Clock::now() + bound_;
        while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready && Clock::now() < until)
            turn();
        return future.get();
    }
    // `step` on the stores' main thread (the loop's), its value given back.
    template <class Fn> auto onMain(Fn&& step) -> decltype(step()) {
        using Value = decltype(step());
        return run(stepOf<Value>(std::function<Value()>(std::forward<Fn>(step))));
    }

    boost::asio::io_context io;

private:
    void turn() {
        io.restart();
        io.run_for(std::chrono::milliseconds(1));
    }
    template <class Value> static boost::asio::awaitable<Value> stepOf(std::function<Value()> step) {
        co_return step();
    }

    Clock::duration bound_;
};

} // namespace morvane::bench
