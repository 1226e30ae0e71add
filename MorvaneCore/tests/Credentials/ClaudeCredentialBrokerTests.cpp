#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include "Backends/ClaudeCode/OAuthStandIn.h"
#include "MorvaneCore/Backends/ContainerSpec.h"
#include "MorvaneCore/Credentials/ClaudeCredentialBroker.h"
#include "MorvaneCore/Credentials/ClaudeLoginKeychain.h"
#include "MorvaneCore/Credentials/FileKeychain.h"
#include "MorvaneCore/Credentials/KeychainOwnedAccess.h"
#include "MorvaneCore/Net/HTTPSClient.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/OneShotEvent.h"
#include "MorvaneCore/Process/ProcessHost.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "MorvaneProtocol/JSONValue.h"
#include "Process/ProcessTestSupport.h"
#include "Support/TempDir.h"

namespace morvane {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using std::chrono::system_clock;
using testing::runBounded;
using Broker = ClaudeCredentialBroker;

// Expiry times in a login count milliseconds, so offsets from the test's clock are written as
// multiples of this: 29 minutes are 1,740,000.
constexpr double minuteMillis = 60 * 1000.0;

// Keeps the secrets in a map keyed by service and account. The tests hold the same object as the
// broker's keychain stack, so they can plant an item or read one back without passing through the
// layers above.
class MemoryKeychain final : public Keychain {
public:
    std::optional<std::vector<std::uint8_t>> copy(const KeychainQuery& query) override {
        const auto it = items.find({query.service, query.account});
        if (it == items.end()) return std::nullopt;
        return it->second;
    }
    // A refused write returns before the map is touched, so the former item stays as it was.
    // Otherwise an existing item is overwritten. The query must carry a value, as it is
    // dereferenced unchecked.
    KeychainStatus set(const KeychainQuery& query, const std::string&) override {
        if (refuseWrites) return keychainNotAvailable;
        items[{query.service, query.account}] = *query.valueData;
        return keychainSuccess;
    }
    // Succeeds whether or not the item exists, and is not affected by `refuseWrites`.
    KeychainStatus remove(const KeychainQuery& query) override {
        items.erase({query.service, query.account});
        return keychainSuccess;
    }
    // Reads the stored bytes directly, past anything ClaudeLoginKeychain may have cached, so a
    // check on it proves that the login was really written.
    std::optional<std::string> login() const {
        const auto it = items.find(
            {std::string(ClaudeLoginKeychain::service), std::string(ClaudeLoginKeychain::account)});
        if (it == items.end()) return std::nullopt;
        return std::string(it->second.begin(), it->second.end());
    }

    std::map<std::pair<std::optional<std::string>, std::optional<std::string>>, std::vector<std::uint8_t>>
        items;
    bool refuseWrites = false;
};

// The vendor's token endpoint as a script: each request is recorded; the next scripted answer
// is given, else a fresh pair of tokens "tok-A<n>"/"tok-R<n>" valid for `expiresIn` seconds.
// Every answer comes after one trip through the executor, as a network answer would.
struct TokenEndpoint {
    // Bodies are kept parsed, in the order the requests arrive, so a test can index a member such
    // as `requests[0]["grant_type"]`. Scripted answers are recorded here too.
    std::vector<JSONValue> requests;
    std::deque<HTTPClientResponse> scripted;
    // Counts fresh pairs only; a scripted answer leaves it alone. The pair's number is this count
    // plus one, so the first one issued is "tok-A2"/"tok-R2" and cannot be confused with the
    // planted "tok-A1"/"tok-R1".
    int issued = 0;
    int expiresIn = 3600;

    int tokenRequests() const { return static_cast<int>(requests.size()); }

    // A static function taking `self`, not a coroutine lambda: parameters are copied into the
    // coroutine's frame, whereas a lambda's captures live in the lambda object and may be gone
    // when the body resumes. The endpoint itself must outlive the answer.
    static asio::awaitable<HTTPClientResponse> answer(TokenEndpoint* self, HTTPClientRequest request) {
        auto executor = co_await asio::this_coro::executor;
        // Without this suspension the answer would come within the caller's own turn, and a second
        // caller could not arrive while a refresh is under way.
        co_await asio::post(executor, asio::use_awaitable);
        self->requests.push_back(JSONValue::parse(request.body));
        // Scripted answers are used up in order, one per request; once the queue is empty the
        // endpoint goes back to issuing pairs.
        if (!self->scripted.empty()) {
            HTTPClientResponse response = std::move(self->scripted.front());
            self->scripted.pop_front();
            co_return response;
        }
        ++self->issued;
        const std::string n = std::to_string(self->issued + 1);
        co_return HTTPClientResponse{
            200,
            {{"Content-Type", "application/json"}},
            R"({"access_token":"tok-A)" + n + R"(","refresh_token":"tok-R)" + n + R"(","expires_in":)" +
                std::to_string(self->expiresIn) +
                R"(,"scope":"user:inference user:profile","subscriptionType":"max"})"};
    }
    ClaudeOAuth::Transport transport() {
        return [this](HTTPClientRequest request) { return answer(this, std::move(request)); };
    }
};

// `scopes` is raw JSON text, so a case can pass an empty list or a list holding an empty string.
// The expiry is cast to an integer because std::to_string on a double would append six decimals.
// The refresh token stays "tok-R1" whatever the access token, unless the caller names another.
std::string login(std::string access, double expiresAt,
                  std::string scopes = R"(["user:inference","user:profile"])",
                  std::string refresh = "tok-R1") {
    return R"({"claudeAiOauth":{"accessToken":")" + access + R"(","refreshToken":")" + refresh +
           R"(","expiresAt":)" + std::to_string(static_cast<long long>(expiresAt)) + R"(,"scopes":)" +
           scopes + R"(,"subscriptionType":"max"}})";
}

std::string percentDecoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Two characters must follow the percent sign, else it is copied as it stands. For
        // "a%3Ab+c" the three characters "%3A" become one colon: the index moves on by two here
        // and by one in the loop, and the plus becomes a space, giving "a:b c".
        if (text[i] == '%' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += text[i] == '+' ? ' ' : text[i];
        }
    }
    return out;
}

// A query item of a URL, decoded.
std::string queryItem(const std::string& url, const std::string& name) {
    // Items are split before they are decoded, so an escaped "&" or "=" inside a value, such as a
    // redirect URI, does not cut it short. The first item of the name wins. A URL without a query,
    // a missing item and an empty value all give the empty string.
    const auto query = url.find('?');
    std::string_view rest = std::string_view(url).substr(query == std::string::npos ? url.size() : query + 1);
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        const auto item = rest.substr(0, amp);
        const auto eq = item.find('=');
        if (item.substr(0, eq) == name) return percentDecoded(item.substr(eq + 1));
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
    return {};
}

// Starts `work` on `io` at once; the result lands in the returned slot.
template <class T> std::shared_ptr<std::optional<T>> start(asio::io_context& io, asio::awaitable<T> work) {
    // The slot is shared between the caller and the completion handler, so it lives until both are
    // done. Its outer optional says whether the work has finished, not what it gave: for a token,
    // `has_value()` on the slot can be true while the token inside is nullopt. Spawned from
    // outside the loop, the work makes no progress until the test serves `io`.
    auto slot = std::make_shared<std::optional<T>>();
    asio::co_spawn(io, std::move(work), [slot](std::exception_ptr error, T value) {
        // Thrown out of the handler, the error leaves the io_context's run call and so reaches the
        // test directly, instead of leaving it to wait for a slot that will not be filled.
        if (error) std::rethrow_exception(error);
        *slot = std::move(value);
    });
    return slot;
}

// Serves `io` until `condition` holds; false after the bound.
template <class Condition> bool serveUntil(asio::io_context& io, Condition condition) {
    // Real time, as the fixture's own clock stands still and could not end the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        // run_for leaves the context stopped once it runs out of work, and a stopped context
        // returns at once from the next run. Restarting each time lets work queued since then
        // proceed; the short slice brings the condition up for another look.
        io.restart();
        io.run_for(std::chrono::milliseconds(5));
    }
    return true;
}

