/*
 * Splits source text into coloured ranges with a small hand-written scanner that is driven by one
 * table per language. Text is scanned either whole or line by line; in the second case the
 * returned ScanState carries an open comment or string into the next line. Offsets and lengths
 * count UTF-16 units, but the scan moves by whole characters, so a base letter and its marks are
 * not split. forFile picks the table from a path, and a table without any syntax is skipped
 * altogether.
 */
#include "MorvaneAppRules/SyntaxScanner.h"

#include <unicode/uchar.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <cctype>
#include <initializer_list>

namespace morvane {

namespace {

// Each byte becomes one UTF-16 unit, which is right for ASCII only; a marker or keyword beyond
// ASCII would need real decoding.
std::u16string widened(std::string_view ascii) {
    return std::u16string(ascii.begin(), ascii.end());
}

LanguageSyntax::Keywords keywordSet(std::string_view spaced) {
    LanguageSyntax::Keywords words;
    std::size_t at = 0;
    while (at < spaced.size()) {
        // After the last word find gives npos, which is cut to the size so that the word still
        // ends correctly and the loop then stops.
        const std::size_t end = std::min(spaced.find(' ', at), spaced.size());
        // Skips the empty word that two spaces in a row would make.
        if (end > at) words.insert(widened(spaced.substr(at, end - at)));
        at = end + 1;
    }
    return words;
}

// The language tables fill this by position, so reordering the fields would silently change the
// meaning of the neighbouring booleans. The views need to last only until made has copied them.
struct SyntaxRow {
    std::string_view keywords;
    std::initializer_list<std::string_view> lineComments;
    bool cBlockComment = false;
    std::string_view delimiters;
    bool tripleQuoted = false;
    bool types = false;
};

LanguageSyntax made(const SyntaxRow& row) {
    LanguageSyntax language;
    language.keywords = keywordSet(row.keywords);
    for (std::string_view marker : row.lineComments)
        language.lineComments.push_back(widened(marker));
    if (row.cBlockComment) language.blockComment = std::pair{std::u16string(u"/*"), std::u16string(u"*/")};
    language.stringDelimiters = widened(row.delimiters);
    language.tripleQuoted = row.tripleQuoted;
    language.highlightTypes = row.types;
    language.highlightNumbers = true;
    return language;
}

// ---- Characters: a base code point with the marks that join it, CR LF as one.

char32_t codePointAt(std::u16string_view text, std::size_t at) {
    char32_t c = text[at];
    // Both halves must be present to form a pair; a lone surrogate is returned as it stands and
    // counts as one unit.
    if (U16_IS_LEAD(c) && at + 1 < text.size() && U16_IS_TRAIL(text[at + 1]))
        c = U16_GET_SUPPLEMENTARY(c, text[at + 1]);
    return c;
}

std::size_t codePointEnd(std::u16string_view text, std::size_t at) {
    // Code points above 0xFFFF take two UTF-16 units.
    return at + (codePointAt(text, at) > 0xFFFF ? 2 : 1);
}

// Tells whether a code point belongs to the character before it: the zero width joiner, combining
// marks and spacing marks do.
bool joinsPrevious(char32_t c) {
    if (c == 0x200D) return true;
    if (u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND)) return true;
    return u_getIntPropertyValue(c, UCHAR_GRAPHEME_CLUSTER_BREAK) == U_GCB_SPACING_MARK;
}

// The result is greater than `at`, which keeps the scanning loops moving. A letter e followed by
// U+0301 ends at `at` + 2, as does a CR LF pair. `at` must lie inside the text.
std::size_t characterEnd(std::u16string_view text, std::size_t at) {
    if (text[at] == u'\r' && at + 1 < text.size() && text[at + 1] == u'\n') return at + 2;
    std::size_t end = codePointEnd(text, at);
    bool afterJoiner = false;
    while (end < text.size()) {
        const char32_t next = codePointAt(text, end);
        // The code point after a joiner is taken whatever it is, so an emoji sequence held
        // together by joiners stays one character.
        if (!afterJoiner && !joinsPrevious(next)) break;
        afterJoiner = next == 0x200D;
        end = codePointEnd(text, end);
    }
    return end;
}

bool isLineEnd(char16_t c) {
    // Besides LF and CR, these are Unicode's line separator and paragraph separator.
    return c == u'\n' || c == u'\r' || c == 0x2028 || c == 0x2029;
}

std::size_t lineEndFrom(std::u16string_view text, std::size_t at) {
    while (at < text.size() && !isLineEnd(text[at]))
        ++at;
    return at;
}

// The marker's characters stand at `at`: the units match and the last one is not joined by a
// mark that makes another character of it.
bool matchesAt(std::u16string_view text, std::size_t at, std::u16string_view marker) {
    // `at` must not exceed the size, or the unsigned subtraction would wrap round and pass the
    // length test.
    if (text.size() - at < marker.size() || text.substr(at, marker.size()) != marker) return false;
    const std::size_t end = at + marker.size();
    return end == text.size() || !joinsPrevious(codePointAt(text, end));
}

// The one-unit character at `at`, or 0 when the character there is longer.
char16_t singleUnit(std::u16string_view text, std::size_t at) {
    return characterEnd(text, at) == at + 1 ? text[at] : char16_t(0);
}

// Says what may follow a number's first digit. Hex digits, dots, underscores, base prefixes and
// signs keep 0xFF, 1_000 and 1e-5 in one token.
bool continuesNumber(char16_t c) {
    // The range test comes first because isxdigit accepts only values that fit an unsigned char.
    if (c < 0x80 && (std::isxdigit(static_cast<unsigned char>(c)) != 0)) return true;
    // The fullwidth forms of 0 to 9, A to F and a to f.
    if ((c >= 0xFF10 && c <= 0xFF19) || (c >= 0xFF21 && c <= 0xFF26) || (c >= 0xFF41 && c <= 0xFF46))
        return true;
    return c == u'.' || c == u'_' || c == u'x' || c == u'X' || c == u'o' || c == u'b' || c == u'e' ||
           c == u'E' || c == u'+' || c == u'-';
}

bool isNumeric(char32_t c) {
    // Wider than the ASCII digits: fractions such as ½ have a numeric type too.
    return u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}
bool isLetter(char32_t c) {
    return (U_GET_GC_MASK(c) & U_GC_L_MASK) != 0;
}

constexpr std::u16string_view tripleQuote = u"\"\"\"";

// One pass over one piece of text. It keeps a view of the text and references to the language and
// the output, so all three must outlive it.
class Scan {
public:
    // `wholeText`: line ends lie inside and end what a line ends; else `text` is one line.
    Scan(std::u16string_view text, const LanguageSyntax& language, bool wholeText,
         std::vector<TokenRange>& out)
        : text_(text), language_(language), wholeText_(wholeText), out_(out) {}

