#include <gtest/gtest.h>

#include "MorvaneCore/Mesh/MeshDiagnosticsLog.h"
#include "MorvaneCore/Platform/Log.h"

namespace morvane {
namespace {

using Category = MeshDiagnosticsCategory;
using Level = MeshDiagnosticsLevel;

Date referenceDate(double seconds) {
    return Date::fromReferenceSeconds(seconds);
}

std::vector<std::uint64_t> recordSeqs(const MeshDiagnosticsLog& log) {
    std::vector<std::uint64_t> out;
    for (const auto& e : log.events())
        out.push_back(e.seq);
    return out;
}

} // namespace

TEST(MeshDiagnosticsLogTest, SmallCapacitiesKeepOnlyTheNewestEvent) {
    for (std::int64_t capacity : {-5, 0, 1}) {
        SCOPED_TRACE(capacity);
        CapturedLog captured;
        MeshDiagnosticsLog log(capacity);
        EXPECT_EQ(log.capacity(), 1);
        log.record(Category::peer, Level::info, "one", std::nullopt, referenceDate(1));
        log.record(Category::cast, Level::info, "two", std::nullopt, referenceDate(2));
        ASSERT_EQ(log.events().size(), 1u);
        EXPECT_EQ(log.events()[0].message, "two");
        EXPECT_EQ(log.events()[0].seq, 2u);
    }
    EXPECT_EQ(MeshDiagnosticsLog(2).capacity(), 2);
}

TEST(MeshDiagnosticsLogTest, FullRingDropsTheOldestWhileTotalsCountEverythingAndClearKeepsThem) {
    CapturedLog captured;
    MeshDiagnosticsLog log(500);
    const auto first = log.record(Category::dispatch, Level::info, "first", std::nullopt, referenceDate(10));
    EXPECT_EQ(first.seq, 1u);
    EXPECT_EQ(first.at, referenceDate(10));
    for (int i = 2; i <= 501; ++i)
        log.record(i % 2 ? Category::peer : Category::transfer, Level::warning, "e" + std::to_string(i),
                   std::nullopt, referenceDate(i));
    ASSERT_EQ(log.events().size(), 500u);
    EXPECT_EQ(log.events().front().seq, 2u);
    EXPECT_EQ(log.events().back().seq, 501u);
    auto s = recordSeqs(log);
    EXPECT_TRUE(std::is_sorted(s.begin(), s.end()));

    const std::map<Category, std::int64_t> totals = {
        {Category::peer, 250}, {Category::dispatch, 1}, {Category::transfer, 250}};
    EXPECT_EQ(log.totalsByCategory(), totals);

    log.clear();
    EXPECT_TRUE(log.events().empty());
    EXPECT_EQ(log.totalsByCategory(), totals);
    EXPECT_EQ(log.record(Category::peer, Level::info, "after", std::nullopt, referenceDate(600)).seq, 502u);
    EXPECT_EQ(log.totalsByCategory().at(Category::peer), 251);
}

TEST(MeshDiagnosticsLogTest, EventTextAndTheDiagnosticLogLine) {
    CapturedLog captured;
    MeshDiagnosticsLog log(10);
    const auto warning = log.record(Category::peer, Level::warning, "relay first connect failed",
                                    std::string("E"), referenceDate(1));
    const auto empty =
        log.record(Category::approval, Level::error, "answered", std::string(), referenceDate(2));
    const auto bare =
        log.record(Category::presence, Level::info, "  runner up  ", std::nullopt, referenceDate(3));

    EXPECT_EQ(warning.text(), "relay first connect failed \u2014 E");
    EXPECT_EQ(empty.text(), "answered \u2014 ");
    EXPECT_EQ(bare.text(), "  runner up  "); // as given, not trimmed
    EXPECT_EQ(log.events()[2], bare);

    const std::vector<LogRecord> expected = {
        {LogLevel::error, LogCategory::mesh, "peer: relay first connect failed \u2014 E"},
        {LogLevel::error, LogCategory::mesh, "approval: answered \u2014 "},
        {LogLevel::info, LogCategory::mesh, "presence:   runner up  "},
    };
    EXPECT_EQ(captured.records(), expected);
}

TEST(MeshDiagnosticsLogTest, CategoriesAndLevelsByRawValue) {
    const std::vector<std::pair<std::string_view, std::string_view>> table = {
        {"peer", "Peers"},         {"presence", "Presence"}, {"cast", "Casts"},
        {"approval", "Approvals"}, {"dispatch", "Dispatch"}, {"rebalance", "Rebalance"},
        {"transfer", "Transfers"},
    };
    auto cases = allCases<Category>();
    ASSERT_EQ(cases.size(), table.size());
    for (std::size_t i = 0; i < table.size(); ++i) {
        EXPECT_EQ(rawValue(cases[i]), table[i].first);
        EXPECT_EQ(label(cases[i]), table[i].second);
        EXPECT_EQ(enumFromRaw<Category>(table[i].first), cases[i]);
    }
    EXPECT_EQ(enumFromRaw<Category>("Peers"), std::nullopt);
    EXPECT_EQ(enumFromRaw<Level>("warning"), Level::warning);
    EXPECT_EQ(enumFromRaw<Level>("fatal"), std::nullopt);
}

} // namespace morvane
