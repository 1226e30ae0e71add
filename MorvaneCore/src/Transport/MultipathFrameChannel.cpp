#include "MorvaneCore/Transport/MultipathFrameChannel.h"

#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "MorvaneProtocol/Frames.h"

namespace morvane {

namespace {

// Acknowledgements are cumulative, one per this many in-order direct frames.
constexpr int multipathAckEvery = 32;

} // namespace

// A one-shot wait on the channel's strand: the first settlement wins and later ones are
// dropped. Its own timer is both the time-out and the wake-up, so a timer left from an earlier
// wait can never end a later one.
struct MultipathFrameChannel::Wait {
    explicit Wait(boost::asio::strand<boost::asio::any_io_executor> strand) : strand(strand), timer(strand) {}

    boost::asio::strand<boost::asio::any_io_executor> strand;
    BootTimer timer;
    bool settled = false;
    std::optional<std::uint64_t> result;

    // From any thread.
    static void settle(const std::shared_ptr<Wait>& wait, std::optional<std::uint64_t> value) {
        boost::asio::post(wait->strand, [wait, value] {
            if (wait->settled) return;
            wait->settled = true;
            wait->result = value;
            wait->timer.cancel();
        });
    }

    // On the strand. Without a time-out it waits until settled.
    static boost::asio::awaitable<std::optional<std::uint64_t>>
    until(std::shared_ptr<Wait> wait, std::optional<BootClock::duration> timeout) {
        if (!wait->settled) {
            if (timeout)
                wait->timer.expires_after(*timeout);
            else
                wait->timer.expires_at(BootClock::time_point::max());
            boost::system::error_code ec;
            co_await wait->timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
            if (!wait->settled) {
                wait->settled = true;
                wait->result = std::nullopt;
            }
        }
        co_return wait->result;
    }
};

// A pump or the watchdog: cancelled by flag (the pump's stream ends when its channel closes, the
// watchdog's sleep is cut short), and a wait that settles when the task has ended.
struct MultipathFrameChannel::Task {
    explicit Task(boost::asio::strand<boost::asio::any_io_executor> strand)
        : finished(std::make_shared<Wait>(strand)), sleeper(strand) {}
    std::atomic<bool> cancelled{false};
    std::shared_ptr<Wait> finished;
    BootTimer sleeper;
};

std::shared_ptr<MultipathFrameChannel> MultipathFrameChannel::make(boost::asio::any_io_executor executor,
                                                                   std::shared_ptr<FrameChannel> primary,
                                                                   std::int64_t retransmitCap,
                                                                   Timing timing) {
    std::shared_ptr<MultipathFrameChannel> channel(
        new MultipathFrameChannel(std::move(executor), std::move(primary), retransmitCap, timing));
    boost::asio::co_spawn(channel->strand_, primaryPump(channel, channel->primary_->frames()),
                          boost::asio::detached);
    return channel;
}

MultipathFrameChannel::MultipathFrameChannel(boost::asio::any_io_executor executor,
                                             std::shared_ptr<FrameChannel> primary,
                                             std::int64_t retransmitCap, Timing timing)
    : strand_(boost::asio::make_strand(std::move(executor))), primary_(std::move(primary)),
      retransmitCap_(retransmitCap), timing_(timing), lastAckProgress_(BootClock::now()),
      outStream_(std::make_shared<FrameStream>()) {}

MultipathFrameChannel::~MultipathFrameChannel() {
    // Nobody holds the channel any more: its paths go with it, and the tasks find it gone.
    if (direct_) direct_->close();
    primary_->close();
    if (probeContinuation_) Wait::settle(probeContinuation_, std::nullopt);
    if (resyncContinuation_) Wait::settle(resyncContinuation_, std::nullopt);
    outStream_->finish();
}

std::string MultipathFrameChannel::peerDescription() const {
    return primary_->peerDescription();
}

std::optional<SyncTransportHint> MultipathFrameChannel::transport() const {
    return primary_->transport();
}

SyncTransportHint MultipathFrameChannel::primaryHint() const {
    return primary_->transport().value_or(SyncTransportHint::relay);
}

std::int64_t MultipathFrameChannel::holdLimit() const {
    return std::max<std::int64_t>(retransmitCap_, 0) + WireFraming::maxFrameSize;
}

void MultipathFrameChannel::sendControlLocked(FrameChannel& path, Control::Kind kind,
                                              std::uint64_t generation, std::uint64_t value,
                                              bool sequencedForDirect) {
    const auto packet = Control::encode(kind, generation, value, *bindingKey_);
    if (sequencedForDirect)
        path.send(sequenced(controlSequence, packet));
    else
        path.send(packet);
}

// MARK: sending

void MultipathFrameChannel::send(std::span<const std::uint8_t> payload) {
    std::shared_ptr<FailbackClaim> claim;
    bool overHold = false;
    {
        std::lock_guard guard(lock_);
        if (closed_) return;
        switch (outbound_) {
        case OutboundPath::relay:
            primary_->send(payload);
            break;
        case OutboundPath::direct: {
            const std::uint64_t seq = nextDirectSeq_++;
            // The stall counts from the later of the last acknowledgement and the oldest frame
            // still waiting for one: a quiet spell with nothing unacknowledged is no stall, and
            // the first frame after it gets the whole wait.
            if (retransmit_.empty()) lastAckProgress_ = BootClock::now();
            retransmit_.emplace_back(seq, Frame(payload.begin(), payload.end()));
            retransmitBytes_ += static_cast<std::int64_t>(payload.size());
            if (direct_) direct_->send(sequenced(seq, payload));
            // Claimed here rather than when the failback task runs: from this frame on the
            // sender fills the bounded hold, not the retransmit list.
            if (retransmitBytes_ > retransmitCap_) claim = claimFailbackLocked();
            break;
        }
        case OutboundPath::failingBack:
            pendingDuringFailback_.emplace_back(payload.begin(), payload.end());
            pendingBytes_ += static_cast<std::int64_t>(payload.size());
            // The sender cannot be held back, and the frames cannot go out before the peer
            // has answered: a failback whose answer never comes ends the channel, and so does
            // a sender that outruns it by more than the channel may hold.
            overHold = pendingBytes_ > holdLimit();
            break;
        }
    }
    if (overHold)
        close();
    else if (claim)
        startFailback(std::nullopt, std::move(claim));
}

// MARK: pumps

boost::asio::awaitable<void> MultipathFrameChannel::primaryPump(std::weak_ptr<MultipathFrameChannel> weak,
                                                                std::shared_ptr<FrameStream> stream) {
    for (;;) {
        auto frame = co_await stream->next();
        const auto self = weak.lock();
        if (!self) co_return;
        if (!frame) {
            self->primaryFinished();
            co_return;
        }
        self->handlePrimaryFrame(std::move(*frame));
    }
}

void MultipathFrameChannel::primaryFinished() {
    {
        std::lock_guard guard(lock_);
        // Half a switch still needs the relay: the peer's frames, or its switch, would come
        // over it. So does a failback under way.
        if (!closed_ && direct_ && outbound_ == OutboundPath::direct && inboundDirectActive_) {
            primaryEnded_ = true;
            return;
        }
    }
    close();
}

void MultipathFrameChannel::handlePrimaryFrame(Frame frame) {
    std::optional<BindingKey> key;
    {
        std::lock_guard guard(lock_);
        key = bindingKey_;
    }
    if (key && frame.size() == Control::packetSize &&
        std::equal(Control::magic.begin(), Control::magic.end(), frame.begin())) {
        // Consumed whether or not it authenticates: once armed, nothing shaped like a control
        // packet reaches the user.
        if (const auto packet = Control::decode(frame, *key)) applyControl(*packet);
        return;
    }
    std::lock_guard guard(lock_);
    if (!closed_) outStream_->push(std::move(frame));
}

boost::asio::awaitable<void> MultipathFrameChannel::directPump(std::weak_ptr<MultipathFrameChannel> weak,
                                                               std::shared_ptr<FrameChannel> leg,
                                                               std::shared_ptr<Task> task) {
    const auto stream = leg->frames();
    for (;;) {
        auto frame = co_await stream->next();
        if (!frame || task->cancelled) break;
        const auto self = weak.lock();
        if (!self) break;
        if (auto parts = desequence(*frame))
            self->handleDirectFrame(leg, parts->seq, std::move(parts->payload));
    }
    Wait::settle(task->finished, 1);
    if (task->cancelled) co_return;
    if (const auto self = weak.lock()) self->directLegFinished(leg);
}

void MultipathFrameChannel::handleDirectFrame(const std::shared_ptr<FrameChannel>& leg, std::uint64_t seq,
                                              Frame frame) {
    if (seq == controlSequence) {
        std::optional<BindingKey> key;
        {
            std::lock_guard guard(lock_);
            if (direct_ != leg) return;
            key = bindingKey_;
        }
        if (!key) return;
        if (const auto packet = Control::decode(frame, *key)) applyControl(*packet);
        return;
    }
    bool broken = false;
    {
        std::lock_guard guard(lock_);
        // A leg that is no longer attached has nothing more to say: its late frames would
        // otherwise sit among the next leg's.
        if (closed_ || direct_ != leg) return;
        if (!inboundDirectActive_) {
            // The peer's switch travels on the slower primary path. A frame beyond what the
            // channel may hold is left out: the peer keeps it until acknowledged, and the gap it
            // leaves brings it back over the primary path.
            if (directBufferBytes_ + static_cast<std::int64_t>(frame.size()) > holdLimit()) return;
            directBufferBytes_ += static_cast<std::int64_t>(frame.size());
            directBuffer_.emplace_back(seq, std::move(frame));
            return;
        }
        if (seq != lastDirectSeqReceived_ + 1) {
            broken = true;
        } else {
            lastDirectSeqReceived_ = seq;
            outStream_->push(std::move(frame));
            if (directInboundSinceAck_ == 0) firstUnacknowledgedAt_ = BootClock::now();
            if (++directInboundSinceAck_ >= multipathAckEvery && bindingKey_ && direct_) {
                directInboundSinceAck_ = 0;
                sendControlLocked(*direct_, Control::Kind::ack, generation_, lastDirectSeqReceived_, true);
            }
        }
    }
    if (broken) scheduleFailback();
}

void MultipathFrameChannel::applyControl(const Control::Packet& packet) {
    switch (packet.kind) {
    case Control::Kind::switchToDirect: {
        std::lock_guard guard(lock_);
        // During a failback this side has told, or is about to tell, the peer how far it got;
        // delivering held direct frames now would deliver them a second time when the peer sends
        // them again over the primary path. The failback resets the inbound direction anyway.
        if (closed_ || outbound_ == OutboundPath::failingBack) return;
        inboundDirectActive_ = true;
        // Every frame numbered below the peer's next one reached this side already, on a direct
        // path or again over the primary path in an earlier failback; expecting the carried
        // number keeps frames sent again in that way from counting as a gap on the new path.
        if (packet.value > 0) lastDirectSeqReceived_ = std::max(lastDirectSeqReceived_, packet.value - 1);
        std::stable_sort(directBuffer_.begin(), directBuffer_.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        for (auto& [seq, frame] : directBuffer_) {
            if (seq != lastDirectSeqReceived_ + 1) continue;
            lastDirectSeqReceived_ = seq;
            outStream_->push(std::move(frame));
        }
        directBuffer_.clear();
        directBufferBytes_ = 0;
        return;
    }
    case Control::Kind::ack: {
        std::lock_guard guard(lock_);
        while (!retransmit_.empty() && retransmit_.front().first <= packet.value) {
            retransmitBytes_ -= static_cast<std::int64_t>(retransmit_.front().second.size());
            retransmit_.pop_front();
        }
        lastAckProgress_ = BootClock::now();
        return;
    }
    case Control::Kind::probe: {
        std::lock_guard guard(lock_);
        if (bindingKey_ && direct_)
            sendControlLocked(*direct_, Control::Kind::probeAck, packet.generation, packet.value, true);
        return;
    }
    case Control::Kind::probeAck: {
        bool matches = false;
        {
            std::lock_guard guard(lock_);
            matches = probeNonce_ && *probeNonce_ == packet.value;
        }
        if (matches) resumeProbe(true);
        return;
    }
    case Control::Kind::resync: {
        std::shared_ptr<Wait> waiter;
        bool answer = false;
        {
            std::lock_guard guard(lock_);
            if (outbound_ != OutboundPath::failingBack && !closed_)
                answer = true;
            else if (resyncContinuation_)
                waiter = std::move(resyncContinuation_);
            else
                pendingPeerResync_ = packet.value;
        }
        if (answer)
            scheduleFailback(packet.value);
        else if (waiter)
            Wait::settle(waiter, packet.value);
        return;
    }
    case Control::Kind::resyncAck:
        resumeResync(packet.value);
        return;
    }
}

// MARK: attaching and switching

void MultipathFrameChannel::arm(const BindingKey& key) {
    std::lock_guard guard(lock_);
    bindingKey_ = key;
}

bool MultipathFrameChannel::canAttachDirect() const {
    std::lock_guard guard(lock_);
    return bindingKey_ && !closed_ && !direct_ && outbound_ == OutboundPath::relay;
}

void MultipathFrameChannel::attachDirect(std::shared_ptr<FrameChannel> direct) {
    if (!direct) return;
    std::shared_ptr<Task> previousWatchdog;
    std::shared_ptr<Task> pump;
    std::shared_ptr<Task> watchdog;
    {
        std::lock_guard guard(lock_);
        if (!bindingKey_ || closed_ || direct_ || outbound_ != OutboundPath::relay) {
            pump = nullptr;
        } else {
            direct_ = direct;
            ++generation_;
            previousWatchdog = std::move(watchdog_);
            pump = std::make_shared<Task>(strand_);
            watchdog = std::make_shared<Task>(strand_);
            directPump_ = pump;
            watchdog_ = watchdog;
        }
    }
    if (!pump) {
        direct->close();
        return;
    }
    if (previousWatchdog) cancelTask(previousWatchdog);
    const std::weak_ptr<MultipathFrameChannel> weak = weak_from_this();
    boost::asio::co_spawn(strand_, directPump(weak, std::move(direct), pump), boost::asio::detached);
    boost::asio::co_spawn(strand_, watchdogLoop(weak, watchdog), boost::asio::detached);
}

boost::asio::awaitable<bool> MultipathFrameChannel::verifyAndSwitch(BootClock::duration timeout) {
    // The wait and its timer live on the channel's strand; the caller resumes on its own.
    co_return co_await boost::asio::co_spawn(strand_, verifyOnStrand(timeout), boost::asio::use_awaitable);
}

boost::asio::awaitable<bool> MultipathFrameChannel::verifyOnStrand(BootClock::duration timeout) {
    const auto keepAlive = shared_from_this();
    std::uint64_t nonce = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&nonce), sizeof nonce) != 1)
        throw std::runtime_error("the secure random source failed");
    {
        std::lock_guard guard(lock_);
        if (!bindingKey_ || !direct_ || outbound_ != OutboundPath::relay || closed_ || probeContinuation_)
            co_return false;
        probeNonce_ = nonce;
        sendControlLocked(*direct_, Control::Kind::probe, generation_, nonce, true);
    }
    std::shared_ptr<Wait> waiter;
    {
        std::lock_guard guard(lock_);
        if (probeNonce_ == nonce) {
            waiter = std::make_shared<Wait>(strand_);
            probeContinuation_ = waiter;
        }
    }
    bool answered = true;
    if (waiter) answered = (co_await Wait::until(waiter, timeout)).has_value();
    if (waiter) {
        // A time-out settles the wait itself; the probe it belonged to is over.
        std::lock_guard guard(lock_);
        if (probeContinuation_ == waiter) {
            probeContinuation_.reset();
            probeNonce_.reset();
        }
    }
    if (answered) {
        std::function<void(SyncTransportHint)> callback;
        {
            std::lock_guard guard(lock_);
            if (!bindingKey_ || outbound_ != OutboundPath::relay || !direct_ || closed_) co_return false;
            sendControlLocked(*primary_, Control::Kind::switchToDirect, generation_, nextDirectSeq_, false);
            outbound_ = OutboundPath::direct;
            lastAckProgress_ = BootClock::now();
            callback = onPathChanged_;
        }
        if (callback) callback(SyncTransportHint::direct);
        co_return true;
    }
    detachDirect();
    co_return false;
}

