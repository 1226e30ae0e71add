#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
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
#include <boost/asio/steady_timer.hpp>

#include "../../Process/ProcessTestSupport.h"
#include "../ClaudeCode/ClaudeCLITestSupport.h"
#include "../DrainedAgentRun.h"
#include "ModelAPIStandIns.h"
#include "MorvaneCore/Approval/ApprovalCoordinator.h"
#include "MorvaneCore/Approval/ApprovalServerRegistry.h"
#include "MorvaneCore/Backends/ACP/ACPBackend.h"
#include "MorvaneCore/Backends/ConflictCoordinator.h"
#include "MorvaneCore/Process/ProcessHost.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "Support/SourceTree.h"

namespace morvane {
namespace {

using namespace morvane::testing;
namespace asio = boost::asio;
namespace fs = std::filesystem;

// The processes, of any generation, that still carry `marker` in their environment: what an
// agent started and left behind survives its parent, so the process tree alone cannot tell.
std::vector<pid_t> processesMarked(const std::string& marker) {
    std::vector<pid_t> out;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "environ", std::ios::binary);
        std::string environ((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (environ.find(marker) != std::string::npos) out.push_back(static_cast<pid_t>(std::stoi(name)));
    }
    return out;
}

bool noProcessMarked(const std::string& marker, std::chrono::steady_clock::duration bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!processesMarked(marker).empty()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        ::usleep(20'000);
    }
    return true;
}

// A real ACP agent of the pinned node packages run by the backend against a model stand-in of
// its own, in a private home. Skips, saying so, only when the package is not installed.
class RealACPAgent : public ::testing::Test {
protected:
    void setUpAgent(const fs::path& installed, const std::string& prefix) {
        if (!fs::exists(installed))
            GTEST_SKIP() << installed.string() << " is not installed: run `npm ci` in "
                         << nodeTestDirectory().string();
        const CLIWorkspace workspace = makeCLIWorkspace(prefix);
        folder = workspace.folder;
        repo = workspace.repo;
        home = workspace.home;
        marker = "MORVANE_TEST_AGENT_RUN=" + folder.filename().string();
    }

    void TearDown() override {
        if (backend) runBounded(io, backend->shutdown(), std::chrono::seconds(20));
        backend.reset();
        if (!marker.empty()) {
            EXPECT_TRUE(noProcessMarked(marker, std::chrono::seconds(10)))
                << "left running: " << ::testing::PrintToString(processesMarked(marker));
            for (pid_t pid : processesMarked(marker))
                ::kill(pid, SIGKILL);
        }
        std::error_code ignored;
        if (!folder.empty()) fs::remove_all(folder, ignored);
    }

    void makeBackend(ACPAgent agent) {
        ACPBackend::Configuration configuration(std::move(agent));
        configuration.cancelKillGraceNanos = 3'000'000'000ULL;
        backend = ACPBackend::create(io.get_executor(), configuration, host, approvals, conflicts, nullptr,
                                     nullptr, registry, settings);
    }

    RunSpec turn(std::string words) const {
        AgentInput input;
        input.parts.push_back(AgentInput::Part::text(std::move(words)));
        std::map<std::string, std::string> env = environment;
        env[marker.substr(0, marker.find('='))] = marker.substr(marker.find('=') + 1);
        return RunSpec{.sessionID = SessionID("chat-real"),
                       .worktree = repo.string(),
                       .prompt = std::move(input),
                       .model = std::nullopt,
                       .effort = std::nullopt,
                       .autoApprove = false,
                       .approvalPolicy = ApprovalPolicy::interactive(),
                       .sandbox = std::nullopt,
                       .container = std::nullopt,
                       .tools = {},
                       .mcpConfigPath = std::nullopt,
                       .appendSystemPrompt = std::nullopt,
                       .extraEnv = std::move(env),
                       .extraArgs = {}};
    }

    // The bound only stops a hung agent: a real agent's turn on a loaded two-core machine takes
    // well over a minute.
    DrainedAgentRun run(RunSpec spec, std::function<void(const AgentEvent&)> hook = {}) {
        return runBounded(io, drainAgentRun(backend->start(std::move(spec)), std::move(hook)),
                          std::chrono::minutes(5));
    }