    // First finishes whatever an earlier line left open, starting at offset 0, then steps through
    // the rest.
    ScanState run(ScanState state) {
        std::size_t p = 0;
        switch (state.kind) {
        case ScanState::Kind::none:
            break;
        case ScanState::Kind::blockComment:
            p = closeBlock(0, state);
            break;
        case ScanState::Kind::tripleString:
            p = closeTriple(0, state);
            break;
        case ScanState::Kind::stringOpen:
            p = walkString(0, 0, state.delimiter, state);
            break;
        }
        // Still open means that the whole text was used up by the comment or string, so nothing is
        // left to step through.
        if (state.kind != ScanState::Kind::none) return state;
        while (p < text_.size())
            p = step(p, state);
        return state;
    }

private:
    void emit(std::size_t start, std::size_t end, SyntaxToken token) {
        // Empty ranges are dropped. As the scan only moves forward, ranges arrive in order and do
        // not overlap.
        if (end > start) out_.push_back({start, end - start, token});
    }

    // A block comment whose body starts at `from`, opened at `start`.
    std::size_t closeBlock(std::size_t start, ScanState& state, std::size_t from = std::string::npos) {
        const std::u16string_view close = language_.blockComment->second;
        for (std::size_t q = from == std::string::npos ? start : from; q < text_.size();
             q = characterEnd(text_, q)) {
            if (matchesAt(text_, q, close)) {
                emit(start, q + close.size(), SyntaxToken::comment);
                // The first closing marker ends the comment, however many opening ones came
                // before; nesting is not counted.
                state = {};
                return q + close.size();
            }
        }
        // No closing marker found: the rest is coloured as comment and the state tells the next
        // line to go on with it.
        emit(start, text_.size(), SyntaxToken::comment);
        state = {ScanState::Kind::blockComment, 0};
        return text_.size();
    }

    // Works like closeBlock with one marker for both ends. Starting the search at `from` keeps the
    // opening quotes from being taken for the closing ones.
    std::size_t closeTriple(std::size_t start, ScanState& state, std::size_t from = std::string::npos) {
        for (std::size_t q = from == std::string::npos ? start : from; q < text_.size();
             q = characterEnd(text_, q)) {
            if (matchesAt(text_, q, tripleQuote)) {
                emit(start, q + tripleQuote.size(), SyntaxToken::string);
                state = {};
                return q + tripleQuote.size();
            }
        }
        emit(start, text_.size(), SyntaxToken::string);
        state = {ScanState::Kind::tripleString, 0};
        return text_.size();
    }

