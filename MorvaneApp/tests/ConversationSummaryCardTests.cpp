/*
 * Exercises the floating summary card in two settings: alone, with hand-made inputs and recorded
 * callbacks, and inside a session view fed by a store. Alone, the card reports clicks through its
 * callbacks and changes its look when setInputs gives it new values, so the tests play its owner's
 * part. In the view, a header click reaches the flag in the view state and comes back as a new
 * card width, while the text comes from the store's open chat. Those tests run on a hand-driven
 * clock, so motion ends once the clock is advanced and the pending events are drained. The last
 * test scrolls a long chat at several sizes and compares the drawn rows with the card's edge.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLabel>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "Foundation/UserDefaults.h"
#include "Markdown/MarkdownText.h"
#include "MorvaneAppRules/ObservedSettingsStore.h"
#include "MorvaneAppRules/SessionDetailState.h"
#include "QtSupport/CardTestSupport.h"
#include "QtSupport/ShellTestRig.h"
#include "SessionDetailView/ConversationSummaryCard.h"
#include "SessionDetailView/SessionDetailView.h"
#include "TranscriptList/TranscriptListView.h"
#include "Widgets/BusySpinner.h"

namespace morvane::conversation_summary_card_tests {
namespace {

using SummaryCard::Inputs;

// The first two bullets hold the same text, the second split over two literals, so the source
// carries a duplicate as well as two headings and a closing list of next steps. The backticks
// check that inline code comes through unchanged.
const std::string recapSource = "**Done**\n- Fixed the lexer's `#include` handling\n- Fixed the lexer's "
                                "`#include` handling\n- Added 3 tests\n**Next steps**\n- Ship it";

// Collects what the card asks for. The expansions keep their order and values, so a test can tell
// a request to open from a request to close.
struct Recorder {
    std::vector<bool> expansions;
    int refreshes = 0;
};

// The callbacks hold the recorder by reference, so it must outlive the card: declare it first in
// the test. They only record, and leave the card's inputs as they are. The card comes back
// unshown.
std::unique_ptr<ConversationSummaryCard> makeCard(Recorder& recorder, const Inputs& inputs) {
    auto card = std::make_unique<ConversationSummaryCard>(
        AppPalette::make(ColorVisionMode::standard, false),
        [&recorder](bool expanded) { recorder.expansions.push_back(expanded); },
        [&recorder] { ++recorder.refreshes; });
    card->setInputs(inputs);
    return card;
}

// The card over a stand-in of the transcript, so that its material and shadow show.
void saveOverTranscript(const std::string& name, const Inputs& inputs) {
    // Each pass builds its own host and card after the appearance is set, so nothing drawn for
    // light is carried into the dark picture.
    for (const bool dark : {false, true}) {
        testing::ScopedAppearance appearance(dark);
        Recorder recorder;
        QWidget host;
        host.setAutoFillBackground(true);
        // Made before the card joins the host, so it lies lower in the stacking order and the card
        // is painted over it.
        auto* behind = new QLabel(QStringLiteral("The transcript's rows run on under the card."), &host);
        behind->move(8, 30);
        auto card = makeCard(recorder, inputs);
        // The host becomes the Qt parent while the unique_ptr still owns the card. That works
        // because the card is declared after the host and so destroyed first, which takes it off
        // the host's child list; in the reverse order it would be deleted twice. Reparenting also
        // hides a widget, hence the show() below.
        card->setParent(&host);
        card->move(12, 12);
        card->show();
        // The card sits 12 in from the top left, so 24 more than its size hint leaves the same
        // margin on all four sides.
        host.resize(card->sizeHint().width() + 24, card->sizeHint().height() + 24);
        host.show();
        QApplication::processEvents();
        testing::saveViewPNG(host, "ConversationSummaryCard/" + name + (dark ? "-dark" : "-light"));
    }
}

class ConversationSummaryCardTest : public testing::CardTest {};

// The five visible states: what the header holds, whether a body shows and the card's width.
TEST_F(ConversationSummaryCardTest, EachStateDrawsItsHeaderBodyAndWidth) {
    struct Case {
        const char* name;
        // Filled by position: the text, whether a summary is being made, whether the chat is
        // completed, whether it is working, and whether the card is open. Four neighbouring flags
        // are easy to swap, and the compiler would not notice.
        Inputs in;
        const char* title;
        bool spinner, regenerate, chevron, placeholder, summary;
        int width;
    };
    // The "working" row passes both a text and the open flag, yet expects no body and the narrow
    // 150: work under way outranks them. "loading" and "settled" differ in their text alone:
    // without one the placeholder stands in, with one the old text stays beside the spinner.
    const std::vector<Case> cases = {
        {"working",
         {"An older summary", false, false, true, true},
         "Working\u2026",
         true,
         false,
         false,
         false,
         false,
         150},
        {"collapsed", {"", true, false, false, false}, "Summary", true, false, true, false, false, 150},
        {"loading", {"", true, false, false, true}, "Summary", true, true, true, true, false, 240},
        {"empty", {"", false, false, false, true}, "Summary", false, true, true, true, false, 240},
        {"settled",
         {"Fixed the lexer and added tests.", true, false, false, true},
         "Summary",
         true,
         true,
         true,
         false,
         true,
         240},
        {"done", {recapSource, false, true, false, true}, "Done", false, true, true, false, true, 240},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder recorder;
        auto card = makeCard(recorder, c.in);
        // A child of a hidden window reports isVisible() as false, so without this the checks for
        // visible parts would fail.
        card->show();
        QApplication::processEvents();
        EXPECT_EQ(card->titleLabel()->text().toStdString(), c.title);
        EXPECT_EQ(card->spinner()->isVisible(), c.spinner);
        EXPECT_EQ(card->regenerateButton()->isVisible(), c.regenerate);
        EXPECT_EQ(card->chevronLabel()->isVisible(), c.chevron);
        EXPECT_EQ(card->placeholderLabel()->isVisible(), c.placeholder);
        EXPECT_EQ(card->summaryText()->isVisible(), c.summary);
        // The widget is wider than the card it draws, as it keeps room for the shadow on both
        // sides. The widths in the table are those of the drawn card.
        EXPECT_EQ(card->width(), c.width + 2 * ConversationSummaryCard::shadowRoom);
        saveOverTranscript(c.name, c.in);
    }
}

TEST_F(ConversationSummaryCardTest, TheBodyShowsTheRecapOfACompletedChatAndThePlaceholders) {
    Recorder recorder;
    auto card = makeCard(recorder, {recapSource, false, true, false, true});
    // A completed chat loses both headings, the repeated bullet and everything under the next
    // steps: four bullets go in and two come out.
    EXPECT_EQ(card->summaryText()->markdown(), "- Fixed the lexer's `#include` handling\n- Added 3 tests");
    // The same card takes the new inputs, so this also checks that nothing of the completed form
    // lingers once the flag is off.
    card->setInputs({recapSource, false, false, false, true});
    EXPECT_EQ(card->summaryText()->markdown(), recapSource) << "not completed: as written";
    card->setInputs({"", true, false, false, true});
    EXPECT_EQ(card->placeholderLabel()->text(), QStringLiteral("Summarizing\u2026"));
    card->setInputs({"", false, false, false, true});
    EXPECT_EQ(card->placeholderLabel()->text(), QStringLiteral("No summary yet."));
}

TEST_F(ConversationSummaryCardTest, TheHeaderAsksToFlipTheFlagAndRegenerateOnlyRefreshes) {
    Recorder recorder;
    // The card starts open, so the first request from its header must be to close.
    auto card = makeCard(recorder, {"A summary", false, false, false, true});
    card->show();
    QApplication::processEvents();
    // A click in the empty middle of the row counts as the header's.
    QAbstractButton* header = card->headerButton();
    QTest::mouseClick(header, Qt::LeftButton, {}, QPoint(header->width() / 2, header->height() / 2));
    EXPECT_EQ(recorder.expansions, std::vector<bool>{false});

    QToolButton* regenerate = card->regenerateButton();
    QTest::mouseClick(regenerate, Qt::LeftButton, {}, regenerate->rect().center());
    EXPECT_EQ(recorder.refreshes, 1);
    // The regenerate button sits in the header's row, so its click could also have counted as one
    // on the header. The size staying at 1 shows that it did not.
    EXPECT_EQ(recorder.expansions.size(), 1u) << "regenerating never opens or closes the card";
    EXPECT_TRUE(card->summaryText()->isVisible()) << "and keeps what it shows";

    // The recorder does not feed the request back, so the test closes the card by hand. Without
    // this the next click would ask for false again instead of true.
    card->setInputs({"A summary", false, false, false, false});
    QTest::mouseClick(header, Qt::LeftButton, {}, QPoint(4, header->height() / 2));
    // The extra parentheses are needed: the preprocessor does not treat braces as grouping, so the
    // comma in {false, true} would otherwise split the macro's arguments.
    EXPECT_EQ(recorder.expansions, (std::vector<bool>{false, true}));

    // While the chat works the header is disabled: the flag keeps its value.
    card->setInputs({"A summary", false, false, true, true});
    QTest::mouseClick(header, Qt::LeftButton, {}, QPoint(4, header->height() / 2));
    EXPECT_EQ(recorder.expansions.size(), 2u);
    // The open flag was passed as true, so it is the work that hides the body here. Clearing the
    // working flag alone brings it back below.
    EXPECT_FALSE(card->summaryText()->isVisible());
    card->setInputs({"A summary", false, false, false, true});
    EXPECT_TRUE(card->summaryText()->isVisible()) << "the work ended: open again";
    EXPECT_EQ(card->width(), 240 + 2 * ConversationSummaryCard::shadowRoom);
}

// The column's card: shown once the chat has answered, over the column's top trailing corner,
// or beside the column when the transcript is wide enough; fed by the store.
class SummaryCardInColumnTest : public ::testing::Test {
protected:
    void SetUp() override { open(testing::finishedTurn(SessionID("chat-1")), QSize(960, 640)); }
    // Stores the events as a chat, builds the view on the loaded store, then opens the chat and
    // waits until it has settled. It returns void because the ASSERT macros leave their function
    // with a plain return. A chat with fewer than three rows must pass its own count, or the wait
    // runs out.
    void open(const std::vector<AgentEvent>& events, QSize size, int rows = 3) {
        std::tie(chat, other) = rig.storeParserChats(events);
        rig.build();
        rig.load();
        defaults = std::make_unique<UserDefaults>(observed);
        view = std::make_unique<SessionDetailView>(
            SessionDetailParts{rig.sharedStore(), rig.store().openChat(), rig.store().fileLocks(),
                               rig.store().shipping(), rig.store().chats(), rig.store().composerTyping(),
                               rig.store().dashboards()},
            *defaults);
        view->resize(size);
        view->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
        rig.openStoredChat(chat.id);
        // Opening goes on after the call returns, so four things are awaited: the right session is
        // open, no summary is being made, its text is there and the rows are listed. Checking
        // sooner could meet an empty card or a half-filled list.
        ASSERT_TRUE(testing::processEventsUntil([&] {
            const std::optional<Session>& shown = rig.store().openSession();
            return shown && shown->id == chat.id && !rig.store().openChat().summarizing() &&
                   !rig.store().openChat().openSummary().empty() && view->transcript()->count() >= rows;
        }));
        testing::drainEvents();
    }
    void TearDown() override {
        // The view is built on parts of the rig's store, so it has to go before the rig is taken
        // down.
        view.reset();
        rig.tearDown();
    }
    // The card's drawn edge in its parent's coordinates, without the shadow's room. If that room
    // were 20, a widget 280 wide would give 240.
    QRect cardEdge() const {
        const int room = ConversationSummaryCard::shadowRoom;
        return view->summaryCard()->geometry().adjusted(room, room, -room, -room);
    }

    // Declaration order matters in these members. The clock and its override come first, so they
    // are in place before anything that may animate and are destroyed after it; the view comes
    // last, since it uses the members above it.
    ManualAnimationTimer clock;
    AnimationTimer::Override timers{clock};
    testing::ShellTestRig rig;
    ObservedSettingsStore observed{rig.settings};
    std::unique_ptr<UserDefaults> defaults;
    Session chat, other;
    std::unique_ptr<SessionDetailView> view;
};

TEST_F(SummaryCardInColumnTest, FloatsOverTheColumnOrBesideItAndOpensWithTheStoresSummary) {
    ConversationSummaryCard* card = view->summaryCard();
    ASSERT_TRUE(card->isVisible());
    // The clock has not moved yet, so the reveal cannot have finished. The effect is gone further
    // down, after 500 ms.
    EXPECT_NE(card->graphicsEffect(), nullptr) << "veiled with the list until the list is revealed";
    EXPECT_EQ(card->inputs().text, rig.store().openChat().openSummary());
    EXPECT_FALSE(card->inputs().working);
    // The column is 776 with its insets, centred in the rows' width; the card ends at its inner
    // edge, in line with the rows.
    const int port = view->transcript()->viewport()->width();
    // QRect::right() is the last pixel inside, hence the + 1. A centred column ends at (port -
    // 776) / 2 + 776, which is (port + 776) / 2: for a port of 960 that is 868, less the inset.
    EXPECT_EQ(cardEdge().right() + 1, (port + 776) / 2 - SessionDetail::transcriptInset);
    EXPECT_EQ(cardEdge().top(), 14);

    // A chat waiting for input rests open; the header flips the column's flag either way.
    const bool resting = view->viewState().summaryExpanded;
    EXPECT_EQ(cardEdge().width(), resting ? 240 : 150);
    QTest::mouseClick(card->headerButton(), Qt::LeftButton, {}, QPoint(4, 8));
    EXPECT_EQ(view->viewState().summaryExpanded, !resting);
    // A card that rested open was closed by the first click and needs a second one; a card that
    // rested closed is open already. Both ways lead to the same open state for the checks below.
    if (resting) QTest::mouseClick(card->headerButton(), Qt::LeftButton, {}, QPoint(4, 8));
    EXPECT_TRUE(view->viewState().summaryExpanded);
    EXPECT_EQ(cardEdge().width(), 240);
    EXPECT_TRUE(card->summaryText()->isVisible());
    // Over the column the list itself begins below the card, its first row at its top.
    auto listTop = [&] {
        testing::drainEvents();
        return view->transcript()->mapTo(card->parentWidget(), QPoint(0, 0)).y();
    };
    // The card's top margin of 14, its height and a gap of 6: a card 100 high puts the list at
    // 120. The list widget itself is moved down, so its own padding is 0.
    EXPECT_EQ(listTop(), 14 + cardEdge().height() + 6);
    EXPECT_EQ(view->transcript()->listGeometry().topPadding, 0);
    // The hand-driven clock stands still until it is told to move, so this step is what lets the
    // reveal run out and the effect be dropped.
    clock.advance(std::chrono::milliseconds(500));
    testing::drainEvents();
    EXPECT_EQ(card->graphicsEffect(), nullptr);
    QWidget* first = view->transcript()->widgetForRow(0);
    ASSERT_NE(first, nullptr);
    EXPECT_GT(first->mapTo(card->parentWidget(), QPoint(0, 0)).y(), cardEdge().bottom());
    testing::saveViewPNG(*view, "ConversationSummaryCard/column-open");

    view->resize(1300, 640);
    testing::drainEvents();
    // Here the column counts without its insets, 720 instead of 776, and the card starts to the
    // right of it. With a viewport of 1300 the column ends at (1300 + 720) / 2 = 1010, and the gap
    // follows.
    EXPECT_EQ(cardEdge().left(),
              (view->transcript()->viewport()->width() + 720) / 2 + SessionDetail::summaryCardColumnGap)
        << "beside";
    EXPECT_EQ(listTop(), 0) << "nothing to make room for";
    // The list starts at the top again, so the 14 that lay above the card is now padding inside
    // the list.
    EXPECT_EQ(view->transcript()->listGeometry().topPadding, 14);
    testing::saveViewPNG(*view, "ConversationSummaryCard/column-beside");

    QTest::mouseClick(card->regenerateButton(), Qt::LeftButton, {},
                      card->regenerateButton()->rect().center());
    // Checked before any events are processed: the click itself must mark the summary as under
    // way. The wait below then sees it end, and cannot pass just because it had not begun.
    EXPECT_TRUE(rig.store().openChat().summarizing()) << "a new summary was asked for";
    EXPECT_TRUE(view->viewState().summaryExpanded);
    ASSERT_TRUE(testing::processEventsUntil([&] { return !rig.store().openChat().summarizing(); }));
    testing::drainEvents();
    EXPECT_EQ(card->inputs().text, rig.store().openChat().openSummary());
}

// A long first request with a short answer: the list, held at its end, scrolls the request's
// bubble up to the top of the column, where the card floats. Whatever the column's size and the
// card's state, no row is drawn where the card is.
class SummaryCardOverLongRequestTest : public SummaryCardInColumnTest {
protected:
    // Left empty on purpose, so that the inherited SetUp does not open its short chat; the test
    // calls open() with its own events and size.
    void SetUp() override {}
};

TEST_F(SummaryCardOverLongRequestTest, NoRowIsDrawnUnderTheCard) {
    std::string request;
    for (int line = 1; line <= 30; ++line)
        request += "Step " + std::to_string(line) +
                   ": the parser drops the last token of every file it reads, and the lexer test that "
                   "checks it fails on the second run.\n";
    std::string answer = "The lexer drops the last token; the test is right.";
    for (int paragraph = 1; paragraph <= 4; ++paragraph)
        answer += "\n\nThe reader stops one character early when the file ends without a line break, so the "
                  "token that ends there never reaches the parser and the second run sees what the first "
                  "left out.";
    auto at = [](AgentEvent::Kind kind) { return testing::agentEvent(SessionID("chat-1"), std::move(kind)); };
    // One request and one answer make a shorter list than the default chat, so the wait asks for 2
    // rows instead of 3.
    open({at(kind::UserText{TextChunk{"u1", request}}), at(kind::AssistantText{TextChunk{"a1", answer}}),
          at(kind::RunFinished{RunFinished{}})},
         QSize(640, 520), 2);
    clock.advance(std::chrono::milliseconds(500));
    testing::drainEvents();
    ConversationSummaryCard* card = view->summaryCard();
    ASSERT_TRUE(card->isVisible());
    TranscriptListView* list = view->transcript();
    // Every row widget shown now, in the card's parent's coordinates, clipped to the list's viewport.
    auto drawnRows = [&] {
        std::vector<QRect> drawn;
        const QRect port(list->viewport()->mapTo(card->parentWidget(), QPoint(0, 0)),
                         list->viewport()->size());
        // Goes through the indexes instead of the child widgets, because a row may have no widget
        // at the moment; such a row is skipped, as is a hidden one.
        for (int index = 0; index < list->count(); ++index) {
            const QWidget* row = list->widgetForRow(index);
            if (!row || row->isHidden()) continue;
            const QRect placed(row->mapTo(card->parentWidget(), QPoint(0, 0)), row->size());
            // A row scrolled partly out still has its full geometry. One from -200 to 300 would
            // seem to reach under the card, but with the viewport starting at 120 only 120 to 300
            // is drawn, and that part is what counts.
            if (placed.intersects(port)) drawn.push_back(placed.intersected(port));
        }
        return drawn;
    };
    // The cases share one view and run in order, so each starts from the size and the open state
    // that the one before it left.
    const struct {
        QSize size;
        bool expanded;
        const char* name;
    } cases[] = {
        {{640, 520}, false, "long-request-narrow-closed"}, {{640, 520}, true, "long-request-narrow-open"},
        {{900, 600}, true, "long-request-900-open"},       {{1100, 720}, true, "long-request-1100-open"},
        {{1100, 720}, false, "long-request-1100-closed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        view->resize(c.size);
        // The header toggles, so it is clicked only when the state differs. From the second case
        // to the fourth the card stays open without a click, and the last case closes it.
        if (view->viewState().summaryExpanded != c.expanded)
            QTest::mouseClick(card->headerButton(), Qt::LeftButton, {}, QPoint(4, 8));
        ASSERT_EQ(view->viewState().summaryExpanded, c.expanded);
        testing::drainEvents();
        list->scrollToEnd();
        // Past the rows' glide to the new width and the card's own motion.
        clock.advance(std::chrono::milliseconds(500));
        testing::drainEvents();
        testing::saveViewPNG(*view, "ConversationSummaryCard/" + std::string(c.name));
        ASSERT_TRUE(list->isAtEnd());
        QScrollBar* bar = list->verticalScrollBar();
        // With nothing to scroll, the three positions below would all be 0 and the test would look
        // at a single one.
        ASSERT_GT(bar->maximum(), 0) << "the chat is taller than the view";
        // At its end, halfway and at its top.
        for (const int value : {bar->maximum(), bar->maximum() / 2, 0}) {
            bar->setValue(value);
            testing::drainEvents();
            const std::vector<QRect> drawn = drawnRows();
            // Without a drawn row the loop below would check nothing and pass.
            ASSERT_FALSE(drawn.empty());
            for (const QRect& row : drawn)
                EXPECT_FALSE(row.intersects(cardEdge())) << "a row under the card, scrolled to " << value;
            if (value == bar->maximum() / 2)
                testing::saveViewPNG(*view, "ConversationSummaryCard/" + std::string(c.name) + "-halfway");
        }
    }
}

} // namespace
} // namespace morvane::conversation_summary_card_tests
