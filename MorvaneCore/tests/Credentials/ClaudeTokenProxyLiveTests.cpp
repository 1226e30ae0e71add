#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "../Net/TestTLS.h"
#include "MorvaneCore/Platform/Log.h"
#include "TokenProxyTestSupport.h"

namespace morvane {
namespace {

using namespace morvane::testing;
using namespace morvane::testing::proxy;

// The proxy as the system builds it: the real HTTPS client to a loopback vendor of the test's.
struct LiveProxy {
    explicit LiveProxy(std::string base, HTTPSClient::Options options = {})
        : client(HTTPSClient::create(thread.io.get_executor(), options)),
          upstream(ClaudeTokenProxy::liveUpstream(client, std::move(base))),
          proxy(ClaudeTokenProxy::create(
              thread.io.get_executor(), [this] { return provideToken(this); }, upstream)) {
        port = thread.await(proxy->start("127.0.0.1"));
    }
    ~LiveProxy() { thread.await(proxy->stop()); }

    static asio::awaitable<std::optional<std::string>> provideToken(LiveProxy* self) {
        ++self->tokenAsks;
        co_return std::string("A1");
    }
    std::string request(const std::string& path, const std::string& extra = "") const {
        return "POST " + proxy->secretPrefix() + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nx-api-key: k\r\n" +
               extra + "Content-Length: 2\r\n\r\n{}";
    }

    IOThread thread;
    std::shared_ptr<HTTPSClient> client;
    ClaudeTokenProxy::Upstream upstream;
    std::atomic<int> tokenAsks{0};
    std::shared_ptr<ClaudeTokenProxy> proxy;
    std::uint16_t port = 0;
};

bool logged(const CapturedLog& log, const LogRecord& expected) {
    const auto records = log.records();
    return std::find(records.begin(), records.end(), expected) != records.end();
}

class ClaudeTokenProxyLiveTest : public ::testing::Test {
protected:
    TestCA ca;
    ScopedTrustedCA trust{ca.certificateFile()};
    std::shared_ptr<asio::ssl::context> tls = serverTLSContext(ca.issue());
};

TEST_F(ClaudeTokenProxyLiveTest, ForwardsOverHTTPSWithTheTokenAndRelaysTheAnswer) {
    TestHTTPServer vendor(
        [](TestHTTPExchange& exchange) {
            exchange.respond(429, {{"retry-after", "7"}, {"content-type", "application/json"}},
                             "{\"slow\":1}");
        },
        tls);
    LiveProxy live(vendor.url("", "localhost"));
    const std::string reply =
        roundTrip(live.port, live.request("/v1/messages?beta=true",
                                          "Authorization: Bearer stale\r\nanthropic-version: 1\r\n"));
    EXPECT_EQ(reply.substr(0, reply.find("\r\n")), "HTTP/1.1 429 Too Many Requests");
    EXPECT_NE(reply.find("retry-after: 7\r\n"), std::string::npos) << reply;
    EXPECT_EQ(reply.find("Content-Length"), std::string::npos) << reply;
    EXPECT_EQ(replyBody(reply), "{\"slow\":1}");

    const auto requests = vendor.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& seen = requests[0];
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, "/v1/messages?beta=true");
    EXPECT_EQ(seen.serverName, "localhost");
    EXPECT_EQ(seen.header("authorization"), "Bearer A1");
    EXPECT_EQ(seen.count("authorization"), 1u);
    EXPECT_EQ(seen.header("x-api-key"), "k");
    EXPECT_EQ(seen.header("anthropic-version"), "1");
    EXPECT_EQ(seen.header("host"), "localhost:" + std::to_string(vendor.port()));
    EXPECT_EQ(seen.body, "{}");
}

// Each line the vendor sends reaches the client before the vendor sends the next one.
TEST_F(ClaudeTokenProxyLiveTest, RelaysAnEventStreamLineByLine) {
    const std::vector<std::string> lines = {"event: message_start\n", "\n", "data: {\"a\":1}\n", "\n"};
    std::vector<HandlerGate> gates(lines.size());
    const std::string longLine = std::string(40000, 'l') + "\n";
    TestHTTPServer vendor(
        [&](TestHTTPExchange& exchange) {
            exchange.startChunks(200, {{"Content-Type", "text/event-stream"}});
            for (std::size_t i = 0; i < lines.size(); ++i) {
                exchange.writeChunk(lines[i]);
                if (!gates[i].wait()) return;
            }
            // A line longer than a relayed piece, split across the vendor's chunks.
            exchange.writeChunk(longLine.substr(0, 20000));
            exchange.writeChunk(longLine.substr(20000) + "tail");
            exchange.endChunks();
        },
        tls);
    OpenedOnExit opened{gates};
    LiveProxy live(vendor.url(""));
    auto client = RawClient::tcp(live.port);
    ASSERT_TRUE(client.send(live.request("/v1/messages")));
    const std::string head = "HTTP/1.1 200 OK\r\n";
    std::string received = client.readAtLeast(1);
    while (received.find("\r\n\r\n") == std::string::npos)
        received += client.readAtLeast(1);
    std::string body = replyBody(received);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        while (body.size() < lines[i].size())
            body += client.readAtLeast(1);
        EXPECT_EQ(body, lines[i]);
        body.clear();
        gates[i].open();
    }
    EXPECT_EQ(body + client.readToEnd(), longLine + "tail");
    EXPECT_EQ(received.rfind(head, 0), 0u) << received;
    EXPECT_NE(received.find("Content-Type: text/event-stream\r\n"), std::string::npos) << received;
    EXPECT_EQ(received.find("chunked"), std::string::npos) << received;
}

