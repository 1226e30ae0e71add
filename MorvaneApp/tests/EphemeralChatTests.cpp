/*
 * Tests the scratch chat windows inside the test process, against a store filled with three chats.
 * A shared controller opens, finds and closes the windows, while the store decides which chats
 * still exist, so the tests compare the two after each way of ending a window. Chats are stored
 * before the rig is built and loaded, and windows are opened only after that. Loading, deletion
 * and label changes arrive through the event loop and are therefore polled, whereas some effects
 * are expected at once and checked without running events.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QFont>
#include <QGuiApplication>
#include <QPlainTextEdit>
#include <QScreen>
#include <QStyle>
#include <QTest>
#include <QToolButton>
#include <QWidget>
#include <memory>

#include "Composer/ChatInputField.h"
#include "Foundation/UserDefaults.h"
#include "MorvaneAppRules/TranscriptRowInput.h"
#include "MorvaneCore/AppStore/ScratchChats/ScratchChats.h"
#include "QtSupport/ShellTestRig.h"
#include "SessionDetailView/WorkingLineRowKind.h"
#include "Theme/ThemePreferences.h"
#include "Transcript/TranscriptRowView.h"
#include "TranscriptList/TranscriptListView.h"
#include "Views/EphemeralChatWindow.h"
#include "Views/EphemeralChatWindowController.h"
#include "Views/EphemeralChatWindowModel.h"
#include "Widgets/ElidedLineLabel.h"

namespace morvane {
namespace {

using testing::ShellTestRig;

// A turn that shows what the main window's rows draw: a request, a shell call with its output
// and an answer in markdown.
std::vector<AgentEvent> markdownTurn(const SessionID& id) {
    // The id "toolu_9" ties the call to its result further down; both must carry the same one.
    ToolCall call{"toolu_9", "Bash",
                  JSONValue::parse(R"({"command":"ctest -R parser","description":"Run the parser tests"})")};
    // Stamps each event with the chat's id, so that the turn belongs to the chat it is stored
    // under.
    auto at = [&](AgentEvent::Kind kind) { return testing::agentEvent(id, std::move(kind)); };
    // The order is that of a real turn, and it ends with RunFinished: the window test expects such
    // a chat to show no Stop button.
    return {
        at(kind::UserText{TextChunk{"u1", "Why does the parser test fail?"}}),
        at(kind::ToolCallStarted{call}),
        at(kind::ToolCallCompleted{call}),
        at(kind::ToolResult{
            morvane::ToolResult{"toolu_9", JSONValue(std::string("1 test failed: parser_eof")), false}}),
        at(kind::AssistantText{TextChunk{"a1", "The lexer drops the **last token**:\n\n"
                                               "- `next()` returns early at EOF\n"
                                               "- the parser then sees no `;`\n\n"
                                               "Fix it in `lexer.c`."}}),
        at(kind::RunFinished{RunFinished{}}),
    };
}

const TranscriptItemRow* scratchItemRow(const TranscriptListView& list, int index) {
    // The pointer is null when the row holds something other than a transcript item, which the
    // loop over the rows tests for.
    return list.row(index).valueAs<TranscriptItemRow>();
}

// Holds three stored chats, of which only the first has events. The controller is shared by the
// whole process, so each test has to hand it back without windows and without a pointer into this
// fixture.
class EphemeralChatTest : public ::testing::Test {
protected:
    void SetUp() override {
        const Project project = rig.storeProject("project-1", "parser");
        first =
            rig.storeChat("chat-1", project, "Why the parser test fails", markdownTurn(SessionID("chat-1")))
                .id;
        second = rig.storeChat("chat-2", project, "Tidy the lexer", {}).id;
        third = rig.storeChat("chat-3", project, "Rename the token kinds", {}).id;
        rig.build();
        rig.load();
        controller().setDefaults(&defaults);
    }
    // The windows go first, while the store and the defaults they were given still exist. The
    // controller outlives the fixture, so its pointer to the defaults member is cleared before
    // that member is destroyed.
    void TearDown() override {
        controller().destroyAll();
        controller().setDefaults(nullptr);
        rig.tearDown();
    }
    static EphemeralChatWindowController& controller() { return EphemeralChatWindowController::shared(); }
    // What the composer hands the controller for a scratch chat of the store.
    EphemeralChatParts parts() {
        AppStore& store = rig.store();
        return {rig.sharedStore(), store.openChat(), store.scratchChats(), store.signIns()};
    }
    // Asks the store's current summaries, which is how the tests tell a deleted chat from one
    // whose window is merely closed.
    bool listed(const SessionID& id) {
        for (const SessionSummary& row : rig.store().summaries())
            if (row.id == id) return true;
        return false;
    }
    // Uses EXPECT because an ASSERT cannot be used in a function that returns a value. A failure
    // therefore does not stop the test, and callers must check the result for null themselves.
    EphemeralChatWindow* openWindow(const SessionID& id) {
        controller().open(id, parts());
        auto* window = qobject_cast<EphemeralChatWindow*>(controller().window(id));
        EXPECT_NE(window, nullptr);
        if (window) EXPECT_TRUE(QTest::qWaitForWindowExposed(window));
        return window;
    }
    // Gives the top left corner a window of this size has when centred in the usable screen area.
    // In an area of 1000 by 800 starting at the origin, a 640 by 560 window belongs at (180, 120).
    static QPoint centred(const QWidget& window) {
        return QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, window.size(),
                                   QGuiApplication::primaryScreen()->availableGeometry())
            .topLeft();
    }

    ShellTestRig rig;
    // Built from the rig's settings, so it must be declared after the rig; members are constructed
    // in the order of declaration and destroyed in reverse.
    UserDefaults defaults{rig.settings};
    SessionID first, second, third;
};

TEST_F(EphemeralChatTest, TheWindowDrawsTheChatWithTheMainWindowsRows) {
    EphemeralChatWindow* window = openWindow(first);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->windowTitle().toStdString(), "Scratch chat");
    EXPECT_EQ(window->size(), QSize(640, 560));
    TranscriptListView& list = *window->transcript();
    // The turn yields at least a request, a tool row and an answer, hence three. Waiting for
    // loaded() and the count together keeps the row checks from running on a half-filled list.
    ASSERT_TRUE(testing::processEventsUntil([&] { return window->model().loaded() && list.count() >= 3; }));
    EXPECT_EQ(window->title()->text().toStdString(), "Why the parser test fails");

    const TranscriptItem& request = scratchItemRow(list, 0)->input.item;
    ASSERT_TRUE(request.is<TranscriptItem::Event>());
    const auto* text = request.as<TranscriptItem::Event>()->event->kind.payloadIf<kind::UserText>();
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->text, "Why does the parser test fail?");
    // The flags are gathered over all rows, so the test fixes neither the position of the tool row
    // and the answer nor the number of rows.
    bool tool = false, answer = false;
    for (int i = 0; i < list.count(); ++i) {
        const TranscriptItemRow* row = scratchItemRow(list, i);
        ASSERT_NE(row, nullptr) << "row " << i << " is not a transcript item";
        tool = tool || row->input.item.is<TranscriptItem::Tool>();
        answer = answer || row->input.item.is<TranscriptItem::Assistant>();
        // Only the sign-in action: the scratch window reverts, skips and resolves nothing.
        EXPECT_TRUE(row->input.actions.onLogin);
        EXPECT_FALSE(row->input.actions.onRevert || row->input.actions.onSkip ||
                     row->input.actions.onResolveStall || row->input.actions.onOpenVMMonitor);
    }
    EXPECT_TRUE(tool) << "the shell call has no tool row";
    EXPECT_TRUE(answer) << "the answer has no markdown row";
    EXPECT_NE(list.widgetForRow(0), nullptr) << "the rows are not drawn";
    EXPECT_FALSE(window->stopButton()->isVisibleTo(window)) << "Stop shows for a chat awaiting input";

    for (bool dark : {false, true}) {
        // Lives for one pass of the loop. Events are drained before the picture is taken so that
        // pending changes from the switch are handled first.
        testing::ScopedAppearance appearance(dark);
        testing::drainEvents();
        testing::saveViewPNG(*window, std::string("scratch-chat-window-") + (dark ? "dark" : "light"));
    }
    // The largest text size, as the theme applies it.
    const QFont font = QApplication::font();
    // The application font applies to the whole process and must be put back at the end. The check
    // in between is an EXPECT, so a failure still reaches the line that restores it.
    QFont large = font;
    large.setPointSize(pointSize(AppTextSize::xxLarge));
    QApplication::setFont(large);
    testing::processEventsFor(std::chrono::milliseconds(50));
    EXPECT_GE(window->input()->height(), QFontMetrics(large).height()) << "the field cuts its line off";
    testing::saveViewPNG(*window, "scratch-chat-window-xxlarge");
    QApplication::setFont(font);
}

TEST_F(EphemeralChatTest, WindowsOpenOffCentreByTheNumberOpenNow) {
    EphemeralChatWindow* one = openWindow(first);
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(one->pos(), centred(*one));
    // Opening a chat that already has a window must give back that same window; a second one would
    // also shift the offsets measured below.
    controller().open(first, parts());
    EXPECT_EQ(controller().window(first), one) << "a second window for the same chat";

    EphemeralChatWindow* two = openWindow(second);
    EphemeralChatWindow* three = openWindow(third);
    ASSERT_TRUE(two && three);
    // The step is 28 in both directions for each window already open: one open gives 28, two give
    // 56.
    EXPECT_EQ(two->pos() - one->pos(), QPoint(28, 28));
    EXPECT_EQ(three->pos() - one->pos(), QPoint(56, 56));

    // Two stay open: the next one opens 56 off centre again, not 84.
    controller().close(second);
    // The controller's close is awaited, since a window still counted as open would change the
    // next offset.
    ASSERT_TRUE(testing::processEventsUntil([&] { return !controller().isOpen(second); }));
    EphemeralChatWindow* again = openWindow(second);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->pos() - centred(*again), QPoint(56, 56));
}

TEST_F(EphemeralChatTest, ClosingTheWindowDeletesTheChatUnlessItWasSaved) {
    // Only the second chat is marked as saved; the first keeps the state it was stored with, so
    // the loop closes one of each.
    rig.store().scratchChats().setEphemeralPersistence(second, true);
    for (const SessionID& id : {first, second}) {
        controller().open(id, parts());
        ASSERT_TRUE(QTest::qWaitForWindowExposed(controller().window(id)));
        // Closes the window itself, as a user would, rather than through the controller. The
        // controller must have let go of it by the next line, with no events run in between, while
        // the deletion of the chat may follow later.
        controller().window(id)->close();
        EXPECT_FALSE(controller().isOpen(id));
    }
    EXPECT_TRUE(testing::processEventsUntil([&] { return !listed(first); }))
        << "the closed chat is still there";
    // Read only after the first chat has gone, so both windows were closed and a deletion has had
    // time to go through.
    EXPECT_TRUE(listed(second)) << "the saved chat was deleted";
}

TEST_F(EphemeralChatTest, TheControllerClosesAWindowWithoutTellingTheStore) {
    controller().open(first, parts());
    controller().close(first);
    EXPECT_TRUE(testing::processEventsUntil([&] { return !controller().isOpen(first); }));
    // That something does not happen cannot be awaited, so the event loop is run 20 times to let a
    // wrongly requested deletion show up before the chat is looked for.
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
    EXPECT_TRUE(listed(first));
}

TEST_F(EphemeralChatTest, TheSaveToggleFlipsTheStoresMarkAndDiscardDeletesEvenASavedChat) {
    // Sets the mark explicitly so that the toggle starts from a known state and the first click
    // means "save".
    rig.store().scratchChats().setEphemeralPersistence(first, false);
    EphemeralChatWindow* window = openWindow(first);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->saveToggle()->text().toStdString(), "Ephemeral");
    window->saveToggle()->click();
    // The store's mark changes within the click, but the button's text follows through events,
    // which is why only the text is polled.
    EXPECT_TRUE(rig.store().scratchChats().isEphemeralSaved(first));
    ASSERT_TRUE(testing::processEventsUntil([&] { return window->saveToggle()->text() == "Saved"; }));
    EXPECT_EQ(window->saveToggle()->toolTip().toStdString(),
              "Saved: this scratch chat is kept (project-less) after you close the window.");

    window->discardButton()->click();
    // The window must be gone as soon as the click returns; the chat's removal from the store is
    // awaited. The saved mark set above protects a chat from closing, not from Discard.
    EXPECT_FALSE(controller().isOpen(first)) << "Discard left the window open";
    EXPECT_TRUE(testing::processEventsUntil([&] { return !listed(first); })) << "the saved chat was kept";
}

TEST_F(EphemeralChatTest, ABlankDraftSendsNothingAndStaysInTheField) {
    EphemeralChatWindow* window = openWindow(first);
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(testing::processEventsUntil([&] { return window->model().loaded(); }));
    EXPECT_TRUE(window->input()->isInputEnabled());
    window->input()->editor()->setFocus();
    QTest::keyClicks(window->input()->editor(), "  ");
    // Shift+Return adds a line break instead of sending, so the draft becomes two spaces, a line
    // break and one space: white space over two lines.
    QTest::keyClick(window->input()->editor(), Qt::Key_Return, Qt::ShiftModifier);
    QTest::keyClicks(window->input()->editor(), " ");
    EXPECT_FALSE(window->sendButton()->isEnabled()) << "a draft of white space can be sent";
    // The default submit key: Ctrl+Return sends.
    QTest::keyClick(window->input()->editor(), Qt::Key_Return, Qt::ControlModifier);
    // An unchanged draft shows that the shortcut neither sent the text nor cleared the field; the
    // disabled button alone would not prove that for the keyboard.
    EXPECT_EQ(window->input()->text().toStdString(), "  \n ");
    EXPECT_EQ(rig.store().lastError(), std::nullopt);
}

TEST_F(EphemeralChatTest, AChatWithoutAControllerLoadsEmptyAndShowsTheStandInTitle) {
    // Built directly, not through the controller, for an id the store does not hold. Loading must
    // still finish: loaded() turns true with no session and no rows, and the title falls back to
    // fixed text.
    EphemeralChatWindow window(SessionID("no-such-chat"), parts(), &defaults);
    window.show();
    ASSERT_TRUE(testing::processEventsUntil([&] { return window.model().loaded(); }));
    EXPECT_EQ(window.title()->text().toStdString(), "Scratch chat");
    EXPECT_EQ(window.transcript()->count(), 0);
    EXPECT_FALSE(window.model().session().has_value());
    EXPECT_FALSE(window.stopButton()->isVisibleTo(&window));
    window.hide();
    // Hiding is enough to end the following, even though the window object still exists; no events
    // are run before the check.
    EXPECT_FALSE(window.model().following());
}

} // namespace
} // namespace morvane
