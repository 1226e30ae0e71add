// The exec backend against a scripted stand-in of the CLI (a shell script that records what it
// was given and writes the lines it is told to), on the host and on the container road through a
// container manager that runs the "container's" processes on the host.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "../../Process/ProcessTestSupport.h"
#include "../DrainedAgentRun.h"
#include "../QuietConflictArbiter.h"
#include "MorvaneCore/Approval/ApprovalCoordinator.h"
#include "MorvaneCore/Approval/ApprovalServerRegistry.h"
#include "MorvaneCore/Backends/BackendError.h"
#include "MorvaneCore/Backends/Codex/CodexExecBackend.h"
#include "MorvaneCore/Backends/ConflictCoordinator.h"
#include "MorvaneCore/Process/ChildProcess.h"
#include "MorvaneCore/Process/ProcessHost.h"
#include "MorvaneCore/Settings/ContainerServiceSettings.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "Support/TempDir.h"

namespace morvane {
namespace {

using namespace morvane::testing;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using Exec = CodexExecBackend;

// Bound given to runBounded for each drained run. The scripted "sleep" ending lasts 30 seconds as
// well, so a run that is not cut short uses up the whole bound and does not pass as a quick
// finish.
constexpr auto execRunBound = std::chrono::seconds(30);

// Records its arguments (one a line), its standard input and environment, writes `out` to its
// standard output and `err` to its standard error, then ends as `end` says.
constexpr std::string_view fakeCLIScript = R"(#!/bin/sh
FAKE_DIR=${FAKE_DIR:-$(dirname "$0")}
for a in "$@"; do printf '%s\n' "$a"; done > "$FAKE_DIR/args"
cat > "$FAKE_DIR/stdin"
env > "$FAKE_DIR/env"
[ -n "$MORVANE_MCP_TOKEN" ] && [ -n "$FAKE_SOCKET" ] && curl -s -o /dev/null -w '%{http_code}' --unix-socket "$FAKE_SOCKET" \
  -H "Authorization: Bearer $MORVANE_MCP_TOKEN" -H 'Content-Type: application/json' \
  -d '{"argv":["git","commit"],"exitCode":0}' http://localhost/git-event > "$FAKE_DIR/report"
cat "$FAKE_DIR/out"
[ -f "$FAKE_DIR/err" ] && cat "$FAKE_DIR/err" >&2
end=$(cat "$FAKE_DIR/end" 2>/dev/null)
case "$end" in
  sleep) exec sleep 30 ;;
  kill) kill -9 $$ ;;
  '') exit 0 ;;
  *) exit "$end" ;;
esac
)";

