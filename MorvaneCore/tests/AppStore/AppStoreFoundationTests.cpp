// The main thread as an Asio executor, the awaitable end of a store task, and the store's error
// banner.

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "../Process/ProcessTestSupport.h"
#include "AppStoreTestSupport.h"
#include "MorvaneCore/AppStore/State/MainExecutor.h"
#include "MorvaneCore/AppStore/State/TaskHandle.h"

namespace morvane {
namespace {

namespace asio = boost::asio;
using namespace morvane::testing;

// A main thread of its own making, as an interface toolkit's loop would be: a queue the test
// drains by hand, on the test's thread.
class QueueMainExecutor final : public MainExecutor {
public:
    void post(std::function<void()> work) override {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(work));
    }
    bool isCurrent() const override { return std::this_thread::get_id() == owner_; }
    // Runs what is queued, and what that queues, until nothing is left.
    int drain() {
        int ran = 0;
        for (;;) {
            std::function<void()> next;
            {
                std::lock_guard lock(mutex_);
                if (queue_.empty()) return ran;
                next = std::move(queue_.front());
                queue_.pop_front();
            }
            next();
            ++ran;
        }
    }

private:
    std::mutex mutex_;
    std::deque<std::function<void()>> queue_;
    std::thread::id owner_ = std::this_thread::get_id();
};

asio::awaitable<int> onTheMainThread(std::shared_ptr<QueueMainExecutor> main, int value) {
    EXPECT_TRUE(main->isCurrent());
    co_return value * 2;
}

TEST(MainExecutorAsioFace, RunsCoroutinesOnTheMainThreadAndNeverInline) {
    auto main = std::make_shared<QueueMainExecutor>();
    auto executor = main->asioExecutor();
    bool ran = false;
    asio::post(executor, [&] { ran = true; });
    EXPECT_FALSE(ran) << "posting never runs the work in the caller";
    main->drain();
    EXPECT_TRUE(ran);

    // Work posted from another thread still runs on the main thread, in posting order.
    std::vector<int> order;
    std::thread other([&] {
        for (int i = 0; i < 3; ++i)
            asio::post(executor, [&order, i] { order.push_back(i); });
    });
    other.join();
    main->drain();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));

    auto future = asio::co_spawn(executor, onTheMainThread(main, 21), asio::use_future);
    main->drain();
    EXPECT_EQ(future.get(), 42);
}

asio::awaitable<void> awaitCompletion(TaskHandle task, bool* done) {
    co_await task.completion();
    *done = true;
}

TEST(TaskCompletion, ReturnsOnceTheTaskEndsWhetherItFinishedOrFailed) {
    asio::io_context io;
    for (const bool fails : {false, true}) {
        TaskHandle task;
        bool done = false;
        asio::co_spawn(io, awaitCompletion(task, &done), asio::detached);
        io.restart();
        io.poll();
        EXPECT_FALSE(done);
        if (fails)
            task.fail(std::make_exception_ptr(std::runtime_error("no")));
        else
            task.finish();
        io.restart();
        io.poll();
        EXPECT_TRUE(done);
        // A task that has ended answers at once.
        bool again = false;
        runBounded(io, awaitCompletion(task, &again));
        EXPECT_TRUE(again);
    }
}

TEST(AppStoreErrorBanner, ANewTextDropsTheChatAndTheInformationMarkTheSameTextKeepsThem) {
    AppStoreHarness harness;
    harness.onMain([&] {
        AppStore& s = *harness.store;
        s.setLastError("Couldn't reach the chat");
        s.setLastErrorSessionID(SessionID("chat-1"));
        s.setLastErrorIsBenign(true);
        s.setLastError("Couldn't reach the chat");
        EXPECT_EQ(s.lastErrorSessionID(), SessionID("chat-1"));
        EXPECT_TRUE(s.lastErrorIsBenign());

        s.setLastError("Send failed: no");
        EXPECT_EQ(s.lastErrorSessionID(), std::nullopt);
        EXPECT_FALSE(s.lastErrorIsBenign());

        s.setLastErrorSessionID(SessionID("chat-1"));
        s.setLastError(std::nullopt);
        EXPECT_EQ(s.lastErrorSessionID(), std::nullopt) << "clearing the banner is a change of its text";
    });
}

} // namespace
} // namespace morvane
