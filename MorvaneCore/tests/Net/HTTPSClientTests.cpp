#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "MorvaneCore/Net/HTTPSClient.h"
#include "TestTLS.h"

namespace morvane {
namespace {

using testing::HandlerGate;
using testing::OpenedOnExit;
using testing::ScopedTrustedCA;
using testing::serverTLSContext;
using testing::TempDir;
using testing::TestCA;
using testing::TestHeaders;
using testing::TestHTTPExchange;
using testing::TestHTTPServer;
using ErrorKind = HTTPClientError::Kind;

namespace asio = boost::asio;

constexpr auto clientBound = std::chrono::seconds(30);

HTTPClientRequest get(const std::string& url) {
    HTTPClientRequest request;
    request.url = url;
    return request;
}

asio::awaitable<std::string> readAll(HTTPBodyStream* body) {
    std::string all;
    for (;;) {
        auto piece = co_await body->next();
        if (!piece) break;
        all += *piece;
    }
    co_return all;
}

// Reads until the body has brought `expected` in all; fails the wait when it ends first.
asio::awaitable<std::string> readUntil(HTTPBodyStream* body, std::string expected) {
    std::string all;
    while (all.size() < expected.size()) {
        auto piece = co_await body->next();
        if (!piece) break;
        all += *piece;
    }
    co_return all;
}

struct Drained {
    std::size_t bytes = 0;
    std::size_t largestPiece = 0;
    bool patternHeld = true;
};

asio::awaitable<Drained> drainBody(HTTPBodyStream* body, std::size_t offset) {
    Drained drained;
    for (;;) {
        auto piece = co_await body->next();
        if (!piece) break;
        for (std::size_t i = 0; i < piece->size(); ++i)
            drained.patternHeld &= (*piece)[i] == static_cast<char>('a' + (offset + drained.bytes + i) % 26);
        drained.bytes += piece->size();
        drained.largestPiece = std::max(drained.largestPiece, piece->size());
    }
    co_return drained;
}

class HTTPSClientTest : public ::testing::Test {
protected:
    TestCA ca;
    ScopedTrustedCA trust{ca.certificateFile()};
    std::shared_ptr<asio::ssl::context> serverContext = serverTLSContext(ca.issue());
    asio::thread_pool pool{1};

    std::shared_ptr<HTTPSClient> makeClient(HTTPSClient::Options options = {}) {
        return HTTPSClient::create(pool.get_executor(), options);
    }

    template <class T> T run(asio::awaitable<T> work) {
        auto future = asio::co_spawn(pool, std::move(work), asio::use_future);
        if (future.wait_for(clientBound) != std::future_status::ready)
            throw std::runtime_error("bounded wait exceeded");
        return future.get();
    }

    // The error a request ended with, or nothing when it succeeded.
    template <class T> std::optional<HTTPClientError> failureOf(asio::awaitable<T> work) {
        try {
            run(std::move(work));
        } catch (const HTTPClientError& error) {
            return error;
        }
        return std::nullopt;
    }
};

TEST_F(HTTPSClientTest, RoundTripsAGetAndAPostOverTLS) {
    TestHTTPServer server(
        [](TestHTTPExchange& exchange) {
            if (exchange.request().method == "GET")
                exchange.respond(200, {{"X-Reply", "yes"}}, "hello");
            else
                exchange.respond(201, {{"Content-Type", "text/plain"}}, "got:" + exchange.request().body);
        },
        serverContext);
    auto client = makeClient();

    // The fragment stays home; a later header replaces an earlier one of the same name; Host,
    // the length and the connection's fate are the client's own.
    auto first = get(server.url("/v1/things?beta=true#section"));
    first.headers = {{"Accept", "text/plain"}, {"X-Dup", "first"},        {"x-dup", "second"},
                     {"Host", "evil.example"}, {"Content-Length", "999"}, {"Connection", "close"}};
    const auto fetched = run(client->send(first));
    EXPECT_EQ(fetched.status, 200);
    EXPECT_EQ(fetched.body, "hello");
    EXPECT_NE(std::find(fetched.headers.begin(), fetched.headers.end(),
                        std::pair<std::string, std::string>{"X-Reply", "yes"}),
              fetched.headers.end());

    HTTPClientRequest post{
        "POST", server.url("/v1/messages"), {{"Content-Type", "application/json"}}, "{\"a\":1}"};
    post.timeout = std::chrono::milliseconds::max(); // too long for the clock to count: no limit
    const auto posted = run(client->send(post));
    EXPECT_EQ(posted.status, 201);
    EXPECT_EQ(posted.body, "got:{\"a\":1}");

    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].target, "/v1/things?beta=true");
    EXPECT_EQ(seen[0].header("host"), "localhost:" + std::to_string(server.port()));
    EXPECT_EQ(seen[0].count("x-dup"), 1u);
    EXPECT_EQ(seen[0].header("x-dup"), "second");
    EXPECT_EQ(seen[0].count("content-length"), 0u);
    EXPECT_EQ(seen[0].count("connection"), 0u);
    EXPECT_EQ(seen[0].header("accept"), "text/plain");
    EXPECT_EQ(seen[1].method, "POST");
    EXPECT_EQ(seen[1].target, "/v1/messages");
    EXPECT_EQ(seen[1].header("content-length"), "7");
    EXPECT_EQ(seen[1].body, "{\"a\":1}");
}

