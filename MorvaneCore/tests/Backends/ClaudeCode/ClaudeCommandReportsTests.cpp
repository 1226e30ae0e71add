/*
 * Posts git, gh, command and shell reports over HTTP to a running approval server and checks what
 * ClaudeCommandReports passes on. A report goes from the server's endpoint into the reports queue,
 * gets its session and coordinator from a scripted fake backend, and ends at a recording arbiter
 * that turns it into a line of text. That work runs on a thread pool while the test thread posts
 * and polls, so tests wait for lines to appear before comparing them. A 202 means that a report
 * was taken in, not that it was delivered, so reports that get dropped expect it too.
 */
#include <gtest/gtest.h>

#include <deque>

#include "../../Approval/ApprovalTestSupport.h"
#include "../QuietConflictArbiter.h"
#include "MorvaneCore/Approval/MCPApprovalServer.h"
#include "MorvaneCore/Backends/ClaudeCode/ClaudeCommandReports.h"
#include "MorvaneCore/Backends/ConflictCoordinator.h"

namespace morvane::testing {
namespace {

using Reports = ClaudeCommandReports;
using Kinds = ClaudeCommandReports::Kinds;

constexpr const char* reportsToken = "run-token";

// Joins with single spaces, so {"git", "commit", "-m", "x"} reads "git commit -m x" in a recorded
// line. An empty list gives an empty string, which shows up as "[]".
std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const std::string& part : parts)
        out += (out.empty() ? "" : " ") + part;
    return out;
}

// Writes down what reaches it, one line per report. With `stagger` each report takes a
// different short while, so reports handed on concurrently would come out of order. (Lines are
// built into locals first: g++ 12 destroys a concatenation inside a co_await expression twice.)
class RecordingArbiter : public QuietConflictArbiter {
public:
    asio::awaitable<void> observeGitOp(SessionID sessionID, std::vector<std::string> argv,
                                       std::int64_t exitCode) override {
        std::string line =
            "git " + sessionID.rawValue() + " [" + joined(argv) + "] " + std::to_string(exitCode);
        co_await record(std::move(line));
    }
    asio::awaitable<void> observeGhOp(SessionID sessionID, std::vector<std::string> argv,
                                      std::int64_t exitCode) override {
        std::string line =
            "gh " + sessionID.rawValue() + " [" + joined(argv) + "] " + std::to_string(exitCode);
        co_await record(std::move(line));
    }
    asio::awaitable<void> observeCommand(SessionID sessionID,
                                         MCPReportRecords::CommandReportCall call) override {
        {
            // The lock covers only this push and ends with the block: record() takes the same
            // non-recursive mutex, and a lock held across co_await could be released on another
            // pool thread.
            std::lock_guard lock(mutex);
            commands.push_back(call);
        }
        std::string line = "command " + sessionID.rawValue() + " [" + joined(call.argv) + "]";
        co_await record(std::move(line));
    }
    asio::awaitable<void> observeShellEvent(SessionID sessionID,
                                            MCPReportRecords::ShellReportCall call) override {
        {
            std::lock_guard lock(mutex);
            shells.push_back(call);
        }
        // Null for any shell event that is not an exec, whose line then shows "?" in place of the
        // arguments.
        const auto* exec = call.kind.as<MCPReportRecords::ShellReportCall::Kind::Exec>();
        std::string line = "shell " + sessionID.rawValue() + " [" + (exec ? joined(exec->argv) : "?") + "]";
        co_await record(std::move(line));
    }

    // Returns a copy made under the lock, so a test can compare it while pool threads still
    // append.
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex);
        return log;
    }

    // Pool threads read this without the mutex, so a test sets it before it posts its first
    // report.
    bool stagger = false;
    std::mutex mutex;
    std::vector<std::string> log;
    std::vector<MCPReportRecords::CommandReportCall> commands;
    std::vector<MCPReportRecords::ShellReportCall> shells;

