// The relay WebSocket against the relay stand-in: the proven connect and its time-out, the
// watchdog, message order, close code 1001, the size limit, bounded queues and TLS.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "MorvaneCore/Net/HTTPSClient.h"
#include "MorvaneCore/Transport/RelayAPI.h"
#include "MorvaneCore/Transport/RelayEnvelope.h"
#include "MorvaneCore/Transport/RelayWebSocket.h"
#include "Transport/Support/RelayStandIn.h"

namespace morvane {
namespace {

using namespace std::chrono_literals;
using testing::RelayStandIn;
using testing::RelayTestPool;
using SocketBytes = std::vector<std::uint8_t>;

class RelayWebSocketTest : public ::testing::Test {
protected:
    RelayTestPool pool;
    std::unique_ptr<RelayStandIn> standIn = RelayStandIn::start();
    std::shared_ptr<HTTPSClient> session = HTTPSClient::create(pool.executor(), {.allowLoopbackHTTP = true});

    // The WebSocket URL of a fresh connection token for a device of room "room".
    std::string urlFor(const std::string& deviceId, JSONValue behaviour, const std::string& role = "client") {
        const std::string membership = standIn->membership("room", deviceId, role, behaviour);
        const std::string token =
            pool.run(RelayAPI::connectionToken(session, standIn->baseURL(), membership));
        return RelayAPI::webSocketURL(standIn->baseURL(), token);
    }

    std::shared_ptr<RelayWebSocket> connect(const std::string& url, std::chrono::milliseconds timeout = 5s,
                                            RelayWebSocket::Options options = {}) {
        return pool.run(RelayWebSocket::connect(pool.executor(), url, timeout, options));
    }

    std::optional<RelayMessage> next(RelayWebSocket& socket, std::chrono::milliseconds bound = 10s) {
        return pool.run(socket.messages()->next(), bound);
    }

    // Every message until the stream ends.
    std::vector<RelayMessage> drain(RelayWebSocket& socket, std::chrono::milliseconds bound = 10s) {
        std::vector<RelayMessage> messages;
        while (auto message = next(socket, bound))
            messages.push_back(std::move(*message));
        return messages;
    }

    // The close codes the relay saw from `deviceId`.
    std::vector<std::int64_t> closesOf(const std::string& deviceId) {
        std::vector<std::int64_t> codes;
        for (const auto& close : standIn->closes())
            if (*close["deviceId"]->stringValue() == deviceId) codes.push_back(*close["code"]->intValue());
        return codes;
    }
};

JSONValue relaySocketQuiet(JSONObject extra = {}) {
    extra.set("presence", false);
    return JSONValue(std::move(extra));
}

TEST_F(RelayWebSocketTest, ConnectIsProvedByThePongOrByAFirstMessage) {
    // A relay that answers the ping and says nothing.
    auto pongOnly = connect(urlFor("a", relaySocketQuiet()));
    ASSERT_TRUE(pongOnly);

    // A relay that never answers pings but speaks first.
    auto greeted = connect(urlFor("b", relaySocketQuiet({{"pong", "never"}, {"greet", "hello"}})));
    const auto first = next(*greeted);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->kind, RelayMessage::Kind::text);
    EXPECT_EQ(first->text(), "hello");
}

TEST_F(RelayWebSocketTest, ASilentRelayTimesOutAndIsClosed) {
    const std::string url = urlFor("silent", relaySocketQuiet({{"pong", "never"}}));
    const auto started = std::chrono::steady_clock::now();
    try {
        connect(url, 800ms);
        FAIL() << "connected to a relay that never answered";
    } catch (const RelayAPI::Error& error) {
        EXPECT_EQ(error, RelayAPI::Error::connectTimedOut());
    }
    EXPECT_GE(std::chrono::steady_clock::now() - started, 800ms);
    EXPECT_TRUE(
        RelayStandIn::waitUntil([&] { return closesOf("silent") == std::vector<std::int64_t>{1001}; }));
}

TEST_F(RelayWebSocketTest, RefusedOrUnusableAddressesFailWithoutWaiting) {
    const std::string cases[] = {
        // A token the relay never minted: the handshake is refused.
        RelayAPI::webSocketURL(standIn->baseURL(), "never-minted"),
        // Plain ws only to this machine.
        "ws://relay.example/relay?t=x",
        "http://127.0.0.1/relay",
    };
    for (const std::string& url : cases) {
        SCOPED_TRACE(url);
        const auto started = std::chrono::steady_clock::now();
        try {
            connect(url, 10s);
            ADD_FAILURE() << "connected";
        } catch (const RelayAPI::Error& error) {
            ADD_FAILURE() << error.what();
        } catch (const std::runtime_error& error) {
            // The sentence never carries the token.
            EXPECT_EQ(std::string(error.what()).find("t="), std::string::npos) << error.what();
        }
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    }
}

TEST_F(RelayWebSocketTest, WatchdogClosesARelayThatStopsAnswering) {
    const RelayWebSocket::Options fast{.watchdogInterval = 300ms};
    // Answers the connect's ping only, then nothing.
    auto mute = connect(urlFor("mute", relaySocketQuiet({{"pong", "once"}})), 5s, fast);
    // Never answers a ping but keeps talking: alive.
    auto chatty =
        connect(urlFor("chatty", relaySocketQuiet({{"pong", "never"}, {"greet", "hi"}, {"chatterMs", 50}})),
                5s, fast);

    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(drain(*mute).empty());
    const auto closedAfter = std::chrono::steady_clock::now() - started;
    // The first watchdog ping goes out one interval after construction; the close follows at
    // the next tick.
    EXPECT_GE(closedAfter, 300ms);
    EXPECT_LT(closedAfter, 3s);
    EXPECT_TRUE(RelayStandIn::waitUntil([&] { return closesOf("mute") == std::vector<std::int64_t>{1001}; }));

    // Ten intervals later the chatty relay is still open and still delivering.
    const auto until = std::chrono::steady_clock::now() + 3s;
    std::size_t received = 0;
    while (std::chrono::steady_clock::now() < until) {
        ASSERT_TRUE(next(*chatty, 2s)) << "the watchdog closed a relay that kept sending";
        ++received;
    }
    EXPECT_GT(received, 10u);
    EXPECT_TRUE(closesOf("chatty").empty());
}

TEST_F(RelayWebSocketTest, DeliversBothKindsInOrderEvenBeforeAnybodyReads) {
    auto socket = connect(urlFor("reader", relaySocketQuiet()));
    standIn->sendText("room", "reader", "one");
    standIn->sendBinary("room", "reader", SocketBytes{1, 2, 3});
    standIn->sendText("room", "reader", "three");
    standIn->sendBinary("room", "reader", SocketBytes{});
    // Nobody reads for a while: the messages wait in the socket.
    std::this_thread::sleep_for(300ms);
    const std::vector<RelayMessage> expected{RelayMessage::textMessage("one"),
                                             RelayMessage::binary({1, 2, 3}),
                                             RelayMessage::textMessage("three"), RelayMessage::binary({})};
    for (const auto& want : expected) {
        const auto got = next(*socket);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, want);
    }
}

