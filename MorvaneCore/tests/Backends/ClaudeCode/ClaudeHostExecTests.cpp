// Host commands on the host itself: the policy and the user come first, then real zsh children
// whose output is capped, whose time is limited, whose hangs are reported, and which take turns
// through the conflict arbiter with similar commands of other chats.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "../../Git/GitTestSupport.h"
#include "../../Process/ProcessTestSupport.h"
#include "../QuietConflictArbiter.h"
#include "MorvaneCore/Approval/ApprovalCoordinator.h"
#include "MorvaneCore/Backends/ClaudeCode/ClaudeHostExec.h"
#include "MorvaneCore/Backends/ConflictCoordinator.h"
#include "MorvaneCore/Commands/HostExecPolicy.h"
#include "MorvaneCore/Process/ProcessHandle.h"
#include "MorvaneCore/Process/ProcessHost.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"

namespace morvane {
namespace {

using namespace morvane::testing;
namespace asio = boost::asio;
namespace fs = std::filesystem;

using HostReply = MCPToolRecords::HostExecReply;
using HostCall = MCPToolRecords::HostExecCall;

// Long enough to pass the policy's check on the reason, so tests that use it get past that check
// and reach the user's question.
const std::string goodReason = "flashes the board on the host's USB port";

// A file that cannot be opened reads as "", which std::atoi turns into 0, so a pid file that was
// not written fails the test's check that the pid is above 0.
std::string readWritten(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The denial's message, or "" for a command that ran.
std::string deniedText(const HostReply& reply) {
    // A denied reply and a ran reply exclude each other here, so comparing the result with a
    // non-empty denial also proves that the command did not run.
    const auto* denied = reply.as<HostReply::Denied>();
    return denied ? denied->message : "";
}
// The result refers into the reply passed in. With a temporary, as in ran(call("...")).stdout, it
// is valid up to the end of that statement, so tests that need it longer copy it into a value. A
// denial is thrown with its message, which ends the test and shows why the command was refused.
const HostReply::Ran& ran(const HostReply& reply) {
    const auto* out = reply.as<HostReply::Ran>();
    if (!out) throw std::runtime_error("denied: " + deniedText(reply));
    return *out;
}

// A conflict titled "Build" belongs to session "other-Build", which differs from the fixture's
// "chat-1". The reason is fixed, so denials and approval inputs can be compared word for word.
HostCommandConflict conflict(const std::string& title, const std::string& command) {
    return {SessionID("other-" + title), title, command, "both build"};
}

// An arbiter with scripted answers that records what it was told.
class HostExecArbiter final : public QuietConflictArbiter {
public:
    // Taken from the front, one per beginHostCommand. Once empty, each command is cleared, so a
    // test scripts only the conflicts it wants.
    std::deque<HostCommandClearance> beginAnswers;
    std::deque<HostCommandClearance> claimAnswers; // once empty: conflict
    // One entry per call in order of arrival, such as "begin echo hi" and then "end". Comparing
    // the whole list proves both the order and that nothing else was called.
    std::vector<std::string> calls;

    // The "!" in "begin!" marks an override, which is how a test tells the second, forced attempt
    // from the first one.
    asio::awaitable<HostCommandClearance> beginHostCommand(SessionID, std::string command,
                                                           bool override) override {
        calls.push_back(std::string(override ? "begin!" : "begin") + " " + command);
        if (beginAnswers.empty()) co_return HostCommandClearance::clear();
        HostCommandClearance answer = beginAnswers.front();
        beginAnswers.pop_front();
        co_return answer;
    }
    asio::awaitable<void> endHostCommand(SessionID) override {
        calls.push_back("end");
        co_return;
    }
    asio::awaitable<void> enqueueHostCommandWait(SessionID, std::string command) override {
        calls.push_back("enqueue " + command);
        co_return;
    }
    // With no scripted answers a claim keeps meeting a conflict, so a waiting command cannot start
    // by itself. The tests of interrupted and cancelled waits rely on this to keep the command in
    // its wait loop.
    asio::awaitable<HostCommandClearance> claimQueuedHostCommand(SessionID, std::string) override {
        calls.push_back("claim");
        if (claimAnswers.empty()) co_return HostCommandClearance::conflict({conflict("Build", "make")});
        HostCommandClearance answer = claimAnswers.front();
        claimAnswers.pop_front();
        co_return answer;
    }
    asio::awaitable<void> dequeueHostCommandWait(SessionID) override {
        calls.push_back("dequeue");
        co_return;
    }
};

// Runs each command for real in a directory of its own. A test fills the answers and settings
// members, sends a command through call() or callOnStrand(), and then reads what the callbacks of
// context() collected: requests, notes, signals and handles in flight.
class ClaudeHostExecTest : public ::testing::Test {
protected:
    // The random part of the name keeps tests that run at the same time from seeing each other's
    // marker files, such as "ran" or "pid".
    void SetUp() override {
        dir = fs::temp_directory_path() / ("morvane-host-exec-" + makeUUIDString());
        fs::create_directories(dir);
    }
    // The error_code overload reports a failed removal without throwing, so cleanup cannot turn a
    // finished test into a failure.
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    // The coordinator, the credential provider, the time limit and the stall settings are copied
    // when this is called, so a test has to set them before it starts a command. The session and
    // the interrupt flag are read through lambdas, so a change to them also reaches a command that
    // is already running.
    ClaudeHostExecContext context() {
        ClaudeHostExecContext c;
        c.approvals = approvals;
        c.processHost = &host;
        c.settings = &settings;
        c.conflictCoordinator = coordinator;
        c.sessionID = [this] { return sessionID; };
        // Plays the user: each approval request takes the next scripted answer. With no answer
        // left the request stays open, so a question the test did not expect keeps the command
        // from finishing.
        c.emit = [this](AgentEvent::Kind kind, std::optional<std::string> nativeType) {
            if (const auto* request = kind.payloadIf<kind::ApprovalRequested>()) {
                requests.push_back(*request);
                nativeTypes.push_back(nativeType.value_or(""));
                if (!answers.empty()) {
                    Decision answer = answers.front();
                    answers.pop_front();
                    // The callback is a plain function and cannot await the coordinator, so the
                    // answer is resolved in a coroutine of its own on the same loop.
                    asio::co_spawn(io, approvals->resolve(request->id, std::move(answer), "user"),
                                   asio::detached);
                }
            }
            if (const auto* note = kind.payloadIf<kind::Note>()) notes.push_back(*note);
            // The request and note pointers above point into this object, so it may be moved away
            // only after both have been read.
            events.push_back(std::move(kind));
        };
        c.interruptRequested = [this] { return interrupt; };
        c.markInterruptRequested = [this] { interrupt = true; };
        c.signalRunningCLI = [this](std::int32_t signal) { signals.push_back(signal); };
        c.gitHubCredentials = gitHub;
        // Keys start at 1 because seq is raised before use. The key handed back is the one
        // untrackInFlight erases, so an empty map after a command shows that its handle was
        // released.
        c.trackInFlight = [this](std::shared_ptr<ProcessHandle> handle) {
            inFlight[++seq] = std::move(handle);
            return seq;
        };
        c.untrackInFlight = [this](std::uint64_t s) { inFlight.erase(s); };
        c.timeoutNanos = timeoutNanos;
        c.stallConfig = stallConfig;
        return c;
    }

    // Through an optional: a spawned coroutine's result needs a default value, which a reply has not.
    static asio::awaitable<std::optional<HostReply>> body(std::shared_ptr<ClaudeHostCommands> commands,
                                                          ClaudeHostExecContext context, HostCall call,
                                                          std::string dir) {
        // Everything the coroutine needs is passed by value and lives in its frame, since it may
        // start after the caller's own arguments are gone. The shared pointer keeps the commands
        // object alive until the reply is there.
        co_return co_await commands->handleHostExecCall(std::move(context), std::move(call), std::move(dir));
    }
    // This is not a coroutine itself, so context() is evaluated at the call, while the command
    // starts once the result is awaited. The body runs on the same strand that the commands object
    // was built with.
    asio::awaitable<std::optional<HostReply>> callOnStrand(HostCall call) {
        return asio::co_spawn(strand, body(commands, context(), std::move(call), dir.string()),
                              asio::use_awaitable);
    }
    // Blocks the test until the reply is there, so a test can use it for one command at a time.
    // Tests that must act while a command runs spawn callOnStrand() and drive the loop with
    // runUntil().
    HostReply call(std::string command, std::string reason = goodReason,
                   std::optional<std::string> shell = std::nullopt) {
        return *runBounded(io,
                           callOnStrand(HostCall{std::move(command), std::move(reason), std::move(shell)}));
    }
    // Runs the loop until `done` holds, within the bound.
    void runUntil(const std::function<bool()>& done, std::chrono::seconds bound = std::chrono::seconds(30)) {
        // The deadline uses the steady clock, so a change of the system time neither shortens nor
        // stretches the bound.
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (!done()) {
            // A fatal assertion leaves just this helper, not the test that called it. Callers
            // therefore still have to check a value before they dereference it.
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the condition never held";
            // An io_context that ran out of work counts as stopped, and run_for would then return
            // at once. The restart lets each slice of 10 ms pick up new work.
            io.restart();
            io.run_for(std::chrono::milliseconds(10));
        }
    }
    // The match is case-sensitive and from the start of the text: "Host command" counts the hang
    // alerts, but not "The host command started producing output again" or "Killed the hung host
    // command's process tree."
    std::size_t countNotes(std::string_view prefix) const {
        std::size_t n = 0;
        for (const auto& note : notes)
            if (note.text.starts_with(prefix)) ++n;
        return n;
    }

    // Declared first and so destroyed last: the strand, the process host, the approvals and the
    // commands all hold its executor.
    asio::io_context io;
    asio::any_io_executor strand = asio::make_strand(io.get_executor());
    // Has to stay above the process host, whose constructor takes a reference to it.
    InMemorySettingsStore settings;
    ProcessHost host{io.get_executor(), settings};
    std::shared_ptr<ApprovalCoordinator> approvals = std::make_shared<ApprovalCoordinator>(io.get_executor());
    std::shared_ptr<ConflictCoordinator> coordinator; // none: no gate
    std::shared_ptr<ClaudeHostCommands> commands = std::make_shared<ClaudeHostCommands>(strand);
    // When it is reset, commands run without a session: the gate is skipped and requests carry the
    // session "unknown".
    std::optional<SessionID> sessionID = SessionID("chat-1");
    // One answer is used per question, not per command. A command that meets a conflict asks
    // twice, first for the run itself and then about the conflict.
    std::deque<Decision> answers;
    std::vector<ApprovalRequest> requests;
    std::vector<std::string> nativeTypes;
    std::vector<NoteEvent> notes;
    std::vector<AgentEvent::Kind> events;
    bool interrupt = false;
    std::vector<std::int32_t> signals;
    ClaudeHostCredentialProvider gitHub;
    std::map<std::uint64_t, std::shared_ptr<ProcessHandle>> inFlight;
    std::uint64_t seq = 0;
    // 1,800 seconds, which is 30 minutes. Tests that want the limit to strike lower it before they
    // start the command.
    std::uint64_t timeoutNanos = 1'800'000'000'000ULL;
    ProcessStallConfig stallConfig = ProcessStallConfig::defaults();
    fs::path dir;
};

TEST(ClaudeHostExecText, OneLineFormsLabelsNamesAndDenials) {
    // Surrounding blanks go and the line break becomes one space. The limit of 80 characters
    // includes the ellipsis: 100 characters become 79 and an ellipsis, while exactly 80 stay as
    // they are.
    EXPECT_EQ(ClaudeHostCommands::oneLineCommand("  make\nmake install  "), "make make install");
    const std::string longCommand(100, 'x');
    EXPECT_EQ(ClaudeHostCommands::oneLineCommand(longCommand), std::string(79, 'x') + "\u2026");
    EXPECT_EQ(ClaudeHostCommands::oneLineCommand(std::string(80, 'y')), std::string(80, 'y'));

    // Blank lines are skipped and the first line with text is trimmed, so later commands do not
    // show in the label. Here the ellipsis comes on top of the limit: 61 characters become 60 and
    // an ellipsis.
    EXPECT_EQ(ClaudeHostCommands::hostCommandLabel("\n  \n  make all  \nmake test"), "make all");
    EXPECT_EQ(ClaudeHostCommands::hostCommandLabel(std::string(61, 'z')), std::string(60, 'z') + "\u2026");

    // The last stage of the pipe decides. A tail that prints the end of its input stays silent
    // until that input ends, so its silence says nothing about a hang. With -f, -F, --follow or
    // --retry it is not counted as buffering.
    const struct {
        const char* command;
        bool buffers;
    } tails[] = {
        {"make 2>&1 | tail -n 20", true}, {"make | tail -20", true},
        {"make | tail -f log", false},    {"make | tail -F log", false},
        {"tail --follow log", false},     {"tail --retry log", false},
        {"make | grep x", false},         {"", false},
    };
    for (const auto& c : tails)
        EXPECT_EQ(ClaudeHostCommands::terminalStageBuffersOutput(c.command), c.buffers) << c.command;

    // Up to two sessions are named in full. With four, the first two are named and the other two
    // become "2 more".
    const std::vector<HostCommandConflict> four = {conflict("A", "make"), conflict("B", "make"),
                                                   conflict("C", "make"), conflict("D", "make")};
    EXPECT_EQ(ClaudeHostCommands::conflictSessionNames({}), "another session");
    EXPECT_EQ(ClaudeHostCommands::conflictSessionNames({four[0]}), "session 'A'");
    EXPECT_EQ(ClaudeHostCommands::conflictSessionNames({four[0], four[1]}), "sessions 'A' and 'B'");
    EXPECT_EQ(ClaudeHostCommands::conflictSessionNames(four), "sessions 'A', 'B', and 2 more");

    // The other session's command is quoted in its one-line form, so 100 characters again shrink
    // to 79 and an ellipsis.
    const std::string denial = ClaudeHostCommands::hostConflictDenial({conflict("Build", longCommand)});
    EXPECT_TRUE(
        denial.starts_with("Not run: a similar host command is already in progress in session 'Build' "
                           "(Build is running `" +
                           std::string(79, 'x') + "\u2026`). To avoid"))
        << denial;
    // With no known conflict the text falls back to "another session" and goes straight on,
    // without a bracket of running commands.
    EXPECT_NE(ClaudeHostCommands::hostConflictDenial({}).find("in another session. To avoid"),
              std::string::npos);

    EXPECT_TRUE(ClaudeHostCommands::timeoutText(1'800'000'000'000ULL)
                    .starts_with("\u2026 host command exceeded 30m "));
}

TEST(ClaudeHostExecText, HostCommandEventsRecordWhereTheyRan) {
    // The helper varies only the tool name and the input, the two things that decide whether a
    // directory is recorded.
    auto callKind = [](std::string name, JSONValue input) {
        return AgentEvent::Kind(
            kind::ToolCallStarted{ToolCall{"toolu_1", std::move(name), std::move(input)}});
    };
    // Returns a copy of the input, so a pointer obtained by indexing it is valid only within the
    // same statement.
    const auto input = [](const AgentEvent::Kind& k) { return k.payloadIf<kind::ToolCallStarted>()->input; };

    auto without = ClaudeHostCommands::recordingHostExecCwd(
        callKind("mcp__morvane__host_exec", JSONValue::object({{"command", JSONValue("make")}})), "/w");
    // A missing directory is filled in with the one passed, while the next case shows that a
    // directory already in the input wins over it.
    EXPECT_EQ(*input(without)["cwd"]->stringValue(), "/w");
    auto with = ClaudeHostCommands::recordingHostExecCwd(
        callKind("mcp__morvane__host_exec", JSONValue::object({{"cwd", JSONValue("/own")}})), "/w");
    EXPECT_EQ(*input(with)["cwd"]->stringValue(), "/own");
    auto other = ClaudeHostCommands::recordingHostExecCwd(callKind("Bash", JSONValue::object({})), "/w");
    // Other tools keep their input untouched. Indexing a key that is not there gives a null
    // pointer.
    EXPECT_EQ(input(other)["cwd"], nullptr);
    auto notObject =
        ClaudeHostCommands::recordingHostExecCwd(callKind("mcp__morvane__host_exec", JSONValue("x")), "/w");
    // An input that is not an object has no place for a directory, so the string comes back as a
    // string.
    EXPECT_TRUE(input(notObject).stringValue());
}

// Each line that would leave the file "ran" behind proves by its absence that no shell was
// started. The second case breaks two rules at once, a secret file and an empty reason, and pins
// that the secret file is reported first.
TEST_F(ClaudeHostExecTest, RefusalsComeBeforeAnyQuestionAndNothingRuns) {
    const struct {
        std::string command, reason, denial;
    } cases[] = {
        {"cat .env && touch ran", goodReason, std::string(HostExecPolicy::secretFileBlockedDenial)},
        {"cat .env", "", std::string(HostExecPolicy::secretFileBlockedDenial)},
        {"npm test && touch ran", goodReason, HostExecPolicy::containerRunnableDenial("npm")},
        {"NPM test", goodReason, HostExecPolicy::containerRunnableDenial("npm")},
        {"touch ran", "  too vague \n", std::string(HostExecPolicy::missingReasonMessage)},
        {"touch ran", "", std::string(HostExecPolicy::missingReasonMessage)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + " / " + c.reason);
        // "NPM" is refused under the name "npm", so case does not matter. The reason is measured
        // without its outer blanks: "  too vague \n" has 13 characters but 9 that count, one short
        // of the ten that suffice.
        EXPECT_EQ(deniedText(call(c.command, c.reason)), c.denial);
    }
    // Every event the commands emit lands in this list, so an empty list means that no approval
    // was requested and no note was written.
    EXPECT_TRUE(events.empty()) << "nothing is shown to the user";
    EXPECT_FALSE(fs::exists(dir / "ran"));

    // Ten characters are enough to be asked.
    answers.push_back(Decision::deny());
    // The denial now has the user's wording, not the policy's, which shows that this command got
    // as far as the question.
    EXPECT_EQ(deniedText(call("touch ran", "0123456789")), "The user denied host execution.");
    EXPECT_EQ(requests.size(), 1u);
    EXPECT_FALSE(fs::exists(dir / "ran"));
}

// The requests are counted after each group of calls: a number that does not grow means the
// command ran without a question, and one that grows means that the session's grant did not cover
// it.
TEST_F(ClaudeHostExecTest, TheUserDecidesEveryCallAndOnlyAHostOnlyAllowAlwaysGrantsTheSession) {
    // Read-only and unlisted commands are asked every time, whatever the last answer.
    answers = {Decision::allowAlways(AlwaysScope::session), Decision::allowAlways(AlwaysScope::session)};
    EXPECT_EQ(ran(call("echo one")).stdout, "one\n");
    EXPECT_EQ(ran(call("make --version >/dev/null; echo two")).stdout, "two\n");
    answers = {Decision::allow()};
    EXPECT_EQ(ran(call("echo three")).stdout, "three\n");
    ASSERT_EQ(requests.size(), 3u);
    // Two allow-always answers were given by now, but for commands that are not host-only, so
    // neither became a grant.
    EXPECT_FALSE(commands->sessionGranted());

    // Later calls append to the vector and may move its elements, so this reference must not be
    // used after the next command is asked about.
    const ApprovalRequest& first = requests[0];
    EXPECT_EQ(first.toolName, "mcp__morvane__host_exec");
    EXPECT_EQ(first.title, "Run on host: echo one");
    EXPECT_EQ(first.risk, Risk::hostExec);
    EXPECT_EQ(first.sessionID, SessionID("chat-1"));
    // The request comes through the tool server and is tied to no tool call of the transcript.
    EXPECT_FALSE(first.toolCallID);
    EXPECT_EQ(first.input, JSONValue::object({{"command", JSONValue("echo one")},
                                              {"reason", JSONValue(goodReason)},
                                              {"cwd", JSONValue(dir.string())}}));
    EXPECT_EQ(nativeTypes[0], "mcp/tools/call");

    // A host-only command answered allow-always lets later host-only ones through unasked.
    answers = {Decision::allowAlways(AlwaysScope::session)};
    // The output is discarded and the exit code is not checked, so the test also passes on a
    // machine where the program is not installed. What matters is whether the user was asked.
    EXPECT_EQ(ran(call("adb --version >/dev/null 2>&1")).stdout, "");
    EXPECT_TRUE(commands->sessionGranted());
    EXPECT_EQ(ran(call("lsusb >/dev/null 2>&1")).stdout, "");
    // Three questions came before and the adb line asked the fourth. The lsusb line ran on the
    // grant and added none.
    EXPECT_EQ(requests.size(), 4u);
    // ... but nothing else, not even a line that holds a host-only program beside another.
    answers = {Decision::allow(), Decision::allow()};
    EXPECT_EQ(ran(call("echo four")).stdout, "four\n");
    EXPECT_EQ(ran(call("adb --version >/dev/null 2>&1; echo five")).stdout, "five\n");
    // Both lines were asked, 4 + 2 = 6. The second starts with a granted program, but the echo
    // beside it takes the whole line out of the grant.
    EXPECT_EQ(requests.size(), 6u);
}

TEST_F(ClaudeHostExecTest, EachAnswerIsObeyed) {
    // The answers are used from left to right, one per call below, so the order of the calls must
    // match this list.
    answers = {Decision::deny("Not on my machine"), Decision::deny(),
               Decision::allow(JSONValue::object({{"command", JSONValue("touch edited")}})),
               Decision::cancelRun()};
    // A denial with a text hands that text to the agent, and one without falls back to the
    // standard sentence.
    EXPECT_EQ(deniedText(call("touch denied")), "Not on my machine");
    EXPECT_EQ(deniedText(call("touch denied")), "The user denied host execution.");
    EXPECT_FALSE(fs::exists(dir / "denied"));
    // The command runs as the agent wrote it, whatever the edit says.
    EXPECT_EQ(ran(call("touch original")).exitCode, 0);
    EXPECT_TRUE(fs::exists(dir / "original"));
    EXPECT_FALSE(fs::exists(dir / "edited"));
    // Neither a denial nor an allow touches the running CLI. This has to be checked before the
    // cancel below, which adds the first signal.
    EXPECT_TRUE(signals.empty());

    EXPECT_EQ(deniedText(call("touch cancelled")), "The user cancelled the run.");
    // Cancelling does more than refuse this command: it marks the run as interrupted and also
    // signals the CLI.
    EXPECT_TRUE(interrupt);
    EXPECT_EQ(signals, std::vector<std::int32_t>{2});
    EXPECT_FALSE(fs::exists(dir / "cancelled"));
    EXPECT_EQ(requests.size(), 4u);
}

TEST_F(ClaudeHostExecTest, OutputIsCappedPerStreamRepairedAndEveryLineEnds) {
    answers.assign(4, Decision::allow());
    // Each line has 100 digits and a newline, 101 bytes, so each stream gets 101,000 bytes, well
    // over what is kept. Writing to both in turn shows that each stream has a cap of its own and
    // that neither blocks the other.
    const HostReply::Ran big =
        ran(call("for i in {1..1000}; do printf '%0100d\\n' $i; printf '%0100d\\n' $i >&2; done"));
    const std::string suffix = "\n\u2026(output truncated)";
    for (const std::string* text : {&big.stdout, &big.stderr}) {
        ASSERT_TRUE(text->ends_with(suffix));
        const std::string kept = text->substr(0, text->size() - suffix.size());
        // 649 lines of 101 bytes make 65,549 bytes. A whole multiple of 101 shows that the cut
        // falls at the end of a line and not inside one.
        EXPECT_EQ(kept.size(), 649u * 101u);
        EXPECT_TRUE(kept.ends_with(std::string(97, '0') + "649\n"));
    }

    const HostReply::Ran odd = ran(call("printf 'a\\xffb'; exit 3"));
    EXPECT_EQ(odd.exitCode, 3) << "a failing command is a ran reply with its code";
    // The byte ff is not valid UTF-8 and becomes the replacement character EF BF BD, and the
    // missing final newline is added. The literal is split in two because "b" is a hex digit and
    // would otherwise be read as part of the escape before it.
    EXPECT_EQ(odd.stdout, "a\xEF\xBF\xBD"
                          "b\n");

    // zsh sets ZSH_NAME itself, so a different shell would print an empty line here.
    const HostReply::Ran zshForced = ran(call("echo $ZSH_NAME", goodReason, "zsh"));
    EXPECT_EQ(zshForced.stdout, "zsh\n");
    const HostReply::Ran bash = ran(call("echo $ZSH_NAME", goodReason, "bash"));
    EXPECT_EQ(bash.stdout, "zsh\n") << "the default host shell is the user's zsh";
    EXPECT_TRUE(inFlight.empty());
}

TEST_F(ClaudeHostExecTest, TheCommandSeesNoWithheldVariableAndGitHubOnlyWhenProvisioned) {
    // All five variables get the same value, so a single search of the child's environment covers
    // them all.
    gittest::ScopedEnvironment environment;
    for (const char* name :
         {"ANTHROPIC_API_KEY", "OPENAI_API_KEY", "CODEX_API_KEY", "GH_TOKEN", "XAI_API_KEY"})
        environment.set(name, "secret-of-the-engine");
    answers.assign(2, Decision::allow());

    const std::string plain = ran(call("env")).stdout;
    EXPECT_EQ(plain.find("secret-of-the-engine"), std::string::npos) << plain;
    EXPECT_EQ(plain.find("GIT_CONFIG_GLOBAL="), std::string::npos);

    // Token mode: the provisioned files' variables, never the user's own gh folder.
    fs::path folder;
    // The provider writes its folder into a local of the test, so the test can learn the path
    // after the run. The cleanup function holds its own copy of the path and does not depend on
    // that local.
    gitHub = [&] {
        folder = fs::temp_directory_path() / ("morvane-githost-" + makeUUIDString());
        fs::create_directory(folder);
        fs::permissions(folder, fs::perms::owner_all);
        std::ofstream(folder / "gitconfig") << "[credential]\n";
        return ClaudeHostCredentials{{{"GIT_CONFIG_GLOBAL", (folder / "gitconfig").string()},
                                      {"GH_TOKEN", "ghp_provisioned"},
                                      {"GH_CONFIG_DIR", "/root/.config/gh"}},
                                     [f = folder] { fs::remove_all(f); }};
    };
    const std::string token = ran(call("env; cat \"$GIT_CONFIG_GLOBAL\"")).stdout;
    // Printing the environment and the file in one command checks that the variable arrives and
    // that the file it names can be read at that moment.
    EXPECT_NE(token.find("GIT_CONFIG_GLOBAL=" + (folder / "gitconfig").string()), std::string::npos) << token;
    // GH_TOKEN also exists in the parent's environment with another value, so this shows that the
    // provisioned one replaces it.
    EXPECT_NE(token.find("GH_TOKEN=ghp_provisioned"), std::string::npos);
    EXPECT_NE(token.find("[credential]"), std::string::npos) << "the files existed while it ran";
    // The provider did return this variable, so its absence shows that it was filtered out on the
    // way to the child.
    EXPECT_EQ(token.find("GH_CONFIG_DIR="), std::string::npos);
    EXPECT_EQ(token.find("secret-of-the-engine"), std::string::npos);
    EXPECT_FALSE(fs::exists(folder)) << "the credentials outlived the command";
}

TEST_F(ClaudeHostExecTest, TheTimeLimitAndTheEndOfTheCommandTakeItsWholeTree) {
    answers.assign(2, Decision::allow());
    timeoutNanos = 1'000'000'000ULL;
    // The limit is one second. The shell prints the pid of its background sleep and then waits for
    // it, so the limit strikes while both are alive and the test knows which process to look for.
    const HostReply::Ran late = ran(call("echo started >&2; sleep 600 & echo $!; wait"));
    EXPECT_EQ(late.exitCode, -1);
    // What was written before the limit is kept, and the notice is appended after it.
    EXPECT_EQ(late.stderr, "started\n\n" + ClaudeHostCommands::timeoutText(timeoutNanos));
    const pid_t sleeper = std::atoi(late.stdout.c_str());
    // std::atoi gives 0 for text without a number, and looking for pid 0 would not mean the
    // sleeper.
    ASSERT_GT(sleeper, 0) << late.stdout;
    EXPECT_TRUE(waitUntilGone(sleeper)) << "the background sleep outlived the limit";

    // A leftover that holds the pipes after the shell exited gets a short while, then goes.
    timeoutNanos = 1'800'000'000'000ULL;
    // The sleep inherits the output pipes and keeps them open after the shell is done. Its pid
    // goes to a file so that the output is just "done". The limit is back at 30 minutes, so only
    // the end of the shell can be the reason for its removal.
    const HostReply::Ran done = ran(call("(sleep 600 & echo $! > pid); echo done"));
    EXPECT_EQ(done.exitCode, 0);
    EXPECT_EQ(done.stdout, "done\n");
    const pid_t leftover = std::atoi(readWritten(dir / "pid").c_str());
    ASSERT_GT(leftover, 0);
    EXPECT_TRUE(waitUntilGone(leftover));
    EXPECT_TRUE(inFlight.empty());
}

TEST_F(ClaudeHostExecTest, AHungCommandIsReportedOnceAndEndsOnTheUsersWord) {
    // Samples are taken every 0.1 s, and 0.3 s without output and with low CPU use are enough for
    // an alert. This keeps the test short, and the sleeps below last far longer than that.
    stallConfig = {.sampleIntervalNanos = 100'000'000,
                   .idleThresholdNanos = 300'000'000,
                   .cpuFractionThreshold = 0.02,
                   .ioByteThreshold = 65'536,
                   .lowCPUSustainNanos = 300'000'000};
    answers.assign(3, Decision::allow());
    // Finds the newest alert that has no resolution, searching from the back. The iterator becomes
    // invalid as soon as another note is added, so callers use it at once or copy what it points
    // to.
    auto hang = [&] {
        return std::find_if(notes.rbegin(), notes.rend(),
                            [](const NoteEvent& n) { return n.processStall && !n.processStall->resolution; });
    };

    // Killed.
    std::optional<HostReply> reply;
    // Spawned rather than called, because the test has to answer the alert while the command is
    // still hanging.
    asio::co_spawn(io, callOnStrand(HostCall{"sleep 600", goodReason, std::nullopt}),
                   [&](std::exception_ptr, std::optional<HostReply> r) { reply = std::move(r); });
    runUntil([&] { return countNotes("Host command \u201csleep 600\u201d looks hung") == 1; });
    ASSERT_NE(hang(), notes.rend()) << "the hung command was never reported";
    // A copy, since resolving the stall adds notes and may move the vector's elements.
    const ProcessStallNote stall = *hang()->processStall;
    EXPECT_EQ(stall.label, "sleep 600");
    EXPECT_GE(stall.pidCount, 1);
    EXPECT_EQ(hang()->icon, "exclamationmark.triangle");
    const std::size_t before = notes.size();
    // Sent before the real id to show that the kill flag alone ends nothing: the id has to match a
    // known stall.
    runBounded(io, asio::co_spawn(strand, commands->resolveProcessStall("no-such-stall", true),
                                  asio::use_awaitable));
    EXPECT_EQ(notes.size(), before) << "an unknown stall changes nothing";
    runBounded(io,
               asio::co_spawn(strand, commands->resolveProcessStall(stall.id, true), asio::use_awaitable));
    runUntil([&] { return reply.has_value(); });
    // The kill arrives as an ordinary ran reply with a failing code, not as a denial.
    EXPECT_NE(ran(*reply).exitCode, 0);
    EXPECT_EQ(notes.back().text, "Killed the hung host command's process tree.");
    EXPECT_EQ(notes.back().icon, "xmark.octagon");
    EXPECT_EQ(notes.back().processStall->resolution, "killed");
    // Still one alert in total, although the command went on hanging after it was reported.
    EXPECT_EQ(countNotes("Host command"), 1u);

    // Dismissed, then it speaks again and is no longer hung; the time limit ends it.
    timeoutNanos = 4'000'000'000ULL;
    reply.reset();
    // The limit is now 4 seconds. The first silent second is enough for an alert, the echo ends
    // it, and the long sleep brings on another.
    asio::co_spawn(io, callOnStrand(HostCall{"sleep 1; echo back; sleep 600", goodReason, std::nullopt}),
                   [&](std::exception_ptr, std::optional<HostReply> r) { reply = std::move(r); });
    // The notes of the first command are still in the list, so the second alert overall is the
    // first of this command.
    runUntil([&] { return countNotes("Host command") == 2; });
    runUntil([&] { return countNotes("The host command started producing output again") == 1; });
    EXPECT_EQ(notes.back().processStall->resolution, "resumed");
    // Output closes an alert but does not switch off the watch: the same command can be reported
    // again.
    runUntil([&] { return countNotes("Host command") == 3; });
    runBounded(io, asio::co_spawn(strand, commands->resolveProcessStall(hang()->processStall->id, false),
                                  asio::use_awaitable));
    EXPECT_EQ(notes.back().text, "Dismissed the hang alert \u2014 the host command is still running.");
    EXPECT_EQ(notes.back().icon, "bell.slash");
    // A dismissal leaves the command alone, so the wait here ends when the time limit strikes,
    // which the code -1 confirms.
    runUntil([&] { return reply.has_value(); });
    EXPECT_EQ(ran(*reply).exitCode, -1);
    EXPECT_EQ(ran(*reply).stdout, "back\n");
}

// ---------------------------------------------------------------------------------------------
// The gate.

class ClaudeHostCommandGateTest : public ClaudeHostExecTest {
protected:
    // The base fixture leaves the coordinator empty, which switches the gate off. It is set here
    // before any command starts, because context() copies the pointer. The test keeps the arbiter
    // as well, to script its answers and read its calls.
    void SetUp() override {
        ClaudeHostExecTest::SetUp();
        coordinator = std::make_shared<ConflictCoordinator>(io.get_executor());
        arbiter = std::make_shared<HostExecArbiter>();
        runBounded(io, coordinator->setArbiter(arbiter));
    }
    static HostCommandClearance busy() {
        return HostCommandClearance::conflict({conflict("Build", "make all")});
    }
    // Waiting has no decision of its own: it is an allow whose input carries host_command_wait. A
    // plain allow to the same question means run now.
    static Decision waitAnswer() {
        return Decision::allow(JSONValue::object({{"host_command_wait", JSONValue(true)}}));
    }
    std::shared_ptr<HostExecArbiter> arbiter;
};

TEST_F(ClaudeHostCommandGateTest, AClearCommandRunsAndItsEndIsReported) {
    answers = {Decision::allow()};
    EXPECT_EQ(ran(call("echo hi")).stdout, "hi\n");
    // One begin and one end frame the run. An end that was left out would keep the host marked as
    // busy for other chats.
    EXPECT_EQ(arbiter->calls, (std::vector<std::string>{"begin echo hi", "end"}));
    EXPECT_EQ(requests.size(), 1u);
    EXPECT_TRUE(notes.empty());

    // Without a session the gate is not passed.
    sessionID.reset();
    answers = {Decision::allow()};
    EXPECT_EQ(ran(call("echo bye")).stdout, "bye\n");
    // The two calls are those of the first command, so this one ran without a begin or an end.
    EXPECT_EQ(arbiter->calls.size(), 2u);
    EXPECT_EQ(requests.back().sessionID, SessionID("unknown"));
}

TEST_F(ClaudeHostCommandGateTest, TheUserRunsNowWaitsOrSkips) {
    // Run now: asked again with override.
    arbiter->beginAnswers = {busy()};
    answers = {Decision::allow(), Decision::allow()};
    EXPECT_EQ(ran(call("echo now")).stdout, "now\n");
    // The override is a second begin after the user's answer, and a single end closes the run.
    EXPECT_EQ(arbiter->calls, (std::vector<std::string>{"begin echo now", "begin! echo now", "end"}));
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].title,
              "Possible conflict with session 'Build': a similar host command is already running");
    // The question carries the conflicts as data beside the command: whose session it is, what it
    // runs there and why the two clash.
    EXPECT_EQ(
        requests[1].input,
        JSONValue::object({{"command", JSONValue("echo now")},
                           {"host_command_conflict",
                            JSONValue::object({{"with", JSONValue::array({JSONValue::object(
                                                            {{"session", JSONValue("Build")},
                                                             {"command", JSONValue("make all")},
                                                             {"reason", JSONValue("both build")}})})}})}}));
    EXPECT_EQ(requests[1].risk, Risk::hostExec);

