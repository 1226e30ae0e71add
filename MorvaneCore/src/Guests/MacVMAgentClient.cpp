/*
 * Talks to the agent inside a guest over one stream, with one JSON line per request and one per
 * reply. Public calls hop to the client's strand, where the functions in Bodies work on the shared
 * state: the socket, the read buffer, the closed flag and the count of owed replies. Requests take
 * turns, so one exchange at a time writes its line and reads up to its own reply. handshake
 * connects and pings once, and awaitReady repeats it until the agent answers, the machine is gone
 * or the boot deadline passes.
 */
#include "MorvaneCore/Guests/MacVMAgentClient.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "MorvaneCore/Guests/MacVMAgentError.h"
#include "MorvaneCore/Guests/MacVMAgentTimeout.h"
#include "MorvaneCore/Guests/MacVMAgentWire.h"
#include "MorvaneCore/Guests/MacVMError.h"
#include "MorvaneCore/Platform/Check.h"
#include "MorvaneCore/Platform/StrandHop.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

// One read takes at most this much.
constexpr std::size_t agentClientReadChunk = 262'144;

// Zero, negative, infinite and NaN limits all become zero, so an infinite timeout means no
// waiting, not endless waiting. The cap keeps a huge value from overflowing the clock's integer
// count in the cast.
std::chrono::steady_clock::duration agentClientSeconds(double seconds) {
    if (!std::isfinite(seconds) || seconds <= 0) return std::chrono::steady_clock::duration::zero();
    constexpr double longest = 1e9;
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(std::min(seconds, longest)));
}

// The errno of a socket failure, as the messages quote it.
int agentClientErrno(const boost::system::error_code& error) {
    // Codes of other categories, such as asio's own end-of-file, are not errno numbers, so EIO
    // stands in for them.
    return error.category() == boost::system::system_category() ? error.value() : EIO;
}

// The channel is held for as long as the connect runs, which may be past the bounded wait.
asio::awaitable<MacVMGuestChannel::Stream>
agentClientConnect(std::shared_ptr<const MacVMGuestChannel> channel, std::uint32_t port,
                   asio::any_io_executor executor) {
    auto connecting = channel->connect(port, std::move(executor));
    co_return co_await std::move(connecting);
}

} // namespace

// The halves of the public calls that run on the strand. They take the client as a shared pointer,
// which keeps it alive while the coroutine is suspended, even if the caller drops its own
// reference.
struct MacVMAgentClient::Bodies {
    static asio::awaitable<JSONValue> request(std::shared_ptr<MacVMAgentClient> self, std::string op,
                                              JSONObject fields, double timeoutSeconds) {
        MORVANE_CHECK_ON_STRAND(HeldStrand{self->strand_});
        // One deadline for the whole exchange, the wait for its turn excluded.
        auto acquiring = self->turn_.acquire();
        // Awaited outside the try block: if this throws, no turn is held and none must be
        // released.
        co_await std::move(acquiring);
        const auto deadline = Clock::now() + agentClientSeconds(timeoutSeconds);
        std::exception_ptr failure;
        JSONValue reply;
        try {
            // Checked only now, because an earlier request may have closed the connection while
            // this one waited for its turn.
            if (self->closed_ || !self->connection_.is_open())
                throw MacVMAgentError::ioFailed("connection closed");
            fields.set("op", std::move(op));
            auto exchanging = self->exchange(MacVMAgentWire::requestLineRaw(fields), deadline);
            reply = co_await std::move(exchanging);
        } catch (...) {
            // The failure is kept, not thrown on at once, so that success and failure both pass
            // the release below. A turn that was never released would leave later requests waiting
            // for good.
            failure = std::current_exception();
        }
        self->turn_.release();
        if (failure) std::rethrow_exception(failure);
        co_return reply;
    }

    // Doesn't wait for a turn, so it can cut short an exchange in progress: closing the socket
    // wakes the wait in waitReady, which then finds the closed flag set.
    static asio::awaitable<void> close(std::shared_ptr<MacVMAgentClient> self) {
        MORVANE_CHECK_ON_STRAND(HeldStrand{self->strand_});
        self->markClosed();
        co_return;
    }
};

MacVMAgentClient::MacVMAgentClient(MacVMGuestChannel::Stream connection)
    : strand_(asio::make_strand(connection.get_executor())), connection_(std::move(connection)) {
    boost::system::error_code error;
    // Reads and writes are tried directly on the strand, and a blocking socket would stall it. If
    // the mode can't be set, the client starts out closed and requests fail with "connection
    // closed".
    connection_.non_blocking(true, error);
    if (error) closed_ = true;
}

