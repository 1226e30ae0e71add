/*
 * Pins down the in-memory ring of mesh events and the places an event is passed on to. A record
 * call takes the next sequence number, appends to the list, drops the oldest event when the
 * capacity is exceeded and raises the category's total. The same event also goes to the diagnostic
 * log and, if a debug trail was given and its setting is on, to that trail's file. Observers are
 * told of each property write as it happens, so the order of steps inside record is part of what
 * these tests fix.
 */
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "MorvaneCore/Mesh/MeshDebugLog.h"
#include "MorvaneCore/Mesh/MeshDiagnosticsLog.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "Support/TempDir.h"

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

// Capacities below one are raised to one, so the newest event can always be read back. Its seq is
// 2 because numbering counts recorded events, not those still held.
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
    // With the first event this makes 501 in a ring of 500, so seq 1 falls out. The even numbers 2
    // to 500 give 250 transfer events and the odd numbers 3 to 501 give 250 peer events.
    for (int i = 2; i <= 501; ++i)
        log.record(i % 2 ? Category::peer : Category::transfer, Level::warning, "e" + std::to_string(i),
                   std::nullopt, referenceDate(i));
    ASSERT_EQ(log.events().size(), 500u);
    EXPECT_EQ(log.events().front().seq, 2u);
    EXPECT_EQ(log.events().back().seq, 501u);
    auto s = recordSeqs(log);
    EXPECT_TRUE(std::is_sorted(s.begin(), s.end()));

    // The dispatch event has left the ring but is still counted, and categories that never had an
    // event are absent rather than zero.
    const std::map<Category, std::int64_t> totals = {
        {Category::peer, 250}, {Category::dispatch, 1}, {Category::transfer, 250}};
    EXPECT_EQ(log.totalsByCategory(), totals);

    log.clear();
    EXPECT_TRUE(log.events().empty());
    EXPECT_EQ(log.totalsByCategory(), totals);
    // Clearing empties the list alone: numbering goes on from 501 to 502, so a seq is not reused
    // within one log, and the peer total goes from 250 to 251.
    EXPECT_EQ(log.record(Category::peer, Level::info, "after", std::nullopt, referenceDate(600)).seq, 502u);
    EXPECT_EQ(log.totalsByCategory().at(Category::peer), 251);
}

// The detail is joined to the message by a dash whenever it is present, even if empty; a missing
// detail adds no dash. Log lines put the category's raw value in front of that same text.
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

    // Warnings and errors both reach the diagnostic log at its error level, while info stays info.
    const std::vector<LogRecord> expected = {
        {LogLevel::error, LogCategory::mesh, "peer: relay first connect failed \u2014 E"},
        {LogLevel::error, LogCategory::mesh, "approval: answered \u2014 "},
        {LogLevel::info, LogCategory::mesh, "presence:   runner up  "},
    };
    EXPECT_EQ(captured.records(), expected);
}

// Raw values and labels are separate strings, and the table also fixes the declaration order given
// by allCases. Parsing accepts raw values only, so the label "Peers" yields nothing.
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

