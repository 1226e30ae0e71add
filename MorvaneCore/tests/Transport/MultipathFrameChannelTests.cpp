/*
 * Drives one real channel over in-memory links while the test plays the peer, and checks how data
 * moves from the relayed primary path to a direct one. A case usually arms the channel, attaches a
 * direct link, then switches one or both directions. The outbound side switches after a probe is
 * answered, the inbound side when the peer's switchToDirect arrives on the primary. Direct frames
 * carry sequence numbers, on which ordering, acknowledgements and the start of a failback rest.
 * Checks that something does not happen wait for a short, fixed time.
 */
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

using MPKindC = MultipathFrameChannel::Control::Kind;

MultipathBytes mpcBytes(const std::string& text) {
    return {text.begin(), text.end()};
}

// Keeps the low eight bits only, so numbers up to 255 stay distinguishable as payloads.
MultipathBytes mpcOneByte(std::uint64_t n) {
    return {static_cast<std::uint8_t>(n)};
}

// Neither armed nor given a direct link, the channel is a plain pass-through in both directions.
TEST(MultipathFrameChannel, RelaysDataBothWaysUntilADirectPathIsUsed) {
    MultipathHarness h;
    h.channel->send(mpcBytes("up"));
    h.peer.primary->send(mpcBytes("down"));
    EXPECT_EQ(h.peerPrimary->next(), mpcBytes("up"));
    EXPECT_EQ(h.delivered->next(), mpcBytes("down"));
    EXPECT_EQ(h.channel->transport(), SyncTransportHint::relay);
    EXPECT_EQ(h.channel->activePath(), SyncTransportHint::relay);
    EXPECT_EQ(h.channel->peerDescription(), "memory:a");
}

// The order of delivery carries the proof: once armed, four frames go in, and the first to come
// out is the third. Both the valid packet and the forged one were therefore swallowed.
TEST(MultipathFrameChannel, ControlShapedFramesAreDataUntilArmedAndNeverDeliveredAfter) {
    MultipathHarness h;
    const auto genuine = MultipathFrameChannel::Control::encode(MPKindC::ack, 1, 1, h.peer.key);
    auto forged = genuine;
    // The last byte belongs to the MAC, so this copy keeps the right length and magic but fails
    // authentication.
    forged.back() ^= 1;

    h.peer.primary->send(genuine);
    EXPECT_EQ(h.delivered->next(), genuine);

    h.arm();
    h.peer.primary->send(genuine);
    h.peer.primary->send(forged);
    // One byte longer is no control packet: plain data even when armed.
    auto longer = genuine;
    // At 66 bytes the frame still begins with the magic, so the exact length is part of what makes
    // a control packet.
    longer.push_back(0);
    h.peer.primary->send(longer);
    h.peer.primary->send(mpcBytes("after"));
    EXPECT_EQ(h.delivered->next(), longer);
    EXPECT_EQ(h.delivered->next(), mpcBytes("after"));
}

TEST(MultipathFrameChannel, AttachIsRefusedUnlessArmedOpenAndFree) {
    MultipathHarness h;
    EXPECT_FALSE(h.channel->canAttachDirect());
    h.attach();
    EXPECT_TRUE(h.directLink->isClosed()) << "an unarmed channel closes the offered path";

    h.arm();
    EXPECT_TRUE(h.channel->canAttachDirect());
    h.attach();
    // Each attach() puts a new link into h.directLink, so the accepted one is kept here to be
    // checked after the second offer.
    const auto first = h.directLink;
    EXPECT_FALSE(first->isClosed());
    EXPECT_FALSE(h.channel->canAttachDirect());
    h.attach();
    EXPECT_TRUE(h.directLink->isClosed()) << "a second path is refused";
    EXPECT_FALSE(first->isClosed()) << "the attached path stays";
    // Of three offers only the accepted one raised the generation; the refused ones, before arming
    // and while occupied, left it alone.
    EXPECT_EQ(h.channel->counters().generation, 1u);
}

