/*
 * Splits Markdown source into text, code and table blocks, and keeps caches for those blocks and
 * for styled inline text. The block pass is parseUncached, which MarkdownCaches::parse wraps in a
 * cache; attributedInline and inlineMarkdown run an InlineParser and fall back to plain text when
 * it gives nothing. Single lines are classified by lineShape and bulletContent. Their views, like
 * those of trimmed, point into the caller's text, which must outlive them.
 */
#include "MorvaneAppRules/Markdown.h"

#include <charconv>

namespace morvane::markdown {
namespace {

// The length of a horizontal whitespace character at the start of `text`, or 0.
std::size_t spaceAt(std::string_view text) {
    if (text.empty()) return 0;
    const auto c = static_cast<unsigned char>(text[0]);
    if (c == ' ' || c == '\t') return 1;
    // The multi-byte cases compare UTF-8 sequences: C2 A0 is U+00A0, E1 9A 80 is U+1680 and,
    // further down, E3 80 80 is U+3000.
    if (c == 0xC2 && text.size() >= 2 && static_cast<unsigned char>(text[1]) == 0xA0) return 2;
    if (c == 0xE1 && text.substr(0, 3) == "\xE1\x9A\x80") return 3;
    if (c == 0xE2 && text.size() >= 3) {
        const auto b1 = static_cast<unsigned char>(text[1]);
        const auto b2 = static_cast<unsigned char>(text[2]);
        if (b1 == 0x80 && (b2 <= 0x8A || b2 == 0xAF)) return 3; // U+2000..U+200A, U+202F
        if (b1 == 0x81 && b2 == 0x9F) return 3;                 // U+205F
    }
    if (c == 0xE3 && text.substr(0, 3) == "\xE3\x80\x80") return 3;
    return 0;
}

// The length of a horizontal whitespace character ending `text`, or 0.
std::size_t spaceBefore(std::string_view text) {
    // Tries longer endings until one is exactly a single space character. For a trailing E2 80 83,
    // lengths 1 and 2 start on continuation bytes and fail, and 3 matches. Comparing with length
    // rejects an ending such as " a", where a space merely comes first.
    for (std::size_t length = 1; length <= 3 && length <= text.size(); ++length)
        if (spaceAt(text.substr(text.size() - length)) == length) return length;
    return 0;
}

// Goes further than trimmed by taking line breaks as well, in any mix with spaces, which flush
// needs for text spanning several lines.
std::string_view fullyTrimmed(std::string_view text) {
    for (;;) {
        if (!text.empty() && (text.front() == '\n' || text.front() == '\r')) {
            text.remove_prefix(1);
        } else if (const auto n = spaceAt(text)) {
            text.remove_prefix(n);
        } else {
            break;
        }
    }
    for (;;) {
        if (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
            text.remove_suffix(1);
        } else if (const auto n = spaceBefore(text)) {
            text.remove_suffix(n);
        } else {
            break;
        }
    }
    return text;
}

// A trailing newline yields a last empty line, and empty input yields one empty line, so the
// result always has an element. The views borrow from source.
std::vector<std::string_view> splitLines(std::string_view source) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (;;) {
        const auto end = source.find('\n', start);
        if (end == std::string_view::npos) {
            lines.push_back(source.substr(start));
            return lines;
        }
        lines.push_back(source.substr(start, end - start));
        start = end + 1;
    }
}

bool isFence(std::string_view line) {
    return trimmed(line).starts_with("```");
}

std::string joined(const std::vector<std::string_view>& lines, std::size_t from, std::size_t to) {
    std::string text;
    for (std::size_t i = from; i < to; ++i) {
        if (i > from) text += '\n';
        text += lines[i];
    }
    return text;
}

// An estimate in bytes, counting the key, the structures and their characters but no allocator
// overhead; the cache is built with it beside its byte limit.
std::size_t weighBlocks(const std::string& key, const Blocks& blocks) {
    std::size_t weight = key.size() + sizeof(Blocks);
    for (const auto& block : blocks) {
        weight += sizeof(Block) + block.text.size();
        for (const auto& row : block.rows) {
            weight += sizeof(row);
            for (const auto& cell : row)
                weight += sizeof(cell) + cell.size();
        }
    }
    return weight;
}

std::size_t weighInline(const std::string& key, const InlineText& value) {
    std::size_t weight = key.size() + value.text.size() + sizeof(InlineText);
    for (const auto& run : value.runs)
        weight += sizeof(run) + run.link.size();
    return weight;
}

} // namespace

