/*
 * Opens one TCP or TLS connection to an origin, with a single absolute deadline over lookup,
 * connect and handshake. openConnection resolves the name, connects a plain stream and, for a TLS
 * origin, passes the connection to handshake, which moves the socket into a TLS stream. The
 * failures handled here are thrown as HTTPClientError with a kind that tells a timeout, a
 * connection failure and a TLS failure apart. The connection is owned by a unique_ptr throughout,
 * so a throw on the way closes the socket.
 */
#include "Connection.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>

#include "MorvaneCore/Net/HTTPSClient.h"
#include "MorvaneCore/Platform/OneShotEvent.h"

namespace morvane::net {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Kind = HTTPClientError::Kind;
constexpr auto tupled = asio::as_tuple(asio::use_awaitable);

[[noreturn]] void timedOut(const Origin& origin) {
    throw HTTPClientError(Kind::timeout, "The request to " + origin.hostHeader() + " timed out.");
}

// The resolver cannot be interrupted once the lookup runs, so the wait for it is raced against
// the deadline instead; a late answer lands in the shared state and is dropped.
struct Lookup {
    explicit Lookup(asio::any_io_executor executor) : resolver(std::move(executor)) {}
    tcp::resolver resolver;
    OneShotEvent done;
    boost::system::error_code error;
    tcp::resolver::results_type results;
};

asio::awaitable<std::vector<tcp::endpoint>> resolve(asio::any_io_executor executor, const Origin& origin,
                                                    Deadline deadline) {
    // An address literal needs no lookup, so neither the resolver nor the timer is started.
    if (origin.hostIsAddress)
        co_return std::vector{tcp::endpoint(asio::ip::make_address(origin.host), origin.port)};
    // The handler holds its own reference, so the resolver, the event and the results outlive this
    // coroutine when it has already thrown on the deadline.
    auto lookup = std::make_shared<Lookup>(executor);
    lookup->resolver.async_resolve(
        origin.host, std::to_string(origin.port),
        [lookup](boost::system::error_code error, tcp::resolver::results_type results) {
            // The results are stored before the event is set, because the waiter reads them once
            // it wakes.
            lookup->error = error;
            lookup->results = std::move(results);
            lookup->done.set();
        });
    asio::steady_timer timer(executor, deadline);
    using namespace asio::experimental::awaitable_operators;
    auto answered = lookup->done.wait();
    auto expired = timer.async_wait(asio::use_awaitable);
    // Index 0 is the answer and index 1 the deadline. The operator cancels the side that lost, so
    // the timer does not keep running after an answer.
    const auto first = co_await (std::move(answered) || std::move(expired));
    if (first.index() == 1) timedOut(origin);
    if (lookup->error)
        throw HTTPClientError(Kind::connect,
                              "Could not find " + origin.host + ": " + lookup->error.message());
    std::vector<tcp::endpoint> endpoints;
    for (const auto& entry : lookup->results) {
        // Plain http goes to loopback only, whatever the resolver thinks "localhost" is.
        if (!origin.tls && !entry.endpoint().address().is_loopback()) continue;
        endpoints.push_back(entry.endpoint());
    }
    if (endpoints.empty()) throw HTTPClientError(Kind::connect, "Could not find " + origin.host + ".");
    co_return endpoints;
}

// The chain check is OpenSSL's; this adds the host name (or the address of an IP literal) at the
// leaf and remembers when that alone failed, so the error can say so.
struct HostCheck {
    ssl::host_name_verification verification;
    std::shared_ptr<bool> mismatch;
    bool operator()(bool preverified, ssl::verify_context& context) {
        const bool verified = verification(preverified, context);
        // Set just when the chain was accepted and the name was not. A broken chain arrives with
        // `preverified` false and leaves the flag alone, so handshakeFailure goes on to OpenSSL's
        // reason. The flag is shared because the callback object is copied into the stream.
        if (preverified && !verified) *mismatch = true;
        return verified;
    }
};

// Picks the most telling reason first. The mismatch comes before OpenSSL's result, which would not
// name the host as the cause; the plain error message is left for failures that have nothing to do
// with the certificate.
std::string handshakeFailure(ssl::stream<beast::tcp_stream>& stream, const Origin& origin, bool mismatch,
                             const boost::system::error_code& error) {
    if (mismatch) return "the certificate is not for " + origin.host;
    const long result = SSL_get_verify_result(stream.native_handle());
    if (result != X509_V_OK)
        return std::string("the certificate was refused (") + X509_verify_cert_error_string(result) + ")";
    return error.message();
}

asio::awaitable<void> handshake(Connection& connection, ssl::context& context, Deadline deadline) {
    const Origin& origin = connection.origin;
    // The TLS stream takes over the connected socket, and the emptied plain stream is reset so
    // that one of the two optionals holds the connection.
    connection.tls.emplace(std::move(*connection.plain), context);
    connection.plain.reset();
    auto& stream = *connection.tls;
    // SNI carries names only; an IP literal is checked against the certificate's addresses.
    if (!origin.hostIsAddress && SSL_set_tlsext_host_name(stream.native_handle(), origin.host.c_str()) != 1)
        throw HTTPClientError(Kind::tls, "The TLS server name could not be set for " + origin.host + ".");
    auto mismatch = std::make_shared<bool>(false);
    stream.set_verify_mode(ssl::verify_peer);
    stream.set_verify_callback(HostCheck{ssl::host_name_verification(origin.host), mismatch});
    // The deadline is a point in time, not a duration, so whatever the lookup and the connection
    // used up is gone from the handshake's share.
    stream.next_layer().expires_at(deadline);
    const auto outcome = co_await stream.async_handshake(ssl::stream_base::client, tupled);
    const auto [error] = outcome;
    // Beast reports its own timeout error when the stream's expiry passes, which keeps a slow
    // server apart from a refused certificate.
    if (error == beast::error::timeout) timedOut(origin);
    if (error)
        throw HTTPClientError(Kind::tls, "The TLS handshake with " + origin.hostHeader() + " failed: " +
                                             handshakeFailure(stream, origin, *mismatch, error) + ".");
}

} // namespace

asio::awaitable<std::unique_ptr<Connection>>
openConnection(asio::any_io_executor executor, ssl::context& context, Origin origin, Deadline deadline) {
    // resolve holds `origin` by reference, so it must finish before the move below; after that
    // only connection->origin is valid.
    auto endpoints = co_await resolve(executor, origin, deadline);
    auto connection = std::make_unique<Connection>();
    connection->origin = std::move(origin);
    connection->plain.emplace(executor);
    connection->plain->expires_at(deadline);
    const auto outcome = co_await connection->plain->async_connect(endpoints, tupled);
    const auto& error = std::get<0>(outcome);
    if (error == beast::error::timeout) timedOut(connection->origin);
    if (error)
        throw HTTPClientError(Kind::connect, "Could not connect to " + connection->origin.hostHeader() +
                                                 ": " + error.message() + ".");
    boost::system::error_code ignored; // a connection without it is only slower
    connection->plain->socket().set_option(tcp::no_delay(true), ignored);
    if (connection->origin.tls) co_await handshake(*connection, context, deadline);
    // The expiry stays set on the stream, so whoever uses the connection next must set a new one
    // before reading or writing past this deadline.
    co_return connection;
}

} // namespace morvane::net