TEST_F(HTTPSClientTest, RefusesARequestThatWouldSayMoreThanItsCallerWrote) {
    TestHTTPServer server([](TestHTTPExchange& exchange) { exchange.respond(200); }, serverContext);
    auto client = makeClient();
    struct Case {
        const char* what;
        HTTPClientRequest request;
    };
    const std::vector<Case> cases = {
        {"a line break in a value starts another header",
         {"GET", server.url("/"), {{"X-A", "1\r\nX-Evil: 2"}}, ""}},
        {"a bare line feed too", {"GET", server.url("/"), {{"X-A", "1\nX-Evil: 2"}}, ""}},
        {"a name with a space", {"GET", server.url("/"), {{"X A", "1"}}, ""}},
        {"a method with a space rewrites the request line", {"GET /other", server.url("/"), {}, ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto error = failureOf(client->send(c.request));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), ErrorKind::protocol);
    }
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(server.connectionsAccepted(), 0u);
}

TEST_F(HTTPSClientTest, ACertificateThatFailsItsChecksEndsTheRequestBeforeAnyByteIsSent) {
    TestCA otherCA("Another CA");
    struct Case {
        const char* what;
        TestCA::Issued certificate;
        const char* host;
        const char* expectedText;
    };
    const std::vector<Case> cases = {
        {"issued by a CA the client does not trust", otherCA.issue(), "localhost", "refused"},
        {"expired", ca.issue({.expired = true}), "localhost", "expired"},
        {"for another name", ca.issue({.dnsNames = {"other.test"}, .ipAddresses = {}}), "localhost",
         "not for localhost"},
        {"for a name where an address was asked for",
         ca.issue({.dnsNames = {"localhost"}, .ipAddresses = {}}), "127.0.0.1", "not for 127.0.0.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TestHTTPServer server([](TestHTTPExchange& exchange) { exchange.respond(200); },
                              serverTLSContext(c.certificate));
        auto client = makeClient();
        HTTPClientRequest request{
            "POST", server.url("/token", c.host), {{"Authorization", "Bearer secret"}}, "{}"};
        const auto error = failureOf(client->send(request));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), ErrorKind::tls);
        EXPECT_NE(std::string(error->what()).find(c.expectedText), std::string::npos) << error->what();
        EXPECT_TRUE(server.waitUntil([&] { return server.failedHandshakes() == 1; }));
        EXPECT_TRUE(server.requests().empty());
        EXPECT_EQ(client->connectionsOpened(), 0u);
    }
}

