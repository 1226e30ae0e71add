#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "HeuristicCharacters.h"
#include "MorvaneCore/Intelligence/HeuristicSummary.h"
#include "MorvaneProtocol/ICUSupport.h"
#include "MorvaneProtocol/Text.h"

namespace morvane::HeuristicSummary {

namespace {

// The path with its symbolic links resolved; as given when it cannot be (a missing path).
// Resolving walks the disk, one look-up per component, and the lines of a transcript ask it of
// the same worktree root for every call they show: each thread keeps its last answer for a
// second, long enough for one pass over a transcript and too short for a changed link to
// linger.
std::string resolved(const std::string& path) {
    struct Answer {
        std::string path, resolved;
        std::chrono::steady_clock::time_point at;
    };
    thread_local std::optional<Answer> last;
    const auto now = std::chrono::steady_clock::now();
    if (last && last->path == path && now - last->at < std::chrono::seconds(1)) return last->resolved;
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    std::string answer = real ? std::string(real.get()) : path;
    last = Answer{path, answer, now};
    return answer;
}

// The path as given and, when resolving its links changes it, the resolved path.
std::vector<std::string> canonicalVariants(const std::string& path) {
    std::vector<std::string> out{path};
    if (std::string r = resolved(path); r != path) out.push_back(std::move(r));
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

const std::unordered_map<std::string, std::string>& globExtensionNames() {
    static const std::unordered_map<std::string, std::string> names = {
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
    };
    return names;
}

// Trimmed of white space and line breaks at both ends.
std::string trimmedWhitespace(std::string_view s) {
    if (!text::isASCII(s)) return text::trimmed(s);
    constexpr std::string_view blanks = " \t\n\v\f\r";
    const auto first = s.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return std::string(s.substr(first, s.find_last_not_of(blanks) - first + 1));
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

// "Swift files", "Python or Ruby files", "files"; nothing for a segment the phrasing does not
// cover.
std::optional<std::string> fileNoun(std::string_view segment) {
    if (segment == "*") return "files";
    if (!segment.starts_with("*.")) return std::nullopt;
    std::string_view ext = segment.substr(2);
    std::vector<std::string_view> exts;
    if (ext.size() >= 2 && ext.front() == '{' && ext.back() == '}') {
        const std::string_view inner = ext.substr(1, ext.size() - 2);
        std::size_t start = 0;
        for (std::size_t i = 0; i <= inner.size(); ++i) {
            if (i == inner.size() || inner[i] == ',') {
                if (i > start) exts.push_back(inner.substr(start, i - start));
                start = i + 1;
            }
        }
    } else {
        exts.push_back(ext);
    }
    if (exts.empty()) return std::nullopt;
    std::vector<std::string> names;
    for (std::string_view e : exts) {
        if (!isLettersAndNumbers(e)) return std::nullopt;
        const std::string lower = text::lowercased(e);
        const auto& table = globExtensionNames();
        const auto found = table.find(lower);
        std::string name = found == table.end() ? lower : found->second;
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
    }
    return orList(names) + " files";
}

} // namespace

std::string displayPath(std::string_view path, const std::optional<std::string>& root) {
    auto relativeTo = [&](std::string_view dir) {
        std::string_view rest = path.substr(dir.size());
        if (rest.starts_with('/')) rest.remove_prefix(1);
        return std::string(rest.empty() ? text::lastPathComponent(path) : rest);
    };
    if (hasRoot(root)) {
        // The root as given answers most paths; resolving its links costs a walk of the disk.
        if (isInside(path, *root)) return relativeTo(*root);
        if (const std::string r = resolved(*root); isInside(path, r)) return relativeTo(r);
    }
    return std::string(text::lastPathComponent(path));
}

std::string relativizePaths(std::string_view text, const std::optional<std::string>& root) {
    std::string out(text);
    // Every form of the root is followed by "/" where it is removed: a text without one holds
    // none, and the root's links need not be resolved.
    if (!hasRoot(root) || out.find('/') == std::string::npos) return out;
    // The longer form first: a root that is the tail of its resolved form ("/tmp/x" of
    // "/private/tmp/x") would otherwise leave the resolved form's head behind.
    const std::string& given = *root;
    const std::string real = resolved(given);
    const auto strip = [&](const std::string& variant) {
        const std::string needle = variant + "/";
        for (auto at = out.find(needle); at != std::string::npos; at = out.find(needle, at))
            out.erase(at, needle.size());
    };
    if (real == given) {
        strip(given);
    } else if (real.size() > given.size()) {
        strip(real);
        strip(given);
    } else {
        strip(given);
        strip(real);
    }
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
    std::string piece;
    int depth = 0;
    bool inClass = false, escaped = false;
    for (char c : pattern) {
        if (escaped) {
            piece += c;
            escaped = false;
        } else if (c == '\\') {
            piece += c;
            escaped = true;
        } else if (inClass) {
            if (c == ']') inClass = false;
            piece += c;
        } else if (c == '[') {
            inClass = true;
            piece += c;
        } else if (c == '(') {
            ++depth;
            piece += c;
        } else if (c == ')') {
            if (depth > 0) --depth;
            piece += c;
        } else if (c == '|' && depth == 0) {
            out.push_back(std::move(piece));
            piece.clear();
        } else {
            piece += c;
        }
    }
    out.push_back(std::move(piece));
    return out;
}

std::string orList(const std::vector<std::string>& items) {
    switch (items.size()) {
    case 0:
        return {};
    case 1:
        return items[0];
    case 2:
        return items[0] + " or " + items[1];
    default:
        break;
    }
    std::string out;
    for (std::size_t i = 0; i + 1 < items.size(); ++i) {
        if (i) out += ", ";
        out += items[i];
    }
    return out + ", or " + items.back();
}

std::string naturalizeSearchPattern(std::string_view pattern, std::size_t limit) {
    std::vector<std::string> alternatives;
    for (std::string& a : topLevelAlternatives(pattern))
        if (!a.empty()) alternatives.push_back(std::move(a));
    if (alternatives.size() < 2) return HeuristicCharacters::prefix(pattern, limit);
    std::vector<std::string> kept;
    for (const std::string& a : alternatives) {
        kept.push_back(a);
        if (HeuristicCharacters::count(orList(kept)) > limit) {
            kept.pop_back();
            break;
        }
    }
    if (kept.size() == alternatives.size()) return orList(kept);
    if (kept.empty()) return HeuristicCharacters::prefix(alternatives.front(), limit);
    std::string out;
    for (const std::string& k : kept) {
        if (!out.empty()) out += ", ";
        out += k;
    }
    return out + ", \u2026";
}

std::string naturalizeGlobPattern(std::string_view pattern, std::size_t limit) {
    const std::string trimmedPattern = trimmedWhitespace(pattern);
    if (trimmedPattern.empty()) return HeuristicCharacters::prefix(pattern, limit);
    std::vector<std::string_view> segments;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= trimmedPattern.size(); ++i) {
        if (i == trimmedPattern.size() || trimmedPattern[i] == '/') {
            segments.push_back(std::string_view(trimmedPattern).substr(start, i - start));
            start = i + 1;
        }
    }
    bool recursive = false;
    std::vector<std::string_view> dirs;
    for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
        const std::string_view s = segments[i];
        if (s == "**") {
            recursive = true;
        } else if (s.empty()) {
            continue;
        } else if (s.find_first_of("*?{[") != std::string_view::npos) {
            return HeuristicCharacters::prefix(pattern, limit);
        } else {
            dirs.push_back(s);
        }
    }
    std::string phrase;
    if (segments.back() == "**") {
        phrase = "all files";
    } else {
        const auto noun = fileNoun(segments.back());
        if (!noun) return HeuristicCharacters::prefix(pattern, limit);
        phrase = recursive ? "all " + *noun : *noun;
    }
    if (!dirs.empty()) {
        phrase += " in ";
        for (std::size_t i = 0; i < dirs.size(); ++i) {
            if (i) phrase += '/';
            phrase += dirs[i];
        }
    }
    return HeuristicCharacters::prefix(phrase, limit);
}

} // namespace morvane::HeuristicSummary
