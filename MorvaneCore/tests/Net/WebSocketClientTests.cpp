// The WebSocket opening against a loopback server that answers the upgrade with bytes of the
// test's own: what arrives before the handshake is done is the server's word alone.

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "MorvaneCore/Net/WebSocketClient.h"
#include "TestTLS.h"

namespace morvane {
namespace {

using testing::TestHTTPExchange;
using testing::TestHTTPServer;

namespace asio = boost::asio;

// What a server that speaks the protocol answers a client's key with.
std::string upgradeAcceptFor(const std::string& key) {
    // The key is used as the text the client sent, without decoding its base64.
    const std::string salted = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(salted.data()), salted.size(), digest);
    // Base64 turns the 20 digest bytes into 4 * 7 = 28 characters, and the extra byte holds the
    // terminator EVP_EncodeBlock writes. The length it returns leaves the terminator out.
    unsigned char encoded[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
    const int length = EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
    return std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(length));
}

// Extra holds whole header lines, each with its own line ending, because the blank line that ends
// the head follows directly.
std::string switchingHead(const std::string& accept, const std::string& extra = "") {
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Accept: " +
           accept + "\r\n" + extra + "\r\n";
}

// An unmasked text frame, as a server sends it.
std::string serverTextFrame(const std::string& text) {
    // The first byte marks a final text frame and the second is the bare length, so "hello" starts
    // with 0x81 0x05. This form holds at most 125 bytes; 126 and 127 in that place announce a
    // longer length field.
    return std::string{'\x81', static_cast<char>(text.size())} + text;
}

TEST(WebSocketClientOpeningTest, OpensOnlyOnARightfulSwitchingResponse) {
    using Respond = std::function<std::string(const std::string& key)>;
    // One server answer and the outcome the client must reach from it.
    struct Case {
        std::string name;
        Respond respond;
        // How the failure's sentence ends; empty when the socket opens and reads "hello".
        std::string refusal;
    };
    // At 9,216 characters, this single field alone passes 8,192 bytes. The accept key sent with it
    // is right, so only the size can be refused.
    const std::string bigHeader = "X-Filler: " + std::string(9 * 1024, 'a') + "\r\n";
    const std::vector<Case> cases = {
        // The rig itself: without this row every refusal below could be the rig's fault.
        {"a rightful answer opens",
         [](const std::string& key) { return switchingHead(upgradeAcceptFor(key)); }, ""},
        {"an accept key for another key",
         [](const std::string&) { return switchingHead(upgradeAcceptFor("dGhlIHNhbXBsZSBub25jZQ==")); },
         "Sec-WebSocket-Accept field is invalid."},
        {"no accept key",
         [](const std::string&) {
             return std::string(
                 "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
         },
         "Sec-WebSocket-Accept field is missing."},
        {"a 200 instead of 101",
         [](const std::string&) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"); },
         "declined by the remote peer."},
        {"a redirect is not followed",
         [](const std::string&) {
             // The refusal expected is the decline itself; a client that went on to the new
             // address would fail with another sentence.
             return std::string(
                 "HTTP/1.1 302 Found\r\nLocation: ws://127.0.0.1:1/\r\nContent-Length: 0\r\n\r\n");
         },
         "declined by the remote peer."},
        {"a 101 that does not upgrade to websocket",
         [](const std::string& key) {
             // The accept key is correct here, so the Upgrade value is the only thing left to
             // object to.
             return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Accept: " +
                    upgradeAcceptFor(key) + "\r\n\r\n";
         },
         "Upgrade field is missing the websocket token."},
        {"a status line that is not HTTP",
         [](const std::string&) { return std::string("SSH-2.0-OpenSSH\r\n\r\n"); }, "failed: bad version."},
        {"a head cut short by the close",
         [](const std::string&) { return std::string("HTTP/1.1 101 Switching Protocols\r\nUpgr"); },
         "failed: partial message."},
        {"a head past the parser's 8 KiB",
         [&bigHeader](const std::string& key) { return switchingHead(upgradeAcceptFor(key), bigHeader); },
         "header limit exceeded."},
        {"a head that never ends",
         [](const std::string&) {
             // Many short fields instead of one long one: 16,384 lines of at least 11 bytes come
             // to more than 176 KiB, and no blank line ever ends them.
             std::string endless = "HTTP/1.1 101 Switching Protocols\r\n";
             for (int line = 0; line < 16 * 1024; ++line)
                 endless += "X-More: " + std::to_string(line) + "\r\n";
             return endless;
         },
         "header limit exceeded."},
        {"a 200 announcing a body past the response limit",
         [](const std::string&) {
             // No body byte follows, so the refusal has to come from the announced length.
             return std::string("HTTP/1.1 200 OK\r\nContent-Length: 1000000000\r\n\r\n");
         },
         "body limit exceeded."},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets a server of its own, so nothing carries over from the row before.
        TestHTTPServer server([&c](TestHTTPExchange& exchange) {
            const std::string key = exchange.request().header("Sec-WebSocket-Key");
            std::string answer = c.respond(key);
            // Sent in the same write as the head, so the client may read both at once and must
            // keep the bytes beyond the head for its first message.
            if (c.refusal.empty()) answer += serverTextFrame("hello");
            exchange.writeRaw(answer);
            // Needed by the row with the cut head: without the close the client would go on
            // waiting for the rest.
            exchange.closeAfter();
        });
        // The query carries a marker that the failure sentence is searched for below.
        const auto url =
            WebSocketURL::parse("ws://127.0.0.1:" + std::to_string(server.port()) + "/feed?token=secret");
        ASSERT_TRUE(url);
        // The test thread blocks on the future, so the coroutine needs a thread of its own to run
        // on.
        asio::thread_pool pool{1};
        const auto socket = WebSocketClient::create(pool.get_executor(), *url, {});
        // No separate opening call is made: a failed handshake surfaces through the future of the
        // first receive.
        auto received = asio::co_spawn(pool, socket->receive(), asio::use_future);
        // A bounded wait, so a client that hangs on an answer fails its row here before get could
        // block for good.
        ASSERT_EQ(received.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        if (c.refusal.empty()) {
            const WebSocketClient::Message message = received.get();
            EXPECT_EQ(message.kind, WebSocketClient::Message::Kind::text);
            EXPECT_EQ(message.data, "hello");
            socket->close();
            continue;
        }
        try {
            // Rethrows on this thread whatever ended the coroutine; returning normally means the
            // bad answer was accepted.
            received.get();
            ADD_FAILURE() << "the socket opened";
        } catch (const std::runtime_error& error) {
            const std::string sentence = error.what();
            // Searching backwards from position 0 can match only at the very start, so this checks
            // the sentence's beginning, while the next check covers its end.
            EXPECT_EQ(sentence.rfind("The WebSocket handshake with 127.0.0.1:" +
                                         std::to_string(server.port()) + " failed: ",
                                     0),
                      0u)
                << sentence;
            EXPECT_TRUE(sentence.ends_with(c.refusal)) << sentence;
            EXPECT_EQ(sentence.find("secret"), std::string::npos)
                << "the target's token leaked: " << sentence;
        }
    }
}

} // namespace
} // namespace morvane
