/*
 * Pins how to-dos get a level and a rank, from keywords in their text alone or from lines a model
 * wrote about them. Most tests build their input with inputs(), call triage or fromModelRanking,
 * and compare the result as one compact shape; gradient and spreadLevels, which turn positions and
 * scores into levels, are also checked on their own. The keyword heuristic underlies both paths:
 * it supplies the order and levels of to-dos the model missed, and the entire result when no model
 * line is usable. The last test feeds random model lines in and checks only what must hold for all
 * of them.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "MorvaneCore/Store/HeuristicTriage.h"

namespace morvane {
namespace {

namespace HT = HeuristicTriage;
using L = TriageLevel;

// Ids count from 1, so texts[0] becomes t1. A model verdict's number counts the same way, so a
// verdict for 2 concerns t2 throughout these tests.
std::vector<TriageInput> inputs(const std::vector<std::string>& texts) {
    std::vector<TriageInput> out;
    for (std::size_t i = 0; i < texts.size(); ++i)
        out.push_back(TriageInput{TodoID("t" + std::to_string(i + 1)), texts[i]});
    return out;
}

// The result as "id:level" in result order, after checking that the ranks count from 0.
std::vector<std::string> triageShape(const std::vector<TriageItem>& items) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        // EXPECT is used because the fatal ASSERT macros only work in functions returning void. A
        // wrong rank is therefore reported and the shape is still built.
        EXPECT_EQ(items[i].rank, static_cast<std::int64_t>(i)) << items[i].id.rawValue();
        out.push_back(items[i].id.rawValue() + ":" + std::string(rawValue(items[i].level)));
    }
    return out;
}

using Shape = std::vector<std::string>;

TEST(HeuristicTriageKeywords, CountOnlyAtTheStartOfAWord) {
    enum class Effect { critical, scores, nothing };
    struct Case {
        std::string text;
        Effect effect;
    };
    const std::vector<Case> cases = {
        {"Fixes for the sync", Effect::scores},       // a keyword may start a longer word
        {"Fix the dropdown", Effect::scores},         // "down" inside a word is no outage
        {"Handle a change of plan", Effect::nothing}, // nor is "hang" inside "change"
        {"Move the prefix", Effect::nothing},         // nor "fix" inside "prefix"
        {"Run the debugger", Effect::nothing},        // nor "bug" inside "debugger"
        {"App crashes on start", Effect::critical},
        {"Server is DOWN.", Effect::critical},          // any case
        {"Data loss on save", Effect::critical},        // a keyword of two words
        {"(crash) in the log", Effect::critical},       // after punctuation
        {"auto-release the notes", Effect::scores},     // after a hyphen
        {"2crash", Effect::nothing},                    // a number is part of the word
        {"Pr\u00e9production check", Effect::nothing},  // so is a letter of another script
        {"Pre\u0301production check", Effect::nothing}, // and the accent of a decomposed letter
        {"Bugfix the importer", Effect::scores},
        {"", Effect::nothing},
    };
    for (const auto& c : cases) {
        // A to-do without keywords first: only a score moves the case ahead of it.
        const Shape got = triageShape(HT::triage(inputs({"Water the plants", c.text})));
        // The companion text scores 0, so each effect has its own shape. A critical t2 leaves t1
        // as the only ordinary item, and one item alone gets medium. A scoring t2 moves ahead, and
        // the two scores spread to high and low. With no keyword both scores are equal, so input
        // order stands and t1 takes high.
        const Shape expected = c.effect == Effect::critical ? Shape{"t2:critical", "t1:medium"}
                               : c.effect == Effect::scores ? Shape{"t2:high", "t1:low"}
                                                            : Shape{"t1:high", "t2:low"};
        EXPECT_EQ(got, expected) << c.text;
    }
}

TEST(HeuristicTriageTriage, RanksCriticalFirstThenByScoreThenByInputOrder) {
    struct Case {
        std::vector<std::string> texts;
        Shape shape;
    };
    // Critical items take no part in the spread. In the row with three of them, the remaining t1
    // is graded as a list of one and gets medium, however many impact words it has.
    const std::vector<Case> cases = {
        {{}, {}},
        // 4.6 and critical; 1.0; 0.0.
        {{"fix crash in production", "Improve onboarding", "Water the plants"},
         {"t1:critical", "t2:high", "t3:low"}},
        // No keyword at all: input order, spread by position.
        {{"a", "b", "c"}, {"t1:high", "t2:medium", "t3:low"}},
        {{"a"}, {"t1:medium"}},
        {{"a", "b", "c", "d"}, {"t1:high", "t2:high", "t3:medium", "t4:low"}},
        // Critical ones by score, equal scores in input order, above any amount of impact.
        {{"Refactor billing payment architecture for growth", "App crashes", "Security leak in production",
          "Outage"},
         {"t3:critical", "t2:critical", "t4:critical", "t1:medium"}},
        // Impact words weigh more than urgency words; a keyword counts once however often.
        {{"bug bug bug", "billing", "billing ship", "nothing"}, {"t3:high", "t2:medium", "t1:low", "t4:low"}},
        // Relative spread: 3.0, 2.0, 1.0, 0.0 put 2/3 into high and 1/3 into medium.
        {{"core", "core ship", "x", "core ship launch"}, {"t4:high", "t2:high", "t1:medium", "t3:low"}},
    };
    for (const auto& c : cases) {
        const auto result = HT::triage(inputs(c.texts));
        EXPECT_EQ(triageShape(result), c.shape) << ::testing::PrintToString(c.texts);
        for (const TriageItem& item : result)
            EXPECT_FALSE(item.reason) << "the heuristic gives no reasons";
    }
}

TEST(HeuristicTriageLevels, SpreadByPositionOrByRelativeScore) {
    // With n items, position i stands at 1 - i/(n-1), and the bounds 2/3 and 1/3 belong to the
    // higher level. For 7 the positions give 1, 5/6, 4/6, 3/6, 2/6, 1/6 and 0, hence three high,
    // two medium and two low. A count of 1 has no such fraction and is medium; zero and negative
    // counts give an empty list.
    const std::vector<std::pair<std::int64_t, std::vector<L>>> gradients = {
        {-1, {}},
        {0, {}},
        {1, {L::medium}},
        {2, {L::high, L::low}},
        {3, {L::high, L::medium, L::low}},
        {4, {L::high, L::high, L::medium, L::low}}, // 2/3 itself is high, 1/3 itself medium
        {7, {L::high, L::high, L::high, L::medium, L::medium, L::low, L::low}},
    };
    for (const auto& [count, levels] : gradients)
        EXPECT_EQ(HT::gradient(count), levels) << count;

    // Scores are expected highest first. In 10, 9, 1, 0 the second stands at 0.9 and the third at
    // 0.1, so the third is low, where its position alone would have made it medium.
    const std::vector<std::pair<std::vector<double>, std::vector<L>>> spreads = {
        {{}, {}},
        {{5}, {L::medium}},
        {{2, 2, 2}, {L::high, L::medium, L::low}}, // all equal: by position
        {{1, 2}, {L::high, L::low}},               // first not above last: by position
        {{3, 2, 1, 0}, {L::high, L::high, L::medium, L::low}},
        {{10, 9, 1, 0}, {L::high, L::high, L::low, L::low}}, // by score, not by position
        {{4.6, 4.6, 0.6}, {L::high, L::high, L::low}},
    };
    for (const auto& [scores, levels] : spreads)
        EXPECT_EQ(HT::spreadLevels(scores), levels) << ::testing::PrintToString(scores);
}

TEST(HeuristicTriageModelRanking, TakesTheModelsOrderAndRepairsTheRest) {
    // A verdict holds the to-do's number, the level word and the reason, in that order. The fault
    // text only labels a failure and takes no part in the check.
    struct Case {
        const char* fault;
        std::vector<std::string> texts;
        std::vector<HT::ModelVerdict> verdicts;
        Shape shape;
    };
    // In the second row the unreadable line for 1 is dropped and "Med" makes t1 medium. The missed
    // t2 is graded alone and is medium too, so every ordinary level is equal and the spread by
    // order gives high and low. In the row with a critical item, t2 keeps its second place while
    // the other three spread around it. Spaces and tabs around a level word are ignored, as "
    // crit\t" shows, but a line break is not.
    const std::vector<Case> cases = {
        {"repeats and numbers out of range count; the missed follow in the heuristic's order",
         {"Water the plants", "anything", "Improve onboarding"},
         {{2, "HIGH", "  big win  "}, {2, "low", "again"}, {9, "high", "x"}},
         {"t2:high", "t3:high", "t1:low"}},
        {"an unreadable level leaves its number free for a later line; then one level for all is spread",
         {"Water the plants", "Improve onboarding"}, // the heuristic alone would put t2 first
         {{1, "urgent!!", "r1"}, {1, "Med", "because"}},
         {"t1:high", "t2:low"}},
        {"one level for every ordinary to-do is spread by the model's order",
         {"a", "b", "c"},
         {{3, "medium", ""}, {1, "medium", ""}, {2, "medium", ""}},
         {"t3:high", "t1:medium", "t2:low"}},
        {"the spread touches no critical item",
         {"a", "b", "c", "d"},
         {{1, "medium", ""}, {2, " crit\t", ""}, {3, "medium", ""}, {4, "medium", ""}},
         {"t1:high", "t2:critical", "t3:medium", "t4:low"}},
        {"a single ordinary item is not spread",
         {"a", "b"},
         {{2, "critical", ""}, {1, "low", ""}},
         {"t2:critical", "t1:low"}},
        {"levels that differ are kept as the model gave them",
         {"a", "b", "c"},
         {{1, "low", ""}, {2, "high", ""}, {3, "low", ""}},
         {"t1:low", "t2:high", "t3:low"}},
        {"a line break after the level word makes it unreadable",
         {"a", "b"},
         {{1, "high\n", ""}, {2, "low", ""}},
         {"t2:low", "t1:medium"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(triageShape(HT::fromModelRanking(c.verdicts, inputs(c.texts))), c.shape)
            << "fault: " << c.fault;
}

TEST(HeuristicTriageModelRanking, KeepsTrimmedReasonsOnlyForTheModelsItems) {
    const auto items = inputs({"Water the plants", "anything", "Improve onboarding"});
    const auto result = HT::fromModelRanking({{2, "HIGH", "  big win \n"}, {1, "low", " \t\n "}}, items);
    // The size check is fatal because the lines below index into the result.
    ASSERT_EQ(result.size(), 3u);
    EXPECT_EQ(result[0], (TriageItem{TodoID("t2"), L::high, 0, "big win"}));
    EXPECT_EQ(result[1], (TriageItem{TodoID("t1"), L::low, 1, std::nullopt})) << "a blank reason is none";
    EXPECT_EQ(result[2], (TriageItem{TodoID("t3"), L::medium, 2, std::nullopt}))
        << "the heuristic's own level for a lone missed to-do, and no reason";

    // Here t1 keeps the model's medium: the missed t3 and t2 come out high and low, so the levels
    // already differ and no spread follows.
    const auto retried = HT::fromModelRanking({{1, "urgent!!", "r1"}, {1, "Med", " because "}}, items);
    EXPECT_EQ(retried[0], (TriageItem{TodoID("t1"), L::medium, 0, "because"}))
        << "the reason of the line that counted, after an unreadable one for the same number";
}

TEST(HeuristicTriageModelRanking, WithoutAUsableVerdictIsTheHeuristic) {
    const auto items = inputs({"Water the plants", "fix crash", "Improve onboarding"});
    // With three items, 0 and 4 lie just outside the valid numbers 1 to 3. The smallest and
    // largest 64-bit values must be turned down as well, without arithmetic on them overflowing.
    const std::vector<std::vector<HT::ModelVerdict>> useless = {
        {},
        {{0, "high", ""}, {-1, "high", ""}, {4, "high", ""}},
        {{1, "", "r"}, {2, "very high", "r"}, {3, "high\n", "r"}, {1, "hi", "r"}},
        {{std::numeric_limits<std::int64_t>::min(), "low", ""},
         {std::numeric_limits<std::int64_t>::max(), "low", ""}},
    };
    for (const auto& verdicts : useless)
        EXPECT_EQ(HT::fromModelRanking(verdicts, items), HT::triage(items)) << verdicts.size();
    // With no to-dos even a well-formed verdict has nothing to refer to, and the result is empty.
    EXPECT_TRUE(HT::fromModelRanking({{1, "high", "r"}}, {}).empty());
}

// Whatever a model writes, every to-do comes back once, ranked from 0, with a reason only where
// one of its usable lines gave one.
TEST(HeuristicTriageModelRanking, AnyVerdictsGiveEveryToDoOnce) {
    const std::vector<std::string> words = {"high", "LOW",      " med ",  "crit",     "critical",
                                            "",     "nonsense", "high\n", "Medium\t", "\u00a0low"};
    const std::vector<std::string> reasons = {"", "  ", "why", " because\n", "\xff\xfe broken bytes"};
    // A fixed seed gives the same sequence on every run, so a failing round can be repeated from
    // the number printed with it.
    std::mt19937 random(20261219);
    for (int round = 0; round < 500; ++round) {
        std::vector<std::string> texts;
        const int count = static_cast<int>(random() % 7);
        for (int i = 0; i < count; ++i)
            texts.push_back(random() % 3 == 0 ? "fix the crash" : random() % 2 ? "billing" : "plain");
        const auto items = inputs(texts);
        std::vector<HT::ModelVerdict> verdicts;
        const int lines = static_cast<int>(random() % 10);
        // The numbers run from -2 to 8 while there are at most 6 items, so lines below, inside and
        // above the range all occur, as do repeats. The cast comes before the subtraction because
        // the generator's values are unsigned and would wrap instead of going negative.
        for (int i = 0; i < lines; ++i)
            verdicts.push_back({static_cast<std::int64_t>(random() % 11) - 2, words[random() % words.size()],
                                reasons[random() % reasons.size()]});

        const auto result = HT::fromModelRanking(verdicts, items);
        ASSERT_EQ(result.size(), items.size()) << round;
        // A repeated id would make this set smaller than the result, whose size has already been
        // matched to the input.
        std::set<std::string> ids;
        for (std::size_t i = 0; i < result.size(); ++i) {
            EXPECT_EQ(result[i].rank, static_cast<std::int64_t>(i)) << round;
            ids.insert(result[i].id.rawValue());
            if (result[i].reason) EXPECT_FALSE(result[i].reason->empty()) << round;
        }
        EXPECT_EQ(ids.size(), items.size()) << round;
    }
}

} // namespace
} // namespace morvane
