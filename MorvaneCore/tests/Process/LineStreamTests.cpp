#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ostream>
#include <stdexcept>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "MorvaneCore/Process/LineSplitter.h"
#include "MorvaneCore/Process/LineStream.h"
#include "MorvaneCore/Process/OutputLimits.h"
#include "ProcessTestSupport.h"

namespace morvane {
namespace asio = boost::asio;

namespace {

using testing::collect;
using testing::runBounded;

using StreamLines = std::vector<std::string>;

TEST(ProcessLineStream, DeliversLinesInOrderThenFinishes) {
    asio::io_context io;
    LineStream stream;
    stream.yield("one");
    stream.yield(StreamLines{"two", "three"});
    stream.finish();
    stream.yield("after the end");
    EXPECT_EQ(runBounded(io, collect(stream)), (StreamLines{"one", "two", "three"}));
}

TEST(ProcessLineStream, AnErrorComesAfterTheLinesBeforeIt) {
    asio::io_context io;
    LineStream stream;
    stream.yield("kept");
    stream.finish(std::make_exception_ptr(std::runtime_error("read failed")));
    auto read = [&]() -> asio::awaitable<std::string> {
        StreamLines got;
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
    const StreamLines got = runBounded(io, collect(stream));
    producer.join();
    ASSERT_EQ(got.size(), 1000u);
    EXPECT_EQ(got.front(), "0");
    EXPECT_EQ(got.back(), "999");
}

asio::awaitable<void> setWhenThereIsRoom(LineStream stream, bool& flag) {
    co_await stream.waitForRoom();
    flag = true;
}

// The cap never drops a line; it counts each line's bookkeeping beside its text, so lines
// with no text still fill it.
TEST(ProcessLineStream, LinesPastTheCapAreKeptAndEachLineIsCharged) {
    asio::io_context io;
    constexpr std::size_t perLine = OutputLimits::lineOverheadBytes;
    LineStream stream(10);
    stream.yield(StreamLines{"aaaa", "bbbb", "cccc"});
    EXPECT_EQ(stream.unreadBytes(), 12 + 3 * perLine);
    EXPECT_FALSE(stream.hasRoom());
    stream.yield(StreamLines{"", "", ""});
    EXPECT_EQ(stream.unreadBytes(), 12 + 6 * perLine) << "an empty line is not free";
    stream.finish();
    EXPECT_EQ(runBounded(io, collect(stream)), (StreamLines{"aaaa", "bbbb", "cccc", "", "", ""}));
    EXPECT_EQ(stream.unreadBytes(), 0u);
}

// A producer past the cap waits until the consumer has taken enough to go below it again, and
// no longer: every batch the consumer finishes may be the one that makes room.
TEST(ProcessLineStream, AProducerWaitsForRoomUntilTheConsumerDrainsBelowTheCap) {
    asio::io_context io;
    constexpr std::size_t perLine = OutputLimits::lineOverheadBytes;
    LineStream stream(2 * (4 + perLine));
    stream.yield("aaaa");
    stream.yield("bbbb");
    ASSERT_FALSE(stream.hasRoom());
    bool roomMade = false;
    asio::co_spawn(io, setWhenThereIsRoom(stream, roomMade), asio::detached);
    io.poll();
    EXPECT_FALSE(roomMade) << "nothing was read yet";
    EXPECT_EQ(runBounded(io, stream.next()), "aaaa");
    io.restart();
    io.poll();
    EXPECT_TRUE(roomMade);
    EXPECT_EQ(stream.unreadBytes(), 4 + perLine);
}

TEST(ProcessLineStream, EndingTheStreamReleasesAProducerWaitingForRoom) {
    for (const bool cancel : {true, false}) {
        asio::io_context io;
        LineStream stream(1);
        stream.yield("full");
        bool released = false;
        asio::co_spawn(io, setWhenThereIsRoom(stream, released), asio::detached);
        io.poll();
        ASSERT_FALSE(released);
        if (cancel)
            stream.cancel();
        else
            stream.finish();
        io.restart();
        io.poll();
        EXPECT_TRUE(released) << (cancel ? "cancel" : "finish");
    }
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
    EXPECT_EQ(runBounded(io, collect(stream)), StreamLines{"later"});
}

// What a pipe's reader does with what it reads: each read's complete lines yielded as one
// batch, the partial line at the end handed over once the pipe is done.
struct BatchCase {
    const char* name;
    friend void PrintTo(const BatchCase& c, std::ostream* os) { *os << c.name; }
    std::vector<std::string> reads;
    StreamLines lines;
    // The batches the consumer takes: one per read that completed a line, one for the rest.
    std::size_t batches;
    std::size_t maxLineBytes = OutputLimits::defaultMaxLineBytes;
};

class ProcessLineStreamBatches : public ::testing::TestWithParam<BatchCase> {};

TEST_P(ProcessLineStreamBatches, DeliversEachReadsLinesAsOneBatch) {
    const BatchCase& c = GetParam();
    asio::io_context io;
    LineStream stream;
    LineSplitter splitter(c.maxLineBytes);
    for (const std::string& read : c.reads) {
        LineBatch batch;
        splitter.push(read, batch);
        stream.yield(std::move(batch));
    }
    if (auto rest = splitter.drain()) stream.yield(std::move(*rest));
    stream.finish();
    auto consume = [&]() -> asio::awaitable<std::pair<StreamLines, std::size_t>> {
        StreamLines lines;
        std::size_t batches = 0;
        while (std::optional<LineBatch> batch = co_await stream.nextBatch()) {
            ++batches;
            EXPECT_FALSE(batch->empty()) << "an empty batch woke the reader for nothing";
            for (std::size_t i = 0; i < batch->size(); ++i)
                lines.emplace_back(batch->line(i));
        }
        co_return std::pair{lines, batches};
    };
    const auto [lines, batches] = runBounded(io, consume());
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(batches, c.batches);
    EXPECT_EQ(stream.unreadBytes(), 0u);
}

const std::string longerThanARead(100'000, 'q');

INSTANTIATE_TEST_SUITE_P(
    Process, ProcessLineStreamBatches,
    ::testing::Values(
        BatchCase{"ManyLinesOfOneRead", {"a\nb\nc\n"}, {"a", "b", "c"}, 1},
        BatchCase{"LinesSplitAcrossReads", {"ab", "c\nd", "e\nf", "g\n"}, {"abc", "de", "fg"}, 3},
        BatchCase{"CRLF", {"a\r\nb\r", "\nc\r\r\n"}, {"a", "b", "c\r"}, 2},
        BatchCase{"EmptyLines", {"\n\nx\n\n"}, {"", "", "x", ""}, 1},
        BatchCase{"FinalLineWithoutNewline", {"a\nla", "st"}, {"a", "last"}, 2},
        BatchCase{"OnlyAFinalLine", {"x"}, {"x"}, 1}, BatchCase{"NoOutput", {}, {}, 0},
        BatchCase{"LineLongerThanARead",
                  {"s\n" + longerThanARead.substr(0, 60'000), longerThanARead.substr(60'000), "\nt"},
                  {"s", longerThanARead, "t"},
                  3},
        BatchCase{"CapCutsALineWithinARead",
                  {"abcdefgh\nok\n"},
                  {"abcd" + OutputLimits::truncatedLineMarker(4), "ok"},
                  1,
                  4},
        BatchCase{"CapCutsALineAcrossReads",
                  {"ab", "cdefg", "h\r\nok"},
                  {"abcd" + OutputLimits::truncatedLineMarker(4), "ok"},
                  2,
                  4}),
    [](const auto& info) { return info.param.name; });

// A reader may take single lines and then batches: the batch holds just the lines not taken.
TEST(ProcessLineStream, ABatchAfterSingleLinesHoldsOnlyTheRest) {
    asio::io_context io;
    LineStream stream;
    stream.yield(StreamLines{"one", "two", "three"});
    stream.yield("four");
    stream.finish();
    auto read = [&]() -> asio::awaitable<StreamLines> {
        StreamLines got;
        std::optional<std::string> first = co_await stream.next();
        got.push_back(first.value_or("nothing"));
        while (std::optional<LineBatch> batch = co_await stream.nextBatch()) {
            std::string joined;
            for (std::size_t i = 0; i < batch->size(); ++i)
                joined += (i == 0 ? "" : "|") + std::string(batch->line(i));
            got.push_back(joined);
        }
        co_return got;
    };
    EXPECT_EQ(runBounded(io, read()), (StreamLines{"one", "two|three", "four"}));
    EXPECT_EQ(stream.unreadBytes(), 0u);
}

// A batch handed out no longer counts: the producer reads on while the consumer works on it.
TEST(ProcessLineStream, HandingOutABatchMakesRoomForTheProducer) {
    asio::io_context io;
    LineStream stream(1);
    stream.yield(StreamLines{"aaaa", "bbbb"});
    bool roomMade = false;
    asio::co_spawn(io, setWhenThereIsRoom(stream, roomMade), asio::detached);
    io.poll();
    ASSERT_FALSE(roomMade);
    const std::optional<LineBatch> batch = runBounded(io, stream.nextBatch());
    ASSERT_TRUE(batch);
    EXPECT_EQ(batch->size(), 2u);
    EXPECT_EQ(stream.unreadBytes(), 0u);
    io.restart();
    io.poll();
    EXPECT_TRUE(roomMade);
}

TEST(ProcessLineStream, BatchesEndWithTheStreamsErrorOrItsCancel) {
    for (const bool cancel : {false, true}) {
        asio::io_context io;
        LineStream stream;
        stream.yield("kept");
        if (cancel)
            stream.cancel();
        else
            stream.finish(std::make_exception_ptr(std::runtime_error("read failed")));
        auto read = [&]() -> asio::awaitable<std::string> {
            std::string got;
            try {
                while (std::optional<LineBatch> batch = co_await stream.nextBatch())
                    got += std::string(batch->line(0)) + "|";
            } catch (const std::runtime_error& e) {
                co_return got + e.what();
            }
            co_return got + "end";
        };
        EXPECT_EQ(runBounded(io, read()), cancel ? "end" : "kept|read failed");
    }
}

} // namespace
} // namespace morvane
