/*
 * Checks the Markdown path from source text to styled fragments. parseUncached splits a source
 * into text, fence and table blocks, tableCells and isSeparatorRow deal with single table lines,
 * and lineShape classifies a line of text. The caches sit on top of this: they return shared
 * results for repeated input, keep rejected fragments as plain text and hold block storage to a
 * byte budget. A counting parser shows how often a fragment was really parsed.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "MarkdownTestSupport.h"
#include "MorvaneAppRules/Markdown.h"

namespace morvane::markdown {
namespace {

using Kind = Block::Kind;
using Rows = std::vector<std::vector<std::string>>;

// These three helpers build expected blocks; a table carries rows and no text, the other two text
// and no rows.
Block text(std::string value) {
    return Block{Kind::text, std::move(value), {}};
}
Block fence(std::string value) {
    return Block{Kind::code, std::move(value), {}};
}
Block table(Rows rows) {
    return Block{Kind::table, {}, std::move(rows)};
}

// The name serves both as the failure message and as the source of the generated test name, so it
// must stay unique after its punctuation is replaced.
struct GrammarCase {
    const char* name;
    std::string source;
    Blocks expected;
};

class BlockGrammar : public ::testing::TestWithParam<GrammarCase> {};

// Calls the parser directly, so no result can come from a cache filled by another case.
TEST_P(BlockGrammar, SplitsTheSourceIntoFencesTablesAndText) {
    EXPECT_EQ(parseUncached(GetParam().source), GetParam().expected) << GetParam().name;
}

// Text blocks are trimmed at their ends, but code keeps its spaces. Any fence line closes an open
// block, even one with a language: in "A, ```py, B" the py line ends the first block, B is text,
// and the last fence opens an empty one. A table needs a bar line followed by a separator; after
// that, each line with a bar is a row, even one of dashes, and rows keep their own length. The NUL
// case passes its length, 5, because a plain literal would end at the zero byte.
INSTANTIATE_TEST_SUITE_P(
    Cases, BlockGrammar,
    ::testing::Values(
        GrammarCase{"blank lines stay inside one text block", "\n\none\n\ntwo\n\n", {text("one\n\ntwo")}},
        GrammarCase{"paragraph, fence, paragraph", "a\n```\nx\n```\nb", {text("a"), fence("x"), text("b")}},
        GrammarCase{"unclosed fence with a language runs to the end",
                    "```swift\nlet a\n\n  let b  ",
                    {fence("let a\n\n  let b  ")}},
        GrammarCase{
            "a last line of three backticks is an empty block", "text\n```", {text("text"), fence("")}},
        GrammarCase{"a fence with a language closes the block",
                    "```\nA\n```py\nB\n```",
                    {fence("A"), text("B"), fence("")}},
        GrammarCase{
            "indented fence lines and untrimmed code", "  ```\n    keep  \n  ```", {fence("    keep  ")}},
        GrammarCase{"short row padded later, colons accepted",
                    "| a | b |\n|:--|--:|\n| only |",
                    {table({{"a", "b"}, {"only"}})}},
        GrammarCase{"a line of dashes alone is a separator", "a | b\n-", {table({{"a", "b"}})}},
        GrammarCase{"a list item under a bar line stays text", "a | b\n- item", {text("a | b\n- item")}},
        GrammarCase{"the first line without a bar ends the table",
                    "a|b\n---|---\n1|2\nafter\n```\nc\n```",
                    {table({{"a", "b"}, {"1", "2"}}), text("after"), fence("c")}},
        GrammarCase{"a blank line ends the table",
                    "a|b\n--|--\n1|2\n   \nx|y",
                    {table({{"a", "b"}, {"1", "2"}}), text("x|y")}},
        GrammarCase{"rows go on while lines hold a bar",
                    "a|b\n-|-\nc|d\n-|-",
                    {table({{"a", "b"}, {"c", "d"}, {"-", "-"}})}},
        GrammarCase{"no separator: the header stays text", "a | b\nc | d", {text("a | b\nc | d")}},
        GrammarCase{"a lone bar is one empty cell", "|\n-\n|", {table({{""}, {""}})}},
        GrammarCase{"empty and white space", " \t\n\n ", {}},
        GrammarCase{"unicode spaces trim", "\u00a0\u3000word\u2003", {text("word")}},
        GrammarCase{"CRLF line ends: a table, a fence and text",
                    "## Results\r\n\r\n| a | b |\r\n|---|---|\r\n| 1 | 2 |\r\n\r\n```\r\nx\r\n```\r\nend\r\n",
                    {text("## Results"), table({{"a", "b"}, {"1", "2"}}), fence("x"), text("end")}},
        GrammarCase{
            "lone CR line ends", "a|b\r-|-\r1|2\r\rafter", {table({{"a", "b"}, {"1", "2"}}), text("after")}},
        GrammarCase{"NUL and invalid UTF-8 pass through",
                    std::string("a\0b\xff\xfe", 5),
                    {text(std::string("a\0b\xff\xfe", 5))}}),
    [](const ::testing::TestParamInfo<GrammarCase>& info) {
        // Test names may hold just letters, digits and underscores, so "a|b" would become "a_b".
        // The cast matters because isalnum is undefined for negative char values.
        std::string name;
        for (const char c : std::string(info.param.name))
            name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return name;
    });

TEST(TableLines, CellsAndSeparators) {
    // One bar at each end is dropped, while an empty cell between two bars is kept, as in "a||b".
    EXPECT_EQ(tableCells("| a | b |"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(tableCells("|"), (std::vector<std::string>{""}));
    EXPECT_EQ(tableCells("a||b"), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(tableCells(" \\| x "), (std::vector<std::string>{"\\", "x"})); // no escaping
    // Each cell needs at least one dash, with an optional colon at either end; a single empty cell
    // disqualifies the line, as in "|---||".
    for (const auto* line : {"---", "-", ":-:", "|:--|--:|", "- | :-"})
        EXPECT_TRUE(isSeparatorRow(line)) << line;
    for (const auto* line : {"", "::", "|---||", "--a", "- item", "| --- | |"})
        EXPECT_FALSE(isSeparatorRow(line)) << line;
}

TEST(TextLines, HeadingsItemsAndPlainLines) {
    using K = LineShape::Kind;
    struct Case {
        std::string line;
        K kind;
        std::string fragment;
    };
    // Markers need a following space and some content, so "#word", "1.text" and "- " stay plain.
    // Just one space after the marker is removed: "1.   spaced" keeps two. A number may have one
    // sign but must fit an integer; the twenty nines exceed 64 bits. Plain lines return the whole
    // line, indent included.
    const std::vector<Case> cases = {
        {"   ", K::empty, ""},
        {"# Title", K::heading1, "Title"},
        {"  ## Indented", K::heading2, "Indented"},
        {"### Three", K::heading3, "Three"},
        {"#### Four", K::plain, "#### Four"},
        {"#word", K::plain, "#word"},
        {"- item", K::item, "item"},
        {"   - indented item", K::item, "indented item"},
        {"* star", K::item, "star"},
        {"+ plus", K::item, "plus"},
        {"- ", K::plain, "- "},
        {"12. twelve", K::item, "twelve"},
        {"1.   spaced", K::item, "  spaced"},
        {"-3. negative", K::item, "negative"},
        {"+4. signed", K::item, "signed"},
        {"+-4. two signs", K::plain, "+-4. two signs"},
        {"99999999999999999999. too big", K::plain, "99999999999999999999. too big"},
        {"1.text", K::plain, "1.text"},
        {"a. letter", K::plain, "a. letter"},
        {"3.", K::plain, "3."},
        {". dot", K::plain, ". dot"},
        {"  plain keeps its indent", K::plain, "  plain keeps its indent"},
    };
    for (const auto& c : cases) {
        const auto shape = lineShape(c.line);
        EXPECT_EQ(shape.kind, c.kind) << c.line;
        EXPECT_EQ(shape.fragment, c.fragment) << c.line;
    }
}

TEST(MarkdownCaches, TheSameTextIsParsedOnceAndSharedWhateverTheSize) {
    testing::CountingParser parser;
    MarkdownCaches caches(parser);
    // Both results are held at once, so equal addresses prove one shared object and not memory
    // reused after a release.
    const auto first = caches.parse("# a\n\nb");
    const auto second = caches.parse("# a\n\nb");
    EXPECT_EQ(first.get(), second.get());
    EXPECT_EQ(caches.blockCount(), 1u);
    caches.attributedInline("**x**");
    caches.attributedInline("**x**");
    EXPECT_EQ(parser.count("**x**"), 1u);
}

TEST(MarkdownCaches, ARejectedFragmentShowsAsWrittenAndIsNotParsedAgain) {
    testing::CountingParser parser;
    // The parser refuses this fragment, and the fallback is cached like a success; otherwise each
    // redraw would try it again.
    parser.rejects = {"**no** `parse`"};
    MarkdownCaches caches(parser);
    const auto first = caches.attributedInline("**no** `parse`");
    EXPECT_EQ(*first, plainInline("**no** `parse`"));
    caches.attributedInline("**no** `parse`");
    EXPECT_EQ(parser.count("**no** `parse`"), 1u);
}

TEST(MarkdownCaches, AStreamedAnswerKeepsOnlyWhatTheByteBudgetHolds) {
    testing::CountingParser parser;
    // Each step adds 326 bytes, so the 200 versions together come to about 6.5 million bytes of
    // source against a budget of 1 MiB. The entry limit of 2048 is not reached, which leaves the
    // byte budget to force the eviction.
    MarkdownCaches caches(parser, {.blockEntries = 2048, .blockBytes = 1u << 20});
    std::string answer;
    // Every update of a 64 KiB answer is a new near-copy; 2048 of them would be 128 MiB.
    for (int update = 0; update < 200; ++update) {
        answer += std::string(320, 'x') + " word\n";
        caches.parse(answer);
    }
    EXPECT_LE(caches.blockBytes(), 1u << 20);
    EXPECT_LT(caches.blockCount(), 200u);
    // Guards against meeting the budget by keeping nothing at all.
    EXPECT_NE(caches.blockCount(), 0u);
}

TEST(InlineMarkdown, ParsesOnceAndKeepsRejectedStringsPlain) {
    testing::CountingParser parser;
    parser.rejects = {"*bad*"};
    InlineMarkdownCache cache(parser);
    // Both calls sit in one statement, so the two results exist together when their addresses are
    // compared.
    EXPECT_EQ(cache.get("`ls` in *src*").get(), cache.get("`ls` in *src*").get());
    EXPECT_EQ(parser.count("`ls` in *src*"), 1u);
    EXPECT_EQ(*cache.get("*bad*"), plainInline("*bad*"));
    cache.get("*bad*");
    EXPECT_EQ(parser.count("*bad*"), 1u);
    // The process-wide one styles inline code and leaves block syntax alone.
    const auto shared = inlineMarkdown("- run `make`");
    // The backticks vanish into a style run, while the dash stays as text, since a list marker is
    // block syntax.
    EXPECT_EQ(shared->text, "- run make");
    ASSERT_EQ(shared->runs.size(), 1u);
    EXPECT_EQ(shared->runs[0].styles, code);
}

} // namespace
} // namespace morvane::markdown
