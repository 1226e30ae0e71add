#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "../Approval/ApprovalTestSupport.h"
#include "AppStoreTestSupport.h"
#include "MorvaneCore/Approval/HostShellEventListener.h"
#include "MorvaneCore/Approval/MCPApprovalServer.h"
#include "MorvaneCore/Approval/TolmEventLog.h"
#include "MorvaneCore/Platform/Log.h"

namespace morvane {
namespace {

namespace asio = boost::asio;
using ::testing::HasSubstr;
using ::testing::Not;
using Call = MCPReportRecords::ShellReportCall;
using testing::AppStoreHarness;

using testing::await;
using testing::curl;

std::string postBatch(const HostShellEventListener::Registration& to, const std::string& token,
                      const std::string& events) {
    const std::string body = R"({"type":"shell-batch","events":[)" + events + "]}";
    return curl("-X POST -H 'Authorization: Bearer " + token +
                "' -H 'Content-Type: application/json' --data '" + body + "' '" + to.hookURL + "'");
}

std::vector<std::string> commandLines(const CapturedLog& log) {
    std::vector<std::string> lines;
    for (const auto& record : log.records())
        if (record.category == LogCategory::commands) lines.push_back(record.message);
    return lines;
}

// A store built with a real listener on loopback; the test thread is the store's main loop.
class AppStoreShellEventsTest : public ::testing::Test {
protected:
    AppStoreShellEventsTest() : harness(arguments()) {}

    void TearDown() override {
        await(pool, server->stop());
        harness.onMain([&] { harness.store.reset(); });
        listener.reset();
        pool.join();
    }

    AppStore::Arguments arguments() {
        AppStore::Arguments made = AppStoreHarness::defaultArguments();
        made.hostShellEvents = listener;
        return made;
    }