TEST(MeshDiagnosticsLogTest, EveryEventGoesToTheDebugTrailWhileItsSettingIsOn) {
    CapturedLog captured;
    testing::TempDir tmp{"morvane-mesh-diagnostics"};
    InMemorySettingsStore settings;
    // The trail looks at the setting again for each event, which is why switching it on later
    // takes effect without a new log. The settings object is declared first so that it outlives
    // the trail using it.
    auto trail = std::make_shared<MeshDebugLog>(tmp.path / "Morvane", settings);
    MeshDiagnosticsLog log(10, trail);
    EXPECT_EQ(log.debugLog(), trail);

    // Off: the ring, the totals and the diagnostic log still get the event; the trail nothing.
    log.record(Category::dispatch, Level::info, "while off", std::nullopt, referenceDate(1));
    EXPECT_EQ(log.events().size(), 1u);
    EXPECT_EQ(log.totalsByCategory().at(Category::dispatch), 1);
    EXPECT_EQ(captured.records().size(), 1u);
    // No file was made while the setting was off, so there is no text at all rather than an empty
    // one.
    EXPECT_EQ(trail->recentText(4096), std::nullopt);

    settings.set(MeshDebugLog::enabledKey, true);
    log.record(Category::peer, Level::warning, "relay first connect failed", std::string("E"),
               referenceDate(2));
    log.record(Category::approval, Level::error, "answered", std::string(), referenceDate(3));
    log.record(Category::transfer, Level::info, "transfer in: commit received", std::nullopt,
               referenceDate(4));

    const std::optional<std::string> text = trail->recentText(4096);
    ASSERT_TRUE(text);
    std::vector<std::string> lines;
    std::istringstream in(*text);
    // Stamps come from the real clock, not from the dates passed to record, so their shape is
    // checked and then cut off before comparing.
    const std::regex stamp(R"(^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] )");
    for (std::string line; std::getline(in, line);) {
        EXPECT_TRUE(std::regex_search(line, stamp)) << line;
        lines.push_back(std::regex_replace(line, stamp, ""));
    }
    // Unlike the diagnostic log, the trail keeps the event's own level, so warning and error
    // remain distinct. The event from the off period is not added afterwards.
    const std::vector<std::string> expected = {
        "[warning] peer: relay first connect failed \u2014 E",
        "[error] approval: answered \u2014 ",
        "[info] transfer: transfer in: commit received",
    };
    EXPECT_EQ(lines, expected);
}

TEST(MeshDiagnosticsLogTest, ObserversHearEachPropertyAStepWrites) {
    CapturedLog captured;
    using Property = MeshDiagnosticsLog::Property;
    MeshDiagnosticsLog log(2);
    std::vector<Property> heard;
    std::vector<std::size_t> sizesSeen;
    // The observer reads the log while being told, so notices must arrive where calling events()
    // is allowed and already shows the write just announced.
    const auto id = log.addObserver([&](Property property) {
        heard.push_back(property);
        sizesSeen.push_back(log.events().size());
    });

    struct Case {
        std::string step;
        std::function<void()> run;
        std::vector<Property> properties;
        std::vector<std::size_t> sizes; // the list's length as each notice was told
    };
    // The cases share one log of capacity 2 and build on each other, so their order matters. The
    // number is taken before the list grows, hence a size of 0 at the first notice and 1 at the
    // next two.
    const std::vector<Case> cases = {
        {"a first event",
         [&] { log.record(Category::peer, Level::info, "1", std::nullopt, referenceDate(1)); },
         {Property::nextSeq, Property::events, Property::totalsByCategory},
         {0, 1, 1}},
        {"the ring filling up",
         [&] { log.record(Category::peer, Level::info, "2", std::nullopt, referenceDate(2)); },
         {Property::nextSeq, Property::events, Property::totalsByCategory},
         {1, 2, 2}},
        // Appending and then dropping the oldest are two writes of the list.
        {"an event past the capacity",
         [&] { log.record(Category::cast, Level::info, "3", std::nullopt, referenceDate(3)); },
         {Property::nextSeq, Property::events, Property::events, Property::totalsByCategory},
         {2, 3, 2, 2}},
        {"a clear", [&] { log.clear(); }, {Property::events}, {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        heard.clear();
        sizesSeen.clear();
        c.run();
        EXPECT_EQ(heard, c.properties);
        EXPECT_EQ(sizesSeen, c.sizes);
    }

    // An observer that removes itself while told, and one added while told, who hears the next
    // change only.
    MeshDiagnosticsLog::ObserverID selfRemoving = 0;
    int selfRemovingCalls = 0;
    int lateCalls = 0;
    // Removing and adding observers during a notice must not disturb the round being delivered.
    // The identifier is captured by reference because it is assigned only once addObserver has
    // returned.
    selfRemoving = log.addObserver([&](Property) {
        ++selfRemovingCalls;
        log.removeObserver(selfRemoving);
        log.addObserver([&](Property) { ++lateCalls; });
    });
    log.removeObserver(id);
    log.removeObserver(12345); // never given
    log.record(Category::peer, Level::info, "4", std::nullopt, referenceDate(4));
    EXPECT_EQ(selfRemovingCalls, 1);
    // The earlier clear left room in the ring, so this event causes one list write and no drop.
    // The late observer misses the nextSeq notice and hears the other two.
    EXPECT_EQ(lateCalls, 2); // the list and the totals, after the sequence that added it
}

} // namespace morvane