TEST(MultipathFrameChannel, SwitchSendsSequencedFramesDirectAndKeepsTheTransportHint) {
    MultipathHarness h;
    h.arm();
    h.channel->send(mpcBytes("before"));
    h.attach();
    ASSERT_TRUE(h.switchOutbound());
    EXPECT_EQ(h.peerPrimary->next(100ms), std::nullopt) << "nothing after the switch on the primary";
    h.channel->send(mpcBytes("one"));
    h.channel->send(mpcBytes("two"));
    // Direct numbering starts at 1 here although "before" was sent earlier: relayed frames use up
    // no sequence number.
    EXPECT_EQ(h.peerDirect->next(), MultipathFrameChannel::sequenced(1, mpcBytes("one")));
    EXPECT_EQ(h.peerDirect->next(), MultipathFrameChannel::sequenced(2, mpcBytes("two")));
    EXPECT_EQ(h.channel->activePath(), SyncTransportHint::direct);
    // transport() still says relay after the switch; activePath() is the one that follows the path
    // in use.
    EXPECT_EQ(h.channel->transport(), SyncTransportHint::relay);
    EXPECT_EQ(h.pathChangesSoFar(), std::vector{SyncTransportHint::direct});
    EXPECT_FALSE(h.channel->canAttachDirect());
}

TEST(MultipathFrameChannel, SwitchControlPacketFollowsEveryFrameSentBeforeIt) {
    MultipathHarness h;
    h.arm();
    h.attach();
    // Verification runs in the background and yields a future, which lets the test send a frame
    // between the probe and its answer.
    auto verified = h.startVerify(5s);
    const auto probe = h.nextDirectControl();
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->generation, 1u);
    // The probe is still unanswered, so this frame has to take the primary.
    h.channel->send(mpcBytes("relayed"));
    // The answer must carry the probe's own value; with it the channel switches and announces that
    // on the primary.
    h.peer.sendControlOnDirect(MPKindC::probeAck, probe->value);
    ASSERT_TRUE(verified.get());
    // Reading the primary in order shows the relayed frame ahead of the announcement. Were it
    // behind, the peer could deliver direct frames before a relayed one that was sent earlier.
    EXPECT_EQ(h.peerPrimary->next(), mpcBytes("relayed"));
    const auto announced = h.nextPrimaryControl();
    ASSERT_TRUE(announced);
    EXPECT_EQ(announced->kind, MPKindC::switchToDirect);
    EXPECT_EQ(announced->value, 1u) << "the next direct sequence number";
}

TEST(MultipathFrameChannel, VerifyGivesFalseAtOnceWhenItCannotProbe) {
    enum class Setup { unarmed, noDirect, alreadyDirect, closed };
    // A fresh harness for each setup. The unarmed one gets no link, noDirect is armed only, and
    // the other two have a link attached before they are switched or closed.
    for (auto setup : {Setup::unarmed, Setup::noDirect, Setup::alreadyDirect, Setup::closed}) {
        MultipathHarness h;
        if (setup != Setup::unarmed) h.arm();
        if (setup == Setup::alreadyDirect || setup == Setup::closed) h.attach();
        if (setup == Setup::alreadyDirect) {
            ASSERT_TRUE(h.switchOutbound());
        }
        if (setup == Setup::closed) h.channel->close();
        const auto started = std::chrono::steady_clock::now();
        // With a time-out of 30 s, an answer within 5 s shows that no probe was waited for.
        EXPECT_FALSE(h.startVerify(30s).get()) << static_cast<int>(setup);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
        if (setup == Setup::alreadyDirect) {
            // Failing to verify normally detaches the link, which would be wrong here as it is
            // already carrying data.
            EXPECT_FALSE(h.directLink->isClosed()) << "nothing is detached";
            EXPECT_EQ(h.channel->activePath(), SyncTransportHint::direct);
        }
    }
}