    // Answers every approval with `answer`.
    DrainedAgentRun run(RunSpec spec, Decision answer) {
        return run(std::move(spec), [this, answer](const AgentEvent& event) {
            if (const auto* request = event.kind.payloadIf<kind::ApprovalRequested>())
                asio::co_spawn(io, backend->respond(request->id, answer, "tester"), asio::detached);
        });
    }

    // Interrupts the run once `arrived` says the agent is waiting on the model.
    DrainedAgentRun runAndInterrupt(RunSpec spec, std::function<bool()> arrived) {
        // What the watch uses is handed to it as its parameters, which its frame keeps: it may
        // still run after this returns.
        auto watch = [](RealACPAgent* self, std::function<bool()> arrived) -> asio::awaitable<void> {
            asio::steady_timer timer(self->io);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!arrived() && std::chrono::steady_clock::now() < deadline) {
                timer.expires_after(std::chrono::milliseconds(20));
                co_await timer.async_wait(asio::use_awaitable);
            }
            co_await self->backend->interrupt();
        };
        asio::co_spawn(io, watch(this, std::move(arrived)), asio::detached);
        return run(std::move(spec));
    }

    asio::io_context io;
    InMemorySettingsStore settings;
    ProcessHost host{io.get_executor(), settings};
    std::shared_ptr<ApprovalCoordinator> approvals = std::make_shared<ApprovalCoordinator>(io.get_executor());
    std::shared_ptr<ConflictCoordinator> conflicts = std::make_shared<ConflictCoordinator>(io.get_executor());
    std::shared_ptr<ApprovalServerRegistry> registry =
        std::make_shared<ApprovalServerRegistry>(io.get_executor());
    std::shared_ptr<ACPBackend> backend;
    std::map<std::string, std::string> environment;
    fs::path folder, repo, home;
    std::string marker;
};

// What a write and a command do for each answer, the same for both agents.
struct GateCase {
    std::string prompt;
    ModelTurn call;
    fs::path made;
    bool allowed;
};

// opencode's own "write" and "bash" tools, with "permission" "ask" in its config.
class ACPOpencode : public RealACPAgent {
protected:
    void SetUp() override {
        const fs::path binary =
            nodeTestDirectory().parent_path() / "node-opencode" / "node_modules" / ".bin" / "opencode";
        setUpAgent(binary, "morvane-acp-opencode");
        if (IsSkipped()) return;
        environment = standIn.opencodeEnvironment(home);
        ACPAgent agent = ACPAgent::opencode();
        agent.executable = binary.string();
        makeBackend(agent);
    }

    ChatCompletionsStandIn standIn;
};

TEST_F(ACPOpencode, WritesAndCommandsReachTheGateAndHappenOnlyWhenAllowed) {
    standIn.script(ModelTurn::says("Hello from the stand-in."));
    const DrainedAgentRun hello = run(turn("say hello"));
    ASSERT_FALSE(hello.error) << hello.errorText();
    EXPECT_NE(hello.said().find("Hello from the stand-in."), std::string::npos) << hello.said();
    EXPECT_EQ(hello.outcome(), RunFinished::Outcome::completed);

    const std::vector<GateCase> cases = {
        {"write allowed",
         ModelTurn::calling(
             "write", JSONValue::object({{"filePath", (repo / "w1.txt").string()}, {"content", "one\n"}})),
         "w1.txt", true},
        {"write refused",
         ModelTurn::calling(
             "write", JSONValue::object({{"filePath", (repo / "w2.txt").string()}, {"content", "two\n"}})),
         "w2.txt", false},
        {"command allowed",
         ModelTurn::calling("bash",
                            JSONValue::object({{"command", "touch c1.txt"}, {"description", "Make c1"}})),
         "c1.txt", true},
        {"command refused",
         ModelTurn::calling("bash",
                            JSONValue::object({{"command", "touch c2.txt"}, {"description", "Make c2"}})),
         "c2.txt", false},
    };
    for (const GateCase& c : cases) {
        SCOPED_TRACE(c.prompt);
        standIn.script(c.call);
        standIn.script(ModelTurn::says("Done."));
        const DrainedAgentRun gated =
            run(turn(c.prompt), c.allowed ? Decision::allow() : Decision::deny("not that"));
        ASSERT_FALSE(gated.error) << gated.errorText();
        EXPECT_EQ(gated.all<kind::ApprovalRequested>().size(), 1u);
        EXPECT_EQ(fs::exists(repo / c.made), c.allowed);
        EXPECT_EQ(gated.outcome(), RunFinished::Outcome::completed);
        // A refused call ends the turn without asking the model again.
        standIn.dropRemainingTurns();
    }
}

TEST_F(ACPOpencode, InterruptMidTurnCancelsAndLeavesNoProcess) {
    standIn.script(ModelTurn::hold());
    const DrainedAgentRun cancelled =
        runAndInterrupt(turn("wait for me"), [this] { return !standIn.turnRequests().empty(); });
    ASSERT_FALSE(cancelled.error) << cancelled.errorText();
    EXPECT_EQ(cancelled.outcome(), RunFinished::Outcome::interrupted);
    EXPECT_TRUE(noProcessMarked(marker, std::chrono::seconds(10)))
        << ::testing::PrintToString(processesMarked(marker));
}

// The JSON lines of one file, skipping what does not parse.
std::vector<JSONValue> jsonLinesOf(const fs::path& file) {
    std::vector<JSONValue> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        try {
            out.push_back(JSONValue::parse(line));
        } catch (const std::exception&) {
        }
    }
    return out;
}

