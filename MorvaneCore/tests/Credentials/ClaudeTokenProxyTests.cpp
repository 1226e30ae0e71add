#include <gtest/gtest.h>

#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "MorvaneCore/Platform/Log.h"
#include "Support/ManualClock.h"
#include "Support/TempDir.h"
#include "TokenProxyTestSupport.h"

namespace morvane {
namespace {

using namespace morvane::testing;
using namespace morvane::testing::proxy;
namespace fs = std::filesystem;

using UpstreamResponse = ClaudeTokenProxy::UpstreamResponse;

std::string statusLine(const std::string& reply) {
    return reply.substr(0, reply.find("\r\n"));
}

UpstreamResponse listedResponse(std::int64_t status, HTTPHeaders headers, std::vector<std::string> chunks) {
    UpstreamResponse response;
    response.status = status;
    response.headers = std::move(headers);
    response.body = std::make_unique<ListedBody>(std::move(chunks));
    return response;
}

mode_t fileModeOf(const fs::path& path) {
    struct stat info {};
    ::lstat(path.c_str(), &info);
    return info.st_mode & 07777;
}

class ClaudeTokenProxyTest : public ::testing::Test {
protected:
    void SetUp() override { harness.startTCP(); }
    std::string secret() const { return harness.proxy->secretPrefix(); }
    ProxyHarness harness;
};

TEST_F(ClaudeTokenProxyTest, TheSecretIsThirtyTwoRandomBytesInURLSafeBase64) {
    const std::string prefix = secret();
    ASSERT_EQ(prefix.size(), 1u + 43u);
    EXPECT_EQ(prefix.front(), '/');
    EXPECT_TRUE(std::all_of(prefix.begin() + 1, prefix.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '-' || c == '_';
    })) << prefix;
    ProxyHarness other;
    EXPECT_NE(other.proxy->secretPrefix(), prefix);
}

// How a request is read, shown by what reaches the upstream.
TEST_F(ClaudeTokenProxyTest, ReadsARequestAndForwardsItWithoutTheSecret) {
    const std::string s = secret();
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        std::string method, path, body;
    } cases[] = {
        {"head and body in one chunk",
         {"POST " + s + "/v1/messages?beta=true HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello"},
         "POST",
         "/v1/messages?beta=true",
         "hello"},
        {"no protocol version, several spaces",
         {"GET    " + s + "/v1/models  \r\n\r\n"},
         "GET",
         "/v1/models",
         ""},
        {"leftover past Content-Length is cut off",
         {"POST " + s + "/a HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcdef"},
         "POST",
         "/a",
         "abc"},
        {"no Content-Length: no body", {"POST " + s + "/a HTTP/1.1\r\n\r\nignored"}, "POST", "/a", ""},
        {"the last parsable Content-Length wins",
         {"POST " + s +
          "/a HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 4\r\nContent-Length: four\r\n\r\nwxyz"},
         "POST",
         "/a",
         "wxyz"},
        {"a signed length",
         {"POST " + s + "/a HTTP/1.1\r\nContent-Length: +2\r\n\r\nok"},
         "POST",
         "/a",
         "ok"},
        {"body in later chunks",
         {"PUT " + s + "/b HTTP/1.1\r\nContent-Length: 6\r\n\r\n", "abc", "def"},
         "PUT",
         "/b",
         "abcdef"},
    };
    for (const auto& c : cases) {
        auto client = RawClient::tcp(harness.port);
        for (const auto& chunk : c.chunks)
            ASSERT_TRUE(client.send(chunk)) << c.name;
        const std::string reply = client.readToEnd();
        EXPECT_EQ(statusLine(reply), "HTTP/1.1 200 OK") << c.name;
        const auto seen = harness.forwarded();
        ASSERT_FALSE(seen.empty()) << c.name;
        EXPECT_EQ(seen.back().method, c.method) << c.name;
        EXPECT_EQ(seen.back().path, c.path) << c.name;
        EXPECT_EQ(seen.back().body, c.body) << c.name;
    }
}

TEST_F(ClaudeTokenProxyTest, AHeadSentByteByByteIsServed) {
    const std::string request = "POST " + secret() + "/v1/messages HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi";
    auto client = RawClient::tcp(harness.port);
    for (char c : request)
        ASSERT_TRUE(client.send(std::string(1, c)));
    EXPECT_EQ(replyBody(client.readToEnd()), "relayed");
    ASSERT_EQ(harness.forwarded().size(), 1u);
    EXPECT_EQ(harness.forwarded()[0].body, "hi");
}

