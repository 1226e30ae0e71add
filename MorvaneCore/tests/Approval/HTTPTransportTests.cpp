#include <gtest/gtest.h>

#include <poll.h>

#include <cerrno>

#include <boost/system/system_error.hpp>

#include "ApprovalTestSupport.h"

namespace morvane {
namespace {

using namespace morvane::testing;

using HTTPTransportTest = ServerFixture;

// Echoes what the parser made of a request, headers in name order.
asio::awaitable<HTTPResponse> echoDescription(HTTPRequest request) {
    HTTPResponse response;
    response.body = "method=" + request.method + "\npath=" + request.path + "\n";
    for (const auto& [name, value] : request.headers)
        response.body += name + "=" + value + "\n";
    response.body += "body=" + request.body;
    co_return response;
}

TEST_F(HTTPTransportTest, ParsesRequestsAsTheyArrive) {
    handler = echoDescription;
    auto client = RawClient::tcp(startTCP());
    // Request line words split at runs of spaces, names lower-cased, values trimmed, the last
    // repeated header kept, lines without a colon skipped, and the query kept undecoded.
    ASSERT_TRUE(client.send("PoSt   /mcp?a=%20b  HTTP/1.1\r\n  X-Name :  one  \r\nx-name: two\r\nno colon\r\n"
                            "Content-Length: 3\r\n\r\nabc"));
    const auto reply = client.readResponse();
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, "HTTP/1.1 200 OK\r\nContent-Length: 65\r\nConnection: keep-alive\r\n\r\n"
                      "method=PoSt\npath=/mcp?a=%20b\ncontent-length=3\nx-name=two\nbody=abc");
}

TEST_F(HTTPTransportTest, ReadsContentLengthByItsOwnRules) {
    handler = [](HTTPRequest request) -> asio::awaitable<HTTPResponse> {
        HTTPResponse response;
        response.body = "[" + request.path + ":" + request.body + "]";
        co_return response;
    };
    auto client = RawClient::tcp(startTCP());
    struct Case {
        std::string length;
        std::string expectedBody; // the bytes after the head that do not belong to it start the next request
    };
    const std::vector<Case> cases = {
        {"+3", "abc"},                // a leading plus sign is accepted
        {"3abc", ""},                 // trailing letters read as 0
        {"99999999999999999999", ""}, // too large for 64 bits reads as 0
        {"", ""},                     // an empty value reads as 0
        {" 3 ", "abc"},               // surrounding blanks are trimmed
        {"-0", ""},                   // minus zero is zero
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("Content-Length: " + c.length);
        const std::string trailer = c.expectedBody.empty() ? "" : "abc";
        ASSERT_TRUE(client.send("POST /one HTTP/1.1\r\nContent-Length: " + c.length + "\r\n\r\n" + trailer));
        const auto reply = client.readResponse();
        ASSERT_TRUE(reply);
        EXPECT_EQ(bodyOf(*reply), "[/one:" + c.expectedBody + "]");
    }
    // Without a Content-Length the bytes that follow are the next request.
    ASSERT_TRUE(client.send("POST /a HTTP/1.1\r\n\r\nPOST /b HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(bodyOf(client.readResponse().value()), "[/a:]");
    EXPECT_EQ(bodyOf(client.readResponse().value()), "[/b:]");
}

TEST_F(HTTPTransportTest, ARequestSplitOverManyReadsIsHandledOnce) {
    auto client = RawClient::tcp(startTCP());
    const std::string request = post("/mcp", "{\"id\":1}");
    for (char byte : request) {
        ASSERT_TRUE(client.send(std::string(1, byte)));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(bodyOf(client.readResponse().value()), "POST /mcp {\"id\":1}");
    EXPECT_EQ(handled, 1);
}

TEST_F(HTTPTransportTest, PipelinedRepliesKeepArrivalOrderWhileHandlersFinishOutOfOrder) {
    Gate first(pool), second(pool);
    handler = [&](HTTPRequest request) -> asio::awaitable<HTTPResponse> {
        if (request.body == "1") co_await first.wait();
        if (request.body == "2") co_await second.wait();
        HTTPResponse response;
        response.body = "reply " + request.body;
        co_return response;
    };
    auto client = RawClient::tcp(startTCP());
    ASSERT_TRUE(client.send(post("/mcp", "1") + post("/mcp", "2") + post("/mcp", "3")));
    // All three run at once; the third finishes first, then the second, then the first.
    ASSERT_TRUE(pollUntil([&] { return first.waiting == 1 && second.waiting == 1 && finished == 1; }));
    second.open();
    ASSERT_TRUE(pollUntil([&] { return finished == 2; }));
    first.open();
    for (const std::string expected : {"reply 1", "reply 2", "reply 3"}) {
        const auto reply = client.readResponse();
        ASSERT_TRUE(reply);
        EXPECT_EQ(bodyOf(*reply), expected);
    }
}

TEST_F(HTTPTransportTest, KeepsTheConnectionForSeveralRequests) {
    auto client = RawClient::tcp(startTCP());
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(client.send(post("/mcp", std::to_string(i), "Connection: keep-alive\r\n")));
        const auto reply = client.readResponse();
        ASSERT_TRUE(reply);
        EXPECT_EQ(*reply, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 11\r\n"
                          "Connection: keep-alive\r\n\r\nPOST /mcp " +
                              std::to_string(i));
    }
}

TEST_F(HTTPTransportTest, WritesAReplyWithoutBodyAsThreeLines) {
    handler = [](HTTPRequest) -> asio::awaitable<HTTPResponse> {
        co_return HTTPResponse{.status = 202, .statusText = "Accepted"};
    };
    auto client = RawClient::tcp(startTCP());
    ASSERT_TRUE(client.send(post("/mcp", "{}")));
    EXPECT_EQ(client.readResponse().value(),
              "HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n");
}

TEST_F(HTTPTransportTest, AnswersARequestAskingToCloseThenCloses) {
    std::unique_ptr<Gate> slow;
    std::atomic<bool> cancelled{false};
    handler = [&](HTTPRequest request) -> asio::awaitable<HTTPResponse> {
        try {
            if (request.body == "slow") co_await slow->wait();
        } catch (const boost::system::system_error&) {
            cancelled = true;
        }
        co_return HTTPResponse{.body = "done " + request.body};
    };
    struct Case {
        std::string header;
        bool closes;
    };
    const std::vector<Case> cases = {
        {"Connection: close", true},     {"CONNECTION: cLoSe", true},
        {"connection:   close  ", true}, {"Connection: keep-alive, close", false},
        {"Connection: closed", false},
    };
    const auto port = startTCP();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        handled = 0;
        slow = std::make_unique<Gate>(pool);
        auto client = RawClient::tcp(port);
        // The request behind the closing one is never read.
        ASSERT_TRUE(client.send(post("/mcp", "slow", c.header + "\r\n") + post("/mcp", "next")));
        if (c.closes) {
            ASSERT_TRUE(pollUntil([&] { return slow->waiting > 0; }));
            // Give the connection's read loop every chance to end before the handler does.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            slow->open();
            EXPECT_EQ(bodyOf(client.readResponse().value()), "done slow");
            EXPECT_TRUE(client.peerClosed());
            EXPECT_FALSE(cancelled);
            EXPECT_EQ(handled, 1);
        } else {
            slow->open();
            EXPECT_EQ(bodyOf(client.readResponse().value()), "done slow");
            EXPECT_EQ(bodyOf(client.readResponse().value()), "done next");
        }
    }
}

// Heads that can never become a request end their connection without a reply (after the
// requests before them are answered); other connections are served as before.
TEST_F(HTTPTransportTest, EndsAConnectionWhoseHeadCanNeverParse) {
    const auto port = startTCP();
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"one word request line", "GARBAGE\r\nHost: x\r\n\r\n"},
        {"empty request line", "\r\n\r\n"},
        {"head not UTF-8", "POST /\xff\xfe HTTP/1.1\r\n\r\n"},
        {"overlong UTF-8", "POST /\xc0\xaf HTTP/1.1\r\n\r\n"},
        {"negative Content-Length", "POST / HTTP/1.1\r\nContent-Length: -5\r\n\r\nabcde"},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        auto client = RawClient::tcp(port);
        ASSERT_TRUE(client.send(post("/before", "x") + bytes + post("/after", "y")));
        EXPECT_EQ(bodyOf(client.readResponse().value()), "POST /before x");
        EXPECT_TRUE(client.peerClosed());

        auto other = RawClient::tcp(port);
        ASSERT_TRUE(other.send(post("/mcp", "still")));
        EXPECT_EQ(bodyOf(other.readResponse().value()), "POST /mcp still");
    }
}