TEST(MultipathFrameChannel, UnansweredProbeDetachesThePathAndAllowsANewOne) {
    MultipathHarness h;
    h.arm();
    h.attach();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(h.startVerify(200ms).get());
    EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
    // A failed verification closes the link and frees the slot for another. No path change is
    // reported, because the channel had not left the relay.
    EXPECT_TRUE(h.directLink->isClosed());
    EXPECT_TRUE(h.channel->canAttachDirect());
    EXPECT_EQ(h.channel->activePath(), SyncTransportHint::relay);
    EXPECT_TRUE(h.pathChangesSoFar().empty());

    h.attach();
    ASSERT_TRUE(h.switchOutbound());
    // The abandoned link had generation 1, so its successor gets 2.
    EXPECT_EQ(h.channel->counters().generation, 2u);
}

TEST(MultipathFrameChannel, ProbeAnsweredWithAnotherNonceDoesNotVerify) {
    MultipathHarness h;
    h.arm();
    h.attach();
    auto verified = h.startVerify(300ms);
    const auto probe = h.nextDirectControl();
    ASSERT_TRUE(probe);
    // The packet is valid in all but its value, so the probe remains unanswered and verification
    // ends with false at its 300 ms time-out.
    h.peer.sendControlOnDirect(MPKindC::probeAck, probe->value + 1);
    EXPECT_FALSE(verified.get());
}

TEST(MultipathFrameChannel, CloseDuringVerifyGivesFalse) {
    MultipathHarness h;
    h.arm();
    h.attach();
    auto verified = h.startVerify(30s);
    // Waiting for the probe makes sure that verification is under way before the channel is
    // closed.
    ASSERT_TRUE(h.nextDirectControl());
    h.channel->close();
    // The time-out is 30 s, so a result within 5 s has to come from the close.
    EXPECT_EQ(verified.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(verified.get());
}

TEST(MultipathFrameChannel, AnswersProbesOnTheDirectPathBeforeSwitching) {
    MultipathHarness h;
    h.arm();
    h.attach();
    // Generation 9 is not that of the attached path, which is 1. The answer repeats both the
    // generation and the value it was sent, even though this side has not switched.
    h.peer.sendControlOnDirect(MPKindC::probe, 0xDEADBEEF, 9);
    const auto answer = h.nextDirectControl();
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, (MultipathPacket{MPKindC::probeAck, 9, 0xDEADBEEF}));
}

TEST(MultipathFrameChannel, DirectFramesWaitForThePeersSwitchBehindEarlierRelayedFrames) {
    MultipathHarness h;
    h.arm();
    h.attach();
    for (std::uint64_t seq : {5, 6, 7})
        h.peer.sendDirectData(seq, mpcOneByte(seq));
    // The frames must have arrived before the drain below, or its emptiness would not show that
    // they are being held.
    ASSERT_TRUE(h.directSettled());
    EXPECT_TRUE(h.delivered->drainFor(50ms).empty());
    h.peer.primary->send(mpcBytes("relayed"));
    // The value names the first direct number to deliver. Sent on the primary behind "relayed", it
    // cannot overtake that frame, so 5, 6 and 7 follow it.
    h.peer.sendControlOnPrimary(MPKindC::switchToDirect, 5);
    EXPECT_EQ(h.delivered->next(), mpcBytes("relayed"));
    for (std::uint64_t seq : {5, 6, 7})
        EXPECT_EQ(h.delivered->next(), mpcOneByte(seq));
    EXPECT_EQ(h.channel->counters().lastDirectSeqReceived, 7u);
}

