#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "MorvaneCore/Approval/ApprovalCoordinator.h"
#include "MorvaneCore/Backends/ClaudeCode/ClaudePermissionPrompt.h"
#include "MorvaneCore/Commands/RiskClassifier.h"

namespace morvane {
namespace {

namespace asio = boost::asio;
using PromptReply = MCPToolRecords::Reply;
using ApprovalCall = MCPToolRecords::ApprovalCall;
using EditArbitration = ClaudePermissionPromptContext::EditArbitration;

constexpr auto promptBound = std::chrono::seconds(30);

template <class T> T promptReady(std::future<T>& future) {
    if (future.wait_for(promptBound) != std::future_status::ready)
        throw std::runtime_error("bounded wait exceeded");
    return future.get();
}

JSONValue parsedInput(std::string_view text) {
    return JSONValue::parse(text);
}

ApprovalCall callOf(std::string toolName, std::string_view input,
                    std::optional<std::string> toolUseID = "toolu_1") {
    return ApprovalCall{std::move(toolName), parsedInput(input), std::move(toolUseID)};
}

// The texts the agent reads, as the system words them.
// Without the monitor tool the agent is not sent to it.
const std::string backgroundWithoutMonitorText =
    "This provider-native background callback is disabled in Morvane because its late completion message can "
    "re-invoke the model after it has already answered, making the session appear to restart itself. Keep "
    "the "
    "work in the foreground if this turn must wait for it.";
const std::string backgroundText =
    backgroundWithoutMonitorText +
    " If the work should outlive this turn, use "
    "`morvane_monitor`; it is Morvane's lifecycle-aware cross-turn wake mechanism.";
const std::string monitorWithSinkText =
    "The native Monitor tool doesn't work here: this environment runs each turn as a single foreground "
    "process, "
    "so nothing re-invokes you when a monitor fires (and a persistent one would hang the turn). Use "
    "Morvane's "
    "`morvane_monitor` tool instead — pass the same `command` plus a short `description`; it runs the watch "
    "outside your turn and delivers each batch of output to you as a new turn in this chat, waking you "
    "exactly "
    "as you expect. Arm it and end your turn; you don't need to wait.";
const std::string monitorWithoutSinkText =
    "The native Monitor tool doesn't work here: this environment runs each turn as a single foreground "
    "process, "
    "so nothing re-invokes you when a monitor fires. If you need to wait for an external event, wait for it "
    "*within this turn* — e.g. a foreground shell loop that sleeps and re-checks. Don't use background Bash "
    "or "
    "end your turn expecting to be resumed automatically.";
const std::string subagentText =
    "Subagent spawning must go through Morvane's `morvane_subagent` tool so Morvane can run the worker as an "
    "observed session (shown in the Subagents panel) and enforce the configured worker model. Call "
    "`morvane_subagent` with a short task label and a complete, self-contained worker prompt — it works just "
    "like the Task tool.";
const std::string deferredText = "This edit conflicts with another active Morvane agent and was added to the "
                                 "to-do list. Stop now and do not "
                                 "edit — tell the user it was deferred.";
const std::string cancelledText = "This edit conflicts with another active Morvane agent and the user "
                                  "cancelled it. Stop now and do not edit.";
const std::string guardText = "Blocked: `echo x > a.txt` mutates a file in the workspace with raw shell.";

// ---------------------------------------------------------------------------------------------

TEST(ClaudePermissionPromptMappingTests, EachDecisionBecomesItsReply) {
    const JSONValue original = parsedInput(R"({"file_path":"a.txt"})");
    const JSONValue edited = parsedInput(R"({"answers":{"Color?":"Red"}})");
    struct Row {
        const char* name;
        Decision decision;
        PromptReply expected;
    };
    const std::vector<Row> rows = {
        {"allow as received", Decision::allow(), PromptReply::allow(original)},
        {"allow edited", Decision::allow(edited), PromptReply::allow(edited)},
        {"always session", Decision::allowAlways(AlwaysScope::session), PromptReply::allow(original)},
        {"always tool", Decision::allowAlways(AlwaysScope::toolName), PromptReply::allow(original)},
        {"always pattern", Decision::allowAlways(AlwaysScope::toolNameWithPattern),
         PromptReply::allow(original)},
        {"deny with reason", Decision::deny("not that file"), PromptReply::deny("not that file")},
        {"deny with empty reason", Decision::deny(""), PromptReply::deny("")},
        {"deny without reason", Decision::deny(), PromptReply::deny("Denied by user")},
        {"cancel run", Decision::cancelRun(), PromptReply::deny("Run canceled by user")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(ClaudeDecisionMapping::reply(row.decision, original).wireJSON(), row.expected.wireJSON());
    }
}

TEST(ClaudePermissionPromptMappingTests, NativeBackgroundDenialOnlyForBackgroundCallbacks) {
    struct Row {
        const char* tool;
        const char* input;
        bool denied;
    };
    const std::vector<Row> rows = {
        {"Bash", R"({"command":"sleep 60","run_in_background":true})", true},
        {"Bash", R"({"command":"sleep 60","run_in_background":false})", false},
        {"Bash", R"({"command":"sleep 60"})", false},
        {"Bash", R"({"command":"sleep 60","run_in_background":"true"})", false},
        {"Bash", R"(["run_in_background",true])", false},
        {"ScheduleWakeup", "{}", true},
        {"CronCreate", "null", true},
        {"Read", R"({"run_in_background":true})", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.tool) + " " + row.input);
        const auto denial = nativeBackgroundToolDenial(row.tool, parsedInput(row.input), true);
        EXPECT_EQ(denial.has_value(), row.denied);
        if (denial) {
            EXPECT_EQ(*denial, backgroundText);
        }
        const auto withoutMonitor = nativeBackgroundToolDenial(row.tool, parsedInput(row.input), false);
        EXPECT_EQ(withoutMonitor, row.denied ? std::optional(backgroundWithoutMonitorText) : std::nullopt);
    }
}

// ---------------------------------------------------------------------------------------------

// A backend's side of the prompt: flags the test sets, the events it would publish, the
// interrupt it would perform, and the arbitration it would ask for.
class ClaudePermissionPromptTest : public ::testing::Test {
protected:
    ~ClaudePermissionPromptTest() override {
        // Whatever a failed test left waiting must not keep the pool alive.
        cancel("test over");
        pool.join();
    }

