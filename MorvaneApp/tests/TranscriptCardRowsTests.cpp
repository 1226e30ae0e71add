#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QTest>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "MorvaneCore/Session/TranscriptItem.h"
#include "MorvaneProtocol/EnumStrings.h"
#include "QtSupport/CardTestSupport.h"
#include "QtSupport/QtTestSupport.h"
#include "Theme/ThemePreferences.h"
#include "Transcript/TranscriptItemRowKind.h"
#include "Transcript/TranscriptRowView.h"
#include "TranscriptList/TranscriptListView.h"
#include "WorkCards/AnsweredQuestionCard.h"
#include "WorkCards/UserMessageBubble.h"
#include "WorkCards/WorkCardText.h"

// The answered-question card and the message bubble in the transcript list: the list gives each
// row the height its kind measures without the card, so the two must agree with what the card
// draws, at every width and text size.

namespace morvane {
namespace {

TranscriptItem sentMessage(std::string text, std::uint64_t seq) {
    AgentEvent event;
    event.sessionID = SessionID("chat");
    event.seq = seq;
    event.at = Date::fromReferenceSeconds(700000000);
    event.kind = kind::UserText{TextChunk{"u" + std::to_string(seq), std::move(text)}};
    return TranscriptItem::event(std::make_shared<const AgentEvent>(std::move(event)));
}

// Two questions, the first answered with two of its options, the second not at all.
TranscriptItem answeredQuestions() {
    const std::string input = R"({"questions":[
        {"header":"Scope","question":"Which parts of the project should this change touch?","multiSelect":true,
         "options":[{"label":"Parser","description":"The grammar and the error recovery of the reader"},
                    {"label":"Views","description":"The rows"}]},
        {"question":"Ship today?","multiSelect":false,"options":[{"label":"Yes"},{"label":"No"}]}]})";
    auto call = std::make_shared<const ToolCall>(ToolCall{"q1", "AskUserQuestion", JSONValue::parse(input)});
    auto result = std::make_shared<const ToolResult>(ToolResult{
        "q1",
        JSONValue(std::string(R"(User has answered your questions: "Which parts of the project )"
                              R"(should this change touch?"="Parser, Views". You can now continue.)")),
        false});
    return TranscriptItem::Tool{"tool-q1", std::move(call), std::move(result), true, {}};
}

std::string oneLongWord() {
    return "Supercalifragilisticexpialidocious-Supercalifragilisticexpialidocious"
           "Supercalifragilisticexpialidocious";
}

std::vector<TranscriptItem> cardItems() {
    std::string longMessage;
    for (int i = 1; i <= 14; ++i)
        longMessage += "Point " + std::to_string(i) + ": keep the parser total.\n";
    return {answeredQuestions(), sentMessage("Yes", 2),
            sentMessage("Please fix the failing parser test and keep the change small.", 3),
            // One word wider than the bubble, and a link that breaks only at its slashes.
            sentMessage(oneLongWord(), 4),
            sentMessage("https://example.com/a/very/long/path/without/any/space/to/break/it/at/all/ever", 11),
            // Line breaks other than a line feed.
            sentMessage("first\rsecond", 5), sentMessage("first\r\nsecond", 6),
            sentMessage("first\u2029second", 7), sentMessage("first\u2028second", 8),
            sentMessage("first\vsecond\fthird", 9), sentMessage(longMessage, 10)};
}

class TranscriptCardRows : public testing::CardTest {
protected:
    void SetUp() override {
        CardTest::SetUp();
        defaultFont = QApplication::font();
        makeList();
    }
    void TearDown() override {
        list.reset();
        QApplication::setFont(defaultFont);
    }

    void makeList() {
        list = std::make_unique<TranscriptListView>(nullptr);
        list->registerKind(TranscriptItemRowKind::name,
                           std::make_unique<TranscriptItemRowKind>(TranscriptRowEnvironment{}));
        TranscriptRowActions actions;
        actions.onRevert = [](std::uint64_t) {};
        list->setRows(transcriptListRows(cardItems(), actions, surroundings));
    }

