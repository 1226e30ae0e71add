#include "MorvaneCore/Commands/ShellLexer.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

#include "MorvaneProtocol/ICUSupport.h"
#include "MorvaneProtocol/Text.h"

namespace morvane::ShellLexer {

namespace {

// Calls `f` with each user-perceived character of `s`, as a view of its original bytes, so that
// ill-formed UTF-8 is carried through untouched. In ASCII the only character of two bytes is a
// carriage return with its line feed, which spares the break iterator on ordinary commands.
// `f` may return false to stop the walk. It must not itself walk characters (the iterator is
// shared by the thread).
template <class F> void forEachCharacter(std::string_view s, F&& f) {
    auto visit = [&](std::string_view ch) {
        if constexpr (std::is_same_v<decltype(f(ch)), bool>)
            return f(ch);
        else
            return f(ch), true;
    };
    auto walkBytes = [&] {
        for (std::size_t i = 0; i < s.size();) {
            const std::size_t n = (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ? 2 : 1;
            if (!visit(s.substr(i, n))) return;
            i += n;
        }
    };
    icu::BreakIterator* it = text::characterBreakIterator();
    if (text::isASCII(s) || !it || s.size() > static_cast<std::size_t>(INT32_MAX)) return walkBytes();

    UErrorCode status = U_ZERO_ERROR;
    UText* ut = utext_openUTF8(nullptr, s.data(), static_cast<int64_t>(s.size()), &status);
    if (U_FAILURE(status)) {
        utext_close(ut);
        return walkBytes();
    }
    it->setText(ut, status);
    utext_close(ut); // the iterator keeps its own clone over the same bytes
    if (U_FAILURE(status)) return walkBytes();
    std::size_t start = 0;
    for (int32_t p = it->next(); p != icu::BreakIterator::DONE; p = it->next()) {
        const auto end = static_cast<std::size_t>(p);
        if (end <= start || end > s.size()) continue;
        if (!visit(s.substr(start, end - start))) return;
        start = end;
    }
    if (start < s.size()) visit(s.substr(start));
}

// The code point at the front of `s` and its length in bytes; an ill-formed sequence reads as a
// negative value.
std::pair<UChar32, std::size_t> firstCodePoint(std::string_view s) {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    const int32_t n = static_cast<int32_t>(std::min<std::size_t>(s.size(), 4));
    int32_t i = 0;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    return {c, static_cast<std::size_t>(i)};
}

std::pair<UChar32, std::size_t> lastCodePoint(std::string_view s) {
    const std::size_t window = std::min<std::size_t>(s.size(), 4);
    const auto* p = reinterpret_cast<const uint8_t*>(s.data() + (s.size() - window));
    int32_t i = static_cast<int32_t>(window);
    UChar32 c;
    U8_PREV(p, 0, i, c);
    return {c, window - static_cast<std::size_t>(i)};
}

bool isWhiteSpace(UChar32 c) {
    return c >= 0 && u_isUWhiteSpace(c);
}

// Trims white space and line breaks (the Unicode White_Space property) from both ends; ill-formed
// bytes are never white space.
std::string_view trimWhiteSpace(std::string_view s) {
    while (!s.empty()) {
        auto [c, n] = firstCodePoint(s);
        if (!isWhiteSpace(c)) break;
        s.remove_prefix(n);
    }
    while (!s.empty()) {
        auto [c, n] = lastCodePoint(s);
        if (!isWhiteSpace(c)) break;
        s.remove_suffix(n);
    }
    return s;
}

std::string_view trimSpacesAndTabs(std::string_view s) {
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

bool isWordStart(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
bool isWordChar(char c) {
    return isWordStart(c) || (c >= '0' && c <= '9');
}

// The lines of a text, split at every newline character (a carriage return with its line feed is
// one other character); a trailing newline gives a last empty line.
std::vector<std::string_view> splitLines(std::string_view s) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\n' || (i > 0 && s[i - 1] == '\r')) continue;
        lines.push_back(s.substr(start, i - start));
        start = i + 1;
    }
    lines.push_back(s.substr(start));
    return lines;
}

struct HeredocOperator {
    std::size_t begin = 0, end = 0; // the matched bytes of the line
    bool dashed = false;
    std::string_view delimiter;
};

// The first here-document operator of a line: "<<", an optional "-", optional white space, and a
// word of [A-Za-z_][A-Za-z0-9_]* either bare or enclosed in one kind of quote. Scanned by hand:
// a failed attempt stops at a character that cannot start the next "<<", so the search stays
// linear in the line.
std::optional<HeredocOperator> findHeredocOperator(std::string_view line) {
    for (std::size_t at = line.find("<<"); at != std::string_view::npos; at = line.find("<<", at + 1)) {
        std::size_t i = at + 2;
        const bool dashed = i < line.size() && line[i] == '-';
        if (dashed) ++i;
        while (i < line.size()) {
            auto [c, n] = firstCodePoint(line.substr(i));
            if (!isWhiteSpace(c)) break;
            i += n;
        }
        char quote = 0;
        if (i < line.size() && (line[i] == '\'' || line[i] == '"')) quote = line[i++];
        if (i >= line.size() || !isWordStart(line[i])) continue;
        while (i < line.size() && isWordChar(line[i]))
            ++i;
        if (quote) {
            if (i >= line.size() || line[i] != quote) continue;
            ++i;
        }
        std::string_view delimiter = line.substr(at + (dashed ? 3 : 2), i - at - (dashed ? 3 : 2));
        const auto first = delimiter.find_first_not_of(" \t'\"");
        delimiter = delimiter.substr(first, delimiter.find_last_not_of(" \t'\"") - first + 1);
        return HeredocOperator{at, i, dashed, delimiter};
    }
    return std::nullopt;
}

void appendJoined(std::string& out, std::span<const std::string_view> lines) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out.push_back('\n');
        out.append(lines[i]);
    }
}

// Letters and numbers of any script, judged by the character's first code point, and "_".
bool isNameCharacter(std::string_view ch) {
    if (ch == "_") return true;
    auto [c, n] = firstCodePoint(ch);
    if (c < 0) return false;
    return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) ||
           u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

} // namespace

