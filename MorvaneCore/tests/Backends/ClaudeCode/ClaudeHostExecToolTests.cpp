// host_exec on the run's token: offered only when the run allows it and the backend serves it,
// working where registration says (the container's workdir, else the worktree), and answered
// without the backend once it is gone.

#include <gtest/gtest.h>

#include "../../Approval/ApprovalTestSupport.h"
#include "../BackendTestSupport.h"
#include "MorvaneCore/Approval/MCPApprovalServer.h"
#include "MorvaneCore/Backends/ClaudeCode/ClaudeToolRegistration.h"

namespace morvane::testing {
namespace {

// Used both to register the tools and in the Authorization header of each call, which ties the two
// together.
constexpr const char* hostExecToken = "run-token";

// Puts the command and the directory it was given into the output, "make@/work/tree", so a test
// can read from the answer where the command would have run. No process is started.
asio::awaitable<MCPToolRecords::HostExecReply> echoWhere(MCPToolRecords::HostExecCall call,
                                                         std::string workdir) {
    co_return MCPToolRecords::HostExecReply::ran(0, call.command + "@" + workdir, "");
}
asio::awaitable<MCPToolRecords::Reply> allowAsAsked(MCPToolRecords::ApprovalCall call) {
    co_return MCPToolRecords::Reply::allow(call.input);
}

// Talks to a real server over a local socket, so registration, token and reply format are tested
// together.
class ClaudeHostExecToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        server = MCPApprovalServer::create(pool.get_executor(), std::chrono::seconds(20));
        port = await(pool, server->start("127.0.0.1"));
    }
    // Joining the pool waits for its outstanding work, so the server has to be stopped first.
    void TearDown() override {
        await(pool, server->stop());
        server.reset();
        pool.join();
    }

    // May be called again with the same token: the later registration takes the place of the
    // earlier one. Leaving hostExec empty stands for a backend without host commands.
    void registerTools(bool allowHostExec, bool served,
                       std::optional<ContainerSpec> container = std::nullopt) {
        RunToolAccess tools = noTools();
        tools.allowHostExec = allowHostExec;
        ClaudeToolHost host;
        host.backend = backend;
        host.approval = &allowAsAsked;
        if (served) host.hostExec = &echoWhere;
        await(pool,
              registerMorvaneTools(*server, hostExecToken,
                                   ClaudeToolRun{SessionID("s"), "/work/tree", std::move(container), tools},
                                   std::move(host)));
    }
    // The arguments are inserted as raw JSON, which lets a test send values of the wrong type. Any
    // missing step on the way to the first text gives "", so an error reply does not crash the
    // test.
    std::string call(const std::string& arguments) {
        auto client = RawClient::tcp(port);
        client.send(post(
            "/mcp",
            R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"host_exec","arguments":)" +
                arguments + "}}",
            std::string("Authorization: Bearer ") + hostExecToken + "\r\n"));
        const JSONValue v = JSONValue::parse(bodyOf(client.readResponse().value_or("")));
        const JSONValue* result = v["result"];
        const JSONValue* content = result ? (*result)["content"] : nullptr;
        const JSONValue* first = content ? (*content)[0] : nullptr;
        const JSONValue* text = first ? (*first)["text"] : nullptr;
        return text && text->stringValue() ? *text->stringValue() : "";
    }

    asio::thread_pool pool{4};
    std::shared_ptr<MCPApprovalServer> server;
    std::uint16_t port = 0;
    // Its value is not used. What counts is whether the object is still alive.
    std::shared_ptr<int> backend = std::make_shared<int>(0);
};

TEST_F(ClaudeHostExecToolTest, RunsWhereRegistrationSaysOnlyWhenAllowedAndServed) {
    const std::string args = R"({"command":"make","reason":"r"})";
    registerTools(true, true);
    // Without a container the directory is the worktree, and below the container's workdir
    // replaces it.
    EXPECT_EQ(call(args), R"({"exit_code":0,"stderr":"","stdout":"make@/work/tree"})");

    registerTools(true, true,
                  ContainerSpec("box", "image:1", {}, "/workspace", {}, 900, "/staging", "/home/agent", false,
                                1, 1, std::nullopt, std::nullopt, std::nullopt, std::nullopt));
    EXPECT_EQ(call(args), R"({"exit_code":0,"stderr":"","stdout":"make@/workspace"})");

    // Any JSON in the arguments reaches the body as text or nothing.
    EXPECT_EQ(call(R"({"command":{"x":1},"reason":[]})"),
              R"({"exit_code":0,"stderr":"","stdout":"@/workspace"})");

    // Drops the last owner. The registration does not keep the backend alive, so the next call is
    // answered with a denial.
    backend.reset();
    EXPECT_EQ(call(args), R"({"denied":true,"message":"Session terminated"})");
}

TEST_F(ClaudeHostExecToolTest, IsNotServedWhenTheRunForbidsItOrNoBodyExists) {
    for (const auto& [allowed, served] : {std::pair{false, true}, std::pair{true, false}}) {
        auto fresh = std::make_shared<int>(0);
        backend = fresh;
        registerTools(allowed, served);
        // Searches for the marker of echoWhere, so any form of refusal passes. The backend is
        // alive in both cases and cannot be the reason.
        EXPECT_EQ(call(R"({"command":"make","reason":"r"})").find("make@"), std::string::npos)
            << allowed << served;
    }
}

} // namespace
} // namespace morvane::testing
