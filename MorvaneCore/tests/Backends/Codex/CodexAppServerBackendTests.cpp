#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "../../Git/GitTestSupport.h"
#include "../../Process/ProcessTestSupport.h"
#include "../ClaudeCode/ClaudeCLITestSupport.h"
#include "MorvaneCore/Approval/ApprovalCoordinator.h"
#include "MorvaneCore/Backends/BackendError.h"
#include "MorvaneCore/Backends/Codex/CodexAppServerBackend.h"
#include "MorvaneCore/Process/ChildProcess.h"
#include "MorvaneCore/Process/ProcessHost.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "ResponsesAPIStandIn.h"
#include "Support/SourceTree.h"

using namespace morvane;
using namespace morvane::testing;
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

using Backend = CodexAppServerBackend;
constexpr auto runBound = std::chrono::seconds(90);

struct RunResult {
    std::vector<AgentEvent> events;
    std::exception_ptr error;

    std::vector<const AgentEvent*> ofKind(std::string_view tag) const {
        std::vector<const AgentEvent*> out;
        for (const auto& event : events)
            if (event.kind.tag() == tag) out.push_back(&event);
        return out;
    }
    std::vector<std::string> tags() const {
        std::vector<std::string> out;
        for (const auto& event : events)
            out.emplace_back(event.kind.tag());
        return out;
    }
    const RunFinished* finished() const {
        auto all = ofKind("runFinished");
        return all.size() == 1 ? all.front()->kind.payloadIf<kind::RunFinished>() : nullptr;
    }
    const SessionStarted* started() const {
        auto all = ofKind("sessionStarted");
        return all.empty() ? nullptr : all.front()->kind.payloadIf<kind::SessionStarted>();
    }
    std::string errorText() const {
        if (!error) return {};
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            return e.what();
        }
    }
};

using EventHook = std::function<void(const AgentEvent&)>;

asio::awaitable<RunResult> drain(std::unique_ptr<AgentEventStream> stream, EventHook hook) {
    RunResult result;
    try {
        for (;;) {
            std::optional<AgentEvent> event = co_await stream->next();
            if (!event) break;
            if (hook) hook(*event);
            result.events.push_back(std::move(*event));
        }
    } catch (...) {
        result.error = std::current_exception();
    }
    co_return result;
}

AgentInput textInput(std::string text) {
    AgentInput input;
    input.parts.push_back(AgentInput::Part::text(std::move(text)));
    return input;
}

RunSpec runSpec(std::string worktree, AgentInput prompt) {
    return RunSpec{.sessionID = SessionID("session-1"),
                   .worktree = std::move(worktree),
                   .prompt = std::move(prompt),
                   .model = std::nullopt,
                   .effort = std::nullopt,
                   .autoApprove = false,
                   .approvalPolicy = ApprovalPolicy::interactive(),
                   .sandbox = std::nullopt,
                   .container = std::nullopt,
                   .tools = {},
                   .mcpConfigPath = std::nullopt,
                   .appendSystemPrompt = std::nullopt,
                   .extraEnv = {},
                   .extraArgs = {}};
}

std::vector<JSONValue> loggedMessages(const fs::path& log) {
    std::vector<JSONValue> out;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);)
        out.push_back(JSONValue::parse(line));
    return out;
}

const JSONValue* findMessage(const std::vector<JSONValue>& messages, std::string_view method) {
    for (const auto& message : messages)
        if (const JSONValue* m = message["method"]; m && m->stringValue() && *m->stringValue() == method)
            return &message;
    return nullptr;
}

// Live processes whose command line holds `marker`.
std::vector<pid_t> processesMentioning(const std::string& marker) {
    std::vector<pid_t> out;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator("/proc", ignored)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "cmdline");
        std::stringstream text;
        text << in.rdbuf();
        const pid_t pid = pid_t(std::stoi(name));
        if (text.str().find(marker) != std::string::npos && pid != ::getpid() && isRunning(pid))
            out.push_back(pid);
    }
    return out;
}

class CodexBackendTest : public ::testing::Test {
protected:
    std::shared_ptr<Backend> makeBackend(std::string executable) {
        Backend::Configuration configuration;
        configuration.executable = std::move(executable);
        return Backend::create(io.get_executor(), configuration, host, approvals, settings);
    }

    RunResult run(std::unique_ptr<AgentEventStream> stream, EventHook hook = {}) {
        return runBounded(io, drain(std::move(stream), std::move(hook)), runBound);
    }

