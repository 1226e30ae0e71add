#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "MorvaneCore/Credentials/AgentLoginCoordinator.h"
#include "MorvaneCore/Platform/OneShotEvent.h"

namespace morvane {
namespace {

namespace asio = boost::asio;

constexpr auto captureBound = std::chrono::seconds(20);
// A deadline no test waits for: a result that comes back within `captureBound` did not wait for it.
constexpr std::uint64_t farNanos = 3'600'000'000'000;

const RemoteLoginChallenge challenge{"https://vendor.test/authorize?state=s1",
                                     RemoteLoginChallenge::Loopback{54545, "/callback"}};

// What a capture saw, shared between the test and the capture's coroutine.
struct CaptureProbe {
    std::atomic<bool> started{false};
    std::atomic<bool> cancelled{false};
    std::atomic<bool> ended{false};
    std::optional<RemoteLoginChallenge> challenge;
    OneShotEvent startedEvent;
    OneShotEvent cancelledEvent;
    OneShotEvent release;
};

// Waits until it is cancelled; gives `onCancel` then, or rethrows the cancellation.
asio::awaitable<RemoteLoginCode> waitForCancellation(std::shared_ptr<CaptureProbe> probe,
                                                     std::optional<RemoteLoginCode> onCancel) {
    probe->started = true;
    probe->startedEvent.set();
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer forever(executor, asio::steady_timer::time_point::max());
    try {
        co_await forever.async_wait(asio::use_awaitable);
    } catch (const boost::system::system_error&) {
        probe->cancelled = true;
    }
    probe->ended = true;
    if (onCancel) co_return *onCancel;
    throw std::runtime_error("capture cancelled");
}

// Notes the cancellation, then goes on until the test releases it and comes back with a code.
asio::awaitable<RemoteLoginCode> outlastCancellation(std::shared_ptr<CaptureProbe> probe) {
    probe->started = true;
    probe->startedEvent.set();
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer forever(executor, asio::steady_timer::time_point::max());
    try {
        co_await forever.async_wait(asio::use_awaitable);
    } catch (const boost::system::system_error&) {
        probe->cancelled = true;
    }
    co_await asio::this_coro::reset_cancellation_state();
    probe->cancelledEvent.set();
    co_await probe->release.wait();
    probe->ended = true;
    co_return RemoteLoginCode{"late", std::string("s1")};
}

asio::awaitable<RemoteLoginCode> awaitRelease(std::shared_ptr<CaptureProbe> probe) {
    probe->started = true;
    probe->startedEvent.set();
    co_await probe->release.wait();
    co_return RemoteLoginCode{"released", std::string("s1")};
}

asio::awaitable<RemoteLoginCode> giveCode(std::shared_ptr<CaptureProbe> probe, RemoteLoginCode code,
                                          RemoteLoginChallenge sent) {
    probe->challenge = std::move(sent);
    co_return code;
}

asio::awaitable<RemoteLoginCode> fail(RemoteLoginChallenge) {
    throw std::runtime_error("the peer cancelled the sign-in");
    co_return RemoteLoginCode{};
}

class RemoteCaptureTest : public ::testing::Test {
protected:
    void TearDown() override { pool.join(); }