// What a browser does at the end of the vendor's page: a GET of the redirect URI with the code
// and the state.
asio::awaitable<void> followRedirect(std::string redirectURI, std::string code, std::string state) {
    const auto colon = redirectURI.rfind(':');
    const auto port = static_cast<std::uint16_t>(std::stoi(redirectURI.substr(colon + 1)));
    const std::string path = redirectURI.substr(redirectURI.find('/', colon));
    asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
    co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
    const std::string request = "GET " + path + "?code=" + code + "&state=" + state +
                                " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    co_await asio::async_write(socket, asio::buffer(request), asio::use_awaitable);
    std::string answer;
    // Reads until the peer closes, which asio reports as an end-of-file error; as_tuple turns it
    // into a value, so the normal end does not throw. Returning only then also means that the
    // listener has dealt with this connection before a caller sends the next one.
    co_await asio::async_read(socket, asio::dynamic_buffer(answer), asio::as_tuple(asio::use_awaitable));
}

// Counts how often the broker asks for permission to refresh, and refuses each time.
asio::awaitable<bool> refuseRefresh(int* asked) {
    ++*asked;
    co_return false;
}

// Owns what the broker is built from. The members depend on one another in declaration order:
// `sandbox` and `access` need `folder`, `access` needs `memory`, `logins` needs `access`, and
// `host` needs `io` and `settings`. The clock lambdas capture the fixture and read `now` when
// called, so moving it takes effect in brokers already made.
class ClaudeCredentialBrokerTest : public ::testing::Test {
protected:
    ClaudeCredentialBrokerTest() { fs::create_directories(sandbox); }

    double nowMillis() const {
        return std::chrono::duration<double, std::milli>(now.time_since_epoch()).count();
    }
    // Writes straight into the map, with the expiry relative to the test's clock; a negative
    // offset gives a login that has already expired. The refresh token is "tok-R1".
    void storeLoginExpiringIn(double millis, std::string access = "tok-A1",
                              std::string scopes = R"(["user:inference","user:profile"])") {
        const std::string text = login(std::move(access), nowMillis() + millis, std::move(scopes));
        memory->items[{std::string(ClaudeLoginKeychain::service),
                       std::string(ClaudeLoginKeychain::account)}] = {text.begin(), text.end()};
    }

    std::shared_ptr<Broker> makeBroker(Broker::Options options = {},
                                       ClaudeOAuth::Configuration configuration =
                                           ClaudeOAuth::Configuration::onOrigin("http://127.0.0.1:9")) {
        // The clock is replaced even when the caller passes options, so the broker and its OAuth
        // part agree on the time. The opener is filled in only when missing: the default one
        // records the URL and reports nothing about the page.
        options.now = [this] { return now; };
        if (!options.openURL)
            options.openURL = [this](std::string url, Broker::PageReport) {
                opened.push_back(std::move(url));
            };
        ClaudeOAuth oauth(
            endpoint.transport(), [this] { return now; }, std::move(configuration));
        // Hands over whatever `logins` holds at this point, so a test that plants an item anew
        // calls resetLogins() first and makes its broker afterwards.
        return Broker::create(io.get_executor(), std::move(oauth), logins, host, std::move(options));
    }