// Clients share the trust store they read: one made after the trusted file was replaced reads
// the new file, even at the same path, and no longer trusts what only the old one held.
TEST_F(HTTPSClientTest, AClientMadeAfterTheTrustedFileIsReplacedTrustsOnlyTheNewOne) {
    TestCA otherCA("Another CA");
    TempDir folder;
    const std::filesystem::path trusted = folder.path / "trusted.pem";
    std::filesystem::copy_file(ca.certificateFile(), trusted);
    ScopedTrustedCA pointed{trusted};
    TestHTTPServer first([](TestHTTPExchange& exchange) { exchange.respond(204); }, serverContext);
    TestHTTPServer second([](TestHTTPExchange& exchange) { exchange.respond(204); },
                          serverTLSContext(otherCA.issue()));
    EXPECT_EQ(run(makeClient()->send(get(first.url("/")))).status, 204);

    // As a package update does: the new file is written beside the old and renamed over it.
    const std::filesystem::path next = folder.path / "trusted.pem.new";
    std::filesystem::copy_file(otherCA.certificateFile(), next);
    std::filesystem::rename(next, trusted);
    auto client = makeClient();
    EXPECT_EQ(run(client->send(get(second.url("/")))).status, 204);
    const auto refused = failureOf(client->send(get(first.url("/"))));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->kind(), ErrorKind::tls);
}

TEST_F(HTTPSClientTest, SendsTheServerNameForNamesOnly) {
    TestHTTPServer server([](TestHTTPExchange& exchange) { exchange.respond(204); }, serverContext);
    const std::vector<std::pair<std::string, std::string>> cases = {{"localhost", "localhost"},
                                                                    {"127.0.0.1", ""}};
    for (const auto& [host, expectedName] : cases) {
        SCOPED_TRACE(host);
        auto client = makeClient();
        EXPECT_EQ(run(client->send(get(server.url("/", host)))).status, 204);
        EXPECT_EQ(server.requests().back().serverName, expectedName);
    }
}

