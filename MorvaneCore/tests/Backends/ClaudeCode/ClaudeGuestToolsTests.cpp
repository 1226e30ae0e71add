/*
 * Calls the guest VM tools the way an agent does, as JSON-RPC over a loopback connection, while a
 * scripted guest runtime stands in for real VMs. A test calls registerTools, and then text, reply
 * or content carries one call through rpc to the server, whose tool handler works through the
 * callbacks set in SetUp. Those callbacks put events and approval questions into logs guarded by
 * one mutex, and the scripted decision answers a question from the pool. The runtime keeps its own
 * log of guest operations, which tests drain with takeLog to check which steps ran and in what
 * order. The host object is shared with the registered tools, so a test can change the session,
 * runtime or grants between calls. The last two tests need no server: they check error texts and
 * the defaults of a bare VM manager.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fstream>

#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "../../Approval/ApprovalTestSupport.h"
#include "../../Approval/NodeTools.h"
#include "../QuietConflictArbiter.h"
#include "MorvaneCore/Approval/ApprovalCoordinator.h"
#include "MorvaneCore/Approval/MCPApprovalServer.h"
#include "MorvaneCore/Backends/ClaudeCode/ClaudeGuestTools.h"
#include "MorvaneCore/Backends/ConflictCoordinator.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "ScriptedGuestRuntime.h"

namespace morvane::testing {
namespace {

using Names = std::vector<std::string>;

// The bearer token that registerTools installs the tools under and rpc sends by default. The two
// must agree, since a call with a token that has no tools is answered with 401.
constexpr const char* guestToken = "guest-token";
constexpr const char* worktree = "/work/tree";
// The part abcdef12 is the first eight characters of the fixture's session ID in lower case:
// ABCDEF12-3456-... gives abcdef12. Changing that session ID without these two names breaks each
// comparison of a guest log or spec.
constexpr const char* macName = "morvane-mac-abcdef12-canary";
constexpr const char* linName = "morvane-lin-abcdef12-canary";
// 1,800 seconds, or 30 minutes, in nanoseconds. SetUp gives it to the host as the bound for host
// commands, and the command tests expect the same number after "timeout" in the guest log.
constexpr std::uint64_t commandLimit = 1'800'000'000'000ULL;

// The four flags are positional: macOS commands, macOS screen, Linux commands, Linux screen. The
// struct is value-initialized first, so a field not named here keeps its default and does not hold
// an indeterminate value.
RunToolAccess grants(bool macExec, bool macComputer, bool linuxExec, bool linuxComputer) {
    RunToolAccess tools{};
    tools.allowMacVMExec = macExec;
    tools.allowMacVMComputer = macComputer;
    tools.allowLinuxVMExec = linuxExec;
    tools.allowLinuxVMComputer = linuxComputer;
    return tools;
}

// Keeps the shell events that reach the arbiter, with the session they were reported for, and
// inherits the rest of its behaviour. Tests read `seen` under the same mutex, because events
// arrive on pool threads.
class ShellEvents final : public QuietConflictArbiter {
public:
    asio::awaitable<void> observeShellEvent(SessionID session,
                                            MCPReportRecords::ShellReportCall call) override {
        // The lock is held to the end of the coroutine, which is fine because there is no co_await
        // below it. Adding one would hold a std::mutex across a suspension and might unlock it on
        // another thread.
        std::lock_guard lock(mutex);
        seen.emplace_back(session, std::move(call));
        co_return;
    }
    std::mutex mutex;
    std::vector<std::pair<SessionID, MCPReportRecords::ShellReportCall>> seen;
};

// Has no work of its own: settle queues it on the host's strand and waits for it, so its
// completion shows that work queued there earlier has had its turn.
asio::awaitable<int> nothing() {
    co_return 0;
}

class ClaudeGuestToolsTest : public ::testing::Test {
protected:
    // Builds the server, then fills the host with the callbacks and services the tools use. The
    // server must have started before rpc can be used, since start is what yields the port.
    // Registration is left to the test, so that it can change the worktree or the host first.
    void SetUp() override {
        server = MCPApprovalServer::create(pool.get_executor(), std::chrono::seconds(20));
        port = await(pool, server->start("127.0.0.1"));
        await(pool, conflicts->setArbiter(arbiter));
        host->manager = guests;
        host->approvals = approvals;
        host->conflictCoordinator = conflicts;
        host->state = std::make_shared<ClaudeGuestToolState>();
        // Guest tool state is worked on through this strand, and settle waits on the very same
        // one. Giving the host another strand later would make settle wait for nothing useful.
        host->strand = asio::make_strand(pool.get_executor());
        // Read afresh at each call rather than captured as a value, so a test can reset `session`
        // after registration and see the tools answer for a run without one.
        host->sessionID = [this] {
            std::lock_guard lock(mutex);
            return session;
        };
        host->emit = [this](AgentEvent::Kind event, std::optional<std::string> nativeType) {
            record(std::move(event), std::move(nativeType));
        };
        host->markInterruptRequested = [this] { interrupted = true; };
        // The signal is noted, not sent, so a cancelled run can be checked without a CLI process
        // to interrupt.
        host->signalRunningCLI = [this](std::int32_t signal) { signals.push_back(signal); };
        // Settings below the floor are raised to one CPU and one GiB.
        host->resources = [] { return ClaudeGuestResources{0, -3, "agent"}; };
        // A fixed clock lets a test compare the creation time of an approval request exactly.
        host->now = [] { return Date::fromUnixSeconds(1'700'000'000); };
        host->hostCommandTimeoutNanos = commandLimit;
    }
    // The server is stopped while the pool still has threads to run the stop. Joining comes last
    // and waits for outstanding work, so a test that parks a command on `hung` has to open that
    // gate before it ends.
    void TearDown() override {
        await(pool, server->stop());
        server.reset();
        pool.join();
    }

    // Installs one run's tools under a token. Call it again with another token to put a second run
    // on the same server. The worktree path is read here, so a test that wants another one must
    // set worktreePath beforehand.
    void registerTools(RunToolAccess tools = grants(true, true, true, true), bool hasVMManager = true,
                       const std::string& t = guestToken) {
        ClaudeToolHost h;
        // The registered tools do not keep the backend alive: once the fixture resets its pointer,
        // they answer "Session terminated".
        h.backend = backend;
        h.hasVMManager = hasVMManager;
        h.guests = host;
        // This run ID differs on purpose in value from the ID that host->sessionID answers. Guest
        // names and approval requests are expected to carry the latter, so a mix-up of the two
        // shows in the comparisons.
        ClaudeToolRun run{SessionID("session-1"), worktreePath, std::nullopt, std::move(tools)};
        await(pool, registerMorvaneTools(*server, t, std::move(run), std::move(h)));
    }

    // Every event goes to the log; a question is answered at once with the scripted decision.
    void record(AgentEvent::Kind event, std::optional<std::string> nativeType) {
        // Held for the whole callback, including the call to `decide`. The mutex is not recursive,
        // so a scripted decision must not call asked, notes or clearEvents, which take the same
        // lock.
        std::lock_guard lock(mutex);
        if (const auto* asked = event.payloadIf<kind::ApprovalRequested>()) {
            requests.push_back(*asked);
            // The answer is spawned on the pool and not awaited, because this callback is a plain
            // function and the tool call is still waiting for its decision. A `decide` that
            // returns no value leaves the question open.
            if (std::optional<Decision> decision = decide(*asked))
                asio::co_spawn(pool, approvals->resolve(asked->id, *decision, "user"), asio::detached);
        }
        // Moved last, because `asked` points into the event and is still read above.
        events.emplace_back(std::move(event), std::move(nativeType));
    }

    // The notes in order: icon, text and the flags that are set.
    Names notes() {
        std::lock_guard lock(mutex);
        Names out;
        // Events that are not notes are skipped. A note without an icon starts with "-", and set
        // flags follow the text, as in "power Shutting down the macOS VM… [narrates]".
        for (const auto& [event, nativeType] : events)
            if (const NoteEvent* n = event.payloadIf<kind::Note>())
                out.push_back(n->icon.value_or("-") + " " + n->text + (n->vmMonitor ? " [monitor]" : "") +
                              (n->narratesTool ? " [narrates]" : ""));
        return out;
    }
    // Empties the event and request logs but not `interrupted` or `signals`, which gather over the
    // whole test. Tests that run several cases depend on that when they order them.
    void clearEvents() {
        std::lock_guard lock(mutex);
        events.clear();
        requests.clear();
    }
    std::vector<ApprovalRequest> asked() {
        std::lock_guard lock(mutex);
        return requests;
    }

    // Lets whatever the last call left on the strand (a released hold) run first.
    void settle() { await(pool, onStrand(host->strand, &nothing)); }

    // Opens a new connection for each call and returns the raw response, status line included.
    // When no response comes the result is empty, which then fails in the caller's parsing or
    // comparison.
    std::string rpc(const std::string& body, const std::string& t = guestToken) {
        auto client = RawClient::tcp(port);
        client.send(post("/mcp", body, "Authorization: Bearer " + t + "\r\n"));
        return client.readResponse().value_or("");
    }
    // Gives the tool names in the order the server lists them, or no value when the token is
    // refused. A run that was granted no guest tool shows up as that refusal and not as an empty
    // list.
    std::optional<Names> listed(const std::string& t = guestToken) {
        const std::string reply = rpc(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", t);
        if (reply.starts_with("HTTP/1.1 401")) return std::nullopt;
        const JSONValue v = JSONValue::parse(bodyOf(reply));
        Names names;
        for (const JSONValue& tool : *(*v["result"])["tools"]->arrayValue())
            names.push_back(*tool["name"]->stringValue());
        return names;
    }
    // The content items of a tool call's result.
    JSONArray content(const std::string& name, const std::string& arguments = "{}") {
        // Both strings are pasted into the request unescaped. `arguments` must therefore be valid
        // JSON text, but it need not be an object: tests pass null, lists and numbers this way to
        // reach the tools' handling of odd input.
        const std::string reply = rpc(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":")" +
                                      name + R"(","arguments":)" + arguments + "}}");
        // A tool may answer before its guest hold is given back. Waiting here means that a takeLog
        // right after the call already contains lines such as "finished" for that guest.
        settle();
        const JSONValue v = JSONValue::parse(bodyOf(reply));
        const JSONValue* result = v["result"];
        const JSONValue* items = result ? (*result)["content"] : nullptr;
        if (!items || !items->arrayValue()) {
            // Records a failure without ending the test, then returns an empty list. Callers that
            // index into the items must first check the size.
            ADD_FAILURE() << "not a tool result: " << reply;
            return {};
        }
        return *items->arrayValue();
    }
    std::string text(const std::string& name, const std::string& arguments = "{}") {
        const JSONArray items = content(name, arguments);
        // The placeholder keeps an image-only or empty answer from being dereferenced and makes
        // the failed comparison readable.
        if (items.empty() || !items[0]["text"] || !items[0]["text"]->stringValue()) return "no text";
        return *items[0]["text"]->stringValue();
    }
    // For tools that answer with JSON inside the first text item: the outer response is decoded by
    // content, and this decodes the inner string. The batch tool answers plain lines, so its tests
    // read the items directly.
    JSONValue reply(const std::string& name, const std::string& arguments = "{}") {
        return JSONValue::parse(text(name, arguments));
    }
    static std::string str(const JSONValue& v, std::string_view key) {
        const JSONValue* member = v[key];
        return member && member->stringValue() ? *member->stringValue() : "<none>";
    }

    // Declared before the members built from its executor, since members are initialized in
    // declaration order and destroyed in reverse. With four threads, callbacks can run while the
    // test thread is reading, which is why the logs are locked.
    asio::thread_pool pool{4};
    std::shared_ptr<MCPApprovalServer> server;
    std::uint16_t port = 0;
    // Its number is never read. It stands in for the backend purely by its lifetime, which a test
    // ends by resetting the pointer.
    std::shared_ptr<int> backend = std::make_shared<int>(0);
    std::shared_ptr<ScriptedGuestRuntime> guests = std::make_shared<ScriptedGuestRuntime>();
    std::shared_ptr<ApprovalCoordinator> approvals =
        std::make_shared<ApprovalCoordinator>(pool.get_executor());
    std::shared_ptr<ConflictCoordinator> conflicts =
        std::make_shared<ConflictCoordinator>(pool.get_executor());
    std::shared_ptr<ShellEvents> arbiter = std::make_shared<ShellEvents>();
    std::shared_ptr<ClaudeGuestToolHost> host = std::make_shared<ClaudeGuestToolHost>();
    std::string worktreePath = worktree;
    // Where a command hangs; it outlives the test body, since the command goes on after a skip.
    Gate hung{pool};

    // Guards `session`, `events` and `requests` where the callbacks and the log helpers touch
    // them. `interrupted` is atomic instead, because its callback sets it without this lock.
    std::mutex mutex;
    std::optional<SessionID> session = SessionID("ABCDEF12-3456-7890-ABCD-EF1234567890");
    // Answers approval questions, by default with a one-time allow. It runs on whichever thread
    // emits the event, with the fixture's mutex held.
    std::function<std::optional<Decision>(const ApprovalRequest&)> decide = [](const ApprovalRequest&) {
        return Decision::allow();
    };
    std::vector<std::pair<AgentEvent::Kind, std::optional<std::string>>> events;
    std::vector<ApprovalRequest> requests;
    std::atomic<bool> interrupted{false};
    std::vector<std::int32_t> signals;
};

// ---------------------------------------------------------------------------------------------
// Registration

TEST_F(ClaudeGuestToolsTest, OffersTheGuestToolsEachRunAllows) {
    struct Case {
        std::string name;
        RunToolAccess tools;
        bool hasVMManager;
        // No value means that the token must be refused outright, because nothing was installed
        // under it.
        std::optional<Names> expected;
    };
    // Either grant for a guest is enough to bring that guest's control tool. The macOS commands
    // grant alone does not bring the notification or hand-over tools. The names are compared as a
    // sequence, so a changed registration order also fails here.
    const std::vector<Case> cases = {
        {"every grant", grants(true, true, true, true), true,
         Names{"mac_vm_exec", "mac_vm_clear_notifications", "mac_vm_computer", "mac_vm_computer_batch",
               "mac_vm_request_operator", "linux_vm_exec", "linux_vm_computer", "linux_vm_computer_batch",
               "mac_vm_control", "linux_vm_control"}},
        {"macOS commands only", grants(true, false, false, false), true,
         Names{"mac_vm_exec", "mac_vm_control"}},
        {"Linux screen only", grants(false, false, false, true), true,
         Names{"linux_vm_computer", "linux_vm_computer_batch", "linux_vm_control"}},
        {"no grant", grants(false, false, false, false), true, std::nullopt},
        {"grants without a VM manager", grants(true, true, true, true), false, std::nullopt},
    };
    // All cases share one server, so each takes its own token, token-0 to token-4. Otherwise the
    // tools of an earlier case could answer for a later one.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string t = "token-" + std::to_string(n++);
        registerTools(c.tools, c.hasVMManager, t);
        EXPECT_EQ(listed(t), c.expected);
    }
    // The run's computer-use grants are recorded whether or not a tool was installed.
    EXPECT_TRUE(host->state->macVMComputerAllowed);
    EXPECT_TRUE(host->state->linuxVMComputerAllowed);
}

// Resetting the backend after registration mimics a session that ended while its tools were still
// installed. The empty guest log shows that the command, control and screen tools all stop before
// they reach the runtime.
TEST_F(ClaudeGuestToolsTest, AToolWhoseBackendIsGoneAnswersWithoutIt) {
    registerTools();
    backend.reset();
    EXPECT_EQ(text("mac_vm_exec", R"({"command":"ls","reason":"needs the macOS SDK"})"),
              R"({"denied":true,"message":"Session terminated"})");
    EXPECT_EQ(text("linux_vm_control", R"({"op":"status"})"),
              R"({"denied":true,"message":"Session terminated"})");
    EXPECT_EQ(text("mac_vm_computer"), R"({"denied":true,"message":"Session terminated"})");
    EXPECT_TRUE(guests->world.takeLog().empty());
}

// ---------------------------------------------------------------------------------------------
// Guest commands

TEST_F(ClaudeGuestToolsTest, AGuestCommandTellsTheUserWhatBecameOfTheGuest) {
    registerTools();
    struct Case {
        std::string name;
        // Puts the guest in its starting state. It runs after the shared world has been cleared,
        // so a case describes just what differs from an absent guest.
        std::function<void(GuestWorld&)> before;
        Names notes;
    };
    const std::string running = "play.fill Running in the macOS VM: make test";
    const std::string booting = "hourglass Booting the macOS VM (a first boot can take a couple of minutes)…";
    const std::vector<Case> cases = {
        {"absent", [](GuestWorld&) {},
         Names{booting, "display Opened the macOS VM. Open the VM Monitor to watch its screen. [monitor]",
               running}},
        {"running", [](GuestWorld& w) { w.setRunning(macName); }, Names{running}},
        {"paused in memory",
         [](GuestWorld& w) {
             // A guest paused in memory is entered twice, as running and as paused. That sets it
             // apart from one suspended to disk, which is arranged by setSuspendedToDisk in the
             // next case.
             w.setRunning(macName);
             std::lock_guard lock(w.mutex);
             w.paused.insert(macName);
         },
         Names{"display Resumed the macOS VM. Open the VM Monitor to watch its screen. [monitor]", running}},
        {"saved state lost",
         [](GuestWorld& w) {
             w.setSuspendedToDisk(macName);
             // This text is expected word for word at the end of the warning note, after "The
             // macOS VM cold-booted." The guest then counts as rebooted and not as resumed.
             w.nextRestoreFailure = "Its suspended state could not be restored (corrupt).";
         },
         Names{booting,
               "exclamationmark.triangle The macOS VM cold-booted. Its suspended state could not be restored "
               "(corrupt).",
               "display Rebooted the macOS VM. Open the VM Monitor to watch its screen. [monitor]", running}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // The inner block releases the world's mutex before `before` runs, since the paused
            // case takes the same mutex itself. Without the clearing, a guest booted in one case
            // would still be running in the next and its boot notes would be absent.
            std::lock_guard lock(guests->world.mutex);
            guests->world.live.clear();
            guests->world.paused.clear();
            guests->world.disks.clear();
        }
        c.before(guests->world);
        // Draining discards what earlier steps left in the log, so the comparison below sees the
        // lines of this one call.
        guests->world.takeLog();
        clearEvents();
        EXPECT_EQ(text("mac_vm_exec", R"({"command":"make test","reason":"builds with the macOS SDK"})"),
                  R"({"exit_code":0,"stderr":"err","stdout":"out"})");
        EXPECT_EQ(notes(), c.notes);
        // The command runs as given in the worktree, bounded, and its hold is given back.
        EXPECT_EQ(guests->world.takeLog(),
                  (Names{"ensureRunning " + std::string(macName),
                         "run " + std::string(macName) + " | make test | /work/tree | env 0 | timeout " +
                             std::to_string(commandLimit) + " | background yes",
                         "drain " + std::string(macName), "finishBookkeeping " + std::string(macName)}));
    }
    EXPECT_EQ(host->state->activeMacVMName, macName);
    // Taken from the latest boot request. The host offered 0 CPUs and -3 GiB, so the values of 1
    // below come from the lower bound, while the SSH user passes through unchanged.
    const MacVMSpec& spec = guests->world.specs.back();
    EXPECT_EQ(spec.name, macName);
    EXPECT_EQ(spec.os, GuestOS::macOS);
    EXPECT_EQ(spec.cpus, 1);
    EXPECT_EQ(spec.memoryGiB, 1);
    EXPECT_EQ(spec.mounts,
              (std::vector<MacVMSpec::Mount>{{"/work/tree", "workspace", false, true, std::nullopt}}));
    EXPECT_EQ(spec.workdir, "/work/tree");
    EXPECT_EQ(spec.idleTimeout, 900.0);
    EXPECT_EQ(spec.sshUser, "agent");
    EXPECT_TRUE(spec.computerUse);
}

TEST_F(ClaudeGuestToolsTest, TheLinuxCommandEntersTheWorktreesHostPathFirst) {
    // The apostrophe and the space make this path break if it is pasted into a shell line
    // unquoted. It has to be set before registerTools, which copies it into the run.
    worktreePath = "/work/it's here";
    registerTools();
    guests->world.setRunning(linName);
    EXPECT_EQ(text("linux_vm_exec", R"({"command":"pwd","reason":"needs a Linux kernel of its own"})"),
              R"({"exit_code":0,"stderr":"err","stdout":"out"})");
    // The guest mounts nothing itself: its boot put the share at the worktree's host path.
    const std::string prefix = "cd '/work/it'\\''s here' 2>/dev/null || cd '/mnt/morvane/workspace' "
                               "2>/dev/null || cd '/mnt/morvane' 2>/dev/null || true; ";
    // No working directory of its own, but the same bound as a host command.
    EXPECT_EQ(guests->world.takeLog(),
              (Names{"ensureRunning " + std::string(linName),
                     "run " + std::string(linName) + " | " + prefix + "pwd | - | env 0 | timeout " +
                         std::to_string(commandLimit) + " | background yes",
                     "drain " + std::string(linName), "finishBookkeeping " + std::string(linName)}));
    EXPECT_EQ(notes(), Names{"play.fill Running in the Linux VM: pwd"});
    EXPECT_EQ(host->state->activeLinuxVMName, linName);
    EXPECT_EQ(guests->world.specs.back().os, GuestOS::linux);
}

TEST_F(ClaudeGuestToolsTest, TheWorkdirPrefixEntersTheFirstFolderThatExists) {
    // Runs the generated prefix in a real shell, which checks the quoting by its effect and not
    // just by its text.
    TempFolder folder;
    const std::filesystem::path quoted = folder.path / "it's here";
    std::filesystem::create_directory(quoted);
    // The empty entry and the missing folder have to be passed over, which leaves two that exist.
    // The quoted one comes first, so ending up in its parent would mean that the order was not
    // kept or the quoting failed.
    const std::string script = MacVMSpec::workdirPrefix({"", (folder.path / "missing").string(),
                                                         quoted.string(), folder.path.string()}) +
                               "pwd";
    // Writing the script to a file avoids quoting it a second time for the popen command line. The
    // stream is a temporary, so it is flushed and closed at the end of this statement, before the
    // shell opens the file.
    std::ofstream(folder.path / "script.sh") << script << "\n";
    FILE* shell = ::popen(("/bin/sh " + (folder.path / "script.sh").string()).c_str(), "r");
    ASSERT_NE(shell, nullptr);
    char line[4096] = {};
    const bool read = std::fgets(line, sizeof line, shell) != nullptr;
    ::pclose(shell);
    ASSERT_TRUE(read);
    EXPECT_EQ(std::string(line), quoted.string() + "\n");
    // Empty entries are dropped, and with nothing left there is no prefix at all, not even the
    // trailing "|| true".
    EXPECT_EQ(MacVMSpec::workdirPrefix({"", ""}), "");
}

TEST_F(ClaudeGuestToolsTest, GuestCommandsAreAskedUntilTheUserAllowsThemForTheSession) {
    registerTools();
    guests->world.setRunning(macName);
    guests->world.setRunning(linName);
    // At 100 characters this is too long for a title, so the title and the note show 79 of them
    // and an ellipsis. The request's input must still carry all 100, since that is what the user
    // approves.
    const std::string longCommand(100, 'x');
    decide = [](const ApprovalRequest&) { return Decision::allowAlways(AlwaysScope::session); };
    EXPECT_EQ(
        str(reply("mac_vm_exec", R"({"command":")" + longCommand + R"(","reason":"needs the macOS SDK"})"),
            "stdout"),
        "out");
    // A copy, because the log is cleared further down.
    std::vector<ApprovalRequest> first = asked();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].toolName, "mcp__morvane__mac_vm_exec");
    EXPECT_EQ(first[0].title, "Run in macOS VM: " + std::string(79, 'x') + "…");
    EXPECT_EQ(first[0].risk, Risk::hostExec);
    EXPECT_EQ(first[0].sessionID, *session);
    EXPECT_FALSE(first[0].toolCallID);
    EXPECT_EQ(first[0].input.canonicalString(),
              R"({"command":")" + longCommand + R"(","reason":"needs the macOS SDK"})");
    EXPECT_EQ(first[0].createdAt, Date::fromUnixSeconds(1'700'000'000));
    EXPECT_EQ(notes().back(), "play.fill Running in the macOS VM: " + std::string(79, 'x') + "…");

    // The same twin now runs unasked; the other still asks.
    clearEvents();
    // Back to a one-time allow, so the Linux command below is approved without leaving a session
    // grant. The macOS command next must not get as far as this decision: the grant given above
    // already covers it.
    decide = [](const ApprovalRequest&) { return Decision::allow(); };
    reply("mac_vm_exec", R"({"command":"ls","reason":"needs the macOS SDK"})");
    EXPECT_TRUE(asked().empty());
    clearEvents();
    reply("linux_vm_exec", R"({"command":"ls","reason":"needs a Linux kernel"})");
    ASSERT_EQ(asked().size(), 1u);
    EXPECT_EQ(asked()[0].toolName, "mcp__morvane__linux_vm_exec");
    EXPECT_EQ(asked()[0].title, "Run in Linux VM: ls");
    // The question was announced with the tools/call native type, its answer with none.
    std::lock_guard lock(mutex);
    // The request, its resolution and the note that the command is running. The guest was already
    // up, so no boot note is among them. The asked() calls come before the lock because they take
    // the same mutex.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].second, "mcp/tools/call");
    EXPECT_TRUE(events[1].first.is<kind::ApprovalResolved>());
    EXPECT_EQ(events[1].second, std::nullopt);
}

TEST_F(ClaudeGuestToolsTest, AGuestCommandTheUserRefusesDoesNotRun) {
    registerTools();
    struct Case {
        Decision decision;
        std::string message;
        bool interrupts;
    };
    // The cancelling case has to stay last: `interrupted` is never cleared, so a later case that
    // expects no interrupt would fail. A denial with a message passes it on to the agent, and one
    // without gets a default that names the guest.
    const std::vector<Case> cases = {
        {Decision::deny("not now"), "not now", false},
        {Decision::deny(), "The user denied running in the Linux VM.", false},
        {Decision::cancelRun(), "The user cancelled the run.", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        decide = [&](const ApprovalRequest&) { return c.decision; };
        const JSONValue answer =
            reply("linux_vm_exec", R"({"command":"rm -rf /","reason":"cleans the guest"})");
        EXPECT_EQ(answer.canonicalString(),
                  JSONValue::object({{"denied", true}, {"message", c.message}}).canonicalString());
        EXPECT_EQ(bool(interrupted), c.interrupts);
    }
    // One signal over all three cases, so a plain denial interrupts nothing and a cancelled run
    // does so once.
    EXPECT_EQ(signals, std::vector<std::int32_t>{SIGINT});
    EXPECT_TRUE(guests->world.takeLog().empty());
}

TEST_F(ClaudeGuestToolsTest, GuestCommandsRefuseWhatTheyCannotRun) {
    registerTools();
    struct Case {
        std::string name;
        std::string tool;
        std::string arguments;
        std::function<void()> arrange;
        std::string message;
        // Tells at which point the call is turned down. A vague reason or an absent runtime is
        // refused before the user is bothered, whereas a missing session is noticed after the
        // question was answered, so that case expects one request.
        bool asks;
    };
    // The reason is measured after trimming: "  too short  " has 13 characters with its spaces but
    // 9 without them, which is too few. A missing reason gets the same kind of refusal, with an
    // example suited to the Linux guest.
    const std::vector<Case> cases = {
        {"a reason of nine characters", "mac_vm_exec", R"({"command":"ls","reason":"  too short  "})", [] {},
         "mac_vm_exec requires a `reason` argument stating specifically why this command needs the macOS VM "
         "(e.g. "
         "\"builds and signs the macOS app with Xcode, which only runs on macOS\"). The reason given was "
         "empty or "
         "too vague; retry with a specific reason.",
         false},
        {"no reason at all", "linux_vm_exec", R"({"command":"ls"})", [] {},
         "linux_vm_exec requires a `reason` argument stating specifically why this command needs the Linux "
         "VM (e.g. "
         "\"loads a kernel module, which needs a Linux kernel of its own\"). The reason given was empty or "
         "too "
         "vague; retry with a specific reason.",
         false},
        {"no session", "linux_vm_exec", R"({"command":"ls","reason":"needs a Linux kernel"})",
         [this] { session.reset(); }, "No active session for the Linux VM.", true},
        {"no guest runtime", "mac_vm_exec", R"({"command":"ls","reason":"needs the macOS SDK"})",
         [this] { host->manager = nullptr; }, "The macOS VM service is not available.", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        clearEvents();
        EXPECT_EQ(reply(c.tool, c.arguments).canonicalString(),
                  JSONValue::object({{"denied", true}, {"message", c.message}}).canonicalString());
        EXPECT_EQ(asked().size(), c.asks ? 1u : 0u);
        EXPECT_TRUE(notes().empty());
        // Undoes what `arrange` removed, so that one case's missing session or runtime does not
        // decide the next case's answer.
        session = SessionID("ABCDEF12-3456-7890-ABCD-EF1234567890");
        host->manager = guests;
    }
    EXPECT_TRUE(guests->world.takeLog().empty());
}

TEST_F(ClaudeGuestToolsTest, AGuestThatCannotBeBootedOrRunAnswersTheVMError) {
    registerTools();
    // Setting the grants directly skips the approval step, so the answers below depend on the
    // runtime alone.
    host->state->macVMExecSessionGranted = host->state->linuxVMExecSessionGranted = true;
    guests->world.bootFailure = [] { throw MacVMError::concurrencyLimit(2); };
    EXPECT_EQ(
        str(reply("mac_vm_exec", R"({"command":"ls","reason":"needs the macOS SDK"})"), "message"),
        "The maximum number of VMs (2) is already running. Stop one or wait for a running VM to free up "
        "before starting another.");
    guests->world.bootFailure = [] { throw MacVMError(MacVMError::Kind::startFailed, "no disk"); };
    EXPECT_EQ(str(reply("linux_vm_exec", R"({"command":"ls","reason":"needs a Linux kernel"})"), "message"),
              "Linux VM error: Failed to start the VM: no disk");
    // A failed boot takes no hold, so none is given back, and nothing is said to run.
    EXPECT_EQ(guests->world.takeLog(),
              (Names{"ensureRunning " + std::string(macName), "ensureRunning " + std::string(linName)}));
    for (const std::string& n : notes())
        EXPECT_EQ(n.find("Running"), std::string::npos) << n;

    guests->world.bootFailure = nullptr;
    guests->world.runScript = [](const std::string&) -> MacVMRunResult {
        throw MacVMError(MacVMError::Kind::agentUnavailable, "timed out");
    };
    EXPECT_EQ(str(reply("mac_vm_exec", R"({"command":"ls","reason":"needs the macOS SDK"})"), "message"),
              "macOS VM error: The guest agent never became reachable: timed out");
    // Here the boot succeeded and the hold was taken, so it must be given back although the run
    // threw. A hold that leaked would keep the guest counted as in use.
    EXPECT_EQ(guests->world.takeLog().back(), "finishBookkeeping " + std::string(macName));

    // A command that fails in the guest is still a command that ran.
    guests->world.runScript = [](const std::string&) { return MacVMRunResult{3, "", "boom"}; };
    // The exit code 3 comes from the script, not from the command. It reaches the agent as an
    // ordinary result with its stderr, and not as a denial.
    EXPECT_EQ(text("mac_vm_exec", R"({"command":"false","reason":"needs the macOS SDK"})"),
              R"({"exit_code":3,"stderr":"boom","stdout":""})");
}

TEST_F(ClaudeGuestToolsTest, TheUserCanSkipAHungLinuxCommand) {
    registerTools();
    host->state->linuxVMExecSessionGranted = true;
    // The command hangs in the guest; the user skips it meanwhile.
    guests->world.beforeRun = [this](const std::string&) {
        // Called from inside the running command, so the call to be skipped is certain to be in
        // progress. It is picked out by the qualified tool name together with the command text.
        server->skipToolCall(MCPToolNames::qualifiedLinuxVMExecToolName, "sleep 600");
        return hung.wait();
    };
    EXPECT_EQ(
        str(reply("linux_vm_exec", R"({"command":"sleep 600","reason":"needs a Linux kernel"})"), "message"),
        MCPToolRecords::skipMessage);
    // The skipped call has been answered, but its command still waits on the gate. Opening it lets
    // that work end, so that TearDown can join the pool.
    hung.open();
}

TEST_F(ClaudeGuestToolsTest, TheShellEventsOfAGuestCommandReachTheArbiterAsTheGuests) {
    registerTools();
    host->state->macVMExecSessionGranted = host->state->linuxVMExecSessionGranted = true;
    // The batch claims to come from a container named c1. The checks below expect the guest's own
    // environment instead, so what the batch says about its origin must not reach the arbiter.
    const JSONValue batch = JSONValue::parse(R"({"type":"shell-batch","environmentKind":"container",
        "environmentId":"c1","environmentLabel":"box",
        "events":[{"kind":"exec","argv":["make"],"cwd":"/w","exitCode":0},{"kind":"cd","from":"/a","to":"/b"}]})");
    guests->world.spools[macName] = {batch};
    // Each batch holds two events, so one batch for macOS and two for Linux give 2 + 4 = 6. The
    // calls run one after the other, which puts the macOS events at 0 and 1 and the Linux ones at
    // 2 to 5.
    guests->world.spools[linName] = {batch, batch};
    reply("mac_vm_exec", R"({"command":"make","reason":"needs the macOS SDK"})");
    reply("linux_vm_exec", R"({"command":"make","reason":"needs a Linux kernel"})");
    std::lock_guard lock(arbiter->mutex);
    ASSERT_EQ(arbiter->seen.size(), 6u);
    EXPECT_EQ(arbiter->seen[0].first, *session);
    EXPECT_EQ(arbiter->seen[0].second.environment, TolmEnvironment::macVM(macName));
    EXPECT_TRUE(arbiter->seen[0].second.kind.as<MCPReportRecords::ShellReportCall::Kind::Exec>());
    EXPECT_TRUE(arbiter->seen[1].second.kind.as<MCPReportRecords::ShellReportCall::Kind::Cd>());
    for (std::size_t i = 2; i < 6; ++i)
        EXPECT_EQ(arbiter->seen[i].second.environment, TolmEnvironment::linuxVM(linName));
}

TEST_F(ClaudeGuestToolsTest, WithoutAConflictCoordinatorTheSpoolIsLeftAlone) {
    host->conflictCoordinator = nullptr;
    registerTools();
    host->state->macVMExecSessionGranted = true;
    guests->world.spools[macName] = {JSONValue::parse(R"({"type":"shell-batch","events":[]})")};
    reply("mac_vm_exec", R"({"command":"make","reason":"needs the macOS SDK"})");
    for (const std::string& line : guests->world.takeLog())
        EXPECT_FALSE(line.starts_with("drain")) << line;
    // The batch is still in the spool: with nobody to report it to, draining would lose it.
    EXPECT_EQ(guests->world.spools[macName].size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// VM control

TEST_F(ClaudeGuestToolsTest, EachControlOpAnswersTheGuestsStateAndNarratesItsStep) {
    registerTools();
    struct Step {
        std::string op;
        std::string reply;
        Names notes;
    };
    // The outcomes for a guest that does not exist. Stop and kill succeed, since the state they
    // ask for already holds, while restart and resume need a guest and are refused. None of them
    // narrates a step, because there is nothing to act on.
    const std::vector<Step> steps = {
        {"status",
         R"({"message":"No macOS VM exists yet for this session.","ok":true,"state":"absent"})",
         {}},
        {"stop",
         R"({"message":"Stopped the macOS VM (freed its RAM; the next command reboots it).","ok":true,"state":"stopped"})",
         {}},
        {"restart",
         R"({"denied":true,"message":"No macOS VM exists yet to restart — run a command to boot one first."})",
         {}},
        {"kill", R"({"message":"No macOS VM clone remained to kill.","ok":true,"state":"removed"})", {}},
        {"resume", R"({"denied":true,"message":"The macOS VM isn't suspended."})", {}},
    };
    // Plays the steps in order against the same guest, so each one starts from the state the
    // previous one left. Inserting or moving a step changes the answers that follow it.
    auto run = [&](const std::vector<Step>& sequence) {
        for (const Step& s : sequence) {
            SCOPED_TRACE(s.op);
            clearEvents();
            // The op is encoded as a JSON string because one of them contains a newline, which
            // would be invalid if pasted in raw.
            EXPECT_EQ(text("mac_vm_control", R"({"op":)" + JSONValue(s.op).canonicalString() + "}"), s.reply);
            EXPECT_EQ(notes(), s.notes);
        }
    };
    run(steps);

    guests->world.setRunning(macName);
    // Ops are trimmed and matched without regard to case, so " Suspend\n" and "RESUME" work, and
    // "remove" acts as "kill". An unknown op is quoted back exactly as sent, trailing space
    // included. The second kill finds no clone left and therefore succeeds without narrating.
    run({
        {"status", R"({"message":"The macOS VM is running.","ok":true,"state":"running"})", {}},
        {"resume", R"({"denied":true,"message":"The macOS VM isn't suspended."})", {}},
        {" Suspend\n",
         R"({"message":"Suspended the macOS VM (state saved to disk, its RAM and VM slot freed; `resume` — or the next command — restores it where it left off, and tells you if the state could not be restored).","ok":true,"state":"suspended"})",
         {"pause.circle Suspending the macOS VM… [narrates]"}},
        {"status",
         R"({"message":"The macOS VM is suspended; `resume` — or the next command — restores it with all its state.","ok":true,"state":"suspended"})",
         {}},
        {"RESUME",
         R"({"message":"Resumed the macOS VM.","ok":true,"state":"running"})",
         {"play.circle Resuming the macOS VM… [narrates]",
          "display Resumed the macOS VM. Open the VM Monitor to watch its screen. [monitor]"}},
        {"restart",
         R"({"message":"Restarted the macOS VM.","ok":true,"state":"running"})",
         {"arrow.clockwise Restarting the macOS VM… [narrates]"}},
        {"stop",
         R"({"message":"Stopped the macOS VM (freed its RAM; the next command reboots it).","ok":true,"state":"stopped"})",
         {"power Shutting down the macOS VM… [narrates]"}},
        {"status",
         R"({"message":"The macOS VM is stopped; its disk is kept, so the next command reboots it.","ok":true,"state":"stopped"})",
         {}},
        {"suspend",
         R"({"denied":true,"message":"The macOS VM isn't running, so there's nothing to suspend."})",
         {}},
        {"remove",
         R"({"message":"Killed the macOS VM and deleted its disk clone (the next command boots a fresh one).","ok":true,"state":"removed"})",
         {"trash Killing the macOS VM… [narrates]"}},
        {"kill", R"({"message":"No macOS VM clone remained to kill.","ok":true,"state":"removed"})", {}},
        {"Pause ",
         R"({"denied":true,"message":"Unknown op 'Pause '. Use status, stop, suspend, resume, restart, or kill."})",
         {}},
    });
}

TEST_F(ClaudeGuestToolsTest, TheLinuxControlActsOnTheLinuxGuestAndSaysSo) {
    registerTools();
    guests->world.setSuspendedToDisk(linName);
    // The resume still succeeds when the saved state is lost, but the loss has to be told twice:
    // in the tool's answer for the agent, and in a warning note for the user.
    guests->world.nextRestoreFailure = "Its suspended state could not be restored (gone).";
    EXPECT_EQ(
        text("linux_vm_control", R"({"op":"resume"})"),
        R"({"message":"Rebooted the Linux VM. Its suspended state could not be restored (gone).","ok":true,"state":"running"})");
    EXPECT_EQ(notes(),
              (Names{"play.circle Resuming the Linux VM… [narrates]",
                     "exclamationmark.triangle The Linux VM cold-booted. Its suspended state could not be "
                     "restored (gone).",
                     "display Rebooted the Linux VM. Open the VM Monitor to watch its screen. [monitor]"}));
    EXPECT_EQ(guests->world.takeLog(), Names{"resume " + std::string(linName)});
    EXPECT_EQ(text("linux_vm_control", R"({"op":"status"})"),
              R"({"message":"The Linux VM is running.","ok":true,"state":"running"})");
    // A control call is never put to the user.
    EXPECT_TRUE(asked().empty());
}

TEST_F(ClaudeGuestToolsTest, ControlCallsWithoutARuntimeOrSessionAreRefused) {
    registerTools();
    host->manager = nullptr;
    EXPECT_EQ(text("linux_vm_control", R"({"op":"status"})"),
              R"({"denied":true,"message":"The Linux VM service is not available."})");
    // Restored before the session is removed, so that the second refusal can come from the missing
    // session alone.
    host->manager = guests;
    session.reset();
    EXPECT_EQ(text("mac_vm_control", R"({"op":"status"})"),
              R"({"denied":true,"message":"No active session for the macOS VM."})");
}

// ---------------------------------------------------------------------------------------------
// Computer use

TEST_F(ClaudeGuestToolsTest, OneActionAnswersItsSummaryAndScreenshotAsAnImage) {
    registerTools();
    const JSONArray items = content("mac_vm_computer", R"({"action":"left_click","x":10,"y":20})");
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(str(items[0], "type"), "text");
    EXPECT_EQ(str(items[0], "text"), "did left_click");
    EXPECT_EQ(str(items[1], "type"), "image");
    EXPECT_EQ(str(items[1], "data"), "IMG-left_click");
    EXPECT_EQ(str(items[1], "mimeType"), "image/jpeg");
    EXPECT_EQ(notes(),
              Names{"display Opened the macOS VM. Open the VM Monitor to watch its screen. [monitor]"});
    // A screen call gives its hold back with "finished", where a command ends with "drain" and
    // "finishBookkeeping". The drain line belongs to shell events, which a click does not produce.
    EXPECT_EQ(guests->world.takeLog(), (Names{"ensureRunning " + std::string(macName),
                                              "action " + std::string(macName) + " left_click x10",
                                              "finished " + std::string(macName)}));
    EXPECT_EQ(host->state->activeMacVMName, macName);

    // A running guest says nothing; an action that is not named is a screenshot; a summary
    // without a screenshot is text alone.
    clearEvents();
    guests->world.actionScript = [](const MacVMComputerAction& a) {
        return MacVMComputerResult{std::nullopt, "saw " + a.action};
    };
    // An action that is a number is treated like a missing one. This call also boots the Linux
    // guest, since the earlier click touched the macOS one.
    const JSONArray look = content("linux_vm_computer", R"({"action":7})");
    ASSERT_EQ(look.size(), 1u);
    EXPECT_EQ(str(look[0], "text"), "saw screenshot");
    guests->world.takeLog();
    // Arguments that are a list count as having no members, so this too falls back to a
    // screenshot.
    const JSONArray again = content("linux_vm_computer", "[1,2]");
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(str(again[0], "text"), "saw screenshot");
    // One note for two calls: the first opened the guest and the second found it running.
    EXPECT_EQ(notes(),
              Names{"display Opened the Linux VM. Open the VM Monitor to watch its screen. [monitor]"});
    EXPECT_TRUE(asked().empty());
}

TEST_F(ClaudeGuestToolsTest, AnActionThatFailsInTheGuestIsDenied) {
    registerTools();
    guests->world.actionScript = [](const MacVMComputerAction&) -> MacVMComputerResult {
        throw MacVMError(MacVMError::Kind::notRunning, macName);
    };
    EXPECT_EQ(
        text("mac_vm_computer", R"({"action":"type","text":"hi"})"),
        R"({"denied":true,"message":"macOS VM error: VM \"morvane-mac-abcdef12-canary\" isn't running."})");
    // The hold is given back after a failed action as well.
    EXPECT_EQ(guests->world.takeLog().back(), "finished " + std::string(macName));
    guests->world.bootFailure = [] { throw MacVMError(MacVMError::Kind::kernelMissing, "no kernel"); };
    EXPECT_EQ(text("linux_vm_computer_batch", R"({"steps":[{"action":"screenshot"}]})"),
              R"({"denied":true,"message":"Linux VM error: No Linux boot artifacts available: no kernel"})");
    // The boot itself failed, so no hold was taken and no "finished" line may follow.
    EXPECT_EQ(guests->world.takeLog(), Names{"ensureRunning " + std::string(linName)});
}

TEST_F(ClaudeGuestToolsTest, ABatchReportsEachStepAndKeepsTheScreenshotsAsked) {
    registerTools();
    // Gives each batch three kinds of step to meet: "fail" throws, "blind" succeeds without an
    // image, and any other action returns an image named after itself.
    guests->world.actionScript = [](const MacVMComputerAction& a) -> MacVMComputerResult {
        if (a.action == "fail") throw MacVMError(MacVMError::Kind::agentUnavailable, "gone");
        if (a.action == "blind") return {std::nullopt, "no screen"};
        return {"IMG-" + a.action, "did " + a.action};
    };
    struct Case {
        std::string name;
        std::string arguments;
        std::string lines;
        Names screenshots; // the text items before each image, in order
    };
    // Steps are numbered from 0 and a failure ends the batch unless stop_on_error is false. In the
    // second case the kept image is that of step 1, because step 2 failed and step 3 had none.
    // Without screenshot_each_step just the latest image is returned, and a negative delay does no
    // harm. Missing or malformed step lists give one empty text.
    const std::vector<Case> cases = {
        {"stops at the first failing step by default",
         R"({"steps":[{"action":"key","text":"cmd+s"},{"action":"fail"},{"action":"type","text":"x"}]})",
         "step 0 [key] ok: did key\nstep 1 [fail] FAILED: macOS VM error: The guest agent never became "
         "reachable: "
         "gone\n(stopped at first error; remaining steps not attempted)",
         {"screenshot after step 0 [key]:"}},
        {"goes on past a failure when asked, keeping only the last screenshot",
         R"({"steps":[{"action":"key"},{"action":"scroll"},{"action":"fail"},{"action":"blind"}],"stop_on_error":false,"step_delay_ms":1})",
         "step 0 [key] ok: did key\nstep 1 [scroll] ok: did scroll\nstep 2 [fail] FAILED: macOS VM error: "
         "The "
         "guest agent never became reachable: gone\nstep 3 [blind] ok: no screen",
         {"screenshot after step 1 [scroll]:"}},
        {"every step's screenshot when asked; a step that is no object is a screenshot",
         R"({"steps":[{"action":"key"},"nonsense"],"screenshot_each_step":true,"stop_on_error":"no","step_delay_ms":-5})",
         "step 0 [key] ok: did key\nstep 1 [screenshot] ok: did screenshot",
         {"screenshot after step 0 [key]:", "screenshot after step 1 [screenshot]:"}},
        {"no steps", R"({"steps":[]})", "", {}},
        {"steps that are no list", R"({"steps":{"action":"key"}})", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const JSONArray items = content("mac_vm_computer_batch", c.arguments);
        ASSERT_FALSE(items.empty());
        EXPECT_EQ(str(items[0], "text"), c.lines);
        Names screenshots;
        // Item 0 holds the step lines, and after it come pairs of a caption and its image. Two
        // screenshots make five items, with captions at 1 and 3. The bound on i + 1 keeps the loop
        // inside the list if a caption had no image.
        for (std::size_t i = 1; i + 1 < items.size(); i += 2) {
            screenshots.push_back(str(items[i], "text"));
            EXPECT_EQ(str(items[i + 1], "type"), "image");
            EXPECT_EQ(str(items[i + 1], "mimeType"), "image/jpeg");
        }
        EXPECT_EQ(screenshots, c.screenshots);
        // The guest is prepared once a batch, empty or not, and its hold given back.
        const Names log = guests->world.takeLog();
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.front(), "ensureRunning " + std::string(macName));
        EXPECT_EQ(log.back(), "finished " + std::string(macName));
    }
}

// ---------------------------------------------------------------------------------------------
// Hand-over and notifications

TEST_F(ClaudeGuestToolsTest, AHandOverAnswersWhatTheUserReportedBack) {
    registerTools();
    struct Case {
        std::string name;
        Decision decision;
        std::string reply;
    };
    // An approval means that the user has answered, not that the work was done. "completed" is
    // taken from the approved input and defaults to true, and the note defaults to empty when it
    // is missing or not text. A refusal or a cancelled run comes back as a denial.
    const std::vector<Case> cases = {
        {"not completed, with a note",
         Decision::allow(JSONValue::parse(R"({"completed":false,"note":"the code expired"})")),
         R"({"completed":false,"note":"the code expired"})"},
        {"the older key alone", Decision::allow(JSONValue::parse(R"({"complete":false,"note":"later"})")),
         R"({"completed":false,"note":"later"})"},
        {"both keys: the newer holds",
         Decision::allow(JSONValue::parse(R"({"complete":false,"completed":true})")),
         R"({"completed":true,"note":""})"},
        {"no key, a note that is no text", Decision::allow(JSONValue::parse(R"({"note":5})")),
         R"({"completed":true,"note":""})"},
        {"an input that is no object", Decision::allow(JSONValue::parse("[false]")),
         R"({"completed":true,"note":""})"},
        {"no input", Decision::allow(), R"({"completed":true,"note":""})"},
        {"allow always", Decision::allowAlways(AlwaysScope::toolName), R"({"completed":true,"note":""})"},
        {"declined", Decision::deny(), R"({"denied":true,"message":"The user declined to operate the VM."})"},
        {"declined with a reason", Decision::deny("The user closed the assist without completing it."),
         R"({"denied":true,"message":"The user closed the assist without completing it."})"},
        {"cancelled", Decision::cancelRun(), R"({"denied":true,"message":"The user cancelled the run."})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Captures the loop variable by reference, which holds because the call below returns
        // before the pass ends.
        decide = [&](const ApprovalRequest&) { return c.decision; };
        EXPECT_EQ(
            text(
                "mac_vm_request_operator",
                R"({"reason":"the page shows a CAPTCHA ","instructions":"  Solve the CAPTCHA\nthen press Continue \n"})"),
            c.reply);
    }
    EXPECT_TRUE(interrupted);
    const std::vector<ApprovalRequest> handOvers = asked();
    // One request per case, including those after the allow-always answer: a hand-over is put to
    // the user each time, whatever was granted before.
    ASSERT_EQ(handOvers.size(), cases.size());
    EXPECT_EQ(handOvers[0].toolName, "mcp__morvane__mac_vm_request_operator");
    // The title is one line, so the newline inside the instructions becomes a space. The input
    // checked below keeps that newline but loses the outer whitespace, while the reason keeps its
    // trailing space as sent.
    EXPECT_EQ(handOvers[0].title, "VM help needed: Solve the CAPTCHA then press Continue");
    EXPECT_EQ(handOvers[0].risk, Risk::hostExec);
    EXPECT_EQ(
        handOvers[0].input.canonicalString(),
        R"({"instructions":"Solve the CAPTCHA\nthen press Continue","reason":"the page shows a CAPTCHA ","vm_name":")" +
            std::string(macName) + R"("})");
    // The guest was booted before the user was asked, and held until the answer came.
    const Names log = guests->world.takeLog();
    EXPECT_EQ(log[0], "ensureRunning " + std::string(macName));
    EXPECT_EQ(log[1], "finished " + std::string(macName));
}

TEST_F(ClaudeGuestToolsTest, AHandOverNeedsInstructionsAndAReasonBeforeTheGuestIsTouched) {
    registerTools();
    struct Case {
        std::string arguments;
        std::string message;
    };
    // Instructions are checked before the reason: null arguments lack both and get the
    // instructions message. Instructions made up of whitespace count as missing, and a reason of
    // nine characters is too short.
    const std::vector<Case> cases = {
        {R"({"reason":"the page shows a CAPTCHA","instructions":" \n\t \n"})",
         "Provide `instructions`: exactly what the user should do in the VM."},
        {R"({"reason":"123456789","instructions":"Sign in"})",
         "mac_vm_request_operator requires a `reason` argument stating specifically why this step needs a "
         "person "
         "(e.g. \"the sign-in page shows a CAPTCHA that only a person can solve\"). The reason given was "
         "empty or "
         "too vague; retry with a specific reason."},
        {"null", "Provide `instructions`: exactly what the user should do in the VM."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        EXPECT_EQ(str(reply("mac_vm_request_operator", c.arguments), "message"), c.message);
    }
    EXPECT_TRUE(guests->world.takeLog().empty());
    EXPECT_TRUE(asked().empty());

    // The title's summary keeps 80 characters whole and cuts 81 to 79 and an ellipsis.
    decide = [](const ApprovalRequest&) { return Decision::allow(); };
    text("mac_vm_request_operator",
         R"({"reason":"needs a person","instructions":")" + std::string(80, 'a') + R"("})");
    text("mac_vm_request_operator",
         R"({"reason":"needs a person","instructions":")" + std::string(81, 'b') + R"("})");
    ASSERT_EQ(asked().size(), 2u);
    EXPECT_EQ(asked()[0].title, "VM help needed: " + std::string(80, 'a'));
    EXPECT_EQ(asked()[1].title, "VM help needed: " + std::string(79, 'b') + "…");
}

TEST_F(ClaudeGuestToolsTest, ClearingNotificationsRestartsTheGuestsNotificationCenter) {
    registerTools();
    // The guest starts out suspended, so clearing notifications has to bring it back first, and
    // the user is told so.
    guests->world.setSuspendedToDisk(macName);
    guests->world.runScript = [](const std::string&) {
        return MacVMRunResult{1, "", "No matching processes"};
    };
    // The tool ignores its arguments. An exit code of 1 with "No matching processes" is passed on
    // as a result, since the command did run.
    EXPECT_EQ(text("mac_vm_clear_notifications", R"({"ignored":true})"),
              R"({"exit_code":1,"stderr":"No matching processes","stdout":""})");
    EXPECT_EQ(notes(),
              (Names{"display Resumed the macOS VM. Open the VM Monitor to watch its screen. [monitor]",
                     "bell.slash Clearing notifications in the macOS VM…"}));
    // The fixed command goes straight to the engine: no question to the user, no shell event tap
    // and no time limit, unlike a command from the agent. Guest activity is noted before and after
    // it, and the hold is given back last.
    EXPECT_EQ(guests->world.takeLog(),
              (Names{"ensureRunning " + std::string(macName), "activity " + std::string(macName),
                     "engine.run " + std::string(macName) +
                         " | killall NotificationCenter | - | env 0 | tap no | timeout -",
                     "activity " + std::string(macName), "finished " + std::string(macName)}));
    EXPECT_TRUE(asked().empty());

    guests->world.runScript = [](const std::string&) -> MacVMRunResult {
        throw MacVMError(MacVMError::Kind::agentUnavailable, "no channel");
    };
    EXPECT_EQ(
        text("mac_vm_clear_notifications"),
        R"({"denied":true,"message":"macOS VM error: The guest agent never became reachable: no channel"})");
    EXPECT_EQ(guests->world.takeLog().back(), "finished " + std::string(macName));
}

TEST_F(ClaudeGuestToolsTest, TheAgentsMCPClientSeesScreenshotsAsImagesAndAnUnfinishedHandOver) {
    // The client runs outside this process and needs its Node tools installed. Asserting this
    // first gives a clear failure in place of a confusing client error.
    ASSERT_TRUE(nodeToolsReady());
    registerTools();
    decide = [](const ApprovalRequest&) {
        return Decision::allow(JSONValue::parse(R"({"completed":false,"note":"I could not sign in"})"));
    };
    // The SDK checks that an image is base64.
    guests->world.actionScript = [](const MacVMComputerAction& a) {
        // The default images, such as "IMG-key", contain a hyphen, which standard base64 does not
        // allow. These are eight characters from its alphabet, and they differ by step so that a
        // swapped image is noticed.
        return MacVMComputerResult{a.action == "key" ? "/9j/AAAA" : "/9j/BBBB", "did " + a.action};
    };
    const MCPClientRun run = runMCPClient("http://127.0.0.1:" + std::to_string(port) + "/mcp",
                                          R"([{"op":"connect"},
            {"op":"callTool","name":"linux_vm_computer_batch","arguments":{"steps":[{"action":"key","text":"ctrl+l"},{"action":"type","text":"hi"}],"screenshot_each_step":true}},
            {"op":"callTool","name":"mac_vm_request_operator","arguments":{"reason":"the sign-in needs a one-time code","instructions":"Sign in"}}])",
                                          guestToken);
    ASSERT_EQ(run.exitStatus, 0) << run.errorOutput << ::testing::PrintToString(run.lines);
    // Step 0 is the connect, so the batch is at index 1 and the hand-over at index 2.
    ASSERT_EQ(run.steps.size(), 3u);
    EXPECT_EQ(
        *(*run.steps[1]["result"])["content"],
        JSONValue::parse(R"([{"type":"text","text":"step 0 [key] ok: did key\nstep 1 [type] ok: did type"},
                                   {"type":"text","text":"screenshot after step 0 [key]:"},
                                   {"type":"image","data":"/9j/AAAA","mimeType":"image/jpeg"},
                                   {"type":"text","text":"screenshot after step 1 [type]:"},
                                   {"type":"image","data":"/9j/BBBB","mimeType":"image/jpeg"}])"));
    // The answer is JSON carried as a string within the text item, hence the escaped quotes. An
    // unfinished hand-over is a normal result here and not an error.
    EXPECT_EQ(*(*run.steps[2]["result"])["content"],
              JSONValue::parse(
                  R"([{"type":"text","text":"{\"completed\":false,\"note\":\"I could not sign in\"}"}])"));
}

// ---------------------------------------------------------------------------------------------
// Bad input

TEST_F(ClaudeGuestToolsTest, AnyArgumentsGetTheToolsOwnReply) {
    registerTools();
    host->state->macVMExecSessionGranted = host->state->linuxVMExecSessionGranted = true;
    // Nine tools with five argument shapes give 45 calls. The hand-over tool is left out; its own
    // tests cover null arguments.
    const Names tools = {"mac_vm_exec",           "linux_vm_exec",           "mac_vm_control",
                         "linux_vm_control",      "mac_vm_computer",         "linux_vm_computer",
                         "mac_vm_computer_batch", "linux_vm_computer_batch", "mac_vm_clear_notifications"};
    // All of these are valid JSON, but none has the shape a tool expects: four are not objects,
    // and the last has the right keys with values of the wrong type. Each call must still produce
    // a tool result.
    const Names arguments = {"null", "[]", "\"text\"", "12",
                             R"({"command":5,"reason":["a"],"op":{},"steps":7})"};
    for (const std::string& tool : tools)
        for (const std::string& args : arguments) {
            SCOPED_TRACE(tool + " " + args);
            const JSONArray items = content(tool, args);
            ASSERT_FALSE(items.empty());
        }
    // A list has no "op", so the message quotes an empty one.
    EXPECT_EQ(str(reply("mac_vm_control", "[]"), "message"),
              "Unknown op ''. Use status, stop, suspend, resume, restart, or kill.");
}

TEST_F(ClaudeGuestToolsTest, HugeAndMalformedOutputReachesTheAgentAsJSON) {
    registerTools();
    host->state->linuxVMExecSessionGranted = true;
    // 4 MiB, or 4,194,304 characters. It checks that output of this size gets through the tool and
    // the HTTP reply without being cut.
    const std::string huge(4 * 1024 * 1024, 'y');
    guests->world.runScript = [&](const std::string&) {
        // The length counts the two ill-formed bytes, the space and the three letters. The bytes
        // 0xFF and 0xFE cannot occur in UTF-8, so they must be replaced before the text can go
        // into JSON.
        return MacVMRunResult{0, huge, std::string("\xff\xfe bad", 6)};
    };
    const JSONValue answer = reply("linux_vm_exec", R"({"command":"yes","reason":"needs a Linux kernel"})");
    EXPECT_EQ(str(answer, "stdout").size(), huge.size());
    // Each ill-formed byte reads as U+FFFD.
    EXPECT_EQ(str(answer, "stderr"), "\xEF\xBF\xBD\xEF\xBF\xBD bad");
}

// ---------------------------------------------------------------------------------------------
// Errors' texts

TEST(ClaudeGuestToolsErrors, TheBootErrorMessagePrefixesAllButTheConcurrencyLimit) {
    struct Case {
        // A pointer to the exception and not a std::exception, because any type can be thrown. The
        // last case holds an int, for which there is no message to quote.
        std::exception_ptr error;
        std::string kind;
        std::string expected;
    };
    // The limit message is a full sentence about all VMs and stands alone, even though a guest
    // kind was passed. The other errors get the kind in front, so "building" for Linux reads
    // "Linux VM error: The base image is busy: building".
    const std::vector<Case> cases = {
        {std::make_exception_ptr(MacVMError::concurrencyLimit(3)), "Linux",
         "The maximum number of VMs (3) is already running. Stop one or wait for a running VM to free up "
         "before "
         "starting another."},
        {std::make_exception_ptr(MacVMError(MacVMError::Kind::unavailable, "off")), "macOS",
         "macOS VM error: VM runtime unavailable: off"},
        {std::make_exception_ptr(MacVMError(MacVMError::Kind::baseBusy, "building")), "Linux",
         "Linux VM error: The base image is busy: building"},
        {std::make_exception_ptr(std::runtime_error("socket closed")), "macOS",
         "macOS VM error: socket closed"},
        {std::make_exception_ptr(42), "Linux", "Linux VM error: Unknown error"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(vmBootErrorMessage(c.error, c.kind), c.expected);
}

TEST(ClaudeGuestToolsErrors, TheRuntimeWithoutAGuestRuntimeServesNothing) {
    // Overrides no boot, suspend or remove, so the calls below reach the defaults inherited from
    // the base class. Those defaults are what is tested: a manager that offers no guests must say
    // so and not pretend to have one.
    class Bare final : public MacVMManager {
    public:
        std::shared_ptr<MacVMEngine> engine() override { return nullptr; }
        asio::awaitable<void> reconcile(std::vector<SessionID>) override { co_return; }
        asio::awaitable<std::optional<std::string>> teardown(SessionID, bool) override {
            co_return std::nullopt;
        }
        asio::awaitable<void> suspendIfIdle(SessionID) override { co_return; }
        asio::awaitable<void> stop(std::string) override { co_return; }
    };
    // This test does not use the fixture, so it brings its own pool to run the coroutines and
    // joins it at the end.
    asio::thread_pool pool{1};
    Bare bare;
    try {
        await(pool, bare.ensureRunning(MacVMSpec{}));
        // Reached when the default boot returns without throwing, which would leave the caller
        // believing that it has a guest.
        ADD_FAILURE() << "booted";
    } catch (const MacVMError& error) {
        EXPECT_EQ(error.kind(), MacVMError::Kind::unavailable);
    }
    // With no guest to act on, suspend and remove report false and do not throw, unlike the boot
    // above.
    EXPECT_FALSE(await(pool, bare.suspend("x")));
    EXPECT_FALSE(await(pool, bare.remove("x")));
    pool.join();
}

} // namespace
} // namespace morvane::testing
