#pragma once

// One connection carried over two paths: a primary channel (the relay) that is always there, and
// a direct channel that may be attached, verified with an authenticated probe, switched to and
// given up again while the connection runs. The user sees one ordered stream of frames in each
// direction and never which path a frame took: nothing is lost, repeated or reordered across a
// switch or a failback.
//
// Direct-path frames carry an 8-byte sequence number; the two ends steer the switch and the
// failback with 65-byte control packets authenticated by a key derived from the secure
// session's handshake hash. Until `arm` every frame on the primary path is plain data.
//
// Threads: every operation may be called from any thread. One lock guards the state; frames are
// handed to the paths and to the inbound stream under it, and callbacks, waiters and the closing
// of channels run after it is released. The pumps, timers and failbacks run on a strand of the
// given executor; the pumps and timers hold the channel weakly and a failback holds it at most
// until its wait for the peer runs out, so a channel nobody holds goes away and its tasks end.
// The channel owns both paths and closes them.
//
// The primary's end closes the channel, unless both directions already run over a verified
// direct path: then the relay carries nothing the connection needs and the channel goes on
// there. Without a primary nothing can fail back, so a failback from then on ends the channel.
//
// Bounds: unacknowledged direct frames above the retransmit cap start a failback, and from that
// frame on new frames are held until the peer has answered. Held frames beyond the cap plus one
// largest frame end the channel, as does a peer that never answers. Direct frames that arrive
// before the peer's switch, beyond the same amount, are dropped and come back through a
// failback. So a dead direct leg never grows memory without limit.

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>

#include "MorvaneCore/Transport/BootClock.h"
#include "MorvaneProtocol/FrameChannel.h"