    // Wait: queued, claimed each second until clear.
    arbiter->calls.clear();
    arbiter->beginAnswers = {busy()};
    arbiter->claimAnswers = {busy(), HostCommandClearance::clear()};
    answers = {Decision::allow(), waitAnswer()};
    // The first claim meets the scripted conflict, the second is cleared and the command starts.
    // No further begin follows, so a cleared claim stands for the start, and the end is reported
    // as usual.
    EXPECT_EQ(ran(call("echo later")).stdout, "later\n");
    EXPECT_EQ(arbiter->calls,
              (std::vector<std::string>{"begin echo later", "enqueue echo later", "claim", "claim", "end"}));
    // Running at once wrote no note, so both entries belong to the wait: one when it begins and
    // one when the host is free.
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0].text,
              "Waiting for session 'Build' to finish a similar host command, then running: echo later");
    EXPECT_EQ(notes[0].icon, "hourglass");
    EXPECT_EQ(notes[1].text, "The host is free \u2014 now running: echo later");
    EXPECT_EQ(notes[1].icon, "play.fill");

    // Skip: a deny's reason is not the answer; the conflict's denial is.
    arbiter->calls.clear();
    arbiter->beginAnswers = {busy()};
    answers = {Decision::allow(), Decision::deny("no")};
    // The first answer allowed the command, so it is the question about the conflict that refuses
    // it here.
    EXPECT_EQ(deniedText(call("touch skipped")),
              ClaudeHostCommands::hostConflictDenial({conflict("Build", "make all")}));
    arbiter->beginAnswers = {busy()};
    answers = {Decision::allow(), Decision::cancelRun()};
    EXPECT_EQ(deniedText(call("touch skipped")),
              ClaudeHostCommands::hostConflictDenial({conflict("Build", "make all")}));
    // Cancelling gives the agent the same denial as skipping but also interrupts the run. It comes
    // last because a later wait in this test would see the flag and end.
    EXPECT_TRUE(interrupt);
    EXPECT_EQ(signals, std::vector<std::int32_t>{2});
    EXPECT_FALSE(fs::exists(dir / "skipped"));
    // Neither command was started, so no end is reported for either.
    EXPECT_EQ(arbiter->calls, (std::vector<std::string>{"begin touch skipped", "begin touch skipped"}));
}