    void useTextSize(AppTextSize size) {
        QFont font = defaultFont;
        font.setPointSize(pointSize(size));
        QApplication::setFont(font);
        QApplication::processEvents();
    }
    void showAt(int width, int height) {
        list->resize(width, height);
        list->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(list.get()));
        // Children that a layout shows later show now.
        QApplication::processEvents();
        QApplication::processEvents();
    }

    QFont defaultFont;
    TranscriptRowSurroundings surroundings{std::string("/work/project"), std::nullopt, {}, {}};
    std::unique_ptr<TranscriptListView> list;
};

// The lowest edge of anything shown inside `widget`, in its coordinates.
int lowestShownEdge(QWidget& widget) {
    int bottom = 0;
    for (QWidget* child : widget.findChildren<QWidget*>())
        if (child->isVisibleTo(&widget) && child->width() > 0 && child->height() > 0)
            bottom = std::max(bottom, child->mapTo(&widget, QPoint(0, child->height())).y());
    return bottom;
}

TEST_F(TranscriptCardRows, EachRowIsAsTallAsItsCardDrawsAtEveryWidthAndTextSize) {
    for (const AppTextSize size : {AppTextSize::medium, AppTextSize::xxLarge}) {
        useTextSize(size);
        for (const int width : {300, 480, 760, 1100}) {
            showAt(width, 3200);
            for (int i = 0; i < list->count(); ++i) {
                SCOPED_TRACE(::testing::Message() << "text size " << std::string(rawValue(size)) << ", width "
                                                  << width << ", row " << list->row(i).id);
                auto* row = dynamic_cast<TranscriptRowView*>(list->widgetForRow(i));
                ASSERT_NE(row, nullptr);
                ASSERT_NE(row->current(), nullptr);
                const int given = list->rowRect(i).height();
                // What the card shown in the list asks for once it has settled at the row's width.
                EXPECT_EQ(given, row->heightForWidth(list->rowWidth()));
                EXPECT_LE(lowestShownEdge(*row), given) << "a part of the card hangs out of its row";
                if (auto* card = dynamic_cast<AnsweredQuestionCard*>(row->current())) {
                    EXPECT_GE(lowestShownEdge(*card), card->height() - 12)
                        << "the card is taller than it draws";
                    EXPECT_TRUE(card->shownTexts().contains("No answer recorded"));
                }
                if (auto* bubble = dynamic_cast<UserMessageBubble*>(row->current())) {
                    // The text as the label itself lays it out fills the bubble, no more, no less.
                    const WorkCardText::ClampedTextLabel& text = *bubble->textLabel();
                    EXPECT_EQ(text.QLabel::heightForWidth(text.width()), text.height());
                }
            }
        }
    }
}

TEST_F(TranscriptCardRows, ALongWordBrokenToFitCopiesAsItWasWritten) {
    const std::string url = oneLongWord();
    UserMessageBubble bubble;
    bubble.bind(url + " and more", {}, std::nullopt, {}, AppPalette::make(ColorVisionMode::standard, false));
    testing::layOutAtWidth(bubble, 260);
    WorkCardText::ClampedTextLabel& text = *bubble.textLabel();
    ASSERT_GT(text.text().size(), qsizetype(url.size() + 9)) << "the word is broken to fit";
    text.setSelection(0, int(text.text().size()));
    QApplication::clipboard()->clear();
    QKeyEvent copy(QEvent::KeyPress, Qt::Key_C, Qt::ControlModifier);
    QApplication::sendEvent(&text, &copy);
    EXPECT_EQ(QApplication::clipboard()->text().toStdString(), url + " and more");
    // A part of the selection: from the middle of the broken word on.
    text.setSelection(20, int(text.text().size()) - 20);
    QApplication::sendEvent(&text, &copy);
    EXPECT_EQ(QApplication::clipboard()->text().toStdString(), url.substr(20) + " and more");
}

TEST_F(TranscriptCardRows, Pictures) {
    for (const AppTextSize size : {AppTextSize::medium, AppTextSize::xxLarge})
        for (const bool dark : {false, true}) {
            testing::ScopedAppearance appearance(dark);
            useTextSize(size);
            // Made afresh in each appearance, as the host does after a theme change.
            makeList();
            showAt(620, 400);
            list->resize(620, int(list->contentHeight()));
            QApplication::processEvents();
            testing::saveViewPNG(*list, std::string("TranscriptCardRows/cards-") +
                                            std::string(rawValue(size)) + (dark ? "-dark" : "-light"));
        }
}

} // namespace
} // namespace morvane