const WordSet& bodyIntroducerKeywords() {
    static const WordSet set{"do", "then", "else", "{"};
    return set;
}

const WordSet& structuralKeywords() {
    static const WordSet set{"done", "fi", "esac", "}", "in", "break", "continue"};
    return set;
}

const WordSet& loopKeywords() {
    static const WordSet set{"for", "while", "until", "select"};
    return set;
}

const WordSet& conditionalKeywords() {
    static const WordSet set{"if", "elif", "case"};
    return set;
}

HeredocStrip stripHeredocs(std::string_view command) {
    const std::vector<std::string_view> lines = splitLines(command);
    HeredocStrip result;
    result.flattened.reserve(command.size());
    bool firstOutput = true;
    auto output = [&](std::string_view a, std::string_view b = {}, std::string_view c = {}) {
        if (!firstOutput) result.flattened.push_back('\n');
        firstOutput = false;
        result.flattened.append(a).append(b).append(c);
    };

    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        const auto op = findHeredocOperator(line);
        if (!op) {
            output(line);
            continue;
        }
        output(line.substr(0, op->begin), " ", line.substr(op->end));

        std::size_t end = i + 1;
        while (end < lines.size() &&
               (op->dashed ? trimSpacesAndTabs(lines[end]) : lines[end]) != op->delimiter)
            ++end;
        std::string& body = result.bodies.emplace_back();
        appendJoined(body, std::span(lines).subspan(i + 1, end - (i + 1)));
        i = end; // the terminator, or past the end when there is none
    }
    return result;
}

std::vector<std::string> splitSegments(std::string_view text) {
    std::vector<std::string> segments;
    // A segment is the run of text between its separators, [begin, end): kept as offsets, so
    // that its bytes are copied once rather than a character at a time.
    std::size_t begin = 0, end = 0;
    char quote = 0;   // the character that opened the current quote, if any
    char pending = 0; // an "&" or "|" outside quotes, waiting for the next character

    // Ends the current segment; the next one starts at `next`.
    auto endSegment = [&](std::size_t next) {
        const std::string_view t = trimWhiteSpace(text.substr(begin, end - begin));
        if (!t.empty()) segments.emplace_back(t);
        begin = end = next;
    };

    forEachCharacter(text, [&](std::string_view ch) {
        const auto at = static_cast<std::size_t>(ch.data() - text.data());
        const std::size_t after = at + ch.size();
        // The separators and quotes are one-byte characters: a longer one (a carriage return
        // with its line feed, a quote with a mark) reads as NUL. Compared as a byte, once per
        // character of a line that may be megabytes long.
        const char c = ch.size() == 1 ? ch[0] : '\0';
        if (pending) {
            const char was = pending;
            pending = 0;
            if (c == was) return endSegment(after); // "&&" or "||"
            if (was == '|')
                endSegment(at); // a pipe
            else
                end = at; // a lone "&", kept
        }
        if (quote) {
            end = after;
            if (c == quote) quote = 0;
        } else if (c == '\'' || c == '"') {
            end = after;
            quote = c;
        } else if (c == '\n' || c == ';') {
            endSegment(after);
        } else if (c == '&' || c == '|') {
            pending = c;
        } else {
            end = after;
        }
    });
    if (pending == '&') end = text.size();
    endSegment(text.size());
    return segments;
}