TEST_F(HTTPTransportTest, BareLineFeedsNeverEndAHead) {
    auto client = RawClient::tcp(startTCP());
    ASSERT_TRUE(client.send("POST /mcp HTTP/1.1\nContent-Length: 0\n\n"));
    client.shutdownWrite();
    EXPECT_TRUE(client.peerClosed());
    EXPECT_EQ(handled, 0);
}

// A head or body beyond its limit is answered, after the replies before it, with a status that
// says which, and the connection is closed; requests of exactly the limits are served.
TEST_F(HTTPTransportTest, RefusesAHeadOrBodyBeyondItsLimitAndCloses) {
    const auto port = startTCP();
    const HTTPRequestReader::Limits limits;
    const std::string bodyHead =
        "POST /big HTTP/1.1\r\nContent-Length: " + std::to_string(limits.bodyBytes + 1);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"POST /mcp HTTP/1.1\r\nX-Big: " + std::string(limits.headBytes, 'a'),
         "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
        {bodyHead + "\r\n\r\n",
         "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
    };
    for (const auto& [bytes, refusal] : cases) {
        SCOPED_TRACE(refusal);
        auto client = RawClient::tcp(port);
        ASSERT_TRUE(client.send(post("/before", "x") + bytes));
        EXPECT_EQ(bodyOf(client.readResponse().value()), "POST /before x");
        EXPECT_EQ(client.readResponse().value(), refusal);
        EXPECT_TRUE(client.peerClosed());
    }
    EXPECT_EQ(handled, 2);

    handler = [](HTTPRequest request) -> asio::awaitable<HTTPResponse> {
        co_return HTTPResponse{.body = std::to_string(request.header("x-pad").size()) + " " +
                                       std::to_string(request.body.size())};
    };
    // A head of exactly the limit, its end included, and a body of exactly the limit.
    const std::string start =
        "POST /mcp HTTP/1.1\r\nContent-Length: " + std::to_string(limits.bodyBytes) + "\r\nX-Pad: ";
    const std::size_t pad = limits.headBytes - start.size() - 4;
    auto client = RawClient::tcp(port);
    ASSERT_TRUE(client.send(start + std::string(pad, 'p') + "\r\n\r\n" + std::string(limits.bodyBytes, 'c')));
    EXPECT_EQ(bodyOf(client.readResponse().value()),
              std::to_string(pad) + " " + std::to_string(limits.bodyBytes));
}