TEST_F(HTTPSClientTest, KeepsAFinishedConnectionForTheNextRequestToItsOrigin) {
    struct Case {
        const char* what;
        HTTPSClient::Options options;
        TestHeaders responseHeaders;
        std::uint64_t expectedConnections;
    };
    const std::vector<Case> cases = {
        {"reused", {}, {}, 1},
        {"no idle connections kept", {.idlePerOrigin = 0}, {}, 2},
        {"kept for no time", {.idleTimeout = std::chrono::seconds(0)}, {}, 2},
        {"the server said it closes", {}, {{"Connection", "close"}}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TestHTTPServer server(
            [&](TestHTTPExchange& exchange) { exchange.respond(200, c.responseHeaders, "body"); },
            serverContext);
        auto client = makeClient(c.options);
        for (int i = 0; i < 2; ++i)
            EXPECT_EQ(run(client->send(get(server.url("/again")))).body, "body");
        EXPECT_EQ(client->connectionsOpened(), c.expectedConnections);
        EXPECT_EQ(server.connectionsAccepted(), c.expectedConnections);
    }
}

TEST_F(HTTPSClientTest, RequestsAtOnceTakeConnectionsOfTheirOwnAndThePoolKeepsItsBound) {
    constexpr std::size_t together = 4;
    const auto arrived = [](const TestHTTPServer& server, const std::string& target) {
        const auto seen = server.requests();
        return static_cast<std::size_t>(std::count_if(
            seen.begin(), seen.end(), [&](const auto& request) { return request.target == target; }));
    };
    // A batch is answered only once all of it is in, so each request holds a connection.
    TestHTTPServer server(
        [&](TestHTTPExchange& exchange) {
            const auto target = exchange.request().target;
            server.waitUntil([&] { return arrived(server, target) == together; });
            exchange.respond(200, {}, target);
        },
        serverContext);
    auto client = makeClient({.idlePerOrigin = 2});
    for (const std::string target : {"/first", "/second"}) {
        std::vector<std::future<HTTPClientResponse>> responses;
        for (std::size_t i = 0; i < together; ++i)
            responses.push_back(
                asio::co_spawn(pool, client->send(get(server.url(target))), asio::use_future));
        for (auto& response : responses) {
            ASSERT_EQ(response.wait_for(clientBound), std::future_status::ready);
            EXPECT_EQ(response.get().body, target);
        }
    }
    // Two of the first four were kept; the second batch needed two more.
    EXPECT_EQ(client->connectionsOpened(), together + (together - 2));
}

TEST_F(HTTPSClientTest, APooledConnectionTheServerClosedIsReplacedOnce) {
    // The server ends each connection after its response without saying so, as one does when
    // its own idle time runs out between two requests.
    TestHTTPServer server(
        [](TestHTTPExchange& exchange) {
            exchange.respond(200, {}, "fresh");
            exchange.closeAfter();
        },
        serverContext);
    auto client = makeClient();
    EXPECT_EQ(run(client->send(get(server.url("/one")))).body, "fresh");
    ASSERT_TRUE(server.waitUntil([&] { return server.connectionsClosed() == 1; }));
    HTTPClientRequest post{"POST", server.url("/two"), {}, "payload"};
    EXPECT_EQ(run(client->send(post)).body, "fresh");
    EXPECT_EQ(client->connectionsOpened(), 2u);
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(server.requests()[1].body, "payload");
}

TEST_F(HTTPSClientTest, AResponseThatBrokeOffIsNotSentAgain) {
    TestHTTPServer server(
        [](TestHTTPExchange& exchange) {
            if (exchange.request().target == "/first") return exchange.respond(200, {}, "ok");
            exchange.writeRaw("HTTP/1.1 200 OK\r\nContent-Le");
            exchange.closeAfter();
        },
        serverContext);
    auto client = makeClient();
    EXPECT_EQ(run(client->send(get(server.url("/first")))).body, "ok");
    const auto error = failureOf(client->send(HTTPClientRequest{"POST", server.url("/second"), {}, "once"}));
    ASSERT_TRUE(error);
    EXPECT_NE(error->kind(), ErrorKind::tls);
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(client->connectionsOpened(), 1u);
}

TEST_F(HTTPSClientTest, StreamsABodyAsItArrives) {
    enum class Framing { chunked, length, close };
    struct Case {
        const char* what;
        Framing framing;
        bool connectionKept;
    };
    const std::vector<Case> cases = {
        {"chunked", Framing::chunked, true},
        {"Content-Length", Framing::length, true},
        {"ended by the close", Framing::close, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HandlerGate secondPiece;
        TestHTTPServer server(
            [&](TestHTTPExchange& exchange) {
                if (exchange.request().target == "/after") return exchange.respond(200, {}, "after");
                switch (c.framing) {
                case Framing::chunked:
                    exchange.startChunks(200, {{"Content-Type", "text/event-stream"}});
                    exchange.writeChunk("first\n");
                    secondPiece.wait();
                    exchange.writeChunk("second\n");
                    exchange.endChunks();
                    break;
                case Framing::length:
                    exchange.writeRaw("HTTP/1.1 200 OK\r\nContent-Length: 13\r\n\r\nfirst\n");
                    secondPiece.wait();
                    exchange.writeRaw("second\n");
                    break;
                case Framing::close:
                    exchange.writeRaw("HTTP/1.1 200 OK\r\n\r\nfirst\n");
                    secondPiece.wait();
                    exchange.writeRaw("second\n");
                    exchange.closeAfter();
                    break;
                }
            },
            serverContext);
        OpenedOnExit opened{secondPiece};
        auto client = makeClient();
        auto response = run(client->open(get(server.url("/events"))));
        EXPECT_EQ(response.status, 200);
        // The first piece is there while the server still holds back the second.
        EXPECT_EQ(run(readUntil(response.body.get(), "first\n")), "first\n");
        secondPiece.open();
        EXPECT_EQ(run(readAll(response.body.get())), "second\n");
        EXPECT_EQ(run(client->send(get(server.url("/after")))).body, "after");
        EXPECT_EQ(client->connectionsOpened(), c.connectionKept ? 1u : 2u);
    }
}

TEST_F(HTTPSClientTest, AnswersWithoutABodyEndAtTheirHeadAndInterimAnswersAreSkipped) {
    struct Case {
        const char* method;
        std::string answer;
        int status;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", 200, ""}, // the length is the GET's
        {"GET", "HTTP/1.1 204 No Content\r\n\r\n", 204, ""},
        {"GET", "HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n", 304, ""},
        {"POST", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 200, "ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        TestHTTPServer server(
            [&](TestHTTPExchange& exchange) {
                if (exchange.request().target == "/after") return exchange.respond(200, {}, "after");
                exchange.writeRaw(c.answer);
            },
            serverContext);
        auto client = makeClient();
        HTTPClientRequest request{c.method, server.url("/answer"), {}, ""};
        const auto response = run(client->send(request));
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.body, c.body);
        // Nothing of the answer is left over to be taken for the next one.
        EXPECT_EQ(run(client->send(get(server.url("/after")))).body, "after");
        EXPECT_EQ(client->connectionsOpened(), 1u);
    }
}

TEST_F(HTTPSClientTest, AConsumerThatStopsReadingHoldsTheServerBack) {
    constexpr std::size_t size = 64 << 20;
    TestHTTPServer server(
        [](TestHTTPExchange& exchange) {
            exchange.writeRaw("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n");
            std::string body(size, '\0');
            for (std::size_t i = 0; i < size; ++i)
                body[i] = static_cast<char>('a' + i % 26);
            exchange.writeRaw(body);
        },
        serverContext);
    auto client = makeClient();
    auto response = run(client->open(get(server.url("/large"))));
    const auto first = run(response.body->next());
    ASSERT_TRUE(first);
    // The client reads nothing more until asked: the server's writes stop once the sockets'
    // buffers are full, far short of the body.
    ASSERT_TRUE(server.waitForStalledWrite(std::chrono::milliseconds(300)));
    EXPECT_LT(server.bytesWritten(), size / 4);
    const auto rest = run(drainBody(response.body.get(), first->size()));
    EXPECT_EQ(first->size() + rest.bytes, size);
    EXPECT_TRUE(rest.patternHeld);
    EXPECT_LE(rest.largestPiece, 16u * 1024);
}

TEST_F(HTTPSClientTest, ABodyCutShortFailsAfterWhatCame) {
    struct Case {
        const char* what;
        std::string bytes;
        std::string delivered;
        bool withoutCloseNotice = false;
    };
    const std::vector<Case> cases = {
        {"fewer bytes than its length", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial", "partial"},
        {"no last chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7\r\npartial\r\n", "partial"},
        {"a broken chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7\r\npartial\r\nzz\r\n",
         "partial"},
        // Ended by the close, but the close may be anyone's who can cut the connection.
        {"ended by a close without TLS's notice", "HTTP/1.1 200 OK\r\n\r\npartial", "partial", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TestHTTPServer server(
            [&](TestHTTPExchange& exchange) {
                exchange.writeRaw(c.bytes);
                if (c.withoutCloseNotice)
                    exchange.dropAfter();
                else
                    exchange.closeAfter();
            },
            serverContext);
        auto client = makeClient();
        auto response = run(client->open(get(server.url("/cut"))));
        EXPECT_EQ(run(readUntil(response.body.get(), c.delivered)), c.delivered);
        const auto error = failureOf(response.body->next());
        ASSERT_TRUE(error);
        EXPECT_NE(error->kind(), ErrorKind::timeout);
    }
}

TEST_F(HTTPSClientTest, TimesOutWhenNoHeadArrivesInTime) {
    // A listener that never accepts: the connection is made, the handshake never answered.
    asio::io_context io;
    asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
    HandlerGate release;
    TestHTTPServer server([&](TestHTTPExchange&) { release.wait(); }, serverContext);
    OpenedOnExit released{release};
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"during the handshake", "https://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/"},
        {"waiting for the head", server.url("/slow")},
    };
    for (const auto& [what, url] : cases) {
        SCOPED_TRACE(what);
        auto client = makeClient();
        auto request = get(url);
        request.timeout = std::chrono::milliseconds(300);
        const auto started = std::chrono::steady_clock::now();
        const auto error = failureOf(client->open(request));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), ErrorKind::timeout);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    }
}