MacVMAgentClient::~MacVMAgentClient() = default;

// Clients must be owned by a shared pointer from the start, since request and close call
// shared_from_this.
std::shared_ptr<MacVMAgentClient> MacVMAgentClient::make(MacVMGuestChannel::Stream connection) {
    return std::shared_ptr<MacVMAgentClient>(new MacVMAgentClient(std::move(connection)));
}

asio::awaitable<JSONValue> MacVMAgentClient::request(std::string op, JSONObject fields,
                                                     double timeoutSeconds) {
    auto hop = onStrand(strand_, &Bodies::request, shared_from_this(), std::move(op), std::move(fields),
                        timeoutSeconds);
    co_return co_await std::move(hop);
}

asio::awaitable<void> MacVMAgentClient::close() {
    auto hop = onStrand(strand_, &Bodies::close, shared_from_this());
    co_await std::move(hop);
}

void MacVMAgentClient::markClosed() {
    // Both conditions are needed: a client whose constructor failed is flagged closed while its
    // socket is still open, and that socket has to be closed here.
    if (closed_ && !connection_.is_open()) return;
    closed_ = true;
    boost::system::error_code ignored;
    connection_.close(ignored);
}

// The caller must hold the turn, or two exchanges would mix their lines and count each other's
// replies.
asio::awaitable<JSONValue> MacVMAgentClient::exchange(std::string line, Clock::time_point deadline) {
    auto writing = writeAll(line, deadline);
    co_await std::move(writing);
    // Counted only once the whole line is out. A write that times out before its first byte owes
    // nothing and leaves the connection usable.
    ++owedReplies_;
    // Replies come in request order: those owed to requests that timed out come first.
    for (;;) {
        auto reading = readLine(deadline);
        std::string reply = co_await std::move(reading);
        // If request A timed out after its line was sent, one reply is owed; sending B makes it
        // two. The first line read brings the count to 1 and is dropped as A's, the second brings
        // it to 0 and belongs to B.
        if (--owedReplies_ > 0) continue;
        co_return MacVMAgentWire::successfulReply(MacVMAgentWire::parseReply(reply));
    }
}

asio::awaitable<void> MacVMAgentClient::writeAll(const std::string& bytes, Clock::time_point deadline) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        boost::system::error_code error;
        const std::size_t count =
            connection_.write_some(asio::buffer(bytes.data() + written, bytes.size() - written), error);
        // Added before the error is looked at, so a retry goes on from the first unsent byte.
        written += count;
        if (!error && count > 0) continue;
        if (error == asio::error::would_block || error == asio::error::try_again ||
            error == asio::error::interrupted) {
            try {
                auto waiting = waitReady(asio::socket_base::wait_write, deadline);
                co_await std::move(waiting);
            } catch (const MacVMAgentError& failure) {
                // The agent has part of a line it would read as the start of the next request:
                // nothing sent on this connection can be told apart from it any more.
                if (failure.kind() == MacVMAgentError::Kind::timeout && written > 0) markClosed();
                throw;
            }
            continue;
        }
        markClosed();
        throw MacVMAgentError::ioFailed("write error " + std::to_string(error ? agentClientErrno(error) : 0));
    }
}

asio::awaitable<std::string> MacVMAgentClient::readLine(Clock::time_point deadline) {
    for (;;) {
        // The bytes before searched_ are known to hold no newline, so a long reply that arrives in
        // pieces isn't scanned again from its start.
        const auto feed = buffer_.find('\n', searched_);
        if (feed != std::string::npos) {
            std::string line = buffer_.substr(0, feed);
            buffer_.erase(0, feed + 1);
            // What follows the newline stays in the buffer for the next call and hasn't been
            // searched yet.
            searched_ = 0;
            co_return line;
        }
        searched_ = buffer_.size();
        // Tested before each read, so the buffer can pass the limit by up to one chunk. The
        // connection is closed because the rest of the oversized line would be taken for the next
        // reply.
        if (buffer_.size() > MacVMAgentWire::replyLimitBytes) {
            markClosed();
            throw MacVMAgentError::protocolError("agent reply exceeded 32 MB without a newline");
        }
        const std::size_t held = buffer_.size();
        buffer_.resize(held + agentClientReadChunk);
        boost::system::error_code error;
        const std::size_t count =
            connection_.read_some(asio::buffer(buffer_.data() + held, agentClientReadChunk), error);
        // Trims the space that the read left unfilled; with nothing read, the buffer is back at
        // its former length.
        buffer_.resize(held + count);
        if (count > 0) continue;
        if (error == asio::error::eof || !error) {
            markClosed();
            throw MacVMAgentError::ioFailed("the agent closed the connection");
        }
        if (error == asio::error::would_block || error == asio::error::try_again ||
            error == asio::error::interrupted) {
            // A timeout thrown here leaves the partial line and searched_ in place. The next
            // request completes that line first and discards it as an owed reply.
            auto waiting = waitReady(asio::socket_base::wait_read, deadline);
            co_await std::move(waiting);
            continue;
        }
        markClosed();
        throw MacVMAgentError::ioFailed("read error " + std::to_string(agentClientErrno(error)));
    }
}