std::vector<std::string> tokenize(std::string_view segment) {
    std::vector<std::string> words;
    std::string current;
    bool started = false;
    char quote = 0;
    // The characters of the word not yet copied into `current`, [run, runEnd): a word's bytes
    // are copied a run at a time, between the quotes and blanks it drops.
    std::size_t run = 0, runEnd = 0;
    // Copies the run and starts the next one at `next`.
    auto flush = [&](std::size_t next) {
        current.append(segment.substr(run, runEnd - run));
        run = runEnd = next;
    };

    forEachCharacter(segment, [&](std::string_view ch) {
        const std::size_t after = static_cast<std::size_t>(ch.data() - segment.data()) + ch.size();
        const char c = ch.size() == 1 ? ch[0] : '\0'; // as in splitSegments
        if (quote) {
            if (c == quote) {
                quote = 0;
                flush(after);
            } else {
                runEnd = after;
            }
        } else if (c == '\'' || c == '"') {
            quote = c;
            started = true;
            flush(after);
        } else if (c == ' ' || c == '\t') {
            flush(after);
            if (started) words.push_back(std::move(current));
            current.clear();
            started = false;
        } else {
            runEnd = after;
            started = true;
        }
    });
    flush(segment.size());
    if (started) words.push_back(std::move(current));
    return words;
}

std::vector<std::string> stripBodyIntroducers(std::vector<std::string> words) {
    std::size_t n = 0;
    while (n < words.size() && bodyIntroducerKeywords().contains(words[n]))
        ++n;
    words.erase(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(n));
    return words;
}

std::vector<std::string> stripLeadingPrefixes(std::vector<std::string> words) {
    std::size_t n = 0;
    while (n < words.size() && (words[n] == "sudo" || isEnvAssignment(words[n])))
        ++n;
    words.erase(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(n));
    return words;
}

bool isEnvAssignment(std::string_view word) {
    if (word.find('=') == std::string_view::npos) return false;
    // The walk ends at the first "=" character. An "=" carrying a combining mark is another
    // character, and the name runs on past it.
    bool sawName = false, isAssignment = false;
    forEachCharacter(word, [&](std::string_view ch) {
        if (ch == "=") {
            isAssignment = sawName;
            return false;
        }
        sawName = true;
        return isNameCharacter(ch);
    });
    return isAssignment;
}

std::vector<std::string> positionals(std::span<const std::string> words, const WordSet& valueFlags) {
    std::vector<std::string> result;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (w == "--") {
            result.insert(result.end(), words.begin() + static_cast<std::ptrdiff_t>(i + 1), words.end());
            break;
        }
        if (!w.starts_with('-')) {
            result.push_back(w);
        } else if (valueFlags.contains(w)) {
            ++i; // its value
        }
    }
    return result;
}

std::optional<std::string> flagValue(std::span<const std::string> words, std::string_view shortFlag,
                                     std::string_view longFlag) {
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string_view w = words[i];
        if ((!shortFlag.empty() && w == shortFlag) || (!longFlag.empty() && w == longFlag)) {
            if (i + 1 < words.size()) return words[i + 1];
            continue;
        }
        for (std::string_view flag : {longFlag, shortFlag}) {
            if (!flag.empty() && w.size() > flag.size() && w.starts_with(flag) && w[flag.size()] == '=')
                return std::string(w.substr(flag.size() + 1));
        }
    }
    return std::nullopt;
}

