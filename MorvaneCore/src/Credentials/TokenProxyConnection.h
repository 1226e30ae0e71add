#pragma once

// One accepted client connection of the token proxy (TCP or Unix-domain), on a strand of its
// own: the proxy's strand guards only its listeners, so one slow client never holds up another.
// Internal to the credentials area.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "MorvaneCore/Platform/MonotonicClock.h"
#include "TokenProxyHTTP.h"

namespace morvane::tokenproxy {

inline constexpr std::size_t readChunkBytes = 65536;
// After the response the sending side is shut and what the client still sends is read and
// dropped for a moment: closing with unread bytes would reset the connection, and a client may
// then lose the answer (a 400 to an oversized head above all) before reading it.
inline constexpr std::size_t lingerDiscardBytes = 1 << 20;
inline constexpr auto lingerTime = std::chrono::seconds(2);

template <class Socket>
class ProxyConnection final : public ByteReader,
                              public ByteWriter,
                              public std::enable_shared_from_this<ProxyConnection<Socket>> {
public:
    ProxyConnection(Socket socket, std::shared_ptr<MonotonicClock> clock)
        : socket_(std::move(socket)), clock_(std::move(clock)), lastActivity_(clock_->nowNanos()) {}

    boost::asio::any_io_executor executor() { return socket_.get_executor(); }

    boost::asio::awaitable<std::optional<std::string>> read() override {
        namespace asio = boost::asio;
        if (closed_) co_return std::nullopt;
        // What has already arrived is taken at once; only a read that has to wait starts the
        // idle watch, so a client that sends its request straight away costs no timer.
        boost::system::error_code ec;
        std::size_t n = socket_.read_some(asio::buffer(buffer_.get(), readChunkBytes), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            armIdleWatch();
            std::tie(ec, n) = co_await socket_.async_read_some(asio::buffer(buffer_.get(), readChunkBytes),
                                                               asio::as_tuple(asio::use_awaitable));
        }
        if (closed_ || n == 0) co_return std::nullopt;
        lastActivity_ = clock_->nowNanos();
        std::string chunk(buffer_.get(), n);
        co_return chunk;
    }

    // Asio sends on sockets with MSG_NOSIGNAL, so a client that has gone is an EPIPE here, never
    // a SIGPIPE in the application.
    boost::asio::awaitable<void> write(std::string bytes) override {
        namespace asio = boost::asio;
        if (closed_ || writeFailed_ || bytes.empty()) co_return;
        auto [ec, n] =
            co_await asio::async_write(socket_, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
        (void)n;
        if (ec) writeFailed_ = true;
    }

    boost::asio::awaitable<void> close() override {
        namespace asio = boost::asio;
        if (closed_) co_return;
        closed_ = true;
        boost::system::error_code ignored;
        socket_.shutdown(Socket::shutdown_send, ignored);
        asio::steady_timer linger(socket_.get_executor(), lingerTime);
        linger.async_wait([this, self = this->shared_from_this()](boost::system::error_code ec) {
            boost::system::error_code ignoredToo;
            if (!ec) socket_.cancel(ignoredToo);
        });
        for (std::size_t discarded = 0; discarded < lingerDiscardBytes;) {
            auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer_.get(), readChunkBytes),
                                                            asio::as_tuple(asio::use_awaitable));
            if (ec || n == 0) break;
            discarded += n;
        }
        linger.cancel();
        socket_.close(ignored);
    }

    // From now on a read that waits longer than `idleNanos` since the last bytes arrived ends
    // the connection, until `requestRead`.
    void closeWhenIdle(std::uint64_t idleNanos) { idleNanos_ = idleNanos; }
    void requestRead() {
        requestRead_ = true;
        idleWatch_.emit(boost::asio::cancellation_type::terminal);
    }

private:
    void armIdleWatch() {
        if (idleWatchArmed_ || requestRead_ || idleNanos_ == 0) return;
        idleWatchArmed_ = true;
        boost::asio::co_spawn(socket_.get_executor(),
                              watchIdleBody(this->weak_from_this(), clock_, idleNanos_),
                              boost::asio::bind_cancellation_slot(idleWatch_.slot(), boost::asio::detached));
    }

    static boost::asio::awaitable<void> watchIdleBody(std::weak_ptr<ProxyConnection> weak,
                                                      std::shared_ptr<MonotonicClock> clock,
                                                      std::uint64_t idleNanos) {
        for (;;) {
            std::uint64_t deadline = 0;
            {
                auto self = weak.lock();
                if (!self || self->closed_) co_return;
                deadline = self->lastActivity_ + idleNanos;
                if (clock->nowNanos() >= deadline) {
                    self->abort();
                    co_return;
                }
            }
            co_await clock->sleepUntil(deadline);
            auto state = co_await boost::asio::this_coro::cancellation_state;
            if (state.cancelled() != boost::asio::cancellation_type::none) co_return;
        }
    }

    // Ends the connection at once; a pending read returns nothing.
    void abort() {
        closed_ = true;
        boost::system::error_code ignored;
        socket_.shutdown(Socket::shutdown_both, ignored);
        socket_.cancel(ignored);
    }

    Socket socket_;
    // One receive buffer for the connection's life, not one per read: it is never cleared, as
    // only the bytes a read brought are taken from it.
    std::unique_ptr<char[]> buffer_ = std::make_unique_for_overwrite<char[]>(readChunkBytes);
    std::shared_ptr<MonotonicClock> clock_;
    std::uint64_t lastActivity_;
    std::uint64_t idleNanos_ = 0;
    bool idleWatchArmed_ = false;
    bool requestRead_ = false;
    bool closed_ = false;
    bool writeFailed_ = false;
    boost::asio::cancellation_signal idleWatch_;
};

} // namespace morvane::tokenproxy
