#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "CredentialTestSupport.h"
#include "MorvaneCore/Credentials/ClaudeLoginKeychain.h"
#include "MorvaneCore/Credentials/FileKeychain.h"
#include "MorvaneCore/Credentials/SubscriptionUsage.h"
#include "MorvaneCore/Net/HTTPSClient.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "Net/TestTLS.h"
#include "Support/TempDir.h"

namespace morvane {
namespace {

using testing::TestHTTPExchange;
using testing::TestHTTPServer;

TEST(SubscriptionUsageParse, WindowRules) {
    const SubscriptionUsage usage = SubscriptionUsageFetcher::parse(R"({
        "five_hour": {"utilization": 42, "resets_at": "2025-03-01T10:00:00.500Z"},
        "seven_day": {"utilization": 12.5, "resets_at": "next week"},
        "seven_day_opus": null,
        "seven_day_sonnet": {"utilization": "80"},
        "extra_usage": {"utilization": 99}
    })");
    ASSERT_TRUE(usage.fiveHour);
    EXPECT_EQ(usage.fiveHour->utilization, 42.0) << "an integer share reads as a double";
    EXPECT_EQ(usage.fiveHour->resetsAt, Date::parseISO8601("2025-03-01T10:00:00.500Z"));
    ASSERT_TRUE(usage.sevenDay) << "an unreadable reset time leaves the window present";
    EXPECT_FALSE(usage.sevenDay->resetsAt);
    EXPECT_FALSE(usage.sevenDayOpus) << "null is no window";
    EXPECT_FALSE(usage.sevenDaySonnet) << "a share given as text is no window";
    EXPECT_EQ(usage.peakUtilization(), 42.0) << "other keys are ignored";

    const SubscriptionUsage none = SubscriptionUsageFetcher::parse(R"({"five_hour": {"resets_at": null}})");
    EXPECT_EQ(none, SubscriptionUsage{});
    EXPECT_FALSE(none.peakUtilization());
}

TEST(SubscriptionUsageParse, NonObjectsFail) {
    try {
        SubscriptionUsageFetcher::parse("[1, 2]");
        ADD_FAILURE() << "an array is no usage";
    } catch (const SubscriptionUsageError& error) {
        EXPECT_EQ(error.kind(), SubscriptionUsageError::Kind::badResponse);
    }
    EXPECT_THROW(SubscriptionUsageFetcher::parse("<html>busy</html>"), std::exception);
}

TEST(SubscriptionUsageWindow, AResetWindowReadsZeroButCountsForThePeak) {
    const Date reset = Date::fromReferenceSeconds(1000);
    const UsageWindow window{.utilization = 90, .resetsAt = reset};
    EXPECT_EQ(window.utilizationAt(reset.addingSeconds(-1)), 90.0);
    EXPECT_EQ(window.utilizationAt(reset), 0.0);
    const SubscriptionUsage usage{.fiveHour = window,
                                  .sevenDay = UsageWindow{.utilization = 10, .resetsAt = {}}};
    EXPECT_EQ(usage.peakUtilization(), 90.0);
}

TEST(SubscriptionUsageToken, StoredLoginShapes) {
    struct Case {
        const char* fault;
        std::optional<std::string> stored;
        bool disabled;
        std::optional<std::string> token;
    };
    const std::vector<Case> cases = {
        {"a stored login gives its token", R"({"claudeAiOauth": {"accessToken": "A1", "refreshToken": "R"}})",
         false, "A1"},
        {"the login sync switched off gives none", R"({"claudeAiOauth": {"accessToken": "A1"}})", true,
         std::nullopt},
        {"no access token gives none", R"({"claudeAiOauth": {"refreshToken": "R"}})", false, std::nullopt},
        {"a token that is no text gives none", R"({"claudeAiOauth": {"accessToken": 7}})", false,
         std::nullopt},
        {"text that is no JSON gives none", "not json", false, std::nullopt},
        {"bytes that are no UTF-8 give none", std::string("\xff\xfe{}", 4), false, std::nullopt},
        {"nothing stored gives none", std::nullopt, false, std::nullopt},
    };
    for (const Case& c : cases) {
        testing::TempDir dir;
        FileKeychain keychain(dir.path / "secrets");
        if (c.stored) {
            KeychainQuery item = ClaudeLoginKeychain::ownedIdentity();
            item.valueData = testing::secretBytes(*c.stored);
            keychain.set(item, "Claude");
        }
        EXPECT_EQ(SubscriptionUsageFetcher::oauthToken(keychain, c.disabled), c.token) << c.fault;
    }
}

TEST(SubscriptionUsageEndpoint, SettingReplacesTheDefault) {
    InMemorySettingsStore settings;
    EXPECT_EQ(SubscriptionUsageFetcher::endpoint(settings), "https://api.anthropic.com/api/oauth/usage");
    settings.set(SubscriptionUsageFetcher::settingsKey, std::string("  http://127.0.0.1:9/usage "));
    EXPECT_EQ(SubscriptionUsageFetcher::endpoint(settings), "http://127.0.0.1:9/usage");
}

class SubscriptionUsageFetch : public ::testing::Test {
protected:
    template <class T> T run(boost::asio::awaitable<T> work) {
        auto future = boost::asio::co_spawn(pool, std::move(work), boost::asio::use_future);
        if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
            throw std::runtime_error("the fetch did not end");
        return future.get();
    }
    boost::asio::thread_pool pool{1};
    std::shared_ptr<HTTPSClient> client =
        HTTPSClient::create(pool.get_executor(), {.allowLoopbackHTTP = true});
};

TEST_F(SubscriptionUsageFetch, SendsTheTokenOnlyInTheAuthorizationHeader) {
    TestHTTPServer server([](TestHTTPExchange& exchange) {
        exchange.respond(200, {{"Content-Type", "application/json"}}, R"({"five_hour": {"utilization": 3}})");
    });
    const SubscriptionUsage usage =
        run(SubscriptionUsageFetcher::fetch(*client, server.url("/api/oauth/usage", "127.0.0.1"), "T0KEN"));
    EXPECT_EQ(usage.fiveHour->utilization, 3.0);
    const std::vector<testing::TestHTTPRequest> requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const testing::TestHTTPRequest& request = requests[0];
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, "/api/oauth/usage");
    EXPECT_EQ(request.header("Authorization"), "Bearer T0KEN");
    EXPECT_EQ(request.header("anthropic-beta"), "oauth-2025-04-20");
    EXPECT_EQ(request.header("anthropic-version"), "2023-06-01");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.target.find("T0KEN"), std::string::npos);
}