    asio::io_context io;
    InMemorySettingsStore settings;
    ProcessHost host{io.get_executor(), settings};
    std::shared_ptr<ApprovalCoordinator> approvals = std::make_shared<ApprovalCoordinator>(io.get_executor());
};

// ---------------------------------------------------------------------------------------------
// What a run sends, without a process.

TEST_F(CodexBackendTest, HostLaunchClearsTheAgentsOwnMCPServersUnlessTheModelIsAllowedThem) {
    struct Case {
        std::optional<JSONValue> stored;
        std::optional<std::string> model;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {std::nullopt, "gpt-5.5", false},
        {JSONValue::array({"gpt-5.5"}), "gpt-5.5", true},
        {JSONValue::array({"gpt-5.5"}), "o3", false},
        {JSONValue::array({"gpt-5.5"}), std::nullopt, false},
        {JSONValue::array({"*"}), std::nullopt, true},
        {JSONValue("*"), "gpt-5.5", false},
        {JSONValue::array({1, "other"}), "gpt-5.5", false},
    };
    for (const auto& c : cases) {
        InMemorySettingsStore store;
        if (c.stored) store.set(Backend::externalMCPModelsKey, SettingsStore::Value(*c.stored));
        EXPECT_EQ(Backend::allowsExternalMCP(store, c.model), c.allowed)
            << (c.stored ? c.stored->canonicalString() : "nothing") << " / " << c.model.value_or("none");
    }
    EXPECT_EQ(Backend::hostArguments(false),
              (std::vector<std::string>{"-c", "mcp_servers={}", "app-server"}));
    EXPECT_EQ(Backend::hostArguments(true), (std::vector<std::string>{"app-server"}));
}

TEST_F(CodexBackendTest, ThreadAndTurnParamsCarrySandboxModelAndOnlyKnownEfforts) {
    const std::vector<std::pair<std::optional<SandboxMode>, std::string>> sandboxes = {
        {SandboxMode::readOnly, "read-only"},
        {SandboxMode::workspaceWrite, "workspace-write"},
        {SandboxMode::fullAccess, "danger-full-access"},
        {std::nullopt, "workspace-write"},
    };
    for (const auto& [mode, expected] : sandboxes) {
        RunSpec spec = runSpec("/w", textInput("hi"));
        spec.sandbox = mode;
        const JSONValue params = Backend::threadStartParams(spec, {});
        EXPECT_EQ(*params["sandbox"]->stringValue(), expected);
        EXPECT_EQ(params["model"], nullptr);
        EXPECT_EQ(params["developerInstructions"], nullptr);
    }
    RunSpec spec = runSpec("/w", textInput("hi"));
    spec.model = "gpt-5.5";
    spec.appendSystemPrompt = "Be brief.";
    EXPECT_EQ(Backend::threadStartParams(spec, {}),
              JSONValue::object({{"cwd", "/w"},
                                 {"approvalPolicy", "on-request"},
                                 {"approvalsReviewer", "user"},
                                 {"sandbox", "workspace-write"},
                                 {"model", "gpt-5.5"},
                                 {"developerInstructions", "Be brief."}}));
    EXPECT_EQ(
        Backend::threadResumeParams("thr", spec),
        JSONValue::object(
            {{"threadId", "thr"}, {"approvalsReviewer", "user"}, {"developerInstructions", "Be brief."}}));

    const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> efforts = {
        {"High", "high"},        {"minimal", "minimal"}, {"xhigh", "xhigh"},
        {"ultra", std::nullopt}, {"", std::nullopt},     {std::nullopt, std::nullopt},
    };
    for (const auto& [effort, sent] : efforts) {
        spec.effort = effort;
        const JSONValue params = Backend::turnStartParams("thr", spec);
        const JSONValue* member = params["effort"];
        if (sent) {
            ASSERT_NE(member, nullptr) << *effort;
            EXPECT_EQ(*member->stringValue(), *sent);
        } else {
            EXPECT_EQ(member, nullptr) << effort.value_or("none");
        }
        EXPECT_EQ(params["model"], nullptr);
        EXPECT_EQ(*params["threadId"]->stringValue(), "thr");
    }
}

TEST_F(CodexBackendTest, StderrTailKeepsFiftyLinesAndQuotesTheLastTen) {
    CodexStderrTail tail;
    EXPECT_EQ(tail.joined(), "");
    tail.append("only");
    EXPECT_EQ(tail.joined(), "only");
    CodexStderrTail full;
    for (int i = 1; i <= 60; ++i)
        full.append("line " + std::to_string(i));
    std::string expected;
    for (int i = 51; i <= 60; ++i)
        expected += (i > 51 ? "\n" : "") + std::string("line ") + std::to_string(i);
    EXPECT_EQ(full.joined(), expected);
}

