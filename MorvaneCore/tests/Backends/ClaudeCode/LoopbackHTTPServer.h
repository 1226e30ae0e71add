#pragma once

// The part the vendor stand-ins share: an HTTP/1.1 server on 127.0.0.1 (a free port) with an
// I/O thread of its own, reading one request at a time per connection and handing it to the
// stand-in to answer, and the recording of what a request carried. Pulls in Beast; include it
// from the stand-ins' .cpp files only.

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "MorvaneProtocol/JSONValue.h"

namespace morvane::testing {

class LoopbackHTTPServer {
public:
    using Request = boost::beast::http::request<boost::beast::http::string_body>;
    using Socket = boost::asio::ip::tcp::socket;
    // Answers one request read from the socket, on the server's thread: true to read the next
    // request of the same connection, false to shut the connection down.
    using Answer = std::function<boost::asio::awaitable<bool>(Request&, Socket&)>;

    // Listening (so the port is known) but not yet serving.
    explicit LoopbackHTTPServer(std::uint64_t bodyLimit) : bodyLimit_(bodyLimit) {
        using tcp = boost::asio::ip::tcp;
        const tcp::endpoint loopback(boost::asio::ip::address_v4::loopback(), 0);
        acceptor_.open(loopback.protocol());
        acceptor_.set_option(tcp::acceptor::reuse_address(true));
        acceptor_.bind(loopback);
        acceptor_.listen();
        port_ = acceptor_.local_endpoint().port();
    }
    LoopbackHTTPServer(const LoopbackHTTPServer&) = delete;
    LoopbackHTTPServer& operator=(const LoopbackHTTPServer&) = delete;
    ~LoopbackHTTPServer() { stop(); }

    // Accepts and serves on the server's thread from now on.
    void start(Answer answer) {
        answer_ = std::move(answer);
        boost::asio::co_spawn(io_, acceptConnections(this), boost::asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    // Ends the thread. The owner calls it before the state its answers use goes.
    void stop() {
        io_.stop();
        if (thread_.joinable()) thread_.join();
    }

    boost::asio::io_context& io() { return io_; }
    std::uint16_t port() const { return port_; }

private:
    static constexpr auto noThrow = boost::asio::as_tuple(boost::asio::use_awaitable);

    static boost::asio::awaitable<void> acceptConnections(LoopbackHTTPServer* self) {
        for (;;) {
            auto [error, socket] = co_await self->acceptor_.async_accept(noThrow);
            if (error) {
                if (error == boost::asio::error::operation_aborted || !self->acceptor_.is_open()) co_return;
                continue;
            }
            boost::asio::co_spawn(self->io_, serve(self, std::move(socket)), boost::asio::detached);
        }
    }

    static boost::asio::awaitable<void> serve(LoopbackHTTPServer* self, Socket socket) {
        namespace http = boost::beast::http;
        boost::beast::flat_buffer buffer;
        for (;;) {
            http::request_parser<http::string_body> parser;
            parser.body_limit(self->bodyLimit_);
            parser.header_limit(1 << 16);
            auto [error, bytes] = co_await http::async_read(socket, buffer, parser, noThrow);
            (void)bytes;
            if (error) co_return; // the peer closed the connection, or sent something unreadable
            Request message = parser.release();
            auto answering = self->answer_(message, socket);
            const bool more = co_await std::move(answering);
            if (!more) break;
        }
        boost::system::error_code ignored;
        socket.shutdown(Socket::shutdown_both, ignored);
        socket.close(ignored);
    }

    // Declared first so that it goes last: destroying it destroys the suspended connection
    // coroutines, whose sockets must not outlive it.
    boost::asio::io_context io_{1};
    boost::asio::ip::tcp::acceptor acceptor_{io_};
    std::uint16_t port_ = 0;
    std::uint64_t bodyLimit_;
    Answer answer_;
    std::thread thread_;
};

// A reply of `body` as JSON, headers and body in one write; false when the connection failed.
inline boost::asio::awaitable<bool> writeBodyReply(LoopbackHTTPServer::Socket& socket, unsigned version,
                                                   bool keepAlive, unsigned status, std::string body) {
    namespace http = boost::beast::http;
    http::response<http::string_body> response{static_cast<http::status>(status), version};
    response.set(http::field::content_type, "application/json");
    response.keep_alive(keepAlive);
    response.body() = std::move(body);
    response.prepare_payload();
    auto [error, bytes] =
        co_await http::async_write(socket, response, boost::asio::as_tuple(boost::asio::use_awaitable));
    (void)bytes;
    co_return !error;
}

// Fills in what every stand-in records of a request: method, target, path, headers (by
// lower-case name) and body, parsed when it is JSON. The body is taken out of `message`.
template <class Recorded> void recordRequest(LoopbackHTTPServer::Request& message, Recorded& request) {
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    request.path = request.target.substr(0, request.target.find('?'));
    for (const auto& field : message) {
        std::string name(field.name_string());
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return char(std::tolower(c)); });
        request.headers[std::move(name)] = std::string(field.value());
    }
    request.body = std::move(message.body());
    if (!request.body.empty()) {
        try {
            request.json = JSONValue::parse(request.body);
        } catch (const JSONError&) {
        }
    }
}

} // namespace morvane::testing