    // A string opened at `start` whose body starts at `from`.
    std::size_t walkString(std::size_t start, std::size_t from, int delimiter, ScanState& state) {
        // The delimiter is an index into stringDelimiters, not the quote itself, so it must be
        // below that string's size; step gets it from find, and scanLine checks one that is
        // carried over.
        const char16_t closing = language_.stringDelimiters[static_cast<std::size_t>(delimiter)];
        std::size_t q = from;
        while (q < text_.size()) {
            if (text_[q] == u'\\') {
                q = characterEnd(text_, q);
                if (q == text_.size() && !wholeText_) {
                    // The backslash escapes this line's end: the string goes on on the next line.
                    emit(start, q, SyntaxToken::string);
                    state = {ScanState::Kind::stringOpen, delimiter};
                    return q;
                }
                // Steps over the escaped character, so an escaped quote does not close the string.
                // In whole text this can be a line end, with CR LF as one, and the string goes on
                // behind it.
                if (q < text_.size()) q = characterEnd(text_, q);
                continue;
            }
            // An unescaped line end stops the string and stays outside the token, so a stray quote
            // colours no further than its own line.
            if (isLineEnd(text_[q])) break;
            const std::size_t next = characterEnd(text_, q);
            // The width test rejects a quote that carries a combining mark, as that is another
            // character.
            if (next == q + 1 && text_[q] == closing) {
                q = next;
                break;
            }
            q = next;
        }
        emit(start, q, SyntaxToken::string);
        // Closed or not, the string is over here; only an escaped line end, handled above, carries
        // it on to the next line.
        state = {};
        return q;
    }

    // Handles what stands at `p` and returns where to go on, which is beyond `p`. The order
    // decides what wins: comments, then strings, numbers and words. So "//" is not passed over as
    // two plain characters, and quotes inside a comment open nothing.
    std::size_t step(std::size_t p, ScanState& state) {
        for (const std::u16string& marker : language_.lineComments) {
            if (!matchesAt(text_, p, marker)) continue;
            const std::size_t end = lineEndFrom(text_, p);
            emit(p, end, SyntaxToken::comment);
            return end;
        }
        if (language_.blockComment && matchesAt(text_, p, language_.blockComment->first))
            return closeBlock(p, state, p + language_.blockComment->first.size());
        // Must come before the single delimiters, or three quotes would be read as an empty string
        // followed by the start of another.
        if (language_.tripleQuoted && matchesAt(text_, p, tripleQuote))
            return closeTriple(p, state, p + tripleQuote.size());
        const std::size_t next = characterEnd(text_, p);
        if (next == p + 1) {
            if (const std::size_t d = language_.stringDelimiters.find(text_[p]); d != std::u16string::npos)
                return walkString(p, next, static_cast<int>(d), state);
        }
        const char32_t first = codePointAt(text_, p);
        if (language_.highlightNumbers && isNumeric(first)) {
            std::size_t q = next;
            // Adding one unit is enough, since singleUnit gives 0 for any longer character, and 0
            // does not continue a number.
            while (q < text_.size() && continuesNumber(singleUnit(text_, q)))
                ++q;
            emit(p, q, SyntaxToken::number);
            return q;
        }
        // Digits after the first letter are taken by identifier, so "x86" yields no number token.
        if (isLetter(first) || (next == p + 1 && text_[p] == u'_')) return identifier(p, next);
        // Blanks, line ends, operators and brackets are passed over without a token.
        return next;
    }

    // Takes the word as a whole before looking it up, so the "get" in "getValue" is not coloured
    // as a keyword.
    std::size_t identifier(std::size_t p, std::size_t q) {
        while (q < text_.size()) {
            const char32_t c = codePointAt(text_, q);
            const std::size_t next = characterEnd(text_, q);
            if (!isLetter(c) && !isNumeric(c) && !(next == q + 1 && c == u'_')) break;
            q = next;
        }
        const std::u16string_view word = text_.substr(p, q - p);
        // Keywords go before types, so capitalised ones such as "Self" or "None" keep the keyword
        // colour. A word that is neither yields no token.
        if (language_.keywords.find(word) != language_.keywords.end())
            emit(p, q, SyntaxToken::keyword);
        else if (language_.highlightTypes && u_isUUppercase(codePointAt(text_, p)))
            emit(p, q, SyntaxToken::type);
        return q;
    }

    std::u16string_view text_;
    const LanguageSyntax& language_;
    // Read only by walkString, to tell a backslash at the end of a line from one at the end of the
    // whole text.
    bool wholeText_;
    std::vector<TokenRange>& out_;
};

} // namespace

