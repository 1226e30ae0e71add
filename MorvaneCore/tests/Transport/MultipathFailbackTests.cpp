#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "MorvaneCore/Transport/MultipathFrameChannel.h"
#include "Support/MultipathTestSupport.h"

using namespace morvane;
using namespace morvane::testing;
using namespace std::chrono_literals;

namespace {

using MPKindF = MultipathFrameChannel::Control::Kind;
using MPOutbound = MultipathFrameChannel::OutboundPath;

MultipathBytes mpfByte(std::uint64_t n) {
    return {static_cast<std::uint8_t>(n)};
}

std::vector<MultipathBytes> mpfBytes(std::uint64_t from, std::uint64_t to) {
    std::vector<MultipathBytes> out;
    for (auto n = from; n <= to; ++n)
        out.push_back(mpfByte(n));
    return out;
}

// Switched to direct with one-byte frames 1..count sent.
void mpfSwitchAndSend(MultipathHarness& h, std::uint64_t count) {
    h.arm();
    h.attach();
    ASSERT_TRUE(h.switchOutbound());
    for (std::uint64_t n = 1; n <= count; ++n)
        h.channel->send(mpfByte(n));
}

// The data frames and the control packets the peer received on the primary within `within`.
struct MPFPrimaryTraffic {
    std::vector<MultipathBytes> data;
    std::vector<MultipathPacket> control;
};

MPFPrimaryTraffic mpfPrimaryTraffic(MultipathHarness& h, std::chrono::milliseconds within) {
    MPFPrimaryTraffic traffic;
    for (auto& frame : h.peerPrimary->drainFor(within)) {
        if (const auto packet = h.peer.controlOf(frame))
            traffic.control.push_back(*packet);
        else
            traffic.data.push_back(std::move(frame));
    }
    return traffic;
}

// The peer has switched towards the channel and delivered direct frames 1..count to it.
void mpfPeerDeliversDirect(MultipathHarness& h, std::uint64_t count) {
    ASSERT_TRUE(h.peerSwitches(1));
    for (std::uint64_t n = 1; n <= count; ++n)
        h.peer.sendDirectData(n, mpfByte(n));
    for (std::uint64_t n = 1; n <= count; ++n)
        ASSERT_EQ(h.delivered->next(), mpfByte(n));
}

TEST(MultipathFailback, BeginningSideSendsAgainWhatThePeerMissedThenWhatItHeld) {
    MultipathHarness h;
    mpfSwitchAndSend(h, 10);
    h.channel->failbackToRelay();
    const auto resync = h.nextPrimaryControl();
    ASSERT_TRUE(resync);
    EXPECT_EQ(*resync, (MultipathPacket{MPKindF::resync, 1, 0}));
    EXPECT_EQ(h.channel->counters().outbound, MPOutbound::failingBack);
    EXPECT_EQ(h.channel->activePath(), SyncTransportHint::relay);
    EXPECT_FALSE(h.channel->canAttachDirect());
    EXPECT_TRUE(h.directLink->isClosed());
    h.channel->send(mpfByte(100));
    h.channel->send(mpfByte(101));
    h.channel->failbackToRelay();
    EXPECT_TRUE(mpfPrimaryTraffic(h, 150ms).control.empty()) << "a second trigger starts nothing";

    h.peer.sendControlOnPrimary(MPKindF::resyncAck, 6);
    auto expected = mpfBytes(7, 10);
    expected.push_back(mpfByte(100));
    expected.push_back(mpfByte(101));
    EXPECT_EQ(mpfPrimaryTraffic(h, 200ms).data, expected);
    ASSERT_TRUE(multipathEventually([&] { return h.channel->canAttachDirect(); }));
    const auto counters = h.channel->counters();
    EXPECT_EQ(counters.nextDirectSeq, 11u);
    EXPECT_EQ(counters.retransmitBytes, 0);
    EXPECT_EQ(counters.outbound, MPOutbound::relay);
    EXPECT_EQ(h.pathChangesSoFar(), (std::vector{SyncTransportHint::direct, SyncTransportHint::relay}));
    h.channel->send(mpfByte(102));
    EXPECT_EQ(h.peerPrimary->next(), mpfByte(102));
}

TEST(MultipathFailback, AnsweringSideTellsHowFarItGotAndSendsAgainAboveThePeersValue) {
    MultipathHarness h;
    mpfSwitchAndSend(h, 5);
    mpfPeerDeliversDirect(h, 3);
    h.peer.sendControlOnPrimary(MPKindF::resync, 2);
    const auto traffic = mpfPrimaryTraffic(h, 300ms);
    ASSERT_EQ(traffic.control.size(), 1u);
    EXPECT_EQ(traffic.control[0], (MultipathPacket{MPKindF::resyncAck, 1, 3}));
    EXPECT_EQ(traffic.data, mpfBytes(3, 5));
    EXPECT_TRUE(h.channel->canAttachDirect());
    EXPECT_EQ(h.pathChangesSoFar().back(), SyncTransportHint::relay);
    // The inbound direction is relayed again: the peer's next frames come on the primary.
    h.peer.primary->send(mpfByte(4));
    EXPECT_EQ(h.delivered->next(), mpfByte(4));
}

TEST(MultipathFailback, BothSidesBeginningTakeEachOthersResyncAsTheAnswer) {
    MultipathHarness h;
    mpfSwitchAndSend(h, 4);
    h.channel->failbackToRelay();
    ASSERT_TRUE(h.nextPrimaryControl());
    h.peer.sendControlOnPrimary(MPKindF::resync, 1);
    const auto traffic = mpfPrimaryTraffic(h, 300ms);
    EXPECT_TRUE(traffic.control.empty()) << "no resyncAck";
    EXPECT_EQ(traffic.data, mpfBytes(2, 4));
    EXPECT_TRUE(h.channel->canAttachDirect());
}

// The peer's resync is handled while this side's own failback is still draining its direct leg:
// this side takes it as the answer, and must still answer it, or the peer waits out its time-out
// and ends the connection.
TEST(MultipathFailback, PeersResyncTakenWhileDrainingIsStillAnswered) {
    MultipathHarness h;
    mpfSwitchAndSend(h, 4);
    mpfPeerDeliversDirect(h, 2);
    // Both reach the channel's strand in this order: the resync first, then the failback.
    h.peer.sendControlOnPrimary(MPKindF::resync, 3);
    h.channel->failbackToRelay();
    const auto traffic = mpfPrimaryTraffic(h, 300ms);
    ASSERT_EQ(traffic.control.size(), 1u);
    EXPECT_EQ(traffic.control[0], (MultipathPacket{MPKindF::resyncAck, 1, 2}));
    EXPECT_EQ(traffic.data, mpfBytes(4, 4));
    EXPECT_TRUE(h.channel->canAttachDirect());
}

TEST(MultipathFailback, UnansweredResyncClosesTheChannel) {
    MultipathHarness h(MultipathFrameChannel::standardRetransmitCap, {1s, 3s, 300ms});
    mpfSwitchAndSend(h, 3);
    const auto started = std::chrono::steady_clock::now();
    h.channel->failbackToRelay();
    ASSERT_TRUE(h.nextPrimaryControl());
    h.channel->send(mpfByte(9));
    EXPECT_TRUE(h.delivered->waitEnded(5s));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
    EXPECT_TRUE(h.primaryLink->isClosed());
    EXPECT_TRUE(mpfPrimaryTraffic(h, 50ms).data.empty()) << "held frames are dropped with the channel";
    EXPECT_EQ(h.pathChangesSoFar(), std::vector{SyncTransportHint::direct});
}

TEST(MultipathFailback, DirectLegEndingBeforeTheSwitchReturnsToRelayedWithNothingToSend) {
    MultipathHarness h;
    h.arm();
    h.attach();
    h.directLink->close();
    const auto resync = h.nextPrimaryControl();
    ASSERT_TRUE(resync);
    EXPECT_EQ(resync->kind, MPKindF::resync);
    h.peer.sendControlOnPrimary(MPKindF::resyncAck, 0);
    ASSERT_TRUE(multipathEventually([&] { return h.channel->canAttachDirect(); }));
    EXPECT_TRUE(mpfPrimaryTraffic(h, 100ms).data.empty());
    EXPECT_EQ(h.pathChangesSoFar(), std::vector{SyncTransportHint::relay});
}

TEST(MultipathFailback, WatchdogGivesUpAPathWhoseAcknowledgementsStop) {
    // period 100 ms, stall 300 ms
    MultipathHarness h;
    h.arm();
    h.attach();
    // The stall counts from the moment the channel switched, which is before the test hears
    // of it: the wait is measured from before the switch began.
    const auto switched = std::chrono::steady_clock::now();
    ASSERT_TRUE(h.switchOutbound());
    for (std::uint64_t n = 1; n <= 10; ++n)
        h.channel->send(mpfByte(n));
    const auto resync = h.nextPrimaryControl(5s);
    const auto waited = std::chrono::steady_clock::now() - switched;
    ASSERT_TRUE(resync);
    EXPECT_EQ(resync->kind, MPKindF::resync);
    EXPECT_GE(waited, 300ms);
    EXPECT_LT(waited, 3s);
}

TEST(MultipathFailback, WatchdogLeavesAnAcknowledgedPathAlone) {
    MultipathHarness h;
    mpfSwitchAndSend(h, 10);
    for (int round = 0; round < 6; ++round) {
        std::this_thread::sleep_for(100ms);
        h.peer.sendControlOnDirect(MPKindF::ack, 5 + round);
    }
    h.peer.sendControlOnDirect(MPKindF::ack, 10);
    EXPECT_FALSE(h.nextPrimaryControl(700ms));
    EXPECT_EQ(h.channel->activePath(), SyncTransportHint::direct);
}

// A link that sends a keepalive now and then is quiet far longer than the stall threshold with
// nothing unacknowledged; the frame that ends the quiet spell waits the whole threshold for its
// acknowledgement before the path counts as stalled, not none at all.
TEST(MultipathFailback, WatchdogGivesTheFirstFrameAfterAQuietSpellTheWholeStallThreshold) {
    MultipathHarness h(MultipathFrameChannel::standardRetransmitCap, {100ms, 1s, 2s});
    mpfSwitchAndSend(h, 1);
    h.peer.sendControlOnDirect(MPKindF::ack, 1);
    ASSERT_TRUE(multipathEventually([&] { return h.channel->counters().retransmitFrames == 0; }));
    // The quiet spell itself, longer than the threshold.
    std::this_thread::sleep_for(1500ms);

    const auto sent = std::chrono::steady_clock::now();
    h.channel->send(mpfByte(2));
    const auto resync = h.nextPrimaryControl(5s);
    const auto waited = std::chrono::steady_clock::now() - sent;
    ASSERT_TRUE(resync) << "an unanswered frame still stalls the path";
    EXPECT_EQ(resync->kind, MPKindF::resync);
    EXPECT_GE(waited, 1s) << "the quiet spell counted towards the stall";
}

// The peer's switch can still be on its way on the primary when this side's direct leg dies;
// once this side has reported how far it got, held direct frames must not be delivered on top.
TEST(MultipathFailback, PeersLateSwitchDuringAFailbackDeliversNothingTwice) {
    MultipathHarness h;
    h.arm();
    h.attach();
    for (std::uint64_t n = 1; n <= 3; ++n)
        h.peer.sendDirectData(n, mpfByte(n));
    ASSERT_TRUE(h.directSettled());
    h.channel->failbackToRelay();
    const auto resync = h.nextPrimaryControl();
    ASSERT_TRUE(resync);
    EXPECT_EQ(resync->value, 0u);
    h.peer.sendControlOnPrimary(MPKindF::switchToDirect, 1);
    h.peer.sendControlOnPrimary(MPKindF::resyncAck, 0);
    for (std::uint64_t n = 1; n <= 3; ++n)
        h.peer.primary->send(mpfByte(n));
    EXPECT_EQ(h.delivered->drainFor(300ms), mpfBytes(1, 3));
}

// A peer that fails back a path this side already let go of (its own verification timed out)
// gets an answer at once instead of waiting out its time-out and ending the connection.
TEST(MultipathFailback, PeersResyncWithoutADirectPathHereIsAnsweredWithTheCountSoFar) {
    MultipathHarness h;
    h.arm();
    h.attach();
    mpfPeerDeliversDirect(h, 3);
    EXPECT_FALSE(h.startVerify(100ms).get());
    EXPECT_TRUE(h.channel->canAttachDirect());
    h.peer.sendControlOnPrimary(MPKindF::resync, 0);
    const auto answer = h.nextPrimaryControl();
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, (MultipathPacket{MPKindF::resyncAck, 1, 3}));
    h.peer.primary->send(mpfByte(4));
    EXPECT_EQ(h.delivered->next(), mpfByte(4));
    EXPECT_TRUE(h.channel->canAttachDirect());
}

