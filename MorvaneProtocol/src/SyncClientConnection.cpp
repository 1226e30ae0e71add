/*
 * Runs the client side of one encrypted connection to a host and reports its life as a stream of
 * events. A pump moves frames from the channel into an inbound queue; the run performs the
 * handshake, exchanges hello and welcome, then opens and decodes each further frame until the link
 * ends. A keepalive beside it sends pings and closes a silent channel. These coroutines and the
 * public calls work on one strand, so the session, timer and time stamps need no lock, while the
 * event stream has its own mutex for readers elsewhere.
 */
#include "MorvaneProtocol/SyncClientConnection.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "MorvaneProtocol/ConnectionOpening.h"

namespace morvane {

namespace asio = boost::asio;

// A suspended reader together with the executor it must resume on.
struct SyncClientConnection::EventStream::Waiter {
    asio::any_completion_handler<void()> handler;
    asio::any_io_executor executor;
    void complete() && {
        // Posting keeps the handler from running inside this call. The callers hold the stream's
        // mutex, and the resumed reader locks it again.
        asio::post(executor, [handler = std::move(handler)]() mutable { std::move(handler)(); });
    }
};

// Defaulted here, where Waiter is a complete type, since the unique_ptr that holds one needs that
// to delete it.
SyncClientConnection::EventStream::EventStream() = default;
SyncClientConnection::EventStream::~EventStream() = default;

// Hands out queued events in order and waits when there are none. There is one waiter slot, so
// only one coroutine may wait here at a time.
asio::awaitable<std::optional<SyncClientConnection::Event>> SyncClientConnection::EventStream::next() {
    for (;;) {
        {
            std::lock_guard guard(mutex_);
            if (!events_.empty()) {
                Event event = std::move(events_.front());
                events_.pop_front();
                co_return event;
            }
            // Tested after the queue, so events pushed before the finish are still delivered
            // before the end is reported.
            if (finished_) co_return std::nullopt;
        }
        // The lock cannot be held across the suspension, so the wait starts unlocked and the loop
        // looks at the queue again after waking.
        co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
            [this](auto handler) {
                std::lock_guard guard(mutex_);
                // Read before the handler is moved into the waiter, while it still carries its
                // executor.
                auto executor = asio::get_associated_executor(handler);
                Waiter waiter{std::move(handler), std::move(executor)};
                // An event or a finish may have arrived between the first check and this one.
                // Storing the waiter regardless would leave it asleep with work already queued.
                if (!events_.empty() || finished_) {
                    std::move(waiter).complete();
                    return;
                }
                waiter_ = std::make_unique<Waiter>(std::move(waiter));
            },
            asio::use_awaitable);
    }
}

// Call with the mutex held. Moving the waiter out empties the slot, so a reader is completed only
// once.
void SyncClientConnection::EventStream::wake() {
    if (std::unique_ptr<Waiter> waiter = std::move(waiter_)) std::move(*waiter).complete();
}

void SyncClientConnection::EventStream::push(Event event) {
    std::lock_guard guard(mutex_);
    if (finished_) return;
    events_.push_back(std::move(event));
    wake();
}

void SyncClientConnection::EventStream::finish() {
    std::lock_guard guard(mutex_);
    finished_ = true;
    wake();
}

SyncClientConnection::SyncClientConnection(asio::any_io_executor executor,
                                           std::shared_ptr<FrameChannel> channel, DeviceIdentity identity,
                                           std::vector<std::uint8_t> hostStaticKey, Mode mode,
                                           Settings settings, Timing timing)
    : strand_(asio::make_strand(executor)), channel_(std::move(channel)), identity_(std::move(identity)),
      hostStaticKey_(std::move(hostStaticKey)), mode_(std::move(mode)), settings_(std::move(settings)),
      timing_(timing) {}

std::shared_ptr<SyncClientConnection>
SyncClientConnection::make(asio::any_io_executor executor, std::shared_ptr<FrameChannel> channel,
                           DeviceIdentity identity, std::vector<std::uint8_t> hostStaticKey, Mode mode,
                           Settings settings, Timing timing) {
    return std::make_shared<SyncClientConnection>(std::move(executor), std::move(channel),
                                                  std::move(identity), std::move(hostStaticKey),
                                                  std::move(mode), std::move(settings), timing);
}

// The object must already be owned by a shared_ptr, as make arranges, because shared_from_this is
// used below. The stream is created before the run is spawned so that the first event has
// somewhere to go.
std::shared_ptr<SyncClientConnection::EventStream> SyncClientConnection::start() {
    emit_ = std::make_shared<EventStream>();
    // The run holds the client until it ends; the pump and the keepalive hold it weakly.
    asio::co_spawn(
        strand_, [self = shared_from_this()]() { return self->run(); }, asio::detached);
    return emit_;
}

void SyncClientConnection::yield(Event event) {
    if (emit_) emit_->push(std::move(event));
}

