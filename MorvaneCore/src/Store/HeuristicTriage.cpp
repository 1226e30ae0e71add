#include "MorvaneCore/Store/HeuristicTriage.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

#include "MorvaneProtocol/Text.h"

namespace morvane::HeuristicTriage {

namespace {

constexpr std::array<std::string_view, 24> impactWords = {
    "refactor", "architecture", "redesign",       "performance", "scale",         "scalability",
    "revenue",  "billing",      "payment",        "onboarding",  "retention",     "conversion",
    "core",     "foundation",   "infrastructure", "launch",      "ship",          "release",
    "users",    "customer",     "growth",         "adoption",    "accessibility", "reliability",
};
constexpr std::array<std::string_view, 12> urgentWords = {
    "urgent", "asap",       "immediately", "deadline", "blocker", "blocking",
    "broken", "regression", "bug",         "failing",  "fails",   "fix",
};
constexpr std::array<std::string_view, 12> criticalWords = {
    "crash",  "data loss",  "corruption", "security", "vulnerability", "exploit",
    "outage", "production", "leak",       "deadlock", "hang",          "down",
};

constexpr double impactWeight = 1.0;
constexpr double urgentWeight = 0.6;
constexpr double criticalWeight = 2.0;

// A level from where a value lies between the lowest (0) and the highest (1). The bounds are
// the doubles nearest 2/3 and 1/3, so that a gradient's positions at exactly those fractions
// take the higher level.
TriageLevel levelFromFraction(double x) {
    if (x >= 2.0 / 3.0) return TriageLevel::high;
    if (x >= 1.0 / 3.0) return TriageLevel::medium;
    return TriageLevel::low;
}

// Whether the code point just before byte `at` is part of a word: a letter, a mark (an accent
// of a decomposed letter) or a number of any script. Ill-formed bytes are no word.
bool followsWordCharacter(std::string_view text, std::size_t at) {
    if (at == 0) return false;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    auto i = static_cast<int32_t>(at);
    UChar32 c;
    U8_PREV(bytes, 0, i, c);
    if (c < 0) return false;
    return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

// A keyword counts at the start of a word only: "fixes" mentions "fix", while "prefix",
// "dropdown" and "change" hold "fix", "down" and "hang" by accident. The keywords are ASCII, so
// a match never starts inside a multi-byte character.
bool mentions(std::string_view lowered, std::string_view keyword) {
    for (std::size_t at = lowered.find(keyword); at != std::string_view::npos;
         at = lowered.find(keyword, at + 1))
        if (!followsWordCharacter(lowered, at)) return true;
    return false;
}

template <std::size_t N> int hits(std::string_view lowered, const std::array<std::string_view, N>& words) {
    return static_cast<int>(
        std::count_if(words.begin(), words.end(), [&](std::string_view w) { return mentions(lowered, w); }));
}

struct Scored {
    std::size_t position = 0;
    double score = 0;
    bool critical = false;
};

Scored scored(const TriageInput& input, std::size_t position) {
    const std::string lowered = text::lowercased(input.text);
    const int critical = hits(lowered, criticalWords);
    const double score = hits(lowered, impactWords) * impactWeight +
                         hits(lowered, urgentWords) * urgentWeight + critical * criticalWeight;
    return Scored{position, score, critical > 0};
}

} // namespace

std::vector<TriageLevel> gradient(std::int64_t count) {
    if (count <= 0) return {};
    if (count == 1) return {TriageLevel::medium};
    std::vector<TriageLevel> levels;
    levels.reserve(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i)
        levels.push_back(
            levelFromFraction(static_cast<double>(count - 1 - i) / static_cast<double>(count - 1)));
    return levels;
}

std::vector<TriageLevel> spreadLevels(const std::vector<double>& scores) {
    if (scores.empty()) return {};
    const double top = scores.front();
    const double bottom = scores.back();
    if (!(top > bottom)) return gradient(static_cast<std::int64_t>(scores.size()));
    std::vector<TriageLevel> levels;
    levels.reserve(scores.size());
    for (double s : scores)
        levels.push_back(levelFromFraction((s - bottom) / (top - bottom)));
    return levels;
}

std::vector<TriageItem> triage(const std::vector<TriageInput>& inputs) {
    std::vector<Scored> entries;
    entries.reserve(inputs.size());
    for (std::size_t p = 0; p < inputs.size(); ++p)
        entries.push_back(scored(inputs[p], p));
    std::stable_sort(entries.begin(), entries.end(), [](const Scored& a, const Scored& b) {
        if (a.critical != b.critical) return a.critical;
        if (a.score != b.score) return a.score > b.score;
        return a.position < b.position;
    });

    std::vector<double> plainScores;
    for (const Scored& e : entries)
        if (!e.critical) plainScores.push_back(e.score);
    const std::vector<TriageLevel> plainLevels = spreadLevels(plainScores);

    std::vector<TriageItem> result;
    result.reserve(entries.size());
    std::size_t nextPlain = 0;
    for (const Scored& e : entries) {
        const TriageLevel level = e.critical ? TriageLevel::critical : plainLevels[nextPlain++];
        result.push_back(
            TriageItem{inputs[e.position].id, level, static_cast<std::int64_t>(result.size()), std::nullopt});
    }
    return result;
}

std::vector<TriageItem> fromModelRanking(const std::vector<ModelVerdict>& verdicts,
                                         const std::vector<TriageInput>& items) {
    std::vector<TriageItem> result;
    std::vector<bool> used(items.size(), false);
    const auto count = static_cast<std::int64_t>(items.size());
    for (const ModelVerdict& verdict : verdicts) {
        if (verdict.number < 1 || verdict.number > count) continue;
        const auto index = static_cast<std::size_t>(verdict.number - 1);
        if (used[index]) continue;
        // An unreadable level leaves the number free: a later line may still say it properly.
        const std::optional<TriageLevel> level = triageLevelFromToken(verdict.level);
        if (!level) continue;
        used[index] = true;
        std::string reason = text::trimmed(verdict.reason);
        result.push_back(
            TriageItem{items[index].id, *level, static_cast<std::int64_t>(result.size()),
                       reason.empty() ? std::nullopt : std::optional<std::string>(std::move(reason))});
    }
    if (result.empty()) return triage(items);

    std::vector<TriageInput> missed;
    for (std::size_t i = 0; i < items.size(); ++i)
        if (!used[i]) missed.push_back(items[i]);
    for (TriageItem& item : triage(missed)) {
        item.rank = static_cast<std::int64_t>(result.size());
        result.push_back(std::move(item));
    }

    // A model that files every ordinary to-do under one level says nothing about their order
    // but the order itself; spread them by it so the levels still tell them apart.
    std::vector<TriageItem*> plain;
    for (TriageItem& item : result)
        if (item.level != TriageLevel::critical) plain.push_back(&item);
    const bool flat = std::all_of(plain.begin(), plain.end(), [&](const TriageItem* item) {
        return item->level == plain.front()->level;
    });
    if (plain.size() > 1 && flat) {
        const std::vector<TriageLevel> spread = gradient(static_cast<std::int64_t>(plain.size()));
        for (std::size_t i = 0; i < plain.size(); ++i)
            plain[i]->level = spread[i];
    }
    return result;
}

} // namespace morvane::HeuristicTriage
