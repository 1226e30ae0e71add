// ClaudeOAuth over the real HTTP client against the loopback OAuth stand-in: the whole sign-in
// through its pages, the token endpoint's checks, rotation, and every kind of bad answer.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/url/parse.hpp>

#include "Backends/ClaudeCode/OAuthStandIn.h"
#include "CredentialTestSupport.h"
#include "MorvaneCore/Credentials/AgentCredentialFormats.h"
#include "MorvaneCore/Credentials/ClaudeOAuth.h"
#include "MorvaneCore/Net/HTTPSClient.h"
#include "MorvaneProtocol/JSONValue.h"

namespace morvane {
namespace {

namespace asio = boost::asio;
using std::chrono::system_clock;
using testing::OAuthStandIn;
using testing::OAuthTokenAnswer;

using testing::fixedNow;
using testing::fixedNowMillis;
const std::string loopbackRedirect = "http://localhost:54545/callback";

std::string queryValue(const std::string& url, std::string_view name) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return {};
    auto it = parsed->params().find(name);
    return it == parsed->params().end() ? std::string() : std::string((*it).value);
}

JSONValue oauthObjectOf(const std::string& login) {
    const JSONValue top = JSONValue::parse(login);
    const JSONValue* member = top["claudeAiOauth"];
    return member ? *member : JSONValue();
}

std::string stringAt(const JSONValue& object, std::string_view key) {
    const JSONValue* value = object[key];
    return value && value->stringValue() ? *value->stringValue() : std::string("<absent>");
}

class ClaudeOAuthStandInTest : public ::testing::Test {
protected:
    asio::io_context io;
    std::shared_ptr<HTTPSClient> client = HTTPSClient::create(io.get_executor(), {.allowLoopbackHTTP = true});
    OAuthStandIn standIn;
    ClaudeOAuth oauth{ClaudeOAuth::liveTransport(client), [] { return fixedNow; },
                      ClaudeOAuth::Configuration::onOrigin(standIn.origin())};
    ClaudeOAuth::PKCE pkce = ClaudeOAuth::PKCE::generate();

    // Runs the work on this test's context until it is done: `run()` alone would wait out the
    // idle connections the client keeps, and a context that once ran out of work must be
    // restarted before it runs anything again.
    template <typename T> T run(asio::awaitable<T> work) {
        auto future = asio::co_spawn(io, std::move(work), asio::use_future);
        return settle(future);
    }

    template <typename T> T settle(std::future<T>& future) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
               std::chrono::steady_clock::now() < deadline)
            runOnce();
        if (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            throw std::runtime_error("the work did not finish in time");
        return future.get();
    }

    void runOnce() {
        if (io.stopped()) io.restart();
        io.run_one_for(std::chrono::milliseconds(50));
    }

    HTTPClientResponse get(std::string url) {
        return run(client->send(HTTPClientRequest{.method = "GET", .url = std::move(url)}));
    }

    // The browser's part: the authorization page redirects to `redirect` with a code.
    std::string authorizedRedirect(const std::string& redirect, const ClaudeOAuth::PKCE& with) {
        const HTTPClientResponse page = get(oauth.authorizeURL(redirect, with));
        EXPECT_EQ(page.status, 302) << page.body;
        for (const auto& [name, value] : page.headers)
            if (name == "Location" || name == "location") return value;
        ADD_FAILURE() << "no Location";
        return {};
    }

    std::string codeFor(const ClaudeOAuth::PKCE& with, const std::string& redirect = loopbackRedirect) {
        return queryValue(authorizedRedirect(redirect, with), "code");
    }

    std::string exchange(std::string raw, const ClaudeOAuth::PKCE& with,
                         const std::string& redirect = loopbackRedirect) {
        return run(oauth.exchange(std::move(raw), with, redirect));
    }

    std::optional<ClaudeOAuth::OAuthError> exchangeFailure(std::string raw, const ClaudeOAuth::PKCE& with,
                                                           const std::string& redirect = loopbackRedirect) {
        try {
            exchange(std::move(raw), with, redirect);
        } catch (const ClaudeOAuth::OAuthError& error) {
            return error;
        }
        return std::nullopt;
    }

