/*
 * Checks the texts and open flags of the sidebar's headers, and the toggle functions that change a
 * RootViewState behind them. The disclosure tests read a header, toggle the state and read it
 * again, so each expectation depends on the toggles before it. The small texts, the menu and the
 * recents summary are checked from plain arguments, without a state.
 */
#include <gtest/gtest.h>

#include "MorvaneAppRules/SidebarHeaderRules.h"

namespace morvane {
namespace {

SessionSummary summaryWith(SessionStatus status, std::optional<TurnDisposition> disposition = std::nullopt) {
    SessionSummary s;
    s.status = status;
    s.disposition = disposition;
    return s;
}

TEST(SidebarHeaderRulesTests, DisclosureHeadersSayTheirCountsAndTurnWithTheirField) {
    RootViewState state;
    const ProjectID p("p1");
    // The count is passed in by the caller and only goes into the text. The flag comes from the
    // state, so it alone changes after the toggle.
    EXPECT_EQ(archivedHeader(state, p, 3), (DisclosureHeaderContent{"Archived (3)", false}));
    toggleArchivedChats(state, p);
    EXPECT_EQ(archivedHeader(state, p, 3), (DisclosureHeaderContent{"Archived (3)", true}));
    toggleArchivedChats(state, p);
    EXPECT_TRUE(state.expandedArchive().empty()) << "twice returns to the first state";

    EXPECT_EQ(archivedProjectsHeader(state, 2), (DisclosureHeaderContent{"Archived Projects (2)", false}));
    toggleArchivedProjects(state);
    EXPECT_EQ(archivedProjectsHeader(state, 2), (DisclosureHeaderContent{"Archived Projects (2)", true}));
    toggleArchivedProjects(state);
    EXPECT_FALSE(state.archivedProjectsExpanded());
}

TEST(SidebarHeaderRulesTests, TheCollapseToggleCountsTheHiddenChats) {
    RootViewState state;
    const ProjectID p("p1");
    // The text counts chats beyond the three that stay visible: 4 gives 4 - 3 = 1 and 12 gives 9.
    EXPECT_EQ(collapseToggle(p, 4, true), (DisclosureHeaderContent{"Show 1 more", false}));
    EXPECT_EQ(collapseToggle(p, 12, true), (DisclosureHeaderContent{"Show 9 more", false}));
    EXPECT_EQ(collapseToggle(p, 4, false), (DisclosureHeaderContent{"Show less", true}));
    // The last argument is the present collapsed state, not the wanted one: false puts the project
    // into the set and true takes it out.
    toggleCollapsed(state, p, false);
    EXPECT_TRUE(state.collapsedProjects().contains(p));
    toggleCollapsed(state, p, true);
    EXPECT_FALSE(state.collapsedProjects().contains(p));
}

TEST(SidebarHeaderRulesTests, SmallTextsAndTheArchivedProjectMenu) {
    EXPECT_EQ(todoResultsHeaderText(0), "To-dos (0)");
    EXPECT_EQ(todoResultsHeaderText(12), "To-dos (12)");
    const auto menu = archivedProjectMenu();
    // Stops the test here on a wrong size, since the lines below index the menu.
    ASSERT_EQ(menu.size(), 3u);
    EXPECT_EQ(menu[0].text, "Unarchive Project");
    EXPECT_EQ(menu[0].action.command, RowCommand::unarchiveProject);
    EXPECT_EQ(menu[1].kind, RowMenuEntry::Kind::divider);
    EXPECT_EQ(menu[2].text, "Delete Project\u2026");
    EXPECT_TRUE(menu[2].destructive);
}

TEST(SidebarHeaderRulesTests, TheRecentsSummaryCountsWorkingChatsAndThoseThatNeedTheUser) {
    struct Case {
        std::vector<SessionSummary> recents;
        std::int64_t recentCount;
        std::string text;
    };
    // The leading number is recentCount, not the size of the list: three chats with a count of 5
    // give "5 recent". Running and provisioning both count as working. A part with a count of zero
    // is dropped, and an empty list wins over the count.
    const Case cases[] = {
        {{}, 5, "No recent chats"},
        {{summaryWith(SessionStatus::idle)}, 0, "0 recent"},
        {{summaryWith(SessionStatus::running), summaryWith(SessionStatus::provisioning),
          summaryWith(SessionStatus::awaitingApproval)},
         5,
         "5 recent \u00b7 2 working \u00b7 1 needs you"},
        {{summaryWith(SessionStatus::awaitingApproval),
          summaryWith(SessionStatus::awaitingInput, TurnDisposition::awaitingInput)},
         2,
         "2 recent \u00b7 2 need you"},
        // Input waits that ended completed, in the background or without a disposition ask nothing.
        {{summaryWith(SessionStatus::awaitingInput, TurnDisposition::completed),
          summaryWith(SessionStatus::awaitingInput, TurnDisposition::waitingBackground),
          summaryWith(SessionStatus::awaitingInput)},
         3,
         "3 recent"},
    };
    for (const Case& k : cases)
        EXPECT_EQ(recentsSummary(k.recents, k.recentCount), k.text);
}

} // namespace
} // namespace morvane