asio::awaitable<void> MacVMAgentClient::waitReady(int wait, Clock::time_point deadline) {
    if (Clock::now() >= deadline) throw MacVMAgentError::timeout();
    asio::steady_timer limit(strand_, deadline);
    using namespace asio::experimental::awaitable_operators;
    // The result comes back as a tuple, so a wait ended by a close doesn't throw its own error and
    // the check of closed_ can report it. Other socket errors surface at the next read or write.
    auto ready = connection_.async_wait(static_cast<asio::socket_base::wait_type>(wait),
                                        asio::as_tuple(asio::use_awaitable));
    auto expired = limit.async_wait(asio::use_awaitable);
    const auto first = co_await (std::move(ready) || std::move(expired));
    // Comes before the timeout check: if the connection was closed as the limit ran out, the close
    // is what gets reported.
    if (closed_) throw MacVMAgentError::ioFailed("connection closed");
    if (first.index() == 1) throw MacVMAgentError::timeout();
}

asio::awaitable<std::shared_ptr<MacVMAgentClient>>
MacVMAgentClient::handshake(std::shared_ptr<const MacVMGuestChannel> channel, std::uint32_t port,
                            MacVMAgentHandshakeLimits limits) {
    const auto executor = co_await asio::this_coro::executor;
    std::optional<MacVMGuestChannel::Stream> connection;
    try {
        auto connecting =
            withAgentTimeout(limits.connectSeconds, agentClientConnect(std::move(channel), port, executor));
        connection.emplace(co_await std::move(connecting));
    } catch (const std::exception&) {
        // A guest that cannot be reached has no agent to speak of; the caller only needs to know that.
        co_return nullptr;
    }
    auto client = make(std::move(*connection));
    std::optional<std::int64_t> version;
    try {
        auto pinging = client->request("ping", {}, limits.pingSeconds);
        const JSONValue reply = co_await std::move(pinging);
        const JSONValue* member = reply["version"];
        version = member ? member->intValue() : std::nullopt;
    } catch (const std::exception&) {
        // As above: no answer is the same as no agent.
        version.reset();
    }
    // An absent or non-integer version leaves the optional empty, which never equals the protocol
    // version, so such an agent is turned away like one of another version.
    if (version == MacVMAgentWire::protocolVersion) co_return client;
    auto closing = client->close();
    co_await std::move(closing);
    co_return nullptr;
}

asio::awaitable<std::shared_ptr<MacVMAgentClient>>
MacVMAgentClient::awaitReady(std::shared_ptr<const MacVMGuestChannel> channel, std::string guestName,
                             MacVMAgentHandshakeLimits limits, std::function<bool()> machineGone) {
    const auto executor = co_await asio::this_coro::executor;
    const auto deadline = Clock::now() + agentClientSeconds(limits.readySeconds);
    // The deadline decides whether another attempt starts, not when one ends: an attempt begun
    // just before it still gets its own connect and ping limits.
    while (Clock::now() < deadline) {
        if (machineGone && machineGone())
            throw MacVMError(MacVMError::Kind::startFailed,
                             "\"" + guestName + "\" stopped before its in-guest agent answered");
        auto attempt = handshake(channel, MacVMAgentWire::agentPort, limits);
        auto client = co_await std::move(attempt);
        if (client) co_return client;
        asio::steady_timer pause(executor, agentClientSeconds(limits.retryPauseSeconds));
        auto pausing = pause.async_wait(asio::use_awaitable);
        co_await std::move(pausing);
    }
    throw MacVMError(MacVMError::Kind::agentUnavailable,
                     "the in-guest agent never answered a vsock ping for \"" + guestName +
                         "\" within the boot deadline");
}

} // namespace morvane
