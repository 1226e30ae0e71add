/*
 * Checks what the consumer of a FrameStream sees when frames are pushed before it waits, while it
 * waits, from another thread or after a wait was cancelled. The stream tests spawn a coroutine
 * that awaits next() and gathers results in locals captured by reference, so the context must be
 * run before those locals are read. A consumer that loops on next() leaves its loop only at the
 * end of the stream, which is why those tests call finish(). The last test checks a minimal
 * channel built on such a stream.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "MorvaneProtocol/FrameChannel.h"

using namespace morvane;

namespace {

using StreamFrame = std::vector<std::uint8_t>;

// A channel that implements only what it must: the interface's default transport is none.
class BareFrameChannel final : public FrameChannel {
public:
    std::string peerDescription() const override { return "bare"; }
    std::shared_ptr<FrameStream> frames() override { return stream_; }
    void send(std::span<const std::uint8_t>) override {}
    // Can be called twice only because finish() can; the stream itself stays, so frames() still
    // answers after the close.
    void close() override { stream_->finish(); }

private:
    std::shared_ptr<FrameStream> stream_ = std::make_shared<FrameStream>();
};

} // namespace

TEST(FrameStream, HandsOutWhatCameBeforeTheEndThenEnds) {
    boost::asio::io_context context;
    FrameStream stream;
    stream.push({1});
    stream.push({});
    stream.finish();
    // A second finish() must change nothing, and both pushes after it are dropped: no 9 appears in
    // the expected frames.
    stream.finish();
    stream.push({9});
    stream.pushAndResume({{9}});
    EXPECT_TRUE(stream.isFinished());
    std::vector<StreamFrame> got;
    bool ended = false;
    boost::asio::co_spawn(
        context,
        [&]() -> boost::asio::awaitable<void> {
            // An empty frame still tests true here, so {} is gathered like any other and only the
            // end leaves the loop.
            while (auto frame = co_await stream.next())
                got.push_back(*frame);
            ended = !(co_await stream.next());
        },
        boost::asio::detached);
    context.run();
    const std::vector<StreamFrame> expected = {{1}, {}};
    EXPECT_EQ(got, expected);
    EXPECT_TRUE(ended) << "an ended stream stays ended";
}

TEST(FrameStream, AWaitingConsumerWakesForFramesFromAnotherThread) {
    boost::asio::io_context context;
    FrameStream stream;
    std::vector<StreamFrame> got;
    boost::asio::co_spawn(
        context,
        [&]() -> boost::asio::awaitable<void> {
            while (auto frame = co_await stream.next())
                got.push_back(*frame);
        },
        boost::asio::detached);
    std::thread producer([&] {
        for (std::uint8_t i = 0; i < 100; ++i)
            stream.push({i});
        // Without this the consumer would wait for a 101st frame and run() would not return.
        stream.finish();
    });
    context.run();
    producer.join();
    ASSERT_EQ(got.size(), 100u);
    for (std::size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(got[i], StreamFrame{static_cast<std::uint8_t>(i)});
}

// A consumer on the producer's own executor has its frames, in order, before the push returns;
// one on another executor still resumes there and only there.
TEST(FrameStream, PushAndResumeRunsTheConsumerInlineOnlyOnItsOwnExecutor) {
    struct Case {
        const char* what;
        bool producerOnConsumersContext;
    };
    for (const Case c :
         {Case{"producer on the consumer's context", true}, Case{"producer elsewhere", false}}) {
        SCOPED_TRACE(c.what);
        boost::asio::io_context consumerContext, producerContext;
        FrameStream stream;
        std::vector<StreamFrame> got;
        std::vector<std::thread::id> resumedOn;
        boost::asio::co_spawn(
            consumerContext,
            [&]() -> boost::asio::awaitable<void> {
                while (auto frame = co_await stream.next()) {
                    got.push_back(*frame);
                    resumedOn.push_back(std::this_thread::get_id());
                }
            },
            boost::asio::detached);
        // The push has to find a suspended consumer, since resuming one is what is tested; poll()
        // runs what is ready and returns without blocking.
        consumerContext.poll(); // the consumer now waits
        std::vector<StreamFrame> gotWhenPushReturned;
        boost::asio::post(c.producerOnConsumersContext ? consumerContext : producerContext, [&] {
            stream.pushAndResume({{1}, {}, {3}});
            // Copied right after the push: all three frames if the consumer ran inline, none if it
            // was only scheduled on its own context.
            gotWhenPushReturned = got;
        });
        std::thread producer([&] { producerContext.run(); });
        // Joined before the next poll, so a push from producerContext is complete by then and the
        // consumer resumes on this thread. In the other case producerContext has no work, its
        // thread ends at once, and the poll runs the push itself.
        producer.join();
        consumerContext.poll();
        const auto consumerThread = std::this_thread::get_id();
        stream.finish();
        consumerContext.run();
        const std::vector<StreamFrame> expected = {{1}, {}, {3}};
        EXPECT_EQ(got, expected);
        EXPECT_EQ(gotWhenPushReturned, c.producerOnConsumersContext ? expected : std::vector<StreamFrame>{});
        for (const auto id : resumedOn)
            EXPECT_EQ(id, consumerThread);
    }
}

TEST(FrameStream, ACancelledWaitLosesNoFrame) {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::io_context context;
    FrameStream stream;
    bool timedOut = false;
    std::optional<StreamFrame> after;
    boost::asio::co_spawn(
        context,
        [&]() -> boost::asio::awaitable<void> {
            boost::asio::steady_timer timer(context, std::chrono::milliseconds(1));
            // Nothing has been pushed, so the timer wins: index 1 is the right-hand operand, and
            // the operator cancels the pending next().
            const auto first = co_await (stream.next() || timer.async_wait(boost::asio::use_awaitable));
            timedOut = first.index() == 1;
            // If the cancelled wait were still registered, it would swallow this frame and the
            // next() below would not get it.
            stream.push({42});
            after = *co_await stream.next();
        },
        boost::asio::detached);
    context.run();
    EXPECT_TRUE(timedOut);
    EXPECT_EQ(after, StreamFrame{42});
}

TEST(FrameChannel, TheDefaultTransportIsNone) {
    BareFrameChannel channel;
    EXPECT_EQ(channel.transport(), std::nullopt);
    channel.close();
    channel.close();
    EXPECT_TRUE(channel.frames()->isFinished());
}
