#pragma once

// What the multipath tests share: a stream collector that the test thread can wait on, a
// scripted peer that speaks the control packets by hand, and numbered frames whose content
// proves that nothing was lost, repeated, reordered or corrupted.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "MorvaneCore/Transport/MultipathFrameChannel.h"
#include "MorvaneProtocol/FrameChannel.h"
#include "MultipathTestLinks.h"

namespace morvane::testing {

using MultipathBytes = std::vector<std::uint8_t>;

// Reads one stream to its end on the executor and keeps every frame for the test thread.
class MultipathCollector {
public:
    static std::shared_ptr<MultipathCollector> start(boost::asio::any_io_executor executor,
                                                     std::shared_ptr<FrameStream> stream) {
        auto collector = std::make_shared<MultipathCollector>();
        boost::asio::co_spawn(
            executor,
            [collector, stream]() -> boost::asio::awaitable<void> {
                while (auto frame = co_await stream->next())
                    collector->add(std::move(*frame));
                collector->end();
            },
            boost::asio::detached);
        return collector;
    }

    // The next frame not yet taken, or nothing when none comes within `within`.
    std::optional<MultipathBytes> next(std::chrono::milliseconds within = std::chrono::seconds(10)) {
        std::unique_lock guard(mutex_);
        if (!changed_.wait_for(guard, within, [&] { return !frames_.empty(); })) return std::nullopt;
        auto frame = std::move(frames_.front());
        frames_.pop_front();
        return frame;
    }
    // Everything that arrives within `within`.
    std::vector<MultipathBytes> drainFor(std::chrono::milliseconds within) {
        std::this_thread::sleep_for(within);
        std::lock_guard guard(mutex_);
        std::vector<MultipathBytes> out(std::make_move_iterator(frames_.begin()),
                                        std::make_move_iterator(frames_.end()));
        frames_.clear();
        return out;
    }
    bool waitEnded(std::chrono::milliseconds within = std::chrono::seconds(10)) {
        std::unique_lock guard(mutex_);
        return changed_.wait_for(guard, within, [&] { return ended_; });
    }
    bool ended() const {
        std::lock_guard guard(mutex_);
        return ended_;
    }

    void add(MultipathBytes frame) {
        {
            std::lock_guard guard(mutex_);
            frames_.push_back(std::move(frame));
        }
        changed_.notify_all();
    }
    void end() {
        {
            std::lock_guard guard(mutex_);
            ended_ = true;
        }
        changed_.notify_all();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<MultipathBytes> frames_;
    bool ended_ = false;
};

using MultipathControlKind = MultipathFrameChannel::Control::Kind;
using MultipathPacket = MultipathFrameChannel::Control::Packet;

inline MultipathFrameChannel::BindingKey multipathTestKey(std::uint8_t seed) {
    MultipathBytes hash(32);
    for (std::size_t i = 0; i < hash.size(); ++i)
        hash[i] = static_cast<std::uint8_t>(seed + i);
    return MultipathFrameChannel::bindingKey(hash);
}

// The far end of a channel under test, played by hand over its two links.
struct MultipathScriptedPeer {
    MultipathFrameChannel::BindingKey key;
    std::shared_ptr<FrameChannel> primary;
    std::shared_ptr<FrameChannel> direct;

