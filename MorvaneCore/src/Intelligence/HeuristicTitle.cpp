#include "MorvaneCore/Intelligence/HeuristicTitle.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "HeuristicCharacters.h"
#include "MorvaneProtocol/ICUSupport.h"
#include "MorvaneProtocol/Text.h"

namespace morvane::HeuristicTitle {

namespace {

std::string_view trimSpacesAndTabs(std::string_view s) {
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

struct Prefix {
    std::size_t end = 0;                  // bytes of the first `max` characters
    std::optional<std::size_t> lastSpace; // where the last of them that is a space begins
    bool longer = false;                  // whether more characters follow
};

// Walks at most max + 1 characters of `s`. Without ICU's help (no iterator, or a text too large
// for its offsets) each byte counts as a character, except a carriage return with its line feed.
Prefix measure(std::string_view s, std::size_t max) {
    Prefix p;
    std::size_t count = 0, start = 0;
    auto visit = [&](std::size_t end) {
        if (count == max) {
            p.longer = true;
            return false;
        }
        if (s.substr(start, end - start) == " ") p.lastSpace = start;
        ++count;
        p.end = start = end;
        return true;
    };

    // Only the bytes that can hold the first max + 1 characters decide whether the byte walk
    // below is exact: in ASCII every character is one byte but a carriage return with its line
    // feed.
    const std::size_t window = std::min(s.size(), 4 * max + 8);
    bool ascii = true;
    for (std::size_t i = 0; i < window && ascii; ++i)
        ascii = static_cast<unsigned char>(s[i]) < 0x80;
    icu::BreakIterator* it = ascii ? nullptr : text::characterBreakIterator();
    if (it && s.size() <= static_cast<std::size_t>(INT32_MAX)) {
        UErrorCode status = U_ZERO_ERROR;
        UText* ut = utext_openUTF8(nullptr, s.data(), static_cast<int64_t>(s.size()), &status);
        if (U_SUCCESS(status)) it->setText(ut, status);
        utext_close(ut); // the iterator keeps its own clone over the same bytes
        if (U_SUCCESS(status)) {
            for (int32_t b = it->next(); b != icu::BreakIterator::DONE; b = it->next()) {
                const auto end = static_cast<std::size_t>(b);
                if (end <= start || end > s.size()) continue;
                if (!visit(end)) return p;
            }
            if (start < s.size()) visit(s.size());
            return p;
        }
    }
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t n = (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ? 2 : 1;
        if (!visit(i + n)) return p;
        i += n;
    }
    return p;
}

using HeuristicCharacters::lineBreakAt;

// The pieces of `s` between separators, empty pieces dropped; `separatorAt` gives the length of
// the separator that begins at an index, or 0.
template <class SeparatorAt>
std::vector<std::string_view> pieces(std::string_view s, SeparatorAt separatorAt) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size();) {
        if (const std::size_t n = separatorAt(s, i)) {
            if (i > start) out.push_back(s.substr(start, i - start));
            i += n;
            start = i;
        } else {
            ++i;
        }
    }
    if (start < s.size()) out.push_back(s.substr(start));
    return out;
}

// The first line of `s` that is not empty; empty when there is none. Reads no further than
// that line, however long the text.
std::string_view firstPiece(std::string_view s) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size();) {
        if (const std::size_t n = lineBreakAt(s, i)) {
            if (i > start) return s.substr(start, i - start);
            i += n;
            start = i;
        } else {
            ++i;
        }
    }
    return s.substr(start);
}

// The bytes that can begin what ends a word: a space, a tab, a line break or the first byte of
// a longer one. A title's walk tests every byte of its words, most of which are none of these.
constexpr std::array<bool, 256> mayEndWord = [] {
    std::array<bool, 256> table{};
    for (const unsigned char c : {' ', '\t', '\n', '\v', '\f', '\r', '\xC2', '\xE2'})
        table[c] = true;
    return table;
}();

