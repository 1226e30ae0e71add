#include "MorvaneCore/Transport/RelayListener.h"

#include <algorithm>
#include <exception>
#include <set>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/OneShotEvent.h"
#include "MorvaneCore/Transport/BootClock.h"
#include "MorvaneCore/Transport/RelayAPI.h"
#include "MorvaneCore/Transport/SyncTransportError.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

std::string relayRoomPeerDescription(const RelayEnvelope::Tag& tag) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text = "relay:";
    for (const std::uint8_t byte : tag) {
        text += digits[byte >> 4];
        text += digits[byte & 0x0f];
    }
    return text;
}

std::string relayListenerFailureText(std::exception_ptr error) {
    try {
        std::rethrow_exception(std::move(error));
    } catch (const std::exception& failure) {
        return failure.what();
    } catch (...) {
        return "The relay connection failed.";
    }
}

// Starts a background loop on a strand of its own. The start is posted: the loops are spawned
// with the listener's mutex held, and a spawn on a pool thread may otherwise begin the loop at
// once on that thread, which would then wait for the mutex it holds.
void relayListenerSpawn(const asio::any_io_executor& executor, asio::awaitable<void> loop) {
    auto strand = asio::make_strand(executor);
    asio::post(strand, [strand, loop = std::move(loop)]() mutable {
        asio::co_spawn(strand, std::move(loop), asio::detached);
    });
}

} // namespace

// ---- RelayRoomChannel ----

RelayRoomChannel::RelayRoomChannel(RelayEnvelope::Tag tag, std::weak_ptr<RelayListener> listener)
    : tag_(tag), peerDescription_(relayRoomPeerDescription(tag)), listener_(std::move(listener)),
      stream_(std::make_shared<FrameStream>()) {}

void RelayRoomChannel::send(std::span<const std::uint8_t> payload) {
    if (stream_->isFinished()) return;
    const auto listener = listener_.lock();
    if (!listener) return;
    // A payload the 4-byte length cannot describe never leaves: like a failed write, it ends
    // the channel rather than desynchronise the device's stream.
    if (payload.size() > 0xffffffffu) {
        close();
        return;
    }
    const auto socket = listener->currentSocket();
    if (!socket) return;
    // The envelope around one length-prefixed frame, built at once instead of framing and then
    // wrapping: a large frame is copied once.
    std::vector<std::uint8_t> envelope;
    envelope.reserve(RelayEnvelope::headerLength + 4 + payload.size());
    envelope.push_back(RelayEnvelope::version);
    envelope.insert(envelope.end(), tag_.begin(), tag_.end());
    const auto length = static_cast<std::uint32_t>(payload.size());
    for (const int shift : {24, 16, 8, 0})
        envelope.push_back(static_cast<std::uint8_t>(length >> shift));
    envelope.insert(envelope.end(), payload.begin(), payload.end());
    socket->send(std::move(envelope));
}

void RelayRoomChannel::close() {
    if (const auto listener = listener_.lock()) listener->channelClosed(tag_, this);
    stream_->finish();
}

void RelayRoomChannel::receive(std::span<const std::uint8_t> payload) {
    std::vector<std::vector<std::uint8_t>> frames;
    try {
        frames = accumulator_.push(payload);
    } catch (const FrameAccumulator::FramingError&) {
        // The device's stream cannot be resynchronised after an oversize header; its next
        // envelope opens a new channel.
        close();
        return;
    }
    for (auto& frame : frames)
        stream_->push(std::move(frame));
}

// ---- RelayListener: background loops ----

// The loops are static coroutines that hold the listener weakly and end when it is gone, when
// their cancel event is set, or when the listener stops.
struct RelayListener::Loops {
    using Weak = std::weak_ptr<RelayListener>;

