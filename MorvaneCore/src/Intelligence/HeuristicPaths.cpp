#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <span>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <boost/container/small_vector.hpp>

#include "HeuristicCharacters.h"
#include "HeuristicWriting.h"
#include "MorvaneCore/Intelligence/HeuristicSummary.h"
#include "MorvaneProtocol/ICUSupport.h"
#include "MorvaneProtocol/Text.h"

namespace morvane::HeuristicSummary {

namespace {

using HeuristicCharacters::sameBytes;

// The path with its symbolic links resolved; as given when it cannot be (a missing path).
// Resolving walks the disk, one look-up per component, and the lines of a transcript ask it of
// the same worktree root for every call they show: each thread keeps its last answer for a
// second, long enough for one pass over a transcript and too short for a changed link to
// linger. The answer stays valid until the thread's next question.
const std::string& resolved(const std::string& path) {
    struct Answer {
        std::string path, resolved;
        std::chrono::nanoseconds at;
    };
    thread_local std::optional<Answer> last;
    // The coarse clock: it is asked for every path shown, and a few milliseconds either way do
    // not matter to a second's keeping.
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    const std::chrono::nanoseconds now =
        std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
    if (last && last->path == path && now - last->at < std::chrono::seconds(1)) return last->resolved;
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    std::string answer = real ? std::string(real.get()) : path;
    last = Answer{path, std::move(answer), now};
    return last->resolved;
}

// The path as given and, when resolving its links changes it, the resolved path.
std::vector<std::string> canonicalVariants(const std::string& path) {
    std::vector<std::string> out{path};
    if (const std::string& r = resolved(path); r != path) out.push_back(r);
    return out;
}

bool hasRoot(const std::optional<std::string>& root) {
    return root && !root->empty();
}

// Whether `path` lies at or under `dir`: a plain prefix is not enough, "/repo/wt2" is not
// inside "/repo/wt".
bool isInside(std::string_view path, std::string_view dir) {
    if (!path.starts_with(dir)) return false;
    return path.size() == dir.size() || dir.ends_with('/') || path[dir.size()] == '/';
}

std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') {
            if (i > start) out.push_back(path.substr(start, i - start));
            start = i + 1;
        }
    }
    return out;
}

// Calls fn with each piece of a regular expression between the "|" characters that lie outside
// brackets, parentheses and escapes, in order; always at least once.
template <class Fn> void forEachAlternative(std::string_view pattern, Fn&& fn) {
    // Only these bytes change the walk's state: the walk goes from one of them to the next, and a
    // pattern without a "|" is one piece.
    static constexpr HeuristicCharacters::ByteSet structural("\\[]()|");
    if (pattern.empty() || !std::memchr(pattern.data(), '|', pattern.size())) {
        fn(pattern);
        return;
    }
    int depth = 0;
    bool inClass = false;
    std::size_t start = 0;
    HeuristicCharacters::forEachAny(pattern, structural, [&](std::size_t i) {
        const char c = pattern[i];
        if (c == '\\') return i + 1; // the escaped byte, whatever it is
        if (inClass)
            inClass = c != ']';
        else if (c == '[')
            inClass = true;
        else if (c == '(')
            ++depth;
        else if (c == ')')
            depth = depth > 0 ? depth - 1 : 0;
        else if (c == '|' && depth == 0) {
            fn(pattern.substr(start, i - start));
            start = i + 1;
        }
        return i;
    });
    fn(pattern.substr(start));
}

// The separator before item `i` of `n` in an or-list: " or " between two, else ", " and ", or "
// before the last.
inline std::string_view orSeparator(std::size_t i, std::size_t n) {
    if (i == 0) return {};
    if (n == 2) return " or ";
    return i + 1 == n ? std::string_view(", or ") : std::string_view(", ");
}