// Whether a word of `s` ends at `i`: a space, a tab or a line break begins there.
inline bool endsWordAt(std::string_view s, std::size_t i) {
    if (!mayEndWord[static_cast<unsigned char>(s[i])]) return false;
    return s[i] == ' ' || s[i] == '\t' || lineBreakAt(s, i) != 0;
}

inline std::size_t spaceOrTabAt(std::string_view s, std::size_t i) {
    return s[i] == ' ' || s[i] == '\t' ? 1 : 0;
}

// The word with its first character upper-cased, onto `out`.
void appendCapitalised(std::string& out, std::string_view word) {
    // An ASCII first byte followed by another ASCII byte (or nothing) is the whole first
    // character.
    if (!word.empty() && static_cast<unsigned char>(word[0]) < 0x80 &&
        (word.size() == 1 || static_cast<unsigned char>(word[1]) < 0x80)) {
        const char c = word[0];
        out += c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
        out += word.substr(1);
        return;
    }
    const std::string first = text::prefixCharacters(word, 1);
    // ICU reads bytes that are not UTF-8 as replacement characters, which are not the word's own
    // bytes and may be longer than them: such a word is carried through as typed.
    if (!word.starts_with(first)) {
        out += word;
        return;
    }
    std::string upper;
    text::unicodeFromUTF8(first).toUpper(icu::Locale::getRoot()).toUTF8String(upper);
    out.append(upper).append(word.substr(first.size()));
}

constexpr std::string_view titlePunctuation = " .?!,:;\"'`";

constexpr std::array<std::string_view, 17> weakOpenings = {
    "continue", "go ahead", "do it",  "go for it", "keep going",   "carry on",
    "ok",       "okay",     "yes",    "yep",       "sure",         "please proceed",
    "proceed",  "fix this", "fix it", "help me",   "do the thing",
};

constexpr std::array<std::string_view, 14> refusalPhrases = {
    "not applicable", "cannot", "can't", "i'm sorry",      "sorry", "as an ai", "i can",
    "unable",         "n/a",    "gpt",   "language model", "apple", "title:",   "request:",
};

// `s` without any of `marks` (whole UTF-8 sequences, never single bytes of one) at either end.
template <std::size_t N>
std::string_view trimMarks(std::string_view s, const std::array<std::string_view, N>& marks) {
    for (bool again = true; again && !s.empty();) {
        again = false;
        for (std::string_view m : marks) {
            if (s.starts_with(m)) s.remove_prefix(m.size()), again = true;
            if (s.ends_with(m) && !s.empty()) s.remove_suffix(m.size()), again = true;
        }
    }
    return s;
}

constexpr std::array<std::string_view, 5> listMarks = {" ", "-", "\u2022", "*", "\t"};
constexpr std::array<std::string_view, 2> spacesAndApostrophes = {" ", "'"};

// ASCII-only lower-casing keeps every byte where it was, so positions found in the copy hold in
// the original.
std::string asciiLowercased(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

void removeAll(std::string& s, std::string_view what) {
    for (auto at = s.find(what); at != std::string::npos; at = s.find(what, at))
        s.erase(at, what.size());
}

} // namespace

