// The SDK client harness against the SDK's own server: if these fail, a failure of the approval
// server's tests says nothing about the server.

#include <gtest/gtest.h>

#include "NodeTools.h"

namespace morvane::testing {
namespace {

using namespace std::chrono_literals;

const std::string serverToken = "node-harness-token";

std::string text(const JSONValue* value) {
    const auto* s = value ? value->stringValue() : nullptr;
    return s ? *s : std::string("<missing>");
}

bool stepOK(const JSONValue& step) {
    const auto* ok = step["ok"];
    return ok && ok->boolValue() == true;
}

std::string firstContentText(const JSONValue& step) {
    const auto* result = step["result"];
    const auto* content = result ? (*result)["content"] : nullptr;
    const auto* item = content ? (*content)[0] : nullptr;
    return text(item ? (*item)["text"] : nullptr);
}

TEST(NodeMCPClient, ConnectsListsAndCallsQuickAndSlowTools) {
    ASSERT_TRUE(nodeToolsReady());
    auto server = startSDKServer(serverToken);
    const auto run = runMCPClient(server.url(),
                                  R"([{"op":"connect"},{"op":"listTools"},
                                      {"op":"callTool","name":"echo","arguments":{"text":"héllo \"quoted\""}},
                                      {"op":"callTool","name":"slow","arguments":{"ms":3000}}])",
                                  serverToken);
    ASSERT_EQ(run.exitStatus, 0) << run.errorOutput;
    ASSERT_EQ(run.steps.size(), 4u) << run.errorOutput;
    for (const auto& step : run.steps)
        EXPECT_TRUE(stepOK(step)) << step.canonicalString();

    const auto& connect = run.steps[0];
    EXPECT_EQ(text(connect["op"]), "connect");
    EXPECT_EQ(
        text((*connect["result"])["serverInfo"] ? (*(*connect["result"])["serverInfo"])["name"] : nullptr),
        "morvane-test-sdk-server");
    EXPECT_NE(text((*connect["result"])["sessionId"]), "<missing>") << "stateful sessions carry an id";

    const auto* tools = (*run.steps[1]["result"])["tools"];
    ASSERT_TRUE(tools && tools->arrayValue());
    std::vector<std::string> names;
    for (const auto& tool : *tools->arrayValue())
        names.push_back(text(tool["name"]));
    EXPECT_EQ(names, (std::vector<std::string>{"echo", "slow"}));

    EXPECT_EQ(firstContentText(run.steps[2]), "héllo \"quoted\"");
    EXPECT_EQ(firstContentText(run.steps[3]), "waited 3000 ms");
    EXPECT_GE(run.steps[3]["elapsedMs"]->intValue().value_or(0), 2900) << "the slow call really waited";
}

// The token must reach the server as a bearer header; a server that requires it refuses a
// client that sent another one or none.
TEST(NodeMCPClient, ConnectFailsWithUnauthorizedForAWrongOrMissingToken) {
    ASSERT_TRUE(nodeToolsReady());
    auto server = startSDKServer(serverToken);
    for (const std::string token : {"another-token", ""}) {
        SCOPED_TRACE("token \"" + token + "\"");
        const auto run = runMCPClient(server.url(), R"([{"op":"connect"},{"op":"listTools"}])", token);
        EXPECT_EQ(run.exitStatus, 1) << run.errorOutput;
        ASSERT_EQ(run.steps.size(), 2u) << run.errorOutput;
        EXPECT_FALSE(stepOK(run.steps[0]));
        EXPECT_EQ(run.steps[0]["error"] ? (*run.steps[0]["error"])["code"]->intValue() : std::nullopt, 401);
        EXPECT_FALSE(stepOK(run.steps[1])) << "nothing after a failed connect";
    }
}

// A step's own time-out fails that step only; the run goes on with the next.
TEST(NodeMCPClient, StepTimeOutFailsThatStepAndTheRunGoesOn) {
    ASSERT_TRUE(nodeToolsReady());
    auto server = startSDKServer(serverToken);
    const auto run = runMCPClient(server.url(),
                                  R"([{"op":"connect"},
                                      {"op":"callTool","name":"slow","arguments":{"ms":20000},"timeoutMs":300},
                                      {"op":"callTool","name":"echo","arguments":{"text":"after"}}])",
                                  serverToken, 15s);
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitStatus, 1) << run.errorOutput;
    ASSERT_EQ(run.steps.size(), 3u) << run.errorOutput;
    EXPECT_FALSE(stepOK(run.steps[1]));
    EXPECT_EQ((*run.steps[1]["error"])["code"]->intValue(), -32001) << "the SDK's request time-out";
    EXPECT_TRUE(stepOK(run.steps[2])) << run.steps[2].canonicalString();
    EXPECT_EQ(firstContentText(run.steps[2]), "after");
}

// A client that hangs is killed at the harness's time-out instead of hanging the test. The
// time-out leaves a loaded machine's node room to connect; the tool would take ten times as long,
// so a run that ends before it was killed, not waited out.
TEST(NodeMCPClient, HarnessKillsAClientThatOutlivesItsTimeOut) {
    ASSERT_TRUE(nodeToolsReady());
    auto server = startSDKServer(serverToken);
    const auto started = std::chrono::steady_clock::now();
    const auto run = runMCPClient(
        server.url(), R"([{"op":"connect"},{"op":"callTool","name":"slow","arguments":{"ms":300000}}])",
        serverToken, 30s);
    EXPECT_TRUE(run.timedOut);
    EXPECT_EQ(run.exitStatus, -1);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 300s);
    ASSERT_GE(run.steps.size(), 1u) << "the connect line printed before the kill is kept";
    EXPECT_TRUE(stepOK(run.steps[0]));
}

TEST(NodeMCPClient, UsageErrorsExitWithTwo) {
    ASSERT_TRUE(nodeToolsReady());
    for (const std::string steps : {"not json", R"({"op":"connect"})"}) {
        SCOPED_TRACE(steps);
        const auto run = runMCPClient("http://127.0.0.1:9/mcp", steps, "", 15s);
        EXPECT_EQ(run.exitStatus, 2) << run.errorOutput;
        EXPECT_TRUE(run.lines.empty());
    }
}

} // namespace
} // namespace morvane::testing