// A peer that sends many requests, never reads a reply and leaves (closing, or only shutting its
// side while it holds on to the socket) leaves nothing behind once the write time-out passes.
TEST_F(HTTPTransportTest, APeerThatNeverReadsItsRepliesEndsItsConnection) {
    HTTPTransportLimits limits;
    limits.writeTimeout = std::chrono::milliseconds(200);
    useLimits(limits);
    // Replies far beyond what the socket buffers hold, so that writing them blocks.
    handler = [](HTTPRequest) -> asio::awaitable<HTTPResponse> {
        co_return HTTPResponse{.body = std::string(64 * 1024, 'r')};
    };
    constexpr int requests = 500;
    std::string pipelined;
    for (int i = 0; i < requests; ++i)
        pipelined += post("/mcp", std::to_string(i));
    const auto port = startTCP();
    for (const bool fullClose : {true, false}) {
        SCOPED_TRACE(fullClose ? "closes" : "shuts its writing side");
        finished = 0;
        auto client = RawClient::tcp(port);
        ASSERT_TRUE(client.send(pipelined));
        ASSERT_TRUE(pollUntil([&] { return finished == requests; }));
        if (fullClose)
            client.closeNow();
        else
            client.shutdownWrite();
        EXPECT_TRUE(pollUntil([&] { return transport->openConnectionCount() == 0; }));

        handler = nullptr;
        auto good = RawClient::tcp(port);
        ASSERT_TRUE(good.send(post("/mcp", "good")));
        EXPECT_EQ(bodyOf(good.readResponse().value()), "POST /mcp good");
        handler = [](HTTPRequest) -> asio::awaitable<HTTPResponse> {
            co_return HTTPResponse{.body = std::string(64 * 1024, 'r')};
        };
    }
}