TEST(MultipathFailback, DeadDirectLegKeepsUnacknowledgedBytesNearTheCap) {
    constexpr std::int64_t cap = 64 * 1024;
    MultipathHarness h(cap);
    h.arm();
    h.attach();
    ASSERT_TRUE(h.switchOutbound());
    h.directLink->blackhole(true);
    std::int64_t most = 0;
    for (std::uint64_t n = 0; n < 200; ++n) {
        h.channel->send(MultipathBytes(1024, static_cast<std::uint8_t>(n)));
        most = std::max(most, h.channel->counters().retransmitBytes);
    }
    EXPECT_LE(most, cap + 1024);
    const auto resync = h.nextPrimaryControl();
    ASSERT_TRUE(resync);
    EXPECT_EQ(resync->kind, MPKindF::resync);
    h.peer.sendControlOnPrimary(MPKindF::resyncAck, 0);
    const auto traffic = mpfPrimaryTraffic(h, 300ms);
    ASSERT_EQ(traffic.data.size(), 200u);
    for (std::size_t n = 0; n < traffic.data.size(); ++n)
        EXPECT_EQ(traffic.data[n], MultipathBytes(1024, static_cast<std::uint8_t>(n))) << n;
}

TEST(MultipathFailback, SenderOutrunningAFailbackBeyondWhatMayBeHeldEndsTheChannel) {
    MultipathHarness h(1000, {1s, 3s, 20s});
    mpfSwitchAndSend(h, 1);
    h.channel->failbackToRelay();
    ASSERT_TRUE(h.nextPrimaryControl());
    const MultipathBytes mebibyte(1 << 20, 0x77);
    for (int i = 0; i < 16; ++i)
        h.channel->send(mebibyte);
    EXPECT_FALSE(h.delivered->ended()) << "up to the cap plus one largest frame is held";
    h.channel->send(mebibyte);
    EXPECT_TRUE(h.delivered->waitEnded(5s));
    EXPECT_TRUE(h.primaryLink->isClosed());
}

TEST(MultipathFailback, EarlyDirectFramesBeyondWhatMayBeHeldAreRecoveredThroughAFailback) {
    MultipathHarness h(0);
    h.arm();
    h.attach();
    const MultipathBytes mebibyte(1 << 20, 0x33);
    for (std::uint64_t n = 1; n <= 17; ++n)
        h.peer.sendDirectData(n, mebibyte);
    ASSERT_TRUE(h.directSettled());
    h.peer.sendControlOnPrimary(MPKindF::switchToDirect, 1);
    for (int n = 1; n <= 16; ++n)
        ASSERT_TRUE(h.delivered->next()) << n;
    EXPECT_TRUE(h.delivered->drainFor(100ms).empty());
    h.peer.sendDirectData(18, mpfByte(18));
    const auto resync = h.nextPrimaryControl();
    ASSERT_TRUE(resync);
    EXPECT_EQ(*resync, (MultipathPacket{MPKindF::resync, 1, 16}));
}

} // namespace
