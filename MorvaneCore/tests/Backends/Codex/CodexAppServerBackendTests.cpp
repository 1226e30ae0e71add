#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "../../Git/GitTestSupport.h"
#include "../../Process/ProcessTestSupport.h"
#include "../ClaudeCode/ClaudeCLITestSupport.h"
#include "../ScriptedConflictArbiter.h"
#include "CodexCLITestSupport.h"
#include "MorvaneCore/Approval/ApprovalCoordinator.h"
#include "MorvaneCore/Approval/ApprovalServerRegistry.h"
#include "MorvaneCore/Backends/BackendError.h"
#include "MorvaneCore/Backends/Codex/CodexAppServerBackend.h"
#include "MorvaneCore/Backends/ConflictCoordinator.h"
#include "MorvaneCore/Process/ChildProcess.h"
#include "MorvaneCore/Process/ProcessHost.h"
#include "MorvaneCore/Settings/ContainerServiceSettings.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "ResponsesAPIStandIn.h"
#include "Support/ManualClock.h"
#include "Support/SourceTree.h"

namespace morvane {
namespace {

using namespace morvane::testing;
namespace asio = boost::asio;
namespace fs = std::filesystem;

using Backend = CodexAppServerBackend;
// The default limit for a run. The longest scripted command sleeps 30 seconds, so a run that
// reaches this bound is stuck and not merely slow.
constexpr auto runBound = std::chrono::seconds(90);

// Events and error are kept side by side because a stream can deliver some events and then throw.
// Tests check both: a refused launch has an error and no events, while a failed turn has events
// and no error.
struct CodexRunResult {
    std::vector<AgentEvent> events;
    std::exception_ptr error;

    // The pointers refer into `events`, so they hold only while this result lives and its vector
    // is left alone. Order of arrival is kept.
    std::vector<const AgentEvent*> ofKind(std::string_view tag) const {
        std::vector<const AgentEvent*> out;
        for (const auto& event : events)
            if (event.kind.tag() == tag) out.push_back(&event);
        return out;
    }
    // Keeps order and repeats, so comparing the whole list also proves that no unexpected event
    // came in between.
    std::vector<std::string> tags() const {
        std::vector<std::string> out;
        for (const auto& event : events)
            out.emplace_back(event.kind.tag());
        return out;
    }
    // Null both when the run never finished and when it finished twice, so a check for non-null
    // also proves that there was exactly one runFinished.
    const RunFinished* finished() const {
        auto all = ofKind("runFinished");
        return all.size() == 1 ? all.front()->kind.payloadIf<kind::RunFinished>() : nullptr;
    }
    // Takes the first match and, unlike finished(), does not object to later ones.
    const SessionStarted* started() const {
        auto all = ofKind("sessionStarted");
        return all.empty() ? nullptr : all.front()->kind.payloadIf<kind::SessionStarted>();
    }
    // An exception_ptr gives no direct access to its message, so it is rethrown to read what().
    // Without an error the text is empty, which lets assertions stream it unconditionally.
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

// Pulls events until next() yields an empty optional, the normal end of a stream. The stream and
// hook are taken by value so that the coroutine frame owns them across suspensions; a reference to
// a caller's temporary would dangle once the coroutine is spawned.
asio::awaitable<CodexRunResult> drainRun(std::unique_ptr<AgentEventStream> stream, EventHook hook) {
    CodexRunResult result;
    try {
        for (;;) {
            std::optional<AgentEvent> event = co_await stream->next();
            if (!event) break;
            // The hook must see the event before the push below moves it away. It runs inline
            // between two reads, so a hook that needs to await something spawns a coroutine
            // instead of blocking here.
            if (hook) hook(*event);
            result.events.push_back(std::move(*event));
        }
    } catch (...) {
        // Events gathered before the failure stay in the result. An exception thrown by the hook
        // lands here too and then looks like an error of the run.
        result.error = std::current_exception();
    }
    co_return result;
}

AgentInput textInput(std::string text) {
    AgentInput input;
    input.parts.push_back(AgentInput::Part::text(std::move(text)));
    return input;
}

// The baseline that tests vary one field at a time: interactive approval, no auto-approve and
// every optional left out. Events are later compared with the session name "session-1" set here.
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

// Expects one JSON document per line. A file that does not exist yields an empty list, because the
// first getline fails.
std::vector<JSONValue> loggedMessages(const fs::path& log) {
    std::vector<JSONValue> out;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);)
        out.push_back(JSONValue::parse(line));
    return out;
}

// Returns the first match as a pointer into `messages`, or null. Replies carry no method and are
// passed over. Callers that pass `{message}` build a vector that dies with the full expression, so
// there the result may only be compared with null.
const JSONValue* findMessage(const std::vector<JSONValue>& messages, std::string_view method) {
    for (const auto& message : messages)
        if (const JSONValue* m = message["method"]; m && m->stringValue() && *m->stringValue() == method)
            return &message;
    return nullptr;
}

// Live processes whose command line holds `marker`.
std::vector<pid_t> processesMentioning(const std::string& marker) {
    std::vector<pid_t> out;
    // With an error code the iterator begins at the end when /proc cannot be opened, so the result
    // is empty instead of an exception.
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator("/proc", ignored)) {
        const std::string name = entry.path().filename().string();
        // Only all-digit entries are processes. Without this check std::stoi below would throw on
        // names such as "self".
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // The kernel separates the arguments in cmdline with NUL bytes, so a marker is found only
        // when it lies within one argument. A process that has gone in the meantime gives empty
        // text and does not match.
        std::ifstream in(entry.path() / "cmdline");
        std::stringstream text;
        text << in.rdbuf();
        const pid_t pid = pid_t(std::stoi(name));
        // The test's own process is left out because a caller may kill what is returned here.
        if (text.str().find(marker) != std::string::npos && pid != ::getpid() && isRunning(pid))
            out.push_back(pid);
    }
    return out;
}

// Holds the engine parts that a backend is built from, fresh for each test. The scripted-server
// and real-CLI fixtures both derive from it.
class CodexBackendTest : public ::testing::Test {
protected:
    // Sets only the executable and leaves the rest of the configuration at its defaults. It passes
    // on `approvals` as it is at this moment, so a test that wants another coordinator must swap
    // it before calling.
    std::shared_ptr<Backend> makeBackend(std::string executable) {
        Backend::Configuration configuration;
        configuration.executable = std::move(executable);
        return Backend::create(io.get_executor(), configuration, host, approvals, settings);
    }

    // Blocks the test until the stream has ended, which is why hooks may capture the test's locals
    // by reference. An empty hook is skipped by drainRun.
    CodexRunResult run(std::unique_ptr<AgentEventStream> stream, EventHook hook = {}) {
        return runBounded(io, drainRun(std::move(stream), std::move(hook)), runBound);
    }

    // Declaration order matters: `host` is built from the context's executor and from `settings`,
    // and `approvals` from the executor, so both must come after what they use and are destroyed
    // before it.
    asio::io_context io;
    InMemorySettingsStore settings;
    ProcessHost host{io.get_executor(), settings};
    // Replaceable on purpose: CodexFakeRequestTest puts in a new coordinator to drop standing
    // rules between runs.
    std::shared_ptr<ApprovalCoordinator> approvals = std::make_shared<ApprovalCoordinator>(io.get_executor());
};

// ---------------------------------------------------------------------------------------------
// What a run sends, without a process.

TEST_F(CodexBackendTest, HostLaunchClearsTheAgentsOwnMCPServersUnlessTheModelIsAllowedThem) {
    // `stored` is the raw setting, where an empty optional means that the key was never written.
    struct Case {
        std::optional<JSONValue> stored;
        std::optional<std::string> model;
        bool allowed;
    };
    // The wildcard matches a named model but not a missing one. In the last row the number 1 is
    // passed over without an error, and the only text left, "other", does not match "gpt-5.5".
    const std::vector<Case> cases = {
        {std::nullopt, "gpt-5.5", false},
        {JSONValue::array({"gpt-5.5"}), "gpt-5.5", true},
        {JSONValue::array({"gpt-5.5"}), "o3", false},
        {JSONValue::array({"gpt-5.5"}), std::nullopt, false},
        {JSONValue::array({"*"}), std::nullopt, false}, // no model is never allowed
        {JSONValue::array({"*"}), "o3", true},
        {JSONValue("*"), "gpt-5.5", true}, // the wildcard as text
        {JSONValue::array({1, "other"}), "gpt-5.5", false},
    };
    for (const auto& c : cases) {
        // A store per row keeps one row's value from deciding the next. The first row in
        // particular needs a key that was never set.
        InMemorySettingsStore store;
        if (c.stored) store.set(Backend::externalMCPModelsKey, SettingsStore::Value(*c.stored));
        EXPECT_EQ(Backend::allowsExternalMCP(store, c.model), c.allowed)
            << (c.stored ? c.stored->canonicalString() : "nothing") << " / " << c.model.value_or("none");
    }
    // The argument says whether the agent may use the MCP servers of its own configuration.
    // Refusal means overriding them with an empty table, placed before the subcommand; permission
    // needs no extra argument.
    EXPECT_EQ(Backend::hostArguments(false),
              (std::vector<std::string>{"-c", "mcp_servers={}", "app-server"}));
    EXPECT_EQ(Backend::hostArguments(true), (std::vector<std::string>{"app-server"}));
}