    ContainerSpec container(ContainerSpec::Environment env) const {
        return ContainerSpec("morvane-test", "image", {}, "/work", std::move(env), 300, "", "", false, 1, 1,
                             std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    }
    // Points the container at the test's own folder, which is where exported() then looks for the
    // login file.
    ContainerSpec sandboxContainer() const { return container({{"CLAUDE_CONFIG_DIR", sandbox.string()}}); }
    fs::path exported() const { return sandbox / ".credentials.json"; }
    // A keychain object that has cached nothing yet, for an item the test changed behind it.
    void resetLogins() {
        logins = std::make_shared<ClaudeLoginKeychain>(
            access, [this] { return now; }, false);
    }

    // No token value, code or verifier in anything logged.
    void expectNoSecretLogged() const {
        // Works by prefix: the scripted tokens start with "tok-" and the codes with "code-". A new
        // test that uses this check has to name its secrets the same way, or they will pass
        // unnoticed.
        for (const auto& record : log.records()) {
            EXPECT_EQ(record.message.find("tok-"), std::string::npos) << record.message;
            EXPECT_EQ(record.message.find("code-"), std::string::npos) << record.message;
        }
    }

    CapturedLog log;
    asio::io_context io;
    InMemorySettingsStore settings;
    ProcessHost host{io.get_executor(), settings};
    testing::TempDir folder;
    fs::path sandbox = folder.path / "config";
    std::shared_ptr<MemoryKeychain> memory = std::make_shared<MemoryKeychain>();
    std::shared_ptr<KeychainOwnedAccess> access = std::make_shared<KeychainOwnedAccess>(
        memory, std::make_shared<FileKeychain>(folder.path / "secrets"));
    // A fixed instant, so expiry arithmetic is exact and does not depend on how long a test takes.
    // Time passes only where a test adds to it.
    system_clock::time_point now = system_clock::time_point(std::chrono::seconds(1'800'000'000));
    std::shared_ptr<ClaudeLoginKeychain> logins = std::make_shared<ClaudeLoginKeychain>(
        access, [this] { return now; }, false);
    TokenEndpoint endpoint;
    // The URLs passed to the opener, in order; the sign-in tests rely on the first being the
    // loopback page and the second the code page.
    std::vector<std::string> opened;
};

TEST_F(ClaudeCredentialBrokerTest, AContainerWithoutCredentialFolderOrWithItsOwnKeyGetsNoLogin) {
    // An hour left means that no refresh is due, so the results below come down to the container's
    // environment alone.
    storeLoginExpiringIn(60 * minuteMillis);
    auto broker = makeBroker();
    // A missing folder variable and an empty one are treated alike: there is no place to export
    // to, even though a login is stored.
    EXPECT_EQ(runBounded(io, broker->prepare(container({}))),
              Broker::Preparation(Broker::Unavailable{"Claude container has no credential directory"}));
    EXPECT_EQ(runBounded(io, broker->prepare(container({{"CLAUDE_CONFIG_DIR", ""}}))),
              Broker::Preparation(Broker::Unavailable{"Claude container has no credential directory"}));

    // A login left in the folder by an earlier run. With an API key of its own the container gets
    // Ready without a token, and this file must be gone afterwards.
    folder.write("config/.credentials.json", login("tok-A0", nowMillis()));
    EXPECT_EQ(runBounded(io, broker->prepare(container({{"CLAUDE_CONFIG_DIR", sandbox.string()},
                                                        {"ANTHROPIC_API_KEY", "sk-own"}}))),
              Broker::Preparation(Broker::Ready{std::nullopt}));
    EXPECT_FALSE(fs::exists(exported())) << "a run with its own key loses the exported login";

    EXPECT_EQ(runBounded(io, broker->prepare(container(
                                 {{"CLAUDE_CONFIG_DIR", sandbox.string()}, {"ANTHROPIC_API_KEY", " \n\t"}}))),
              Broker::Preparation(Broker::Ready{"tok-A1"}))
        << "a key of only white space is none";
    EXPECT_EQ(endpoint.tokenRequests(), 0);
}

TEST_F(ClaudeCredentialBrokerTest, PrepareRefreshesOnlyInsideTheLeeway) {
    auto broker = makeBroker();
    // The leeway's edge lies between the two halves of this test: 31 minutes left is served as it
    // is, 29 minutes left is refreshed. Planting the login after making the broker works here
    // because nothing has been read from the keychain yet.
    storeLoginExpiringIn(31 * minuteMillis);
    EXPECT_EQ(runBounded(io, broker->prepare(sandboxContainer())),
              Broker::Preparation(Broker::Ready{"tok-A1"}));
    EXPECT_EQ(endpoint.tokenRequests(), 0);
    EXPECT_EQ(folder.read("config/.credentials.json"), memory->login()) << "a login not due stays exported";

    fs::remove(exported()); // else its 31 minutes would be taken over as the newer login
    storeLoginExpiringIn(29 * minuteMillis);
    resetLogins();
    broker = makeBroker();
    // Refreshed, not Ready, tells the caller that the token is new. The one request sends the
    // planted "tok-R1", and the endpoint's first fresh pair, "tok-A2", is what ends up stored.
    EXPECT_EQ(runBounded(io, broker->prepare(sandboxContainer())),
              Broker::Preparation(Broker::Refreshed{"tok-A2"}));
    ASSERT_EQ(endpoint.tokenRequests(), 1);
    EXPECT_EQ(*endpoint.requests[0]["grant_type"]->stringValue(), "refresh_token");
    EXPECT_EQ(*endpoint.requests[0]["refresh_token"]->stringValue(), "tok-R1");
    EXPECT_EQ(ClaudeLoginKeychain::accessToken(*memory->login()), "tok-A2");
    EXPECT_FALSE(fs::exists(exported()))
        << "after a refresh the run gets its token from the environment only";
    expectNoSecretLogged();
}

TEST_F(ClaudeCredentialBrokerTest, AStoredLoginThatCannotBeRefreshedAsksForASignIn) {
    struct Case {
        std::optional<std::string> stored;
        std::string message;
    };
    // An hour ahead, so where an expiry is present it cannot be the reason for the refusal; each
    // case fails for something the login lacks.
    const double expiry = nowMillis() + 60 * minuteMillis;
    // Missing metadata means no scopes, scopes that are all empty, or no expiry. An empty refresh
    // token is reported differently, as no login at all, with the same message as an empty
    // keychain.
    const Case cases[] = {
        {std::nullopt, "No Claude subscription login is available"},
        {login("tok-A1", expiry, "[]"), "Claude login is missing refresh metadata"},
        {login("tok-A1", expiry, R"([""])"), "Claude login is missing refresh metadata"},
        {R"({"claudeAiOauth":{"accessToken":"tok-A1","refreshToken":"tok-R1","expiresAt":)" +
             std::to_string(static_cast<long long>(expiry)) + "}}",
         "Claude login is missing refresh metadata"},
        {R"({"claudeAiOauth":{"accessToken":"tok-A1","refreshToken":"tok-R1","scopes":["user:inference"]}})",
         "Claude login is missing refresh metadata"},
        {login("tok-A1", expiry, R"(["user:inference"])", ""), "No Claude subscription login is available"},
    };
    for (const auto& c : cases) {
        memory->items.clear();
        if (c.stored)
            memory->items[{std::string(ClaudeLoginKeychain::service),
                           std::string(ClaudeLoginKeychain::account)}] = {c.stored->begin(), c.stored->end()};
        resetLogins();
        EXPECT_EQ(runBounded(io, makeBroker()->prepare(sandboxContainer())),
                  Broker::Preparation(Broker::LoginRequired{c.message}))
            << c.stored.value_or("none");
        // The stored login is exported before it is judged, so a refusal has to take the file
        // back.
        EXPECT_FALSE(fs::exists(exported())) << "the file exported on the way is removed again";
    }
    EXPECT_EQ(endpoint.tokenRequests(), 0);
}

TEST_F(ClaudeCredentialBrokerTest, AFailedRefreshKeepsTheLoginAndUsesItsTokenWhileItIsUnexpired) {
    struct Case {
        HTTPClientResponse answer;
        double expiresIn;
        Broker::Preparation expected;
        std::string logged;
    };
    const std::string transient =
        "Claude refresh failed transiently preparing a turn — using current token if valid";
    const std::string rejected =
        "Claude refresh rejected (invalid_grant) preparing a turn — refresh token is stale or revoked";
    const Broker::Preparation signInAgain =
        Broker::LoginRequired{"Claude could not refresh the login — sign in again"};
    // Two things vary independently. The answer decides the log line: 400 with invalid_grant and a
    // bare 401 count as a rejection, while 503 and a 200 that is not JSON count as transient. The
    // time left decides the result: with five minutes the old token is still handed out, and one
    // minute past expiry the user must sign in again.
    const Case cases[] = {
        {{503, {}, "busy"}, 5 * minuteMillis, Broker::Ready{"tok-A1"}, transient},
        {{503, {}, "busy"}, -minuteMillis, signInAgain, transient},
        {{400, {}, R"({"error":"invalid_grant"})"}, 5 * minuteMillis, Broker::Ready{"tok-A1"}, rejected},
        {{401, {}, "{}"}, -minuteMillis, signInAgain, rejected},
        {{200, {}, "not json"}, 5 * minuteMillis, Broker::Ready{"tok-A1"}, transient},
    };
    for (const auto& c : cases) {
        // Five minutes is inside the leeway, so the broker does try to refresh, and the planted
        // token is still good for use when that fails.
        storeLoginExpiringIn(c.expiresIn);
        const auto before = memory->login();
        resetLogins();
        endpoint.scripted.push_back(c.answer);
        EXPECT_EQ(runBounded(io, makeBroker()->prepare(sandboxContainer())), c.expected) << c.answer.status;
        EXPECT_EQ(memory->login(), before) << "a failed refresh never changes the stored login";
        EXPECT_FALSE(fs::exists(exported()));
        const auto records = log.records();
        EXPECT_TRUE(std::any_of(records.begin(), records.end(), [&](const LogRecord& r) {
            return r.message == c.logged;
        })) << c.logged;
    }
    expectNoSecretLogged();
}

TEST_F(ClaudeCredentialBrokerTest, ARefreshThatComesBackAlreadyDueIsStoredButNotUsed) {
    storeLoginExpiringIn(10 * minuteMillis);
    // Twenty minutes is less than the leeway, so the new token is due again the moment it arrives.
    // The pair is kept in the keychain, yet the preparation ends with a request to sign in.
    endpoint.expiresIn = 20 * 60;
    EXPECT_EQ(runBounded(io, makeBroker()->prepare(sandboxContainer())),
              Broker::Preparation(Broker::LoginRequired{"Claude did not return a usable refreshed login"}));
    EXPECT_EQ(ClaudeLoginKeychain::accessToken(*memory->login()), "tok-A2");
    EXPECT_FALSE(fs::exists(exported()));
}

TEST_F(ClaudeCredentialBrokerTest, ConcurrentCallersOnADueLoginShareOneRefresh) {
    storeLoginExpiringIn(10 * minuteMillis);
    auto broker = makeBroker();
    // Neither call makes progress before serveUntil. One then refreshes while the other waits its
    // turn; when that one looks at the login, it finds "tok-A2" with an hour left and sends
    // nothing. A second refresh would show as "tok-A3" and two requests.
    auto first = start(io, broker->freshAccessToken());
    auto second = start(io, broker->freshAccessToken());
    ASSERT_TRUE(serveUntil(io, [&] { return first->has_value() && second->has_value(); }));
    EXPECT_EQ(**first, "tok-A2");
    EXPECT_EQ(**second, "tok-A2") << "the second caller sees the refreshed login";
    EXPECT_EQ(endpoint.tokenRequests(), 1);

    // The token was granted for 3600 seconds, so 31 minutes later 29 remain, which is inside the
    // leeway. The refresh gives "tok-A3" with a full hour, and the call after it finds nothing
    // due.
    now += std::chrono::minutes(31);
    EXPECT_EQ(runBounded(io, broker->freshAccessToken()), "tok-A3")
        << "+31 min on an hour's token: due again";
    EXPECT_EQ(runBounded(io, broker->freshAccessToken()), "tok-A3");
    EXPECT_EQ(endpoint.tokenRequests(), 2);
}

TEST_F(ClaudeCredentialBrokerTest, FreshAccessTokenWithoutARefresh) {
    auto broker = makeBroker();
    EXPECT_EQ(runBounded(io, broker->freshAccessToken()), std::nullopt) << "no login stored";

    storeLoginExpiringIn(5 * minuteMillis);
    resetLogins();
    // The rejection is logged as an error, with "out-of-turn" where a preparation says "preparing
    // a turn". The caller still gets the old token, as five minutes remain.
    endpoint.scripted.push_back({401, {}, R"({"error":"invalid_grant"})"});
    EXPECT_EQ(runBounded(io, makeBroker()->freshAccessToken()), "tok-A1") << "rejected, but still unexpired";
    const auto records = log.records();
    EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const LogRecord& r) {
        return r.level == LogLevel::error &&
               r.message ==
                   "Claude refresh rejected (invalid_grant) out-of-turn — refresh token is stale or revoked";
    }));