// Connections beyond the cap are closed as soon as they are accepted while every one held has
// shown who it is (here: been served once); below it a good client is served beside idle ones.
TEST_F(HTTPTransportTest, RefusesConnectionsBeyondTheCap) {
    HTTPTransportLimits limits;
    limits.maxOpenConnections = 3;
    useLimits(limits);
    const auto port = startTCP();
    std::vector<RawClient> idle;
    for (int i = 0; i < 2; ++i) {
        idle.push_back(RawClient::tcp(port));
        ASSERT_TRUE(idle.back().send(post("/mcp", "once")));
        EXPECT_EQ(bodyOf(idle.back().readResponse().value()), "POST /mcp once");
    }
    ASSERT_TRUE(pollUntil([&] { return transport->openConnectionCount() == 2; }));
    auto good = RawClient::tcp(port);
    ASSERT_TRUE(good.send(post("/mcp", "good")));
    EXPECT_EQ(bodyOf(good.readResponse().value()), "POST /mcp good");
    ASSERT_EQ(transport->openConnectionCount(), 3u);

    auto refused = RawClient::tcp(port);
    EXPECT_TRUE(refused.peerClosed());
    EXPECT_EQ(transport->openConnectionCount(), 3u);

    // A place that frees up is taken again.
    good.closeNow();
    ASSERT_TRUE(pollUntil([&] { return transport->openConnectionCount() == 2; }));
    auto next = RawClient::tcp(port);
    ASSERT_TRUE(next.send(post("/mcp", "next")));
    EXPECT_EQ(bodyOf(next.readResponse().value()), "POST /mcp next");
}

// A connection that waits for a head longer than the time-out is closed: one that never sent
// anything, one in the middle of a head, one idle after its reply, and one with a full cap of
// them. One whose reply is still being worked on is not waiting for a head and stays.
TEST_F(HTTPTransportTest, ClosesConnectionsWhoseHeadDoesNotArriveInTime) {
    HTTPTransportLimits limits;
    limits.maxOpenConnections = 4;
    limits.headTimeout = std::chrono::milliseconds(200);
    useLimits(limits);
    Gate slow(pool);
    handler = [&](HTTPRequest request) -> asio::awaitable<HTTPResponse> {
        if (request.body == "slow") co_await slow.wait();
        co_return HTTPResponse{.body = request.body};
    };
    const auto port = startTCP();
    auto silent = RawClient::tcp(port);
    auto partial = RawClient::tcp(port);
    ASSERT_TRUE(partial.send("POST /mcp HTTP/1.1\r\nHost: x\r\n"));
    auto served = RawClient::tcp(port);
    ASSERT_TRUE(served.send(post("/mcp", "once")));
    EXPECT_EQ(bodyOf(served.readResponse().value()), "once");
    auto waiting = RawClient::tcp(port);
    ASSERT_TRUE(waiting.send(post("/mcp", "slow")));
    ASSERT_TRUE(pollUntil([&] { return slow.waiting == 1; }));

    EXPECT_TRUE(silent.peerClosed());
    EXPECT_TRUE(partial.peerClosed());
    EXPECT_TRUE(served.peerClosed());
    EXPECT_TRUE(pollUntil([&] { return transport->openConnectionCount() == 1; }));
    EXPECT_EQ(handled, 2);

    auto good = RawClient::tcp(port);
    ASSERT_TRUE(good.send(post("/mcp", "good")));
    EXPECT_EQ(bodyOf(good.readResponse().value()), "good");
    slow.open();
    EXPECT_EQ(bodyOf(waiting.readResponse().value()), "slow");
    // Once its reply is out it waits for a head again, and times out like the others.
    EXPECT_TRUE(waiting.peerClosed());
}

// The head deadline runs from when the last reply is out, not from when the connection first
// waited: a client that keeps sending within it keeps its connection for as long as it likes,
// with a handler that answers at once as with any other.
TEST_F(HTTPTransportTest, EachReplyStartsTheHeadDeadlineAgain) {
    // Wide margins: a pause is a sixth of the deadline, so a loaded machine that stretches one
    // sixfold still does not reach it.
    constexpr auto headTimeout = std::chrono::milliseconds(3000);
    HTTPTransportLimits limits;
    limits.headTimeout = headTimeout;
    useLimits(limits);
    handler = [](HTTPRequest request) -> asio::awaitable<HTTPResponse> {
        co_return HTTPResponse{.body = request.body};
    };
    auto client = RawClient::tcp(startTCP());
    const auto started = std::chrono::steady_clock::now();
    // The pauses are the idleness under test, together well past the deadline.
    for (int i = 0; std::chrono::steady_clock::now() - started < 3 * headTimeout / 2; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(client.send(post("/mcp", "call " + std::to_string(i))));
        const auto reply = client.readResponse();
        ASSERT_TRUE(reply) << "closed after " << i << " replies";
        EXPECT_EQ(bodyOf(*reply), "call " + std::to_string(i));
        std::this_thread::sleep_for(headTimeout / 6);
    }
}

