// The question bar driven as a user drives it, by clicks and keys, with a responder that records
// what the store would be asked; each state it goes through saved as a picture.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyleFactory>
#include <QTest>
#include <QVBoxLayout>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MorvaneAppRules/QuestionBarRules.h"
#include "QtSupport/QtTestSupport.h"
#include "SessionDetailView/ApprovalResponder.h"
#include "SessionDetailView/AskUserQuestionBar.h"
#include "Theme/ThemeQt.h"
#include "Widgets/SymbolIcons.h"

namespace morvane {
namespace {

using namespace morvane::testing;

// One call of `respond`, kept as a pair so that a test can check both what was decided and which
// approval it was decided for.
struct QuestionAnswer {
    ApprovalID approval;
    Decision decision;
};

// Takes the store's place behind the bar. It only appends: no request is ever taken away in
// return, so the bar stays up after an answer and another click adds a second entry, which the
// Deny test counts.
class RecordingQuestionResponder : public ApprovalResponder {
public:
    void respond(const ApprovalID& approval, const Decision& decision) override {
        answers.push_back({approval, decision});
    }
    std::vector<QuestionAnswer> answers;
};

// Only the id and the input differ between tests. Two calls with the same arguments build separate
// requests of equal content, which is how a test hands the bar "the same" request again.
ApprovalRequest questionRequest(const std::string& id, const std::string& input) {
    ApprovalRequest request;
    request.id = ApprovalID(id);
    request.sessionID = SessionID("chat-1");
    request.toolName = "AskUserQuestion";
    request.title = "Questions for you";
    request.input = JSONValue::parse(input);
    return request;
}

// A single choice, a multiple choice and a question without options, as an agent asks them.
const std::string threeQuestions = R"({"questions":[
    {"question":"Which part of the parser should I fix first?","header":"Parser",
     "options":[{"label":"Lexer","description":"The tokenizer drops the last token"},
                {"label":"Grammar","description":"The rules for nested lists"}]},
    {"question":"Which checks should run afterwards?","header":"Checks","multiSelect":true,
     "options":[{"label":"Unit tests","description":"Fast, every file"},
                {"label":"Fuzzing","description":"Slow, finds crashes"},
                {"label":"Lint"}]},
    {"question":"Anything else I should know?","options":[]}],
    "session":"kept as the agent sent it"})";

// Each part has its use: the tags would show as bold if the text were taken for markup, "No" has
// an empty description where "Yes" has none, there is no header, and a lone question needs no
// counter, Back or Next.
const std::string oneQuestion = R"({"questions":[
    {"question":"Ship it <b>now</b>?","options":[{"label":"Yes"},{"label":"No","description":""}]}]})";

// A test calls `show` first: the lookups below go through `bar`, which is null until then. They
// find widgets by object name, accessible name or title, so renaming one of those in the bar
// breaks the tests here even when its behaviour is unchanged.
class AskUserQuestionBarTest : public ::testing::Test {
protected:
    // Runs once, before the first test makes a widget, since Qt allows no widget without an
    // application object. The fixed Fusion style keeps sizes and pictures independent of the
    // desktop's own style.
    static void SetUpTestSuite() {
        ensureQtApplication();
        SymbolIcons::ensureThemeSearchPath();
        QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    }