TEST_F(CodexBackendTest, SendIsRefusedAndAnUnknownApprovalIsAProtocolViolation) {
    auto backend = makeBackend("codex");
    auto expectBackendError = [&](asio::awaitable<void> work, BackendError::Case expected, std::string text) {
        try {
            runBounded(io, std::move(work));
            ADD_FAILURE() << "no error";
        } catch (const BackendError& error) {
            EXPECT_EQ(error.errorCase(), expected);
            EXPECT_EQ(error.message(), text);
        }
    };
    expectBackendError(backend->send(textInput("more")), BackendError::Case::unsupported,
                       "Codex follow-ups resume a new turn; send() is unused in v0");
    expectBackendError(backend->respond(ApprovalID("nope"), Decision::allow(), "me"),
                       BackendError::Case::protocolViolation, "No outstanding approval nope");
}

TEST_F(CodexBackendTest, RunsThatCannotLaunchEndTheirStreamWithTheError) {
    auto backend = makeBackend((fs::temp_directory_path() / "no-such-codex-here").string());
    const RunResult missing = run(backend->start(runSpec("/tmp", textInput("hi"))));
    EXPECT_TRUE(missing.events.empty());
    ASSERT_TRUE(missing.error);
    EXPECT_THROW(std::rethrow_exception(missing.error), BackendError);

    // A container is never replaced by the host: nothing is launched.
    RunSpec contained = runSpec("/tmp", textInput("hi"));
    contained.container = ContainerSpec("chat-1", "image", {}, "/work", {}, 60, "", "", false, 1, 1,
                                        std::nullopt, std::nullopt, "/tmp/control.sock", std::nullopt);
    auto hostOnly = makeBackend("/bin/false");
    const RunResult refused = run(hostOnly->start(std::move(contained)));
    EXPECT_TRUE(refused.events.empty());
    try {
        std::rethrow_exception(refused.error);
    } catch (const BackendError& error) {
        EXPECT_EQ(error.errorCase(), BackendError::Case::spawnFailed);
        EXPECT_NE(error.message().find("does not fall back to the host"), std::string::npos);
    }
}

// ---------------------------------------------------------------------------------------------
// A scripted app-server, for what the real CLI cannot be made to do.

class CodexFakeServerTest : public CodexBackendTest {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/morvane-codex-fake-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder = pattern;
        script = folder / "codex";
        std::ofstream(script) << "#!/bin/sh\nexec node "
                              << (sourceTree() /
                                  "MorvaneCore/tests/Backends/Codex/fixtures/fake-app-server.js")
                              << "\n";
        fs::permissions(script, fs::perms::owner_all);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
    RunSpec fakeSpec(std::string mode, AgentInput prompt) {
        RunSpec spec = runSpec(folder.string(), std::move(prompt));
        spec.extraEnv = {{"FAKE_MODE", std::move(mode)}, {"FAKE_LOG", (folder / "received.jsonl").string()}};
        return spec;
    }
    std::vector<JSONValue> received() const { return loggedMessages(folder / "received.jsonl"); }

    fs::path folder, script;
};

TEST_F(CodexFakeServerTest, ATurnIsHandshakeThreadTurnAndOneRunFinishedWithUnknownRequestsRefused) {
    auto backend = makeBackend(script.string());
    const RunResult result = run(backend->start(fakeSpec("normal", textInput("Say hi"))));
    ASSERT_FALSE(result.error) << result.errorText();
    EXPECT_EQ(result.tags(), (std::vector<std::string>{"sessionStarted", "turnCompleted", "runFinished"}));
    ASSERT_NE(result.started(), nullptr);
    EXPECT_EQ(result.started()->backendSessionID, "thr-fake");
    EXPECT_EQ(result.started()->model, "fake-model");
    EXPECT_EQ(result.started()->cwd, folder.string());
    EXPECT_EQ(result.started()->nativeTranscriptPath, "/tmp/fake.jsonl");
    EXPECT_EQ(result.events.front().nativeType, "thread/start");
    ASSERT_NE(result.finished(), nullptr);
    EXPECT_EQ(result.finished()->outcome, RunFinished::Outcome::completed);
    for (std::size_t i = 0; i < result.events.size(); ++i) {
        EXPECT_EQ(result.events[i].seq, i + 1);
        EXPECT_EQ(result.events[i].backend, BackendID::codex);
        EXPECT_EQ(result.events[i].sessionID, SessionID("session-1"));
    }
    EXPECT_EQ(runBounded(io, backend->backendSessionID()), "thr-fake");

    const auto messages = received();
    std::vector<std::string> methods;
    for (const auto& message : messages) {
        EXPECT_EQ(message["jsonrpc"], nullptr);
        const JSONValue* method = message["method"];
        methods.push_back(method ? *method->stringValue() : "(reply)");
    }
    EXPECT_EQ(methods, (std::vector<std::string>{"initialize", "initialized", "thread/start", "turn/start",
                                                 "(reply)"}));
    EXPECT_EQ(
        *messages[0]["params"],
        JSONValue::object(
            {{"clientInfo", JSONValue::object({{"name", "Morvane"}, {"title", nullptr}, {"version", "0.1"}})},
             {"capabilities", nullptr}}));
    EXPECT_EQ(messages[1]["params"], nullptr);
    EXPECT_EQ(
        *messages[3]["params"],
        JSONValue::object(
            {{"threadId", "thr-fake"},
             {"input",
              JSONValue::array({JSONValue::object(
                  {{"type", "text"}, {"text", "Say hi"}, {"text_elements", JSONValue::array({})}})})}}));
    EXPECT_EQ(*messages[4]["id"], JSONValue("odd-7"));
    EXPECT_EQ(
        *messages[4]["error"],
        JSONValue::object({{"code", -32601}, {"message", "Unsupported request item/tool/somethingNew"}}));
}

