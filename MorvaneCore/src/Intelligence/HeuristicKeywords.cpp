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

} // namespace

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