TEST_F(ClaudeTokenProxyTest, KeepsHeadersAsSentExceptTheHopByHopOnes) {
    const std::string request =
        "POST " + secret() +
        "/v1/messages HTTP/1.1\r\nHOST: x\r\nConnection: keep-alive\r\nproxy-Connection: "
        "x\r\nX-Api-Key:  key-1 \r\nanthropic-beta: a, b\r\nno colon here\r\n"
        "Content-Length: 2\r\n\r\n{}";
    EXPECT_EQ(statusLine(roundTrip(harness.port, request)), "HTTP/1.1 200 OK");
    ASSERT_EQ(harness.forwarded().size(), 1u);
    const HTTPHeaders expected = {{"X-Api-Key", "key-1"},
                                  {"anthropic-beta", "a, b"},
                                  {"Content-Length", "2"},
                                  {"Authorization", "Bearer A1"}};
    EXPECT_EQ(harness.forwarded()[0].headers, expected);
}

// Each of these is answered 400 before any token is asked for.
TEST_F(ClaudeTokenProxyTest, RefusesRequestsItCannotReadWhole) {
    const std::string s = secret();
    struct Case {
        const char* name;
        std::string bytes;
        bool closeAfter;
    } cases[] = {
        {"a single word", "GET\r\n\r\n", false},
        {"an empty head", "\r\n\r\n", false},
        {"the stream ends inside the head", "GET " + s + "/a HTTP/1.1\r\nX-A: b", true},
        {"the stream ends inside the body", "POST " + s + "/a HTTP/1.1\r\nContent-Length: 9\r\n\r\nabc",
         true},
        {"a head over 64 KiB", "GET " + s + "/a HTTP/1.1\r\nX-Pad: " + std::string(65536, 'p') + "\r\n\r\n",
         false},
        {"a negative length", "POST " + s + "/a HTTP/1.1\r\nContent-Length: -1\r\n\r\n", false},
        {"a body over 64 MiB", "POST " + s + "/a HTTP/1.1\r\nContent-Length: 67108865\r\n\r\n", false},
        {"chunked", "POST " + s + "/a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         false},
        {"any transfer coding", "POST " + s + "/a HTTP/1.1\r\ntransfer-encoding: identity\r\n\r\n", false},
        {"a lone LF smuggling a header",
         "GET " + s + "/a HTTP/1.1\r\nX-A: b\nAuthorization: Bearer x\r\n\r\n", false},
        {"a control character", "GET " + s + "/a HTTP/1.1\r\nX-A: b\x01\r\n\r\n", false},
        {"nothing after the secret", "GET " + s + " HTTP/1.1\r\n\r\n", false},
        {"a query right after the secret", "GET " + s + "?x=1 HTTP/1.1\r\n\r\n", false},
        {"a path that is no URL path", "GET " + s + "/a%zz HTTP/1.1\r\n\r\n", false},
        {"a fragment", "GET " + s + "/a#b HTTP/1.1\r\n\r\n", false},
    };
    for (const auto& c : cases) {
        auto client = RawClient::tcp(harness.port);
        ASSERT_TRUE(client.send(c.bytes)) << c.name;
        if (c.closeAfter) client.shutdownWrite();
        EXPECT_EQ(client.readToEnd(), badRequestReply) << c.name;
    }
    EXPECT_EQ(harness.tokenAsks, 0);
    EXPECT_TRUE(harness.forwarded().empty());
}

TEST_F(ClaudeTokenProxyTest, AHeadOfExactlySixtyFourKiBIsServed) {
    const std::string start = "GET " + secret() + "/a HTTP/1.1\r\nX-Pad: ";
    const std::string request = start + std::string(65536 - start.size() - 4, 'p') + "\r\n\r\n";
    ASSERT_EQ(request.size(), 65536u);
    EXPECT_EQ(statusLine(roundTrip(harness.port, request)), "HTTP/1.1 200 OK");
}

TEST_F(ClaudeTokenProxyTest, ABodyOfSixtyFourMiBIsForwarded) {
    const std::string body(ClaudeTokenProxy::maxBodyBytes, 'b');
    const std::string request = "POST " + secret() +
                                "/a HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                                body;
    EXPECT_EQ(statusLine(roundTrip(harness.port, request)), "HTTP/1.1 200 OK");
    ASSERT_EQ(harness.forwarded().size(), 1u);
    EXPECT_EQ(harness.forwarded()[0].body.size(), body.size());
}

// A caller without the secret learns nothing and costs no token.
TEST_F(ClaudeTokenProxyTest, RefusesCallersWithoutTheSecret) {
    const std::string s = secret();
    std::string wrong = s;
    wrong.back() = wrong.back() == 'A' ? 'B' : 'A';
    const std::string cases[] = {
        "/v1/messages",
        wrong + "/v1/messages",
        s.substr(0, s.size() - 1) + "/v1/messages",
        s + "x/v1/messages",
        "/x" + s + "/v1/messages",
        "http://127.0.0.1" + s + "/v1/messages",
        "*",
    };
    for (const auto& path : cases) {
        EXPECT_EQ(roundTrip(harness.port, "GET " + path + " HTTP/1.1\r\n\r\n"), forbiddenReply) << path;
    }
    EXPECT_EQ(harness.tokenAsks, 0);
    EXPECT_TRUE(harness.forwarded().empty());
}

// The secret is checked on the head: a caller without it is answered before its body, which
// may never come, is waited for.
TEST_F(ClaudeTokenProxyTest, RefusesCallersWithoutTheSecretBeforeTheirBody) {
    std::string wrong = secret();
    wrong.back() = wrong.back() == 'A' ? 'B' : 'A';
    auto client = RawClient::tcp(harness.port);
    ASSERT_TRUE(client.send("POST " + wrong + "/v1/messages HTTP/1.1\r\nContent-Length: 1000000\r\n\r\n{"));
    EXPECT_EQ(client.readToEnd(), forbiddenReply);
    EXPECT_EQ(harness.tokenAsks, 0);
}

TEST_F(ClaudeTokenProxyTest, PutsTheCurrentTokenInPlaceOfTheClientsAuthorization) {
    struct Case {
        std::optional<std::string> token;
        HTTPHeaders expected;
    } cases[] = {
        {"A1", {{"x-api-key", "k"}, {"Authorization", "Bearer A1"}}},
        {std::nullopt,
         {{"authorization", "Bearer mine"}, {"x-api-key", "k"}, {"AUTHORIZATION", "Bearer caps"}}},
        {"", {{"authorization", "Bearer mine"}, {"x-api-key", "k"}, {"AUTHORIZATION", "Bearer caps"}}},
    };
    for (const auto& c : cases) {
        harness.setToken(c.token);
        const std::string request = "GET " + secret() +
                                    "/v1/models HTTP/1.1\r\nauthorization: Bearer mine\r\nx-api-key: k\r\n"
                                    "AUTHORIZATION: Bearer caps\r\n\r\n";
        EXPECT_EQ(statusLine(roundTrip(harness.port, request)), "HTTP/1.1 200 OK");
        EXPECT_EQ(harness.forwarded().back().headers, c.expected) << c.token.value_or("<none>");
    }
    EXPECT_EQ(harness.tokenAsks, 3);
}

TEST_F(ClaudeTokenProxyTest, RelaysTheVendorsAnswerUnchangedButForItsFraming) {
    harness.setResponder([](auto&) {
        return listedResponse(401,
                              {{"Content-Type", "application/json"},
                               {"Content-Length", "9"},
                               {"transfer-encoding", "chunked"},
                               {"CONNECTION", "keep-alive"},
                               {"request-id", "r1"}},
                              {"{\"error\"", ":1}"});
    });
    const std::string reply = roundTrip(harness.port, "GET " + secret() + "/v1/models HTTP/1.1\r\n\r\n");
    EXPECT_EQ(reply, "HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\nrequest-id: r1\r\n"
                     "Connection: close\r\n\r\n{\"error\":1}");
}

TEST_F(ClaudeTokenProxyTest, NamesEachStatusItRelays) {
    const std::pair<int, const char*> cases[] = {
        {200, "OK"},
        {201, "Created"},
        {204, "No Content"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {403, "Forbidden"},
        {429, "Too Many Requests"},
        {500, "Internal Server Error"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {302, "OK"},
        {418, "Error"},
        {529, "Error"},
    };
    for (const auto& [status, phrase] : cases) {
        harness.setResponder([status = status](auto&) { return listedResponse(status, {}, {}); });
        const std::string reply = roundTrip(harness.port, "GET " + secret() + "/a HTTP/1.1\r\n\r\n");
        EXPECT_EQ(reply,
                  "HTTP/1.1 " + std::to_string(status) + " " + phrase + "\r\nConnection: close\r\n\r\n");
    }
}

TEST_F(ClaudeTokenProxyTest, AnUpstreamThatFailsIsABadGatewayAndLogged) {
    CapturedLog log;
    harness.setResponder([](auto&) -> UpstreamResponse {
        throw HTTPClientError(HTTPClientError::Kind::tls, "certificate verify failed");
    });
    EXPECT_EQ(roundTrip(harness.port, "GET " + secret() + "/a HTTP/1.1\r\n\r\n"), badGatewayReply);
    const LogRecord expected{LogLevel::error, LogCategory::claudeauth,
                             "Claude token proxy upstream failed: certificate verify failed"};
    const auto records = log.records();
    EXPECT_NE(std::find(records.begin(), records.end(), expected), records.end());
}

TEST_F(ClaudeTokenProxyTest, ABodyCutOffPartWayEndsTheResponseThere) {
    CapturedLog log;
    harness.setResponder([this](auto&) {
        auto body = std::make_unique<FedBody>(harness.thread.io.get_executor());
        push(*body->feed(), "data: one\n");
        push(*body->feed(), FedBody::failMarker);
        UpstreamResponse response;
        response.status = 200;
        response.body = std::move(body);
        return response;
    });
    const std::string reply = roundTrip(harness.port, "GET " + secret() + "/a HTTP/1.1\r\n\r\n");
    EXPECT_EQ(reply, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\ndata: one\n");
    const LogRecord expected{
        LogLevel::notice, LogCategory::claudeauth,
        "Claude token proxy response stream ended early: connection reset by the vendor"};
    const auto records = log.records();
    EXPECT_NE(std::find(records.begin(), records.end(), expected), records.end());
}

// Each event line reaches the client while the vendor has not sent the next one yet.
TEST_F(ClaudeTokenProxyTest, RelaysEventLinesAsTheyArrive) {
    std::shared_ptr<FedBody::Channel> feed;
    std::promise<void> opened;
    harness.setResponder([&](auto&) {
        auto body = std::make_unique<FedBody>(harness.thread.io.get_executor());
        feed = body->feed();
        opened.set_value();
        UpstreamResponse response;
        response.status = 200;
        response.headers = {{"Content-Type", "text/event-stream"}};
        response.body = std::move(body);
        return response;
    });
    auto client = RawClient::tcp(harness.port);
    ASSERT_TRUE(client.send("POST " + secret() + "/v1/messages HTTP/1.1\r\nContent-Length: 0\r\n\r\n"));
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(client.readAtLeast(head.size()), head);
    ASSERT_EQ(opened.get_future().wait_for(proxyTestBound), std::future_status::ready);
    for (const std::string line : {"event: a\n", "\n", "data: {\"x\":1}\n", "\n"}) {
        push(*feed, line);
        EXPECT_EQ(client.readAtLeast(line.size()), line);
    }
    finish(*feed);
    EXPECT_EQ(client.readToEnd(), "");
}

// A client that reads slowly holds the vendor back instead of filling the proxy's memory.
TEST_F(ClaudeTokenProxyTest, ASlowClientPausesTheUpstream) {
    constexpr std::size_t chunk = 16384;
    constexpr std::size_t total = 48u << 20;
    std::atomic<std::size_t> pulled{0}, read{0}, worstAhead{0};
    struct Endless final : HTTPBodyStream {
        std::atomic<std::size_t>*pulled, *read, *worst;
        asio::awaitable<std::optional<std::string>> next() override {
            if (*pulled >= total) co_return std::nullopt;
            *pulled += chunk;
            const std::size_t ahead = *pulled - *read;
            if (ahead > *worst) *worst = ahead;
            co_return std::string(chunk, 'x');
        }
    };
    harness.setResponder([&](auto&) {
        auto body = std::make_unique<Endless>();
        body->pulled = &pulled;
        body->read = &read;
        body->worst = &worstAhead;
        UpstreamResponse response;
        response.status = 200;
        response.body = std::move(body);
        return response;
    });
    auto client = RawClient::tcp(harness.port);
    ASSERT_TRUE(client.send("GET " + secret() + "/big HTTP/1.1\r\n\r\n"));
    while (auto more = client.readSome()) {
        read += more->size();
        std::this_thread::sleep_for(std::chrono::microseconds(200)); // the slow reader under test
    }
    EXPECT_GE(read, total);
    // What the kernel's socket buffers hold, plus a chunk or two: never the whole body.
    EXPECT_LT(worstAhead, std::size_t(16) << 20);
}

TEST(ClaudeTokenProxyListenerTest, TwoProxiesListenOnTheirOwnPorts) {
    ProxyHarness a, b;
    const auto portA = a.startTCP();
    const auto portB = b.startTCP();
    EXPECT_NE(portA, 0);
    EXPECT_NE(portB, 0);
    EXPECT_NE(portA, portB);
    const std::string reply = curl("http://127.0.0.1:" + std::to_string(portB) + b.proxy->secretPrefix() +
                                   "/v1/messages -H 'x-api-key: k' --data-binary 'q=1'");
    EXPECT_NE(reply.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << reply;
    EXPECT_NE(reply.find("\r\n\r\nrelayed"), std::string::npos) << reply;
    ASSERT_EQ(b.forwarded().size(), 1u);
    EXPECT_EQ(b.forwarded()[0].path, "/v1/messages");
    EXPECT_EQ(b.forwarded()[0].body, "q=1");
    EXPECT_TRUE(a.forwarded().empty());
    // Another proxy's secret opens nothing here.
    EXPECT_EQ(roundTrip(portA, "GET " + b.proxy->secretPrefix() + "/a HTTP/1.1\r\n\r\n"), forbiddenReply);
}

// The stop closes the listener at once and returns once the request it found in flight has been
// answered whole.
TEST(ClaudeTokenProxyListenerTest, StopClosesTheListenerAndReturnsOnceARequestInFlightHasFinished) {
    ProxyHarness harness;
    harness.startTCP();
    std::shared_ptr<FedBody::Channel> feed;
    std::promise<void> opened;
    harness.setResponder([&](auto&) {
        auto body = std::make_unique<FedBody>(harness.thread.io.get_executor());
        feed = body->feed();
        opened.set_value();
        UpstreamResponse response;
        response.status = 200;
        response.body = std::move(body);
        return response;
    });
    auto client = RawClient::tcp(harness.port);
    ASSERT_TRUE(client.send("GET " + harness.proxy->secretPrefix() + "/a HTTP/1.1\r\n\r\n"));
    ASSERT_EQ(opened.get_future().wait_for(proxyTestBound), std::future_status::ready);
    auto stopped = asio::co_spawn(harness.thread.io, harness.proxy->stop(), asio::use_future);
    EXPECT_TRUE(listenerCloses(harness.port));
    EXPECT_NE(stopped.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    push(*feed, "the rest\n");
    finish(*feed);
    const std::string reply = client.readToEnd();
    EXPECT_EQ(replyBody(reply), "the rest\n") << reply;
    ASSERT_EQ(stopped.wait_for(proxyTestBound), std::future_status::ready);
    stopped.get();
    // Nothing is left for a second stop to wait for.
    harness.thread.await(harness.proxy->stop());
}

TEST(ClaudeTokenProxyListenerTest, StopOnAProxyNeverStartedDoesNothing) {
    ProxyHarness harness;
    harness.thread.await(harness.proxy->stop());
    harness.thread.await(harness.proxy->stop());
}

TEST(ClaudeTokenProxyListenerTest, ServesCurlOnAUnixSocketInAPrivateFolder) {
    TempDir temp;
    const fs::path folder = temp.path / "run" / "proxy";
    const std::string path = (folder / "claude.sock").string();
    ProxyHarness harness;
    harness.thread.await(harness.proxy->startUnixSocket(path));
    EXPECT_EQ(fileModeOf(folder), 0700u);
    EXPECT_EQ(fileModeOf(path), 0600u);
    EXPECT_EQ(fs::symlink_status(path).type(), fs::file_type::socket);

    const std::string reply = curl("--unix-socket " + path + " http://localhost" +
                                   harness.proxy->secretPrefix() + "/v1/messages?x=1");
    EXPECT_NE(reply.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << reply;
    ASSERT_EQ(harness.forwarded().size(), 1u);
    EXPECT_EQ(harness.forwarded()[0].path, "/v1/messages?x=1");
    EXPECT_EQ(headerValue(harness.forwarded()[0].headers, "Authorization"), "Bearer A1");
    EXPECT_NE(curl("--unix-socket " + path + " http://localhost/v1/messages").find("403 Forbidden"),
              std::string::npos);

    harness.thread.await(harness.proxy->stop());
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
}

std::string unixListenFailure(ProxyHarness& harness, const std::string& path) {
    try {
        harness.thread.await(harness.proxy->startUnixSocket(path));
    } catch (const ClaudeTokenProxy::ProxyError& e) {
        EXPECT_EQ(e.kind(), ClaudeTokenProxy::ProxyError::Kind::listenerFailed);
        return e.text();
    }
    return "no failure";
}

TEST(ClaudeTokenProxyListenerTest, ReplacesAStaleSocketButNoOtherFile) {
    TempDir temp;
    const fs::path stale = temp.path / "stale.sock";
    ASSERT_TRUE(leaveStaleSocket(stale));
    ProxyHarness served;
    served.thread.await(served.proxy->startUnixSocket(stale.string()));
    auto client = RawClient::unix(stale.string());
    ASSERT_TRUE(client.connected);
    ASSERT_TRUE(client.send("GET " + served.proxy->secretPrefix() + "/a HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(replyBody(client.readToEnd()), "relayed");

    const fs::path regular = temp.write("file.sock", "keep me");
    ProxyHarness refused;
    EXPECT_EQ(unixListenFailure(refused, regular.string()),
              "refusing to replace " + regular.string() + ": it is not a socket");
    EXPECT_EQ(temp.read("file.sock"), "keep me");
}

TEST(ClaudeTokenProxyListenerTest, RefusesAFolderOthersCanWriteTo) {
    TempDir temp;
    const fs::path open = temp.path / "open";
    fs::create_directory(open);
    fs::permissions(open, fs::perms::all);
    ProxyHarness harness;
    EXPECT_EQ(unixListenFailure(harness, (open / "s.sock").string()).rfind("socket folder refused: ", 0), 0u);
    EXPECT_FALSE(fs::exists(open / "s.sock"));
}

TEST(ClaudeTokenProxyListenerTest, TakesSocketPathsUpToTheSystemsLimit) {
    TempDir temp;
    const std::string folder = (temp.path / "p").string() + "/";
    const std::string longest = folder + std::string(107 - folder.size(), 's');
    const std::string tooLong = longest + "s";
    ASSERT_EQ(longest.size(), 107u);
    ProxyHarness fits;
    fits.thread.await(fits.proxy->startUnixSocket(longest));
    auto client = RawClient::unix(longest);
    ASSERT_TRUE(client.connected);
    ASSERT_TRUE(client.send("GET " + fits.proxy->secretPrefix() + "/a HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(replyBody(client.readToEnd()), "relayed");

    ProxyHarness refused;
    EXPECT_EQ(unixListenFailure(refused, tooLong), "socket path too long: " + tooLong);
    EXPECT_FALSE(fs::exists(fs::symlink_status(tooLong)));
}

// Even where the file modes let another user reach the socket, the proxy answers none but its
// own user (and root, as a container's bridge may run).
TEST(ClaudeTokenProxyListenerTest, ClosesUnixConnectionsFromAnotherUserUnanswered) {
    ASSERT_EQ(::geteuid(), 0u) << "the tests run as root";
    TempDir temp;
    const fs::path folder = temp.path / "proxy";
    const std::string path = (folder / "s.sock").string();
    ProxyHarness harness;
    CapturedLog log;
    harness.thread.await(harness.proxy->startUnixSocket(path));
    fs::permissions(temp.path, fs::perms::all);
    fs::permissions(folder, fs::perms::all);
    fs::permissions(path, fs::perms::all);
    const std::string request = "GET " + harness.proxy->secretPrefix() + "/a HTTP/1.1\r\n\r\n";

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only async-signal-safe calls here: the parent has threads.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        path.copy(addr.sun_path, sizeof addr.sun_path - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(11);
        timeval timeout{30, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char byte;
        const ssize_t n = ::recv(fd, &byte, 1, 0);
        ::_exit(n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 12);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no setuid, 11: no connect, 12: answered";
    EXPECT_EQ(harness.tokenAsks, 0);
    EXPECT_TRUE(harness.forwarded().empty());

    auto own = RawClient::unix(path);
    ASSERT_TRUE(own.send(request));
    EXPECT_EQ(replyBody(own.readToEnd()), "relayed");
}

TEST(ClaudeTokenProxyListenerTest, AClientThatClosesAtOnceCostsOneBadRequest) {
    TempDir temp;
    const std::string path = (temp.path / "s" / "s.sock").string();
    ProxyHarness harness;
    harness.thread.await(harness.proxy->startUnixSocket(path));
    for (int i = 0; i < 3; ++i) {
        auto client = RawClient::unix(path);
        ASSERT_TRUE(client.connected);
        client.shutdownWrite();
        EXPECT_EQ(client.readToEnd(), badRequestReply);
    }
    EXPECT_EQ(harness.tokenAsks, 0);
}

// A peer that goes away while its answer is written is no SIGPIPE: the test program would die.
TEST(ClaudeTokenProxyListenerTest, APeerThatClosesMidResponseRaisesNoSignal) {
    TempDir temp;
    const std::string path = (temp.path / "s" / "s.sock").string();
    ProxyHarness harness;
    harness.thread.await(harness.proxy->startUnixSocket(path));
    harness.startTCP();
    struct Large final : HTTPBodyStream {
        int left = 256;
        std::promise<void> finished;
        asio::awaitable<std::optional<std::string>> next() override {
            if (left-- == 0) {
                finished.set_value();
                co_return std::nullopt;
            }
            co_return std::string(65536, 'z');
        }
    };
    std::mutex mutex;
    std::vector<std::future<void>> relaysFinished;
    harness.setResponder([&](auto&) {
        auto body = std::make_unique<Large>();
        {
            std::lock_guard lock(mutex);
            relaysFinished.push_back(body->finished.get_future());
        }
        UpstreamResponse response;
        response.status = 200;
        response.body = std::move(body);
        return response;
    });
    const std::string request = "GET " + harness.proxy->secretPrefix() + "/a HTTP/1.1\r\n\r\n";
    for (bool unix : {true, false}) {
        auto client = unix ? RawClient::unix(path) : RawClient::tcp(harness.port);
        ASSERT_TRUE(client.send(request));
        ASSERT_TRUE(client.readSome());
    }
    // Both clients are gone; the relays run to the end of their bodies and finish.
    std::lock_guard lock(mutex);
    ASSERT_EQ(relaysFinished.size(), 2u);
    for (auto& finished : relaysFinished)
        EXPECT_EQ(finished.wait_for(proxyTestBound), std::future_status::ready);
    harness.setResponder({});
    EXPECT_EQ(statusLine(roundTrip(harness.port, request)), "HTTP/1.1 200 OK");
}

TEST(ClaudeTokenProxyIdleTest, ClosesAConnectionIdleForAMinuteBeforeItsRequestIsWhole) {
    ProxyHarness harness(true);
    harness.startTCP();
    // The connections' idle watches are the clock's sleepers.
    const auto waitForSleepers = [&](std::size_t n) {
        const auto deadline = std::chrono::steady_clock::now() + proxyTestBound;
        while (harness.sleepers() != n && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_EQ(harness.sleepers(), n);
    };

    auto patient = RawClient::tcp(harness.port);
    ASSERT_TRUE(patient.send("GET " + harness.proxy->secretPrefix() + "/a HTTP/1.1\r\n"));
    waitForSleepers(1);
    harness.advance(std::chrono::seconds(59));
    ASSERT_TRUE(patient.send("\r\n"));
    EXPECT_EQ(replyBody(patient.readToEnd()), "relayed");
    waitForSleepers(0);

    auto idle = RawClient::tcp(harness.port);
    ASSERT_TRUE(idle.send("GET " + harness.proxy->secretPrefix() + "/a HTTP/1.1\r\n"));
    waitForSleepers(1);
    harness.advance(std::chrono::seconds(60));
    EXPECT_EQ(idle.readToEnd(), "");
    EXPECT_EQ(harness.tokenAsks, 1);
}

// A request has a minute from its connection's acceptance to be whole, however its bytes are
// spread: a trickle that never lets the connection idle is closed as well.
TEST(ClaudeTokenProxyIdleTest, ARequestTrickledInIsClosedAMinuteAfterItsConnection) {
    ProxyHarness harness(true);
    harness.startTCP();
    const std::string s = harness.proxy->secretPrefix();
    const std::pair<const char*, std::string> cases[] = {
        {"a head", "GET " + s + "/a HTTP/1.1\r\nX-Slow: "},
        {"a body", "POST " + s + "/a HTTP/1.1\r\nContent-Length: 100\r\n\r\n"},
    };
    for (const auto& [what, start] : cases) {
        SCOPED_TRACE(what);
        auto slow = RawClient::tcp(harness.port);
        ASSERT_TRUE(slow.send(start));
        const auto deadline = std::chrono::steady_clock::now() + proxyTestBound;
        while (harness.sleepers() != 1 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_EQ(harness.sleepers(), 1u);
        for (int i = 0; i < 2; ++i) {
            harness.advance(std::chrono::seconds(20));
            ASSERT_TRUE(slow.send("x"));
        }
        harness.advance(std::chrono::seconds(20));
        EXPECT_EQ(slow.readToEnd(), "");
    }
    EXPECT_EQ(harness.tokenAsks, 0);
}

// At the cap the connection that has waited longest without showing the secret is closed to make
// room for a new one, on either listener; one that has shown it never is, and once every one
// held has, a new connection is closed as soon as it is accepted.
TEST(ClaudeTokenProxyCapTest, ConnectionsWithoutTheSecretMakeRoomForTheAgentsOwn) {
    constexpr std::size_t cap = 6;
    ClaudeTokenProxy::Limits limits;
    limits.maxOpenConnections = cap;
    ProxyHarness harness(false, limits);
    TempDir temp;
    const std::string path = (temp.path / "s" / "s.sock").string();
    harness.thread.await(harness.proxy->startUnixSocket(path));
    harness.startTCP();
    std::mutex mutex;
    std::vector<std::shared_ptr<FedBody::Channel>> held;
    harness.setResponder([&](ClaudeTokenProxy::UpstreamRequest& request) {
        if (request.path != "/hold") return listedResponse(200, {}, {"relayed"});
        auto body = std::make_unique<FedBody>(harness.thread.io.get_executor());
        {
            std::lock_guard lock(mutex);
            held.push_back(body->feed());
        }
        UpstreamResponse response;
        response.status = 200;
        response.body = std::move(body);
        return response;
    });
    const auto waitForHeld = [&](std::size_t n) {
        const auto deadline = std::chrono::steady_clock::now() + proxyTestBound;
        for (;;) {
            {
                std::lock_guard lock(mutex);
                if (held.size() == n) return true;
            }
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    };
    const std::string s = harness.proxy->secretPrefix();
    const auto connect = [&](std::size_t i) {
        return i % 2 ? RawClient::unix(path) : RawClient::tcp(harness.port);
    };
    const auto release = [&](std::size_t i) {
        std::lock_guard lock(mutex);
        push(*held[i], "done\n");
        held[i]->close();
    };

    auto waiting = connect(0);
    ASSERT_TRUE(waiting.send("GET " + s + "/hold HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(waitForHeld(1));
    std::vector<RawClient> idle;
    for (std::size_t i = 0; i < 3 * cap; ++i) {
        idle.push_back(connect(i));
        if (i % 3 == 1) ASSERT_TRUE(idle.back().send("GET /v1/mod"));
    }
    EXPECT_TRUE(idle.front().peerClosed());
    for (std::size_t i = 0; i < 4; ++i) {
        auto agent = connect(i);
        ASSERT_TRUE(agent.send("GET " + s + "/v1/models HTTP/1.1\r\n\r\n"));
        EXPECT_EQ(replyBody(agent.readToEnd()), "relayed") << i;
    }
    // Filled up with requests that show the secret, the waiting one among them; an agent's
    // connection that has just ended may still hold its place for a moment, so a holder turned
    // away is simply replaced.
    std::vector<RawClient> holders;
    const auto heldNow = [&] {
        std::lock_guard lock(mutex);
        return held.size();
    };
    const auto until = std::chrono::steady_clock::now() + proxyTestBound;
    while (heldNow() < cap && std::chrono::steady_clock::now() < until) {
        const std::size_t before = heldNow();
        auto holder = connect(holders.size());
        ASSERT_TRUE(holder.send("GET " + s + "/hold HTTP/1.1\r\n\r\n"));
        pollfd closed{holder.fd, POLLIN, 0};
        while (heldNow() == before && ::poll(&closed, 1, 2) == 0) {
        }
        if (heldNow() > before) holders.push_back(std::move(holder));
    }
    ASSERT_EQ(heldNow(), cap);
    for (std::size_t i = 0; i < 2; ++i) {
        auto refused = connect(i);
        EXPECT_EQ(refused.readToEnd(), "") << i;
    }
    release(0);
    EXPECT_EQ(replyBody(waiting.readToEnd()), "done\n");
    for (std::size_t i = 0; i < holders.size(); ++i) {
        release(1 + i);
        EXPECT_EQ(replyBody(holders[i].readToEnd()), "done\n") << i;
    }
}

// A client that stops reading holds its relay only until a write has waited for the write
// time-out: the rest of the vendor's body is then drained and the relay ends.
TEST(ClaudeTokenProxyWriteTest, AClientThatStopsReadingEndsItsRelayAtTheWriteTimeOut) {
    ClaudeTokenProxy::Limits limits;
    limits.writeTimeout = std::chrono::milliseconds(200);
    ProxyHarness harness(false, limits);
    harness.startTCP();
    struct Large final : HTTPBodyStream {
        int left = 512;
        std::promise<void> finished;
        asio::awaitable<std::optional<std::string>> next() override {
            if (left-- == 0) {
                finished.set_value();
                co_return std::nullopt;
            }
            co_return std::string(65536, 'z');
        }
    };
    std::promise<std::future<void>> relay;
    harness.setResponder([&](auto&) {
        auto body = std::make_unique<Large>();
        relay.set_value(body->finished.get_future());
        UpstreamResponse response;
        response.status = 200;
        response.body = std::move(body);
        return response;
    });
    auto stalled = RawClient::tcp(harness.port);
    ASSERT_TRUE(stalled.send("GET " + harness.proxy->secretPrefix() + "/a HTTP/1.1\r\n\r\n"));
    auto relayFuture = relay.get_future();
    ASSERT_EQ(relayFuture.wait_for(proxyTestBound), std::future_status::ready);
    auto finished = relayFuture.get();
    EXPECT_EQ(finished.wait_for(proxyTestBound), std::future_status::ready);
}

// Nothing the proxy logs, on any path, carries the token or the secret.
TEST(ClaudeTokenProxyLogTest, NeitherTheTokenNorTheSecretReachesTheLog) {
    CapturedLog log;
    ProxyHarness harness;
    const std::string token = "sk-ant-oat01-secret-token-value";
    harness.setToken(token);
    harness.startTCP();
    const std::string s = harness.proxy->secretPrefix();
    int call = 0;
    harness.setResponder([&](auto& request) -> UpstreamResponse {
        if (++call % 2)
            throw ClaudeTokenProxy::ProxyError(ClaudeTokenProxy::ProxyError::Kind::badUpstreamURL,
                                               request.path);
        auto body = std::make_unique<FedBody>(harness.thread.io.get_executor());
        push(*body->feed(), FedBody::failMarker);
        UpstreamResponse response;
        response.status = 200;
        response.body = std::move(body);
        return response;
    });
    EXPECT_EQ(roundTrip(harness.port, "GET " + s + "/a HTTP/1.1\r\n\r\n"), badRequestReply);
    EXPECT_EQ(statusLine(roundTrip(harness.port, "GET " + s + "/b HTTP/1.1\r\n\r\n")), "HTTP/1.1 200 OK");
    EXPECT_EQ(roundTrip(harness.port, "GET " + s + "x/a HTTP/1.1\r\n\r\n"), forbiddenReply);
    EXPECT_EQ(roundTrip(harness.port, "GET " + s + "/a HTTP/1.1\r\nX: \x02\r\n\r\n"), badRequestReply);
    const auto records = log.records();
    EXPECT_GE(records.size(), 3u);
    for (const auto& record : records) {
        EXPECT_EQ(record.message.find(token), std::string::npos) << record.message;
        EXPECT_EQ(record.message.find(s.substr(1)), std::string::npos) << record.message;
    }
}

} // namespace
} // namespace morvane