TEST_F(CodexBackendTest, ThreadAndTurnParamsCarrySandboxModelAndOnlyKnownEfforts) {
    // The last row shows the default: a run that names no sandbox is sent the same text as one
    // that asks for workspaceWrite.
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
        // A null pointer means that the key was left out of the message altogether.
        EXPECT_EQ(params["model"], nullptr);
        EXPECT_EQ(params["developerInstructions"], nullptr);
    }
    RunSpec spec = runSpec("/w", textInput("hi"));
    spec.model = "gpt-5.5";
    spec.appendSystemPrompt = "Be brief.";
    // Comparing the whole object also proves that no further key is sent, which the single-member
    // checks above cannot show.
    EXPECT_EQ(Backend::threadStartParams(spec, {}),
              JSONValue::object({{"cwd", "/w"},
                                 {"approvalPolicy", "on-request"},
                                 {"approvalsReviewer", "user"},
                                 {"sandbox", "workspace-write"},
                                 {"model", "gpt-5.5"},
                                 {"developerInstructions", "Be brief."}}));
    // The spec still has its worktree and model set, so their absence here shows that a resume
    // deliberately leaves them out, along with the sandbox and approval policy. The extra
    // instructions are sent again.
    EXPECT_EQ(
        Backend::threadResumeParams("thr", spec),
        JSONValue::object(
            {{"threadId", "thr"}, {"approvalsReviewer", "user"}, {"developerInstructions", "Be brief."}}));

    // Left is what the user chose, right is what may be sent. "High" is put into lower case and
    // kept, while "ultra" and the empty text are unknown and lead to no member at all instead of
    // being passed on.
    const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> efforts = {
        {"High", "high"},        {"minimal", "minimal"}, {"xhigh", "xhigh"},
        {"ultra", std::nullopt}, {"", std::nullopt},     {std::nullopt, std::nullopt},
    };
    for (const auto& [effort, sent] : efforts) {
        spec.effort = effort;
        const JSONValue params = Backend::turnStartParams("thr", spec);
        const JSONValue* member = params["effort"];
        if (sent) {
            // Asserted, not merely expected, because the next line dereferences the pointer.
            ASSERT_NE(member, nullptr) << *effort;
            EXPECT_EQ(*member->stringValue(), *sent);
        } else {
            EXPECT_EQ(member, nullptr) << effort.value_or("none");
        }
        // `spec.model` is "gpt-5.5" at this point, so this shows that the turn does not repeat the
        // model given when the thread started.
        EXPECT_EQ(params["model"], nullptr);
        EXPECT_EQ(*params["threadId"]->stringValue(), "thr");
    }
}

TEST_F(CodexBackendTest, TheStderrTailKeepsFiftyLinesAndQuotesTheLastTen) {
    AgentStderrTail tail;
    EXPECT_EQ(tail.joined(), "");
    tail.append("only");
    // A single line comes back without a line break at its end.
    EXPECT_EQ(tail.joined(), "only");
    AgentStderrTail full;
    for (int i = 1; i <= 60; ++i)
        full.append("line " + std::to_string(i));
    std::string expected;
    // The separator goes in front of each line but the first, so the expected text neither starts
    // nor ends with a line break.
    for (int i = 51; i <= 60; ++i)
        expected += (i > 51 ? "\n" : "") + std::string("line ") + std::to_string(i);
    EXPECT_EQ(full.joined(), expected);
}