TEST_F(ClaudeTokenProxyLiveTest, AVendorCutOffMidBodyEndsTheRelayThere) {
    CapturedLog log;
    TestHTTPServer vendor(
        [](TestHTTPExchange& exchange) {
            exchange.writeRaw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\ndata: partial\n");
            exchange.dropAfter();
        },
        tls);
    LiveProxy live(vendor.url(""));
    const std::string reply = roundTrip(live.port, live.request("/v1/messages"));
    EXPECT_EQ(reply, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\ndata: partial\n");
    const auto records = log.records();
    EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const LogRecord& r) {
        return r.category == LogCategory::claudeauth &&
               r.message.rfind("Claude token proxy response stream ended early: ", 0) == 0;
    }));
}

// The token is asked for before the connection is made, but never leaves the proxy: the
// certificate check fails before any request byte is sent.
TEST_F(ClaudeTokenProxyLiveTest, AVendorWithAnUntrustedCertificateGetsNoTokenAndTheClientABadGateway) {
    TestCA stranger("Someone Else's CA");
    TestHTTPServer vendor([](TestHTTPExchange& exchange) { exchange.respond(200, {}, "should not happen"); },
                          serverTLSContext(stranger.issue()));
    CapturedLog log;
    LiveProxy live(vendor.url(""));
    EXPECT_EQ(roundTrip(live.port, live.request("/v1/messages")), badGatewayReply);
    EXPECT_TRUE(vendor.waitUntil([&] { return vendor.failedHandshakes() == 1; }));
    EXPECT_TRUE(vendor.requests().empty());
    EXPECT_EQ(live.tokenAsks, 1);
    const auto records = log.records();
    EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const LogRecord& r) {
        return r.level == LogLevel::error &&
               r.message.rfind("Claude token proxy upstream failed: ", 0) == 0 &&
               r.message.find("A1") == std::string::npos;
    }));
}

TEST_F(ClaudeTokenProxyLiveTest, AnUnreachableVendorIsABadGateway) {
    std::uint16_t closedPort = 0;
    {
        TestHTTPServer gone([](TestHTTPExchange&) {}, tls);
        closedPort = gone.port();
    }
    LiveProxy live("https://localhost:" + std::to_string(closedPort));
    EXPECT_EQ(roundTrip(live.port, live.request("/v1/messages")), badGatewayReply);
}

// The base is joined to the path as text; the result must still name the base's origin.
TEST_F(ClaudeTokenProxyLiveTest, SendsNothingToAnotherOriginThanTheBase) {
    TestHTTPServer vendor([](TestHTTPExchange& exchange) { exchange.respond(200, {}, "ok"); }, tls);
    const std::string base = vendor.url("");
    LiveProxy live(base);
    struct Case {
        std::string path;
        bool sent;
    } cases[] = {
        {"/v1/messages", true}, {"@127.0.0.1:1/x", false}, {".evil.example/x", false}, {":1/x", false},
        {"0/x", false},
    };
    for (const auto& c : cases) {
        ClaudeTokenProxy::UpstreamRequest request;
        request.method = "GET";
        request.path = c.path;
        std::string failure;
        try {
            auto response = live.thread.await(live.upstream(request));
            std::string body;
            while (auto chunk = live.thread.await(response.body->next()))
                body += *chunk;
            EXPECT_EQ(body, "ok") << c.path;
        } catch (const ClaudeTokenProxy::ProxyError& e) {
            EXPECT_EQ(e.kind(), ClaudeTokenProxy::ProxyError::Kind::badUpstreamURL);
            EXPECT_EQ(e.text(), c.path);
            EXPECT_EQ(std::string(e.what()), "badUpstreamURL(" + c.path + ")");
            failure = e.text();
        }
        EXPECT_EQ(failure.empty(), c.sent) << c.path;
    }
    EXPECT_EQ(vendor.requests().size(), 1u);
}