    // The bar in a window of the app's background at the chat column's width, shown and active
    // so that the window's shortcuts reach it.
    AskUserQuestionBar& show(const ApprovalRequest& request) {
        const auto questions = QuestionBar::questionsFor(request);
        // Not an ASSERT, because gtest's fatal assertions return without a value and this function
        // returns a reference. After a failure the bar is built from an empty list instead.
        EXPECT_TRUE(questions);
        // A second `show` in one test destroys the former window together with its bar and
        // composer, so widget pointers taken before it must not be used after it.
        window = std::make_unique<QWidget>();
        QPalette background = window->palette();
        background.setColor(QPalette::Window, qColor(AppTheme::background()));
        window->setPalette(background);
        window->setAutoFillBackground(true);
        auto* column = new QVBoxLayout(window.get());
        column->setContentsMargins(16, 16, 16, 16);
        // A text field outside the bar, hidden until a test needs a rival for the Return key.
        // While hidden it takes no room in the layout.
        composer = new QPlainTextEdit(window.get());
        composer->setFixedHeight(40);
        composer->hide();
        bar = new AskUserQuestionBar(request, questions.value_or(std::vector<AskUserQuestion::Question>{}),
                                     AppPalette::make(ColorVisionMode::standard, false), responder,
                                     window.get());
        column->addWidget(bar);
        column->addWidget(composer);
        // Takes up the spare height, so that the bar isn't stretched to fill the window.
        column->addStretch(1);
        // The layout's margins leave the bar 592 - 2 * 16 = 560 of the width.
        window->resize(592, 460);
        window->show();
        window->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(window.get()));
        return *bar;
    }

    // The first round of events lets the last click's changes reach the layout before its height
    // is measured at the fixed width; the second lays out the resized window before it is saved.
    // The state ends the file name, as in "AskUserQuestionBarTest.DenyRefusesTheRequest.denied",
    // so two pictures in one test need different states.
    void picture(const std::string& state) {
        QApplication::processEvents();
        window->resize(592, window->layout()->totalHeightForWidth(592));
        QApplication::processEvents();
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        saveViewPNG(*window, std::string(test->test_suite_name()) + "." + test->name() + "." + state);
    }

    // Gives the first visible match, so of two rows with one label only the upper one found is
    // returned. A miss records a failure and returns null, which `click` survives but a direct
    // `->isChecked()` does not.
    QAbstractButton* option(const QString& label) const {
        for (auto* button : bar->findChildren<QAbstractButton*>())
            if (button->accessibleName() == label && button->isVisible()) return button;
        ADD_FAILURE() << "no option " << label.toStdString();
        return nullptr;
    }
    // Hidden buttons count as found. This lets `showing` tell hidden from absent:
    // `EXPECT_FALSE(showing("Back"))` passes only if the button exists and is hidden, since a
    // missing one records a failure here.
    QPushButton* button(std::string_view title) const {
        for (auto* b : bar->findChildren<QPushButton*>())
            if (b->text().toStdString() == title) return b;
        ADD_FAILURE() << "no button " << title;
        return nullptr;
    }
    bool showing(std::string_view title) const {
        const QPushButton* b = button(title);
        return b && b->isVisible();
    }
    // False for a hidden button as well as for a disabled one, so a test that means "shown but
    // disabled" has to check `showing` too.
    bool enabled(std::string_view title) const {
        const QPushButton* b = button(title);
        return b && b->isVisible() && b->isEnabled();
    }
    QString text(const char* name) const {
        for (auto* label : bar->findChildren<QLabel*>(name))
            if (label->isVisible()) return label->text();
        return QStringLiteral("<none>");
    }
    // Unlike `option` and `button`, a miss records no failure here; the caller gets null and must
    // check it where the field may be absent.
    QLineEdit* otherField() const {
        for (auto* field : bar->findChildren<QLineEdit*>("otherField"))
            if (field->isVisible()) return field;
        return nullptr;
    }
    QAbstractButton* otherMark() const {
        for (auto* mark : bar->findChildren<QAbstractButton*>("otherMark"))
            if (mark->isVisible()) return mark;
        return nullptr;
    }
    // A click on the row's text, away from its mark: the whole row is the button.
    void click(QAbstractButton* row) {
        // A failed ASSERT leaves only this helper; the test that called it runs on, marked as
        // failed.
        ASSERT_NE(row, nullptr);
        QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(row->width() * 2 / 3, row->height() / 2));
    }
    void click(std::string_view title) {
        QPushButton* b = button(title);
        ASSERT_NE(b, nullptr);
        QTest::mouseClick(b, Qt::LeftButton);
    }
    // Whatever is lacking (no such answer, a Deny, no updated input, no "answers" key) yields the
    // static empty value, so a comparison fails instead of crashing. Otherwise the reference
    // points into the recorded vector and holds only until the next answer is appended.
    const JSONValue& answersSent(std::size_t index = 0) const {
        static const JSONValue none;
        if (responder->answers.size() <= index) return none;
        const auto* allow = responder->answers[index].decision.payloadIf<Decision::Allow>();
        if (!allow || !allow->updatedInput || !(*allow->updatedInput)["answers"]) return none;
        return *(*allow->updatedInput)["answers"];
    }

    // Shared by every bar the test shows, so indexes count all answers since the test began, not
    // those of the current bar.
    std::shared_ptr<RecordingQuestionResponder> responder = std::make_shared<RecordingQuestionResponder>();
    std::unique_ptr<QWidget> window;
    // Both are owned by `window` as their Qt parent and must not be deleted here.
    AskUserQuestionBar* bar = nullptr;
    QPlainTextEdit* composer = nullptr;
    ScopedAppearance light{false};
};

