#pragma once

// The client end of one WebSocket, plain or over TLS, as the engine's WebSocket clients open it:
// the name resolved, TCP connected, for wss a TLS handshake whose chain and host name were checked
// against the system's trust store (or the file SSL_CERT_FILE names), then the upgrade. Until the
// upgrade is done what the server sends is untrusted: TCP and TLS have `connectTimeout`, the
// upgrade `Settings::handshakeTimeout`, and Beast reads the response head into a parser capped at
// 8 KiB (its body at 8 MiB), refusing any status but 101, a missing upgrade and a wrong accept key.
//
// Beast's stream is kept visible to the clients above (the relay socket pings, writes and watches
// pongs on it); only Net and the areas that depend on it include this header, from their sources.
//
// Not thread-safe: everything, `abandon` included, runs on the executor given at creation, which
// the owner makes a strand (or a one-thread context).

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/system/error_code.hpp>

#include "MorvaneCore/Net/WebSocketClient.h"

namespace morvane::net {

class ClientWebSocketStream {
public:
    using PlainSocket = boost::beast::websocket::stream<boost::beast::tcp_stream>;
    using TLSSocket = boost::beast::websocket::stream<boost::beast::ssl_stream<boost::beast::tcp_stream>>;

    // Until the TCP connection and the TLS handshake are done.
    static constexpr std::chrono::seconds connectTimeout{30};

    struct Settings {
        // The upgrade and, later, the closing handshake.
        std::chrono::seconds handshakeTimeout{30};
        // The longest message a read takes; a longer one fails it.
        std::size_t messageLimit = 16u << 20;
        // Offered in Sec-WebSocket-Protocol, in this order; no header when empty.
        std::vector<std::string> protocols;
        // Plain ws goes only to loopback addresses, whatever the resolver makes of the name.
        bool plainOnlyToLoopback = false;
        // What an opening that `abandon` cut short fails with.
        std::string abandonedSentence = "The WebSocket was closed.";
    };

    // One message read, or the error that ended the reads.
    struct Read {
        boost::system::error_code error;
        bool text = false;
    };

    ClientWebSocketStream(boost::asio::any_io_executor executor, WebSocketURL url, Settings settings);
    ClientWebSocketStream(const ClientWebSocketStream&) = delete;
    ClientWebSocketStream& operator=(const ClientWebSocketStream&) = delete;

    // Throws `std::runtime_error` with a sentence that names the host, never the target: the URL is
    // unusable, the name is not found, or the connection, the TLS handshake or the upgrade fails
    // or is abandoned.
    boost::asio::awaitable<void> open();
    // Whichever step of the opening runs fails at once; after the opening it only closes TCP.
    void abandon();
    bool isOpen() const { return open_; }

    // Calls `operation` with whichever socket the URL asked for; both calls must return the same
    // type. Only after `open` began.
    template <class Operation> auto withSocket(Operation&& operation) {
        return tls_ ? operation(*tls_) : operation(*plain_);
    }
    boost::beast::tcp_stream& lowest();
    bool hasSocket() const { return plain_ || tls_; }

    // The next whole message into `buffer`.
    boost::asio::awaitable<Read> read(boost::beast::flat_buffer& buffer);
    // The closing handshake with code 1001 (going away) and no reason.
    boost::asio::awaitable<boost::system::error_code> closeGoingAway();

    const WebSocketURL& url() const { return url_; }

private:
    boost::asio::awaitable<void> handshakeTLS();
    void failIfAbandoned() const;

    boost::asio::any_io_executor executor_;
    WebSocketURL url_;
    Settings settings_;
    boost::asio::ssl::context context_;
    boost::asio::ip::tcp::resolver resolver_;
    std::unique_ptr<PlainSocket> plain_;
    std::unique_ptr<TLSSocket> tls_;
    bool abandoned_ = false;
    bool open_ = false;
};

} // namespace morvane::net
