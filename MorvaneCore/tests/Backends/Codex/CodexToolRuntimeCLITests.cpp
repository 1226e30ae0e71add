// The pinned Codex CLI calling one of the system's tools: the tool runtime registers the tool
// set under a run's token on a loopback approval server, the CLI is pointed at it with the same
// server options a container run gets, and the stand-in model finds the tool and calls it. The
// tool's answer must reach the model in its next request.

#include <gtest/gtest.h>

#include <algorithm>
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
#include "MorvaneCore/Backends/ContainerSpec.h"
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

// The item of the request's "input" with that type and call id, or null.
const JSONValue* toolRuntimeInputItem(const StandInRequest& request, std::string_view type,
                                      std::string_view callID) {
    const JSONValue* input = request.json ? (*request.json)["input"] : nullptr;
    const JSONArray* items = input ? input->arrayValue() : nullptr;
    if (!items) return nullptr;
    for (const JSONValue& item : *items) {
        const JSONValue* itemType = item["type"];
        const JSONValue* itemCall = item["call_id"];
        if (itemType && itemType->stringValue() && *itemType->stringValue() == type && itemCall &&
            itemCall->stringValue() && *itemCall->stringValue() == callID)
            return &item;
    }
    return nullptr;
}

// The names of the functions a "tool_search_output" item lists under `toolNamespace`.
std::vector<std::string> toolRuntimeFoundTools(const JSONValue& output, std::string_view toolNamespace) {
    std::vector<std::string> names;
    const JSONValue* tools = output["tools"];
    if (!tools || !tools->arrayValue()) return names;
    for (const JSONValue& group : *tools->arrayValue()) {
        const JSONValue* name = group["name"];
        const JSONValue* members = group["tools"];
        if (!name || !name->stringValue() || *name->stringValue() != toolNamespace || !members ||
            !members->arrayValue())
            continue;
        for (const JSONValue& tool : *members->arrayValue())
            if (const JSONValue* toolName = tool["name"]; toolName && toolName->stringValue())
                names.push_back(*toolName->stringValue());
    }
    return names;
}

// One shell word: the options hold double quotes but never a single one.
std::string toolRuntimeShellWord(const std::string& word) {
    return "'" + word + "'";
}

// The pinned CLI offers the model an MCP server's tools only behind its "tool_search": the model
// searches, the CLI answers with the tools found, and the model then calls ours by name within
// the server's namespace. The call reaching the runtime's handler shows that it came under the
// run's token, the only one the tool set is registered for.
TEST(CodexToolRuntimeCLITest, TheCLIFindsAndCallsAToolOfTheRuntimeAndTheAnswerReachesTheModel) {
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

    // The options a container run puts before the subcommand, taken from the backend itself, with
    // the loopback server in place of the control bridge; the host launch's own leading
    // "mcp_servers={}" is dropped, as they begin with it.
    CodexExecBackend::Configuration configuration;
    configuration.executable = workspace.cli.string();
    const auto plan = CodexExecBackend::launchPlan(run, std::nullopt, configuration, /*containerised*/ true,
                                                   /*externalMCPAllowed*/ false, /*serverOptions*/ true);
    const std::string bridge = "127.0.0.1:" + std::to_string(ContainerSpec::controlBridgePort);
    std::string options;
    for (std::size_t i = 1; i + 1 < plan.argv.size() && plan.argv[i] == "-c"; i += 2) {
        std::string option = plan.argv[i + 1];
        if (option.starts_with("approval_policy=")) break;
        if (const auto at = option.find(bridge); at != std::string::npos)
            option.replace(at, bridge.size(), "127.0.0.1:" + std::to_string(port));
        options += " -c " + toolRuntimeShellWord(option);
    }
    ASSERT_NE(options.find("mcp_servers.morvane.url"), std::string::npos) << options;
    const fs::path wrapper = workspace.folder / "codex-with-tools";
    std::ofstream(wrapper) << "#!/bin/sh\n"
                           << "if [ \"$1\" = -c ] && [ \"$2\" = 'mcp_servers={}' ]; then shift 2; fi\n"
                           << "exec " << toolRuntimeShellWord(workspace.cli.string()) << options
                           << " \"$@\"\n";
    fs::permissions(wrapper, fs::perms::owner_all);
    configuration.executable = wrapper.string();
    auto backend = CodexExecBackend::create(io.get_executor(), configuration, host, approvals, nullptr,
                                            nullptr, nullptr, settings);

    standIn.script(ResponsesTurn::toolSearch({.callID = "call_search", .query = "ask the supervisor"}));
    standIn.script(
        ResponsesTurn::functionCall({.callID = "call_ask",
                                     .name = "morvane_ask_supervisor",
                                     .arguments = JSONValue::object({{"question", "Which colour?"}}),
                                     .toolNamespace = "mcp__morvane"}));
    standIn.script(ResponsesTurn::text("Teal it is."));
    const auto events = runBounded(io, drainToolRuntimeCLI(backend->start(run)), std::chrono::seconds(90));

    const auto requests = standIn.responseRequests();
    ASSERT_EQ(requests.size(), 3u);
    const JSONValue* found = toolRuntimeInputItem(requests[1], "tool_search_output", "call_search");
    ASSERT_NE(found, nullptr) << "the CLI did not answer the tool search";
    const std::vector<std::string> foundTools = toolRuntimeFoundTools(*found, "mcp__morvane");
    EXPECT_NE(std::find(foundTools.begin(), foundTools.end(), "morvane_ask_supervisor"), foundTools.end())
        << "the search did not offer the model our tool";
    EXPECT_EQ(*questions, std::vector<std::string>{"Which colour?"});
    const JSONValue* answer = toolRuntimeInputItem(requests[2], "function_call_output", "call_ask");
    ASSERT_NE(answer, nullptr) << "the tool's answer did not reach the model";
    EXPECT_NE(answer->canonicalString().find("teal-4711"), std::string::npos) << answer->canonicalString();

    // The run's own events tell the call and its result, as the exec decoder reads them.
    bool started = false, resultOK = false, finished = false;
    for (const auto& e : events) {
        if (const auto* call = e.kind.payloadIf<kind::ToolCallStarted>())
            started = started || call->name == "mcp__morvane__morvane_ask_supervisor";
        if (const auto* result = e.kind.payloadIf<kind::ToolResult>())
            resultOK = resultOK || (!result->isError &&
                                    result->content.canonicalString().find("teal-4711") != std::string::npos);
        if (const auto* f = e.kind.payloadIf<kind::RunFinished>())
            finished = f->outcome == RunFinished::Outcome::completed;
    }
    EXPECT_TRUE(started);
    EXPECT_TRUE(resultOK);
    EXPECT_TRUE(finished);

    runBounded(io, backend->shutdown(), std::chrono::seconds(20));
    runBounded(io, runtime->shutdown(), std::chrono::seconds(20));
    runBounded(io, server->stop(), std::chrono::seconds(10));
    std::error_code ignored;
    fs::remove_all(workspace.folder, ignored);
}

} // namespace
} // namespace morvane
