/*
 * Checks the one-line summary of a panel layout and the cleaning of the name typed in the save
 * bar.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MorvaneAppRules/ManageLayoutsRules.h"

namespace morvane {
namespace {

// Each column repeats one made panel, which is enough because the summary depends on the counts. A
// column of zero is left out of the text.
PanelLayout withCounts(std::size_t left, std::size_t right, std::size_t bottom) {
    PanelLayout layout;
    layout.left.assign(left, PanelInstance::make(PanelKind::editor));
    layout.right.assign(right, PanelInstance::make(PanelKind::terminal));
    layout.bottom.assign(bottom, PanelInstance::make(PanelKind::fileExplorer));
    return layout;
}

TEST(ManageLayoutsRules, SummaryCountsTheFilledColumnsInOrder) {
    EXPECT_EQ(layoutSummary(withCounts(0, 0, 0)), "Just chat");
    EXPECT_EQ(layoutSummary(withCounts(1, 0, 2)), "1 left \u00B7 2 bottom");
    EXPECT_EQ(layoutSummary(withCounts(0, 3, 0)), "3 right");
    EXPECT_EQ(layoutSummary(withCounts(12, 1, 1)), "12 left \u00B7 1 right \u00B7 1 bottom");
}

TEST(ManageLayoutsRules, TheSaveBarTrimsOnlySpacesAndTabs) {
    // Line breaks are not trimmed, and they also stop the trimming: " \n " loses its outer spaces
    // and keeps "\n".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"   ", ""},
        {" \t ", ""},
        {"  Review  ", "Review"},
        {"\tTwo words\t", "Two words"},
        {"\nReview\n", "\nReview\n"},
        {" \n ", "\n"},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(saveBarName(text), expected) << text;
}

} // namespace
} // namespace morvane