// Like the other tables, built on the first call and kept until the program ends, so the returned
// reference can be held. C++ makes this first initialisation happen once even with several
// threads.
const LanguageSyntax& LanguageSyntax::plain() {
    static const LanguageSyntax language = [] {
        LanguageSyntax l;
        l.highlightNumbers = true;
        return l;
    }();
    return language;
}

const LanguageSyntax& LanguageSyntax::swift() {
    static const LanguageSyntax language =
        made({"associatedtype actor async await as break case catch class continue default defer deinit do "
              "else enum "
              "extension fallthrough false fileprivate final for func guard if import in init inout internal "
              "is lazy let "
              "mutating nil nonmutating open operator private protocol public repeat rethrows return self "
              "Self static "
              "struct subscript super switch throw throws true try typealias unowned var weak where while "
              "willSet didSet "
              "get set some any convenience required override indirect package",
              {"//"},
              true,
              "\"",
              true,
              true});
    return language;
}

const LanguageSyntax& LanguageSyntax::cLike() {
    // A delimiter's place in its string is the index that ScanState carries: here the double quote
    // is 0 and the single quote 1.
    static const LanguageSyntax language = made(
        {"auto bool break case catch char class const constexpr continue default delete do double else enum "
         "explicit extern false final float for friend goto if import inline int interface long namespace "
         "new nil "
         "null nullptr operator override package private protected public register return short signed "
         "sizeof "
         "static struct switch template this throw true try typedef typename union unsigned using virtual "
         "void "
         "volatile while var val fun let func implements extends abstract synchronized instanceof in is when",
         {"//"},
         true,
         "\"'",
         false,
         true});
    return language;
}

const LanguageSyntax& LanguageSyntax::javascript() {
    // The backtick comes third, so index 2 is valid here but not for the languages with two
    // delimiters.
    static const LanguageSyntax language = made(
        {"abstract any as async await boolean break case catch class const continue debugger declare default "
         "delete do else enum export extends false finally for from function get if implements import in "
         "instanceof interface let namespace new null number of private protected public readonly return set "
         "static string super switch this throw true try type typeof undefined var void while yield keyof",
         {"//"},
         true,
         "\"'`",
         false,
         true});
    return language;
}

const LanguageSyntax& LanguageSyntax::python() {
    static const LanguageSyntax language = made({"and as assert async await break class continue def del "
                                                 "elif else except False finally for from global "
                                                 "if import in is lambda None nonlocal not or pass raise "
                                                 "return True try while with yield match case self",
                                                 {"#"},
                                                 false,
                                                 "\"'",
                                                 true,
                                                 true});
    return language;
}

const LanguageSyntax& LanguageSyntax::ruby() {
    static const LanguageSyntax language = made(
        {"alias and begin break case class def defined? do else elsif end ensure false for if in module next "
         "nil "
         "not or redo rescue retry return self super then true undef unless until when while yield require "
         "attr_accessor attr_reader attr_writer",
         {"#"},
         false,
         "\"'",
         false,
         false});
    return language;
}

const LanguageSyntax& LanguageSyntax::go() {
    // The backtick delimits Go's raw strings.
    static const LanguageSyntax language = made(
        {"break case chan const continue default defer else fallthrough false for func go goto if import "
         "interface map nil package range return select struct switch true type var bool byte error int "
         "int64 "
         "string uint rune float64",
         {"//"},
         true,
         "\"`",
         false,
         true});
    return language;
}

const LanguageSyntax& LanguageSyntax::rust() {
    // The single quote is left out of the delimiters, so a lifetime such as 'a does not open a
    // string.
    static const LanguageSyntax language = made({"as async await break const continue crate dyn else enum "
                                                 "extern false fn for if impl in let loop match "
                                                 "mod move mut pub ref return self Self static struct super "
                                                 "trait true type unsafe use where while Some "
                                                 "None Ok Err Option Result",
                                                 {"//"},
                                                 true,
                                                 "\"",
                                                 false,
                                                 true});
    return language;
}

const LanguageSyntax& LanguageSyntax::shell() {
    static const LanguageSyntax language = made(
        {"if then else elif fi for while until do done case esac in function return select time export local "
         "readonly declare unset alias source exit set true false echo cd trap",
         {"#"},
         false,
         "\"'",
         false,
         false});
    return language;
}

const LanguageSyntax& LanguageSyntax::yaml() {
    static const LanguageSyntax language =
        made({"true false null yes no on off ~", {"#"}, false, "\"'", false, false});
    return language;
}

