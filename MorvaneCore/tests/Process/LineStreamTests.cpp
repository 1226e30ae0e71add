#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "MorvaneCore/Process/LineStream.h"
#include "MorvaneCore/Process/OutputLimits.h"
#include "ProcessTestSupport.h"

using namespace morvane;
using namespace morvane::testing;
namespace asio = boost::asio;

namespace {

using Lines = std::vector<std::string>;

TEST(ProcessLineStream, DeliversLinesInOrderThenFinishes) {
    asio::io_context io;
    LineStream stream;
    stream.yield("one");
    stream.yield(Lines{"two", "three"});
    stream.finish();
    stream.yield("after the end");
    EXPECT_EQ(runBounded(io, collect(stream)), (Lines{"one", "two", "three"}));
}

TEST(ProcessLineStream, AnErrorComesAfterTheLinesBeforeIt) {
    asio::io_context io;
    LineStream stream;
    stream.yield("kept");
    stream.finish(std::make_exception_ptr(std::runtime_error("read failed")));
    auto read = [&]() -> asio::awaitable<std::string> {
        Lines got;
        try {
            while (auto line = co_await stream.next())
                got.push_back(*line);
        } catch (const std::runtime_error& e) {
            co_return got.at(0) + "|" + e.what();
        }
        co_return "no error";
    };
    EXPECT_EQ(runBounded(io, read()), "kept|read failed");
}

TEST(ProcessLineStream, AWaitingReaderWakesForLinesYieldedFromAnotherThread) {
    asio::io_context io;
    LineStream stream;
    std::thread producer([&] {
        for (int i = 0; i < 1000; ++i)
            stream.yield(std::to_string(i));
        stream.finish();
    });
    const Lines got = runBounded(io, collect(stream));
    producer.join();
    ASSERT_EQ(got.size(), 1000u);
    EXPECT_EQ(got.front(), "0");
    EXPECT_EQ(got.back(), "999");
}

TEST(ProcessLineStream, LinesBeyondTheUnreadCapAreReplacedByOneMarker) {
    asio::io_context io;
    LineStream stream(10);
    stream.yield(Lines{"aaaa", "bbbb", "cccc", "dddd"}); // the last two do not fit
    EXPECT_EQ(stream.unreadBytes(), 8u);
    auto firstTwo = [&]() -> asio::awaitable<Lines> {
        Lines got;
        got.push_back(*co_await stream.next());
        got.push_back(*co_await stream.next());
        co_return got;
    };
    EXPECT_EQ(runBounded(io, firstTwo()), (Lines{"aaaa", "bbbb"}));
    stream.yield("eeee");
    stream.finish();
    EXPECT_EQ(runBounded(io, collect(stream)), (Lines{OutputLimits::droppedLinesMarker(2, 8), "eeee"}));
}

TEST(ProcessLineStream, ADropAtTheEndStillShowsItsMarker) {
    asio::io_context io;
    LineStream stream(4);
    stream.yield(Lines{"aaaa", "b"});
    stream.finish();
    EXPECT_EQ(runBounded(io, collect(stream)), (Lines{"aaaa", OutputLimits::droppedLinesMarker(1, 1)}));
}

TEST(ProcessLineStream, CancelEndsTheStreamForReaderAndProducer) {
    asio::io_context io;
    LineStream stream;
    std::atomic<int> hookRuns = 0;
    stream.onTermination([&] { ++hookRuns; });
    stream.yield("discarded");
    auto readAfterCancel = [&]() -> asio::awaitable<bool> {
        stream.cancel();
        stream.cancel();
        co_return !(co_await stream.next()).has_value();
    };
    EXPECT_TRUE(runBounded(io, readAfterCancel()));
    EXPECT_EQ(hookRuns, 1);
    EXPECT_TRUE(stream.isTerminated());
    stream.yield("ignored");
    EXPECT_EQ(stream.unreadBytes(), 0u);
}

TEST(ProcessLineStream, TerminationHookRunsAtOnceOnAFinishedStream) {
    LineStream stream;
    stream.finish();
    bool ran = false;
    stream.onTermination([&] { ran = true; });
    EXPECT_TRUE(ran);
}

// A cancelled wait must leave the stream usable: the next reader still gets the next line.
TEST(ProcessLineStream, ACancelledWaitLeavesTheStreamIntact) {
    asio::io_context io;
    LineStream stream;
    auto raceAgainstTimer = [&]() -> asio::awaitable<bool> {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
        auto winner = co_await (stream.next() || timer.async_wait(asio::use_awaitable));
        co_return winner.index() == 1;
    };
    EXPECT_TRUE(runBounded(io, raceAgainstTimer())) << "the timer wins: nothing was yielded";
    stream.yield("later");
    stream.finish();
    EXPECT_EQ(runBounded(io, collect(stream)), Lines{"later"});
}

} // namespace
