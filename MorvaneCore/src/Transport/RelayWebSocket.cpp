#include "MorvaneCore/Transport/RelayWebSocket.h"

#include <atomic>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "../Net/ClientWebSocketStream.h"
#include "MorvaneCore/Net/WebSocketClient.h"
#include "MorvaneCore/Platform/OneShotEvent.h"
#include "MorvaneCore/Platform/WaiterList.h"
#include "MorvaneCore/Transport/BootClock.h"
#include "MorvaneCore/Transport/RelayAPI.h"
#include "MorvaneCore/Transport/ServiceEndpoints.h"

namespace morvane {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using net::ClientWebSocketStream;

constexpr auto relayTupled = asio::as_tuple(asio::use_awaitable);
// A closing handshake the relay does not answer is cut off after this.
constexpr std::chrono::seconds relayCloseGrace{3};

[[noreturn]] void relaySocketFailure(const std::string& sentence) {
    throw std::runtime_error(sentence);
}

// The received messages waiting for the consumer. The reader waits for room before each read,
// so a consumer that falls behind holds the relay back instead of filling memory.
class RelayInbound final : public RelayMessageStream {
public:
    void push(RelayMessage message) {
        std::lock_guard guard(mutex_);
        if (finished_) return;
        bytes_ += message.bytes.size();
        messages_.push_back(std::move(message));
        readers_.notifyAll();
    }

    void finish() {
        std::lock_guard guard(mutex_);
        finished_ = true;
        readers_.notifyAll();
        room_.notifyAll();
    }

    bool isFinished() const {
        std::lock_guard guard(mutex_);
        return finished_;
    }

    // True while the reader is held back by the consumer.
    bool full() const {
        std::lock_guard guard(mutex_);
        return !finished_ && bytes_ >= RelayWebSocket::inboundLimitBytes;
    }

    asio::awaitable<void> waitForRoom() {
        co_await room_.wait(mutex_,
                            [this] { return finished_ || bytes_ < RelayWebSocket::inboundLimitBytes; });
    }

    asio::awaitable<std::optional<RelayMessage>> next() override {
        for (;;) {
            {
                std::lock_guard guard(mutex_);
                if (!messages_.empty()) {
                    RelayMessage message = std::move(messages_.front());
                    messages_.pop_front();
                    bytes_ -= message.bytes.size();
                    room_.notifyAll();
                    co_return message;
                }
                if (finished_) co_return std::nullopt;
            }
            co_await readers_.wait(mutex_, [this] { return !messages_.empty() || finished_; });
        }
    }

private:
    mutable std::mutex mutex_;
    std::deque<RelayMessage> messages_;
    std::size_t bytes_ = 0;
    bool finished_ = false;
    WaiterList readers_;
    WaiterList room_;
};

// The first of several outcomes of a connect: a pong, a message, the time-out, a failure. Later
// ones are dropped.
class RelayOnceResult {
public:
    void settle(std::exception_ptr failure) {
        {
            std::lock_guard guard(mutex_);
            if (settled_) return;
            settled_ = true;
            failure_ = std::move(failure);
        }
        done_.set();
    }

    asio::awaitable<void> value() {
        co_await done_.wait();
        std::exception_ptr failure;
        {
            std::lock_guard guard(mutex_);
            failure = failure_;
        }
        if (failure) std::rethrow_exception(failure);
    }

private:
    std::mutex mutex_;
    bool settled_ = false;
    std::exception_ptr failure_;
    OneShotEvent done_;
};

struct RelayOutgoing {
    enum class Kind { binary, text, ping };
    Kind kind = Kind::binary;
    std::shared_ptr<const std::vector<std::uint8_t>> bytes;
    std::size_t size() const { return bytes ? bytes->size() : 0; }
};

} // namespace

struct RelayWebSocket::Impl : std::enable_shared_from_this<RelayWebSocket::Impl> {
    Impl(asio::any_io_executor executor, WebSocketURL target, Options settings)
        : strand(asio::make_strand(std::move(executor))), options(settings),
          stream(strand, std::move(target), streamSettings()), watchdog(strand), closeTimer(strand),
          inbound(std::make_shared<RelayInbound>()), lastInboundAt(BootClock::now()) {}