TEST_F(HTTPSClientTest, AWholeResponseEndsAtItsDeadlineAndAtItsCallersBound) {
    constexpr std::size_t bound = 1024;
    const std::string full(bound, 'x');
    const std::string over(bound + 1, 'x');
    enum class Framing { length, chunked, close };
    struct Case {
        const char* what;
        std::string head;                 // written at once
        std::vector<std::string> chunks;  // then these, as chunks
        bool heldOpen;                    // the body then stalls until the case ends
        std::optional<ErrorKind> failure; // nothing: the whole body arrives
    };
    const std::string lengthHead = "HTTP/1.1 200 OK\r\nContent-Length: ";
    const std::string chunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::vector<Case> cases = {
        {"a body that stops part way runs out of the request's time",
         lengthHead + "100\r\n\r\nfirst",
         {},
         true,
         ErrorKind::timeout},
        {"a chunked body that stops part way too",
         chunkedHead + "5\r\nfirst\r\n",
         {},
         true,
         ErrorKind::timeout},
        {"a length announced past the bound fails at the head",
         lengthHead + "1073741824\r\n\r\n",
         {},
         true,
         ErrorKind::tooLarge},
        {"chunks that grow past the bound",
         chunkedHead,
         {full.substr(0, 600), full.substr(0, 600)},
         true,
         ErrorKind::tooLarge},
        {"a body ended by the close that grows past it",
         "HTTP/1.1 200 OK\r\n\r\n" + over,
         {},
         true,
         ErrorKind::tooLarge},
        {"a body of just the bound is read whole",
         lengthHead + std::to_string(bound) + "\r\n\r\n" + full,
         {},
         false,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HandlerGate release;
        TestHTTPServer server(
            [&](TestHTTPExchange& exchange) {
                exchange.writeRaw(c.head);
                for (const auto& chunk : c.chunks)
                    exchange.writeChunk(chunk);
                if (c.heldOpen) release.wait();
            },
            serverContext);
        OpenedOnExit released{release};
        auto client = makeClient();
        auto request = get(server.url("/body"));
        request.timeout = std::chrono::milliseconds(500);
        request.maxBodyBytes = bound;
        const auto started = std::chrono::steady_clock::now();
        try {
            const auto response = run(client->send(request));
            EXPECT_FALSE(c.failure) << "read " << response.body.size() << " bytes";
            EXPECT_EQ(response.body, full);
        } catch (const HTTPClientError& error) {
            ASSERT_TRUE(c.failure) << error.what();
            EXPECT_EQ(error.kind(), *c.failure) << error.what();
        }
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    }
}

TEST_F(HTTPSClientTest, SendsPlainHTTPOnlyToLoopbackAndOnlyWhenAllowed) {
    TestHTTPServer plain([](TestHTTPExchange& exchange) { exchange.respond(200, {}, "plain"); });
    const auto port = std::to_string(plain.port());
    const std::optional<ErrorKind> sent;
    struct Case {
        std::string url;
        bool allowLoopbackHTTP;
        std::optional<ErrorKind> failure;
    };
    const std::vector<Case> cases = {
        {"http://127.0.0.1:" + port + "/", false, ErrorKind::badURL},
        {"http://127.0.0.1:" + port + "/", true, sent},
        {"http://localhost:" + port + "/?q=1#fragment", true, sent},
        // Loopback too, so it is tried; the server listens on IPv4 only.
        {"http://[::1]:" + port + "/", true, ErrorKind::connect},
        {"http://example.invalid:" + port + "/", true, ErrorKind::badURL},
        {"http://127.0.0.1.example.invalid:" + port + "/", true,
         ErrorKind::badURL}, // not the address 127.0.0.1
        {"https://127.0.0.1x/", true, ErrorKind::badURL},
        {"ftp://localhost:" + port + "/", true, ErrorKind::badURL},
        {"localhost:" + port + "/", true, ErrorKind::badURL},
        {"/relative", true, ErrorKind::badURL},
        {"https://user:pass@localhost:" + port + "/", true, ErrorKind::badURL},
        {"https://localhost:99999/", true, ErrorKind::badURL},
        {"https://:443/", true, ErrorKind::badURL},
        {"https://local%68ost:" + port + "/", true, ErrorKind::badURL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url + (c.allowLoopbackHTTP ? " allowed" : ""));
        auto client = makeClient({.allowLoopbackHTTP = c.allowLoopbackHTTP});
        const auto error = failureOf(client->send(get(c.url)));
        ASSERT_EQ(error.has_value(), c.failure.has_value()) << (error ? error->what() : "sent");
        if (error) {
            EXPECT_EQ(error->kind(), *c.failure) << error->what();
        }
    }
    const auto seen = plain.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].target, "/?q=1");
    EXPECT_EQ(seen[1].header("host"), "localhost:" + port);
}

} // namespace
} // namespace morvane
