// The reliable-UDP channel: its packet coding, what it puts on the wire as seen by a peer the test
// plays on loopback (cutting, window, acks, latching, resends with back-off, idle pings, the
// path's death and the bounds that end it), and two channels carrying frames to each other.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>

#include "MorvaneCore/Transport/RUDPFrameChannel.h"
#include "Support/PunchRUDPTestSupport.h"

namespace morvane {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::PunchRudpArrival;
using testing::punchRudpCollect;
using testing::PunchRudpFrameReader;
using testing::punchRudpReceive;
using RUDPTestKind = RUDPFrameChannel::Kind;

PunchToken rudpTestToken(std::uint8_t seed) {
    PunchToken token{};
    for (std::size_t i = 0; i < token.size(); ++i)
        token[i] = static_cast<std::uint8_t>(seed ^ (i * 7));
    return token;
}

std::vector<std::uint8_t> rudpTestBytes(std::size_t size, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<std::uint8_t> bytes(size);
    for (auto& byte : bytes)
        byte = static_cast<std::uint8_t>(random());
    return bytes;
}

// A decoded copy of a packet, for comparing.
struct RUDPTestPacket {
    RUDPTestKind kind;
    PunchToken token;
    std::uint64_t seq;
    std::vector<std::uint8_t> payload;
};

std::vector<RUDPTestPacket> rudpTestPackets(const std::vector<PunchRudpArrival>& arrivals) {
    std::vector<RUDPTestPacket> packets;
    for (const auto& arrival : arrivals)
        if (const auto packet = RUDPFrameChannel::decode(arrival.datagram.bytes))
            packets.push_back(
                {packet->kind, packet->token, packet->seq, {packet->payload.begin(), packet->payload.end()}});
    return packets;
}

TEST(RUDPPacket, Layout) {
    const PunchToken token = rudpTestToken(0x5A);
    const std::vector<std::uint8_t> payload{9, 8, 7};
    const auto bytes = RUDPFrameChannel::encode(RUDPTestKind::data, token, 0x0102030405060708ULL, payload);
    std::vector<std::uint8_t> expected{'Q', 'R', 'U', 'D'};
    expected.insert(expected.end(), token.begin(), token.end());
    for (const std::uint8_t b : {1, 1, 2, 3, 4, 5, 6, 7, 8, 0, 3, 9, 8, 7})
        expected.push_back(b);
    EXPECT_EQ(bytes, expected);

    const auto decoded = RUDPFrameChannel::decode(bytes);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->kind, RUDPTestKind::data);
    EXPECT_EQ(decoded->token, token);
    EXPECT_EQ(decoded->seq, 0x0102030405060708ULL);
    EXPECT_EQ(std::vector<std::uint8_t>(decoded->payload.begin(), decoded->payload.end()), payload);

    // The length field saturates; the channel itself never builds a payload above 1100 bytes.
    const auto huge =
        RUDPFrameChannel::encode(RUDPTestKind::data, token, 1, std::vector<std::uint8_t>(70000, 1));
    EXPECT_EQ(huge.size(), 31u + 70000u);
    EXPECT_EQ(huge[29], 0xFF);
    EXPECT_EQ(huge[30], 0xFF);
}

TEST(RUDPPacket, DecodeRefusesShortOrUnknownPackets) {
    const PunchToken token = rudpTestToken(1);
    const auto good = RUDPFrameChannel::encode(RUDPTestKind::ping, token, 7, {});
    auto announce = [&](std::size_t announced, std::size_t actual) {
        auto bytes =
            RUDPFrameChannel::encode(RUDPTestKind::data, token, 0, std::vector<std::uint8_t>(actual, 0));
        bytes[29] = static_cast<std::uint8_t>(announced >> 8);
        bytes[30] = static_cast<std::uint8_t>(announced);
        return bytes;
    };
    auto withKind = [&](std::uint8_t kind) {
        auto bytes = good;
        bytes[20] = kind;
        return bytes;
    };
    auto otherMagic = good;
    otherMagic[3] = 'P';
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        bool decodes;
    };
    const std::vector<Case> cases{
        {"30 bytes", {good.begin(), good.end() - 1}, false},
        {"100 announced on a 120-byte datagram", announce(100, 89), false},
        {"kind 0", withKind(0), false},
        {"kind 4", withKind(4), false},
        {"other magic", otherMagic, false},
        {"a punch datagram", std::vector<std::uint8_t>(22, 'Z'), false},
        {"bare header", good, true},
        {"kind 3 (ping)", withKind(3), true},
        {"trailing bytes after the announced payload", announce(5, 40), true},
    };
    for (const auto& c : cases) {
        const auto packet = RUDPFrameChannel::decode(c.bytes);
        EXPECT_EQ(packet.has_value(), c.decodes) << c.what;
    }
    const auto trailing = RUDPFrameChannel::decode(announce(5, 40));
    ASSERT_TRUE(trailing);
    EXPECT_EQ(trailing->payload.size(), 5u);
}