    asio::thread_pool pool{2};
    asio::strand<asio::thread_pool::executor_type> actor = asio::make_strand(pool);
    ApprovalCoordinator approvals{pool.get_executor(), [] { return Date::fromReferenceSeconds(500); }};

    std::atomic<bool> autoApprove{false};
    std::atomic<bool> blockSubagents{false};
    std::atomic<bool> monitorSink{false};
    std::optional<SessionID> session = SessionID("S-1");
    std::optional<std::string> guardDenial;
    std::optional<EditArbitration> arbitration; // nothing: no conflict coordinator

    struct Emitted {
        AgentEvent::Kind kind;
        std::optional<std::string> nativeType;
    };
    struct ArbitrationArgs {
        std::string sessionID;
        std::string task;
        std::vector<std::string> files;
        std::optional<std::string> toolUseID;
    };

    std::mutex mutex;
    std::vector<Emitted> events;
    std::vector<std::string> guardedCommands;
    std::vector<ArbitrationArgs> arbitrations;
    std::vector<std::int32_t> signals;
    int interruptMarks = 0;

    static asio::awaitable<EditArbitration> arbitrateWith(EditArbitration outcome) { co_return outcome; }

    ClaudePermissionPromptContext context() {
        ClaudePermissionPromptContext c{approvals};
        c.sessionID = [this] { return session; };
        c.autoApprove = [this] { return autoApprove.load(); };
        c.blockNativeSubagentSpawns = [this] { return blockSubagents.load(); };
        c.hasMonitorEventSink = [this] { return monitorSink.load(); };
        if (arbitration) {
            c.arbitrateEdit = [this](SessionID id, std::string task, std::vector<std::string> files,
                                     std::optional<std::string> toolUseID) {
                std::lock_guard lock(mutex);
                arbitrations.push_back(
                    {id.rawValue(), std::move(task), std::move(files), std::move(toolUseID)});
                return arbitrateWith(*arbitration);
            };
        }
        c.worktreeMutationDenial = [this](const std::string& command) {
            std::lock_guard lock(mutex);
            guardedCommands.push_back(command);
            return guardDenial;
        };
        c.emit = [this](AgentEvent::Kind kind, std::optional<std::string> nativeType) {
            std::lock_guard lock(mutex);
            events.push_back({std::move(kind), std::move(nativeType)});
        };
        c.markInterruptRequested = [this] {
            std::lock_guard lock(mutex);
            ++interruptMarks;
        };
        c.signalRunningCLI = [this](std::int32_t signal) {
            std::lock_guard lock(mutex);
            signals.push_back(signal);
        };
        c.now = [] { return Date::fromReferenceSeconds(1234.5); };
        return c;
    }

