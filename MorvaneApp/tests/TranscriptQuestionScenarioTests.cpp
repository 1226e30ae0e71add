// The agent asks the user multiple-choice questions through the CLI's question tool; the approval
// coordinator answers them as the question bar would, and the transcript's card reads the
// question and the chosen options back from the CLI's own result text.

#include <gtest/gtest.h>

#include <QApplication>
#include <QStyleFactory>
#include <string>
#include <vector>

#include "MorvaneAppRules/AnsweredQuestionCardContent.h"
#include "MorvaneAppRules/TranscriptDisplay.h"
#include "MorvaneAppRules/TranscriptRowRoute.h"
#include "MorvaneProtocol/QuestionTools.h"
#include "QtSupport/QtTestSupport.h"
#include "TranscriptScenarioSupport.h"
#include "Widgets/AnimationTimer.h"
#include "Widgets/SymbolIcons.h"
#include "WorkCards/AnsweredQuestionCard.h"

namespace morvane {
namespace {

using namespace morvane::testing;
namespace AQ = AnsweredQuestionContent;

// These strings have to match the recorded question input and the result fixture letter for
// letter: the selections, the expected card and the search for the second answer all use them.
const std::string firstQuestion = "Which part of the parser should I fix first?";
const std::string secondQuestion = "Which checks should run afterwards?";

// One option for the first question and two for the second, so a single and a multiple choice both
// pass through the decision, the result text and the card.
const AskUserQuestion::Selections chosen{{firstQuestion, {"Lexer"}},
                                         {secondQuestion, {"Unit tests", "Lint"}}};

// What the card shows for these answers, top to bottom.
const AQ::Content expectedContent{{
    {"PARSER", firstQuestion, {{"Lexer", "The tokenizer drops the last token"}}},
    {"CHECKS", secondQuestion, {{"Unit tests", "Fast, every file"}, {"Lint", "Style only"}}},
}};

using TranscriptQuestionScenario = TranscriptScenarioTest;

TEST_F(TranscriptQuestionScenario, TheAnsweredQuestionsCardReadsTheCLIsOwnResult) {
    // Both turns are scripted before the run starts: the first ends in a tool call, the second is
    // the text that follows once the call has its result. The id toolu_ask finds the call again
    // among the projected items.
    standIn.script(
        StandInTurn::toolUse("Two things first.", {"toolu_ask", "AskUserQuestion", recordedQuestionInput()}));
    standIn.script(StandInTurn::text("Fixing the lexer, then the unit tests and lint."));

    // The callback plays the user. It allows the call with an input that carries the chosen
    // options, so the answers go out in the tool's updated input and come back in its result text.
    const std::vector<AgentEvent> events = runTurn("Fix the parser", [](const ApprovalRequest& request) {
        EXPECT_EQ(request.toolName, AskUserQuestion::toolName);
        return Decision::allow(AskUserQuestion::updatedInput(request.input, chosen));
    });
    // An empty run has to stop here, since back() on an empty vector is undefined.
    ASSERT_FALSE(events.empty());
    ASSERT_TRUE(events.back().kind.is<kind::RunFinished>()) << describeEvents(events);
    ASSERT_EQ(asked.size(), 1u) << "the question waited for the user:\n" << describeEvents(events);

    const std::vector<TranscriptItem> items = project(events);
    // Points into items, which therefore has to stay alive and unchanged for as long as the
    // question is used below.
    const TranscriptItem* question = nullptr;
    for (const TranscriptItem& item : items)
        if (const auto* tool = item.as<TranscriptItem::Tool>(); tool && tool->call->toolCallID == "toolu_ask")
            question = &item;
    ASSERT_NE(question, nullptr);
    const TranscriptItem::Tool& tool = *question->as<TranscriptItem::Tool>();
    ASSERT_NE(tool.result, nullptr);
    EXPECT_FALSE(tool.result->isError) << TranscriptDisplay::resultText(tool.result->content);
    // The recording the test below reads without the CLI.
    const std::string resultText = TranscriptDisplay::resultText(tool.result->content);
    // Ties the stored recording to the live result: when the CLI words its answer differently,
    // this line fails, while the test that reads the recording alone would go on passing.
    EXPECT_EQ(resultText, transcriptFixture("cli-ask-user-question-result.txt"));

    const TranscriptRowRoute route = routeTranscriptRow(*question, {worktree.string(), repo.string(), false});
    ASSERT_EQ(route.kind(), TranscriptRouteKind::answeredQuestion);
    EXPECT_EQ(route.as<RowRoute::AnsweredQuestionCard>()->answers, chosen);

    // The appearance is declared before the window, so it is destroyed after it and stays in force
    // for the window's whole life.
    for (const bool dark : {false, true}) {
        ScopedAppearance appearance(dark);
        TranscriptScenarioWindow window(560);
        QWidget* row =
            drawTranscriptItem(*question, {{worktree.string(), repo.string(), false}}, window.content());
        ASSERT_NE(row, nullptr);
        window.add(row);
        window.show();
        saveViewPNG(window.window(),
                    std::string("TranscriptQuestionScenario/answered-") + (dark ? "dark" : "light"));
        auto* card = dynamic_cast<AnsweredQuestionCard*>(row);
        ASSERT_NE(card, nullptr);
        // Compares the data behind the card; the texts checked below show that the data also
        // reached what the card displays.
        EXPECT_EQ(card->content(), expectedContent);
        const QStringList shown = card->shownTexts();
        EXPECT_TRUE(shown.contains("You answered"));
        EXPECT_TRUE(shown.contains("Fast, every file"));
        EXPECT_FALSE(shown.contains("Fuzzing")) << "unchosen options are never shown";
    }
}

// The recorded result text, without the CLI: the card's answers come from it, and a question the
// text leaves out shows as unanswered.
TEST(TranscriptQuestionRecording, TheCardReadsTheRecordedResultText) {
    const std::string recorded = transcriptFixture("cli-ask-user-question-result.txt");
    const ToolCall call{"toolu_ask", "AskUserQuestion", recordedQuestionInput()};
    const ToolResult result{"toolu_ask", JSONValue(recorded), false};
    EXPECT_EQ(AQ::forToolCall(call, &result, recorded), expectedContent);

    struct Case {
        const char* what;
        std::string text;
        bool isError;
        std::optional<AQ::Content> content;
    };
    // The search includes the opening quote, so the cut at this position keeps the first answer
    // and leaves nothing of the second question.
    const std::size_t second = recorded.find("\"" + secondQuestion + "\"");
    ASSERT_NE(second, std::string::npos);
    AQ::Content firstOnly = expectedContent;
    // An unanswered question keeps its heading and text in the card; only its list of answers is
    // empty.
    firstOnly.questions[1].answers.clear();
    // A result flagged as an error gives no content even with the full text, and neither does a
    // text naming no question. A partly answered text still gives a card.
    const Case cases[] = {
        {"the recording flagged as an error", recorded, true, std::nullopt},
        {"the recording without its second answer", recorded.substr(0, second), false, firstOnly},
        {"a text without answers", "The user closed the question.", false, std::nullopt},
    };
    for (const Case& c : cases) {
        const ToolResult r{"toolu_ask", JSONValue(c.text), c.isError};
        EXPECT_EQ(AQ::forToolCall(call, &r, c.text), c.content) << c.what;
    }
}

} // namespace
} // namespace morvane
