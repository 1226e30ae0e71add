/*
 * Fixes the conflict sheet's button table and the wording of its subtitle. Buttons are compared by
 * position, so changing their order fails the test just as a changed label, choice or role does.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "MorvaneAppRules/ConflictSheetRules.h"

namespace morvane {
namespace {

namespace conflictSheetRules = ConflictSheetRules;

TEST(ConflictSheetRules, EachButtonHandsItsOwnChoiceAndOnlyAddToToDoIsTheDefault) {
    struct Case {
        const char* label;
        ConflictChoice choice;
        conflictSheetRules::ButtonRole role;
    };
    const Case expected[] = {
        {"Cancel Task", ConflictChoice::cancel, conflictSheetRules::ButtonRole::destructive},
        {"Proceed Anyway", ConflictChoice::proceed, conflictSheetRules::ButtonRole::standard},
        {"Wait for Access", ConflictChoice::waitForAccess, conflictSheetRules::ButtonRole::standard},
        {"Add to To-Do", ConflictChoice::defer, conflictSheetRules::ButtonRole::defaultAction},
    };
    // Checked first because the loop uses the same index for both arrays; an extra button would
    // otherwise read past the end of the expected rows.
    ASSERT_EQ(conflictSheetRules::buttons.size(), std::size(expected));
    std::set<ConflictChoice> choices;
    for (std::size_t i = 0; i < conflictSheetRules::buttons.size(); ++i) {
        EXPECT_EQ(conflictSheetRules::buttons[i].label, expected[i].label) << i;
        EXPECT_EQ(conflictSheetRules::buttons[i].choice, expected[i].choice) << expected[i].label;
        EXPECT_EQ(conflictSheetRules::buttons[i].role, expected[i].role) << expected[i].label;
        // A set drops duplicates, so four buttons leaving four entries proves that no two hand
        // over the same choice.
        choices.insert(conflictSheetRules::buttons[i].choice);
    }
    EXPECT_EQ(choices.size(), 4u) << "every choice is offered once";
}

TEST(ConflictSheetRules, TheSubtitleQuotesTheTitleTypographicallyAndKeepsItsOwnQuotes) {
    struct Case {
        const char* title;
        const char* expected;
    };
    // Curly quotes are put around the title and nothing inside it is altered, so a title ending in
    // a curly quote shows two in a row. An empty title keeps its pair of quotes and is not
    // replaced by other words.
    const Case cases[] = {
        {"Fix login", "\u201cFix login\u201d wants to start a task that overlaps work already in progress."},
        {"Say \"hi\" \u201cnow\u201d", "\u201cSay \"hi\" \u201cnow\u201d\u201d wants to start a task that "
                                       "overlaps work already in progress."},
        {"", "\u201c\u201d wants to start a task that overlaps work already in progress."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(conflictSheetRules::subtitle(c.title), c.expected) << c.title;
}

} // namespace
} // namespace morvane