    ClaudeOAuth::RefreshOutcome refresh(std::string token) { return run(oauth.refresh(std::move(token))); }

    // A signed-in login's refresh token, "R1".
    std::string signIn() {
        const std::string login = exchange(codeFor(pkce), pkce);
        return stringAt(oauthObjectOf(login), "refreshToken");
    }
};

TEST_F(ClaudeOAuthStandInTest, signsInThroughTheCodePageAndRefreshesWithRotation) {
    const std::string redirect = oauth.configuration().consoleRedirect;
    const std::string location = authorizedRedirect(redirect, pkce);
    EXPECT_EQ(location.rfind(redirect + "?", 0), 0u) << location;
    EXPECT_EQ(queryValue(location, "state"), pkce.state);

    // The hosted page shows "code#state"; the user pastes it with the white space a copy brings.
    const HTTPClientResponse page = get(location);
    ASSERT_EQ(page.status, 200);
    const std::string shown = queryValue(location, "code") + "#" + pkce.state;
    EXPECT_NE(page.body.find(shown), std::string::npos) << page.body;

    const std::string login = exchange("  " + shown + "\n", pkce, redirect);
    EXPECT_EQ(oauthObjectOf(login),
              JSONValue::object(
                  {{"accessToken", "A1"},
                   {"refreshToken", "R1"},
                   {"expiresAt", fixedNowMillis + 3600'000},
                   {"scopes", JSONValue::array({"org:create_api_key", "user:profile", "user:inference"})},
                   {"subscriptionType", "max"}}));

    const auto refreshed = refresh("R1");
    ASSERT_TRUE(std::holds_alternative<ClaudeOAuth::Refreshed>(refreshed));
    const JSONValue next = oauthObjectOf(std::get<ClaudeOAuth::Refreshed>(refreshed).credentialJSON);
    EXPECT_EQ(stringAt(next, "accessToken"), "A2");
    EXPECT_EQ(stringAt(next, "refreshToken"), "R2");
    // A used refresh token is refused from then on; the new one works.
    EXPECT_EQ(refresh("R1"), ClaudeOAuth::RefreshOutcome(ClaudeOAuth::InvalidGrant{}));
    EXPECT_FALSE(standIn.isLiveRefreshToken("R1"));
    EXPECT_TRUE(std::holds_alternative<ClaudeOAuth::Refreshed>(refresh("R2")));
    EXPECT_EQ(standIn.grantTypes(), (std::vector<std::string>{"authorization_code", "refresh_token",
                                                              "refresh_token", "refresh_token"}));
}

TEST_F(ClaudeOAuthStandInTest, aTamperedStateMakesNoTokenRequest) {
    const std::string code = codeFor(pkce);
    EXPECT_EQ(exchangeFailure(code + "#" + pkce.state + "x", pkce), ClaudeOAuth::OAuthError::stateMismatch());
    EXPECT_EQ(exchangeFailure(code + "#", pkce), ClaudeOAuth::OAuthError::stateMismatch());
    EXPECT_EQ(standIn.tokenRequestCount(), 0u);
    // The code was not spent: the right state still signs in.
    EXPECT_NO_THROW(exchange(code + "#" + pkce.state, pkce));
}

TEST_F(ClaudeOAuthStandInTest, theTokenEndpointRefusesWhatDoesNotBelongToTheCode) {
    struct Case {
        const char* what;
        std::string raw;
        ClaudeOAuth::PKCE pkce;
        std::string redirect;
    };
    const std::string spentCode = codeFor(pkce);
    exchange(spentCode, pkce);
    const ClaudeOAuth::PKCE otherVerifier(ClaudeOAuth::PKCE::generate().verifier, pkce.state);
    const std::vector<Case> cases{
        {"a code used twice", spentCode, pkce, loopbackRedirect},
        {"an unknown code", "code-999", pkce, loopbackRedirect},
        {"another redirect URI", codeFor(pkce), pkce, "http://localhost:54546/callback"},
        {"another verifier", codeFor(pkce), otherVerifier, loopbackRedirect},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto error = exchangeFailure(c.raw, c.pkce, c.redirect);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), ClaudeOAuth::OAuthError::Kind::httpStatus);
        EXPECT_EQ(error->status(), 400);
        EXPECT_EQ(ClaudeOAuth::tokenErrorSummary(error->body()).rfind("invalid_grant: ", 0), 0u)
            << error->body();
    }
}

