/*
 * Provides a clock of uptime nanoseconds whose sleeps suspend a coroutine on an Asio steady timer.
 * `sleepFor` turns a duration into a deadline and leaves the waiting to the clock's `sleepUntil`.
 */
#include "MorvaneCore/Platform/MonotonicClock.h"

#include <chrono>
#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace morvane {
namespace asio = boost::asio;

namespace {

class SteadyClock final : public MonotonicClock {
public:
    explicit SteadyClock(asio::any_io_executor timerExecutor) : timerExecutor_(std::move(timerExecutor)) {}
    std::uint64_t nowNanos() const override { return uptimeNanos(); }
    asio::awaitable<void> sleepUntil(std::uint64_t deadline) override {
        const std::uint64_t now = uptimeNanos();
        // Keeps the unsigned subtraction below from wrapping for a deadline already past.
        if (deadline <= now) co_return;
        asio::any_io_executor executor = timerExecutor_;
        if (!executor) executor = co_await asio::this_coro::executor;
        asio::steady_timer timer(executor);
        timer.expires_after(std::chrono::nanoseconds(deadline - now));
        // The error comes back as a value and is dropped, so a cancelled sleep returns early
        // without throwing.
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }

private:
    asio::any_io_executor timerExecutor_;
};

} // namespace

std::shared_ptr<MonotonicClock> MonotonicClock::steady(asio::any_io_executor timerExecutor) {
    return std::make_shared<SteadyClock>(std::move(timerExecutor));
}

asio::awaitable<void> sleepFor(MonotonicClock& clock, std::uint64_t nanos) {
    const std::uint64_t now = clock.nowNanos();
    // Saturates where the sum would wrap into the past: at now = 10, a request of max - 5 gives
    // max rather than 4.
    const std::uint64_t deadline = nanos > std::numeric_limits<std::uint64_t>::max() - now
                                       ? std::numeric_limits<std::uint64_t>::max()
                                       : now + nanos;
    co_await clock.sleepUntil(deadline);
}

} // namespace morvane
