/*
 * The summary card is checked as two pure calculations. SummaryCard::look turns the session's
 * flags and summary text into everything the card shows: status, title, width, controls, symbol
 * and body text. SummaryCard::placement turns widths into a horizontal position. The flags
 * compete, so the tests mostly pin down which one wins, with working ahead of completed and a
 * closed card holding back its text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MorvaneAppRules/SessionDetailState.h"
#include "MorvaneAppRules/SummaryCardRules.h"

namespace morvane::summary_card_rules_tests {
namespace {

using SummaryCard::Body;
using SummaryCard::Inputs;
using SummaryCard::Look;
using SummaryCard::Status;
using SummaryCard::SymbolColour;

// The values fill the fields of Inputs by position, so their order has to match the struct.
// waiting is left at its default, and the rows that need it name their fields instead.
Inputs inputs(std::string text, bool summarizing, bool completed, bool working, bool expanded) {
    return Inputs{std::move(text), summarizing, completed, working, expanded};
}

// The visible states of the card, one row per combination that shows something different.
TEST(SummaryCardRules, EachStateShowsItsHeaderBodyAndWidth) {
    struct Case {
        const char* name;
        Inputs in;
        Status status;
        const char* title;
        int width;
        bool headerEnabled, spinner, regenerate;
        const char* chevron;
        Body body;
    };
    // While work goes on the card is closed whatever isExpanded says: the first row is expanded,
    // yet it gets width 150, a disabled header, no chevron and no body. waiting changes only the
    // title, and only while working is set. In an open card any non-empty text counts as a summary
    // and stays visible during summarizing; the two placeholders are for empty text.
    const std::vector<Case> cases = {
        {"working and expanded", inputs("old", false, false, true, true), Status::working, "Working\u2026",
         150, false, true, false, "", Body::none},
        {"working wins over done", inputs("old", false, true, true, false), Status::working, "Working\u2026",
         150, false, true, false, "", Body::none},
        {"waiting before its agent starts",
         Inputs{.text = "old", .working = true, .isExpanded = true, .waiting = true}, Status::working,
         "Waiting\u2026", 150, false, true, false, "", Body::none},
        {"a wait says nothing once the work ended", Inputs{.text = "- a", .completed = true, .waiting = true},
         Status::done, "Done", 150, true, false, false, "chevron.down", Body::none},
        {"collapsed", inputs("", false, false, false, false), Status::summary, "Summary", 150, true, false,
         false, "chevron.down", Body::none},
        {"collapsed while summarizing", inputs("", true, false, false, false), Status::summary, "Summary",
         150, true, true, false, "chevron.down", Body::none},
        {"loading", inputs("", true, false, false, true), Status::summary, "Summary", 240, true, true, true,
         "chevron.up", Body::summarizing},
        {"empty", inputs("", false, false, false, true), Status::summary, "Summary", 240, true, false, true,
         "chevron.up", Body::noSummary},
        {"older summary while summarizing", inputs("old", true, false, false, true), Status::summary,
         "Summary", 240, true, true, true, "chevron.up", Body::summary},
        {"blanks are a summary", inputs(" \n ", false, false, false, true), Status::summary, "Summary", 240,
         true, false, true, "chevron.up", Body::summary},
        {"done", inputs("- a", false, true, false, true), Status::done, "Done", 240, true, false, true,
         "chevron.up", Body::summary},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Look look = SummaryCard::look(c.in);
        EXPECT_EQ(look.status, c.status);
        EXPECT_EQ(look.title, c.title);
        EXPECT_EQ(look.width, c.width);
        // 240 is the open width and 150 the closed one, so the open flag is checked against the
        // width instead of having its own column.
        EXPECT_EQ(look.open, c.width == 240);
        EXPECT_EQ(look.headerEnabled, c.headerEnabled);
        EXPECT_EQ(look.spinner, c.spinner);
        EXPECT_EQ(look.regenerate, c.regenerate);
        EXPECT_EQ(look.chevron, c.chevron);
        EXPECT_EQ(look.body, c.body);
    }
}

TEST(SummaryCardRules, SymbolsFollowTheStatus) {
    // completed is set here as well, so the gear shows that the symbol follows the resolved status
    // and not the completed flag.
    const Look working = SummaryCard::look(inputs("", false, true, true, false));
    EXPECT_EQ(working.symbol, "gearshape");
    EXPECT_EQ(working.symbolColour, SymbolColour::accent);
    const Look done = SummaryCard::look(inputs("", false, true, false, false));
    EXPECT_EQ(done.symbol, "checkmark.circle.fill");
    EXPECT_EQ(done.symbolColour, SymbolColour::success);
    const Look summary = SummaryCard::look(inputs("", false, false, false, false));
    EXPECT_EQ(summary.symbol, "sparkles");
    EXPECT_EQ(summary.symbolColour, SymbolColour::accent);
}

TEST(SummaryCardRules, ACompletedChatShowsTheRecapAndOthersTheSummaryAsWritten) {
    const std::string summary = "**Done**\n- Edited a.c\n- Edited a.c\n**Next steps**\n- Ship it";
    // The recap drops the headings, the repeated bullet and the bullet under "Next steps", which
    // leaves one line of the five.
    EXPECT_EQ(SummaryCard::look(inputs(summary, false, true, false, true)).shownText, "- Edited a.c");
    EXPECT_EQ(SummaryCard::look(inputs(summary, false, false, false, true)).shownText, summary);
    // Nothing survives the recap: the summary as it was.
    const std::string onlyHeadings = "**Summary**\n**Next**\n- Send";
    // The single bullet stands under "Next", so the recap would be empty. Falling back to the full
    // text keeps an open card from showing a blank body.
    EXPECT_EQ(SummaryCard::look(inputs(onlyHeadings, false, true, false, true)).shownText, onlyHeadings);
    // A closed card shows no body, whatever it holds.
    EXPECT_TRUE(SummaryCard::look(inputs(summary, false, true, false, false)).shownText.empty());
}

TEST(SummaryCardRules, TheCardSitsBesideTheColumnOnlyWhenBothFit) {
    using SessionDetail::contentMaxWidth;
    using SessionDetail::summaryCardColumnGap;
    using SessionDetail::summaryCardMaxWidth;
    using SessionDetail::transcriptInset;
    // The layout constants are fixed here, so each check varies only the transcript's width and
    // the card's width.
    const auto place = [&](int width, int card) {
        return SummaryCard::placement(width, card, contentMaxWidth, transcriptInset, summaryCardMaxWidth,
                                      summaryCardColumnGap);
    };
    // 1224 is the narrowest transcript with room beside the column; the card starts 12 after it.
    EXPECT_TRUE(place(1224, 240).beside);
    // The sum is 972 + 12 = 984, and 984 + 240 = 1224, so the card ends exactly at the
    // transcript's edge. One unit less and it no longer fits, which is the next check.
    EXPECT_EQ(place(1224, 240).x, (1224 + 720) / 2 + 12);
    EXPECT_FALSE(place(1223, 240).beside);
    // Over the column: its trailing edge on the column's trailing inset.
    EXPECT_EQ(place(1000, 240).x, (1000 + 776) / 2 - 28 - 240);
    // Both card widths end at 860: the wide one starts at 620 and this one at 710. The trailing
    // edge stays put when the card opens or closes.
    EXPECT_EQ(place(1000, 150).x, (1000 + 776) / 2 - 28 - 150);
    // Narrower than the column: inset from the transcript's own edge, never off its left.
    EXPECT_EQ(place(500, 150).x, 500 - 28 - 150);
    // Here 100 - 28 - 150 would be -78, so the position is held at zero.
    EXPECT_EQ(place(100, 150).x, 0);
}

} // namespace
} // namespace morvane::summary_card_rules_tests