TEST_F(ClaudeHostCommandGateTest, AWaitEndsWithoutRunningWhenItsRunIsInterruptedOrItsTaskCancelled) {
    // Interrupted.
    arbiter->beginAnswers = {busy()};
    answers = {Decision::allow(), waitAnswer()};
    std::optional<HostReply> reply;
    asio::co_spawn(io, callOnStrand(HostCall{"touch ran", goodReason, std::nullopt}),
                   [&](std::exception_ptr, std::optional<HostReply> r) { reply = std::move(r); });
    // Seeing a claim proves that the command is inside its wait loop. Interrupting earlier would
    // test a different path.
    runUntil([&] { return std::count(arbiter->calls.begin(), arbiter->calls.end(), "claim") >= 1; });
    interrupt = true;
    runUntil([&] { return reply.has_value(); });
    EXPECT_EQ(deniedText(*reply), "The run was cancelled while waiting for the host to free up.");
    // Leaving the wait must take the command out of the queue, or it would hold a place for a run
    // that will not come.
    EXPECT_EQ(arbiter->calls.back(), "dequeue");

    // Cancelled.
    interrupt = false;
    // The flag is lowered so that only the cancellation can end this wait, and the calls are
    // cleared so that an old claim does not satisfy the check below.
    arbiter->calls.clear();
    arbiter->beginAnswers = {busy()};
    answers = {Decision::allow(), waitAnswer()};
    reply.reset();
    // Has to outlive the spawned call, whose handler is bound to its slot.
    asio::cancellation_signal cancel;
    asio::co_spawn(io, callOnStrand(HostCall{"touch ran", goodReason, std::nullopt}),
                   asio::bind_cancellation_slot(cancel.slot(),
                                                [&](std::exception_ptr error, std::optional<HostReply> r) {
                                                    if (!error) reply = std::move(r);
                                                }));
    runUntil([&] { return std::count(arbiter->calls.begin(), arbiter->calls.end(), "claim") >= 1; });
    // Coroutines started with co_spawn react to terminal cancellation by default, so this type
    // needs no extra setup.
    cancel.emit(asio::cancellation_type::terminal);
    // Waits for the arbiter's call and not for a reply, because a cancelled call may finish with
    // an error and leave the reply empty.
    runUntil([&] { return !arbiter->calls.empty() && arbiter->calls.back() == "dequeue"; });
    EXPECT_FALSE(fs::exists(dir / "ran"));
    // The command waited but did not start, so it has no end to report.
    EXPECT_EQ(std::count(arbiter->calls.begin(), arbiter->calls.end(), "end"), 0);
}

