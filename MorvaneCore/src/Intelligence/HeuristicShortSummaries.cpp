// Short texts made without a model: to-do titles and gists, the running summary of a trunk and
// the one line of a run of shell commands.

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "HeuristicCharacters.h"
#include "MorvaneCore/Intelligence/HeuristicSummary.h"
#include "MorvaneProtocol/Text.h"

namespace morvane::HeuristicSummary {

namespace {

// Taken off the two ends of a clause only, so "Fix a.b, now!" keeps its inner marks and becomes
// "Fix a.b, now". Each of these is a single ASCII byte, so trimming cannot cut through a UTF-8
// sequence.
constexpr std::string_view clauseTrim = " .?!,:;\"'`";

// The lines are views into `s`, so its bytes must outlive them.
std::vector<std::string_view> splitLines(std::string_view s) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size();) {
        // A CR LF pair gives an empty line between its two breaks, which every caller drops.
        if (const std::size_t n = HeuristicCharacters::lineBreakAt(s, i)) {
            lines.push_back(s.substr(start, i - start));
            i += n;
            start = i;
        } else {
            ++i;
        }
    }
    // What follows the last break is added even when it is empty, so the list holds at least one
    // line, also for an empty text.
    lines.push_back(s.substr(start));
    return lines;
}

// Runs of spaces give no empty words. Only the space separates: a tab stays inside its word.
std::vector<std::string_view> splitAtSpaces(std::string_view s) {
    std::vector<std::string_view> words;
    std::size_t start = 0;
    // The index goes one past the last byte, so the end of the text closes the last word as a
    // space would.
    for (std::size_t i = 0; i <= s.size(); ++i) {
        if (i == s.size() || s[i] == ' ') {
            if (i > start) words.push_back(s.substr(start, i - start));
            start = i + 1;
        }
    }
    return words;
}

std::string_view trimmedOf(std::string_view s, std::string_view set) {
    const auto first = s.find_first_not_of(set);
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(set);
    return s.substr(first, last - first + 1);
}

// The first `words` words of the text joined by single blanks, trimmed of blanks and
// punctuation.
std::string firstWords(std::string_view s, std::size_t words) {
    std::vector<std::string_view> all = splitAtSpaces(s);
    if (all.size() > words) all.resize(words);
    std::string joined;
    for (std::string_view w : all) {
        if (!joined.empty()) joined += ' ';
        joined += w;
    }
    // Trimming comes after the cut, because the cut itself can leave a mark at the end: "Fix it,
    // then test" cut to two words is "Fix it," and ends as "Fix it". A text of nothing but these
    // marks gives an empty string.
    return std::string(trimmedOf(joined, clauseTrim));
}

// The clause of a text: its first non-empty line (the whole text when there is none), cut to
// `words` words.
std::string clause(std::string_view s, std::size_t words) {
    std::string_view line = s;
    for (std::string_view candidate : splitLines(s)) {
        if (!candidate.empty()) {
            line = candidate;
            break;
        }
    }
    return firstWords(line, words);
}

// Picks the value after "goal:", then the one after "chat:", then the first non-blank line. A
// label with nothing after it counts as missing, so the next choice is tried. An empty result
// tells foldTrunkSummary that there is nothing to add.
std::string trunkClause(std::string_view digest) {
    std::vector<std::string> lines;
    for (std::string_view line : splitLines(digest)) {
        std::string t = text::trimmed(line);
        if (!t.empty()) lines.push_back(std::move(t));
    }
    auto labelled = [&](std::string_view label) -> std::string {
        for (const std::string& line : lines) {
            // The label is matched on a lower-cased copy but the value is cut from the line
            // itself, so "Goal: Ship V2" gives "Ship V2". The labels passed in must be lower case.
            if (text::lowercased(line).starts_with(label)) return text::trimmed(line.substr(label.size()));
        }
        return {};
    };
    std::string value = labelled("goal:");
    if (value.empty()) value = labelled("chat:");
    if (value.empty() && !lines.empty()) value = lines.front();
    return firstWords(value, 10);
}

