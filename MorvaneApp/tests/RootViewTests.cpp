/*
 * Drives a root window over a test store and checks both what the window shows and what it writes
 * back. The window tests share a fixture that stores a project and two chats, loads the store and
 * only then shows the window. A test changes a field of the store or of the view state, pumps the
 * event loop until the window has followed, then clicks or types as a user would and reads the
 * fields again. Two tests ahead of the fixture need no window: one turns agent events into text
 * lines, the other fits a window rectangle to a screen. Waits that depend on time run on a clock
 * the test advances by hand.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTest>
#include <QToolButton>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>

#include "Composer/ChatInputField.h"
#include "Composer/KnownProviders.h"
#include "Composer/NewChatComposer.h"
#include "Composer/NewChatComposerModel.h"
#include "Composer/NewChatComposerSheet.h"
#include "ControlPane/SidebarControlPanel.h"
#include "Dashboard/HomeView.h"
#include "Dashboard/StreakBadge.h"
#include "Editor/EditorPanel.h"
#include "Editor/FileExplorerPanel.h"
#include "Editor/PanelEnvironment.h"
#include "Fleet/ActivityFeedBell.h"
#include "Fleet/SpanfieldProvisioningView.h"
#include "Foundation/StoreOwned.h"
#include "Foundation/UserDefaults.h"
#include "Markdown/MarkdownText.h"
#include "MorvaneAppRules/ObservedSettingsStore.h"
#include "MorvaneAppRules/PanelLayoutStore.h"
#include "MorvaneAppRules/PaneledChatRules.h"
#include "MorvaneAppRules/TranscriptDisplay.h"
#include "MorvaneCore/AppStore/Chats/Chats.h"
#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "Panels/PanelContainer.h"
#include "Panels/PanelHost.h"
#include "QtSupport/QtTestSupport.h"
#include "QtSupport/ShellTestRig.h"
#include "Remote/PairingQRSheet.h"
#include "RootView/ErrorToast.h"
#include "RootView/RootView.h"
#include "RootView/SidebarColumn.h"
#include "RootView/SidebarList.h"
#include "RootView/SidebarListModel.h"
#include "SessionDetailView/ApprovalBar.h"
#include "SessionDetailView/DetailHeaderActions.h"
#include "SessionDetailView/DetailToolbar.h"
#include "SessionDetailView/PaneledChatView.h"
#include "SessionDetailView/PillLook.h"
#include "SessionDetailView/SessionComposer.h"
#include "SessionDetailView/SessionDetailView.h"
#include "Shell/MainWindow.h"
#include "SignIn/AgentSignIn.h"
#include "Theme/AppPalette.h"
#include "Theme/ThemeQt.h"
#include "Transcript/TranscriptItemRowKind.h"
#include "Transcript/TranscriptRowView.h"
#include "TranscriptList/TranscriptListView.h"
#include "TranscriptRows/ToolCallRow.h"
#include "TranscriptRows/TranscriptRows.h"
#include "Views/EditTodoSheet.h"
#include "Views/QuickTodoSheet.h"
#include "Views/RootViewRows.h"
#include "Widgets/AnimationTimer.h"
#include "Widgets/ElidedLineLabel.h"
#include "Widgets/RootViewDialogs.h"
#include "Widgets/SessionRow.h"
#include "WorkCards/UserMessageBubble.h"

namespace morvane {
namespace {

using testing::ShellTestRig;

// Gives null when the row holds a value of another type, which the detail column test rules out
// for every row of a finished turn. Callers look the row up again after each change instead of
// keeping the pointer, so that they read the row as it now stands.
const TranscriptItemRow* itemRow(const TranscriptListView& list, int index) {
    return list.row(index).valueAs<TranscriptItemRow>();
}

// Null covers two situations: the list has no row widget at that index, or the row currently shows
// some other kind of view. A wait loop can therefore treat null as "not drawn yet" and ask again,
// while a plain check on null also catches a row drawn by the wrong view.
template <class View> View* shownAs(const TranscriptListView& list, int index) {
    auto* row = dynamic_cast<TranscriptRowView*>(list.widgetForRow(index));
    return row ? dynamic_cast<View*>(row->current()) : nullptr;
}

// Which sign-in the rows' "Log in" started.
struct RecordingSignIn final : AgentSignIn {
    // Kept in the order the sign-ins were started. Tests compare the whole vector, so a second or
    // a wrong sign-in fails as surely as a missing one.
    std::vector<std::string> calls;
    void loginClaude() override { calls.push_back("claude"); }
    void loginCodex() override { calls.push_back("codex"); }
};

// The finished turn gives five rows: request, reply, tool call, reply, end of run. The added note
// makes six, and the added usage event must not make seven. The same events are rendered twice,
// first without stored summary lines and then with one for the tool call.
TEST(TranscriptRows, RequestsRepliesToolCallsAndEventsAsPlainLines) {
    const SessionID id("chat-1");
    std::vector<AgentEvent> events = testing::finishedTurn(id);
    // Copying an existing event gives the note a complete envelope for this chat; only its kind is
    // replaced.
    AgentEvent note = events.front();
    note.kind = kind::Note{NoteEvent{.text = "Locked src/lexer.c"}};
    // Third place puts the note between the first reply and the tool call, so it is expected at
    // index 2 and pushes the tool row to index 3. The request stays at the front, which the next
    // copy relies on.
    events.insert(events.begin() + 2, note);
    AgentEvent usage = events.front();
    usage.kind = kind::Usage{};
    events.push_back(usage);
    const std::vector<SharedAgentEvent> shared = shareEvents(events);

    std::vector<std::string> withoutLines;
    // The empty braces pass no stored summary lines, so the tool row falls back on the text worked
    // out from the command itself. That is why row 3 is checked below by its leading marker only
    // and not by its wording.
    for (const PlainTranscriptRow& row : plainTranscriptRows(shared, {}, std::nullopt))
        withoutLines.push_back(transcriptRowText(row));
    // This has to be a fatal check, because the lines after it index up to 5 and would read past
    // the end of a shorter vector.
    ASSERT_EQ(withoutLines.size(), 6u) << "the usage row is diagnostic and not shown";
    EXPECT_EQ(withoutLines[0], "You: Why does the parser test fail?");
    EXPECT_EQ(withoutLines[1], "I'll look at the sources first.");
    EXPECT_EQ(withoutLines[2], "\u00B7 Locked src/lexer.c");
    // Searching backwards from position 0 can only match at the very start, so a result of 0 means
    // the line begins with the marker.
    EXPECT_EQ(withoutLines[3].rfind("\u25B8 ", 0), 0u) << withoutLines[3];
    EXPECT_EQ(withoutLines[4], "The lexer drops the last token; the test is right.");
    EXPECT_EQ(withoutLines[5], "\u00B7 Run finished");

    // The store's line for the command wins over the heuristic one.
    ToolSummaryLines lines;
    // Answers for the one call id the finished turn uses; an empty optional for another id means
    // the store has no line for it.
    lines.bashBlockLine = [](const std::string& id) {
        return id == "toolu_1" ? std::optional<std::string>("Listed the sources") : std::nullopt;
    };
    const auto rows = plainTranscriptRows(shared, lines, std::nullopt);
    EXPECT_EQ(transcriptRowText(rows[3]), "\u25B8 Listed the sources");
}

// Where the main window opens: the default size where the screen holds it with its frame, else
// as much as the screen's free area leaves, frame and title bar inside that area.
TEST(MainWindowPlacement, TheWindowAndItsFrameFitTheScreensFreeArea) {
    // Each case gives the free area and the frame, and expects the rectangle of the window's
    // contents without its frame. The margins are in Qt's order of left, top, right, bottom, so
    // the frame takes 2 pixels of width and 27 of height.
    const QSize wanted = MainWindow::defaultWindowSize;
    const QSize minimum = MainWindow::minimumWindowSize;
    const QMargins frame(1, 23, 1, 4);
    struct Case {
        const char* name;
        QRect available;
        QMargins frame;
        QRect placed;
    };
    // In the roomy case the framed window is 1102 wide, leaving 178, so the frame starts at 89 and
    // the contents at 90. On the small screen 1024 − 2 gives 1022 and 700 − 27 gives 673, at (1,
    // 23). With the panel along the top, 670 − 27 gives 643 and the contents start at 30 + 23 =
    // 53. In the last case the size stops shrinking at 720 × 480 although the screen is smaller.
    const std::vector<Case> cases = {
        {"a roomy screen, centred", QRect(0, 0, 1280, 800), frame, QRect(90, 50, 1100, 720)},
        {"no frame known yet", QRect(0, 0, 1024, 700), QMargins(), QRect(0, 0, 1024, 700)},
        {"a small screen with the frame", QRect(0, 0, 1024, 700), frame, QRect(1, 23, 1022, 673)},
        {"a panel along the top", QRect(0, 30, 1024, 670), frame, QRect(1, 53, 1022, 643)},
        {"smaller than the smallest window", QRect(0, 0, 640, 400), frame, QRect(1, 23, 720, 480)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QRect placed = MainWindow::fittedGeometry(c.available, wanted, minimum, c.frame);
        EXPECT_EQ(placed, c.placed);
        // Adding the margins back gives the outline as the user sees it; the title bar lies in the
        // top margin, so it is this outline and not the contents that must stay within the free
        // area.
        const QRect framed = placed.marginsAdded(c.frame);
        EXPECT_GE(framed.top(), c.available.top()) << "the title bar is above the free area";
        EXPECT_GE(framed.left(), c.available.left());
        // The smallest window needs 720 + 2 = 722 pixels of width, so the 640 wide screen cannot
        // contain it and is left out here. Its top and left edges are still checked above, which
        // keeps the title bar within reach.
        if (c.available.width() >= minimum.width() + c.frame.left() + c.frame.right())
            EXPECT_TRUE(c.available.contains(framed));
    }
}

// The order of the members matters. The settings wrapper is built on the rig's settings, and the
// window is given the store, the defaults and the sign-in, so the window is declared last and goes
// first. A test that needs a second window can build it from the same members.
class RootViewTest : public ::testing::Test {
protected:
    // The project and both chats are stored before the rig builds and loads the store, and the
    // window is made after that, so it starts with two chat rows and nothing open. A fatal failure
    // here makes the test framework skip the test's body but still run the tear-down.
    void SetUp() override {
        const Project project = rig.storeProject("project-1", "parser");
        // The record as it was first stored. Tests take the id, the project and the original title
        // from it; it does not follow later changes in the store, which have to be read from the
        // store's own rows. The second chat has no events, so it serves where a transcript is not
        // needed.
        chat = rig.storeChat("chat-1", project, "Why the parser test fails",
                             testing::finishedTurn(SessionID("chat-1")));
        rig.storeChat("chat-2", project, "Tidy the lexer", {});
        rig.build();
        rig.load();
        // As the application's graph has it: every write of the defaults is announced.
        defaults = std::make_unique<UserDefaults>(observed);
        view = std::make_unique<RootView>(rig.sharedStore(), *defaults, nullptr, nullptr, signIn);
        view->resize(960, 600);
        view->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    }
    // The window is destroyed before the rig is taken down, because it holds the rig's store.
    // Resetting an empty pointer does nothing, so this also works when the set-up ended early.
    void TearDown() override {
        view.reset();
        rig.tearDown();
    }

    // Five is the number of rows the finished turn gives, so the wait ends only with the whole
    // transcript in the list. A fatal check in a helper returns from the helper alone: when the
    // wait runs out, the calling test carries on and reports its own failures as well.
    void openChat() {
        rig.openStoredChat(chat.id);
        // The chat's record and its transcript load apart; the tests read both.
        ASSERT_TRUE(testing::processEventsUntil(
            [&] { return rig.store().openSession().has_value() && view->transcript()->count() >= 5; }));
    }
    // A missing row is recorded as a failure, and an empty summary is returned so that the caller
    // can go on. Use the check below instead where a chat may rightly be gone, since asking here
    // for a deleted chat fails the test.
    SessionSummary summaryOf(const SessionID& id) const {
        for (const SessionSummary& summary : rig.store().summaries())
            if (summary.id == id) return summary;
        ADD_FAILURE() << "no row for " << id.rawValue();
        return {};
    }
    // Can be polled in a wait for a deletion, because a missing row is an ordinary answer here and
    // not a failure.
    bool hasSummary(const SessionID& id) const {
        for (const SessionSummary& summary : rig.store().summaries())
            if (summary.id == id) return true;
        return false;
    }
    // Finds the first tool call by the item's type and not by a fixed position. The result −1
    // means there is no such row and is not an index, so it is checked before a row is read with
    // it.
    int rowOfTool() const {
        for (int i = 0; i < view->transcript()->count(); ++i)
            if (itemRow(*view->transcript(), i)->input.item.is<TranscriptItem::Tool>()) return i;
        return -1;
    }

    ShellTestRig rig;
    ObservedSettingsStore observed{rig.settings};
    // Shared with the window, so a test can read what the window started while the window still
    // holds it.
    std::shared_ptr<RecordingSignIn> signIn = std::make_shared<RecordingSignIn>();
    Session chat;
    std::unique_ptr<UserDefaults> defaults;
    std::unique_ptr<RootView> view;
};

TEST_F(RootViewTest, TheDetailColumnShowsTheOpenChatAndHomeGoesBackToTheDashboard) {
    // The clock is declared before the override that refers to it, so it is destroyed after the
    // override. Time in the animations then moves only when the test advances it.
    ManualAnimationTimer clock;
    AnimationTimer::Override timers{clock};
    using RootViewRules::DetailContent;
    EXPECT_EQ(view->shownContent(), DetailContent::dashboard);
    EXPECT_EQ(view->shownDetail(), static_cast<QWidget*>(view->home()));
    EXPECT_EQ(view->windowTitle(), QStringLiteral("Morvane")) << "nothing open";
    EXPECT_FALSE(view->errorToast()->isVisible());
    testing::saveViewPNG(*view, "RootView/dashboard");
    // The cast checks the type as well as the name: an ordinary button under the same name would
    // come out as null.
    EXPECT_NE(qobject_cast<ActivityFeedBell*>(view->toolbarButton(QStringLiteral("Activity"))), nullptr)
        << "the fleet's activity is in the toolbar";

    openChat();
    EXPECT_EQ(view->shownContent(), DetailContent::chat);
    EXPECT_EQ(view->windowTitle(), QStringLiteral("parser")) << "titled by the chat's project";
    // The turn's items, each through the transcript's row kind: the request in its bubble,
    // the answers as markdown, the command as a tool row.
    const TranscriptListView& list = *view->transcript();
    // A row of another kind would give a null item here. The direct reads of the first and last
    // rows below rely on this.
    for (int i = 0; i < list.count(); ++i) {
        EXPECT_EQ(list.row(i).kind, TranscriptItemRowKind::name);
        EXPECT_NE(itemRow(list, i), nullptr);
    }
    const auto* first = itemRow(list, 0)->input.item.as<TranscriptItem::Event>();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->event->kind.tag(), "userText");
    EXPECT_NE(shownAs<UserMessageBubble>(list, 0), nullptr);
    EXPECT_NE(shownAs<MarkdownText>(list, 1), nullptr);
    ASSERT_GE(rowOfTool(), 0);
    EXPECT_NE(shownAs<ToolCallRow>(list, rowOfTool()), nullptr);
    const auto* last = itemRow(list, list.count() - 1)->input.item.as<TranscriptItem::Event>();
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->event->kind.tag(), "runFinished");
    EXPECT_TRUE(view->transcript()->isVisible());
    // The picture once the column's fades have run on the hand-driven clock.
    clock.advance(std::chrono::milliseconds(500));
    // Moving the clock finishes the fades, but the row still needs the event loop to be laid out.
    // Waiting for a visible row with a height keeps the picture from showing an empty column.
    EXPECT_TRUE(testing::processEventsUntil([&] {
        const QWidget* row = list.widgetForRow(0);
        return row && row->isVisible() && row->height() > 0;
    }));
    testing::saveViewPNG(*view, "RootView/open-chat");

    // "Home" clears the open chat and the open project alike.
    rig.store().setOpenProjectID(chat.projectID);
    // Both the chat and a project are open at this point, so one click has to clear two fields.
    QTest::mouseClick(view->toolbarButton(QStringLiteral("Home")), Qt::LeftButton);
    // The store's fields are read straight after the click because the button clears them while
    // handling it. The window follows through the event loop, so what it shows is waited for.
    EXPECT_EQ(rig.store().openSessionID(), std::nullopt);
    EXPECT_EQ(rig.store().openProjectID(), std::nullopt);
    ASSERT_TRUE(
        testing::processEventsUntil([&] { return view->shownContent() == DetailContent::dashboard; }));
    EXPECT_FALSE(view->transcript()->isVisible());
    EXPECT_EQ(view->windowTitle(), QStringLiteral("Morvane"));
}

// Walks through which content wins when several could be shown: a known project gives its page, an
// unknown one falls back to the dashboard, and a waiting cloud chat goes ahead of the project that
// is open at the same time. The steps build on each other and cannot be reordered freely.
TEST_F(RootViewTest, AnOpenProjectShowsItsPageOnlyWhenTheStoreKnowsIt) {
    using RootViewRules::DetailContent;
    rig.store().setOpenProjectID(chat.projectID);
    ASSERT_TRUE(
        testing::processEventsUntil([&] { return view->shownContent() == DetailContent::projectPage; }));
    EXPECT_EQ(view->windowTitle(), QStringLiteral("parser"));
    testing::saveViewPNG(*view, "RootView/project-page");

    // An id the store cannot resolve must lead to the dashboard with the plain window title, not
    // to an empty project page.
    rig.store().setOpenProjectID(ProjectID("nowhere"));
    ASSERT_TRUE(
        testing::processEventsUntil([&] { return view->shownContent() == DetailContent::dashboard; }));
    EXPECT_EQ(view->windowTitle(), QStringLiteral("Morvane"));

    // A chat waiting for a cloud runner comes before a project page.
    PendingSpanfieldDispatch pending;
    // The message has blanks around its first line and has a second line. The card's title is
    // expected to be the first line alone, trimmed: "Port the lexer to the new grammar".
    pending.id = "parked-1";
    pending.projectID = chat.projectID;
    pending.message = "  Port the lexer to the new grammar  \nand its tests";
    // The known project is opened again, replacing the unknown id from above. With it open, the
    // card showing up proves that the waiting chat takes precedence and does not merely fill an
    // empty column.
    rig.store().setOpenProjectID(chat.projectID);
    rig.store().setOpenPendingSpanfield(pending);
    ASSERT_TRUE(
        testing::processEventsUntil([&] { return view->shownContent() == DetailContent::waitingCard; }));
    ASSERT_EQ(view->shownDetail(), view->waitingCard());
    EXPECT_EQ(view->waitingCard()->titleLabel()->text(), QStringLiteral("Port the lexer to the new grammar"));
    EXPECT_EQ(view->waitingCard()->statusLabel()->text(),
              QStringLiteral("Provisioning a cloud runner\u2026"));
    EXPECT_EQ(view->waitingCard()->projectLabel()->text(), QStringLiteral("Spanfield \u00b7 parser"));
    testing::saveViewPNG(*view, "RootView/waiting-chat");

    // Dismissing a failed dispatch takes the card away at once, back to the project page.
    PendingSpanfieldDispatch failed = pending;
    // The failed dispatch is a copy with the same id, so it is the same waiting chat with a reason
    // added. The card then shows that reason in place of its provisioning text and offers the
    // button to dismiss it.
    failed.failure = "The runner refused the chat";
    rig.store().openChat().openPendingSpanfieldDispatch(failed);
    // Set again after the dispatch has been opened, so that a project page is there to return to
    // when the card goes.
    rig.store().setOpenProjectID(chat.projectID);
    ASSERT_TRUE(testing::processEventsUntil([&] {
        return view->waitingCard()->statusLabel()->text() == QStringLiteral("The runner refused the chat");
    }));
    ASSERT_TRUE(view->waitingCard()->dismissButton()->isVisible());
    QTest::mouseClick(view->waitingCard()->dismissButton(), Qt::LeftButton);
    EXPECT_TRUE(
        testing::processEventsUntil([&] { return view->shownContent() == DetailContent::projectPage; }));
    EXPECT_TRUE(rig.store().pendingSpanfieldDispatches().empty());
    rig.store().setOpenProjectID(std::nullopt);
}

TEST_F(RootViewTest, TheSidebarKeepsItsWidthAndComesBackOnTheNextResize) {
    SidebarColumn* sidebar = view->sidebar();
    // The width is checked on the widget and in the view state, because the state holds the value
    // the column is meant to follow.
    EXPECT_EQ(sidebar->width(), 306);
    EXPECT_EQ(view->state().sidebarWidth(), 306);
    view->resize(1200, 640);
    ASSERT_TRUE(testing::processEventsUntil([&] { return view->width() == 1200; }));
    EXPECT_EQ(sidebar->width(), 306) << "the detail column takes the change";

    QTest::mouseClick(view->toolbarButton(QStringLiteral("Toggle Sidebar")), Qt::LeftButton);
    EXPECT_FALSE(sidebar->isVisible());
    // Pumping the events gives the window a chance to bring the column back. The second check
    // therefore shows that the column stays hidden, and not only that it vanished for a moment.
    testing::drainEvents();
    EXPECT_FALSE(sidebar->isVisible()) << "hidden until the window changes size";
    view->resize(1100, 640);
    ASSERT_TRUE(testing::processEventsUntil([&] { return sidebar->isVisible(); }));
    EXPECT_EQ(sidebar->width(), 306);
}

TEST_F(RootViewTest, ChangingTheOpenChatLetsTheVMMonitorBeRevealedAgain) {
    view->panels().setVMMonitorDismissed(true);
    openChat();
    EXPECT_FALSE(view->panels().vmMonitorDismissed());
    // Dismissed once more with the chat already open. Pumping events without changing the open
    // chat must leave the flag alone; otherwise the monitor would come back against the user's
    // wish on unrelated updates.
    view->panels().setVMMonitorDismissed(true);
    testing::drainEvents();
    EXPECT_TRUE(view->panels().vmMonitorDismissed()) << "only a change of the open chat clears it";
}

TEST_F(RootViewTest, TheSidebarsControlPaneRevealsThisWindowsVMMonitor) {
    // A guest's Observe reaches the monitor through the window's panel layout.
    view->state().setSidebarMode(SidebarMode::control);
    SidebarControlPanel* panel = nullptr;
    // The control pane is made only after the mode has changed, so the search is repeated and its
    // result is kept by the assignment inside the condition. It stays null until the panel exists.
    ASSERT_TRUE(
        testing::processEventsUntil([&] { return (panel = view->findChild<SidebarControlPanel*>()); }));
    const PanelEnvironment* environment = PanelEnvironment::of(panel);
    ASSERT_TRUE(environment);
    // The addresses are compared, not the contents. An equal copy would pass a comparison by
    // value, yet revealing the monitor through it would change nothing in this window.
    EXPECT_EQ(&environment->panels, &view->panels());
}

// The window hands its shared objects down to the explorer and editor panels its workspace
// makes: they show their content, and the editor its header buttons, for the open chat.
TEST_F(RootViewTest, TheWorkspacesExplorerAndEditorWorkOnTheWindowsObjects) {
    openChat();
    // Clearing first makes the counts below exact: one container on each side, holding the panel
    // just added.
    view->panels().clearPanels();
    view->panels().add(PanelKind::fileExplorer, PanelSlot::left);
    view->panels().add(PanelKind::editor, PanelSlot::right);
    std::vector<PanelContainer*> left, right;
    // The containers are built through the event loop. The two vectors are filled inside the wait
    // and used after it, so they hold the containers that satisfied the condition.
    ASSERT_TRUE(testing::processEventsUntil([&] {
        left = view->workspace()->containers(PanelSlot::left);
        right = view->workspace()->containers(PanelSlot::right);
        return left.size() == 1 && right.size() == 1;
    }));
    EXPECT_NE(qobject_cast<FileExplorerPanel*>(left[0]->host()->content()), nullptr);
    EXPECT_NE(qobject_cast<EditorPanel*>(right[0]->host()->content()), nullptr);
    EXPECT_NE(qobject_cast<EditorHeaderControls*>(right[0]->headerAccessory()), nullptr);
}

// The default window with the explorer and the editor open beside the chat: the columns give
// way so that the chat stays readable, its title elides rather than being cut, and the
// composer's controls keep their words. At 1024 × 700 the sidebar's parts fit within it.
TEST_F(RootViewTest, TheChatStaysReadableBesideTwoPanelsInTheDefaultWindow) {
    openChat();
    view->panels().clearPanels();
    view->panels().add(PanelKind::fileExplorer, PanelSlot::left);
    view->panels().add(PanelKind::editor, PanelSlot::right);
    // Both sizes use the same window and the same panels, so the second pass also covers shrinking
    // a layout that was already settled.
    for (const QSize size : {QSize(1100, 720), QSize(1024, 700)}) {
        SCOPED_TRACE(size.width());
        view->resize(size);
        ASSERT_TRUE(testing::processEventsUntil([&] {
            return view->workspace()->containers(PanelSlot::left).size() == 1 &&
                   view->workspace()->containers(PanelSlot::right).size() == 1;
        }));
        testing::drainEvents();
        testing::saveViewPNG(*view, "RootView/two-panels-" + std::to_string(size.width()));
        SessionDetailView* detail = view->detail();
        // Two separate lower limits apply: the width the chat's own widgets ask for, and the
        // minimum that the layout rules set for a chat beside panels. Either could be the larger
        // one, so both are checked.
        EXPECT_GE(detail->width(), detail->minimumSizeHint().width()) << "the chat is squeezed";
        EXPECT_GE(detail->width(), int(PaneledChat::chatMinimumWidth));
        // The columns' titles fit their headers, whole or ellipsised, and never widen the columns.
        for (PanelSlot slot : {PanelSlot::left, PanelSlot::right}) {
            PanelContainer* panel = view->workspace()->containers(slot).at(0);
            EXPECT_LE(panel->titleLabel()->geometry().right(), panel->width()) << int(slot);
        }
        // Every button of the chat's toolbar and composer shows its whole label.
        for (QWidget* part :
             {static_cast<QWidget*>(detail->toolbar()), static_cast<QWidget*>(detail->composer())})
            for (QAbstractButton* button : part->findChildren<QAbstractButton*>()) {
                // Hidden buttons are passed over because they are not shown to the user and their
                // width need not have been laid out.
                if (!button->isVisible()) continue;
                EXPECT_GE(button->width(), button->sizeHint().width())
                    << testing::widgetName(button) << " '" << button->text().toStdString() << "'";
            }
    }
}

// The home page fits the width the window leaves it, from the default window down to the
// narrowest the window allows: every part of the page lies inside the scroll area's visible
// width, a line of text shows whole (wrapped, elided, or at its full width), and the sidebar's
// chat row keeps its diff figures whole beside a long title, eliding the title instead.
TEST_F(RootViewTest, TheHomePageAndTheSidebarsRowsFitTheWindowDownToItsNarrowest) {
    // Signed out, the usage card shows its longest sentence.
    auto providers = std::make_shared<KnownProviders>(nullptr);
    // Installed but with no sign-in reported is what brings up the signed-out sentence. An agent
    // that is not installed would be a different state, so both facts matter to this test.
    providers->keep({ProviderStatus{.backend = BackendID::claudeCode, .installed = true}});
    view->setKnownProviders(providers);
    // Writes straight into the summary rows, which is enough because the home page and the sidebar
    // are what is measured here. The title is longer than the sidebar can show, and the diff of 3
    // added and 0 removed must still be drawn in full.
    rig.store().modifySummaries([](auto& rows) {
        for (auto& row : rows)
            if (row.id == SessionID("chat-1")) {
                row.title = "Find out why the parser test fails on the long inputs of the nightly run";
                row.diffStat = DiffStat{.filesChanged = 1, .added = 3, .removed = 0};
            }
    });
    HomeView* home = view->home();
    auto* scroll = home->findChild<QScrollArea*>(QStringLiteral("homeScroll"));
    ASSERT_NE(scroll, nullptr);
    QWidget* page = scroll->widget();
    const auto signedOutShown = [&] {
        for (const QLabel* label : page->findChildren<QLabel*>())
            if (label->text().startsWith(QStringLiteral("Not signed in to Claude"))) return true;
        return false;
    };
    ASSERT_TRUE(testing::processEventsUntil(signedOutShown));
    // As the main window has it: narrower than the root view would ask.
    view->setMinimumSize(MainWindow::minimumWindowSize);

    // The expected layout depends on the width: at 1100 and 1024 the streak badge sits beside the
    // greeting and five cards share the first row, while at the smallest window the badge drops
    // below and only three cards fit there.
    struct Case {
        QSize size;
        bool streakBesideGreeting;
        int statCardsInFirstRow;
    };
    for (const Case& c : {Case{MainWindow::defaultWindowSize, true, 5}, Case{QSize(1024, 700), true, 5},
                          Case{MainWindow::minimumWindowSize, false, 3}}) {
        SCOPED_TRACE(c.size.width());
        view->resize(c.size);
        ASSERT_TRUE(testing::processEventsUntil([&] { return view->size() == c.size; }));
        testing::drainEvents();
        testing::saveViewPNG(*view, "RootView/home-" + std::to_string(c.size.width()));
        // The whole page, what lies below the scroll area's fold too.
        testing::saveViewPNG(*page, "RootView/home-page-" + std::to_string(c.size.width()));

        const QRect visible = scroll->viewport()->rect();
        EXPECT_LE(page->width(), visible.width()) << "nothing of the page hides under the right edge";
        // Goes through all descendants and converts each one's corner to the page's coordinates,
        // since a nested widget's own position is relative to its parent and could look fine while
        // the widget sticks out on the right.
        for (QWidget* part : page->findChildren<QWidget*>()) {
            if (!part->isVisibleTo(page)) continue;
            const QRect shown(part->mapTo(page, QPoint()), part->size());
            EXPECT_GE(shown.left(), visible.left()) << testing::widgetName(part);
            EXPECT_LE(shown.right(), visible.right()) << testing::widgetName(part);
            // A wrapping label shows whole when it is tall enough for the lines its width forces
            // on it, so its height is checked. A label on a single line shows whole when it has
            // the width it asks for.
            if (auto* label = qobject_cast<QLabel*>(part); label && !label->text().isEmpty()) {
                if (label->wordWrap())
                    EXPECT_GE(label->height(), label->heightForWidth(label->width()))
                        << label->text().toStdString();
                else
                    EXPECT_GE(label->width(), label->sizeHint().width()) << label->text().toStdString();
            }
        }
        StreakBadge* badge = home->streakBadge();
        ASSERT_NE(badge, nullptr);
        EXPECT_GE(badge->width(), badge->sizeHint().width());
        // The badge counts as beside the greeting when its top edge lies above the bottom edge of
        // the subtitle. When it has wrapped onto a line of its own, it starts lower and the
        // comparison is false.
        EXPECT_EQ(badge->y() < home->subtitleLabel()->y() + home->subtitleLabel()->height(),
                  c.streakBesideGreeting);
        const std::vector<QWidget*> cards = home->statCards();
        // Cards with the same top edge as the first card belong to the first row, so the count
        // gives the number of columns the grid settled on.
        int firstRow = 0;
        for (const QWidget* card : cards)
            firstRow += card->y() == cards.front()->y() ? 1 : 0;
        EXPECT_EQ(firstRow, c.statCardsInFirstRow);
        // One pixel of difference is allowed because a width that does not divide evenly among the
        // columns leaves a remainder.
        for (const QWidget* card : cards)
            EXPECT_NEAR(card->width(), cards.front()->width(), 1) << "the cards share their row evenly";

        // The project's chat row, as its painter lays it out: its figures whole at the row's
        // trailing end, the title elided short of them.
        SidebarList* list = view->findChild<SidebarList*>();
        ASSERT_NE(list, nullptr);
        // The rows the list holds a widget for (the search field, the mode switcher, the recent
        // chats) keep to the list's width too, the long title among the recents elided in it.
        QWidget* port = list->view()->viewport();
        for (QObject* child : port->children())
            if (auto* rowWidget = qobject_cast<QWidget*>(child); rowWidget && rowWidget->isVisibleTo(port))
                EXPECT_LE(rowWidget->geometry().right(), port->rect().right())
                    << testing::widgetName(rowWidget);
        // The loop ends as soon as this is filled, so the first row for the chat is used. Rows of
        // other kinds, rows without a session and other chats are skipped.
        std::optional<SessionRowInput> input;
        QRect rowRect;
        for (int i = 0; i < list->model()->rowCount() && !input; ++i) {
            const SidebarRow& row = list->model()->row(i);
            if (row.kind != SidebarRowKind::chat || !row.session || row.session->id != chat.id) continue;
            input = list->chatRowInput(row.id);
            rowRect = list->rowRect(row.id);
        }
        ASSERT_TRUE(input.has_value());
        ASSERT_FALSE(rowRect.isEmpty());
        EXPECT_LE(rowRect.right(), list->view()->viewport()->width());
        // The layout function is called directly with the row's real size, content and font. That
        // gives the rectangles of the title and the figures without having to read them back from
        // painted pixels. The row is moved to the origin, so the parts are compared with its width
        // alone.
        const SessionRowLayout laid = layoutSessionRow(QRect(QPoint(), rowRect.size()),
                                                       sessionRowContentOf(*input), list->view()->font());
        // These two point into the parts of the layout above, so they are valid only while that
        // layout exists, which is until the end of this pass.
        const SessionRowPart* title = nullptr;
        const SessionRowPart* figures = nullptr;
        for (const SessionRowPart& part : laid.parts) {
            if (part.kind == SessionRowPart::Kind::title) title = &part;
            if (part.kind == SessionRowPart::Kind::diffText) figures = &part;
        }
        ASSERT_NE(title, nullptr);
        ASSERT_NE(figures, nullptr);
        // The sign before the 0 is the typographic minus, not a hyphen, and a zero count is still
        // written out.
        EXPECT_EQ(figures->text, QStringLiteral("+3 \u22120"));
        EXPECT_LE(figures->rect.right(), rowRect.width());
        // The ellipsis at the end proves that the title gave way. Without it the title could have
        // passed the next check by simply being short.
        EXPECT_TRUE(title->text.endsWith(QChar(0x2026))) << title->text.toStdString();
        EXPECT_LE(title->rect.right(), figures->rect.left()) << "the title stops short of the figures";
    }
}

// The home page's composer at the window's default width and down to its narrowest: its rows of
// controls wrap rather than squeeze them, so every control shows whole (at least the width it
// asks for) inside the composer, none over another, and the message field keeps its width.
TEST_F(RootViewTest, TheHomePagesComposerKeepsItsControlsWholeDownToTheNarrowestWindow) {
    view->setMinimumSize(MainWindow::minimumWindowSize);
    NewChatComposer* bar = view->composer();
    // Controls sit at different depths inside the composer, so their rectangles are brought into
    // its coordinates before they are compared with each other.
    const auto area = [&](const QWidget* widget) {
        return QRect(widget->mapTo(bar, QPoint()), widget->size());
    };
    for (const QSize size :
         {MainWindow::defaultWindowSize, QSize(1024, 700), QSize(900, 600), MainWindow::minimumWindowSize}) {
        SCOPED_TRACE(size.width());
        view->resize(size);
        ASSERT_TRUE(testing::processEventsUntil([&] { return view->size() == size; }));
        testing::drainEvents();
        testing::saveViewPNG(*view, "RootView/home-composer-" + std::to_string(size.width()));
        std::vector<QWidget*> controls;
        for (QAbstractButton* button : bar->findChildren<QAbstractButton*>())
            if (button->isVisibleTo(bar) && button->width() > 0) controls.push_back(button);
        // Guards the loop that follows: if the search found few controls or none, the checks on
        // them would pass without having tested anything.
        ASSERT_GE(controls.size(), 8u);
        for (QWidget* control : controls) {
            const QRect shown = area(control);
            EXPECT_GE(control->width(), control->sizeHint().width()) << testing::widgetName(control);
            EXPECT_TRUE(bar->rect().contains(shown)) << testing::widgetName(control);
            // A button nested in another one necessarily overlaps it, so pairs of ancestor and
            // descendant are left out. The remaining pairs must be apart, whichever row they have
            // wrapped onto.
            for (QWidget* other : controls)
                if (other != control && !control->isAncestorOf(other) && !other->isAncestorOf(control))
                    EXPECT_FALSE(shown.intersects(area(other)))
                        << testing::widgetName(control) << " over " << testing::widgetName(other);
        }
        auto* field = bar->findChild<QWidget*>(QStringLiteral("inputFrame"));
        ASSERT_NE(field, nullptr);
        EXPECT_GE(field->width(), bar->width() / 2) << "the message field gave its width away";
        EXPECT_LE(bar->mapTo(view.get(), QPoint(0, bar->height())).y(), view->height())
            << "the composer runs under the window's bottom";
    }
}

// Switched from dark to light while it is open, the window's words are drawn as in one opened in
// light: no label keeps the colour it worked out for the dark appearance, and the search field's
// placeholder follows too.
TEST_F(RootViewTest, SwitchedToLightTheWindowsWordsAreDrawnAsInOneOpenedInLight) {
    // Collects the colour of each visible text, keyed by the text, so that two windows can be
    // compared without matching their widgets. When a text occurs more than once the first colour
    // found is kept. The prefixes keep placeholders and pill titles apart from labels with the
    // same words.
    const auto colours = [](const QWidget& window) {
        std::map<std::string, QColor> shown;
        for (const QLabel* label : window.findChildren<QLabel*>())
            if (label->isVisible() && !label->text().isEmpty())
                shown.emplace(label->text().toStdString(), label->palette().color(QPalette::WindowText));
        for (const QLineEdit* field : window.findChildren<QLineEdit*>())
            if (field->isVisible() && !field->placeholderText().isEmpty())
                shown.emplace("placeholder " + field->placeholderText().toStdString(),
                              field->palette().color(QPalette::PlaceholderText));
        // The composer's pills draw their title in a colour of their own.
        for (const PillButton* pill : window.findChildren<PillButton*>())
            if (pill->isVisible() && pill->titleColour().isValid())
                shown.emplace("pill " + pill->title().toStdString(), pill->titleColour());
        return shown;
    };
    // The chat's toolbar symbols, tinted for the appearance: one pixel of each, where the symbol is.
    const auto symbols = [](const QWidget& window) {
        std::map<std::string, QColor> tinted;
        for (const QToolButton* button : window.findChildren<QToolButton*>()) {
            if (!button->isVisible() || button->icon().isNull() || button->text().isEmpty()) continue;
            const QImage image = button->icon().pixmap(16, 16).toImage();
            // Starts fully transparent and is replaced only by a pixel with more alpha, so it ends
            // as the first of the most opaque pixels. Pixels on a symbol's soft edge are thus
            // passed over in favour of its solid part, where the tint shows.
            QColor darkest = Qt::transparent;
            for (int y = 0; y < image.height(); ++y)
                for (int x = 0; x < image.width(); ++x)
                    if (image.pixelColor(x, y).alpha() > darkest.alpha()) darkest = image.pixelColor(x, y);
            tinted.emplace("symbol of " + button->text().toStdString(), darkest);
        }
        return tinted;
    };
    // Both windows of the comparison come from here, so they have the same size and the same
    // store. The checks inside are non-fatal ones because a fatal check returns without a value
    // and cannot be used in a function that has to return the window.
    const auto make = [&] {
        auto made = std::make_unique<RootView>(rig.sharedStore(), *defaults, nullptr, nullptr, signIn);
        made->resize(1100, 720);
        made->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(made.get()));
        // The composer's branch control stays disabled, and draws its title dimmed, until the
        // project's branches arrive from git; both windows are compared once they have.
        EXPECT_TRUE(
            testing::processEventsUntil([&] { return !made->composer()->model().state().branches.empty(); }));
        testing::drainEvents();
        return made;
    };
    // The palette the test program had comes back at the end.
    testing::ScopedAppearance restored(true);
    // Takes the place of the fixture's smaller window, so that the switched window matches the
    // size of the fresh ones.
    view = make();
    // The home page's words, then the open chat's with its transcript rows.
    for (const bool chatOpen : {false, true}) {
        const std::string shown = chatOpen ? "chat" : "home";
        SCOPED_TRACE(shown);
        // The first pass leaves the program in light, so each pass has to go back to dark before
        // it opens its content. Otherwise the transcript rows would be created in light and the
        // switch would have nothing to change.
        QApplication::setPalette(themePalette(true));
        if (chatOpen) openChat();
        testing::drainEvents();
        testing::saveViewPNG(*view, "RootView/theme-" + shown + "-dark");
        QApplication::setPalette(themePalette(false));
        testing::drainEvents();
        testing::saveViewPNG(*view, "RootView/theme-" + shown + "-switched-to-light");
        std::map<std::string, QColor> switched = colours(*view);
        // Merging adds only keys that are not there yet. The symbols carry a prefix of their own,
        // so they do not collide with the words collected before.
        switched.merge(symbols(*view));
        // Made while the light palette is in force and over the same store, so in the second pass
        // it opens with the chat that is already open. Its colours are the expected ones.
        std::unique_ptr<RootView> fresh = make();
        testing::saveViewPNG(*fresh, "RootView/theme-" + shown + "-opened-in-light");
        std::map<std::string, QColor> opened = colours(*fresh);
        opened.merge(symbols(*fresh));
        ASSERT_FALSE(opened.empty());
        // Only texts found in both windows are compared; one that shows in just one of them says
        // nothing about the switch. The colours are compared as strings including alpha, so that a
        // dimmed colour differs from a solid one and a failure prints readable values.
        for (const auto& [text, colour] : opened) {
            const auto found = switched.find(text);
            if (found == switched.end()) continue;
            EXPECT_EQ(found->second.name(QColor::HexArgb).toStdString(),
                      colour.name(QColor::HexArgb).toStdString())
                << "'" << text << "' keeps the dark appearance's colour";
        }
        // Texts missing from the switched window are passed over above, so this makes sure that
        // the search field's placeholder was really collected.
        EXPECT_TRUE(switched.count("placeholder Search chats & to-dos"));
    }
}

// Skipping a call and resolving a stall need a chat of this machine that is not archived;
// signing in is always offered.
TEST_F(RootViewTest, TheOpenChatsRowsGetTheActionsItsStateAllows) {
    openChat();
    // Looks the tool row up again at each call, because the actions belong to the row as it was
    // last built. An action that is not offered is an empty function, which converts to false.
    auto actions = [&] { return itemRow(*view->transcript(), rowOfTool())->input.actions; };
    EXPECT_TRUE(actions().onSkip && actions().onResolveStall && actions().onLogin);
    EXPECT_TRUE(actions().onRevert) << "an idle chat of this machine can be reverted";
    EXPECT_TRUE(actions().onOpenVMMonitor) << "the window hands its panel layouts down";

    // Archiving closes the chat; opened again from its record, it is an archived chat.
    rig.run(rig.store().chats().setOpenSessionArchived(true));
    // The fixture's record is copied and only its flag changed, so the chat is opened as archived.
    // The empty list says that no approvals are waiting.
    Session archived = chat;
    archived.archived = true;
    rig.store().openChat().openSession(SessionSummary(archived, std::vector<ApprovalRequest>{}));
    ASSERT_TRUE(testing::processEventsUntil([&] {
        return rig.store().openSession() && rig.store().openSession()->archived &&
               view->transcript()->count() >= 5;
    }));
    // The rows can reach the list before their actions have followed the archived state, so the
    // disappearance of one action is waited for. The other actions are then checked directly.
    ASSERT_TRUE(testing::processEventsUntil([&] { return !actions().onSkip; }));
    EXPECT_FALSE(actions().onResolveStall);
    EXPECT_FALSE(actions().onRevert);
    EXPECT_TRUE(actions().onLogin);

    rig.run(rig.store().chats().setOpenSessionArchived(false));
    openChat();
    ASSERT_TRUE(testing::processEventsUntil([&] { return bool(actions().onSkip); }));
    // Marks the open chat as belonging to another computer while leaving its record alone. This
    // separates the two conditions: the chat is no longer archived, and skipping still has to go.
    rig.store().setOpenHostID(std::string("other-machine"));
    ASSERT_TRUE(testing::processEventsUntil([&] { return !actions().onSkip; }));
    EXPECT_FALSE(actions().onResolveStall);
    EXPECT_TRUE(actions().onLogin);
    rig.store().setOpenHostID(std::nullopt);
}

TEST_F(RootViewTest, LoggingInStartsTheSignInOfTheOpenChatsAgent) {
    // With no chat open there is no agent to go by, and the window's general login starts the
    // sign-in asked for by name.
    view->startClaudeLogin();
    EXPECT_EQ(signIn->calls, std::vector<std::string>{"claude"}) << "no chat open";

    openChat();
    itemRow(*view->transcript(), 0)->input.actions.onLogin();
    struct Case {
        BackendID backend;
        const char* signIn;
    };
    // Two backends share one sign-in, and a backend without a sign-in of its own falls back to the
    // other. Covering all four keeps the fallback visible if a backend is added.
    for (const Case& c : {Case{BackendID::codex, "codex"}, Case{BackendID::codexExec, "codex"},
                          Case{BackendID::claudeCode, "claude"}, Case{BackendID::grok, "claude"}}) {
        rig.store().modifyOpenSession([&](std::optional<Session>& session) { session->backend = c.backend; });
        // Cleared before each case, so that a vector with one entry means exactly one sign-in was
        // started for this backend.
        signIn->calls.clear();
        view->rowActions().onLogin();
        EXPECT_EQ(signIn->calls, std::vector<std::string>{c.signIn}) << rawValue(c.backend);
    }
}

TEST_F(RootViewTest, WritingADisplaySettingDrawsTheRowsAgain) {
    openChat();
    const int tool = rowOfTool();
    ASSERT_GE(tool, 0);
    EXPECT_TRUE(itemRow(*view->transcript(), tool)->surroundings->settings.summarizeToolCalls);
    ToolCallRow* row = shownAs<ToolCallRow>(*view->transcript(), tool);
    ASSERT_NE(row, nullptr);
    // The text is copied rather than the widget kept, because the rows are drawn again below and
    // the widget is then looked up afresh.
    const QString summarised = row->headerText();

    // No events are pumped between this write and the checks, so the announcement of the new value
    // has to reach the rows within the call itself.
    defaults->set(TranscriptDisplay::summarizeToolCallsKey, false);
    EXPECT_FALSE(itemRow(*view->transcript(), tool)->surroundings->settings.summarizeToolCalls);
    row = shownAs<ToolCallRow>(*view->transcript(), tool);
    ASSERT_NE(row, nullptr);
    EXPECT_NE(row->headerText(), summarised) << "the row reads the setting as now written";
}

TEST_F(RootViewTest, AToolRowDrawsTheModelsLineWhenItArrivesInTheStore) {
    openChat();
    const int tool = rowOfTool();
    ASSERT_GE(tool, 0);
    // Puts the line under the id of the turn's tool call, with the transcript's events left as
    // they are. The row must therefore redraw because of the summary lines alone.
    rig.store().openChat().stateForTesting().modifyBashBlockLines(
        [](std::map<std::string, std::string>& lines) { lines["toolu_1"] = "Listed the sources"; });
    ASSERT_TRUE(testing::processEventsUntil([&] {
        ToolCallRow* row = shownAs<ToolCallRow>(*view->transcript(), tool);
        return row && row->headerText() == QStringLiteral("Listed the sources");
    }));
}

TEST_F(RootViewTest, TheToastShowsTheStoresTextAndAClickOpensTheResponsibleChat) {
    ErrorToast* toast = view->errorToast();
    // The text contains markup on purpose. Drawn as rich text it would lose its tags and show in
    // bold; the checks below expect plain format and the unchanged characters.
    rig.store().setLastError(std::string("<b>Add project failed</b>: the folder is gone"));
    ASSERT_TRUE(testing::processEventsUntil([&] { return toast->isVisible(); }));
    EXPECT_EQ(toast->text()->textFormat(), Qt::PlainText) << "the store's text is never markup";
    EXPECT_EQ(toast->text()->text().toStdString(), "<b>Add project failed</b>: the folder is gone");
    EXPECT_EQ(toast->toolTip(), QStringLiteral("Click to dismiss"));
    // Over the bottom of the detail column, just above the new-chat composer there.
    const QRect composer(view->composer()->mapTo(view.get(), QPoint(0, 0)), view->composer()->size());
    // The bottom of a Qt rectangle is its last pixel row, so a bottom at the composer's top minus
    // 9 leaves 8 free rows between the two. Both positions are converted to the window's
    // coordinates because the widgets have different parents.
    EXPECT_EQ(toast->parentWidget()->mapTo(view.get(), toast->geometry().bottomLeft()).y(),
              composer.top() - 9);
    testing::saveViewPNG(*view, "RootView/toast-error");
    // No chat is tied to this message, so the click can only clear it. The second message below is
    // tied to one, and the same click must then also open that chat.
    QTest::mouseClick(toast, Qt::LeftButton);
    EXPECT_EQ(rig.store().lastError(), std::nullopt);
    EXPECT_EQ(rig.store().openSessionID(), std::nullopt) << "no chat to open";
    ASSERT_TRUE(testing::processEventsUntil([&] { return !toast->isVisible(); }));

    // The store ties a message to its chat and marks it benign after writing it.
    rig.store().setLastError(std::string("Shipped to main"));
    rig.store().setLastErrorIsBenign(true);
    rig.store().setLastErrorSessionID(chat.id);
    ASSERT_TRUE(testing::processEventsUntil([&] { return toast->isVisible(); }));
    EXPECT_EQ(toast->toolTip(), QStringLiteral("Click to open the responsible chat"));
    testing::saveViewPNG(*view, "RootView/toast-benign");
    QTest::mouseClick(toast, Qt::LeftButton);
    EXPECT_EQ(rig.store().openSessionID(), chat.id);
    EXPECT_EQ(rig.store().lastError(), std::nullopt);
}

// A message that comes while the open chat asks for an approval stands above the request's bar,
// whose answers stay in view and take their clicks, in a roomy window and in a short one.
TEST_F(RootViewTest, TheToastStandsAboveAPendingApprovalsAnswers) {
    // The clock is never advanced in this test, so the toast cannot time out while the three sizes
    // are tried one after the other.
    ManualAnimationTimer clock;
    AnimationTimer::Override timers{clock};
    openChat();
    ApprovalRequest request;
    request.id = ApprovalID("a1");
    request.sessionID = chat.id;
    request.toolName = "Bash";
    request.title = "Run make check";
    request.input = JSONValue::parse(R"({"command":"make check"})");
    rig.store().setOpenApprovals({request});
    SessionDetailView* detail = view->detail();
    // The bar appears only once the window has taken in the stored request. The cast is repeated
    // inside the wait, since there may be no bar at first; after the wait the plain cast is known
    // to fit.
    ASSERT_TRUE(testing::processEventsUntil([&] {
        auto* bar = dynamic_cast<ApprovalBar*>(detail->approvalBar());
        return bar && bar->isVisible();
    }));
    auto* bar = static_cast<ApprovalBar*>(detail->approvalBar());
    ErrorToast* toast = view->errorToast();
    rig.store().setLastError(std::string("Claude sign-in was cancelled"));
    ASSERT_TRUE(testing::processEventsUntil([&] { return toast->isVisible(); }));
    const auto area = [&](const QWidget* widget) {
        return QRect(widget->mapTo(view.get(), QPoint(0, 0)), widget->size());
    };
    for (const QSize size : {QSize(1100, 720), QSize(960, 600), MainWindow::minimumWindowSize}) {
        SCOPED_TRACE(size.width());
        view->resize(size);
        ASSERT_TRUE(testing::processEventsUntil([&] { return view->size() == size; }));
        testing::drainEvents();
        testing::saveViewPNG(*view, "RootView/toast-over-approval-" + std::to_string(size.width()));
        const QRect shown = area(toast);
        for (const char* answer : {"Deny", "Allow Always", "Allow"}) {
            QPushButton* button = bar->button(QString::fromUtf8(answer));
            ASSERT_NE(button, nullptr) << answer;
            ASSERT_TRUE(button->isVisible()) << answer;
            EXPECT_FALSE(shown.intersects(area(button))) << answer << " lies under the toast";
            // Asks the window which widget lies topmost at the middle of the button. Rectangles
            // that do not overlap are not enough, because another widget could still cover the
            // button and take the click. A child of the button counts as the button.
            QWidget* hit = view->childAt(view->mapFromGlobal(button->mapToGlobal(button->rect().center())));
            EXPECT_TRUE(hit == button || button->isAncestorOf(hit)) << answer << " takes no click";
        }
        EXPECT_FALSE(shown.intersects(area(detail->approvalRegion())));
        EXPECT_FALSE(shown.intersects(area(detail->composer())));
        EXPECT_GE(shown.top(), area(detail).top()) << "the toast stays in the column";
    }
}

// The chat the home page's composer starts opens with the keyboard in its message field, each
// time: the page that held the keyboard gives way to the chat in the same turn as the chat opens,
// and the window would otherwise hand the keyboard on to the chat's first control. The chat opened
// from the sidebar's list, where the keyboard was not in the composer, keeps it where it was.
TEST_F(RootViewTest, AChatStartedFromTheHomePagesComposerOpensWithTheKeyboardInItsMessageField) {
    // Keyboard focus is only reported for the active window, so the focus checks below would see
    // no widget without this.
    QApplication::setActiveWindow(view.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
    auto* bar = view->composer()->findChild<ChatInputField*>(QStringLiteral("composerInput"));
    ASSERT_NE(bar, nullptr);
    // Odd rounds open the first chat and even ones the second, so each round opens a different
    // chat from the one before. The repetition matters because the chat's view already exists
    // after the first round.
    for (int send = 1; send <= 3; ++send) {
        SCOPED_TRACE(send);
        // Home, as the toolbar's button goes there, and the keyboard in the composer's prompt.
        view->toolbarButton(QStringLiteral("Home"))->click();
        ASSERT_TRUE(testing::processEventsUntil(
            [&] { return view->shownContent() == RootViewRules::DetailContent::dashboard; }));
        bar->editor()->setFocus(Qt::MouseFocusReason);
        ASSERT_EQ(QApplication::focusWidget(), bar->editor());
        // The store opens the chat the composer started, as it does once the chat exists.
        rig.openStoredChat(send % 2 ? chat.id : SessionID("chat-2"));
        ASSERT_TRUE(testing::processEventsUntil(
            [&] { return view->shownContent() == RootViewRules::DetailContent::chat; }));
        QWidget* field = view->detail()->composer()->input()->editor();
        EXPECT_TRUE(testing::processEventsUntil([&] { return QApplication::focusWidget() == field; }))
            << "the keyboard is on " << testing::widgetName(QApplication::focusWidget());
        // Focus can still be passed on by events that are waiting when the field first receives
        // it, so it is checked a second time after they have run.
        testing::drainEvents();
        EXPECT_EQ(QApplication::focusWidget(), field) << testing::widgetName(QApplication::focusWidget());
    }
    testing::saveViewPNG(*view, "RootView/chat-from-home-focused");

    // Home again, the keyboard left in the sidebar's search field: the chat opened next leaves it
    // there.
    view->toolbarButton(QStringLiteral("Home"))->click();
    ASSERT_TRUE(testing::processEventsUntil(
        [&] { return view->shownContent() == RootViewRules::DetailContent::dashboard; }));
    QLineEdit* search = nullptr;
    // Takes the first visible line edit outside the home page, which is the sidebar's search field
    // here.
    for (QLineEdit* field : view->findChildren<QLineEdit*>())
        if (!search && field->isVisible() && !view->home()->isAncestorOf(field)) search = field;
    ASSERT_NE(search, nullptr);
    search->setFocus(Qt::MouseFocusReason);
    rig.openStoredChat(chat.id);
    ASSERT_TRUE(testing::processEventsUntil(
        [&] { return view->shownContent() == RootViewRules::DetailContent::chat; }));
    testing::drainEvents();
    EXPECT_EQ(QApplication::focusWidget(), search) << testing::widgetName(QApplication::focusWidget());
}

TEST_F(RootViewTest, TheToastClearsItselfSixSecondsAfterTheLatestMessage) {
    ManualAnimationTimer clock;
    AnimationTimer::Override timers{clock};
    ErrorToast* toast = view->errorToast();
    // The clock is moved only after the toast shows the given text, because each message's six
    // seconds are counted from its own appearance.
    auto shows = [&](const char* text) {
        return testing::processEventsUntil(
            [&] { return toast->isVisible() && toast->text()->text() == text; });
    };
    rig.store().setLastError(std::string("first"));
    ASSERT_TRUE(shows("first"));
    clock.advance(std::chrono::seconds(5));
    EXPECT_EQ(rig.store().lastError(), "first");

    rig.store().setLastError(std::string("second"));
    ASSERT_TRUE(shows("second"));
    // Time now stands at 6.5 seconds since the first message but only 1.5 since the second.
    // Another 4.4 make 5.9, still within the second wait, and the last 0.2 make 6.1, which ends
    // it.
    clock.advance(std::chrono::milliseconds(1500));
    EXPECT_EQ(rig.store().lastError(), "second") << "the first wait's end clears nothing";
    clock.advance(std::chrono::milliseconds(4400));
    EXPECT_EQ(rig.store().lastError(), "second") << "the second message waits its own six seconds";
    clock.advance(std::chrono::milliseconds(200));
    EXPECT_EQ(rig.store().lastError(), std::nullopt);
    EXPECT_TRUE(testing::processEventsUntil([&] { return !toast->isVisible(); }));

    // A message cleared by hand ends its wait; the next one waits afresh.
    rig.store().setLastError(std::string("third"));
    ASSERT_TRUE(shows("third"));
    rig.store().setLastError(std::nullopt);
    // An invisible toast would not be enough here: a wait left running could later clear a message
    // that had nothing to do with it.
    ASSERT_TRUE(testing::processEventsUntil([&] { return !toast->waiting(); }));
}

// A newcomer without the agent's CLI presses Ctrl+Enter on the home page: the toast that says
// why stands above the composer, not over it, and once it has gone a line under the message
// still says why nothing starts, as long as nothing can.
TEST_F(RootViewTest, ANewChatThatCannotStartSaysWhyBesideTheComposerAfterTheToastHasGone) {
    ManualAnimationTimer clock;
    AnimationTimer::Override timers{clock};
    // One sentence is expected in three places: the line under the message, the send button's
    // description for screen readers, and the toast. Changing its wording means changing it here
    // too.
    const std::string refusal = "The Claude Code CLI is not installed on this computer. Install it with "
                                "\u201cnpm install -g @anthropic-ai/claude-code\u201d in a terminal, then "
                                "try again.";
    ErrorToast* toast = view->errorToast();
    NewChatComposer* composer = view->composer();
    auto* line = composer->findChild<QLabel*>(QStringLiteral("startRefusal"));
    ASSERT_NE(line, nullptr);
    auto* input = composer->findChild<ChatInputField*>(QStringLiteral("composerInput"));
    ASSERT_NE(input, nullptr);
    auto area = [&](QWidget* widget) {
        return QRect(widget->mapTo(view.get(), QPoint(0, 0)), widget->size());
    };
    for (const QSize size : {QSize(900, 600), QSize(1100, 720)}) {
        SCOPED_TRACE(size.width());
        view->resize(size);
        auto providers = std::make_shared<KnownProviders>(nullptr);
        // Both agents are reported as missing, so there is no installed one the composer could
        // switch to and the refusal has to stand.
        providers->keep({{.backend = BackendID::claudeCode, .name = "Claude Code", .installed = false},
                         {.backend = BackendID::codex, .name = "Codex", .installed = false}});
        view->setKnownProviders(providers);
        ASSERT_TRUE(testing::processEventsUntil([&] { return line->isVisible(); }))
            << "nothing says why the chat cannot start";
        EXPECT_EQ(line->text().toStdString(), refusal);
        EXPECT_EQ(composer->findChild<QToolButton*>(QStringLiteral("sendButton"))->accessibleDescription(),
                  QString::fromStdString(refusal));

        input->editor()->setFocus();
        QTest::keyClicks(input->editor(), QStringLiteral("fix the build"));
        QTest::keyClick(input->editor(), Qt::Key_Return, Qt::ControlModifier);
        ASSERT_TRUE(testing::processEventsUntil([&] { return toast->isVisible(); }));
        EXPECT_EQ(toast->text()->text().toStdString(), refusal);
        testing::drainEvents();
        EXPECT_FALSE(area(toast).intersects(area(composer))) << "the toast covers the composer";
        EXPECT_GE(area(toast).top(), 0);
        testing::saveViewPNG(*view, "RootView/new-chat-refused-toast-" + std::to_string(size.width()));

        // Seven seconds are past the toast's six, so only the toast may go. The line beside the
        // composer has no time limit and depends on the agents' state alone.
        clock.advance(std::chrono::seconds(7));
        ASSERT_TRUE(testing::processEventsUntil([&] { return !toast->isVisible(); }));
        EXPECT_TRUE(line->isVisible()) << "the reason goes with the toast";
        EXPECT_EQ(input->editor()->toPlainText(), QStringLiteral("fix the build")) << "the message is kept";
        testing::saveViewPNG(*view, "RootView/new-chat-refused-" + std::to_string(size.width()));
        // The refused message stays in the field, so without clearing it the second size would
        // type onto it and the check on the kept text would find the words twice.
        input->editor()->clear();
    }

    // Once the CLI is found the line goes.
    auto providers = std::make_shared<KnownProviders>(nullptr);
    providers->keep({{.backend = BackendID::claudeCode,
                      .name = "Claude Code",
                      .installed = true,
                      .authenticated = true}});
    view->setKnownProviders(providers);
    EXPECT_TRUE(testing::processEventsUntil([&] { return !line->isVisible(); }));
}

// Every sheet, alert and confirmation of the window hangs on one field: setting it opens a
// window-modal dialog, closing the dialog by its own button clears the field, and clearing the
// field closes the dialog.
TEST_F(RootViewTest, EachFieldOpensItsDialogAndClosingItClearsTheField) {
    using P = RootView::Presented;
    // Some of the fields belong to this window's state and others to the store, so the cases below
    // reach both.
    RootViewState& state = view->state();
    AppStore& store = rig.store();
    const Project project = *store.project(chat.projectID);
    const SessionSummary row = summaryOf(chat.id);
    // Opening and reading a field are stored as functions, so one loop can treat fields of
    // different types alike. A null button name means that the dialog is closed by rejecting it
    // instead of by a click. The name serves both the failure trace and the picture's file.
    struct Case {
        const char* name;
        P which;
        std::function<void()> open;
        std::function<bool()> isSet;
        const char* closeButton;
    };
    const Case cases[] = {
        {"add-project", P::addProject, [&] { state.setShowingAddProject(true); },
         [&] { return state.showingAddProject(); }, nullptr},
        {"quick-todo", P::quickTodo, [&] { store.setQuickTodoPresented(true); },
         [&] { return store.quickTodoPresented(); }, "Cancel"},
        {"edit-todo", P::editTodo, [&] { store.setEditingTodoID(TodoID("todo-1")); },
         [&] { return store.editingTodoID().has_value(); }, "Cancel"},
        {"convert-to-control", P::convertToControl, [&] { state.setConvertingProject(project); },
         [&] { return state.convertingProject().has_value(); }, "Cancel"},
        {"rename-project", P::renameProject,
         [&] {
             // The draft is written before the field that opens the alert, because the alert's
             // text field takes its starting text from the draft.
             state.setRenameProjectDraft(project.name);
             state.setRenamingProject(project);
         },
         [&] { return state.renamingProject().has_value(); }, "Cancel"},
        {"rename-chat", P::renameSession,
         [&] {
             state.setRenameSessionDraft(row.title);
             state.setRenamingSession(row);
         },
         [&] { return state.renamingSession().has_value(); }, "Cancel"},
        {"delete-project", P::deleteProject, [&] { state.setDeletingProject(project); },
         [&] { return state.deletingProject().has_value(); }, "Cancel"},
        {"delete-chat", P::deleteSession, [&] { state.setDeletingSession(row); },
         [&] { return state.deletingSession().has_value(); }, "Cancel"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.open();
        ASSERT_TRUE(testing::processEventsUntil([&] { return view->presented(c.which) != nullptr; }));
        QDialog* dialog = view->presented(c.which);
        EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
        EXPECT_TRUE(dialog->isVisible());
        testing::saveViewPNG(*dialog, std::string("RootView/") + c.name);
        if (c.closeButton) {
            QPushButton* button = nullptr;
            for (QPushButton* b : dialog->findChildren<QPushButton*>())
                if (b->text() == QString::fromUtf8(c.closeButton)) button = b;
            ASSERT_NE(button, nullptr);
            QTest::mouseClick(button, Qt::LeftButton);
        } else {
            dialog->reject();
        }
        // The field is already empty when the click or the rejection returns, while the dialog
        // itself goes away through the event loop. Hence a direct check first and a wait after it.
        EXPECT_FALSE(c.isSet());
        ASSERT_TRUE(testing::processEventsUntil([&] { return view->presented(c.which) == nullptr; }));

        // The field cleared elsewhere closes the dialog.
        c.open();
        ASSERT_TRUE(testing::processEventsUntil([&] { return view->presented(c.which) != nullptr; }));
        // This pointer becomes null when the dialog is deleted, so the wait below proves that the
        // dialog is gone and not merely hidden.
        QPointer<QDialog> open = view->presented(c.which);
        // The final branch stands for deleting a chat. A case added to the table needs its own
        // branch here, or its dialog would stay open and the wait would run out.
        if (c.which == P::quickTodo)
            store.setQuickTodoPresented(false);
        else if (c.which == P::editTodo)
            store.setEditingTodoID(std::nullopt);
        else if (c.which == P::addProject)
            state.setShowingAddProject(false);
        else if (c.which == P::convertToControl)
            state.setConvertingProject(std::nullopt);
        else if (c.which == P::renameProject)
            state.setRenamingProject(std::nullopt);
        else if (c.which == P::renameSession)
            state.setRenamingSession(std::nullopt);
        else if (c.which == P::deleteProject)
            state.setDeletingProject(std::nullopt);
        else
            state.setDeletingSession(std::nullopt);
        EXPECT_TRUE(testing::processEventsUntil([&] { return open.isNull(); }));
        EXPECT_FALSE(c.isSet());
    }
}

// The capture and edit sheets are the real ones, and each idea to edit gets its own sheet: a
// second idea asked for while one is open replaces it without the first's closing clearing it.
TEST_F(RootViewTest, TheIdeaSheetsAreTheirOwnAndAnotherIdeaReplacesTheEditSheet) {
    using P = RootView::Presented;
    AppStore& store = rig.store();
    store.presentQuickTodo();
    ASSERT_TRUE(testing::processEventsUntil([&] { return view->presented(P::quickTodo) != nullptr; }));
    EXPECT_NE(qobject_cast<QuickTodoSheet*>(view->presented(P::quickTodo)), nullptr);
    store.setQuickTodoPresented(false);
    ASSERT_TRUE(testing::processEventsUntil([&] { return view->presented(P::quickTodo) == nullptr; }));

    store.setEditingTodoID(TodoID("todo-1"));
    ASSERT_TRUE(testing::processEventsUntil([&] { return view->presented(P::editTodo) != nullptr; }));
    // Tracks the first sheet itself, since the window reports only the sheet it currently presents
    // and would no longer tell whether the old one was deleted.
    QPointer<QDialog> first = view->presented(P::editTodo);
    ASSERT_NE(qobject_cast<EditTodoSheet*>(first.data()), nullptr);
    EXPECT_EQ(qobject_cast<EditTodoSheet*>(first.data())->todoID(), TodoID("todo-1"));

    store.setEditingTodoID(TodoID("todo-2"));
    ASSERT_TRUE(testing::processEventsUntil([&] {
        auto* open = qobject_cast<EditTodoSheet*>(view->presented(P::editTodo));
        return open && open->todoID() == TodoID("todo-2");
    }));
    EXPECT_TRUE(testing::processEventsUntil([&] { return first.isNull(); })) << "the first sheet went";
    // The first sheet's closing may leave events behind. They run here, so that a late clearing of
    // the field would show in the check on the second idea's id.
    testing::drainEvents();
    EXPECT_EQ(store.editingTodoID(), TodoID("todo-2"));
    EXPECT_TRUE(view->presented(P::editTodo)->isVisible());
}

TEST_F(RootViewTest, RenamingAChatHandsTheDraftToTheStoreAndBlankOrEscapeRenameNothing) {
    RootViewState& state = view->state();
    // Sets the draft, then the chat to rename, and waits for the alert. It returns null when the
    // alert does not come, so each caller checks the result before using it.
    auto openAlert = [&](const std::string& draft) -> RenameAlert* {
        state.setRenameSessionDraft(draft);
        state.setRenamingSession(summaryOf(chat.id));
        if (!testing::processEventsUntil(
                [&] { return view->presented(RootView::Presented::renameSession) != nullptr; }))
            return nullptr;
        return dynamic_cast<RenameAlert*>(view->presented(RootView::Presented::renameSession));
    };
    RenameAlert* alert = openAlert(chat.title);
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->field()->text().toStdString(), chat.title) << "the field starts from the draft";
    // Text is typed before Escape, so that there is a changed draft to throw away.
    QTest::keyClicks(alert->field(), " and more");
    QTest::keyClick(alert, Qt::Key_Escape);
    EXPECT_EQ(state.renamingSession(), std::nullopt);

    alert = openAlert("");
    ASSERT_NE(alert, nullptr);
    QTest::keyClicks(alert->field(), "   ");
    // The view state follows each keystroke, so the draft holds the typed blanks before a button
    // is pressed.
    EXPECT_EQ(state.renameSessionDraft(), "   ") << "the field writes the draft";
    QTest::mouseClick(alert->renameButton(), Qt::LeftButton);
    EXPECT_EQ(state.renamingSession(), std::nullopt) << "the alert closes at once";

    alert = openAlert(chat.title);
    ASSERT_NE(alert, nullptr);
    alert->field()->selectAll();
    QTest::keyClicks(alert->field(), "Parser failure");
    QTest::mouseClick(alert->renameButton(), Qt::LeftButton);
    EXPECT_EQ(state.renamingSession(), std::nullopt);
    // The alert closes at the click, but the new title comes back through the store, so it is read
    // from the store's rows in a wait. The fixture's copy of the chat keeps the old title.
    ASSERT_TRUE(testing::processEventsUntil([&] { return summaryOf(chat.id).title == "Parser failure"; }));
    EXPECT_EQ(rig.store().lastError(), std::nullopt);
}

TEST_F(RootViewTest, DeletingAChatAsksFirstAndCancelKeepsIt) {
    RootViewState& state = view->state();
    const SessionID other("chat-2");
    // Returns null when the confirmation does not appear in time. It reads the chat's summary at
    // each call, so it may only be used while the chat still exists.
    auto openConfirmation = [&]() -> ConfirmationDialog* {
        state.setDeletingSession(summaryOf(other));
        if (!testing::processEventsUntil(
                [&] { return view->presented(RootView::Presented::deleteSession) != nullptr; }))
            return nullptr;
        return dynamic_cast<ConfirmationDialog*>(view->presented(RootView::Presented::deleteSession));
    };
    ConfirmationDialog* dialog = openConfirmation();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Delete \u201CTidy the lexer\u201D?"));
    EXPECT_EQ(dialog->messageLabel()->text(),
              QStringLiteral("Removes the chat with its worktree and branch."));
    EXPECT_EQ(dialog->confirmButton()->text(), QStringLiteral("Delete Chat"));
    EXPECT_TRUE(dialog->cancelButton()->isDefault()) << "Return never deletes";
    QTest::mouseClick(dialog->cancelButton(), Qt::LeftButton);
    EXPECT_EQ(state.deletingSession(), std::nullopt);
    EXPECT_TRUE(hasSummary(other));

    dialog = openConfirmation();
    ASSERT_NE(dialog, nullptr);
    QTest::mouseClick(dialog->confirmButton(), Qt::LeftButton);
    // The field is cleared at once, and the chat's row disappears only after the store has done
    // the deletion. The first chat must still be there afterwards.
    EXPECT_EQ(state.deletingSession(), std::nullopt);
    ASSERT_TRUE(testing::processEventsUntil([&] { return !hasSummary(other); }));
    EXPECT_TRUE(hasSummary(chat.id));
}

TEST_F(RootViewTest, DeletingAProjectSaysWhatIsRemovedAndCancelKeepsIt) {
    RootViewState& state = view->state();
    // A copy, taken while the store still knows the project, because its path is needed after the
    // project has been deleted.
    const Project project = *rig.store().project(chat.projectID);
    state.setDeletingProject(project);
    ASSERT_TRUE(testing::processEventsUntil(
        [&] { return view->presented(RootView::Presented::deleteProject) != nullptr; }));
    auto* dialog = dynamic_cast<ConfirmationDialog*>(view->presented(RootView::Presented::deleteProject));
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Delete \u201Cparser\u201D?"));
    // The wording comes from the same rule the window uses, so this checks which variant is chosen
    // and not the sentence itself.
    EXPECT_EQ(dialog->messageLabel()->text().toStdString(), RootViewRules::deleteProjectMessage(false));
    EXPECT_EQ(dialog->confirmButton()->text(), QStringLiteral("Delete Project"));
    QTest::mouseClick(dialog->cancelButton(), Qt::LeftButton);
    EXPECT_EQ(state.deletingProject(), std::nullopt);
    EXPECT_TRUE(rig.store().project(chat.projectID).has_value());

    state.setDeletingProject(project);
    ASSERT_TRUE(testing::processEventsUntil(
        [&] { return view->presented(RootView::Presented::deleteProject) != nullptr; }));
    dialog = dynamic_cast<ConfirmationDialog*>(view->presented(RootView::Presented::deleteProject));
    ASSERT_NE(dialog, nullptr);
    QTest::mouseClick(dialog->confirmButton(), Qt::LeftButton);
    EXPECT_EQ(state.deletingProject(), std::nullopt) << "closed without waiting for the store";
    ASSERT_TRUE(
        testing::processEventsUntil([&] { return !rig.store().project(chat.projectID).has_value(); }));
    EXPECT_TRUE(std::filesystem::exists(project.rootPath)) << "the repository of a project of its own stays";
}

TEST_F(RootViewTest, RenamingAProjectTrimsTheDraftRefusesABlankOneAndEscapeRenamesNothing) {
    RootViewState& state = view->state();
    const Project project = *rig.store().project(chat.projectID);
    auto openAlert = [&](const std::string& draft) -> RenameAlert* {
        state.setRenameProjectDraft(draft);
        state.setRenamingProject(project);
        if (!testing::processEventsUntil(
                [&] { return view->presented(RootView::Presented::renameProject) != nullptr; }))
            return nullptr;
        return dynamic_cast<RenameAlert*>(view->presented(RootView::Presented::renameProject));
    };
    // Reads the name from the store at each call, since the project copied above keeps the name it
    // had at the start.
    auto name = [&] { return rig.store().project(chat.projectID)->name; };
    RenameAlert* alert = openAlert(project.name);
    ASSERT_NE(alert, nullptr);
    testing::saveViewPNG(*alert, "RootView/rename-project-draft");
    alert->field()->selectAll();
    QTest::keyClicks(alert->field(), "Escaped");
    QTest::keyClick(alert, Qt::Key_Escape);
    EXPECT_EQ(state.renamingProject(), std::nullopt);

    // A blank name is refused where it was typed, with the sentence that says so; the alert
    // stays until the user types a name or cancels.
    alert = openAlert("");
    ASSERT_NE(alert, nullptr);
    QTest::keyClicks(alert->field(), "   ");
    QTest::keyClick(alert->field(), Qt::Key_Return);
    EXPECT_TRUE(alert->isVisible());
    // This differs from renaming a chat, where a blank draft closes the alert. Here the field
    // stays set, which is what keeps the alert open for another try.
    EXPECT_TRUE(state.renamingProject().has_value());
    EXPECT_TRUE(alert->refusalLabel()->isVisible());
    EXPECT_EQ(alert->refusalLabel()->text(),
              "A project needs a name: type one, or Cancel to keep the one it has.");
    // The label gets its height only when the alert is laid out again after the sentence appears.
    // The wait ends once the label is as tall as its wrapped text needs.
    ASSERT_TRUE(testing::processEventsUntil([&] {
        return alert->refusalLabel()->height() >=
               alert->refusalLabel()->heightForWidth(alert->refusalLabel()->width());
    })) << "the whole sentence shows";
    testing::saveViewPNG(*alert, "RootView/rename-project-blank-refused");
    QTest::keyClicks(alert->field(), "x");
    EXPECT_FALSE(alert->refusalLabel()->isVisible()) << "the sentence goes once the name is edited";
    QTest::mouseClick(alert->cancelButton(), Qt::LeftButton);
    EXPECT_EQ(state.renamingProject(), std::nullopt);
    EXPECT_EQ(name(), project.name);

    // Nothing is typed this time: the draft handed in is itself the new name, so Return alone has
    // to be enough to rename the project.
    alert = openAlert("Lexer");
    ASSERT_NE(alert, nullptr);
    QTest::keyClick(alert->field(), Qt::Key_Return);
    EXPECT_EQ(state.renamingProject(), std::nullopt) << "Return renames, and the alert closes at once";
    ASSERT_TRUE(testing::processEventsUntil([&] { return name() == "Lexer"; }));

    // The project is called "Lexer" by now, but the alert starts from the draft it is given. The
    // whole text is then replaced by "  Parser tools ", which the store must hold as "Parser
    // tools".
    alert = openAlert(project.name);
    ASSERT_NE(alert, nullptr);
    alert->field()->selectAll();
    QTest::keyClicks(alert->field(), "  Parser tools ");
    QTest::mouseClick(alert->renameButton(), Qt::LeftButton);
    ASSERT_TRUE(testing::processEventsUntil([&] { return name() == "Parser tools"; }));
    EXPECT_EQ(rig.store().lastError(), std::nullopt);
}

// What the agent tools' probe found reaches the dashboard's chat bar and every new-chat sheet
// presented later: none of them gives a chat a model whose agent is not installed.
TEST_F(RootViewTest, TheAgentToolsStatusesReachTheNewChatComposers) {
    auto providers = std::make_shared<KnownProviders>(nullptr);
    providers->keep(
        {{.backend = BackendID::claudeCode, .name = "Claude Code", .installed = false},
         {.backend = BackendID::codex, .name = "Codex", .installed = true, .authenticated = true}});
    view->setKnownProviders(providers);
    // The first agent is missing and the second is installed and signed in, so the choice has to
    // move to the second one's model. It is read without pumping events, so the composer must take
    // the statuses over within the call.
    EXPECT_EQ(view->composer()->model().choices().effectiveModel, "gpt-5.5");
    // The sheet does not exist when the statuses are set, so it can only get them from the window
    // when it is presented.
    rig.store().presentNewChatComposer(false, false);
    ASSERT_TRUE(testing::processEventsUntil([&] { return view->sheet() != nullptr; }));
    EXPECT_EQ(view->sheet()->composer().model().choices().effectiveModel, "gpt-5.5");
}

// A computer asking to join is asked about over whatever the window shows, as when its code was
// handed out over the wire and no pairing sheet is up here; with the sheet up it is asked once.
TEST_F(RootViewTest, AComputerAskingToJoinIsAskedOnceWhateverTheWindowShows) {
    struct Case {
        const char* name;
        bool sheetUp;
    };
    const Case cases[] = {
        {"the dashboard, no pairing sheet", false},
        {"the pairing sheet up", true},
    };
    AppStore& store = rig.store();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Gives the pairing sheet a code to show. It is set in both cases, so they differ only in
        // whether the sheet is up.
        store.remoteAccess().stateForTesting().setPairingQR("morvane://pair?d=code");
        std::unique_ptr<PairingQRSheet> sheet;
        if (c.sheetUp) {
            sheet = std::make_unique<PairingQRSheet>(
                rig.sharedStore(), storeOwned(rig.sharedStore(), rig.store().remoteAccess()),
                AppPalette::make(ColorVisionMode::standard, false), view.get());
            sheet->open();
            ASSERT_TRUE(testing::processEventsUntil([&] { return sheet->isVisible(); }));
        }
        // Empty means that the user has not been asked to the end yet, which a plain false could
        // not be told apart from a refusal.
        std::optional<bool> answer;
        // Starts the request as a coroutine that completes only with the user's answer, so the
        // test can go on pumping events and press the button. The completion handler writes to a
        // local variable, and the pass therefore waits for the answer before it ends.
        boost::asio::co_spawn(store.mainExecutor()->asioExecutor(),
                              store.remoteAccess().approveMacPairing("mac-2", "Studio"),
                              [&answer](std::exception_ptr error, bool admitted) {
                                  EXPECT_FALSE(error);
                                  answer = admitted;
                              });
        // Searches all widgets of the application, because the question may belong to the window,
        // to the sheet or to neither. Only visible boxes with the confirmation's name count.
        auto asked = [] {
            std::vector<QMessageBox*> boxes;
            for (QWidget* widget : QApplication::allWidgets())
                if (auto* box = qobject_cast<QMessageBox*>(widget);
                    box && box->objectName() == QStringLiteral("macPairConfirmation") && box->isVisible())
                    boxes.push_back(box);
            return boxes;
        };
        ASSERT_TRUE(testing::processEventsUntil([&] { return !asked().empty(); }));
        // A second question could still be waiting in the event queue. Letting the events run
        // before counting is what makes the count of one meaningful.
        testing::drainEvents();
        const std::vector<QMessageBox*> boxes = asked();
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0]->text(), QStringLiteral("Let \u201cStudio\u201d join?"));
        QAbstractButton* join = nullptr;
        for (QAbstractButton* button : boxes[0]->buttons())
            if (button->text() == QStringLiteral("Join")) join = button;
        ASSERT_TRUE(join);
        join->click();
        ASSERT_TRUE(testing::processEventsUntil([&] { return answer.has_value(); }));
        EXPECT_TRUE(*answer);
        EXPECT_FALSE(store.remoteAccess().pendingMacPairRequest());
        if (sheet) sheet->accept();
        // The box must be gone before the next pass, which counts boxes over the whole application
        // and would otherwise find this one too.
        ASSERT_TRUE(testing::processEventsUntil([&] { return asked().empty(); }));
    }
}

} // namespace
} // namespace morvane
