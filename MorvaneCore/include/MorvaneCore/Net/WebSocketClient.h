#pragma once

// A client WebSocket that is only read: opened with the subprotocols it offers on the
// handshake, then one whole message at a time, until the peer closes or the connection fails.
// ws:// goes over TCP to any host, wss:// over TLS with the chain and host name checked against
// the system's trust store (or the file `SSL_CERT_FILE` names). Beast and OpenSSL stay behind
// this header.
//
// Everything runs on the executor given at creation, which the caller makes a strand (or a
// one-thread context): `receive` must be awaited there, one at a time; `close` may be called
// from any thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace morvane {

// A ws:// or wss:// URL taken apart for the handshake.
struct WebSocketURL {
    bool secure = false;
    // As it is resolved: an IPv6 literal without its brackets, a name lower-cased; empty when
    // the URL names no host.
    std::string host;
    bool hostIsAddress = false;
    std::uint16_t port = 80;
    // Path and query, "/" for an empty path; never the fragment.
    std::string target;
    // Why the URL, although a ws or wss URL, cannot be connected to; empty when it can.
    std::string unusable;

    // The Host header: the port only when it is not the scheme's own.
    std::string hostHeader() const;

    // Nothing for text that is not an absolute URL or whose scheme (in any letter case) is
    // neither ws nor wss.
    static std::optional<WebSocketURL> parse(std::string_view text);
};

class WebSocketClient {
public:
    struct Message {
        enum class Kind { text, binary };
        Kind kind = Kind::text;
        std::string data;
    };

    // The longest message kept; a longer one fails the receive, which ends the socket.
    static constexpr std::size_t maxMessageBytes = 16u << 20;
    // The close code sent when this side ends the socket (going away).
    static constexpr std::uint16_t goingAwayCode = 1001;

    // Connects at the first `receive`; nothing is sent before then.
    static std::shared_ptr<WebSocketClient> create(boost::asio::any_io_executor executor, WebSocketURL url,
                                                   std::vector<std::string> protocols);
    virtual ~WebSocketClient() = default;

    // The next whole message. Throws `std::runtime_error` with a sentence once the socket can
    // give no more: the peer closed it, the connection failed or could not be made, or `close`
    // was called.
    virtual boost::asio::awaitable<Message> receive() = 0;
    // Ends the socket with `goingAwayCode` and no reason, or abandons the connection still
    // being made; a pending receive then fails. Later calls do nothing.
    virtual void close() = 0;
};

} // namespace morvane