TEST(MultipathFrameChannel, HeldFramesWithAHoleDeliverUpToItAndTheNextFrameStartsAFailback) {
    MultipathHarness h;
    h.arm();
    h.attach();
    // Sent out of order and without 6. The switch at 5 releases 5, stops at the hole and throws 7
    // away.
    h.peer.sendDirectData(7, mpcOneByte(7));
    h.peer.sendDirectData(5, mpcOneByte(5));
    ASSERT_TRUE(h.directSettled());
    h.peer.sendControlOnPrimary(MPKindC::switchToDirect, 5);
    EXPECT_EQ(h.delivered->next(), mpcOneByte(5));
    EXPECT_TRUE(h.delivered->drainFor(100ms).empty()) << "7 is discarded";
    EXPECT_FALSE(h.nextPrimaryControl(100ms)) << "no failback yet";
    // Number 6 is due, so 8 exposes the loss. The resync carries 5, the last number delivered in
    // order, and 8 itself is not delivered.
    h.peer.sendDirectData(8, mpcOneByte(8));
    const auto resync = h.nextPrimaryControl();
    ASSERT_TRUE(resync);
    EXPECT_EQ(resync->kind, MPKindC::resync);
    EXPECT_EQ(resync->value, 5u);
    EXPECT_TRUE(h.delivered->drainFor(50ms).empty());
}

TEST(MultipathFrameChannel, InboundDirectOrderIsEnforced) {
    struct Case {
        std::uint64_t seq;
        bool delivered;
    };
    // Last delivered is 10.
    for (const Case c : {Case{11, true}, Case{10, false}, Case{12, false}}) {
        MultipathHarness h;
        h.arm();
        h.attach();
        // Announcing 11 as the first direct number sets the last received to 10. Then 11 is in
        // order, 10 is a repeat and 12 leaves a hole.
        ASSERT_TRUE(h.peerSwitches(11));
        EXPECT_EQ(h.channel->counters().lastDirectSeqReceived, 10u);
        h.peer.sendDirectData(c.seq, mpcOneByte(c.seq));
        if (c.delivered) {
            EXPECT_EQ(h.delivered->next(), mpcOneByte(c.seq));
            EXPECT_FALSE(h.nextPrimaryControl(150ms)) << c.seq;
        } else {
            const auto resync = h.nextPrimaryControl();
            ASSERT_TRUE(resync) << c.seq;
            EXPECT_EQ(resync->kind, MPKindC::resync);
            // A repeat and a hole are treated alike: the frame is dropped and the resync reports
            // 10, unchanged by the offending number.
            EXPECT_EQ(resync->value, 10u);
            EXPECT_TRUE(h.delivered->drainFor(50ms).empty()) << c.seq;
        }
    }
}

TEST(MultipathFrameChannel, AcknowledgesEveryThirtySecondInOrderFrame) {
    MultipathHarness h;
    h.arm();
    h.attach();
    ASSERT_TRUE(h.peerSwitches(1));
    // One short of the 32 frames that bring an acknowledgement.
    for (std::uint64_t seq = 1; seq <= 31; ++seq)
        h.peer.sendDirectData(seq, mpcOneByte(seq));
    EXPECT_FALSE(h.nextDirectControl(150ms)) << "no ack at the 31st";
    h.peer.sendDirectData(32, mpcOneByte(32));
    const auto ack = h.nextDirectControl();
    ASSERT_TRUE(ack);
    // One acknowledgement stands for all frames up to its value. The next is due 32 frames later,
    // at 64; an earlier one would be read first below and fail on its value.
    EXPECT_EQ(*ack, (MultipathPacket{MPKindC::ack, 1, 32}));
    for (std::uint64_t seq = 33; seq <= 64; ++seq)
        h.peer.sendDirectData(seq, mpcOneByte(seq));
    const auto second = h.nextDirectControl();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->value, 64u);
}

