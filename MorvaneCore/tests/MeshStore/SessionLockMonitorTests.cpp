// logind's session lock as the monitor reads it, against python3-dbusmock's logind on a private
// bus: which changes of the session's LockedHint are reported, and the ends of the monitor.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "MeshStoreSupport/LogindMockBus.h"
#include "MorvaneCore/Platform/SessionLockMonitor.h"

namespace morvane {
namespace {

using namespace std::chrono_literals;

constexpr const char* sessionLockTestSession = "c7";

// How many locks the handler saw, from the monitor's thread.
struct SessionLockSeen {
    std::mutex mutex;
    int locks = 0;

    void add() {
        std::lock_guard lock(mutex);
        ++locks;
    }
    int count() {
        std::lock_guard lock(mutex);
        return locks;
    }
    bool waitFor(int expected) {
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (count() < expected) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }
};

class SessionLockMonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        bus = std::make_unique<testing::LogindMockBus>();
        ASSERT_TRUE(bus->ready()) << bus->failure();
        ASSERT_TRUE(bus->addSession(sessionLockTestSession));
        ASSERT_TRUE(bus->addSession("other"));
    }

    std::unique_ptr<SessionLockMonitor> startMonitor() {
        SessionLockMonitor::Handlers handlers;
        handlers.locked = [seen = seen] { seen->add(); };
        return SessionLockMonitor::start(bus->address(), std::string(sessionLockTestSession),
                                         std::move(handlers));
    }

    std::unique_ptr<testing::LogindMockBus> bus;
    std::shared_ptr<SessionLockSeen> seen = std::make_shared<SessionLockSeen>();
};

// Each step is followed by a lock of our session through logind, so that the count it reaches
// shows whether the step itself was reported (signals reach the monitor in the bus's order).
TEST_F(SessionLockMonitorTest, OnlyLogindLockingThisSessionIsReported) {
    auto monitor = startMonitor();
    EXPECT_EQ(monitor->sessionPath(),
              std::string("/org/freedesktop/login1/session/") + sessionLockTestSession);
    const struct {
        const char* what;
        bool (*step)(const testing::LogindMockBus&);
        int reported;
    } cases[] = {
        {"logind locks this session",
         [](const testing::LogindMockBus& b) {
             return b.setLockedHintAsLogind(sessionLockTestSession, true);
         },
         1},
        {"logind unlocks it",
         [](const testing::LogindMockBus& b) {
             return b.setLockedHintAsLogind(sessionLockTestSession, false);
         },
         0},
        {"another client says it is locked",
         [](const testing::LogindMockBus& b) {
             return b.emitLockedHintAsOther(sessionLockTestSession, true);
         },
         0},
        {"logind locks another session",
         [](const testing::LogindMockBus& b) { return b.setLockedHintAsLogind("other", true); }, 0},
    };
    int expected = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(c.step(*bus));
        ASSERT_TRUE(bus->setLockedHintAsLogind(sessionLockTestSession, true));
        expected += c.reported + 1;
        ASSERT_TRUE(seen->waitFor(expected)) << seen->count();
        EXPECT_EQ(seen->count(), expected);
    }
    EXPECT_TRUE(monitor->listening());
}

TEST_F(SessionLockMonitorTest, NothingIsReportedOnceTheMonitorIsGoneAndAnAbsentBusIsAnError) {
    auto monitor = startMonitor();
    ASSERT_TRUE(bus->setLockedHintAsLogind(sessionLockTestSession, true));
    ASSERT_TRUE(seen->waitFor(1));
    monitor.reset();
    // A second monitor's report shows the lock reached the bus; the first one's handler is gone.
    auto second = startMonitor();
    ASSERT_TRUE(bus->setLockedHintAsLogind(sessionLockTestSession, true));
    ASSERT_TRUE(seen->waitFor(2));
    EXPECT_EQ(seen->count(), 2);

    EXPECT_THROW(SessionLockMonitor::start("unix:path=/nonexistent/morvane-no-bus", std::string("c7"), {}),
                 std::runtime_error);
}

} // namespace
} // namespace morvane
