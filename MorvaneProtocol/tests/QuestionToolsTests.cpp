/*
 * Checks both directions of the question tool, and the reading of a plan from the plan tool's
 * input. JSON input becomes a list of questions, chosen labels are written back into that input as
 * answers, and the tool's result text is read back into labels. The question text ties these steps
 * together: it serves as the id, as the key of the written answers and as the marker searched for
 * in the result. Splitting an answer into labels relies on the options of its question, because
 * labels may contain commas themselves.
 */
#include <gtest/gtest.h>

#include "MorvaneProtocol/QuestionTools.h"
#include "ProtocolTestSupport.h"

namespace morvane {
namespace {

namespace Ask = AskUserQuestion;
using Labels = std::vector<std::string>;

// Makes a question without header, multiple choice or descriptions, for tests where only the text
// and the labels matter. An empty list of labels gives a question with free answers.
Ask::Question single(std::string question, Labels labels) {
    Ask::Question q{std::nullopt, std::move(question), false, {}};
    for (auto& l : labels)
        q.options.push_back({std::move(l), std::nullopt});
    return q;
}

TEST(QuestionTools, ToolNames) {
    EXPECT_EQ(Ask::toolName, "AskUserQuestion");
    EXPECT_EQ(ExitPlanMode::toolName, "ExitPlanMode");
}

// ---------------------------------------------------------------------------------------------
// Reading the questions.

TEST(AskUserQuestionRead, FullInput) {
    const auto questions = Ask::questions(parse(R"({"questions":[
        {"header":"Colour","question":"Which colour?","multiSelect":true,
         "options":[{"label":"Red","description":"warm"},{"label":"Blue"}]},
        {"question":"Ship now?","options":[{"label":"Yes"},{"label":"No"}],"extra":1}
      ],"other":"passes"})"));
    ASSERT_TRUE(questions);
    // The initialisers are header, question, multiSelect and options. Members the reader does not
    // know, such as "extra" and "other", are passed over without an error.
    const std::vector<Ask::Question> expected{
        {"Colour", "Which colour?", true, {{"Red", "warm"}, {"Blue", std::nullopt}}},
        {std::nullopt, "Ship now?", false, {{"Yes", std::nullopt}, {"No", std::nullopt}}},
    };
    EXPECT_EQ(*questions, expected);
    // Questions and options carry no id of their own: the question text and the label serve as
    // one, so two questions with the same text share an id.
    EXPECT_EQ((*questions)[0].id(), "Which colour?");
    EXPECT_EQ((*questions)[0].options[1].id(), "Blue");
}

TEST(AskUserQuestionRead, NoQuestionsGiveNothing) {
    // An empty list counts as no questions, so a result that is present holds at least one.
    for (const char* input : {"null", "[]", R"("questions")", "{}", R"({"questions":null})",
                              R"({"questions":{"question":"x"}})", R"({"questions":[]})"})
        EXPECT_FALSE(Ask::questions(parse(input))) << input;
}

TEST(AskUserQuestionRead, MalformedMembersReadAsDefaults) {
    // A broken member costs only itself. The number 3 still takes up a place in the list, and so
    // does the option 7, so positions in the result match positions in the input.
    const auto questions = Ask::questions(parse(R"({"questions":[
        3,
        {"header":5,"question":["q"],"multiSelect":"true","options":"Red"},
        {"question":"Q","multiSelect":false,"options":[7,{"description":"no label"},{"label":"L","description":1}]}
      ]})"));
    ASSERT_TRUE(questions);
    const std::vector<Ask::Question> expected{
        {std::nullopt, "", false, {}}, // not an object: every default, but not dropped
        {std::nullopt, "", false, {}}, // wrong kinds are never converted
        {std::nullopt, "Q", false, {{"", std::nullopt}, {"", "no label"}, {"L", std::nullopt}}},
    };
    EXPECT_EQ(*questions, expected);
}

// ---------------------------------------------------------------------------------------------
// Writing the answers back.

TEST(AskUserQuestionUpdate, WritesAnswersAndKeepsOtherMembers) {
    const JSONValue original = parse(R"({"questions":[
        {"question":"Which colour?","multiSelect":true,"options":[{"label":"A"},{"label":"B"}]},
        {"question":"Ship now?","options":[{"label":"Yes"},{"label":"No"}]},
        {"question":"Unanswered single"},
        {"question":"Unanswered multi","multiSelect":true}
      ],"answers":{"stale":"x"},"metadata":{"source":"agent"}})");
    // A multiple choice is written as an array in the order of selection, here B before A. A
    // single choice is written as plain text from the first label, so "No" wins and "Yes" is
    // dropped. Unanswered questions get an empty array or empty text according to their kind.
    const JSONValue updated =
        Ask::updatedInput(original, {{"Which colour?", {"B", "A"}}, {"Ship now?", {"No", "Yes"}}});
    // Starting from a copy of the original shows that the questions and the metadata must survive.
    // The old answers are replaced as a whole, so "stale" disappears.
    JSONValue expected = original;
    expected.mutableObject()->set("answers", parse(R"({"Which colour?":["B","A"],"Ship now?":"No",
        "Unanswered single":"","Unanswered multi":[]})"));
    EXPECT_EQ(updated, expected);
}