private:
    // Numbers the report on arrival but appends its line only after the wait, so the log shows the
    // order in which reports finish. A caller that awaits each report before handing on the next
    // keeps the two orders equal.
    asio::awaitable<void> record(std::string line) {
        std::size_t n;
        {
            std::lock_guard lock(mutex);
            n = arrived++;
        }
        if (stagger) {
            // The waits cycle through 0, 400, 800, 200 and 600 microseconds for n = 0 to 4. Report
            // 3 would therefore overtake report 2 if both were under way at once.
            asio::steady_timer timer(co_await asio::this_coro::executor,
                                     std::chrono::microseconds(200 * (n * 7 % 5)));
            co_await timer.async_wait(asio::use_awaitable);
        }
        std::lock_guard lock(mutex);
        log.push_back(std::move(line));
    }
    std::size_t arrived = 0;
};

// The backend's side of attribution: answers from a script, one entry per report, then the
// steady answer. Hops through the pool as a real backend's strand would.
struct FakeBackend {
    std::mutex mutex;
    std::optional<Reports::Target> steady;
    // An entry that is nullopt is itself an answer, "no target", and differs from an empty script,
    // which falls back to steady.
    std::deque<std::optional<Reports::Target>> script;
    // Counts every question, whatever the answer, so a test can tell a report dropped after asking
    // from one dropped without asking.
    int asked = 0;
};

// Takes the backend by pointer, which is copied into the coroutine frame and so does not depend on
// the lambda that made the call. The lock is taken after the hop, never across it. The fake must
// outlive any call still running, which TearDown ensures by joining the pool.
asio::awaitable<std::optional<Reports::Target>> attributeWith(FakeBackend* backend) {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    std::lock_guard lock(backend->mutex);
    ++backend->asked;
    if (backend->script.empty()) co_return backend->steady;
    std::optional<Reports::Target> answer = backend->script.front();
    backend->script.pop_front();
    co_return answer;
}

