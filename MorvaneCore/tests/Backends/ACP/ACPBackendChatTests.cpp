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

#include "../../Process/ProcessTestSupport.h"
#include "../ClaudeCode/ClaudeCLITestSupport.h"
#include "../DrainedAgentRun.h"
#include "MorvaneCore/Approval/ApprovalCoordinator.h"
#include "MorvaneCore/Approval/ApprovalServerRegistry.h"
#include "MorvaneCore/Approval/MCPApprovalServer.h"
#include "MorvaneCore/Backends/ACP/ACPBackend.h"
#include "MorvaneCore/Backends/BackendError.h"
#include "MorvaneCore/Backends/ConflictCoordinator.h"
#include "MorvaneCore/Process/ChildProcess.h"
#include "MorvaneCore/Process/ProcessHost.h"
#include "MorvaneCore/Settings/ContainerServiceSettings.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "Support/SourceTree.h"

namespace morvane {
namespace {

using namespace morvane::testing;
namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr auto acpRunBound = std::chrono::seconds(60);

using ACPEventHook = std::function<void(const AgentEvent&)>;

AgentInput acpSaid(std::string text) {
    AgentInput input;
    input.parts.push_back(AgentInput::Part::text(std::move(text)));
    return input;
}

std::vector<JSONValue> acpLogged(const fs::path& log, std::string_view method) {
    std::vector<JSONValue> out;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
        JSONValue message = JSONValue::parse(line);
        if (*message["method"]->stringValue() == method) out.push_back(*message["params"]);
    }
    return out;
}

// Runs the "container's" process on the host, so the container road runs whole.
class HostContainerManager final : public ACPBackend::ContainerManager {
public:
    HostContainerManager(asio::any_io_executor executor, const SettingsStore& settings)
        : executor_(std::move(executor)), settings_(settings) {}
    std::vector<std::string> allSharedControlContainerNames() const override { return {}; }
    asio::awaitable<std::string> ensureRunning(ContainerSpec spec) override {
        ++users;
        co_return spec.name();
    }
    asio::awaitable<std::shared_ptr<ProcessHandle>>
    exec(std::string, std::string workdir, std::map<std::string, std::string> env,
         std::vector<std::string> argv, std::optional<std::int64_t>, std::optional<std::int64_t>) override {
        execArgv = argv;
        execEnv.push_back(env);
        ProcessSpec spec{.executable = argv.front(),
                         .args = std::vector<std::string>(argv.begin() + 1, argv.end()),
                         .cwd = workdir,
                         .env = std::move(env),
                         .stdinMode = StdinMode::pipe};
        co_return ChildProcess::launch(spec, executor_, settings_);
    }
    std::string physical(const std::string& name) const override { return name; }
    void finishBookkeeping(const std::string&) override { --users; }
    asio::awaitable<ContainerKillDiagnosis> diagnoseKill(std::string) override {
        co_return ContainerKillDiagnosis{};
    }
    asio::awaitable<ControlPlaneProbe> probeControlPlane(std::string) override {
        co_return ControlPlaneProbe{ControlPlaneResponsive{}};
    }
    asio::awaitable<void> requestControlPlaneRecovery(std::string) override { co_return; }

    int users = 0;
    std::vector<std::string> execArgv;
    std::vector<std::map<std::string, std::string>> execEnv;

private:
    asio::any_io_executor executor_;
    const SettingsStore& settings_;
};

class ACPBackendChat : public ::testing::Test {
protected:
    void SetUp() override {
        script = nodeTestDirectory() / "acp-agent.mjs";
        ASSERT_TRUE(fs::exists(nodeTestDirectory() / "node_modules" / "@agentclientprotocol" / "sdk"))
            << "run `npm ci` in " << nodeTestDirectory().string();
        const CLIWorkspace workspace = makeCLIWorkspace("morvane-acp");
        folder = workspace.folder;
        repo = workspace.repo;
        log = folder / "acp.log";
        pids = folder / "pids";
    }

    void TearDown() override {
        for (auto& backend : backends)
            runBounded(io, backend->shutdown(), std::chrono::seconds(20));
        backends.clear();
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }

