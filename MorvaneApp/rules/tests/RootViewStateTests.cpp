/*
 * Checks which writes to RootViewState reach its readers, by counting how often a tracked read is
 * told of a change. The counter runs a read under observation tracking and sets the tracking up
 * again from the change callback, so it can follow several changes in a row.
 */
#include <gtest/gtest.h>

#include "MorvaneAppRules/RootViewState.h"

namespace morvane {
namespace {

// Counts the changes a tracked read of the state sees.
struct ChangeCounter {
    int changes = 0;
    ObservationToken token;
    // The callback keeps this and a reference to the state, so the counter must stay where it is
    // and the state must outlive it. The tests declare the state first for that reason.
    void track(const RootViewState& state, const std::function<void(const RootViewState&)>& read) {
        token = withObservationTracking([&] { read(state); },
                                        [this, &state, read] {
                                            ++changes;
                                            track(state, read);
                                        });
    }
};

TEST(RootViewStateTests, WholeValuesNotifyOnlyWhenTheyDifferAndEditsInPlaceAlways) {
    RootViewState state;
    EXPECT_EQ(state.sidebarMode(), SidebarMode::recents);
    EXPECT_EQ(state.sessionCardHeight(), 44);

    ChangeCounter search;
    search.track(state, [](const RootViewState& s) { (void)s.searchText(); });
    state.setSearchText("fix");
    // Writing the same text again must leave the count at 1.
    state.setSearchText("fix");
    EXPECT_EQ(search.changes, 1);

    ChangeCounter collapsed;
    collapsed.track(state, [](const RootViewState& s) { (void)s.collapsedProjects(); });
    // The edit leaves the set as it was and still counts as a change.
    state.modifyCollapsedProjects([](std::set<ProjectID>&) {});
    EXPECT_EQ(collapsed.changes, 1);
    EXPECT_EQ(search.changes, 1) << "another field's change reaches only its own readers";
}

TEST(RootViewStateTests, SelectingTheModeAlreadyShownChangesNothing) {
    RootViewState state;
    ChangeCounter mode;
    mode.track(state, [](const RootViewState& s) { (void)s.sidebarMode(); });
    EXPECT_FALSE(state.selectMode(SidebarMode::recents));
    EXPECT_TRUE(state.selectMode(SidebarMode::control));
    EXPECT_EQ(mode.changes, 1);
    EXPECT_EQ(state.sidebarMode(), SidebarMode::control);
}

} // namespace
} // namespace morvane
