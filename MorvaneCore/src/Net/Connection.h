#pragma once

// One connection of the client: plain TCP or TLS over it, with the bytes read past the last
// response head. Opening one resolves, connects and (for https) completes a handshake whose
// chain and host name were checked, all within the request's deadline.

#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "RequestTarget.h"

namespace morvane::net {

using Deadline = std::chrono::steady_clock::time_point;

struct Connection {
    Origin origin;
    std::optional<boost::beast::tcp_stream> plain;
    std::optional<boost::asio::ssl::stream<boost::beast::tcp_stream>> tls;
    boost::beast::flat_buffer buffer;

    boost::beast::tcp_stream& lowest() { return tls ? tls->next_layer() : *plain; }

    // Calls `operation` with whichever stream the connection speaks; both calls must return
    // the same type (an awaitable of the same result).
    template <class Operation> auto withStream(Operation&& operation) {
        return tls ? operation(*tls) : operation(*plain);
    }
};

// Throws `HTTPClientError` (connect, tls or timeout) when no usable connection came about by
// the deadline.
boost::asio::awaitable<std::unique_ptr<Connection>> openConnection(boost::asio::any_io_executor executor,
                                                                   boost::asio::ssl::context& context,
                                                                   Origin origin, Deadline deadline);

} // namespace morvane::net