void MultipathFrameChannel::resumeProbe(bool success) {
    std::shared_ptr<Wait> waiter;
    {
        std::lock_guard guard(lock_);
        waiter = std::move(probeContinuation_);
        probeContinuation_.reset();
        probeNonce_.reset();
    }
    if (waiter) Wait::settle(waiter, success ? std::optional<std::uint64_t>(1) : std::nullopt);
}

void MultipathFrameChannel::detachDirect() {
    std::shared_ptr<FrameChannel> leg;
    std::shared_ptr<Task> pump;
    std::shared_ptr<Task> watchdog;
    {
        std::lock_guard guard(lock_);
        leg = std::move(direct_);
        pump = std::move(directPump_);
        direct_.reset();
        directPump_.reset();
        watchdog = std::move(watchdog_);
        watchdog_.reset();
        inboundDirectActive_ = false;
        directBuffer_.clear();
        directBufferBytes_ = 0;
    }
    if (watchdog) cancelTask(watchdog);
    if (pump) cancelTask(pump);
    if (leg) leg->close();
}

void MultipathFrameChannel::cancelTask(const std::shared_ptr<Task>& task) {
    task->cancelled = true;
    boost::asio::post(strand_, [task] { task->sleeper.cancel(); });
}

SyncTransportHint MultipathFrameChannel::activePath() const {
    {
        std::lock_guard guard(lock_);
        if (outbound_ == OutboundPath::direct) return SyncTransportHint::direct;
    }
    return primaryHint();
}