TEST_F(ClaudeHostCommandGateTest, TheArbiterHearsTheEndOnlyWhenTheChatsLastCommandEnds) {
    answers = {Decision::allow(), Decision::allow()};
    std::optional<HostReply> slow, quick;
    // Runs until the file "go" appears, so the test and not the clock decides when it ends. Both
    // commands belong to the same session, "chat-1".
    asio::co_spawn(
        io,
        callOnStrand(HostCall{"while [ ! -e go ]; do sleep 0.05; done; echo slow", goodReason, std::nullopt}),
        [&](std::exception_ptr, std::optional<HostReply> r) { slow = std::move(r); });
    // A tracked handle means that the slow command's process exists, so the quick one is sure to
    // overlap it.
    runUntil([&] { return inFlight.size() == 1; });
    asio::co_spawn(io, callOnStrand(HostCall{"echo quick", goodReason, std::nullopt}),
                   [&](std::exception_ptr, std::optional<HostReply> r) { quick = std::move(r); });
    runUntil([&] { return quick.has_value(); });
    // The quick command is finished, but the session still has one running. An end reported now
    // would tell other chats that the host is free too early.
    EXPECT_EQ(std::count(arbiter->calls.begin(), arbiter->calls.end(), "end"), 0);
    // The command polls a relative path, which works because it runs in this same directory.
    std::ofstream(dir / "go") << "";
    runUntil([&] { return slow.has_value(); });
    EXPECT_EQ(ran(*slow).stdout, "slow\n");
    // Two commands started but one end was sent, after the slower one.
    EXPECT_EQ(std::count(arbiter->calls.begin(), arbiter->calls.end(), "end"), 1);
}

} // namespace
} // namespace morvane
