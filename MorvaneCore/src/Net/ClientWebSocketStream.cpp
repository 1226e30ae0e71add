/*
 * Opens a client WebSocket in fixed steps (lookup, TCP connection, TLS when the URL is secure,
 * upgrade) and then reads from it and closes it. After each awaited step of the opening the code
 * first asks whether abandon() ran and then looks at the step's own error, so a cancelled opening
 * fails with the abandonment sentence. One of two sockets is created, by the URL's scheme, and the
 * later calls reach it through withSocket or lowest.
 */
#include "ClientWebSocketStream.h"

#include <openssl/ssl.h>

#include <stdexcept>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace morvane::net {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;

// Errors come back as values instead of exceptions, which lets a step check for abandonment before
// it reports its own failure.
constexpr auto streamTupled = asio::as_tuple(asio::use_awaitable);

[[noreturn]] void streamFailure(const std::string& sentence) {
    throw std::runtime_error(sentence);
}

} // namespace

// The parameter has been moved from by the time the resolver is built, so the resolver takes the
// member, which is declared, and so initialised, before it.
ClientWebSocketStream::ClientWebSocketStream(asio::any_io_executor executor, WebSocketURL url,
                                             Settings settings)
    : executor_(std::move(executor)), url_(std::move(url)), settings_(std::move(settings)),
      context_(ssl::context::tls_client), resolver_(executor_) {
    // The system's trust store, or the file SSL_CERT_FILE names.
    context_.set_default_verify_paths();
    context_.set_verify_mode(ssl::verify_peer);
    SSL_CTX_set_min_proto_version(context_.native_handle(), TLS1_2_VERSION);
}

// Needs a socket to exist: before open() creates one this would dereference null, which is why
// abandon() asks hasSocket() first.
beast::tcp_stream& ClientWebSocketStream::lowest() {
    return tls_ ? beast::get_lowest_layer(*tls_) : beast::get_lowest_layer(*plain_);
}

void ClientWebSocketStream::failIfAbandoned() const {
    if (abandoned_) streamFailure(settings_.abandonedSentence);
}

void ClientWebSocketStream::abandon() {
    // Set before the cancellation, so that the step it wakes finds the flag.
    abandoned_ = true;
    resolver_.cancel();
    if (hasSocket()) lowest().close();
}

asio::awaitable<void> ClientWebSocketStream::open() {
    if (!url_.unusable.empty()) streamFailure(url_.unusable);
    const auto [resolveError, results] =
        co_await resolver_.async_resolve(url_.host, std::to_string(url_.port), streamTupled);
    // Comes before the error check because a cancelled lookup reports an error too, and because a
    // lookup that had already succeeded must still stop here.
    failIfAbandoned();
    if (resolveError) streamFailure("Could not find " + url_.host + ": " + resolveError.message() + ".");
    std::vector<asio::ip::tcp::endpoint> endpoints;
    for (const auto& entry : results) {
        if (settings_.plainOnlyToLoopback && !url_.secure && !entry.endpoint().address().is_loopback())
            continue;
        endpoints.push_back(entry.endpoint());
    }
    // Addresses dropped by the loopback rule count as not found.
    if (endpoints.empty()) streamFailure("Could not find " + url_.host + ".");

    if (url_.secure)
        tls_ = std::make_unique<TLSSocket>(executor_, context_);
    else
        plain_ = std::make_unique<PlainSocket>(executor_);
    // Set once for both the connection and the TLS handshake, which share the 30 seconds.
    lowest().expires_after(connectTimeout);
    const auto [connectError, endpoint] = co_await lowest().async_connect(endpoints, streamTupled);
    failIfAbandoned();
    if (connectError)
        streamFailure("Could not connect to " + url_.hostHeader() + ": " + connectError.message() + ".");
    boost::system::error_code ignored; // a socket without it is only slower
    lowest().socket().set_option(asio::ip::tcp::no_delay(true), ignored);
    if (tls_) co_await handshakeTLS();
    // From here the WebSocket layer keeps its own timeouts; an expiry left on the TCP stream would
    // cut off a healthy connection later.
    lowest().expires_never();

    // These options must be set before the upgrade, since the handshake timeout and the offered
    // protocols apply to it. Two protocols "a" and "b" are offered as "a, b".
    withSocket([this](auto& socket) {
        websocket::stream_base::timeout timeouts{};
        timeouts.handshake_timeout = settings_.handshakeTimeout;
        timeouts.idle_timeout = websocket::stream_base::none();
        // A client that wants pings sends its own, on the clock it trusts.
        timeouts.keep_alive_pings = false;
        socket.set_option(timeouts);
        socket.read_message_max(settings_.messageLimit);
        if (settings_.protocols.empty()) return;
        std::string offered;
        for (const std::string& protocol : settings_.protocols)
            offered += (offered.empty() ? "" : ", ") + protocol;
        socket.set_option(websocket::stream_base::decorator([offered](websocket::request_type& request) {
            request.set(beast::http::field::sec_websocket_protocol, offered);
        }));
    });
    const auto [handshakeError] = co_await withSocket([this](auto& socket) {
        return socket.async_handshake(url_.hostHeader(), url_.target, streamTupled);
    });
    failIfAbandoned();
    // The target may hold a token: the sentence names the host only.
    if (handshakeError)
        streamFailure("The WebSocket handshake with " + url_.hostHeader() +
                      " failed: " + handshakeError.message() + ".");
    // Says that the opening finished, not that the connection still lives: neither abandon() nor a
    // failed read resets it.
    open_ = true;
}

asio::awaitable<void> ClientWebSocketStream::handshakeTLS() {
    auto& stream = tls_->next_layer();
    // SNI carries names only; an IP literal is checked against the certificate's addresses.
    if (!url_.hostIsAddress && SSL_set_tlsext_host_name(stream.native_handle(), url_.host.c_str()) != 1)
        streamFailure("The TLS server name could not be set for " + url_.host + ".");
    // Verification has to be in place before the handshake, which is when the certificate is
    // checked.
    stream.set_verify_mode(ssl::verify_peer);
    stream.set_verify_callback(ssl::host_name_verification(url_.host));
    const auto [error] = co_await stream.async_handshake(ssl::stream_base::client, streamTupled);
    failIfAbandoned();
    if (error)
        streamFailure("The TLS handshake with " + url_.hostHeader() + " failed: " + error.message() + ".");
}

asio::awaitable<ClientWebSocketStream::Read> ClientWebSocketStream::read(beast::flat_buffer& buffer) {
    const auto [error, size] =
        co_await withSocket([&buffer](auto& socket) { return socket.async_read(buffer, streamTupled); });
    Read result;
    result.error = error;
    // Describes the message just read, so it has a meaning only when `error` is clear.
    result.text = withSocket([](auto& socket) { return socket.got_text(); });
    co_return result;
}

asio::awaitable<boost::system::error_code> ClientWebSocketStream::closeGoingAway() {
    const websocket::close_reason reason(websocket::close_code::going_away);
    const auto [error] =
        co_await withSocket([&reason](auto& socket) { return socket.async_close(reason, streamTupled); });
    co_return error;
}

} // namespace morvane::net