// The count of an overflow marker ("+3 more"), or nothing when the piece is an ordinary item.
std::optional<std::int64_t> overflowCount(std::string_view piece) {
    if (!piece.starts_with('+') || !piece.ends_with("more")) return std::nullopt;
    const std::vector<std::string_view> words = splitAtSpaces(piece.substr(1));
    if (words.empty()) return std::nullopt;
    std::int64_t n = 0;
    const char* end = words.front().data() + words.front().size();
    auto [ptr, error] = std::from_chars(words.front().data(), end, n);
    // The whole first word must be a number that fits: "+3 more" gives 3, while "+3x more" and
    // "+dark mode and more" stay ordinary items.
    if (error != std::errc() || ptr != end || n < 0) return std::nullopt;
    return n;
}

} // namespace

std::string todoLine(std::string_view todo) {
    return clause(todo, 12);
}

// The number in front counts the non-blank to-dos, not those shown: five of them give "5 ideas: a;
// b; c; +2 more". A single to-do stands alone, without a count.
std::string todoGist(const std::vector<std::string>& todos) {
    std::vector<std::string> kept;
    for (const std::string& todo : todos) {
        std::string t = text::trimmed(todo);
        if (!t.empty()) kept.push_back(std::move(t));
    }
    if (kept.empty()) return {};
    if (kept.size() == 1) return clause(kept.front(), 8);
    std::vector<std::string> clauses;
    for (std::size_t i = 0; i < kept.size() && i < 3; ++i)
        clauses.push_back(clause(kept[i], 8));
    std::string gist = std::to_string(kept.size()) + " ideas: " + text::joined(clauses, "; ");
    if (kept.size() >= 4) gist += "; +" + std::to_string(kept.size() - 3) + " more";
    return gist;
}

// The summary text is the only state carried between calls, so this reads back the format it
// writes: items parted by semicolons, then the overflow marker. "A; B; +2 more" with a digest of
// "Goal: C" becomes "A; B; C; +2 more".
std::string foldTrunkSummary(std::string_view previous, std::string_view digest) {
    std::vector<std::string> items;
    std::int64_t overflow = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= previous.size(); ++i) {
        if (i < previous.size() && previous[i] != ';') continue;
        std::string piece = text::trimmed(previous.substr(start, i - start));
        start = i + 1;
        if (piece.empty()) continue;
        if (auto n = overflowCount(piece))
            overflow += *n;
        else
            items.push_back(std::move(piece));
    }

    if (std::string added = trunkClause(digest); !added.empty()) {
        // Case is ignored, so a clause that is already listed neither appears twice nor raises the
        // count.
        const std::string folded = text::lowercased(added);
        const bool known = std::any_of(items.begin(), items.end(), [&](const std::string& item) {
            return text::lowercased(item) == folded;
        });
        if (!known) {
            // The first six items keep their places and later ones are only counted: a full list
            // ending in "+2 more" then ends in "+3 more".
            if (items.size() >= 6)
                ++overflow;
            else
                items.push_back(std::move(added));
        }
    }

    // Needed when the previous text itself lists more than six items: eight of them leave six and
    // add 2 to the overflow.
    if (items.size() > 6) {
        overflow += static_cast<std::int64_t>(items.size() - 6);
        items.resize(6);
    }
    std::string summary = text::joined(items, "; ");
    if (overflow >= 1) summary += "; +" + std::to_string(overflow) + " more";
    return summary;
}

// Repeats are dropped by exact match after trimming, and the order of first appearance is kept.
// With nothing left the line is just "Ran".
std::string joinBashSummaries(const std::vector<std::string>& summaries) {
    std::vector<std::string> kept;
    for (const std::string& summary : summaries) {
        std::string t = text::trimmed(summary);
        if (!t.empty() && std::find(kept.begin(), kept.end(), t) == kept.end()) kept.push_back(std::move(t));
    }
    if (kept.empty()) return "Ran";
    return "Ran " + clipList(kept);
}

} // namespace morvane::HeuristicSummary