std::string fromMessage(std::string_view message) {
    // A message of nothing but line breaks has no first line, and so no words: its breaks would
    // otherwise become the title.
    std::size_t i = 0;
    while (i < message.size())
        if (const std::size_t n = lineBreakAt(message, i))
            i += n;
        else
            break;
    // The first six words of the first line, read in one walk that stops at the sixth word's end
    // or the line's; the rest of a long line is never read.
    const char* const m = message.data();
    const std::size_t size = message.size();
    // Where each word begins and ends; only the first `count` are written, and a list of pairs
    // would be filled with zeros first.
    struct Word {
        std::size_t first, second;
    };
    Word words[6];
    std::size_t count = 0, bytes = 0;
    // Whether every word begins with an ASCII character that upper-cases in place.
    bool asciiStarts = true;
    while (i < size && count < 6) {
        if (m[i] == ' ' || m[i] == '\t') {
            ++i;
            continue;
        }
        if (lineBreakAt(message, i)) break;
        std::size_t end = i + 1;
        while (end < size && !endsWordAt(message, end))
            ++end;
        words[count++] = Word{i, end};
        bytes += end - i;
        // An ASCII first byte followed by another ASCII byte (or nothing) is the whole first
        // character.
        asciiStarts = asciiStarts && static_cast<unsigned char>(m[i]) < 0x80 &&
                      (end - i == 1 || static_cast<unsigned char>(m[i + 1]) < 0x80);
        i = end;
    }
    std::string title;
    if (count == 0) return "New chat";
    const auto capital = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
    // Words a single space apart, as most messages write them, are the title's own bytes: copied
    // at once, and only their first letters changed.
    bool singleSpaced = true;
    for (std::size_t w = 1; w < count && singleSpaced; ++w)
        singleSpaced = words[w].first == words[w - 1].second + 1 && m[words[w - 1].second] == ' ';
    if (asciiStarts && singleSpaced) {
        title.assign(m + words[0].first, words[count - 1].second - words[0].first);
        for (std::size_t w = 0; w < count; ++w) {
            char& first = title[words[w].first - words[0].first];
            first = capital(first);
        }
    } else if (asciiStarts) {
        // Written in place into a title of its final size.
        title.resize(bytes + count - 1);
        char* out = title.data();
        for (std::size_t w = 0; w < count; ++w) {
            if (w) *out++ = ' ';
            const char* word = m + words[w].first;
            const std::size_t n = words[w].second - words[w].first;
            *out++ = capital(word[0]);
            for (std::size_t k = 1; k < n; ++k)
                *out++ = word[k];
        }
    } else {
        title.reserve(bytes + count - 1);
        for (std::size_t w = 0; w < count; ++w) {
            if (w) title += ' ';
            appendCapitalised(title, std::string_view(m + words[w].first, words[w].second - words[w].first));
        }
    }
    const auto first = title.find_first_not_of(titlePunctuation);
    if (first == std::string::npos) return "New chat";
    const auto last = title.find_last_not_of(titlePunctuation);
    // Its ends are neither spaces nor tabs, so a title within the limit is what clipping gives.
    if (last - first + 1 <= 48) {
        title.erase(last + 1);
        title.erase(0, first);
        return title;
    }
    return clip(std::string_view(title).substr(first, last - first + 1), 48);
}

bool isWeakFirstMessage(std::string_view message) {
    const std::string trimmed = text::trimmed(message);
    const auto words = pieces(trimmed, [](std::string_view s, std::size_t i) {
        return spaceOrTabAt(s, i) ? 1 : lineBreakAt(s, i);
    });
    if (words.size() <= 3) return true;
    const std::string lower = text::lowercased(trimmed);
    for (std::string_view opening : weakOpenings)
        if (lower.size() > opening.size() && lower.starts_with(opening) && lower[opening.size()] == ' ')
            return true;
    return false;
}

std::string firstModelLine(std::string_view answer) {
    for (std::string_view line : pieces(answer, lineBreakAt)) {
        const std::string_view t = trimMarks(line, listMarks);
        if (!t.empty()) return std::string(t);
    }
    return {};
}

std::optional<std::string> sanitizeModelTitle(std::string_view raw) {
    std::string_view line = firstPiece(raw);
    if (const auto at = asciiLowercased(line).find("request:"); at != std::string::npos)
        line = line.substr(0, at);
    std::string title = text::trimmed(line);
    if (asciiLowercased(title).starts_with("title:"))
        title = std::string(text::trimmedHorizontalSpace(std::string_view(title).substr(6)));
    for (std::string_view mark : {"\"", "\u201C", "\u201D", "`"})
        removeAll(title, mark);
    std::string joined;
    for (std::string_view word : pieces(trimMarks(title, spacesAndApostrophes), spaceOrTabAt)) {
        if (!joined.empty()) joined += ' ';
        joined += word;
    }
    std::string clipped = clip(joined, 48);
    if (clipped.empty()) return std::nullopt;
    return clipped;
}

