// The pinned Codex CLI calling one of the system's tools: the tool runtime registers the tool
// set under a run's token on a loopback approval server, the CLI is pointed at it with the same
// server options a container run gets, and the stand-in model calls the tool. The tool's answer
// must reach the model in its next request.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "../../Git/GitTestSupport.h"
#include "../../Process/ProcessTestSupport.h"
#include "CodexCLITestSupport.h"
#include "MorvaneCore/Approval/ApprovalCoordinator.h"
#include "MorvaneCore/Approval/MCPApprovalServer.h"
#include "MorvaneCore/Backends/ClaudeCode/ClaudeToolRegistration.h"
#include "MorvaneCore/Backends/Codex/CodexExecBackend.h"
#include "MorvaneCore/Process/ProcessHost.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "ResponsesAPIStandIn.h"

namespace morvane {
namespace {

using namespace morvane::testing;
namespace asio = boost::asio;
namespace fs = std::filesystem;

asio::awaitable<std::vector<AgentEvent>> drainToolRuntimeCLI(std::unique_ptr<AgentEventStream> stream) {
    std::vector<AgentEvent> out;
    for (;;) {
        std::optional<AgentEvent> event = co_await stream->next();
        if (!event) break;
        out.push_back(std::move(*event));
    }
    co_return out;
}

// Off until the CLI offers the model the server's tools: in the pinned CLI its first request
// lists only its own tools and "tool_search", even with the feature "tool_search" off.
TEST(CodexToolRuntimeCLITest, DISABLED_TheCLICallsAToolOfTheRuntimeAndTheAnswerReachesTheModel) {
    asio::io_context io;
    InMemorySettingsStore settings;
    ProcessHost host{io.get_executor(), settings};
    auto approvals = std::make_shared<ApprovalCoordinator>(io.get_executor());
    ResponsesAPIStandIn standIn;
    gittest::ScopedEnvironment environment;
    CodexCLIWorkspace workspace;
    ASSERT_NO_FATAL_FAILURE(prepareCodexCLIWorkspace("morvane-codex-tool-runtime", io, settings, workspace));
    for (const auto& [name, value] : standIn.cliEnvironment(workspace.home))
        environment.set(name, value);

    auto server = MCPApprovalServer::create(io.get_executor(), std::chrono::seconds(15));
    const std::uint16_t port = runBounded(io, server->start("127.0.0.1"));
    const std::string token = "token-of-the-codex-run";
    auto runtime =
        makeToolRuntime(io.get_executor(), host, approvals, nullptr, nullptr, nullptr, nullptr, settings);

    auto questions = std::make_shared<std::vector<std::string>>();
    RunSpec run{.sessionID = SessionID("chat-codex-tools"),
                .worktree = workspace.repo.string(),
                .prompt = AgentInput::ofText("Ask the supervisor which colour."),
                .model = std::string(ResponsesAPIStandIn::model),
                .effort = std::nullopt,
                .autoApprove = false,
                .approvalPolicy = ApprovalPolicy::interactive(),
                .sandbox = std::nullopt,
                .container = std::nullopt,
                .tools = {},
                .mcpConfigPath = std::nullopt,
                .appendSystemPrompt = std::nullopt,
                .extraEnv = {{"MORVANE_MCP_TOKEN", token}},
                .extraArgs = {}};
    run.tools.orchestraAskSupervisorHandler =
        [questions](std::string question) -> asio::awaitable<OrchestraAskSupervisorResult> {
        questions->push_back(std::move(question));
        co_return OrchestraAskSupervisorResult::answered("Paint it teal-4711.");
    };
    const MCPToolSet offered = runBounded(io, runtime->registerToolRuntime(server, token, run, std::nullopt));
    EXPECT_TRUE(offers(offered, MCPTool::orchestraAskSupervisor));

    // The server options of a container run, with the loopback server in place of the bridge.
    // The tool search is off, so that the model is offered the server's tools themselves and can
    // call ours in its first turn.
    const fs::path wrapper = workspace.folder / "codex-with-tools";
    std::ofstream(wrapper) << "#!/bin/sh\n"
                           << "if [ \"$1\" = -c ] && [ \"$2\" = 'mcp_servers={}' ]; then shift 2; fi\n"
                           << "exec \"" << workspace.cli.string()
                           << "\" -c 'features.tool_search=false' -c 'mcp_servers={}' -c "
                           << "'mcp_servers.morvane.url=\"http://127.0.0.1:" << port << "/mcp\"' -c "
                           << "'mcp_servers.morvane.bearer_token_env_var=\"MORVANE_MCP_TOKEN\"' \"$@\"\n";
    fs::permissions(wrapper, fs::perms::owner_all);
    CodexExecBackend::Configuration configuration;
    configuration.executable = wrapper.string();
    // The host launch drops the user's own servers first ("mcp_servers={}"), as a container
    // launch does before it adds ours.
    auto backend = CodexExecBackend::create(io.get_executor(), configuration, host, approvals, nullptr,
                                            nullptr, nullptr, settings);

    standIn.script(
        ResponsesTurn::functionCall({.callID = "call_ask",
                                     .name = "mcp__morvane__morvane_ask_supervisor",
                                     .arguments = JSONValue::object({{"question", "Which colour?"}})}));
    standIn.script(ResponsesTurn::text("Teal it is."));
    const auto events = runBounded(io, drainToolRuntimeCLI(backend->start(run)), std::chrono::seconds(90));

    const auto requests = standIn.responseRequests();
    ASSERT_GE(requests.size(), 1u);
    EXPECT_NE(requests[0].body.find("morvane_ask_supervisor"), std::string::npos)
        << "the CLI did not offer the model our tool";
    EXPECT_EQ(*questions, std::vector<std::string>{"Which colour?"});
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[1].body.find("call_ask"), std::string::npos);
    EXPECT_NE(requests[1].body.find("teal-4711"), std::string::npos);
    bool finished = false;
    for (const auto& e : events)
        if (const auto* f = e.kind.payloadIf<kind::RunFinished>())
            finished = f->outcome == RunFinished::Outcome::completed;
    EXPECT_TRUE(finished);

    runBounded(io, backend->shutdown(), std::chrono::seconds(20));
    runBounded(io, runtime->shutdown(), std::chrono::seconds(20));
    runBounded(io, server->stop(), std::chrono::seconds(10));
    std::error_code ignored;
    fs::remove_all(workspace.folder, ignored);
}

} // namespace
} // namespace morvane
