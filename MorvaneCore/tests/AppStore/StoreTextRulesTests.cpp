/*
 * Checks the text helpers of StoreTextRules against literal results: the labels of transports, the
 * items that count casts by channel, and three ways of splitting text. Every call is to a static
 * function, so no store or fixture is set up. Label and cast lists pass through a sort before they
 * are compared, which keeps the tests independent of their order, while split pieces are compared
 * as they come, so their order counts.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "MorvaneCore/AppStore/State/StoreTextRules.h"
#include "MorvaneProtocol/WireCast.h"

namespace morvane {
namespace {

using Pieces = std::vector<std::string>;

// Takes its own copy, so the caller's list keeps its order. The comparison is by unsigned byte,
// which puts text starting with the times sign (first byte 0xC3) after every ASCII name.
std::vector<std::string> sorted(std::vector<std::string> items) {
    std::sort(items.begin(), items.end());
    return items;
}

// Only the channel is set; the remaining fields keep their defaults.
WireCast cast(std::string channel) {
    WireCast c;
    c.channel = std::move(channel);
    return c;
}

TEST(StoreTextRules, TransportLabelsSortWithBothDirectOnesFirst) {
    const std::set<SyncTransportHint> all{SyncTransportHint::lan, SyncTransportHint::tailnet,
                                          SyncTransportHint::relay, SyncTransportHint::direct};
    // "Direct" is a prefix of "Direct (LAN)" and so sorts before it.
    EXPECT_EQ(sorted(StoreTextRules::transportLabels(all)),
              (Pieces{"Direct", "Direct (LAN)", "Relay", "Tailnet"}));
    EXPECT_EQ(StoreTextRules::transportLabel(SyncTransportHint::lan), "Direct (LAN)");
    EXPECT_TRUE(StoreTextRules::transportLabels({}).empty());
}

TEST(StoreTextRules, ACastItemIsTheChannelTheTimesSignAndTheCountWithNothingBetween) {
    std::vector<WireCast> casts(12, cast("activity"));
    EXPECT_EQ(StoreTextRules::castIngestItem("activity", casts), "activity\u00D712");
    // The literal is broken before the 1 because a \x escape takes every hex digit that follows it
    // and would read \x971 as one value.
    EXPECT_EQ(StoreTextRules::castIngestItem("activity", {cast("activity")}), "activity\xC3\x97"
                                                                              "1");

    casts.push_back(cast("locks"));
    casts.push_back(cast(""));
    casts.push_back(cast("locks"));
    // Fifteen casts give three items: twelve of activity, two of locks that were not adjacent, and
    // one with an empty name.
    EXPECT_EQ(sorted(StoreTextRules::castIngestItems(casts)),
              (Pieces{"activity\u00D712", "locks\u00D72", "\u00D71"}))
        << "one item per channel, an empty channel name kept as it is";
    EXPECT_TRUE(StoreTextRules::castIngestItems({}).empty());
}

// One text and what each of the three splits makes of it; the cases fill the fields by position,
// so the order of the lists matters.
struct SplitCase {
    const char* name;
    std::string text;
    Pieces lines, commandWords, whiteSpace;
};

TEST(StoreTextRules, EachSplitCutsAtItsOwnSeparatorsAndDropsEmptyPieces) {
    // Command words part at spaces and tabs alone, so a line break stays inside a word; the white
    // space split also cuts at line breaks and at Unicode spaces.
    const SplitCase cases[] = {
        {"empty", "", {}, {}, {}},
        {"line breaks only", "\n\r\n\u2028", {}, {"\n\r\n\u2028"}, {}},
        {"white space only", " \t\r\n\n", {" \t"}, {"\r\n\n"}, {}},
        {"CR LF is one break", "a\r\nb", {"a", "b"}, {"a\r\nb"}, {"a", "b"}},
        {"lone CR, VT, FF, NEL, LS, PS",
         "a\rb\vc\fd\u0085e\u2028f\u2029g",
         {"a", "b", "c", "d", "e", "f", "g"},
         {"a\rb\vc\fd\u0085e\u2028f\u2029g"},
         {"a", "b", "c", "d", "e", "f", "g"}},
        {"trailing break and blank lines",
         "main\n\n\nfeature/x\n",
         {"main", "feature/x"},
         {"main\n\n\nfeature/x\n"},
         {"main", "feature/x"}},
        {"runs of spaces and tabs",
         " \t git  \t status\t",
         {" \t git  \t status\t"},
         {"git", "status"},
         {"git", "status"}},
        {"a line break alone joins command words",
         "git\nstatus",
         {"git", "status"},
         {"git\nstatus"},
         {"git", "status"}},
        {"no-break and ideographic spaces",
         "a\u00A0b\u3000c",
         {"a\u00A0b\u3000c"},
         {"a\u00A0b\u3000c"},
         {"a", "b", "c"}},
        {"zero-width space separates nothing", "a\u200Bb", {"a\u200Bb"}, {"a\u200Bb"}, {"a\u200Bb"}},
        // U+0301 combines with the space before it into one character.
        {"space with a combining mark", "a \u0301b", {"a \u0301b"}, {"a \u0301b"}, {"a", "b"}},
        {"pieces keep case and inner text",
         "Fix  \u00C9t\u00E9\n",
         {"Fix  \u00C9t\u00E9"},
         {"Fix", "\u00C9t\u00E9\n"},
         {"Fix", "\u00C9t\u00E9"}},
        {"ill-formed bytes pass through", "a\xFF b\n", {"a\xFF b"}, {"a\xFF", "b\n"}, {"a\xFF", "b"}},
    };
    for (const SplitCase& c : cases) {
        // Names the case in any failure, since all of them share the same three expectations.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(StoreTextRules::lineSplit(c.text), c.lines);
        EXPECT_EQ(StoreTextRules::commandWordSplit(c.text), c.commandWords);
        EXPECT_EQ(StoreTextRules::whiteSpaceSplit(c.text), c.whiteSpace);
    }
}

} // namespace
} // namespace morvane