// Baseline request with the optional parts left empty, so a test sets just the field it studies.
// The approval policy is interactive, yet the expected command lines still say
// approval_policy="never".
RunSpec execRunSpec(std::string worktree, std::string text) {
    return RunSpec{.sessionID = SessionID("chat-exec"),
                   .worktree = std::move(worktree),
                   .prompt = AgentInput::ofText(std::move(text)),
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

// Leaves open what the container tests vary: the control socket, the interceptor flag and the
// container's own environment. The 501 and 20 are the user and group ids that the tests expect to
// see again in the manager's exec call.
ContainerSpec execContainer(std::optional<std::string> socket, bool interceptor,
                            ContainerSpec::Environment env = {}) {
    return ContainerSpec("morvane-chatexec-canary", "agent:1", {}, "/tmp", std::move(env), 600, "", "",
                         interceptor, 2, 4, 501, 20, std::move(socket), std::nullopt);
}

// A file that cannot be opened gives an empty string, so a missing record shows up as a failed
// comparison and not as an exception.
std::string execReadText(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Splits on newlines, which matches the script's one argument per line; an argument that itself
// held a newline would come back as several entries. A missing file gives an empty vector, so
// back() on the result needs a run that did record.
std::vector<std::string> execReadLines(const fs::path& path) {
    std::vector<std::string> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// Cuts at the first equals sign, so "A=b=c" becomes A with the value "b=c". Lines without one,
// such as the rest of a multi-line value, are dropped, and a later duplicate name wins.
std::map<std::string, std::string> execReadEnv(const fs::path& path) {
    std::map<std::string, std::string> out;
    for (const auto& line : execReadLines(path))
        if (auto eq = line.find('='); eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    return out;
}

// Runs the container's processes on the host and records what it was asked.
class HostRunContainerManager final : public ClaudeCodeBackend::ContainerManager {
public:
    // The settings are held by reference and must outlive the manager. The fixtures see to that:
    // settings belongs to the base fixture, which is built before and destroyed after the members
    // of the derived one.
    HostRunContainerManager(asio::any_io_executor executor, const SettingsStore& settings)
        : executor_(std::move(executor)), settings_(settings) {}

    std::vector<std::string> allSharedControlContainerNames() const override { return {}; }
    // Counts one user in, to be balanced by finishBookkeeping. The "-live" suffix makes the
    // returned name differ from the requested one, so a test can tell which of the two the backend
    // goes on to use.
    asio::awaitable<std::string> ensureRunning(ContainerSpec spec) override {
        ++users;
        co_return spec.name() + "-live";
    }
    // Needs a non-empty argv, since its first element becomes the executable. The uid and gid are
    // recorded but not applied: the process runs as the user running the tests.
    asio::awaitable<std::shared_ptr<ProcessHandle>> exec(std::string name, std::string workdir,
                                                         std::map<std::string, std::string> env,
                                                         std::vector<std::string> argv,
                                                         std::optional<std::int64_t> uid,
                                                         std::optional<std::int64_t> gid) override {
        execName = name;
        execArgv = argv;
        // Copied before the launch spec below moves env away; recording it afterwards would read a
        // moved-from map.
        execEnv = env;
        execUID = uid;
        execGID = gid;
        // Splits {"codex", "-c", "x"} into the executable "codex" and the arguments {"-c", "x"}.
        // Standard input is a pipe because the prompt travels that way, and the script's cat waits
        // until that pipe is closed.
        ProcessSpec spec{.executable = argv.front(),
                         .args = std::vector<std::string>(argv.begin() + 1, argv.end()),
                         .cwd = workdir,
                         .env = std::move(env),
                         .stdinMode = StdinMode::pipe};
        co_return ChildProcess::launch(spec, executor_, settings_);
    }
    std::string physical(const std::string& name) const override { return name; }
    // The other half of ensureRunning: a count back at zero means that each container taken was
    // given back, and the list shows under which name and how often.
    void finishBookkeeping(const std::string& name) override {
        --users;
        finished.push_back(name);
    }
    asio::awaitable<ContainerKillDiagnosis> diagnoseKill(std::string) override {
        co_return ContainerKillDiagnosis{};
    }
    asio::awaitable<ControlPlaneProbe> probeControlPlane(std::string) override {
        co_return ControlPlaneResponsive{};
    }
    asio::awaitable<void> requestControlPlaneRecovery(std::string) override { co_return; }

    int users = 0;
    std::string execName;
    std::vector<std::string> execArgv;
    std::map<std::string, std::string> execEnv;
    std::optional<std::int64_t> execUID, execGID;
    std::vector<std::string> finished;

private:
    asio::any_io_executor executor_;
    const SettingsStore& settings_;
};

// Records the git operations that reach the arbiter, which lets a test follow a report from the
// script's curl through the control socket and the conflict coordinator to this end.
class GitRecordingArbiter : public QuietConflictArbiter {
public:
    // Flattens the call into one line: session "chat-exec" with {"git", "commit"} becomes
    // "chat-exec git commit". The exit code is not kept.
    asio::awaitable<void> observeGitOp(SessionID sessionID, std::vector<std::string> argv,
                                       std::int64_t) override {
        std::string line = sessionID.rawValue();
        for (const auto& a : argv)
            line += " " + a;
        // Held to the end of the coroutine, which is fine here because nothing is awaited while it
        // is held. An await added below would carry the lock across a suspension.
        std::lock_guard lock(mutex);
        gitOps.push_back(line);
        co_return;
    }
    std::mutex mutex;
    std::vector<std::string> gitOps;
};

class CodexExecBackendTest : public ::testing::Test {
protected:
    // Lays down the scripted CLI and an empty output in a fresh folder. A test then shapes a run
    // by writing "out", "err" and "end" there before it starts the backend.
    void SetUp() override {
        dir = temp.path;
        script = dir / "codex";
        {
            // The inner scope closes the script before it is run; Linux refuses to execute a file
            // that is still open for writing.
            std::ofstream out(script);
            out << fakeCLIScript;
        }
        // A newly created file has no execute bit, and without it the launch itself would fail.
        fs::permissions(script, fs::perms::owner_all);
        // The script copies "out" in each run. If the file were missing, cat would complain on
        // standard error, and that text would turn up in the messages that the abnormal exit test
        // compares exactly.
        std::ofstream(dir / "out").close();
    }

    // With the defaults the backend has no container manager, tool server registry, conflict
    // coordinator or GitHub credentials, which is the plain host setup. Backends made in one test
    // share the fixture's process host, approvals and settings.
    std::shared_ptr<Exec>
    makeBackend(std::shared_ptr<ClaudeCodeBackend::ContainerManager> containers = nullptr,
                std::shared_ptr<ApprovalServerRegistry> registry = nullptr,
                std::shared_ptr<ConflictCoordinator> conflicts = nullptr,
                ClaudeHostCredentialProvider gitHub = {}) {
        Exec::Configuration configuration;
        // The script is started by its path, and that matters when FAKE_DIR is unset: it then
        // takes the folder of its own path, which is the same test folder. A resumed run, which
        // carries no extra variables, therefore still finds "out".
        configuration.executable = script.string();
        // Here the conflict coordinator comes before the registry, the reverse of this helper's
        // own parameters. Swapped pointers would not compile, but swapped nullptr arguments would.
        return Exec::create(io.get_executor(), configuration, host, approvals, std::move(containers),
                            std::move(conflicts), std::move(registry), settings, std::move(gitHub));
    }

    // The test folder serves both as the worktree and, through FAKE_DIR, as the place where the
    // script reads its orders and leaves its records.
    RunSpec spec(std::string text) {
        RunSpec run = execRunSpec(dir.string(), std::move(text));
        run.extraEnv["FAKE_DIR"] = dir.string();
        return run;
    }

    // Replaces the previous output in full, so a test with several runs calls it again before each
    // run that should say something else. The script reads the file while it runs, so it must be
    // written before the start.
    void writeOutput(const std::vector<std::string>& lines) {
        std::ofstream out(dir / "out");
        for (const auto& line : lines)
            out << line << "\n";
    }
    // Writes the text as given, with no newline added. The temporary stream is destroyed at the
    // end of the statement, so the file is complete before the next one runs.
    void write(const std::string& name, const std::string& text) { std::ofstream(dir / name) << text; }

    // Blocks until the stream is drained, driving the fixture's io_context meanwhile. The hook
    // sees events as they arrive, which is how a test acts in the middle of a run.
    DrainedAgentRun run(std::unique_ptr<AgentEventStream> stream,
                        std::function<void(const AgentEvent&)> hook = {}) {
        return runBounded(io, drainAgentRun(std::move(stream), std::move(hook)), execRunBound);
    }

    // The order of these members matters. The folder comes first so that it is removed last, and
    // io and settings precede the process host and the approvals, which are built from them.
    TempDir temp{"morvane-codex-exec"};
    fs::path dir, script;
    asio::io_context io;
    InMemorySettingsStore settings;
    ProcessHost host{io.get_executor(), settings};
    std::shared_ptr<ApprovalCoordinator> approvals = std::make_shared<ApprovalCoordinator>(io.get_executor());
};

// ---------------------------------------------------------------------------------------------
// The command line, without a process.

TEST_F(CodexExecBackendTest, TheCommandLineOfEachKindOfRun) {
    const Exec::Configuration configuration{.executable = "codex"};
    const std::vector<std::string> common = {"-c", "approval_policy=\"never\"", "exec", "--json",
                                             "--sandbox"};
    // Builds the argv in its fixed order. The first case reads: codex -c mcp_servers={} -c
    // approval_policy="never" exec --json --sandbox workspace-write --skip-git-repo-check -C /w -m
    // gpt-5.5 and a final dash. The "before" part holds configuration overrides, which belong
    // ahead of the exec subcommand.
    auto expected = [&](std::vector<std::string> before, std::string mode, std::vector<std::string> after) {
        std::vector<std::string> argv = {"codex"};
        argv.insert(argv.end(), before.begin(), before.end());
        argv.insert(argv.end(), common.begin(), common.end());
        argv.insert(argv.end(), {mode, "--skip-git-repo-check", "-C", "/w"});
        argv.insert(argv.end(), after.begin(), after.end());
        return argv;
    };
    const std::vector<std::string> noMCP = {"-c", "mcp_servers={}"};
    // The token is passed by the name of its environment variable, so its value does not appear on
    // the command line, where other processes could read it.
    const std::vector<std::string> server = {
        "-c", "mcp_servers.morvane.url=\"http://127.0.0.1:9099/mcp\"",
        "-c", "mcp_servers.morvane.bearer_token_env_var=\"MORVANE_MCP_TOKEN\"",
        "-c", "mcp_servers.morvane.default_tools_approval_mode=\"approve\""};
    // The fields down to serverOptions are input for launchPlan; argv and stdinPrompt are what it
    // must return.
    struct Case {
        std::string name;
        std::optional<std::string> model;
        std::optional<SandboxMode> sandbox;
        std::optional<std::string> resume;
        std::string text;
        bool containerised, externalMCP, serverOptions;
        std::vector<std::string> argv;
        bool stdinPrompt;
    };
    // The emptied server table comes first and the tool server's own keys after it. The comparison
    // below is order-sensitive, so the plan has to keep that sequence.
    std::vector<std::string> serverThenNoMCP = noMCP;
    serverThenNoMCP.insert(serverThenNoMCP.end(), server.begin(), server.end());
    // With no sandbox asked for, a host run gets workspace-write. A containerised run gets
    // danger-full-access even when read-only was asked for. The closing dash goes together with
    // stdinPrompt: empty text has neither.
    const std::vector<Case> cases = {
        {"first turn, model kept from its MCP servers", "gpt-5.5", std::nullopt, std::nullopt, "T", false,
         false, false, expected(noMCP, "workspace-write", {"-m", "gpt-5.5", "-"}), true},
        {"resumed turn", "gpt-5.5", std::nullopt, "thr-1", "T", false, false, false,
         expected(noMCP, "workspace-write", {"-m", "gpt-5.5", "resume", "thr-1", "-"}), true},
        {"model allowed its MCP servers", "gpt-5.5", SandboxMode::readOnly, std::nullopt, "T", false, true,
         false, expected({}, "read-only", {"-m", "gpt-5.5", "-"}), true},
        {"full access on the host", std::nullopt, SandboxMode::fullAccess, std::nullopt, "T", false, false,
         false, expected(noMCP, "danger-full-access", {"-"}), true},
        {"no text: no prompt at all", std::nullopt, std::nullopt, std::nullopt, "", false, false, false,
         expected(noMCP, "workspace-write", {}), false},
        // A turn that reads as an option is never an argument.
        {"text like an option", std::nullopt, std::nullopt, std::nullopt, "--help", false, false, false,
         expected(noMCP, "workspace-write", {"-"}), true},
        {"container, read-only asked", std::nullopt, SandboxMode::readOnly, std::nullopt, "T", true, false,
         true, expected(serverThenNoMCP, "danger-full-access", {"-"}), true},
        {"container without a registry", std::nullopt, std::nullopt, std::nullopt, "T", true, false, false,
         expected(noMCP, "danger-full-access", {"-"}), true},
    };
    for (const auto& c : cases) {
        RunSpec run = execRunSpec("/w", c.text);
        run.model = c.model;
        run.sandbox = c.sandbox;
        const Exec::Launch launch =
            Exec::launchPlan(run, c.resume, configuration, c.containerised, c.externalMCP, c.serverOptions);
        EXPECT_EQ(launch.argv, c.argv) << c.name;
        EXPECT_EQ(launch.promptOnStdin, c.stdinPrompt) << c.name;
    }
}

// Guidance and text are joined by one blank line, and guidance made only of whitespace counts as
// none.
TEST_F(CodexExecBackendTest, GuidanceGoesBeforeATurnThatSaysSomething) {
    EXPECT_EQ(Exec::execPrompt("T", std::string("Be brief.")), "Be brief.\n\nT");
    // The guidance ends in a newline of its own, and the two added ones make three before the
    // text.
    EXPECT_EQ(Exec::execPrompt("T", std::string(" Be brief.\n")), " Be brief.\n\n\nT"); // untrimmed
    EXPECT_EQ(Exec::execPrompt("T", std::string(" \n\t")), "T");
    EXPECT_EQ(Exec::execPrompt("T", std::nullopt), "T");
    // Guidance alone does not make a turn. Empty text stays empty, in keeping with the command
    // line that has no prompt at all.
    EXPECT_EQ(Exec::execPrompt("", std::string("Be brief.")), "");
}

// ---------------------------------------------------------------------------------------------
// Host runs.

TEST_F(CodexExecBackendTest, AHostTurnReadsItsPromptFromStdinAndRelaysTheLinesInOrder) {
    writeOutput(
        {R"({"type":"thread.started","thread_id":"thr-42"})", R"({"type":"turn.started"})",
         R"({"type":"item.completed","item":{"id":"item_0","type":"agent_message","text":"Hi."}})",
         R"({"type":"turn.completed","usage":{"input_tokens":10,"cached_input_tokens":2,"output_tokens":3}})"});
    int cleanups = 0;
    // Supplies credentials for a run together with a cleanup. The counter shows that the cleanup
    // runs once per run: 1 after the first, 2 after the resumed one.
    auto backend = makeBackend(nullptr, nullptr, nullptr, [&] {
        return ClaudeHostCredentials{{{"GH_TOKEN", "gh-secret"}, {"GH_CONFIG_DIR", "/elsewhere"}},
                                     [&] { ++cleanups; }};
    });
    // Longer than the kernel takes in one argument (128 KiB), and led by a dash.
    const std::string prompt = "--" + std::string(200 * 1024, 'x');
    RunSpec first = spec(prompt);
    first.appendSystemPrompt = "Guide.";
    const DrainedAgentRun result = run(backend->start(first));
    ASSERT_EQ(result.errorText(), "");
    // Four lines in, five events out: turn.started has no event here, turn.completed yields both
    // usage and turnCompleted, and runFinished follows once the process has ended.
    EXPECT_EQ(result.tags(), (std::vector<std::string>{"sessionStarted", "assistantText", "usage",
                                                       "turnCompleted", "runFinished"}));
    EXPECT_EQ(result.outcome(), RunFinished::Outcome::completed);
    // Numbering starts at 1 without gaps, so the five events carry 1 to 5.
    for (std::size_t i = 0; i < result.events.size(); ++i) {
        EXPECT_EQ(result.events[i].seq, i + 1);
        EXPECT_EQ(result.events[i].backend, BackendID::codexExec);
        EXPECT_EQ(result.events[i].sessionID, SessionID("chat-exec"));
    }
    EXPECT_EQ(result.events[0].nativeType, "thread.started");
    // What the CLI reads is the guidance, a blank line, the whole prompt and one closing newline.
    // The prompt's leading dashes do no harm here because it is not parsed as an option.
    EXPECT_EQ(execReadText(dir / "stdin"), "Guide.\n\n" + prompt + "\n");
    EXPECT_EQ(execReadLines(dir / "args").back(), "-");
    const auto env = execReadEnv(dir / "env");
    EXPECT_EQ(env.at("GH_TOKEN"), "gh-secret");
    // Of the two variables the provider returned, the token is passed on but the configuration
    // folder is held back.
    EXPECT_EQ(env.count("GH_CONFIG_DIR"), 0u);
    // This backend has no registry and the run no container, so there is no tool server and
    // neither token should appear.
    EXPECT_EQ(env.count("MORVANE_MCP_TOKEN"), 0u);
    EXPECT_EQ(env.count("MORVANE_HOOK_TOKEN"), 0u);
    EXPECT_EQ(cleanups, 1);
    EXPECT_EQ(runBounded(io, backend->backendSessionID()), "thr-42");

    // The follow-up resumes the reported thread, and its numbers go on from the first run's.
    writeOutput({R"({"type":"thread.started","thread_id":"thr-43"})"});
    // The same backend object is used again because it carries the event counter and the last
    // thread id over from one run to the next.
    const DrainedAgentRun second = run(backend->resume(ResumeSpec{.sessionID = SessionID("chat-exec"),
                                                                  .backendSessionID = "thr-42",
                                                                  .worktree = dir.string(),
                                                                  .prompt = AgentInput::ofText("again"),
                                                                  .model = std::nullopt,
                                                                  .effort = std::nullopt,
                                                                  .autoApprove = false,
                                                                  .fork = false,
                                                                  .container = std::nullopt,
                                                                  .tools = {},
                                                                  .appendSystemPrompt = std::nullopt}));
    // A resume carries no run environment: the scripted CLI finds no folder to record into.
    ASSERT_FALSE(second.events.empty());
    // The first run ended at 5, so this one must open with 6. A restart at 1 would give one chat
    // two events with the same number.
    EXPECT_EQ(second.events.front().seq, result.events.back().seq + 1);
    // The id reported last wins: the run was asked to resume thr-42, but the CLI answered with
    // thr-43.
    EXPECT_EQ(runBounded(io, backend->backendSessionID()), "thr-43");
    EXPECT_EQ(cleanups, 2);
}

// The CLI's own events never name the model, so the chat's first row would read as started on
// nothing; the model the CLI was told to use is the one it runs, and a run that named none
// (the CLI's configuration decides) leaves the model empty rather than guessing.
TEST_F(CodexExecBackendTest, TheSessionStartedEventCarriesTheModelTheCLIWasGiven) {
    // A model that is present but empty is treated like no model, and both end up as an empty
    // string in the event.
    const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
        {std::string("gpt-5.1-codex"), "gpt-5.1-codex"},
        {std::nullopt, ""},
        {std::string(), ""},
    };
    auto backend = makeBackend();
    for (const auto& [model, expected] : cases) {
        writeOutput({R"({"type":"thread.started","thread_id":"thr-m"})"});
        RunSpec turn = spec("hello");
        turn.model = model;
        const DrainedAgentRun result = run(backend->start(turn));
        ASSERT_EQ(result.errorText(), "");
        ASSERT_FALSE(result.events.empty());
        // Points into result.events, so it is valid just as long as result lives. The null check
        // below must stop the test before the pointer is used.
        const auto* started = result.events.front().kind.payloadIf<kind::SessionStarted>();
        ASSERT_NE(started, nullptr);
        EXPECT_EQ(started->model, expected) << model.value_or("(none)");
        EXPECT_EQ(started->backendSessionID, "thr-m");
    }
}

TEST_F(CodexExecBackendTest, AnAbnormalExitIsAnErrorWithTheStderrTail) {
    struct Case {
        std::string end;
        std::vector<std::string> stderrLines;
        std::string message;
    };
    std::vector<std::string> many;
    std::string lastTen;
    for (int i = 1; i <= 12; ++i) {
        many.push_back("line " + std::to_string(i));
        if (i > 2) lastTen += (i > 3 ? "\n" : "") + many.back();
    }
    // A plain failure is reported as "exited with status N", with the trimmed standard error after
    // a colon if there is any. The kill cases expect 137, which is 128 plus signal 9, and their
    // own wording.
    const std::vector<Case> cases = {
        {"1", {}, "codex exec exited with status 1"},
        {"3", {"  bad flag  "}, "codex exec exited with status 3: bad flag"},
        {"kill", {}, "codex exec was killed (SIGKILL, status 137) — possibly out of memory."},
        {"kill", many, "codex exec was killed (SIGKILL, status 137) — possibly out of memory: " + lastTen},
    };
    for (const auto& c : cases) {
        write("end", c.end);
        std::string err;
        for (const auto& line : c.stderrLines)
            err += line + "\n";
        // Written even when empty, which clears what the previous case left in the folder.
        write("err", err);
        auto backend = makeBackend();
        const DrainedAgentRun result = run(backend->start(spec("go")));
        // Two kinds of error are kept apart here: errorText is a failure of the stream itself,
        // while errors lists the error events inside it. An abnormal exit belongs to the second
        // kind and still ends with a runFinished.
        EXPECT_EQ(result.errorText(), "") << c.end;
        EXPECT_EQ(result.errors(), std::vector<std::string>{c.message}) << c.end;
        EXPECT_EQ(result.outcome(), RunFinished::Outcome::errored) << c.end;
    }
    // A failed turn the CLI reports is an error event only: the exit status decides the outcome.
    write("end", "0");
    // Clears the twelve lines left by the last case, so the one error expected below can come only
    // from the turn.failed line.
    write("err", "");
    writeOutput({R"({"type":"turn.failed","error":{"message":"quota"}})"});
    // The backend is a temporary that lives until the end of this statement. That is long enough,
    // because run returns after the stream has been drained.
    const DrainedAgentRun failedTurn = run(makeBackend()->start(spec("go")));
    EXPECT_EQ(failedTurn.errors(), std::vector<std::string>{"quota"});
    EXPECT_EQ(failedTurn.outcome(), RunFinished::Outcome::completed);
}

TEST_F(CodexExecBackendTest, InterruptAndShutdownEndTheRunWithoutAnError) {
    writeOutput({R"({"type":"thread.started","thread_id":"thr-1"})"});
    // The script prints its output first and then sleeps, so the session event arrives while the
    // process is still alive. It uses exec for the sleep, so the sleeping process keeps the pid
    // that was launched and no child is left behind.
    write("end", "sleep");
    for (bool viaShutdown : {false, true}) {
        auto backend = makeBackend();
        Exec* raw = backend.get();
        bool asked = false;
        const DrainedAgentRun result = run(backend->start(spec("go")), [&](const AgentEvent& event) {
            // Acts on the first session event and ignores the rest, so the stop request is sent
            // once.
            if (asked || !event.kind.is<kind::SessionStarted>()) return;
            asked = true;
            // Spawned and not awaited, because this hook is called from within the drain. The
            // request has to run beside the drain, which goes on reading until the stream ends.
            asio::co_spawn(io, viaShutdown ? raw->shutdown() : raw->interrupt(), asio::detached);
        });
        EXPECT_EQ(result.errorText(), "") << viaShutdown;
        EXPECT_TRUE(result.errors().empty()) << viaShutdown;
        // The two ways of stopping differ in the outcome: an interrupt is reported as interrupted,
        // a shutdown as completed.
        EXPECT_EQ(result.outcome(),
                  viaShutdown ? RunFinished::Outcome::completed : RunFinished::Outcome::interrupted);
    }
}

// A process that could not be started differs from one that ended badly: the failure comes out of
// the stream itself, with no event before it and no outcome.
TEST_F(CodexExecBackendTest, ALaunchThatFailsEndsTheStreamWithItsErrorAndNoRunFinished) {
    Exec::Configuration configuration;
    configuration.executable = (dir / "missing-codex").string();
    auto backend =
        Exec::create(io.get_executor(), configuration, host, approvals, nullptr, nullptr, nullptr, settings);
    const DrainedAgentRun result = run(backend->start(spec("go")));
    EXPECT_NE(result.errorText(), "");
    EXPECT_EQ(result.outcome(), std::nullopt);
    EXPECT_TRUE(result.events.empty());
}

// Both calls are made with no run under way, and their errors come out through runBounded.
// ADD_FAILURE covers the case in which nothing is thrown, which the catch blocks alone would let
// pass.
TEST_F(CodexExecBackendTest, SendIsRefusedAndAnUnknownApprovalIsAProtocolViolation) {
    auto backend = makeBackend();
    try {
        runBounded(io, backend->send(AgentInput::ofText("more")));
        ADD_FAILURE() << "send succeeded";
    } catch (const BackendError& error) {
        EXPECT_EQ(error.errorCase(), BackendError::Case::unsupported);
        EXPECT_EQ(error.message(), "codex exec is single-shot; follow-ups resume a new run");
    }
    try {
        runBounded(io, backend->respond(ApprovalID("nope"), Decision::allow(), "user"));
        ADD_FAILURE() << "respond succeeded";
    } catch (const BackendError& error) {
        EXPECT_EQ(error.errorCase(), BackendError::Case::protocolViolation);
        EXPECT_EQ(error.message(), "No outstanding approval nope");
    }
}

// ---------------------------------------------------------------------------------------------
// The container road.

class CodexExecContainerTest : public CodexExecBackendTest {
protected:
    // The base part must run first because it sets dir, from which the socket path is made. That
    // path has to stay short: a Unix socket address holds roughly a hundred bytes.
    void SetUp() override {
        CodexExecBackendTest::SetUp();
        runBounded(io, conflicts->setArbiter(arbiter));
        socket = (dir / "control.sock").string();
    }
    // Stops the registry's servers while the io_context they run on still exists; it belongs to
    // the base fixture and goes after the members declared here.
    void TearDown() override { runBounded(io, registry->stopAll()); }

    std::shared_ptr<HostRunContainerManager> containers =
        std::make_shared<HostRunContainerManager>(io.get_executor(), settings);
    std::shared_ptr<ApprovalServerRegistry> registry =
        std::make_shared<ApprovalServerRegistry>(io.get_executor());
    std::shared_ptr<ConflictCoordinator> conflicts = std::make_shared<ConflictCoordinator>(io.get_executor());
    std::shared_ptr<GitRecordingArbiter> arbiter = std::make_shared<GitRecordingArbiter>();
    std::string socket;
};

TEST_F(CodexExecContainerTest, AContainerRunGetsTheToolServerHooksAndAFreshTokenAndGivesThemBack) {
    settings.set(ContainerServiceSettings::commandTracingEnabledKey, SettingsStore::Value(true));
    writeOutput({R"({"type":"thread.started","thread_id":"thr-c"})"});
    auto backend = makeBackend(containers, registry, conflicts);
    RunSpec run = spec("go");
    // BOTH is set here and again in the run's own variables below. The run wins with "run", while
    // FROM_SPEC, set here alone, passes through unchanged.
    run.container = execContainer(socket, true, {{"FROM_SPEC", "spec"}, {"BOTH", "spec"}});
    run.extraEnv["BOTH"] = "run";
    // This and the session id below are values a caller has no say in. The backend's own must
    // replace them, so the order of precedence is container, then run, then backend.
    run.extraEnv["MORVANE_MCP_TOKEN"] = "stale";
    run.extraEnv["MORVANE_SESSION_ID"] = "someone-else";
    // Makes the script post a git event while it runs. It does so only if it was also given a tool
    // server token, so the report checked below depends on both.
    run.extraEnv["FAKE_SOCKET"] = socket;
    // The local RunSpec named run hides the fixture's method of that name, hence the explicit
    // this.
    const DrainedAgentRun result = this->run(backend->start(run));
    ASSERT_EQ(result.errorText(), "");
    EXPECT_EQ(result.outcome(), RunFinished::Outcome::completed);

    EXPECT_EQ(containers->execName, "morvane-chatexec-canary-live");
    EXPECT_EQ(containers->execUID, 501);
    EXPECT_EQ(containers->execGID, 20);
    const auto& argv = containers->execArgv;
    EXPECT_NE(std::find(argv.begin(), argv.end(), "mcp_servers.morvane.url=\"http://127.0.0.1:9099/mcp\""),
              argv.end());
    EXPECT_NE(std::find(argv.begin(), argv.end(), "danger-full-access"), argv.end());
    const auto& env = containers->execEnv;
    const std::string token = env.at("MORVANE_MCP_TOKEN");
    // The stale value has 5 characters, so a length of 36 also proves that it was replaced.
    EXPECT_EQ(token.size(), 36u);
    // One token serves the tool server and both hooks, so withdrawing it closes all three.
    EXPECT_EQ(env.at("MORVANE_HOOK_TOKEN"), token);
    EXPECT_EQ(env.at("MORVANE_GIT_HOOK_TOKEN"), token);
    EXPECT_EQ(env.at("MORVANE_SESSION_ID"), "chat-exec");
    EXPECT_EQ(env.at("MORVANE_SHELL_ENVIRONMENT_KIND"), "agent");
    EXPECT_EQ(env.at("MORVANE_SHELL_CAPTURE"), "tap");
    EXPECT_EQ(env.count("BASH_ENV"), 1u);
    EXPECT_EQ(env.count("MORVANE_CMD_HOOK_URL"), 1u);
    EXPECT_EQ(env.at("FROM_SPEC"), "spec");
    EXPECT_EQ(env.at("BOTH"), "run");
    // The token reached the container's server while the run went, and is unknown after it.
    EXPECT_EQ(execReadText(dir / "report"), "202");
    // The report named no session. The "chat-exec" in front comes from the backend's side, which
    // ties the token to its chat.
    EXPECT_EQ(arbiter->gitOps, std::vector<std::string>{"chat-exec git commit"});
    // Posted by a child, so that the server goes on serving while the test waits for it.
    auto late = ChildProcess::launch({.executable = "/usr/bin/curl",
                                      .args = {"-s", "-o", "/dev/null", "-w", "%{http_code}", "--unix-socket",
                                               socket, "-H", "Authorization: Bearer " + token, "-d",
                                               R"({"argv":["git","late"]})", "http://localhost/git-event"},
                                      .cwd = dir.string()},
                                     io.get_executor(), settings);
    // The server still answers on the socket after the run but no longer accepts the token. The
    // refusal also keeps the late operation from counting as work of this chat.
    EXPECT_EQ(runBounded(io, late->stdoutLines().next()), "401");
    runBounded(io, late->wait());
    EXPECT_EQ(containers->users, 0);
    EXPECT_EQ(containers->finished, std::vector<std::string>{"morvane-chatexec-canary-live"});
}

TEST_F(CodexExecContainerTest, WhatAContainerRunGetsWithoutInterceptorsARegistryOrASocket) {
    struct Case {
        std::string name;
        bool interceptor, registry, socket, manager;
        bool inContainer, server, hooks;
    };
    // In each row the first four flags after the name are the setup and the last three the
    // expected result. The hooks need both the interceptor and the registry, while the tool server
    // does without the interceptor.
    const std::vector<Case> cases = {
        {"no interceptor: tools but no hooks", false, true, true, true, true, true, false},
        {"no registry: neither", true, false, true, true, true, false, false},
    };
    for (const auto& c : cases) {
        // A new manager for each case, so that a filled execArgv and the user count speak for this
        // run alone.
        auto manager = std::make_shared<HostRunContainerManager>(io.get_executor(), settings);
        auto backend = makeBackend(c.manager ? manager : nullptr, c.registry ? registry : nullptr, conflicts);
        RunSpec run = spec("go");
        run.container =
            execContainer(c.socket ? std::optional<std::string>(socket) : std::nullopt, c.interceptor);
        // Asking for read-only makes the road visible in the arguments: a host run would keep it,
        // a container run turns it into danger-full-access.
        run.sandbox = SandboxMode::readOnly;
        const DrainedAgentRun result = this->run(backend->start(run));
        ASSERT_EQ(result.errorText(), "") << c.name;
        EXPECT_EQ(!manager->execArgv.empty(), c.inContainer) << c.name;
        const std::vector<std::string> argv = execReadLines(dir / "args");
        const auto env = execReadEnv(dir / "env");
        EXPECT_EQ(std::find(argv.begin(), argv.end(),
                            "mcp_servers.morvane.url=\"http://127.0.0.1:9099/mcp\"") != argv.end(),
                  c.server)
            << c.name;
        EXPECT_EQ(env.count("MORVANE_MCP_TOKEN"), c.server ? 1u : 0u) << c.name;
        EXPECT_EQ(env.count("MORVANE_HOOK_TOKEN"), c.hooks ? 1u : 0u) << c.name;
        EXPECT_NE(std::find(argv.begin(), argv.end(), c.inContainer ? "danger-full-access" : "read-only"),
                  argv.end())
            << c.name;
        EXPECT_EQ(manager->users, 0) << c.name;
    }

    // A container the backend cannot provide is refused: the run never falls back to the host.
    struct Refusal {
        std::string name;
        bool socket, manager;
    };
    for (const auto& c :
         {Refusal{"no control socket", false, true}, Refusal{"no container manager", true, false}}) {
        // Removes the record left by the earlier runs. Otherwise the check that no script ran
        // would find an old file; removing one that is already gone is no error.
        fs::remove(dir / "args");
        auto manager = std::make_shared<HostRunContainerManager>(io.get_executor(), settings);
        auto backend = makeBackend(c.manager ? manager : nullptr, registry, conflicts);
        RunSpec run = spec("go");
        run.container = execContainer(c.socket ? std::optional<std::string>(socket) : std::nullopt, true);
        const DrainedAgentRun result = this->run(backend->start(run));
        // A refusal looks like a failed launch: an error from the stream, with no events and no
        // runFinished.
        EXPECT_TRUE(result.events.empty()) << c.name;
        ASSERT_TRUE(result.error) << c.name;
        EXPECT_NE(result.errorText().find("does not fall back to the host"), std::string::npos) << c.name;
        EXPECT_FALSE(fs::exists(dir / "args")) << c.name;
        // Matters in the case without a socket, where the backend does have this manager: a
        // refused run must not leave a container counted as in use.
        EXPECT_EQ(manager->users, 0) << c.name;
    }
}

} // namespace
} // namespace morvane
