#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <set>
#include <string>

#include "MorvaneCore/Intelligence/HeuristicSummary.h"
#include "MorvaneProtocol/ICUSupport.h"
#include "MorvaneProtocol/Text.h"

namespace morvane::HeuristicSummary {

namespace {

constexpr std::array<std::string_view, 39> keywordStopWords = {
    "the",  "and",  "for", "with", "into", "from", "its",   "was",   "were", "are",  "then",  "just",  "that",
    "this", "all",  "out", "any",  "you",  "your", "has",   "have",  "had",  "will", "not",   "but",   "can",
    "did",  "does", "how", "what", "why",  "when", "where", "which", "who",  "user", "agent", "asked", "ran",
};

struct Token {
    std::string text;
    std::size_t characters = 0;
};

// Letters, marks and digits of any script.
bool isAlphanumeric(UChar32 c) {
    return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

// The maximal runs of user-perceived characters whose first code point is alphanumeric, from
// the lower-cased text, in order.
std::vector<Token> tokens(std::string_view s) {
    const icu::UnicodeString u = text::unicodeFromUTF8(text::lowercased(s));
    std::vector<Token> out;
    icu::UnicodeString run;
    std::size_t runCharacters = 0;
    auto flush = [&] {
        if (runCharacters == 0) return;
        Token t;
        run.toUTF8String(t.text);
        t.characters = runCharacters;
        out.push_back(std::move(t));
        run.remove();
        runCharacters = 0;
    };
    auto visit = [&](int32_t start, int32_t end) {
        if (isAlphanumeric(u.char32At(start))) {
            run.append(u, start, end - start);
            ++runCharacters;
        } else {
            flush();
        }
    };

    text::forEachCharacter(u, visit);
    flush();
    return out;
}

// The first 17 keyword stop words, "the" to "any", are the words that carry no content.
constexpr std::size_t contentStopWordCount = 17;

bool isContentStopWord(std::string_view word) {
    const auto end = keywordStopWords.begin() + contentStopWordCount;
    return std::find(keywordStopWords.begin(), end, word) != end;
}

// The content words of a text: its tokens, each without the first of "ing", "ed", "es" and "s"
// it ends in whose removal leaves more than two characters, kept when still longer than two
// characters and no stop word.
std::set<std::string> contentWords(std::string_view s) {
    constexpr std::array<std::string_view, 4> suffixes = {"ing", "ed", "es", "s"};
    std::set<std::string> words;
    for (Token& t : tokens(s)) {
        for (std::string_view suffix : suffixes) {
            if (t.text.ends_with(suffix) && t.characters - suffix.size() > 2) {
                t.text.resize(t.text.size() - suffix.size());
                t.characters -= suffix.size();
                break;
            }
        }
        if (t.characters > 2 && !isContentStopWord(t.text)) words.insert(std::move(t.text));
    }
    return words;
}

// The text lower-cased, with every code point that is not a letter, mark or digit removed.
std::string alphanumericCore(std::string_view s) {
    const icu::UnicodeString u = text::unicodeFromUTF8(text::lowercased(s));
    icu::UnicodeString kept;
    for (int32_t i = 0; i < u.length(); i = u.moveIndex32(i, 1))
        if (const UChar32 c = u.char32At(i); isAlphanumeric(c)) kept.append(c);
    std::string out;
    kept.toUTF8String(out);
    return out;
}

} // namespace

bool echoesCommands(std::string_view summary, const std::vector<std::string>& commands) {
    const std::string commandCore = alphanumericCore(text::joined(commands, " "));
    if (commandCore.empty()) return false;
    if (alphanumericCore(summary) == commandCore) return true;
    const auto space = summary.find(' ');
    const std::string_view rest =
        space == std::string_view::npos ? std::string_view() : summary.substr(space + 1);
    return alphanumericCore(rest) == commandCore;
}

bool isGrounded(std::string_view summary, const std::vector<std::string>& sources) {
    const std::set<std::string> said = contentWords(summary);
    if (said.empty()) return false;
    std::set<std::string> known;
    for (const std::string& source : sources)
        known.merge(contentWords(source));
    if (known.empty()) return true;
    return std::any_of(said.begin(), said.end(), [&](const std::string& w) { return known.contains(w); });
}

std::vector<std::string> keywords(std::string_view title, std::string_view digest, std::size_t limit) {
    std::vector<std::string> taken;
    std::set<std::string> seen;
    for (std::string_view source : {title, digest}) {
        for (Token& t : tokens(source)) {
            if (taken.size() >= limit) return taken;
            if (t.characters < 3) continue;
            if (std::find(keywordStopWords.begin(), keywordStopWords.end(), t.text) != keywordStopWords.end())
                continue;
            if (!seen.insert(t.text).second) continue;
            taken.push_back(std::move(t.text));
        }
    }
    return taken;
}

} // namespace morvane::HeuristicSummary
