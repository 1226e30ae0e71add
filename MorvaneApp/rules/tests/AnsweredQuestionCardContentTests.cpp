/*
 * Checks how a question call and its answer text become card content. The questions come from the
 * call's JSON input, the answers from text holding "question"="answer" pairs, and the two are
 * joined by the question's wording. Small builders make the JSON and the call; the tests pass
 * these to forToolCall, or go straight to content and description with questions built by hand. A
 * call that does not count as answered gives no card, while a badly shaped question inside an
 * answered call keeps its place with defaults.
 */
#include <gtest/gtest.h>

#include "MorvaneAppRules/AnsweredQuestionCardContent.h"

namespace morvane {
namespace {

namespace Card = AnsweredQuestionContent;

// Leaves the description key out when none is given, so a missing description and an empty one are
// different inputs.
JSONValue option(std::string label, std::optional<std::string> description = std::nullopt) {
    JSONObject object{{"label", JSONValue(std::move(label))}};
    if (description) object.set("description", JSONValue(std::move(*description)));
    return JSONValue(std::move(object));
}

// Two questions: a single choice with a header and a multi-select without one.
JSONValue twoQuestions() {
    return JSONValue::object(
        {{"questions", JSONValue::array({
                           JSONValue::object({
                               {"header", "Colour"},
                               {"question", "Which colour?"},
                               {"multiSelect", false},
                               {"options", JSONValue::array({option("Red", "Warm"), option("Blue", "Cool")})},
                           }),
                           JSONValue::object({
                               {"header", ""},
                               {"question", "Which sizes?"},
                               {"multiSelect", true},
                               {"options", JSONValue::array({option("S", "Small"), option("L", "Large")})},
                           }),
                       })}});
}

// The id matches the "call-1" used by the results in these tests, so call and result belong
// together.
ToolCall questionCall(JSONValue input) {
    return ToolCall{"call-1", std::string(AskUserQuestion::toolName), std::move(input)};
}

TEST(AnsweredQuestionCard, PairsEachQuestionWithItsChosenLabelsAndTheirDescriptions) {
    const auto call = questionCall(twoQuestions());
    // The result's own content differs from the text passed below, which shows that the answers
    // are read from the text argument.
    const ToolResult result{"call-1", JSONValue("ignored"), false};
    const auto card = Card::forToolCall(
        call, &result, R"(User has answered your questions: "Which sizes?"="S, L". You can now continue.)");
    ASSERT_TRUE(card);
    // Rows follow the order of asking, not of answering. The empty header becomes no header, and
    // "S, L" is split into two labels, each looked up among the options of its own question.
    const Card::Content expected{{
        {"COLOUR", "Which colour?", {}}, // unanswered: the card says "No answer recorded"
        {std::nullopt, "Which sizes?", {{"S", "Small"}, {"L", "Large"}}},
    }};
    EXPECT_EQ(*card, expected);
}

TEST(AnsweredQuestionCard, FreeTextAnswersAndRepeatedLabels) {
    // Two options share the label "Foo" so that the lookup has to choose; the first one in the
    // list wins.
    const std::vector<AskUserQuestion::Question> questions{{
        std::nullopt,
        "Name?",
        false,
        {{"Foo", "first"}, {"Foo", "second"}, {"Bar", std::nullopt}, {"Baz", ""}},
    }};
    EXPECT_EQ(Card::description("Foo", questions[0].options), "first");
    EXPECT_EQ(Card::description("Bar", questions[0].options), std::nullopt);
    EXPECT_EQ(Card::description("Baz", questions[0].options), std::nullopt) << "an empty description is none";
    EXPECT_EQ(Card::description("foo", questions[0].options), std::nullopt) << "labels match exactly";

    // The answer matches none of the offered labels, so it is kept as typed, in a row without a
    // description.
    const auto content = Card::content(questions, {{"Name?", {"Something else"}}});
    ASSERT_EQ(content.questions.size(), 1u);
    EXPECT_EQ(content.questions[0].answers, (std::vector<Card::AnswerRow>{{"Something else", std::nullopt}}));
}

// The sharp s has no single capital in the standard full mapping and grows to "SS", so
// upper-casing byte by byte or one character at a time would fail here.
TEST(AnsweredQuestionCard, HeadersAreShownInFullUnicodeUpperCase) {
    const auto content = Card::content({{"straße", "Q", false, {}}}, {});
    EXPECT_EQ(content.questions[0].header, "STRASSE");
}

TEST(AnsweredQuestionCard, CallsThatAreNotAnsweredQuestionsGetNoCard) {
    const std::string answered = R"("Which colour?"="Red")";
    // The two results differ only in the error flag, which alone is enough to withhold the card.
    const ToolResult ok{"call-1", JSONValue(answered), false};
    const ToolResult failed{"call-1", JSONValue(answered), true};
    struct Case {
        const char* what;
        ToolCall call;
        const ToolResult* result;
        std::string text;
    };
    // Each row changes one part of a call that would otherwise get a card, so a failure points at
    // the one condition named in its first field.
    const Case cases[] = {
        {"another tool", ToolCall{"call-1", "Bash", twoQuestions()}, &ok, answered},
        {"no result yet", questionCall(twoQuestions()), nullptr, answered},
        {"an error result", questionCall(twoQuestions()), &failed, answered},
        {"a result without markers", questionCall(twoQuestions()), &ok, "The user answered Red."},
        {"an empty result", questionCall(twoQuestions()), &ok, ""},
        {"an answer to a question never asked", questionCall(twoQuestions()), &ok, R"("Other?"="Red")"},
        {"an input that is a string", questionCall(JSONValue("questions")), &ok, answered},
        {"an input that is null", questionCall(JSONValue()), &ok, answered},
        {"questions that are not an array", questionCall(JSONValue::object({{"questions", 3}})), &ok,
         answered},
        {"no questions", questionCall(JSONValue::object({{"questions", JSONValue(JSONArray{})}})), &ok,
         answered},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Card::forToolCall(c.call, c.result, c.text), std::nullopt) << c.what;
}

TEST(AnsweredQuestionCard, QuestionsOfTheWrongShapeStillDrawWithTheirDefaults) {
    // A question whose members have the wrong kinds keeps its place; nothing throws.
    const auto input = JSONValue::object(
        {{"questions",
          JSONValue::array({
              JSONValue::object({{"question", "Which colour?"}, {"header", 7}, {"options", "Red"}}),
              JSONValue(42),
          })}});
    // Empty result content does not stop the card, because the markers are in the separate text.
    const ToolResult ok{"call-1", JSONValue(""), false};
    const auto card = Card::forToolCall(questionCall(input), &ok, R"("Which colour?"="Red")");
    ASSERT_TRUE(card);
    ASSERT_EQ(card->questions.size(), 2u);
    EXPECT_EQ(card->questions[0].header, std::nullopt);
    // The options value is a string, so there is nothing to look "Red" up in and the answer has no
    // description.
    EXPECT_EQ(card->questions[0].answers, (std::vector<Card::AnswerRow>{{"Red", std::nullopt}}));
    // The bare number 42 still counts as a second question, one with no answers.
    EXPECT_TRUE(card->questions[1].answers.empty());
}

} // namespace
} // namespace morvane