TEST(MultipathFrameChannel, AcksReleaseRetransmitEntriesUpToTheirValue) {
    MultipathHarness h;
    h.arm();
    h.attach();
    // Sent frames are kept until acknowledged, so that a failback can send them again on the
    // primary.
    ASSERT_TRUE(h.switchOutbound());
    for (std::size_t size = 1; size <= 10; ++size)
        h.channel->send(MultipathBytes(size, 0x5A));
    EXPECT_EQ(h.channel->counters().retransmitFrames, 10u);
    // Frame n is n bytes long, so the total tells which frames are held: 1 + 2 + ... + 10 = 55.
    // The eight bytes of sequence number in front of each are not counted.
    EXPECT_EQ(h.channel->counters().retransmitBytes, 55);
    // Nothing has number 0 or below, so this releases no frame. The 7 then releases 1 to 7 and
    // leaves 27 bytes.
    h.peer.sendControlOnDirect(MPKindC::ack, 0);
    h.peer.sendControlOnDirect(MPKindC::ack, 7);
    ASSERT_TRUE(multipathEventually([&] { return h.channel->counters().retransmitFrames == 3; }));
    EXPECT_EQ(h.channel->counters().retransmitBytes, 8 + 9 + 10);
    // An ack that arrives on the primary path counts the same.
    h.peer.sendControlOnPrimary(MPKindC::ack, 10);
    ASSERT_TRUE(multipathEventually([&] { return h.channel->counters().retransmitFrames == 0; }));
    EXPECT_EQ(h.channel->counters().retransmitBytes, 0);
}

TEST(MultipathFrameChannel, RetransmitCapStartsAFailbackOnlyWhenExceeded) {
    // The cap is in bytes: 60 + 40 = 100 just fits, and one byte more makes 101 and starts the
    // failback.
    MultipathHarness h(100);
    h.arm();
    h.attach();
    ASSERT_TRUE(h.switchOutbound());
    h.channel->send(MultipathBytes(60, 1));
    h.channel->send(MultipathBytes(40, 2));
    EXPECT_FALSE(h.nextPrimaryControl(200ms)) << "exactly at the cap";
    h.channel->send(MultipathBytes(1, 3));
    const auto resync = h.nextPrimaryControl();
    ASSERT_TRUE(resync);
    EXPECT_EQ(resync->kind, MPKindC::resync);
    // The frame that crossed the cap still went direct.
    std::size_t dataFrames = 0;
    // Control packets can share the direct path, so they are left out of the count. All three data
    // frames are there, the one that crossed the cap included.
    for (const auto& frame : h.peerDirect->drainFor(50ms))
        if (!h.peer.directControlOf(frame)) ++dataFrames;
    EXPECT_EQ(dataFrames, 3u);
}

TEST(MultipathFrameChannel, EndOfThePrimaryClosesEverything) {
    MultipathHarness h;
    h.arm();
    h.attach();
    // Neither direction has switched, so both still depend on the primary and its end takes the
    // direct link with it.
    h.primaryLink->close();
    EXPECT_TRUE(h.delivered->waitEnded());
    EXPECT_TRUE(multipathEventually([&] { return h.directLink->isClosed(); }));
    EXPECT_FALSE(h.channel->canAttachDirect());
}

// Switched both ways, the connection no longer needs the relay: it runs on over the direct
// path when the relay ends, and only until that path goes too, since nothing can fail back.
TEST(MultipathFrameChannel, EndOfThePrimaryLeavesAConnectionSwitchedBothWaysOnTheDirectPath) {
    MultipathHarness h;
    h.arm();
    h.attach();
    ASSERT_TRUE(h.switchOutbound());
    ASSERT_TRUE(h.peerSwitches(1));
    h.primaryLink->close();
    // Without this wait the frames below might pass while the primary still counts as open, and
    // the case would prove nothing.
    ASSERT_TRUE(multipathEventually([&] { return !h.channel->counters().primaryOpen; }));

    h.channel->send(mpcBytes("up"));
    h.peer.sendDirectData(1, mpcBytes("down"));
    EXPECT_EQ(h.peerDirect->next(), MultipathFrameChannel::sequenced(1, mpcBytes("up")));
    EXPECT_EQ(h.delivered->next(), mpcBytes("down"));
    EXPECT_EQ(h.channel->activePath(), SyncTransportHint::direct);
    EXPECT_FALSE(h.delivered->ended());

    h.directLink->close();
    EXPECT_TRUE(h.delivered->waitEnded());
    // Losing the direct path as well ends the channel without a report of relay, since there is no
    // return to it.
    EXPECT_EQ(h.pathChangesSoFar(), std::vector{SyncTransportHint::direct});
}