// "a", "a or b", "a, b, or c". Its size is known before any of it is written: room is made once
// and the pieces copied in, rather than each appended with its own check for room. The items
// must not lie in `out`, which making room may move.
template <class Items> void appendOrList(std::string& out, const Items& items) {
    const std::size_t n = std::size(items);
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < n; ++i)
        bytes += orSeparator(i, n).size() + std::string_view(items[i]).size();
    std::size_t at = out.size();
    out.resize(at + bytes);
    char* const data = out.data();
    for (std::size_t i = 0; i < n; ++i)
        for (const std::string_view piece : {orSeparator(i, n), std::string_view(items[i])}) {
            if (piece.empty()) continue;
            std::memcpy(data + at, piece.data(), piece.size());
            at += piece.size();
        }
}

// Where `text` first holds "<dir>/"; npos when it holds none.
std::size_t firstMention(std::string_view text, std::string_view dir) {
    assert(!dir.empty() && "a root and its resolved form are never empty");
    const std::size_t n = dir.size();
    if (text.size() <= n) return std::string_view::npos;
    // A mention begins with the dir's first byte and has a "/" the dir's length further on. Both
    // are tested for sixteen places at once, and only where both hold are the bytes between
    // compared: a root's first byte is a "/", which most paths and commands hold many of.
    const std::size_t last = text.size() - n - 1; // the last place a mention can begin
    const char* const t = text.data();
    const auto mentionAt = [&](std::size_t at) { return std::memcmp(t + at, dir.data(), n) == 0; };
    std::size_t at = 0;
#if defined(__SSE2__)
    const __m128i first = _mm_set1_epi8(dir[0]), slash = _mm_set1_epi8('/');
    for (; at + 15 <= last; at += 16) {
        const __m128i starts =
            _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t + at)), first);
        const __m128i ends =
            _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t + at + n)), slash);
        for (unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(starts, ends))); mask;
             mask &= mask - 1)
            if (const std::size_t candidate = at + static_cast<std::size_t>(__builtin_ctz(mask));
                mentionAt(candidate))
                return candidate;
    }
#endif
    for (; at <= last; ++at)
        if (t[at] == dir[0] && t[at + n] == '/' && mentionAt(at)) return at;
    return std::string_view::npos;
}

// `text` without any "<dir>/" in it, given where it first holds one: each later one is taken out
// as a search from the end of the one before finds it.
void appendStripped(std::string& out, std::string_view text, std::string_view dir, std::size_t first) {
    for (std::size_t at = first; at != std::string_view::npos; at = firstMention(text, dir)) {
        out.append(text.substr(0, at));
        text.remove_prefix(at + dir.size() + 1);
    }
    out.append(text);
}

void appendStripped(std::string& out, std::string_view text, std::string_view dir) {
    appendStripped(out, text, dir, firstMention(text, dir));
}

std::optional<std::string> homePrefix(std::string_view path) {
    const auto parts = components(path);
    if (parts.size() < 2 || (parts[0] != "Users" && parts[0] != "home")) return std::nullopt;
    return "/" + std::string(parts[0]) + "/" + std::string(parts[1]);
}

// The path without its last component; "/" for a component right under the root and empty for
// a relative path of one component.
std::string parentDirectory(std::string_view path) {
    while (path.size() > 1 && path.ends_with('/'))
        path.remove_suffix(1);
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return {};
    if (slash == 0) return "/";
    return std::string(path.substr(0, slash));
}

struct ExtensionRow {
    std::string_view ext, name;
};