std::function<void(SyncTransportHint)> MultipathFrameChannel::onPathChanged() const {
    std::lock_guard guard(lock_);
    return onPathChanged_;
}

void MultipathFrameChannel::setOnPathChanged(std::function<void(SyncTransportHint)> callback) {
    std::lock_guard guard(lock_);
    onPathChanged_ = std::move(callback);
}

MultipathFrameChannel::Counters MultipathFrameChannel::counters() const {
    std::lock_guard guard(lock_);
    return {outbound_,          inboundDirectActive_, generation_,   nextDirectSeq_, lastDirectSeqReceived_,
            retransmit_.size(), retransmitBytes_,     !primaryEnded_};
}

// MARK: closing

void MultipathFrameChannel::close() {
    std::shared_ptr<FrameChannel> leg;
    std::shared_ptr<Task> pump;
    std::shared_ptr<Task> watchdog;
    {
        std::lock_guard guard(lock_);
        if (closed_) return;
        closed_ = true;
        leg = direct_;
        pump = directPump_;
        watchdog = watchdog_;
    }
    if (watchdog) cancelTask(watchdog);
    if (pump) cancelTask(pump);
    if (leg) leg->close();
    primary_->close();
    resumeProbe(false);
    resumeResync(std::nullopt);
    outStream_->finish();
}

