/*
 * Checks the list model that matches old rows to new ones by id and turns row heights into
 * positions. The diff tests compare two id lists with a caller-supplied equality and look at which
 * old row each new one continues. The model tests follow the usual order of use: replace the list
 * or its tail, give the unmeasured rows a height, then ask for tops, bands and the content height.
 * A recurring theme is that a change after positions were read must still move the rows below it.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "MorvaneAppRules/TranscriptListModel.h"

namespace morvane {
namespace {

using Ids = std::vector<std::string>;

// Rows are "id" or "id=version": equal when id and version match.
struct Versioned {
    // Parallel vectors: versions[i] belongs to ids[i], and is empty for a row written without "=".
    Ids ids;
    std::vector<std::string> versions;
};
Versioned rows(std::initializer_list<const char*> entries) {
    Versioned out;
    for (std::string entry : entries) {
        const auto eq = entry.find('=');
        // "b=2" gives the id "b" and version "2". Without an "=", find returns npos and substr
        // takes the whole entry as the id.
        out.ids.push_back(entry.substr(0, eq));
        out.versions.push_back(eq == std::string::npos ? "" : entry.substr(eq + 1));
    }
    return out;
}

TEST(TranscriptListDiff, OnlyNewAndUnequalRowsAreChanged) {
    struct Case {
        const char* name;
        Versioned before, after;
        // One entry per new row: the old index it continues, or nullopt for a new row. `changed`
        // holds new indexes, so a removed row appears in neither.
        std::vector<std::optional<std::size_t>> previous;
        std::vector<std::size_t> changed;
    };
    // Keeping a place and being unchanged are separate: "b=2" still continues old row 1 but is
    // listed as changed. A move alone is no change, so the reordered list has an empty `changed`.
    const std::vector<Case> cases = {
        {"same list", rows({"a", "b", "c"}), rows({"a", "b", "c"}), {0, 1, 2}, {}},
        {"one item changed", rows({"a", "b", "c"}), rows({"a", "b=2", "c"}), {0, 1, 2}, {1}},
        {"appended at the end", rows({"a", "b"}), rows({"a", "b", "c"}), {0, 1, std::nullopt}, {2}},
        {"inserted at the top moves nothing else",
         rows({"a", "b"}),
         rows({"z", "a", "b"}),
         {std::nullopt, 0, 1},
         {0}},
        {"removed in the middle", rows({"a", "b", "c"}), rows({"a", "c"}), {0, 2}, {}},
        {"reordered rows continue by id", rows({"a", "b", "c"}), rows({"c", "a", "b"}), {2, 0, 1}, {}},
        {"from nothing", rows({}), rows({"a", "b"}), {std::nullopt, std::nullopt}, {0, 1}},
        {"to nothing", rows({"a", "b"}), rows({}), {}, {}},
        // A second copy of an id must not share the first one's widget and height.
        {"a repeated id continues its old row once",
         rows({"a", "b"}),
         rows({"a", "a", "b"}),
         {0, std::nullopt, 1},
         {1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int asked = 0;
        const TranscriptListDiff diff =
            diffTranscriptList(c.before.ids, c.after.ids, [&](std::size_t oldIndex, std::size_t newIndex) {
                ++asked;
                // The equality is asked only about pairs with the same id, so a caller may compare
                // contents without checking the ids first.
                EXPECT_EQ(c.before.ids[oldIndex], c.after.ids[newIndex])
                    << "only rows of one id are compared";
                return c.before.versions[oldIndex] == c.after.versions[newIndex];
            });
        EXPECT_EQ(diff.previous, c.previous);
        EXPECT_EQ(diff.changed, c.changed);
    }
}

// Heights apply to the first rows in order. There may be fewer than ids, which leaves the rest
// unmeasured, but not more, as setHeight would then name a row that does not exist.
TranscriptListModel measuredModel(const Ids& ids, const std::vector<int>& heights,
                                  TranscriptListModel::Frame frame) {
    TranscriptListModel model(frame);
    // The model starts empty, so there is no old row to compare and each new one begins
    // unmeasured, whatever this equality says.
    model.replace(ids, [](auto, auto) { return true; });
    for (std::size_t i = 0; i < heights.size(); ++i)
        model.setHeight(i, heights[i]);
    return model;
}

TEST(TranscriptListModel, RowsSitBelowThePaddingWithSpacingBetweenThem) {
    const auto model =
        measuredModel({"a", "b", "c"}, {10, 20, 30}, {.topPadding = 14, .spacing = 6, .bottomPadding = 36});
    // Worked through: row 0 starts at the padding, 14; row 1 at 14 + 10 + 6 = 30; row 2 at 30 + 20
    // + 6 = 56 and ends at 86.
    EXPECT_EQ(model.top(0), 14);
    EXPECT_EQ(model.top(1), 30);
    EXPECT_EQ(model.top(2), 56);
    EXPECT_EQ(model.bottom(2), 86);
    EXPECT_EQ(model.contentHeight(), 86 + 36) << "no spacing after the last row, only the bottom padding";
    EXPECT_EQ(TranscriptListModel({.topPadding = 14, .bottomPadding = 36}).contentHeight(), 0)
        << "an empty list takes no room";
}

// Something floating over the list's top asks for more room above the first row: every row
// moves down by the difference, even after the tops were settled.
TEST(TranscriptListModel, AChangedTopPaddingMovesEveryRow) {
    auto model = measuredModel({"a", "b"}, {10, 20}, {.topPadding = 14, .spacing = 6, .bottomPadding = 36});
    // Reading a top here is part of the test: it makes the model settle its positions, which the
    // new padding must then move from 14 to 94 and from 30 to 110.
    ASSERT_EQ(model.top(1), 30);
    model.setTopPadding(14 + 80);
    EXPECT_EQ(model.top(0), 94);
    EXPECT_EQ(model.top(1), 110);
    EXPECT_EQ(model.contentHeight(), 110 + 20 + 36);
    EXPECT_EQ(model.rowAtOrBelow(20), std::optional<std::size_t>(0)) << "the room above belongs to no row";
}

TEST(TranscriptListModel, TheRowsOfABandAreThoseItMeets) {
    // Rows at [0,10) [15,35) [40,70) [75,75) [80,90).
    const auto model = measuredModel({"a", "b", "c", "empty", "e"}, {10, 20, 30, 0, 10}, {.spacing = 5});
    using Range = TranscriptListModel::Range;
    struct Case {
        const char* name;
        std::int64_t from, to;
        Range rows;
    };
    // Bands and rows are half-open: the start belongs to them, the end does not. The band 5 to 45
    // meets a, b and c, because c starts at 40, so the range is {0, 3} with `last` one past the
    // final row.
    const std::vector<Case> cases = {
        {"the first row alone", 0, 10, {0, 1}},
        {"a band ending where a row begins leaves it out", 0, 15, {0, 1}},
        {"a band beginning where a row ends leaves it out", 10, 16, {1, 2}},
        {"a band across three rows", 5, 45, {0, 3}},
        {"a band above the content", -100, 0, {0, 0}},
        {"a band below the content", 200, 300, {5, 5}},
        {"a margin larger than the list takes every row", -1000, 1000, {0, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Range found = model.rowsIn(c.from, c.to);
        // An empty range may sit at any index, so its position is not compared, only that it is
        // empty.
        if (c.rows.empty())
            EXPECT_TRUE(found.empty()) << found.first << ".." << found.last;
        else
            EXPECT_EQ(found, c.rows) << found.first << ".." << found.last;
    }
    EXPECT_TRUE(model.rowsIn(11, 14).empty()) << "a band inside a gap meets no row";
    // An empty band meets no row even when it lies inside one, here row 1, which spans 15 to 35.
    EXPECT_TRUE(model.rowsIn(20, 20).empty());
    EXPECT_EQ(model.rowAtOrBelow(12), 1u) << "a gap answers the row below it";
    EXPECT_EQ(model.rowAtOrBelow(20), 1u);
    // 90 is the exclusive end of the last row, so nothing lies at or below it.
    EXPECT_EQ(model.rowAtOrBelow(90), std::nullopt);
}

TEST(TranscriptListModel, ANewListKeepsTheHeightsOfUnchangedRowsWhereverTheyMoved) {
    TranscriptListModel model({.spacing = 2});
    model.replace({"a", "b", "c"}, [](auto, auto) { return true; });
    // A new row counts as unmeasured until setHeight is called for it.
    EXPECT_EQ(model.unmeasuredCount(), 3u);
    for (std::size_t i = 0; i < 3; ++i)
        model.setHeight(i, int(10 * (i + 1)));
    EXPECT_EQ(model.unmeasuredCount(), 0u);

    // "b" changes, "z" is new above everything, "a" and "c" continue unchanged.
    const TranscriptListDiff diff =
        model.replace({"z", "a", "b", "c"}, [](std::size_t oldIndex, auto) { return oldIndex != 1; });
    // Indexes are those of the new list: 0 is "z" and 2 is "b", which was old row 1. "z" has no
    // old row, so it counts as changed without being compared.
    EXPECT_EQ(diff.changed, (std::vector<std::size_t>{0, 2}));
    EXPECT_EQ(model.unmeasuredCount(), 2u);
    EXPECT_FALSE(model.measured(0));
    EXPECT_EQ(model.height(1), 10);
    EXPECT_FALSE(model.measured(2));
    EXPECT_EQ(model.height(3), 30);
    EXPECT_EQ(model.indexOf("c"), 3u);
    EXPECT_EQ(model.indexOf("gone"), std::nullopt);

    model.setHeight(0, 5);
    model.setHeight(2, 40);
    EXPECT_EQ(model.top(3), 5 + 2 + 10 + 2 + 40 + 2) << "every row below a measured one moves";

    // A row that grows after it was placed moves the rows below it, not those above.
    model.setHeight(1, 100);
    EXPECT_EQ(model.top(1), 7);
    EXPECT_EQ(model.top(3), 5 + 2 + 100 + 2 + 40 + 2);

    model.invalidateAll();
    EXPECT_EQ(model.unmeasuredCount(), 4u);
    // Four rows without heights still have three gaps of 2 between them, which gives 6.
    EXPECT_EQ(model.contentHeight(), 3 * 2) << "unmeasured rows take no room";
}

// An estimate takes its room but leaves the row unmeasured; a changed row keeps its old height
// as its estimate, in a new list and in a new tail alike.
TEST(TranscriptListModel, EstimatedRowsTakeRoomUntilMeasured) {
    TranscriptListModel model({.spacing = 2});
    model.replace({"a", "b", "c"}, [](auto, auto) { return true; });
    model.setEstimate(0, 10);
    model.setHeight(1, 20);
    EXPECT_FALSE(model.measured(0));
    EXPECT_TRUE(model.estimated(0));
    EXPECT_FALSE(model.estimated(2)) << "a row with neither takes no room";
    EXPECT_EQ(model.unmeasuredCount(), 2u);
    // The estimate of 10 counts like a measured height: 10 + 2 + 20 + 2 = 34.
    EXPECT_EQ(model.top(2), 10 + 2 + 20 + 2);
    model.setEstimate(1, 30);
    EXPECT_EQ(model.unmeasuredCount(), 3u) << "a measured row given an estimate is unmeasured again";
    model.setHeight(0, 10);
    model.setHeight(1, 20);
    // Row 0 was just measured at 10, the very value of its estimate. Skipping a height that looks
    // unchanged would leave it unmeasured and the count above 0.
    model.setHeight(2, 5);
    EXPECT_EQ(model.unmeasuredCount(), 0u) << "measuring an estimated row at its estimate counts";

    // Asks the model for the old id while the replacement is under way, so the old ids must stay
    // readable until the comparing is done. The index counts from the start of the list in
    // replaceTail as well.
    const auto changedB = [&](std::size_t before, std::size_t) { return model.id(before) != "b"; };
    model.replace({"a", "b", "c", "d"}, changedB);
    EXPECT_TRUE(model.estimated(1));
    EXPECT_EQ(model.height(1), 20);
    EXPECT_FALSE(model.measured(3));
    EXPECT_FALSE(model.estimated(3));
    // "b" changed and keeps 20 as its estimate; "d" is new and has no height at all. Both still
    // wait to be measured.
    EXPECT_EQ(model.unmeasuredCount(), 2u);
    model.setHeight(1, 20);
    model.setHeight(3, 1);

    model.replaceTail(1, {"b", "c"}, changedB);
    EXPECT_TRUE(model.estimated(1));
    EXPECT_EQ(model.height(1), 20);
    EXPECT_TRUE(model.measured(2));
    EXPECT_EQ(model.unmeasuredCount(), 1u);
    // "a" lies before the tail and keeps its 10, "b" counts with its estimate of 20, "c" keeps its
    // 5, and "d" is gone: 39 in all.
    EXPECT_EQ(model.contentHeight(), 10 + 2 + 20 + 2 + 5);
}

// The tail taken from "c" on: "a" and "b" stay as they are, "d" continues unchanged from the
// old tail, "c" changed and "e" is new. The result is what replacing the whole list gives.
TEST(TranscriptListModel, ATailReplacedKeepsTheRowsBeforeItAndEndsAsAWholeReplacement) {
    // Derives each height from the first letter of the id, 10 for "a", 11 for "b" and so on, so
    // both models get equal heights for equal rows. Rows that kept their measurement are left
    // alone.
    const auto measureAll = [](TranscriptListModel& model) {
        for (std::size_t i = 0; i < model.size(); ++i)
            if (!model.measured(i)) model.setHeight(i, int(10 + model.id(i)[0] - 'a'));
    };
    TranscriptListModel tail({.topPadding = 3, .spacing = 2, .bottomPadding = 5});
    TranscriptListModel whole({.topPadding = 3, .spacing = 2, .bottomPadding = 5});
    for (TranscriptListModel* model : {&tail, &whole}) {
        model->replace({"a", "b", "c", "d"}, [](auto, auto) { return true; });
        measureAll(*model);
        // Besides checking 42, this settles the positions of both models before the tail changes,
        // so stale tops would show up in the comparison below.
        ASSERT_EQ(model->top(3), 3 + 10 + 2 + 11 + 2 + 12 + 2);
    }

    int asked = 0;
    const TranscriptListDiff diff =
        tail.replaceTail(2, {"c", "d", "e"}, [&](std::size_t before, std::size_t after) {
            ++asked;
            EXPECT_EQ(tail.id(before), before == 2 ? "c" : "d")
                << "old rows are named by their place in the list";
            // Only "c" compared with its old self is unequal; "d" continues, and "e" has no old
            // row to be compared with.
            return !(before == 2 && after == 2);
        });
    EXPECT_EQ(asked, 2) << "only the old tail is compared";
    // The two results count differently: `changed` uses places in the whole list, so 2 is "c" and
    // 4 is "e", while `previous` counts within the old and the new tail. "d" was row 3 of the list
    // and therefore gives 1.
    EXPECT_EQ(diff.changed, (std::vector<std::size_t>{2, 4}));
    ASSERT_EQ(diff.previous.size(), 3u);
    EXPECT_EQ(diff.previous[1], 1u) << "d was the old tail's second row";
    EXPECT_TRUE(tail.measured(0) && tail.measured(1) && tail.measured(3));
    EXPECT_EQ(tail.unmeasuredCount(), 2u);

    // Here `before` counts through the whole old list, and 2 is again "c", so both models have the
    // same rows to measure.
    whole.replace({"a", "b", "c", "d", "e"}, [](std::size_t before, std::size_t) { return before != 2; });
    EXPECT_EQ(tail.ids(), whole.ids());
    measureAll(tail);
    measureAll(whole);
    for (std::size_t i = 0; i < whole.size(); ++i) {
        EXPECT_EQ(tail.top(i), whole.top(i)) << i;
        EXPECT_EQ(tail.indexOf(whole.id(i)), i);
    }
    EXPECT_EQ(tail.contentHeight(), whole.contentHeight());

    // Shorter, then a start past the end appends, and a start of 0 takes everything.
    tail.replaceTail(1, {}, [](auto, auto) { return true; });
    EXPECT_EQ(tail.ids(), (Ids{"a"}));
    EXPECT_EQ(tail.indexOf("c"), std::nullopt);
    // One row has no gap after it: padding 3, height 10, padding 5. The measured height of "a"
    // survived both replacements.
    EXPECT_EQ(tail.contentHeight(), 3 + 10 + 5);
    tail.replaceTail(9, {"f"}, [](auto, auto) { return true; });
    // 9 is past the end, so the start falls back to the list's size and leaves no hole.
    EXPECT_EQ(tail.ids(), (Ids{"a", "f"}));
    EXPECT_EQ(tail.unmeasuredCount(), 1u);
    tail.replaceTail(0, {"g"}, [](auto, auto) { return true; });
    EXPECT_EQ(tail.ids(), (Ids{"g"}));
    EXPECT_EQ(tail.unmeasuredCount(), 1u);
    tail.setHeight(0, 7);
    EXPECT_EQ(tail.top(0), 3) << "a list made by tails alone still begins below its padding";

    TranscriptListModel fresh({.topPadding = 3});
    // The same on a model that never saw replace(): a tail from 0 has to set up the first position
    // too.
    fresh.replaceTail(0, {"x"}, [](auto, auto) { return true; });
    fresh.setHeight(0, 4);
    EXPECT_EQ(fresh.top(0), 3);
}

TEST(TranscriptListModel, TenThousandRowsFindTheirBandBySearch) {
    Ids ids;
    std::vector<int> heights;
    for (int i = 0; i < 10000; ++i) {
        ids.push_back("seq-" + std::to_string(i));
        // Heights run from 20 to 26, so no single row height can be used to compute an index from
        // an offset.
        heights.push_back(20 + i % 7);
    }
    const auto model = measuredModel(ids, heights, {.topPadding = 14, .spacing = 6, .bottomPadding = 36});
    // Every row's band holds that row and no other, at every offset.
    for (std::size_t row = 0; row < ids.size(); row += 97) {
        // Tries every 97th row. Because 97 leaves a remainder of 6 when divided by 7, the samples
        // go through all seven heights. The band ends exactly where the row ends, so the next row
        // must stay out.
        const auto found = model.rowsIn(model.top(row), model.bottom(row));
        EXPECT_EQ(found, (TranscriptListModel::Range{row, row + 1})) << row;
    }
    // This band includes both paddings, which belong to no row, and must still give 10000 rows and
    // no more.
    const auto all = model.rowsIn(0, model.contentHeight());
    EXPECT_EQ(all.size(), ids.size());
}

} // namespace
} // namespace morvane