std::string_view trimmed(std::string_view text) {
    while (const auto n = spaceAt(text))
        text.remove_prefix(n);
    while (const auto n = spaceBefore(text))
        text.remove_suffix(n);
    return text;
}

InlineText plainInline(std::string_view fragment) {
    return InlineText{std::string(fragment), {}};
}

// One outer bar is dropped from either end, and the last cell is what follows the final inner bar:
// "| a || b |" gives a, an empty cell and b.
std::vector<std::string> tableCells(std::string_view line) {
    auto rest = trimmed(line);
    if (rest.starts_with('|')) rest.remove_prefix(1);
    if (rest.ends_with('|')) rest.remove_suffix(1);
    std::vector<std::string> cells;
    for (;;) {
        const auto bar = rest.find('|');
        cells.emplace_back(trimmed(rest.substr(0, bar)));
        if (bar == std::string_view::npos) return cells;
        rest.remove_prefix(bar + 1);
    }
}

bool isSeparatorRow(std::string_view line) {
    for (const auto& cell : tableCells(line)) {
        // Cells like ":--" and "--:" pass; one empty cell or a colon alone fails the whole row.
        if (cell.empty() || cell.find_first_not_of("-:") != std::string::npos ||
            cell.find('-') == std::string::npos)
            return false;
    }
    return true;
}

std::optional<std::string_view> bulletContent(std::string_view line) {
    for (const std::string_view marker : {"- ", "* ", "+ "})
        if (line.starts_with(marker)) return line.substr(2);
    // Numbered items: "12. milk" has its first space at index 3, leaving "12." as the number and
    // "milk" as the content.
    const auto space = line.find(' ');
    if (space == std::string_view::npos || space == 0) return std::nullopt;
    const auto content = line.substr(space + 1);
    // Two pieces once empty ones are dropped: something must follow the spaces.
    if (content.find_first_not_of(' ') == std::string_view::npos) return std::nullopt;
    auto number = line.substr(0, space);
    if (!number.ends_with('.')) return std::nullopt;
    number.remove_suffix(1);
    // A decimal integer that fits 64 bits, with an optional sign.
    const auto digits = number.starts_with('+') ? number.substr(1) : number;
    // A plus sign is stripped above because from_chars takes none; "+-5" must then be refused
    // here, or it would parse as -5.
    if (digits.empty() || digits == "-" || (digits != number && digits.starts_with('-'))) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Overflow sets error, and a number followed by anything else stops short of the end; both
    // mean no bullet.
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return content;
}

// Markers are matched after trimming, so an indented heading still counts, but a plain line is
// returned with its indentation. Four hashes match no marker and stay plain.
LineShape lineShape(std::string_view line) {
    const auto trim = trimmed(line);
    if (trim.empty()) return {LineShape::Kind::empty, {}};
    if (trim.starts_with("### ")) return {LineShape::Kind::heading3, trim.substr(4)};
    if (trim.starts_with("## ")) return {LineShape::Kind::heading2, trim.substr(3)};
    if (trim.starts_with("# ")) return {LineShape::Kind::heading1, trim.substr(2)};
    if (const auto content = bulletContent(trim)) return {LineShape::Kind::item, *content};
    return {LineShape::Kind::plain, line};
}