TEST_F(ClaudeOAuthStandInTest, theAuthorizationPageChecksItsItems) {
    const std::string url = oauth.authorizeURL(loopbackRedirect, pkce);
    ASSERT_TRUE(standIn.approve(url));
    const std::vector<std::pair<std::string, std::string>> tampered{
        {"client_id=", "client_id=0000"},
        {"response_type=code", "response_type=token"},
        {"code_challenge_method=S256", "code_challenge_method=plain"},
        {"code_challenge=", "code_challenge_x="},
        {"redirect_uri=", "redirect_uri_x="},
    };
    for (const auto& [from, to] : tampered) {
        std::string changed = url;
        changed.replace(changed.find(from), from.size(), to);
        EXPECT_FALSE(standIn.approve(changed)) << changed;
        EXPECT_EQ(get(changed).status, 400) << changed;
    }
}

TEST_F(ClaudeOAuthStandInTest, refreshReadsEveryKindOfAnswer) {
    struct Case {
        const char* what;
        OAuthTokenAnswer answer;
        ClaudeOAuth::RefreshOutcome expected;
    };
    const std::vector<Case> cases{
        {"500", OAuthTokenAnswer::withStatus(500, "{}"), ClaudeOAuth::TransientFailure{}},
        {"429", OAuthTokenAnswer::withStatus(429, R"({"error":"rate_limited"})"),
         ClaudeOAuth::TransientFailure{}},
        {"401", OAuthTokenAnswer::withStatus(401, R"({"error":"invalid_grant"})"),
         ClaudeOAuth::InvalidGrant{}},
        {"not JSON", OAuthTokenAnswer::malformedJSON(), ClaudeOAuth::TransientFailure{}},
        {"no access token", OAuthTokenAnswer::withoutFields({"access_token"}),
         ClaudeOAuth::TransientFailure{}},
        {"lost connection", OAuthTokenAnswer::droppedConnection(), ClaudeOAuth::TransientFailure{}},
    };
    const std::string refreshToken = signIn();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        standIn.scriptTokenAnswer(c.answer);
        EXPECT_EQ(refresh(refreshToken), c.expected);
    }
    // The answer without an access token was a served refresh all the same: the token is spent.
    EXPECT_FALSE(standIn.isLiveRefreshToken(refreshToken));
}