TEST(AskUserQuestionUpdate, InputThatIsNotAnObject) {
    // A value that is no object is replaced by a new one. The selection for "a" is not written,
    // since the input has no question with that text.
    for (const char* input : {"null", "[1]", R"("x")"})
        EXPECT_EQ(Ask::updatedInput(parse(input), {{"a", {"b"}}}), parse(R"({"answers":{}})")) << input;
    // An object without questions keeps its members and gains empty answers.
    EXPECT_EQ(Ask::updatedInput(parse(R"({"k":1})"), {}), parse(R"({"k":1,"answers":{}})"));
}

TEST(AskUserQuestionUpdate, LaterQuestionWithTheSameTextWins) {
    const JSONValue original = parse(R"({"questions":[
        {"question":"Q","multiSelect":true},{"question":"Q","multiSelect":false}]})");
    // Both questions write to the key "Q". The first would give ["x","y"], then the second, a
    // single choice, replaces it with "x".
    const JSONValue updated = Ask::updatedInput(original, {{"Q", {"x", "y"}}});
    EXPECT_EQ(*updated["answers"], parse(R"({"Q":"x"})"));
}

// ---------------------------------------------------------------------------------------------
// Splitting one answer into labels.

TEST(AskUserQuestionLabels, SplitTable) {
    // An answer equal to one option is taken whole. Otherwise labels are matched from the left,
    // the longest first, each ending at a comma or at the end of the text. In "Yes, please, No"
    // the label "Yes, please" is taken, then the comma and the space are skipped and "No" is left.
    // If any part matches no option, the whole answer comes back as a single label, so no text is
    // lost.
    struct Row {
        const char* answer;
        Labels options;
        Labels expected;
    } rows[] = {
        {"Red", {"Red", "Blue"}, {"Red"}},
        {"Red, Blue", {"Red", "Blue"}, {"Red", "Blue"}},
        {"Red,Blue", {"Red", "Blue"}, {"Red", "Blue"}},
        {"Red,   Blue", {"Red", "Blue"}, {"Red", "Blue"}}, // any run of spaces
        {"Blue, Red", {"Red", "Blue"}, {"Blue", "Red"}},   // the answer's order, not the options'
        {"Purple", {"Red", "Blue"}, {"Purple"}},
        {"Red, Purple", {"Red", "Blue"}, {"Red, Purple"}}, // matched labels are dropped
        {"Redder", {"Red", "Blue"}, {"Redder"}},           // a label must end at a comma
        {"Red,", {"Red", "Blue"}, {"Red"}},
        {"Red, ", {"Red", "Blue"}, {"Red"}},
        {"", {"Red"}, {}},
        {"", {""}, {""}},                                                         // exact match comes first
        {"Yes, please, No", {"Yes", "Yes, please", "No"}, {"Yes, please", "No"}}, // longest wins
        {"Yes, please, No", {"Yes", "Yes, please"}, {"Yes, please, No"}},
        {"Yes, please", {"Yes", "Yes, please"}, {"Yes, please"}},
        {"Red,\tBlue", {"Red", "Blue"}, {"Red,\tBlue"}}, // only U+0020 is skipped
        {"Anything", {}, {"Anything"}},
    };
    for (const Row& r : rows)
        EXPECT_EQ(Ask::selectedLabels(r.answer, r.options), r.expected) << r.answer;
}

TEST(AskUserQuestionLabels, NonASCIILabels) {
    // The letter é is written as its two UTF-8 bytes C3 A9, so the result does not depend on the
    // encoding of the source. "Ete" without accents has to stay a different label.
    EXPECT_EQ(Ask::selectedLabels("\xC3\xA9t\xC3\xA9, Ete", {"Ete", "\xC3\xA9t\xC3\xA9"}),
              (Labels{"\xC3\xA9t\xC3\xA9", "Ete"}));
}

// ---------------------------------------------------------------------------------------------
// Reading the answers from the tool result.

TEST(AskUserQuestionAnswers, ReadsEachAnsweredQuestion) {
    // The third question does not occur in the result text and must get no entry, not an empty
    // one.
    const std::vector<Ask::Question> questions{
        single("Which colour?", {"Red", "Blue"}),
        single("Ship now?", {"Yes", "No"}),
        single("Never asked", {"X"}),
    };
    // Each answer is found by its question in quotation marks followed by =" and then split with
    // that question's own options. The sentences around the pairs are ignored.
    const std::string result =
        R"(User has answered your questions: "Which colour?"="Red, Blue", "Ship now?"="No". You can now continue.)";
    const Ask::Selections expected{{"Which colour?", {"Red", "Blue"}}, {"Ship now?", {"No"}}};
    EXPECT_EQ(Ask::answers(result, questions), expected);
}

