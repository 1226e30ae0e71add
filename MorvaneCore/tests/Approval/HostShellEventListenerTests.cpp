#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ApprovalTestSupport.h"
#include "MorvaneCore/Approval/HostShellEventListener.h"
#include "MorvaneCore/Approval/MCPApprovalServer.h"

namespace morvane {
namespace {

using namespace morvane::testing;
using ::testing::HasSubstr;
using ShellReport = MCPReportRecords::ShellReportCall;
using ListenerRegistration = HostShellEventListener::Registration;

// What a sink was handed, from whichever thread handed it.
struct Received {
    std::mutex mutex;
    std::vector<std::pair<std::string, ShellReport>> reports;

    std::size_t size() {
        std::lock_guard lock(mutex);
        return reports.size();
    }
    std::vector<std::pair<std::string, ShellReport>> all() {
        std::lock_guard lock(mutex);
        return reports;
    }
};

asio::awaitable<void> collectInto(std::shared_ptr<Received> into, std::string origin, ShellReport call) {
    std::lock_guard lock(into->mutex);
    into->reports.emplace_back(std::move(origin), std::move(call));
    co_return;
}

HostShellEventListener::Sink sinkInto(std::shared_ptr<Received> into) {
    return [into](std::string origin, ShellReport call) {
        return collectInto(into, std::move(origin), std::move(call));
    };
}

std::string batch(const std::string& events) {
    return R"({"type":"shell-batch","events":[)" + events + "]}";
}

// Posts a body as a host shell does; returns curl's head and body.
std::string postReport(const std::string& url, const std::string& token, const std::string& body) {
    return curl("-X POST -H 'Authorization: Bearer " + token +
                "' -H 'Content-Type: application/json' --data '" + body + "' '" + url + "'");
}

class HostShellEventListenerTest : public ::testing::Test {
protected:
    void TearDown() override {
        await(pool, server->stop());
        listener.reset();
        server.reset();
        pool.join();
    }

    std::optional<ListenerRegistration> registerOrigin(const std::string& origin) {
        return await(pool, listener->register_(origin));
    }
    void install(std::shared_ptr<Received> into) {
        await(pool, listener->install(sinkInto(std::move(into))));
    }

    asio::thread_pool pool{3};
    std::shared_ptr<MCPApprovalServer> server =
        MCPApprovalServer::create(pool.get_executor(), std::chrono::seconds(20));
    std::shared_ptr<HostShellEventListener> listener =
        HostShellEventListener::create(pool.get_executor(), server);
    std::shared_ptr<Received> received = std::make_shared<Received>();
};

TEST_F(HostShellEventListenerTest, WithoutASinkNothingIsRegisteredAndNothingListens) {
    EXPECT_EQ(registerOrigin("buildrun:a"), std::nullopt);
    EXPECT_EQ(await(pool, listener->boundPort()), std::nullopt);
    EXPECT_EQ(await(pool, server->port()), 0);
}

TEST_F(HostShellEventListenerTest, RegistrationsShareThePortAndCarryReportsToTheSink) {
    install(received);
    const auto first = registerOrigin("buildrun:a");
    const auto second = registerOrigin("buildrun:a");
    ASSERT_TRUE(first && second);
    const auto port = await(pool, listener->boundPort());
    ASSERT_TRUE(port && *port != 0);
    EXPECT_EQ(first->hookURL, "http://127.0.0.1:" + std::to_string(*port) + "/shell-event");
    EXPECT_EQ(second->hookURL, first->hookURL);
    EXPECT_NE(first->token, second->token);
    EXPECT_THAT(first->token,
                ::testing::MatchesRegex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-"
                                        "[0-9A-F]{12}"));

