/*
 * Drives an agent-side client built on the official SDK, run as a separate Node process, against
 * an approval server living in the test process. The fixture registers two handlers under one
 * token, one that answers at once and one that suspends until the coordinator holds a decision,
 * then starts the server on loopback. Each test hands the client a JSON script of operations and
 * reads back one step per operation plus an exit status.
 */
#include <gmock/gmock.h>

#include "ApprovalTestSupport.h"
#include "MorvaneCore/Approval/ApprovalCoordinator.h"
#include "MorvaneCore/Approval/MCPApprovalServer.h"
#include "NodeTools.h"

// The official SDK's client against our server: what an agent CLI built on it would see.
namespace morvane::testing {
namespace {

using ::testing::HasSubstr;

class MCPServerSDKClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(nodeToolsReady());
        server = MCPApprovalServer::create(pool.get_executor(), std::chrono::seconds(1));
        // The handler captures the fixture by pointer, so the server has to be stopped before the
        // fixture's members are destroyed; TearDown does that.
        await(pool, server->registerApproval(token, [this](MCPToolRecords::ApprovalCall call) {
            return approve(std::move(call));
        }));
        await(pool, server->registerMonitor(
                        token, [](MCPToolRecords::MonitorCall call) -> asio::awaitable<std::string> {
                            co_return "watching " + call.command;
                        }));
        port = await(pool, server->start("127.0.0.1"));
    }
    void TearDown() override {
        // TearDown also runs when the assertion in SetUp failed, and then there is no server yet.
        // Stopping comes before the join because await needs the pool's threads to run the
        // coroutine.
        if (server) await(pool, server->stop());
        server.reset();
        pool.join();
    }

    // The approval tool parks the call with the coordinator until the test answers it.
    asio::awaitable<MCPToolRecords::Reply> approve(MCPToolRecords::ApprovalCall call) {
        ApprovalRequest request;
        request.id = ApprovalID::generate();
        request.sessionID = SessionID("session");
        request.toolName = call.toolName;
        request.input = call.input;
        request.createdAt = Date::now();
        // The coroutine suspends here without holding a pool thread, so the server can go on
        // serving while the user thinks.
        ApprovalResolved resolved = co_await coordinator.waitForDecision(std::move(request));
        if (const auto* allow = resolved.decision.payloadIf<Decision::Allow>())
            co_return MCPToolRecords::Reply::allow(allow->updatedInput.value_or(call.input));
        co_return MCPToolRecords::Reply::deny("The user denied this call.");
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/mcp"; }

    // Declared before the coordinator, whose initialiser takes its executor, and therefore
    // destroyed after it.
    asio::thread_pool pool{4};
    ApprovalCoordinator coordinator{pool.get_executor()};
    std::shared_ptr<MCPApprovalServer> server;
    std::uint16_t port = 0;
    const std::string token = makeUUIDString();
};

TEST_F(MCPServerSDKClientTest, ConnectsListsAndCalls) {
    const MCPClientRun run = runMCPClient(
        url(),
        R"([{"op":"connect"},{"op":"listTools"},{"op":"callTool","name":"morvane_monitor","arguments":{"command":"make"}}])",
        token);
    ASSERT_EQ(run.exitStatus, 0) << run.errorOutput;
    ASSERT_EQ(run.steps.size(), 3u);
    std::vector<std::string> names;
    for (const JSONValue& tool : *(*(*run.steps[1]["result"])["tools"]).arrayValue())
        names.push_back(*tool["name"]->stringValue());
    EXPECT_EQ(names, (std::vector<std::string>{"approve", "morvane_monitor"}));
    EXPECT_EQ(*(*run.steps[2]["result"])["content"],
              JSONValue::parse(R"([{"type":"text","text":"watching make"}])"));
}

TEST_F(MCPServerSDKClientTest, WaitsForTheUserOverServerSentEvents) {
    // The SDK asks for event streams, so the approval comes back as one after the keep-alives.
    std::thread answerer([this] {
        std::vector<ApprovalRequest> waiting;
        ASSERT_TRUE(pollUntil([&] {
            waiting = await(pool, coordinator.outstandingRequests());
            return !waiting.empty();
        }));
        // Holding the answer back for 2500 ms sets the lower bound that elapsedMs is checked
        // against.
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        // The decision swaps a.txt for b.txt, so the reply shows whether the updated input or the
        // original one reached the client.
        await(pool, coordinator.resolve(waiting[0].id,
                                        Decision::allow(JSONValue::object({{"path", "b.txt"}})), "Ann"));
    });
    const MCPClientRun run = runMCPClient(
        url(),
        R"([{"op":"connect"},{"op":"callTool","name":"approve","arguments":{"tool_name":"Write","input":{"path":"a.txt"}},"timeoutMs":30000}])",
        token);
    // Joined before the assertions: a failing ASSERT returns at once, and destroying a thread that
    // is still joinable terminates the process.
    answerer.join();
    ASSERT_EQ(run.exitStatus, 0) << run.errorOutput;
    ASSERT_EQ(run.steps.size(), 2u);
    EXPECT_GE(*run.steps[1]["elapsedMs"]->numberValue(), 2500);
    EXPECT_EQ(
        *(*run.steps[1]["result"])["content"],
        JSONValue::parse(
            R"([{"type":"text","text":"{\"behavior\":\"allow\",\"updatedInput\":{\"path\":\"b.txt\"}}"}])"));
}

TEST_F(MCPServerSDKClientTest, RefusesAWrongToken) {
    const MCPClientRun run = runMCPClient(url(), R"([{"op":"connect"}])", "not-the-token");
    EXPECT_NE(run.exitStatus, 0);
    // A refused connection is still reported as a step, with ok set to false, so the script's
    // outcome can be read despite the non-zero exit.
    ASSERT_EQ(run.steps.size(), 1u);
    EXPECT_EQ(*run.steps[0]["ok"], JSONValue(false));
    EXPECT_THAT(run.lines[0], HasSubstr("401"));
}

TEST_F(MCPServerSDKClientTest, ReachesTheServerOverItsUnixSocket) {
    TempFolder folder;
    const std::string socket = (folder.path / "run" / "box.sock").string();
    // The loopback listener from SetUp is still running; the token and handlers registered there
    // serve the socket as well.
    await(pool, server->startUnixSocket(socket));
    const MCPClientRun run = runMCPClient(
        "unix:" + socket,
        R"([{"op":"connect"},{"op":"callTool","name":"morvane_monitor","arguments":{"command":"ls"}}])",
        token);
    ASSERT_EQ(run.exitStatus, 0) << run.errorOutput;
    EXPECT_EQ(*(*run.steps[1]["result"])["content"],
              JSONValue::parse(R"([{"type":"text","text":"watching ls"}])"));
}

} // namespace
} // namespace morvane::testing