TEST(AskUserQuestionAnswers, QuotationMarksInsideTheAnswer) {
    // Without options nothing can be split, so the answer comes back whole and shows exactly where
    // its end was found.
    const std::vector<Ask::Question> questions{single("Name?", {})};
    // A quotation mark followed by a letter belongs to the answer.
    EXPECT_EQ(Ask::answers(R"("Name?"="call it "Foo"bar", "x"="y")", questions),
              (Ask::Selections{{"Name?", {R"(call it "Foo"bar)"}}}));
    // The mark after hi is followed by another mark and stays in the answer. The last one, at the
    // end of the text, closes it.
    EXPECT_EQ(Ask::answers(R"("Name?"="say "hi"")", questions),
              (Ask::Selections{{"Name?", {R"(say "hi")"}}}));
    // The mark before b is part of the answer, while the one before the full stop closes it.
    EXPECT_EQ(Ask::answers(R"("Name?"="a"b".)", questions), (Ask::Selections{{"Name?", {R"(a"b)"}}}));
}

TEST(AskUserQuestionAnswers, UnansweredQuestionsHaveNoEntry) {
    const std::vector<Ask::Question> questions{single("Q", {"A"})};
    // The case with the empty answer matters most: reading has to stop at once and not run on to a
    // later mark, which would make the text about "R" part of the answer to "Q".
    for (const char* result : {
             "",
             R"("Q"="A)",          // no closing mark
             R"("Q"="A"x)",        // a closing candidate followed by a letter only
             R"("Q"="", "R"="A")", // empty answer
             R"("Q" = "A")",       // not the marker
             R"(Q="A")",
         })
        EXPECT_TRUE(Ask::answers(result, questions).empty()) << result;
}

TEST(AskUserQuestionAnswers, SameQuestionTextTakesTheLaterQuestionsOptions) {
    // The first question's options would split "A, B" into two labels. The second offers only "A",
    // so "B" matches nothing and the text stays whole.
    const std::vector<Ask::Question> questions{single("Q", {"A", "B"}), single("Q", {"A"})};
    // Under the second question's options "A, B" is not made of labels.
    EXPECT_EQ(Ask::answers(R"("Q"="A, B")", questions), (Ask::Selections{{"Q", {"A, B"}}}));
}

TEST(AskUserQuestionAnswers, RoundTripThroughTheUpdatedInput) {
    // The interface writes the answers; the agent's tool echoes them; the transcript reads them.
    const JSONValue input = parse(R"({"questions":[{"question":"Pick","multiSelect":true,
        "options":[{"label":"One, two"},{"label":"Three"}]}]})");
    const auto questions = Ask::questions(input);
    ASSERT_TRUE(questions);
    // Cutting at each comma would give three labels. Matching against the options keeps "One, two"
    // together and gives two.
    EXPECT_EQ(Ask::answers(R"("Pick"="One, two, Three".)", *questions),
              (Ask::Selections{{"Pick", {"One, two", "Three"}}}));
}

// ---------------------------------------------------------------------------------------------
// The plan tool.

TEST(ExitPlanModePlan, ReadsPlanAndPath) {
    // In the raw string \n is a JSON escape that the parser turns into a line break, while in the
    // expected value it is the C++ escape for the same character.
    EXPECT_EQ(ExitPlanMode::plan(parse(R"({"plan":"# Plan\n1. Do it","planFilePath":"/tmp/plan.md"})")),
              (ExitPlanMode::Plan{"# Plan\n1. Do it", "/tmp/plan.md"}));
    // Leading line breaks and spaces are kept, in the plan and in the path.
    EXPECT_EQ(ExitPlanMode::plan(parse(R"({"plan":"\n  Step one  ","planFilePath":" p "})")),
              (ExitPlanMode::Plan{"\n  Step one  ", " p "}));
}

TEST(ExitPlanModePlan, PathOnlyWhenNonEmptyText) {
    // An unusable path is dropped without costing the plan: empty text, a number, null and a
    // missing key all read as no path.
    for (const char* input : {R"({"plan":"x","planFilePath":""})", R"({"plan":"x","planFilePath":3})",
                              R"({"plan":"x","planFilePath":null})", R"({"plan":"x"})"})
        EXPECT_EQ(ExitPlanMode::plan(parse(input)), (ExitPlanMode::Plan{"x", std::nullopt})) << input;
}

TEST(ExitPlanModePlan, NoUsablePlanGivesNothing) {
    // A plan of white space alone counts as none, and that includes the no-break space U+00A0 and
    // the line separator U+2028. A path without a plan is not enough either.
    for (const char* input :
         {"null", R"("plan")", "{}", R"({"plan":null})", R"({"plan":["a"]})", R"({"plan":""})",
          R"({"plan":" \n\t\r\n "})", R"({"plan":"\u00a0\u2028"})", R"({"planFilePath":"/tmp/p.md"})"})
        EXPECT_FALSE(ExitPlanMode::plan(parse(input))) << input;
}

} // namespace
} // namespace morvane