    static ClientWebSocketStream::Settings streamSettings() {
        ClientWebSocketStream::Settings settings;
        // Beast's keep-alive pings stay off either way: the watchdog pings, on the clock that counts
        // suspends.
        settings.handshakeTimeout = std::chrono::seconds(15);
        settings.messageLimit = maxMessageBytes;
        // connect checked the name; this holds for whatever addresses it resolves to.
        settings.plainOnlyToLoopback = true;
        settings.abandonedSentence = "The relay socket was closed.";
        return settings;
    }

    asio::strand<asio::any_io_executor> strand;
    const Options options;
    ClientWebSocketStream stream;
    BootTimer watchdog;
    BootTimer closeTimer;
    const std::shared_ptr<RelayInbound> inbound;

    // On the strand.
    std::deque<RelayOutgoing> outbound;
    bool open = false;
    bool writing = false;
    bool writerFailed = false;
    bool closed = false;
    // Settled by the first pong; the connect waits for it (or for a message, or its time-out).
    std::shared_ptr<RelayOnceResult> connectOutcome;

    // Any thread.
    std::atomic<bool> closing{false};
    std::atomic<std::size_t> queuedBytes{0};

    // Guards the watchdog's view of the relay's liveness; never held across a call out.
    std::mutex liveLock;
    std::optional<BootClock::time_point> pingSentAt;
    BootClock::time_point lastInboundAt;
    std::function<void()> onFirstInbound;

    template <class Operation> auto withSocket(Operation&& operation) {
        return stream.withSocket(std::forward<Operation>(operation));
    }
    const WebSocketURL& url() const { return stream.url(); }

    static asio::awaitable<void> run(std::shared_ptr<Impl> self);
    asio::awaitable<void> openConnection();
    static asio::awaitable<void> receive(std::shared_ptr<Impl> self);
    static asio::awaitable<void> watch(std::weak_ptr<Impl> weak);
    static asio::awaitable<void> writeLoop(std::shared_ptr<Impl> self);
    static asio::awaitable<void> sendClose(std::shared_ptr<Impl> self);

    void noteInbound();
    void notePong();
    void enqueue(RelayOutgoing item);
    void closeHere();
};

asio::awaitable<void> RelayWebSocket::Impl::run(std::shared_ptr<Impl> self) {
    try {
        co_await self->openConnection();
    } catch (...) {
        self->connectOutcome->settle(std::current_exception());
        co_return;
    }
    if (self->closed) {
        self->connectOutcome->settle(
            std::make_exception_ptr(std::runtime_error("The relay socket was closed.")));
        co_return;
    }
    self->open = true;
    // The connect's own ping: its pong settles the connect and leaves the watchdog's state alone.
    self->enqueue({RelayOutgoing::Kind::ping, nullptr});
    asio::co_spawn(self->strand, receive(self), asio::detached);
    asio::co_spawn(self->strand, watch(self), asio::detached);
}

asio::awaitable<void> RelayWebSocket::Impl::openConnection() {
    co_await stream.open();
    withSocket([this](auto& socket) {
        // One frame per message and a large masking buffer: a relay frame is often megabytes.
        socket.auto_fragment(false);
        socket.write_buffer_bytes(256 * 1024);
        socket.binary(true);
        socket.control_callback([weak = weak_from_this()](websocket::frame_type kind, beast::string_view) {
            if (kind != websocket::frame_type::pong) return;
            if (const auto self = weak.lock()) self->notePong();
        });
    });
}

asio::awaitable<void> RelayWebSocket::Impl::receive(std::shared_ptr<Impl> self) {
    for (;;) {
        try {
            co_await self->inbound->waitForRoom();
        } catch (const boost::system::system_error&) {
            break;
        }
        if (self->closed || self->inbound->isFinished()) break;
        beast::flat_buffer buffer;
        const ClientWebSocketStream::Read read = co_await self->stream.read(buffer);
        // A lost connection or an oversize message ends the inbound messages; the writer and
        // the watchdog go on until the owner closes the socket.
        if (read.error) break;
        self->noteInbound();
        const auto data = buffer.data();
        const auto* begin = static_cast<const std::uint8_t*>(data.data());
        RelayMessage message;
        message.kind = read.text ? RelayMessage::Kind::text : RelayMessage::Kind::binary;
        message.bytes.assign(begin, begin + data.size());
        self->inbound->push(std::move(message));
    }
    self->inbound->finish();
}