// Only the interceptor flag varies between cases; the other values are fixed filler.
ContainerSpec container(bool gitInterceptor) {
    return ContainerSpec("morvane-abcd1234", "agent:1", {}, "/work", {}, 600, "/staging", "/home/agent",
                         gitInterceptor, 2, 4, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
}

class ClaudeCommandReportsTest : public ::testing::Test {
protected:
    // The server must be started before any post, as that yields the port. The coordinator gets
    // its arbiter before the fake names it as the steady target, so an unscripted report has
    // somewhere to go from the start.
    void SetUp() override {
        server = MCPApprovalServer::create(pool.get_executor(), std::chrono::seconds(20));
        port = await(pool, server->start("127.0.0.1"));
        coordinator = std::make_shared<ConflictCoordinator>(pool.get_executor());
        await(pool, coordinator->setArbiter(arbiter));
        fake.steady = Reports::Target{SessionID("backend-session"), coordinator};
        reports = Reports::create(pool.get_executor(), owner, [f = &fake] { return attributeWith(f); });
    }
    // Stops the server first so that no new reports come in, then drops the references and joins
    // the pool. The join waits for coroutines still running, which use the fake and the arbiter,
    // before the fixture's members are destroyed.
    void TearDown() override {
        await(pool, server->stop());
        server.reset();
        reports.reset();
        pool.join();
    }

    void registerAll(const std::string& t = reportsToken) {
        await(pool, reports->registerHandlers(*server, t, Kinds{true, true, true, true}));
    }
    // The status code of a report posted with the token.
    int postReport(std::string_view path, const std::string& body, const std::string& t = reportsToken) {
        // Each post opens its own connection, and the bearer token alone says which run it belongs
        // to.
        auto client = RawClient::tcp(port);
        client.send(post(std::string(path), body, "Authorization: Bearer " + t + "\r\n"));
        const std::string reply = client.readResponse().value_or("");
        // In "HTTP/1.1 202 ..." the status starts at index 9 and is three characters long. A
        // missing or shorter reply gives 0, which matches no expected status.
        return reply.size() > 12 ? std::stoi(reply.substr(9, 3)) : 0;
    }
    // Accepts more lines than asked for, so tests that care about extras compare the count or the
    // whole list afterwards.
    bool logged(std::size_t count) {
        return pollUntil([&] { return arbiter->lines().size() >= count; });
    }
    // Posts a git report that must get through, and waits for it: everything queued before it
    // has then been handled.
    void flush() {
        // Counted before posting, since the sentinel's line could otherwise already be included
        // and the wait would then ask for one line too many.
        const std::size_t before = arbiter->lines().size();
        ASSERT_EQ(postReport(MCPReportRecords::gitEventPath, R"({"argv":["git","sentinel"]})"), 202);
        ASSERT_TRUE(logged(before + 1));
    }

    // Four threads let reports truly overlap if the queue allowed it. Declared first, the pool is
    // destroyed last, after the objects that use its executor.
    asio::thread_pool pool{4};
    std::shared_ptr<MCPApprovalServer> server;
    std::uint16_t port = 0;
    std::shared_ptr<RecordingArbiter> arbiter = std::make_shared<RecordingArbiter>();
    std::shared_ptr<ConflictCoordinator> coordinator;
    // Stands for the backend's lifetime: resetting it is how a test releases the backend while
    // server and reports live on.
    std::shared_ptr<int> owner = std::make_shared<int>(0);
    FakeBackend fake;
    std::shared_ptr<Reports> reports;
};

TEST(ClaudeCommandReportsKinds, FollowWhereTheRunWorks) {
    const Kinds all{true, true, true, true};
    const Kinds shellOnly{false, false, false, true};
    struct Case {
        std::string name;
        std::optional<ContainerSpec> container;
        bool tavix;
        bool tolm;
        Kinds expected;
    };
    // A container decides by its interceptor alone: without one only shell reports remain, even
    // with both host flags true. On the host either flag is enough for all four kinds, and with
    // neither there are none.
    const std::vector<Case> cases = {
        {"container with the git interceptor", container(true), false, false, all},
        {"container without it, whatever the host", container(false), true, true, shellOnly},
        {"host of the system's own distribution", std::nullopt, true, false, all},
        {"host with the agent shell", std::nullopt, false, true, all},
        {"plain host", std::nullopt, false, false, Kinds{}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Reports::kindsFor(c.container, c.tavix, c.tolm), c.expected);
    }
}

TEST_F(ClaudeCommandReportsTest, RegistersOnlyTheEndpointsOfItsKinds) {
    // Three tokens share one server and one reports object, so the statuses below show that
    // endpoints are opened per token and not for the server as a whole.
    await(pool, reports->registerHandlers(*server, "shell-only", Kinds{false, false, false, true}));
    await(pool, reports->registerHandlers(*server, "none", Kinds{}));
    registerAll();
    const std::string shell = R"({"type":"shell-batch","events":[]})";
    struct Case {
        std::string token;
        std::string_view path;
        int status;
    };
    const std::vector<Case> cases = {
        {reportsToken, MCPReportRecords::gitEventPath, 202},
        {reportsToken, MCPReportRecords::ghEventPath, 202},
        {reportsToken, MCPReportRecords::commandEventPath, 202},
        {reportsToken, MCPReportRecords::shellEventPath, 202},
        {"shell-only", MCPReportRecords::gitEventPath, 401},
        {"shell-only", MCPReportRecords::ghEventPath, 401},
        {"shell-only", MCPReportRecords::commandEventPath, 401},
        {"shell-only", MCPReportRecords::shellEventPath, 202},
        {"none", MCPReportRecords::shellEventPath, 401},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.token + " " + std::string(c.path));
        // The shell endpoint gets a well-formed empty batch, while the other three accept a bare
        // "{}". An unregistered pair of token and path answers 401, just as an unknown token
        // would.
        EXPECT_EQ(postReport(c.path, c.path == MCPReportRecords::shellEventPath ? shell : "{}", c.token),
                  c.status);
    }
}