    // An interrupted sleep is no error: the caller looks at the cancel event next.
    static asio::awaitable<void> sleep(std::chrono::nanoseconds duration, Cancel cancel) {
        using namespace asio::experimental::awaitable_operators;
        BootTimer timer(co_await asio::this_coro::executor, duration);
        co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || cancel->waitUnlessCancelled());
    }

    static asio::awaitable<void> redial(Weak weak, std::uint64_t generation, bool immediate, Cancel cancel) {
        co_await redialAttempts(weak, generation, immediate, cancel);
        if (const auto self = weak.lock()) {
            // A newer loop keeps its own flag.
            std::lock_guard lock(self->mutex_);
            if (self->redialGeneration_ == generation) self->redialing_ = false;
        }
    }

    static asio::awaitable<void> redialAttempts(Weak weak, std::uint64_t generation, bool immediate,
                                                Cancel cancel) {
        Dial dial;
        RetryDelay retryDelay;
        {
            const auto self = weak.lock();
            if (!self || cancel->isSet()) co_return;
            std::lock_guard lock(self->mutex_);
            if (self->stopped_) co_return;
            dial = self->dial_;
            retryDelay = self->retryDelay_;
        }
        int attempt = 0;
        if (!immediate) {
            attempt = 1;
            co_await sleep(retryDelay(attempt), cancel);
        }
        for (;;) {
            if (cancel->isSet()) co_return;
            std::shared_ptr<RelayRoomSocket> socket;
            std::exception_ptr failure;
            try {
                socket = co_await dial();
                if (!socket) throw RelayAPI::Error::socketClosed();
            } catch (...) {
                failure = std::current_exception();
            }
            if (!failure) {
                co_await installDialled(weak, generation, std::move(socket));
                co_return;
            }
            if (cancel->isSet()) co_return;
            {
                const auto self = weak.lock();
                if (!self) co_return;
                self->report(relayListenerFailureText(failure));
                std::lock_guard lock(self->mutex_);
                if (self->stopped_) co_return;
            }
            if (cancel->isSet()) co_return;
            ++attempt;
            co_await sleep(retryDelay(attempt), cancel);
        }
    }

    // Only the current loop installs its socket; a socket dialled for a loop that was replaced,
    // or after `stop`, is closed at once.
    static asio::awaitable<void> installDialled(Weak weak, std::uint64_t generation,
                                                std::shared_ptr<RelayRoomSocket> socket) {
        const auto self = weak.lock();
        bool installed = false;
        if (self) {
            std::lock_guard lock(self->mutex_);
            if (!self->stopped_ && self->redialGeneration_ == generation) {
                self->socket_ = socket;
                self->pumpLocked(socket);
                installed = true;
            }
        }
        if (!installed) {
            socket->close();
            co_return;
        }
        logInfo(LogCategory::mesh, "The relay room socket is connected");
        self->report(std::nullopt);
    }

    static asio::awaitable<void> watchdog(Weak weak, std::chrono::nanoseconds interval, Cancel cancel) {
        for (;;) {
            if (cancel->isSet()) co_return;
            co_await sleep(interval, cancel);
            if (cancel->isSet()) co_return;
            const auto self = weak.lock();
            if (!self) co_return;
            std::lock_guard lock(self->mutex_);
            if (!self->stopped_ && !self->socket_ && !self->redialing_) {
                logNotice(LogCategory::mesh, "The relay room has neither a socket nor a redial; redialling");
                self->redialLocked(false);
            }
        }
    }

    // Reads one socket. It holds the socket strongly, so that the socket outlives its reader;
    // it ends without reporting when the listener is gone or the reader was cancelled.
    static asio::awaitable<void> pump(Weak weak, std::shared_ptr<RelayRoomSocket> socket, Cancel cancel) {
        using namespace asio::experimental::awaitable_operators;
        const auto messages = socket->messages();
        for (;;) {
            std::optional<RelayMessage> message;
            try {
                auto next = co_await (messages->next() || cancel->waitUnlessCancelled());
                if (next.index() == 1) co_return;
                message = std::move(std::get<0>(next));
            } catch (...) {
                logDroppedError(LogCategory::mesh, "The relay room socket's messages ended in an error");
            }
            if (!message) break;
            const auto self = weak.lock();
            if (!self || cancel->isSet()) co_return;
            if (message->kind == RelayMessage::Kind::text) {
                if (const auto presence = RelayPresence::parse(message->text())) self->reap(*presence);
            } else {
                self->route(message->bytes);
            }
        }
        if (const auto self = weak.lock()) self->socketDied(socket);
    }
};

// ---- RelayListener ----

