/*
 * Checks how activity casts become feed items and how a batch of casts merges into a held list.
 * eventAt builds an event, castOf encodes it into a cast the feed accepts, and itemAt makes an
 * item without going through the encoding. The refusal test spoils one good cast after another,
 * while the merge table pairs held items, incoming casts and a cap with the ids expected in order.
 * The tests share no state; each builds its own input.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "MorvaneProtocol/ActivityFeedItem.h"
#include "MorvaneProtocol/CBORCoding.h"

namespace morvane {
namespace {

// Takes a new id from makeUUIDString on each call, so a test that compares whole events has to
// build one and reuse it, as ItemFromACast does.
FeedEvent eventAt(double at, std::string title = "Chat") {
    return FeedEvent{.id = makeUUIDString(),
                     .kind = FeedEvent::Kind::finished(),
                     .sessionID = SessionID("S-1"),
                     .sessionTitle = std::move(title),
                     .projectName = "Morvane",
                     .hostName = "Studio",
                     .detail = std::nullopt,
                     .approvalID = std::nullopt,
                     .counterpartHostID = std::nullopt,
                     .counterpartHostName = std::nullopt,
                     .at = Date::fromReferenceSeconds(at)};
}

// Channel, type and payload together make a cast that ActivityFeedItem::item accepts. Tests start
// from this and change a single field.
WireCast castOf(const std::string& origin, std::uint64_t seq, const FeedEvent& event) {
    return WireCast{.originHostID = origin,
                    .channel = "activity",
                    .castSeq = seq,
                    .mode = CastMode::stream(),
                    .key = std::nullopt,
                    .typeID = "morvane.feed.event.v1",
                    .payload = CBOREncoder().encode(event),
                    .deleted = false,
                    .sentAt = event.at};
}

WireCast castAt(const std::string& origin, std::uint64_t seq, double at) {
    return castOf(origin, seq, eventAt(at));
}

ActivityFeedItem itemAt(const std::string& origin, std::uint64_t seq, double at) {
    return ActivityFeedItem{origin, seq, eventAt(at)};
}

// Keeps the order of the items, so comparing the result checks order and content at once.
std::vector<std::string> idsOf(const std::vector<ActivityFeedItem>& items) {
    std::vector<std::string> ids;
    for (const auto& item : items)
        ids.push_back(item.id());
    return ids;
}

TEST(ActivityFeedItem, IdIsOriginAndDecimalSequence) {
    EXPECT_EQ(itemAt("a1b2", 17, 0).id(), "a1b2#17");
    EXPECT_EQ(itemAt("a1b2", 0, 0).id(), "a1b2#0");
    // The largest 64-bit unsigned number; a signed conversion on the way to text would print -1.
    EXPECT_EQ(itemAt("h", 18446744073709551615u, 0).id(), "h#18446744073709551615");
}

TEST(ActivityFeedItem, ItemFromACast) {
    const FeedEvent event = eventAt(5);
    const std::optional<ActivityFeedItem> item = ActivityFeedItem::item(castOf("a1b2", 3, event));
    ASSERT_TRUE(item);
    EXPECT_EQ(*item, (ActivityFeedItem{"a1b2", 3, event}));

    WireCast deleted = castOf("a1b2", 4, event);
    deleted.deleted = true;
    EXPECT_TRUE(ActivityFeedItem::item(deleted)) << "a tombstone still carries its event";

    struct Row {
        std::string what;
        WireCast cast;
    };
    // Each row is a good cast with one thing wrong, so a refusal can only come from that one
    // thing.
    std::vector<Row> refused;
    refused.push_back({"other type", castOf("a", 1, event)});
    refused.back().cast.typeID = "morvane.msg.v1";
    refused.push_back({"other channel", castOf("a", 1, event)});
    refused.back().cast.channel = "Activity";
    refused.push_back({"byte after the map", castOf("a", 1, event)});
    // The event itself is still complete here. It is refused because the payload has to end where
    // the event ends.
    refused.back().cast.payload.push_back(0x00);
    refused.push_back({"truncated", castOf("a", 1, event)});
    refused.back().cast.payload.pop_back();
    refused.push_back({"not an event", castOf("a", 1, event)});
    // Well-formed CBOR, but a text string where an event is expected.
    refused.back().cast.payload = CBOREncoder().encode(std::string("hello"));
    refused.push_back({"empty payload", castOf("a", 1, event)});
    refused.back().cast.payload.clear();
    for (const Row& row : refused)
        EXPECT_FALSE(ActivityFeedItem::item(row.cast)) << row.what;
}

TEST(ActivityFeedItem, MergedCases) {
    std::vector<ActivityFeedItem> bigUnsorted;
    std::vector<WireCast> bigAgain;
    // Counts down to 1, so the list is in descending order and, with 350 entries, over the cap of
    // 300. Getting it back unchanged therefore shows that neither sorting nor cutting took place.
    for (std::uint64_t seq = 350; seq >= 1; --seq) {
        bigUnsorted.push_back(itemAt("h", seq, static_cast<double>(seq)));
        bigAgain.push_back(castAt("h", seq, static_cast<double>(seq)));
    }
    // 299 held items and 3 new ones make 302, two over the cap. The oldest two, h#1 and h#2, go,
    // which leaves h#3 to h#299 and the three from p.
    std::vector<ActivityFeedItem> older299;
    std::vector<std::string> keptOf299;
    for (std::uint64_t seq = 1; seq <= 299; ++seq) {
        older299.push_back(itemAt("h", seq, static_cast<double>(seq)));
        if (seq > 2) keptOf299.push_back("h#" + std::to_string(seq));
    }
    keptOf299.insert(keptOf299.end(), {"p#1", "p#2", "p#3"});

    // In the table these two bad casts stand on either side of a good one, so skipping one must
    // not end the batch.
    WireCast wrongType = castAt("p", 2, 15);
    wrongType.typeID = "morvane.msg.v1";
    WireCast trailing = castAt("p", 3, 16);
    trailing.payload.push_back(0xFF);

    struct Row {
        std::string what;
        std::vector<ActivityFeedItem> existing;
        std::vector<WireCast> casts;
        std::int64_t cap;
        std::vector<std::string> ids;
    };
    const std::vector<Row> rows{
        {"nothing at all", {}, {}, 300, {}},
        // Already held: the list comes back as given, neither sorted nor cut.
        {"all held", bigUnsorted, bigAgain, 300, idsOf(bigUnsorted)},
        {"cap 0", {itemAt("h", 1, 1)}, {castAt("p", 1, 2)}, 0, {}},
        {"skipped casts",
         {itemAt("h", 1, 10)},
         {wrongType, castAt("p", 1, 20), trailing},
         300,
         {"h#1", "p#1"}},
        // Another payload under an id the feed holds does not replace the entry.
        {"same id, other event",
         {itemAt("h", 1, 10)},
         {castAt("h", 1, 5), castAt("h", 2, 11)},
         300,
         {"h#1", "h#2"}},
        // Equal times order by id as text: "#1" sorts before "#9".
        {"equal times by id",
         {itemAt("a1b2", 9, 100)},
         {castAt("a1b2", 10, 100)},
         300,
         {"a1b2#10", "a1b2#9"}},
        {"an older event goes in its place",
         {itemAt("h", 1, 10), itemAt("h", 2, 30)},
         {castAt("p", 1, 20)},
         300,
         {"h#1", "p#1", "h#2"}},
        {"one batch repeats a cast", {}, {castAt("p", 1, 1), castAt("p", 1, 2)}, 300, {"p#1"}},
        {"cut to the newest",
         older299,
         {castAt("p", 1, 400), castAt("p", 2, 401), castAt("p", 3, 402)},
         300,
         keptOf299},
    };
    for (const Row& row : rows) {
        const std::vector<ActivityFeedItem> merged =
            ActivityFeedItem::merged(row.existing, row.casts, row.cap);
        EXPECT_EQ(idsOf(merged), row.ids) << row.what;
    }

    // The held entry keeps its own event.
    const std::vector<ActivityFeedItem> kept =
        ActivityFeedItem::merged({itemAt("h", 1, 10)}, {castAt("h", 1, 5), castAt("h", 2, 11)}, 300);
    // The ids in the table cannot show this: whether h#1 is at 5 or at 10, it still comes before
    // h#2 at 11.
    EXPECT_EQ(kept[0].event.at, Date::fromReferenceSeconds(10));
}

TEST(ActivityFeedItem, MergingTheSameCastTwiceKeepsOne) {
    // Built once and merged twice, so both merges see the same payload and whole items can be
    // compared, not just their ids.
    const std::vector<WireCast> live{castAt("p", 1, 1)};
    const auto once = ActivityFeedItem::merged({}, live, 300);
    const auto twice = ActivityFeedItem::merged(once, live, 300);
    EXPECT_EQ(twice, once);
    ASSERT_EQ(twice.size(), 1u);
}

} // namespace
} // namespace morvane