bool looksLikeTitle(std::string_view candidate) {
    const std::string t = text::trimmed(candidate);
    if (t.empty() || text::graphemeCount(t) > 60) return false;
    if (t.find('\n') != std::string::npos) return false;
    const auto words =
        pieces(t, [](std::string_view s, std::size_t i) -> std::size_t { return s[i] == ' '; });
    if (words.size() >= 10) return false;
    for (std::size_t i = 1; i < words.size(); ++i)
        if (text::lowercased(words[i]) == text::lowercased(words[i - 1])) return false;
    const std::string lower = text::lowercased(t);
    for (std::string_view phrase : refusalPhrases)
        if (lower.find(phrase) != std::string::npos) return false;
    return true;
}

bool isRefusal(std::string_view answer) {
    // Each opening ends where a word does, so "sorry" does not claim "sorryful"; "sorry" alone
    // is not enough either, since "Sorry page" is a to-do.
    static constexpr std::array<std::string_view, 33> openings = {
        "i can't",
        "i cannot",
        "i can not",
        "i won't",
        "i will not",
        "i'm sorry",
        "i am sorry",
        "sorry,",
        "sorry.",
        "sorry!",
        "sorry but",
        "sorry i",
        "i'm unable",
        "i am unable",
        "i'm not able",
        "i am not able",
        "unable to help",
        "unable to assist",
        "i apologize",
        "i apologise",
        "my apologies",
        "apologies,",
        "i'm afraid",
        "i am afraid",
        "i must decline",
        "i'm not comfortable",
        "i am not comfortable",
        "i don't feel comfortable",
        "i do not feel comfortable",
        "as an ai",
        "as a language model",
        "unfortunately, i",
        "unfortunately i",
    };
    static constexpr std::array<std::string_view, 9> leadingMarks = {
        " ", "\t", "\n", "\r", "\"", "'", "`", "\u201C", "*",
    };
    std::string_view rest = answer;
    for (bool again = true; again && !rest.empty();) {
        again = false;
        for (std::string_view mark : leadingMarks)
            if (rest.starts_with(mark)) rest.remove_prefix(mark.size()), again = true;
        for (std::string_view mark : listMarks)
            if (rest.starts_with(mark)) rest.remove_prefix(mark.size()), again = true;
    }
    std::string opening = asciiLowercased(rest.substr(0, 64));
    for (auto at = opening.find("\u2019"); at != std::string::npos; at = opening.find("\u2019", at))
        opening.replace(at, std::string_view("\u2019").size(), "'");
    for (std::string_view phrase : openings) {
        if (!opening.starts_with(phrase)) continue;
        if (opening.size() == phrase.size()) return true;
        const unsigned char next = static_cast<unsigned char>(opening[phrase.size()]);
        const bool wordGoesOn = std::isalnum(next) != 0 || next >= 0x80;
        if (!wordGoesOn || !std::isalnum(static_cast<unsigned char>(phrase.back()))) return true;
    }
    return false;
}

std::string clip(std::string_view text, std::size_t max) {
    const std::string_view t = trimSpacesAndTabs(text);
    if (t.size() <= max) return std::string(t); // never more characters than bytes
    const Prefix p = measure(t, max);
    if (!p.longer) return std::string(t);
    const std::string_view head = t.substr(0, p.end);
    if (p.lastSpace) {
        const std::string_view beforeSpace = trimSpacesAndTabs(head.substr(0, *p.lastSpace));
        if (!beforeSpace.empty()) return std::string(beforeSpace);
    }
    return std::string(trimSpacesAndTabs(head));
}

} // namespace morvane::HeuristicTitle