constexpr std::array<ExtensionRow, 43> extensionRows = {{
    {"swift", "Swift"},
    {"ts", "TypeScript"},
    {"tsx", "TypeScript"},
    {"mts", "TypeScript"},
    {"cts", "TypeScript"},
    {"js", "JavaScript"},
    {"jsx", "JavaScript"},
    {"mjs", "JavaScript"},
    {"cjs", "JavaScript"},
    {"py", "Python"},
    {"rb", "Ruby"},
    {"go", "Go"},
    {"rs", "Rust"},
    {"php", "PHP"},
    {"java", "Java"},
    {"kt", "Kotlin"},
    {"kts", "Kotlin"},
    {"cs", "C#"},
    {"c", "C"},
    {"h", "C header"},
    {"hpp", "C++ header"},
    {"hh", "C++ header"},
    {"cpp", "C++"},
    {"cc", "C++"},
    {"cxx", "C++"},
    {"m", "Objective-C"},
    {"mm", "Objective-C++"},
    {"sh", "shell"},
    {"bash", "shell"},
    {"md", "Markdown"},
    {"markdown", "Markdown"},
    {"json", "JSON"},
    {"yaml", "YAML"},
    {"yml", "YAML"},
    {"toml", "TOML"},
    {"xml", "XML"},
    {"html", "HTML"},
    {"htm", "HTML"},
    {"css", "CSS"},
    {"scss", "Sass"},
    {"sass", "Sass"},
    {"sql", "SQL"},
    {"proto", "Protocol Buffer"},
}};

// A glob's line asks for the language of every extension it names: a name's length and first
// and last letters pick its slot, and the rows that share one follow it, so that most look-ups
// compare one row.
constexpr std::size_t extensionSlotCount = 128;

constexpr std::size_t extensionSlot(std::string_view ext) {
    return (31 * ext.size() + 7 * static_cast<unsigned char>(ext.front()) +
            static_cast<unsigned char>(ext.back())) %
           extensionSlotCount;
}

constexpr std::uint8_t noExtensionRow = extensionRows.size();

constexpr std::array<std::uint8_t, extensionSlotCount> extensionSlots = [] {
    std::array<std::uint8_t, extensionSlotCount> slots{};
    slots.fill(noExtensionRow);
    for (std::size_t row = 0; row < extensionRows.size(); ++row) {
        std::size_t slot = extensionSlot(extensionRows[row].ext);
        while (slots[slot] != noExtensionRow)
            slot = (slot + 1) % extensionSlotCount;
        slots[slot] = static_cast<std::uint8_t>(row);
    }
    return slots;
}();

// The language a lower-cased file extension names; empty for one of no known language.
std::string_view globExtensionName(std::string_view ext) {
    if (ext.empty()) return {};
    for (std::size_t slot = extensionSlot(ext);; slot = (slot + 1) % extensionSlotCount) {
        const std::uint8_t row = extensionSlots[slot];
        if (row == noExtensionRow) return {};
        if (sameBytes(extensionRows[row].ext, ext)) return extensionRows[row].name;
    }
}

bool isLettersAndNumbers(std::string_view s) {
    if (text::isASCII(s))
        return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        });
    const icu::UnicodeString u = text::unicodeFromUTF8(s);
    for (int32_t i = 0; i < u.length(); i = u.moveIndex32(i, 1))
        if ((U_GET_GC_MASK(u.char32At(i)) & (U_GC_L_MASK | U_GC_N_MASK)) == 0) return false;
    return !s.empty() && text::isValidUTF8(s);
}