asio::awaitable<void> RelayWebSocket::Impl::watch(std::weak_ptr<Impl> weak) {
    for (;;) {
        const auto self = weak.lock();
        if (!self || self->closed) co_return;
        self->watchdog.expires_after(self->options.watchdogInterval);
        // An interrupted sleep counts as finished; close() cancels it and ends the loop below.
        co_await self->watchdog.async_wait(relayTupled);
        if (self->closed) co_return;
        bool dead = false;
        {
            std::lock_guard guard(self->liveLock);
            if (self->inbound->full()) {
                // The consumer holds the reader back, so pongs wait unread: no judgement now.
                self->pingSentAt.reset();
                continue;
            }
            dead = self->pingSentAt && self->lastInboundAt < *self->pingSentAt;
            if (!dead) self->pingSentAt = BootClock::now();
        }
        if (dead) {
            self->closeHere();
            co_return;
        }
        self->enqueue({RelayOutgoing::Kind::ping, nullptr});
    }
}

void RelayWebSocket::Impl::noteInbound() {
    std::function<void()> first;
    {
        std::lock_guard guard(liveLock);
        lastInboundAt = BootClock::now();
        first = std::exchange(onFirstInbound, nullptr);
    }
    if (first) first();
}

void RelayWebSocket::Impl::notePong() {
    {
        std::lock_guard guard(liveLock);
        pingSentAt.reset();
    }
    connectOutcome->settle(nullptr);
}

void RelayWebSocket::Impl::enqueue(RelayOutgoing item) {
    if (closed || writerFailed) {
        queuedBytes -= item.size();
        return;
    }
    // A ping goes before the messages still waiting: a long outbound queue must not make a
    // live relay look dead.
    if (item.kind == RelayOutgoing::Kind::ping)
        outbound.push_front(std::move(item));
    else
        outbound.push_back(std::move(item));
    if (!writing && open) {
        writing = true;
        asio::co_spawn(strand, writeLoop(shared_from_this()), asio::detached);
    }
}

asio::awaitable<void> RelayWebSocket::Impl::writeLoop(std::shared_ptr<Impl> self) {
    while (!self->closed && !self->outbound.empty()) {
        RelayOutgoing item = std::move(self->outbound.front());
        self->outbound.pop_front();
        boost::system::error_code error;
        if (item.kind == RelayOutgoing::Kind::ping) {
            std::tie(error) = co_await self->withSocket(
                [](auto& socket) { return socket.async_ping(websocket::ping_data(), relayTupled); });
        } else {
            const bool text = item.kind == RelayOutgoing::Kind::text;
            std::size_t written = 0;
            std::tie(error, written) = co_await self->withSocket([&item, text](auto& socket) {
                socket.text(text);
                return socket.async_write(asio::buffer(*item.bytes), relayTupled);
            });
            self->queuedBytes -= item.size();
        }
        if (error) {
            if (item.kind == RelayOutgoing::Kind::ping) {
                // Before the connect has been proved this fails the connect; after it, a ping that
                // cannot go out means the connection is gone.
                self->connectOutcome->settle(std::make_exception_ptr(std::runtime_error(
                    "The ping to " + self->url().hostHeader() + " failed: " + error.message() + ".")));
                self->closeHere();
                break;
            }
            // Later messages are never sent; the failure shows through the reader or the watchdog.
            self->writerFailed = true;
            for (const auto& dropped : self->outbound)
                self->queuedBytes -= dropped.size();
            self->outbound.clear();
            break;
        }
    }
    self->writing = false;
    if (self->closed && self->open) asio::co_spawn(self->strand, sendClose(self), asio::detached);
}

asio::awaitable<void> RelayWebSocket::Impl::sendClose(std::shared_ptr<Impl> self) {
    self->open = false; // exactly one closing handshake
    self->closeTimer.expires_after(relayCloseGrace);
    self->closeTimer.async_wait([weak = std::weak_ptr<Impl>(self)](boost::system::error_code error) {
        if (error) return;
        if (const auto late = weak.lock()) late->stream.lowest().close();
    });
    co_await self->stream.closeGoingAway();
    self->closeTimer.cancel();
    self->stream.lowest().close();
}