    // Six minutes on, the planted login is one minute past its expiry, so after the failed refresh
    // there is no usable token left to fall back on.
    now += std::chrono::minutes(6);
    endpoint.scripted.push_back({500, {}, ""});
    EXPECT_EQ(runBounded(io, makeBroker()->freshAccessToken()), std::nullopt) << "transient, and expired";
}

TEST_F(ClaudeCredentialBrokerTest, ARefreshLeftToTheLeaseHolderMakesNoRequest) {
    Broker::Options options;
    int asked = 0;
    // Captures the counter by reference, so `asked` must outlive the brokers made from these
    // options.
    options.localRefreshPermitted = [&asked] { return refuseRefresh(&asked); };
    storeLoginExpiringIn(5 * minuteMillis);
    auto broker = makeBroker(options);
    EXPECT_EQ(runBounded(io, broker->freshAccessToken()), "tok-A1");
    EXPECT_EQ(runBounded(io, broker->prepare(sandboxContainer())),
              Broker::Preparation(Broker::Ready{"tok-A1"}));
    EXPECT_FALSE(fs::exists(exported()));
    // One minute past expiry: the broker asks again, is refused again and has no token to give.
    // The count is then three, one for each of the calls made while the login was due.
    now += std::chrono::minutes(6);
    EXPECT_EQ(runBounded(io, broker->freshAccessToken()), std::nullopt);
    EXPECT_EQ(asked, 3);
    EXPECT_EQ(endpoint.tokenRequests(), 0);
    const auto records = log.records();
    EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const LogRecord& r) {
        return r.message == "Claude refresh deferred to the mesh lease holder; using current token";
    }));

    // With an hour left the permission is not even asked for, so the count stays at three.
    storeLoginExpiringIn(60 * minuteMillis);
    resetLogins();
    EXPECT_EQ(runBounded(io, makeBroker(options)->freshAccessToken()), "tok-A1")
        << "not due: nobody is asked";
    EXPECT_EQ(asked, 3);
}

// The remote capture as the coordinator runs it: the challenge is recorded, and the code comes
// when the test delivers it (or never).
struct RemoteDevice {
    // Filled once the broker calls for the capture. Tests wait for it before they deliver, because
    // the state they send back comes from its URL.
    std::optional<RemoteLoginChallenge> challenge;
    std::shared_ptr<OneShotEvent> delivered = std::make_shared<OneShotEvent>();
    RemoteLoginCode code;

    static asio::awaitable<RemoteLoginCode> capture(RemoteDevice* self, RemoteLoginChallenge challenge) {
        self->challenge = std::move(challenge);
        // Keeps the event alive through the wait by a reference of its own. The code is read from
        // the device afterwards, so the device itself must still exist when it delivers.
        auto delivered = self->delivered;
        co_await delivered->wait();
        co_return self->code;
    }
    RemoteLoginCapture function() {
        return [this](RemoteLoginChallenge challenge) { return capture(this, std::move(challenge)); };
    }
    void deliver(std::string code, std::optional<std::string> state) {
        // Set before the event, since the waiting coroutine reads it as soon as it wakes.
        this->code = {std::move(code), std::move(state)};
        delivered->set();
    }
    // Dereferences the challenge, so it may be called only once that has arrived.
    std::string state() const { return queryItem(challenge->authorizeURL, "state"); }
};

TEST_F(ClaudeCredentialBrokerTest, ARemoteSignInUsesTheRequestersPortOrThePastedCode) {
    const std::string console = ClaudeOAuth::Configuration::onOrigin("http://127.0.0.1:9").consoleRedirect;
    struct Case {
        std::optional<std::uint16_t> port;
        RemoteLoginChallenge::Capture capture;
        std::string redirect;
    };
    // A port from the requester selects a redirect to that port on its own machine. Without one,
    // the redirect is the console page, where the user copies the code by hand.
    const Case cases[] = {
        {std::uint16_t(54545), RemoteLoginChallenge::Loopback{54545, "/callback"},
         "http://localhost:54545/callback"},
        {std::nullopt, RemoteLoginChallenge::PasteCode{}, console},
    };
    for (const auto& c : cases) {
        RemoteDevice device;
        auto result = start(io, makeBroker()->loginRemotely(c.port, device.function()));
        ASSERT_TRUE(serveUntil(io, [&] { return device.challenge.has_value(); }));
        device.deliver("code-remote", device.state());
        ASSERT_TRUE(serveUntil(io, [&] { return result->has_value(); }));
        EXPECT_EQ(**result, Broker::LoginResult(Broker::Connected{}));
        ASSERT_TRUE(device.challenge);
        EXPECT_EQ(device.challenge->capture, c.capture);
        EXPECT_EQ(queryItem(device.challenge->authorizeURL, "redirect_uri"), c.redirect);
        ASSERT_FALSE(endpoint.requests.empty());
        // The token request must repeat the redirect URI of the authorization URL; OAuth ties the
        // code to it.
        EXPECT_EQ(*endpoint.requests.back()["redirect_uri"]->stringValue(), c.redirect);
        EXPECT_EQ(*endpoint.requests.back()["code"]->stringValue(), "code-remote");
        EXPECT_EQ(ClaudeLoginKeychain::accessToken(memory->login().value_or("")), "tok-A2");
        // Puts the keychain and the endpoint's count back, so that the second case also ends with
        // "tok-A2". The requests are left to pile up, which is why the checks above look at the
        // last one.
        memory->items.clear();
        resetLogins();
        endpoint.issued = 0;
    }
    expectNoSecretLogged();
}

TEST_F(ClaudeCredentialBrokerTest, ARemoteCodeWithoutThisRequestsStateExchangesNothing) {
    // A state that is missing and one that differs fail alike, and both before any token request
    // is made.
    const std::optional<std::string> states[] = {std::nullopt, std::string("tampered")};
    for (const auto& state : states) {
        RemoteDevice device;
        auto result = start(io, makeBroker()->loginRemotely(std::nullopt, device.function()));
        ASSERT_TRUE(serveUntil(io, [&] { return device.challenge.has_value(); }));
        device.deliver("code-remote", state);
        ASSERT_TRUE(serveUntil(io, [&] { return result->has_value(); }));
        EXPECT_EQ(**result,
                  Broker::LoginResult(Broker::Failed{"Claude sign-in response did not match this request"}))
            << state.value_or("no state");
    }
    EXPECT_EQ(endpoint.tokenRequests(), 0);
    EXPECT_FALSE(memory->login());
}

TEST_F(ClaudeCredentialBrokerTest, ARemoteWaitPastTheTimeOutIsACancelledSignIn) {
    Broker::Options options;
    // Twenty milliseconds of real time. The fixture's clock does not move here, so the wait cannot
    // depend on it.
    options.loginTimeoutNanos = 20'000'000;
    RemoteDevice device; // never delivers
    EXPECT_EQ(runBounded(io, makeBroker(options)->loginRemotely(std::nullopt, device.function())),
              Broker::LoginResult(Broker::Failed{"Claude sign-in was cancelled"}));
    EXPECT_EQ(endpoint.tokenRequests(), 0);
}

// An endpoint the sign-in may not use ends both sign-ins before anything is opened, listened
// for or sent, with the reason for the user.
TEST_F(ClaudeCredentialBrokerTest, ASignInOverARefusedEndpointOpensNothingAndSaysWhy) {
    auto configuration = ClaudeOAuth::Configuration::onOrigin("http://127.0.0.1:9");
    // Plain http to a host other than this computer. The rest of the configuration stays as it is,
    // so this endpoint alone causes the refusal.
    configuration.authorizeEndpoint = "http://auth.example.test/oauth/authorize";
    const std::string expected = "Claude sign-in did not complete — The Claude authorization URL must be an "
                                 "https URL, or an http URL to this computer (localhost, 127.0.0.1 or ::1)";
    Broker::Options options;
    // Makes the test fail if the code prompt appears at all, whatever the sign-in then returns.
    options.promptForCode = [](std::string, bool) -> asio::awaitable<std::optional<std::string>> {
        ADD_FAILURE() << "the code prompt was shown";
        co_return std::nullopt;
    };
    auto broker = makeBroker(options, configuration);
    EXPECT_EQ(runBounded(io, broker->loginInteractively()), Broker::LoginResult(Broker::Failed{expected}));
    RemoteDevice device;
    EXPECT_EQ(runBounded(io, broker->loginRemotely(std::uint16_t(54545), device.function())),
              Broker::LoginResult(Broker::Failed{expected}));
    EXPECT_TRUE(opened.empty());
    EXPECT_FALSE(device.challenge);
    EXPECT_EQ(endpoint.tokenRequests(), 0);
    EXPECT_FALSE(memory->login());
}