// "Swift files", "Python or Ruby files", "files" onto `out`; false, with `out` as it was, for a
// segment the phrasing does not cover.
bool appendFileNoun(std::string& out, std::string_view segment) {
    if (sameBytes(segment, "*")) {
        out.append("files", 5);
        return true;
    }
    if (segment.size() < 2 || segment[0] != '*' || segment[1] != '.') return false;
    const std::string_view ext = segment.substr(2);
    const bool braced = ext.size() >= 2 && ext.front() == '{' && ext.back() == '}';
    const std::string_view inner = braced ? ext.substr(1, ext.size() - 2) : ext;
    // The extensions, walked in place: the non-empty pieces between commas of a braced list, else
    // the extension itself. Stops at the first piece `visit` refuses.
    const auto forEachExtension = [&](auto&& visit) {
        if (!braced) return visit(ext);
        for (std::size_t start = 0; start <= inner.size();) {
            const void* comma =
                start < inner.size() ? std::memchr(inner.data() + start, ',', inner.size() - start) : nullptr;
            const std::size_t end =
                comma ? static_cast<std::size_t>(static_cast<const char*>(comma) - inner.data())
                      : inner.size();
            if (end > start && !visit(inner.substr(start, end - start))) return false;
            start = end + 1;
        }
        return true;
    };
    // A language's name is the table's own text, and an extension already in lower case is
    // named by itself: only one with capitals needs a lower-cased copy, held where no later
    // copy moves it.
    boost::container::small_vector<std::string_view, 8> names;
    std::vector<std::string> lowered;
    // Reserved for every extension once a copy is needed, so that no later copy moves an
    // earlier one.
    const auto lowerCopy = [&]() -> std::string& {
        if (lowered.capacity() == 0) {
            std::size_t extensions = 0;
            forEachExtension([&](std::string_view) {
                ++extensions;
                return true;
            });
            lowered.reserve(extensions);
        }
        return lowered.emplace_back();
    };
    const bool allNamed = forEachExtension([&](std::string_view e) {
        // One walk tells whether an ASCII extension is letters and digits and holds a capital;
        // other text is checked and lower-cased through ICU.
        bool ascii = true, capitals = false, lettersAndDigits = true;
        for (const char c : e) {
            if (static_cast<unsigned char>(c) >= 0x80) {
                ascii = false;
                break;
            }
            const bool capital = c >= 'A' && c <= 'Z';
            capitals = capitals || capital;
            lettersAndDigits =
                lettersAndDigits && (capital || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'));
        }
        if (ascii ? e.empty() || !lettersAndDigits : !isLettersAndNumbers(e)) return false;
        std::string_view lower = e;
        if (!ascii) {
            lower = lowerCopy() = text::lowercased(e);
        } else if (capitals) {
            std::string& copy = lowerCopy() = std::string(e);
            for (char& c : copy)
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            lower = copy;
        }
        if (const std::string_view name = globExtensionName(lower); !name.empty()) lower = name;
        if (std::none_of(names.begin(), names.end(), [&](std::string_view n) { return sameBytes(n, lower); }))
            names.push_back(lower);
        return true;
    });
    if (!allNamed || names.empty()) return false;
    appendOrList(out, names);
    out.append(" files", 6);
    return true;
}

} // namespace

std::string_view writing::displayedPath(std::string_view path, const std::optional<std::string>& root) {
    auto relativeTo = [&](std::size_t dirSize) {
        std::string_view rest = path.substr(dirSize);
        if (rest.starts_with('/')) rest.remove_prefix(1);
        return rest.empty() ? text::lastPathComponent(path) : rest;
    };
    if (hasRoot(root)) {
        // The root as given answers most paths; resolving its links costs a walk of the disk.
        if (isInside(path, *root)) return relativeTo(root->size());
        if (const std::string& r = resolved(*root); isInside(path, r)) return relativeTo(r.size());
    }
    return text::lastPathComponent(path);
}

std::string displayPath(std::string_view path, const std::optional<std::string>& root) {
    return std::string(writing::displayedPath(path, root));
}

void writing::appendRelativized(std::string& out, std::string_view text,
                                const std::optional<std::string>& root) {
    // Every form of the root is followed by "/" where it is removed: a text without one holds
    // none, and the root's links need not be resolved.
    if (!hasRoot(root) || text.find('/') == std::string_view::npos) {
        out += text;
        return;
    }
    // The longer form first: a root that is the tail of its resolved form ("/tmp/x" of
    // "/private/tmp/x") would otherwise leave the resolved form's head behind.
    const std::string& given = *root;
    const std::string& real = resolved(given);
    if (real == given) {
        appendStripped(out, text, given);
        return;
    }
    const bool realFirst = real.size() > given.size();
    thread_local std::string firstPass;
    firstPass.clear();
    appendStripped(firstPass, text, realFirst ? real : given);
    appendStripped(out, firstPass, realFirst ? given : real);
}

