/*
 * Checks the conversions between cache entries and the rows stored for them, without opening a
 * store. Counts per day are held as JSON text, an object whose member names are Unix seconds, and
 * the tests go both ways through it. Writing refuses a number it cannot hold with an exception,
 * whereas reading tolerates damage and keeps what it can.
 */
#include <gtest/gtest.h>

#include "MorvaneCore/Store/ActivityCache.h"
#include "MorvaneCore/Store/StoreError.h"
#include "MorvaneProtocol/JSONValue.h"

namespace morvane {
namespace {
Date unix(double s) {
    return Date::fromUnixSeconds(s);
}
} // namespace

TEST(ActivityCache, PerDayFormRoundTrips) {
    EXPECT_EQ(ActivityRow::encodeByDay({}), "{}");
    EXPECT_TRUE(ActivityRow::decodeByDay("{}").empty());

    const std::map<Date, std::int64_t> days{{unix(600), 3}, {unix(700), 5}};
    const std::string text = ActivityRow::encodeByDay(days);
    EXPECT_EQ(JSONValue::parse(text), JSONValue::object({{"600", 3}, {"700", 5}}));
    EXPECT_EQ(ActivityRow::decodeByDay(text), days);
}

TEST(ActivityCache, PerDayNamesCutFractionsTowardZero) {
    EXPECT_EQ(ActivityRow::encodeByDay({{unix(600.75), 1}}), R"({"600":1})");
    EXPECT_EQ(ActivityRow::decodeByDay(R"({"600":1})").begin()->first, unix(600));
    // Rounding down instead of cutting would name this day -2.
    EXPECT_EQ(ActivityRow::encodeByDay({{unix(-1.5), 2}}), R"({"-1":2})");
}

TEST(ActivityCache, DamagedPerDayTextReadsEmptyOrSkipsMembers) {
    struct Row {
        const char* text;
        std::map<Date, std::int64_t> expected;
    };
    // Text that is not a JSON object reads as empty, whereas inside an object just the unusable
    // members go: a name must be a finite number and a count a whole JSON number. The name 6e2
    // reads as 600.
    const Row rows[] = {
        {"[1,2]", {}},
        {"not json", {}},
        {R"({"600":1.5})", {}},
        {R"({"600":"3"})", {}},
        {R"({"600":2,"today":4})", {{unix(600), 2}}},
        {R"({"6e2":2,"700.5":1})", {{unix(600), 2}, {unix(700.5), 1}}},
        {R"({"nan":1,"inf":2})", {}},
    };
    for (const auto& r : rows)
        EXPECT_EQ(ActivityRow::decodeByDay(r.text), r.expected) << r.text;
}

TEST(ActivityCache, RowConversions) {
    ActivityCacheEntry entry{7, 2, 4, {{unix(86400), 4}}, 1200, {{unix(86400), 1200}}};
    ActivityRow row = toRow("s1", entry);
    EXPECT_EQ(row.session_id, "s1");
    EXPECT_EQ(toActivityCacheEntry(row), entry);

    // Negative stored numbers have no unsigned counterpart and read back as 0.
    row.last_seq = -1;
    row.revert_epoch = -9;
    EXPECT_EQ(toActivityCacheEntry(row).lastSeq, 0u);
    EXPECT_EQ(toActivityCacheEntry(row).revertEpoch, 0u);

    // 2^63 is one more than a signed 64-bit integer can hold.
    entry.lastSeq = std::uint64_t(1) << 63;
    EXPECT_THROW(toRow("s1", entry), StoreError);
}

TEST(ActivityCache, ToolSummaryRowsWithUnknownKindAreDropped) {
    ToolSummaryCacheEntry entry{"call-1", ToolSummaryKind::gist, "Ran the tests", ""};
    ToolSummaryRow row = toRow("s1", entry);
    EXPECT_EQ(row.kind, "gist");
    EXPECT_EQ(toToolSummaryCacheEntry(row), entry);
    // Kind names are matched case-sensitively.
    row.kind = "Gist";
    EXPECT_EQ(toToolSummaryCacheEntry(row), std::nullopt);
}

} // namespace morvane
