#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "MorvaneCore/Transport/DirectReplyBox.h"

using namespace morvane;
using namespace std::chrono_literals;

namespace {

using DirectBoxReply = std::optional<DirectReplyBox::HostReply>;

std::string directBoxText(const DirectBoxReply& reply) {
    if (!reply) return "nothing";
    if (const auto* decline = std::get_if<DirectReplyBox::Decline>(&*reply))
        return "decline " + decline->reason;
    if (std::holds_alternative<DirectReplyBox::Go>(*reply)) return "go";
    return "answer";
}

// Runs `next(timeout)` on a context of its own, the box being fed meanwhile by `feed` from
// another thread after `feedAfter`; gives the reply and how long the wait took.
std::pair<std::string, BootClock::duration> directBoxWait(const std::shared_ptr<DirectReplyBox>& box,
                                                          BootClock::duration timeout,
                                                          std::function<void()> feed = {},
                                                          BootClock::duration feedAfter = 0ms) {
    boost::asio::io_context context;
    const auto started = BootClock::now();
    auto result = boost::asio::co_spawn(context, box->next(timeout), boost::asio::use_future);
    std::thread feeder([&] {
        if (!feed) return;
        std::this_thread::sleep_for(feedAfter);
        feed();
    });
    context.run();
    feeder.join();
    return {directBoxText(result.get()), BootClock::now() - started};
}

} // namespace

TEST(DirectReplyBox, KeptRepliesComeFirstInOrderEvenAfterFinish) {
    auto box = DirectReplyBox::make();
    box->deliver(DirectReplyBox::Decline{"first"});
    box->deliver(DirectReplyBox::Go{});
    box->finish();
    // A reply after the end is kept all the same.
    box->deliver(DirectReplyBox::Answer{});
    EXPECT_EQ(directBoxWait(box, 10s).first, "decline first");
    EXPECT_EQ(directBoxWait(box, 10s).first, "go");
    EXPECT_EQ(directBoxWait(box, 10s).first, "answer");
    const auto [reply, took] = directBoxWait(box, 10s);
    EXPECT_EQ(reply, "nothing");
    EXPECT_LT(took, 1s);
}

TEST(DirectReplyBox, AWaitEndsWithTheDeliveredReplyTheFinishOrItsTimeOut) {
    {
        auto box = DirectReplyBox::make();
        const auto [reply, took] = directBoxWait(
            box, 10s, [box] { box->deliver(DirectReplyBox::Decline{"busy"}); }, 100ms);
        EXPECT_EQ(reply, "decline busy");
        // The context ran out at once: the time-out's timer went with the answered wait.
        EXPECT_LT(took, 5s);
    }
    {
        auto box = DirectReplyBox::make();
        const auto [reply, took] = directBoxWait(
            box, 10s, [box] { box->finish(); }, 100ms);
        EXPECT_EQ(reply, "nothing");
        EXPECT_LT(took, 5s);
    }
    {
        auto box = DirectReplyBox::make();
        const auto [reply, took] = directBoxWait(box, 300ms);
        EXPECT_EQ(reply, "nothing");
        EXPECT_GE(took, 300ms);
        EXPECT_LT(took, 5s);
        // A reply after the time-out waits for the next reader.
        box->deliver(DirectReplyBox::Go{});
        EXPECT_EQ(directBoxWait(box, 10s).first, "go");
    }
}

TEST(DirectReplyBox, TheTimerOfAnAnsweredWaitNeverEndsALaterOne) {
    auto box = DirectReplyBox::make();
    boost::asio::io_context context;
    std::vector<std::string> replies;
    auto reader = [](std::shared_ptr<DirectReplyBox> box,
                     std::vector<std::string>& out) -> boost::asio::awaitable<void> {
        // The first wait is answered after 50 ms; its 300 ms timer would fire during the second.
        out.push_back(directBoxText(co_await box->next(300ms)));
        out.push_back(directBoxText(co_await box->next(2s)));
    };
    auto done = boost::asio::co_spawn(context, reader(box, replies), boost::asio::use_future);
    std::thread feeder([box] {
        std::this_thread::sleep_for(50ms);
        box->deliver(DirectReplyBox::Go{});
        std::this_thread::sleep_for(550ms);
        box->deliver(DirectReplyBox::Decline{"late"});
    });
    context.run();
    feeder.join();
    done.get();
    EXPECT_EQ(replies, (std::vector<std::string>{"go", "decline late"}));
}
