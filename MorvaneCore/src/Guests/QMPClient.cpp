/*
 * Talks QMP, a protocol of one JSON object per line, over a local stream socket. connect reads the
 * greeting itself, then starts readLoop, which from then on is the one reader and hands each line
 * to handleLine. execute queues a Pending entry, sends its command and sleeps on the entry's timer
 * until handleLine or failAll fills the entry in and cancels that timer. The socket, the read loop
 * and the timers are bound to one strand, on which the shared queue and buffer are used without a
 * lock.
 */
#include "QMPClient.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "MorvaneCore/Platform/Log.h"

namespace morvane {

namespace asio = boost::asio;
namespace json = boost::json;

QMPClient::QMPClient(Strand strand, EventHandler onEvent)
    : strand_(std::move(strand)), onEvent_(std::move(onEvent)), socket_(strand_) {}

// At least one attempt is made even if the deadline has passed, because the deadline and
// keepTrying are consulted after a failure. Failed attempts are 50 ms apart.
asio::awaitable<void> QMPClient::connect(std::string socketPath, Clock::time_point deadline,
                                         std::function<bool()> keepTrying) {
    const asio::local::stream_protocol::endpoint endpoint(socketPath);
    for (;;) {
        // Each attempt gets a fresh socket, since the one that failed is closed below.
        socket_ = asio::local::stream_protocol::socket(strand_);
        auto attempt = socket_.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
        auto [error] = co_await std::move(attempt);
        if (!error) break;
        socket_.close();
        if (Clock::now() >= deadline) throw QMPError("no answer on the machine socket: " + error.message());
        if (!keepTrying()) throw QMPError("the machine ended before its socket answered");
        asio::steady_timer pause(strand_, std::chrono::milliseconds(50));
        auto napping = pause.async_wait(asio::as_tuple(asio::use_awaitable));
        co_await std::move(napping);
    }
    auto greetingRead = readLine();
    const std::string greeting = co_await std::move(greetingRead);
    json::error_code parseError;
    const json::value parsed = json::parse(greeting, parseError);
    if (parseError || !parsed.is_object() || !parsed.as_object().contains("QMP"))
        throw QMPError("the machine socket did not greet as expected");
    // Has to be set before the loop starts and before execute is called, as both test it.
    connected_ = true;
    // The loop starts after the greeting is read, so that two reads never compete for the buffer.
    // The client must be owned by a shared_ptr for shared_from_this to work.
    asio::co_spawn(strand_, readLoop(shared_from_this()), asio::detached);
    // QMP takes other commands only after this negotiation, whose reply arrives through the loop
    // just started.
    auto negotiation = execute("qmp_capabilities");
    co_await std::move(negotiation);
}

asio::awaitable<std::string> QMPClient::readLine() {
    auto reading = asio::async_read_until(socket_, asio::dynamic_buffer(buffer_), '\n',
                                          asio::as_tuple(asio::use_awaitable));
    auto [error, length] = co_await std::move(reading);
    if (error) throw QMPError("the machine socket closed: " + error.message());
    // One read may bring in more than a line. With {"a":1}, a newline and {"b" in the buffer,
    // length is 8: the line takes those 8 bytes, newline included, and {"b" stays for the next
    // call.
    std::string line = buffer_.substr(0, length);
    buffer_.erase(0, length);
    co_return line;
}

// Holding self keeps the client alive while a read is outstanding.
asio::awaitable<void> QMPClient::readLoop(std::shared_ptr<QMPClient> self) {
    std::string reason = "the machine socket closed";
    try {
        while (self->connected_) {
            auto reading = self->readLine();
            const std::string line = co_await std::move(reading);
            self->handleLine(line);
        }
    } catch (const std::exception& error) {
        reason = error.what();
    }
    self->connected_ = false;
    // Nobody reads replies any more, so the calls still waiting are woken now instead of running
    // into their time limits.
    self->failAll(reason);
}

void QMPClient::handleLine(const std::string& line) {
    json::error_code parseError;
    json::value parsed = json::parse(line, parseError);
    if (parseError || !parsed.is_object()) {
        logError(LogCategory::platform, "machine socket sent a line that is no JSON object");
        return;
    }
    json::object& message = parsed.as_object();
    if (const auto* event = message.if_contains("event")) {
        if (event->is_string() && onEvent_) onEvent_(std::string(event->as_string()));
        return;
    }
    if (!message.contains("return") && !message.contains("error")) return;
    if (pending_.empty()) return;
    // Commands are sent without an id, so a reply is matched by order and belongs to the oldest
    // entry, even one whose caller has already timed out.
    std::shared_ptr<Pending> call = pending_.front();
    pending_.pop_front();
    if (const auto* failure = message.if_contains("error")) {
        const auto* description = failure->is_object() ? failure->as_object().if_contains("desc") : nullptr;
        call->failure = description && description->is_string()
                            ? std::string(description->as_string())
                            : std::string("the machine refused the command");
    } else {
        call->reply = message["return"];
    }
    // Set before the cancel, because the woken execute looks at this flag to tell an answer from a
    // timeout.
    call->done = true;
    call->timer.cancel();
}

void QMPClient::failAll(const std::string& reason) {
    for (const auto& call : pending_) {
        call->failure = reason;
        call->done = true;
        call->timer.cancel();
    }
    pending_.clear();
}

// Writes the whole text, resuming after partial writes: if 60 of 100 bytes go out, the next round
// sends the other 40. A negative passFd passes no descriptor.
asio::awaitable<void> QMPClient::send(std::string text, int passFd) {
    std::size_t sent = 0;
    while (sent < text.size()) {
        msghdr header{};
        iovec part{text.data() + sent, text.size() - sent};
        header.msg_iov = &part;
        header.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        // The descriptor travels with the first bytes that get through. A round that would block
        // leaves sent at 0 and attaches it again; later rounds omit it, so the peer does not
        // receive it twice.
        if (passFd >= 0 && sent == 0) {
            header.msg_control = control;
            header.msg_controllen = sizeof(control);
            cmsghdr* rights = CMSG_FIRSTHDR(&header);
            rights->cmsg_level = SOL_SOCKET;
            rights->cmsg_type = SCM_RIGHTS;
            rights->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(rights), &passFd, sizeof(int));
        }
        // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE, and MSG_DONTWAIT
        // keeps a full socket from blocking the strand.
        const ssize_t written = ::sendmsg(socket_.native_handle(), &header, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (written > 0) {
            sent += static_cast<std::size_t>(written);
            continue;
        }
        if (written < 0 && errno == EINTR) continue;
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            auto writable =
                socket_.async_wait(asio::socket_base::wait_write, asio::as_tuple(asio::use_awaitable));
            auto [error] = co_await std::move(writable);
            if (error) throw QMPError("the machine socket closed: " + error.message());
            continue;
        }
        throw QMPError(std::string("the machine socket closed: ") + std::strerror(errno));
    }
}