TEST_F(ClaudeCredentialBrokerTest, WhatTheExchangeBringsDecidesWhetherTheSignInIsStored) {
    struct Case {
        HTTPClientResponse answer;
        bool refuseWrites;
        std::string message;
    };
    // The first two cases get through the exchange and fail at storing, one because the answer has
    // no lifetime and one because the keychain refuses. The last two fail in the exchange itself:
    // a server error, and an answer without a refresh token.
    const Case cases[] = {
        {{200, {}, R"({"access_token":"tok-A9","refresh_token":"tok-R9"})"},
         false,
         "Claude signed in, but Morvane could not store the credential"},
        {{200, {}, R"({"access_token":"tok-A9","refresh_token":"tok-R9","expires_in":3600})"},
         true,
         "Claude signed in, but Morvane could not store the credential"},
        {{500, {}, "oops"}, false, "Claude sign-in did not complete — Sign-in server returned HTTP 500"},
        {{200, {}, R"({"access_token":"tok-A9"})"},
         false,
         "Claude sign-in did not complete — Sign-in server returned an unexpected response"},
    };
    for (const auto& c : cases) {
        // Set for each case, as the keychain is shared by all of them and the flag would otherwise
        // carry over.
        memory->refuseWrites = c.refuseWrites;
        endpoint.scripted.push_back(c.answer);
        RemoteDevice device;
        auto result = start(io, makeBroker()->loginRemotely(std::nullopt, device.function()));
        ASSERT_TRUE(serveUntil(io, [&] { return device.challenge.has_value(); }));
        device.deliver("code-x", device.state());
        ASSERT_TRUE(serveUntil(io, [&] { return result->has_value(); }));
        EXPECT_EQ(**result, Broker::LoginResult(Broker::Failed{c.message})) << c.answer.body;
        EXPECT_FALSE(memory->login()) << "a failed sign-in stores nothing";
    }
}

TEST_F(ClaudeCredentialBrokerTest, ASignInHoldsTheGateUntilItsResult) {
    // An hour left, so a caller could be given "tok-A1" without any network. That it still has to
    // wait can only come from the sign-in ahead of it.
    storeLoginExpiringIn(60 * minuteMillis);
    auto broker = makeBroker();
    RemoteDevice device;
    auto signIn = start(io, broker->loginRemotely(std::nullopt, device.function()));
    ASSERT_TRUE(serveUntil(io, [&] { return device.challenge.has_value(); }));
    auto token = start(io, broker->freshAccessToken());
    // Twenty rounds of ready work give the caller ample chance to finish wrongly. The poll does
    // not block, and the restart is needed because a context without ready work may have stopped.
    for (int i = 0; i < 20; ++i) {
        io.restart();
        io.poll();
    }
    EXPECT_FALSE(token->has_value()) << "a token is not given while a sign-in waits";
    device.deliver("code-gate", device.state());
    ASSERT_TRUE(serveUntil(io, [&] { return signIn->has_value() && token->has_value(); }));
    EXPECT_EQ(**signIn, Broker::LoginResult(Broker::Connected{}));
    // The login is read after the gate is passed, not when the call was made; otherwise this would
    // be the old "tok-A1".
    EXPECT_EQ(**token, "tok-A2") << "the waiting caller sees the new login";
}

class InteractiveSignInTest : public ClaudeCredentialBrokerTest {
protected:
    // A browser that completes the vendor's page at once: it follows the redirect with a code
    // and the state the URL carried (or `stateOverride`).
    Broker::OpenURL browser(std::optional<std::string> stateOverride = std::nullopt) {
        // The redirect is spawned rather than followed inside the call, so the opener returns at
        // once and the broker can go on to serve its listener. A URL whose redirect is not on
        // localhost, such as the code page's, is recorded and left alone.
        return [this, stateOverride](std::string url, Broker::PageReport) {
            opened.push_back(url);
            const std::string redirect = queryItem(url, "redirect_uri");
            if (redirect.find("localhost") == std::string::npos) return;
            asio::co_spawn(
                io, followRedirect(redirect, "code-loop", stateOverride.value_or(queryItem(url, "state"))),
                asio::detached);
        };
    }
};

TEST_F(InteractiveSignInTest, TheBrowsersRedirectSignsIn) {
    Broker::Options options;
    options.openURL = browser();
    EXPECT_EQ(runBounded(io, makeBroker(options)->loginInteractively()),
              Broker::LoginResult(Broker::Connected{}));
    ASSERT_EQ(endpoint.tokenRequests(), 1);
    const auto& request = endpoint.requests[0];
    EXPECT_EQ(*request["grant_type"]->stringValue(), "authorization_code");
    EXPECT_EQ(*request["code"]->stringValue(), "code-loop");
    EXPECT_EQ(*request["redirect_uri"]->stringValue(), queryItem(opened.at(0), "redirect_uri"));
    // The URL carries only the challenge, and the token request brings the verifier it was derived
    // from. Recomputing one from the other shows that both belong to the same sign-in.
    EXPECT_EQ(ClaudeOAuth::PKCE::challengeFor(*request["code_verifier"]->stringValue()),
              queryItem(opened.at(0), "code_challenge"));
    EXPECT_EQ(ClaudeLoginKeychain::accessToken(memory->login().value_or("")), "tok-A2");
    // The granted lifetime is kept for the write-back bound.
    const auto lifetime = memory->items.find(
        {std::string(ClaudeLoginKeychain::service), std::string(ClaudeLoginKeychain::lifetimeAccount)});
    // Stored as text beside the login, under an account of its own: the endpoint's `expiresIn` of
    // 3600 seconds.
    ASSERT_NE(lifetime, memory->items.end());
    EXPECT_EQ(std::stod(std::string(lifetime->second.begin(), lifetime->second.end())), 3600);
    expectNoSecretLogged();
}

// What a local process can do while the browser is on the vendor's page: send a redirect of its
// own first. Another state neither ends the sign-in nor is exchanged.
asio::awaitable<void> forgedThenGenuineRedirect(std::string redirectURI, std::string state) {
    auto forged = followRedirect(redirectURI, "code-forged", "tampered");
    // Finishes before the genuine redirect is sent, so the broker has already turned one
    // connection away and must still be listening for the next.
    co_await std::move(forged);
    auto genuine = followRedirect(redirectURI, "code-loop", std::move(state));
    co_await std::move(genuine);
}

TEST_F(InteractiveSignInTest, ARedirectWithAnotherStateExchangesNothing) {
    Broker::Options options;
    options.openURL = [this](std::string url, Broker::PageReport) {
        opened.push_back(url);
        const std::string redirect = queryItem(url, "redirect_uri");
        if (redirect.find("localhost") == std::string::npos) return;
        asio::co_spawn(io, forgedThenGenuineRedirect(redirect, queryItem(url, "state")), asio::detached);
    };
    EXPECT_EQ(runBounded(io, makeBroker(options)->loginInteractively()),
              Broker::LoginResult(Broker::Connected{}));
    // One request, and with the genuine code: an exchange of the forged one would appear here as
    // "code-forged" or as a second request.
    ASSERT_EQ(endpoint.tokenRequests(), 1);
    EXPECT_EQ(*endpoint.requests[0]["code"]->stringValue(), "code-loop");
}

// The code prompt: the user pastes what `paste` makes of the state the code page was asked for.
struct CodePrompt {
    // Returning nullopt stands for a prompt the user dismissed, as distinct from text that turns
    // out blank.
    std::function<std::optional<std::string>(const std::string& state)> paste;
    std::vector<std::string> prompted;