TEST_F(CodexFakeServerTest, AResumeWithoutPromptKeepsTheAskedThreadAndStartsNoTurn) {
    auto backend = makeBackend(script.string());
    const RunSpec base = fakeSpec("normal", {});
    ResumeSpec resume{.sessionID = base.sessionID,
                      .backendSessionID = "thr-old",
                      .worktree = base.worktree,
                      .prompt = std::nullopt,
                      .model = "gpt-5.5",
                      .effort = std::nullopt,
                      .autoApprove = false,
                      .fork = false,
                      .container = std::nullopt,
                      .tools = {},
                      .appendSystemPrompt = std::nullopt};
    // A resume carries no variables of its own; the fake's come from the engine's environment.
    RunResult result;
    {
        gittest::ScopedEnvironment environment;
        environment.set("FAKE_MODE", "normal");
        environment.set("FAKE_LOG", (folder / "received.jsonl").string());
        result = run(backend->resume(resume));
    }
    ASSERT_FALSE(result.error) << result.errorText();
    EXPECT_EQ(result.tags(), (std::vector<std::string>{"sessionStarted", "runFinished"}));
    EXPECT_EQ(result.started()->backendSessionID, "thr-old");
    EXPECT_EQ(result.started()->cwd, "/resumed");
    EXPECT_EQ(result.started()->model, "gpt-5.5");
    EXPECT_EQ(result.finished()->outcome, RunFinished::Outcome::completed);
    const auto messages = received();
    ASSERT_NE(findMessage(messages, "thread/resume"), nullptr);
    EXPECT_EQ(*(*findMessage(messages, "thread/resume"))["params"],
              JSONValue::object({{"threadId", "thr-old"}, {"approvalsReviewer", "user"}}));
    EXPECT_EQ(findMessage(messages, "turn/start"), nullptr);
    EXPECT_EQ(findMessage(messages, "thread/start"), nullptr);
}

TEST_F(CodexFakeServerTest, AnErrorAnswerFailsTheStreamAndAFailedTurnEndsErrored) {
    auto backend = makeBackend(script.string());
    const RunResult refused = run(backend->start(fakeSpec("threadError", textInput("hi"))));
    EXPECT_TRUE(refused.events.empty());
    try {
        std::rethrow_exception(refused.error);
    } catch (const RPCError& error) {
        EXPECT_EQ(error, RPCError::server(-32000, "no such model"));
    }

    const RunResult failed = run(backend->start(fakeSpec("turnFailed", textInput("hi"))));
    ASSERT_FALSE(failed.error) << failed.errorText();
    ASSERT_NE(failed.finished(), nullptr);
    EXPECT_EQ(failed.finished()->outcome, RunFinished::Outcome::errored);
    EXPECT_EQ(failed.tags().back(), "runFinished");
    // Numbering goes on across runs.
    EXPECT_GT(failed.events.front().seq, 0u);
}

// ---------------------------------------------------------------------------------------------
// The pinned Codex CLI against the Responses API stand-in.

