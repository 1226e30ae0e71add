#include "MorvaneCore/Transport/RUDPFrameChannel.h"

#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace morvane {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// The receive loop waits for the socket to be readable, and looks at least this often all the
// same, so that a socket closed under the channel is seen. Without a descriptor to wait on it
// naps instead, starting short after a datagram and doubling up to the same bound: an answer to
// a frame just sent comes within a round trip, which a short first nap catches.
constexpr BootClock::duration rudpFirstNap = 20us;
constexpr BootClock::duration rudpLongestNap = 50ms;

// When datagrams come this close together, the loop keeps looking for this long after the last
// one before it sleeps: on loopback or a local link the next datagram of an exchange (the answer
// to a frame, its ack) comes within microseconds, and a thread that went to sleep meanwhile costs
// the exchange a wake-up at each end, which on a loaded machine is most of its round trip. Datagrams
// further apart than this, as over any slower path, are waited for at once, so a path that
// cannot answer this fast costs at most this much looking per datagram that came quickly.
constexpr BootClock::duration rudpLinger = 100us;

// Packets due within this of a timer look go out together instead of one wake-up each.
constexpr BootClock::duration rudpTimerSlack = 2ms;

void rudpPutBigEndian(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
    for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void rudpPutHeader(std::vector<std::uint8_t>& out, RUDPFrameChannel::Kind kind, const PunchToken& token,
                   std::uint64_t seq, std::size_t payloadLength) {
    out.insert(out.end(), RUDPFrameChannel::magic.begin(), RUDPFrameChannel::magic.end());
    out.insert(out.end(), token.begin(), token.end());
    out.push_back(static_cast<std::uint8_t>(kind));
    rudpPutBigEndian(out, seq, 8);
    rudpPutBigEndian(out, std::min<std::size_t>(payloadLength, 0xFFFF), 2);
}

} // namespace

// The loops' side of the channel, on its strand; it outlives the channel until both loops end.
// The loops are stopped by the flag and by waking their timers, not by cancellation slots: a
// task's slot is let go after its frame (and with it the last hold on a signal here) is gone.
struct RUDPFrameChannel::Loops {
    explicit Loops(asio::any_io_executor executor)
        : strand(asio::make_strand(std::move(executor))), timer(strand), nap(strand), readable(strand) {}

    asio::strand<asio::any_io_executor> strand;
    BootTimer timer;
    BootTimer nap;
    // A copy of the socket's descriptor, so that the wait never watches a number the socket's
    // own close may hand to another file.
    asio::posix::stream_descriptor readable;
    bool napArmed = false; // a nap bounds the pending readiness wait
    bool stopped = false;

    void stop() {
        stopped = true;
        timer.cancel();
        nap.cancel();
        closeReadable();
    }
    void closeReadable() {
        boost::system::error_code ignored;
        if (readable.is_open()) readable.close(ignored);
    }
};

std::vector<std::uint8_t> RUDPFrameChannel::encode(Kind kind, const PunchToken& token, std::uint64_t seq,
                                                   std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> out;
    out.reserve(headerSize + payload.size());
    rudpPutHeader(out, kind, token, seq, payload.size());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

std::optional<RUDPFrameChannel::Packet> RUDPFrameChannel::decode(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < headerSize) return std::nullopt;
    if (!std::equal(magic.begin(), magic.end(), bytes.begin())) return std::nullopt;
    Packet packet{};
    std::copy(bytes.begin() + 4, bytes.begin() + 20, packet.token.begin());
    const std::uint8_t kind = bytes[20];
    if (kind < 1 || kind > 3) return std::nullopt;
    packet.kind = static_cast<Kind>(kind);
    for (std::size_t i = 21; i < 29; ++i)
        packet.seq = (packet.seq << 8) | bytes[i];
    const std::size_t length = (static_cast<std::size_t>(bytes[29]) << 8) | bytes[30];
    if (bytes.size() < headerSize + length) return std::nullopt;
    packet.payload = bytes.subspan(headerSize, length);
    return packet;
}