// One channel on a loopback socket, and the peer the test plays on another. The channel writes
// the peer's token (`theirs`) and accepts only its own (`mine`).
class RUDPWireTest : public ::testing::Test {
public:
    asio::thread_pool pool{2};
    const PunchToken mine = rudpTestToken(0x11);
    const PunchToken theirs = rudpTestToken(0x22);
    std::shared_ptr<UDPSocket> socket = std::make_shared<UDPSocket>(0, false, "127.0.0.1");
    UDPSocket peer{0, false, "127.0.0.1"};
    UDPEndpoint channelAddress = UDPEndpoint::v4("127.0.0.1", socket->localPort());
    UDPEndpoint peerAddress = UDPEndpoint::v4("127.0.0.1", peer.localPort());

    // Slow resends by default, so that a test sees each packet once unless it asks for more.
    static RUDPFrameChannel::Timing quiet() {
        auto timing = RUDPFrameChannel::Timing::standard();
        timing.initialRetransmit = 10s;
        timing.minRetransmit = 10s;
        timing.maxRetransmit = 10s;
        return timing;
    }
    std::shared_ptr<RUDPFrameChannel> channel(RUDPFrameChannel::Timing timing = quiet()) {
        return RUDPFrameChannel::make(pool.get_executor(), socket, peerAddress, theirs, mine, timing);
    }
    void peerSends(RUDPTestKind kind, std::uint64_t seq, std::span<const std::uint8_t> payload = {},
                   UDPSocket* from = nullptr) {
        (from ? *from : peer).send(RUDPFrameChannel::encode(kind, mine, seq, payload), channelAddress);
    }
    std::optional<RUDPTestPacket> nextPacket(UDPSocket& on, std::chrono::milliseconds wait = 1s) {
        auto datagram = punchRudpReceive(on, wait);
        if (!datagram) return std::nullopt;
        auto packets = rudpTestPackets({{std::move(*datagram), {}}});
        if (packets.empty()) return std::nullopt;
        return packets.front();
    }
};

TEST_F(RUDPWireTest, FramesAreCutIntoNumberedPacketsOfTheStream) {
    auto rudp = channel();
    const auto payload = rudpTestBytes(3000, 1);
    rudp->send(payload);
    const auto packets = rudpTestPackets(punchRudpCollect(peer, 200ms));
    ASSERT_EQ(packets.size(), 3u);
    std::vector<std::uint8_t> stream;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        EXPECT_EQ(packets[i].kind, RUDPTestKind::data);
        EXPECT_EQ(packets[i].token, theirs);
        EXPECT_EQ(packets[i].seq, i);
        stream.insert(stream.end(), packets[i].payload.begin(), packets[i].payload.end());
    }
    EXPECT_EQ(packets[0].payload.size(), 1100u);
    EXPECT_EQ(packets[1].payload.size(), 1100u);
    EXPECT_EQ(packets[2].payload.size(), 804u);
    EXPECT_EQ(stream, WireFraming::frame(payload));

    // Each send cuts what is buffered at that moment.
    rudp->send(std::vector<std::uint8_t>{1});
    rudp->send(std::vector<std::uint8_t>{2});
    const auto small = rudpTestPackets(punchRudpCollect(peer, 200ms));
    ASSERT_EQ(small.size(), 2u);
    EXPECT_EQ(small[0].seq, 3u);
    EXPECT_EQ(small[1].seq, 4u);
    EXPECT_EQ(small[1].payload, (std::vector<std::uint8_t>{0, 0, 0, 1, 2}));
    EXPECT_EQ(rudp->peerDescription(), "direct:" + peerAddress.description());
    EXPECT_EQ(rudp->transport(), SyncTransportHint::direct);
}

