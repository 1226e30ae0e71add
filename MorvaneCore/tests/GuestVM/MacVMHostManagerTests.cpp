#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "MacVMEngineRig.h"
#include "MorvaneCore/Guests/MacVMError.h"
#include "MorvaneCore/Guests/MacVMExecChannel.h"
#include "MorvaneCore/Guests/MacVMHostManager.h"

namespace morvane {
namespace {

using engine_rig::EngineRig;
using engine_rig::engineRigEventually;
using engine_rig::EngineRigGuest;

// Steady time with an offset the test moves forward: the activity queries read it, while the
// idle timers still sleep for real (the tests give them short time-outs).
class ManagerTestClock final : public MonotonicClock {
public:
    std::uint64_t nowNanos() const override { return uptimeNanos() + offset_.load(); }
    boost::asio::awaitable<void> sleepUntil(std::uint64_t deadline) override {
        const std::uint64_t now = nowNanos();
        if (deadline <= now) co_return;
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
        timer.expires_after(std::chrono::nanoseconds(deadline - now));
        boost::system::error_code ignored;
        co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
    }
    void advance(std::chrono::milliseconds by) { offset_ += std::uint64_t(by.count()) * 1'000'000; }

private:
    std::atomic<std::uint64_t> offset_{0};
};

class MacVMHostManagerTest : public ::testing::Test {
protected:
    explicit MacVMHostManagerTest(std::function<EngineRigGuest(const std::string&)> kind = nullptr,
                                  double readySeconds = 30)
        : rig_(std::move(kind), readySeconds), clock_(std::make_shared<ManagerTestClock>()),
          manager_(MacVMHostManager::make(rig_.context().get_executor(), rig_.shared(), clock_)) {}

    MacVMSpec spec(const std::string& name, double idleSeconds) {
        MacVMSpec made = EngineRig::spec(name);
        made.idleTimeout = idleSeconds;
        return made;
    }
    bool live(const std::string& name) { return rig_.run(rig_.engine().isLive(name)); }
    // Holds long enough for a short idle timer to have fired had it been armed.
    static void outlastShortTimers() { std::this_thread::sleep_for(std::chrono::milliseconds(1500)); }