RUDPFrameChannel::RUDPFrameChannel(asio::any_io_executor executor, std::shared_ptr<UDPSocket> socket,
                                   UDPEndpoint remote, const PunchToken& sendToken,
                                   const PunchToken& recvToken, Timing timing)
    : peerDescription_("direct:" + remote.description()), socket_(std::move(socket)), sendToken_(sendToken),
      recvToken_(recvToken), timing_(timing), stream_(std::make_shared<FrameStream>()),
      loops_(std::make_shared<Loops>(std::move(executor))), remote_(std::move(remote)),
      lastAckAdvance_(BootClock::now()), lastPing_(lastAckAdvance_), retransmit_(timing.initialRetransmit),
      timerArmedFor_(BootClock::time_point::max()) {}

std::shared_ptr<RUDPFrameChannel> RUDPFrameChannel::make(asio::any_io_executor executor,
                                                         std::shared_ptr<UDPSocket> socket,
                                                         UDPEndpoint remote, const PunchToken& sendToken,
                                                         const PunchToken& recvToken, Timing timing) {
    auto channel = std::make_shared<RUDPFrameChannel>(std::move(executor), std::move(socket),
                                                      std::move(remote), sendToken, recvToken, timing);
    channel->start();
    return channel;
}

RUDPFrameChannel::~RUDPFrameChannel() {
    close();
}

void RUDPFrameChannel::start() {
    if (!socket_) {
        close();
        return;
    }
    if (const int copy = socket_->duplicateDescriptor(); copy >= 0) {
        boost::system::error_code ec;
        loops_->readable.assign(copy, ec);
        if (ec) ::close(copy);
    }
    asio::co_spawn(loops_->strand, receiveLoop(weak_from_this(), socket_, loops_), asio::detached);
    asio::co_spawn(loops_->strand, timerLoop(weak_from_this(), loops_), asio::detached);
}

UDPEndpoint RUDPFrameChannel::remote() const {
    std::lock_guard guard(lock_);
    return remote_;
}

void RUDPFrameChannel::send(std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> framed;
    try {
        framed = WireFraming::frame(payload);
    } catch (const std::length_error&) {
        // A payload the length prefix cannot describe never leaves; like a failed write elsewhere
        // it ends the channel rather than desynchronising the peer's stream.
        close();
        return;
    }
    std::unique_lock state(lock_);
    if (closed_) return;
    outBytes_ += framed.size();
    outBuffer_.push_back(std::move(framed));
    const auto packets = fillWindowLocked(BootClock::now());
    if (outBytes_ > timing_.maxQueuedBytes) {
        // Nothing can hold the sender back, and a path this far behind is not coming back soon.
        state.unlock();
        close();
        return;
    }
    if (!packets.empty()) pokeTimerLocked(window_.front().due);
    const UDPEndpoint to = remote_;
    transmit(state, packets, to);
}

void RUDPFrameChannel::close() {
    {
        std::lock_guard guard(lock_);
        if (closed_) return;
        closed_ = true;
        outBuffer_.clear();
        outBytes_ = 0;
        window_.clear();
        inFlight_ = 0;
    }
    asio::post(loops_->strand, [loops = loops_] { loops->stop(); });
    stream_->finish();
}