// gemini-cli as the user's generic ACP tool, signed in with an API key through its settings,
// behind a tap that logs every line each way.
//
// Its first sign-in method is "oauth-personal": asked for it, gemini-cli starts a Google sign-in,
// prints its address and "Enter the authorization code:" on its protocol output, and reads the
// client's next lines (the prompt among them) as codes to trade with Google. The tests check
// from the tap that no sign-in is asked for and that the prompts cross only as prompts, and from
// the stand-in that the model got them.
class ACPGemini : public RealACPAgent {
protected:
    void SetUp() override {
        const fs::path script =
            nodeTestDirectory() / "node_modules" / "@google" / "gemini-cli" / "bundle" / "gemini.js";
        setUpAgent(script, "morvane-acp-gemini");
        if (IsSkipped()) return;
        environment = standIn.geminiEnvironment(home);
        toAgent = folder / "to-agent.jsonl";
        fromAgent = folder / "from-agent.jsonl";
        settings.set(ACPAgent::genericExecutableDefaultsKey, std::string("/bin/sh"));
        settings.set(ACPAgent::genericArgumentsDefaultsKey,
                     "-c 'tee -a \"$0\" | \"$1\" \"$2\" --acp | tee -a \"$3\"' '" + toAgent.string() + "' '" +
                         nodeExecutable() + "' '" + script.string() + "' '" + fromAgent.string() + "'");
        makeBackend(ACPAgent::generic(settings, {}));
    }

    // No sign-in was asked for, no line of the agent's asked for a code, each prompt crossed
    // only inside its "session/prompt", and the model stand-in received it.
    void expectPromptsOnlyAsPrompts(const std::vector<std::string>& prompts) const {
        const std::vector<JSONValue> sent = jsonLinesOf(toAgent);
        ASSERT_FALSE(sent.empty()) << "the tap logged nothing";
        for (const JSONValue& line : sent) {
            const JSONValue* method = line["method"];
            const std::string name = method && method->stringValue() ? *method->stringValue() : std::string();
            EXPECT_NE(name, "authenticate") << line.canonicalString();
            const std::string text = line.canonicalString();
            for (const std::string& prompt : prompts)
                if (text.find(prompt) != std::string::npos) EXPECT_EQ(name, "session/prompt") << text;
        }
        std::ifstream in(fromAgent);
        const std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(said.find("authorization code"), std::string::npos) << said;
        std::string modelHeard;
        for (const StandInRequest& request : standIn.turnRequests())
            modelHeard += request.body;
        for (const std::string& prompt : prompts)
            EXPECT_NE(modelHeard.find(prompt), std::string::npos) << prompt;
    }

