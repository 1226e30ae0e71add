#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "MorvaneCore/Store/Todo.h"
#include "MorvaneProtocol/CodingVocabulary.h"
#include "MorvaneProtocol/Identifiers.h"

namespace morvane {

// One to-do to rank, its text as the caller chooses to present it.
struct TriageInput {
    TodoID id;
    std::string text;
};
BOOST_DESCRIBE_STRUCT(TriageInput, (), (id, text))

// One ranked to-do. A triage result lists its items in rank order: the item at position n has
// `rank` n. Identified by `id`.
struct TriageItem {
    TodoID id;
    TriageLevel level = TriageLevel::medium;
    std::int64_t rank = 0;             // 0 for the most important
    std::optional<std::string> reason; // a model's few words; never from the heuristic
};
BOOST_DESCRIBE_STRUCT(TriageItem, (), (id, level, rank, reason))

} // namespace morvane

// The two ends of every triage path: a ranking of to-dos without any model, and the
// conversion of a model's verdicts into the same result, repaired where the model left things
// out or got them wrong. Pure and synchronous, safe on any thread; nothing here fails, and every
// input occurs exactly once in a result.
namespace morvane::HeuristicTriage {

// One line of a model's answer.
struct ModelVerdict {
    std::int64_t number = 0; // 1-based position of the to-do in the list the model was shown
    std::string level;       // the level word as the model wrote it
    std::string reason;
};
BOOST_DESCRIBE_STRUCT(ModelVerdict, (), (number, level, reason))

// The generic record equality lives in namespace morvane, which argument-dependent lookup does
// not search for types of this namespace.
inline bool operator==(const ModelVerdict& a, const ModelVerdict& b) {
    return valueEquals(a, b);
}

// Ranks by keywords. Each list's keywords count once per to-do when the lower-cased text holds
// one at the start of a word ("fixes" counts for "fix"; "prefix" does not, nor "dropdown" for
// "down" or "change" for "hang"): impact words weigh 1.0, urgency words 0.6, critical words 2.0
// and make the to-do critical. Critical to-dos come first, then higher scores, then input
// order. The others spread over high, medium and low by their score relative to the best and
// worst of them (`spreadLevels`). No item has a reason.
std::vector<TriageItem> triage(const std::vector<TriageInput>& inputs);

// The model's verdicts in their order, for the to-dos of `items` (the list the model was shown),
// followed by the to-dos it gave no usable verdict, ranked by `triage` with their heuristic
// levels. A verdict counts when its number names a to-do not named before and its level word
// reads as a level (`triageLevelFromToken`); an unreadable level leaves the number free for a
// later verdict. Reasons are trimmed, and a blank one is none. Without a single usable verdict
// the result is `triage(items)`. When the model gave every non-critical to-do one level and
// there are several, they are spread by position instead (`gradient`).
std::vector<TriageItem> fromModelRanking(const std::vector<ModelVerdict>& verdicts,
                                         const std::vector<TriageInput>& items);

// `count` levels by position alone: high first, low last, medium for a lone one; none for a
// count of 0 or less. Four give high, high, medium, low. Never critical.
std::vector<TriageLevel> gradient(std::int64_t count);

// One level per score (the scores sorted from highest to lowest) by where it lies between the
// last and the first: from 2/3 up high, from 1/3 up medium, below low. When the first is not
// above the last, the levels of `gradient` instead. Never critical.
std::vector<TriageLevel> spreadLevels(const std::vector<double>& scores);

} // namespace morvane::HeuristicTriage
