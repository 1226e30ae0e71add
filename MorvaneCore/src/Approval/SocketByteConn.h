#pragma once

// The byte connections of the approval server's listeners, over an accepted Asio stream
// socket (TCP or Unix-domain). Internal to the approval area: it keeps Asio out of the public
// headers.

#include <atomic>
#include <cerrno>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include "MorvaneCore/Approval/ByteConn.h"

namespace morvane::detail {

template <class Socket> class SocketByteConn final : public ByteConn {
public:
    explicit SocketByteConn(Socket socket) : socket_(std::move(socket)) {}

    boost::asio::awaitable<std::optional<std::string>> receive(std::size_t maxLength) override {
        namespace asio = boost::asio;
        if (closed_) co_return std::nullopt;
        auto [ec, n] = co_await socket_.async_read_some(asio::buffer(receiveBuffer(maxLength), maxLength),
                                                        asio::as_tuple(asio::use_awaitable));
        if (n > 0) co_return std::string(receiveBuffer_.get(), n);
        if (ec == asio::error::eof || closed_) co_return std::nullopt;
        throw boost::system::system_error(ec ? ec : make_error_code(boost::system::errc::io_error));
    }

    std::string takeArrived(std::size_t maxLength) override {
        namespace asio = boost::asio;
        if (closed_) return {};
        boost::system::error_code ec;
        // Asio's own operations work as before on a socket in non-blocking mode.
        if (!socket_.non_blocking()) socket_.non_blocking(true, ec);
        if (ec) return {};
        const std::size_t n = socket_.read_some(asio::buffer(receiveBuffer(maxLength), maxLength), ec);
        if (ec) return {};
        return std::string(receiveBuffer_.get(), n);
    }

    // Asio writes sockets with MSG_NOSIGNAL, so a peer that has gone is an EPIPE, never SIGPIPE.
    boost::asio::awaitable<void> send(std::string bytes) override {
        namespace asio = boost::asio;
        if (closed_) throw boost::system::system_error(make_error_code(boost::system::errc::broken_pipe));
        if (bytes.empty()) co_return;
        // A reply usually fits the socket's buffer: written at once, it costs no trip through
        // the reactor and the scheduler's queue. What does not fit is written as the peer reads.
        boost::system::error_code ec;
        if (!socket_.non_blocking()) socket_.non_blocking(true, ec);
        std::size_t written = 0;
        if (!ec) {
            written = socket_.write_some(asio::buffer(bytes), ec);
            if (ec && ec != asio::error::would_block && ec != asio::error::try_again)
                throw boost::system::system_error(ec);
            if (written == bytes.size()) co_return;
        }
        auto [error, n] =
            co_await asio::async_write(socket_, asio::buffer(bytes.data() + written, bytes.size() - written),
                                       asio::as_tuple(asio::use_awaitable));
        (void)n;
        if (error) throw boost::system::system_error(error);
    }

    // Pending operations are cancelled as well: shutting a Unix socket down does not wake a
    // write that waits for its peer to read.
    void close() override {
        if (closed_.exchange(true)) return;
        boost::system::error_code ignored;
        socket_.shutdown(Socket::shutdown_both, ignored);
        socket_.cancel(ignored);
    }

private:
    // One buffer for the connection's life, read into and copied out of at the size that
    // arrived: a fresh buffer of the largest size per read costs more than the request itself.
    char* receiveBuffer(std::size_t size) {
        if (receiveBufferSize_ < size) {
            receiveBuffer_ = std::make_unique_for_overwrite<char[]>(size);
            receiveBufferSize_ = size;
        }
        return receiveBuffer_.get();
    }

    Socket socket_;
    std::unique_ptr<char[]> receiveBuffer_;
    std::size_t receiveBufferSize_ = 0;
    std::atomic<bool> closed_{false};
};

using TCPByteConn = SocketByteConn<boost::asio::ip::tcp::socket>;
using UnixSocketByteConn = SocketByteConn<boost::asio::local::stream_protocol::socket>;

} // namespace morvane::detail
