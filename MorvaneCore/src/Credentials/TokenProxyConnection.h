#pragma once

// One accepted client connection of the token proxy (TCP or Unix-domain), on a strand of its
// own: the proxy's strand guards only its listeners, so one slow client never holds up another.
// Every coroutine of a connection runs on that strand. Internal to the credentials area.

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
#include <boost/asio/post.hpp>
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
    // `chain` is how the proxy counts the connection as running: it is let go once the
    // connection and the watch of its deadline have both ended.
    ProxyConnection(Socket socket, std::shared_ptr<MonotonicClock> clock,
                    std::chrono::steady_clock::duration writeTimeout, std::shared_ptr<void> chain)
        : socket_(std::move(socket)), clock_(std::move(clock)), writeTimeout_(writeTimeout),
          chain_(std::move(chain)) {}

    boost::asio::any_io_executor executor() { return socket_.get_executor(); }

    // What has arrived by now, taken without waiting; the next `read` gives it first.
    const std::string& takeArrived() {
        namespace asio = boost::asio;
        boost::system::error_code ec;
        const std::size_t n = socket_.read_some(asio::buffer(buffer_.get(), readChunkBytes), ec);
        if (!ec && n > 0) arrived_.assign(buffer_.get(), n);
        return arrived_;
    }

    boost::asio::awaitable<std::optional<std::string>> read() override {
        namespace asio = boost::asio;
        if (closed_) co_return std::nullopt;
        if (!arrived_.empty()) co_return std::exchange(arrived_, {});
        // What has already arrived is taken at once, without a trip through the reactor.
        boost::system::error_code ec;
        std::size_t n = socket_.read_some(asio::buffer(buffer_.get(), readChunkBytes), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again)
            std::tie(ec, n) = co_await socket_.async_read_some(asio::buffer(buffer_.get(), readChunkBytes),
                                                               asio::as_tuple(asio::use_awaitable));
        if (closed_ || n == 0) co_return std::nullopt;
        std::string chunk(buffer_.get(), n);
        co_return chunk;
    }

    // Asio sends on sockets with MSG_NOSIGNAL, so a client that has gone is an EPIPE here, never
    // a SIGPIPE in the application. A write the client does not take within the write time-out
    // ends the connection: a client that stops reading cannot hold a relay and its upstream.
    boost::asio::awaitable<void> write(std::string bytes) override {
        namespace asio = boost::asio;
        if (closed_ || writeFailed_ || bytes.empty()) co_return;
        auto deadline = std::make_shared<asio::steady_timer>(socket_.get_executor(), writeTimeout_);
        deadline->async_wait([weak = this->weak_from_this()](boost::system::error_code ec) {
            if (ec) return;
            if (const auto self = weak.lock()) self->abort();
        });
        auto [ec, n] =
            co_await asio::async_write(socket_, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
        (void)n;
        deadline->cancel();
        if (ec) writeFailed_ = true;
    }

    boost::asio::awaitable<void> close() override {
        namespace asio = boost::asio;
        stopDeadline();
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

    // Ends the connection at `deadlineNanos` on the clock unless `requestRead` comes first.
    void closeAt(std::uint64_t deadlineNanos) {
        if (deadline_) return;
        deadline_ = std::make_shared<Deadline>();
        // Spawned on the connection's own strand, which runs this too.
        boost::asio::co_spawn(
            socket_.get_executor(),
            watchDeadline(this->weak_from_this(), deadline_, clock_, deadlineNanos, chain_),
            boost::asio::bind_cancellation_slot(deadline_->signal.slot(), boost::asio::detached));
    }
    void requestRead() { stopDeadline(); }

    // The request showed the secret: from now on the connection is never given up to make room.
    void vouch() { vouched_ = true; }
    // Ends the connection unless it has been vouched for; from any thread.
    void giveUp() {
        boost::asio::post(socket_.get_executor(), [weak = this->weak_from_this()] {
            if (const auto self = weak.lock(); self && !self->vouched_) self->abort();
        });
    }

private:
    // Shared by the connection and the coroutine that watches the deadline, so that the signal
    // outlives every operation the coroutine has bound to it, whichever of the two ends first.
    // Touched only on the connection's strand.
    struct Deadline {
        boost::asio::cancellation_signal signal;
        bool started = false;
        bool stopped = false;
        bool ended = false;
    };

    static boost::asio::awaitable<void> watchDeadline(std::weak_ptr<ProxyConnection> weak,
                                                      std::shared_ptr<Deadline> deadline,
                                                      std::shared_ptr<MonotonicClock> clock,
                                                      std::uint64_t deadlineNanos,
                                                      std::shared_ptr<void> chain) {
        (void)chain; // held by the frame until the watch ends
        deadline->started = true;
        // A sleep the signal cuts short returns at once; one that ran out ends the connection.
        if (!deadline->stopped) co_await clock->sleepUntil(deadlineNanos);
        deadline->ended = true;
        if (deadline->stopped || clock->nowNanos() < deadlineNanos) co_return;
        if (const auto self = weak.lock()) self->abort();
    }

    // Emitted only while the coroutine is asleep: before it starts, the flag alone stops it.
    void stopDeadline() {
        if (!deadline_ || deadline_->stopped) return;
        deadline_->stopped = true;
        if (deadline_->started && !deadline_->ended)
            deadline_->signal.emit(boost::asio::cancellation_type::terminal);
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
    std::chrono::steady_clock::duration writeTimeout_;
    std::string arrived_;
    std::shared_ptr<Deadline> deadline_;
    std::shared_ptr<void> chain_;
    bool vouched_ = false;
    bool closed_ = false;
    bool writeFailed_ = false;
};

} // namespace morvane::tokenproxy
