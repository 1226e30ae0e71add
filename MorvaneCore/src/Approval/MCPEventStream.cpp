#include "MCPEventStream.h"

#include <exception>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "MorvaneCore/Approval/MCPApprovalServer.h"

namespace morvane::MCPEventStream {

namespace asio = boost::asio;

namespace {

// One streamed call: whether its reply is in, and the keep-alive child's sleep.
struct Stream {
    explicit Stream(const asio::any_io_executor& executor) : timer(executor) {}
    asio::steady_timer timer;
    bool done = false;
};

asio::awaitable<void> keepAlive(std::shared_ptr<ByteConn> connection, std::shared_ptr<Stream> stream,
                                std::chrono::steady_clock::duration interval) {
    try {
        for (;;) {
            const auto state = co_await asio::this_coro::cancellation_state;
            if (stream->done || state.cancelled() != asio::cancellation_type::none) co_return;
            stream->timer.expires_after(interval);
            auto [error] = co_await stream->timer.async_wait(asio::as_tuple(asio::use_awaitable));
            if (error || stream->done) co_return;
            try {
                co_await connection->send(std::string(MCPApprovalServer::sseKeepaliveFrame));
            } catch (const boost::system::system_error&) {
                // A client that has gone is noticed by the read side, which cancels us.
            }
        }
    } catch (const std::exception&) {
        // Cancelled while writing: the stream is over either way.
    }
}

asio::awaitable<std::optional<HTTPResponse>> streamedCall(asio::awaitable<HTTPResponse> call,
                                                          std::shared_ptr<Stream> stream) {
    std::optional<HTTPResponse> response;
    try {
        response = co_await std::move(call);
    } catch (const std::exception&) {
    }
    stream->done = true;
    stream->timer.cancel();
    co_return response;
}

} // namespace

std::string dataEvent(std::string_view body) {
    std::string event = "data: ";
    event += body;
    event += "\n\n";
    return event;
}

asio::awaitable<void> respond(asio::awaitable<HTTPResponse> call, std::shared_ptr<ByteConn> connection,
                              std::chrono::steady_clock::duration keepaliveInterval) {
    using namespace asio::experimental::awaitable_operators;
    // Bytes go out before the call starts, so the client never sits on a silent connection.
    try {
        co_await connection->send(std::string(MCPApprovalServer::sseResponseHead));
    } catch (const std::exception&) {
    }
    try {
        co_await connection->send(std::string(MCPApprovalServer::sseKeepaliveFrame));
    } catch (const std::exception&) {
    }
    auto stream = std::make_shared<Stream>(co_await asio::this_coro::executor);
    // Both children end before the data event is written, so a keep-alive frame never lands in
    // the middle of it. Cancelling this task stops the frames at once; the call ends when its
    // tool lets it, and its reply is still sent.
    auto reply = streamedCall(std::move(call), stream);
    auto beats = keepAlive(connection, stream, keepaliveInterval);
    std::optional<HTTPResponse> response = co_await (std::move(reply) && std::move(beats));
    co_await asio::this_coro::reset_cancellation_state();
    co_await asio::this_coro::throw_if_cancelled(false);
    std::string event = dataEvent(response ? response->body : "{}");
    try {
        co_await connection->send(std::move(event));
    } catch (const std::exception&) {
    }
    connection->close();
}

} // namespace morvane::MCPEventStream