// MARK: failback

void MultipathFrameChannel::failbackToRelay() {
    scheduleFailback();
}

struct MultipathFrameChannel::FailbackClaim {
    std::uint64_t generation;
    std::shared_ptr<FrameChannel> leg;
    std::shared_ptr<Task> pump;
    std::shared_ptr<Task> watchdog;
};

std::shared_ptr<MultipathFrameChannel::FailbackClaim> MultipathFrameChannel::claimFailbackLocked() {
    if (!bindingKey_ || !direct_ || closed_ || outbound_ == OutboundPath::failingBack) return nullptr;
    outbound_ = OutboundPath::failingBack;
    auto claim = std::make_shared<FailbackClaim>(
        FailbackClaim{generation_, direct_, directPump_, std::move(watchdog_)});
    watchdog_.reset();
    return claim;
}

void MultipathFrameChannel::scheduleFailback(std::optional<std::uint64_t> peerValue) {
    std::shared_ptr<FailbackClaim> claim;
    bool answered = false;
    {
        std::lock_guard guard(lock_);
        claim = claimFailbackLocked();
        if (!claim && peerValue && bindingKey_ && !direct_ && !closed_ && outbound_ == OutboundPath::relay) {
            // The peer gave up a direct path that this side no longer has (its verification
            // failed here, or it was detached): nothing more arrives on it, so this side's count
            // is final. Left unanswered, the peer would wait out its time-out and end the
            // connection.
            sendControlLocked(*primary_, Control::Kind::resyncAck, generation_, lastDirectSeqReceived_,
                              false);
            inboundDirectActive_ = false;
            directBuffer_.clear();
            directBufferBytes_ = 0;
            directInboundSinceAck_ = 0;
            answered = true;
        }
    }
    if (claim)
        startFailback(peerValue, std::move(claim));
    else if (peerValue && !answered)
        deliverPeerResync(*peerValue);
}