TEST_F(ClaudeCommandReportsTest, HandsEachReportOnUnderTheBackendsSession) {
    registerAll();
    // Each report names another session; the backend's own is the one that counts.
    ASSERT_EQ(
        postReport(MCPReportRecords::gitEventPath, R"({"argv":["git","commit","-m","x"],"cwd":"/elsewhere",
        "exitCode":1,"subcommand":"commit","sessionId":"other"})"),
        202);
    ASSERT_EQ(postReport(MCPReportRecords::ghEventPath,
                         R"({"argv":["gh","pr","create"],"exitCode":0,"sessionId":"other"})"),
              202);
    ASSERT_EQ(postReport(MCPReportRecords::commandEventPath,
                         R"({"command":"ls","argv":["ls","-l"],"cwd":"/w","exitCode":2,
        "durationMs":5,"stdout":"a","stderr":"b","truncated":true,"sessionId":"other"})"),
              202);
    ASSERT_EQ(postReport(MCPReportRecords::shellEventPath, R"({"type":"shell-batch","sessionId":"other",
        "environmentKind":"container","environmentId":"c1","environmentLabel":"box",
        "events":[{"kind":"exec","argv":["make"],"cwd":"/w","exitCode":0}]})"),
              202);
    ASSERT_TRUE(logged(4));

    // The lines follow the order of posting across all four kinds, so they share one queue. The
    // session shown comes from the backend's answer, although every body says "other".
    EXPECT_EQ(arbiter->lines(), (std::vector<std::string>{
                                    "git backend-session [git commit -m x] 1",
                                    "gh backend-session [gh pr create] 0",
                                    "command backend-session [ls -l]",
                                    "shell backend-session [make]",
                                }));
    // Command and shell reports go on whole, as the server parsed them.
    const MCPReportRecords::CommandReportCall command{
        "ls",   {"ls", "-l"}, std::nullopt, "/w", 2,
        5,      "a",          "b",          true, MCPReportRecords::CommandReportCall::Source::shim,
        "other"};
    // The parsed call still carries "other" as its own session, because attribution travels beside
    // the report and does not rewrite it. The source is shim although the body names none.
    EXPECT_EQ(arbiter->commands, std::vector{command});
    const MCPReportRecords::ShellReportCall shell{
        MCPReportRecords::ShellReportCall::Kind::exec({"make"}, "/w", 0, std::nullopt), "other",
        TolmEnvironment{TolmEnvironment::Kind::container, "c1", "box"}};
    EXPECT_EQ(arbiter->shells, std::vector{shell});
}

TEST_F(ClaudeCommandReportsTest, KeepsTheOrderOfABurst) {
    arbiter->stagger = true;
    registerAll();
    std::vector<std::string> expected;
    // Two batches of 60 events must give 120 lines numbered 0 to 119. The second is posted once
    // the first is accepted, not once it is handled, so order is checked within a batch and across
    // the two.
    for (int batch = 0; batch < 2; ++batch) {
        std::string events;
        for (int i = 0; i < 60; ++i) {
            const std::string n = std::to_string(batch * 60 + i);
            events +=
                std::string(events.empty() ? "" : ",") + R"({"kind":"exec","argv":["step",")" + n + R"("]})";
            expected.push_back("shell backend-session [step " + n + "]");
        }
        ASSERT_EQ(postReport(MCPReportRecords::shellEventPath,
                             R"({"type":"shell-batch","events":[)" + events + "]}"),
                  202);
    }
    ASSERT_TRUE(logged(expected.size()));
    EXPECT_EQ(arbiter->lines(), expected);
}

