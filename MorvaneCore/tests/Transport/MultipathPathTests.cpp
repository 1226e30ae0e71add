// Two multipath channels joined for real: a socket-pair or in-memory primary and a direct leg
// that the tests attach, switch to, break in several ways and give up, while frames flow both
// ways. Every frame is numbered and its bytes follow from its number, so a frame lost, repeated,
// reordered or damaged anywhere shows as a mismatch.

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "MorvaneCore/Transport/MultipathFrameChannel.h"
#include "MorvaneCore/Transport/PunchWire.h"
#include "MorvaneCore/Transport/RUDPFrameChannel.h"
#include "MorvaneCore/Transport/UDPSocket.h"
#include "MorvaneProtocol/FDFrameChannel.h"
#include "Support/MultipathTestSupport.h"

using namespace morvane;
using namespace morvane::testing;
using namespace std::chrono_literals;

namespace {

using MPPOutbound = MultipathFrameChannel::OutboundPath;

// The two ends of one connection, both armed with the same session's key.
class MPPConnection {
public:
    enum class Primary { socketPair, memory };

    explicit MPPConnection(Primary primary, std::int64_t cap = MultipathFrameChannel::standardRetransmitCap,
                           MultipathFrameChannel::Timing timing = multipathQuickTiming())
        : pool(2) {
        std::shared_ptr<FrameChannel> primaryA;
        std::shared_ptr<FrameChannel> primaryB;
        if (primary == Primary::socketPair) {
            int fds[2];
            if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
                throw std::runtime_error("socketpair");
            primaryA = std::make_shared<FDFrameChannel>(pool.get_executor(), fds[0], "a");
            primaryB = std::make_shared<FDFrameChannel>(pool.get_executor(), fds[1], "b");
        } else {
            std::tie(primaryA, primaryB) = MultipathLink::make(SyncTransportHint::relay, &primaryLink);
        }
        a = MultipathFrameChannel::make(pool.get_executor(), primaryA, cap, timing);
        b = MultipathFrameChannel::make(pool.get_executor(), primaryB, cap, timing);
        atA = MultipathCollector::start(pool.get_executor(), a->frames());
        atB = MultipathCollector::start(pool.get_executor(), b->frames());
        const auto key = multipathTestKey(42);
        a->arm(key);
        b->arm(key);
    }
    ~MPPConnection() {
        a->close();
        b->close();
        a.reset();
        b.reset();
        pool.stop();
        pool.join();
    }

    // A fresh in-memory direct leg offered to both ends.
    void attachMemoryLeg() {
        auto [legA, legB] = MultipathLink::make(SyncTransportHint::direct, &directLink);
        a->attachDirect(legA);
        b->attachDirect(legB);
    }
    bool switchBoth() {
        auto fa = boost::asio::co_spawn(pool, a->verifyAndSwitch(5s), boost::asio::use_future);
        auto fb = boost::asio::co_spawn(pool, b->verifyAndSwitch(5s), boost::asio::use_future);
        const bool switchedA = fa.get();
        const bool switchedB = fb.get();
        return switchedA && switchedB;
    }
    bool bothRelayedAgain(std::chrono::milliseconds within = 10s) {
        return multipathEventually([&] { return a->canAttachDirect() && b->canAttachDirect(); }, within);
    }

    boost::asio::thread_pool pool;
    std::shared_ptr<MultipathLink> primaryLink;
    std::shared_ptr<MultipathLink> directLink;
    std::shared_ptr<MultipathFrameChannel> a;
    std::shared_ptr<MultipathFrameChannel> b;
    std::shared_ptr<MultipathCollector> atA;
    std::shared_ptr<MultipathCollector> atB;
};

// Sends numbered frames from its own thread, in bursts, until stopped.
class MPPSender {
public:
    MPPSender(std::shared_ptr<MultipathFrameChannel> channel, std::uint32_t tag, std::size_t maxSize)
        : channel_(std::move(channel)), tag_(tag), maxSize_(maxSize), thread_([this] { run(); }) {}
    ~MPPSender() { stop(); }
    std::uint64_t stop() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
        return sent_;
    }

private:
    void run() {
        while (!stopping_) {
            for (int i = 0; i < 16; ++i)
                channel_->send(multipathNumberedFrame(tag_, ++sent_, maxSize_));
            std::this_thread::sleep_for(1ms);
        }
    }
    std::shared_ptr<MultipathFrameChannel> channel_;
    std::uint32_t tag_;
    std::size_t maxSize_;
    std::atomic<bool> stopping_{false};
    std::uint64_t sent_ = 0;
    std::thread thread_;
};