// Admits only the token "good"; others are refused with a 401.
std::optional<HTTPResponse> admitGoodToken(const HTTPRequest& head) {
    if (head.bearerToken() == "good") return std::nullopt;
    return HTTPResponse{.status = 401, .statusText = "Unauthorized"};
}

// Connections that a local process without the token keeps open, each having sent `opening`.
// A reconnecting flood opens a new connection as soon as one of its own is closed.
class Flood {
public:
    Flood(std::function<RawClient()> connect, std::string opening, int count, bool reconnects)
        : connect_(std::move(connect)), opening_(std::move(opening)) {
        for (int i = 0; i < count; ++i)
            clients_.push_back(open());
        if (reconnects) keeper_ = std::thread([this] { keepUp(); });
    }
    ~Flood() {
        stop_ = true;
        if (keeper_.joinable()) keeper_.join();
    }
    Flood(const Flood&) = delete;

private:
    std::unique_ptr<RawClient> open() {
        auto client = std::make_unique<RawClient>(connect_());
        client->send(opening_);
        return client;
    }
    void keepUp() {
        while (!stop_) {
            std::vector<pollfd> watched;
            for (const auto& client : clients_)
                watched.push_back({client->fd, POLLIN, 0});
            if (::poll(watched.data(), watched.size(), 10) <= 0) continue;
            for (std::size_t i = 0; i < watched.size(); ++i) {
                if (watched[i].revents == 0) continue;
                char drained[4096];
                const ssize_t n = ::recv(watched[i].fd, drained, sizeof drained, MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) clients_[i] = open();
            }
        }
    }

    std::function<RawClient()> connect_;
    std::string opening_;
    std::vector<std::unique_ptr<RawClient>> clients_;
    std::atomic<bool> stop_{false};
    std::thread keeper_;
};

// However many connections a peer without the token opens, and whatever it sends on them, the
// clients with the token are served at once, over TCP and the Unix socket alike: its heads are
// refused as soon as they arrive, and at the cap the connection that has waited longest without
// showing a token makes room. The deadlines are far off, so that only this lets the good
// requests through.
TEST_F(HTTPTransportTest, PeersWithoutTheTokenCannotCrowdOutThoseWithIt) {
    constexpr std::size_t cap = 16;
    HTTPTransportLimits limits;
    limits.maxOpenConnections = cap;
    useLimits(limits);
    screen = admitGoodToken;
    const auto port = startTCP();
    TempFolder folder;
    const std::string path = (folder.path / "run" / "mcp.sock").string();
    await(pool, listener->startUnixSocket(path));

    struct Attack {
        const char* name;
        std::string opening;
        bool reconnects;
    };
    const Attack attacks[] = {
        {"silent connections", "", false},
        {"heads that never end", "POST /mcp HTTP/1.1\r\nHost: x\r\n", false},
        {"bodies that never end", "POST /mcp HTTP/1.1\r\nContent-Length: 100000\r\n\r\n{\"id\":", false},
        {"heads that never end, reopened when closed", "POST /mcp HTTP/1.1\r\nHost: x\r\n", true},
        {"bodies that never end, reopened when closed",
         "POST /mcp HTTP/1.1\r\nContent-Length: 100000\r\n\r\n{\"id\":", true},
    };
    for (const bool overUnix : {false, true}) {
        const std::function<RawClient()> connect = [&] {
            return overUnix ? RawClient::unix(path) : RawClient::tcp(port);
        };
        for (const auto& attack : attacks) {
            SCOPED_TRACE(std::string(attack.name) + (overUnix ? " over the Unix socket" : " over TCP"));
            {
                Flood flood(connect, attack.opening, 3 * cap, attack.reconnects);
                for (int i = 0; i < 5; ++i) {
                    auto good = connect();
                    ASSERT_TRUE(good.send(post("/mcp", std::to_string(i), "Authorization: Bearer good\r\n")));
                    const auto reply = good.readResponse();
                    ASSERT_TRUE(reply) << "request " << i << " was turned away";
                    EXPECT_EQ(bodyOf(*reply), "POST /mcp " + std::to_string(i));
                }
            }
            ASSERT_TRUE(pollUntil([&] { return transport->openConnectionCount() == 0; }));
        }
    }
}