    // The reply as the agent reads it.
    static asio::awaitable<std::string> wireReply(ClaudePermissionPromptContext context, ApprovalCall call) {
        PromptReply reply = co_await handlePermissionPrompt(std::move(context), std::move(call));
        co_return reply.wireJSON();
    }

    // Runs the prompt on the actor's strand, as the backend does.
    std::future<std::string> start(ApprovalCall call) {
        return asio::co_spawn(actor, wireReply(context(), std::move(call)), asio::use_future);
    }
    std::string answer(ApprovalCall call) {
        auto future = start(std::move(call));
        return promptReady(future);
    }

    std::vector<Emitted> emitted() {
        std::lock_guard lock(mutex);
        return events;
    }

    // The request of the `index`-th approvalRequested event, once it has been published.
    ApprovalRequest requested(std::size_t index = 0) {
        const auto deadline = std::chrono::steady_clock::now() + promptBound;
        for (;;) {
            {
                std::lock_guard lock(mutex);
                std::size_t seen = 0;
                for (const auto& e : events)
                    if (const auto* r = e.kind.payloadIf<kind::ApprovalRequested>())
                        if (seen++ == index) return parkedRequest(*r, deadline);
            }
            if (std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error("no approval requested");
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    // The event goes out just before the prompt parks the request with the coordinator; a user
    // is never that quick, a test is: wait until the coordinator holds it.
    ApprovalRequest parkedRequest(ApprovalRequest request, std::chrono::steady_clock::time_point deadline) {
        for (;;) {
            auto future = asio::co_spawn(pool, approvals.outstandingRequests(), asio::use_future);
            for (const auto& r : promptReady(future))
                if (r.id == request.id) return request;
            if (std::chrono::steady_clock::now() > deadline) return request;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    ApprovalCoordinator::ResolveOutcome resolve(const ApprovalID& id, Decision decision,
                                                std::string by = "Ann") {
        auto future =
            asio::co_spawn(pool, approvals.resolve(id, std::move(decision), std::move(by)), asio::use_future);
        return promptReady(future);
    }
    void cancel(std::string reason) {
        auto future = asio::co_spawn(pool, approvals.cancelOutstanding(std::move(reason)), asio::use_future);
        promptReady(future);
    }
    std::size_t outstanding() {
        auto future = asio::co_spawn(pool, approvals.outstandingRequests(), asio::use_future);
        return promptReady(future).size();
    }

    // Asks the user through the prompt and answers with `decision`; the reply the agent gets.
    std::string askAndAnswer(ApprovalCall call, Decision decision) {
        const std::size_t before = requestCount();
        auto future = start(std::move(call));
        const ApprovalRequest request = requested(before);
        EXPECT_EQ(resolve(request.id, std::move(decision)), ApprovalCoordinator::ResolveOutcome::resolved);
        return promptReady(future);
    }
    std::size_t requestCount() {
        std::lock_guard lock(mutex);
        std::size_t n = 0;
        for (const auto& e : events)
            n += e.kind.is<kind::ApprovalRequested>();
        return n;
    }
};

// ---------------------------------------------------------------------------------------------

// The system's own refusals win over auto-approval, standing rules and the user, and publish
// nothing: the user is never asked about a call that cannot run here.
TEST_F(ClaudePermissionPromptTest, SystemRefusalsAnswerBeforeAnythingElse) {
    struct Row {
        const char* name;
        const char* tool;
        const char* input;
        bool sink = false;
        bool block = false;
        std::optional<std::string> guard;
        std::optional<EditArbitration> arbitration;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {"background bash, even if the guard would object",
         "Bash",
         R"({"command":"echo x > a.txt","run_in_background":true})",
         false,
         false,
         guardText,
         {},
         backgroundWithoutMonitorText},
        {"wake-up",
         "ScheduleWakeup",
         R"({"delaySeconds":60})",
         false,
         false,
         {},
         {},
         backgroundWithoutMonitorText},
        {"wake-up with the monitor tool", "ScheduleWakeup", "{}", true, false, {}, {}, backgroundText},
        {"cron", "CronCreate", "{}", false, false, {}, {}, backgroundWithoutMonitorText},
        {"monitor with a sink",
         "Monitor",
         R"({"command":"tail -f log"})",
         true,
         false,
         {},
         {},
         monitorWithSinkText},
        {"monitor without a sink",
         "Monitor",
         R"({"command":"tail -f log"})",
         false,
         false,
         {},
         {},
         monitorWithoutSinkText},
        {"task while blocked", "Task", R"({"prompt":"x"})", false, true, {}, {}, subagentText},
        {"agent while blocked", "Agent", R"({"prompt":"x"})", false, true, {}, {}, subagentText},
        {"raw shell write",
         "Bash",
         R"({"command":"echo x > a.txt"})",
         false,
         false,
         guardText,
         {},
         guardText},
        {"edit deferred",
         "Edit",
         R"({"file_path":"a.txt"})",
         false,
         false,
         {},
         EditArbitration{ConflictResolution::deferred, "ignored notice"},
         deferredText},
        {"edit cancelled",
         "Write",
         R"({"file_path":"a.txt"})",
         false,
         false,
         {},
         EditArbitration{ConflictResolution::cancelled, std::nullopt},
         cancelledText},
        {"edit proceeds with a notice",
         "MultiEdit",
         R"({"file_path":"a.txt"})",
         false,
         false,
         {},
         EditArbitration{ConflictResolution::proceed, "Re-read a.txt first."},
         "Re-read a.txt first."},
        {"no conflict but a notice",
         "NotebookEdit",
         R"({"notebook_path":"n.ipynb"})",
         false,
         false,
         {},
         EditArbitration{ConflictResolution::noConflict, "Re-read n.ipynb first."},
         "Re-read n.ipynb first."},
    };
    autoApprove = true;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        monitorSink = row.sink;
        blockSubagents = row.block;
        guardDenial = row.guard;
        arbitration = row.arbitration;
        EXPECT_EQ(answer(callOf(row.tool, row.input)), PromptReply::deny(row.expected).wireJSON());
    }
    EXPECT_TRUE(emitted().empty());
    EXPECT_EQ(outstanding(), 0u);
}

// Calls the refusals let through go on to the normal steps; here auto-approval allows them.
TEST_F(ClaudePermissionPromptTest, CallsTheRefusalsLetThroughGoOn) {
    struct Row {
        const char* name;
        const char* tool;
        const char* input;
        std::optional<EditArbitration> arbitration;
    };
    const std::vector<Row> rows = {
        {"foreground bash", "Bash", R"({"command":"ls","run_in_background":false})", {}},
        {"bash without the flag", "Bash", R"({"command":"ls"})", {}},
        {"task while spawns are allowed", "Task", R"({"prompt":"x"})", {}},
        {"agent while spawns are allowed", "Agent", R"({"prompt":"x"})", {}},
        {"edit without conflict", "Edit", R"({"file_path":"a.txt"})", EditArbitration{}},
        {"edit allowed to proceed", "Write", R"({"file_path":"a.txt"})",
         EditArbitration{ConflictResolution::proceed, std::nullopt}},
        {"edit with no conflict coordinator", "Edit", R"({"file_path":"a.txt"})", std::nullopt},
    };
    autoApprove = true;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        arbitration = row.arbitration;
        const ApprovalCall call = callOf(row.tool, row.input);
        EXPECT_EQ(answer(call), PromptReply::allow(call.input).wireJSON());
    }
    EXPECT_TRUE(emitted().empty());
}

TEST_F(ClaudePermissionPromptTest, GuardAndArbiterSeeWhatTheCallChanges) {
    arbitration = EditArbitration{};
    autoApprove = true;
    answer(callOf("Bash", R"({"command":"git status"})"));
    answer(callOf("Bash", R"({"command":42})"));
    answer(callOf("Edit", R"({"file_path":"src/a.cpp"})", "toolu_9"));
    answer(callOf("NotebookEdit", R"({"notebook_path":"n.ipynb"})", std::nullopt));
    answer(callOf("Read", R"({"file_path":"src/a.cpp"})"));
    session.reset();
    answer(callOf("Write", R"({"file_path":"b.txt"})"));

    std::lock_guard lock(mutex);
    // A command that is no string is nothing the guard can read.
    EXPECT_EQ(guardedCommands, std::vector<std::string>{"git status"});
    ASSERT_EQ(arbitrations.size(), 3u); // not for the read
    EXPECT_EQ(arbitrations[0].sessionID, "S-1");
    EXPECT_EQ(arbitrations[0].task, "");
    EXPECT_EQ(arbitrations[0].files, std::vector<std::string>{"src/a.cpp"});
    EXPECT_EQ(arbitrations[0].toolUseID, "toolu_9");
    EXPECT_EQ(arbitrations[1].files, std::vector<std::string>{"n.ipynb"});
    EXPECT_EQ(arbitrations[1].toolUseID, std::nullopt);
    EXPECT_EQ(arbitrations[2].sessionID, "unknown");
}

// ---------------------------------------------------------------------------------------------

TEST_F(ClaudePermissionPromptTest, AutoApprovalAllowsOnlyWhatThePolicyLetsThrough) {
    struct Row {
        const char* name;
        bool autoApprove;
        const char* tool;
        const char* input;
        bool asksUser;
    };
    const std::vector<Row> rows = {
        {"read, auto on", true, "Read", R"({"file_path":"a.txt"})", false},
        {"plan exit, auto on", true, "ExitPlanMode", R"({"plan":"do it"})", false},
        {"write, auto on", true, "Write", R"({"file_path":"a.txt","content":"x"})", false},
        {"destructive bash, auto on", true, "Bash", R"({"command":"rm -rf /"})", true},
        {"unknown tool, auto on", true, "Frobnicate", "{}", true},
        {"unnamed tool, auto on", true, "unknown", "{}", true},
        {"question, auto on", true, "AskUserQuestion", R"({"questions":[{"question":"Color?"}]})", true},
        {"read, auto off", false, "Read", R"({"file_path":"a.txt"})", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        autoApprove = row.autoApprove;
        const std::size_t before = requestCount();
        auto future = start(callOf(row.tool, row.input));
        if (row.asksUser) {
            const ApprovalRequest request = requested(before);
            EXPECT_EQ(request.toolName, row.tool);
            resolve(request.id, Decision::deny("no"));
            EXPECT_EQ(promptReady(future), PromptReply::deny("no").wireJSON());
        } else {
            EXPECT_EQ(promptReady(future), PromptReply::allow(parsedInput(row.input)).wireJSON());
            EXPECT_EQ(requestCount(), before);
        }
    }
}

TEST_F(ClaudePermissionPromptTest, ThePlanCardAsksWhetherToCode) {
    auto future = start(callOf("ExitPlanMode", R"({"plan":"do it"})"));
    const ApprovalRequest request = requested();
    EXPECT_EQ(request.title, "Ready to code?");
    EXPECT_EQ(request.risk, Risk::readOnly);
    resolve(request.id, Decision::allow());
    promptReady(future);
}

// ---------------------------------------------------------------------------------------------

TEST_F(ClaudePermissionPromptTest, RememberedRuleAllowsLaterCallsSilently) {
    const std::string first = askAndAnswer(callOf("Write", R"({"file_path":"a.txt"})"),
                                           Decision::allowAlways(AlwaysScope::toolName));
    EXPECT_EQ(first, PromptReply::allow(parsedInput(R"({"file_path":"a.txt"})")).wireJSON());
    const std::size_t eventsBefore = emitted().size();

    const ApprovalCall later = callOf("Write", R"({"file_path":"b.txt","content":"y"})");
    EXPECT_EQ(answer(later), PromptReply::allow(later.input).wireJSON());
    EXPECT_EQ(emitted().size(), eventsBefore);
    EXPECT_EQ(outstanding(), 0u);
}

// A question is always the user's to answer, standing rule or not.
TEST_F(ClaudePermissionPromptTest, QuestionsReachTheUserDespiteARememberedRule) {
    const ApprovalCall question = callOf("AskUserQuestion", R"({"questions":[{"question":"Color?"}]})");
    askAndAnswer(question, Decision::allowAlways(AlwaysScope::toolName));
    autoApprove = true;

    const JSONValue answered =
        parsedInput(R"({"answers":{"Color?":"Red"},"questions":[{"question":"Color?"}]})");
    EXPECT_EQ(askAndAnswer(question, Decision::allow(answered)), PromptReply::allow(answered).wireJSON());
    EXPECT_EQ(requestCount(), 2u);
}

// ---------------------------------------------------------------------------------------------

TEST_F(ClaudePermissionPromptTest, TheRequestDescribesTheCallAndTheResolutionFollowsIt) {
    const ApprovalCall call = callOf("Bash", R"({"command":"rm -rf build"})", "toolu_42");
    auto future = start(call);
    const ApprovalRequest request = requested();

    EXPECT_EQ(request.id.rawValue().size(), 36u);
    EXPECT_TRUE(std::none_of(request.id.rawValue().begin(), request.id.rawValue().end(),
                             [](unsigned char c) { return std::islower(c); }));
    EXPECT_EQ(request.sessionID, SessionID("S-1"));
    EXPECT_EQ(request.toolCallID, "toolu_42");
    EXPECT_EQ(request.toolName, "Bash");
    EXPECT_EQ(request.input, call.input);
    EXPECT_EQ(request.title, RiskClassifier::title("Bash", call.input));
    EXPECT_EQ(request.risk, RiskClassifier::classify("Bash", call.input));
    EXPECT_FALSE(request.suggested.has_value());
    EXPECT_EQ(request.createdAt, Date::fromReferenceSeconds(1234.5));

    resolve(request.id, Decision::allow(), "Ann");
    EXPECT_EQ(promptReady(future), PromptReply::allow(call.input).wireJSON());

    const auto all = emitted();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].nativeType, "mcp/tools/call");
    const auto* resolved = all[1].kind.payloadIf<kind::ApprovalResolved>();
    ASSERT_NE(resolved, nullptr);
    EXPECT_EQ(all[1].nativeType, std::nullopt);
    EXPECT_EQ(resolved->id, request.id);
    EXPECT_EQ(resolved->decidedBy, "Ann");
    EXPECT_TRUE(resolved->decision.is<Decision::Allow>());
}

TEST_F(ClaudePermissionPromptTest, WithoutASessionTheRequestSaysUnknown) {
    session.reset();
    auto future = start(callOf("Read", "{}"));
    EXPECT_EQ(requested().sessionID, SessionID("unknown"));
    cancel("Run ended");
    promptReady(future);
}

TEST_F(ClaudePermissionPromptTest, TheUsersDecisionIsObeyedAndOnlyCancelRunInterrupts) {
    const ApprovalCall call = callOf("Write", R"({"file_path":"a.txt","content":"x"})");
    const JSONValue edited = parsedInput(R"({"file_path":"a.txt","content":"safer"})");
    struct Row {
        const char* name;
        Decision decision;
        PromptReply expected;
        bool interrupts;
    };
    const std::vector<Row> rows = {
        {"allow", Decision::allow(), PromptReply::allow(call.input), false},
        {"allow edited", Decision::allow(edited), PromptReply::allow(edited), false},
        {"deny", Decision::deny(), PromptReply::deny("Denied by user"), false},
        {"deny with reason", Decision::deny("use b.txt"), PromptReply::deny("use b.txt"), false},
        {"cancel run", Decision::cancelRun(), PromptReply::deny("Run canceled by user"), true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        {
            std::lock_guard lock(mutex);
            interruptMarks = 0;
            signals.clear();
        }
        EXPECT_EQ(askAndAnswer(call, row.decision), row.expected.wireJSON());
        std::lock_guard lock(mutex);
        EXPECT_EQ(interruptMarks, row.interrupts ? 1 : 0);
        EXPECT_EQ(signals, row.interrupts ? std::vector<std::int32_t>{2} : std::vector<std::int32_t>{});
    }
}

TEST_F(ClaudePermissionPromptTest, TheRunsEndAnswersAWaitingCallWithItsReason) {
    auto future = start(callOf("Write", R"({"file_path":"a.txt"})"));
    const ApprovalRequest request = requested();
    cancel("Run interrupted");

    EXPECT_EQ(promptReady(future), PromptReply::deny("Run interrupted").wireJSON());
    const auto all = emitted();
    ASSERT_EQ(all.size(), 2u);
    const auto* resolved = all[1].kind.payloadIf<kind::ApprovalResolved>();
    ASSERT_NE(resolved, nullptr);
    EXPECT_EQ(resolved->id, request.id);
    EXPECT_EQ(resolved->decidedBy, "system");
    const auto* deny = resolved->decision.payloadIf<Decision::Deny>();
    ASSERT_NE(deny, nullptr);
    EXPECT_EQ(deny->reason, "Run interrupted");
    std::lock_guard lock(mutex);
    EXPECT_TRUE(signals.empty());
}

// Waiting calls do not hold the actor: a second call is asked while the first waits, and each
// is answered by its own decision.
TEST_F(ClaudePermissionPromptTest, SeveralCallsWaitAtOnceUnderTheirOwnIDs) {
    auto first = start(callOf("Write", R"({"file_path":"a.txt"})"));
    const ApprovalRequest a = requested(0);
    auto second = start(callOf("Write", R"({"file_path":"b.txt"})"));
    const ApprovalRequest b = requested(1);
    EXPECT_NE(a.id, b.id);
    EXPECT_EQ(outstanding(), 2u);

    resolve(b.id, Decision::deny("not b"));
    EXPECT_EQ(promptReady(second), PromptReply::deny("not b").wireJSON());
    EXPECT_EQ(first.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);

    EXPECT_EQ(resolve(b.id, Decision::allow()), ApprovalCoordinator::ResolveOutcome::alreadyResolved);
    resolve(a.id, Decision::allow());
    EXPECT_EQ(promptReady(first), PromptReply::allow(parsedInput(R"({"file_path":"a.txt"})")).wireJSON());
}

} // namespace
} // namespace morvane