TEST_F(AskUserQuestionBarTest, WalksThreeQuestionsAndSubmitsEveryAnswer) {
    show(questionRequest("approval-1", threeQuestions));
    EXPECT_EQ(text("questionCounter"), "Question 1 of 3");
    EXPECT_EQ(text("questionHeader"), "PARSER");
    EXPECT_EQ(text("questionText"), "Which part of the parser should I fix first?");
    EXPECT_FALSE(showing("Back"));
    EXPECT_FALSE(showing("Submit"));
    EXPECT_FALSE(enabled("Next")) << "the first question has no answer yet";
    picture("first-unanswered");

    // Two clicks in turn: the second has to undo the first, which a single click would not show.
    click(option("Grammar"));
    click(option("Lexer"));
    EXPECT_TRUE(option("Lexer")->isChecked());
    EXPECT_FALSE(option("Grammar")->isChecked()) << "one choice only";
    EXPECT_TRUE(enabled("Next"));
    picture("first-answered");

    click("Next");
    EXPECT_EQ(text("questionCounter"), "Question 2 of 3");
    EXPECT_TRUE(showing("Back"));
    EXPECT_FALSE(enabled("Next"));
    // Clicked in the reverse of the options' order, so that the expected array below proves the
    // answer follows the options and not the clicks.
    click(option("Lint"));
    click(option("Unit tests"));
    QLineEdit* field = otherField();
    ASSERT_NE(field, nullptr);
    // The blanks around the word are deliberate: the field must keep them as typed, while the
    // answer sent is trimmed to "Benchmarks".
    QTest::keyClicks(field, "  Benchmarks ");
    EXPECT_TRUE(otherMark()->isChecked()) << "typing switches the own answer on";
    EXPECT_TRUE(option("Lint")->isChecked()) << "several choices stay with it";
    picture("second-multi-with-other");

    click("Next");
    EXPECT_EQ(text("questionCounter"), "Question 3 of 3");
    // The third question has no "header" key, so its label is hidden rather than left showing the
    // previous question's.
    EXPECT_EQ(text("questionHeader"), "<none>");
    EXPECT_FALSE(showing("Next"));
    EXPECT_FALSE(enabled("Submit")) << "the last question has no answer yet";
    picture("third-unanswered");

    // Back and forth keeps every answer.
    click("Back");
    EXPECT_TRUE(option("Unit tests")->isChecked());
    EXPECT_EQ(otherField()->text(), "  Benchmarks ");
    click("Next");
    QTest::keyClicks(otherField(), "The lexer tests are flaky");
    EXPECT_TRUE(enabled("Submit"));
    picture("third-answered");
    EXPECT_TRUE(responder->answers.empty()) << "nothing is sent before Submit";

    click("Submit");
    ASSERT_EQ(responder->answers.size(), 1u);
    const QuestionAnswer& sent = responder->answers.front();
    EXPECT_EQ(sent.approval, ApprovalID("approval-1"));
    // The single choice goes out as a string and the multiple choice as an array with the own
    // answer last. A question without options sends its typed text as a string.
    EXPECT_EQ(answersSent(), JSONValue::parse(R"({
        "Which part of the parser should I fix first?":"Lexer",
        "Which checks should run afterwards?":["Unit tests","Lint","Benchmarks"],
        "Anything else I should know?":"The lexer tests are flaky"})"));
    const auto* allow = sent.decision.payloadIf<Decision::Allow>();
    ASSERT_NE(allow, nullptr);
    // The answers are added to the agent's own input: a key the bar has no use for must come back
    // untouched, and so must the questions.
    EXPECT_EQ(*(*allow->updatedInput)["session"], JSONValue("kept as the agent sent it"));
    EXPECT_EQ(*(*allow->updatedInput)["questions"], *questionRequest("x", threeQuestions).input["questions"]);
}