std::string_view writing::relativizedView(std::string_view text, const std::optional<std::string>& root,
                                          std::string& scratch) {
    if (!hasRoot(root) || text.find('/') == std::string_view::npos) return text;
    // Stripping a form the text does not mention leaves it as it is, for either pass.
    const std::string& given = *root;
    const std::string& real = resolved(given);
    if (real == given) {
        // A root without links, as most are: its first mention, once found, is where stripping
        // begins.
        const std::size_t first = firstMention(text, given);
        if (first == std::string_view::npos) return text;
        scratch.clear();
        appendStripped(scratch, text, given, first);
        return scratch;
    }
    if (firstMention(text, given) == std::string_view::npos &&
        firstMention(text, real) == std::string_view::npos)
        return text;
    scratch.clear();
    appendRelativized(scratch, text, root);
    return scratch;
}

std::string relativizePaths(std::string_view text, const std::optional<std::string>& root) {
    std::string out;
    writing::appendRelativized(out, text, root);
    return out;
}

std::string abbreviatePath(std::string_view path, const std::optional<std::string>& worktree,
                           const std::optional<std::string>& project) {
    if (!path.starts_with('/')) return std::string(path);
    for (const auto* dir : {&worktree, &project}) {
        if (!hasRoot(*dir)) continue;
        for (const std::string& variant : canonicalVariants(**dir)) {
            std::string parent = parentDirectory(variant);
            if (!parent.starts_with('/') || parent == "/") continue;
            if (!parent.ends_with('/')) parent += '/';
            if (path.starts_with(parent) && path.size() > parent.size())
                return std::string(path.substr(parent.size()));
        }
    }
    const std::optional<std::string>& base = hasRoot(worktree) ? worktree : project;
    if (base) {
        if (auto home = homePrefix(*base)) {
            *home += '/';
            if (path.starts_with(*home) && path.size() > home->size())
                return "~/" + std::string(path.substr(home->size()));
        }
    }
    return std::string(path);
}

std::vector<std::string> topLevelAlternatives(std::string_view pattern) {
    std::vector<std::string> out;
    forEachAlternative(pattern, [&](std::string_view piece) { out.emplace_back(piece); });
    return out;
}

std::string orList(const std::vector<std::string>& items) {
    std::string out;
    appendOrList(out, items);
    return out;
}

void writing::appendPrefix(std::string& out, std::string_view s, std::size_t n) {
    if (s.size() <= n) // never more characters than bytes
        out += s;
    else if (text::isASCII(s))
        out += s.substr(0, HeuristicCharacters::asciiPrefixBytes(s, n));
    else
        out += text::prefixCharacters(s, n);
}

void writing::appendSearchPattern(std::string& out, std::string_view pattern, std::size_t limit) {
    thread_local std::vector<std::string_view> alternativeViews;
    std::vector<std::string_view>& alternatives = alternativeViews;
    alternatives.clear();
    forEachAlternative(pattern, [&](std::string_view a) {
        if (!a.empty()) alternatives.push_back(a);
    });
    if (alternatives.size() < 2) {
        appendPrefix(out, pattern, limit);
        return;
    }
    // As many alternatives as their list, counted as it would be shown, fits in the limit. In
    // ASCII the list's count is its pieces' counts and its separators' lengths; other text is
    // counted as the list it makes.
    const bool ascii = text::isASCII(pattern);
    // Without a carriage return, every byte of ASCII text is one character.
    const bool bytesAreCharacters = ascii && !std::memchr(pattern.data(), '\r', pattern.size());
    thread_local std::string listed;
    std::size_t kept = 0, asciiCount = 0;
    for (; kept < alternatives.size(); ++kept) {
        std::size_t count;
        if (ascii) {
            const std::size_t n = kept + 1;
            // ", " before each of the middle ones; " or " or ", or " before the last
            const std::size_t separators = n == 1 ? 0 : n == 2 ? 4 : 2 * (n - 2) + 5;
            const std::size_t itemCount = bytesAreCharacters
                                              ? alternatives[kept].size()
                                              : HeuristicCharacters::asciiCount(alternatives[kept]);
            count = asciiCount + itemCount + separators;
            asciiCount += itemCount;
        } else {
            listed.clear();
            appendOrList(listed, std::span(alternatives).first(kept + 1));
            count = HeuristicCharacters::count(listed);
        }
        if (count > limit) break;
    }
    if (kept == alternatives.size()) {
        appendOrList(out, alternatives);
    } else if (kept == 0) {
        appendPrefix(out, alternatives.front(), limit);
    } else {
        for (std::size_t i = 0; i < kept; ++i) {
            if (i) out.append(", ", 2);
            out += alternatives[i];
        }
        out += ", \u2026";
    }
}

