#pragma once

// The bounded wait for work that may not answer in time (a model, a command, a guest): the
// caller gets the work's value when it finishes within the limit and nothing otherwise. The work
// is never cancelled: after the limit it runs on to its end and its value is dropped.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/MonotonicClock.h"

namespace morvane {

namespace timeout_detail {

template <class A> struct AwaitedValue;
template <class V, class E> struct AwaitedValue<boost::asio::awaitable<V, E>> {
    using type = V;
};

template <class V> struct AsOptional {
    using type = std::optional<V>;
};
template <class V> struct AsOptional<std::optional<V>> {
    using type = std::optional<V>;
};

// Runs `work` and a timer of `limitNanos` on `clock` as two tasks of their own on `executor`;
// true when the work finished first. Cancelling the caller reaches neither task and does not
// end the wait.
boost::asio::awaitable<bool> raceAgainstLimit(boost::asio::any_io_executor executor,
                                              std::shared_ptr<MonotonicClock> clock, std::uint64_t limitNanos,
                                              std::function<boost::asio::awaitable<void>()> work);

// The limit in nanoseconds, or nothing when no limit applies: zero, negative, not a number, or
// too large to count (infinity among them), which no wait could reach anyway.
std::optional<std::uint64_t> limitNanos(double seconds);

template <class Result, class Body>
boost::asio::awaitable<void> fill(Body body, std::shared_ptr<Result> slot) {
    try {
        auto value = co_await body();
        *slot = std::move(value);
    } catch (...) {
        // A body that fails has no value; its failure is not the caller's to catch.
        logDroppedError(LogCategory::platform, "A bounded wait's work failed");
        slot->reset();
    }
}

} // namespace timeout_detail

// The value of `body()` (an awaitable of a value or of an optional value) when it finishes within
// `seconds` on `clock`, else nothing at the limit; a body that throws gives nothing too. With no
// limit (see `limitNanos`) the body is awaited directly on the caller's coroutine. The body and the timer run
// as tasks of their own on `executor`, not on the caller's strand; they keep the clock alive as long as they
// run.
template <class Body>
boost::asio::awaitable<typename timeout_detail::AsOptional<
    typename timeout_detail::AwaitedValue<std::invoke_result_t<Body&>>::type>::type>
withTimeout(boost::asio::any_io_executor executor, std::shared_ptr<MonotonicClock> clock, double seconds,
            Body body) {
    using Result = typename timeout_detail::AsOptional<
        typename timeout_detail::AwaitedValue<std::invoke_result_t<Body&>>::type>::type;
    const std::optional<std::uint64_t> nanos = timeout_detail::limitNanos(seconds);
    if (!nanos) {
        auto direct = std::make_shared<Result>();
        auto run = timeout_detail::fill<Result>(std::move(body), direct);
        co_await std::move(run);
        co_return std::move(*direct);
    }
    auto slot = std::make_shared<Result>();
    std::function<boost::asio::awaitable<void>()> work = [body = std::move(body), slot]() {
        return timeout_detail::fill<Result>(body, slot);
    };
    const bool finished = co_await timeout_detail::raceAgainstLimit(std::move(executor), std::move(clock),
                                                                    *nanos, std::move(work));
    if (!finished) co_return Result{};
    // The work wrote its value before it won the race, and nothing writes it after.
    co_return std::move(*slot);
}

} // namespace morvane