TEST_F(RelayWebSocketTest, CloseSendsGoingAwayOnceAndSilencesSend) {
    auto socket = connect(urlFor("closer", relaySocketQuiet()));
    standIn->sendText("room", "closer", "before");
    ASSERT_TRUE(next(*socket));
    socket->close();
    socket->close();
    socket->send(SocketBytes{1});
    socket->sendText("late");
    EXPECT_FALSE(next(*socket));
    EXPECT_TRUE(RelayStandIn::waitUntil([&] { return !closesOf("closer").empty(); }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(closesOf("closer"), std::vector<std::int64_t>{1001});
    // Dropping a socket without close() closes it the same way.
    connect(urlFor("dropped", relaySocketQuiet())).reset();
    EXPECT_TRUE(
        RelayStandIn::waitUntil([&] { return closesOf("dropped") == std::vector<std::int64_t>{1001}; }));
}

TEST_F(RelayWebSocketTest, AcceptsSixteenMebibytesAndEnvelopeButNoMore) {
    auto socket = connect(urlFor("big", relaySocketQuiet()));
    // A 16 MiB frame with its length prefix and routing envelope.
    SocketBytes largest(16'777'216 + 4 + RelayEnvelope::headerLength, 0x5A);
    standIn->sendBinary("room", "big", largest);
    const auto got = next(*socket, 30s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->bytes.size(), largest.size());
    EXPECT_EQ(got->bytes, largest);

    SocketBytes over(RelayWebSocket::maxMessageBytes + 1, 0x11);
    standIn->sendBinary("room", "big", over);
    EXPECT_FALSE(next(*socket, 30s));
}

TEST_F(RelayWebSocketTest, RoutesThroughTheRoomWithTheEnvelope) {
    auto host = connect(urlFor("mac", relaySocketQuiet(), "host"));
    auto client = connect(urlFor("phone", relaySocketQuiet()));
    client->send(SocketBytes{7, 8, 9});
    const auto atHost = next(*host);
    ASSERT_TRUE(atHost);
    const auto unwrapped = RelayEnvelope::unwrap(atHost->bytes);
    ASSERT_TRUE(unwrapped);
    EXPECT_EQ(unwrapped->tag, RelayEnvelope::tag("phone"));
    EXPECT_EQ(SocketBytes(unwrapped->frame.begin(), unwrapped->frame.end()), (SocketBytes{7, 8, 9}));

    host->send(RelayEnvelope::wrap(SocketBytes{4, 5}, RelayEnvelope::tag("phone")));
    const auto atClient = next(*client);
    ASSERT_TRUE(atClient);
    EXPECT_EQ(atClient->bytes, (SocketBytes{4, 5}));
}

TEST_F(RelayWebSocketTest, ARelayThatStopsReadingEndsTheSocketInsteadOfGrowingTheQueue) {
    // The relay proves the connection with a message, then reads nothing more.
    auto socket =
        connect(urlFor("stalled", relaySocketQuiet({{"pong", "never"}, {"greet", "hi"}, {"stall", true}})));
    ASSERT_TRUE(next(*socket));
    const SocketBytes chunk(1 << 20, 0x33);
    std::size_t sent = 0;
    bool ended = false;
    for (int i = 0; i < 130 && !ended; ++i) {
        socket->send(chunk);
        sent += chunk.size();
        if (sent <= RelayWebSocket::outboundLimitBytes) continue;
        try {
            ended = !pool.run(socket->messages()->next(), 200ms).has_value();
        } catch (const std::runtime_error&) {
            // Still open: the queue has not reached its limit yet.
        }
    }
    EXPECT_TRUE(ended) << sent << " bytes queued for a relay that reads nothing";
    // What the kernel holds beside the queue is a few MiB.
    EXPECT_LT(sent, RelayWebSocket::outboundLimitBytes + (std::size_t(48) << 20));
}

TEST_F(RelayWebSocketTest, ASlowConsumerHoldsTheRelayBackAndLosesNothing) {
    auto socket = connect(urlFor("slow", relaySocketQuiet()), 5s, {.watchdogInterval = 200ms});
    const int count = 80;
    for (int i = 0; i < count; ++i) {
        SocketBytes message(1 << 20, static_cast<std::uint8_t>(i));
        standIn->sendBinary("room", "slow", message);
    }
    // We stop reading near the inbound limit, so the rest waits at the relay.
    const auto buffered = [&] {
        return *standIn
                    ->command(JSONValue::object(
                        {{"cmd", "buffered"}, {"roomId", "room"}, {"deviceId", "slow"}}))["bytes"]
                    ->intValue();
    };
    EXPECT_TRUE(RelayStandIn::waitUntil([&] { return buffered() > (std::int64_t(16) << 20); }, 20s));
    // Several watchdog intervals pass while the consumer holds the reader back.
    std::this_thread::sleep_for(1s);
    for (int i = 0; i < count; ++i) {
        const auto message = next(*socket, 20s);
        ASSERT_TRUE(message) << "ended after " << i;
        ASSERT_EQ(message->bytes.size(), std::size_t(1) << 20);
        ASSERT_EQ(message->bytes.front(), static_cast<std::uint8_t>(i));
    }
    EXPECT_TRUE(closesOf("slow").empty());
}

class RelayWebSocketTLSTest : public ::testing::Test {
protected:
    RelayTestPool pool;
    std::unique_ptr<RelayStandIn> standIn = RelayStandIn::start({.tls = true});
};

// SSL_CERT_FILE names the trust store while the object lives; the earlier value comes back.
class RelayScopedTrust {
public:
    explicit RelayScopedTrust(const std::string& file) {
        if (const char* value = std::getenv("SSL_CERT_FILE")) earlier_ = value;
        ::setenv("SSL_CERT_FILE", file.c_str(), 1);
    }
    ~RelayScopedTrust() {
        if (earlier_)
            ::setenv("SSL_CERT_FILE", earlier_->c_str(), 1);
        else
            ::unsetenv("SSL_CERT_FILE");
    }

private:
    std::optional<std::string> earlier_;
};

TEST_F(RelayWebSocketTLSTest, ChecksTheRelaysCertificate) {
    const auto mintToken = [&](const std::string& device) {
        auto session = HTTPSClient::create(pool.executor());
        const std::string membership = standIn->membership("room", device, "client", relaySocketQuiet());
        return pool.run(RelayAPI::connectionToken(session, standIn->baseURL(), membership));
    };
    std::string untrustedToken;
    {
        RelayScopedTrust trust(standIn->trustFile().string());
        const std::string url = RelayAPI::webSocketURL(standIn->baseURL(), mintToken("trusted"));
        EXPECT_EQ(url.rfind("wss://localhost:", 0), 0u) << url;
        auto socket = pool.run(RelayWebSocket::connect(pool.executor(), url, 5s));
        standIn->sendText("room", "trusted", "over tls");
        const auto message = pool.run(socket->messages()->next());
        ASSERT_TRUE(message);
        EXPECT_EQ(message->text(), "over tls");
        untrustedToken = mintToken("untrusted");
    }
    // Without the stand-in's certificate in the trust store the handshake fails.
    RelayScopedTrust systemOnly("/etc/ssl/certs/ca-certificates.crt");
    EXPECT_THROW(pool.run(RelayWebSocket::connect(
                     pool.executor(), RelayAPI::webSocketURL(standIn->baseURL(), untrustedToken), 5s)),
                 std::runtime_error);
}

} // namespace
} // namespace morvane