    static asio::awaitable<std::optional<std::string>> ask(CodePrompt* self, std::string url) {
        // Keeps the URL so a test can check that the prompt and the page opened for it are the
        // same.
        self->prompted.push_back(url);
        co_return self->paste(queryItem(url, "state"));
    }
};

// The redirect never comes: after the time-out the vendor's code page opens and the prompt asks
// for the code shown there, with the same PKCE.
TEST_F(InteractiveSignInTest, AfterTheTimeOutThePastedCodeMustCarryThisRequestsState) {
    const std::string console = ClaudeOAuth::Configuration::onOrigin("http://127.0.0.1:9").consoleRedirect;
    struct Case {
        std::function<std::optional<std::string>(const std::string& state)> paste;
        Broker::LoginResult expected;
        int tokenRequests;
    };
    const std::string didNotMatch =
        "Claude sign-in did not complete — Sign-in response did not match this request";
    // The pasted text is trimmed and holds a code and a state joined by "#". A bare code or
    // another state does not match the request and is not exchanged. Blank text counts as a
    // cancelled sign-in, just like a dismissed prompt.
    const Case cases[] = {
        {[](const std::string& state) { return "  code-paste#" + state + "\n"; }, Broker::Connected{}, 1},
        {[](const std::string&) { return std::string("code-paste"); }, Broker::Failed{didNotMatch}, 0},
        {[](const std::string&) { return std::string("code-paste#other"); }, Broker::Failed{didNotMatch}, 0},
        {[](const std::string&) { return std::string(" \n"); },
         Broker::Failed{"Claude sign-in was cancelled"}, 0},
        {[](const std::string&) { return std::nullopt; }, Broker::Failed{"Claude sign-in was cancelled"}, 0},
    };
    for (const auto& c : cases) {
        // Both lists are emptied for each case, so that index 0 and 1 below mean this sign-in's
        // own pages and request.
        endpoint.requests.clear();
        opened.clear();
        CodePrompt prompt{c.paste, {}};
        std::vector<std::string>& prompted = prompt.prompted;
        Broker::Options options;
        // No browser follows the redirect here, so this is how long each case waits before the
        // code page opens.
        options.loginTimeoutNanos = 30'000'000;
        options.openURL = [this](std::string url, Broker::PageReport) { opened.push_back(std::move(url)); };
        options.promptForCode = [&prompt](std::string url, bool) {
            return CodePrompt::ask(&prompt, std::move(url));
        };
        EXPECT_EQ(runBounded(io, makeBroker(options)->loginInteractively()), c.expected);
        EXPECT_EQ(endpoint.tokenRequests(), c.tokenRequests);
        ASSERT_EQ(opened.size(), 2u) << "the loopback page, then the code page";
        ASSERT_EQ(prompted, std::vector<std::string>{opened[1]});
        EXPECT_EQ(queryItem(opened[1], "redirect_uri"), console);
        EXPECT_EQ(queryItem(opened[0], "state"), queryItem(opened[1], "state")) << "one PKCE for both ways";
        EXPECT_EQ(queryItem(opened[0], "code_challenge"), queryItem(opened[1], "code_challenge"));
        if (c.tokenRequests) {
            EXPECT_EQ(*endpoint.requests[0]["code"]->stringValue(), "code-paste");
            // The code came from the console page, so the exchange must name that page and not the
            // loopback address that was tried first.
            EXPECT_EQ(*endpoint.requests[0]["redirect_uri"]->stringValue(), console);
        }
    }
    expectNoSecretLogged();
}

TEST_F(InteractiveSignInTest, WithoutAPromptATimedOutListenerEndsTheSignIn) {
    Broker::Options options;
    options.loginTimeoutNanos = 20'000'000;
    options.openURL = [this](std::string url, Broker::PageReport) { opened.push_back(std::move(url)); };
    EXPECT_EQ(runBounded(io, makeBroker(options)->loginInteractively()),
              Broker::LoginResult(Broker::Failed{"Morvane could not open a local sign-in listener. Try "
                                                 "again, or configure an ANTHROPIC_API_KEY."}));
    // Without a prompt a pasted code could not be entered, so the code page is not opened either.
    EXPECT_EQ(opened.size(), 1u);
}

// Without an opener the broker launches the desktop's URL opener with the URL as its only
// argument.
TEST_F(InteractiveSignInTest, WithoutAnOpenerTheDesktopsOpenerIsLaunched) {
    const fs::path bin = folder.path / "bin";
    fs::create_directories(bin);
    const fs::path record = folder.path / "opened.txt";
    // Writes the number of arguments, a bar and the first argument, for example "1|" followed by
    // the URL. A URL split by a shell on the way would show as another count or as a cut-off text.
    folder.write("bin/xdg-open", "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" >> '" + record.string() + "'\n",
                 fs::perms::owner_all);
    // Copied into a string before PATH is changed, since setenv may invalidate what getenv
    // returned. The test's folder goes first in the new PATH, so its script is found before an
    // installed one.
    const char* oldPath = std::getenv("PATH");
    const std::string savedPath = oldPath ? oldPath : "";
    ::setenv("PATH", (bin.string() + ":" + savedPath).c_str(), 1);

    Broker::Options options;
    options.loginTimeoutNanos = 20'000'000;
    ClaudeOAuth oauth(
        endpoint.transport(), [this] { return now; },
        ClaudeOAuth::Configuration::onOrigin("http://127.0.0.1:9"));
    // The broker is built by hand, because makeBroker() would fill in an opener and the desktop's
    // would not be launched.
    options.now = [this] { return now; };
    auto broker = Broker::create(io.get_executor(), std::move(oauth), logins, host, std::move(options));
    // The redirect does not come, so the sign-in ends by its short time-out. Its result does not
    // matter here, only what the script recorded.
    runBounded(io, broker->loginInteractively());
    ::setenv("PATH", savedPath.c_str(), 1);

    auto lines = [&] {
        std::ifstream in(record);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    };
    // The opener is a separate process and may write its line after the sign-in has returned,
    // hence the repeated look at the file.
    ASSERT_TRUE(runBounded(io, testing::eventually([&] { return !lines().empty(); })));
    const auto first = lines().front();
    ASSERT_EQ(first.substr(0, 2), "1|") << "the URL is the only argument";
    EXPECT_EQ(queryItem(first.substr(2), "client_id"), std::string(ClaudeOAuth::defaultClientID));
}

// `work`'s result in a box of its own: `||` would flatten a variant into its own result.
template <class T> struct Boxed {
    T value;
};
// A token comes as an optional and a preparation as a variant; wrapped in a plain struct, either
// one stays a single alternative of the race's result.
template <class T> asio::awaitable<Boxed<T>> boxed(asio::awaitable<T> work) {
    T value = co_await std::move(work);
    co_return Boxed<T>{std::move(value)};
}

// `work`, or nothing once `stop` is set first: how a chat's Stop abandons its credential step.
template <class T>
asio::awaitable<std::optional<T>> unlessStopped(asio::awaitable<T> work, std::shared_ptr<OneShotEvent> stop) {
    using namespace asio::experimental::awaitable_operators;
    // The first to finish wins and the other is cancelled, and the race completes only when both
    // have ended. A stop therefore returns once the abandoned work has reacted to its
    // cancellation. Index 0 is the work, index 1 the stop event.
    auto raced = co_await (boxed(std::move(work)) || stop->wait());
    if (raced.index() == 1) co_return std::nullopt;
    co_return std::move(std::get<0>(raced).value);
}