const LanguageSyntax& LanguageSyntax::json() {
    // With no comment markers and no type colouring, only strings, numbers and the three literal
    // words are coloured.
    static const LanguageSyntax language = made({"true false null", {}, false, "\"", false, false});
    return language;
}

const LanguageSyntax& LanguageSyntax::toml() {
    static const LanguageSyntax language = made({"true false", {"#"}, false, "\"'", false, false});
    return language;
}

// Chooses by extension alone, without regard to case: "src/App.TSX" gives "tsx" and so javascript.
// No path, no extension or an unlisted one gives plain, as with "Makefile".
const LanguageSyntax& LanguageSyntax::forFile(const std::optional<std::string>& path) {
    if (!path) return plain();
    const std::size_t slash = path->find_last_of('/');
    // Cut at the last slash first, so that the dot in a folder name, as in "v1.2/README", is not
    // taken for an extension.
    const std::string name = path->substr(slash == std::string::npos ? 0 : slash + 1);
    const std::size_t dot = name.find_last_of('.');
    // A leading dot names a hidden file, not an extension (".bashrc" has none).
    if (dot == std::string::npos || dot == 0) return plain();
    std::string extension = name.substr(dot + 1);
    // The lambda takes an unsigned char because tolower is undefined for negative values, which a
    // plain char beyond ASCII can have.
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    struct Row {
        std::initializer_list<std::string_view> extensions;
        // A function pointer instead of a reference, so looking up one language does not build the
        // tables of the others.
        const LanguageSyntax& (*language)();
    };
    static const Row rows[] = {
        {{"swift"}, &swift},
        {{"js", "jsx", "mjs", "cjs", "ts", "tsx"}, &javascript},
        {{"py", "pyw", "pyi"}, &python},
        {{"rb", "rake", "gemspec"}, &ruby},
        {{"go"}, &go},
        {{"rs"}, &rust},
        {{"c", "h", "cpp", "cc", "cxx", "hpp", "hh", "m", "mm", "java", "kt", "kts", "cs", "swiftinterface"},
         &cLike},
        {{"sh", "bash", "zsh", "fish", "command"}, &shell},
        {{"yml", "yaml"}, &yaml},
        {{"json", "jsonc"}, &json},
        {{"toml"}, &toml},
    };
    for (const Row& row : rows)
        if (std::find(row.extensions.begin(), row.extensions.end(), extension) != row.extensions.end())
            return row.language();
    return plain();
}

// Leaves highlightNumbers out on purpose of the result: plain() sets only that flag, so it counts
// as colourless and its numbers stay uncoloured too.
bool LanguageSyntax::colourless() const {
    return keywords.empty() && lineComments.empty() && !blockComment && stringDelimiters.empty() &&
           !tripleQuoted;
}

// Packs the state into one integer that decoded can unpack, so the two must change together.
// Delimiter 1 becomes 4, and 4 becomes delimiter 1 again.
int ScanState::encoded() const {
    switch (kind) {
    case Kind::none:
        return 0;
    case Kind::blockComment:
        return 1;
    case Kind::tripleString:
        return 2;
    case Kind::stringOpen:
        return 3 + delimiter;
    }
    return 0;
}

ScanState ScanState::decoded(int value) {
    // Negative values count as no open state.
    if (value <= 0) return {};
    if (value == 1) return {Kind::blockComment, 0};
    if (value == 2) return {Kind::tripleString, 0};
    // Any larger value is accepted as an index here; scanLine checks it against the language's
    // delimiters.
    return {Kind::stringOpen, value - 3};
}

namespace SyntaxScanner {

std::vector<TokenRange> tokens(std::u16string_view text, const LanguageSyntax& language) {
    std::vector<TokenRange> out;
    if (language.colourless() || text.empty()) return out;
    // The final state is dropped, as no text follows that could continue it.
    Scan(text, language, true, out).run({});
    return out;
}

ScanState scanLine(std::u16string_view line, const LanguageSyntax& language, ScanState state,
                   std::vector<TokenRange>& out) {
    if (language.colourless()) return {};
    // A carried index may come from a language with more delimiters. Index 2 with only two
    // delimiters would read past the end in walkString, so the state is reset.
    if (state.kind == ScanState::Kind::stringOpen &&
        static_cast<std::size_t>(state.delimiter) >= language.stringDelimiters.size())
        state = {};
    if (line.empty()) {
        // Only what spans line ends outlives an empty line; an escaped line end was this one.
        return state.kind == ScanState::Kind::stringOpen ? ScanState{} : state;
    }
    return Scan(line, language, false, out).run(state);
}

} // namespace SyntaxScanner

} // namespace morvane
