/*
 * Drives ClaudeMonitors from an armed command or WebSocket through to the text its sink receives,
 * and checks replies, labels, limits and notices word for word. Test bodies block in await for a
 * call's reply, then poll shared logs, because output arrives later from the threads of a pool.
 * The base fixture owns that pool, the strand the monitors run on, and the sink and gate logs;
 * derived fixtures add a Node WebSocket server, a container manager or an MCP server reached over
 * HTTP. A monitors object needs takeRun before it can arm anything, and teardown has to happen
 * while the pool still runs.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "../../Approval/ApprovalTestSupport.h"
#include "../../Approval/NodeTools.h"
#include "../../Net/TestTLS.h"
#include "../../Process/ProcessTestSupport.h"
#include "MorvaneCore/Approval/MCPApprovalServer.h"
#include "MorvaneCore/Backends/ClaudeCode/ClaudeMonitors.h"
#include "MorvaneCore/Backends/ClaudeCode/ClaudeToolRegistration.h"
#include "MorvaneCore/Commands/CommandInterceptor.h"
#include "MorvaneCore/Net/WebSocketClient.h"
#include "MorvaneCore/Process/ProcessError.h"
#include "MorvaneCore/Process/ProcessHost.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"

namespace morvane::testing {
namespace {

using Call = MCPToolRecords::MonitorCall;
using Reply = MCPToolRecords::Reply;

// Follows the monitor's id, so a full notice reads "[monitor mon-1 ended: the watched command
// exited.]".
const std::string exitedTail = " ended: the watched command exited.]";

// What the sink was handed, in order, and whether two deliveries ever overlapped.
struct SinkLog {
    // Guards deliveries only. The two atomics are touched on both sides of the sink's wait, where
    // no lock is held.
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> deliveries;
    std::atomic<int> inFlight{0};
    std::atomic<bool> overlapped{false};

    std::size_t size() {
        std::lock_guard lock(mutex);
        return deliveries.size();
    }
    // Hands back a copy, so a test can walk the list while pool threads are still appending to it.
    std::vector<std::pair<std::string, std::string>> all() {
        std::lock_guard lock(mutex);
        return deliveries;
    }
};

// The parameters are taken by value because the coroutine outlives the call that made it; its
// frame then owns the texts and a share of the log across the wait.
asio::awaitable<void> record(std::shared_ptr<SinkLog> log, std::chrono::milliseconds pace, std::string label,
                             std::string text) {
    // fetch_add returns the count before this delivery: 0 means it is alone, while 1 means an
    // earlier one is still waiting on its timer. The flag is not cleared again, so a single
    // overlap at any moment is enough to be seen at the end.
    if (log->inFlight.fetch_add(1) > 0) log->overlapped = true;
    if (pace.count() > 0) {
        // A sink slower than the batching delay: the chat takes its time over each turn.
        asio::steady_timer timer(co_await asio::this_coro::executor, pace);
        co_await timer.async_wait(asio::use_awaitable);
    }
    {
        // Locked only after the wait, so the mutex is not held across a suspension. It also means
        // a delivery shows up in the log when it finishes, not when it starts.
        std::lock_guard lock(log->mutex);
        log->deliveries.emplace_back(std::move(label), std::move(text));
    }
    log->inFlight.fetch_sub(1);
}

// The permission prompt as the test answers it, with the calls it was asked.
struct GateLog {
    std::mutex mutex;
    std::vector<MCPToolRecords::ApprovalCall> calls;
    // Empty means each call is allowed; a value is the reason the call is denied with. Tests
    // change it only between arms, when no gate call is running.
    std::optional<std::string> denial;
};

asio::awaitable<Reply> answer(std::shared_ptr<GateLog> log, MCPToolRecords::ApprovalCall call) {
    // Holding the lock to the end is fine here because the coroutine has no co_await between
    // taking it and returning.
    std::lock_guard lock(log->mutex);
    log->calls.push_back(call);
    if (log->denial) co_return Reply::deny(*log->denial);
    // Allowing hands the input back unchanged, so the command that runs is the one that was asked
    // about.
    co_return Reply::allow(call.input);
}

Call commandCall(std::string command, std::string description = "watch",
                 std::optional<std::int64_t> timeoutMs = std::nullopt, bool persistent = false) {
    // Without a timeout the monitor picks its default, which TimeOutsAndLabels pins at 300000 ms.
    return Call{.command = std::move(command),
                .wsURL = std::nullopt,
                .wsProtocols = {},
                .description = std::move(description),
                .timeoutMs = timeoutMs,
                .persistent = persistent};
}

Call socketCall(std::string url, std::vector<std::string> protocols = {}, std::string description = "",
                std::optional<std::int64_t> timeoutMs = std::nullopt) {
    // The command is an empty string, not an absent value; the source check has to treat blank
    // text as no source, or each socket call would count as having two.
    return Call{.command = "",
                .wsURL = std::move(url),
                .wsProtocols = std::move(protocols),
                .description = std::move(description),
                .timeoutMs = timeoutMs,
                .persistent = false};
}

// Polls while the pool serves the monitors; false when the bound passes first.
bool settles(const std::function<bool()>& condition) {
    return pollUntil(condition);
}

// Fits commands that are not persistent. The persistent reply leaves out "the timeout lapses", so
// the test with eight monitors spells out its own text.
std::string armedCommandReply(const std::string& id, const std::string& label) {
    return "Monitor armed (" + id + "): watching \"" + label +
           "\". Each batch of output arrives as a new turn in this chat \xE2\x80\x94 you don't need to "
           "wait, just end your turn and you'll be re-invoked when it fires. It runs until the command "
           "exits, the timeout lapses, or the session ends.";
}

class ClaudeMonitorsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The null container manager makes commands run directly on this host.
        monitors = ClaudeMonitors::create(strand, host, nullptr, settings);
        await(pool, monitors->takeRun(sink(), context()));
    }
    void TearDown() override {
        // Order matters: teardownMonitors is a coroutine that needs the pool's threads, so it must
        // finish before join. After join nothing would run it, and await would have no result to
        // return.
        teardown();
        monitors.reset();
        pool.join();
    }

    MonitorEventSink sink(std::chrono::milliseconds pace = std::chrono::milliseconds(0)) {
        // Each sink holds its own share of the same log, so replacing the sink with a slower one
        // mid-test still adds to one list.
        return [log = sinkLog, pace](std::string label, std::string text) {
            return record(log, pace, std::move(label), std::move(text));
        };
    }
    ClaudeMonitors::Gate gate() {
        return [log = gateLog](MCPToolRecords::ApprovalCall call) { return answer(log, std::move(call)); };
    }
    ClaudeMonitorSpawnContext context() {
        // With no container name and no spec, the third value is the directory the command starts
        // in.
        return ClaudeMonitorSpawnContext::of(std::nullopt, std::nullopt, folder.path.string());
    }
    // Returns once the monitor has replied, not once it has produced anything; tests that care
    // about output poll the sink log afterwards.
    std::string arm(Call call) { return await(pool, monitors->call(std::move(call), gate())); }
    void teardown() {
        // Tests may call this themselves and TearDown then calls it again, so teardownMonitors has
        // to accept a second run.
        if (!monitors) return;
        await(pool, asio::co_spawn(strand, monitors->teardownMonitors(), asio::use_awaitable));
    }
    bool active() {
        // The question is asked on the strand, where the monitors' state is kept. The pointer is
        // passed as a parameter instead of captured, so it lives in the coroutine's frame and not
        // in the temporary lambda.
        return await(pool, asio::co_spawn(
                               strand,
                               [](std::shared_ptr<ClaudeMonitors> m) -> asio::awaitable<bool> {
                                   co_return m->hasActiveMonitors();
                               }(monitors),
                               asio::use_awaitable));
    }
    bool deliveredAtLeast(std::size_t count) {
        return settles([&] { return sinkLog->size() >= count; });
    }

    // Members are built in this order and destroyed in reverse. The strand and host take the
    // pool's executor and host also takes settings, so pool and settings must stand above them.
    asio::thread_pool pool{4};
    // Made from an any_io_executor, as the backend makes its own.
    asio::any_io_executor strand = asio::make_strand(asio::any_io_executor(pool.get_executor()));
    InMemorySettingsStore settings;
    ProcessHost host{pool.get_executor(), settings};
    TempFolder folder;
    std::shared_ptr<SinkLog> sinkLog = std::make_shared<SinkLog>();
    std::shared_ptr<GateLog> gateLog = std::make_shared<GateLog>();
    std::shared_ptr<ClaudeMonitors> monitors;
};

TEST_F(ClaudeMonitorsTest, ACommandThatExitsDeliversItsLinesAsOneBatchThenTheEndNotice) {
    // Both arguments carry outer blanks to show that they are trimmed. The doubled backslashes
    // leave \n for printf to expand, so the shell emits three lines.
    EXPECT_EQ(arm(commandCall("  printf 'one\\ntwo\\nthree\\n'  ", "  counting ")),
              armedCommandReply("mon-1", "counting"));
    ASSERT_TRUE(deliveredAtLeast(2));
    // Read once without polling: by the time the end notice is in the log, the monitor must
    // already be off the active list.
    EXPECT_FALSE(active());
    const auto deliveries = sinkLog->all();
    ASSERT_EQ(deliveries.size(), 2u);
    EXPECT_EQ(deliveries[0], (std::pair<std::string, std::string>("counting", "one\ntwo\nthree")));
    EXPECT_EQ(deliveries[1].second, "[monitor mon-1" + exitedTail);

    // The command passed the permission prompt as a shell call of itself before it ran.
    ASSERT_EQ(gateLog->calls.size(), 1u);
    EXPECT_EQ(gateLog->calls[0].toolName, "Bash");
    // In this raw literal \\n is the JSON escape of the single backslash in the command. The outer
    // spaces are gone, so the prompt shows the trimmed text.
    EXPECT_EQ(gateLog->calls[0].input.canonicalString(),
              R"({"command":"printf 'one\\ntwo\\nthree\\n'","description":"counting"})");
}

TEST_F(ClaudeMonitorsTest, ACommandWithoutOutputDeliversOnlyItsEndNoticeUnderTheCommandsLabel) {
    // A blank description makes the label fall back to the command's first line with text,
    // trimmed: "true  " becomes "true".
    arm(commandCall("true  \n  # nothing to say", " "));
    ASSERT_TRUE(deliveredAtLeast(1));
    ASSERT_TRUE(settles([&] { return !active(); }));
    EXPECT_EQ(sinkLog->all(),
              (std::vector<std::pair<std::string, std::string>>{{"true", "[monitor mon-1" + exitedTail}}));
}

TEST_F(ClaudeMonitorsTest, RefusedCallsConsumeNoNumber) {
    struct Case {
        std::string name;
        Call call;
        std::string reply;
    };
    const std::string oneSource =
        "Pass exactly one source: `command` (a shell command) OR `ws` (a WebSocket URL).";
    const std::string badURL = "Invalid WebSocket URL \xE2\x80\x94 pass a ws:// or wss:// URL in `ws.url`.";
    Call both = commandCall("echo hi");
    both.wsURL = "ws://127.0.0.1:9/";
    // Both sources hold only whitespace, so this checks that blank text counts as absent rather
    // than as a source.
    Call neither = commandCall(" \n ");
    neither.wsURL = "   ";
    const std::vector<Case> cases = {
        {"both sources", both, oneSource},
        {"neither source", neither, oneSource},
        {"another scheme", socketCall("http://127.0.0.1/feed"), badURL},
        {"no URL at all", socketCall("not a url"), badURL},
        {"a scheme without its colon", socketCall("ws//127.0.0.1/"), badURL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(arm(c.call), c.reply);
    }
    // Source and URL checks come before the gate, so five refused calls leave its log empty.
    EXPECT_TRUE(gateLog->calls.empty()) << "nothing was put to the user for a call that cannot run";

    gateLog->denial = "Denied by user";
    EXPECT_EQ(arm(commandCall("echo hi")), "The monitor was not armed: Denied by user");
    gateLog->denial.reset();

    // This directory is not created, so the call gets past the gate and fails only when the
    // process is launched.
    const std::string missing = (folder.path / "gone").string();
    // A later takeRun replaces the sink and context for the calls that follow on the same object;
    // it is called again below to restore the working directory.
    await(pool,
          monitors->takeRun(sink(), ClaudeMonitorSpawnContext::of(std::nullopt, std::nullopt, missing)));
    EXPECT_TRUE(arm(commandCall("echo hi")).starts_with("Couldn't start the monitor: "));
    await(pool, monitors->takeRun(sink(), context()));

    // The first monitor that runs is still the first.
    EXPECT_EQ(arm(commandCall("echo hi", "first")), armedCommandReply("mon-1", "first"));
    ASSERT_TRUE(deliveredAtLeast(2));
    EXPECT_EQ(sinkLog->all()[1].second, "[monitor mon-1" + exitedTail);
}

TEST_F(ClaudeMonitorsTest, WithoutASinkMonitoringIsUnavailable) {
    // This object gets no takeRun, so it has no sink; the fixture's own monitors are not involved.
    auto bare = ClaudeMonitors::create(strand, host, nullptr, settings);
    EXPECT_EQ(await(pool, bare->call(commandCall("echo hi"), gate())),
              "Monitoring isn't available in this session.");
}

TEST_F(ClaudeMonitorsTest, ATimeOutStopsTheCommandsTreeAndSaysSo) {
    // The shell prints its own process id first, then its child's, then waits on the child.
    arm(commandCall("echo $$; sleep 600 & echo $!; wait", "sleeper", 1));
    ASSERT_TRUE(deliveredAtLeast(2));
    const auto deliveries = sinkLog->all();
    const auto pids = deliveries[0].second;
    // Both ids arrive in one batch, such as "4100\n4101": the text before the line feed is the
    // shell and the rest is the background sleep.
    const pid_t shell = std::stoi(pids.substr(0, pids.find('\n')));
    const pid_t sleeper = std::stoi(pids.substr(pids.find('\n') + 1));
    EXPECT_EQ(deliveries[1].second, "[monitor mon-1 ended: reached its timeout.]");
    EXPECT_TRUE(waitUntilGone(shell));
    EXPECT_TRUE(waitUntilGone(sleeper)) << "the background child went with its shell";
    EXPECT_FALSE(active());
}

TEST_F(ClaudeMonitorsTest, TheTwoHundredAndFirstEventStopsTheMonitorWithTheOverflowNotice) {
    // Persistent, so no timeout can end it, and the long sleep keeps the command alive after its
    // output. Only the event cap can then be what stops it.
    arm(commandCall("seq 1 300; echo $$ >&2; sleep 600", "flood", std::nullopt, true));
    ASSERT_TRUE(deliveredAtLeast(1));
    EXPECT_FALSE(active());
    const auto deliveries = sinkLog->all();
    // Everything came within the first batching window, so no batch went out before the cap.
    EXPECT_EQ(deliveries.back().second,
              "[monitor mon-1 stopped: it produced more than 200 events. If you still need this signal, "
              "re-arm morvane_monitor with a tighter filter so it emits only the lines you'd act on.]");
    // The search covers the notice too, which names 200 and so does not match. Numbers from seq go
    // up to 300, so a batch that ran past the cap would contain "201".
    for (const auto& [label, text] : deliveries)
        EXPECT_EQ(text.find("201"), std::string::npos) << "the 201st event is never delivered";
}

TEST_F(ClaudeMonitorsTest, OneMonitorsDeliveriesNeverOverlapAndKeepTheirOrder) {
    // Each delivery takes longer than a batching window, so later batches are taken while the
    // first is still with the chat.
    await(pool, monitors->takeRun(sink(std::chrono::milliseconds(700)), context()));
    // Lines appear at about 0, 0.5, 1 and 1.5 seconds while each delivery takes 0.7, so output is
    // still coming in while the sink is busy.
    arm(commandCall("echo 1; sleep 0.5; echo 2; sleep 0.5; echo 3; sleep 0.5; echo 4", "slow"));
    ASSERT_TRUE(deliveredAtLeast(3));
    // How the lines fall into batches depends on timing, so the wait is for the end notice and not
    // for an exact count.
    ASSERT_TRUE(settles([&] {
        const auto all = sinkLog->all();
        return !all.empty() && all.back().second.ends_with(exitedTail);
    }));
    EXPECT_FALSE(sinkLog->overlapped.load());
    // Adding a line feed after each batch makes the result independent of the grouping: "2\n3" in
    // one batch and "2", "3" in two both give "2\n3\n".
    std::string joined;
    for (const auto& [label, text] : sinkLog->all())
        if (!text.starts_with("[monitor")) joined += text + "\n";
    EXPECT_EQ(joined, "1\n2\n3\n4\n");
}

TEST_F(ClaudeMonitorsTest, AtMostEightRunAndShutdownEndsThemSilently) {
    for (int i = 1; i <= 8; ++i)
        EXPECT_EQ(arm(commandCall("sleep 600", "s" + std::to_string(i), std::nullopt, true)),
                  "Monitor armed (mon-" + std::to_string(i) + "): watching \"s" + std::to_string(i) +
                      "\". Each batch of output arrives as a new turn in this chat \xE2\x80\x94 you don't "
                      "need to wait, just end your turn and you'll be re-invoked when it fires. It runs "
                      "until the command exits or the session ends.");
    // The eight sleepers outlast the test, so all slots are still taken when the ninth call comes.
    EXPECT_EQ(arm(commandCall("sleep 600", "ninth")),
              "Too many monitors are already running (max 8). Let one finish before arming another.");
    EXPECT_TRUE(active());
    teardown();
    EXPECT_FALSE(active());
    // Checked straight after teardown returns, with eight monitors ended and not one notice sent.
    EXPECT_EQ(sinkLog->size(), 0u) << "a shutdown sends no notice";
    // Once torn down, the object refuses new calls for good; this is a different reply from the
    // one given when a sink is missing.
    EXPECT_EQ(arm(commandCall("echo late")), "Session terminated.");
}

TEST(ClaudeMonitorRules, TimeOutsAndLabels) {
    EXPECT_EQ(ClaudeMonitors::effectiveTimeoutMs(std::nullopt), 300000);
    // Values are clamped to 1000 through 3600000 ms: 1 and -5 both rise to 1000, 10000000 drops to
    // 3600000, and 45000 passes unchanged.
    EXPECT_EQ(ClaudeMonitors::effectiveTimeoutMs(1), 1000);
    EXPECT_EQ(ClaudeMonitors::effectiveTimeoutMs(-5), 1000);
    EXPECT_EQ(ClaudeMonitors::effectiveTimeoutMs(10000000), 3600000);
    EXPECT_EQ(ClaudeMonitors::effectiveTimeoutMs(45000), 45000);
    // "timeout_ms" 2.5 is no whole number, so it counts as absent.
    JSONValue arguments = JSONValue::parse(R"({"command":"x","description":"d","timeout_ms":2.5})");
    EXPECT_EQ(Call::fromArguments(&arguments).timeoutMs, std::nullopt);

    // Blank lines are skipped, the first line with text is trimmed, and later lines are dropped.
    EXPECT_EQ(ClaudeMonitors::commandLabel("  \n \n  tail -f build.log | grep x \nmore"),
              "tail -f build.log | grep x");
    const std::string long61(61, 'a');
    // The limit is 60 characters with the ellipsis added on top: 61 letters become 60 plus the
    // mark, while exactly 60 stay as they are.
    EXPECT_EQ(ClaudeMonitors::commandLabel(long61), std::string(60, 'a') + "\xE2\x80\xA6");
    EXPECT_EQ(ClaudeMonitors::commandLabel(std::string(60, 'a')), std::string(60, 'a'));
    // Characters, not bytes: sixty two-byte letters stay whole.
    std::string accents;
    for (int i = 0; i < 60; ++i)
        accents += "\xC3\xA9";
    EXPECT_EQ(ClaudeMonitors::commandLabel(accents), accents);
}

// ---------------------------------------------------------------------------------------------
// WebSockets, against the ws package's server.

class ClaudeMonitorsWebSocketTest : public ClaudeMonitorsTest {
protected:
    void SetUp() override {
        ClaudeMonitorsTest::SetUp();
        server = NodeScript::start("ws-server.mjs");
        // The server's first output line is its port. Reading it also waits until the server is
        // up, for at most 20 seconds.
        const auto line = server->readLine(std::chrono::seconds(20));
        ASSERT_TRUE(line) << "ws-server.mjs reported no port";
        port = *line;
    }
    void TearDown() override {
        // The base teardown goes first, so the monitors are shut down while their server is still
        // running.
        ClaudeMonitorsTest::TearDown();
        server.reset();
    }
    std::string url(const std::string& path) { return "ws://127.0.0.1:" + port + path; }

    std::unique_ptr<NodeScript> server;
    std::string port;
};

TEST_F(ClaudeMonitorsWebSocketTest, EachMessageIsOneEventUntilThePeerCloses) {
    EXPECT_EQ(
        arm(socketCall("  " + url("/close") + "\n", {"feed.v2", "feed.v1"})),
        "Monitor armed (mon-1): watching WebSocket \"127.0.0.1\". Each text frame arrives as a new turn "
        "in this chat \xE2\x80\x94 you don't need to wait, just end your turn and you'll be re-invoked "
        "when it fires. It runs until the socket closes, the timeout lapses, or the session ends.");
    ASSERT_TRUE(settles([&] {
        const auto all = sinkLog->all();
        return !all.empty() && all.back().second.starts_with("[monitor mon-1 ended");
    }));
    std::vector<std::string> events;
    for (const auto& [label, text] : sinkLog->all()) {
        EXPECT_EQ(label, "127.0.0.1");
        events.push_back(text);
    }
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.back(), "[monitor mon-1 ended: the WebSocket closed.]");
    events.pop_back();
    // Batches are joined with the same line feed that separates events inside a batch, so the
    // expected text holds however the frames were grouped.
    std::string all;
    for (const auto& text : events)
        all += (all.empty() ? "" : "\n") + text;
    // A frame with a line break inside is one event; the batch joins events with line feeds.
    EXPECT_EQ(all,
              "first line\nsecond line\n[binary frame, 5 bytes]\nprotocol=feed.v2|offered=feed.v2, feed.v1");

    // The whole socket needs one approval when it is armed; its messages do not ask again.
    ASSERT_EQ(gateLog->calls.size(), 1u);
    EXPECT_EQ(gateLog->calls[0].toolName, "WebFetch") << "a WebSocket passes the prompt as a network call";
}

TEST_F(ClaudeMonitorsWebSocketTest, ATimeOutClosesTheSocketAsGoingAway) {
    arm(socketCall(url("/hold"), {}, "feed", 1));
    const auto closed = server->readLine(std::chrono::seconds(20));
    ASSERT_TRUE(closed);
    // 1001 is the WebSocket close code for "going away". The server prints the code it received,
    // so this checks what was really sent to the peer.
    EXPECT_EQ(*closed, "closed 1001");
    // The server can see the close before the notice reaches the sink, so the log is polled
    // separately.
    ASSERT_TRUE(settles([&] {
        const auto all = sinkLog->all();
        return !all.empty() && all.back().second == "[monitor mon-1 ended: reached its timeout.]";
    }));
    // With no protocols offered, both the chosen one and the list come back empty.
    const std::pair<std::string, std::string> batch{
        "feed", "first line\nsecond line\n[binary frame, 5 bytes]\nprotocol=|offered="};
    EXPECT_EQ(sinkLog->all().front(), batch);
}

TEST_F(ClaudeMonitorsWebSocketTest, ASocketThatCannotConnectEndsAtOnce) {
    struct Case {
        std::string url;
        std::string label;
    };
    // A port nobody listens on, a URL without a host, and one whose "host" runs into its path.
    const std::vector<Case> cases = {
        {"ws://127.0.0.1:1/", "127.0.0.1"},
        {"wss:///nowhere", "websocket"},
        {"ws://127.0.0.1.evil.example/", "127.0.0.1"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        // Unlike a refused call, a socket that fails to connect has already been armed and used up
        // its number, so the ids run from mon-1 to mon-3.
        const std::string id = "mon-" + std::to_string(++n);
        EXPECT_TRUE(arm(socketCall(c.url)).starts_with("Monitor armed (" + id + ")"));
        ASSERT_TRUE(settles([&] {
            const auto all = sinkLog->all();
            // The notice carries this case's own id, so one left over from the case before cannot
            // satisfy the wait.
            return !all.empty() && all.back().second == "[monitor " + id + " ended: the WebSocket closed.]";
        }));
        EXPECT_EQ(sinkLog->all().back().first, c.label);
    }
}

TEST_F(ClaudeMonitorsTest, AWssSocketIsReadOnlyOverAConnectionWhoseCertificateChecksOut) {
    TestCA ca;
    const TestCA::Issued issued = ca.issue();
    auto server = NodeScript::start("ws-server.mjs", {},
                                    {{"MORVANE_TEST_TLS_CERT", issued.certificateFile.string()},
                                     {"MORVANE_TEST_TLS_KEY", issued.keyFile.string()}});
    const auto port = server->readLine(std::chrono::seconds(20));
    ASSERT_TRUE(port);
    const std::string url = "wss://localhost:" + *port + "/close";

    // Before its CA is trusted the server's certificate is refused: the socket ends unread.
    arm(socketCall(url, {}, "untrusted"));
    ASSERT_TRUE(settles([&] { return sinkLog->size() >= 1; }));
    EXPECT_EQ(sinkLog->all(), (std::vector<std::pair<std::string, std::string>>{
                                  {"untrusted", "[monitor mon-1 ended: the WebSocket closed.]"}}));

    // From here to the end of the test the CA is trusted. The server and URL stay the same, so
    // trust is what makes the second socket readable.
    ScopedTrustedCA trusted(ca.certificateFile());
    arm(socketCall(url, {"v1"}, "trusted"));
    ASSERT_TRUE(settles([&] {
        const auto all = sinkLog->all();
        // back() needs no empty check, because the first socket's notice is already in the log.
        return all.back().second == "[monitor mon-2 ended: the WebSocket closed.]";
    }));
    std::string events;
    for (const auto& [label, text] : sinkLog->all())
        if (label == "trusted" && !text.starts_with("[monitor"))
            events += (events.empty() ? "" : "\n") + text;
    EXPECT_EQ(events, "first line\nsecond line\n[binary frame, 5 bytes]\nprotocol=v1|offered=v1");
}

TEST(WebSocketURLTest, TakesApartWhatCanBeOpened) {
    struct Case {
        std::string text;
        bool parses;
        // The defaults let a case that must not parse give just its text and false; the loop skips
        // the remaining fields for it.
        bool secure = false;
        std::string host = {};
        std::uint16_t port = 0;
        std::string target = {};
        bool usable = true;
    };
    // The scheme is matched in any letter case, the host is lowercased, the fragment is dropped
    // and a missing path becomes "/". Port 99999 does not fit in 16 bits: the URL still parses,
    // keeps the default 80 and is marked unusable, as is one with an empty host.
    const std::vector<Case> cases = {
        {"ws://Example.COM/feed?x=1#frag", true, false, "example.com", 80, "/feed?x=1"},
        {"WSS://example.com", true, true, "example.com", 443, "/"},
        {"ws://[::1]:8080/a", true, false, "::1", 8080, "/a"},
        {"ws://127.0.0.1:99999/", true, false, "127.0.0.1", 80, "/", false},
        {"ws:///path", true, false, "", 80, "/path", false},
        {"https://example.com/", false},
        {"example.com", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto url = WebSocketURL::parse(c.text);
        ASSERT_EQ(url.has_value(), c.parses);
        if (!url) continue;
        EXPECT_EQ(url->secure, c.secure);
        EXPECT_EQ(url->host, c.host);
        EXPECT_EQ(url->port, c.port);
        EXPECT_EQ(url->target, c.target);
        // unusable holds text saying why the URL cannot be opened and is empty when it can, so it
        // doubles as the failure message.
        EXPECT_EQ(url->unusable.empty(), c.usable) << url->unusable;
    }
    // host is kept without its brackets, so the header has to put them back; otherwise the address
    // and port would run together as "::1:8080".
    EXPECT_EQ(WebSocketURL::parse("ws://[::1]:8080/")->hostHeader(), "[::1]:8080");
}

// ---------------------------------------------------------------------------------------------
// In the session's container, through a container manager whose processes run on this host.

class MonitorContainers final : public ClaudeMonitors::ContainerManager {
public:
    explicit MonitorContainers(ProcessHost& host) : host_(host) {}

    struct Exec {
        std::string name, workdir;
        std::map<std::string, std::string> env;
        std::vector<std::string> argv;
        std::optional<std::int64_t> uid, gid;
    };

    // Guards the three lists below, which coroutines on pool threads append to.
    std::mutex mutex;
    std::vector<std::string> ensured, finished;
    std::vector<Exec> execs;
    // Set by tests before they arm, so that the next ensureRunning or exec fails.
    bool failEnsure = false, failExec = false;

    std::vector<std::string> allSharedControlContainerNames() const override { return {}; }
    asio::awaitable<std::string> ensureRunning(ContainerSpec spec) override {
        {
            std::lock_guard lock(mutex);
            // Noted before the failure check, so a failed attempt is recorded as well.
            ensured.push_back(spec.name());
        }
        if (failEnsure) throw std::runtime_error("The container engine is not running.");
        // The returned name differs from the one asked for, so a test can tell which of the two is
        // later given back.
        co_return spec.name() + "-running";
    }
    asio::awaitable<std::shared_ptr<ProcessHandle>> exec(std::string name, std::string workdir,
                                                         std::map<std::string, std::string> env,
                                                         std::vector<std::string> argv,
                                                         std::optional<std::int64_t> uid,
                                                         std::optional<std::int64_t> gid) override {
        {
            std::lock_guard lock(mutex);
            execs.push_back({name, workdir, env, argv, uid, gid});
        }
        // By this point ensureRunning may already have given out a hold, which is the case the
        // tests with failExec look at.
        if (failExec) throw ProcessError::spawnFailed("the container is not running");
        ProcessSpec spec;
        // The first element is the program and the rest are its arguments, so argv must not be
        // empty. The command runs on this host, which is why workdir has to be a real directory
        // here.
        spec.executable = argv.front();
        spec.args.assign(argv.begin() + 1, argv.end());
        spec.cwd = workdir;
        spec.env = env;
        co_return co_await host_.launch(std::move(spec));
    }
    std::string physical(const std::string& name) const override { return name; }
    void finishBookkeeping(const std::string& name) override {
        std::lock_guard lock(mutex);
        // Repeats are kept, so a hold given back twice would show as two entries.
        finished.push_back(name);
    }
    asio::awaitable<ContainerKillDiagnosis> diagnoseKill(std::string) override {
        co_return ContainerKillDiagnosis{};
    }
    asio::awaitable<ControlPlaneProbe> probeControlPlane(std::string) override {
        co_return ControlPlaneProbe{ControlPlaneResponsive{}};
    }
    asio::awaitable<void> requestControlPlaneRecovery(std::string) override { co_return; }

    std::vector<std::string> finishedNames() {
        std::lock_guard lock(mutex);
        return finished;
    }

private:
    ProcessHost& host_;
};

class ClaudeMonitorsContainerTest : public ClaudeMonitorsTest {
protected:
    void SetUp() override {
        // The base SetUp is not called: it would create monitors without a container manager. This
        // one builds them with containers and hands them their run itself.
        containers = std::make_shared<MonitorContainers>(host);
        monitors = ClaudeMonitors::create(strand, host, containers, settings);
        const ContainerSpec spec("box", "morvane/linux-base:1", {}, folder.path.string(),
                                 {{"MONITOR_MARK", "in-box"}}, 900, "", "", false, 1, 1, 1000, 1001,
                                 std::nullopt, std::nullopt);
        // "box-live" is the container the command is executed in, while the spec named "box" is
        // what gets readied. "/host/tree" is there to show that the host path is not used as the
        // working directory.
        await(pool, monitors->takeRun(sink(), ClaudeMonitorSpawnContext::of("box-live", spec, "/host/tree")));
    }

    std::shared_ptr<MonitorContainers> containers;
};

TEST_F(ClaudeMonitorsContainerTest, ACommandRunsInTheSessionsContainerAndGivesItsHoldBackOnce) {
    // The shell expands the variable, so "in-box" can come out only if the spec's environment
    // reached exec.
    arm(commandCall("echo $MONITOR_MARK", "mark"));
    ASSERT_TRUE(deliveredAtLeast(2));
    EXPECT_EQ(sinkLog->all()[0], (std::pair<std::string, std::string>("mark", "in-box")));
    ASSERT_EQ(containers->execs.size(), 1u);
    const auto& exec = containers->execs[0];
    EXPECT_EQ(exec.name, "box-live");
    EXPECT_EQ(exec.workdir, folder.path.string()) << "the container's workdir, not the host worktree";
    EXPECT_EQ(exec.env.at("MONITOR_MARK"), "in-box");
    EXPECT_EQ(exec.argv, CommandInterceptor::agentShellArgv("echo $MONITOR_MARK", settings));
    EXPECT_EQ(exec.uid, 1000);
    EXPECT_EQ(exec.gid, 1001);
    EXPECT_EQ(containers->ensured, std::vector<std::string>{"box"});
    // The hold may be given back after the end notice is delivered, so this is polled rather than
    // read once.
    EXPECT_TRUE(settles([&] { return containers->finishedNames().size() == 1; }));
    // The name given back is the one ensureRunning returned, not the spec's own.
    EXPECT_EQ(containers->finishedNames(), std::vector<std::string>{"box-running"});
}

TEST_F(ClaudeMonitorsContainerTest, AHoldIsGivenBackWhenTheCommandCannotStartOrTheChatShutsDown) {
    containers->failExec = true;
    const std::string refused = arm(commandCall("echo x"));
    EXPECT_TRUE(refused.starts_with("Couldn't start the monitor: ")) << refused;
    EXPECT_NE(refused.find("the container is not running"), std::string::npos) << refused;
    // Read without polling: when arm reports the failed start, the hold must already be back.
    EXPECT_EQ(containers->finishedNames(), std::vector<std::string>{"box-running"});
    containers->failExec = false;

    arm(commandCall("sleep 600", "long", std::nullopt, true));
    teardown();
    // The second entry belongs to the sleeper. It is there as soon as teardown returns, so
    // shutdown does not leave a hold behind.
    EXPECT_EQ(containers->finishedNames(), (std::vector<std::string>{"box-running", "box-running"}));
    EXPECT_EQ(sinkLog->size(), 0u);
}

TEST_F(ClaudeMonitorsContainerTest, AContainerThatCannotBeReadiedLeavesTheCommandWithoutAHold) {
    containers->failEnsure = true;
    arm(commandCall("echo still", "unpinned"));
    // Failing to ready the container is not fatal: exec is still tried and the command runs, but
    // no hold was taken and none may be given back.
    ASSERT_TRUE(deliveredAtLeast(2));
    EXPECT_EQ(sinkLog->all()[0].second, "still");
    EXPECT_TRUE(containers->finishedNames().empty());
}

// ---------------------------------------------------------------------------------------------
// Registration.

asio::awaitable<Reply> allowAll(MCPToolRecords::ApprovalCall call) {
    co_return Reply::allow(call.input);
}

class ClaudeMonitorToolTest : public ClaudeMonitorsTest {
protected:
    void SetUp() override {
        ClaudeMonitorsTest::SetUp();
        server = MCPApprovalServer::create(pool.get_executor(), std::chrono::seconds(20));
        port = await(pool, server->start("127.0.0.1"));
    }
    void TearDown() override {
        // The server stops first, so no request can reach monitors that are being torn down, and
        // it stops before the base TearDown joins the pool that runs stop().
        await(pool, server->stop());
        server.reset();
        ClaudeMonitorsTest::TearDown();
    }
    std::string rpc(const std::string& body, const std::string& token) {
        // Each request opens its own connection, and the bearer token decides which registration
        // answers. No response at all becomes an empty string.
        auto client = RawClient::tcp(port);
        client.send(post("/mcp", body, "Authorization: Bearer " + token + "\r\n"));
        return client.readResponse().value_or("");
    }
    std::vector<std::string> listed(const std::string& token) {
        const std::string reply = rpc(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", token);
        std::vector<std::string> names;
        // A 401 means the token has no registration, which is reported as an empty tool list.
        if (reply.starts_with("HTTP/1.1 401")) return names;
        const JSONValue v = JSONValue::parse(bodyOf(reply));
        for (const JSONValue& tool : *(*v["result"])["tools"]->arrayValue())
            names.push_back(*tool["name"]->stringValue());
        return names;
    }
    std::string callMonitor(const std::string& arguments, const std::string& token) {
        // The arguments are spliced into the body as they are, so callers must pass the text of a
        // valid JSON object.
        const std::string reply = rpc(
            R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"morvane_monitor","arguments":)" +
                arguments + "}}",
            token);
        const JSONValue v = JSONValue::parse(bodyOf(reply));
        return *(*(*v["result"])["content"])[0]->operator[]("text")->stringValue();
    }
    void registerFor(const std::string& token, bool withSink, bool withApproval) {
        RunToolAccess tools{};
        // The sink and the approval function are each left unset unless asked for, which lets one
        // test compare the combinations.
        if (withSink) tools.monitorEventSink = sink();
        ClaudeToolHost h;
        h.backend = backend;
        if (withApproval) h.approval = &allowAll;
        h.monitors = monitors;
        ClaudeToolRun run{SessionID("session-1"), folder.path.string(), std::nullopt, std::move(tools)};
        await(pool, registerMorvaneTools(*server, token, std::move(run), std::move(h)));
    }

    std::shared_ptr<MCPApprovalServer> server;
    std::uint16_t port = 0;
    // Only the lifetime of this pointer matters, not its value: the tool checks whether the
    // backend still exists.
    std::shared_ptr<int> backend = std::make_shared<int>(0);
};

TEST_F(ClaudeMonitorToolTest, ListedOnlyWithASinkAndAPromptAndAnsweredAfterTheBackendIsGone) {
    registerFor("with-sink", true, true);
    registerFor("without-sink", false, true);
    // Without a prompt the token gets no tools at all, while a missing sink only removes
    // morvane_monitor from the list.
    registerFor("hosted", true, false);
    EXPECT_EQ(listed("with-sink"), (std::vector<std::string>{"approve", "morvane_monitor"}));
    EXPECT_EQ(listed("without-sink"), std::vector<std::string>{"approve"});
    EXPECT_TRUE(listed("hosted").empty()) << "no source may start without passing a prompt";

    EXPECT_EQ(callMonitor(R"({"command":"echo via-the-server","description":"served"})", "with-sink"),
              armedCommandReply("mon-1", "served"));
    ASSERT_TRUE(deliveredAtLeast(2));
    EXPECT_EQ(sinkLog->all()[0], (std::pair<std::string, std::string>("served", "via-the-server")));
    // A tool that is not listed can still be called by name, so it has to refuse by itself. The
    // wording differs from the reply ClaudeMonitors::call gives without a sink.
    EXPECT_EQ(callMonitor(R"({"command":"echo x","description":"d"})", "without-sink"),
              "Monitoring is not available in this session.");

    // Dropping the fixture's pointer is enough to end the tool, so the registration must not keep
    // the backend alive. The server, sink and monitors all still exist at this point.
    backend.reset();
    EXPECT_EQ(callMonitor(R"({"command":"echo x","description":"d"})", "with-sink"), "Session terminated.");
}

} // namespace
} // namespace morvane::testing