std::vector<std::vector<std::uint8_t>> RUDPFrameChannel::fillWindowLocked(BootClock::time_point now) {
    while (outBytes_ > 0 && window_.size() < windowPackets) {
        const std::size_t take = std::min(maxPayload, outBytes_);
        std::vector<std::uint8_t> packet;
        packet.reserve(headerSize + take);
        rudpPutHeader(packet, Kind::data, sendToken_, nextSeq_, take);
        // A packet may end inside one frame and carry the start of the next.
        for (std::size_t left = take; left > 0;) {
            const std::vector<std::uint8_t>& front = outBuffer_.front();
            const std::size_t n = std::min(left, front.size() - outFrontOffset_);
            const auto from = front.begin() + static_cast<std::ptrdiff_t>(outFrontOffset_);
            packet.insert(packet.end(), from, from + static_cast<std::ptrdiff_t>(n));
            outFrontOffset_ += n;
            left -= n;
            if (outFrontOffset_ == front.size()) {
                outBuffer_.pop_front();
                outFrontOffset_ = 0;
            }
        }
        outBytes_ -= take;
        window_.push_back(InFlight{nextSeq_, std::move(packet), now, now, now, 0});
        ++nextSeq_;
    }
    std::vector<std::vector<std::uint8_t>> out;
    pumpLocked(now, out);
    return out;
}

void RUDPFrameChannel::pumpLocked(BootClock::time_point now, std::vector<std::vector<std::uint8_t>>& out) {
    const auto wait = std::min<BootClock::duration>(retransmit_ * (1 << backoff_), timing_.maxRetransmit);
    while (inFlight_ < window_.size() && inFlight_ < congestionWindow_) {
        InFlight& sent = window_[inFlight_++];
        if (sent.transmissions++ == 0) sent.firstSentAt = now;
        sent.sentAt = now;
        sent.due = now + wait;
        out.push_back(sent.packet);
    }
}

void RUDPFrameChannel::goBackLocked() {
    // The receiver keeps nothing after a gap: everything from the oldest packet on goes again,
    // at half the pace it had reached.
    slowStartLimit_ = std::max<std::size_t>(inFlight_ / 2, 4);
    congestionWindow_ = slowStartLimit_;
    windowGrowth_ = 0;
    inFlight_ = 0;
}

void RUDPFrameChannel::transmit(std::unique_lock<std::mutex>& state,
                                const std::vector<std::vector<std::uint8_t>>& packets,
                                const UDPEndpoint& to) {
    if (packets.empty()) {
        state.unlock();
        return;
    }
    std::lock_guard order(transmit_);
    state.unlock();
    for (const auto& packet : packets) {
        try {
            socket_->send(packet, to);
        } catch (const UDPSocket::SocketError&) {
            // The packet's timer sends it again.
        }
    }
}

void RUDPFrameChannel::sendControl(Kind kind, std::uint64_t seq, const UDPEndpoint& to) {
    const auto packet = encode(kind, sendToken_, seq, {});
    try {
        socket_->send(packet, to);
    } catch (const UDPSocket::SocketError&) {
        // Acks are cumulative and pings periodic: the next one makes good a lost one.
    }
}

void RUDPFrameChannel::pokeTimerLocked(BootClock::time_point due) {
    if (due >= timerArmedFor_) return;
    timerArmedFor_ = due;
    asio::post(loops_->strand, [loops = loops_] {
        if (!loops->stopped) loops->timer.cancel();
    });
}

void RUDPFrameChannel::noteRoundTripLocked(BootClock::duration sample) {
    // The usual smoothed round trip and its mean deviation, each packet's timer four deviations
    // above the mean.
    if (!smoothedRoundTrip_) {
        smoothedRoundTrip_ = sample;
        roundTripVariance_ = sample / 2;
    } else {
        const BootClock::duration error =
            *smoothedRoundTrip_ > sample ? *smoothedRoundTrip_ - sample : sample - *smoothedRoundTrip_;
        roundTripVariance_ = (roundTripVariance_ * 3 + error) / 4;
        smoothedRoundTrip_ = (*smoothedRoundTrip_ * 7 + sample) / 8;
    }
    retransmit_ = std::clamp<BootClock::duration>(*smoothedRoundTrip_ + 4 * roundTripVariance_,
                                                  timing_.minRetransmit, timing_.maxRetransmit);
}

BootClock::time_point RUDPFrameChannel::nextLookLocked() const {
    if (window_.empty()) return std::max(lastAckAdvance_, lastPing_) + timing_.idlePing;
    return std::min(window_.front().due, deadAtLocked());
}