Blocks parseUncached(std::string_view source) {
    // CRLF and lone CR end lines as LF does: left in, a CR hides a table's closing bar and a
    // blank line's emptiness.
    std::string normalised;
    if (source.find('\r') != std::string_view::npos) {
        normalised.reserve(source.size());
        for (std::size_t i = 0; i < source.size(); ++i) {
            if (source[i] != '\r') {
                normalised += source[i];
            } else {
                normalised += '\n';
                if (i + 1 < source.size() && source[i + 1] == '\n') ++i;
            }
        }
        // The views in lines and pending point into this buffer from here on, so it is declared
        // outside the if and must live until parsing ends.
        source = normalised;
    }
    const auto lines = splitLines(source);
    Blocks blocks;
    std::vector<std::string_view> pending;
    // Called before a code or table block is added, so the text gathered so far keeps its place
    // ahead of it. A stretch of nothing but blanks produces no block.
    const auto flush = [&] {
        std::string text;
        for (std::size_t i = 0; i < pending.size(); ++i) {
            if (i > 0) text += '\n';
            text += pending[i];
        }
        pending.clear();
        const auto kept = fullyTrimmed(text);
        if (!kept.empty()) blocks.push_back(Block{Block::Kind::text, std::string(kept), {}});
    };
    std::size_t i = 0;
    while (i < lines.size()) {
        const auto line = lines[i];
        if (isFence(line)) {
            flush();
            std::size_t end = i + 1;
            // An unclosed fence runs to the end of the source. The opening line, with any language
            // name, is left out of the block.
            while (end < lines.size() && !isFence(lines[end]))
                ++end;
            blocks.push_back(Block{Block::Kind::code, joined(lines, i + 1, end), {}});
            i = end + 1;
            continue;
        }
        // A header row is recognised by looking one line ahead at the separator, which the step of
        // 2 then skips. Fences are tested earlier, so bars inside code never start a table.
        if (line.find('|') != std::string_view::npos && i + 1 < lines.size() &&
            isSeparatorRow(lines[i + 1])) {
            flush();
            Block table{Block::Kind::table, {}, {tableCells(line)}};
            i += 2;
            while (i < lines.size() && lines[i].find('|') != std::string_view::npos &&
                   !trimmed(lines[i]).empty()) {
                table.rows.push_back(tableCells(lines[i]));
                ++i;
            }
            blocks.push_back(std::move(table));
            continue;
        }
        pending.push_back(line);
        ++i;
    }
    flush();
    return blocks;
}

MarkdownCaches::MarkdownCaches(InlineParser& parser, Limits limits)
    : parser_(parser), blocks_({limits.blockEntries, limits.blockBytes}, weighBlocks),
      inlines_({limits.inlineEntries, limits.inlineBytes}, weighInline) {}

MarkdownCaches& MarkdownCaches::shared() {
    // The inline parser is constructed as the argument, before the caches, and so is destroyed
    // after them.
    static MarkdownCaches caches(cmarkInlineParser());
    return caches;
}

std::shared_ptr<const Blocks> MarkdownCaches::parse(std::string_view source) {
    const std::string key(source);
    return blocks_.findOrInsert(key, [&] { return parseUncached(source); });
}

std::shared_ptr<const InlineText> MarkdownCaches::attributedInline(std::string_view fragment) {
    const std::string key(fragment);
    return inlines_.findOrInsert(key, [&] {
        auto parsed = parser_.parse(fragment);
        // A parse that gives nothing still produces a value here: the fragment as written, without
        // styled runs.
        return parsed ? std::move(*parsed) : plainInline(fragment);
    });
}

InlineMarkdownCache::InlineMarkdownCache(InlineParser& parser, std::size_t entries, std::size_t bytes)
    : parser_(parser), cache_({entries, bytes}, weighInline) {}

std::shared_ptr<const InlineText> InlineMarkdownCache::get(std::string_view source) {
    const std::string key(source);
    return cache_.findOrInsert(key, [&] {
        auto parsed = parser_.parse(source);
        return parsed ? std::move(*parsed) : plainInline(source);
    });
}

std::shared_ptr<const InlineText> inlineMarkdown(std::string_view source) {
    static InlineMarkdownCache cache(cmarkInlineParser());
    return cache.get(source);
}

} // namespace morvane::markdown
