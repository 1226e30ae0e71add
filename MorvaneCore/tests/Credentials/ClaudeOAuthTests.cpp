// ClaudeOAuth against a scripted transport: what it sends, how it reads every kind of answer,
// and what it logs. The same flows against the OAuth stand-in over the real HTTP client are in
// ClaudeOAuthStandInTests.cpp.

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/url/parse.hpp>

#include "CredentialTestSupport.h"
#include "Git/GitTestSupport.h"
#include "MorvaneCore/Credentials/AgentCredentialFormats.h"
#include "MorvaneCore/Credentials/ClaudeOAuth.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "MorvaneProtocol/JSONValue.h"

namespace morvane {
namespace {

namespace asio = boost::asio;
using std::chrono::system_clock;

// 2026-01-01T00:00:00Z
using testing::fixedNow;
using testing::fixedNowMillis;

// Distinctive values, so that a scan of the log finds any of them however it was cut.
constexpr std::string_view accessToken = "sk-ant-oat01-ACCESSTOKENVALUE";
constexpr std::string_view refreshToken = "sk-ant-ort01-REFRESHTOKENVALUE";
constexpr std::string_view pastedCode = "AUTHCODEVALUE";

template <typename T> T run(asio::awaitable<T> work) {
    asio::io_context io;
    auto future = asio::co_spawn(io, std::move(work), asio::use_future);
    io.run();
    return future.get();
}

// Answers requests from a queue: a response, or a failure the transport raises instead.
struct ScriptedTransport {
    using Answer = std::variant<HTTPClientResponse, std::string>;
    std::deque<Answer> answers;
    std::vector<HTTPClientRequest> requests;

