// The channel over an element type of its own: order, the end and its error, what is dropped,
// and a reader that waits.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "MorvaneCore/Platform/EventChannel.h"
#include "MorvaneCore/Platform/EventChannelImpl.h"

namespace morvane {

// Explicit instantiation emits the channel's members for std::string in this translation unit, so
// their definitions must be visible here. It has to stand in the template's own namespace, hence
// before the unnamed one opens.
template class EventChannel<std::string>;

namespace {

namespace asio = boost::asio;

using TextChannel = EventChannel<std::string>;
using TextStream = EventStream<std::string>;

// At most one of `ended` and `error` gets set; while both are unset, the reader is still waiting
// or has not started.
struct DrainedStream {
    std::vector<std::string> values;
    bool ended = false;
    std::string error; // the text of what `next` raised, if it did
};

// Holds bare pointers across each suspension, so the stream and the result must outlive the
// coroutine.
asio::awaitable<void> drainStream(TextStream* stream, DrainedStream* out) {
    try {
        for (;;) {
            std::optional<std::string> value = co_await stream->next();
            // Only an empty optional means the end; an empty string is still a value and is kept.
            if (!value) break;
            out->values.push_back(std::move(*value));
        }
        // Reached only through the break, so a stream that raises leaves this false.
        out->ended = true;
    } catch (const std::exception& e) {
        out->error = e.what();
    }
}

// Reads on a one-thread loop until the reader is waiting or done; nothing here sleeps.
class ChannelLoop {
public:
    void start(TextStream* stream, DrainedStream* out) {
        asio::co_spawn(context, drainStream(stream, out), asio::detached);
    }
    void settle() {
        // A poll that runs out of work stops the context, and the next poll would then return
        // without running anything.
        context.restart();
        context.poll();
    }
    asio::io_context context;
};

TEST(EventChannel, HandsOnValuesInOrderThenEndsAfterTheBuffered) {
    auto channel = std::make_shared<TextChannel>();
    auto stream = TextChannel::reader(channel);
    channel->yield("a");
    channel->yield("b");
    channel->finish();
    channel->yield("after the end"); // dropped
    EXPECT_TRUE(channel->isFinished());

    ChannelLoop loop;
    DrainedStream got;
    loop.start(stream.get(), &got);
    loop.settle();
    EXPECT_EQ(got.values, (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(got.ended);
}

TEST(EventChannel, AFailureRaisesOnceTheBufferedValuesAreRead) {
    auto channel = std::make_shared<TextChannel>();
    auto stream = TextChannel::reader(channel);
    channel->yield("a");
    channel->finish(std::make_exception_ptr(std::runtime_error("link lost")));
    channel->finish(); // a second end changes nothing

    ChannelLoop loop;
    DrainedStream got;
    loop.start(stream.get(), &got);
    loop.settle();
    EXPECT_EQ(got.values, (std::vector<std::string>{"a"}));
    EXPECT_FALSE(got.ended);
    EXPECT_EQ(got.error, "link lost");
}

TEST(EventChannel, AWaitingReaderWakesForEachValueAndForTheEnd) {
    auto channel = std::make_shared<TextChannel>();
    auto stream = TextChannel::reader(channel);
    ChannelLoop loop;
    DrainedStream got;
    loop.start(stream.get(), &got);
    // Lets the reader reach its wait on the empty channel. Without this the yield below would come
    // before the first read, and no wake-up would be tested.
    loop.settle();
    EXPECT_TRUE(got.values.empty());

    channel->yield("first");
    loop.settle();
    EXPECT_EQ(got.values, (std::vector<std::string>{"first"}));
    EXPECT_FALSE(got.ended);

    channel->yield("second");
    // The value and the end both arrive before the loop runs again, so one settle must deliver
    // "second" first and the end after it.
    channel->finish();
    loop.settle();
    EXPECT_EQ(got.values, (std::vector<std::string>{"first", "second"}));
    EXPECT_TRUE(got.ended);
}

TEST(EventChannel, DroppingTheReaderRunsTheHookOnceAndDropsLaterValues) {
    auto channel = std::make_shared<TextChannel>();
    auto stream = TextChannel::reader(channel);
    int hookRuns = 0;
    channel->onReaderGone([&hookRuns] { ++hookRuns; });
    channel->yield("buffered");
    stream.reset();
    EXPECT_EQ(hookRuns, 1);

    channel->yield("nobody reads this"); // dropped, not kept
    // Losing the reader is not an end: nobody has called finish here.
    EXPECT_FALSE(channel->isFinished());

    int lateHookRuns = 0;
    // The hook has to run inside this call, since no event loop exists here to run it later.
    channel->onReaderGone([&lateHookRuns] { ++lateHookRuns; }); // the reader is gone already
    EXPECT_EQ(lateHookRuns, 1);
    // Registering another hook must not run the first one again.
    EXPECT_EQ(hookRuns, 1);
}

} // namespace
} // namespace morvane