    ACPAgent scriptedAgent(std::vector<std::string> extra = {}, bool containerized = false) const {
        std::vector<std::string> args{script.string(), "--log=" + log.string(), "--pids=" + pids.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        return ACPAgent{.backend = containerized ? BackendID::grok : BackendID::acp,
                        .displayName = "Scripted",
                        .executable = nodeExecutable(),
                        .launchArgs = std::move(args),
                        .sku = "scripted",
                        .containerHomeDirs = {},
                        .authEnvVars = {},
                        .credentialFile = std::nullopt,
                        .authenticationIsManagedByAgent = true,
                        .supportsContainerizedRuns = containerized};
    }

    std::shared_ptr<ACPBackend> makeBackend(ACPAgent agent,
                                            std::shared_ptr<ACPBackend::ContainerManager> manager = nullptr) {
        ACPBackend::Configuration configuration(std::move(agent));
        configuration.cancelKillGraceNanos = 500'000'000ULL;
        configuration.refusedPromptExitNanos = 200'000'000ULL;
        auto backend = ACPBackend::create(io.get_executor(), configuration, host, approvals, conflicts,
                                          std::move(manager), nullptr, registry, settings);
        backends.push_back(backend);
        return backend;
    }

    RunSpec runSpec(std::string prompt) const {
        return RunSpec{.sessionID = SessionID("chat-1"),
                       .worktree = repo.string(),
                       .prompt = acpSaid(std::move(prompt)),
                       .model = "scripted-model",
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

    // Answers every approval the run asks with `decision`.
    ACPEventHook answering(std::shared_ptr<ACPBackend> backend, Decision decision) {
        return [this, backend, decision](const AgentEvent& event) {
            if (const auto* request = event.kind.payloadIf<kind::ApprovalRequested>())
                asio::co_spawn(io, backend->respond(request->id, decision, "tester"), asio::detached);
        };
    }

    DrainedAgentRun run(std::unique_ptr<AgentEventStream> stream, ACPEventHook hook = {}) {
        return runBounded(io, drainAgentRun(std::move(stream), std::move(hook)), acpRunBound);
    }

    std::pair<pid_t, pid_t> agentAndChild() const {
        std::ifstream in(pids);
        pid_t agent = 0, child = 0;
        in >> agent >> child;
        return {agent, child};
    }

    asio::io_context io;
    InMemorySettingsStore settings;
    ProcessHost host{io.get_executor(), settings};
    std::shared_ptr<ApprovalCoordinator> approvals = std::make_shared<ApprovalCoordinator>(io.get_executor());
    std::shared_ptr<ConflictCoordinator> conflicts = std::make_shared<ConflictCoordinator>(io.get_executor());
    std::shared_ptr<ApprovalServerRegistry> registry =
        std::make_shared<ApprovalServerRegistry>(io.get_executor());
    std::vector<std::shared_ptr<ACPBackend>> backends;
    fs::path script, folder, repo, log, pids;
};

TEST_F(ACPBackendChat, AHostTurnHandshakesOnceAndAFollowUpReloadsTheSession) {
    auto backend = makeBackend(scriptedAgent());
    const DrainedAgentRun first = run(backend->start(runSpec("hello")));
    ASSERT_FALSE(first.error) << first.errorText();
    EXPECT_EQ(first.tags(), (std::vector<std::string>{"sessionStarted", "thinking", "assistantText",
                                                      "turnCompleted", "runFinished"}));
    const SessionStarted started = *first.all<kind::SessionStarted>().front();
    EXPECT_EQ(started.model, "scripted-model");
    EXPECT_EQ(started.cwd, repo.string());
    EXPECT_EQ(first.said(), "hello from " + started.backendSessionID + "; loaded=false auth=null servers=0");
    EXPECT_EQ(first.all<kind::TurnCompleted>().front()->stopReason, "end_turn");
    EXPECT_EQ(first.outcome(), RunFinished::Outcome::completed);
    std::uint64_t seq = 0;
    for (const AgentEvent& event : first.events) {
        EXPECT_GT(event.seq, seq);
        seq = event.seq;
        EXPECT_EQ(event.backend, BackendID::acp);
        EXPECT_EQ(event.sessionID, SessionID("chat-1"));
    }
    EXPECT_EQ(runBounded(io, backend->backendSessionID()), started.backendSessionID);

    // What the client said: no file system, no terminal, no sign-in the agent did not ask for,
    // and a host session without the system's tool server.
    const std::vector<JSONValue> initialized = acpLogged(log, "initialize");
    ASSERT_EQ(initialized.size(), 1u);
    // As the agent's SDK read it, which adds its schema's defaults.
    EXPECT_EQ(*initialized.front()["protocolVersion"], JSONValue(1));
    EXPECT_EQ(*initialized.front()["clientInfo"],
              JSONValue::object({{"name", "Morvane"}, {"version", "0.1"}}));
    const JSONValue& capabilities = *initialized.front()["clientCapabilities"];
    EXPECT_EQ(*capabilities["fs"], JSONValue::object({{"readTextFile", false}, {"writeTextFile", false}}));
    EXPECT_EQ(*capabilities["terminal"], JSONValue(false));
    EXPECT_TRUE(acpLogged(log, "authenticate").empty());
    EXPECT_EQ(acpLogged(log, "session/new"),
              std::vector<JSONValue>{
                  JSONValue::object({{"cwd", repo.string()}, {"mcpServers", JSONValue(JSONArray{})}})});

    ResumeSpec follow{.sessionID = SessionID("chat-1"),
                      .backendSessionID = started.backendSessionID,
                      .worktree = repo.string(),
                      .prompt = acpSaid("hello again"),
                      .model = std::nullopt,
                      .effort = std::nullopt,
                      .autoApprove = false,
                      .fork = false,
                      .container = std::nullopt,
                      .tools = {},
                      .appendSystemPrompt = "Stay on task."};
    const DrainedAgentRun second = run(backend->resume(follow));
    ASSERT_FALSE(second.error) << second.errorText();
    EXPECT_EQ(second.all<kind::SessionStarted>().front()->backendSessionID, started.backendSessionID);
    EXPECT_NE(second.said().find("loaded=true"), std::string::npos) << second.said();
    EXPECT_EQ(acpLogged(log, "session/load").size(), 1u);
    EXPECT_EQ(*acpLogged(log, "session/load").front()["sessionId"]->stringValue(), started.backendSessionID);
    const std::vector<JSONValue> prompts = acpLogged(log, "session/prompt");
    ASSERT_EQ(prompts.size(), 2u);
    EXPECT_EQ(*prompts[1]["prompt"], ACPBackend::promptContent(acpSaid("hello again"), "Stay on task."));
    EXPECT_GT(second.events.front().seq, seq);

    // Without new words nothing is started, and the session is what the resume named.
    follow.prompt = std::nullopt;
    follow.backendSessionID = "kept-session";
    const DrainedAgentRun quiet = run(backend->resume(follow));
    EXPECT_EQ(quiet.tags(), std::vector<std::string>{"runFinished"});
    EXPECT_EQ(quiet.outcome(), RunFinished::Outcome::completed);
    EXPECT_EQ(runBounded(io, backend->backendSessionID()), "kept-session");
    EXPECT_EQ(acpLogged(log, "initialize").size(), 2u);
}

// An agent that refuses the session until it is signed in gets its API-key method, never the
// browser login it lists first, and only when the run gave it a key; without one the run ends at
// once saying how to sign in, and the prompt never reaches the agent.
TEST_F(ACPBackendChat, ASignInIsSentOnlyWhenAskedForAndOnlyWithAKeyTheRunHas) {
    struct Case {
        std::string name;
        std::map<std::string, std::string> env;
        bool signsIn;
    };
    const std::vector<Case> cases = {
        {"with a key", {{"SCRIPTED_API_KEY", "k-123"}}, true},
        {"without a key", {}, false},
        {"with a blank key", {{"SCRIPTED_API_KEY", " \n"}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(log);
        ACPAgent agent = scriptedAgent({"--sign-in"});
        agent.authEnvVars = {"SCRIPTED_API_KEY"};
        auto backend = makeBackend(agent);
        RunSpec spec = runSpec("hello");
        spec.extraEnv = c.env;
        const DrainedAgentRun run = this->run(backend->start(std::move(spec)));
        if (c.signsIn) {
            ASSERT_FALSE(run.error) << run.errorText();
            EXPECT_EQ(acpLogged(log, "authenticate"),
                      std::vector<JSONValue>{JSONValue::object({{"methodId", "scripted-key"}})});
            EXPECT_EQ(acpLogged(log, "session/new").size(), 2u) << "refused, then opened once signed in";
            EXPECT_NE(run.said().find("auth=scripted-key"), std::string::npos) << run.said();
            EXPECT_EQ(run.outcome(), RunFinished::Outcome::completed);
            continue;
        }
        ASSERT_TRUE(run.error);
        EXPECT_TRUE(run.events.empty());
        EXPECT_EQ(run.errorText(), "Scripted is not signed in: Authentication required. Sign in to it once "
                                   "in a terminal with its own command, or give it its API key in the "
                                   "environment Morvane starts it with, then send the message again. It "
                                   "offers: Log in with a browser (Opens a browser page); Scripted API key "
                                   "(Use SCRIPTED_API_KEY).");
        EXPECT_TRUE(acpLogged(log, "authenticate").empty());
        EXPECT_TRUE(acpLogged(log, "session/prompt").empty());
    }
}

TEST_F(ACPBackendChat, AnAgentThatCannotReloadGetsANewSessionOnResume) {
    auto backend = makeBackend(scriptedAgent({"--no-load"}));
    ResumeSpec follow{.sessionID = SessionID("chat-1"),
                      .backendSessionID = "old-session",
                      .worktree = repo.string(),
                      .prompt = acpSaid("hello"),
                      .model = std::nullopt,
                      .effort = std::nullopt,
                      .autoApprove = false,
                      .fork = false,
                      .container = std::nullopt,
                      .tools = {},
                      .appendSystemPrompt = std::nullopt};
    const DrainedAgentRun resumed = run(backend->resume(follow));
    ASSERT_FALSE(resumed.error) << resumed.errorText();
    EXPECT_TRUE(acpLogged(log, "session/load").empty());
    const std::string id = resumed.all<kind::SessionStarted>().front()->backendSessionID;
    EXPECT_NE(id, "old-session");
    EXPECT_EQ(runBounded(io, backend->backendSessionID()), id);
}

TEST_F(ACPBackendChat, WritesAndCommandsHappenOnlyWhenTheUserAllowsThem) {
    struct Case {
        std::string prompt;
        Decision decision;
        fs::path made;
        std::string toolName;
        bool happens;
    };
    const std::vector<Case> cases = {
        {"write", Decision::allow(), "notes.txt", "Edit", true},
        {"write", Decision::deny("not now"), "notes.txt", "Edit", false},
        {"command", Decision::allowAlways(AlwaysScope::session), "ran.txt", "Bash", true},
        {"command", Decision::deny(), "ran.txt", "Bash", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.prompt + (c.happens ? " allowed" : " refused"));
        std::error_code ignored;
        fs::remove(repo / c.made, ignored);
        approvals = std::make_shared<ApprovalCoordinator>(io.get_executor());
        auto backend = makeBackend(scriptedAgent());
        const DrainedAgentRun turn = run(backend->start(runSpec(c.prompt)), answering(backend, c.decision));
        ASSERT_FALSE(turn.error) << turn.errorText();
        EXPECT_EQ(fs::exists(repo / c.made), c.happens);
        const auto asked = turn.all<kind::ApprovalRequested>();
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked.front()->toolName, c.toolName);
        EXPECT_EQ(turn.all<kind::ApprovalResolved>().size(), 1u);
        const auto results = turn.all<kind::ToolResult>();
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results.front()->isError, !c.happens);
        // An allow-always reaches the agent as its allow-once option: the standing rule is ours.
        EXPECT_EQ(turn.said(), c.prompt + (c.happens ? " yes" : " no"));
        if (c.prompt == "write") {
            // The edit was announced with its path; the request named the call alone.
            EXPECT_EQ(*asked.front()->input["file_path"]->stringValue(), (repo / "notes.txt").string());
            EXPECT_EQ(turn.all<kind::FileChange>().size(), c.happens ? 1u : 0u);
        } else {
            EXPECT_EQ(*asked.front()->input["command"]->stringValue(), "touch ran.txt");
            EXPECT_NE(asked.front()->title.find("touch ran.txt"), std::string::npos) << asked.front()->title;
        }
        EXPECT_EQ(turn.outcome(), RunFinished::Outcome::completed);
    }
}

TEST_F(ACPBackendChat, FileSystemRequestsAreRefusedAndAPosingTitleIsStillAsked) {
    auto backend = makeBackend(scriptedAgent());
    const DrainedAgentRun fsTurn = run(backend->start(runSpec("fs")));
    ASSERT_FALSE(fsTurn.error) << fsTurn.errorText();
    EXPECT_NE(fsTurn.said().find("fs refused: -32601"), std::string::npos) << fsTurn.said();
    EXPECT_NE(fsTurn.said().find("Client does not provide fs/read_text_file"), std::string::npos)
        << fsTurn.said();

    // A delete whose title names one of the system's tools is the agent's word alone.
    const DrainedAgentRun spoof = run(backend->start(runSpec("spoof")), answering(backend, Decision::deny()));
    ASSERT_FALSE(spoof.error) << spoof.errorText();
    const auto asked = spoof.all<kind::ApprovalRequested>();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked.front()->risk, Risk::destructive);
    EXPECT_EQ(spoof.said(), "spoof no");
}

TEST_F(ACPBackendChat, InterruptCancelsTheSessionAndLeavesNoProcess) {
    auto backend = makeBackend(scriptedAgent());
    bool interrupted = false;
    const DrainedAgentRun turn = run(backend->start(runSpec("slow")), [&](const AgentEvent& event) {
        if (event.kind.is<kind::ToolCallStarted>() && !interrupted) {
            interrupted = true;
            asio::co_spawn(io, backend->interrupt(), asio::detached);
        }
    });
    ASSERT_FALSE(turn.error) << turn.errorText();
    ASSERT_TRUE(interrupted);
    const std::string id = turn.all<kind::SessionStarted>().front()->backendSessionID;
    EXPECT_EQ(acpLogged(log, "session/cancel"),
              std::vector<JSONValue>{JSONValue::object({{"sessionId", id}})});
    EXPECT_EQ(turn.all<kind::TurnCompleted>().front()->stopReason, "cancelled");
    EXPECT_EQ(turn.outcome(), RunFinished::Outcome::interrupted);
    const auto [agent, child] = agentAndChild();
    EXPECT_TRUE(waitUntilGone(agent, std::chrono::seconds(10)));
    EXPECT_TRUE(waitUntilGone(child, std::chrono::seconds(10)));
}

TEST_F(ACPBackendChat, AnAgentThatIgnoresTheCancelIsKilledWithWhatItStarted) {
    auto backend = makeBackend(scriptedAgent());
    bool interrupted = false;
    const DrainedAgentRun turn = run(backend->start(runSpec("stubborn")), [&](const AgentEvent& event) {
        if (event.kind.is<kind::ToolCallStarted>() && !interrupted) {
            interrupted = true;
            asio::co_spawn(io, backend->interrupt(), asio::detached);
        }
    });
    ASSERT_FALSE(turn.error) << turn.errorText();
    EXPECT_TRUE(turn.all<kind::TurnCompleted>().empty());
    EXPECT_TRUE(turn.all<kind::Error>().empty());
    EXPECT_EQ(turn.outcome(), RunFinished::Outcome::interrupted);
    const auto [agent, child] = agentAndChild();
    EXPECT_TRUE(waitUntilGone(agent, std::chrono::seconds(10)));
    EXPECT_TRUE(waitUntilGone(child, std::chrono::seconds(10)));
}

TEST_F(ACPBackendChat, ShutdownMidTurnEndsQuietlyWithNoProcessLeft) {
    auto backend = makeBackend(scriptedAgent());
    bool stopped = false;
    const DrainedAgentRun turn = run(backend->start(runSpec("stubborn")), [&](const AgentEvent& event) {
        if (event.kind.is<kind::ToolCallStarted>() && !stopped) {
            stopped = true;
            asio::co_spawn(io, backend->shutdown(), asio::detached);
        }
    });
    ASSERT_FALSE(turn.error) << turn.errorText();
    EXPECT_EQ(turn.outcome(), RunFinished::Outcome::completed);
    const auto [agent, child] = agentAndChild();
    EXPECT_TRUE(waitUntilGone(agent, std::chrono::seconds(10)));
    EXPECT_TRUE(waitUntilGone(child, std::chrono::seconds(10)));
}

TEST_F(ACPBackendChat, AnAgentThatDiesOrRefusesThePromptEndsTheRunAsAnError) {
    struct Case {
        std::string prompt;
        std::string message;
    };
    const std::string tool = nodeExecutable();
    const std::vector<Case> cases = {
        {"die", tool + " exited with status 2: boom"},
        {"refuse", tool + " refused the prompt: no credits left"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.prompt);
        auto backend = makeBackend(scriptedAgent());
        const DrainedAgentRun turn = run(backend->start(runSpec(c.prompt)));
        ASSERT_FALSE(turn.error) << turn.errorText();
        const auto errors = turn.all<kind::Error>();
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors.front()->message, c.message);
        EXPECT_FALSE(errors.front()->recoverable);
        EXPECT_EQ(turn.outcome(), RunFinished::Outcome::errored);
        EXPECT_EQ(turn.tags().back(), "runFinished");
    }
}

TEST_F(ACPBackendChat, LaunchFailuresEndTheStreamWithTheErrorAndRefusedCallsSayWhy) {
    ACPAgent missing = scriptedAgent();
    missing.executable = (folder / "no-such-agent").string();
    auto absent = makeBackend(missing);
    const DrainedAgentRun failed = run(absent->start(runSpec("hello")));
    EXPECT_TRUE(failed.events.empty());
    ASSERT_TRUE(failed.error);
    EXPECT_THROW(std::rethrow_exception(failed.error), BackendError);

    // Not an ACP agent at all: initialize is never answered, the run fails with the agent's name.
    ACPAgent mute = scriptedAgent();
    mute.executable = "/bin/sh";
    mute.launchArgs = {"-c", "echo not json; exit 3"};
    const DrainedAgentRun broken = run(makeBackend(mute)->start(runSpec("hello")));
    ASSERT_TRUE(broken.error);
    EXPECT_NE(broken.errorText().find("Scripted stopped before it answered initialize"), std::string::npos)
        << broken.errorText();
    EXPECT_TRUE(broken.all<kind::RunFinished>().empty());

    auto backend = makeBackend(scriptedAgent());
    try {
        runBounded(io, backend->send(acpSaid("more")));
        ADD_FAILURE() << "send accepted";
    } catch (const BackendError& error) {
        EXPECT_EQ(error.errorCase(), BackendError::Case::unsupported);
        EXPECT_EQ(error.message(), "Scripted follow-ups resume a new ACP turn; send() is unused in v1");
    }
    try {
        runBounded(io, backend->respond(ApprovalID("nope"), Decision::allow(), "me"));
        ADD_FAILURE() << "unknown approval accepted";
    } catch (const BackendError& error) {
        EXPECT_EQ(error.errorCase(), BackendError::Case::protocolViolation);
        EXPECT_EQ(error.message(), "No outstanding approval nope");
    }
}

// The container road with the container's process on the host: the system's tools on the
// container's approval server under a token of the run's own, reached through its control
// socket (the scripted agent dials the socket where a real one dials the bridge's port).
TEST_F(ACPBackendChat, AContainerRunOffersTheSystemsToolsUnderATokenOfItsOwn) {
    auto manager = std::make_shared<HostContainerManager>(io.get_executor(), settings);
    const fs::path socket = folder / "control.sock";
    auto spec = [&] {
        return ContainerSpec("morvane-chat1-canary", "image", {}, repo.string(),
                             {{"MORVANE_TEST_CONTROL_SOCKET", socket.string()}, {"SHARED", "spec"}}, 60, "",
                             "", false, 1, 1, std::nullopt, std::nullopt, socket.string(), std::nullopt);
    };
    auto backend = makeBackend(scriptedAgent({}, true), manager);
    RunSpec tool = runSpec("tool");
    tool.container = spec();
    tool.extraEnv = {{"SHARED", "run"}, {"MORVANE_HOOK_TOKEN", "from-the-run"}};
    const DrainedAgentRun first = run(backend->start(tool));
    ASSERT_FALSE(first.error) << first.errorText();
    // Allowed at once: its name is one the run registered, under the system's server.
    EXPECT_TRUE(first.all<kind::ApprovalRequested>().empty());
    EXPECT_NE(first.said().find("tool yes tools=check_conflict reply="), std::string::npos) << first.said();
    EXPECT_EQ(first.all<kind::SessionStarted>().front()->model, "scripted-model");
    EXPECT_EQ(manager->users, 0);
    EXPECT_EQ(manager->execArgv.front(), nodeExecutable());

    const std::vector<JSONValue> opened = acpLogged(log, "session/new");
    ASSERT_EQ(opened.size(), 1u);
    const JSONValue& servers = *opened.front()["mcpServers"];
    ASSERT_EQ(servers.arrayValue()->size(), 1u);
    const std::string bearer = *(*(*(*servers[0])["headers"])[0])["value"]->stringValue();
    ASSERT_TRUE(bearer.starts_with("Bearer "));
    const std::string token = bearer.substr(7);
    EXPECT_EQ(token.size(), 36u);
    EXPECT_EQ(servers, ACPBackend::morvaneMCPServers(token));

    const std::map<std::string, std::string>& env = manager->execEnv.front();
    EXPECT_EQ(env.at("SHARED"), "run");
    EXPECT_EQ(env.at("MORVANE_HOOK_TOKEN"), token) << "the hook table wins over the run";
    EXPECT_EQ(env.at("MORVANE_GIT_HOOK_TOKEN"), token);
    EXPECT_EQ(env.at("MORVANE_SHELL_CAPTURE"), "tap");
    EXPECT_EQ(env.at("MORVANE_SHELL_ENVIRONMENT_ID"), "agent");
    EXPECT_EQ(env.at("MORVANE_SHELL_ENVIRONMENT_LABEL"), "Agent");
    EXPECT_EQ(env.count("MORVANE_CMD_HOOK_URL"), 0u);
    EXPECT_EQ(env.count("BASH_ENV"), 0u);

    // The next run draws another token, and tracing on adds its hooks; a posing title is asked.
    settings.set(ContainerServiceSettings::commandTracingEnabledKey, true);
    RunSpec spoof = runSpec("spoof");
    spoof.container = spec();
    const DrainedAgentRun second = run(backend->start(spoof), answering(backend, Decision::deny()));
    ASSERT_FALSE(second.error) << second.errorText();
    EXPECT_EQ(second.all<kind::ApprovalRequested>().size(), 1u);
    EXPECT_EQ(second.said(), "spoof no");
    const std::map<std::string, std::string>& traced = manager->execEnv.back();
    EXPECT_NE(traced.at("MORVANE_HOOK_TOKEN"), token);
    EXPECT_EQ(traced.count("MORVANE_CMD_HOOK_URL"), 1u);
    EXPECT_EQ(traced.count("BASH_ENV"), 1u);
    EXPECT_EQ(manager->users, 0);
}

TEST_F(ACPBackendChat, AnEntryWithoutContainerRunsOrASocketRunsOnTheHost) {
    auto manager = std::make_shared<HostContainerManager>(io.get_executor(), settings);
    const ContainerSpec withSocket("morvane-chat1-canary", "image", {}, repo.string(), {}, 60, "", "", false,
                                   1, 1, std::nullopt, std::nullopt, (folder / "control.sock").string(),
                                   std::nullopt);
    const ContainerSpec withoutSocket("morvane-chat1-canary", "image", {}, repo.string(), {}, 60, "", "",
                                      false, 1, 1, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    const std::vector<std::pair<bool, ContainerSpec>> cases = {{false, withSocket}, {true, withoutSocket}};
    for (const auto& [containerized, container] : cases) {
        auto backend = makeBackend(scriptedAgent({}, containerized), manager);
        RunSpec hello = runSpec("hello");
        hello.container = container;
        const DrainedAgentRun turn = run(backend->start(hello));
        ASSERT_FALSE(turn.error) << turn.errorText();
        EXPECT_NE(turn.said().find("servers=0"), std::string::npos) << turn.said();
    }
    EXPECT_TRUE(manager->execEnv.empty());
}

} // namespace
} // namespace morvane