    static asio::awaitable<HTTPClientResponse> answer(std::shared_ptr<ScriptedTransport> self,
                                                      HTTPClientRequest request) {
        self->requests.push_back(request);
        if (self->answers.empty()) throw std::runtime_error("no scripted answer");
        Answer next = self->answers.front();
        self->answers.pop_front();
        if (auto* failure = std::get_if<std::string>(&next))
            throw HTTPClientError(HTTPClientError::Kind::connect, *failure);
        co_return std::get<HTTPClientResponse>(next);
    }
};

HTTPClientResponse jsonAnswer(int status, std::string body) {
    return {.status = status, .headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
}

// In a table: the transport fails with this text instead of answering.
HTTPClientResponse lostConnection(std::string message) {
    return {.status = 0, .headers = {}, .body = std::move(message)};
}

std::string tokenAnswer(std::string_view extra = R"(,"refresh_token":"sk-ant-ort01-REFRESHTOKENVALUE")") {
    return R"({"access_token":"sk-ant-oat01-ACCESSTOKENVALUE","expires_in":3600,"token_type":"Bearer")" +
           std::string(extra) + "}";
}

class ClaudeOAuthTest : public ::testing::Test {
protected:
    std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>();
    ClaudeOAuth oauth{[t = transport](HTTPClientRequest request) {
                          return ScriptedTransport::answer(t, std::move(request));
                      },
                      [] { return fixedNow; }, ClaudeOAuth::Configuration::onOrigin("http://127.0.0.1:9")};
    ClaudeOAuth::PKCE pkce{"verifier-0123456789-0123456789-0123456789-x", "STATEVALUE"};

    void script(HTTPClientResponse response) { transport->answers.emplace_back(std::move(response)); }
    void scriptFailure(std::string message) { transport->answers.emplace_back(std::move(message)); }
    void scriptOnly(const HTTPClientResponse& response) {
        transport->answers.clear();
        if (response.status == 0)
            scriptFailure(response.body);
        else
            script(response);
    }

    JSONValue sentBody(std::size_t index = 0) const {
        return JSONValue::parse(transport->requests.at(index).body);
    }

    std::string exchange(std::string raw) {
        return run(oauth.exchange(std::move(raw), pkce, "http://localhost:5555/callback"));
    }

    ClaudeOAuth::OAuthError exchangeFailure(std::string raw) {
        try {
            exchange(std::move(raw));
        } catch (const ClaudeOAuth::OAuthError& error) {
            return error;
        }
        ADD_FAILURE() << "the exchange succeeded";
        return ClaudeOAuth::OAuthError::malformedResponse();
    }
};

JSONValue oauthMember(const std::string& credentialJSON) {
    JSONValue top = JSONValue::parse(credentialJSON);
    const JSONValue* member = top["claudeAiOauth"];
    return member ? *member : JSONValue();
}

std::vector<std::string> stringsOf(const JSONValue* array) {
    std::vector<std::string> out;
    if (!array || !array->arrayValue()) return out;
    for (const JSONValue& item : *array->arrayValue())
        out.push_back(item.stringValue() ? *item.stringValue() : "<not a string>");
    return out;
}

const std::vector<std::string> requestedScopes{"org:create_api_key", "user:profile", "user:inference"};

TEST(ClaudeOAuthPKCE, challengeIsTheUnpaddedURLSafeSHA256OfTheVerifier) {
    // RFC 7636, appendix B.
    EXPECT_EQ(ClaudeOAuth::PKCE::challengeFor("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    const ClaudeOAuth::PKCE pkce("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk", "s");
    EXPECT_EQ(pkce.challenge, "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(ClaudeOAuthPKCE, generatedValuesAre43URLSafeCharactersAndNeverRepeat) {
    const auto urlSafe = [](const std::string& text) {
        return text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
               std::string::npos;
    };
    std::set<std::string> seen;
    for (int i = 0; i < 32; ++i) {
        const ClaudeOAuth::PKCE pkce = ClaudeOAuth::PKCE::generate();
        for (const std::string* value : {&pkce.verifier, &pkce.state, &pkce.challenge}) {
            EXPECT_EQ(value->size(), 43u) << *value;
            EXPECT_TRUE(urlSafe(*value)) << *value;
        }
        EXPECT_EQ(pkce.challenge, ClaudeOAuth::PKCE::challengeFor(pkce.verifier));
        EXPECT_NE(pkce.verifier, pkce.state);
        EXPECT_TRUE(seen.insert(pkce.verifier).second);
        EXPECT_TRUE(seen.insert(pkce.state).second);
    }
}

TEST(ClaudeOAuthEndpoints, liveAndStandInEndpointsUseTheFixedPaths) {
    const auto live = ClaudeOAuth::Configuration::live();
    EXPECT_EQ(live.authorizeEndpoint, "https://claude.ai/oauth/authorize");
    EXPECT_EQ(live.tokenEndpoint, "https://console.anthropic.com/v1/oauth/token");
    EXPECT_EQ(live.consoleRedirect, "https://console.anthropic.com/oauth/code/callback");
    const auto local = ClaudeOAuth::Configuration::onOrigin("http://127.0.0.1:4242/");
    EXPECT_EQ(local.authorizeEndpoint, "http://127.0.0.1:4242/oauth/authorize");
    EXPECT_EQ(local.tokenEndpoint, "http://127.0.0.1:4242/v1/oauth/token");
    EXPECT_EQ(local.consoleRedirect, "http://127.0.0.1:4242/oauth/code/callback");
    EXPECT_EQ(ClaudeOAuth::scopes(), requestedScopes);
}

TEST(ClaudeOAuthConfiguration, theEnvironmentThenTheSettingsPutTheirValuesOverTheDefaults) {
    const auto live = ClaudeOAuth::Configuration::live();
    const std::string authorizeKey(ClaudeOAuth::authorizeEndpointKey),
        tokenKey(ClaudeOAuth::tokenEndpointKey), clientKey(ClaudeOAuth::clientIDKey);
    const std::string authorizeVariable(ClaudeOAuth::authorizeEndpointVariable),
        tokenVariable(ClaudeOAuth::tokenEndpointVariable), clientVariable(ClaudeOAuth::clientIDVariable);
    const std::string refusedEnding =
        " must be an https URL, or an http URL to this computer (localhost, 127.0.0.1 or ::1)";
    struct Case {
        const char* label;
        std::map<std::string, std::string> settings;
        std::map<std::string, std::string> environment;
        std::string authorize, token, clientID;
        std::optional<std::string> refusal;
    };
    const Case cases[] = {
        {"nothing set",
         {},
         {},
         live.authorizeEndpoint,
         live.tokenEndpoint,
         std::string(ClaudeOAuth::defaultClientID),
         std::nullopt},
        {"the settings",
         {{authorizeKey, " https://auth.example.test/oauth/authorize "},
          {tokenKey, "https://token.example.test/v1/oauth/token"},
          {clientKey, "client-from-settings"}},
         {},
         "https://auth.example.test/oauth/authorize",
         "https://token.example.test/v1/oauth/token",
         "client-from-settings",
         std::nullopt},
        {"the environment over the settings",
         {{tokenKey, "http://auth.example.test/v1/oauth/token"}, {clientKey, "client-from-settings"}},
         {{tokenVariable, "http://127.0.0.1:4242/v1/oauth/token"},
          {clientVariable, "client-from-environment"}},
         live.authorizeEndpoint,
         "http://127.0.0.1:4242/v1/oauth/token",
         "client-from-environment",
         std::nullopt},
        {"blank values count as unset",
         {{clientKey, "client-from-settings"}, {tokenKey, "  "}},
         {{clientVariable, " \n"}, {authorizeVariable, ""}},
         live.authorizeEndpoint,
         live.tokenEndpoint,
         "client-from-settings",
         std::nullopt},
        {"plain http to this computer",
         {{authorizeKey, "http://localhost:8123/oauth/authorize"}},
         {{tokenVariable, "http://[::1]:8123/v1/oauth/token"}},
         "http://localhost:8123/oauth/authorize",
         "http://[::1]:8123/v1/oauth/token",
         std::string(ClaudeOAuth::defaultClientID),
         std::nullopt},
        {"plain http elsewhere, from the environment",
         {},
         {{authorizeVariable, "http://auth.example.test/oauth/authorize"}},
         "http://auth.example.test/oauth/authorize",
         live.tokenEndpoint,
         std::string(ClaudeOAuth::defaultClientID),
         authorizeVariable + refusedEnding},
        {"plain http elsewhere, from the settings",
         {{tokenKey, "http://10.0.0.8/v1/oauth/token"}},
         {},
         live.authorizeEndpoint,
         "http://10.0.0.8/v1/oauth/token",
         std::string(ClaudeOAuth::defaultClientID),
         "The setting " + tokenKey + refusedEnding},
        {"a loopback address that is only the start of a host name",
         {},
         {{tokenVariable, "http://127.0.0.1.evil.example/v1/oauth/token"}},
         live.authorizeEndpoint,
         "http://127.0.0.1.evil.example/v1/oauth/token",
         std::string(ClaudeOAuth::defaultClientID),
         tokenVariable + refusedEnding},
        {"no URL at all",
         {{authorizeKey, "claude.ai/oauth/authorize"}},
         {},
         "claude.ai/oauth/authorize",
         live.tokenEndpoint,
         std::string(ClaudeOAuth::defaultClientID),
         "The setting " + authorizeKey + refusedEnding},
        {"another scheme",
         {},
         {{tokenVariable, "ftp://127.0.0.1/v1/oauth/token"}},
         live.authorizeEndpoint,
         "ftp://127.0.0.1/v1/oauth/token",
         std::string(ClaudeOAuth::defaultClientID),
         tokenVariable + refusedEnding},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        InMemorySettingsStore settings;
        for (const auto& [key, value] : c.settings)
            settings.set(key, value);
        gittest::ScopedEnvironment environment;
        for (const std::string& name : {authorizeVariable, tokenVariable, clientVariable})
            environment.set(name, c.environment.contains(name) ? std::optional(c.environment.at(name))
                                                               : std::nullopt);
        const auto configuration = ClaudeOAuth::Configuration::fromSettings(settings);
        EXPECT_EQ(configuration.authorizeEndpoint, c.authorize);
        EXPECT_EQ(configuration.tokenEndpoint, c.token);
        EXPECT_EQ(configuration.clientID, c.clientID);
        EXPECT_EQ(configuration.consoleRedirect, live.consoleRedirect);
        EXPECT_EQ(configuration.refusal, c.refusal);
    }
}

TEST_F(ClaudeOAuthTest, theConfiguredClientIdentifierIsSentEverywhere) {
    auto configuration = ClaudeOAuth::Configuration::onOrigin("http://127.0.0.1:9");
    configuration.clientID = "client-of-the-stand-in";
    ClaudeOAuth configured{[t = transport](HTTPClientRequest request) {
                               return ScriptedTransport::answer(t, std::move(request));
                           },
                           [] { return fixedNow; }, configuration};
    const std::string url = configured.authorizeURL("http://localhost:5555/callback", pkce);
    const auto parsed = boost::urls::parse_uri(url);
    ASSERT_TRUE(parsed) << url;
    const auto client = parsed->params().find("client_id");
    ASSERT_NE(client, parsed->params().end()) << url;
    EXPECT_EQ((*client).value, "client-of-the-stand-in");
    script(jsonAnswer(200, tokenAnswer()));
    script(jsonAnswer(200, tokenAnswer()));
    run(configured.exchange(std::string(pastedCode), pkce, "http://localhost:5555/callback"));
    run(configured.refresh(std::string(refreshToken)));
    ASSERT_EQ(transport->requests.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i)
        EXPECT_EQ(*sentBody(i)["client_id"]->stringValue(), "client-of-the-stand-in") << i;
}

// However the configuration was made, a token endpoint it may not use is never sent a code or
// a refresh token.
TEST_F(ClaudeOAuthTest, aRefusedConfigurationSendsNothing) {
    for (const char* token : {"http://token.example.test/v1/oauth/token", "https://"}) {
        SCOPED_TRACE(token);
        auto configuration = ClaudeOAuth::Configuration::onOrigin("http://127.0.0.1:9");
        configuration.tokenEndpoint = token;
        ClaudeOAuth refused{[t = transport](HTTPClientRequest request) {
                                return ScriptedTransport::answer(t, std::move(request));
                            },
                            [] { return fixedNow; }, configuration};
        ASSERT_TRUE(refused.configuration().refusal);
        EXPECT_NE(refused.configuration().refusal->find("The Claude token URL must be an https URL"),
                  std::string::npos);
        script(jsonAnswer(200, tokenAnswer()));
        try {
            run(refused.exchange(std::string(pastedCode), pkce, "http://localhost:5555/callback"));
            ADD_FAILURE() << "the exchange was sent";
        } catch (const OAuthError& error) {
            EXPECT_EQ(error.kind(), OAuthError::Kind::refusedConfiguration);
            EXPECT_EQ(error.description(), *refused.configuration().refusal);
        }
        EXPECT_EQ(run(refused.refresh(std::string(refreshToken))),
                  ClaudeOAuth::RefreshOutcome(ClaudeOAuth::TransientFailure{}));
        EXPECT_TRUE(transport->requests.empty());
        transport->answers.clear();
    }
    EXPECT_FALSE(oauth.configuration().refusal) << "http to 127.0.0.1 is this computer";
}

TEST_F(ClaudeOAuthTest, authorizeURLCarriesTheEightItemsInOrderPercentEncoded) {
    // A redirect URI with its own query: its "&" and "=" must not split the outer query.
    const std::string redirect = "http://localhost:5555/callback?from=app&x=1 2";
    const std::string url = oauth.authorizeURL(redirect, pkce);
    ASSERT_EQ(url.rfind("http://127.0.0.1:9/oauth/authorize?", 0), 0u) << url;
    EXPECT_EQ(url.find(' '), std::string::npos) << url;

    auto parsed = boost::urls::parse_uri(url);
    ASSERT_TRUE(parsed) << url;
    std::vector<std::pair<std::string, std::string>> items;
    for (const auto& param : parsed->params())
        items.emplace_back(param.key, param.value);
    const std::vector<std::pair<std::string, std::string>> expected{
        {"code", "true"},
        {"client_id", std::string(ClaudeOAuth::defaultClientID)},
        {"response_type", "code"},
        {"redirect_uri", redirect},
        {"scope", "org:create_api_key user:profile user:inference"},
        {"code_challenge", pkce.challenge},
        {"code_challenge_method", "S256"},
        {"state", "STATEVALUE"},
    };
    EXPECT_EQ(items, expected);
    // The space of the scope list is "%20", which every reader takes for a space.
    EXPECT_NE(std::string(parsed->encoded_query()).find("user:profile%20user:inference"), std::string::npos)
        << url;
}

TEST_F(ClaudeOAuthTest, exchangeSendsTheCodeWithThisRequestsVerifierAndRedirect) {
    script(jsonAnswer(200, tokenAnswer(R"(,"refresh_token":"R","scope":"user:inference user:profile")")));
    const std::string login = exchange(std::string(pastedCode) + "#STATEVALUE");

    ASSERT_EQ(transport->requests.size(), 1u);
    const HTTPClientRequest& request = transport->requests[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.url, "http://127.0.0.1:9/v1/oauth/token");
    EXPECT_EQ(request.timeout, std::chrono::seconds(60));
    const HTTPHeaders headers{{"Content-Type", "application/json"}, {"Accept", "application/json"}};
    EXPECT_EQ(request.headers, headers);
    const JSONValue expected = JSONValue::object({{"grant_type", "authorization_code"},
                                                  {"code", pastedCode},
                                                  {"state", "STATEVALUE"},
                                                  {"client_id", ClaudeOAuth::defaultClientID},
                                                  {"redirect_uri", "http://localhost:5555/callback"},
                                                  {"code_verifier", pkce.verifier}});
    EXPECT_EQ(sentBody(), expected);

    const JSONValue oauthObject = oauthMember(login);
    EXPECT_EQ(oauthObject,
              JSONValue::object({{"accessToken", accessToken},
                                 {"refreshToken", "R"},
                                 {"expiresAt", fixedNowMillis + 3600'000},
                                 {"scopes", JSONValue::array({"user:inference", "user:profile"})}}));
    EXPECT_TRUE(ClaudeCredentialFormat::isValidLogin(login));
    EXPECT_EQ(ClaudeCredentialFormat::expiresAt(login), fixedNowMillis + 3600'000);
}

TEST_F(ClaudeOAuthTest, pastedStateIsComparedTrimmedAndABareCodeIsNotCompared) {
    struct Case {
        std::string raw;
        std::optional<std::string> sentCode; // nothing: refused before any request
    };
    const std::vector<Case> cases{
        {"AUTHCODE#STATEVALUE", "AUTHCODE"},
        {"  AUTHCODE \n#\t STATEVALUE \r\n", "AUTHCODE"}, // pasted with white space around both parts
        {"AUTHCODE", "AUTHCODE"},                         // no "#": nothing to compare
        {" AUTHCODE\n", "AUTHCODE"},
        {"AUTHCODE#STATEVALUE#more", std::nullopt}, // split at the first "#" only
        {"AUTHCODE#otherstate", std::nullopt},
        {"AUTHCODE#", std::nullopt},           // an empty state is a different state
        {"AUTHCODE#statevalue", std::nullopt}, // compared exactly, letter case included
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.raw);
        transport->requests.clear();
        transport->answers.clear();
        script(jsonAnswer(200, tokenAnswer()));
        if (c.sentCode) {
            exchange(c.raw);
            ASSERT_EQ(transport->requests.size(), 1u);
            EXPECT_EQ(*sentBody()["code"], JSONValue(*c.sentCode));
        } else {
            EXPECT_EQ(exchangeFailure(c.raw), ClaudeOAuth::OAuthError::stateMismatch());
            EXPECT_TRUE(transport->requests.empty());
        }
    }
}

TEST_F(ClaudeOAuthTest, exchangeFailuresRaiseTheirKind) {
    using Error = ClaudeOAuth::OAuthError;
    struct Case {
        const char* what;
        HTTPClientResponse answered;
        Error expected;
    };
    const std::vector<Case> cases{
        {"no refresh token", jsonAnswer(200, tokenAnswer("")), Error::malformedResponse()},
        {"empty refresh token", jsonAnswer(200, tokenAnswer(R"(,"refresh_token":"")")),
         Error::malformedResponse()},
        {"no access token", jsonAnswer(200, R"({"refresh_token":"R","expires_in":3600})"),
         Error::malformedResponse()},
        {"access token not a string", jsonAnswer(200, R"({"access_token":7,"refresh_token":"R"})"),
         Error::malformedResponse()},
        {"not JSON", jsonAnswer(200, "<html>gateway</html>"), Error::malformedResponse()},
        {"a JSON array", jsonAnswer(200, "[]"), Error::malformedResponse()},
        {"empty body", jsonAnswer(200, ""), Error::malformedResponse()},
        {"refused", jsonAnswer(400, R"({"error":"invalid_grant"})"),
         Error::httpStatus(400, R"({"error":"invalid_grant"})")},
        {"server error", jsonAnswer(503, "busy"), Error::httpStatus(503, "busy")},
        {"a redirect is no success", jsonAnswer(302, ""), Error::httpStatus(302, "")},
        {"connection refused", lostConnection("connection refused"), Error::network("connection refused")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        scriptOnly(c.answered);
        EXPECT_EQ(exchangeFailure(std::string(pastedCode)), c.expected);
    }
}

TEST(ClaudeOAuthError, descriptionsAreTheUsersSentences) {
    using Error = ClaudeOAuth::OAuthError;
    EXPECT_EQ(Error::network("timed out").description(), "Network error: timed out");
    EXPECT_EQ(Error::httpStatus(503, "secret body").description(), "Sign-in server returned HTTP 503");
    EXPECT_STREQ(Error::httpStatus(503, "secret body").what(), "Sign-in server returned HTTP 503");
    EXPECT_EQ(Error::httpStatus(503, "secret body").body(), "secret body");
    EXPECT_EQ(Error::malformedResponse().description(), "Sign-in server returned an unexpected response");
    EXPECT_EQ(Error::stateMismatch().description(), "Sign-in response did not match this request");
    EXPECT_NE(Error::httpStatus(400, "a"), Error::httpStatus(400, "b"));
    EXPECT_NE(Error::httpStatus(400, "a"), Error::httpStatus(401, "a"));
    EXPECT_EQ(Error::stateMismatch().kind(), Error::Kind::stateMismatch);
}

TEST_F(ClaudeOAuthTest, anErrorBodyThatIsNotUTF8IsKeptRepaired) {
    script(jsonAnswer(500, std::string("bad \xff\xfe byte")));
    const auto error = exchangeFailure("code");
    EXPECT_EQ(error.status(), 500);
    EXPECT_EQ(error.body(), "bad \xEF\xBF\xBD\xEF\xBF\xBD byte");
}

TEST(ClaudeOAuthCredentialJSON, expiresInIsANumberANumericTextOrZero) {
    struct Case {
        std::string expiresIn; // the member's JSON text, or "" to leave it out
        double expectedOffsetMillis;
    };
    const std::vector<Case> cases{
        {"3600", 3600'000},
        {"\"3600\"", 3600'000}, // numeric text honoured like the number
        {"1.5", 1500},
        {"\"1.5e3\"", 1500'000},
        {"28800.25", 28800250},
        {"\"+60\"", 60'000},
        {"", 0}, // missing: already expired
        {"null", 0},
        {"true", 0},
        {"\"3600s\"", 0}, // text that does not read in full as a number
        {"\"inf\"", 0},   // a lifetime without end is no lifetime
        {"\" 3600\"", 0},
        {"\"\"", 0},
        {"{}", 0},
        {"-30", -30'000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expiresIn);
        const std::string body = R"({"access_token":"A","refresh_token":"R")" +
                                 (c.expiresIn.empty() ? std::string() : R"(,"expires_in":)" + c.expiresIn) +
                                 "}";
        const auto login = ClaudeOAuth::credentialJSON(body, requestedScopes, fixedNow, std::nullopt);
        ASSERT_TRUE(login);
        EXPECT_EQ(oauthMember(*login)["expiresAt"]->numberValue(), fixedNowMillis + c.expectedOffsetMillis);
    }
}

TEST(ClaudeOAuthCredentialJSON, expiresAtKeepsTheFractionOfTheClock) {
    const auto now = fixedNow + std::chrono::microseconds(250'500);
    const auto login = ClaudeOAuth::credentialJSON(
        R"({"access_token":"A","refresh_token":"R","expires_in":1})", requestedScopes, now, std::nullopt);
    ASSERT_TRUE(login);
    EXPECT_DOUBLE_EQ(*ClaudeCredentialFormat::expiresAt(*login), fixedNowMillis + 1000 + 250.5);
}

TEST(ClaudeOAuthCredentialJSON, scopesComeFromTheAnswerOrTheRequest) {
    const std::vector<std::string> requested = requestedScopes;
    struct Case {
        std::string scope; // the member's JSON text, or "" to leave it out
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases{
        {R"("user:inference user:profile")", {"user:inference", "user:profile"}},
        {R"("  user:inference\tuser:profile\n")", {"user:inference", "user:profile"}},
        {R"("user:inference")", {"user:inference"}},
        {R"("")", requested}, // empty: what was asked for
        {R"("   ")", requested},
        {"", requested},
        {"[\"user:inference\"]", requested}, // not a text
        {"null", requested},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scope);
        const std::string body = R"({"access_token":"A","refresh_token":"R")" +
                                 (c.scope.empty() ? std::string() : R"(,"scope":)" + c.scope) + "}";
        const auto login = ClaudeOAuth::credentialJSON(body, requested, fixedNow, std::nullopt);
        ASSERT_TRUE(login);
        EXPECT_EQ(stringsOf(oauthMember(*login)["scopes"]), c.expected);
    }
}

TEST(ClaudeOAuthCredentialJSON, subscriptionTypeComesFromTheAnswerOrItsAccount) {
    struct Case {
        std::string members;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases{
        {R"(,"subscriptionType":"max")", "max"},
        {R"(,"account":{"subscription_type":"pro"})", "pro"},
        {R"(,"subscriptionType":"max","account":{"subscription_type":"pro"})", "max"}, // the top level first
        {R"(,"subscriptionType":5,"account":{"subscription_type":"pro"})", "pro"},
        {R"(,"subscriptionType":null)", std::nullopt},
        {R"(,"account":{"subscription_type":1})", std::nullopt},
        {R"(,"account":"pro")", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.members);
        const auto login =
            ClaudeOAuth::credentialJSON(R"({"access_token":"A","refresh_token":"R")" + c.members + "}",
                                        requestedScopes, fixedNow, std::nullopt);
        ASSERT_TRUE(login);
        const JSONValue oauthObject = oauthMember(*login);
        const JSONValue* subscription = oauthObject["subscriptionType"];
        if (c.expected) {
            ASSERT_TRUE(subscription && subscription->stringValue());
            EXPECT_EQ(*subscription->stringValue(), *c.expected);
        } else {
            EXPECT_EQ(subscription, nullptr);
        }
    }
}

TEST(ClaudeOAuthCredentialJSON, refreshTokenFallsBackOnlyToANonEmptyOne) {
    struct Case {
        std::string members;
        std::optional<std::string> fallback;
        std::optional<std::string> expected; // nothing: no login at all
    };
    const std::vector<Case> cases{
        {R"(,"refresh_token":"NEW")", "OLD", "NEW"},
        {"", "OLD", "OLD"},
        {R"(,"refresh_token":"")", "OLD", "OLD"},
        {R"(,"refresh_token":7)", "OLD", "OLD"},
        {"", std::nullopt, std::nullopt},
        {"", "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.members + " / " + c.fallback.value_or("<none>"));
        const auto login = ClaudeOAuth::credentialJSON(R"({"access_token":"A")" + c.members + "}",
                                                       requestedScopes, fixedNow, c.fallback);
        if (!c.expected) {
            EXPECT_FALSE(login);
            continue;
        }
        ASSERT_TRUE(login);
        EXPECT_EQ(*oauthMember(*login)["refreshToken"], JSONValue(*c.expected));
    }
}

TEST(ClaudeOAuthCredentialJSON, isCompactWithTheTokenFirstAndEscapesWhatItCopies) {
    const auto login = ClaudeOAuth::credentialJSON(
        R"({"access_token":"A\"quote\\\u00e9","refresh_token":"R","expires_in":0,"subscriptionType":"max"})",
        requestedScopes, fixedNow, std::nullopt);
    ASSERT_TRUE(login);
    EXPECT_EQ(
        *login,
        R"({"claudeAiOauth":{"accessToken":"A\"quote\\é","refreshToken":"R","expiresAt":1767225600000,)"
        R"("scopes":["org:create_api_key","user:profile","user:inference"],"subscriptionType":"max"}})");
}

TEST(ClaudeOAuthTokenErrorSummary, joinsErrorAndDescription) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {R"({"error":"invalid_grant","error_description":"Refresh token expired"})",
         "invalid_grant: Refresh token expired"},
        {R"({"error":"invalid_grant"})", "invalid_grant"},
        {R"({"error_description":"only this"})", "only this"},
        {R"({"error":"","error_description":"only this"})", "only this"},
        {R"({"error":{"type":"x"},"error_description":7})", ""},
        {R"(["invalid_grant"])", ""},
        {"rate limited", ""},
        {"", ""},
    };
    for (const auto& [body, expected] : cases)
        EXPECT_EQ(ClaudeOAuth::tokenErrorSummary(body), expected) << body;
}

TEST_F(ClaudeOAuthTest, refreshSendsTheGrantAndKeepsTheOldRefreshTokenWhenNoneComesBack) {
    script(jsonAnswer(200, R"({"access_token":"A2","expires_in":"7200","subscriptionType":"pro"})"));
    const auto outcome = run(oauth.refresh(std::string(refreshToken)));

    EXPECT_EQ(sentBody(), JSONValue::object({{"grant_type", "refresh_token"},
                                             {"refresh_token", refreshToken},
                                             {"client_id", ClaudeOAuth::defaultClientID}}));
    EXPECT_EQ(transport->requests.at(0).url, "http://127.0.0.1:9/v1/oauth/token");
    const auto* refreshed = std::get_if<ClaudeOAuth::Refreshed>(&outcome);
    ASSERT_TRUE(refreshed);
    EXPECT_EQ(oauthMember(refreshed->credentialJSON),
              JSONValue::object(
                  {{"accessToken", "A2"},
                   {"refreshToken", refreshToken},
                   {"expiresAt", fixedNowMillis + 7200'000},
                   {"scopes", JSONValue::array({"org:create_api_key", "user:profile", "user:inference"})},
                   {"subscriptionType", "pro"}}));
}

TEST_F(ClaudeOAuthTest, refreshOutcomesAndTheirLogLines) {
    using Outcome = ClaudeOAuth::RefreshOutcome;
    struct Case {
        const char* what;
        HTTPClientResponse answered;
        Outcome expected;
        LogRecord logged;
    };
    const std::string rejection = R"({"error":"invalid_grant","error_description":"Refresh token revoked"})";
    const std::vector<Case> cases{
        {"400",
         jsonAnswer(400, rejection),
         ClaudeOAuth::InvalidGrant{},
         {LogLevel::error, LogCategory::claudeauth,
          "Claude token refresh rejected: HTTP 400 invalid_grant: Refresh token revoked"}},
        {"401",
         jsonAnswer(401, rejection),
         ClaudeOAuth::InvalidGrant{},
         {LogLevel::error, LogCategory::claudeauth,
          "Claude token refresh rejected: HTTP 401 invalid_grant: Refresh token revoked"}},
        {"429",
         jsonAnswer(429, R"({"error":"rate_limited"})"),
         ClaudeOAuth::TransientFailure{},
         {LogLevel::notice, LogCategory::claudeauth,
          "Claude token refresh failed transiently: HTTP 429 rate_limited"}},
        {"500",
         jsonAnswer(500, "<html>oops</html>"),
         ClaudeOAuth::TransientFailure{},
         {LogLevel::notice, LogCategory::claudeauth, "Claude token refresh failed transiently: HTTP 500 "}},
        {"403 is no rejection of the grant",
         jsonAnswer(403, rejection),
         ClaudeOAuth::TransientFailure{},
         {LogLevel::notice, LogCategory::claudeauth,
          "Claude token refresh failed transiently: HTTP 403 invalid_grant: Refresh token revoked"}},
        {"lost connection",
         lostConnection("connection reset by peer"),
         ClaudeOAuth::TransientFailure{},
         {LogLevel::notice, LogCategory::claudeauth,
          "Claude token refresh failed (network): Network error: connection reset by peer"}},
        {"unparseable",
         jsonAnswer(200, "not json"),
         ClaudeOAuth::TransientFailure{},
         {LogLevel::error, LogCategory::claudeauth,
          "Claude token refresh returned an unparseable token response"}},
        {"no access token",
         jsonAnswer(200, R"({"refresh_token":"R9"})"),
         ClaudeOAuth::TransientFailure{},
         {LogLevel::error, LogCategory::claudeauth,
          "Claude token refresh returned an unparseable token response"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        scriptOnly(c.answered);
        CapturedLog log;
        EXPECT_EQ(run(oauth.refresh(std::string(refreshToken))), c.expected);
        EXPECT_EQ(log.records(), std::vector<LogRecord>{c.logged});
    }
}

TEST_F(ClaudeOAuthTest, noTokenCodeOrVerifierReachesTheLog) {
    const std::string tokenLike = R"({"error":"invalid_grant","error_description":"bad"})";
    CapturedLog log;
    script(jsonAnswer(200, tokenAnswer()));
    exchange(std::string(pastedCode) + "#STATEVALUE");
    script(jsonAnswer(200, tokenAnswer()));
    run(oauth.refresh(std::string(refreshToken)));
    for (int status : {400, 401, 500})
        script(jsonAnswer(status, tokenLike));
    for (int i = 0; i < 3; ++i)
        run(oauth.refresh(std::string(refreshToken)));
    // A server that quotes the token it refused.
    script(jsonAnswer(
        400, R"({"error":"invalid_grant","error_description":"unknown sk-ant-ort01-REFRESHTOKENVALUE"})"));
    run(oauth.refresh(std::string(refreshToken)));
    scriptFailure("connection refused");
    run(oauth.refresh(std::string(refreshToken)));
    script(jsonAnswer(200, R"({"refresh_token":"sk-ant-ort01-REFRESHTOKENVALUE"})"));
    run(oauth.refresh(std::string(refreshToken)));

    const std::vector<std::string> secrets{std::string(accessToken), std::string(refreshToken),
                                           std::string(pastedCode),  pkce.verifier,
                                           "ACCESSTOKENVALUE",       "REFRESHTOKENVALUE"};
    const std::vector<LogRecord> records = log.records();
    const LogRecord quoted{LogLevel::error, LogCategory::claudeauth,
                           "Claude token refresh rejected: HTTP 400 invalid_grant: unknown <redacted>"};
    EXPECT_NE(std::find(records.begin(), records.end(), quoted), records.end());
    for (const LogRecord& record : records)
        for (const std::string& secret : secrets)
            EXPECT_EQ(record.message.find(secret), std::string::npos) << record.message;
}

} // namespace
} // namespace morvane