// A sign-in whose page nobody approves holds the gate for as long as the user takes: a caller
// queued behind it is told so, and one that gives up leaves the queue at once without
// disturbing those behind it.
TEST_F(InteractiveSignInTest, CallersBehindASignInAreToldAndCanLeaveTheQueue) {
    storeLoginExpiringIn(60 * minuteMillis);
    // Keeps the broker's callback for news about the page, so the test can close the page at a
    // moment of its choosing. No time-out is shortened here, so that news is what ends the
    // sign-in.
    Broker::PageReport report;
    Broker::Options options;
    options.openURL = [this, &report](std::string url, Broker::PageReport told) {
        opened.push_back(std::move(url));
        report = std::move(told);
    };
    auto broker = makeBroker(options);

    int aloneTold = 0;
    // The callback is for callers that have to wait; with the gate free it must not run.
    EXPECT_EQ(runBounded(io, broker->freshAccessToken([&] { ++aloneTold; })), "tok-A1");
    EXPECT_EQ(aloneTold, 0) << "nobody ahead, nothing to say";

    auto signIn = start(io, broker->loginInteractively());
    // Once the callback has been handed over, the sign-in has opened its page and holds the gate,
    // so the calls below are sure to queue behind it.
    ASSERT_TRUE(serveUntil(io, [&] { return bool(report); }));

    int tokenTold = 0, preparationTold = 0, stayingTold = 0;
    auto stopToken = std::make_shared<OneShotEvent>();
    auto stopPreparation = std::make_shared<OneShotEvent>();
    // Three callers join in this order, and the first two can be stopped. The third one stands
    // behind them, so it would suffer if leaving the queue upset the order or released the gate.
    auto token = start(io, unlessStopped(broker->freshAccessToken([&] { ++tokenTold; }), stopToken));
    auto preparation = start(
        io, unlessStopped(broker->prepare(sandboxContainer(), [&] { ++preparationTold; }), stopPreparation));
    auto staying = start(io, broker->freshAccessToken([&] { ++stayingTold; }));
    ASSERT_TRUE(serveUntil(io, [&] { return tokenTold == 1 && preparationTold == 1 && stayingTold == 1; }));

    stopToken->set();
    stopPreparation->set();
    ASSERT_TRUE(serveUntil(io, [&] { return token->has_value() && preparation->has_value(); }))
        << "a caller that gives up waits no longer for the sign-in";
    // The outer optional is empty, which means stopped. A call that had finished without a token
    // would give a present optional with an empty one inside.
    EXPECT_EQ(**token, std::nullopt);
    EXPECT_EQ(**preparation, std::nullopt);
    EXPECT_FALSE(signIn->has_value());
    EXPECT_FALSE(staying->has_value()) << "the sign-in still holds the gate";

    report(Broker::PageNews::addressClosed);
    ASSERT_TRUE(serveUntil(io, [&] { return signIn->has_value() && staying->has_value(); }));
    EXPECT_EQ(**signIn, Broker::LoginResult(Broker::Failed{"Claude sign-in was cancelled"}));
    // The sign-in failed and stored nothing, so the login planted at the start is still the one
    // handed out.
    EXPECT_EQ(**staying, "tok-A1") << "the caller that stayed gets the gate after the sign-in";
    EXPECT_EQ(tokenTold + preparationTold + stayingTold, 3) << "each was told once";
    EXPECT_EQ(runBounded(io, broker->freshAccessToken()), "tok-A1") << "the gate is free again";
}