std::chrono::nanoseconds RelayListener::defaultRetryDelay(int attempt) {
    const double seconds = std::min(2.0 * attempt, 30.0);
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
}

std::shared_ptr<RelayListener> RelayListener::create(asio::any_io_executor executor, Dial dial,
                                                     std::chrono::nanoseconds watchdogInterval,
                                                     RetryDelay retryDelay) {
    if (!retryDelay) retryDelay = defaultRetryDelay;
    return std::shared_ptr<RelayListener>(
        new RelayListener(std::move(executor), std::move(dial), watchdogInterval, std::move(retryDelay)));
}

RelayListener::RelayListener(asio::any_io_executor executor, Dial dial,
                             std::chrono::nanoseconds watchdogInterval, RetryDelay retryDelay)
    : executor_(std::move(executor)), dial_(std::move(dial)), retryDelay_(std::move(retryDelay)),
      watchdogInterval_(watchdogInterval) {}

RelayListener::~RelayListener() {
    // A listener dropped without `stop` ends its socket and channels all the same: its reader
    // would otherwise wait on a socket nobody closes.
    for (const auto& task : {pumpTask_, redialTask_, watchdogTask_})
        if (task) task->set();
    if (socket_) socket_->close();
    for (const auto& [tag, channel] : channels_)
        channel->finish();
    if (continuation_) continuation_->finish();
}

asio::awaitable<void> RelayListener::connect() {
    auto socket = co_await dial_();
    if (!socket) throw RelayAPI::Error::socketClosed();
    std::shared_ptr<RelayRoomSocket> unused;
    {
        std::lock_guard lock(mutex_);
        if (stopped_ || started_)
            unused = std::move(socket);
        else
            unused = std::exchange(socket_, std::move(socket));
    }
    // A socket dialled after `stop`, or beside one already being read, is not kept.
    if (unused) unused->close();
}

std::unique_ptr<FrameChannelStream> RelayListener::start() {
    std::lock_guard lock(mutex_);
    if (started_ || stopped_)
        throw SyncTransportError::listenerFailed("The relay listener can be started only once.");
    started_ = true;
    continuation_ = std::make_shared<EventChannel<std::shared_ptr<FrameChannel>>>();
    auto reader = EventChannel<std::shared_ptr<FrameChannel>>::reader(continuation_);
    if (socket_)
        pumpLocked(socket_);
    else
        redialLocked(false);
    startWatchdogLocked();
    return reader;
}

void RelayListener::stop() {
    std::shared_ptr<RelayRoomSocket> socket;
    std::map<RelayEnvelope::Tag, std::shared_ptr<RelayRoomChannel>> channels;
    std::shared_ptr<EventChannel<std::shared_ptr<FrameChannel>>> continuation;
    std::vector<Cancel> tasks;
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        socket = std::move(socket_);
        channels.swap(channels_);
        continuation = std::move(continuation_);
        tasks = {std::move(pumpTask_), std::move(redialTask_), std::move(watchdogTask_)};
        socket_.reset();
        continuation_.reset();
    }
    for (const auto& task : tasks)
        if (task) task->set();
    if (socket) socket->close();
    for (const auto& [tag, channel] : channels)
        channel->finish();
    if (continuation) continuation->finish();
}

bool RelayListener::isConnected() const {
    std::lock_guard lock(mutex_);
    return socket_ != nullptr;
}

std::size_t RelayListener::channelCount() const {
    std::lock_guard lock(mutex_);
    return channels_.size();
}

void RelayListener::networkPathChanged() {
    Cancel replaced;
    {
        std::lock_guard lock(mutex_);
        // Before `start` there is nothing to redial for: `start` decides how to begin.
        if (!started_ || stopped_ || socket_) return;
        replaced = std::move(redialTask_);
        redialing_ = false;
        redialLocked(true);
    }
    if (replaced) replaced->set();
}

void RelayListener::setStatusChanged(StatusChanged statusChanged) {
    std::lock_guard lock(mutex_);
    statusChanged_ = std::move(statusChanged);
}

void RelayListener::redialLocked(bool immediate) {
    if (stopped_ || redialing_) return;
    redialing_ = true;
    const std::uint64_t generation = ++redialGeneration_;
    // A previous loop's handle is replaced, not cancelled: that loop is past its last dial or
    // has been cancelled already, and its generation no longer lets it install a socket.
    redialTask_ = std::make_shared<OneShotEvent>();
    relayListenerSpawn(executor_, Loops::redial(weak_from_this(), generation, immediate, redialTask_));
}