asio::awaitable<json::value> QMPClient::execute(std::string command, json::object arguments, int passFd,
                                                std::chrono::seconds limit) {
    // The gate is held until the command is answered or fails, so callers take turns.
    auto acquiring = gate_.acquire();
    co_await std::move(acquiring);
    std::exception_ptr failure;
    json::value result;
    try {
        // Checked after the gate, as the connection may have ended while this call waited its
        // turn.
        if (!connected_) throw QMPError("the machine socket is not connected");
        json::object message{{"execute", command}};
        if (!arguments.empty()) message["arguments"] = std::move(arguments);
        auto call = std::make_shared<Pending>(strand_);
        pending_.push_back(call);
        auto sending = send(json::serialize(message) + "\n", passFd);
        co_await std::move(sending);
        // The limit counts from the end of the send; time spent at the gate or sending is not
        // included.
        call->timer.expires_after(limit);
        // The reply may arrive while the send is still suspended; done is then already set and no
        // wait begins, so the earlier cancel is not missed.
        while (!call->done) {
            auto waiting = call->timer.async_wait(asio::as_tuple(asio::use_awaitable));
            auto [error] = co_await std::move(waiting);
            if (!error && !call->done) {
                // The answer may still come; it stays queued so that it is not taken for the
                // answer to the next command.
                throw QMPError("the machine did not answer \"" + command + "\" in time");
            }
        }
        if (!call->failure.empty()) throw QMPError(call->failure);
        result = std::move(call->reply);
    } catch (...) {
        failure = std::current_exception();
    }
    // Success and failure both pass here, which is why the exception is stored above and rethrown
    // only after the release.
    gate_.release();
    if (failure) std::rethrow_exception(failure);
    co_return result;
}

// Does not touch the queue: closing the socket ends the outstanding read with an error, and
// readLoop then fails the pending calls. Errors are ignored because the socket may already be
// disconnected.
void QMPClient::close() {
    connected_ = false;
    boost::system::error_code ignored;
    socket_.shutdown(asio::socket_base::shutdown_both, ignored);
    socket_.close(ignored);
}

} // namespace morvane