TEST_F(RUDPWireTest, AtMost256PacketsAreUnacknowledged) {
    // Resends are allowed here: a tail its socket had no room for is made good by the timer.
    auto timing = RUDPFrameChannel::Timing::standard();
    timing.minRetransmit = 100ms;
    timing.maxRetransmit = 200ms;
    auto rudp = channel(timing);
    rudp->send(rudpTestBytes(3000 * 1100, 2));
    // The peer takes every packet in order and acks it, until it has acked 2000. A packet its
    // socket had no room for shows as a gap, which it answers like any receiver, repeating its ack.
    std::uint64_t acked = 0;
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (acked < 2000 && std::chrono::steady_clock::now() < until) {
        auto datagram = punchRudpReceive(peer, 1s);
        ASSERT_TRUE(datagram) << "stalled at " << acked;
        const auto packet = RUDPFrameChannel::decode(datagram->bytes);
        ASSERT_TRUE(packet);
        ASSERT_LT(packet->seq, acked + 256);
        if (packet->seq == acked) ++acked;
        peerSends(RUDPTestKind::ack, acked);
    }
    ASSERT_EQ(acked, 2000u);
    // Now silent: whatever is still in flight stays within the window.
    for (const auto& p : rudpTestPackets(punchRudpCollect(peer, 300ms)))
        EXPECT_LT(p.seq, acked + 256);

    peerSends(RUDPTestKind::ack, acked + 3); // frees three
    const auto freed = rudpTestPackets(punchRudpCollect(peer, 200ms));
    EXPECT_FALSE(freed.empty());
    for (const auto& p : freed)
        EXPECT_LT(p.seq, acked + 3 + 256);

    peerSends(RUDPTestKind::ack, acked); // below what was acknowledged: frees nothing
    peerSends(RUDPTestKind::ack, 9000);  // beyond anything sent: ignored
    for (const auto& p : rudpTestPackets(punchRudpCollect(peer, 300ms)))
        EXPECT_LT(p.seq, acked + 3 + 256);
}

TEST_F(RUDPWireTest, TakesOnlyTheNextPacketAndAcksEveryOne) {
    auto rudp = channel();
    PunchRudpFrameReader reader(pool.get_executor(), rudp->frames());
    const auto first = WireFraming::frame(rudpTestBytes(10, 3));
    const auto second = WireFraming::frame(rudpTestBytes(20, 4));
    struct Step {
        const char* what;
        std::uint64_t seq;
        std::vector<std::uint8_t> payload;
        std::uint64_t ack;
        std::size_t frames;
    };
    const std::vector<Step> steps{
        {"ahead of a gap", 1, second, 0, 0},
        {"the expected one", 0, first, 1, 1},
        {"a duplicate", 0, first, 1, 1},
        {"the next one", 1, second, 2, 2},
    };
    for (const auto& step : steps) {
        peerSends(RUDPTestKind::data, step.seq, step.payload);
        const auto ack = nextPacket(peer);
        ASSERT_TRUE(ack) << step.what;
        EXPECT_EQ(ack->kind, RUDPTestKind::ack) << step.what;
        EXPECT_EQ(ack->seq, step.ack) << step.what;
        EXPECT_EQ(ack->token, theirs);
        reader.waitForCount(step.frames, 100ms);
        EXPECT_EQ(reader.count(), step.frames) << step.what;
    }
    const auto frames = reader.take();
    EXPECT_EQ(frames[0], rudpTestBytes(10, 3));
    EXPECT_EQ(frames[1], rudpTestBytes(20, 4));

    peerSends(RUDPTestKind::ping, 99);
    const auto pong = nextPacket(peer);
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->kind, RUDPTestKind::ack);
    EXPECT_EQ(pong->seq, 2u) << "a ping is answered with the next expected number";
}