TEST_F(CodexBackendTest, SendIsRefusedAndAnUnknownApprovalIsAProtocolViolation) {
    // No run is started on this backend, so the executable name is never used. Both calls below
    // must fail from the backend's own state.
    auto backend = makeBackend("codex");
    // Fails when nothing is thrown as well as when the case or text differs. An exception of
    // another type leaves the lambda and fails the test through the framework.
    auto expectBackendError = [&](asio::awaitable<void> work, BackendError::Case expected, std::string text) {
        try {
            // An asio::awaitable starts suspended, so the body of send() or respond() runs within
            // this try and not while the argument is being built.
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
    // The path does not exist, so the launch itself fails. The failure must come out of the
    // stream, since start() has already handed that over.
    auto backend = makeBackend((fs::temp_directory_path() / "no-such-codex-here").string());
    const CodexRunResult missing = run(backend->start(runSpec("/tmp", textInput("hi"))));
    EXPECT_TRUE(missing.events.empty());
    // Rethrowing an empty exception_ptr is undefined, so the test has to stop here when there is
    // no error.
    ASSERT_TRUE(missing.error);
    EXPECT_THROW(std::rethrow_exception(missing.error), BackendError);

    // A container is never replaced by the host: nothing is launched.
    RunSpec contained = runSpec("/tmp", textInput("hi"));
    // makeBackend passes no container manager, so the backend has been asked for a container that
    // it has no means to start.
    contained.container = ContainerSpec("chat-1", "image", {}, "/work", {}, 60, "", "", false, 1, 1,
                                        std::nullopt, std::nullopt, "/tmp/control.sock", std::nullopt);
    // /bin/false exists and could be launched, so a silent move to the host would end in something
    // other than the spawnFailed refusal checked below.
    auto hostOnly = makeBackend("/bin/false");
    const CodexRunResult refused = run(hostOnly->start(std::move(contained)));
    EXPECT_TRUE(refused.events.empty());
    ASSERT_TRUE(refused.error);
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
    // Writes a small shell script that takes the place of the `codex` executable. It does not
    // forward its arguments to Node, so tests of the command line look at the recorded argv
    // instead.
    void SetUp() override {
        // mkdtemp replaces the six X's in place, so this has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/morvane-codex-fake-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder = pattern;
        script = folder / "codex";
        // `exec` makes Node take over the shell's process, so a signal to the launched pid reaches
        // the server itself. Streaming a filesystem path puts it in quotes, which also suits the
        // shell when the path has spaces. The temporary stream closes at the end of the statement,
        // so the script is complete before it is run.
        std::ofstream(script) << "#!/bin/sh\nexec node "
                              << (sourceTree() /
                                  "MorvaneCore/tests/Backends/Codex/fixtures/fake-app-server.js")
                              << "\n";
        // A newly written file has no execute permission, and the backend launches it directly.
        fs::permissions(script, fs::perms::owner_all);
    }
    // The error code keeps a failed clean-up from throwing out of TearDown.
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
    // FAKE_MODE selects the server's script and FAKE_LOG names the file for what it receives. The
    // assignment replaces the whole map, so callers add further variables afterwards. The log path
    // is the same for each run of a test.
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
    const CodexRunResult result = run(backend->start(fakeSpec("normal", textInput("Say hi"))));
    ASSERT_FALSE(result.error) << result.errorText();
    // The server also sends a request that the backend does not know during this turn. The exact
    // list shows that refusing it leaves no trace among the events.
    EXPECT_EQ(result.tags(), (std::vector<std::string>{"sessionStarted", "turnCompleted", "runFinished"}));
    ASSERT_NE(result.started(), nullptr);
    EXPECT_EQ(result.started()->backendSessionID, "thr-fake");
    EXPECT_EQ(result.started()->model, "fake-model");
    EXPECT_EQ(result.started()->cwd, folder.string());
    EXPECT_EQ(result.started()->nativeTranscriptPath, "/tmp/fake.jsonl");
    // The session event is built from the answer to thread/start, so it bears that method's name
    // as its native type.
    EXPECT_EQ(result.events.front().nativeType, "thread/start");
    ASSERT_NE(result.finished(), nullptr);
    EXPECT_EQ(result.finished()->outcome, RunFinished::Outcome::completed);
    for (std::size_t i = 0; i < result.events.size(); ++i) {
        // Numbers start at 1 on a new backend and have no gaps: the three events of this run are
        // 1, 2 and 3.
        EXPECT_EQ(result.events[i].seq, i + 1);
        EXPECT_EQ(result.events[i].backend, BackendID::codex);
        EXPECT_EQ(result.events[i].sessionID, SessionID("session-1"));
    }
    // The thread id stays available after the run is over, as a follow-up needs it to resume.
    EXPECT_EQ(runBounded(io, backend->backendSessionID()), "thr-fake");

    const auto messages = received();
    std::vector<std::string> methods;
    for (const auto& message : messages) {
        // The app-server protocol resembles JSON-RPC but leaves out the version member, so no
        // message may carry one.
        EXPECT_EQ(message["jsonrpc"], nullptr);
        const JSONValue* method = message["method"];
        // A message without a method is an answer to something the server asked.
        methods.push_back(method ? *method->stringValue() : "(reply)");
    }
    // The order is part of the contract: the handshake comes first, and turn/start needs the
    // thread id returned by thread/start. The reply is last because the server asks its question
    // during the turn.
    EXPECT_EQ(methods, (std::vector<std::string>{"initialize", "initialized", "thread/start", "turn/start",
                                                 "(reply)"}));
    EXPECT_EQ(
        *messages[0]["params"],
        JSONValue::object(
            {{"clientInfo", JSONValue::object({{"name", "Morvane"}, {"title", nullptr}, {"version", "0.1"}})},
             {"capabilities", nullptr}}));
    EXPECT_EQ(messages[1]["params"], nullptr);
    // With no effort chosen, the turn carries just the thread and the input.
    EXPECT_EQ(
        *messages[3]["params"],
        JSONValue::object(
            {{"threadId", "thr-fake"},
             {"input",
              JSONValue::array({JSONValue::object(
                  {{"type", "text"}, {"text", "Say hi"}, {"text_elements", JSONValue::array({})}})})}}));
    // The id is text here, while the backend's answer to other scripted requests bears a number.
    // It has to be returned just as it came, or the server could not match the reply.
    EXPECT_EQ(*messages[4]["id"], JSONValue("odd-7"));
    // -32601 is JSON-RPC's code for an unknown method. Answering at all matters, since a server
    // left without a reply could wait for the rest of the turn.
    EXPECT_EQ(
        *messages[4]["error"],
        JSONValue::object({{"code", -32601}, {"message", "Unsupported request item/tool/somethingNew"}}));
}

TEST_F(CodexFakeServerTest, AResumeWithoutPromptKeepsTheAskedThreadAndStartsNoTurn) {
    auto backend = makeBackend(script.string());
    // Used only for its session id and worktree, so that the resume matches the other runs. Its
    // variables do not reach the resume.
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
    CodexRunResult result;
    {
        // The environment belongs to the whole test process, so the change is confined to this
        // block and to the run within it.
        gittest::ScopedEnvironment environment;
        environment.set("FAKE_MODE", "normal");
        environment.set("FAKE_LOG", (folder / "received.jsonl").string());
        result = run(backend->resume(resume));
    }
    ASSERT_FALSE(result.error) << result.errorText();
    // There is no turnCompleted because no turn took place, yet the run still ends with its one
    // runFinished.
    EXPECT_EQ(result.tags(), (std::vector<std::string>{"sessionStarted", "runFinished"}));
    EXPECT_EQ(result.started()->backendSessionID, "thr-old");
    // The spec's worktree is the temporary folder, so this value can only have come from the
    // server's answer.
    EXPECT_EQ(result.started()->cwd, "/resumed");
    EXPECT_EQ(result.started()->model, "gpt-5.5");
    EXPECT_EQ(result.finished()->outcome, RunFinished::Outcome::completed);
    const auto messages = received();
    ASSERT_NE(findMessage(messages, "thread/resume"), nullptr);
    // The model in the resume spec is not sent along. Only the thread and the reviewer are, as
    // this spec has no extra instructions either.
    EXPECT_EQ(*(*findMessage(messages, "thread/resume"))["params"],
              JSONValue::object({{"threadId", "thr-old"}, {"approvalsReviewer", "user"}}));
    EXPECT_EQ(findMessage(messages, "turn/start"), nullptr);
    EXPECT_EQ(findMessage(messages, "thread/start"), nullptr);
}

TEST_F(CodexFakeServerTest, AnErrorAnswerFailsTheStreamAndAFailedTurnEndsErrored) {
    auto backend = makeBackend(script.string());
    // The server answers thread/start with an error. No session exists by then, so the stream
    // throws without a single event, not even a runFinished.
    const CodexRunResult refused = run(backend->start(fakeSpec("threadError", textInput("hi"))));
    EXPECT_TRUE(refused.events.empty());
    ASSERT_TRUE(refused.error);
    try {
        std::rethrow_exception(refused.error);
    } catch (const RPCError& error) {
        // The server's code and message must arrive unchanged as an RPCError and not be wrapped in
        // a BackendError.
        EXPECT_EQ(error, RPCError::server(-32000, "no such model"));
    }

    // The same backend is used again, which also shows that a refused run does not block the next
    // one. A turn that fails is an outcome and not an exception, so here the stream ends normally.
    const CodexRunResult failed = run(backend->start(fakeSpec("turnFailed", textInput("hi"))));
    ASSERT_FALSE(failed.error) << failed.errorText();
    ASSERT_NE(failed.finished(), nullptr);
    EXPECT_EQ(failed.finished()->outcome, RunFinished::Outcome::errored);
    EXPECT_EQ(failed.tags().back(), "runFinished");
    // Numbering goes on across runs.
    EXPECT_GT(failed.events.front().seq, 0u);
}

TEST_F(CodexFakeServerTest, AMuteAppServerFailsTheRunOnceTheHandshakeDeadlinePasses) {
    // Time moves only when the test says so, which lets the full request timeout pass without
    // waiting for it.
    auto clock = std::make_shared<ManualClock>(io.get_executor());
    Backend::Configuration configuration;
    configuration.executable = script.string();
    configuration.deadlineClock = clock;
    auto backend = Backend::create(io.get_executor(), configuration, host, approvals, settings);
    // Spawned instead of passed to run(), which would block until the stream ended. The test has
    // to move the clock while the run is still waiting.
    auto future =
        asio::co_spawn(io, drainRun(backend->start(fakeSpec("mute", textInput("hi"))), {}), asio::use_future);
    // A real-time limit shared by both loops below, so that a hang fails the test instead of
    // stopping it for good.
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Launching the script takes real time. The clock may be moved only once the backend is
    // waiting on it, and a sleeper is the sign that the deadline is running.
    while (clock->sleeperCount() == 0 && std::chrono::steady_clock::now() < bound)
        io.run_for(std::chrono::milliseconds(10));
    ASSERT_EQ(clock->sleeperCount(), 1u) << "initialize was never sent";
    // One nanosecond short of the deadline must not fail the run. The single nanosecond added
    // further down then reaches it exactly, so the pair pins the boundary from both sides.
    clock->advance(Backend::requestTimeoutNanos - 1);
    // poll() runs only the handlers that are ready and returns, giving a premature timeout the
    // chance to show itself.
    io.poll();
    EXPECT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    clock->advance(1);
    while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < bound)
        io.run_for(std::chrono::milliseconds(10));
    // get() on an unfinished future would block for good, since nobody would be running the
    // context any more.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    const CodexRunResult result = future.get();
    EXPECT_TRUE(result.events.empty());
    ASSERT_TRUE(result.error);
    try {
        std::rethrow_exception(result.error);
    } catch (const RPCError& error) {
        EXPECT_EQ(error.errorCase(), RPCError::Case::timedOut);
    }
}

// The fake asks `method` with `params` during the turn; `decision` answers any approval card.
struct AskedRun {
    CodexRunResult result;
    std::optional<JSONValue> reply; // the result the backend sent back, or its error
    bool interruptSent = false;
};

// Lets the scripted server put one request to the backend during its turn and collects the answer
// that went back.
class CodexFakeRequestTest : public CodexFakeServerTest {
protected:
    // Each ask has a coordinator of its own unless `keepRules`, so no standing rule carries over.
    AskedRun ask(std::string method, JSONValue params, std::optional<Decision> decision,
                 bool autoApprove = false, bool keepRules = false) {
        // The backend takes its coordinator when it is created, so the swap has to come before
        // makeBackend.
        if (!keepRules) approvals = std::make_shared<ApprovalCoordinator>(io.get_executor());
        std::error_code ignored;
        // Without this a reply logged by an earlier ask in the same test could be taken for the
        // answer to this one.
        fs::remove(folder / "received.jsonl", ignored);
        auto backend = makeBackend(script.string());
        RunSpec spec = fakeSpec("request", textInput("go"));
        spec.autoApprove = autoApprove;
        // The request travels to the server as JSON text in a variable. It is added to the map, so
        // the mode and log set by fakeSpec stay.
        spec.extraEnv["FAKE_REQUEST"] =
            JSONValue::object({{"method", std::move(method)}, {"params", std::move(params)}})
                .canonicalString();
        AskedRun out;
        out.result = run(backend->start(std::move(spec)), [&, backend](const AgentEvent& event) {
            const auto* request = event.kind.payloadIf<kind::ApprovalRequested>();
            // The hook is an ordinary function and cannot await, so the answer is spawned and
            // proceeds while the stream is read further. With no decision given, the card is left
            // unanswered.
            if (request && decision)
                asio::co_spawn(io, backend->respond(request->id, *decision, "test"), asio::detached);
        });
        for (const auto& message : received()) {
            const JSONValue* id = message["id"];
            // The scripted request has id 41. The backend numbers its own requests too, so the
            // missing method is what tells a reply from a request that happens to have the same
            // id.
            if (id && *id == JSONValue(41) && !message["method"]) {
                const JSONValue* result = message["result"];
                // A reply has either a result or an error. Keeping whichever is there lets the
                // caller compare refusals as well.
                out.reply = result ? *result : *message["error"];
            }
            if (findMessage({message}, "turn/interrupt")) out.interruptSent = true;
        }
        return out;
    }
};

TEST_F(CodexFakeRequestTest, ReviewRepliesSpeakTheRequestsVocabularyAndCancelInterruptsTheTurn) {
    struct Case {
        std::string method;
        Decision decision;
        std::string replied;
        RunFinished::Outcome outcome;
    };
    const JSONValue command = JSONValue::object({{"command", "ls -la"}, {"itemId", "item-1"}});
    // Two vocabularies are in use. The item/... methods are answered with words such as "accept"
    // and "cancel", the older ones with "approved", "denied" and "abort". A denial lets the turn
    // go on to completion; only cancelling the run makes the outcome interrupted.
    const std::vector<Case> cases = {
        {"item/commandExecution/requestApproval", Decision::allow(), "accept",
         RunFinished::Outcome::completed},
        {"execCommandApproval", Decision::allow(), "approved", RunFinished::Outcome::completed},
        {"item/commandExecution/requestApproval", Decision::allowAlways(AlwaysScope::session),
         "acceptForSession", RunFinished::Outcome::completed},
        {"execCommandApproval", Decision::deny("no"), "denied", RunFinished::Outcome::completed},
        {"item/commandExecution/requestApproval", Decision::cancelRun(), "cancel",
         RunFinished::Outcome::interrupted},
        {"execCommandApproval", Decision::cancelRun(), "abort", RunFinished::Outcome::interrupted},
        {"applyPatchApproval", Decision::allow(), "approved", RunFinished::Outcome::completed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " -> " + c.replied);
        const AskedRun asked = ask(c.method, command, c.decision);
        ASSERT_FALSE(asked.result.error) << asked.result.errorText();
        EXPECT_EQ(asked.reply, JSONValue::object({{"decision", c.replied}}));
        const auto requested = asked.result.ofKind("approvalRequested");
        // Has to stop the test on a mismatch, because front() on an empty list is undefined.
        ASSERT_EQ(requested.size(), 1u);
        EXPECT_EQ(requested.front()->nativeType, c.method);
        const auto& request = *requested.front()->kind.payloadIf<kind::ApprovalRequested>();
        EXPECT_EQ(request.toolCallID, "item-1");
        EXPECT_EQ(request.sessionID, SessionID("session-1"));
        // The tool name is derived from the method, so a patch request shows as "Edit" even though
        // this one carries a command.
        EXPECT_EQ(request.toolName, c.method == "applyPatchApproval" ? "Edit" : "Bash");
        ASSERT_EQ(asked.result.ofKind("approvalResolved").size(), 1u);
        // The resolution is the engine's own event. No message of the server stands behind it, so
        // it has no native type.
        EXPECT_EQ(asked.result.ofKind("approvalResolved").front()->nativeType, std::nullopt);
        ASSERT_NE(asked.result.finished(), nullptr);
        EXPECT_EQ(asked.result.finished()->outcome, c.outcome);
        // A cancelled run takes two messages: the reply to the request and a separate
        // turn/interrupt. The other decisions must not send the second one.
        EXPECT_EQ(asked.interruptSent, c.decision.is<Decision::CancelRun>());
    }
}

TEST_F(CodexFakeRequestTest, AnAllowAlwaysAnswersTheSameCommandLaterWithoutACard) {
    const JSONValue command = JSONValue::object({{"command", "ls -la"}});
    // Starts with a new coordinator and records the rule in it. The later asks pass `keepRules`
    // and so share that coordinator, although each has a backend of its own.
    const AskedRun first =
        ask("item/commandExecution/requestApproval", command, Decision::allowAlways(AlwaysScope::session));
    EXPECT_EQ(first.result.ofKind("approvalRequested").size(), 1u);
    // The decision handed in is a denial, so "approved" can only come from the rule. The method
    // differs from the first ask as well, which shows that the rule follows the command and not
    // the kind of request.
    const AskedRun again = ask("execCommandApproval", command, Decision::deny(), false, true);
    EXPECT_TRUE(again.result.ofKind("approvalRequested").empty());
    // The rule answers as a plain allow.
    EXPECT_EQ(again.reply, JSONValue::object({{"decision", "approved"}}));
    // A destructive command is never answered by a rule.
    const JSONValue wipe = JSONValue::object({{"command", "rm -rf /"}});
    // The user allows the command for good, but the next ask must still show a card. Its denial
    // then decides the reply.
    ask("item/commandExecution/requestApproval", wipe, Decision::allowAlways(AlwaysScope::session), false,
        true);
    const AskedRun wipeAgain =
        ask("item/commandExecution/requestApproval", wipe, Decision::deny(), false, true);
    EXPECT_EQ(wipeAgain.result.ofKind("approvalRequested").size(), 1u);
    EXPECT_EQ(wipeAgain.reply, JSONValue::object({{"decision", "decline"}}));
}

TEST_F(CodexFakeRequestTest, AnsweredWithoutAskingOnlyByTheGuardOrAutoApproveNeverByAName) {
    struct Case {
        std::string label;
        std::string method;
        JSONValue params;
        bool autoApprove;
        std::optional<std::string> replied; // nothing: a card is shown (and denied here)
    };
    // With auto-approve on, a plain command passes, a shell write is still declined by the guard,
    // and a destructive command still goes to the user. The last two rows name our server or tool
    // in the request itself, which must count for nothing.
    const std::vector<Case> cases = {
        {"guard declines a shell write", "item/commandExecution/requestApproval",
         JSONValue::object({{"command", "/bin/bash -lc 'echo x > notes.txt'"}}), true, "decline"},
        {"guard, legacy words", "execCommandApproval",
         JSONValue::object({{"command", "sed -i s/a/b/ f.txt"}}), false, "denied"},
        {"auto-approve lets a plain command through", "item/commandExecution/requestApproval",
         JSONValue::object({{"command", "ls"}}), true, "accept"},
        {"auto-approve still asks for a destructive one", "item/commandExecution/requestApproval",
         JSONValue::object({{"command", "rm -rf /"}}), true, std::nullopt},
        {"our server's name grants nothing", "item/commandExecution/requestApproval",
         JSONValue::object({{"command", "ls"}, {"server", "morvane"}}), false, std::nullopt},
        {"our tool's name grants nothing", "item/fileChange/requestApproval",
         JSONValue::object({{"tool", "mcp__morvane__edit"}}), false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A card that does appear is denied, so these rows end in a refusal whether the guard or
        // the user decided.
        const AskedRun asked = ask(c.method, c.params, Decision::deny(), c.autoApprove);
        ASSERT_FALSE(asked.result.error) << asked.result.errorText();
        // This count is what tells the two refusals apart. "rm -rf /" expects one card and then
        // "decline", while the guarded echo expects "decline" with no card.
        EXPECT_EQ(asked.result.ofKind("approvalRequested").size(), c.replied ? 0u : 1u);
        const bool legacy = c.method == "execCommandApproval";
        EXPECT_EQ(asked.reply,
                  JSONValue::object({{"decision", c.replied.value_or(legacy ? "denied" : "decline")}}));
    }
}

TEST_F(CodexFakeRequestTest, PermissionGrantsAlwaysAskAndNameTheirScope) {
    const JSONValue wanted = JSONValue::object({{"network", true}});
    struct Case {
        JSONValue params;
        Decision decision;
        JSONValue replied;
    };
    // Only allowing for the session widens the scope to "session"; a plain allow is limited to the
    // turn. A denial is expressed by granting an empty set of permissions, not by a word of
    // refusal.
    const std::vector<Case> cases = {
        {JSONValue::object({}), Decision::allowAlways(AlwaysScope::session),
         JSONValue::object({{"permissions", JSONValue::object({})}, {"scope", "session"}})},
        {JSONValue::object({}), Decision::deny(),
         JSONValue::object({{"permissions", JSONValue::object({})}, {"scope", "turn"}})},
        {JSONValue::object({{"permissions", wanted}, {"server", "morvane"}}), Decision::allow(),
         JSONValue::object({{"permissions", wanted}, {"scope", "turn"}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.replied.canonicalString());
        // Auto-approve is on in each row, and yet a card is required: a grant reaches further than
        // a single command.
        const AskedRun asked = ask("item/permissions/requestApproval", c.params, c.decision, true);
        ASSERT_FALSE(asked.result.error) << asked.result.errorText();
        const auto requested = asked.result.ofKind("approvalRequested");
        ASSERT_EQ(requested.size(), 1u);
        const auto& request = *requested.front()->kind.payloadIf<kind::ApprovalRequested>();
        EXPECT_EQ(request.toolName, "permissions");
        EXPECT_EQ(request.title, "Grant permissions");
        EXPECT_EQ(request.risk, Risk::unknown);
        EXPECT_EQ(asked.reply, c.replied);
    }
}

TEST_F(CodexFakeRequestTest, ShutdownDeniesAPendingApprovalAndEndsTheRunWithoutAnError) {
    auto backend = makeBackend(script.string());
    RunSpec spec = fakeSpec("request", textInput("go"));
    spec.extraEnv["FAKE_REQUEST"] = JSONValue::object({{"method", "item/commandExecution/requestApproval"},
                                                       {"params", JSONValue::object({{"command", "ls"}})}})
                                        .canonicalString();
    const CodexRunResult result = run(backend->start(std::move(spec)), [&](const AgentEvent& event) {
        // Shutdown begins while the approval is still open, and nobody answers the card. The
        // backend has to settle it by itself or the run could not end.
        if (event.kind.tag() == "approvalRequested") asio::co_spawn(io, backend->shutdown(), asio::detached);
    });
    ASSERT_FALSE(result.error) << result.errorText();
    const auto resolved = result.ofKind("approvalResolved");
    ASSERT_EQ(resolved.size(), 1u) << ::testing::PrintToString(result.tags());
    const auto& resolution = *resolved.front()->kind.payloadIf<kind::ApprovalResolved>();
    // "system" marks a decision that no user made, so the record does not blame a person for the
    // denial.
    EXPECT_EQ(resolution.decidedBy, "system");
    ASSERT_TRUE(resolution.decision.is<Decision::Deny>());
    EXPECT_EQ(resolution.decision.payloadIf<Decision::Deny>()->reason, "Session terminated");
    // Ending the process on purpose must not look like a crash. Contrast the CLI killed from
    // outside further down, which yields an error event and an errored outcome.
    EXPECT_TRUE(result.ofKind("error").empty());
    ASSERT_NE(result.finished(), nullptr);
    EXPECT_EQ(result.finished()->outcome, RunFinished::Outcome::completed);
}

// A CLI that keeps its turn going after "turn/interrupt" (`FAKE_INTERRUPT`), asked to stop
// while its command waits for the user; `answerLate` allows the command once Stop returned.
struct StoppedRun {
    AskedRun asked;
    bool stopReturned = false;
};

class CodexStopTest : public CodexFakeServerTest {
protected:
    // Starts a run that asks for approval, calls interrupt() as soon as the card appears and, if
    // asked to, answers the card only after interrupt() has returned.
    StoppedRun stopWhileAsking(std::string interruptMode, std::optional<Decision> answerLate) {
        Backend::Configuration configuration;
        configuration.executable = script.string();
        // Limits of 0.2 and 0.4 seconds in nanoseconds. They run in real time here, as no manual
        // clock is configured, and stay far below the 30 seconds given to the run.
        configuration.turnInterruptAnswerNanos = 200'000'000;
        configuration.turnInterruptKillNanos = 400'000'000;
        auto backend = Backend::create(io.get_executor(), configuration, host, approvals, settings);
        RunSpec spec = fakeSpec("request", textInput("go"));
        spec.extraEnv["FAKE_INTERRUPT"] = std::move(interruptMode);
        spec.extraEnv["FAKE_REQUEST"] =
            JSONValue::object({{"method", "item/commandExecution/requestApproval"},
                               {"params", JSONValue::object({{"command", "ls"}, {"itemId", "item-1"}})}})
                .canonicalString();
        StoppedRun out;
        bool stopDone = false;
        // A coroutine lambda keeps its captures in the lambda object and not in the coroutine
        // frame. It therefore has to be a named local that outlives the spawned work, and this
        // function must not return before that work is done.
        const auto stop = [&](ApprovalID id) -> asio::awaitable<void> {
            // Interrupting and answering in one coroutine fixes their order, so the late answer
            // cannot overtake the stop.
            co_await backend->interrupt();
            out.stopReturned = true;
            // A detached coroutine has nobody to receive its exception, so a failure is reported
            // here. Otherwise it would be lost and `stopDone` would never be set.
            try {
                if (answerLate) co_await backend->respond(id, *answerLate, "test");
            } catch (const std::exception& error) {
                ADD_FAILURE() << "the late answer raised " << error.what();
            }
            stopDone = true;
        };
        out.asked.result =
            runBounded(io,
                       drainRun(backend->start(std::move(spec)),
                                [&](const AgentEvent& event) {
                                    if (const auto* request = event.kind.payloadIf<kind::ApprovalRequested>())
                                        asio::co_spawn(io, stop(request->id), asio::detached);
                                }),
                       std::chrono::seconds(30));
        // The stream may end before the stop coroutine does. That coroutine still writes to `out`
        // and `stopDone` by reference, so returning earlier would leave it with dangling locals.
        EXPECT_TRUE(runBounded(io, eventually([&] { return stopDone; }), std::chrono::seconds(10)));
        for (const auto& message : received()) {
            const JSONValue* id = message["id"];
            if (id && *id == JSONValue(41) && !message["method"]) out.asked.reply = *message["result"];
            if (findMessage({message}, "turn/interrupt")) out.asked.interruptSent = true;
        }
        return out;
    }
};

TEST_F(CodexStopTest, StopReturnsAndTheCLIIsKilledWhetherOrNotItAnswersTheInterrupt) {
    // In the first mode the server does not answer the interrupt; in the second it answers but
    // keeps its turn going. An answer alone must not be taken as proof that the turn has stopped.
    for (const std::string mode : {"ignore", "answerOnly"}) {
        SCOPED_TRACE(mode);
        const StoppedRun stopped = stopWhileAsking(mode, std::nullopt);
        ASSERT_FALSE(stopped.asked.result.error) << stopped.asked.result.errorText();
        EXPECT_TRUE(stopped.stopReturned);
        EXPECT_TRUE(stopped.asked.interruptSent);
        // The run's output ended: the process that would not stop was killed.
        ASSERT_NE(stopped.asked.result.finished(), nullptr)
            << ::testing::PrintToString(stopped.asked.result.tags());
        // The process was killed, but at the user's wish, so the outcome is interrupted and not
        // errored.
        EXPECT_EQ(stopped.asked.result.finished()->outcome, RunFinished::Outcome::interrupted);
    }
}

TEST_F(CodexStopTest, AnAllowGivenAfterStopIsRefusedAndNeverRecordedAsAnAllow) {
    const StoppedRun stopped = stopWhileAsking("answerOnly", Decision::allow());
    ASSERT_FALSE(stopped.asked.result.error) << stopped.asked.result.errorText();
    ASSERT_TRUE(stopped.stopReturned);
    // The server is told "decline" although the user's late answer was an allow.
    EXPECT_EQ(stopped.asked.reply, JSONValue::object({{"decision", "decline"}}));
    const auto resolved = stopped.asked.result.ofKind("approvalResolved");
    // Exactly one resolution: the denial made by the stop stands, and the late allow does not add
    // a second one.
    ASSERT_EQ(resolved.size(), 1u) << ::testing::PrintToString(stopped.asked.result.tags());
    const auto& resolution = *resolved.front()->kind.payloadIf<kind::ApprovalResolved>();
    EXPECT_EQ(resolution.decidedBy, "system");
    ASSERT_TRUE(resolution.decision.is<Decision::Deny>());
    EXPECT_EQ(resolution.decision.payloadIf<Decision::Deny>()->reason, orphanedApprovalReason);
    // The coordinator must hold nothing back either, or a dead card would stay on offer to the
    // user.
    EXPECT_TRUE(runBounded(io, approvals->outstandingRequests()).empty());
}

// ---------------------------------------------------------------------------------------------
// The pinned Codex CLI against the Responses API stand-in.

class CodexCLIBackendTest : public CodexBackendTest {
protected:
    void SetUp() override {
        CodexCLIWorkspace workspace;
        // A fatal assertion only leaves the function it is in. The macro makes a failure in the
        // helper end SetUp as well, before the unfilled workspace is used.
        ASSERT_NO_FATAL_FAILURE(prepareCodexCLIWorkspace("morvane-codex-backend", io, settings, workspace));
        cli = workspace.cli;
        folder = workspace.folder;
        home = workspace.home;
        repo = workspace.repo;
        backend = makeBackend(cli.string());
    }
    void TearDown() override {
        // The CLI works in the folder removed below, so it has to be shut down first. After a
        // SetUp that stopped early there may be no backend and no folder, hence both checks.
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
        // The returned hook outlives this function, so the decision is captured by value.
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
    // Each scripted turn supplies one answer of the model, in the order in which they were queued.
    standIn.script(ResponsesTurn::reasoned("Greeting needed.", answer));
    const CodexRunResult first = run(backend->start(cliSpec("Say hello")));
    ASSERT_FALSE(first.error) << first.errorText();
    ASSERT_NE(first.started(), nullptr);
    const std::string thread = first.started()->backendSessionID;
    EXPECT_FALSE(thread.empty());
    EXPECT_FALSE(first.ofKind("thinking").empty());
    // The answer need not come in the first assistantText event, so one event that holds the whole
    // text is enough.
    bool answered = false;
    for (const auto* event : first.ofKind("assistantText"))
        answered |= event->kind.payloadIf<kind::AssistantText>()->text == answer;
    EXPECT_TRUE(answered) << ::testing::PrintToString(first.tags());
    EXPECT_FALSE(first.ofKind("usage").empty());
    ASSERT_NE(first.finished(), nullptr) << ::testing::PrintToString(first.tags());
    EXPECT_EQ(first.finished()->outcome, RunFinished::Outcome::completed);
    EXPECT_EQ(first.tags().back(), "runFinished");
    // Checks for gaps without fixing the first number.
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
    CodexRunResult second;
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
    // The second run has a new process but the same backend, and the numbering goes on, so events
    // of one session can be ordered across its runs.
    EXPECT_GT(second.events.front().seq, first.events.back().seq);
    // The model saw the first exchange again: the thread went on.
    const auto requests = standIn.responseRequests();
    // One request per turn. The second one can be indexed only if this holds.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[1].body.find("Say hello"), std::string::npos);
    EXPECT_NE(requests[1].body.find(answer), std::string::npos);
}

TEST_F(CodexCLIBackendTest, AnEscalatedCommandAllowedRunsAndWritesItsFile) {
    // The first scripted turn makes the model call the command; the second is its reply once the
    // command's output has been sent back. Escalation is what makes the CLI ask before running it.
    standIn.script(ResponsesTurn::execCommand({.callID = "call_touch",
                                               .command = "touch allowed.txt",
                                               .escalated = true,
                                               .justification = "needs it"}));
    standIn.script(ResponsesTurn::text("Done."));
    const CodexRunResult result = run(backend->start(cliSpec("Make the file")), answering(Decision::allow()));
    ASSERT_FALSE(result.error) << result.errorText();
    const auto requested = result.ofKind("approvalRequested");
    ASSERT_EQ(requested.size(), 1u) << ::testing::PrintToString(result.tags());
    const auto& request = *requested.front()->kind.payloadIf<kind::ApprovalRequested>();
    EXPECT_EQ(request.toolName, "Bash");
    EXPECT_EQ(requested.front()->nativeType, "item/commandExecution/requestApproval");
    EXPECT_EQ(result.ofKind("approvalResolved").size(), 1u);
    ASSERT_NE(result.finished(), nullptr);
    EXPECT_EQ(result.finished()->outcome, RunFinished::Outcome::completed);
    // The file is the proof that the allow reached the CLI and that the command was really carried
    // out.
    EXPECT_TRUE(fs::exists(repo / "allowed.txt"));
}

TEST_F(CodexCLIBackendTest, AnEscalatedShellWriteIsDeclinedWithoutAskingAndWritesNothing) {
    standIn.script(ResponsesTurn::execCommand({.callID = "call_echo",
                                               .command = "echo x > notes.txt",
                                               .escalated = true,
                                               .justification = "notes"}));
    standIn.script(ResponsesTurn::text("Fine."));
    RunSpec spec = cliSpec("Write notes");
    // Auto-approve is on and the hook would allow any card. If nothing is written all the same,
    // the guard must have stepped in before either of them.
    spec.autoApprove = true;
    const CodexRunResult result = run(backend->start(std::move(spec)), answering(Decision::allow()));
    ASSERT_FALSE(result.error) << result.errorText();
    EXPECT_TRUE(result.ofKind("approvalRequested").empty()) << ::testing::PrintToString(result.tags());
    ASSERT_NE(result.finished(), nullptr);
    EXPECT_EQ(result.finished()->outcome, RunFinished::Outcome::completed);
    EXPECT_FALSE(fs::exists(repo / "notes.txt"));
}

TEST_F(CodexCLIBackendTest, APatchDeniedUnderReadOnlyLeavesNoFile) {
    standIn.script(ResponsesTurn::applyPatch(
        {.callID = "call_patch",
         .patch = "*** Begin Patch\n*** Add File: denied.txt\n+no\n*** End Patch\n"}));
    standIn.script(ResponsesTurn::text("Understood."));
    RunSpec spec = cliSpec("Add the file");
    // Under a read-only sandbox the CLI cannot apply the patch by itself and has to ask.
    spec.sandbox = SandboxMode::readOnly;
    const CodexRunResult result = run(backend->start(std::move(spec)), answering(Decision::deny("no")));
    ASSERT_FALSE(result.error) << result.errorText();
    const auto requested = result.ofKind("approvalRequested");
    // The number of cards is left open here; what counts is that there is at least one and that
    // each is denied.
    ASSERT_FALSE(requested.empty()) << ::testing::PrintToString(result.tags());
    EXPECT_EQ(requested.front()->kind.payloadIf<kind::ApprovalRequested>()->toolName, "Edit");
    ASSERT_NE(result.finished(), nullptr);
    EXPECT_FALSE(fs::exists(repo / "denied.txt"));
}

TEST_F(CodexCLIBackendTest, InterruptDuringALongCommandEndsInterruptedWithNothingLeftRunning) {
    // The test's process id makes the marker unique, so a parallel run of this suite cannot be
    // mistaken for this one.
    const std::string marker = "morvane-interrupt-" + std::to_string(::getpid());
    // The marker stands in the shell's command text and not in that of `sleep`, so it finds the
    // shell, which lives on until the sleep is over.
    standIn.script(
        ResponsesTurn::execCommand({.callID = "call_sleep", .command = "sleep 30; echo " + marker}));
    standIn.script(ResponsesTurn::text("unused"));
    bool interrupted = false;
    const CodexRunResult result = run(backend->start(cliSpec("Wait")), [&](const AgentEvent& event) {
        // Waits for the tool call so that the interrupt falls into a running command, and sends it
        // just once even if more calls follow.
        if (!interrupted && event.kind.tag() == "toolCallStarted") {
            interrupted = true;
            asio::co_spawn(io, backend->interrupt(), asio::detached);
        }
    });
    ASSERT_FALSE(result.error) << result.errorText();
    ASSERT_TRUE(interrupted) << ::testing::PrintToString(result.tags());
    ASSERT_NE(result.finished(), nullptr);
    EXPECT_EQ(result.finished()->outcome, RunFinished::Outcome::interrupted);
    // A process that was told to end may take a moment to go, so each one found is given time
    // instead of failing at once.
    for (pid_t pid : processesMentioning(marker))
        EXPECT_TRUE(waitUntilGone(pid)) << "left running: " << pid;
}

TEST_F(CodexCLIBackendTest, TheCLIKilledMidTurnEndsErroredSayingSo) {
    const std::string marker = "morvane-killed-" + std::to_string(::getpid());
    standIn.script(
        ResponsesTurn::execCommand({.callID = "call_sleep", .command = "sleep 30; echo " + marker}));
    bool killed = false;
    const CodexRunResult result = run(backend->start(cliSpec("Wait")), [&](const AgentEvent& event) {
        if (killed || event.kind.tag() != "toolCallStarted") return;
        // The app-server itself: every process in the worktree whose command line says so.
        for (pid_t pid : processesMentioning("app-server")) {
            std::error_code ignored;
            // "app-server" may also occur in unrelated command lines. Only processes whose working
            // directory is this test's repository are killed, and an unreadable link gives an
            // empty path that does not match.
            if (fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd", ignored) == repo) {
                ::kill(pid, SIGKILL);
                killed = true;
            }
        }
    });
    ASSERT_TRUE(killed);
    // The death of the CLI is reported as an event, and the stream still ends normally with a
    // runFinished.
    ASSERT_FALSE(result.error) << result.errorText();
    const auto errors = result.ofKind("error");
    ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(result.tags());
    const auto& error = *errors.front()->kind.payloadIf<kind::Error>();
    EXPECT_FALSE(error.recoverable);
    // rfind with position 0 tests for a prefix. What follows it is left open and shown on failure.
    EXPECT_EQ(error.message.rfind("codex app-server exited mid-turn: ", 0), 0u) << error.message;
    ASSERT_NE(result.finished(), nullptr);
    EXPECT_EQ(result.finished()->outcome, RunFinished::Outcome::errored);
    // SIGKILL gave the app-server no chance to end its own child, so the sleeping shell is removed
    // here instead of outliving the test.
    for (pid_t pid : processesMentioning(marker))
        ::kill(pid, SIGKILL);
}

// ---------------------------------------------------------------------------------------------
// File changes arbitrated against the other chats' locks.

TEST_F(CodexFakeServerTest, AFileChangeOfPathsAnotherChatHoldsIsDeclinedBeforeAnyoneIsAsked) {
    // Coordinator and arbiter serve all the rows. Each row sets the arbiter's outcome and clears
    // its record of calls.
    auto conflicts = std::make_shared<ConflictCoordinator>(io.get_executor());
    auto arbiter = std::make_shared<ScriptedArbiter>();
    runBounded(io, conflicts->setArbiter(arbiter));
    // The approval request itself bears only an item id. The paths come earlier, in this
    // item/started notification, so the backend has to remember them under "fc-1" to have anything
    // to arbitrate.
    const JSONValue announced = JSONValue::array({JSONValue::object(
        {{"method", "item/started"},
         {"params",
          JSONValue::object({{"item", JSONValue::object({{"type", "fileChange"},
                                                         {"id", "fc-1"},
                                                         {"changes", JSONValue::array({JSONValue::object(
                                                                         {{"path", "/w/a.txt"}})})}})}})}})});
    struct Case {
        std::string name;
        std::string method;
        std::string itemID;
        ArbitrationOutcome outcome;
        std::string replied;
        bool arbitrated;
    };
    // A file that is free but has changed is declined as well, since the agent would write over
    // text it has not read. In the last row "fc-9" was never announced: the arbiter would defer,
    // but it is not asked, and auto-approve accepts the change.
    const std::vector<Case> cases = {
        {"held by another chat",
         "item/fileChange/requestApproval",
         "fc-1",
         {ConflictResolution::deferred, {}},
         "decline",
         true},
        {"cancelled", "applyPatchApproval", "fc-1", {ConflictResolution::cancelled, {}}, "denied", true},
        {"free but changed meanwhile",
         "item/fileChange/requestApproval",
         "fc-1",
         {ConflictResolution::proceed, "a.txt changed; read it again"},
         "decline",
         true},
        {"free",
         "item/fileChange/requestApproval",
         "fc-1",
         {ConflictResolution::noConflict, {}},
         "accept",
         true},
        {"paths never announced",
         "item/fileChange/requestApproval",
         "fc-9",
         {ConflictResolution::deferred, {}},
         "accept",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        arbiter->outcome = c.outcome;
        arbiter->calls.clear();
        std::error_code ignored;
        fs::remove(folder / "received.jsonl", ignored);
        Backend::Configuration configuration;
        configuration.executable = script.string();
        // The new coordinator per row starts without standing rules, so the reply rests on
        // arbitration and auto-approve alone.
        auto backend =
            Backend::create(io.get_executor(), configuration, host,
                            std::make_shared<ApprovalCoordinator>(io.get_executor()), settings, conflicts);
        RunSpec spec = fakeSpec("request", textInput("go"));
        // A write is accepted without asking once arbitration lets it through.
        spec.autoApprove = true;
        // Sent by the server ahead of its request, which is the order the backend relies on to
        // know the paths.
        spec.extraEnv["FAKE_BEFORE"] = announced.canonicalString();
        spec.extraEnv["FAKE_REQUEST"] =
            JSONValue::object({{"method", c.method}, {"params", JSONValue::object({{"itemId", c.itemID}})}})
                .canonicalString();
        const CodexRunResult result = run(backend->start(std::move(spec)));
        ASSERT_FALSE(result.error) << result.errorText();
        EXPECT_TRUE(result.ofKind("approvalRequested").empty());
        std::optional<JSONValue> reply;
        for (const auto& message : received())
            if (const JSONValue* id = message["id"]; id && *id == JSONValue(41) && !message["method"])
                reply = *message["result"];
        EXPECT_EQ(reply, JSONValue::object({{"decision", c.replied}}));
        // The recorded text holds the session, the path and the item id. An equal list proves that
        // the arbiter was asked once with these values, or not at all in the last row.
        EXPECT_EQ(arbiter->calls, c.arbitrated ? std::vector<std::string>{"session-1||/w/a.txt,|fc-1"}
                                               : std::vector<std::string>{});
    }
}

// ---------------------------------------------------------------------------------------------
// The container road, through a container manager that runs the "container's" processes on the
// host (containers cannot start where the tests run).

class AppServerHostRunContainers final : public ClaudeCodeBackend::ContainerManager {
public:
    // Keeps a reference to the settings, so they must outlive this manager. The fixture's own
    // settings do.
    AppServerHostRunContainers(asio::any_io_executor executor, const SettingsStore& settings)
        : executor_(std::move(executor)), settings_(settings) {}
    std::vector<std::string> allSharedControlContainerNames() const override { return {}; }
    asio::awaitable<std::string> ensureRunning(ContainerSpec spec) override {
        // Each successful start is balanced by one finishBookkeeping. The test expects zero after
        // the run, so a leaked or doubled release would show.
        ++users;
        co_return spec.name();
    }
    // Runs the command as an ordinary child on the host, with the container's working directory as
    // its own. That directory must therefore exist on the host, and argv must not be empty. The
    // two optional numbers are ignored.
    asio::awaitable<std::shared_ptr<ProcessHandle>>
    exec(std::string name, std::string workdir, std::map<std::string, std::string> env,
         std::vector<std::string> argv, std::optional<std::int64_t>, std::optional<std::int64_t>) override {
        execName = name;
        execArgv = argv;
        // Copied before `env` is moved into the launch below; the other way round the record would
        // be empty.
        execEnv = env;
        co_return ChildProcess::launch({.executable = argv.front(),
                                        .args = std::vector<std::string>(argv.begin() + 1, argv.end()),
                                        .cwd = workdir,
                                        .env = std::move(env),
                                        .stdinMode = StdinMode::pipe},
                                       executor_, settings_);
    }
    std::string physical(const std::string& name) const override { return name; }
    void finishBookkeeping(const std::string&) override { --users; }
    asio::awaitable<ContainerKillDiagnosis> diagnoseKill(std::string) override {
        co_return ContainerKillDiagnosis{};
    }
    asio::awaitable<ControlPlaneProbe> probeControlPlane(std::string) override {
        // The control plane counts as healthy, so the run has no cause to ask for a recovery.
        co_return ControlPlaneResponsive{};
    }
    asio::awaitable<void> requestControlPlaneRecovery(std::string) override { co_return; }

    int users = 0;
    std::string execName;
    std::vector<std::string> execArgv;
    std::map<std::string, std::string> execEnv;

private:
    asio::any_io_executor executor_;
    const SettingsStore& settings_;
};

TEST_F(CodexFakeServerTest, AContainerRunGetsOurServerHooksAndATokenThatEndsWithTheRun) {
    // These are configuration overrides for the CLI, so the text values need quotes of their own
    // inside the argument.
    const std::string url = "mcp_servers.morvane.url=\"http://127.0.0.1:9099/mcp\"";
    // Names the variable that holds the token instead of the token itself, which keeps the secret
    // out of the command line, where other processes could read it.
    const std::string bearer = "mcp_servers.morvane.bearer_token_env_var=\"MORVANE_MCP_TOKEN\"";
    struct Case {
        std::string name;
        bool registry, tracing;
        std::vector<std::string> args;
    };
    // Tracing makes no difference to the arguments, as the first two rows show; it only changes
    // the environment. Without a registry there is no server to offer, so just the clearing
    // override is left.
    const std::vector<Case> cases = {
        {"with a registry, tracing on",
         true,
         true,
         {"-c", "mcp_servers={}", "-c", url, "-c", bearer, "app-server"}},
        {"with a registry, tracing off",
         true,
         false,
         {"-c", "mcp_servers={}", "-c", url, "-c", bearer, "app-server"}},
        {"without a registry", false, true, {"-c", "mcp_servers={}", "app-server"}},
    };
    const std::string socket = (folder / "control.sock").string();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        settings.set(ContainerServiceSettings::commandTracingEnabledKey, SettingsStore::Value(c.tracing));
        std::error_code ignored;
        fs::remove(folder / "received.jsonl", ignored);
        auto containers = std::make_shared<AppServerHostRunContainers>(io.get_executor(), settings);
        auto registry = std::make_shared<ApprovalServerRegistry>(io.get_executor());
        Backend::Configuration configuration;
        configuration.executable = script.string();
        auto backend = Backend::create(io.get_executor(), configuration, host, approvals, settings, nullptr,
                                       containers, c.registry ? registry : nullptr);
        RunSpec spec = fakeSpec("normal", textInput("hi"));
        // The run asks for read-only, but the thread is checked below to start with full access:
        // in a container run the container is the boundary.
        spec.sandbox = SandboxMode::readOnly;
        // The container asks for "mute" and the run for "normal". If the container's value won,
        // the server would not answer and the run could not complete.
        spec.container = ContainerSpec("morvane-session1-canary", "agent:1", {}, folder.string(),
                                       {{"FROM_SPEC", "spec"}, {"FAKE_MODE", "mute"}}, 600, "", "", true, 1,
                                       1, std::nullopt, std::nullopt, socket, std::nullopt);
        // Planted values under names that the backend fills in itself. With a registry they must
        // be replaced; without one they pass through untouched.
        spec.extraEnv["MORVANE_MCP_TOKEN"] = "stale";
        spec.extraEnv["MORVANE_SESSION_ID"] = "someone-else";
        const CodexRunResult result = run(backend->start(std::move(spec)));
        ASSERT_FALSE(result.error) << result.errorText();
        ASSERT_NE(result.finished(), nullptr);
        EXPECT_EQ(result.finished()->outcome, RunFinished::Outcome::completed);

        EXPECT_EQ(containers->execName, "morvane-session1-canary");
        std::vector<std::string> expected = {script.string()};
        expected.insert(expected.end(), c.args.begin(), c.args.end());
        EXPECT_EQ(containers->execArgv, expected);
        const auto& env = containers->execEnv;
        EXPECT_EQ(env.at("FROM_SPEC"), "spec");
        EXPECT_EQ(env.at("FAKE_MODE"), "normal"); // the run's value over the container's
        // Both conditions are needed. In the second row the registry is there but tracing is off,
        // so these two are missing while the hook token below is still set.
        EXPECT_EQ(env.count("BASH_ENV"), c.registry && c.tracing ? 1u : 0u);
        EXPECT_EQ(env.count("MORVANE_CMD_HOOK_URL"), c.registry && c.tracing ? 1u : 0u);
        EXPECT_EQ(env.count("MORVANE_HOOK_TOKEN"), c.registry ? 1u : 0u);
        if (c.registry) {
            const std::string token = env.at("MORVANE_MCP_TOKEN");
            // The planted "stale" has five characters, so the length already shows that a new
            // token took its place.
            EXPECT_EQ(token.size(), 36u);
            EXPECT_EQ(env.at("MORVANE_GIT_HOOK_TOKEN"), token);
            EXPECT_EQ(env.at("MORVANE_SESSION_ID"), "session-1");
            EXPECT_EQ(env.at("MORVANE_SHELL_ENVIRONMENT_LABEL"), "Agent");
            EXPECT_EQ(env.at("MORVANE_GIT_HOOK_URL"), "http://127.0.0.1:9099/git-event");
            // The token is unknown to the container's server once the run is over.
            auto late =
                ChildProcess::launch({.executable = "/usr/bin/curl",
                                      .args = {"-s", "-o", "/dev/null", "-w", "%{http_code}", "--unix-socket",
                                               socket, "-H", "Authorization: Bearer " + token, "-d",
                                               R"({"argv":["git","late"]})", "http://localhost/git-event"},
                                      .cwd = folder.string()},
                                     io.get_executor(), settings);
            // curl discards the body and prints only the status. A 401 shows that the server still
            // runs and turns the token away, whereas a stopped server would give no HTTP status.
            // That is why stopAll() comes after this check.
            EXPECT_EQ(runBounded(io, late->stdoutLines().next()), "401");
            runBounded(io, late->wait());
        } else {
            EXPECT_EQ(env.at("MORVANE_MCP_TOKEN"), "stale");
            EXPECT_EQ(env.at("MORVANE_SESSION_ID"), "someone-else");
        }
        // Kept in a variable because `start` points into it.
        const std::vector<JSONValue> messages = received();
        const JSONValue* start = findMessage(messages, "thread/start");
        ASSERT_NE(start, nullptr);
        EXPECT_EQ(*(*(*start)["params"])["sandbox"]->stringValue(), "danger-full-access");
        EXPECT_EQ(containers->users, 0);
        // The next row uses the same socket path, so the servers have to be gone before it starts.
        runBounded(io, registry->stopAll());
    }
}

// The CLI asks before each call to an MCP server's tool. Ours are behind our own gate, so in a
// container run the question is answered at once; anything else is refused as before.
TEST_F(CodexFakeServerTest, OnlyAContainerRunAnswersTheCLIsQuestionBeforeACallToOurTool) {
    const JSONValue toolCall = JSONValue::object(
        {{"codex_approval_kind", "mcp_tool_call"}, {"tool_name", "morvane_ask_supervisor"}});
    // Builds the server's question about a tool call. Without `meta` the _meta key is left out,
    // and that key is the only thing that marks the question as a tool call and not a form.
    auto elicitation = [&](std::string server, std::optional<JSONValue> meta) {
        JSONObject params;
        params.set("threadId", "thread-1");
        params.set("serverName", std::move(server));
        params.set("mode", "form");
        params.set("message", "Allow the MCP server to run tool?");
        params.set("requestedSchema",
                   JSONValue::object({{"type", "object"}, {"properties", JSONValue(JSONObject{})}}));
        if (meta) params.set("_meta", std::move(*meta));
        return JSONValue(std::move(params));
    };
    struct Case {
        std::string label;
        bool containerised;
        JSONValue params;
        bool accepted;
    };
    // Three things must hold together for an acceptance: our server's name, the tool-call mark and
    // a container run. Each of the other rows takes away one of them.
    const std::vector<Case> cases = {
        {"our tool in a container run", true, elicitation("morvane", toolCall), true},
        {"another server's tool", true, elicitation("elsewhere", toolCall), false},
        {"our server asking a form of its own", true, elicitation("morvane", std::nullopt), false},
        {"our server's name on the host", false, elicitation("morvane", toolCall), false},
    };
    const std::string socket = (folder / "control.sock").string();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::error_code ignored;
        fs::remove(folder / "received.jsonl", ignored);
        auto containers = std::make_shared<AppServerHostRunContainers>(io.get_executor(), settings);
        auto registry = std::make_shared<ApprovalServerRegistry>(io.get_executor());
        Backend::Configuration configuration;
        configuration.executable = script.string();
        // Containers and registry are given to the host row too, so its refusal comes from the run
        // having no container and not from a missing part.
        auto backend = Backend::create(io.get_executor(), configuration, host, approvals, settings, nullptr,
                                       containers, registry);
        RunSpec spec = fakeSpec("request", textInput("go"));
        spec.extraEnv["FAKE_REQUEST"] =
            JSONValue::object({{"method", "mcpServer/elicitation/request"}, {"params", c.params}})
                .canonicalString();
        if (c.containerised)
            spec.container =
                ContainerSpec("morvane-session1-canary", "agent:1", {}, folder.string(), {}, 600, "", "",
                              true, 1, 1, std::nullopt, std::nullopt, socket, std::nullopt);
        const CodexRunResult result = run(backend->start(std::move(spec)));
        ASSERT_FALSE(result.error) << result.errorText();
        EXPECT_TRUE(result.ofKind("approvalRequested").empty());
        std::optional<JSONValue> reply;
        for (const auto& message : received())
            if (const JSONValue* id = message["id"]; id && *id == JSONValue(41) && !message["method"])
                reply = message["result"] ? *message["result"] : *message["error"];
        // Stops the row when no reply was logged, since an empty optional must not be dereferenced
        // below.
        ASSERT_TRUE(reply);
        if (c.accepted) {
            EXPECT_EQ(*reply, JSONValue::object({{"action", "accept"}, {"content", JSONValue(JSONObject{})}}))
                << reply->canonicalString();
        } else {
            ASSERT_NE((*reply)["code"], nullptr) << reply->canonicalString();
            // The same code as for an unknown request. The user is not asked, and the turn still
            // completes, as the last checks show.
            EXPECT_EQ(*(*reply)["code"], JSONValue(-32601));
        }
        ASSERT_NE(result.finished(), nullptr);
        EXPECT_EQ(result.finished()->outcome, RunFinished::Outcome::completed);
        runBounded(io, registry->stopAll());
    }
}

} // namespace
} // namespace morvane
