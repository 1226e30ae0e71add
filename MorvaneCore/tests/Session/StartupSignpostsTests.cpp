/*
 * Checks the begin and end lines that startup phases write to the log, by capturing the log and
 * comparing its messages in order. Times are passed in as nanoseconds, so the elapsed milliseconds
 * are exact. Open intervals are kept per phase outside the tests' own variables, so a test has to
 * close what it begins.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Session/StartupSignposts.h"

namespace morvane {
namespace {

using StartupSignposts::Phase;

// Checks level and category of each record on the way, so the tests compare message texts only.
std::vector<std::string> startupLines(const CapturedLog& log) {
    std::vector<std::string> lines;
    for (const LogRecord& r : log.records()) {
        EXPECT_EQ(r.level, LogLevel::debug);
        EXPECT_EQ(r.category, LogCategory::startup);
        lines.push_back(r.message);
    }
    return lines;
}

TEST(StartupSignposts, NamesEveryPhase) {
    EXPECT_EQ(StartupSignposts::signpostName(Phase::launchToFirstFrame), "LaunchToFirstFrame");
    EXPECT_EQ(StartupSignposts::signpostName(Phase::hydration), "Hydration");
    EXPECT_EQ(StartupSignposts::signpostName(Phase::lockReconcile), "LockReconcile");
    EXPECT_EQ(StartupSignposts::signpostName(Phase::deferredMaintenance), "DeferredMaintenance");
}

TEST(StartupSignposts, LogsEachIntervalWithItsElapsedTime) {
    CapturedLog log;
    StartupSignposts::begin(Phase::hydration, 1'000'000);
    StartupSignposts::begin(Phase::lockReconcile, 2'000'000);
    // 13,500,000 less 1,000,000 is 12,500,000 ns, printed as 12.500 ms. The other phase began in
    // between, which shows that the intervals do not disturb each other.
    StartupSignposts::end(Phase::hydration, 13'500'000);
    StartupSignposts::end(Phase::lockReconcile, 2'000'000);
    EXPECT_EQ(startupLines(log),
              (std::vector<std::string>{"Hydration begin", "LockReconcile begin", "Hydration end (12.500 ms)",
                                        "LockReconcile end (0.000 ms)"}));
}

TEST(StartupSignposts, AnEndWithoutAnOpenIntervalDoesNothing) {
    CapturedLog log;
    StartupSignposts::end(Phase::deferredMaintenance, 5);
    StartupSignposts::begin(Phase::deferredMaintenance, 1'000'000);
    StartupSignposts::begin(Phase::deferredMaintenance, 3'000'000); // replaces the first
    // Measured from the second begin: 4,000,000 less 3,000,000 gives 1.000 ms, not 3.000.
    StartupSignposts::end(Phase::deferredMaintenance, 4'000'000);
    StartupSignposts::end(Phase::deferredMaintenance, 9'000'000); // already ended
    EXPECT_EQ(startupLines(log),
              (std::vector<std::string>{"DeferredMaintenance begin", "DeferredMaintenance begin",
                                        "DeferredMaintenance end (1.000 ms)"}));
}

TEST(StartupSignposts, AnEndBeforeTheBeginTimeReportsNoTime) {
    CapturedLog log;
    StartupSignposts::begin(Phase::launchToFirstFrame, 10);
    // The end lies 5 ns before the begin. The difference is held at zero rather than going
    // negative or wrapping.
    StartupSignposts::end(Phase::launchToFirstFrame, 5);
    EXPECT_EQ(startupLines(log).back(), "LaunchToFirstFrame end (0.000 ms)");
}

} // namespace
} // namespace morvane