    const SessionID session_{"3F2A9C1D-0000-4000-8000-000000000001"};
    const std::string linuxName_ = MacVMManager::linuxVMName(session_);
    const std::string macName_ = MacVMManager::vmName(session_);
    EngineRig rig_;
    std::shared_ptr<ManagerTestClock> clock_;
    std::shared_ptr<MacVMHostManager> manager_;
};

TEST_F(MacVMHostManagerTest, AGuestIsStoppedOnlyOnceItsLastOverlappingUseHasEndedAndItsTimeOutPassed) {
    rig_.run(manager_->ensureRunning(spec(linuxName_, 0.5)));
    rig_.run(manager_->ensureRunning(spec(linuxName_, 0.5)));
    rig_.run(manager_->finished(linuxName_));
    outlastShortTimers();
    EXPECT_TRUE(live(linuxName_)) << "one use is still in progress";
    EXPECT_TRUE(rig_.run(manager_->isInUse(linuxName_)));

    rig_.run(manager_->finished(linuxName_));
    EXPECT_FALSE(rig_.run(manager_->isInUse(linuxName_)));
    EXPECT_TRUE(engineRigEventually([&] { return !live(linuxName_); }));
    // Its bundle stays: a stopped guest boots again from it.
    EXPECT_TRUE(rig_.run(manager_->exists(linuxName_)));
}

TEST_F(MacVMHostManagerTest, ANewUseBeforeTheTimeOutRestartsTheWaitFromItsOwnEnd) {
    rig_.run(manager_->ensureRunning(spec(linuxName_, 1.2)));
    rig_.run(manager_->finished(linuxName_));
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    rig_.run(manager_->ensureRunning(spec(linuxName_, 1.2)));
    rig_.run(manager_->finished(linuxName_));
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_TRUE(live(linuxName_)) << "the first use's timer was cancelled by the second use";
    EXPECT_TRUE(engineRigEventually([&] { return !live(linuxName_); }));
}

TEST_F(MacVMHostManagerTest, ABackgroundWaitPinsTheChatsGuestsUntilItIsReleased) {
    rig_.run(manager_->ensureRunning(spec(linuxName_, 0.3)));
    rig_.run(manager_->holdForBackgroundWait(session_));
    rig_.run(manager_->finished(linuxName_));
    outlastShortTimers();
    EXPECT_TRUE(live(linuxName_));

    rig_.run(manager_->releaseBackgroundWait(session_));
    EXPECT_TRUE(engineRigEventually([&] { return !live(linuxName_); }));
    // A second release of a chat no longer held does nothing, and a chat never held neither.
    rig_.run(manager_->releaseBackgroundWait(session_));
    rig_.run(manager_->releaseBackgroundWait(SessionID("ABCDEF12-0000-4000-8000-000000000009")));
}

TEST_F(MacVMHostManagerTest, TeardownWaitsForTheUseInProgressAndRemovesBothGuests) {
    rig_.run(manager_->ensureRunning(spec(linuxName_, 900)));
    const auto bundle = rig_.storage() / "instances" / linuxName_;
    ASSERT_TRUE(std::filesystem::exists(bundle));

    auto teardown = rig_.start(manager_->teardown(session_, true));
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(teardown.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "the use has not ended";
    EXPECT_TRUE(live(linuxName_));

    rig_.run(manager_->finished(linuxName_));
    ASSERT_EQ(teardown.wait_for(engine_rig::engineRigBound), std::future_status::ready);
    EXPECT_EQ(teardown.get(), std::nullopt);
    EXPECT_FALSE(live(linuxName_));
    EXPECT_FALSE(std::filesystem::exists(bundle));
    // A chat whose guests never existed has nothing left either.
    EXPECT_EQ(rig_.run(manager_->teardown(SessionID("ABCDEF12-0000-4000-8000-000000000009"), false)),
              std::nullopt);
}

TEST_F(MacVMHostManagerTest, ReconcileKeepsTheBundlesOfTheChatsStillHeldOnly) {
    const SessionID gone("0BADF00D-0000-4000-8000-000000000002");
    rig_.run(manager_->ensureRunning(spec(linuxName_, 900)));
    rig_.run(manager_->ensureRunning(spec(MacVMManager::linuxVMName(gone), 900)));
    rig_.run(manager_->stop(linuxName_));
    rig_.run(manager_->stop(MacVMManager::linuxVMName(gone)));

    rig_.run(manager_->reconcile({session_}));
    EXPECT_TRUE(std::filesystem::exists(rig_.storage() / "instances" / linuxName_));
    EXPECT_FALSE(std::filesystem::exists(rig_.storage() / "instances" / MacVMManager::linuxVMName(gone)));
}

TEST_F(MacVMHostManagerTest, ExecQuotesEachArgumentAsOneShellWord) {
    rig_.run(manager_->ensureRunning(spec(linuxName_, 900)));
    std::shared_ptr<MacVMExecChannel> channel =
        rig_.run(manager_->exec(linuxName_, std::nullopt, {}, {"printf", "%s|", "it's", "$HOME", "a b"}));
    const auto line = rig_.run(channel->stdoutLines().next());
    EXPECT_EQ(rig_.run(channel->wait()), 0);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(*line, "it's|$HOME|a b|");
    rig_.run(manager_->finished(linuxName_));
}

TEST_F(MacVMHostManagerTest, WaitingAndBackgroundWorkFollowTheUsesCommandsAndActions) {
    EXPECT_TRUE(rig_.run(manager_->isWaiting(linuxName_))) << "a guest the manager never used";
    rig_.run(manager_->ensureRunning(spec(linuxName_, 900)));
    EXPECT_FALSE(rig_.run(manager_->isWaiting(linuxName_))) << "in use";

    auto background =
        rig_.start(manager_->run(linuxName_, "sleep 1; echo done", std::nullopt, {}, std::nullopt, true));
    EXPECT_TRUE(engineRigEventually([&] { return rig_.run(manager_->isWorkingInBackground(linuxName_)); }));
    ASSERT_EQ(background.wait_for(engine_rig::engineRigBound), std::future_status::ready);
    EXPECT_EQ(background.get().stdout, "done"); // lines joined, no trailing line feed
    // Still counted just after it ended, not once the recency has passed.
    EXPECT_TRUE(rig_.run(manager_->isWorkingInBackground(linuxName_)));
    clock_->advance(std::chrono::milliseconds(2600));
    EXPECT_FALSE(rig_.run(manager_->isWorkingInBackground(linuxName_)));

    // A foreground command after a background one puts the work in the foreground.
    rig_.run(manager_->run(linuxName_, "true", std::nullopt, {}, std::nullopt, true));
    EXPECT_TRUE(rig_.run(manager_->isWorkingInBackground(linuxName_)));
    rig_.run(manager_->run(linuxName_, "true", std::nullopt, {}, std::nullopt, false));
    EXPECT_FALSE(rig_.run(manager_->isWorkingInBackground(linuxName_)));

    rig_.run(manager_->finished(linuxName_));
    EXPECT_FALSE(rig_.run(manager_->isWaiting(linuxName_))) << "a foreground command ran just now";
    clock_->advance(std::chrono::seconds(46));
    EXPECT_TRUE(rig_.run(manager_->isWaiting(linuxName_)));
}

TEST_F(MacVMHostManagerTest, RestartingAChatLeavesAGuestInUseAndItsLinuxGuestAlone) {
    rig_.run(manager_->ensureRunning(spec(linuxName_, 900)));
    rig_.run(manager_->restartSession(session_));
    EXPECT_EQ(rig_.machinesMade(linuxName_), 1u);
    EXPECT_TRUE(live(linuxName_));
    rig_.run(manager_->finished(linuxName_));
}

class MacVMHostManagerFailingBootTest : public MacVMHostManagerTest {
protected:
    MacVMHostManagerFailingBootTest()
        : MacVMHostManagerTest([](const std::string&) { return EngineRigGuest::mute; }, 1) {}
};

TEST_F(MacVMHostManagerFailingBootTest, AFailedBootGivesItsUseBackAndRaises) {
    EXPECT_THROW(rig_.run(manager_->ensureRunning(spec(linuxName_, 0.3))), MacVMError);
    EXPECT_FALSE(rig_.run(manager_->isInUse(linuxName_)));
}

class MacVMHostManagerSuspendTest : public MacVMHostManagerTest {
protected:
    // The chat's Linux guest can be saved to disk; the other session's guest only paused.
    MacVMHostManagerSuspendTest()
        : MacVMHostManagerTest([](const std::string& name) {
              return name.starts_with("morvane-lin-3f2a9c1d") ? EngineRigGuest::savingAgent
                                                              : EngineRigGuest::agent;
          }) {}
};

TEST_F(MacVMHostManagerSuspendTest,
       ASuspensionAskedForDuringAUseHappensAtItsEndAndADiskSaveOutlivesTheTimer) {
    rig_.run(manager_->ensureRunning(spec(linuxName_, 0.5)));
    rig_.run(manager_->suspendIfIdle(session_));
    EXPECT_TRUE(live(linuxName_)) << "nothing happens while the guest is in use";
    EXPECT_FALSE(rig_.run(manager_->isPaused(linuxName_)));

    rig_.run(manager_->finished(linuxName_));
    EXPECT_TRUE(rig_.run(manager_->isPaused(linuxName_)));
    outlastShortTimers();
    // Saved to disk, it stays there for its next use.
    EXPECT_TRUE(rig_.run(manager_->isPaused(linuxName_)));
    EXPECT_TRUE(rig_.run(manager_->exists(linuxName_)));
}

TEST_F(MacVMHostManagerSuspendTest, AGuestOnlyPausedInMemoryIsStoppedWhenItsTimerFires) {
    const SessionID other("77777777-0000-4000-8000-000000000003");
    const std::string name = MacVMManager::linuxVMName(other);
    rig_.run(manager_->ensureRunning(spec(name, 0.5)));
    rig_.run(manager_->finished(name));
    rig_.run(manager_->suspendIfIdle(other));
    EXPECT_TRUE(engineRigEventually([&] { return !live(name); }));
}

} // namespace
} // namespace morvane
