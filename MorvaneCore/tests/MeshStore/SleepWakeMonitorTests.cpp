// logind's sleep and wake signal as the monitor reads it, against python3-dbusmock's logind on a
// private bus: the order of the reports, signals from anyone but logind, and the ends of the
// monitor and of the bus.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "MeshStoreSupport/LogindMockBus.h"
#include "MorvaneCore/Platform/SleepWakeMonitor.h"

namespace morvane {
namespace {

using namespace std::chrono_literals;

// What the handlers saw, from the monitor's thread.
struct SleepWakeMonitorSeen {
    std::mutex mutex;
    std::vector<std::string> reports;

    void add(std::string report) {
        std::lock_guard lock(mutex);
        reports.push_back(std::move(report));
    }
    std::vector<std::string> all() {
        std::lock_guard lock(mutex);
        return reports;
    }
    bool waitForSize(std::size_t size) {
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (all().size() < size) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }
};

class SleepWakeMonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        bus = std::make_unique<testing::LogindMockBus>();
        ASSERT_TRUE(bus->ready()) << bus->failure();
    }

    std::unique_ptr<SleepWakeMonitor> startMonitor() {
        SleepWakeMonitor::Handlers handlers;
        handlers.willSleep = [seen = seen] { seen->add("sleep"); };
        handlers.woke = [seen = seen] { seen->add("wake"); };
        return SleepWakeMonitor::start(bus->address(), std::move(handlers));
    }

    std::unique_ptr<testing::LogindMockBus> bus;
    std::shared_ptr<SleepWakeMonitorSeen> seen = std::make_shared<SleepWakeMonitorSeen>();
};

TEST_F(SleepWakeMonitorTest, ReportsLogindsSleepAndWakeInOrderAndNobodyElses) {
    auto monitor = startMonitor();
    ASSERT_TRUE(bus->emitAsLogind(true));
    // Another client on the bus may send the same signal on logind's path: it is no wake.
    ASSERT_TRUE(bus->emitAsOther(false));
    ASSERT_TRUE(bus->emitAsLogind(false));
    ASSERT_TRUE(bus->emitAsLogind(true));
    ASSERT_TRUE(seen->waitForSize(3));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(seen->all(), (std::vector<std::string>{"sleep", "wake", "sleep"}));
    EXPECT_TRUE(monitor->listening());
}

TEST_F(SleepWakeMonitorTest, NothingIsReportedOnceTheMonitorIsGone) {
    auto monitor = startMonitor();
    ASSERT_TRUE(bus->emitAsLogind(false));
    ASSERT_TRUE(seen->waitForSize(1));
    monitor.reset();
    ASSERT_TRUE(bus->emitAsLogind(false));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(seen->all(), std::vector<std::string>{"wake"});
}

TEST_F(SleepWakeMonitorTest, ALostBusEndsTheListeningAndAnAbsentOneIsAnError) {
    auto monitor = startMonitor();
    bus.reset();
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (monitor->listening() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(monitor->listening());

    EXPECT_THROW(SleepWakeMonitor::start("unix:path=/nonexistent/morvane-no-bus", {}), std::runtime_error);
}

} // namespace
} // namespace morvane