TEST_F(ClaudeTokenProxyLiveTest, ABaseWithATrailingSlashGivesADoubleSlash) {
    TestHTTPServer vendor([](TestHTTPExchange& exchange) { exchange.respond(200, {}, "ok"); }, tls);
    LiveProxy live(vendor.url("/"));
    EXPECT_EQ(replyBody(roundTrip(live.port, live.request("/v1/messages"))), "ok");
    ASSERT_EQ(vendor.requests().size(), 1u);
    EXPECT_EQ(vendor.requests()[0].target, "//v1/messages");
}

TEST(ClaudeTokenProxyLoopbackHTTPTest, ForwardsOverPlainHTTPToALoopbackVendor) {
    TestHTTPServer vendor([](TestHTTPExchange& exchange) { exchange.respond(201, {}, "made"); });
    HTTPSClient::Options options;
    options.allowLoopbackHTTP = true;
    LiveProxy live(vendor.url("", "127.0.0.1"), options);
    const std::string reply = roundTrip(live.port, live.request("/v1/files"));
    EXPECT_EQ(reply, "HTTP/1.1 201 Created\r\nConnection: close\r\n\r\nmade");
}

// What a value of the variable chooses, and the log lines it leaves.
struct UpstreamChoice {
    std::string base;
    std::vector<std::string> log;
};

UpstreamChoice upstreamBaseFor(const char* value) {
    CapturedLog log;
    UpstreamChoice choice;
    choice.base = ClaudeTokenProxy::upstreamBaseFrom(value);
    for (const auto& record : log.records())
        choice.log.push_back(std::string(logLevelName(record.level)) + " " + record.message);
    return choice;
}

TEST(ClaudeTokenProxyUpstreamBaseTest, TakesAnOverrideOnlyWhereTheSignInStaysSafe) {
    const std::string vendor = "https://api.anthropic.com";
    struct Case {
        const char* value;
        std::string base;
        std::vector<std::string> log;
    } cases[] = {
        {nullptr, vendor, {}},
        {"", vendor, {}},
        {"https://gateway.example:8443",
         "https://gateway.example:8443",
         {"notice Claude token proxy upstream overridden by ANTHROPIC_PROXY_UPSTREAM: "
          "https://gateway.example:8443"}},
        {"https://gateway.example/",
         "https://gateway.example/",
         {"notice Claude token proxy upstream overridden by ANTHROPIC_PROXY_UPSTREAM: "
          "https://gateway.example"}},
        {"http://127.0.0.1:9098",
         "http://127.0.0.1:9098",
         {"notice Claude token proxy upstream overridden by ANTHROPIC_PROXY_UPSTREAM: "
          "http://127.0.0.1:9098"}},
        {"http://[::1]:9",
         "http://[::1]:9",
         {"notice Claude token proxy upstream overridden by ANTHROPIC_PROXY_UPSTREAM: http://[::1]:9"}},
        {"http://gateway.example",
         vendor,
         {"error ANTHROPIC_PROXY_UPSTREAM ignored: only https, or http to a loopback host, may carry the "
          "Claude "
          "sign-in (http://gateway.example)"}},
        {"ftp://127.0.0.1",
         vendor,
         {"error ANTHROPIC_PROXY_UPSTREAM ignored: only https, or http to a loopback host, may carry the "
          "Claude "
          "sign-in (ftp://127.0.0.1)"}},
        {"https://user:password@gateway.example",
         "https://user:password@gateway.example",
         {"notice Claude token proxy upstream overridden by ANTHROPIC_PROXY_UPSTREAM: "
          "https://gateway.example"}},
        {"not a url", vendor, {"error ANTHROPIC_PROXY_UPSTREAM is not a URL and is ignored"}},
    };
    for (const auto& c : cases) {
        const auto choice = upstreamBaseFor(c.value);
        EXPECT_EQ(choice.base, c.base) << (c.value ? c.value : "<unset>");
        EXPECT_EQ(choice.log, c.log) << (c.value ? c.value : "<unset>");
    }
}

// The process's choice is made once: a later change of the variable changes nothing.
TEST(ClaudeTokenProxyUpstreamBaseTest, IsReadOncePerProcess) {
    const std::string first = ClaudeTokenProxy::defaultUpstreamBase();
    const char* before = std::getenv("ANTHROPIC_PROXY_UPSTREAM");
    const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
    ::setenv("ANTHROPIC_PROXY_UPSTREAM", "https://later.example", 1);
    EXPECT_EQ(ClaudeTokenProxy::defaultUpstreamBase(), first);
    if (saved)
        ::setenv("ANTHROPIC_PROXY_UPSTREAM", saved->c_str(), 1);
    else
        ::unsetenv("ANTHROPIC_PROXY_UPSTREAM");
}

} // namespace
} // namespace morvane
