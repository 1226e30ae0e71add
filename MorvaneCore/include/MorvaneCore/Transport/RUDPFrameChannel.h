#pragma once

// A FrameChannel over a hole-punched UDP path: ordered, reliable, bidirectional frames. Frames
// are length-prefixed into one outgoing byte stream, which is cut into numbered data packets of
// at most 1100 payload bytes; at most 256 are unacknowledged at a time (go-back-N). The receiver
// takes only the next packet it expects, drops the rest, and answers every data packet with a
// cumulative ack. Every packet carries the 16-byte punch token of the side that receives it.
//
// Packet: "QRUD", the receiver's token, a kind byte (1 data, 2 ack, 3 ping), a 64-bit sequence
// number and a 16-bit payload length, both big-endian, then the payload.
//
// Retransmission: each packet is timed from its own send, against a wait set from the measured
// round trip (never below `minRetransmit`) that doubles on every consecutive time-out up to
// `maxRetransmit`; the oldest unacknowledged packet timing out, or the peer repeating the same ack
// three times, sends the window again from that packet. How many packets are in flight at once
// grows as acks come back and halves on a loss, so neither a new window nor a resend arrives as
// one burst that overflows the receiver's socket buffer. A path that shows no progress for
// `deadAfter` while data is unacknowledged is dead: the channel closes. The time counts from the
// later of the last progress and the first send of the oldest unacknowledged packet, so a
// channel that sat idle has its whole budget for the first packet it then sends. An idle channel pings
// once per `idlePing`, which keeps its NAT mappings open.
//
// The channel never closes the socket, which it borrows from the punch attempt. Bytes waiting
// for room in the window are bounded by `maxQueuedBytes`: a frame that would go beyond it ends
// the channel, since a send can neither wait nor fail. `send`, `frames` and `close` may be called
// from any thread; the loops hold the channel weakly, so dropping it ends it like `close`. A
// reader on the channel's executor may be resumed by the receive loop itself, with no lock of the
// channel's held: until it waits again, the loop reads nothing more. After datagrams that came
// close together the loop keeps looking for the next one for up to 100 µs before it sleeps, so that
// an exchange over a fast path does not wait for a thread's wake-up at each end.

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Transport/BootClock.h"
#include "MorvaneCore/Transport/PunchWire.h"
#include "MorvaneCore/Transport/UDPSocket.h"
#include "MorvaneProtocol/FrameChannel.h"
#include "MorvaneProtocol/Frames.h"

namespace morvane {

class RUDPFrameChannel final : public FrameChannel, public std::enable_shared_from_this<RUDPFrameChannel> {
public:
    enum class Kind : std::uint8_t { data = 1, ack = 2, ping = 3 };

    static constexpr std::array<std::uint8_t, 4> magic{'Q', 'R', 'U', 'D'};
    static constexpr std::size_t headerSize = 31;
    static constexpr std::size_t maxPayload = 1100;
    // The largest frame taken in. A direct path carries the multipath channel's frames, each a
    // channel frame of up to 16 MiB behind an 8-byte sequence number, so a full-size frame must
    // not end the path it was sent on.
    static constexpr std::size_t maxFrameSize = WireFraming::maxFrameSize + 8;
    static constexpr std::size_t windowPackets = 256;

    // A decoded packet; the payload points into the decoded bytes.
    struct Packet {
        Kind kind;
        PunchToken token;
        std::uint64_t seq;
        std::span<const std::uint8_t> payload;
    };

    struct Timing {
        BootClock::duration initialRetransmit; // before the first round trip is measured
        BootClock::duration minRetransmit;
        BootClock::duration maxRetransmit;
        BootClock::duration deadAfter;
        BootClock::duration idlePing;
        std::size_t maxQueuedBytes;

        static Timing standard() {
            using namespace std::chrono_literals;
            return {200ms, 20ms, 4s, 30s, 15s, 4 * (static_cast<std::size_t>(WireFraming::maxFrameSize) + 4)};
        }
    };

    // An open channel whose receive and timer loops already run on a strand of `executor`.
    // `sendToken` is the peer's punch token, `recvToken` this side's own.
    static std::shared_ptr<RUDPFrameChannel> make(boost::asio::any_io_executor executor,
                                                  std::shared_ptr<UDPSocket> socket, UDPEndpoint remote,
                                                  const PunchToken& sendToken, const PunchToken& recvToken,
                                                  Timing timing = Timing::standard());
    ~RUDPFrameChannel() override;

