#pragma once

// The monotonic clock that waits are measured on: debounces, coalescing intervals, periodic
// checks. The engine uses steady timers; tests drive a clock by hand so that nothing waits for
// real time.

#include <cstdint>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Platform/Uptime.h"

namespace morvane {

class MonotonicClock {
public:
    virtual ~MonotonicClock() = default;
    virtual std::uint64_t nowNanos() const = 0;
    // Returns at the deadline, or early when the wait is cancelled; never raises.
    virtual boost::asio::awaitable<void> sleepUntil(std::uint64_t deadlineNanos) = 0;

    // `uptimeNanos()` and steady timers. The timers run on `timerExecutor` when one is given,
    // else on the executor of the waiting coroutine; a waiter whose own executor is no I/O
    // context (the main thread's adapter) passes the engine's.
    static std::shared_ptr<MonotonicClock> steady(boost::asio::any_io_executor timerExecutor = {});
};

// `clock.sleepUntil(clock.nowNanos() + nanos)`, without overflowing.
boost::asio::awaitable<void> sleepFor(MonotonicClock& clock, std::uint64_t nanos);

} // namespace morvane