void SyncClientConnection::startPump() {
    std::shared_ptr<FrameStream> frames = channel_->frames();
    std::weak_ptr<SyncClientConnection> weak = weak_from_this();
    asio::co_spawn(
        strand_,
        [frames, weak]() -> asio::awaitable<void> {
            for (;;) {
                std::optional<std::vector<std::uint8_t>> frame = co_await frames->next();
                // Locked only after the wait and dropped at the end of each turn, so a pump
                // waiting for a frame does not keep the client alive.
                std::shared_ptr<SyncClientConnection> self = weak.lock();
                if (!frame) {
                    // Ending the inbound queue is how the run learns that the channel is gone: its
                    // pending read returns no frame.
                    if (self) self->inbound_->finish();
                    co_return;
                }
                // With the client gone, remaining frames are read and dropped until the stream
                // ends.
                if (!self) continue;
                // Any frame is a sign of life, stamped before it is opened.
                self->lastInboundAt_ = Clock::now();
                self->pingedSinceInbound_ = false;
                self->inbound_->push(std::move(*frame));
            }
        },
        asio::detached);
}

asio::awaitable<void> SyncClientConnection::run() {
    // The handshake reads from the inbound queue, so the pump has to be started before it.
    startPump();
    yield(Connecting{});
    try {
        try {
            session_ = co_await ConnectionOpening::openAsClient(*channel_, *inbound_, identity_,
                                                                hostStaticKey_, mode_.pairingSecret);
        } catch (const ConnectionRefused& refused) {
            // A host that closes during the handshake is reported as an unauthorized wire error;
            // other refusals go on to the general handler.
            if (refused.reason() == ConnectionRefused::handshakeClosed)
                throw WireError(WireError::Code::unauthorized, "handshake closed");
            throw;
        }
        co_await helloWelcome();
        startKeepalive();
        co_await messageLoop();
    } catch (const WireError& error) {
        yield(WireErrorEvent{error});
    } catch (const std::exception& error) {
        yield(Failed{error.what()});
    }
    // Normal ends and caught errors both arrive here, so Closed follows any error event. It must
    // come before finish, because the stream drops whatever is pushed later.
    cancelKeepalive();
    yield(Closed{});
    if (emit_) emit_->finish();
    channel_->close();
}

// Sends hello and requires the next frame to settle the outcome. It returns only after an accepted
// welcome; the other outcomes throw, and run turns them into events.
asio::awaitable<void> SyncClientConnection::helloWelcome() {
    Hello hello;
    hello.protocolVersion = SyncProtocol::version;
    hello.deviceID = settings_.deviceID;
    hello.deviceLabel = settings_.deviceLabel;
    hello.scopeClaim = settings_.scopeClaim;
    hello.pushToken = settings_.pushToken;
    hello.pushTopic = settings_.pushTopic;
    hello.channel = settings_.releaseChannel;
    hello.deviceKind = settings_.deviceKind;
    hello.clientCaps = settings_.clientCaps;
    hello.addresses = settings_.addresses;
    sendNow(ClientMsg::hello(std::move(hello)));

    std::optional<std::vector<std::uint8_t>> frame = co_await inbound_->next();
    if (!frame) throw WireError(WireError::Code::unauthorized, "closed before welcome");
    if (!session_) throw WireError(WireError::Code::malformed, "no session");
    HostMsg reply = session_->open<HostMsg>(*frame);
    if (const auto* error = reply.payloadIf<HostMsg::Error>()) throw *error;
    if (reply.is<HostMsg::DeviceRemoved>()) {
        yield(Removed{});
        // The owner's answer goes out through `send`; the host closes once it has read it.
        while (co_await inbound_->next()) {
        }
        throw WireError(WireError::Code::unauthorized, removedByHost);
    }
    const Welcome* welcome = reply.payloadIf<HostMsg::WelcomeCase>();
    if (!welcome) throw WireError(WireError::Code::malformed, "expected welcome");
    // The version as well as the channel: a host of another version fails here, not later.
    if (std::optional<WireError> refusal = welcomeRefusal(*welcome, settings_.releaseChannel)) throw *refusal;
    yield(Ready{*welcome});
}

// Must run on the strand. Sealing and sending happen without a suspension between them, so frames
// leave in the order they were sealed. Without a session, or if sealing fails, the message is
// dropped and the caller is not told.
void SyncClientConnection::sendNow(const ClientMsg& message) {
    if (!session_) return;
    std::vector<std::uint8_t> sealed;
    try {
        sealed = session_->seal(message);
    } catch (const std::exception&) {
        return;
    }
    channel_->send(sealed);
}

void SyncClientConnection::cancelKeepalive() {
    if (keepaliveTimer_) keepaliveTimer_->cancel();
    // Cancelling affects only a wait still pending. Clearing the pointer also stops a loop whose
    // wait has already completed, since it compares this field with its own timer.
    keepaliveTimer_.reset();
}