TEST_F(RUDPWireTest, TheFirstAuthenticatedPacketFixesTheRemote) {
    UDPSocket nobody(0, false, "127.0.0.1");
    UDPSocket other(0, false, "127.0.0.1");
    auto rudp = RUDPFrameChannel::make(
        pool.get_executor(), socket, UDPEndpoint::v4("127.0.0.1", nobody.localPort()), theirs, mine, quiet());
    // A foreign token proves nothing and moves nothing.
    other.send(RUDPFrameChannel::encode(RUDPTestKind::ping, theirs, 0, {}), channelAddress);
    std::this_thread::sleep_for(50ms);
    peerSends(RUDPTestKind::ping, 0);
    ASSERT_TRUE(nextPacket(peer));
    peerSends(RUDPTestKind::ping, 0, {}, &other);
    EXPECT_TRUE(nextPacket(peer)) << "answered at the latched remote, not at the new source";
    EXPECT_FALSE(nextPacket(other, 100ms));
    rudp->send(std::vector<std::uint8_t>{5});
    const auto data = nextPacket(peer);
    ASSERT_TRUE(data);
    EXPECT_EQ(data->kind, RUDPTestKind::data);
    EXPECT_EQ(rudp->remote(), peerAddress);
    EXPECT_EQ(rudp->peerDescription(), "direct:127.0.0.1:" + std::to_string(nobody.localPort()));
    EXPECT_TRUE(punchRudpCollect(nobody, 50ms).empty());
    EXPECT_TRUE(punchRudpCollect(other, 50ms).empty());
}

TEST_F(RUDPWireTest, ResendsBackOffUntilThePathIsDeclaredDead) {
    auto timing = RUDPFrameChannel::Timing::standard();
    timing.initialRetransmit = 100ms;
    timing.maxRetransmit = 400ms;
    timing.deadAfter = 1500ms;
    auto rudp = channel(timing);
    PunchRudpFrameReader reader(pool.get_executor(), rudp->frames());
    const auto sent = std::chrono::steady_clock::now();
    rudp->send(std::vector<std::uint8_t>{1, 2, 3});
    const auto arrivals = punchRudpCollect(peer, 2200ms);
    ASSERT_TRUE(reader.ended()) << "a silent peer with data outstanding is a dead path";
    std::vector<std::chrono::steady_clock::time_point> copies;
    for (const auto& arrival : arrivals)
        if (const auto p = RUDPFrameChannel::decode(arrival.datagram.bytes);
            p && p->kind == RUDPTestKind::data && p->seq == 0)
            copies.push_back(arrival.at);
    // 0, 100, 300, 700, 1100, 1500 ms: the wait doubles to its cap instead of repeating at a fixed
    // period; nothing after the channel closed.
    ASSERT_GE(copies.size(), 5u);
    EXPECT_LE(copies.size(), 7u);
    const auto gap = [&](std::size_t i) { return copies[i + 1] - copies[i]; };
    EXPECT_GT(gap(1), gap(0) * 3 / 2);
    EXPECT_GT(gap(2), gap(1) * 3 / 2);
    EXPECT_LT(gap(3), 600ms) << "capped";
    EXPECT_GE(copies.back() - sent, 1000ms);
    EXPECT_LT(copies.back() - sent, 1700ms);
}

TEST_F(RUDPWireTest, AcksThatRaiseNothingAreNoProgress) {
    auto timing = RUDPFrameChannel::Timing::standard();
    timing.initialRetransmit = 100ms;
    timing.deadAfter = 800ms;
    auto rudp = channel(timing);
    PunchRudpFrameReader reader(pool.get_executor(), rudp->frames());
    rudp->send(std::vector<std::uint8_t>{1});
    ASSERT_TRUE(nextPacket(peer));
    peerSends(RUDPTestKind::ack, 1);
    const auto progress = std::chrono::steady_clock::now();
    rudp->send(std::vector<std::uint8_t>{2});
    // The peer keeps repeating its old ack, as a receiver that lost every later packet would.
    while (!reader.ended() && std::chrono::steady_clock::now() - progress < 2s) {
        peerSends(RUDPTestKind::ack, 1);
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(reader.ended());
    EXPECT_LT(std::chrono::steady_clock::now() - progress, 1300ms);
}

TEST_F(RUDPWireTest, TimeSpentIdleIsNotCountedAgainstTheFirstPacketSentAfter) {
    auto timing = RUDPFrameChannel::Timing::standard();
    timing.initialRetransmit = 100ms;
    timing.deadAfter = 1s;
    // The first ping comes once the channel has sat idle for longer than its whole dead budget.
    timing.idlePing = 2s;
    auto rudp = channel(timing);
    PunchRudpFrameReader reader(pool.get_executor(), rudp->frames());
    const auto ping = nextPacket(peer, 10s);
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->kind, RUDPTestKind::ping);
    rudp->send(std::vector<std::uint8_t>{1});
    const auto lost = nextPacket(peer);
    ASSERT_TRUE(lost);
    EXPECT_EQ(lost->kind, RUDPTestKind::data);
    // The peer lost that copy: the channel sends it again instead of giving the path up.
    const auto again = nextPacket(peer, 5s);
    ASSERT_TRUE(again) << "the channel closed on its first loss";
    EXPECT_EQ(again->kind, RUDPTestKind::data);
    EXPECT_EQ(again->seq, 0u);
    peerSends(RUDPTestKind::ack, 1);
    rudp->send(std::vector<std::uint8_t>{2});
    std::optional<RUDPTestPacket> next;
    do
        next = nextPacket(peer, 5s);
    while (next && next->seq == 0);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->kind, RUDPTestKind::data);
    EXPECT_EQ(next->seq, 1u);
    EXPECT_FALSE(reader.ended());
}

