/*
 * Takes one approval through a coordinator: a request waits on a one-thread pool, the test thread
 * resolves it for the session, and the decision cache is then asked about several tool and command
 * pairs. Each blocking wait stays on the test thread, as blocking the pool's one thread would
 * stall the coroutine being waited for.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "ApprovalTestSupport.h"
#include "MorvaneCore/Approval/ApprovalCoordinator.h"
#include "MorvaneCore/Approval/MCPToolNames.h"

namespace morvane {
namespace {

namespace asio = boost::asio;

JSONValue command(std::string line) {
    return JSONValue::object({{"command", JSONValue(std::move(line))}});
}

// "Allow for Session" on a host command lets that one command through for the rest of the
// chat; it never lets a destructive call through unasked.
TEST(ApprovalSessionPermission, AllowingAHostCommandForTheSessionStillAsksForDestructiveCalls) {
    asio::thread_pool pool{1};
    ApprovalCoordinator coordinator(pool.get_executor());
    const std::string hostExec(MCPToolNames::qualifiedHostExecToolName);

    ApprovalRequest request;
    request.id = ApprovalID("A-1");
    request.sessionID = SessionID("S-1");
    request.toolName = hostExec;
    request.input = command("make test");
    request.risk = Risk::hostExec;
    auto waiter = asio::co_spawn(pool, coordinator.waitForDecision(request), asio::use_future);
    // co_spawn returns before waitForDecision has necessarily run, so resolve waits until the
    // request is listed as outstanding.
    ASSERT_TRUE(
        testing::pollUntil([&] { return !testing::await(pool, coordinator.outstandingRequests()).empty(); }));
    ASSERT_EQ(testing::await(
                  pool, coordinator.resolve(request.id, Decision::allowAlways(AlwaysScope::session), "Ann")),
              ApprovalCoordinator::ResolveOutcome::resolved);
    waiter.get();

    const auto cached = [&](const std::string& tool, const std::string& line) {
        return testing::await(pool, coordinator.cachedDecision(tool, command(line))).has_value();
    };
    EXPECT_TRUE(cached(hostExec, "make test"));
    struct Case {
        std::string tool;
        std::string line;
    };
    // Bash with "make test" differs from the allowed pair by its tool alone, so the key must
    // include the tool; the last line begins with the allowed one, so a prefix match would fail
    // here.
    for (const Case& c : std::vector<Case>{
             {"Bash", "rm -rf build"},
             {"Bash", "make test"},
             {hostExec, "rm -rf ~/Library"},
             {hostExec, "make test && git push --force"},
         }) {
        EXPECT_FALSE(cached(c.tool, c.line)) << c.tool << ": " << c.line;
    }
    pool.join();
}

} // namespace
} // namespace morvane