TEST_F(AskUserQuestionBarTest, ASingleQuestionSubmitsOnceAnsweredAndShowsAgentTextAsItIs) {
    show(questionRequest("approval-1", oneQuestion));
    EXPECT_EQ(text("questionCounter"), "<none>");
    EXPECT_EQ(text("questionText"), "Ship it <b>now</b>?") << "agent text is never markup";
    // Hidden labels are checked too. QLabel's default format guesses whether a text is markup, and
    // "<b>now</b>" would be taken for it.
    for (auto* label : bar->findChildren<QLabel*>())
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
    EXPECT_FALSE(showing("Back"));
    EXPECT_FALSE(showing("Next"));
    EXPECT_FALSE(enabled("Submit"));
    picture("unanswered");

    // An own answer of blanks is no answer; one with text is, and takes the choice's place.
    click(option("Yes"));
    QTest::keyClicks(otherField(), "   ");
    EXPECT_FALSE(option("Yes")->isChecked()) << "the own answer replaces a single choice";
    EXPECT_FALSE(enabled("Submit"));
    // Typed after the three blanks already there, so the field holds "   after the release" and
    // only the answer sent is trimmed.
    QTest::keyClicks(otherField(), "after the release");
    EXPECT_TRUE(enabled("Submit"));
    picture("other-answer");

    // Switched off, the own answer no longer counts but keeps its text for later.
    click(otherMark());
    EXPECT_FALSE(enabled("Submit"));
    EXPECT_EQ(otherField()->text(), "   after the release");
    click(otherMark());
    EXPECT_TRUE(enabled("Submit"));

    QTest::keyClick(otherField(), Qt::Key_Return);
    ASSERT_EQ(responder->answers.size(), 1u) << "Return in the own answer submits";
    EXPECT_EQ(answersSent(), JSONValue::parse(R"({"Ship it <b>now</b>?":"after the release"})"));
}

TEST_F(AskUserQuestionBarTest, DenyRefusesTheRequest) {
    show(questionRequest("approval-9", threeQuestions));
    // One of three questions is answered, which shows that Deny does not wait for the rest; the
    // choice is looked at again at the end.
    click(option("Lexer"));
    click("Deny");
    ASSERT_EQ(responder->answers.size(), 1u);
    const QuestionAnswer& sent = responder->answers.front();
    EXPECT_EQ(sent.approval, ApprovalID("approval-9"));
    const auto* deny = sent.decision.payloadIf<Decision::Deny>();
    ASSERT_NE(deny, nullptr);
    EXPECT_EQ(deny->reason, "Denied from Morvane");
    // The bar stays as it was until the store takes the request away; a second click sends a
    // second answer, which the store decides about.
    click("Deny");
    EXPECT_EQ(responder->answers.size(), 2u);
    EXPECT_TRUE(option("Lexer")->isChecked());
}

TEST_F(AskUserQuestionBarTest, ReturnTakesTheEnabledDefaultActionOnly) {
    show(questionRequest("approval-1", threeQuestions));
    QTest::keyClick(window.get(), Qt::Key_Return);
    EXPECT_EQ(text("questionCounter"), "Question 1 of 3") << "Next is disabled: Return does nothing";

    // Keys alone: Tab through the options, Space chooses one, Return goes on, and the next
    // question takes the keys from its first option.
    option("Lexer")->setFocus(Qt::TabFocusReason);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), option("Grammar"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    EXPECT_TRUE(option("Grammar")->isChecked());
    // The keypad's Enter, where the other key presses use Return: both must trigger the default
    // action.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Enter);
    EXPECT_EQ(text("questionCounter"), "Question 2 of 3");
    EXPECT_EQ(QApplication::focusWidget(), option("Unit tests"));
    // This also enables Next, without which the composer check below would prove nothing: Return
    // could not have moved the bar on anyway.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    EXPECT_TRUE(option("Unit tests")->isChecked());

    // The composer's Return is the composer's.
    composer->show();
    composer->setFocus();
    QTest::keyClick(composer, Qt::Key_Return);
    EXPECT_EQ(text("questionCounter"), "Question 2 of 3");
    // The line break shows that the key did reach the composer and was not merely lost.
    EXPECT_EQ(composer->toPlainText(), "\n");
    EXPECT_TRUE(responder->answers.empty());
}