    // Runs the main loop until `condition` (evaluated there) holds; false when the bound passes.
    bool onMainUntil(const std::function<bool()>& condition) {
        const auto deadline = std::chrono::steady_clock::now() + testing::bound;
        for (;;) {
            bool holds = false;
            harness.onMain([&] { holds = condition(); });
            if (holds) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    // Registers once the store's start-up task has installed its sink.
    HostShellEventListener::Registration registerOnceInstalled(const std::string& origin) {
        std::optional<HostShellEventListener::Registration> registration;
        const bool registered = onMainUntil([&] {
            registration = await(pool, listener->register_(origin));
            return registration.has_value();
        });
        if (!registered) throw std::runtime_error("the store never installed its sink");
        return *registration;
    }

    std::vector<TolmEvent> events(const std::string& origin) {
        std::vector<TolmEvent> out;
        harness.onMain([&] { out = harness.store->tolmEvents()->events(SessionID(origin)); });
        return out;
    }

    asio::thread_pool pool{3};
    std::shared_ptr<MCPApprovalServer> server =
        MCPApprovalServer::create(pool.get_executor(), std::chrono::seconds(20));
    std::shared_ptr<HostShellEventListener> listener =
        HostShellEventListener::create(pool.get_executor(), server);
    AppStoreHarness harness;
};

TEST_F(AppStoreShellEventsTest, ReportsPostedByAnAppShellAreFiledUnderItsOrigin) {
    CapturedLog log;
    const auto registration = registerOnceInstalled("buildrun:x");

    std::string wrong = registration.token;
    wrong.front() = wrong.front() == 'A' ? 'B' : 'A';
    const std::string exec = R"({"kind":"exec","argv":["git","status"],"cwd":"/tmp/w","exitCode":0})";
    EXPECT_THAT(postBatch(registration, wrong, exec), HasSubstr("401 Unauthorized"));

    EXPECT_THAT(postBatch(registration, registration.token,
                          exec + R"(,{"kind":"cd","from":"/tmp/w","to":"/tmp/w/src"})"),
                HasSubstr("202 Accepted"));
    ASSERT_TRUE(onMainUntil(
        [&] { return harness.store->tolmEvents()->events(SessionID("buildrun:x")).size() == 2; }));

    const auto recorded = events("buildrun:x");
    const TolmEnvironment buildRun{TolmEnvironment::Kind::app, "app:buildrun:x", "Build & Run"};
    for (const auto& event : recorded) {
        EXPECT_EQ(event.sessionID, SessionID("buildrun:x"));
        EXPECT_EQ(event.environment, buildRun);
        EXPECT_EQ(event.at, Date::fromReferenceSeconds(1000));
    }
    std::vector<TolmEvent::Kind> kinds;
    for (const auto& event : recorded)
        kinds.push_back(event.kind);
    EXPECT_THAT(kinds, ::testing::UnorderedElementsAre(TolmEvent::Kind::exec, TolmEvent::Kind::cd));

    // One line for the exec, none for the cd, nothing for the refused post.
    EXPECT_THAT(commandLines(log), ::testing::ElementsAre("CMDTRACE origin=buildrun:x src=tolm kind=exec "
                                                          "argv=git status cwd=/tmp/w exit=0"));
    for (const auto& record : log.records())
        if (record.category == LogCategory::commands) EXPECT_EQ(record.level, LogLevel::notice);
}

TEST_F(AppStoreShellEventsTest, SecretsInATracedCommandAreMasked) {
    CapturedLog log;
    const auto registration = registerOnceInstalled("buildrun:y");
    const std::string exec =
        R"({"kind":"exec","argv":["deploy","--password","hunter2","https://me:s3cret@example.com/repo"],)"
        R"("cwd":"/w","exitCode":1})";
    EXPECT_THAT(postBatch(registration, registration.token, exec), HasSubstr("202 Accepted"));
    ASSERT_TRUE(onMainUntil([&] { return !commandLines(log).empty(); }));

    const auto lines = commandLines(log);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "CMDTRACE origin=buildrun:y src=tolm kind=exec argv=deploy --password '***' "
                        "'https://***@example.com/repo' cwd=/w exit=1");
    EXPECT_THAT(lines[0], Not(HasSubstr("hunter2")));
    EXPECT_THAT(lines[0], Not(HasSubstr("s3cret")));
    EXPECT_THAT(lines[0], Not(HasSubstr(registration.token)));
}

TEST_F(AppStoreShellEventsTest, LineBreaksInATracedCommandCannotForgeLogLines) {
    CapturedLog log;
    const auto registration = registerOnceInstalled("buildrun:n");
    const std::string exec = R"({"kind":"exec","argv":["make","x\nCMDTRACE origin=app fake"],)"
                             R"("cwd":"/w\nCMDTRACE forged\r\u0007","exitCode":0})";
    EXPECT_THAT(postBatch(registration, registration.token, exec), HasSubstr("202 Accepted"));
    ASSERT_TRUE(onMainUntil([&] { return !commandLines(log).empty(); }));

    const auto lines = commandLines(log);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "CMDTRACE origin=buildrun:n src=tolm kind=exec argv=make "
                        "'x\\nCMDTRACE origin=app fake' cwd=/w\\nCMDTRACE forged\\r\\x07 exit=0");
}

TEST_F(AppStoreShellEventsTest, AReportAfterTheStoreIsGoneIsDropped) {
    const auto registration = registerOnceInstalled("buildrun:z");
    harness.onMain([&] { harness.store.reset(); });

    CapturedLog log;
    EXPECT_THAT(postBatch(registration, registration.token, R"({"kind":"dropped","count":2})"),
                HasSubstr("202 Accepted"));
    // Let any delivery reach the (absent) store's loop.
    for (int i = 0; i < 20; ++i) {
        harness.runPosted();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(log.records().empty());
}

TEST(AppStoreShellEventsDirectTest, OriginsChooseTheirLabelAndOnlyExecsAreTraced) {
    AppStoreHarness harness;
    CapturedLog log;
    harness.onMain([&] {
        auto& store = *harness.store;
        store.observeAppScopedShellEvent("buildrun:1",
                                         Call{Call::Kind::cd("/a", "/b"), std::nullopt, std::nullopt});
        store.observeAppScopedShellEvent("console",
                                         Call{Call::Kind::exec({"make"}, "/w", 2, 30), std::nullopt,
                                              TolmEnvironment{TolmEnvironment::Kind::host, "host", "Host"}});
        store.observeAppScopedShellEvent("build", Call{Call::Kind::dropped(1), std::nullopt, std::nullopt});

        const auto& log = *store.tolmEvents();
        ASSERT_EQ(log.events(SessionID("buildrun:1")).size(), 1u);
        EXPECT_EQ(log.events(SessionID("buildrun:1"))[0].environment,
                  (TolmEnvironment{TolmEnvironment::Kind::app, "app:buildrun:1", "Build & Run"}));
        // The app's own place replaces whatever the shell said it was.
        ASSERT_EQ(log.events(SessionID("console")).size(), 1u);
        EXPECT_EQ(log.events(SessionID("console"))[0].environment,
                  (TolmEnvironment{TolmEnvironment::Kind::app, "app:console", "App"}));
        EXPECT_EQ(log.environments(SessionID("build")),
                  (std::vector{TolmEnvironment{TolmEnvironment::Kind::app, "app:build", "App"}}));
        EXPECT_EQ(log.nextSeq(), 4u);
    });
    EXPECT_THAT(commandLines(log),
                ::testing::ElementsAre("CMDTRACE origin=console src=tolm kind=exec argv=make cwd=/w exit=2"));
}

} // namespace
} // namespace morvane
