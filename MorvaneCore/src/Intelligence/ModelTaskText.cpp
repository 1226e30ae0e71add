/*
 * Splits, trims, counts and cuts UTF-8 text for the prompt builders and answer readers. The
 * functions share no state and return counts or fresh strings, so results do not depend on the
 * lifetime of the input. Most of the work is done on bytes; the exception is lastCharacters, which
 * converts to UTF-16 through ICU because it must not cut inside a user-perceived character.
 */
#include "ModelTaskText.h"

#include <algorithm>

#include "MorvaneProtocol/ICUSupport.h"
#include "MorvaneProtocol/Text.h"

namespace morvane::ModelTaskText {

namespace {

// The byte length of the line break that starts at `i`, or 0 when none does there.
std::size_t lineBreakLength(std::string_view s, std::size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // CR LF has to be seen as one break of two bytes, so the look ahead comes before the
    // single-byte cases; the bounds test covers a CR at the very end.
    if (c == '\r') return i + 1 < s.size() && s[i + 1] == '\n' ? 2 : 1;
    if (c == '\n' || c == '\v' || c == '\f') return 1;
    const std::string_view rest = s.substr(i);
    // These breaks take several bytes in UTF-8. Their first bytes, C2 and E2, cannot occur as
    // continuation bytes, so a scan that advances byte by byte does not find one in the middle of
    // another character.
    if (rest.starts_with("\xC2\x85")) return 2;
    if (rest.starts_with("\xE2\x80\xA8") || rest.starts_with("\xE2\x80\xA9")) return 3;
    return 0;
}

} // namespace

std::vector<std::string> splitLines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = lineBreakLength(text, i);
        if (n == 0) {
            ++i;
            continue;
        }
        // Two breaks in a row, or one at the start, leave `i` equal to `start`, and the empty
        // piece is skipped: "a\n\nb" gives "a" and "b".
        if (i > start) lines.emplace_back(text.substr(start, i - start));
        i += n;
        start = i;
    }
    // Picks up the text after the last break, which no break closes inside the loop.
    if (start < text.size()) lines.emplace_back(text.substr(start));
    return lines;
}

std::string trimmedOf(std::string_view text, const std::vector<std::string_view>& marks) {
    // Gives the size of the first mark in list order that matches at the chosen end, or 0 to stop.
    // The loops below ask again after each removal, so mixed marks come off in any order: with
    // blank, "-" and "*" as marks, "- * x" becomes "x".
    auto markAt = [&](bool front) -> std::size_t {
        for (std::string_view m : marks)
            if (front ? text.starts_with(m) : text.ends_with(m)) return m.size();
        return 0;
    };
    for (std::size_t n = markAt(true); n != 0 && !text.empty(); n = markAt(true))
        text.remove_prefix(n);
    for (std::size_t n = markAt(false); n != 0 && !text.empty(); n = markAt(false))
        text.remove_suffix(n);
    return std::string(text);
}

std::string lastCharacters(std::string_view text, std::size_t count) {
    const std::size_t total = text::graphemeCount(text);
    if (total <= count) return std::string(text);
    const icu::UnicodeString u = text::unicodeFromUTF8(text);
    std::size_t index = 0;
    // Starting at the end makes a count of 0 give an empty string, since no character index then
    // equals `total - count`. With 5 characters and a count of 2, `from` becomes the start of the
    // character at index 3. It is a UTF-16 offset, fit for `u` and not for `text`.
    int32_t from = u.length();
    text::forEachCharacter(u, [&](int32_t start, int32_t) {
        if (index++ == total - count) from = start;
    });
    std::string out;
    u.tempSubString(from).toUTF8String(out);
    return out;
}

std::size_t spaceSeparatedWords(std::string_view text) {
    std::size_t words = 0;
    bool inWord = false;
    for (char c : text) {
        // A tab or line break does not end a word here, so "a\tb" counts as one. Callers with text
        // of several lines split it first.
        if (c == ' ') {
            inWord = false;
        } else if (!inWord) {
            inWord = true;
            ++words;
        }
    }
    return words;
}

std::size_t longestBacktickRun(std::string_view text) {
    std::size_t longest = 0, run = 0;
    for (char c : text) {
        run = c == '`' ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return longest;
}

} // namespace morvane::ModelTaskText
