/*
 * Checks how a chat's stored summary, title, status and update time become the text of one
 * recent-work entry. Summaries go through digestLines, which cuts them into lines and marks those
 * under a "next" heading; titles go through oneLine. The last test runs both by way of content(),
 * with a formatter and a fixed now, so the age text does not depend on the clock or the machine's
 * language.
 */
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "MorvaneAppRules/RecentWorkEntryContent.h"
#include "MorvaneAppRules/RelativeTimeText.h"
#include "MorvaneProtocol/Identifier.h"

namespace morvane {
namespace {

using RecentWorkEntryContent::digestLines;
using Lines = std::vector<std::pair<std::string, bool>>; // text, isNext

// Drops the id of each line, which is new on every call, so that results can be compared with a
// fixed table.
Lines shown(const std::optional<std::string>& summary) {
    Lines lines;
    for (const auto& line : digestLines(summary))
        lines.emplace_back(line.text, line.isNext);
    return lines;
}

// Blank means more than ASCII here: U+00A0 and U+2003 are trimmed as well. The last summary has
// two headings with nothing under them, and a heading gives no line of its own.
TEST(RecentWorkEntryContent, SummariesWithNothingToShow) {
    for (const std::optional<std::string>& summary : std::vector<std::optional<std::string>>{
             std::nullopt,
             "",
             "\n\n",
             " \t\u00a0\n\u2003",
             "**Done:**\n\n  \n**Next steps:**\n",
         })
        EXPECT_TRUE(digestLines(summary).empty()) << summary.value_or("(none)");
}

// The flag is a state carried from one heading to the next, and it starts as false. A heading
// turns it on when its words begin with "next" in any case: "NEXT up" marks A, while "Upcoming,
// next" has the word too late and clears the mark for B. Blank lines between bullets leave it as
// it is.
TEST(RecentWorkEntryContent, LinesUnderTheirHeadings) {
    struct Case {
        const char* name;
        std::string summary;
        Lines lines;
    };
    for (const Case& c : std::vector<Case>{
             {"next steps", "**Next steps:**\n- Run the tests", {{"Run the tests", true}}},
             {"a later heading turns the arrow off",
              "**Done:**\n- Wrote the parser\n**Next steps:**\n- Run the tests\n\n- Ship it\n**Risks:**\n- "
              "Flaky CI",
              {{"Wrote the parser", false}, {"Run the tests", true}, {"Ship it", true}, {"Flaky CI", false}}},
             {"heading words: case, blanks, colons, stars",
              "** NEXT up :**\nA\n**Upcoming, next:**\nB\n**Next*:**\nC",
              {{"A", true}, {"B", false}, {"C", true}}},
             {"a heading of nothing but its marks", "**Next:**\nA\n**:**\nB", {{"A", true}, {"B", false}}},
             {"the heading is found after trimming", "  \t**Next steps:**\u00a0 \nA", {{"A", true}}},
             {"closing stars before the colon: no heading",
              "**Next steps**:\nA",
              {{"**Next steps**:", false}, {"A", false}}},
             {"a heading needs both ends",
              "**Next steps:\nNext steps:**\nA",
              {{"**Next steps:", false}, {"Next steps:**", false}, {"A", false}}},
         }) {
        EXPECT_EQ(shown(c.summary), c.lines) << c.name;
    }
}

// A bullet is one of the marks -, * or + with a blank after it. Exactly those two characters go,
// once: "- * both" keeps "* both", and "-dash" has no blank and stays whole.
TEST(RecentWorkEntryContent, OneBulletIsDroppedAndNothingElse) {
    struct Case {
        std::string line;
        std::string text;
    };
    for (const Case& c : std::vector<Case>{
             {"- dash", "dash"},
             {"* star", "star"},
             {"+ plus", "plus"},
             {"-  two blanks", " two blanks"}, // what follows the bullet is not trimmed again
             {"- * both", "* both"},
             {"* - both", "- both"},
             {"-dash", "-dash"},
             {"- ", "-"}, // trimmed to the bare dash before the bullet is looked for
             {"1. numbered", "1. numbered"},
             {"\u2022 round", "\u2022 round"},
             {"\t- indented\u00a0", "indented"},
             {"- **Bold** and `code` and [a](https://x.test)", "**Bold** and `code` and [a](https://x.test)"},
         }) {
        // No heading comes before the single line, so its flag has to be false.
        EXPECT_EQ(shown(c.line), (Lines{{c.text, false}})) << c.line;
    }
}

// The cap keeps the first six lines in their order and drops the rest.
TEST(RecentWorkEntryContent, AtMostSixLinesEachWithAFreshIdentity) {
    std::string eight;
    for (int i = 1; i <= 8; ++i)
        eight += "- line " + std::to_string(i) + "\n";
    const auto lines = digestLines(eight);
    // Stops the test here on a wrong size, because front() and back() on an empty vector are
    // undefined.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines.front().text, "line 1");
    EXPECT_EQ(lines.back().text, "line 6");
    // Exactly at the cap, without bullets or a final line break: the last line still counts.
    EXPECT_EQ(digestLines("a\nb\nc\nd\ne\nf").size(), 6u);

    std::set<std::string> ids;
    for (const auto& line : lines) {
        EXPECT_TRUE(parseUUIDString(line.id)) << line.id;
        ids.insert(line.id);
    }
    for (const auto& line : digestLines(eight))
        ids.insert(line.id);
    // Two builds of six lines give 12 ids only if none repeats, either within a build or between
    // the two.
    EXPECT_EQ(ids.size(), 12u) << "every build of the lines makes new ids";
}

// Each break becomes one blank and nothing is trimmed or merged afterwards, so a title of a lone
// line break reads as one blank. U+2027 and U+2030 share their first two UTF-8 bytes with the
// separators U+2028 and U+2029, so a match on less than the whole character would damage them.
TEST(RecentWorkEntryContent, TitlesOnOneLine) {
    struct Case {
        std::string title;
        std::string line;
    };
    for (const Case& c : std::vector<Case>{
             {"plain", "plain"},
             {"a\nb", "a b"},
             {"a\r\nb", "a b"}, // one break, one blank
             {"a\n\nb", "a  b"},
             {"a\rb\vc\fd", "a b c d"},
             {"a\u0085b\u2028c\u2029d", "a b c d"},
             {"\n", " "},
             {"a\r", "a "},
             {"caf\u00e9 \u2027 \u2030", "caf\u00e9 \u2027 \u2030"}, // neighbours of the separators stay
             {"<b>**x**</b>", "<b>**x**</b>"},
         })
        EXPECT_EQ(RecentWorkEntryContent::oneLine(c.title), c.line) << c.title;
}

TEST(RecentWorkEntryContent, EntryOfAChat) {
    Session session;
    session.title = "Fix the parser";
    session.status = SessionStatus::awaitingInput;
    session.lastTurnDisposition = TurnDisposition::completed;
    const Date now = Date::fromUnixSeconds(1'773'576'000);
    // 7200 seconds are two whole hours, which gives the "2 hr. ago" below.
    session.updatedAt = now.addingSeconds(-7200);
    session.summary = "**Next steps:**\n- Run the tests";
    const RelativeTimeFormatter formatter("en", "UTC");

    const auto content = RecentWorkEntryContent::content(session, formatter, now);
    EXPECT_EQ(content.title, "Fix the parser");
    EXPECT_EQ(content.status, SessionStatus::awaitingInput) << "the dot shows the bare status";
    EXPECT_EQ(content.age, "2 hr. ago");
    // Guards the access to lines[0] on the next line.
    ASSERT_EQ(content.lines.size(), 1u);
    EXPECT_TRUE(content.lines[0].isNext);

    // Three breaks of different kinds, with \r\n counted as one, must leave three single blanks.
    session.title = "Fix\r\nthe\nparser\u2028now";
    EXPECT_EQ(RecentWorkEntryContent::content(session, formatter, now).title, "Fix the parser now");

    // A chat without a summary still gives an entry, only one with no lines.
    session.summary.reset();
    EXPECT_TRUE(RecentWorkEntryContent::content(session, formatter, now).lines.empty());
}

} // namespace
} // namespace morvane