namespace {

std::string launchedProgramName(std::string_view word) {
    if (const auto slash = word.rfind('/'); slash != std::string_view::npos) word.remove_prefix(slash + 1);
    return std::string(word);
}

// How many words the launcher at the front of `words` takes, the launcher included; 0 when the
// first word is none.
std::size_t launcherWordCount(const std::vector<std::string>& words) {
    const std::string name = launchedProgramName(words.front());
    std::size_t at = 1;
    if (name == "env") {
        static const WordSet valueFlags{"-u", "--unset", "-C", "--chdir", "-S", "--split-string"};
        for (; at < words.size(); ++at) {
            const std::string& word = words[at];
            if (word == "--") return at + 1;
            if (valueFlags.contains(word)) {
                ++at;
                continue;
            }
            if (!word.starts_with('-') && !isEnvAssignment(word)) break;
        }
        return at;
    }
    if (name == "nice") {
        if (at < words.size() && words[at] == "-n") at += 2;
        while (at < words.size() && words[at].starts_with('-'))
            ++at;
        return at;
    }
    if (name == "command" || name == "exec" || name == "nohup" || name == "time") {
        while (at < words.size() && words[at].starts_with('-') && words[at] != "--")
            ++at;
        if (at < words.size() && words[at] == "--") ++at;
        return at;
    }
    return 0;
}

} // namespace

std::vector<std::string> stripLaunchers(std::vector<std::string> words) {
    for (;;) {
        words = stripLeadingPrefixes(std::move(words));
        if (words.empty()) return words;
        const std::size_t length = launcherWordCount(words);
        if (length == 0) return words;
        words.erase(words.begin(), words.begin() + std::ptrdiff_t(std::min(length, words.size())));
    }
}

std::optional<std::string> shellScript(std::span<const std::string> words) {
    static const WordSet shells{"sh", "bash", "dash", "zsh", "ksh", "mksh", "ash", "busybox"};
    if (words.empty()) return std::nullopt;
    const std::string name = text::lowercased(launchedProgramName(words.front()));
    if (!shells.contains(name)) return std::nullopt;
    std::size_t at = 1;
    if (name == "busybox") {
        if (at >= words.size() || !shells.contains(launchedProgramName(words[at]))) return std::nullopt;
        ++at;
    }
    bool command = false;
    for (; at < words.size(); ++at) {
        const std::string& word = words[at];
        if (word == "--" || word == "-") {
            ++at;
            break;
        }
        if (!word.starts_with('-') && !word.starts_with('+')) break;
        if (word == "-o" || word == "+o" || word == "-O" || word == "+O") {
            ++at;
            continue;
        }
        if (!word.starts_with("--") && word.find('c') != std::string::npos) command = true;
    }
    if (!command || at >= words.size()) return std::nullopt;
    return words[at];
}

bool runsInlineCode(std::span<const std::string> words) {
    if (words.empty()) return false;
    const std::string name = text::lowercased(launchedProgramName(words.front()));
    // The interpreter's own options come before its script or module; a flag after that is the
    // program's. `valueFlags` take the next word.
    const auto anyFlag = [&](std::initializer_list<std::string_view> flags, const WordSet& valueFlags = {}) {
        for (std::size_t at = 1; at < words.size(); ++at) {
            const std::string& word = words[at];
            if (word == "--" || !word.starts_with('-') || word == "-m") return false;
            for (std::string_view flag : flags) {
                const bool longFlag = flag.starts_with("--");
                if (word == flag || (!longFlag && word.starts_with(flag)) ||
                    (longFlag && word.starts_with(std::string(flag) + "=")))
                    return true;
            }
            if (valueFlags.contains(word)) ++at;
        }
        return false;
    };
    if (name.starts_with("python") || name.starts_with("pypy")) return anyFlag({"-c"}, {"-W", "-X"});
    if (name == "perl") return anyFlag({"-e", "-E"});
    if (name == "ruby" || name.starts_with("lua") || name == "osascript" || name == "rscript")
        return anyFlag({"-e"});
    if (name == "node" || name == "nodejs" || name == "bun")
        return anyFlag({"-e", "-p", "--eval", "--print"}, {"-r", "--require"});
    if (name == "php") return anyFlag({"-r"});
    if (name == "deno") return words.size() > 1 && words[1] == "eval";
    return false;
}

} // namespace morvane::ShellLexer
