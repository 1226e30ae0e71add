/*
 * Checks how a result's JSON content becomes the text of a row, where long text is cut, and which
 * texts are taken as the user having stopped a call.
 */
#include <gtest/gtest.h>

#include <string>

#include "MorvaneAppRules/RowResultText.h"

namespace morvane {
namespace {

TEST(RowResultText, ContentReadsAsTextByItsShape) {
    // Text items of an array are joined with a line break and the image between them is dropped,
    // giving "one\ntwo". Two empty texts give "\n", which counts as text, while a single empty one
    // does not. An array with no text item is shown as JSON with its keys sorted.
    struct Case {
        const char* content;
        const char* text;
        bool hasText;
    } cases[] = {
        {R"("plain")", "plain", true},
        {R"("")", "", false},
        {R"([{"type":"text","text":"one"},{"type":"image"},{"text":"two"}])", "one\ntwo", true},
        {R"([{"text":""}])", "", false},
        {R"([{"text":""},{"text":""}])", "\n", true},
        {R"([{"type":"image","source":"x"}])", R"([{"source":"x","type":"image"}])", true},
        {R"([])", "[]", true},
        {R"({"b":1,"a":true})", R"({"a":true,"b":1})", true},
        {"null", "", false},
        {"12", "12", true},
    };
    for (const Case& c : cases) {
        const JSONValue content = JSONValue::parse(c.content);
        EXPECT_EQ(RowResultText::text(content), c.text) << c.content;
        EXPECT_EQ(RowResultText::hasText(content), c.hasText) << c.content;
    }
}

TEST(RowResultText, TheCapKeepsAHundredThousandCharactersAndCountsTheBytesLeftOut) {
    // The limit is inclusive: 100000 characters pass whole, and one more leaves out one byte.
    EXPECT_EQ(RowResultText::capped(std::string(100000, 'a')).elided, 0u);
    const RowResultText::Capped over = RowResultText::capped(std::string(100001, 'a'));
    EXPECT_EQ(over.text.size(), 100000u);
    EXPECT_EQ(over.elided, 1u);
    std::string wide;
    // At two bytes each in UTF-8 this makes 120000 bytes.
    for (int i = 0; i < 60000; ++i)
        wide += "é";
    EXPECT_EQ(RowResultText::capped(wide).elided, 0u); // more bytes than the cap, fewer characters
    EXPECT_EQ(RowResultText::capped(wide).text, wide);
}

TEST(RowResultText, ACallTheUserStoppedReadsAsTheInterruptionNote) {
    // Leading whitespace does not hide the note.
    EXPECT_TRUE(RowResultText::canceledNote("\n  [Request interrupted by user for tool use]").has_value());
    EXPECT_TRUE(
        RowResultText::canceledNote("The user doesn't want to proceed with this tool use.").has_value());
    EXPECT_FALSE(RowResultText::canceledNote("Request interrupted").has_value());
}

} // namespace
} // namespace morvane
