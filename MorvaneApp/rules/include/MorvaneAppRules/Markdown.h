#pragma once

// The small markdown dialect agents write, decided without Qt: a block grammar (fences, pipe
// tables, text), the lines of a text block (headings, items, plain lines) and inline styling
// as runs over UTF-8 text. The views turn these into laid-out text; raw HTML is never
// interpreted, and only web and mail links are links.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MorvaneAppRules/BoundedCache.h"

namespace morvane::markdown {

// Style bits of one run.
enum InlineStyle : std::uint8_t {
    bold = 1,
    italic = 2,
    code = 4,
    strikethrough = 8,
};

// A styled stretch of an `InlineText`, in bytes of its text. `link` is the target of a link
// the user may open (http, https or mailto); empty otherwise.
struct InlineRun {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::uint8_t styles = 0;
    std::string link;
    bool operator==(const InlineRun&) const = default;
};

// The text a fragment shows and its styled runs, ordered and apart. Stretches between runs are
// plain.
struct InlineText {
    std::string text;
    std::vector<InlineRun> runs;
    bool operator==(const InlineText&) const = default;
};

// An inline-only parser: a fragment is one paragraph whatever it starts with, and its leading
// and trailing blanks stay as written. None when it rejects the fragment.
class InlineParser {
public:
    virtual ~InlineParser() = default;
    virtual std::optional<InlineText> parse(std::string_view fragment) = 0;
};

// The cmark-gfm parser with strikethrough and autolinks, one reused per thread.
InlineParser& cmarkInlineParser();

// A fragment as plain text with no runs: what a rejected fragment shows.
InlineText plainInline(std::string_view fragment);

struct Block {
    enum class Kind { code, text, table };
    Kind kind = Kind::text;
    // The code between the fences, or the text block's lines.
    std::string text;
    // A table's rows, the header first; rows may differ in length.
    std::vector<std::vector<std::string>> rows;
    bool operator==(const Block&) const = default;
};
using Blocks = std::vector<Block>;

// The block grammar, uncached. Accepts every input; CRLF and a lone CR end a line as LF does.
Blocks parseUncached(std::string_view source);
// The item content of a trimmed line, or none when the line is no list item.
std::optional<std::string_view> bulletContent(std::string_view trimmedLine);
std::vector<std::string> tableCells(std::string_view line);
bool isSeparatorRow(std::string_view line);
// Horizontal whitespace off both ends (spaces, tabs and the Unicode space separators).
std::string_view trimmed(std::string_view text);

// What one line of a text block is, and the fragment its content is parsed from.
struct LineShape {
    enum class Kind { empty, heading1, heading2, heading3, item, plain };
    Kind kind = Kind::empty;
    std::string_view fragment;
};
LineShape lineShape(std::string_view line);

// The bullet an item shows before its content, in the secondary text style.
inline constexpr std::string_view itemMarker = "\u2022  ";

// The renderer's two caches over one parser: the block lists by source text and the inline
// runs by fragment. One process-wide set serves the views; tests and benchmarks make their own.
class MarkdownCaches {
public:
    struct Limits {
        std::size_t blockEntries = 2048;
        std::size_t blockBytes = 32u << 20;
        std::size_t inlineEntries = 16384;
        std::size_t inlineBytes = 16u << 20;
    };
    explicit MarkdownCaches(InlineParser& parser, Limits limits);
    explicit MarkdownCaches(InlineParser& parser) : MarkdownCaches(parser, Limits{}) {}

    static MarkdownCaches& shared();

    std::shared_ptr<const Blocks> parse(std::string_view source);
    // A rejected fragment is kept as its plain text, so it is not parsed again.
    std::shared_ptr<const InlineText> attributedInline(std::string_view fragment);

    std::size_t blockCount() const { return blocks_.size(); }
    std::size_t blockBytes() const { return blocks_.bytes(); }

private:
    InlineParser& parser_;
    BoundedCache<std::string, Blocks> blocks_;
    BoundedCache<std::string, InlineText> inlines_;
};

// One-line summaries and purposes of the tool and host cards, through a cache of their own.
std::shared_ptr<const InlineText> inlineMarkdown(std::string_view source);

// The cache behind `inlineMarkdown`, for tests that count parses.
class InlineMarkdownCache {
public:
    explicit InlineMarkdownCache(InlineParser& parser, std::size_t entries = 16384,
                                 std::size_t bytes = 16u << 20);
    std::shared_ptr<const InlineText> get(std::string_view source);

private:
    InlineParser& parser_;
    BoundedCache<std::string, InlineText> cache_;
};

} // namespace morvane::markdown
