/*
 * Checks the texts, numbers and layout choices of a home dashboard, which are plain functions of
 * their arguments. Names, totals and measured widths go in; a greeting, a subtitle, card contents
 * or a column count comes out. A width or height of 0 stands for "not measured yet" in the layout
 * rules. The streak setting is read from an in-memory store, so no real preferences are touched.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "MorvaneAppRules/HomeDashboardRules.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"

namespace morvane {
namespace {

using namespace HomeDashboardRules;

// Leading blanks are skipped and a tab ends a word as a space does. A full name of blanks counts
// as none, so the login name is used, and with neither the greeting says "there".
TEST(HomeDashboardRules, GreetsByTheFirstWordOfTheFullNameElseTheLoginName) {
    struct Case {
        UserNames names;
        std::string greeting;
    };
    for (const Case& c : std::vector<Case>{
             {{" Ada  Lovelace", "ada"}, "Hi, Ada"},
             {{"Grace\tHopper", "grace"}, "Hi, Grace"},
             {{"", "ada"}, "Hi, ada"},
             {{"   ", "ada"}, "Hi, ada"},
             {{"", ""}, "Hi, there"},
             {{"Zoë Ærø", "zoe"}, "Hi, Zoë"},
         })
        EXPECT_EQ(greeting(c.names), c.greeting) << c.names.fullName;
}

TEST(HomeDashboardRules, TheFullNameIsTheAccountCommentUpToItsFirstComma) {
    // The commas separate further fields of the account, such as room and phone. A comment of
    // commas alone gives an empty name, for which the greeting falls back to the login name.
    EXPECT_EQ(fullNameFromGecos("Ada Lovelace,Room 4,555-1234,"), "Ada Lovelace");
    EXPECT_EQ(fullNameFromGecos(",,,"), "");
    EXPECT_EQ(fullNameFromGecos("Ada Lovelace"), "Ada Lovelace");
    // The account the tests run as always has a login name.
    EXPECT_FALSE(currentUserNames().loginName.empty());
}

// Having no chats decides the text before projects are looked at, so 3 projects with 0 chats read
// like an empty dashboard. "project" is singular for exactly 1, and the numbers here are not
// grouped, unlike those on the cards.
TEST(HomeDashboardRules, SubtitleCountsActiveChatsOfAllAcrossProjects) {
    struct Case {
        DashboardStats stats;
        std::string text;
    };
    for (const Case& c : std::vector<Case>{
             {DashboardStats::empty,
              "No chats yet \u2014 pick a project below and start one from the chat bar."},
             {{.projects = 3, .chats = 0, .activeChats = 0},
              "No chats yet \u2014 pick a project below and start one from the chat bar."},
             {{.projects = 1, .chats = 1, .activeChats = 0}, "0 active of 1 chats across 1 project."},
             {{.projects = 3, .chats = 14, .activeChats = 2}, "2 active of 14 chats across 3 projects."},
             {{.projects = 0, .chats = 12345, .activeChats = 1000},
              "1000 active of 12345 chats across 0 projects."},
         })
        EXPECT_EQ(subtitle(c.stats), c.text);
}

// A width of 0 is not narrow but unknown, so it doesn't stack, while 1 does. The threshold itself,
// 600, still fits side by side.
TEST(HomeDashboardRules, ColumnsStackOnlyBelowTheThresholdOnceMeasured) {
    EXPECT_FALSE(isStacked(0));
    EXPECT_TRUE(isStacked(599.5));
    EXPECT_TRUE(isStacked(1));
    EXPECT_FALSE(isStacked(600));
    EXPECT_FALSE(isStacked(1200));

    // The usage card takes the measured height just when it stands alone in its column beside
    // another; 0 means that there is no height to match.
    EXPECT_EQ(usageMatchHeight(212, false, false), 212);
    EXPECT_EQ(usageMatchHeight(212, false, true), 0) << "a Codex card shares the column";
    EXPECT_EQ(usageMatchHeight(212, true, false), 0) << "stacked";
    EXPECT_EQ(usageMatchHeight(0, false, false), 0) << "not measured yet";
}

// Four columns are never chosen: they would need 430 and so fit in 539, but would leave rows of 4
// and 1, where three columns give 3 and 2 in as many rows. Below 210 the answer stays 1, even for
// a width smaller than one card.
TEST(HomeDashboardRules, StatCardsWrapIntoTheFewestEvenRowsThatFit) {
    struct Case {
        double width;
        int columns;
    };
    // Five cards of 100 with 10 between them need 540 in one row, 320 in three columns, 210 in two.
    for (const Case c : {Case{900, 5}, Case{540, 5}, Case{539, 3}, Case{320, 3}, Case{319, 2}, Case{210, 2},
                         Case{209, 1}, Case{40, 1}, Case{0, 1}})
        EXPECT_EQ(statColumns(c.width, 100, 10, 5), c.columns) << c.width;
}

TEST(HomeDashboardRules, StatCardsShowTheTotalsAndTheTokensInShortForms) {
    // A fixed locale keeps the separators the same on every machine.
    const IntegerFormatter english("en_US");
    const DashboardStats stats{
        .projects = 3, .chats = 1234, .activeChats = 2, .messages = 56789, .activeDays = 9, .tokens = 12345};
    const std::vector<StatCardContent> expected{
        {{"3"}, "Projects", "folder", std::nullopt},
        {{"1,234"}, "Chats", "bubble.left.and.bubble.right", std::nullopt},
        {{"2"}, "Active", "bolt", std::nullopt},
        {{"56,789"}, "Messages", "paperplane", std::nullopt},
        {{"12.3K", "12K"}, "Tokens", "text.word.spacing", "12,345 tokens used across all chats"},
    };
    EXPECT_EQ(statCards(stats, english), expected);

    // Below a thousand there is nothing to shorten, so the card has one rendering. The tokens card
    // is the fifth, at index 4, and a negative total shows as 0.
    const auto small = statCards({.tokens = 999}, english);
    EXPECT_EQ(small[4].values, std::vector<std::string>{"999"});
    EXPECT_EQ(small[4].help, "999 tokens used across all chats");
    EXPECT_EQ(statCards({.tokens = -3}, english)[4].values, std::vector<std::string>{"0"});
    EXPECT_EQ(IntegerFormatter("de_DE").text(1234567), "1.234.567");
}

// Returns an index into the widths, which run from the longest form to the shortest. An exact fit
// counts. With an empty list the result is 0 too, which is then no valid index, so a caller must
// check for that first.
TEST(HomeDashboardRules, ACardShowsTheFirstRenderingThatFitsElseTheLast) {
    EXPECT_EQ(fittingValue({60, 40}, 80), 0u);
    EXPECT_EQ(fittingValue({60, 40}, 60), 0u);
    EXPECT_EQ(fittingValue({60, 40}, 50), 1u);
    EXPECT_EQ(fittingValue({60, 40}, 10), 1u);
    EXPECT_EQ(fittingValue({}, 10), 0u);
}

// Hiding the streak takes a stored boolean false. An unset key or a value of another type shows
// it, and reading must leave the stored value as it is.
TEST(HomeDashboardRules, TheStreakShowsUnlessTheSettingIsFalse) {
    InMemorySettingsStore defaults;
    EXPECT_TRUE(showStreak(defaults));
    defaults.set(showStreakKey, false);
    EXPECT_FALSE(showStreak(defaults));
    defaults.set(showStreakKey, std::string("false"));
    EXPECT_TRUE(showStreak(defaults)) << "text is no boolean: the default";
    EXPECT_EQ(defaults.stringValue(showStreakKey), "false") << "never rewritten";
}

} // namespace
} // namespace morvane
