/*
 * Checks how a ConflictCoordinator passes host command calls on to whichever arbiter was set last,
 * and what it answers once that arbiter has been destroyed. Each coroutine is driven to completion
 * on a local io_context before the next one starts, so the order of the recorded calls is fixed. A
 * second test covers when a LockQueueSnapshot counts as empty.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "MorvaneCore/Backends/ConflictCoordinator.h"
#include "MorvaneCore/Backends/LockQueueSnapshot.h"
#include "QuietConflictArbiter.h"

namespace morvane {
namespace {

namespace asio = boost::asio;

// An arbiter that answers every question with a conflict naming itself.
class Named final : public testing::QuietConflictArbiter {
public:
    explicit Named(std::string name) : name_(std::move(name)) {}
    asio::awaitable<HostCommandClearance> beginHostCommand(SessionID session, std::string command,
                                                           bool override) override {
        // The suffix appears only when the flag is true, so "begin s make override" proves the
        // flag was forwarded along with the session and command.
        calls.push_back("begin " + session.rawValue() + " " + command + (override ? " override" : ""));
        co_return answer();
    }
    asio::awaitable<void> endHostCommand(SessionID session) override {
        calls.push_back("end " + session.rawValue());
        co_return;
    }
    asio::awaitable<void> enqueueHostCommandWait(SessionID session, std::string command) override {
        calls.push_back("enqueue " + session.rawValue() + " " + command);
        co_return;
    }
    asio::awaitable<HostCommandClearance> claimQueuedHostCommand(SessionID session,
                                                                 std::string command) override {
        calls.push_back("claim " + session.rawValue() + " " + command);
        co_return answer();
    }
    asio::awaitable<void> dequeueHostCommandWait(SessionID session) override {
        calls.push_back("dequeue " + session.rawValue());
        co_return;
    }

    // Puts the arbiter's own name in the conflict, so a result shows which arbiter produced it. It
    // records nothing, so the test can call it for expected values without disturbing `calls`.
    HostCommandClearance answer() const {
        return HostCommandClearance::conflict({{SessionID(name_), name_, "cmd", "reason"}});
    }
    std::vector<std::string> calls;

private:
    std::string name_;
};

TEST(ConflictCoordinatorHostCommands, ForwardsToTheLatestArbiterAndFallsBackWhenItIsGone) {
    asio::io_context context;
    ConflictCoordinator coordinator(context.get_executor());
    // Spawns the coroutine, runs the context until no work is left and returns the value the
    // completion handler stored. `restart()` must come before `run()`: once a context has run out
    // of work it is stopped, and a further `run()` would return without running anything.
    auto run = [&](auto work) {
        using Result = typename decltype(work)::value_type;
        std::optional<Result> out;
        asio::co_spawn(context, std::move(work),
                       [&](std::exception_ptr, Result value) { out = std::move(value); });
        context.restart();
        context.run();
        return *out;
    };
    auto runVoid = [&](asio::awaitable<void> work) {
        asio::co_spawn(context, std::move(work), asio::detached);
        context.restart();
        context.run();
    };

    auto first = std::make_shared<Named>("first");
    auto second = std::make_shared<Named>("second");
    runVoid(coordinator.setArbiter(first));
    runVoid(coordinator.setArbiter(second));
    EXPECT_EQ(run(coordinator.beginHostCommand(SessionID("s"), "make", true)), second->answer());
    EXPECT_EQ(run(coordinator.claimQueuedHostCommand(SessionID("s"), "make")), second->answer());
    runVoid(coordinator.enqueueHostCommandWait(SessionID("s"), "make"));
    runVoid(coordinator.dequeueHostCommandWait(SessionID("s")));
    runVoid(coordinator.endHostCommand(SessionID("s")));
    // Setting the second arbiter replaces the first; calls are not sent to both.
    EXPECT_TRUE(first->calls.empty());
    EXPECT_EQ(second->calls, (std::vector<std::string>{"begin s make override", "claim s make",
                                                       "enqueue s make", "dequeue s", "end s"}));

    // Drops the test's last reference. The clear answers below depend on the coordinator not
    // keeping the arbiter alive itself.
    second.reset();
    EXPECT_EQ(run(coordinator.beginHostCommand(SessionID("s"), "make", false)),
              HostCommandClearance::clear());
    EXPECT_EQ(run(coordinator.claimQueuedHostCommand(SessionID("s"), "make")), HostCommandClearance::clear());
}

TEST(LockQueueSnapshot, IsEmptyOnlyWithNothingInAnyList) {
    EXPECT_TRUE(LockQueueSnapshot{}.isEmpty());
    // The extra parentheses keep the macro from splitting its argument at the commas inside the
    // braces. Each of these three cases fills a different list and leaves the other two empty.
    EXPECT_FALSE((LockQueueSnapshot{{}, {}, {"src/a.c"}}.isEmpty()));
    EXPECT_FALSE((LockQueueSnapshot{{FileLock{"a", {}, {}}}, {}, {}}.isEmpty()));
    EXPECT_FALSE(
        (LockQueueSnapshot{{}, {WaitingSession{SessionID("s"), "S", "t", {"a"}, {}}}, {}}.isEmpty()));
}

} // namespace
} // namespace morvane