namespace morvane {

class MultipathFrameChannel final : public FrameChannel,
                                    public std::enable_shared_from_this<MultipathFrameChannel> {
public:
    using BindingKey = std::array<std::uint8_t, 32>;

    // The control packets: in the clear, authenticated with the binding key. Pure functions.
    struct Control {
        enum class Kind : std::uint8_t {
            switchToDirect = 1,
            ack = 2,
            probe = 3,
            probeAck = 4,
            resync = 5,
            resyncAck = 6,
        };
        struct Packet {
            Kind kind;
            std::uint64_t generation;
            std::uint64_t value;
            friend bool operator==(const Packet&, const Packet&) = default;
        };
        static constexpr std::size_t packetSize = 65;
        static constexpr std::array<std::uint8_t, 16> magic = {'M', 'O', 'R', 'V', 'A', 'N', 'E', '-',
                                                               'M', 'U', 'X', '-', '0', '0', '0', '1'};

        // Magic, kind, generation and value big-endian, then HMAC-SHA256 of those 33 bytes.
        static std::vector<std::uint8_t> encode(Kind kind, std::uint64_t generation, std::uint64_t value,
                                                const BindingKey& key);
        // Nothing for a wrong length or magic, a MAC that does not verify under `key` (compared
        // in constant time, before the kind is read) or a kind outside 1 to 6.
        static std::optional<Packet> decode(std::span<const std::uint8_t> bytes, const BindingKey& key);
    };

    // The sequence number that marks a control packet on the direct path; no data frame has it.
    static constexpr std::uint64_t controlSequence = ~std::uint64_t{0};
    // The cap the sync host and the peer client pass.
    static constexpr std::int64_t standardRetransmitCap = 8'388'608;

    struct Desequenced {
        std::uint64_t seq;
        std::vector<std::uint8_t> payload;
    };
    static std::vector<std::uint8_t> sequenced(std::uint64_t seq, std::span<const std::uint8_t> frame);
    // Nothing below 8 bytes.
    static std::optional<Desequenced> desequence(std::span<const std::uint8_t> frame);
    // HKDF-SHA256 of the handshake hash, no salt, a fixed label, 32 bytes: equal at both ends of
    // one secure session, different for every session.
    static BindingKey bindingKey(std::span<const std::uint8_t> handshakeHash);
    // The big-endian value of the 8 bytes at `at`; the caller guarantees they exist.
    static std::uint64_t readUInt64(std::span<const std::uint8_t> bytes, std::size_t at);

    // The periods of the failback; tests shorten them.
    struct Timing {
        BootClock::duration watchdogPeriod;
        BootClock::duration stallThreshold;
        BootClock::duration resyncWait;
        // In-order direct frames waiting this long without an acknowledgement are acknowledged
        // at the next watchdog tick. Acknowledging only every 32nd frame would leave a quiet but
        // healthy path (a keepalive every 20 s) looking stalled to the peer, which would give it
        // up 15 to 20 s after every switch.
        BootClock::duration idleAckDelay = std::chrono::seconds(1);
        static Timing standard() {
            return {std::chrono::seconds(5), std::chrono::seconds(15), std::chrono::seconds(10),
                    std::chrono::seconds(1)};
        }
    };

    enum class OutboundPath { relay, direct, failingBack };

    // What the channel has counted so far, for diagnostics.
    struct Counters {
        OutboundPath outbound;
        bool inboundDirectActive;
        std::uint64_t generation;
        std::uint64_t nextDirectSeq;
        std::uint64_t lastDirectSeqReceived;
        std::size_t retransmitFrames;
        std::int64_t retransmitBytes;
        // False once the primary has ended under a channel that went on over the direct path.
        bool primaryOpen;
    };

    // Starts reading the primary at once.
    static std::shared_ptr<MultipathFrameChannel> make(boost::asio::any_io_executor executor,
                                                       std::shared_ptr<FrameChannel> primary,
                                                       std::int64_t retransmitCap,
                                                       Timing timing = Timing::standard());
    ~MultipathFrameChannel() override;
    MultipathFrameChannel(const MultipathFrameChannel&) = delete;
    MultipathFrameChannel& operator=(const MultipathFrameChannel&) = delete;

    std::string peerDescription() const override;
    // The primary's hint, also while traffic goes direct; `activePath` tells the path in use.
    std::optional<SyncTransportHint> transport() const override;
    std::shared_ptr<FrameStream> frames() override { return outStream_; }
    // Never blocks on the network; after `close` the frame is dropped.
    void send(std::span<const std::uint8_t> payload) override;
    void close() override;

    void arm(const BindingKey& key);
    bool canAttachDirect() const;
    // Takes the direct path, or closes it when the channel cannot take one now.
    void attachDirect(std::shared_ptr<FrameChannel> direct);
    // True when the attached path answered a probe within `timeout` and outbound traffic now
    // goes direct; false otherwise, with the path detached and closed if it did not answer.
    boost::asio::awaitable<bool> verifyAndSwitch(BootClock::duration timeout);
    // Starts a failback and returns at once.
    void failbackToRelay();
    SyncTransportHint activePath() const;
    // Told the new path after a switch or a completed failback, never on close; called without
    // the lock held, so it may call back into the channel.
    std::function<void(SyncTransportHint)> onPathChanged() const;
    void setOnPathChanged(std::function<void(SyncTransportHint)> callback);
    Counters counters() const;

private:
    struct Wait;
    struct Task;
    struct FailbackClaim;
    using Frame = std::vector<std::uint8_t>;

    MultipathFrameChannel(boost::asio::any_io_executor executor, std::shared_ptr<FrameChannel> primary,
                          std::int64_t retransmitCap, Timing timing);

    static boost::asio::awaitable<void> primaryPump(std::weak_ptr<MultipathFrameChannel> weak,
                                                    std::shared_ptr<FrameStream> stream);
    static boost::asio::awaitable<void> directPump(std::weak_ptr<MultipathFrameChannel> weak,
                                                   std::shared_ptr<FrameChannel> leg,
                                                   std::shared_ptr<Task> task);
    static boost::asio::awaitable<void> watchdogLoop(std::weak_ptr<MultipathFrameChannel> weak,
                                                     std::shared_ptr<Task> task);
    static boost::asio::awaitable<void> failbackTask(std::weak_ptr<MultipathFrameChannel> weak,
                                                     std::optional<std::uint64_t> peerValue,
                                                     std::shared_ptr<FailbackClaim> claim);
    boost::asio::awaitable<bool> verifyOnStrand(BootClock::duration timeout);
    boost::asio::awaitable<void> performFailback(std::optional<std::uint64_t> peerValue,
                                                 std::shared_ptr<FailbackClaim> claim);

    void handlePrimaryFrame(Frame frame);
    void primaryFinished();
    void handleDirectFrame(const std::shared_ptr<FrameChannel>& leg, std::uint64_t seq, Frame frame);
    void applyControl(const Control::Packet& packet);
    void directLegFinished(const std::shared_ptr<FrameChannel>& leg);
    void scheduleFailback(std::optional<std::uint64_t> peerValue = std::nullopt);
    // Under the lock: the failback's first step, which makes this failback the only one.
    std::shared_ptr<FailbackClaim> claimFailbackLocked();
    void startFailback(std::optional<std::uint64_t> peerValue, std::shared_ptr<FailbackClaim> claim);
    void deliverPeerResync(std::uint64_t value);
    void resumeProbe(bool success);
    void resumeResync(std::optional<std::uint64_t> value);
    void detachDirect();
    void cancelTask(const std::shared_ptr<Task>& task);
    // Under the lock: the failback's last step; gives the callback and hint to call afterwards.
    std::function<void()> completeFailbackLocked(std::uint64_t peerValue);
    void sendControlLocked(FrameChannel& path, Control::Kind kind, std::uint64_t generation,
                           std::uint64_t value, bool sequencedForDirect);
    SyncTransportHint primaryHint() const;
    std::int64_t holdLimit() const;

    boost::asio::strand<boost::asio::any_io_executor> strand_;
    const std::shared_ptr<FrameChannel> primary_;
    const std::int64_t retransmitCap_;
    const Timing timing_;

    mutable std::mutex lock_;
    std::optional<BindingKey> bindingKey_;
    std::shared_ptr<FrameChannel> direct_;
    std::shared_ptr<Task> directPump_;
    OutboundPath outbound_ = OutboundPath::relay;
    bool inboundDirectActive_ = false;
    std::uint64_t generation_ = 0;
    bool closed_ = false;
    bool primaryEnded_ = false;
    std::uint64_t nextDirectSeq_ = 1;
    std::deque<std::pair<std::uint64_t, Frame>> retransmit_;
    std::int64_t retransmitBytes_ = 0;
    std::deque<Frame> pendingDuringFailback_;
    std::int64_t pendingBytes_ = 0;
    BootClock::time_point lastAckProgress_;
    std::uint64_t lastDirectSeqReceived_ = 0;
    std::vector<std::pair<std::uint64_t, Frame>> directBuffer_;
    std::int64_t directBufferBytes_ = 0;
    int directInboundSinceAck_ = 0;
    BootClock::time_point firstUnacknowledgedAt_{};
    std::optional<std::uint64_t> probeNonce_;
    std::shared_ptr<Wait> probeContinuation_;
    std::shared_ptr<Wait> resyncContinuation_;
    std::optional<std::uint64_t> pendingPeerResync_;
    std::shared_ptr<Task> watchdog_;
    const std::shared_ptr<FrameStream> outStream_;
    std::function<void(SyncTransportHint)> onPathChanged_;
};

} // namespace morvane