std::string naturalizeSearchPattern(std::string_view pattern, std::size_t limit) {
    std::string out;
    writing::appendSearchPattern(out, pattern, limit);
    return out;
}

void writing::appendGlobPattern(std::string& out, std::string_view pattern, std::size_t limit) {
    std::string wide; // holds the trimmed pattern only when it is not ASCII
    std::string_view trimmedPattern;
    if (text::isASCII(pattern)) {
        // Tab to carriage return, and the space.
        const auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
        std::size_t first = 0, end = pattern.size();
        while (first < end && blank(pattern[first]))
            ++first;
        while (end > first && blank(pattern[end - 1]))
            --end;
        trimmedPattern = pattern.substr(first, end - first);
    } else {
        wide = text::trimmed(pattern);
        trimmedPattern = wide;
    }
    if (trimmedPattern.empty()) return appendPrefix(out, pattern, limit);
    // The folders before the last "/" and the last segment, walked in place rather than split
    // into a list: a transcript phrases a glob for every listing it shows.
    const std::size_t lastSlash = trimmedPattern.rfind('/');
    const std::string_view last =
        lastSlash == std::string_view::npos ? trimmedPattern : trimmedPattern.substr(lastSlash + 1);
    const std::string_view dirs =
        lastSlash == std::string_view::npos ? std::string_view() : trimmedPattern.substr(0, lastSlash);
    const auto forEachDir = [&](auto&& visit) {
        if (lastSlash == std::string_view::npos) return true;
        for (std::size_t start = 0;;) {
            const std::size_t slash = dirs.find('/', start);
            if (!visit(dirs.substr(start,
                                   slash == std::string_view::npos ? std::string_view::npos : slash - start)))
                return false;
            if (slash == std::string_view::npos) return true;
            start = slash + 1;
        }
    };
    bool recursive = false;
    const bool plainDirs = forEachDir([&](std::string_view s) {
        if (sameBytes(s, "**")) {
            recursive = true;
            return true;
        }
        return std::none_of(s.begin(), s.end(),
                            [](char c) { return c == '*' || c == '?' || c == '{' || c == '['; });
    });
    if (!plainDirs) return appendPrefix(out, pattern, limit);
    // The phrase is written in place and cut there.
    const std::size_t phraseStart = out.size();
    if (sameBytes(last, "**")) {
        out.append("all files", 9);
    } else {
        if (recursive) out.append("all ", 4);
        if (!appendFileNoun(out, last)) {
            out.resize(phraseStart);
            return appendPrefix(out, pattern, limit);
        }
    }
    bool firstDir = true;
    forEachDir([&](std::string_view s) {
        if (s.empty() || sameBytes(s, "**")) return true;
        if (firstDir)
            out.append(" in ", 4);
        else
            out += '/';
        out += s;
        firstDir = false;
        return true;
    });
    const std::string_view phrase = std::string_view(out).substr(phraseStart);
    if (phrase.size() <= limit) return; // never more characters than bytes
    if (text::isASCII(phrase)) {
        out.resize(phraseStart + HeuristicCharacters::asciiPrefixBytes(phrase, limit));
    } else {
        const std::string cut = text::prefixCharacters(phrase, limit);
        out.replace(phraseStart, std::string::npos, cut);
    }
}

std::string naturalizeGlobPattern(std::string_view pattern, std::size_t limit) {
    std::string out;
    writing::appendGlobPattern(out, pattern, limit);
    return out;
}

} // namespace morvane::HeuristicSummary