    std::future<std::optional<RemoteLoginCode>> run(RemoteLoginCapture capture, std::uint64_t timeoutNanos) {
        return asio::co_spawn(strand, remoteCaptureWithDeadline(challenge, std::move(capture), timeoutNanos),
                              asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
    }
    static std::optional<RemoteLoginCode> within(std::future<std::optional<RemoteLoginCode>>& future) {
        if (future.wait_for(captureBound) != std::future_status::ready)
            throw std::runtime_error("bounded wait exceeded");
        return future.get();
    }
    // The caller's own cancellation, delivered on the strand its coroutine runs on.
    void cancelCaller() {
        asio::post(strand, [this] { cancel.emit(asio::cancellation_type::terminal); });
    }
    void awaitStart(CaptureProbe& probe) {
        auto started = asio::co_spawn(pool, probe.startedEvent.wait(), asio::use_future);
        ASSERT_EQ(started.wait_for(captureBound), std::future_status::ready);
    }

    asio::thread_pool pool{2};
    asio::strand<asio::thread_pool::executor_type> strand = asio::make_strand(pool);
    asio::cancellation_signal cancel;
    std::shared_ptr<CaptureProbe> probe = std::make_shared<CaptureProbe>();
};

TEST_F(RemoteCaptureTest, GivesTheCapturedCodeAsItCameWithoutWaitingForTheDeadline) {
    for (const auto& code :
         {RemoteLoginCode{"c0de+/=", std::string("s1")}, RemoteLoginCode{"bare", std::nullopt}}) {
        auto seen = probe;
        auto result =
            run([seen, code](RemoteLoginChallenge sent) { return giveCode(seen, code, std::move(sent)); },
                farNanos);
        EXPECT_EQ(within(result), code);
        EXPECT_EQ(probe->challenge, challenge);
    }
}

TEST_F(RemoteCaptureTest, AFailedCaptureGivesNothingAtOnce) {
    auto result = run(&fail, farNanos);
    EXPECT_EQ(within(result), std::nullopt);

    auto missing = run(RemoteLoginCapture{}, farNanos);
    EXPECT_EQ(within(missing), std::nullopt);
}

// The longest deadline must not wrap around into one that has passed.
TEST_F(RemoteCaptureTest, TheLongestDeadlineLetsASlowCaptureFinish) {
    auto seen = probe;
    auto result = run([seen](RemoteLoginChallenge) { return awaitRelease(seen); },
                      std::numeric_limits<std::uint64_t>::max());
    awaitStart(*probe);
    probe->release.set();
    EXPECT_EQ(within(result), (RemoteLoginCode{"released", std::string("s1")}));
}

TEST_F(RemoteCaptureTest, TheDeadlineCancelsTheCaptureAndWaitsForItToEnd) {
    for (const std::uint64_t timeout : {std::uint64_t{0}, std::uint64_t{20'000'000}}) {
        probe = std::make_shared<CaptureProbe>();
        auto seen = probe;
        auto result =
            run([seen](RemoteLoginChallenge) { return waitForCancellation(seen, std::nullopt); }, timeout);
        EXPECT_EQ(within(result), std::nullopt) << timeout;
        EXPECT_TRUE(probe->cancelled);
        EXPECT_TRUE(probe->ended);
    }
}

TEST_F(RemoteCaptureTest, ACaptureThatOutlastsTheDeadlineHoldsTheCallerAndItsCodeIsNotTaken) {
    auto seen = probe;
    auto result = run([seen](RemoteLoginChallenge) { return outlastCancellation(seen); }, 1'000'000);
    auto cancelled = asio::co_spawn(pool, probe->cancelledEvent.wait(), asio::use_future);
    ASSERT_EQ(cancelled.wait_for(captureBound), std::future_status::ready);
    // The deadline has fired (it cancelled the capture), yet the caller waits for the capture.
    EXPECT_EQ(result.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    probe->release.set();
    EXPECT_EQ(within(result), std::nullopt);
    EXPECT_TRUE(probe->ended);
}

TEST_F(RemoteCaptureTest, TheCallersCancellationGivesNothingOnceTheCaptureHasEnded) {
    // Also when the capture answers its cancellation with a code: the caller has gone.
    for (const auto& onCancel :
         {std::optional<RemoteLoginCode>{}, std::optional(RemoteLoginCode{"late", {}})}) {
        probe = std::make_shared<CaptureProbe>();
        auto seen = probe;
        auto result = run(
            [seen, onCancel](RemoteLoginChallenge) { return waitForCancellation(seen, onCancel); }, farNanos);
        awaitStart(*probe);
        cancelCaller();
        EXPECT_EQ(within(result), std::nullopt);
        EXPECT_TRUE(probe->cancelled);
        EXPECT_TRUE(probe->ended);
    }
}

} // namespace
} // namespace morvane