TEST_F(AskUserQuestionBarTest, ANewRequestStartsAfreshAndTheSameOneKeepsItsAnswers) {
    AskUserQuestionBar& shown = show(questionRequest("approval-1", threeQuestions));
    click(option("Grammar"));
    click("Next");
    click(option("Fuzzing"));

    // Same id, newly built request: the bar must keep both its place at question 2 and the choice
    // made there.
    shown.setRequest(questionRequest("approval-1", threeQuestions),
                     *QuestionBar::questionsFor(questionRequest("approval-1", threeQuestions)));
    EXPECT_EQ(text("questionCounter"), "Question 2 of 3");
    EXPECT_TRUE(option("Fuzzing")->isChecked());

    const ApprovalRequest next = questionRequest("approval-2", oneQuestion);
    shown.setRequest(next, *QuestionBar::questionsFor(next));
    QApplication::processEvents();
    EXPECT_EQ(text("questionText"), "Ship it <b>now</b>?");
    EXPECT_FALSE(option("Yes")->isChecked());
    EXPECT_FALSE(enabled("Submit"));
    click(option("No"));
    click("Submit");
    // The choices made for the replaced request are dropped, never sent.
    ASSERT_EQ(responder->answers.size(), 1u);
    EXPECT_EQ(responder->answers.front().approval, ApprovalID("approval-2"));
    EXPECT_EQ(answersSent(), JSONValue::parse(R"({"Ship it <b>now</b>?":"No"})"));
}

TEST_F(AskUserQuestionBarTest, DrawsInTheDarkAppearanceAndWithOddInput) {
    {
        // Set before `show`, which reads the background colour while it builds the window, and
        // kept until the picture is taken.
        ScopedAppearance dark(true);
        show(questionRequest("approval-1", threeQuestions));
        click(option("Lexer"));
        click("Next");
        click(option("Unit tests"));
        picture("dark");
    }
    // Repeated labels are one choice; a question without text or options is still answerable.
    show(questionRequest("approval-2", R"({"questions":[
        {"question":"Pick","multiSelect":true,"options":[{"label":"Same"},{"label":"Same"},7]},
        42]})"));
    const auto same = bar->findChildren<QAbstractButton*>();
    click(option("Same"));
    int checked = 0;
    // Counts over all buttons because `option` would give only one of the two rows; each checked
    // "Same" adds 1.
    for (auto* b : same)
        checked += b->accessibleName() == "Same" && b->isChecked();
    EXPECT_EQ(checked, 2) << "both rows of the label show the one choice";
    picture("repeated-labels");
    click("Next");
    // The entry 42 is no object, yet it still makes a question: its text is empty but visible, and
    // its answer is sent under the empty key.
    EXPECT_EQ(text("questionText"), "");
    QTest::keyClicks(otherField(), "nothing to choose from");
    click("Submit");
    EXPECT_EQ(answersSent(), JSONValue::parse(R"({"Pick":["Same"],"":"nothing to choose from"})"));
}

TEST_F(AskUserQuestionBarTest, ARunawayQuestionIsShownCutAndAnsweredWhole) {
    const std::string huge(1 << 20, 'w');
    // The same 1,048,576 characters serve as question, header, label and description, so each kind
    // of text in the bar meets the limit.
    JSONObject choice{{"label", JSONValue(huge)}, {"description", JSONValue(huge)}};
    JSONObject question{{"question", JSONValue(huge)}, {"header", JSONValue(huge)}};
    question.set("options", JSONValue(JSONArray{JSONValue(std::move(choice))}));
    ApprovalRequest request = questionRequest("approval-1", "{}");
    request.input =
        JSONValue(JSONObject{{"questions", JSONValue(JSONArray{JSONValue(std::move(question))})}});
    show(request);
    for (auto* label : bar->findChildren<QLabel*>()) {
        const QString shown = label->text();
        // Line breaks are left out of the count, since the limit is held against the other
        // characters only.
        EXPECT_LE(shown.size() - shown.count('\n'), qsizetype(QuestionBar::shownTextLimit))
            << "a few lines at most";
    }
    EXPECT_TRUE(text("questionText").endsWith(QChar(0x2026)));
    // A text without spaces wraps inside the column rather than widening it.
    EXPECT_LE(window->minimumSizeHint().width(), 592);
    EXPECT_EQ(window->width(), 592);
    EXPECT_LT(window->layout()->totalHeightForWidth(592), 1000) << "a megabyte shows as a few lines";
    picture("cut");

    // The row goes by its cut text, which is what its accessible name holds, while the answer is
    // looked up under the whole question.
    click(option(QString::fromStdString(QuestionBar::shownText(huge))));
    click("Submit");
    const JSONValue* sent = answersSent()[huge];
    ASSERT_NE(sent, nullptr);
    EXPECT_EQ(*sent, JSONValue(huge)) << "the whole label goes back";
}

} // namespace
} // namespace morvane