    // "direct:" and the initial remote endpoint; it does not follow the latched remote.
    std::string peerDescription() const override { return peerDescription_; }
    std::optional<SyncTransportHint> transport() const override { return SyncTransportHint::direct; }
    std::shared_ptr<FrameStream> frames() override { return stream_; }
    void send(std::span<const std::uint8_t> payload) override;
    void close() override;

    // The remote every packet goes to: the initial one until the first authenticated packet
    // arrives, then that packet's source for good.
    UDPEndpoint remote() const;

    // The packet's bytes; the length field holds the payload length capped at 65535.
    static std::vector<std::uint8_t> encode(Kind kind, const PunchToken& token, std::uint64_t seq,
                                            std::span<const std::uint8_t> payload);
    // Nothing unless `bytes` starts with a whole packet of a known kind; bytes after the
    // announced payload are ignored.
    static std::optional<Packet> decode(std::span<const std::uint8_t> bytes);

    RUDPFrameChannel(boost::asio::any_io_executor executor, std::shared_ptr<UDPSocket> socket,
                     UDPEndpoint remote, const PunchToken& sendToken, const PunchToken& recvToken,
                     Timing timing);

private:
    struct Loops;
    struct InFlight {
        std::uint64_t seq;
        std::vector<std::uint8_t> packet;
        BootClock::time_point sentAt;      // of the latest send
        BootClock::time_point firstSentAt; // of the first send
        BootClock::time_point due;
        int transmissions; // 0 while it waits for its first send
    };

    const std::string peerDescription_;
    const std::shared_ptr<UDPSocket> socket_;
    const PunchToken sendToken_;
    const PunchToken recvToken_;
    const Timing timing_;
    const std::shared_ptr<FrameStream> stream_;
    std::shared_ptr<Loops> loops_;

    mutable std::mutex lock_;
    UDPEndpoint remote_;
    bool remoteLatched_ = false;
    bool closed_ = false;
    std::deque<std::vector<std::uint8_t>> outBuffer_; // framed payloads, the first one partly cut
    std::size_t outFrontOffset_ = 0;
    std::size_t outBytes_ = 0;
    std::uint64_t nextSeq_ = 0;
    std::uint64_t sendBase_ = 0;
    std::deque<InFlight> window_;
    // window_[0, inFlight_) have been sent since the last going back; the rest wait their turn.
    std::size_t inFlight_ = 0;
    std::size_t congestionWindow_ = 32;
    std::size_t slowStartLimit_ = windowPackets;
    std::size_t windowGrowth_ = 0;
    int repeatedAcks_ = 0;
    int backoff_ = 0;
    BootClock::time_point lastAckAdvance_;
    BootClock::time_point lastPing_;
    std::uint64_t rcvNext_ = 0;
    FrameAccumulator accumulator_{maxFrameSize};
    std::optional<BootClock::duration> smoothedRoundTrip_;
    BootClock::duration roundTripVariance_{};
    BootClock::duration retransmit_;
    BootClock::time_point timerArmedFor_;

    // Packets leave in the order the state hands them out: taken while `lock_` is held and
    // released only after the send, so a resend never overtakes new data or the other way round.
    std::mutex transmit_;

    void start();
    static boost::asio::awaitable<void> receiveLoop(std::weak_ptr<RUDPFrameChannel> weak,
                                                    std::shared_ptr<UDPSocket> socket,
                                                    std::shared_ptr<Loops> loops);
    static boost::asio::awaitable<void> timerLoop(std::weak_ptr<RUDPFrameChannel> weak,
                                                  std::shared_ptr<Loops> loops);
    // Resends what is due, pings an idle path, and gives the instant of the next look; nothing
    // once the channel has ended (closed, or found dead here).
    std::optional<BootClock::time_point> timerTick();
    void handle(std::span<const std::uint8_t> bytes, const UDPEndpoint& source);
    std::vector<std::vector<std::uint8_t>> fillWindowLocked(BootClock::time_point now);
    // Sends waiting packets of the window while fewer than the congestion window are in flight.
    void pumpLocked(BootClock::time_point now, std::vector<std::vector<std::uint8_t>>& out);
    void goBackLocked();
    void noteRoundTripLocked(BootClock::duration sample);
    BootClock::time_point nextLookLocked() const;
    // When the path counts as dead unless it makes progress first; only while data is
    // unacknowledged.
    BootClock::time_point deadAtLocked() const;
    // Hands the packets to the socket in order, releasing `state` only once `transmit_` is held.
    void transmit(std::unique_lock<std::mutex>& state, const std::vector<std::vector<std::uint8_t>>& packets,
                  const UDPEndpoint& to);
    void sendControl(Kind kind, std::uint64_t seq, const UDPEndpoint& to);
    void pokeTimerLocked(BootClock::time_point due);
};

} // namespace morvane
