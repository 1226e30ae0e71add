// CodexOAuth's pure pieces (PKCE, the authorization URL, the form body, the login document) and
// the whole Codex sign-in through the broker against a loopback stand-in of the vendor's server.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/parse_query.hpp>

#include "../Backends/Codex/CodexCLITestSupport.h"
#include "CredentialTestSupport.h"
#include "MorvaneCore/Credentials/CodexAuthFile.h"
#include "MorvaneCore/Credentials/CodexCredentialBroker.h"
#include "MorvaneCore/Credentials/CodexOAuth.h"
#include "MorvaneCore/Net/HTTPSClient.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Process/ProcessHost.h"
#include "MorvaneCore/Process/RunToCompletion.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "MorvaneProtocol/Base64.h"
#include "MorvaneProtocol/JSONValue.h"
#include "Support/TempDir.h"

namespace morvane {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using testing::fixedNow;

std::string codexQueryItem(const std::string& url, std::string_view name) {
    auto parsed = boost::urls::parse_uri_reference(url);
    if (!parsed) return {};
    auto it = parsed->params().find(name);
    return it == parsed->params().end() ? std::string() : std::string((*it).value);
}

std::string codexBase64URL(std::string_view text) {
    std::string out = base64::encode(text);
    for (char& c : out) {
        if (c == '+') c = '-';
        if (c == '/') c = '_';
    }
    while (!out.empty() && out.back() == '=')
        out.pop_back();
    return out;
}

std::string codexIDToken(std::string_view claimsJSON) {
    return codexBase64URL(R"({"alg":"none"})") + "." + codexBase64URL(claimsJSON) + ".sig";
}

std::string codexStringAt(const JSONValue& object, std::string_view key) {
    const JSONValue* value = object[key];
    return value && value->stringValue() ? *value->stringValue() : std::string("<absent>");
}

TEST(CodexOAuth, PKCEIsFreshUnpaddedBase64URLAndMatchesTheRFCVector) {
    const auto first = CodexOAuth::PKCE::generate();
    const auto second = CodexOAuth::PKCE::generate();
    EXPECT_NE(first.verifier, second.verifier);
    EXPECT_NE(first.state, second.state);
    EXPECT_NE(first.verifier, first.state);
    for (const std::string& text : {first.verifier, first.challenge, first.state}) {
        EXPECT_EQ(text.size(), 43u) << text;
        EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos)
            << text;
    }
    EXPECT_EQ(first.challenge, CodexOAuth::PKCE::challengeFor(first.verifier));
    EXPECT_EQ(CodexOAuth::PKCE::challengeFor("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(CodexOAuth, AuthorizeURLCarriesTheTenItemsInOrderWithSpacesAsPercent20) {
    const CodexOAuth oauth({}, {}, CodexOAuth::Configuration::onOrigin("https://auth.example.test/"));
    const CodexOAuth::PKCE pkce("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk", "state-1");
    const std::string url = oauth.authorizeURL(pkce);
    const std::string expected = "https://auth.example.test/oauth/authorize?response_type=code&client_id=" +
                                 std::string(CodexOAuth::defaultClientID) +
                                 "&redirect_uri=http://localhost:1455/auth/callback"
                                 "&scope=openid%20profile%20email%20offline_access"
                                 "&code_challenge=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"
                                 "&code_challenge_method=S256&id_token_add_organizations=true"
                                 "&codex_cli_simplified_flow=true&originator=codex_cli_rs&state=state-1";
    EXPECT_EQ(url, expected);
}

TEST(CodexOAuth, FormBodiesSortKeysAndEncodeEverythingButUnreservedCharacters) {
    EXPECT_EQ(CodexOAuth::formURLEncode({{"scope", "openid profile"},
                                         {"redirect_uri", "http://localhost:1455/auth/callback"},
                                         {"client_id", "app_X"},
                                         {"code", "a+b=c&d~e.f-g_h"},
                                         {"name", "\xC3\xA9"}}),
              "client_id=app_X&code=a%2Bb%3Dc%26d~e.f-g_h&name=%C3%A9"
              "&redirect_uri=http%3A%2F%2Flocalhost%3A1455%2Fauth%2Fcallback&scope=openid%20profile");
}

TEST(CodexOAuth, ConfigurationTakesTheSettingsThenTheEnvironment) {
    InMemorySettingsStore settings;
    settings.set(std::string(CodexOAuth::tokenEndpointKey), std::string("http://127.0.0.1:9/oauth/token"));
    settings.set(std::string(CodexOAuth::clientIDKey), std::string("app_fromSettings"));
    ::setenv(std::string(CodexOAuth::clientIDVariable).c_str(), "app_fromEnvironment", 1);
    const auto configuration = CodexOAuth::Configuration::fromSettings(settings);
    ::unsetenv(std::string(CodexOAuth::clientIDVariable).c_str());
    EXPECT_EQ(configuration.authorizeEndpoint, "https://auth.openai.com/oauth/authorize");
    EXPECT_EQ(configuration.tokenEndpoint, "http://127.0.0.1:9/oauth/token");
    EXPECT_EQ(configuration.clientID, "app_fromEnvironment");
}

TEST(CodexOAuth, AccountIDPrefersANonEmptyNamespacedClaim) {
    struct Case {
        const char* claims;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases{
        {R"({"chatgpt_account_id":"top"})", "top"},
        {R"({"https://api.openai.com/auth":{"chatgpt_account_id":"ns"},"chatgpt_account_id":"top"})", "ns"},
        {R"({"https://api.openai.com/auth":{"chatgpt_account_id":""},"chatgpt_account_id":"top"})", "top"},
        {R"({"https://api.openai.com/auth":{"chatgpt_account_id":7},"chatgpt_account_id":""})", std::nullopt},
        {R"([1,2])", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CodexOAuth::accountID(codexIDToken(c.claims), CodexOAuth::defaultClaimsNamespace),
                  c.expected)
            << c.claims;
    EXPECT_EQ(CodexOAuth::accountID("onlyonepiece..", CodexOAuth::defaultClaimsNamespace), std::nullopt);
    EXPECT_EQ(CodexOAuth::accountID("a.%%%%.c", CodexOAuth::defaultClaimsNamespace), std::nullopt);
}

TEST(CodexOAuth, AuthFileNeedsBothTokensAndSomeRefreshToken) {
    const std::string id = codexIDToken(R"({"chatgpt_account_id":"acct-1"})");
    struct Case {
        std::string body;
        std::optional<std::string> fallback;
        std::optional<std::string> refreshToken; // nothing: no document
    };
    const std::vector<Case> cases{
        {R"({"id_token":")" + id + R"(","access_token":"A","refresh_token":"R"})", std::nullopt, "R"},
        {R"({"id_token":")" + id + R"(","access_token":"A","refresh_token":"R"})", "OLD", "R"},
        {R"({"id_token":")" + id + R"(","access_token":"A"})", "OLD", "OLD"},
        {R"({"id_token":")" + id + R"(","access_token":"A","refresh_token":""})", std::nullopt, std::nullopt},
        {R"({"id_token":")" + id + R"(","access_token":"A"})", std::string(), std::nullopt},
        {R"({"access_token":"A","refresh_token":"R"})", "OLD", std::nullopt},
        {R"({"id_token":")" + id + R"(","access_token":"","refresh_token":"R"})", std::nullopt, std::nullopt},
        {"not json", std::nullopt, std::nullopt},
    };
    const auto when = fixedNow + std::chrono::milliseconds(42);
    for (const Case& c : cases) {
        const auto text = CodexOAuth::authFileJSON(c.body, when, c.fallback);
        ASSERT_EQ(text.has_value(), c.refreshToken.has_value()) << c.body;
        if (!text) continue;
        const JSONValue document = JSONValue::parse(*text);
        ASSERT_NE(document["OPENAI_API_KEY"], nullptr);
        EXPECT_TRUE(document["OPENAI_API_KEY"]->isNull());
        const JSONValue& tokens = *document["tokens"];
        EXPECT_EQ(codexStringAt(tokens, "refresh_token"), *c.refreshToken);
        EXPECT_EQ(codexStringAt(tokens, "access_token"), "A");
        EXPECT_EQ(codexStringAt(tokens, "id_token"), id);
        EXPECT_EQ(codexStringAt(tokens, "account_id"), "acct-1");
        EXPECT_EQ(codexStringAt(document, "last_refresh"), "2026-01-01T00:00:00.042Z");
        EXPECT_TRUE(CodexAuthFile::isValidLogin(*text));
        EXPECT_EQ(CodexAuthFile::lastRefresh(*text), 1767225600.042);
    }
}

// --- the sign-in against a stand-in ---

// The vendor's authorization page and token endpoint, on 127.0.0.1 from a thread of its own. The
// page redirects to the request's redirect URI with a code that remembers the challenge; the
// token endpoint checks client, code, redirect and verifier, and answers ID, access and refresh
// tokens, or what a test queued instead.
class CodexOAuthStandIn {
public:
    struct Reply {
        int status = 200;
        std::string body;
        std::chrono::milliseconds delay{0};
    };

    CodexOAuthStandIn() : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
        thread_ = std::thread([this] { serve(); });
    }
    ~CodexOAuthStandIn() {
        stopping_ = true;
        try {
            tcp::socket poke(io_);
            poke.connect(acceptor_.local_endpoint());
        } catch (...) {
            logDroppedError(LogCategory::platform, "Could not wake the sign-in stand-in's accept loop");
        }
        thread_.join();
    }

    std::string origin() const {
        return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
    }
    void queue(Reply reply) {
        std::lock_guard lock(mutex_);
        replies_.push_back(std::move(reply));
    }
    std::vector<std::string> tokenBodies() const {
        std::lock_guard lock(mutex_);
        return tokenBodies_;
    }
    std::string idToken() const { return codexIDToken(R"({"chatgpt_account_id":"acct-77"})"); }

private:
    struct Grant {
        std::string challenge;
        std::string redirect;
    };

    void serve() {
        while (!stopping_) {
            tcp::socket socket(io_);
            boost::system::error_code error;
            acceptor_.accept(socket, error);
            if (error || stopping_) continue;
            try {
                answer(socket);
            } catch (...) {
                logDroppedError(LogCategory::platform, "The sign-in stand-in could not answer a request");
            }
        }
    }

    void answer(tcp::socket& socket) {
        asio::streambuf buffer;
        asio::read_until(socket, buffer, "\r\n\r\n");
        std::string head(asio::buffers_begin(buffer.data()), asio::buffers_end(buffer.data()));
        const std::size_t end = head.find("\r\n\r\n") + 4;
        std::string body = head.substr(end);
        head.resize(end);
        std::size_t length = 0;
        if (const auto at = head.find("Content-Length: "); at != std::string::npos)
            length = std::stoul(head.substr(at + 16));
        if (body.size() < length) {
            std::string rest(length - body.size(), '\0');
            asio::read(socket, asio::buffer(rest));
            body += rest;
        }
        const std::string target = head.substr(head.find(' ') + 1, head.find(" HTTP/") - head.find(' ') - 1);
        std::string response;
        if (target.starts_with("/oauth/authorize"))
            response = authorize(target);
        else if (target == "/oauth/token")
            response = token(body);
        else
            response = reply(404, "{}");
        asio::write(socket, asio::buffer(response));
    }

    static std::string reply(int status, const std::string& body, const std::string& extra = {}) {
        return "HTTP/1.1 " + std::to_string(status) +
               " X\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\nConnection: close\r\n" + extra + "\r\n" + body;
    }

    std::string authorize(const std::string& target) {
        const std::string url = "http://x" + target;
        if (codexQueryItem(url, "client_id") != CodexOAuth::defaultClientID ||
            codexQueryItem(url, "code_challenge_method") != "S256" ||
            codexQueryItem(url, "response_type") != "code")
            return reply(400, "bad authorization request");
        std::lock_guard lock(mutex_);
        const std::string code = "code-" + std::to_string(++issued_);
        grants_[code] = {codexQueryItem(url, "code_challenge"), codexQueryItem(url, "redirect_uri")};
        const std::string location =
            codexQueryItem(url, "redirect_uri") + "?code=" + code + "&state=" + codexQueryItem(url, "state");
        return reply(302, "", "Location: " + location + "\r\n");
    }

    std::string token(const std::string& body) {
        std::optional<Reply> scripted;
        std::map<std::string, std::string> form;
        {
            std::lock_guard lock(mutex_);
            tokenBodies_.push_back(body);
            if (!replies_.empty()) {
                scripted = replies_.front();
                replies_.erase(replies_.begin());
            }
        }
        if (scripted) {
            std::this_thread::sleep_for(scripted->delay);
            return reply(scripted->status, scripted->body);
        }
        if (auto parsed = boost::urls::parse_query(body))
            for (auto param : *parsed)
                form[param.key.decode()] = param.value.decode();
        std::lock_guard lock(mutex_);
        const auto grant = grants_.find(form["code"]);
        if (form["grant_type"] != "authorization_code" || form["client_id"] != CodexOAuth::defaultClientID ||
            grant == grants_.end() || grant->second.redirect != form["redirect_uri"] ||
            CodexOAuth::PKCE::challengeFor(form["code_verifier"]) != grant->second.challenge)
            return reply(400, R"({"error":"invalid_grant"})");
        grants_.erase(grant);
        return reply(200, R"({"id_token":")" + idToken() +
                              R"(","access_token":"tok-A1","refresh_token":"tok-R1"})");
    }

    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::vector<Reply> replies_;
    std::vector<std::string> tokenBodies_;
    std::map<std::string, Grant> grants_;
    int issued_ = 0;
};

// One blocking GET; the whole answer.
std::string codexFetch(std::uint16_t port, const std::string& target) {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    asio::write(socket, asio::buffer(request));
    std::string out;
    boost::system::error_code error;
    asio::streambuf buffer;
    asio::read(socket, buffer, error);
    out.assign(asio::buffers_begin(buffer.data()), asio::buffers_end(buffer.data()));
    return out;
}

std::uint16_t codexFreePort() {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    return acceptor.local_endpoint().port();
}

class CodexSignInTest : public ::testing::Test {
protected:
    ~CodexSignInTest() override {
        for (auto& browser : browsers)
            browser.join();
    }

    std::shared_ptr<CodexCredentialBroker>
    makeBroker(std::chrono::milliseconds requestTimeout = std::chrono::seconds(10),
               std::uint64_t loginTimeoutNanos = 10'000'000'000ULL) {
        auto configuration = CodexOAuth::Configuration::onOrigin(standIn.origin());
        configuration.requestTimeout = requestTimeout;
        CodexOAuth oauth(
            CodexOAuth::liveTransport(client), [] { return fixedNow; }, configuration);
        CodexCredentialBroker::Options options;
        options.openURL = [this](std::string url) { browse(std::move(url)); };
        options.loginTimeoutNanos = loginTimeoutNanos;
        options.authFileURL = authFile;
        options.loopbackPort = port;
        return CodexCredentialBroker::create(io.get_executor(), std::move(oauth), host, std::move(options));
    }

    // The browser: the authorization page, then its redirect to this machine's listener (on the
    // test's port rather than the registered one), with `tamper` applied to the redirect first.
    void browse(std::string url) {
        openedURLs.push_back(url);
        browsers.emplace_back([this, url = std::move(url)] {
            try {
                visit(url);
            } catch (...) {
                // The listener may be gone by now: nothing to visit then.
            }
        });
    }

    void visit(const std::string& url) {
        {
            const std::string page = codexFetch(boost::urls::parse_uri(url)->port_number(),
                                                std::string(boost::urls::parse_uri(url)->encoded_target()));
            const auto at = page.find("Location: ");
            if (at == std::string::npos) return;
            std::string location = page.substr(at + 10, page.find("\r\n", at) - at - 10);
            location = location.substr(location.find("/auth/callback"));
            if (tamper) location = tamper(location);
            codexFetch(port, location);
        }
    }

    CodexCredentialBroker::LoginResult run(asio::awaitable<CodexCredentialBroker::LoginResult> work) {
        auto future = asio::co_spawn(io, std::move(work), asio::use_future);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
               std::chrono::steady_clock::now() < deadline) {
            io.restart();
            io.run_for(std::chrono::milliseconds(20));
        }
        return future.get();
    }

    static std::string failure(const CodexCredentialBroker::LoginResult& result) {
        const auto* failed = std::get_if<CodexCredentialBroker::Failed>(&result);
        return failed ? failed->message : std::string("<connected>");
    }

    asio::io_context io;
    InMemorySettingsStore settings;
    ProcessHost host{io.get_executor(), settings};
    std::shared_ptr<HTTPSClient> client = HTTPSClient::create(io.get_executor(), {.allowLoopbackHTTP = true});
    CodexOAuthStandIn standIn;
    morvane::testing::TempDir folder;
    std::filesystem::path authFile = folder.path / "home" / ".codex" / "auth.json";
    std::uint16_t port = codexFreePort();
    std::function<std::string(std::string)> tamper;
    std::vector<std::string> openedURLs;
    std::vector<std::thread> browsers;
};

mode_t codexModeOf(const std::filesystem::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mode & 0777;
}

TEST_F(CodexSignInTest, TheBrowserRoundTripStoresTheToolsLoginPrivately) {
    auto broker = makeBroker();
    const auto result = run(broker->loginInteractively());
    ASSERT_EQ(failure(result), "<connected>");

    ASSERT_EQ(openedURLs.size(), 1u);
    EXPECT_EQ(codexQueryItem(openedURLs[0], "redirect_uri"), CodexOAuth::redirectURI);
    const auto bodies = standIn.tokenBodies();
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_TRUE(bodies[0].starts_with("client_id=")) << bodies[0];

    std::ifstream in(authFile);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const JSONValue document = JSONValue::parse(text);
    EXPECT_EQ(codexStringAt(*document["tokens"], "access_token"), "tok-A1");
    EXPECT_EQ(codexStringAt(*document["tokens"], "refresh_token"), "tok-R1");
    EXPECT_EQ(codexStringAt(*document["tokens"], "account_id"), "acct-77");
    EXPECT_EQ(codexModeOf(authFile), 0600u);
    EXPECT_EQ(codexModeOf(authFile.parent_path()), 0700u);
    EXPECT_EQ(codexModeOf(authFile.parent_path().parent_path()), 0700u);
}

TEST_F(CodexSignInTest, FailuresSayWhyAndLeaveTheAuthFileUntouched) {
    std::filesystem::create_directories(authFile.parent_path());
    std::ofstream(authFile) << "previous";
    struct Case {
        const char* name;
        std::optional<CodexOAuthStandIn::Reply> reply;
        bool otherState;
        std::string expected;
        std::size_t tokenRequests;
    };
    const std::vector<Case> cases{
        {"error reply", CodexOAuthStandIn::Reply{401, R"({"error":"invalid_client"})"}, false,
         "Codex sign-in did not complete \u2014 Sign-in server returned HTTP 401", 1},
        {"no id token", CodexOAuthStandIn::Reply{200, R"({"access_token":"a","refresh_token":"r"})"}, false,
         "Codex sign-in did not complete \u2014 Sign-in server returned an unexpected response", 1},
        {"slow token endpoint", CodexOAuthStandIn::Reply{200, "{}", std::chrono::milliseconds(600)}, false,
         "Codex sign-in did not complete \u2014 Network error: ", 1},
        // The listener ignores a redirect of another state, so the wait runs out; no code is
        // ever exchanged.
        {"bad state", std::nullopt, true, "Codex sign-in did not complete", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = standIn.tokenBodies().size();
        if (c.reply) standIn.queue(*c.reply);
        tamper =
            c.otherState
                ? [](std::string
                         location) { return location.substr(0, location.find("&state=")) + "&state=forged"; }
                : std::function<std::string(std::string)>();
        const auto timeout = c.reply && c.reply->delay.count() > 0 ? std::chrono::milliseconds(150)
                                                                   : std::chrono::milliseconds(10'000);
        auto broker = makeBroker(timeout, c.otherState ? 400'000'000ULL : 10'000'000'000ULL);
        const std::string message = failure(run(broker->loginInteractively()));
        EXPECT_TRUE(message.starts_with(c.expected)) << message;
        EXPECT_EQ(standIn.tokenBodies().size() - before, c.tokenRequests);
        std::ifstream in(authFile);
        std::string kept;
        in >> kept;
        EXPECT_EQ(kept, "previous");
    }
}

TEST_F(CodexSignInTest, ARefreshKeepsTheSentRefreshTokenAndGivesNothingOnFailure) {
    const CodexOAuth oauth(
        CodexOAuth::liveTransport(client), [] { return fixedNow; },
        CodexOAuth::Configuration::onOrigin(standIn.origin()));
    const auto refresh = [&](std::string token) {
        auto future = asio::co_spawn(io, oauth.refresh(std::move(token)), asio::use_future);
        while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            io.restart();
            io.run_for(std::chrono::milliseconds(20));
        }
        return future.get();
    };
    standIn.queue({200, R"({"id_token":")" + standIn.idToken() + R"(","access_token":"tok-A2"})"});
    const auto kept = refresh("tok-R0");
    ASSERT_TRUE(kept);
    EXPECT_EQ(codexStringAt(*JSONValue::parse(*kept)["tokens"], "refresh_token"), "tok-R0");
    EXPECT_EQ(
        standIn.tokenBodies().back(),
        "client_id=" + std::string(CodexOAuth::defaultClientID) +
            "&grant_type=refresh_token&refresh_token=tok-R0&scope=openid%20profile%20email%20offline_access");

    standIn.queue({401, R"({"error":"invalid_grant"})"});
    {
        // The refused refresh is said in the log, and the token is not.
        CapturedLog log;
        EXPECT_EQ(refresh("tok-R0"), std::nullopt);
        std::vector<LogRecord> said;
        for (const LogRecord& record : log.records())
            if (record.message.starts_with("Could not refresh the Codex sign-in: ")) said.push_back(record);
        ASSERT_EQ(said.size(), 1u);
        EXPECT_EQ(said[0].level, LogLevel::error);
        EXPECT_EQ(said[0].message.find("tok-R0"), std::string::npos);
    }
    standIn.queue({200, R"({"access_token":"tok-A3","refresh_token":"tok-R3"})"});
    EXPECT_EQ(refresh("tok-R0"), std::nullopt);
}

TEST_F(CodexSignInTest, ATakenPortFailsAtOnceAndFreesTheBroker) {
    asio::io_context other;
    auto blocker =
        std::make_unique<tcp::acceptor>(other, tcp::endpoint(asio::ip::address_v4::loopback(), port));
    auto broker = makeBroker();
    EXPECT_EQ(
        failure(run(broker->loginInteractively())),
        "Morvane could not open the Codex sign-in listener on port 1455. Quit any running `codex login` "
        "and try again.");
    EXPECT_TRUE(openedURLs.empty());
    blocker.reset();
    EXPECT_EQ(failure(run(broker->loginInteractively())), "<connected>");
}

TEST_F(CodexSignInTest, RemoteSignInNeedsTheDeviceOnPort1455AndItsState) {
    auto broker = makeBroker();
    int captures = 0;
    std::optional<RemoteLoginChallenge> seen;
    std::optional<std::string> returnedState;
    const RemoteLoginCapture capture =
        [&](RemoteLoginChallenge challenge) -> asio::awaitable<RemoteLoginCode> {
        ++captures;
        seen = challenge;
        co_return RemoteLoginCode{"code-x", returnedState};
    };
    const std::string portSentence = "Codex sign-in needs your device to listen on port 1455 and it couldn't "
                                     "\u2014 close anything using that port and try again.";
    EXPECT_EQ(failure(run(broker->loginRemotely(std::nullopt, capture))), portSentence);
    EXPECT_EQ(failure(run(broker->loginRemotely(std::uint16_t{1456}, capture))), portSentence);
    EXPECT_EQ(captures, 0);

    EXPECT_EQ(failure(run(broker->loginRemotely(std::uint16_t{1455}, capture))),
              "Codex sign-in response did not match this request");
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->capture,
              (RemoteLoginChallenge::Capture{RemoteLoginChallenge::Loopback{1455, "/auth/callback"}}));
    EXPECT_TRUE(standIn.tokenBodies().empty());
    EXPECT_FALSE(std::filesystem::exists(authFile));
}

TEST_F(CodexSignInTest, SignInsStartedTogetherRunOneAfterAnother) {
    auto broker = makeBroker();
    auto first = asio::co_spawn(io, broker->loginInteractively(), asio::use_future);
    auto second = asio::co_spawn(io, broker->loginInteractively(), asio::use_future);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((first.wait_for(std::chrono::seconds(0)) != std::future_status::ready ||
            second.wait_for(std::chrono::seconds(0)) != std::future_status::ready) &&
           std::chrono::steady_clock::now() < deadline) {
        io.restart();
        io.run_for(std::chrono::milliseconds(20));
    }
    // Both used the one fixed port: the second could listen only after the first had let go.
    EXPECT_EQ(failure(first.get()), "<connected>");
    EXPECT_EQ(failure(second.get()), "<connected>");
    EXPECT_EQ(openedURLs.size(), 2u);
}

// The login we store is the one the tool itself reads: the pinned CLI, asked without the network
// (every test program runs in a namespace with only loopback up), says it is signed in through
// ChatGPT once the sign-in through the stand-in has written it, and not before.
TEST_F(CodexSignInTest, ThePinnedCLIReadsTheStoredLoginAsItsOwn) {
    const std::filesystem::path cli = testing::pinnedCodexCLI();
    ASSERT_TRUE(std::filesystem::exists(cli))
        << cli << " is missing: run `npm ci` in " << testing::nodeTestDirectory().string();
    const std::filesystem::path codexHome = authFile.parent_path();
    std::filesystem::create_directories(codexHome);
    const char* path = std::getenv("PATH");
    auto loginStatus = [&] {
        return runToCompletion(
            {.path = cli.string(),
             .argv = {cli.string(), "login", "status"},
             .environment = {"PATH=" + std::string(path ? path : "/usr/bin:/bin"),
                             "HOME=" + codexHome.parent_path().string(), "CODEX_HOME=" + codexHome.string()},
             .cwd = folder.path.string(),
             .timeout = std::chrono::seconds(60)});
    };

    const CompletedRun before = loginStatus();
    ASSERT_EQ(before.spawnError, 0);
    EXPECT_EQ(before.termination, ProcessTermination::exited(1)) << before.stderr;
    EXPECT_NE(before.stderr.find("Not logged in"), std::string::npos) << before.stderr;

    auto broker = makeBroker();
    ASSERT_EQ(failure(run(broker->loginInteractively())), "<connected>");
    const CompletedRun after = loginStatus();
    EXPECT_EQ(after.termination, ProcessTermination::exited(0)) << after.stderr;
    EXPECT_NE(after.stderr.find("Logged in using ChatGPT"), std::string::npos) << after.stderr;
}

} // namespace
} // namespace morvane
