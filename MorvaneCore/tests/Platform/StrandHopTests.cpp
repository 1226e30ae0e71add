#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "MorvaneCore/Platform/StrandHop.h"

namespace morvane {
namespace {

namespace asio = boost::asio;

// The confinement check of actors that keep their strand type-erased rests on this answer.
TEST(StrandHopHeldStrand, AnswersWhetherTheCallerRunsOnTheHeldStrand) {
    asio::io_context context;
    const asio::any_io_executor plain = context.get_executor(); // not a strand at all
    // Made as every actor makes its own: from the type-erased executor it was given.
    const asio::any_io_executor strand = asio::make_strand(plain);
    const asio::any_io_executor otherStrand = asio::make_strand(plain);

    EXPECT_FALSE(HeldStrand{strand}.running_in_this_thread()); // not running anything yet
    bool onOwn = false, onOther = true, onPlain = true;
    asio::post(strand, [&] {
        onOwn = HeldStrand{strand}.running_in_this_thread();
        onOther = HeldStrand{otherStrand}.running_in_this_thread();
        onPlain = HeldStrand{plain}.running_in_this_thread();
    });
    context.run();
    EXPECT_TRUE(onOwn);
    EXPECT_FALSE(onOther);
    EXPECT_FALSE(onPlain);
}

asio::awaitable<int> answerAtOnce() {
    co_return 7;
}

asio::awaitable<std::string> waitUntilCancelled(std::shared_ptr<std::atomic<bool>> started) {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::minutes(5));
    started->store(true);
    const auto [error] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return error == asio::error::operation_aborted ? "cancelled" : "ran out";
}

asio::awaitable<std::string> hopThenWait(asio::any_io_executor strand,
                                         std::shared_ptr<std::atomic<bool>> started) {
    co_return co_await runOn(strand, waitUntilCancelled(std::move(started)));
}

asio::awaitable<int> hopAndAnswer(asio::any_io_executor strand) {
    co_return co_await runOn(strand, answerAtOnce());
}

asio::awaitable<void> hopAndFail(asio::any_io_executor strand) {
    co_await runOn(strand, []() -> asio::awaitable<void> {
        throw std::runtime_error("failed on the strand");
        co_return;
    }());
}

// A caller cancelled while it waits on another strand passes the cancellation to the work there,
// and gets the work's own answer back.
TEST(StrandHopRunOn, TheCallersCancellationReachesTheWork) {
    asio::thread_pool pool(3);
    const asio::any_io_executor caller = asio::make_strand(asio::any_io_executor(pool.get_executor()));
    const asio::any_io_executor strand = asio::make_strand(asio::any_io_executor(pool.get_executor()));
    auto started = std::make_shared<std::atomic<bool>>(false);
    asio::cancellation_signal signal;
    std::promise<std::string> answer;
    asio::co_spawn(caller, hopThenWait(strand, started),
                   asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr, std::string text) {
                       answer.set_value(std::move(text));
                   }));
    while (!started->load())
        std::this_thread::yield();
    asio::post(caller, [&] { signal.emit(asio::cancellation_type::terminal); });
    auto future = answer.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(future.get(), "cancelled");
    pool.join();
}

// The work's value and its exception come back to the caller, and the caller resumes on its own
// executor.
TEST(StrandHopRunOn, HandsBackTheValueOrTheFailureOnTheCallersExecutor) {
    asio::thread_pool pool(2);
    const asio::any_io_executor caller = asio::make_strand(asio::any_io_executor(pool.get_executor()));
    const asio::any_io_executor strand = asio::make_strand(asio::any_io_executor(pool.get_executor()));
    std::promise<std::pair<int, bool>> answer;
    asio::co_spawn(
        caller,
        [](asio::any_io_executor strand,
           asio::any_io_executor caller) -> asio::awaitable<std::pair<int, bool>> {
            const int value = co_await hopAndAnswer(strand);
            co_return std::pair(value, HeldStrand{caller}.running_in_this_thread());
        }(strand, caller),
        [&](std::exception_ptr, std::pair<int, bool> got) { answer.set_value(got); });
    EXPECT_EQ(answer.get_future().get(), std::pair(7, true));

    std::promise<std::string> failure;
    asio::co_spawn(caller, hopAndFail(strand), [&](std::exception_ptr error) {
        try {
            if (error) std::rethrow_exception(error);
            failure.set_value("no failure");
        } catch (const std::exception& e) {
            failure.set_value(e.what());
        }
    });
    EXPECT_EQ(failure.get_future().get(), "failed on the strand");
    pool.join();
}

asio::awaitable<bool> runsOnAStrand() {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    co_return HeldStrand{executor}.running_in_this_thread();
}

asio::awaitable<bool> hopToPool(asio::any_io_executor pool) {
    auto running = runOn(pool, runsOnAStrand());
    co_return co_await std::move(running);
}

// Work given a pool runs on a strand of its own made from it, where the caller's relayed
// cancellation is emitted too: emitted on another of the pool's threads, it walked the work's
// cancellation slot while the work installed its next wait's handler there.
TEST(StrandHopRunOn, WorkGivenAPoolRunsOnAStrandOfItsOwn) {
    asio::thread_pool pool(2);
    const asio::any_io_executor caller = asio::make_strand(asio::any_io_executor(pool.get_executor()));
    auto onStrand = asio::co_spawn(caller, hopToPool(pool.get_executor()), asio::use_future);
    ASSERT_EQ(onStrand.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(onStrand.get());
    pool.join();
}

// A cancellation that races the end of the work finds nothing freed under it. Asio's own
// co_spawn(..., use_awaitable) lost this race now and then and fired into a freed signal.
TEST(StrandHopRunOn, ACancellationRacingTheEndOfTheWorkIsHarmless) {
    asio::thread_pool pool(4);
    const asio::any_io_executor strand = asio::make_strand(asio::any_io_executor(pool.get_executor()));
    constexpr int rounds = 3000;
    std::atomic<int> ended{0};
    for (int round = 0; round < rounds; ++round) {
        const asio::any_io_executor caller = asio::make_strand(asio::any_io_executor(pool.get_executor()));
        auto signal = std::make_shared<asio::cancellation_signal>();
        asio::co_spawn(caller, hopAndAnswer(strand),
                       asio::bind_cancellation_slot(signal->slot(),
                                                    [&ended, signal](std::exception_ptr, int) { ++ended; }));
        asio::post(caller, [signal] { signal->emit(asio::cancellation_type::terminal); });
    }
    pool.join();
    EXPECT_EQ(ended.load(), rounds);
}

} // namespace
} // namespace morvane