    GeminiAPIStandIn standIn;
    fs::path toAgent, fromAgent;
};

TEST_F(ACPGemini, WritesAndCommandsReachTheGateAndHappenOnlyWhenAllowed) {
    standIn.script(ModelTurn::says("Hello from the stand-in."));
    const DrainedAgentRun hello = run(turn("say hello"));
    ASSERT_FALSE(hello.error) << hello.errorText();
    EXPECT_NE(hello.said().find("Hello from the stand-in."), std::string::npos) << hello.said();
    EXPECT_EQ(hello.outcome(), RunFinished::Outcome::completed);

    const std::vector<GateCase> cases = {
        {"write allowed",
         ModelTurn::calling("write_file", JSONValue::object({{"file_path", (repo / "w1.txt").string()},
                                                             {"content", "one\n"}})),
         "w1.txt", true},
        {"write refused",
         ModelTurn::calling("write_file", JSONValue::object({{"file_path", (repo / "w2.txt").string()},
                                                             {"content", "two\n"}})),
         "w2.txt", false},
        {"command allowed",
         ModelTurn::calling("run_shell_command",
                            JSONValue::object({{"command", "touch c1.txt"}, {"description", "Make c1"}})),
         "c1.txt", true},
        {"command refused",
         ModelTurn::calling("run_shell_command",
                            JSONValue::object({{"command", "touch c2.txt"}, {"description", "Make c2"}})),
         "c2.txt", false},
    };
    for (const GateCase& c : cases) {
        SCOPED_TRACE(c.prompt);
        standIn.script(c.call);
        standIn.script(ModelTurn::says("Done."));
        const DrainedAgentRun gated =
            run(turn(c.prompt), c.allowed ? Decision::allow() : Decision::deny("not that"));
        ASSERT_FALSE(gated.error) << gated.errorText();
        EXPECT_EQ(gated.all<kind::ApprovalRequested>().size(), 1u);
        EXPECT_EQ(fs::exists(repo / c.made), c.allowed);
        EXPECT_EQ(gated.outcome(), RunFinished::Outcome::completed);
        // A refused call ends the turn without asking the model again.
        standIn.dropRemainingTurns();
    }
    std::vector<std::string> prompts{"say hello"};
    for (const GateCase& c : cases)
        prompts.push_back(c.prompt);
    expectPromptsOnlyAsPrompts(prompts);
}

// Without its key gemini-cli refuses the session for want of a sign-in; the run ends at once
// with the agent's reason and its ways to sign in, and none of them is tried.
TEST_F(ACPGemini, WithoutAKeyTheRunEndsAtOnceSayingHowToSignIn) {
    environment["GEMINI_API_KEY"] = "";
    const DrainedAgentRun refused = run(turn("say hello"));
    ASSERT_TRUE(refused.error);
    const std::string text = refused.errorText();
    EXPECT_TRUE(text.starts_with("Custom ACP is not signed in: Gemini API key is missing or not configured. "
                                 "Sign in to it once in a terminal"))
        << text;
    EXPECT_NE(text.find("Log in with Google (Log in with your Google account)"), std::string::npos) << text;
    EXPECT_TRUE(standIn.turnRequests().empty());
    for (const JSONValue& line : jsonLinesOf(toAgent)) {
        const JSONValue* method = line["method"];
        const std::string name = method && method->stringValue() ? *method->stringValue() : std::string();
        EXPECT_TRUE(name == "initialize" || name == "session/new") << line.canonicalString();
    }
}

TEST_F(ACPGemini, InterruptMidTurnCancelsAndLeavesNoProcess) {
    standIn.script(ModelTurn::hold());
    const DrainedAgentRun cancelled =
        runAndInterrupt(turn("wait for me"), [this] { return !standIn.turnRequests().empty(); });
    ASSERT_FALSE(cancelled.error) << cancelled.errorText();
    EXPECT_EQ(cancelled.outcome(), RunFinished::Outcome::interrupted);
    EXPECT_TRUE(noProcessMarked(marker, std::chrono::seconds(10)))
        << ::testing::PrintToString(processesMarked(marker));
    expectPromptsOnlyAsPrompts({"wait for me"});
}

} // namespace
} // namespace morvane
