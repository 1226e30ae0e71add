/*
 * Checks the store that remembers how transcript rows were left, and the row handles that read and
 * write it. A value is found by the row's whole path plus a name, and a reader gets a start value
 * until something is stored. Handles for one path share the stored value, and an observer hears of
 * real changes only.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MorvaneAppRules/TranscriptViewState.h"

namespace morvane {
namespace {

// Keeps copies of the paths, so they can be compared after the calls that reported them have
// returned.
struct Recorder : TranscriptRowStateObserver {
    std::vector<TranscriptItemPath> changes;
    void rowStateChanged(const TranscriptItemPath& path) override { changes.push_back(path); }
};

TEST(TranscriptViewState, RowsStartAsFirstShownAndKeepWhatWasSetByTheirPath) {
    TranscriptViewState state;
    EXPECT_FALSE(state.flag({"tool-1"}, "expanded")) << "a row starts collapsed";
    EXPECT_EQ(state.count({"tool-task"}, "shown", 40), 40) << "a count starts at its start";

    // The result says whether the stored value changed, not whether the call worked.
    EXPECT_TRUE(state.setFlag({"tool-task", "tool-child"}, "expanded", true));
    EXPECT_FALSE(state.setFlag({"tool-task", "tool-child"}, "expanded", true)) << "no change";
    EXPECT_TRUE(state.setCount({"tool-task"}, "shown", 80));

    // The two ids "tool-tas" and "ktool-child" run together into the same letters as the stored
    // path, so a key made by plain joining would fail here.
    struct Case {
        TranscriptItemPath path;
        const char* name;
        bool expanded;
    };
    // A path is compared id by id, so a parent, a child and ids that join alike stay apart.
    const std::vector<Case> cases = {
        {{"tool-task", "tool-child"}, "expanded", true},
        {{"tool-task"}, "expanded", false},
        {{"tool-child"}, "expanded", false},
        {{"tool-task", "tool-child", "tool-grandchild"}, "expanded", false},
        {{"tool-task/tool-child"}, "expanded", false},
        {{"tool-tas", "ktool-child"}, "expanded", false},
        {{"tool-task", "tool-child"}, "showingDetails", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.path) + " " + c.name);
        EXPECT_EQ(state.flag(c.path, c.name), c.expanded);
    }
    // The given 40 counts only where nothing is stored: the parent answers 80, its child still 40.
    EXPECT_EQ(state.count({"tool-task"}, "shown", 40), 80);
    EXPECT_EQ(state.count({"tool-task", "tool-child"}, "shown", 40), 40);

    EXPECT_TRUE(state.setFlag({"tool-task", "tool-child"}, "expanded", false));
    EXPECT_FALSE(state.flag({"tool-task", "tool-child"}, "expanded"));
    // After clearing, the count falls back to the start value its reader passes.
    state.clear();
    EXPECT_TRUE(state.empty());
    EXPECT_EQ(state.count({"tool-task"}, "shown", 40), 40);
}

TEST(TranscriptRowState, AChangeReachesTheObserverOnceWithTheRowsPath) {
    TranscriptViewState store;
    Recorder recorder;
    // Only the card is given the observer; its child must inherit it, or the child's change below
    // would go unheard.
    TranscriptRowState card(store, {"tool-task"}, &recorder);
    TranscriptRowState child = card.child("tool-read");
    EXPECT_EQ(child.path(), (TranscriptItemPath{"tool-task", "tool-read"}));

    child.setFlag("expanded", true);
    child.setFlag("expanded", true);
    card.setCount("shown", 80);
    card.setCount("shown", 80);
    ASSERT_EQ(recorder.changes.size(), 2u) << "writing what is already held tells nobody";
    EXPECT_EQ(recorder.changes[0], (TranscriptItemPath{"tool-task", "tool-read"}));
    EXPECT_EQ(recorder.changes[1], (TranscriptItemPath{"tool-task"}));

    // Another handle for the same row, as a recycled widget gets, reads what the first wrote.
    const TranscriptRowState again(store, {"tool-task", "tool-read"});
    // This handle has no observer, and reading works without one.
    EXPECT_TRUE(again.flag("expanded"));
    EXPECT_EQ(TranscriptRowState(store, {"tool-task"}).count("shown", 40), 80);
}

} // namespace
} // namespace morvane
