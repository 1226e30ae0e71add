#pragma once

// The editor's colouring: one small table per language (`LanguageSyntax`) and a scanner that
// walks text once and names five kinds of token. Texts are UTF-16, as the text view holds them,
// and every range is in UTF-16 units. Pure and stateless; the twelve tables are built once, on
// first use, and may be read from any thread.
//
// A line ends at a line feed, a carriage return (with its line feed), U+2028 or U+2029, as the
// editor breaks lines, so a file with Windows line ends colours as one with plain line feeds.
// Only block comments, triple-quoted strings and strings whose line end is escaped carry over
// a line end; `scanLine` hands that over as a `ScanState`, so an editor colours one line at a
// time and a keystroke recolours its own line (and those after it only while the state that
// leaves a line changes).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace morvane {

enum class SyntaxToken { keyword, string, comment, number, type };

struct LanguageSyntax {
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::u16string_view text) const {
            return std::hash<std::u16string_view>{}(text);
        }
    };
    using Keywords = std::unordered_set<std::u16string, Hash, std::equal_to<>>;

    Keywords keywords;
    std::vector<std::u16string> lineComments;
    std::optional<std::pair<std::u16string, std::u16string>> blockComment;
    std::u16string stringDelimiters;
    bool tripleQuoted = false;
    bool highlightTypes = false;
    bool highlightNumbers = false;

    static const LanguageSyntax& plain();
    static const LanguageSyntax& swift();
    static const LanguageSyntax& cLike();
    static const LanguageSyntax& javascript();
    static const LanguageSyntax& python();
    static const LanguageSyntax& ruby();
    static const LanguageSyntax& go();
    static const LanguageSyntax& rust();
    static const LanguageSyntax& shell();
    static const LanguageSyntax& yaml();
    static const LanguageSyntax& json();
    static const LanguageSyntax& toml();

    // The table for a file by its lowercased extension; none and an unknown one give `plain`.
    static const LanguageSyntax& forFile(const std::optional<std::string>& path);

    // True when the scanner has nothing to look for (as `plain`): such a text gets no colours.
    bool colourless() const;
};

struct TokenRange {
    std::size_t start = 0;
    std::size_t length = 0;
    SyntaxToken token = SyntaxToken::keyword;
    bool operator==(const TokenRange&) const = default;
};

// What is still open where a line ends. `stringOpen` carries the index of the delimiter in
// `LanguageSyntax::stringDelimiters` in `delimiter`.
struct ScanState {
    enum class Kind { none, blockComment, tripleString, stringOpen };
    Kind kind = Kind::none;
    int delimiter = 0;
    bool operator==(const ScanState&) const = default;

    // A small integer for a text block's user state (never -1, Qt's "unset").
    int encoded() const;
    static ScanState decoded(int value);
};

namespace SyntaxScanner {

// The tokens of the whole text in text order, without overlaps.
std::vector<TokenRange> tokens(std::u16string_view text, const LanguageSyntax& language);

// The tokens of one line (no line end inside) that starts in `state`; answers the state at its
// end. Running it line by line gives the same colours as `tokens` over the whole text.
ScanState scanLine(std::u16string_view line, const LanguageSyntax& language, ScanState state,
                   std::vector<TokenRange>& out);

} // namespace SyntaxScanner

} // namespace morvane
