#include "MorvaneCore/Net/WebSocketClient.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <stdexcept>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace morvane {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
namespace urls = boost::urls;
using tcp = asio::ip::tcp;

constexpr auto tupled = asio::as_tuple(asio::use_awaitable);
// Until the TCP connection and the TLS handshake are done; the WebSocket handshake and the
// closing one then have Beast's suggested client time-outs.
constexpr std::chrono::seconds connectTimeout{30};

using PlainSocket = websocket::stream<beast::tcp_stream>;
using TLSSocket = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

std::string lowerCased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

[[noreturn]] void fail(const std::string& sentence) {
    throw std::runtime_error(sentence);
}

class Client final : public WebSocketClient, public std::enable_shared_from_this<Client> {
    // Defined before their first use, which deduces their result types.
    template <class Operation> auto withSocket(Operation&& operation) {
        return tls_ ? operation(*tls_) : operation(*plain_);
    }
    beast::tcp_stream& lowest() {
        return tls_ ? beast::get_lowest_layer(*tls_) : beast::get_lowest_layer(*plain_);
    }

public:
    Client(asio::any_io_executor executor, WebSocketURL url, std::vector<std::string> protocols)
        : executor_(std::move(executor)), url_(std::move(url)), protocols_(std::move(protocols)),
          context_(ssl::context::tls_client), resolver_(executor_) {
        // The system's trust store, or the file SSL_CERT_FILE names.
        context_.set_default_verify_paths();
        context_.set_verify_mode(ssl::verify_peer);
        SSL_CTX_set_min_proto_version(context_.native_handle(), TLS1_2_VERSION);
    }

    asio::awaitable<Message> receive() override {
        if (!opening_) {
            opening_ = true;
            co_await open();
        }
        if (closed_ || !handshakeDone_) fail("The WebSocket was closed.");
        beast::flat_buffer buffer;
        const auto [error, bytes] =
            co_await withSocket([&](auto& socket) { return socket.async_read(buffer, tupled); });
        if (error == websocket::error::closed) fail("The server closed the WebSocket.");
        if (error) fail("The WebSocket failed: " + error.message() + ".");
        const bool text = withSocket([](auto& socket) { return socket.got_text(); });
        co_return Message{text ? Message::Kind::text : Message::Kind::binary,
                          beast::buffers_to_string(buffer.data())};
    }

    void close() override {
        asio::post(executor_, [self = shared_from_this()] { self->closeHere(); });
    }

private:
    void closeHere() {
        if (closed_) return;
        closed_ = true;
        if (handshakeDone_) {
            asio::co_spawn(executor_, sendClose(shared_from_this()), asio::detached);
            return;
        }
        // Still connecting: whichever step runs fails at once.
        resolver_.cancel();
        if (plain_ || tls_) lowest().close();
    }

    static asio::awaitable<void> sendClose(std::shared_ptr<Client> self) {
        const websocket::close_reason reason(websocket::close_code::going_away);
        // A peer that does not answer the closing handshake is cut off by the time-out; either
        // way the socket is gone, which is all that is asked.
        co_await self->withSocket([&](auto& socket) { return socket.async_close(reason, tupled); });
    }

    asio::awaitable<void> open() {
        if (!url_.unusable.empty()) fail(url_.unusable);
        const auto [resolveError, endpoints] =
            co_await resolver_.async_resolve(url_.host, std::to_string(url_.port), tupled);
        if (closed_) fail("The WebSocket was closed.");
        if (resolveError) fail("Could not find " + url_.host + ": " + resolveError.message() + ".");

        if (url_.secure)
            tls_ = std::make_unique<TLSSocket>(executor_, context_);
        else
            plain_ = std::make_unique<PlainSocket>(executor_);
        lowest().expires_after(connectTimeout);
        const auto [connectError, endpoint] = co_await lowest().async_connect(endpoints, tupled);
        if (closed_) fail("The WebSocket was closed.");
        if (connectError)
            fail("Could not connect to " + url_.hostHeader() + ": " + connectError.message() + ".");
        if (tls_) co_await tlsHandshake();
        lowest().expires_never();

        withSocket([&](auto& socket) {
            socket.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
            socket.read_message_max(maxMessageBytes);
            if (protocols_.empty()) return;
            std::string offered;
            for (const std::string& protocol : protocols_)
                offered += (offered.empty() ? "" : ", ") + protocol;
            socket.set_option(websocket::stream_base::decorator([offered](websocket::request_type& request) {
                request.set(beast::http::field::sec_websocket_protocol, offered);
            }));
        });
        const auto [handshakeError] = co_await withSocket(
            [&](auto& socket) { return socket.async_handshake(url_.hostHeader(), url_.target, tupled); });
        if (closed_) fail("The WebSocket was closed.");
        if (handshakeError)
            fail("The WebSocket handshake with " + url_.hostHeader() +
                 " failed: " + handshakeError.message() + ".");
        handshakeDone_ = true;
    }

    asio::awaitable<void> tlsHandshake() {
        auto& stream = tls_->next_layer();
        // SNI carries names only; an IP literal is checked against the certificate's addresses.
        if (!url_.hostIsAddress && SSL_set_tlsext_host_name(stream.native_handle(), url_.host.c_str()) != 1)
            fail("The TLS server name could not be set for " + url_.host + ".");
        stream.set_verify_mode(ssl::verify_peer);
        stream.set_verify_callback(ssl::host_name_verification(url_.host));
        const auto [error] = co_await stream.async_handshake(ssl::stream_base::client, tupled);
        if (closed_) fail("The WebSocket was closed.");
        if (error) fail("The TLS handshake with " + url_.hostHeader() + " failed: " + error.message() + ".");
    }

    asio::any_io_executor executor_;
    WebSocketURL url_;
    std::vector<std::string> protocols_;
    ssl::context context_;
    tcp::resolver resolver_;
    std::unique_ptr<PlainSocket> plain_;
    std::unique_ptr<TLSSocket> tls_;
    bool opening_ = false;
    bool handshakeDone_ = false;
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
    const std::string name = hostIsAddress && host.find(':') != std::string::npos ? "[" + host + "]" : host;
    const bool standardPort = port == (secure ? 443 : 80);
    return standardPort ? name : name + ":" + std::to_string(port);
}

std::optional<WebSocketURL> WebSocketURL::parse(std::string_view text) {
    const auto parsed = urls::parse_uri(text);
    if (!parsed) return std::nullopt;
    const urls::url_view& url = *parsed;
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
    return std::make_shared<Client>(std::move(executor), std::move(url), std::move(protocols));
}

} // namespace morvane