void RelayListener::startWatchdogLocked() {
    if (watchdogTask_) return;
    watchdogTask_ = std::make_shared<OneShotEvent>();
    relayListenerSpawn(executor_, Loops::watchdog(weak_from_this(), watchdogInterval_, watchdogTask_));
}

void RelayListener::pumpLocked(std::shared_ptr<RelayRoomSocket> socket) {
    pumpTask_ = std::make_shared<OneShotEvent>();
    relayListenerSpawn(executor_, Loops::pump(weak_from_this(), std::move(socket), pumpTask_));
}

void RelayListener::route(std::span<const std::uint8_t> message) {
    const auto envelope = RelayEnvelope::unwrap(message);
    if (!envelope) return;
    std::shared_ptr<RelayRoomChannel> channel;
    std::shared_ptr<EventChannel<std::shared_ptr<FrameChannel>>> continuation;
    bool created = false;
    {
        std::lock_guard lock(mutex_);
        if (const auto it = channels_.find(envelope->tag); it != channels_.end()) {
            channel = it->second;
        } else if (!stopped_) {
            channel = std::make_shared<RelayRoomChannel>(envelope->tag, weak_from_this());
            channels_.emplace(envelope->tag, channel);
            created = true;
        }
        continuation = continuation_;
    }
    // The payload that opened the channel is in its stream before anyone is told of it, so a
    // reader that closes the channel at once still finds what arrived before the close.
    if (channel) channel->receive(envelope->frame);
    if (created && continuation) continuation->yield(channel);
}

void RelayListener::reap(const RelayPresence& presence) {
    std::set<RelayEnvelope::Tag> present;
    for (const auto& peer : presence.peers)
        if (peer.role != "host") present.insert(RelayEnvelope::tag(peer.deviceId));
    std::vector<std::shared_ptr<RelayRoomChannel>> gone;
    {
        std::lock_guard lock(mutex_);
        for (auto it = channels_.begin(); it != channels_.end();) {
            if (present.contains(it->first)) {
                ++it;
                continue;
            }
            gone.push_back(std::move(it->second));
            it = channels_.erase(it);
        }
    }
    for (const auto& channel : gone)
        channel->finish();
}

void RelayListener::socketDied(const std::shared_ptr<RelayRoomSocket>& socket) {
    bool stopped = false;
    bool current = false;
    std::map<RelayEnvelope::Tag, std::shared_ptr<RelayRoomChannel>> channels;
    {
        std::lock_guard lock(mutex_);
        stopped = stopped_;
        // Only the socket being read belongs to the room; one replaced meanwhile takes nothing
        // of the current socket's channels with it.
        if (socket_ == socket) {
            current = true;
            socket_.reset();
            channels.swap(channels_);
        }
    }
    socket->close();
    for (const auto& [tag, channel] : channels)
        channel->finish();
    if (stopped || !current) return;
    logNotice(LogCategory::mesh, "The relay room socket closed; redialling");
    report(RelayAPI::Error::socketClosed().errorDescription());
    std::lock_guard lock(mutex_);
    redialLocked(false);
}

void RelayListener::channelClosed(const RelayEnvelope::Tag& tag, const RelayRoomChannel* channel) {
    std::shared_ptr<RelayRoomChannel> removed;
    {
        std::lock_guard lock(mutex_);
        if (const auto it = channels_.find(tag); it != channels_.end() && it->second.get() == channel) {
            removed = std::move(it->second);
            channels_.erase(it);
        }
    }
    // `removed` is released here, outside the lock: it may be the channel's last owner.
}

void RelayListener::report(const std::optional<std::string>& status) const {
    StatusChanged statusChanged;
    {
        std::lock_guard lock(mutex_);
        statusChanged = statusChanged_;
    }
    if (statusChanged) statusChanged(status);
}

std::shared_ptr<RelayRoomSocket> RelayListener::currentSocket() const {
    std::lock_guard lock(mutex_);
    return socket_;
}

} // namespace morvane