TEST_F(ClaudeOAuthStandInTest, refreshAnswersWithFieldsMissingOrAsText) {
    std::string refreshToken = signIn();

    standIn.scriptTokenAnswer(OAuthTokenAnswer::withoutFields({"refresh_token"}));
    auto outcome = refresh(refreshToken);
    ASSERT_TRUE(std::holds_alternative<ClaudeOAuth::Refreshed>(outcome));
    JSONValue login = oauthObjectOf(std::get<ClaudeOAuth::Refreshed>(outcome).credentialJSON);
    EXPECT_EQ(stringAt(login, "refreshToken"), refreshToken); // the old one kept
    EXPECT_EQ(stringAt(login, "accessToken"), "A2");

    refreshToken = "R2"; // issued, though the answer left it out
    standIn.setExpiresIn(7200);
    standIn.scriptTokenAnswer(OAuthTokenAnswer::expiresInAsText());
    outcome = refresh(refreshToken);
    ASSERT_TRUE(std::holds_alternative<ClaudeOAuth::Refreshed>(outcome));
    EXPECT_EQ(ClaudeCredentialFormat::expiresAt(std::get<ClaudeOAuth::Refreshed>(outcome).credentialJSON),
              fixedNowMillis + 7200'000);
    EXPECT_EQ(standIn.tokenRequests().back().body.find("\"expires_in\""),
              std::string::npos); // the request has none

    standIn.setScope("");
    standIn.setSubscriptionType(std::nullopt);
    standIn.scriptTokenAnswer(OAuthTokenAnswer::withoutFields({"expires_in"}));
    outcome = refresh("R3");
    ASSERT_TRUE(std::holds_alternative<ClaudeOAuth::Refreshed>(outcome));
    login = oauthObjectOf(std::get<ClaudeOAuth::Refreshed>(outcome).credentialJSON);
    EXPECT_EQ(login["expiresAt"]->numberValue(), fixedNowMillis); // already expired
    EXPECT_EQ(*login["scopes"], JSONValue::array({"org:create_api_key", "user:profile", "user:inference"}));
    EXPECT_EQ(login["subscriptionType"], nullptr);
}

TEST_F(ClaudeOAuthStandInTest, exchangeAnswersThatAreNoLogin) {
    struct Case {
        const char* what;
        OAuthTokenAnswer answer;
        ClaudeOAuth::OAuthError::Kind expected;
    };
    const std::vector<Case> cases{
        {"no refresh token", OAuthTokenAnswer::withoutFields({"refresh_token"}),
         ClaudeOAuth::OAuthError::Kind::malformedResponse},
        {"not JSON", OAuthTokenAnswer::malformedJSON(), ClaudeOAuth::OAuthError::Kind::malformedResponse},
        {"503", OAuthTokenAnswer::withStatus(503, ""), ClaudeOAuth::OAuthError::Kind::httpStatus},
        {"lost connection", OAuthTokenAnswer::droppedConnection(), ClaudeOAuth::OAuthError::Kind::network},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        standIn.scriptTokenAnswer(c.answer);
        const auto error = exchangeFailure(codeFor(pkce), pkce);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), c.expected) << error->description();
    }
}

TEST_F(ClaudeOAuthStandInTest, heldTokenRequestsWaitForTheRelease) {
    const std::string first = signIn();
    exchange(codeFor(pkce), pkce); // a second login, "R2"
    standIn.holdTokenRequests();
    auto one = asio::co_spawn(io, oauth.refresh(first), asio::use_future);
    auto two = asio::co_spawn(io, oauth.refresh("R2"), asio::use_future);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (standIn.heldTokenRequests() < 2 && std::chrono::steady_clock::now() < deadline)
        runOnce();
    ASSERT_EQ(standIn.heldTokenRequests(), 2u);
    EXPECT_NE(one.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    standIn.releaseTokenRequests();
    EXPECT_TRUE(std::holds_alternative<ClaudeOAuth::Refreshed>(settle(one)));
    EXPECT_TRUE(std::holds_alternative<ClaudeOAuth::Refreshed>(settle(two)));
    EXPECT_EQ(standIn.heldTokenRequests(), 0u);
}

TEST_F(ClaudeOAuthStandInTest, anUnreachableServerIsANetworkErrorAndATransientRefresh) {
    // A port nobody listens on: the connection is refused.
    ClaudeOAuth nowhere(
        ClaudeOAuth::liveTransport(client), [] { return fixedNow; },
        ClaudeOAuth::Configuration::onOrigin("http://127.0.0.1:1"));
    EXPECT_EQ(run(nowhere.refresh("R1")), ClaudeOAuth::RefreshOutcome(ClaudeOAuth::TransientFailure{}));
    try {
        run(nowhere.exchange("code", pkce, loopbackRedirect));
        ADD_FAILURE() << "the exchange succeeded";
    } catch (const ClaudeOAuth::OAuthError& error) {
        EXPECT_EQ(error.kind(), ClaudeOAuth::OAuthError::Kind::network);
        EXPECT_EQ(error.description().rfind("Network error: ", 0), 0u) << error.description();
    }
}

} // namespace
} // namespace morvane
