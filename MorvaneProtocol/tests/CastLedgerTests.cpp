// A device's casts in memory: what it accepts, what it keeps, where it stands and what its
// channels read.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "MorvaneProtocol/CastLedger.h"

namespace morvane {
namespace {

// The defaults describe a live state cast, so a test names just the fields it cares about.
// Designated initializers must follow the declaration order, so moving a field here stops the
// calls below from compiling.
struct LedgerCast {
    const char* origin = "a";
    const char* channel = "runner.presence";
    std::uint64_t seq = 1;
    std::optional<std::string> key;
    const char* mode = "state";
    double sentAt = 0;
    bool deleted = false;
};

// The payload is one byte, the low eight bits of the sequence number: 201 gives 201, while 256
// would give 0. Tests that need different content set it themselves.
WireCast ledgerCast(const LedgerCast& c) {
    return WireCast{c.origin,
                    c.channel,
                    c.seq,
                    CastMode(c.mode),
                    c.key,
                    "t",
                    {static_cast<std::uint8_t>(c.seq)},
                    c.deleted,
                    Date::fromReferenceSeconds(c.sentAt)};
}

// Keeps the order it is given, so comparing the result also checks how the ledger sorts.
std::vector<std::uint64_t> ledgerSeqsOf(const std::vector<WireCast>& casts) {
    std::vector<std::uint64_t> out;
    for (const WireCast& c : casts)
        out.push_back(c.castSeq);
    return out;
}

// Separates two results that are easily confused: what apply returns as accepted, and what the
// ledger still holds afterwards. A cast can be in the first list and not in the second.
TEST(CastLedger, AcceptsAndKeepsCastsOfOneOriginAndChannel) {
    struct Case {
        const char* what;
        const char* channel;
        const char* mode;
        std::vector<std::pair<std::uint64_t, std::optional<std::string>>> applied; // in order, one apply each
        std::vector<std::uint64_t> accepted;
        std::vector<std::uint64_t> held;
    };
    using K = std::optional<std::string>;
    for (const Case& c : {
             // In the interleaved row, key a goes from 1 to 3 and b from 2 to 5 while c stays at
             // 4, which leaves 3, 4, 5. In the row applying 7, 6, 6, the 6 loses to the held 7 and
             // is not stored, so the second 6 is not recognised as a repeat and is accepted again.
             Case{"out of order stream",
                  "activity",
                  "stream",
                  {{3, K()}, {1, K()}, {2, K()}},
                  {3, 1, 2},
                  {1, 2, 3}},
             Case{"a repeated sequence number", "activity", "stream", {{1, K()}, {1, K("x")}}, {1}, {1}},
             Case{"a newer value of a key replaces the older",
                  "runner.presence",
                  "stream",
                  {{5, K("k")}, {7, K("k")}},
                  {5, 7},
                  {7}},
             Case{"an older value is accepted yet not kept, each time",
                  "runner.presence",
                  "state",
                  {{7, K("k")}, {6, K("k")}, {6, K("k")}},
                  {7, 6, 6},
                  {7}},
             Case{"keys interleave",
                  "composer.typing",
                  "state",
                  {{1, K("a")}, {2, K("b")}, {3, K("a")}, {4, K("c")}, {5, K("b")}},
                  {1, 2, 3, 4, 5},
                  {3, 4, 5}},
             Case{"no key and the empty key are one key",
                  "runner.presence",
                  "state",
                  {{1, K()}, {2, K("")}},
                  {1, 2},
                  {2}},
             Case{"an unnamed channel keyed by a state cast",
                  "x.other",
                  "state",
                  {{1, K("a")}, {2, K("a")}, {3, K("b")}},
                  {1, 2, 3},
                  {2, 3}},
             Case{"an unnamed channel with stream casts keeps them all",
                  "x.other",
                  "stream",
                  {{1, K("a")}, {2, K("a")}},
                  {1, 2},
                  {1, 2}},
             Case{"the policy's mode wins over the cast's",
                  "activity",
                  "state",
                  {{1, K("a")}, {2, K("a")}},
                  {1, 2},
                  {1, 2}},
         }) {
        CastLedger ledger;
        std::vector<std::uint64_t> accepted;
        for (const auto& [seq, key] : c.applied) {
            LedgerCast wanted;
            wanted.channel = c.channel;
            wanted.mode = c.mode;
            wanted.seq = seq;
            wanted.key = key;
            // One cast per call, so that each is judged against what the earlier ones left behind.
            for (std::uint64_t s : ledgerSeqsOf(ledger.apply({ledgerCast(wanted)})))
                accepted.push_back(s);
        }
        EXPECT_EQ(accepted, c.accepted) << c.what;
        EXPECT_EQ(ledgerSeqsOf(ledger.allCasts()), c.held) << c.what;
        ASSERT_EQ(ledger.cursors().size(), 1u) << c.what;
        // The cursor follows the highest sequence number held. The held lists are ascending, so
        // their last element is that number, also when a lower one arrived later.
        EXPECT_EQ(ledger.cursors()[0].afterSeq, c.held.back()) << c.what;
    }
}

TEST(CastLedger, AStreamKeepsItsNewestCastsUpToThePolicy) {
    // "messages" keeps 200 per origin.
    std::vector<WireCast> casts;
    for (std::uint64_t seq = 1; seq <= 201; ++seq)
        casts.push_back(ledgerCast({.channel = "messages", .seq = seq, .mode = "stream"}));
    CastLedger ledger;
    // The return value counts accepted casts before trimming: all 201 are reported, though only 2
    // to 201 remain.
    EXPECT_EQ(ledger.apply(casts).size(), 201u);
    EXPECT_EQ(ledger.allCasts().size(), 200u);
    EXPECT_EQ(ledger.allCasts().front().castSeq, 2u);
    const CastLedger before = ledger;
    // Sequence number 1 was trimmed, so the ledger no longer knows it as a repeat. It is taken,
    // becomes the oldest of 201 and is dropped again, which leaves the ledger equal to the copy.
    EXPECT_EQ(ledgerSeqsOf(ledger.apply({casts[0]})), (std::vector<std::uint64_t>{1})) << "accepted again";
    EXPECT_EQ(ledger, before) << "yet trimmed again at once";
    // Only origin, channel and sequence number tell casts apart.
    WireCast other = casts[200];
    // The copied cast has sequence number 201, which is still held. With every field outside its
    // identity changed it must still count as a repeat, and the equality check below shows that
    // the held cast is not overwritten either.
    other.mode = CastMode::state();
    other.key = "k";
    other.typeID = "other";
    other.payload = {9, 9};
    other.deleted = true;
    other.sentAt = Date::fromReferenceSeconds(-5);
    EXPECT_TRUE(ledger.apply({other}).empty());
    EXPECT_EQ(ledger, before);
    // Another origin has its own allowance.
    ledger.apply({ledgerCast({.origin = "b", .channel = "messages", .seq = 1, .mode = "stream"})});
    // 200 casts of "a" plus one of "b": the limit is applied to each origin separately, not to the
    // channel as a whole.
    EXPECT_EQ(ledger.allCasts().size(), 201u);
}

TEST(CastLedger, ADeletionIsHeldAsTheKeysValueButNeverRead) {
    // All three share the key "k", but values are replaced only within an origin. The deletion 4
    // takes the place of 3 for "a", and 1 of "b" stays, hence 4, 1 in origin order.
    CastLedger ledger({ledgerCast({.origin = "b", .seq = 1, .key = "k", .sentAt = 1}),
                       ledgerCast({.origin = "a", .seq = 3, .key = "k", .sentAt = 2}),
                       ledgerCast({.origin = "a", .seq = 4, .key = "k", .sentAt = 3, .deleted = true})});
    EXPECT_EQ(ledgerSeqsOf(ledger.allCasts()), (std::vector<std::uint64_t>{4, 1}));
    const auto cursors = ledger.cursors();
    ASSERT_EQ(cursors.size(), 2u);
    EXPECT_EQ(cursors[0].originHostID, "a");
    EXPECT_EQ(cursors[0].afterSeq, 4u) << "the deletion is the highest held";
    // Reading skips the deletion while allCasts and the cursor still show it. If it were dropped
    // from the ledger instead, the position of "a" would fall back and the deletion would be asked
    // for again.
    EXPECT_EQ(ledgerSeqsOf(ledger.casts("runner.presence")), (std::vector<std::uint64_t>{1}));
    // The deletion of "a" does not hide the older value "b" still holds.
    const auto values = ledger.stateValues("runner.presence");
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(values.at("k").originHostID, "b");
}

TEST(CastLedger, CatchUpBatchesResetTheirOwnOriginAndChannel) {
    const auto heldOf = [](const char* origin, std::uint64_t seq) {
        return ledgerCast({.origin = origin, .channel = "activity", .seq = seq, .mode = "stream"});
    };
    const CastLedger start({heldOf("a", 1), heldOf("a", 2), heldOf("c", 1)});
    // The tip is 9 in each batch, yet no expected cursor is 9: the position comes from the casts
    // held, not from what the batch announces.
    auto batch = [](const char* origin, bool reset, std::vector<WireCast> casts) {
        return CastCatchUp{origin, "activity", CastMode::stream(), 0, std::move(casts), true, 9, reset};
    };
    struct Case {
        const char* what;
        CastCatchUp batch;
        std::vector<std::string> cursors; // origin:afterSeq
        std::size_t accepted;
    };
    for (const Case& c : {
             // A reset clears the batch's origin and channel before its casts are applied, and "c"
             // is untouched throughout. Without a reset, 2 is already held and 3 is new, so one
             // cast is accepted and the cursor becomes a:3. In the last row the reset empties "a",
             // while the cast names "b" and is stored there.
             Case{"an empty reset forgets", batch("a", true, {}), {"c:1"}, 0},
             Case{"an empty batch changes nothing", batch("a", false, {}), {"a:2", "c:1"}, 0},
             Case{"a reset refills", batch("a", true, {heldOf("a", 5)}), {"a:5", "c:1"}, 1},
             Case{"without reset only new casts",
                  batch("a", false, {heldOf("a", 2), heldOf("a", 3)}),
                  {"a:3", "c:1"},
                  1},
             Case{"a cast is filed under its own origin",
                  batch("a", true, {heldOf("b", 4)}),
                  {"b:4", "c:1"},
                  1},
         }) {
        // Each row works on its own copy; the check after the loop relies on the starting ledger
        // staying as it was.
        CastLedger ledger = start;
        EXPECT_EQ(ledger.applyCatchUp(c.batch).size(), c.accepted) << c.what;
        std::vector<std::string> cursors;
        for (const CastCursor& cursor : ledger.cursors()) {
            EXPECT_EQ(cursor.channel, "activity");
            cursors.push_back(cursor.originHostID + ":" + std::to_string(cursor.afterSeq));
        }
        EXPECT_EQ(cursors, c.cursors) << c.what;
    }
    EXPECT_EQ(ledgerSeqsOf(start.allCasts()), (std::vector<std::uint64_t>{1, 2, 1}))
        << "copies are independent";
}

TEST(CastLedger, ChannelReadsOrderBySendTimeThenOriginThenSequence) {
    // Send time decides first, so z#50 at 9 precedes the casts sent at 10 despite its later origin
    // and higher number. Among those, a1 comes before b2, and 8 before 9 within a1.
    const CastLedger ledger({
        ledgerCast({.origin = "b2", .channel = "activity", .seq = 1, .mode = "stream", .sentAt = 10}),
        ledgerCast({.origin = "a1", .channel = "activity", .seq = 9, .mode = "stream", .sentAt = 10}),
        ledgerCast({.origin = "a1", .channel = "activity", .seq = 8, .mode = "stream", .sentAt = 10}),
        ledgerCast({.origin = "z", .channel = "activity", .seq = 50, .mode = "stream", .sentAt = 9}),
        ledgerCast({.origin = "a1", .channel = "Activity", .seq = 1, .mode = "stream", .sentAt = 1}),
    });
    std::vector<std::string> order;
    for (const WireCast& c : ledger.casts("activity"))
        order.push_back(c.originHostID + "#" + std::to_string(c.castSeq));
    EXPECT_EQ(order, (std::vector<std::string>{"z#50", "a1#8", "a1#9", "b2#1"}));
    EXPECT_EQ(ledger.casts("Activity").size(), 1u) << "letter case makes another channel";

    struct Case {
        double sentAtA, sentAtB;
        const char* winner;
    };
    // The later send time wins whichever origin it comes from: 36000 beats 32400 for "a", and 2
    // beats 1 for "b". At equal times the greater origin wins, so the result does not depend on
    // arrival order.
    for (const Case& c : {Case{36000, 32400, "a"}, Case{36000, 36000, "b"}, Case{1, 2, "b"}}) {
        // The third cast has the latest time of all but no key, so it must neither appear as a
        // value nor displace "k".
        const CastLedger state({ledgerCast({.origin = "a", .seq = 1, .key = "k", .sentAt = c.sentAtA}),
                                ledgerCast({.origin = "b", .seq = 1, .key = "k", .sentAt = c.sentAtB}),
                                ledgerCast({.origin = "b", .seq = 2, .key = std::nullopt, .sentAt = 99})});
        const auto values = state.stateValues("runner.presence");
        ASSERT_EQ(values.size(), 1u) << "a cast without key has no value to read";
        EXPECT_EQ(values.at("k").originHostID, c.winner) << c.sentAtA << " " << c.sentAtB;
    }
}

TEST(CastLedger, RemovingAnOriginForgetsAllItsChannels) {
    // "a" holds casts in two channels, so the single cursor left after the removal shows that both
    // were forgotten.
    CastLedger ledger({ledgerCast({.origin = "a", .channel = "activity", .mode = "stream"}),
                       ledgerCast({.origin = "a", .key = "k"}), ledgerCast({.origin = "b", .key = "k"})});
    const CastLedger before = ledger;
    ledger.removeOrigin("nobody");
    EXPECT_EQ(ledger, before);
    ledger.removeOrigin("a");
    EXPECT_NE(ledger, before);
    ASSERT_EQ(ledger.cursors().size(), 1u);
    EXPECT_EQ(ledger.cursors()[0].originHostID, "b");
    // This cast has the same sequence number as the one removed. It is accepted because no
    // position of the origin survives the removal.
    EXPECT_EQ(ledger.apply({ledgerCast({.origin = "a", .key = "k"})}).size(), 1u)
        << "taken again from the start";
}

} // namespace
} // namespace morvane