void RelayWebSocket::Impl::closeHere() {
    if (closed) return;
    closed = true;
    closing = true;
    for (const auto& dropped : outbound)
        queuedBytes -= dropped.size();
    outbound.clear();
    inbound->finish();
    watchdog.cancel();
    connectOutcome->settle(std::make_exception_ptr(std::runtime_error("The relay socket was closed.")));
    if (!open) {
        stream.abandon();
        return;
    }
    // The closing handshake follows the message being written, if any.
    if (!writing) asio::co_spawn(strand, sendClose(shared_from_this()), asio::detached);
}

RelayWebSocket::RelayWebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

RelayWebSocket::~RelayWebSocket() {
    close();
}

asio::awaitable<std::shared_ptr<RelayWebSocket>> RelayWebSocket::connect(asio::any_io_executor executor,
                                                                         std::string url,
                                                                         std::chrono::milliseconds timeout,
                                                                         Options options) {
    auto parsed = WebSocketURL::parse(url);
    if (!parsed) relaySocketFailure("The relay address is not a ws or wss URL.");
    if (!parsed->unusable.empty()) relaySocketFailure(parsed->unusable);
    // Without TLS the connection token and every frame would cross the network in the clear.
    if (!parsed->secure && !ServiceEndpoints::isLoopbackHost(parsed->host))
        relaySocketFailure(
            "The relay address uses ws to a host that is not this machine; only wss is allowed.");

    auto impl = std::make_shared<Impl>(executor, std::move(*parsed), options);
    auto outcome = std::make_shared<RelayOnceResult>();
    impl->connectOutcome = outcome;
    impl->onFirstInbound = [outcome] { outcome->settle(nullptr); };
    std::shared_ptr<RelayWebSocket> socket(new RelayWebSocket(impl));

    asio::co_spawn(impl->strand, Impl::run(impl), asio::detached);
    auto timer = std::make_shared<BootTimer>(impl->strand);
    asio::post(impl->strand, [timer, outcome, timeout] {
        timer->expires_after(timeout);
        timer->async_wait([outcome](boost::system::error_code error) {
            if (!error) outcome->settle(std::make_exception_ptr(RelayAPI::Error::connectTimedOut()));
        });
    });
    std::exception_ptr failure;
    try {
        co_await outcome->value();
    } catch (...) {
        failure = std::current_exception();
    }
    asio::post(impl->strand, [timer] { timer->cancel(); });
    if (failure) {
        socket->close();
        std::rethrow_exception(failure);
    }
    co_return socket;
}

std::shared_ptr<RelayMessageStream> RelayWebSocket::messages() {
    return impl_->inbound;
}

void RelayWebSocket::send(std::vector<std::uint8_t> bytes) {
    if (impl_->closing) return;
    const std::size_t size = bytes.size();
    // The relay stopped taking what we send: end the socket rather than grow without bound.
    if (impl_->queuedBytes.fetch_add(size) + size > outboundLimitBytes) {
        impl_->queuedBytes -= size;
        close();
        return;
    }
    asio::post(impl_->strand,
               [impl = impl_, item = RelayOutgoing{RelayOutgoing::Kind::binary,
                                                   std::make_shared<const std::vector<std::uint8_t>>(
                                                       std::move(bytes))}]() mutable {
                   impl->enqueue(std::move(item));
               });
}

void RelayWebSocket::sendText(std::string text) {
    if (impl_->closing) return;
    auto bytes = std::make_shared<const std::vector<std::uint8_t>>(text.begin(), text.end());
    impl_->queuedBytes += bytes->size();
    asio::post(impl_->strand,
               [impl = impl_, item = RelayOutgoing{RelayOutgoing::Kind::text, std::move(bytes)}]() mutable {
                   impl->enqueue(std::move(item));
               });
}

void RelayWebSocket::close() {
    if (impl_->closing.exchange(true)) return;
    // Buffered messages are still handed out; nothing more arrives.
    impl_->inbound->finish();
    asio::post(impl_->strand, [impl = impl_] { impl->closeHere(); });
}

const std::string& RelayWebSocket::host() const {
    return impl_->url().host;
}

} // namespace morvane
