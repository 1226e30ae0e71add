/*
 * Pins down how the question bar decides whether an approval request is its own, keeps the user's
 * choices, steps through the questions and turns the result into a decision. Small builders make
 * questions and requests, and play() drives one State through a list of actions, checking the
 * answers after each one. State finds answers by the question passed in, so tests may hand it
 * their own copies. The later tests feed the JSON input through questionsFor, State and
 * submission, then compare the updated input. The last two check that long texts are shortened for
 * display alone.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MorvaneAppRules/QuestionBarRules.h"
#include "MorvaneProtocol/Text.h"

namespace morvane {
namespace {

using AskUserQuestion::Question;
using QuestionBar::ForwardButton;
using QuestionBar::State;
using Texts = std::vector<std::string>;

// Sets no header and leaves multiSelect at its default, which the single-select tests need to be
// false. Each option gets a label and no description.
Question single(std::string text, Texts labels) {
    Question q;
    q.question = std::move(text);
    // The labels arrive by value, so the loop can move each one out of its own copy.
    for (std::string& label : labels)
        q.options.push_back({std::move(label), std::nullopt});
    return q;
}

Question multi(std::string text, Texts labels) {
    Question q = single(std::move(text), std::move(labels));
    q.multiSelect = true;
    return q;
}

// Varies just the tool name and the input, the two things the table in the next test changes; the
// id is a fixed filler value.
ApprovalRequest questionRequest(std::string toolName, JSONValue input) {
    ApprovalRequest r;
    r.id = ApprovalID("approval-1");
    r.toolName = std::move(toolName);
    r.input = std::move(input);
    return r;
}

// The bar claims a request when the tool name matches exactly, letter case and prefix included,
// and the input is an object whose "questions" is a non-empty array. Otherwise questionsFor
// returns nothing.
TEST(QuestionBarRules, OnlyReadableInputOfTheQuestionToolGetsTheQuestionBar) {
    const JSONValue readable = JSONValue::parse(
        R"({"questions":[{"question":"Which?","header":"Pick","multiSelect":true,
            "options":[{"label":"A","description":"first"},{"label":"B"}]}]})");
    struct Case {
        const char* what;
        std::string tool;
        JSONValue input;
        std::optional<std::size_t> questions; // nothing: the approval bar answers it
    };
    const Case cases[] = {
        {"a readable question", "AskUserQuestion", readable, 1},
        {"the tool name in another case", "askuserquestion", readable, std::nullopt},
        {"another tool with question-shaped input", "Bash", readable, std::nullopt},
        {"a qualified name that ends like it", "mcp__other__AskUserQuestion", readable, std::nullopt},
        {"a null input", "AskUserQuestion", JSONValue(), std::nullopt},
        {"an array input", "AskUserQuestion", JSONValue::parse(R"([{"question":"Which?"}])"), std::nullopt},
        {"no questions member", "AskUserQuestion", JSONValue::parse(R"({"question":"Which?"})"),
         std::nullopt},
        {"questions not an array", "AskUserQuestion", JSONValue::parse(R"({"questions":{"0":{}}})"),
         std::nullopt},
        {"questions a text", "AskUserQuestion", JSONValue::parse(R"({"questions":"Which?"})"), std::nullopt},
        {"no questions at all", "AskUserQuestion", JSONValue::parse(R"({"questions":[]})"), std::nullopt},
        // Elements of the wrong kind read as questions with every default, as the tool's own
        // reader does; the user can still answer them through "Other…" or deny.
        {"elements of the wrong kind", "AskUserQuestion", JSONValue::parse(R"({"questions":[42,null]})"), 2},
    };
    for (const Case& c : cases) {
        const auto read = QuestionBar::questionsFor(questionRequest(c.tool, c.input));
        EXPECT_EQ(read.has_value(), c.questions.has_value()) << c.what;
        // EXPECT_EQ does not stop the test, so both optionals are checked again before either is
        // dereferenced; a mismatch is then reported rather than read through.
        if (read && c.questions) {
            EXPECT_EQ(read->size(), *c.questions) << c.what;
        }
    }

    const auto read = QuestionBar::questionsFor(questionRequest("AskUserQuestion", readable));
    // An ASSERT, because front() below would otherwise read an empty optional.
    ASSERT_TRUE(read);
    const Question expected{"Pick", "Which?", true, {{"A", "first"}, {"B", std::nullopt}}};
    EXPECT_EQ(read->front(), expected);
    // Each member has the wrong JSON type and falls back on its own: the number 7 gives an empty
    // text, "yes" gives false, the string of options gives no options, and the header false gives
    // none. The question itself is still kept.
    const auto defaults = QuestionBar::questionsFor(questionRequest(
        "AskUserQuestion", JSONValue::parse(R"({"questions":[{"question":7,"multiSelect":"yes",
            "options":"A, B","header":false}]})")));
    ASSERT_TRUE(defaults);
    EXPECT_EQ(defaults->front(), (Question{std::nullopt, "", false, {}}));
}

// The counter takes a zero-based step and the number of questions, so (2, 3) reads "Question 3 of
// 3"; a lone question gets no counter.
TEST(QuestionBarRules, CounterHeaderAndMarks) {
    EXPECT_EQ(QuestionBar::counterText(0, 1), std::nullopt);
    EXPECT_EQ(QuestionBar::counterText(0, 3), "Question 1 of 3");
    EXPECT_EQ(QuestionBar::counterText(2, 3), "Question 3 of 3");

    Question q = single("Which?", {});
    EXPECT_EQ(QuestionBar::headerText(q), std::nullopt);
    q.header = "";
    EXPECT_EQ(QuestionBar::headerText(q), std::nullopt);
    // Upper-casing must follow Unicode rules: "ß" becomes "SS", so the result can have more
    // letters than the header. A byte-wise ASCII conversion would fail here.
    q.header = "Straße plan";
    EXPECT_EQ(QuestionBar::headerText(q), "STRASSE PLAN");

    // The first argument is whether several answers are allowed, which picks square or circle; the
    // second is whether the mark is on, which picks the filled form.
    EXPECT_EQ(QuestionBar::markSymbol(true, true), "checkmark.square.fill");
    EXPECT_EQ(QuestionBar::markSymbol(true, false), "square");
    EXPECT_EQ(QuestionBar::markSymbol(false, true), "largecircle.fill.circle");
    EXPECT_EQ(QuestionBar::markSymbol(false, false), "circle");
}

// A user's action on the question shown, and what the question's answer is after it.
struct Action {
    enum Kind { option, otherMark, type } kind;
    // The label for option and the whole new field text for type, not just the added keys;
    // otherMark ignores it.
    std::string value;
    Texts answers;
    bool otherOn;
    std::string otherText;
};

// Runs the actions on one State without resetting it, so each expected row depends on the rows
// before it. Inserting or reordering a row changes what the later ones must say.
void play(const Question& q, const std::vector<Action>& actions, const char* what) {
    State state({q});
    int n = 0;
    for (const Action& a : actions) {
        // Counts from 1, so a failure message names the row as a reader would count it in the
        // table.
        ++n;
        if (a.kind == Action::option) state.toggle(q, a.value);
        if (a.kind == Action::otherMark) state.toggleOther(q);
        if (a.kind == Action::type) state.editOther(q, a.value);
        EXPECT_EQ(state.answers(q), a.answers) << what << ", action " << n;
        EXPECT_EQ(state.isOtherActive(q), a.otherOn) << what << ", action " << n;
        EXPECT_EQ(state.otherText(q), a.otherText) << what << ", action " << n;
        // The State holds just this question, so allAnswered() must agree with whether its answer
        // list is non-empty. Blank "Other…" text therefore leaves it unanswered even while the
        // mark is on.
        EXPECT_EQ(state.allAnswered(), !a.answers.empty()) << what << ", action " << n;
    }
}

TEST(QuestionBarRules, SingleSelectKeepsOneAnswer) {
    const Question q = single("Which colour?", {"Red", "Green", "Blue"});
    play(q,
         {
             {Action::option, "Red", {"Red"}, false, ""},
             {Action::option, "Blue", {"Blue"}, false, ""},
             {Action::option, "Blue", {}, false, ""}, // clicking the chosen one again clears it
         },
         "options");
    // The mark and the text are separate: switching the mark off hides "Teal" from the answers but
    // keeps it in the field. Emptying the text does not switch the mark off, nor does it bring
    // back the option that typing cleared.
    play(q,
         {
             {Action::option, "Red", {"Red"}, false, ""},
             {Action::type, "Teal", {"Teal"}, true, "Teal"},      // typing switches it on, clears Red
             {Action::option, "Green", {"Green"}, false, "Teal"}, // an option switches it off, text kept
             {Action::otherMark, "", {"Teal"}, true, "Teal"},     // back on: the text returns, Green goes
             {Action::type, "", {}, true, ""},                    // cleared to empty: still on, but no answer
             {Action::type, "  \n ", {}, true, "  \n "},          // blank text is no answer
             {Action::type, "  Teal \n", {"Teal"}, true, "  Teal \n"}, // trimmed at both ends
             {Action::otherMark, "", {}, false, "  Teal \n"},
         },
         "other");
}

TEST(QuestionBarRules, MultiSelectCombinesOptionsAndOtherInTheOptionsOrder) {
    // Labels are listed in neither click nor alphabetical order, so a result sorted by either
    // would fail. The "Other…" text comes after the chosen options: Fuzz, clicked after " Bench "
    // was typed, still lands between Unit and Lint.
    const Question q = multi("Which checks?", {"Unit", "Fuzz", "Lint"});
    play(q,
         {
             {Action::option, "Lint", {"Lint"}, false, ""},
             {Action::option, "Unit", {"Unit", "Lint"}, false, ""}, // the options' order, not the clicks'
             {Action::type, " Bench ", {"Unit", "Lint", "Bench"}, true, " Bench "}, // choices kept
             {Action::option, "Fuzz", {"Unit", "Fuzz", "Lint", "Bench"}, true, " Bench "},
             {Action::option, "Unit", {"Fuzz", "Lint", "Bench"}, true, " Bench "},
             {Action::otherMark, "", {"Fuzz", "Lint"}, false, " Bench "},
             {Action::otherMark, "", {"Fuzz", "Lint", "Bench"}, true, " Bench "},
             {Action::type, "   ", {"Fuzz", "Lint"}, true, "   "},
         },
         "multi");
}

TEST(QuestionBarRules, ThreeQuestionsStepForwardOnlyWhenAnsweredAndKeepEveryAnswer) {
    const Question first = single("First?", {"A", "B"});
    const Question second = multi("Second?", {"C", "D"});
    const Question third = single("Third?", {"E"});
    State state({first, second, third});
    // Compares addresses: currentQuestion() points into the State's own list, not at the local
    // copy named first.
    EXPECT_EQ(state.currentQuestion(), &state.questions()[0]);
    EXPECT_FALSE(state.showsBack());
    EXPECT_EQ(state.forwardButton(), ForwardButton::next);
    EXPECT_FALSE(state.forwardEnabled());
    EXPECT_FALSE(state.next()) << "an unanswered question cannot be passed";
    EXPECT_FALSE(state.back());
    // Refused moves in either direction must leave the step where it was.
    EXPECT_EQ(state.step(), 0);

    state.toggle(first, "B");
    EXPECT_TRUE(state.forwardEnabled());
    ASSERT_TRUE(state.next());
    EXPECT_TRUE(state.showsBack());
    EXPECT_FALSE(state.forwardEnabled());
    // Typing alone answers a multi-select question, since editOther also switches "Other…" on; no
    // option need be chosen before next() succeeds.
    state.editOther(second, "mine");
    ASSERT_TRUE(state.next());
    // The button's kind follows the position, its enabled state follows the answers, so on the
    // last question Submit appears while still disabled.
    EXPECT_EQ(state.forwardButton(), ForwardButton::submit);
    EXPECT_FALSE(state.forwardEnabled()) << "Submit waits for every question";
    EXPECT_FALSE(state.next()) << "there is no question after the last";

    // Back needs no answer on the question being left: the third is still open here. The two
    // next() calls further down then succeed without answering again, which shows that stepping
    // keeps the stored answers.
    ASSERT_TRUE(state.back());
    ASSERT_TRUE(state.back());
    EXPECT_EQ(state.step(), 0);
    EXPECT_EQ(state.answers(first), Texts{"B"});
    EXPECT_EQ(state.answers(second), Texts{"mine"});
    ASSERT_TRUE(state.next());
    ASSERT_TRUE(state.next());
    state.toggle(third, "E");
    EXPECT_TRUE(state.forwardEnabled());
    // Selections are keyed by question text, and each value is a list, even for single-select
    // questions.
    const AskUserQuestion::Selections expected{{"First?", {"B"}}, {"Second?", {"mine"}}, {"Third?", {"E"}}};
    EXPECT_EQ(state.selections(), expected);
}

// With one question the first step is also the last, so Submit replaces Next from the start and
// Back stays hidden.
TEST(QuestionBarRules, ASingleQuestionSubmitsAtOnce) {
    const Question only = single("Only?", {});
    State state({only});
    EXPECT_EQ(state.forwardButton(), ForwardButton::submit);
    EXPECT_FALSE(state.showsBack());
    EXPECT_FALSE(state.forwardEnabled());
    // A question without options is answered through "Other…" alone.
    state.editOther(only, "Something else");
    EXPECT_TRUE(state.forwardEnabled());
}

TEST(QuestionBarRules, SubmissionAddsTheAnswersAndKeepsTheRestOfTheInput) {
    const JSONValue input = JSONValue::parse(R"({"questions":[
        {"question":"Colour?","options":[{"label":"A"},{"label":"Z"}]},
        {"question":"Sizes?","multiSelect":true,"options":[{"label":"B"},{"label":"C"},{"label":"D"}]},
        {"question":"Unanswered multi?","multiSelect":true,"options":[{"label":"E"}]}],
        "metadata":{"source":"agent"},"answers":{"stale":"left by the agent"}})");
    const auto questions = QuestionBar::questionsFor(questionRequest("AskUserQuestion", input));
    ASSERT_TRUE(questions);
    State state(*questions);
    // The third question is left unanswered and C is toggled before B. The submission must cope
    // with the first and put the second back in option order.
    state.toggle((*questions)[0], "A");
    state.toggle((*questions)[1], "C");
    state.toggle((*questions)[1], "B");

    const Decision decision = state.submission(input);
    const auto* allow = decision.payloadIf<Decision::Allow>();
    // ASSERTs guard the pointer and the optional that are dereferenced next.
    ASSERT_NE(allow, nullptr);
    ASSERT_TRUE(allow->updatedInput);
    const JSONValue& updated = *allow->updatedInput;
    // A single-select answer is written as a plain string, a multi-select one as an array, which
    // stays an array when empty. The "stale" entry is gone, so the old answers object is replaced,
    // not merged.
    EXPECT_EQ(*updated["answers"],
              JSONValue::parse(R"({"Colour?":"A","Sizes?":["B","C"],"Unanswered multi?":[]})"));
    EXPECT_EQ(*updated["questions"], *input["questions"]);
    EXPECT_EQ(*updated["metadata"], *input["metadata"]);
    // The input already had "answers", so replacing it leaves the member count at three; an extra
    // member would show up here.
    EXPECT_EQ(updated.objectValue()->size(), input.objectValue()->size());

    const Decision refused = QuestionBar::denial();
    const auto* deny = refused.payloadIf<Decision::Deny>();
    ASSERT_NE(deny, nullptr);
    EXPECT_EQ(deny->reason, "Denied from Morvane");
}

TEST(QuestionBarRules, RepeatedLabelsAreOneChoiceAndRepeatedQuestionsShareTheirAnswers) {
    // "Same" appears twice, yet one toggle selects it once and a second toggle clears it, because
    // choices are kept by label and not by position. "Other" is an ordinary label here.
    const Question twice = multi("Pick?", {"Same", "Other", "Same"});
    State labels({twice});
    labels.toggle(twice, "Same");
    EXPECT_EQ(labels.answers(twice), Texts{"Same"});
    labels.toggle(twice, "Same");
    EXPECT_TRUE(labels.answers(twice).empty());

    // The second question repeats the first one's text with options of its own: the choice made
    // on the first shows on the second too, after the second's own labels.
    const Question first = multi("Pick?", {"A", "B"});
    const Question again = multi("Pick?", {"B", "C"});
    State shared({first, again});
    shared.toggle(first, "A");
    shared.toggle(first, "B");
    EXPECT_EQ(shared.answers(again), (Texts{"B", "A"}));
    EXPECT_TRUE(shared.isSelected(again, "B"));
    // Both questions have the text "Pick?", so they share one key in the selections.
    EXPECT_EQ(shared.selections().size(), 1u);
    const JSONValue input = JSONValue::parse(R"({"questions":[
        {"question":"Pick?","multiSelect":true,"options":[{"label":"A"},{"label":"B"}]},
        {"question":"Pick?","multiSelect":true,"options":[{"label":"B"},{"label":"C"}]}]})");
    const Decision decision = shared.submission(input);
    const auto* allow = decision.payloadIf<Decision::Allow>();
    ASSERT_NE(allow, nullptr);
    // The shared entry follows the second question's order: B is its own label and comes first, A
    // is foreign to it and follows. The first question's order would have given A, B.
    EXPECT_EQ(*(*allow->updatedInput)["answers"], JSONValue::parse(R"({"Pick?":["B","A"]})"));
}

TEST(QuestionBarRules, ARunawayTextIsShownCutButTravelsWhole) {
    const std::string ellipsis = "\u2026";
    // Each letter takes 1 byte and its hundred marks 2 bytes each, so one visible character is 201
    // bytes and the whole text 201,000.
    std::string zalgo; // one letter under a hundred combining marks, a thousand times
    for (int i = 0; i < 1000; ++i) {
        zalgo += "e";
        for (int j = 0; j < 100; ++j)
            zalgo += "\u0301";
    }
    constexpr std::size_t limit = QuestionBar::shownTextLimit;
    // Half the limit in 1-byte letters and half in 2-byte ones gives one and a half times the
    // limit in bytes but exactly the limit in characters, provided the limit is even. A cut that
    // counted bytes would shorten it wrongly.
    std::string accented(limit / 2, 'y'); // more bytes than the limit, fewer characters
    for (std::size_t i = 0; i < limit / 2; ++i)
        accented += "\u00e9";
    struct Case {
        const char* what;
        std::string text;
        std::size_t characters; // shown; 0: not counted
        bool cut;
    };
    const Case cases[] = {
        {"a short text", "Which one?", 10, false},
        {"exactly the limit", std::string(limit, 'a'), limit, false},
        {"one past the limit", std::string(limit + 1, 'a'), limit, true},
        {"a megabyte", std::string(1 << 20, 'a'), limit, true},
        {"more bytes than the limit, fewer characters", accented, limit, false},
        {"characters of hundreds of bytes each", zalgo, 0, true},
    };
    for (const Case& c : cases) {
        const std::string shown = QuestionBar::shownText(c.text);
        // A cut must not fall inside a multi-byte sequence.
        EXPECT_TRUE(text::isValidUTF8(shown)) << c.what;
        EXPECT_EQ(shown.ends_with(ellipsis), c.cut) << c.what;
        if (!c.cut) {
            EXPECT_EQ(shown, c.text) << c.what;
        }
        if (c.characters) {
            // The ellipsis counts towards the limit: a text one past it is shown as limit - 1
            // letters plus the ellipsis.
            EXPECT_EQ(text::graphemeCount(shown), c.characters) << c.what;
        }
        // Counting characters cannot bound the size when one character may take 201 bytes, so the
        // shown text must also stay within 64 bytes per allowed character, plus the ellipsis.
        EXPECT_LE(shown.size(), limit * 64 + ellipsis.size()) << c.what;
    }
}

TEST(QuestionBarRules, HugeTextsTravelWhole) {
    const std::string hugeLabel(1 << 20, 'x');
    // The spaces and newline at the ends are trimmed from the answer but stay in the field, so
    // both results below differ by exactly those three characters.
    const std::string hugeOther = "  " + std::string(1 << 20, 'y') + "\n";
    const Question q = multi(std::string(1 << 20, 'q'), {hugeLabel, "short"});
    State state({q});
    state.toggle(q, hugeLabel);
    state.editOther(q, hugeOther);
    const Texts answers = state.answers(q);
    // Stops the test before the indexing below if an answer is missing.
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0], hugeLabel);
    EXPECT_EQ(answers[1], std::string(1 << 20, 'y'));
    EXPECT_EQ(state.otherText(q), hugeOther) << "the field keeps what was typed";
}

} // namespace
} // namespace morvane