BootClock::time_point RUDPFrameChannel::deadAtLocked() const {
    // Idle time before the oldest packet went out is no silence of the path: the last progress
    // may lie long before it.
    const InFlight& oldest = window_.front();
    const auto waitingSince =
        oldest.transmissions == 0 ? BootClock::now() : std::max(lastAckAdvance_, oldest.firstSentAt);
    return waitingSince + timing_.deadAfter;
}

std::optional<BootClock::time_point> RUDPFrameChannel::timerTick() {
    std::unique_lock state(lock_);
    if (closed_) return std::nullopt;
    const auto now = BootClock::now();
    const UDPEndpoint to = remote_;
    std::vector<std::vector<std::uint8_t>> resend;
    if (!window_.empty()) {
        if (now > deadAtLocked()) {
            state.unlock();
            close();
            return std::nullopt;
        }
        if (window_.front().due <= now + rudpTimerSlack) {
            backoff_ = std::min(backoff_ + 1, 16);
            goBackLocked();
            repeatedAcks_ = 0;
            pumpLocked(now, resend);
        }
    } else if (now - std::max(lastAckAdvance_, lastPing_) > timing_.idlePing) {
        lastPing_ = now;
        const std::uint64_t seq = nextSeq_;
        const auto next = nextLookLocked();
        timerArmedFor_ = next;
        state.unlock();
        sendControl(Kind::ping, seq, to);
        return next;
    }
    const auto next = nextLookLocked();
    timerArmedFor_ = next;
    transmit(state, resend, to);
    return next;
}

