#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "MorvaneCore/Platform/OneShotEvent.h"
#include "MorvaneCore/Platform/WaiterList.h"

namespace morvane {
namespace asio = boost::asio;

namespace {

// How one spawned wait ended: still waiting, woken, or cancelled (raised operation_aborted).
enum class WaitOutcome { waiting, woken, cancelled };

struct Waiter {
    WaitOutcome outcome = WaitOutcome::waiting;
    int completions = 0;
    asio::cancellation_signal cancel;
};

// Runs every handler that is ready, including those they make ready; a context that ran out of
// work stops, so it is restarted first.
void drainIO(asio::io_context& io) {
    io.restart();
    io.poll();
}

asio::awaitable<void> waitFor(OneShotEvent& event) {
    co_await event.wait();
}

// Each wait gets a slot of its own, so a test can cancel one wait and no other.
void spawnWait(asio::io_context& io, OneShotEvent& event, Waiter& waiter) {
    asio::co_spawn(io, waitFor(event),
                   asio::bind_cancellation_slot(waiter.cancel.slot(), [&waiter](std::exception_ptr failure) {
                       ++waiter.completions;
                       waiter.outcome = WaitOutcome::woken;
                       if (!failure) return;
                       try {
                           std::rethrow_exception(failure);
                       } catch (const boost::system::system_error& error) {
                           if (error.code() == asio::error::operation_aborted)
                               waiter.outcome = WaitOutcome::cancelled;
                       }
                   }));
}

TEST(PlatformOneShotEvent, AWaitThatStartsAfterTheSetReturnsAtOnce) {
    asio::io_context io;
    OneShotEvent event;
    event.set();
    EXPECT_TRUE(event.isSet());
    Waiter waiter;
    spawnWait(io, event, waiter);
    drainIO(io);
    EXPECT_EQ(waiter.outcome, WaitOutcome::woken);
}

// Many waiters parked before the set all wake exactly once; a second set wakes nobody again
// and a wait after it still returns at once.
TEST(PlatformOneShotEvent, EveryParkedWaiterWakesOnceAndASecondSetIsHarmless) {
    asio::io_context io;
    OneShotEvent event;
    std::vector<Waiter> waiters(5);
    for (auto& waiter : waiters)
        spawnWait(io, event, waiter);
    drainIO(io);
    for (const auto& waiter : waiters)
        EXPECT_EQ(waiter.outcome, WaitOutcome::waiting);
    EXPECT_FALSE(event.isSet());

    event.set();
    event.set();
    drainIO(io);
    for (const auto& waiter : waiters) {
        EXPECT_EQ(waiter.outcome, WaitOutcome::woken);
        EXPECT_EQ(waiter.completions, 1);
    }
    Waiter late;
    spawnWait(io, event, late);
    drainIO(io);
    EXPECT_EQ(late.outcome, WaitOutcome::woken);
}

TEST(PlatformOneShotEvent, CancellingOneWaitLeavesTheOthersWaiting) {
    asio::io_context io;
    OneShotEvent event;
    std::vector<Waiter> waiters(3);
    for (auto& waiter : waiters)
        spawnWait(io, event, waiter);
    drainIO(io);

    waiters[1].cancel.emit(asio::cancellation_type::terminal);
    drainIO(io);
    EXPECT_EQ(waiters[0].outcome, WaitOutcome::waiting);
    EXPECT_EQ(waiters[1].outcome, WaitOutcome::cancelled);
    EXPECT_EQ(waiters[2].outcome, WaitOutcome::waiting);

    event.set();
    // A cancellation after the wake finds no wait left and changes nothing.
    waiters[2].cancel.emit(asio::cancellation_type::terminal);
    drainIO(io);
    EXPECT_EQ(waiters[0].outcome, WaitOutcome::woken);
    EXPECT_EQ(waiters[1].outcome, WaitOutcome::cancelled);
    EXPECT_EQ(waiters[1].completions, 1);
    EXPECT_EQ(waiters[2].outcome, WaitOutcome::woken);
}

asio::awaitable<void> waitQuietly(OneShotEvent& event, bool& returned) {
    co_await event.waitUnlessCancelled();
    returned = true;
}

TEST(PlatformOneShotEvent, AQuietWaitReturnsWhenCancelledWithoutTheEvent) {
    asio::io_context io;
    OneShotEvent event;
    asio::cancellation_signal cancel;
    bool returned = false;
    std::exception_ptr failure;
    asio::co_spawn(io, waitQuietly(event, returned),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) { failure = e; }));
    drainIO(io);
    EXPECT_FALSE(returned);
    cancel.emit(asio::cancellation_type::terminal);
    drainIO(io);
    EXPECT_TRUE(returned);
    EXPECT_FALSE(failure);
    EXPECT_FALSE(event.isSet());
}

using Resumed = std::pair<std::thread::id, bool>; // the thread, and whether it ran on the strand

asio::awaitable<void> waitOnStrand(OneShotEvent& event,
                                   const asio::strand<asio::io_context::executor_type>& strand,
                                   std::promise<void>& parked, std::promise<Resumed>& resumed) {
    parked.set_value();
    co_await event.wait();
    resumed.set_value({std::this_thread::get_id(), strand.running_in_this_thread()});
}