class CodexCLIBackendTest : public CodexBackendTest {
protected:
    void SetUp() override {
        cli = nodeTestDirectory() / "node_modules" / ".bin" / "codex";
        if (!fs::exists(cli)) GTEST_SKIP() << "the pinned Codex CLI is not installed: " << cli;
        if (::access("/usr/bin/bwrap", X_OK) != 0) GTEST_SKIP() << "bubblewrap is not installed";
        const CLIWorkspace workspace = makeCLIWorkspace("morvane-codex-backend");
        folder = workspace.folder;
        home = workspace.home;
        repo = workspace.repo;
        auto git = ChildProcess::launch({.executable = "git",
                                         .args = {"init", "-q"},
                                         .cwd = repo.string(),
                                         .env = {{"HOME", home.string()}, {"GIT_CONFIG_NOSYSTEM", "1"}}},
                                        io.get_executor(), settings);
        ASSERT_EQ(runBounded(io, git->wait(), std::chrono::seconds(20)), 0);
        backend = makeBackend(cli.string());
    }
    void TearDown() override {
        if (backend) runBounded(io, backend->shutdown(), std::chrono::seconds(20));
        std::error_code ignored;
        if (!folder.empty()) fs::remove_all(folder, ignored);
    }
    RunSpec cliSpec(std::string prompt) {
        RunSpec spec = runSpec(repo.string(), textInput(std::move(prompt)));
        spec.model = std::string(ResponsesAPIStandIn::model);
        spec.extraEnv = standIn.cliEnvironment(home);
        return spec;
    }
    // Answers every approval request with `decision`.
    EventHook answering(Decision decision) {
        return [this, decision](const AgentEvent& event) {
            if (const auto* request = event.kind.payloadIf<kind::ApprovalRequested>())
                asio::co_spawn(io, backend->respond(request->id, decision, "test"), asio::detached);
        };
    }

    ResponsesAPIStandIn standIn;
    fs::path cli, folder, home, repo;
    std::shared_ptr<Backend> backend;
};

TEST_F(CodexCLIBackendTest, TextTurnRunsToCompletionAndAFollowUpResumesTheThreadInANewProcess) {
    const std::string answer = "Hello from the stand-in.";
    standIn.script(ResponsesTurn::reasoned("Greeting needed.", answer));
    const RunResult first = run(backend->start(cliSpec("Say hello")));
    ASSERT_FALSE(first.error) << first.errorText();
    ASSERT_NE(first.started(), nullptr);
    const std::string thread = first.started()->backendSessionID;
    EXPECT_FALSE(thread.empty());
    EXPECT_FALSE(first.ofKind("thinking").empty());
    bool answered = false;
    for (const auto* event : first.ofKind("assistantText"))
        answered |= event->kind.payloadIf<kind::AssistantText>()->text == answer;
    EXPECT_TRUE(answered) << ::testing::PrintToString(first.tags());
    EXPECT_FALSE(first.ofKind("usage").empty());
    ASSERT_NE(first.finished(), nullptr) << ::testing::PrintToString(first.tags());
    EXPECT_EQ(first.finished()->outcome, RunFinished::Outcome::completed);
    EXPECT_EQ(first.tags().back(), "runFinished");
    for (std::size_t i = 1; i < first.events.size(); ++i)
        EXPECT_EQ(first.events[i].seq, first.events[i - 1].seq + 1);

    standIn.script(ResponsesTurn::text("Still here."));
    const RunSpec base = cliSpec("Again");
    ResumeSpec followUp{.sessionID = base.sessionID,
                        .backendSessionID = thread,
                        .worktree = base.worktree,
                        .prompt = textInput("Again"),
                        .model = base.model,
                        .effort = std::nullopt,
                        .autoApprove = false,
                        .fork = false,
                        .container = std::nullopt,
                        .tools = {},
                        .appendSystemPrompt = std::nullopt};
    // A resume carries no variables of its own: the CLI's come from the engine's environment.
    RunResult second;
    {
        gittest::ScopedEnvironment environment;
        for (const auto& [name, value] : base.extraEnv)
            environment.set(name, value);
        second = run(backend->resume(followUp));
    }
    ASSERT_FALSE(second.error) << second.errorText();
    ASSERT_NE(second.started(), nullptr);
    EXPECT_EQ(second.started()->backendSessionID, thread);
    ASSERT_NE(second.finished(), nullptr);
    EXPECT_EQ(second.finished()->outcome, RunFinished::Outcome::completed);
    EXPECT_GT(second.events.front().seq, first.events.back().seq);
    // The model saw the first exchange again: the thread went on.
    const auto requests = standIn.responseRequests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[1].body.find("Say hello"), std::string::npos);
    EXPECT_NE(requests[1].body.find(answer), std::string::npos);
}

} // namespace