TEST_F(ClaudeCommandReportsTest, DropsWhatItCannotAttributeAndGoesOn) {
    registerAll();
    auto arbiterless = std::make_shared<ConflictCoordinator>(pool.get_executor());
    auto orphaned = std::make_shared<ConflictCoordinator>(pool.get_executor());
    {
        auto gone = std::make_shared<RecordingArbiter>();
        // The only reference the test holds to this arbiter ends with the block, leaving a
        // coordinator that was given an arbiter which is now released.
        await(pool, orphaned->setArbiter(gone));
    }
    struct Case {
        std::string name;
        std::optional<Reports::Target> answer;
    };
    const std::vector<Case> cases = {
        {"no session or no coordinator", std::nullopt},
        {"a target without coordinator", Reports::Target{SessionID("s"), nullptr}},
        {"a coordinator without arbiter", Reports::Target{SessionID("s"), arbiterless}},
        {"a coordinator whose arbiter was released", Reports::Target{SessionID("s"), orphaned}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(fake.mutex);
            // Reports are handled in order, so the dropped report takes this one entry and the
            // sentinel that follows finds the script empty and gets the steady target.
            fake.script.push_back(c.answer);
        }
        const std::size_t before = arbiter->lines().size();
        EXPECT_EQ(postReport(MCPReportRecords::gitEventPath, R"({"argv":["git","dropped"]})"), 202);
        flush();
        // Exactly one new line, the sentinel's, shows both that the report was dropped and that
        // the queue kept working after it.
        EXPECT_EQ(arbiter->lines().size(), before + 1);
        EXPECT_EQ(arbiter->lines().back(), "git backend-session [git sentinel] 0");
    }
}

TEST_F(ClaudeCommandReportsTest, DropsReportsOnceTheBackendIsReleased) {
    registerAll();
    flush();
    // Taken after flush(), when the sentinel's question has already been counted.
    const int asked = fake.asked;
    owner.reset();
    EXPECT_EQ(postReport(MCPReportRecords::gitEventPath, R"({"argv":["git","late"]})"), 202);
    EXPECT_EQ(postReport(MCPReportRecords::shellEventPath,
                         R"({"type":"shell-batch","events":[{"kind":"exec","argv":["x"]}]})"),
              202);
    // A dropped report leaves nothing to poll for, and flush() cannot help because its sentinel
    // would be dropped as well. The pause gives a report that wrongly got through time to show.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(arbiter->lines().size(), 1u);
    std::lock_guard lock(fake.mutex);
    // An unchanged count shows that the reports were dropped before the released backend was asked
    // anything.
    EXPECT_EQ(fake.asked, asked);
}

TEST_F(ClaudeCommandReportsTest, RefusesReportsAfterTheTokenIsWithdrawn) {
    registerAll();
    flush();
    // Withdrawing the token closes all four endpoints at once, so these reports are refused at the
    // server with 401 instead of being accepted and dropped.
    await(pool, server->unregister(reportsToken));
    for (std::string_view path :
         {MCPReportRecords::gitEventPath, MCPReportRecords::ghEventPath, MCPReportRecords::commandEventPath})
        EXPECT_EQ(postReport(path, R"({"argv":["git","late"]})"), 401) << path;
    EXPECT_EQ(postReport(MCPReportRecords::shellEventPath,
                         R"({"type":"shell-batch","events":[{"kind":"exec","argv":["x"]}]})"),
              401);
    // The same queue serves the backend's next run.
    registerAll("next-run");
    ASSERT_EQ(postReport(MCPReportRecords::gitEventPath, R"({"argv":["git","next"]})", "next-run"), 202);
    // Two lines in total: the sentinel from the first run and the report from the next. The
    // refused posts in between added none.
    ASSERT_TRUE(logged(2));
    EXPECT_EQ(arbiter->lines(), (std::vector<std::string>{"git backend-session [git sentinel] 0",
                                                          "git backend-session [git next] 0"}));
}

} // namespace
} // namespace morvane::testing