// Every frame 1..count exactly once and in order, then nothing more.
void mppExpectSeries(MultipathCollector& collector, std::uint32_t tag, std::uint64_t count,
                     std::size_t maxSize) {
    for (std::uint64_t n = 1; n <= count; ++n) {
        const auto frame = collector.next(15s);
        ASSERT_TRUE(frame) << "frame " << n << " of " << count << " never arrived";
        if (*frame != multipathNumberedFrame(tag, n, maxSize)) {
            const auto got = multipathFrameNumber(*frame);
            FAIL() << "expected frame " << n << ", got " << (got ? std::to_string(*got) : "a damaged frame");
        }
    }
    const auto extra = collector.drainFor(200ms);
    EXPECT_TRUE(extra.empty()) << extra.size() << " frames after the last one";
    EXPECT_FALSE(collector.ended());
}

constexpr std::uint32_t mppTagA = 0xA;
constexpr std::uint32_t mppTagB = 0xB;

TEST(MultipathPaths, FramesSurviveSwitchesAndEveryKindOfDirectFailureInBothDirections) {
    constexpr std::size_t maxSize = 2048;
    MPPConnection c(MPPConnection::Primary::socketPair, 1 << 20);
    MPPSender fromA(c.a, mppTagA, maxSize);
    MPPSender fromB(c.b, mppTagB, maxSize);
    std::this_thread::sleep_for(150ms);

    // A clean switch, then a leg that reports its end.
    c.attachMemoryLeg();
    ASSERT_TRUE(c.switchBoth());
    std::this_thread::sleep_for(300ms);
    EXPECT_GT(c.a->counters().nextDirectSeq, 1u);
    EXPECT_GT(c.b->counters().lastDirectSeqReceived, 0u);
    c.directLink->close();
    ASSERT_TRUE(c.bothRelayedAgain());
    std::this_thread::sleep_for(150ms);

    // A leg that goes silent without ending: the cap or the watchdog gives it up.
    c.attachMemoryLeg();
    ASSERT_TRUE(c.switchBoth());
    std::this_thread::sleep_for(200ms);
    c.directLink->blackhole(true);
    ASSERT_TRUE(c.bothRelayedAgain());
    std::this_thread::sleep_for(150ms);

    // A leg that loses frames: the receiver sees the gap and fails back.
    c.attachMemoryLeg();
    ASSERT_TRUE(c.switchBoth());
    c.directLink->dropEvery(97);
    ASSERT_TRUE(c.bothRelayedAgain());
    std::this_thread::sleep_for(150ms);

    // A failback asked for by one side.
    c.attachMemoryLeg();
    ASSERT_TRUE(c.switchBoth());
    std::this_thread::sleep_for(200ms);
    c.a->failbackToRelay();
    ASSERT_TRUE(c.bothRelayedAgain());

    // And the traffic ends while it goes direct.
    c.attachMemoryLeg();
    ASSERT_TRUE(c.switchBoth());
    std::this_thread::sleep_for(200ms);
    const auto sentA = fromA.stop();
    const auto sentB = fromB.stop();
    EXPECT_EQ(c.a->activePath(), SyncTransportHint::direct);
    mppExpectSeries(*c.atB, mppTagA, sentA, maxSize);
    mppExpectSeries(*c.atA, mppTagB, sentB, maxSize);
}

TEST(MultipathPaths, FramesLostOnADyingLegArriveOnceThroughTheRelay) {
    MPPConnection c(MPPConnection::Primary::memory);
    std::vector<SyncTransportHint> changes;
    std::mutex changesMutex;
    c.b->setOnPathChanged([&](SyncTransportHint hint) {
        std::lock_guard guard(changesMutex);
        changes.push_back(hint);
    });
    c.attachMemoryLeg();
    ASSERT_TRUE(c.switchBoth());
    for (std::uint64_t n = 1; n <= 35; ++n)
        c.a->send(multipathNumberedFrame(mppTagA, n, 64));
    for (std::uint64_t n = 1; n <= 35; ++n)
        ASSERT_EQ(c.atB->next(), multipathNumberedFrame(mppTagA, n, 64));
    // B acknowledged 32; 33 to 35 arrived but are not acknowledged yet, 36 to 40 never arrive.
    ASSERT_TRUE(multipathEventually([&] { return c.a->counters().retransmitFrames == 3; }));
    c.directLink->blackhole(true);
    for (std::uint64_t n = 36; n <= 40; ++n)
        c.a->send(multipathNumberedFrame(mppTagA, n, 64));
    EXPECT_EQ(c.a->counters().retransmitFrames, 8u);
    c.directLink->close();
    ASSERT_TRUE(c.bothRelayedAgain());
    for (std::uint64_t n = 36; n <= 40; ++n)
        ASSERT_EQ(c.atB->next(), multipathNumberedFrame(mppTagA, n, 64));
    EXPECT_TRUE(c.atB->drainFor(100ms).empty());
    EXPECT_EQ(c.a->counters().nextDirectSeq, 41u);
    EXPECT_EQ(c.a->counters().retransmitBytes, 0);
    {
        std::lock_guard guard(changesMutex);
        EXPECT_EQ(changes, (std::vector{SyncTransportHint::direct, SyncTransportHint::relay}));
    }

    // The next direct path carries on from 41 although B got 36 to 40 over the relay.
    c.attachMemoryLeg();
    ASSERT_TRUE(c.switchBoth());
    for (std::uint64_t n = 41; n <= 140; ++n)
        c.a->send(multipathNumberedFrame(mppTagA, n, 64));
    for (std::uint64_t n = 41; n <= 140; ++n)
        ASSERT_EQ(c.atB->next(), multipathNumberedFrame(mppTagA, n, 64));
    EXPECT_EQ(c.a->counters().outbound, MPPOutbound::direct) << "the new path must not fail back";
    EXPECT_EQ(c.b->counters().lastDirectSeqReceived, 140u);
}