void SyncClientConnection::startKeepalive() {
    // Both marks start afresh, so time spent on the handshake does not count as silence.
    lastInboundAt_ = Clock::now();
    pingedSinceInbound_ = false;
    cancelKeepalive();
    auto timer = std::make_shared<asio::steady_timer>(strand_);
    keepaliveTimer_ = timer;
    std::weak_ptr<SyncClientConnection> weak = weak_from_this();
    asio::co_spawn(
        strand_,
        [timer, weak]() -> asio::awaitable<void> {
            for (;;) {
                Clock::duration interval;
                {
                    // Held only for this block, so that the client can be destroyed during the
                    // wait.
                    std::shared_ptr<SyncClientConnection> self = weak.lock();
                    if (!self || self->keepaliveTimer_ != timer) co_return;
                    interval = self->timing_.keepaliveInterval;
                }
                boost::system::error_code ec;
                timer->expires_after(interval);
                co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
                std::shared_ptr<SyncClientConnection> self = weak.lock();
                if (ec || !self || self->keepaliveTimer_ != timer) co_return;
                // Silence counts against the host only once it was asked: after a hold-up of this
                // side longer than the limit, its answer may be waiting unread.
                if (self->pingedSinceInbound_ && self->lastInboundAt_ &&
                    Clock::now() - *self->lastInboundAt_ > self->timing_.silenceLimit) {
                    // With an interval of 10 s and a limit of 25 s, a host silent from 0 is pinged
                    // at 10 and 20 and cut off at 30, the first tick past the limit.
                    self->channel_->close();
                    co_return;
                }
                // Sent on each tick, whether or not frames arrived in between; the pump clears the
                // mark below at the next frame of any kind.
                self->sendNow(ClientMsg::Ping{});
                self->pingedSinceInbound_ = true;
            }
        },
        asio::detached);
}

asio::awaitable<void> SyncClientConnection::messageLoop() {
    for (;;) {
        std::optional<std::vector<std::uint8_t>> frame = co_await inbound_->next();
        // No frame means the channel ended, which is a normal return and not an error.
        if (!frame || !session_) co_return;
        std::vector<std::uint8_t> plaintext;
        try {
            plaintext = session_->openBytes(std::move(*frame));
        } catch (const std::exception&) {
            // The receive nonce does not advance on a failed open, so every later frame would fail
            // too while still counting as traffic: a deaf link that never times out. End it, and
            // take nothing more from a host that sent it.
            channel_->close();
            co_return;
        }
        std::optional<HostMsg> decoded;
        try {
            decoded.emplace(CBORDecoder().decode<HostMsg>(plaintext));
        } catch (const std::exception&) {
            // The frame was opened, so the receive nonce has moved on and later frames still open.
            // Only this undecodable message is skipped.
            continue;
        }
        HostMsg& message = *decoded;
        if (const Welcome* welcome = message.payloadIf<HostMsg::WelcomeCase>()) {
            // A welcome received later is announced as Ready again, so consumers must expect more
            // than one.
            yield(Ready{*welcome});
        } else if (const WireError* error = message.payloadIf<HostMsg::Error>()) {
            yield(WireErrorEvent{*error});
        } else if (message.is<HostMsg::Unknown>() || message.is<HostMsg::Pong>()) {
            // A pong has done its work by arriving: the pump stamped it before it was opened.
            continue;
        } else {
            yield(Host{std::move(message)});
        }
    }
}

asio::awaitable<void> SyncClientConnection::send(ClientMsg message) {
    // Callers may be on any executor; the hop brings them to the strand that guards the session.
    // Completion means the message was handed on or dropped, not that the host received it.
    co_await asio::post(strand_, asio::use_awaitable);
    sendNow(message);
}

asio::awaitable<void> SyncClientConnection::disconnect() {
    co_await asio::post(strand_, asio::use_awaitable);
    cancelKeepalive();
    // Closed is not emitted here; the run emits it when its own read ends.
    channel_->close();
}

// Pings the host and reports whether any frame arrived after the start, not necessarily the pong.
// The waits leave the strand free, so the pump can stamp frames in the meantime.
asio::awaitable<bool> SyncClientConnection::probeAlive(Clock::duration within) {
    co_await asio::post(strand_, asio::use_awaitable);
    if (!session_) co_return false;
    const Clock::time_point start = Clock::now();
    sendNow(ClientMsg::Ping{});
    // With no time to wait the ping still goes out, but the answer is false.
    if (within <= Clock::duration::zero()) co_return false;
    asio::steady_timer timer(strand_);
    // Checks come only at whole ticks, so the last may fall after the limit: 1000 ms with a tick
    // of 300 ms checks at 300, 600, 900 and 1200.
    for (Clock::duration waited{}; waited < within; waited += timing_.probeTick) {
        timer.expires_after(timing_.probeTick);
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (lastInboundAt_ && *lastInboundAt_ > start) co_return true;
    }
    co_return false;
}

asio::awaitable<std::optional<std::vector<std::uint8_t>>> SyncClientConnection::hostKey() {
    co_await asio::post(strand_, asio::use_awaitable);
    // There is no key to report until the handshake has produced a session; the same holds for the
    // hash below.
    if (!session_) co_return std::nullopt;
    co_return session_->remoteStaticKey();
}

asio::awaitable<std::optional<std::vector<std::uint8_t>>> SyncClientConnection::handshakeHash() {
    co_await asio::post(strand_, asio::use_awaitable);
    if (!session_) co_return std::nullopt;
    co_return session_->handshakeHash();
}

} // namespace morvane