// What the opener tells of the first page decides whether the sign-in can still finish: a page
// nobody can reach any more ends the redirect wait then, not after its time-out.
TEST_F(InteractiveSignInTest, ASignInThatCanNoLongerFinishEndsWhenItsPageIsOutOfReach) {
    using News = Broker::PageNews;
    // The default time-out, used where the page's news and not the clock has to end the wait for
    // the redirect.
    const std::uint64_t never = Broker::defaultLoginTimeoutNanos;
    struct Case {
        const char* name;
        std::vector<News> news;
        bool prompt;
        std::uint64_t timeoutNanos;
        Broker::LoginResult expected;
        std::optional<bool> promptSaysBrowserOpened; // none: no prompt was shown
    };
    const Broker::LoginResult cancelled = Broker::Failed{"Claude sign-in was cancelled"};
    // Closing the address cancels the sign-in even when a prompt is available. A page that could
    // not be shown leads on to the prompt if there is one and is an error if not. An address
    // merely shown does not count as an opened browser, so the prompt is told false; an opener
    // that reports nothing is taken to have opened one.
    const Case cases[] = {
        {"address closed", {News::addressShown, News::addressClosed}, true, never, cancelled, std::nullopt},
        {"address closed, no prompt",
         {News::addressShown, News::addressClosed},
         false,
         never,
         cancelled,
         std::nullopt},
        {"nothing shows the page, no prompt",
         {News::notShown},
         false,
         never,
         Broker::Failed{"No browser could be opened for the Claude sign-in"},
         std::nullopt},
        {"nothing shows the page", {News::notShown}, true, never, cancelled, false},
        {"address left open until the time-out", {News::addressShown}, true, 30'000'000, cancelled, false},
        {"a browser, until the time-out", {}, true, 30'000'000, cancelled, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        opened.clear();
        std::vector<std::pair<std::string, bool>> prompted;
        std::vector<News> heard;
        Broker::Options options;
        options.loginTimeoutNanos = c.timeoutNanos;
        options.openURL = [this, &c](std::string url, Broker::PageReport report) {
            // Read before the URL is added, so that only the loopback page reports. The news is
            // delivered while the opener is still running, so the broker must be ready for it
            // before the call returns.
            const bool first = opened.empty();
            opened.push_back(std::move(url));
            if (first)
                for (News news : c.news)
                    report(news);
        };
        if (c.prompt)
            options.promptForCode =
                [&prompted](std::string url,
                            bool browserOpened) -> asio::awaitable<std::optional<std::string>> {
                prompted.emplace_back(std::move(url), browserOpened);
                // The user dismisses the prompt, which is why the cases that reach it end as
                // cancelled.
                co_return std::nullopt;
            };
        auto broker = makeBroker(options);
        EXPECT_EQ(runBounded(io, broker->loginInteractively([&](News news) { heard.push_back(news); })),
                  c.expected);
        // Compared in order and in full: nothing is dropped, repeated or added for the second
        // page.
        EXPECT_EQ(heard, c.news) << "the first page's news is passed on";
        if (c.promptSaysBrowserOpened) {
            ASSERT_EQ(prompted.size(), 1u);
            EXPECT_EQ(prompted[0].second, *c.promptSaysBrowserOpened);
            EXPECT_EQ(opened.size(), 2u) << "the loopback page, then the code page";
        } else {
            EXPECT_TRUE(prompted.empty());
            EXPECT_EQ(opened.size(), 1u);
        }
        // No login was stored, so nullopt is the normal answer. What counts is that the call
        // completes at all.
        EXPECT_EQ(runBounded(io, broker->freshAccessToken()), std::nullopt) << "the gate is free again";
    }
}

// The desktop's own opener, as xdg-open behaves: missing, or present and finding no browser
// (exit 3). Either way nobody sees the page, and without a prompt the sign-in ends then.
TEST_F(InteractiveSignInTest, WithoutADesktopBrowserTheSignInEndsAtOnce) {
    const fs::path bin = folder.path / "bin";
    fs::create_directories(bin);
    const char* oldPath = std::getenv("PATH");
    const std::string savedPath = oldPath ? oldPath : "";
    // With the script installed, PATH keeps its other folders so the script can run. Without it,
    // PATH is the test's folder alone, as an opener installed elsewhere on the machine would
    // otherwise be found.
    for (const bool installed : {true, false}) {
        SCOPED_TRACE(installed ? "the opener finds no browser" : "no opener");
        fs::remove(bin / "xdg-open");
        if (installed)
            folder.write("bin/xdg-open",
                         "#!/bin/sh\necho \"no method available for opening '$1'\" >&2\nexit 3\n",
                         fs::perms::owner_all);
        ::setenv("PATH", installed ? (bin.string() + ":" + savedPath).c_str() : bin.c_str(), 1);
        // Neither a time-out nor a prompt is set, so the sign-in must end from the opener's
        // failure itself. PATH is put back before the result is checked.
        Broker::Options options;
        options.now = [this] { return now; };
        ClaudeOAuth oauth(
            endpoint.transport(), [this] { return now; },
            ClaudeOAuth::Configuration::onOrigin("http://127.0.0.1:9"));
        auto broker = Broker::create(io.get_executor(), std::move(oauth), logins, host, std::move(options));
        const Broker::LoginResult result = runBounded(io, broker->loginInteractively());
        ::setenv("PATH", savedPath.c_str(), 1);
        EXPECT_EQ(result,
                  Broker::LoginResult(Broker::Failed{"No browser could be opened for the Claude sign-in"}));
    }
}

// The whole way against the vendor's stand-in over the real HTTP client: codes are single-use
// and bound to the PKCE and redirect URI, refresh tokens rotate.
class BrokerAgainstStandInTest : public ClaudeCredentialBrokerTest {
protected:
    std::shared_ptr<Broker> makeLiveBroker(Broker::Options options) {
        options.now = [this] { return now; };
        ClaudeOAuth oauth(
            ClaudeOAuth::liveTransport(client), [this] { return now; },
            ClaudeOAuth::Configuration::onOrigin(standIn.origin()));
        return Broker::create(io.get_executor(), std::move(oauth), logins, host, std::move(options));
    }
    // A browser on the stand-in's authorization page: it follows the redirect to our listener.
    Broker::OpenURL approvingBrowser() {
        return [this](std::string url, Broker::PageReport) {
            opened.push_back(url);
            const auto redirect = standIn.approve(url);
            if (!redirect || redirect->find("localhost") == std::string::npos) return;
            const std::string target = redirect->substr(0, redirect->find('?'));
            asio::co_spawn(
                io, followRedirect(target, queryItem(*redirect, "code"), queryItem(*redirect, "state")),
                asio::detached);
        };
    }

    // Every token, code, verifier and state the stand-in saw, none of which may be logged.
    void expectNothingTheVendorSawLogged() const {
        // Gathered from what was really sent, in URLs and in JSON bodies, because these values are
        // made during the run and cannot be recognised by a fixed prefix.
        std::vector<std::string> secrets;
        for (const auto& request : standIn.requests()) {
            for (const auto& [name, value] : request.query)
                if (name == "code" || name == "state" || name == "code_challenge") secrets.push_back(value);
            if (!request.json) continue;
            for (const char* name : {"code", "code_verifier", "refresh_token", "state"})
                if (const auto* value = (*request.json)[name]; value && value->stringValue())
                    secrets.push_back(*value->stringValue());
        }
        for (const auto& record : log.records()) {
            for (const auto& secret : secrets)
                if (!secret.empty())
                    EXPECT_EQ(record.message.find(secret), std::string::npos) << record.message;
            // The stand-in's tokens "A1", "R1", …, as words of their own.
            for (std::size_t at = 0; at + 1 < record.message.size(); ++at) {
                // Access tokens are not among the values gathered above, so they are looked for by
                // shape: an "A" or "R" followed by a digit and not preceded by a letter or digit.
                // "A1" after a space is caught, while "SHA1" is not, as its "A" follows an "H".
                // The casts matter because log texts hold non-ASCII characters, whose bytes may be
                // negative as char.
                const char c = record.message[at];
                const bool starts =
                    (c == 'A' || c == 'R') &&
                    std::isdigit(static_cast<unsigned char>(record.message[at + 1])) &&
                    (at == 0 || !std::isalnum(static_cast<unsigned char>(record.message[at - 1])));
                EXPECT_FALSE(starts) << record.message;
            }
        }
    }

    testing::OAuthStandIn standIn;
    std::shared_ptr<HTTPSClient> client = HTTPSClient::create(io.get_executor(), {.allowLoopbackHTTP = true});
};

TEST_F(BrokerAgainstStandInTest, SignedInRunsGetTheLoginAndOneRefreshServesConcurrentCallers) {
    Broker::Options options;
    options.openURL = approvingBrowser();
    auto broker = makeLiveBroker(options);
    ASSERT_EQ(runBounded(io, broker->loginInteractively()), Broker::LoginResult(Broker::Connected{}));
    EXPECT_EQ(ClaudeLoginKeychain::accessToken(memory->login().value_or("")), "A1");

    EXPECT_EQ(runBounded(io, broker->prepare(sandboxContainer())), Broker::Preparation(Broker::Ready{"A1"}));
    EXPECT_EQ(ClaudeLoginKeychain::accessToken(folder.read("config/.credentials.json")), "A1");

    // Past the leeway: the first caller's refresh is held at the vendor while the second queues.
    now += std::chrono::minutes(31);
    // Held before either call starts, so the refresh is certain to be still under way when the
    // second caller comes along.
    standIn.holdTokenRequests();
    auto first = start(io, broker->freshAccessToken());
    auto second = start(io, broker->freshAccessToken());
    ASSERT_TRUE(serveUntil(io, [&] { return standIn.heldTokenRequests() == 1; }));
    // Gives the second caller time to go wrong. A refresh of its own would show up as a third
    // entry among the grant types below.
    for (int i = 0; i < 20; ++i) {
        io.restart();
        io.poll();
    }
    standIn.releaseTokenRequests();
    ASSERT_TRUE(serveUntil(io, [&] { return first->has_value() && second->has_value(); }));
    EXPECT_EQ(**first, "A2");
    EXPECT_EQ(**second, "A2");
    EXPECT_EQ(standIn.grantTypes(), (std::vector<std::string>{"authorization_code", "refresh_token"}));
    EXPECT_FALSE(standIn.isLiveRefreshToken("R1"));
    EXPECT_EQ(ClaudeLoginKeychain::accessToken(folder.read("config/.credentials.json")), "A1")
        << "the sandbox keeps its copy until the next preparation";

    // The new token has time left, so this preparation is Ready without a request. The folder's
    // older copy gives way to the stored login.
    EXPECT_EQ(runBounded(io, broker->prepare(sandboxContainer())), Broker::Preparation(Broker::Ready{"A2"}));
    EXPECT_EQ(ClaudeLoginKeychain::accessToken(folder.read("config/.credentials.json")), "A2");
    expectNothingTheVendorSawLogged();
}

TEST_F(BrokerAgainstStandInTest, ThePasteFallbackSignsInOnlyWithTheCodeAndItsState) {
    struct Case {
        const char* name;
        std::function<std::string(const std::string& code, const std::string& state)> paste;
        bool connected;
    };
    const Case cases[] = {
        {"code#state", [](const std::string& code, const std::string& state) { return code + "#" + state; },
         true},
        {"a bare code", [](const std::string& code, const std::string&) { return code; }, false},
        {"another state", [](const std::string& code, const std::string&) { return code + "#forged"; },
         false},
    };
    for (const auto& c : cases) {
        // Each case starts without a login, so one stored by the first case cannot pass for the
        // result of a later one.
        memory->items.clear();
        resetLogins();
        const auto tokenRequestsBefore = standIn.tokenRequestCount();
        // The user approves on the vendor's page, which shows "code#state" for the console
        // redirect; the test turns that into what the user pastes.
        CodePrompt prompt{[this, &c](const std::string&) -> std::optional<std::string> {
                              // The code page is opened before the prompt is asked, so the last
                              // URL is the page the user is looking at. Approving it there gives a
                              // real code bound to this sign-in.
                              const auto shown = standIn.approve(opened.back());
                              if (!shown) return std::nullopt;
                              return c.paste(queryItem(*shown, "code"), queryItem(*shown, "state"));
                          },
                          {}};
        Broker::Options options;
        options.loginTimeoutNanos = 30'000'000;
        options.openURL = [this](std::string url, Broker::PageReport) { opened.push_back(std::move(url)); };
        options.promptForCode = [&prompt](std::string url, bool) {
            return CodePrompt::ask(&prompt, std::move(url));
        };
        const auto result = runBounded(io, makeLiveBroker(options)->loginInteractively());
        if (c.connected) {
            EXPECT_EQ(result, Broker::LoginResult(Broker::Connected{})) << c.name;
            EXPECT_EQ(standIn.tokenRequestCount(), tokenRequestsBefore + 1) << c.name;
            EXPECT_TRUE(memory->login()) << c.name;
        } else {
            EXPECT_EQ(result,
                      Broker::LoginResult(Broker::Failed{
                          "Claude sign-in did not complete — Sign-in response did not match this request"}))
                << c.name;
            // The code pasted here was genuine, so the refusal comes from the state check on this
            // side, before the server is asked.
            EXPECT_EQ(standIn.tokenRequestCount(), tokenRequestsBefore) << c.name << ": no token request";
            EXPECT_FALSE(memory->login()) << c.name;
        }
    }
    expectNothingTheVendorSawLogged();
}

} // namespace
} // namespace morvane
