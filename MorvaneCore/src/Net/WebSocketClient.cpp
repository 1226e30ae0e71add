/*
 * Parses ws and wss URLs and offers a WebSocket as a client that hands out one message per
 * receive(). Creating the client only stores its settings; the first receive() opens the stream,
 * and later calls read from it. close() posts to the executor, where closeHere() marks the client
 * closed and either starts a closing handshake or abandons a stream that is not open. A receive()
 * that finds the client closed throws, as it does when the read fails.
 */
#include "MorvaneCore/Net/WebSocketClient.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <stdexcept>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "ClientWebSocketStream.h"

namespace morvane {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace urls = boost::urls;
using net::ClientWebSocketStream;

std::string lowerCased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

[[noreturn]] void fail(const std::string& sentence) {
    throw std::runtime_error(sentence);
}

class Client final : public WebSocketClient, public std::enable_shared_from_this<Client> {
public:
    // executor_ takes a copy because the parameter is moved into stream_ afterwards; members are
    // initialised in declaration order, so executor_ must stay declared before stream_.
    Client(asio::any_io_executor executor, WebSocketURL url, std::vector<std::string> protocols)
        : executor_(executor),
          stream_(std::move(executor), std::move(url), settingsFor(std::move(protocols))) {}

    asio::awaitable<Message> receive() override {
        if (!opening_) {
            // Set before the await so that another receive() arriving meanwhile does not open the
            // stream a second time. It is never reset, so an open that throws is not retried.
            opening_ = true;
            co_await stream_.open();
        }
        // Tested after the await because closeHere() may have run while the stream was opening.
        if (closed_ || !stream_.isOpen()) fail("The WebSocket was closed.");
        // A fresh buffer for each call keeps the bytes of one message out of the next.
        beast::flat_buffer buffer;
        const ClientWebSocketStream::Read read = co_await stream_.read(buffer);
        if (read.error == websocket::error::closed) fail("The server closed the WebSocket.");
        if (read.error) fail("The WebSocket failed: " + read.error.message() + ".");
        co_return Message{read.text ? Message::Kind::text : Message::Kind::binary,
                          beast::buffers_to_string(buffer.data())};
    }

    void close() override {
        // The captured pointer keeps the client alive until the handler has run, even if the
        // caller drops its own right after close().
        asio::post(executor_, [self = shared_from_this()] { self->closeHere(); });
    }

private:
    static ClientWebSocketStream::Settings settingsFor(std::vector<std::string> protocols) {
        ClientWebSocketStream::Settings settings;
        settings.messageLimit = maxMessageBytes;
        settings.protocols = std::move(protocols);
        return settings;
    }

    void closeHere() {
        // Repeated calls to close() end here, so at most one closing handshake is started.
        if (closed_) return;
        closed_ = true;
        if (stream_.isOpen()) {
            // The coroutine is detached and nobody awaits it, so it is given its own shared
            // pointer, which holds stream_ alive until the close has finished.
            asio::co_spawn(executor_, sendClose(shared_from_this()), asio::detached);
            return;
        }
        stream_.abandon();
    }

    static asio::awaitable<void> sendClose(std::shared_ptr<Client> self) {
        // A peer that does not answer the closing handshake is cut off by the time-out; either
        // way the socket is gone, which is all that is asked.
        co_await self->stream_.closeGoingAway();
    }

    asio::any_io_executor executor_;
    ClientWebSocketStream stream_;
    bool opening_ = false;
    bool closed_ = false;
};

std::uint16_t portOf(const urls::url_view& url, WebSocketURL& result) {
    const std::uint16_t standard = result.secure ? 443 : 80;
    if (!url.has_port() || url.port().empty()) return standard;
    const std::string text = url.port();
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) {
        result.unusable = "The URL's port is not a port number.";
        return standard;
    }
    return static_cast<std::uint16_t>(value);
}

} // namespace

std::string WebSocketURL::hostHeader() const {
    // The port is left out only when it matches the scheme: "example.com" on 443 stays bare for
    // wss but becomes "example.com:443" for ws.
    const std::string name = hostIsAddress && host.find(':') != std::string::npos ? "[" + host + "]" : host;
    const bool standardPort = port == (secure ? 443 : 80);
    return standardPort ? name : name + ":" + std::to_string(port);
}

// Gives nullopt only for text that is not an absolute URI or has another scheme. A ws or wss URL
// with a bad host, port or path still yields a result, with the reason in unusable; when several
// apply, the one found last stays.
std::optional<WebSocketURL> WebSocketURL::parse(std::string_view text) {
    const auto parsed = urls::parse_uri(text);
    if (!parsed) return std::nullopt;
    const urls::url_view& url = *parsed;
    // Schemes are case-insensitive, so "WSS" has to match as well.
    const std::string scheme = lowerCased(std::string(url.scheme()));
    if (scheme != "ws" && scheme != "wss") return std::nullopt;

    WebSocketURL result;
    result.secure = scheme == "wss";
    switch (url.host_type()) {
    case urls::host_type::ipv4:
    case urls::host_type::ipv6:
        result.host = url.host_address();
        result.hostIsAddress = true;
        break;
    case urls::host_type::name:
        result.host = lowerCased(std::string(url.encoded_host()));
        // A percent-encoded name would reach the resolver as something other than it reads.
        if (result.host.find('%') != std::string::npos) result.unusable = "The URL has no usable host.";
        break;
    default:
        break;
    }
    // Catches both an empty host and a URL without an authority, such as "ws:/chat", which falls
    // to the default case above and leaves host unset.
    if (result.host.empty()) result.unusable = "The URL names no host.";
    result.port = portOf(url, result);
    // Boost.URL 1.81 takes "ws://127.0.0.1.evil.example/" as the address 127.0.0.1 followed by the
    // path ".evil.example/"; a path after an authority must begin with "/", so such a URL is never
    // connected to somewhere other than it reads.
    if (!url.encoded_path().empty() && !url.encoded_path().starts_with("/"))
        result.unusable = "The URL's host is followed by something that is neither a port nor a path.";
    result.target = url.encoded_path();
    if (result.target.empty()) result.target = "/";
    if (url.has_query()) result.target += "?" + std::string(url.encoded_query());
    return result;
}

std::shared_ptr<WebSocketClient> WebSocketClient::create(asio::any_io_executor executor, WebSocketURL url,
                                                         std::vector<std::string> protocols) {
    // The client has to be owned by a shared_ptr, since close() calls shared_from_this(), which
    // throws for an object without one.
    return std::make_shared<Client>(std::move(executor), std::move(url), std::move(protocols));
}

} // namespace morvane