TEST_F(SubscriptionUsageFetch, AnAnswerLargerThanAUsageObjectCanBeIsNotRead) {
    std::string body = R"({"five_hour": {"utilization": 3}})";
    body.resize(SubscriptionUsageFetcher::maxResponseBytes + 1, ' ');
    TestHTTPServer server([&](TestHTTPExchange& exchange) { exchange.respond(200, {}, body); });
    try {
        run(SubscriptionUsageFetcher::fetch(*client, server.url("/u", "127.0.0.1"), "T"));
        ADD_FAILURE() << "an answer past the bound must raise";
    } catch (const HTTPClientError& error) {
        EXPECT_EQ(error.kind(), HTTPClientError::Kind::tooLarge) << error.what();
    }
}

TEST_F(SubscriptionUsageFetch, StatusesAndMissingToken) {
    TestHTTPServer server([](TestHTTPExchange& exchange) { exchange.respond(429, {}, "slow down"); });
    try {
        run(SubscriptionUsageFetcher::fetch(*client, server.url("/u", "127.0.0.1"), "T"));
        ADD_FAILURE() << "a 429 must raise";
    } catch (const SubscriptionUsageError& error) {
        EXPECT_EQ(error.kind(), SubscriptionUsageError::Kind::http);
        EXPECT_EQ(error.status(), 429);
    }
    testing::TempDir dir;
    FileKeychain empty(dir.path / "secrets");
    try {
        run(SubscriptionUsageFetcher::fetch(*client, server.url("/u", "127.0.0.1"), empty));
        ADD_FAILURE() << "no stored login must raise";
    } catch (const SubscriptionUsageError& error) {
        EXPECT_EQ(error.kind(), SubscriptionUsageError::Kind::noToken);
    }
    EXPECT_EQ(server.requests().size(), 1u) << "without a token nothing is sent";
}

} // namespace
} // namespace morvane
