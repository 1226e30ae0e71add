#include "MorvaneCore/Commands/ConflictDetector.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <optional>
#include <set>
#include <unordered_set>

#include "MorvaneProtocol/ICUSupport.h"
#include "MorvaneProtocol/Text.h"

namespace morvane::ConflictDetector {

namespace {

// Words that nearly every task text holds and that say nothing about which work it is. The
// three-letter ones fall to the length rule anyway; they stay so that the list reads whole.
const std::unordered_set<std::string_view>& stopWords() {
    static const std::unordered_set<std::string_view> words{
        "the",    "and",  "for",  "with", "this",   "that",   "from",      "into",   "your",
        "have",   "make", "add",  "fix",  "update", "change", "implement", "create", "support",
        "should", "will", "when", "then", "also",   "code",   "file",      "files",  "task",
    };
    return words;
}

std::vector<std::string> orderedUnique(std::vector<std::string> items) {
    std::unordered_set<std::string> seen;
    std::vector<std::string> out;
    out.reserve(items.size());
    for (std::string& item : items)
        if (seen.insert(item).second) out.push_back(std::move(item));
    return out;
}

// Whether a path is in normal form already, judged cheaply: ASCII that is neither white space
// nor "/" at both ends, and no empty, "." or ".." segment. Other texts (a Unicode space at an
// end, say) take the full normalisation, which gives the same answer for normal ones.
bool isNormal(std::string_view path) {
    if (path.empty()) return false;
    for (unsigned char end :
         {static_cast<unsigned char>(path.front()), static_cast<unsigned char>(path.back())})
        if (end >= 0x80 || end == ' ' || end == '\t' || end == '/') return false;
    for (std::size_t start = 0; start < path.size();) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string_view segment = path.substr(start, end - start);
        if (segment.empty() || segment == "." || segment == "..") return false;
        start = end + 1;
    }
    return true;
}

// The normal forms of the non-empty results, in order, as views: of the given text where it is
// normal already (most paths agents and git report are), else of a normalised copy in `storage`.
// `storage` holds room for every path before the first copy, so no copy moves and no view
// dangles.
std::vector<std::string_view> normalizedPaths(const std::vector<std::string>& paths,
                                              std::vector<std::string>& storage) {
    storage.clear();
    storage.reserve(paths.size());
    std::vector<std::string_view> out;
    out.reserve(paths.size());
    for (const std::string& path : paths) {
        if (isNormal(path)) {
            out.push_back(path);
        } else if (std::string normal = normalize(path); !normal.empty()) {
            storage.push_back(std::move(normal));
            out.push_back(storage.back());
        }
    }
    return out;
}

// Normal forms hold no empty, "." or ".." segments, so one path lies inside the other (or is
// it) exactly when the shorter text starts the longer one and a "/" or the end follows: the
// component-by-component comparison without cutting either path. Gives the inner path (the
// longer text, the other's when both are as long), or nothing.
std::optional<std::string_view> innerOfOverlap(std::string_view candidate, std::string_view other) {
    const bool candidateLonger = candidate.size() > other.size();
    const std::string_view outer = candidateLonger ? other : candidate;
    const std::string_view inner = candidateLonger ? candidate : other;
    if (!inner.starts_with(outer)) return std::nullopt;
    if (inner.size() != outer.size() && inner[outer.size()] != '/') return std::nullopt;
    return inner;
}

std::vector<std::string> sharedPaths(const std::vector<std::string_view>& candidate,
                                     const std::vector<std::string_view>& other) {
    std::vector<std::string> found;
    for (std::string_view mine : candidate)
        for (std::string_view theirs : other)
            if (std::optional<std::string_view> inner = innerOfOverlap(mine, theirs))
                found.emplace_back(*inner);
    return orderedUnique(std::move(found));
}

std::string firstThreeJoined(const std::vector<std::string>& items) {
    const std::size_t shown = std::min<std::size_t>(items.size(), 3);
    return text::joined(std::vector<std::string>(items.begin(), items.begin() + static_cast<long>(shown)),
                        ", ");
}

std::string pathReason(const std::vector<std::string>& paths) {
    std::string reason = "Both touch " + firstThreeJoined(paths);
    if (paths.size() > 3) reason += " (+" + std::to_string(paths.size() - 3) + " more)";
    return reason;
}

std::vector<std::string> sharedWords(const std::vector<std::string>& mine,
                                     const std::vector<std::string>& theirs) {
    const std::set<std::string_view> other(theirs.begin(), theirs.end());
    std::vector<std::string> shared;
    for (const std::string& word : mine)
        if (other.contains(word)) shared.push_back(word);
    return orderedUnique(std::move(shared));
}

// A user-perceived character belongs to a word when its first code point is a letter or a
// number of any script; the marks that follow it come along with it.
bool isWordCharacter(UChar32 c) {
    return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

} // namespace

std::string normalize(std::string_view path) {
    const std::string_view s = text::trimmedHorizontalSpace(path);
    std::string out;
    out.reserve(s.size());
    for (std::size_t start = 0; start <= s.size();) {
        std::size_t end = s.find('/', start);
        if (end == std::string_view::npos) end = s.size();
        const std::string_view segment = s.substr(start, end - start);
        start = end + 1;
        if (segment.empty() || segment == ".") continue;
        if (segment == "..") {
            const std::size_t cut = out.rfind('/');
            out.resize(cut == std::string::npos ? 0 : cut);
            continue;
        }
        if (!out.empty()) out.push_back('/');
        out.append(segment);
    }
    return out;
}

std::vector<std::string> tokens(std::string_view task) {
    const icu::UnicodeString u = text::unicodeFromUTF8(text::lowercased(task));
    std::vector<std::string> words;
    icu::UnicodeString run;
    std::size_t runCharacters = 0;
    auto flush = [&] {
        if (runCharacters >= 4) {
            std::string word;
            run.toUTF8String(word);
            if (!stopWords().contains(word)) words.push_back(std::move(word));
        }
        run.remove();
        runCharacters = 0;
    };
    auto visit = [&](int32_t start, int32_t end) {
        if (isWordCharacter(u.char32At(start))) {
            run.append(u, start, end - start);
            ++runCharacters;
        } else {
            flush();
        }
    };
    text::forEachCharacter(u, visit);
    flush();
    return orderedUnique(std::move(words));
}

bool intentOverlaps(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    if (a.empty() || b.empty()) return false;
    const std::set<std::string_view> left(a.begin(), a.end());
    std::set<std::string_view> all = left;
    std::size_t shared = 0;
    for (std::string_view word : std::set<std::string_view>(b.begin(), b.end())) {
        if (left.contains(word)) ++shared;
        all.insert(word);
    }
    if (shared < 2) return false;
    return static_cast<double>(shared) / static_cast<double>(all.size()) >= 0.3;
}

std::vector<ConflictMatch> detect(const ConflictCandidate& candidate, const std::vector<ActiveWork>& work) {
    std::vector<std::string> candidateStorage;
    std::vector<std::string> otherStorage;
    const std::vector<std::string_view> paths = normalizedPaths(candidate.files, candidateStorage);
    const std::vector<std::string> words = tokens(candidate.task);
    std::vector<ConflictMatch> matches;
    for (const ActiveWork& other : work) {
        std::vector<std::string> shared =
            sharedPaths(paths, normalizedPaths(other.changedFiles, otherStorage));
        if (!shared.empty()) {
            std::string reason = pathReason(shared);
            matches.push_back(
                ConflictMatch{other.sessionID, other.title, std::move(shared), std::move(reason)});
            continue;
        }
        const std::vector<std::string> theirs = tokens(other.task);
        if (!intentOverlaps(words, theirs)) continue;
        std::string reason = "Similar task (" + firstThreeJoined(sharedWords(words, theirs)) + ")";
        matches.push_back(ConflictMatch{other.sessionID, other.title, {}, std::move(reason)});
    }
    return matches;
}

} // namespace morvane::ConflictDetector