void MultipathFrameChannel::startFailback(std::optional<std::uint64_t> peerValue,
                                          std::shared_ptr<FailbackClaim> claim) {
    bool primaryEnded = false;
    {
        std::lock_guard guard(lock_);
        primaryEnded = primaryEnded_;
    }
    // A resync would go out on a path that is gone and wait its whole time for an answer, with
    // every frame sent meanwhile held: the connection is over now.
    if (primaryEnded) {
        close();
        return;
    }
    boost::asio::co_spawn(strand_, failbackTask(weak_from_this(), peerValue, std::move(claim)),
                          boost::asio::detached);
}

boost::asio::awaitable<void> MultipathFrameChannel::failbackTask(std::weak_ptr<MultipathFrameChannel> weak,
                                                                 std::optional<std::uint64_t> peerValue,
                                                                 std::shared_ptr<FailbackClaim> claim) {
    // Held for the run of one failback, which is bounded by the resync wait.
    if (const auto self = weak.lock()) co_await self->performFailback(peerValue, std::move(claim));
}

boost::asio::awaitable<void> MultipathFrameChannel::watchdogLoop(std::weak_ptr<MultipathFrameChannel> weak,
                                                                 std::shared_ptr<Task> task) {
    BootClock::duration period;
    {
        const auto self = weak.lock();
        if (!self) co_return;
        period = self->timing_.watchdogPeriod;
    }
    while (!task->cancelled) {
        task->sleeper.expires_after(period);
        boost::system::error_code ec;
        co_await task->sleeper.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        const auto self = weak.lock();
        if (!self) co_return;
        bool stalled = false;
        {
            std::lock_guard guard(self->lock_);
            const BootClock::time_point now = BootClock::now();
            stalled = self->outbound_ == OutboundPath::direct && !self->retransmit_.empty() &&
                      now - self->lastAckProgress_ > self->timing_.stallThreshold;
            if (self->directInboundSinceAck_ > 0 && self->bindingKey_ && self->direct_ &&
                now - self->firstUnacknowledgedAt_ >= self->timing_.idleAckDelay) {
                self->directInboundSinceAck_ = 0;
                self->sendControlLocked(*self->direct_, Control::Kind::ack, self->generation_,
                                        self->lastDirectSeqReceived_, true);
            }
        }
        if (stalled && !task->cancelled) {
            self->scheduleFailback();
            co_return;
        }
    }
}