// A direct path that carries only now and then (a keepalive) is still acknowledged, so neither
// side mistakes it for a stalled one and gives it up.
TEST(MultipathPaths, AQuietHealthyPathStaysDirect) {
    using namespace std::chrono_literals;
    MPPConnection c(MPPConnection::Primary::memory, MultipathFrameChannel::standardRetransmitCap,
                    MultipathFrameChannel::Timing{100ms, 600ms, 2s, 100ms});
    c.attachMemoryLeg();
    ASSERT_TRUE(c.switchBoth());
    for (std::uint64_t n = 1; n <= 6; ++n) {
        c.a->send(multipathNumberedFrame(mppTagA, n, 64));
        c.b->send(multipathNumberedFrame(mppTagB, n, 64));
        std::this_thread::sleep_for(400ms);
    }
    EXPECT_EQ(c.a->activePath(), SyncTransportHint::direct);
    EXPECT_EQ(c.b->activePath(), SyncTransportHint::direct);
    EXPECT_EQ(c.a->counters().outbound, MPPOutbound::direct);
    EXPECT_EQ(c.b->counters().outbound, MPPOutbound::direct);
    mppExpectSeries(*c.atB, mppTagA, 6, 64);
    mppExpectSeries(*c.atA, mppTagB, 6, 64);
}

TEST(MultipathPaths, DirectFramesOvertakingTheSwitchWaitForIt) {
    MPPConnection c(MPPConnection::Primary::memory);
    c.attachMemoryLeg();
    // A's relayed frames and then its switch are held on the primary; its direct frames are not.
    c.primaryLink->hold(0, true);
    for (std::uint64_t n = 1; n <= 5; ++n)
        c.a->send(multipathNumberedFrame(mppTagA, n, 32));
    ASSERT_TRUE(c.switchBoth());
    for (std::uint64_t n = 6; n <= 50; ++n)
        c.a->send(multipathNumberedFrame(mppTagA, n, 32));
    EXPECT_TRUE(c.atB->drainFor(100ms).empty()) << "nothing overtakes the held relayed frames";
    c.primaryLink->hold(0, false);
    for (std::uint64_t n = 1; n <= 50; ++n)
        ASSERT_EQ(c.atB->next(), multipathNumberedFrame(mppTagA, n, 32));
    EXPECT_EQ(c.b->counters().lastDirectSeqReceived, 45u);
}

TEST(MultipathPaths, ReliableUDPLegOnLoopbackCarriesTheConnectionAndFailsBack) {
    MPPConnection c(MPPConnection::Primary::socketPair);
    auto socketA = std::make_shared<UDPSocket>(0, false, "127.0.0.1");
    auto socketB = std::make_shared<UDPSocket>(0, false, "127.0.0.1");
    const auto tokenA = PunchWire::makeToken();
    const auto tokenB = PunchWire::makeToken();
    auto legA = RUDPFrameChannel::make(c.pool.get_executor(), socketA,
                                       UDPEndpoint::v4("127.0.0.1", socketB->localPort()), tokenB, tokenA);
    auto legB = RUDPFrameChannel::make(c.pool.get_executor(), socketB,
                                       UDPEndpoint::v4("127.0.0.1", socketA->localPort()), tokenA, tokenB);
    c.a->attachDirect(legA);
    c.b->attachDirect(legB);
    ASSERT_TRUE(c.switchBoth());

    constexpr std::size_t maxSize = 4000;
    MPPSender fromA(c.a, mppTagA, maxSize);
    MPPSender fromB(c.b, mppTagB, maxSize);
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(c.a->activePath(), SyncTransportHint::direct);
    EXPECT_GT(c.b->counters().lastDirectSeqReceived, 32u);
    // The path dies under the traffic: closing the socket ends the leg at A.
    socketA->closeSocket();
    legA->close();
    ASSERT_TRUE(c.bothRelayedAgain(20s));
    std::this_thread::sleep_for(200ms);
    const auto sentA = fromA.stop();
    const auto sentB = fromB.stop();
    mppExpectSeries(*c.atB, mppTagA, sentA, maxSize);
    mppExpectSeries(*c.atA, mppTagB, sentB, maxSize);
    socketB->closeSocket();
}

} // namespace
