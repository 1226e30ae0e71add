// Subscriptions to casts and the catch-up a host cuts for one origin and channel.

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "CBORPeer.h"
#include "CanonicalCBORScript.h"
#include "MorvaneProtocol/CBORCoding.h"
#include "MorvaneProtocol/CastSubscribe.h"
#include "ProtocolTestSupport.h"

namespace morvane {
namespace {

// The send time equals the sequence number, so casts built here sort the same way by either, and
// sequence number 7 appears as 7.0 in the JSON below.
WireCast heldCast(std::uint64_t seq, const char* channel = "activity", const char* mode = "stream") {
    return WireCast{"origin-a",
                    channel,
                    seq,
                    CastMode(mode),
                    std::nullopt,
                    "t",
                    {1},
                    false,
                    Date::fromReferenceSeconds(static_cast<double>(seq))};
}

// Both ends are included: 5 to 254 is 250 casts.
std::vector<WireCast> heldRun(std::uint64_t from, std::uint64_t to, const char* channel = "activity",
                              const char* mode = "stream") {
    std::vector<WireCast> out;
    for (std::uint64_t seq = from; seq <= to; ++seq)
        out.push_back(heldCast(seq, channel, mode));
    return out;
}

TEST(CastSubscribeCoding, AnEmptyMapSubscribesToEverythingFromTheStart) {
    const auto bare = throughBytes<CastSubscribe>(CBORValue(CBORMap{}));
    EXPECT_EQ(bare.channels, std::nullopt);
    EXPECT_TRUE(bare.cursors.empty());
    EXPECT_EQ(bare.formatVersion, 1);
    // An explicit null must read the same as a missing key, for the list fields as well as for the
    // version.
    const auto nulls =
        throughBytes<CastSubscribe>(CBORValue(CBORMap{{CBORValue("channels"), CBORValue()},
                                                      {CBORValue("cursors"), CBORValue()},
                                                      {CBORValue("formatVersion"), CBORValue()}}));
    EXPECT_EQ(nulls, bare);
    const auto none =
        throughBytes<CastSubscribe>(CBORValue(CBORMap{{CBORValue("channels"), CBORValue(CBORArray{})}}));
    EXPECT_EQ(none.channels, std::vector<std::string>{}) << "an empty list is a subscription to no channel";

    // A missing channel list is left out of the encoding, whereas an empty cursor list is still
    // written. That keeps "all channels" distinct from the empty list, which means none.
    EXPECT_EQ(keysOf(toCBOR(bare)), (std::set<std::string>{"cursors", "formatVersion"}));
    const CastSubscribe full{std::vector<std::string>{"activity"}, {CastCursor{"o", "activity", 9}}, 2};
    EXPECT_EQ(throughBytes<CastSubscribe>(toCBOR(full)), full);
    for (const char* required : {"originHostID", "channel", "afterSeq"})
        EXPECT_THROW(throughBytes<CastCursor>(with(toCBOR(full.cursors[0]), required, std::nullopt)),
                     CodingError)
            << required;
}

TEST(CastCatchUpCoding, OnlyResetMayBeMissing) {
    const CastCatchUp batch{"o", "activity", CastMode::stream(), 1, heldRun(1, 2), true, 2, true};
    EXPECT_EQ(keysOf(toCBOR(batch)), (std::set<std::string>{"originHostID", "channel", "mode", "batchIndex",
                                                            "casts", "complete", "tipSeq", "reset"}));
    EXPECT_EQ(throughBytes<CastCatchUp>(toCBOR(batch)), batch);
    // The batch itself has reset set to true, so a false here can only come from the default for a
    // missing or null field.
    EXPECT_FALSE(throughBytes<CastCatchUp>(with(toCBOR(batch), "reset", std::nullopt)).reset);
    EXPECT_FALSE(throughBytes<CastCatchUp>(with(toCBOR(batch), "reset", CBORValue())).reset);
    for (const char* required :
         {"originHostID", "channel", "mode", "batchIndex", "casts", "complete", "tipSeq"})
        EXPECT_THROW(throughBytes<CastCatchUp>(with(toCBOR(batch), required, std::nullopt)), CodingError)
            << required;
    EXPECT_THROW(throughBytes<CastBatch>(CBORValue(CBORMap{})), CodingError);
}

// A host cuts what it holds into batches of at most 200 casts. Each row gives the held range and
// the subscriber's position, and the loop checks the fields that must agree across the batches.
TEST(CastCatchUpCutting, BatchesForEachPositionOfTheSubscriber) {
    struct Case {
        const char* what;
        const char* channel;
        const char* heldMode;
        std::uint64_t from, to, afterSeq;
        std::vector<std::size_t> sizes; // casts per batch
        std::uint64_t firstSeq;         // of the first cast sent
        bool reset;                     // on batch 0
        const char* mode;               // the mode the batches name
    };
    for (const Case& c : {
             // At or past the tip one empty batch is still sent, to say that the catch-up is
             // complete. With 12 to 20 held and a position of 10, cast 11 is lost, so the
             // subscriber must reset; with 11 held nothing is missing. State ignores the position:
             // 3 to 9 goes out whole, 7 casts, with a reset. The "snapshot" row is cut like a
             // stream, so after 5 it sends just 6 to 9.
             Case{"at the tip", "activity", "stream", 1, 20, 20, {0}, 0, false, "stream"},
             Case{"past the tip", "activity", "stream", 1, 20, 99, {0}, 0, false, "stream"},
             Case{"450 from the start", "activity", "stream", 1, 450, 0, {200, 200, 50}, 1, false, "stream"},
             Case{"exactly one batch", "activity", "stream", 1, 200, 0, {200}, 1, false, "stream"},
             Case{"missed casts no longer held", "activity", "stream", 12, 20, 10, {9}, 12, true, "stream"},
             Case{"the next one is the floor", "activity", "stream", 11, 20, 10, {10}, 11, false, "stream"},
             Case{"reset on batch 0 only", "activity", "stream", 5, 254, 2, {200, 50}, 5, true, "stream"},
             Case{"state is sent whole", "runner.presence", "stream", 3, 9, 5, {7}, 3, true, "state"},
             Case{"the held mode decides an unnamed channel",
                  "x.custom",
                  "state",
                  3,
                  9,
                  5,
                  {7},
                  3,
                  true,
                  "state"},
             Case{"any other held mode is a stream",
                  "x.custom",
                  "snapshot",
                  3,
                  9,
                  5,
                  {4},
                  6,
                  false,
                  "snapshot"},
         }) {
        // The held casts are always built as "stream", so the mode in the batches cannot have been
        // copied from them. For "runner.presence" the held mode passed in is "stream" too, and the
        // channel's own policy turns it into "state".
        const auto batches = CastCatchUp::batches("origin-a", c.channel, CastMode(c.heldMode), c.afterSeq,
                                                  heldRun(c.from, c.to, c.channel));
        // Stops the test on a wrong count, since the loop indexes the expected sizes and the code
        // after it reads the first batch.
        ASSERT_EQ(batches.size(), c.sizes.size()) << c.what;
        for (std::size_t i = 0; i < batches.size(); ++i) {
            const CastCatchUp& b = batches[i];
            EXPECT_EQ(b.casts.size(), c.sizes[i]) << c.what << " batch " << i;
            EXPECT_EQ(b.batchIndex, static_cast<std::int64_t>(i)) << c.what;
            EXPECT_EQ(b.complete, i + 1 == batches.size()) << c.what << " batch " << i;
            // A reset on a later batch would make the subscriber forget the casts of the batches
            // before it.
            EXPECT_EQ(b.reset, c.reset && i == 0) << c.what << " batch " << i;
            EXPECT_EQ(b.tipSeq, c.to) << c.what;
            EXPECT_EQ(b.originHostID, "origin-a");
            EXPECT_EQ(b.channel, c.channel);
            EXPECT_EQ(b.mode, CastMode(c.mode)) << c.what;
        }
        // The rows at or past the tip have no first cast to look at.
        if (!batches[0].casts.empty()) {
            EXPECT_EQ(batches[0].casts.front().castSeq, c.firstSeq) << c.what;
            EXPECT_EQ(batches.back().casts.back().castSeq, c.to) << c.what;
        }
    }
    // Holding nothing gives no batch at all, unlike a subscriber already at the tip, who gets one
    // empty batch.
    EXPECT_TRUE(CastCatchUp::batches("o", "activity", CastMode::stream(), 0, {}).empty());
}

TEST_F(CBORPeer, ReadsCastSubscriptionsAndBatchesCanonically) {
    // 300 needs a two-byte length form and 70000 below a four-byte one, while 7 fits in the head
    // itself, so the script's check for shortest heads sees several sizes.
    CBORBytes stream = CBOREncoder().encode(
        CastSubscribe{std::nullopt, {CastCursor{"o", "messages", 300}}, CastFormat::version});
    WireCast keyed = heldCast(7, "runner.presence", "state");
    keyed.key = "host-1";
    const CBORBytes catchUp = CBOREncoder().encode(
        CastCatchUp{"o", "runner.presence", CastMode::state(), 0, {keyed}, true, 7, true});
    const CBORBytes live = CBOREncoder().encode(CastBatch{{heldCast(70000)}});
    // The items are joined without a separator; the script finds each boundary by walking the
    // bytes.
    for (const CBORBytes* more : {&catchUp, &live})
        stream.insert(stream.end(), more->begin(), more->end());
    // One line per item, with keys sorted by the script. The missing channel list and the missing
    // key of the last cast are absent, not null. The payload reads as an array of numbers, and
    // send times are doubles even when whole.
    EXPECT_EQ(
        runPython(canonicalCBORScript, stream),
        "{\"cursors\": [{\"afterSeq\": 300, \"channel\": \"messages\", \"originHostID\": \"o\"}], "
        "\"formatVersion\": 1}\n"
        "{\"batchIndex\": 0, \"casts\": [{\"castSeq\": 7, \"channel\": \"runner.presence\", \"deleted\": "
        "false, "
        "\"key\": \"host-1\", \"mode\": \"state\", \"originHostID\": \"origin-a\", \"payload\": [1], "
        "\"sentAt\": "
        "7.0, \"typeID\": \"t\"}], \"channel\": \"runner.presence\", \"complete\": true, \"mode\": "
        "\"state\", "
        "\"originHostID\": \"o\", \"reset\": true, \"tipSeq\": 7}\n"
        "{\"casts\": [{\"castSeq\": 70000, \"channel\": \"activity\", \"deleted\": false, \"mode\": "
        "\"stream\", "
        "\"originHostID\": \"origin-a\", \"payload\": [1], \"sentAt\": 70000.0, \"typeID\": \"t\"}]}\n");
}

} // namespace
} // namespace morvane