// Half a switch still needs the relay: the direction not yet switched runs over it.
TEST(MultipathFrameChannel, EndOfThePrimaryClosesAConnectionSwitchedOneWayOnly) {
    struct Case {
        const char* name;
        bool outbound;
        bool inbound;
    };
    for (const Case& c : {Case{"only this side sends direct", true, false},
                          Case{"only the peer sends direct", false, true}}) {
        SCOPED_TRACE(c.name);
        MultipathHarness h;
        h.arm();
        h.attach();
        if (c.outbound) ASSERT_TRUE(h.switchOutbound());
        if (c.inbound) ASSERT_TRUE(h.peerSwitches(1));
        h.primaryLink->close();
        EXPECT_TRUE(h.delivered->waitEnded());
        // The direct link goes too, although one direction was already using it.
        EXPECT_TRUE(multipathEventually([&] { return h.directLink->isClosed(); }));
    }
}

// With the relay gone, a gap on the direct path cannot be mended: the channel ends at once
// instead of waiting out a resync nobody can answer while it holds what is sent meanwhile.
TEST(MultipathFrameChannel, FailbackAfterThePrimaryEndedClosesAtOnce) {
    // The last duration is how long a resync may stay unanswered. At 600 s it lies far beyond the
    // 60 s allowed below, so running into it cannot pass for closing at once.
    MultipathHarness h(MultipathFrameChannel::standardRetransmitCap, {100ms, 300ms, 600s});
    h.arm();
    h.attach();
    ASSERT_TRUE(h.switchOutbound());
    ASSERT_TRUE(h.peerSwitches(1));
    h.primaryLink->close();
    ASSERT_TRUE(multipathEventually([&] { return !h.channel->counters().primaryOpen; }));
    // Number 1 is expected, so 2 is a hole and calls for a failback.
    h.peer.sendDirectData(2, mpcBytes("after a hole"));
    EXPECT_TRUE(h.delivered->waitEnded(60s));
    EXPECT_TRUE(h.directLink->isClosed());
}

TEST(MultipathFrameChannel, CloseIsFinalAndRepeatable) {
    MultipathHarness h;
    h.arm();
    h.attach();
    h.channel->close();
    h.channel->close();
    // A send after close is dropped quietly: the primary's sent count is still 0 below.
    h.channel->send(mpcBytes("late"));
    EXPECT_TRUE(h.delivered->waitEnded());
    EXPECT_TRUE(h.primaryLink->isClosed());
    EXPECT_TRUE(h.directLink->isClosed());
    EXPECT_EQ(h.primaryLink->sentCount(0), 0u);
    EXPECT_TRUE(h.pathChangesSoFar().empty());
}

TEST(MultipathFrameChannel, ReleasedChannelEndsItsPathsAndStream) {
    MultipathHarness h;
    h.arm();
    h.attach();
    // Holding the stream of frames must not keep the channel alive, so it is kept here across the
    // release.
    const auto stream = h.channel->frames();
    std::weak_ptr<MultipathFrameChannel> weak = h.channel;
    h.channel.reset();
    // The weak pointer shows that the channel is really destroyed once its owner lets go, and not
    // held by its own pending work or links.
    EXPECT_TRUE(multipathEventually([&] { return weak.expired(); }));
    EXPECT_TRUE(h.delivered->waitEnded());
    EXPECT_TRUE(h.directLink->isClosed());
    // Gives the harness a channel again, as h.channel would otherwise stay null until the harness
    // is torn down.
    h.channel =
        MultipathFrameChannel::make(h.pool.get_executor(), MultipathLink::make(std::nullopt).first, 1);
}

} // namespace