// A head is screened as soon as it has arrived: a refused one is answered in its turn without
// its body being waited for, and the connection closed; an admitted one goes on to its body.
TEST_F(HTTPTransportTest, ScreensEachHeadBeforeItsBody) {
    screen = admitGoodToken;
    const auto port = startTCP();
    auto client = RawClient::tcp(port);
    ASSERT_TRUE(client.send(post("/mcp", "first", "Authorization: Bearer good\r\n") +
                            "POST /mcp HTTP/1.1\r\nContent-Length: 10\r\n\r\n"));
    EXPECT_EQ(bodyOf(client.readResponse().value()), "POST /mcp first");
    EXPECT_EQ(client.readResponse().value(),
              "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(client.peerClosed());
    EXPECT_EQ(handled, 1);

    auto admitted = RawClient::tcp(port);
    ASSERT_TRUE(
        admitted.send("POST /mcp HTTP/1.1\r\nAuthorization: Bearer good\r\nContent-Length: 4\r\n\r\n"));
    ASSERT_TRUE(pollUntil([&] { return transport->openConnectionCount() == 1; }));
    ASSERT_TRUE(admitted.send("body"));
    EXPECT_EQ(bodyOf(admitted.readResponse().value()), "POST /mcp body");
}

// A body has its own deadline from the moment its head arrived, kept by a trickle of bytes and
// by a reply still due alike; the head deadline is far off.
TEST_F(HTTPTransportTest, ClosesAConnectionWhoseBodyDoesNotArriveInTime) {
    HTTPTransportLimits limits;
    limits.bodyTimeout = std::chrono::milliseconds(300);
    useLimits(limits);
    // Held by the handler, which the fixture keeps until its pool has ended: the gate's opening
    // runs on the pool after the test's own lines.
    auto slow = std::make_shared<Gate>(pool);
    handler = [slow](HTTPRequest request) -> asio::awaitable<HTTPResponse> {
        if (request.body == "slow") co_await slow->wait();
        co_return HTTPResponse{.body = request.body};
    };
    const auto port = startTCP();
    const std::string partial = "POST /mcp HTTP/1.1\r\nContent-Length: 100\r\n\r\nab";
    for (const bool behindAReply : {false, true}) {
        SCOPED_TRACE(behindAReply ? "behind a reply still due" : "alone");
        handled = 0;
        auto client = RawClient::tcp(port);
        ASSERT_TRUE(client.send((behindAReply ? post("/mcp", "slow") : "") + partial));
        const auto started = std::chrono::steady_clock::now();
        bool closed = false;
        while (!closed && std::chrono::steady_clock::now() - started < std::chrono::seconds(10)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            closed = !client.send("c");
        }
        EXPECT_TRUE(closed);
        EXPECT_TRUE(client.peerClosed());
        EXPECT_EQ(handled, behindAReply ? 1 : 0);
    }
    slow->open();
}

TEST_F(HTTPTransportTest, APeerThatLeavesCancelsItsWaitingHandler) {
    Gate never(pool);
    std::atomic<bool> cancelled{false};
    handler = [&](HTTPRequest) -> asio::awaitable<HTTPResponse> {
        try {
            co_await never.wait();
        } catch (const boost::system::system_error&) {
            cancelled = true;
        }
        // Written to a connection that has gone: the failure is ignored, no SIGPIPE.
        co_return HTTPResponse{.body = std::string(1 << 20, 'z')};
    };
    const auto port = startTCP();
    {
        auto client = RawClient::tcp(port);
        ASSERT_TRUE(client.send(post("/mcp", "wait")));
        ASSERT_TRUE(pollUntil([&] { return never.waiting == 1; }));
        client.closeNow();
    }
    EXPECT_TRUE(pollUntil([&] { return cancelled.load() && finished == 1; }));
    handler = nullptr;
    auto other = RawClient::tcp(port);
    ASSERT_TRUE(other.send(post("/mcp", "after")));
    EXPECT_EQ(bodyOf(other.readResponse().value()), "POST /mcp after");
}

TEST_F(HTTPTransportTest, CancelsOnlyTheHandlersOfOneToken) {
    Gate gate(pool);
    std::mutex mutex;
    std::map<std::string, std::string> outcome;
    handler = [&](HTTPRequest request) -> asio::awaitable<HTTPResponse> {
        std::string result = "answered";
        try {
            co_await gate.wait();
        } catch (const boost::system::system_error&) {
            result = "cancelled";
        }
        {
            std::lock_guard guard(mutex);
            outcome[request.body] = result;
        }
        co_return HTTPResponse{.body = request.body + " " + result};
    };
    const auto port = startTCP();
    auto sessionA = RawClient::tcp(port);
    auto sessionB = RawClient::tcp(port);
    auto anonymous = RawClient::tcp(port);
    ASSERT_TRUE(sessionA.send(post("/mcp", "a", "Authorization: Bearer A\r\n")));
    ASSERT_TRUE(sessionB.send(post("/mcp", "b", "Authorization: Bearer B\r\n")));
    // Not a bearer token: never indexed, so never cancelled by token.
    ASSERT_TRUE(anonymous.send(post("/mcp", "n", "Authorization: bearer A\r\n")));
    ASSERT_TRUE(pollUntil([&] { return gate.waiting == 3; }));

    await(pool, transport->cancelHandlerTasks("A"));
    await(pool, transport->cancelHandlerTasks(""));
    // The cancelled handler's reply is still written, and its connection stays open.
    EXPECT_EQ(bodyOf(sessionA.readResponse().value()), "a cancelled");
    ASSERT_TRUE(sessionA.send(post("/mcp", "a2", "Authorization: Bearer A\r\n")));
    ASSERT_TRUE(pollUntil([&] { return gate.waiting == 4; }));
    gate.open();
    EXPECT_EQ(bodyOf(sessionA.readResponse().value()), "a2 answered");
    EXPECT_EQ(bodyOf(sessionB.readResponse().value()), "b answered");
    EXPECT_EQ(bodyOf(anonymous.readResponse().value()), "n answered");
}

TEST_F(HTTPTransportTest, AFailedHandlerIsAnsweredInItsPlace) {
    handler = [](HTTPRequest request) -> asio::awaitable<HTTPResponse> {
        if (request.body == "fail") throw std::runtime_error("boom");
        co_return HTTPResponse{.body = request.body};
    };
    auto client = RawClient::tcp(startTCP());
    ASSERT_TRUE(client.send(post("/mcp", "fail") + post("/mcp", "ok")));
    EXPECT_EQ(client.readResponse().value(),
              "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_EQ(bodyOf(client.readResponse().value()), "ok");
}

TEST_F(HTTPTransportTest, StreamsAfterThePreviousReplyAndThenCloses) {
    Gate first(pool);
    handler = [&](HTTPRequest request) -> asio::awaitable<HTTPResponse> {
        if (request.body == "first") co_await first.wait();
        co_return HTTPResponse{.body = request.body};
    };
    streamable = [](const HTTPRequest& request) { return request.path == "/stream"; };
    std::atomic<int> afterClose{0};
    streamer = [&](HTTPRequest request, std::shared_ptr<ByteConn> connection) -> asio::awaitable<void> {
        co_await connection->send("stream of " + request.body);
        connection->close();
        try {
            co_await connection->send("late");
        } catch (const boost::system::system_error& e) {
            afterClose = e.code().value();
        }
        auto more = co_await connection->receive(16);
        if (!more) afterClose += 1000;
    };
    auto client = RawClient::tcp(startTCP());
    ASSERT_TRUE(client.send(post("/mcp", "first") + post("/stream", "call")));
    ASSERT_TRUE(pollUntil([&] { return first.waiting == 1; }));
    first.open();
    const std::string all = client.readToEnd();
    EXPECT_EQ(bodyOf(all), "firststream of call");
    // A send after the local close fails with EPIPE and writes nothing; a receive gives nothing.
    EXPECT_TRUE(pollUntil([&] { return afterClose == 1000 + EPIPE; }));
}

} // namespace
} // namespace morvane