// The setter's thread never runs the waiter: it resumes on its own strand, in the thread that
// serves that strand's context.
TEST(PlatformOneShotEvent, ASetFromAnotherThreadResumesTheWaiterOnItsOwnExecutor) {
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::thread runner([&io] { io.run(); });
    const std::thread::id runnerID = runner.get_id();
    auto strand = asio::make_strand(io);

    OneShotEvent event;
    std::promise<void> parked;
    std::promise<Resumed> resumed;
    asio::co_spawn(strand, waitOnStrand(event, strand, parked, resumed), [](std::exception_ptr) {});
    parked.get_future().wait();
    // The wait parks without suspending after `parked`, so anything posted to the strand now
    // runs after it has parked.
    std::promise<void> behind;
    asio::post(strand, [&behind] { behind.set_value(); });
    behind.get_future().wait();

    event.set();
    auto future = resumed.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const auto [thread, onStrand] = future.get();
    EXPECT_EQ(thread, runnerID);
    EXPECT_NE(thread, std::this_thread::get_id());
    EXPECT_TRUE(onStrand);
    work.reset();
    runner.join();
}

asio::awaitable<void> waitForValue(WaiterList& waiters, std::mutex& mutex, const int& value, int wanted,
                                   int& woken) {
    co_await waiters.wait(mutex, [&value, wanted] { return value >= wanted; });
    ++woken;
}

// The list checks the waiter's condition under the caller's mutex before it parks, so a
// condition that already holds never waits for a notification.
TEST(PlatformWaiterList, AConditionThatHoldsUnderTheLockDoesNotPark) {
    asio::io_context io;
    std::mutex mutex;
    WaiterList waiters;
    int value = 0;
    int woken = 0;
    asio::co_spawn(io, waitForValue(waiters, mutex, value, 0, woken), [](std::exception_ptr) {});
    asio::co_spawn(io, waitForValue(waiters, mutex, value, 1, woken), [](std::exception_ptr) {});
    drainIO(io);
    EXPECT_EQ(woken, 1);
    {
        std::lock_guard guard(mutex);
        EXPECT_FALSE(waiters.empty());
        value = 1;
        waiters.notifyAll();
        EXPECT_TRUE(waiters.empty());
    }
    drainIO(io);
    EXPECT_EQ(woken, 2);
}

// An executor of a thread pool that hands the function of the `countdown`-th call from now to
// another of the pool's threads and returns only when it has run: whatever the poster still does
// after posting happens after the posted work, the order a loaded machine can give.
struct HandOverState {
    std::atomic<int> countdown{0};
};

class HandOverExecutor {
public:
    HandOverExecutor(asio::thread_pool::executor_type inner, std::shared_ptr<HandOverState> state)
        : inner_(inner), state_(std::move(state)) {}

    asio::execution_context& query(asio::execution::context_t) const noexcept {
        return asio::query(inner_, asio::execution::context);
    }
    static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
        return asio::execution::blocking.never;
    }
    HandOverExecutor require(asio::execution::blocking_t::never_t) const { return *this; }

    template <class F> void execute(F f) const {
        if (state_->countdown.load() == 0 || state_->countdown.fetch_sub(1) != 1) {
            asio::post(inner_, std::move(f));
            return;
        }
        auto ran = std::make_shared<std::promise<void>>();
        auto done = ran->get_future();
        asio::post(inner_, [f = std::move(f), ran]() mutable {
            f();
            ran->set_value();
        });
        done.wait();
    }

    friend bool operator==(const HandOverExecutor& a, const HandOverExecutor& b) noexcept {
        return a.inner_ == b.inner_ && a.state_ == b.state_;
    }
    friend bool operator!=(const HandOverExecutor& a, const HandOverExecutor& b) noexcept {
        return !(a == b);
    }

private:
    asio::thread_pool::executor_type inner_;
    std::shared_ptr<HandOverState> state_;
};

// Whether the mutex was free when the wait returned. `parked` is set under the lock once the
// condition is found not to hold, so the wait is on the list when the lock is next free.
asio::awaitable<bool> waitAndTryTheLock(WaiterList& waiters, std::mutex& mutex, HandOverState& state,
                                        bool ready, std::promise<void>& parked) {
    if (ready) state.countdown = 1;
    try {
        co_await waiters.wait(mutex, [ready, &parked] {
            if (!ready) parked.set_value();
            return ready;
        });
    } catch (const boost::system::system_error&) {
    }
    const bool free = mutex.try_lock();
    if (free) mutex.unlock();
    co_return free;
}

// A waiter may resume on another thread at once and free what holds the mutex (its owner is
// often the waiter's last reference): the list lets go of the lock before it wakes a waiter,
// whether the condition held from the start or the wait was cancelled.
TEST(PlatformWaiterList, AWaiterResumesOnlyOnceTheListHasLetGoOfTheMutex) {
    for (const bool readyAtOnce : {true, false}) {
        SCOPED_TRACE(readyAtOnce ? "condition held at once" : "wait cancelled");
        asio::thread_pool pool(2);
        auto state = std::make_shared<HandOverState>();
        const asio::any_io_executor executor = HandOverExecutor(pool.get_executor(), state);
        std::mutex mutex;
        WaiterList waiters;
        asio::cancellation_signal cancel;
        std::promise<void> parked;
        std::promise<bool> result;
        asio::co_spawn(executor, waitAndTryTheLock(waiters, mutex, *state, readyAtOnce, parked),
                       asio::bind_cancellation_slot(cancel.slot(), [&result](std::exception_ptr, bool free) {
                           result.set_value(free);
                       }));
        if (!readyAtOnce) {
            ASSERT_EQ(parked.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
            { std::lock_guard guard(mutex); }
            // The cancellation itself reaches the coroutine through its executor first.
            state->countdown = 2;
            cancel.emit(asio::cancellation_type::terminal);
        }
        auto free = result.get_future();
        ASSERT_EQ(free.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        EXPECT_TRUE(free.get());
        pool.join();
    }
}

} // namespace
} // namespace morvane