TEST_F(RUDPWireTest, AnIdleChannelPingsOncePerInterval) {
    auto timing = quiet();
    timing.idlePing = 400ms;
    auto rudp = channel(timing);
    const auto arrivals = punchRudpCollect(peer, 1350ms);
    std::vector<std::chrono::steady_clock::time_point> pings;
    for (const auto& arrival : arrivals) {
        const auto p = RUDPFrameChannel::decode(arrival.datagram.bytes);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->kind, RUDPTestKind::ping);
        EXPECT_EQ(p->seq, 0u) << "the next unassigned number";
        pings.push_back(arrival.at);
    }
    ASSERT_GE(pings.size(), 2u);
    EXPECT_LE(pings.size(), 3u);
    for (std::size_t i = 1; i < pings.size(); ++i)
        EXPECT_GT(pings[i] - pings[i - 1], 350ms) << "one ping per interval, not one per timer look";
}

TEST_F(RUDPWireTest, CloseEndsTheChannelOnce) {
    auto rudp = channel();
    PunchRudpFrameReader reader(pool.get_executor(), rudp->frames());
    rudp->close();
    rudp->close();
    ASSERT_TRUE(reader.waitForEnd(500ms));
    rudp->send(std::vector<std::uint8_t>{1});
    peerSends(RUDPTestKind::data, 0, WireFraming::frame(std::vector<std::uint8_t>{1}));
    EXPECT_TRUE(punchRudpCollect(peer, 150ms).empty()) << "no data sent and no data acked";
    EXPECT_FALSE(socket->isClosed()) << "the socket belongs to the attempt";
}

TEST_F(RUDPWireTest, StrayPunchDatagramsAreDropped) {
    auto rudp = channel();
    PunchRudpFrameReader reader(pool.get_executor(), rudp->frames());
    const auto punch = PunchWire::encode(PunchWire::Kind::punch, mine);
    peer.send(punch, channelAddress);
    EXPECT_FALSE(nextPacket(peer, 100ms));
    peerSends(RUDPTestKind::data, 0, WireFraming::frame(std::vector<std::uint8_t>{4}));
    const auto ack = nextPacket(peer);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->seq, 1u);
    EXPECT_TRUE(reader.waitForCount(1, 500ms));
}