asio::awaitable<void> RUDPFrameChannel::timerLoop(std::weak_ptr<RUDPFrameChannel> weak,
                                                  std::shared_ptr<Loops> loops) {
    for (;;) {
        if (loops->stopped) co_return;
        std::optional<BootClock::time_point> next;
        if (const auto self = weak.lock()) next = self->timerTick();
        if (!next) co_return;
        loops->timer.expires_at(*next);
        boost::system::error_code ec;
        // Cancelled both when new data wants an earlier look and when the channel stops.
        co_await loops->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

asio::awaitable<void> RUDPFrameChannel::receiveLoop(std::weak_ptr<RUDPFrameChannel> weak,
                                                    std::shared_ptr<UDPSocket> socket,
                                                    std::shared_ptr<Loops> loops) {
    BootClock::duration napLength = rudpFirstNap;
    BootClock::time_point lastDatagram{};
    bool datagramsClose = false;
    for (;;) {
        if (loops->stopped) co_return;
        if (socket->isClosed()) {
            // The path's socket went under an open channel: every later look would fail at once.
            loops->closeReadable();
            if (const auto self = weak.lock()) self->close();
            co_return;
        }
        if (auto datagram = socket->tryReceive()) {
            const auto self = weak.lock();
            if (!self) co_return;
            const auto now = BootClock::now();
            datagramsClose = now - lastDatagram <= rudpLinger;
            lastDatagram = now;
            self->handle(datagram->bytes, datagram->sender);
            napLength = rudpFirstNap;
            continue;
        }
        if (weak.expired()) co_return;
        boost::system::error_code ec;
        if (loops->readable.is_open()) {
            if (datagramsClose && BootClock::now() - lastDatagram < rudpLinger) {
                // Through the strand, so that a stop and the other work of the pool run between
                // two looks.
                co_await asio::post(loops->strand, asio::use_awaitable);
                continue;
            }
            // The loop resumes straight from the socket's readiness, which is what a round trip
            // waits on. The nap only bounds the waits: armed when none is pending, it cuts short
            // whichever wait is under way when it fires, so that a busy path sets no timer per
            // datagram; a look it cuts short early costs no more than one more look.
            if (!loops->napArmed) {
                loops->napArmed = true;
                loops->nap.expires_after(rudpLongestNap);
                loops->nap.async_wait([loops](const boost::system::error_code& error) {
                    loops->napArmed = false;
                    boost::system::error_code ignored;
                    if (!error && loops->readable.is_open()) loops->readable.cancel(ignored);
                });
            }
            co_await loops->readable.async_wait(asio::posix::stream_descriptor::wait_read,
                                                asio::redirect_error(asio::use_awaitable, ec));
            continue;
        }
        loops->nap.expires_after(napLength);
        napLength = std::min(napLength * 2, rudpLongestNap);
        // Woken early only by a stop, which the test at the top sees.
        co_await loops->nap.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

void RUDPFrameChannel::handle(std::span<const std::uint8_t> bytes, const UDPEndpoint& source) {
    const std::optional<Packet> packet = decode(bytes);
    if (!packet || packet->token != recvToken_) return;
    const auto now = BootClock::now();
    std::unique_lock state(lock_);
    if (!remoteLatched_) {
        // The first authenticated packet shows where the peer really is (a NAT may map it
        // elsewhere than the endpoint the punch agreed on); nothing moves it afterwards.
        remote_ = source;
        remoteLatched_ = true;
    }
    const UDPEndpoint to = remote_;
    switch (packet->kind) {
    case Kind::data: {
        if (closed_) return;
        std::vector<std::vector<std::uint8_t>> completed;
        if (packet->seq == rcvNext_) {
            ++rcvNext_;
            lastAckAdvance_ = now;
            try {
                completed = accumulator_.push(packet->payload);
            } catch (const FrameAccumulator::FramingError&) {
                state.unlock();
                close();
                return;
            }
        }
        const std::uint64_t ack = rcvNext_;
        state.unlock();
        // The reader resumes here, with no lock of the channel's held, when this thread already
        // runs its executor: a hop through a post would cost a round trip a thread's wake-up. The
        // ack follows once the reader waits again, so an answer it sends goes out first.
        stream_->pushAndResume(std::move(completed));
        sendControl(Kind::ack, ack, to);
        return;
    }
    case Kind::ack: {
        if (closed_) return;
        // Nothing beyond what was sent can be acknowledged.
        if (packet->seq > nextSeq_) return;
        std::optional<BootClock::duration> sample;
        std::size_t acked = 0;
        while (!window_.empty() && window_.front().seq < packet->seq) {
            const InFlight& done = window_.front();
            // Only a packet sent once says how long the round trip took.
            sample = done.transmissions == 1 ? std::optional(now - done.sentAt) : std::nullopt;
            window_.pop_front();
            ++acked;
        }
        inFlight_ = acked >= inFlight_ ? 0 : inFlight_ - acked;
        std::vector<std::vector<std::uint8_t>> out;
        if (packet->seq > sendBase_) {
            sendBase_ = packet->seq;
            lastAckAdvance_ = now;
            backoff_ = 0;
            repeatedAcks_ = 0;
            if (sample) noteRoundTripLocked(*sample);
            if (congestionWindow_ < slowStartLimit_) {
                congestionWindow_ += acked;
            } else {
                for (windowGrowth_ += acked; windowGrowth_ >= congestionWindow_; ++congestionWindow_)
                    windowGrowth_ -= congestionWindow_;
            }
            congestionWindow_ = std::min(congestionWindow_, windowPackets);
        } else if (packet->seq == sendBase_ && inFlight_ > 0 && ++repeatedAcks_ == 3) {
            // Three packets past a gap reached the peer: the gap is a loss, not a delay. Once per
            // loss; the repeats that the resent window itself causes are not counted again.
            goBackLocked();
            repeatedAcks_ = 4;
        }
        const auto fresh = fillWindowLocked(now);
        out.insert(out.end(), fresh.begin(), fresh.end());
        if (!out.empty()) pokeTimerLocked(window_.front().due);
        transmit(state, out, to);
        return;
    }
    case Kind::ping: {
        const std::uint64_t ack = rcvNext_;
        state.unlock();
        sendControl(Kind::ack, ack, to);
        return;
    }
    }
}

} // namespace morvane
