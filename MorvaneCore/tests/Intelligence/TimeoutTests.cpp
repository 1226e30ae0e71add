/*
 * Checks withTimeout, which awaits a body for a limited time and gives its value or nothing.
 * Bodies wait on a Gate the test releases, and time moves only when the manual clock is advanced,
 * so no test depends on real delays. A test starts a caller, changes the clock or the gate, and
 * then drains io so that the coroutines can react; without the drain the effect is not yet
 * visible.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "MorvaneCore/Intelligence/Timeout.h"
#include "MorvaneCore/Platform/OneShotEvent.h"
#include "Support/ManualClock.h"

namespace morvane {
namespace {

namespace asio = boost::asio;

constexpr std::uint64_t nsPerSecond = 1'000'000'000;

// Work that ends when the test releases it, with the value it was given.
struct Gate {
    OneShotEvent release;
    // Set after the wait, so it tells whether the body itself ran to its end, whatever its caller
    // was given.
    bool finished = false;
};

// The gate is taken by value: the coroutine frame then shares ownership and can outlive the caller
// that gave up on it.
asio::awaitable<std::optional<int>> gated(std::shared_ptr<Gate> gate, std::optional<int> value) {
    co_await gate->release.wait();
    gate->finished = true;
    co_return value;
}

asio::awaitable<int> plain(std::shared_ptr<Gate> gate) {
    co_await gate->release.wait();
    gate->finished = true;
    co_return 5;
}

asio::awaitable<std::optional<int>> failing(std::shared_ptr<Gate> gate) {
    co_await gate->release.wait();
    gate->finished = true;
    throw std::runtime_error("model failed");
}

template <class Body>
asio::awaitable<void> callWithTimeout(asio::any_io_executor executor,
                                      std::shared_ptr<testing::ManualClock> clock, double seconds, Body body,
                                      std::shared_ptr<std::optional<std::optional<int>>> out) {
    // A plain int or an optional from the body both arrive here as an optional; a failed body is
    // expected as an empty one, not as an exception.
    std::optional<int> value = co_await withTimeout(executor, clock, seconds, std::move(body));
    *out = value;
}

class TimeoutTest : public ::testing::Test {
protected:
    // Runs what is ready without blocking. The restart is needed because a context that ran out of
    // work would otherwise ignore new handlers.
    void drain() {
        io.restart();
        io.poll();
    }

    // Starts a caller of withTimeout; the result is set once the caller returns.
    template <class Body>
    std::shared_ptr<std::optional<std::optional<int>>> start(double seconds, Body body,
                                                             asio::cancellation_slot slot = {}) {
        // The outer optional says whether the caller has returned, the inner one holds what it
        // got. Thus an empty outer value means still waiting, and a set outer with an empty inner
        // means it ended with nothing.
        auto out = std::make_shared<std::optional<std::optional<int>>>();
        asio::co_spawn(io, callWithTimeout(io.get_executor(), clock, seconds, std::move(body), out),
                       asio::bind_cancellation_slot(slot, [](std::exception_ptr e) {
                           // An exception escaping the caller is thrown out of drain and fails the
                           // test instead of being lost.
                           if (e) std::rethrow_exception(e);
                       }));
        drain();
        return out;
    }

    asio::io_context io;
    std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>(io.get_executor());
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
};

TEST_F(TimeoutTest, WithoutALimitTheBodyIsAwaitedHoweverLongItTakes) {
    // None of these yields a usable deadline: zero, negative, not a number, infinite, and 1e300
    // seconds, far more nanoseconds than 64 bits can count. No sleeper may be registered for them.
    const double limits[] = {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity(), 1e300};
    for (double limit : limits) {
        // The previous gate is already released, so a new one is needed to hold the next body
        // back.
        gate = std::make_shared<Gate>();
        auto out = start(limit, [g = gate] { return gated(g, 7); });
        EXPECT_EQ(clock->sleeperCount(), 0u) << limit;
        clock->advance(100'000 * nsPerSecond);
        drain();
        EXPECT_FALSE(out->has_value()) << limit;
        gate->release.set();
        drain();
        EXPECT_EQ(*out, std::optional<std::optional<int>>(7)) << limit;
    }
}

TEST_F(TimeoutTest, ABodyThatFinishesInTimeGivesItsValueAndEndsTheTimer) {
    auto out = start(5.0, [g = gate] { return gated(g, 7); });
    EXPECT_EQ(clock->sleeperCount(), 1u);
    clock->advance(4 * nsPerSecond);
    drain();
    EXPECT_FALSE(out->has_value());
    gate->release.set();
    drain();
    EXPECT_EQ(*out, std::optional<std::optional<int>>(7));
    // A timer left behind would still count as a sleeper, so zero shows it was ended with the
    // body.
    EXPECT_EQ(clock->sleeperCount(), 0u);
}

TEST_F(TimeoutTest, ABodyThatOutlivesTheLimitGivesNothingAndRunsOn) {
    auto out = start(2.5, [g = gate] { return gated(g, 7); });
    clock->advance(2 * nsPerSecond);
    drain();
    EXPECT_FALSE(out->has_value());
    // Two seconds plus half a second reach the 2.5 s limit exactly, which also shows that the
    // fraction is not rounded away.
    clock->advance(nsPerSecond / 2);
    drain();
    ASSERT_TRUE(out->has_value());
    EXPECT_EQ(**out, std::nullopt);
    EXPECT_FALSE(gate->finished);
    // The body was not cancelled by the timeout: it finishes once released, and its 7 does not
    // replace the result already given.
    gate->release.set();
    drain();
    EXPECT_TRUE(gate->finished);
    EXPECT_EQ(**out, std::nullopt);
}

TEST_F(TimeoutTest, AbsentAndFailedBodiesGiveNothingAtOnce) {
    auto absent = start(5.0, [g = gate] { return gated(g, std::nullopt); });
    auto failed = start(5.0, [g = gate] { return failing(g); });
    auto failedWithoutLimit = start(0.0, [g = gate] { return failing(g); });
    // One release ends three bodies. The clock is never advanced, so the two callers with a limit
    // return because of their bodies and not the timer.
    gate->release.set();
    drain();
    ASSERT_TRUE(failedWithoutLimit->has_value());
    EXPECT_EQ(**failedWithoutLimit, std::nullopt);
    ASSERT_TRUE(absent->has_value());
    EXPECT_EQ(**absent, std::nullopt);
    ASSERT_TRUE(failed->has_value());
    EXPECT_EQ(**failed, std::nullopt);
    EXPECT_EQ(clock->sleeperCount(), 0u);
}

TEST_F(TimeoutTest, ABodyOfAPlainValueCountsAsPresent) {
    auto out = start(5.0, [g = gate] { return plain(g); });
    gate->release.set();
    drain();
    EXPECT_EQ(*out, std::optional<std::optional<int>>(5));
}

TEST_F(TimeoutTest, CancellingTheCallerChangesNothing) {
    asio::cancellation_signal finishing, expiring;
    auto first = start(
        5.0, [g = gate] { return gated(g, 7); }, finishing.slot());
    auto late = std::make_shared<Gate>();
    auto second_ = start(
        5.0, [g = late] { return gated(g, 8); }, expiring.slot());
    // Both callers receive the cancellation while waiting and must go on. The first then ends
    // through its body, the second through its timer after the full 5 s.
    finishing.emit(asio::cancellation_type::all);
    expiring.emit(asio::cancellation_type::all);
    drain();
    EXPECT_FALSE(first->has_value());
    EXPECT_FALSE(second_->has_value());

    gate->release.set();
    drain();
    EXPECT_EQ(*first, std::optional<std::optional<int>>(7));
    EXPECT_FALSE(second_->has_value());

    clock->advance(5 * nsPerSecond);
    drain();
    ASSERT_TRUE(second_->has_value());
    EXPECT_EQ(**second_, std::nullopt);
    EXPECT_FALSE(late->finished);
    late->release.set();
    drain();
    EXPECT_TRUE(late->finished);
}

} // namespace
} // namespace morvane