    void sendControlOnPrimary(MultipathControlKind kind, std::uint64_t value, std::uint64_t generation = 1) {
        primary->send(MultipathFrameChannel::Control::encode(kind, generation, value, key));
    }
    void sendControlOnDirect(MultipathControlKind kind, std::uint64_t value, std::uint64_t generation = 1) {
        direct->send(MultipathFrameChannel::sequenced(
            MultipathFrameChannel::controlSequence,
            MultipathFrameChannel::Control::encode(kind, generation, value, key)));
    }
    void sendDirectData(std::uint64_t seq, const MultipathBytes& frame) {
        direct->send(MultipathFrameChannel::sequenced(seq, frame));
    }
    std::optional<MultipathPacket> controlOf(const MultipathBytes& bareFrame) const {
        return MultipathFrameChannel::Control::decode(bareFrame, key);
    }
    // The control packet inside a direct-path frame, or nothing for data.
    std::optional<MultipathPacket> directControlOf(const MultipathBytes& frame) const {
        const auto parts = MultipathFrameChannel::desequence(frame);
        if (!parts || parts->seq != MultipathFrameChannel::controlSequence) return std::nullopt;
        return MultipathFrameChannel::Control::decode(parts->payload, key);
    }
};

// Frame n of a numbered series: its number, then bytes that follow from it, of a size from 0 up
// to `maxSize`. Two series with different tags never share a frame.
inline MultipathBytes multipathNumberedFrame(std::uint32_t tag, std::uint64_t n, std::size_t maxSize) {
    std::mt19937_64 random(n * 0x9E3779B97F4A7C15ull ^ tag);
    const std::size_t size = random() % (maxSize + 1);
    MultipathBytes frame(12 + size);
    std::memcpy(frame.data(), &tag, 4);
    std::memcpy(frame.data() + 4, &n, 8);
    for (std::size_t i = 12; i < frame.size(); ++i)
        frame[i] = static_cast<std::uint8_t>(random());
    return frame;
}

inline std::optional<std::uint64_t> multipathFrameNumber(const MultipathBytes& frame) {
    if (frame.size() < 12) return std::nullopt;
    std::uint64_t n = 0;
    std::memcpy(&n, frame.data() + 4, 8);
    return n;
}

// Polls `condition` until it holds or `within` passes.
inline bool multipathEventually(const std::function<bool()>& condition,
                                std::chrono::milliseconds within = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

inline MultipathFrameChannel::Timing multipathQuickTiming() {
    using namespace std::chrono_literals;
    return {100ms, 300ms, 2s};
}

// One channel under test over in-memory links, its far end played by a scripted peer, on a pool
// of two threads so that the pumps really run beside the test thread.
class MultipathHarness {
public:
    explicit MultipathHarness(std::int64_t cap = MultipathFrameChannel::standardRetransmitCap,
                              MultipathFrameChannel::Timing timing = multipathQuickTiming())
        : pool(2) {
        peer.key = multipathTestKey(7);
        auto [near, far] = MultipathLink::make(SyncTransportHint::relay, &primaryLink);
        peer.primary = far;
        channel = MultipathFrameChannel::make(pool.get_executor(), near, cap, timing);
        delivered = MultipathCollector::start(pool.get_executor(), channel->frames());
        peerPrimary = MultipathCollector::start(pool.get_executor(), far->frames());
        channel->setOnPathChanged([this](SyncTransportHint hint) {
            std::lock_guard guard(pathMutex);
            pathChanges.push_back(hint);
        });
    }
    ~MultipathHarness() {
        channel->close();
        if (directLink) directLink->close();
        primaryLink->close();
        channel.reset();
        pool.stop();
        pool.join();
    }

    void arm() { channel->arm(peer.key); }
    // A fresh direct link; the channel is offered one end, the peer keeps the other.
    void attach() {
        // Ends of earlier links stay alive: dropping one would close its link.
        if (nearDirect) retired.push_back(nearDirect);
        if (peer.direct) retired.push_back(peer.direct);
        auto [near, far] = MultipathLink::make(SyncTransportHint::direct, &directLink);
        nearDirect = near;
        peer.direct = far;
        peerDirect = MultipathCollector::start(pool.get_executor(), far->frames());
        channel->attachDirect(near);
    }
    std::future<bool> startVerify(BootClock::duration timeout) {
        return boost::asio::co_spawn(pool, channel->verifyAndSwitch(timeout), boost::asio::use_future);
    }
    // Verifies with the peer answering the probe; the channel then sends direct.
    bool switchOutbound() {
        auto verified = startVerify(std::chrono::seconds(5));
        const auto probe = nextDirectControl();
        if (!probe || probe->kind != MultipathControlKind::probe) return false;
        peer.sendControlOnDirect(MultipathControlKind::probeAck, probe->value, probe->generation);
        if (!verified.get()) return false;
        const auto announced = nextPrimaryControl();
        return announced && announced->kind == MultipathControlKind::switchToDirect;
    }
    // The peer's switch towards the channel, once the channel has taken it.
    bool peerSwitches(std::uint64_t nextSeq) {
        peer.sendControlOnPrimary(MultipathControlKind::switchToDirect, nextSeq);
        return multipathEventually([&] { return channel->counters().inboundDirectActive; });
    }
    // Returns once the channel has handled every direct frame the peer sent before: it answers
    // probes in order with the data.
    bool directSettled() {
        const std::uint64_t marker = ++markers;
        peer.sendControlOnDirect(MultipathControlKind::probe, marker);
        while (const auto packet = nextDirectControl())
            if (packet->kind == MultipathControlKind::probeAck && packet->value == marker) return true;
        return false;
    }
    std::optional<MultipathPacket>
    nextDirectControl(std::chrono::milliseconds within = std::chrono::seconds(5)) {
        while (auto frame = peerDirect->next(within))
            if (auto packet = peer.directControlOf(*frame)) return packet;
        return std::nullopt;
    }
    std::optional<MultipathPacket>
    nextPrimaryControl(std::chrono::milliseconds within = std::chrono::seconds(5)) {
        while (auto frame = peerPrimary->next(within))
            if (auto packet = peer.controlOf(*frame)) return packet;
        return std::nullopt;
    }
    std::vector<SyncTransportHint> pathChangesSoFar() {
        std::lock_guard guard(pathMutex);
        return pathChanges;
    }

    boost::asio::thread_pool pool;
    MultipathScriptedPeer peer;
    std::shared_ptr<MultipathLink> primaryLink;
    std::shared_ptr<MultipathLink> directLink;
    std::shared_ptr<FrameChannel> nearDirect;
    std::vector<std::shared_ptr<FrameChannel>> retired;
    std::shared_ptr<MultipathFrameChannel> channel;
    std::shared_ptr<MultipathCollector> delivered;
    std::shared_ptr<MultipathCollector> peerPrimary;
    std::shared_ptr<MultipathCollector> peerDirect;
    std::mutex pathMutex;
    std::vector<SyncTransportHint> pathChanges;
    std::uint64_t markers = 0x6D61726B00000000ull;
};

} // namespace morvane::testing
