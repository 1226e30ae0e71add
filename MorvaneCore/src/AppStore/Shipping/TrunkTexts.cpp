// The trunk's pure texts: the path a trunk event names relative to the trunk, the digest of one
// landed turn and the commit message of a promotion.

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "MorvaneCore/AppStore/Shipping/Shipping.h"
#include "MorvaneCore/Commands/ConflictDetector.h"
#include "MorvaneCore/Intelligence/HeuristicSummary.h"
#include "MorvaneProtocol/Text.h"

namespace morvane {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t digestGoalLimit = 200;
constexpr std::size_t digestFileLimit = 8;

// Trims spaces and tabs only; line breaks stay. For "  a b " the start is 2 and the last kept
// character is at 4, so 3 characters, "a b", remain. The result views the input and must not
// outlive it.
std::string_view trunkTextsTrimmedBlanks(std::string_view s) {
    const std::size_t start = s.find_first_not_of(" \t");
    if (start == std::string_view::npos) return {};
    return s.substr(start, s.find_last_not_of(" \t") - start + 1);
}

// `folder` with exactly one "/" at its end.
std::string trunkTextsWithSlash(std::string folder) {
    if (folder.empty() || folder.back() != '/') folder += '/';
    return folder;
}

// The root with its links resolved; as given when it cannot be (it may not exist).
std::string trunkTextsResolvedRoot(std::string_view root) {
    // The error_code overload keeps an unreadable or missing root from throwing. Trailing slashes
    // are dropped, but a lone "/" survives, so the file system root does not turn into an empty
    // string.
    std::error_code error;
    const fs::path resolved = fs::weakly_canonical(fs::path(root), error);
    if (error || resolved.empty()) return std::string(root);
    std::string text = resolved.string();
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text;
}

// An empty result would name no file, so it becomes nullopt and the caller skips the change.
std::optional<std::string> trunkTextsNormalised(std::string_view relative) {
    std::string normal = ConflictDetector::normalize(relative);
    if (normal.empty()) return std::nullopt;
    return normal;
}

// The length of the line break that starts at `at`, or 0: line feed, vertical tab, form feed,
// carriage return, next line (U+0085), line and paragraph separators (U+2028, U+2029).
std::size_t trunkTextsBreakLength(std::string_view s, std::size_t at) {
    // Compared as unsigned, since bytes from 0x80 up are negative where char is signed and would
    // match none of the values below. The length checks keep a sequence cut off at the end from
    // being read past it.
    const unsigned char c = static_cast<unsigned char>(s[at]);
    if (c >= 0x0A && c <= 0x0D) return 1;
    if (c == 0xC2 && at + 1 < s.size() && static_cast<unsigned char>(s[at + 1]) == 0x85) return 2;
    if (c == 0xE2 && at + 2 < s.size() && static_cast<unsigned char>(s[at + 1]) == 0x80) {
        const unsigned char last = static_cast<unsigned char>(s[at + 2]);
        if (last == 0xA8 || last == 0xA9) return 3;
    }
    return 0;
}

} // namespace

// A relative path is taken as relative to the trunk already. An absolute one is matched against
// the root as given and with links resolved, as a tool may report either form. The slash at the
// end of each form matters: with root "/w/trunk", "/w/trunk/a.c" gives "a.c" while "/w/trunk2/a.c"
// gives nullopt.
std::optional<std::string> Shipping::trunkRelativePath(std::string_view path, std::string_view root) {
    if (root.empty()) return std::nullopt;
    if (!path.starts_with('/')) return trunkTextsNormalised(path);
    for (const std::string& form :
         {trunkTextsWithSlash(std::string(root)), trunkTextsWithSlash(trunkTextsResolvedRoot(root))})
        if (path.starts_with(form)) return trunkTextsNormalised(path.substr(form.size()));
    return std::nullopt;
}

// Builds up to three lines, each left out when it has no content, so the digest may be empty.
std::string Shipping::skerrowTurnDigest(std::string_view title, const std::vector<AgentEvent>& events,
                                        const std::vector<std::string>& files) {
    std::vector<std::string> lines;
    if (const std::string chat = text::trimmed(title); !chat.empty()) lines.push_back("Chat: " + chat);

    if (std::optional<std::string> request = HeuristicSummary::lastTurn(events).request) {
        // Line feeds become spaces to keep the goal on one line. Trimming comes before the cut, so
        // leading blanks do not use up the limit.
        std::replace(request->begin(), request->end(), '\n', ' ');
        const std::string_view goal = trunkTextsTrimmedBlanks(*request);
        if (!goal.empty()) lines.push_back("Goal: " + text::prefixCharacters(goal, digestGoalLimit));
    }

    if (!files.empty()) {
        // The ellipsis marks a shortened list only: 8 files are all named, 9 give 8 names and ",
        // …".
        const std::size_t shown = std::min(files.size(), digestFileLimit);
        std::string line = "Files changed: " +
                           text::joined(std::vector<std::string>(files.begin(), files.begin() + shown), ", ");
        if (files.size() > digestFileLimit) line += ", \u2026";
        lines.push_back(std::move(line));
    }
    return text::joined(lines, "\n");
}

// Flattens the running summary into a one-line message; the base is named only when the summary
// holds no text.
std::string Shipping::skerrowPromoteMessage(std::string_view summary, std::string_view base) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t at = 0; at <= summary.size();) {
        // The end of the text counts as a break of length 1, which flushes a last line without a
        // break and then ends the loop. For "a\n\n b" the breaks at 1, 2 and 5 give "a", an empty
        // line that is dropped, and "b", hence "skerrow: a b". A carriage return with line feed
        // likewise yields just one extra empty line.
        const std::size_t breakLength = at < summary.size() ? trunkTextsBreakLength(summary, at) : 1;
        if (breakLength == 0) {
            ++at;
            continue;
        }
        if (const std::string_view line = trunkTextsTrimmedBlanks(summary.substr(start, at - start));
            !line.empty())
            lines.emplace_back(line);
        at += breakLength;
        start = at;
    }
    if (lines.empty()) return "skerrow: promote trunk to " + std::string(base);
    return "skerrow: " + text::joined(lines, " ");
}

} // namespace morvane