TEST_F(RUDPWireTest, WhatEndsTheChannel) {
    struct Case {
        const char* what;
        std::function<void(RUDPWireTest&, RUDPFrameChannel&)> act;
    };
    const std::vector<Case> cases{
        {"a frame announced above the largest one taken in",
         [](RUDPWireTest& t, RUDPFrameChannel&) {
             const auto length = static_cast<std::uint32_t>(RUDPFrameChannel::maxFrameSize + 1);
             t.peerSends(RUDPTestKind::data, 0,
                         std::vector<std::uint8_t>{
                             static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
                             static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)});
         }},
        {"the socket closed under it", [](RUDPWireTest& t, RUDPFrameChannel&) { t.socket->closeSocket(); }},
        {"more queued behind a full window than the bound",
         [](RUDPWireTest&, RUDPFrameChannel& rudp) {
             rudp.send(rudpTestBytes(256 * 1100, 5)); // fills the window; 4 bytes wait
             rudp.send(rudpTestBytes(60 * 1024, 6));  // waits, within the bound
             ASSERT_FALSE(rudp.frames()->isFinished());
             rudp.send(rudpTestBytes(10 * 1024, 7));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        socket = std::make_shared<UDPSocket>(0, false, "127.0.0.1");
        channelAddress = UDPEndpoint::v4("127.0.0.1", socket->localPort());
        auto timing = quiet();
        timing.maxQueuedBytes = 64 * 1024;
        auto rudp = channel(timing);
        PunchRudpFrameReader reader(pool.get_executor(), rudp->frames());
        c.act(*this, *rudp);
        EXPECT_TRUE(reader.waitForEnd(1s));
        while (peer.tryReceive()) {
        }
    }
}

// Two channels on loopback sockets of their own, each addressed to the other.
std::pair<std::shared_ptr<RUDPFrameChannel>, std::shared_ptr<RUDPFrameChannel>>
rudpTestPair(asio::thread_pool& pool) {
    auto socketA = std::make_shared<UDPSocket>(0, false, "127.0.0.1");
    auto socketB = std::make_shared<UDPSocket>(0, false, "127.0.0.1");
    const PunchToken tokenA = rudpTestToken(0xA), tokenB = rudpTestToken(0xB);
    return {RUDPFrameChannel::make(pool.get_executor(), socketA,
                                   UDPEndpoint::v4("127.0.0.1", socketB->localPort()), tokenB, tokenA),
            RUDPFrameChannel::make(pool.get_executor(), socketB,
                                   UDPEndpoint::v4("127.0.0.1", socketA->localPort()), tokenA, tokenB)};
}

// Two channels on loopback sockets, talking to each other.
TEST(RUDPPair, FramesOfEverySizeArriveWholeAndInOrderBothWays) {
    asio::thread_pool pool(2);
    auto [a, b] = rudpTestPair(pool);
    PunchRudpFrameReader atA(pool.get_executor(), a->frames());
    PunchRudpFrameReader atB(pool.get_executor(), b->frames());
    // Sizes around the packet boundary, the empty frame, and the largest frame a receiver takes.
    const std::vector<std::size_t> sizes{
        0, 1, 1095, 1096, 1097, 1100, 2196, 3000, 65536, 1 << 20, 16 << 20, RUDPFrameChannel::maxFrameSize};
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        a->send(rudpTestBytes(sizes[i], static_cast<std::uint32_t>(i)));
        b->send(rudpTestBytes(sizes[sizes.size() - 1 - i], static_cast<std::uint32_t>(100 + i)));
    }
    ASSERT_TRUE(atB.waitForCount(sizes.size(), 30s));
    ASSERT_TRUE(atA.waitForCount(sizes.size(), 30s));
    const auto gotB = atB.take(), gotA = atA.take();
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        EXPECT_EQ(gotB[i], rudpTestBytes(sizes[i], static_cast<std::uint32_t>(i))) << sizes[i];
        EXPECT_EQ(gotA[i], rudpTestBytes(sizes[sizes.size() - 1 - i], static_cast<std::uint32_t>(100 + i)));
    }
    a->close();
    EXPECT_TRUE(atA.waitForEnd(1s));
    EXPECT_FALSE(atB.ended()) << "the peer learns nothing of a close but silence";
}

// A reader on the channel's own executor may be resumed by the receive loop itself: sending on the
// channel and closing it from there must neither deadlock nor lose the order.
TEST(RUDPPair, AReaderResumedByTheReceiveLoopMaySendAndClose) {
    asio::thread_pool pool(2);
    auto [a, b] = rudpTestPair(pool);
    PunchRudpFrameReader atA(pool.get_executor(), a->frames());
    const auto echoEnded = std::make_shared<std::promise<void>>();
    // Echoes every frame, and closes its channel after echoing the empty one.
    asio::co_spawn(
        pool,
        [stream = b->frames(), echo = std::weak_ptr(b), echoEnded]() -> asio::awaitable<void> {
            while (auto frame = co_await stream->next()) {
                const auto channel = echo.lock();
                if (!channel) break;
                channel->send(*frame);
                if (frame->empty()) channel->close();
            }
            echoEnded->set_value();
        },
        asio::detached);
    constexpr std::size_t frames = 20;
    for (std::size_t i = 1; i <= frames; ++i)
        a->send(rudpTestBytes(i, static_cast<std::uint32_t>(i)));
    a->send({});
    ASSERT_TRUE(atA.waitForCount(frames + 1, 10s));
    const auto got = atA.take();
    for (std::size_t i = 1; i <= frames; ++i)
        EXPECT_EQ(got[i - 1], rudpTestBytes(i, static_cast<std::uint32_t>(i))) << i;
    EXPECT_TRUE(got[frames].empty());
    EXPECT_EQ(echoEnded->get_future().wait_for(10s), std::future_status::ready)
        << "the close ended the reader";
    EXPECT_TRUE(b->frames()->isFinished());
}

} // namespace
} // namespace morvane