void MultipathFrameChannel::directLegFinished(const std::shared_ptr<FrameChannel>& leg) {
    std::shared_ptr<FailbackClaim> claim;
    {
        std::lock_guard guard(lock_);
        // A leg the channel detached or is failing back already ends without a new failback.
        if (direct_ == leg) claim = claimFailbackLocked();
    }
    if (claim) startFailback(std::nullopt, std::move(claim));
}

void MultipathFrameChannel::deliverPeerResync(std::uint64_t value) {
    std::shared_ptr<Wait> waiter;
    {
        std::lock_guard guard(lock_);
        if (resyncContinuation_)
            waiter = std::move(resyncContinuation_);
        else
            pendingPeerResync_ = value;
    }
    if (waiter) Wait::settle(waiter, value);
}

void MultipathFrameChannel::resumeResync(std::optional<std::uint64_t> value) {
    std::shared_ptr<Wait> waiter;
    {
        std::lock_guard guard(lock_);
        waiter = std::move(resyncContinuation_);
        resyncContinuation_.reset();
    }
    if (waiter) Wait::settle(waiter, value);
}

boost::asio::awaitable<void> MultipathFrameChannel::performFailback(std::optional<std::uint64_t> peerValue,
                                                                    std::shared_ptr<FailbackClaim> claim) {
    const std::uint64_t generation = claim->generation;
    const auto leg = claim->leg;
    const auto pump = claim->pump;
    const auto watchdog = claim->watchdog;
    claim.reset();
    if (watchdog) cancelTask(watchdog);
    leg->close();
    if (pump) co_await Wait::until(pump->finished, std::nullopt);
    // Every direct frame that arrived has been handled: lastDirectSeqReceived is final.

    std::function<void()> notify;
    std::shared_ptr<Wait> waiter;
    {
        std::lock_guard guard(lock_);
        if (peerValue) {
            if (!closed_)
                sendControlLocked(*primary_, Control::Kind::resyncAck, generation, lastDirectSeqReceived_,
                                  false);
            notify = completeFailbackLocked(*peerValue);
        } else if (pendingPeerResync_) {
            const std::uint64_t value = *pendingPeerResync_;
            pendingPeerResync_.reset();
            // The peer began too and waits for an answer; its resync reached this side before
            // this side had one of its own to send.
            if (!closed_)
                sendControlLocked(*primary_, Control::Kind::resyncAck, generation, lastDirectSeqReceived_,
                                  false);
            notify = completeFailbackLocked(value);
        } else if (!closed_) {
            waiter = std::make_shared<Wait>(strand_);
            resyncContinuation_ = waiter;
            sendControlLocked(*primary_, Control::Kind::resync, generation, lastDirectSeqReceived_, false);
        }
    }
    if (notify) {
        notify();
        co_return;
    }
    if (!waiter) co_return;
    const auto answer = co_await Wait::until(waiter, timing_.resyncWait);
    {
        std::lock_guard guard(lock_);
        if (resyncContinuation_ == waiter) resyncContinuation_.reset();
        if (answer) notify = completeFailbackLocked(*answer);
    }
    if (!answer) {
        close();
        co_return;
    }
    if (notify) notify();
}

std::function<void()> MultipathFrameChannel::completeFailbackLocked(std::uint64_t peerValue) {
    if (closed_) return {};
    for (const auto& [seq, frame] : retransmit_)
        if (seq > peerValue) primary_->send(frame);
    retransmit_.clear();
    retransmitBytes_ = 0;
    for (const auto& frame : pendingDuringFailback_)
        primary_->send(frame);
    pendingDuringFailback_.clear();
    pendingBytes_ = 0;
    // A peer value is an answer within one failback; one left over must not answer the next.
    pendingPeerResync_.reset();
    direct_.reset();
    directPump_.reset();
    inboundDirectActive_ = false;
    directBuffer_.clear();
    directBufferBytes_ = 0;
    directInboundSinceAck_ = 0;
    outbound_ = OutboundPath::relay;
    auto callback = onPathChanged_;
    const auto hint = primaryHint();
    return [callback = std::move(callback), hint] {
        if (callback) callback(hint);
    };
}

} // namespace morvane