    const std::string events = R"({"kind":"exec","argv":["make"],"cwd":"/w","exitCode":2},)"
                               R"({"kind":"cd","from":"/a","to":"/b"})";
    EXPECT_THAT(postReport(first->hookURL, first->token, batch(events)), HasSubstr("202 Accepted"));
    ASSERT_TRUE(pollUntil([&] { return received->size() == 2; }));
    for (const auto& [origin, call] : received->all())
        EXPECT_EQ(origin, "buildrun:a");
    std::vector<ShellReport> calls;
    for (const auto& report : received->all())
        calls.push_back(report.second);
    EXPECT_THAT(calls, ::testing::UnorderedElementsAre(
                           ShellReport{ShellReport::Kind::exec({"make"}, "/w", 2, std::nullopt), std::nullopt,
                                       std::nullopt},
                           ShellReport{ShellReport::Kind::cd("/a", "/b"), std::nullopt, std::nullopt}));
}

TEST_F(HostShellEventListenerTest, WrongTokensAndMalformedBatchesRecordNothing) {
    install(received);
    const auto registration = registerOrigin("app:x");
    ASSERT_TRUE(registration);
    const std::string exec = batch(R"({"kind":"exec","argv":["ls"],"cwd":"/","exitCode":0})");

    std::string wrong = registration->token;
    wrong.back() = wrong.back() == 'A' ? 'B' : 'A';
    for (const std::string& token : {wrong, std::string(""), registration->token + "0"}) {
        SCOPED_TRACE(token);
        const std::string reply = postReport(registration->hookURL, token, exec);
        EXPECT_THAT(reply, HasSubstr("401 Unauthorized"));
        EXPECT_THAT(reply, HasSubstr(R"({"error":"invalid bearer token"})"));
    }
    for (const std::string& body : {std::string("not json"), std::string(R"({"type":"command-batch"})"),
                                    batch(R"({"kind":"unknown"})")}) {
        SCOPED_TRACE(body);
        EXPECT_THAT(postReport(registration->hookURL, registration->token, body), HasSubstr("202 Accepted"));
    }
    // A report spawns its delivery before the answer goes out, so nothing is still on its way.
    EXPECT_EQ(received->size(), 0u);

    EXPECT_THAT(postReport(registration->hookURL, registration->token, exec), HasSubstr("202 Accepted"));
    ASSERT_TRUE(pollUntil([&] { return received->size() == 1; }));
}

TEST_F(HostShellEventListenerTest, UnregisteringOneTokenKeepsTheOthers) {
    install(received);
    const auto ended = registerOrigin("buildrun:a");
    const auto kept = registerOrigin("buildrun:a");
    ASSERT_TRUE(ended && kept);
    await(pool, listener->unregister(ended->token));
    // Again: only repeats the removals.
    await(pool, listener->unregister(ended->token));

    const std::string dropped = batch(R"({"kind":"dropped","count":1})");
    EXPECT_THAT(postReport(ended->hookURL, ended->token, dropped), HasSubstr("401 Unauthorized"));
    EXPECT_THAT(postReport(kept->hookURL, kept->token, dropped), HasSubstr("202 Accepted"));
    ASSERT_TRUE(pollUntil([&] { return received->size() == 1; }));
    EXPECT_EQ(received->all().front().first, "buildrun:a");
}

TEST_F(HostShellEventListenerTest, ASecondSinkTakesTheLaterReports) {
    install(received);
    const auto registration = registerOrigin("app:x");
    ASSERT_TRUE(registration);
    const std::string dropped = batch(R"({"kind":"dropped","count":1})");
    EXPECT_THAT(postReport(registration->hookURL, registration->token, dropped), HasSubstr("202 Accepted"));
    ASSERT_TRUE(pollUntil([&] { return received->size() == 1; }));

    auto later = std::make_shared<Received>();
    install(later);
    EXPECT_THAT(postReport(registration->hookURL, registration->token, dropped), HasSubstr("202 Accepted"));
    ASSERT_TRUE(pollUntil([&] { return later->size() == 1; }));
    EXPECT_EQ(received->size(), 1u);
}

TEST(HostShellEventListenerOwnServerTest, MadeWithItsOwnServerItListensOnlyOnceASinkIsThere) {
    asio::thread_pool pool{2};
    auto listener = HostShellEventListener::create(pool.get_executor());
    EXPECT_EQ(await(pool, listener->register_("buildrun:a")), std::nullopt);
    EXPECT_EQ(await(pool, listener->boundPort()), std::nullopt);
    listener.reset();
    pool.join();
}

} // namespace
} // namespace morvane
