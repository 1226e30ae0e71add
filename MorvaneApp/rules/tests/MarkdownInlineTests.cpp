/*
 * Checks the inline Markdown parser from two sides: its runs are written out as HTML and compared
 * with what the cmark-gfm command prints for the same fragment, and further cases state the
 * expected text and runs outright. A parsed value is plain text plus runs, each a half-open byte
 * range with style bits and a link target; asHTML turns these back into tags while cmarkCLIHTML
 * fetches the reference through a temporary file and a pipe. The comparison is skipped where the
 * command is not installed, and the other tests need only the parser.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "MorvaneAppRules/Markdown.h"

namespace morvane::markdown {
namespace {

// Works byte by byte in one pass, so an ampersand it writes is not escaped again and multibyte
// characters go through unchanged.
std::string escapeHTML(std::string_view text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// The runs as the HTML cmark-gfm writes: tags stay open while their style lasts, and tags
// opened together nest link, emphasis, strong, strikethrough, code from the outside in.
std::string asHTML(const InlineText& value) {
    // The order serves twice: each value indexes names, and opening tags in this order gives the
    // nesting. A new tag needs its place in both lists and in the loop that opens tags.
    enum Tag { link, em, strong, del, codeTag };
    const char* names[] = {"a", "em", "strong", "del", "code"};
    // A stack with the outermost tag first, so closing from the back keeps the HTML well nested.
    std::vector<Tag> open;
    std::string openLink;
    std::string out;
    // No run wants no tags, which is how moveTo(nullptr) closes whatever is open.
    const auto wanted = [](const InlineRun* run, Tag tag) {
        if (run == nullptr) return false;
        switch (tag) {
        case link:
            return !run->link.empty();
        case em:
            return (run->styles & italic) != 0;
        case strong:
            return (run->styles & bold) != 0;
        case del:
            return (run->styles & strikethrough) != 0;
        case codeTag:
            return (run->styles & code) != 0;
        }
        return false;
    };
    const auto moveTo = [&](const InlineRun* run) {
        // Keeps the longest outer part of the stack that the next run still wants. With em and
        // strong open and a run that is only italic, keep stops at 1 and only strong closes; if
        // the run were only bold, keep stays 0, both close and strong opens again. A link to
        // another target counts as unwanted, or two neighbouring links would merge into one.
        std::size_t keep = 0;
        while (keep < open.size() && wanted(run, open[keep]) && (open[keep] != link || run->link == openLink))
            ++keep;
        while (open.size() > keep) {
            out += std::string("</") + names[open.back()] + ">";
            open.pop_back();
        }
        for (const Tag tag : {link, em, strong, del, codeTag}) {
            if (!wanted(run, tag) || std::find(open.begin(), open.end(), tag) != open.end()) continue;
            if (tag == link) {
                openLink = run->link;
                out += "<a href=\"" + escapeHTML(run->link) + "\">";
            } else {
                out += std::string("<") + names[tag] + ">";
            }
            open.push_back(tag);
        }
    };
    std::size_t at = 0;
    for (const auto& run : value.runs) {
        // Text between runs has no style, so open tags are closed before it is written. The runs
        // must be sorted and must not overlap, since at moves forward to the end of the last one.
        if (run.begin > at) {
            moveTo(nullptr);
            out += escapeHTML(std::string_view(value.text).substr(at, run.begin - at));
        }
        moveTo(&run);
        out += escapeHTML(std::string_view(value.text).substr(run.begin, run.end - run.begin));
        at = run.end;
    }
    moveTo(nullptr);
    // With the last run at the end of the text, at equals the size and substr gives an empty view
    // instead of throwing.
    out += escapeHTML(std::string_view(value.text).substr(at));
    return out;
}

std::string cmarkCLIHTML(const std::string& fragment) {
    // The process number keeps test programs running at the same time from sharing a file. Within
    // one process the name is reused, so the calls must follow one another.
    const auto path =
        std::filesystem::temp_directory_path() / ("morvane-inline-" + std::to_string(::getpid()) + ".md");
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the command reads it.
    std::ofstream(path, std::ios::binary) << fragment;
    // Both extensions are needed for a fair comparison: plain CommonMark leaves tildes and bare
    // addresses as ordinary text.
    const std::string command = "/usr/bin/cmark-gfm -e strikethrough -e autolink " + path.string();
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        while (const auto n = std::fread(buffer, 1, sizeof buffer, pipe))
            out.append(buffer, n);
        ::pclose(pipe);
    }
    std::filesystem::remove(path);
    return out;
}

TEST(InlineParse, RunsWrittenAsHTMLMatchTheCmarkCommandForEachFragment) {
    if (!std::filesystem::exists("/usr/bin/cmark-gfm")) GTEST_SKIP() << "cmark-gfm is not installed";
    // Each fragment has to form a single paragraph, because the expected output wraps the whole of
    // it in one p element.
    const std::vector<std::string> fragments = {
        "plain words",
        "**bold** and *italic* and _under_",
        "`code` with **strong `code`**",
        "~~gone~~ and ~one~ stay",
        "a [link](https://example.com/a) b",
        "[**strong link**](http://example.com)",
        "**bold *both* bold**",
        "*it **both** it*",
        "***both***",
        "see https://example.com/x now",
        "www.example.com",
        "mail me@example.com or <mailto:you@example.com>",
        "<https://example.com/auto>",
        "`**not bold**` and `a  b`",
        "a & b < c > \"d\"",
        "2 * 3 * 4 and snake_case_name",
        "**unclosed and `unclosed",
        "escaped \\*stars\\* and \\`ticks\\`",
        "caf\u00e9 **na\u00efve** \u65e5\u672c",
        "[reference][nowhere] stays",
    };
    auto& parser = cmarkInlineParser();
    for (const auto& fragment : fragments) {
        const auto ours = parser.parse(fragment);
        // Stops the test here on a refused fragment, since the next line dereferences the result.
        ASSERT_TRUE(ours.has_value()) << fragment;
        EXPECT_EQ("<p>" + asHTML(*ours) + "</p>\n", cmarkCLIHTML(fragment)) << fragment;
    }
}

// Inline parsing must not let a line's opening characters start a heading, list, quote, fence,
// rule or HTML block, nor trim blanks, so the text has to come back byte for byte with no runs.
TEST(InlineParse, BlockSyntaxAndBlanksStayAsWritten) {
    const std::vector<std::string> literal = {
        "# not a heading",
        "- not an item",
        "1. not numbered",
        "3) nor this",
        "> not quoted",
        "```js",
        "~~~",
        "[ref]: /url",
        "    indented",
        "---",
        "***",
        "=== ",
        "<div>html</div>",
        "<!-- comment -->",
        "  leading and trailing  ",
        "a\n===",
        "a\n- b\n# c",
        "| a | b |",
        "- [ ] task",
        "\t",
        "",
    };
    for (const auto& fragment : literal) {
        const auto parsed = cmarkInlineParser().parse(fragment);
        ASSERT_TRUE(parsed.has_value()) << fragment;
        EXPECT_EQ(parsed->text, fragment);
        EXPECT_TRUE(parsed->runs.empty()) << fragment;
    }
    // Styling still works behind the escaped opener and inside the blanks.
    const auto item = cmarkInlineParser().parse("  - *x*  ");
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(item->text, "  - x  ");
    // Two spaces, the dash and another space take bytes 0 to 3, so x is the range 4 to 5 once its
    // stars are gone.
    EXPECT_EQ(item->runs, (std::vector<InlineRun>{{4, 5, italic, ""}}));
    const auto paragraphs = cmarkInlineParser().parse("**a**\n\n  \n*b*");
    ASSERT_TRUE(paragraphs.has_value());
    EXPECT_EQ(paragraphs->text, "a\n\n  \nb");
    // The blank line keeps its two spaces: a is byte 0, the breaks and spaces fill 1 to 5, and b
    // lands at 6.
    EXPECT_EQ(paragraphs->runs, (std::vector<InlineRun>{{0, 1, bold, ""}, {6, 7, italic, ""}}));
}

TEST(InlineParse, SummaryCodeSpansAndEscapesShowTheirTextExactly) {
    // As summary lines write commands (a fence longer than any backtick run inside, a space at
    // both ends where an end is a backtick or both are blanks) and other text (escaped).
    struct Case {
        std::string fragment;
        std::string text;
        bool code;
    };
    // CommonMark takes one space off each end of a code span when both ends have one, so two
    // spaces around "both" leave one on each side and the run covers 6 bytes.
    const std::vector<Case> cases = {
        {"`rm -f *.o build/*.tmp`", "rm -f *.o build/*.tmp", true},
        {"`` echo `date` ``", "echo `date`", true},
        {"``` a``b `c` ```", "a``b `c`", true},
        {"`  both  `", " both ", true},
        {"\\*\\*bold\\*\\* \\<b\\> \\[x\\](y) a\\_b\\_c \\&amp;", "**bold** <b> [x](y) a_b_c &amp;", false},
    };
    for (const auto& c : cases) {
        const auto parsed = cmarkInlineParser().parse(c.fragment);
        ASSERT_TRUE(parsed.has_value()) << c.fragment;
        EXPECT_EQ(parsed->text, c.text) << c.fragment;
        if (c.code)
            EXPECT_EQ(parsed->runs, (std::vector<InlineRun>{{0, c.text.size(), code, ""}})) << c.fragment;
        else
            EXPECT_TRUE(parsed->runs.empty()) << c.fragment;
    }
}

// A refused scheme loses its target but keeps its words and styles. Schemes compare without regard
// to case both ways: JavaScript is refused, and HTTPS is accepted with its spelling kept.
TEST(InlineParse, OnlyWebAndMailLinksAreLinksAndImagesShowTheirAltText) {
    struct Case {
        std::string fragment;
        std::string text;
        std::string link;
    };
    const std::vector<Case> cases = {
        {"[x](javascript:alert(1))", "x", ""},
        {"[x](JavaScript:alert(1))", "x", ""},
        {"[x](data:text/html;base64,AA)", "x", ""},
        {"[x](file:///etc/passwd)", "x", ""},
        {"[unsafe *styled*](ftp://example.com)", "unsafe styled", ""},
        {"[x](/relative)", "x", ""},
        {"![alt text](https://example.com/i.png)", "alt text", ""},
        {"[x](HTTPS://example.com)", "x", "HTTPS://example.com"},
        {"[x](mailto:a@example.com)", "x", "mailto:a@example.com"},
    };
    for (const auto& c : cases) {
        const auto parsed = cmarkInlineParser().parse(c.fragment);
        ASSERT_TRUE(parsed.has_value()) << c.fragment;
        EXPECT_EQ(parsed->text, c.text) << c.fragment;
        // Joining the targets of all runs shows a link on any of them. The runs are not required
        // to be empty, because "styled" keeps its italic run without a link.
        std::string link;
        for (const auto& run : parsed->runs)
            link += run.link;
        EXPECT_EQ(link, c.link) << c.fragment;
    }
}

TEST(InlineParse, BadBytesAndOtherThreadsParse) {
    // The length is given explicitly because the zero byte would otherwise end the string after
    // its first letter.
    const auto bad = cmarkInlineParser().parse(std::string("a\0b \xff\xfe **c**", 11));
    ASSERT_TRUE(bad.has_value());
    EXPECT_NE(bad->text.find('c'), std::string::npos);
    std::optional<InlineText> fromThread;
    // The parser is fetched inside the new thread, not handed over from this one. Joining at once
    // makes the result ready to read and keeps the captured reference valid.
    std::thread([&] { fromThread = cmarkInlineParser().parse("~~x~~"); }).join();
    ASSERT_TRUE(fromThread.has_value());
    EXPECT_EQ(fromThread->runs, (std::vector<InlineRun>{{0, 1, strikethrough, ""}}));
}

} // namespace
} // namespace morvane::markdown
