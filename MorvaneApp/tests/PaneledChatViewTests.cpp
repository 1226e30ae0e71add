/*
 * Runs the chat view with its panels around the chat column, on a test app store and layout
 * settings kept in memory. The fixture stores two chats; a test makes the view, places panels
 * through the layout store, the menu or drops, and lets posted work run before it looks at the
 * widgets. Most checks come in pairs: what the store holds, and what is drawn from it. Steps of a
 * drag change the store in memory, and a counting settings store shows when they are written. The
 * view uses the fixture's stores, so it must be destroyed before them.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QDialog>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "Foundation/UserDefaults.h"
#include "MorvaneAppRules/FileSelectionStore.h"
#include "MorvaneAppRules/ObservedSettingsStore.h"
#include "MorvaneAppRules/PanelLayoutStore.h"
#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "Panels/EdgeRail.h"
#include "Panels/ManageLayoutsSheet.h"
#include "Panels/PanelContainer.h"
#include "Panels/PanelDragMimeData.h"
#include "Panels/ResizeHandle.h"
#include "QtSupport/CountingSettingsStore.h"
#include "QtSupport/PanelDragFormat.h"
#include "QtSupport/QtTestSupport.h"
#include "QtSupport/ShellTestRig.h"
#include "SessionDetailView/PaneledChatView.h"
#include "SessionDetailView/SessionDetailView.h"
#include "TranscriptList/TranscriptListView.h"
#include "TranscriptRows/EventRowViews.h"
#include "Widgets/AnimationTimer.h"
#include "Widgets/ElidedLineLabel.h"

namespace morvane {
namespace {

using testing::ShellTestRig;

using testing::panelFormat;

using testing::CountingDefaults;

// Matches the whole label, marks included, and looks at the top level alone; a kind's regions are
// reached through the action's menu(). Null when nothing matches. Look entries up again after a
// layout is applied, because labels change: "Review  (default)" becomes "Review".
QAction* actionNamed(const QMenu& menu, const QString& text) {
    for (QAction* action : menu.actions())
        if (!action->isSeparator() && action->text() == text) return action;
    return nullptr;
}

// A separator gets a dash in front of its text, so a titled section reads "—Layouts" and a plain
// line "—". The order and the grouping can then be compared in one list.
std::vector<QString> entries(const QMenu& menu) {
    std::vector<QString> out;
    for (QAction* action : menu.actions())
        out.push_back(action->isSeparator() ? "—" + action->text() : action->text());
    return out;
}

// Leaves out the ids, so that layouts can be compared with lists written by hand. Tests that care
// which instance it is compare ids or container pointers instead.
std::vector<PanelKind> kinds(const std::vector<PanelInstance>& panels) {
    std::vector<PanelKind> out;
    for (const PanelInstance& panel : panels)
        out.push_back(panel.kind);
    return out;
}

// A drag of a handle by the pointer: the handle moves as its region grows, so each position is
// given from where the press was on the screen, as a real pointer's would be.
struct PointerDrag {
    ResizeHandle* handle;
    QPoint pressed;

    explicit PointerDrag(ResizeHandle* handle)
        : handle(handle), pressed(handle->mapToGlobal(handle->rect().center())) {
        // The press happens on construction, so a drag is under way as soon as the object exists,
        // and releaseAt has to end it.
        QTest::mousePress(handle, Qt::LeftButton, {}, handle->mapFromGlobal(pressed));
    }
    // Mapped anew for each move. Once a step of 20 has shifted the handle by 20, the screen offset
    // 50 lies 30 from the handle's centre in its own coordinates.
    void moveBy(QPoint offset) { QTest::mouseMove(handle, handle->mapFromGlobal(pressed + offset)); }
    void releaseAt(QPoint offset) {
        // The move comes first because sizes are reported by moves; the release ends the drag and
        // has the last size written.
        moveBy(offset);
        QTest::mouseRelease(handle, Qt::LeftButton, {}, handle->mapFromGlobal(pressed + offset));
    }
};

// Holds the stores, a manual animation clock and the view. A test calls makeView before the
// helpers that look into the view, and it is the test that decides whether a chat is open.
class PaneledChatViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::tie(chat, other) = rig.storeParserChats(testing::finishedTurn(SessionID("chat-1")));
        rig.build();
        rig.load();
        defaults = std::make_unique<UserDefaults>(observed);
    }
    void TearDown() override {
        // The view works on the rig's store, so it has to go while that store is still there.
        view.reset();
        rig.tearDown();
    }

    PaneledChatParts parts() {
        AppStore& store = rig.store();
        return {{rig.sharedStore(), store.openChat(), store.fileLocks(), store.shipping(), store.chats(),
                 store.composerTyping(), store.dashboards()},
                store.projectRegistry()};
    }
    void makeView(double workspaceWidth = 1000, double workspaceHeight = 700) {
        view = std::make_unique<PaneledChatView>(parts(), panels, *defaults, files);
        // The 40 is a first allowance for the toolbar; fitWorkspace measures the real height and
        // corrects it.
        view->resize(int(workspaceWidth), int(workspaceHeight) + 40);
        view->show();
        // A fatal assertion leaves this helper, which must return void for it, and not the test
        // that called it.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
        fitWorkspace(workspaceWidth, workspaceHeight);
    }
    // Sizes the view so that its workspace (the view under its toolbar) is that size.
    void fitWorkspace(double width, double height) {
        settle();
        // Read after the pending layout passes, when both heights are settled. A view 740 high
        // with a workspace of 690 would have a bar of 50 and be resized to 750 for a workspace of
        // 700.
        const int bar = view->height() - view->workspace()->height();
        view->resize(int(width), int(height) + bar);
        settle();
        ASSERT_EQ(view->workspace()->size(), QSize(int(width), int(height)));
    }
    void open(const Session& session) {
        // Needs a view, since the second wait looks at its transcript. The first wait ends when
        // the store has the right session open, the second when at least three rows are there.
        rig.openStoredChat(session.id);
        ASSERT_TRUE(testing::processEventsUntil(
            [&] { return rig.store().openSession() && rig.store().openSession()->id == session.id; }));
        ASSERT_TRUE(testing::processEventsUntil([&] { return view->detail()->transcript()->count() >= 3; }));
        settle();
    }
    // The posted re-renders, and the layout passes they ask for.
    void settle() {
        // Several rounds, because work done in one can post more for the next: a re-render asks
        // for a layout pass, and that pass may move other widgets.
        for (int i = 0; i < 4; ++i)
            testing::drainEvents();
    }
    // Finishes the rows' fades before a picture is taken.
    void save(const std::string& name) {
        settle();
        // The fixture puts a manual clock in place of the animation timer, so fades advance by
        // this step and not by waiting. The picture doesn't depend on how fast the test runs.
        clock.advance(std::chrono::milliseconds(500));
        settle();
        testing::saveViewPNG(*view, "PaneledChatView/" + name);
    }
    // Replaces what is placed, through the store and not the menu. add() appends, so the order of
    // the pairs is the order within a region, and an empty list leaves the three rails. Saved
    // layouts are untouched.
    void arrange(const std::vector<std::pair<PanelKind, PanelSlot>>& placed) {
        panels.clearPanels();
        for (const auto& [kind, slot] : placed)
            panels.add(kind, slot);
        settle();
    }
    void setSizes(double left, double right, double bottom) {
        PanelLayout working = panels.working();
        working.leftWidth = left;
        working.rightWidth = right;
        working.bottomHeight = bottom;
        // The sizes go in as given: setWorking neither clamps them nor writes to settings, and the
        // test of the limits counts on both.
        panels.setWorking(working);
        settle();
    }
    // A side without panels has no stack and gives -1, which no expected size equals. The bottom
    // row is measured by its height, the columns by their width.
    int drawn(PanelSlot slot) const {
        QWidget* stack = view->panelStack(slot);
        if (!stack) return -1;
        return slot == PanelSlot::bottom ? stack->height() : stack->width();
    }
    QString subtitleOf(PanelSlot slot, std::size_t index) const {
        return view->containers(slot).at(index)->subtitleLabel()->text();
    }
    // Sends a drag over `target` and its drop, as Qt delivers them; answers whether the drop
    // was taken.
    bool dropOn(QWidget* target, const QString& format, const QByteArray& data) {
        QMimeData mime;
        mime.setData(format, data);
        const QPoint at = target->rect().center();
        QDragEnterEvent enter(at, Qt::MoveAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(target, &enter);
        QDropEvent drop(QPointF(at), Qt::MoveAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(target, &drop);
        // target may be gone after this: a rail that took a panel gives way to a region. Callers
        // look the widget up again for the next drop.
        settle();
        return drop.isAccepted();
    }
    static QByteArray json(const PanelDrag& drag) { return QByteArray::fromStdString(*jsonText(drag)); }

    // Members are built in this order and destroyed in reverse. The clock outlives the override
    // that refers to it and is in place before a view exists; layoutDefaults outlives the panel
    // store built on it; the view, declared last, would go first.
    ManualAnimationTimer clock;
    AnimationTimer::Override timers{clock};
    ShellTestRig rig;
    ObservedSettingsStore observed{rig.settings};
    std::unique_ptr<UserDefaults> defaults;
    CountingDefaults layoutDefaults;
    PanelLayoutStore panels{layoutDefaults};
    FileSelectionStore files;
    Session chat, other;
    std::unique_ptr<PaneledChatView> view;
};

TEST_F(PaneledChatViewTest, TheEmptyLayoutIsTheChatBetweenThreeRails) {
    makeView();
    open(chat);
    for (PanelSlot slot : allCases<PanelSlot>()) {
        ASSERT_NE(view->rail(slot), nullptr) << rawValue(slot);
        EXPECT_EQ(view->handle(slot), nullptr) << rawValue(slot);
        EXPECT_EQ(view->panelStack(slot), nullptr) << rawValue(slot);
    }
    EXPECT_EQ(view->rail(PanelSlot::left)->width(), 12);
    EXPECT_EQ(view->rail(PanelSlot::bottom)->height(), 12);
    // The chat takes the rest: the workspace less the two rails, and less the bottom one.
    EXPECT_EQ(view->detail()->size(), QSize(1000 - 24, 700 - 12));
    EXPECT_EQ(actionNamed(*view->panelsMenu(), "Clear Panels"), nullptr);
    EXPECT_EQ(actionNamed(*view->panelsMenu(), "Layouts"), nullptr) << "no saved layout";
    // The view has been shown, resized and given a chat by now, so none of these may pass through
    // the layout settings.
    EXPECT_TRUE(layoutDefaults.writes.empty()) << "drawing writes nothing";
    save("empty");

    // Another colour-vision setting gives the rails its palette; they stay where they were.
    EdgeRail* before = view->rail(PanelSlot::right);
    defaults->set("morvane.colorVision", std::string("tritanopia"));
    settle();
    ASSERT_NE(view->rail(PanelSlot::right), nullptr);
    EXPECT_NE(view->rail(PanelSlot::right), before);
    EXPECT_TRUE(view->rail(PanelSlot::right)->isVisible());
    EXPECT_EQ(view->rail(PanelSlot::right)->accessibleName(), "Right column");
    EXPECT_EQ(view->detail()->size(), QSize(1000 - 24, 700 - 12));
    // Entry 2 is the terminal in kind order. Picking it on the new rail shows that the replacement
    // is wired to the store and to the right side.
    view->rail(PanelSlot::right)->kindMenu()->actions().at(2)->trigger();
    EXPECT_EQ(kinds(panels.working().right), std::vector<PanelKind>{PanelKind::terminal});
}

TEST_F(PaneledChatViewTest, PanelsAddedFromTheMenuShowAroundTheChatWithHandlesAndHeaders) {
    makeView();
    open(chat);
    QMenu& menu = *view->panelsMenu();
    ASSERT_NE(actionNamed(menu, "Files"), nullptr);
    actionNamed(*actionNamed(menu, "Files")->menu(), "Left column")->trigger();
    actionNamed(*actionNamed(menu, "Terminal")->menu(), "Bottom row")->trigger();
    settle();

    EXPECT_EQ(kinds(panels.working().left), std::vector<PanelKind>{PanelKind::fileExplorer});
    EXPECT_EQ(kinds(panels.working().bottom), std::vector<PanelKind>{PanelKind::terminal});
    // A side shows either its rail or, once filled, a stack with a handle. Left and bottom have
    // changed over here, and right still has its rail.
    EXPECT_EQ(view->rail(PanelSlot::left), nullptr);
    ASSERT_NE(view->rail(PanelSlot::right), nullptr);
    ASSERT_NE(view->handle(PanelSlot::left), nullptr);
    ASSERT_NE(view->handle(PanelSlot::bottom), nullptr);
    EXPECT_EQ(view->handle(PanelSlot::right), nullptr);
    // No sizes have been set in this test, so 280 and 240 are the ones a fresh layout starts with.
    EXPECT_EQ(drawn(PanelSlot::left), 280);
    EXPECT_EQ(drawn(PanelSlot::bottom), 240);
    // The bottom row lies under the chat only, between the columns.
    EXPECT_EQ(view->panelStack(PanelSlot::bottom)->width(), view->detail()->width());
    // What is left of 1000 after the column of 280, its handle of 7 and the right rail of 12: 701.
    EXPECT_EQ(view->detail()->width(), 1000 - 280 - 7 - 12);

    EXPECT_EQ(subtitleOf(PanelSlot::left, 0), "parser") << "the worktree's folder";
    EXPECT_EQ(subtitleOf(PanelSlot::bottom, 0), "parser");
    ASSERT_NE(actionNamed(menu, "Clear Panels"), nullptr);
    save("files-left-terminal-bottom");

    // Closing a panel goes through the store; its rail comes back.
    QTest::mouseClick(view->containers(PanelSlot::bottom).at(0)->closeButton(), Qt::LeftButton);
    settle();
    EXPECT_TRUE(panels.working().bottom.empty());
    EXPECT_NE(view->rail(PanelSlot::bottom), nullptr);
    EXPECT_EQ(view->containers(PanelSlot::bottom).size(), 0u);

    // The chat's own rows reveal the VM Monitor in this window's layout.
    const TranscriptRowActions actions = view->detail()->rowActions();
    // Checked before the call below, as calling an empty std::function would throw.
    ASSERT_TRUE(actions.onOpenVMMonitor);
    actions.onOpenVMMonitor();
    settle();
    EXPECT_EQ(kinds(panels.working().right), std::vector<PanelKind>{PanelKind::vmMonitor});
    EXPECT_EQ(view->containers(PanelSlot::right).size(), 1u);

    actionNamed(menu, "Clear Panels")->trigger();
    settle();
    EXPECT_TRUE(panels.working().left.empty());
    EXPECT_TRUE(panels.working().right.empty());
    // The entry is there just while a panel is placed, so clearing the panels takes it out of the
    // menu.
    EXPECT_EQ(actionNamed(*view->panelsMenu(), "Clear Panels"), nullptr);
}

TEST_F(PaneledChatViewTest, ThreeFilledSidesKeepEachPanelWhenOthersComeAndGo) {
    makeView();
    open(chat);
    arrange({{PanelKind::fileExplorer, PanelSlot::left},
             {PanelKind::subagents, PanelSlot::left},
             {PanelKind::tolmViewer, PanelSlot::left},
             {PanelKind::editor, PanelSlot::right},
             {PanelKind::terminal, PanelSlot::bottom},
             {PanelKind::vmMonitor, PanelSlot::bottom}});
    EXPECT_EQ(view->containers(PanelSlot::left).size(), 3u);
    // Dividers lie between panels, one fewer than the panels in the region: three give 2, one
    // gives 0, two give 1.
    EXPECT_EQ(view->dividerCount(PanelSlot::left), 2) << "a column of three shows two dividers";
    EXPECT_EQ(view->dividerCount(PanelSlot::right), 0);
    EXPECT_EQ(view->dividerCount(PanelSlot::bottom), 1);
    for (PanelSlot slot : allCases<PanelSlot>())
        EXPECT_EQ(view->rail(slot), nullptr);
    EXPECT_EQ(subtitleOf(PanelSlot::left, 1), "No subagents");
    EXPECT_EQ(subtitleOf(PanelSlot::left, 2), "No emissions");
    EXPECT_EQ(subtitleOf(PanelSlot::right, 0), "No file open");
    save("three-sides");
    {
        // The scope ends the dark appearance with the block, so the checks after it run in the
        // usual one.
        testing::ScopedAppearance dark(true);
        save("three-sides-dark");
    }

    // Kept to compare addresses later: the same pointer means that the panel's view was moved, not
    // built again with its state lost.
    PanelContainer* explorer = view->containers(PanelSlot::left).at(0);
    PanelContainer* editor = view->containers(PanelSlot::right).at(0);
    panels.remove(panels.working().left.at(1).id);
    // After the removal above, index 0 is still the file explorer. The drag carries its id, so the
    // panel moves: left keeps one panel and no divider, bottom has three panels and two dividers.
    panels.drop(PanelDrag::of(panels.working().left.at(0)), PanelSlot::bottom);
    settle();
    EXPECT_EQ(view->containers(PanelSlot::bottom).back(), explorer) << "a moved panel keeps its view";
    EXPECT_EQ(view->containers(PanelSlot::right).at(0), editor);
    EXPECT_EQ(view->dividerCount(PanelSlot::left), 0);
    EXPECT_EQ(view->dividerCount(PanelSlot::bottom), 2);
}

TEST_F(PaneledChatViewTest, RegionsAreDrawnWithinTheWorkspacesLimitsAndTheStoredSizesStay) {
    struct Case {
        const char* what;
        double width, height;
        double left, right, bottom;
        int drawnLeft, drawnRight, drawnBottom;
    };
    // Both columns are filled: beyond their own limits they give way to the chat's column, which
    // needs 489 here (its toolbar's width and margins), less both handles: 1000 leaves them 497.
    const std::vector<Case> cases = {
        {"1000 × 700: the narrowest and lowest", 1000, 700, 160, 160, 120, 160, 160, 120},
        {"1000 × 700: the widest and highest, the columns giving way", 1000, 700, 500, 500, 420, 248, 248,
         420},
        {"1000 × 700: absurd sizes, drawn clamped, then giving way", 1000, 700, 90, 900, 5000, 120, 376, 420},
        {"360 wide: the columns at the floor they give way to", 360, 700, 280, 280, 240, 100, 100, 240},
        {"240 high: the highest row is 160", 1000, 240, 280, 280, 240, 248, 248, 160},
    };
    makeView();
    open(chat);
    arrange({{PanelKind::fileExplorer, PanelSlot::left},
             {PanelKind::editor, PanelSlot::right},
             {PanelKind::terminal, PanelSlot::bottom}});
    for (const Case& c : cases) {
        fitWorkspace(c.width, c.height);
        // Cleared after the arranging and resizing, so the check at the end covers the new sizes
        // and their drawing alone.
        layoutDefaults.writes.clear();
        setSizes(c.left, c.right, c.bottom);
        EXPECT_EQ(drawn(PanelSlot::left), c.drawnLeft) << c.what;
        EXPECT_EQ(drawn(PanelSlot::right), c.drawnRight) << c.what;
        // The row may take 0.6 of the height: 5000 is drawn as 0.6 × 700 = 420. At a height of 240
        // that would be 144, but the limit doesn't sink below 160 there.
        EXPECT_EQ(drawn(PanelSlot::bottom), c.drawnBottom) << c.what;
        EXPECT_DOUBLE_EQ(panels.working().leftWidth, c.left) << c.what << ": kept as stored";
        EXPECT_DOUBLE_EQ(panels.working().rightWidth, c.right) << c.what;
        EXPECT_DOUBLE_EQ(panels.working().bottomHeight, c.bottom) << c.what;
        // The handle holds the stored size, 900 in the absurd case, while 376 is drawn. A drag
        // therefore counts from the stored size.
        EXPECT_DOUBLE_EQ(view->handle(PanelSlot::right)->value(), c.right)
            << c.what << ": handles start there";
        EXPECT_TRUE(layoutDefaults.writes.empty()) << c.what;
        // Chosen by the text of the case, so rewording that text ends the picture without failing
        // the test.
        if (std::string(c.what).starts_with("1000 × 700: absurd sizes")) save("absurd-sizes");
    }
}

TEST_F(PaneledChatViewTest, AStoredLayoutWithAnAbsurdWidthComesBackClampedAndKept) {
    PanelLayout stored = PanelLayout::empty();
    stored.name = "Working";
    stored.left.push_back(PanelInstance::make(PanelKind::fileExplorer));
    stored.leftWidth = 1e9;
    // Put in place before the store below is built, since it reads the layout on construction.
    // Setting it on the inner store keeps it out of the recorded writes.
    layoutDefaults.inner.set(PanelLayoutStore::workingKey, *jsonText(stored));
    PanelLayoutStore reloaded(layoutDefaults.inner);
    // Built by hand because makeView would pass the fixture's own panel store and not the reloaded
    // one.
    view = std::make_unique<PaneledChatView>(parts(), reloaded, *defaults, files);
    view->resize(1000, 740);
    view->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    fitWorkspace(1000, 700);
    // 1e9 is drawn as 500, the widest a column gets at this width, and the next check shows that
    // the stored number isn't replaced by it.
    EXPECT_EQ(drawn(PanelSlot::left), 500);
    EXPECT_DOUBLE_EQ(reloaded.working().leftWidth, 1e9);
    EXPECT_EQ(layoutDefaults.inner.value(PanelLayoutStore::workingKey),
              SettingsStore::Value(*jsonText(stored)))
        << "drawing it wrote nothing back";
    // reloaded is local to this test and is destroyed before TearDown runs, so the view that uses
    // it has to go here.
    view.reset();
}

TEST_F(PaneledChatViewTest, DraggingAHandleResizesOnEveryStepAndWritesOnceAtTheEnd) {
    makeView();
    open(chat);
    arrange({{PanelKind::fileExplorer, PanelSlot::left}, {PanelKind::terminal, PanelSlot::bottom}});
    layoutDefaults.writes.clear();

    PointerDrag drag(view->handle(PanelSlot::left));
    // Offsets from the press, not from the last step: the column is 300, 330 and then 360 wide.
    // Adding them up would end at 430.
    for (int moved : {20, 50, 80}) {
        drag.moveBy({moved, 0});
        settle();
        EXPECT_EQ(drawn(PanelSlot::left), 280 + moved) << "drawn at once";
    }
    EXPECT_TRUE(layoutDefaults.writes.empty()) << "nothing written while dragging";
    drag.releaseAt({80, 0});
    settle();
    EXPECT_DOUBLE_EQ(panels.working().leftWidth, 360);
    EXPECT_EQ(layoutDefaults.writes, std::vector<std::string>{"morvane.panels.working"});
    EXPECT_DOUBLE_EQ(PanelLayoutStore(layoutDefaults.inner).working().leftWidth, 360)
        << "what a restart reads";

    // Up makes the bottom row higher, and it stops at 0.6 of the workspace's height.
    layoutDefaults.writes.clear();
    PointerDrag up(view->handle(PanelSlot::bottom));
    up.moveBy({0, -100});
    settle();
    EXPECT_EQ(drawn(PanelSlot::bottom), 340);
    // 240 + 400 = 640 is held to 0.6 × 700 = 420. Two steps and a release still make one write.
    up.releaseAt({0, -400});
    settle();
    EXPECT_DOUBLE_EQ(panels.working().bottomHeight, 420);
    EXPECT_EQ(drawn(PanelSlot::bottom), 420);
    EXPECT_EQ(layoutDefaults.writes.size(), 1u);
}

TEST_F(PaneledChatViewTest, AnAbsurdStoredWidthIsBroughtIntoRangeByTheFirstStepOfItsHandle) {
    makeView();
    arrange({{PanelKind::editor, PanelSlot::right}});
    setSizes(280, 900, 240);
    PointerDrag drag(view->handle(PanelSlot::right));
    drag.moveBy({-2, 0});
    settle();
    EXPECT_DOUBLE_EQ(panels.working().rightWidth, 500) << "the first step stores the widest";
    // Movement to the right narrows this column, counted from the stored 900: the first step gave
    // 902 and this one 600, both held to 500. At 450 the sum comes into range, 900 - 450 = 450.
    // Counting from the drawn 500 would have given 200 here.
    drag.moveBy({300, 0});
    settle();
    EXPECT_DOUBLE_EQ(panels.working().rightWidth, 500) << "still 500: the drag started from 900";
    EXPECT_EQ(drawn(PanelSlot::right), 500);
    drag.releaseAt({450, 0});
    settle();
    EXPECT_DOUBLE_EQ(panels.working().rightWidth, 450);
    EXPECT_EQ(drawn(PanelSlot::right), 450);
}

TEST_F(PaneledChatViewTest, OnlyOurOwnPanelDropsAreTakenAndOnlyTheFirstOfSeveral) {
    makeView();
    arrange({{PanelKind::fileExplorer, PanelSlot::left}, {PanelKind::editor, PanelSlot::left}});
    // A copy, because the list it comes from is reordered by the drops below; its id finds the
    // panel again.
    const PanelInstance explorer = panels.working().left.at(0);
    QWidget* left = view->panelStack(PanelSlot::left);
    ASSERT_NE(left, nullptr);

    const QByteArray terminal = json(PanelDrag{std::nullopt, PanelKind::terminal});
    const QByteArray two = "[" + json(PanelDrag{std::nullopt, PanelKind::subagents}) + "," +
                           json(PanelDrag{std::nullopt, PanelKind::vmMonitor}) + "]";
    struct Case {
        const char* what;
        QString format;
        QByteArray data;
        bool taken;
        std::vector<PanelKind> left;
    };
    // The cases run in order on one view, so each expected list carries on from the one before. A
    // refused drop repeats the list unchanged. A drag without an id adds a new panel; one with the
    // explorer's id moves that panel to the end.
    const std::vector<Case> cases = {
        {"a new panel goes to the end",
         panelFormat,
         terminal,
         true,
         {PanelKind::fileExplorer, PanelKind::editor, PanelKind::terminal}},
        {"of two, only the first",
         panelFormat,
         two,
         true,
         {PanelKind::fileExplorer, PanelKind::editor, PanelKind::terminal, PanelKind::subagents}},
        {"its own panel moves to the end",
         panelFormat,
         json(PanelDrag::of(explorer)),
         true,
         {PanelKind::editor, PanelKind::terminal, PanelKind::subagents, PanelKind::fileExplorer}},
        {"bad JSON",
         panelFormat,
         "{\"kind\": \"terminal\"",
         false,
         {PanelKind::editor, PanelKind::terminal, PanelKind::subagents, PanelKind::fileExplorer}},
        {"an unknown kind",
         panelFormat,
         "{\"kind\":\"browser\"}",
         false,
         {PanelKind::editor, PanelKind::terminal, PanelKind::subagents, PanelKind::fileExplorer}},
        {"more than 64 KiB",
         panelFormat,
         terminal + QByteArray(70 * 1024, ' '),
         false,
         {PanelKind::editor, PanelKind::terminal, PanelKind::subagents, PanelKind::fileExplorer}},
        {"a foreign format",
         QStringLiteral("text/plain"),
         terminal,
         false,
         {PanelKind::editor, PanelKind::terminal, PanelKind::subagents, PanelKind::fileExplorer}},
    };
    for (const Case& c : cases) {
        // The stack is looked up for each case, as an accepted drop may have the region rebuilt.
        EXPECT_EQ(dropOn(view->panelStack(PanelSlot::left), c.format, c.data), c.taken) << c.what;
        EXPECT_EQ(kinds(panels.working().left), c.left) << c.what;
    }
    // The same id at the end shows that the panel itself moved; comparing kinds can't tell it from
    // a new file explorer.
    EXPECT_EQ(view->containers(PanelSlot::left).back()->instance().id, explorer.id);

    // A rail takes a drop as a filled region does, and becomes that region.
    ASSERT_NE(view->rail(PanelSlot::bottom), nullptr);
    EXPECT_FALSE(dropOn(view->rail(PanelSlot::bottom), QStringLiteral("text/plain"), terminal));
    EXPECT_TRUE(panels.working().bottom.empty());
    // The drag names the explorer by its id, so it leaves the left column, whose four panels
    // become three, and the bottom rail turns into a region.
    dropOn(view->rail(PanelSlot::bottom), panelFormat, json(PanelDrag::of(explorer)));
    EXPECT_EQ(kinds(panels.working().bottom), std::vector<PanelKind>{PanelKind::fileExplorer});
    EXPECT_EQ(panels.working().left.size(), 3u);
    EXPECT_NE(view->panelStack(PanelSlot::bottom), nullptr);
}

TEST_F(PaneledChatViewTest, TheMenuListsTheSavedLayoutsWithTheAppliedOneChecked) {
    makeView();
    open(chat);
    arrange({{PanelKind::fileExplorer, PanelSlot::left}});
    panels.saveWorking("Review");
    arrange({{PanelKind::terminal, PanelSlot::bottom}});
    panels.saveWorking("Debug");
    // Index 0 is the layout saved first, so Review is the default while the working layout still
    // equals Debug.
    panels.setDefault(panels.saved().at(0).id);
    settle();

    QMenu& menu = *view->panelsMenu();
    std::vector<QString> expected = {"—Add panel"};
    // The title is passed as data and length, so it needn't end in a null character.
    for (PanelKind kind : allCases<PanelKind>())
        expected.push_back(QString::fromUtf8(title(kind).data(), qsizetype(title(kind).size())));
    for (const char* entry : {"—Layouts", "Review  (default)", "Debug", "—", "Save Current Layout…",
                              "Manage Layouts…", "Clear Panels"})
        expected.push_back(QString::fromUtf8(entry));
    EXPECT_EQ(entries(menu), expected);
    // Index 0 is the separator titled "Add panel", so the six kinds are the actions 1 to 6.
    for (int kind = 1; kind <= 6; ++kind)
        EXPECT_EQ(menu.actions().at(kind)->menu()->actions().size(), 3) << "the three regions";
    QAction* debug = actionNamed(menu, "Debug");
    EXPECT_TRUE(debug->isCheckable() && debug->isChecked()) << "the working layout is Debug's";
    QAction* review = actionNamed(menu, "Review  (default)");
    EXPECT_FALSE(review->isChecked());
    EXPECT_FALSE(review->icon().isNull()) << "the house";
    view->panelsButton()->setFocus();
    // popup() returns at once, where exec() would wait for a choice, so the test can take the
    // picture and hide the menu itself.
    menu.popup(view->panelsButton()->mapToGlobal(QPoint(0, view->panelsButton()->height())));
    settle();
    testing::saveViewPNG(menu, "PaneledChatView/menu");
    menu.hide();

    // Applying Review replaces the working layout: the file explorer comes back on the left and
    // the terminal at the bottom goes.
    review->trigger();
    settle();
    EXPECT_EQ(kinds(panels.working().left), std::vector<PanelKind>{PanelKind::fileExplorer});
    EXPECT_TRUE(panels.working().bottom.empty());
    QAction* applied = actionNamed(*view->panelsMenu(), "Review");
    ASSERT_NE(applied, nullptr) << "matching: the checkmark, no default mark";
    EXPECT_TRUE(applied->isChecked());
    EXPECT_FALSE(actionNamed(*view->panelsMenu(), "Debug")->isChecked());

    actionNamed(*view->panelsMenu(), "Manage Layouts…")->trigger();
    ASSERT_NE(view->manageLayoutsSheet(), nullptr);
    EXPECT_TRUE(view->manageLayoutsSheet()->isVisible());
    EXPECT_EQ(view->manageLayoutsSheet()->rows().size(), 2u);
    view->manageLayoutsSheet()->doneButton()->click();
    settle();
    EXPECT_EQ(view->manageLayoutsSheet(), nullptr);
}

TEST_F(PaneledChatViewTest, LayoutNamesShowInTheMenuOnOneLineAsTypedAndElided) {
    makeView();
    arrange({{PanelKind::terminal, PanelSlot::left}});
    // The line break becomes a space in the menu. A single ampersand would mark a shortcut letter
    // in Qt, so the label doubles it, and iconText() gives the name back with one.
    panels.saveWorking("R&D\nnotes");
    arrange({{PanelKind::editor, PanelSlot::left}});
    panels.saveWorking(std::string(2000, 'w'));
    panels.setDefault(panels.saved().at(1).id);
    // With nothing placed, neither saved layout matches, so the default one shows its mark and not
    // a checkmark.
    arrange({});
    settle();

    QMenu& menu = *view->panelsMenu();
    QAction* ampersand = actionNamed(menu, "R&&D notes");
    ASSERT_NE(ampersand, nullptr) << "the ampersand is shown, not a shortcut mark";
    EXPECT_EQ(ampersand->iconText(), "R&D notes");
    QAction* longName = nullptr;
    // Found by its first letters, since where the name is cut depends on the width of the text.
    for (QAction* action : menu.actions())
        if (action->text().startsWith("www")) longName = action;
    ASSERT_NE(longName, nullptr);
    EXPECT_LT(longName->text().size(), 200);
    EXPECT_TRUE(longName->text().endsWith(QString::fromUtf8("…  (default)"))) << "elided, the mark kept";

    // The shortened label still applies the right layout, so the entry isn't tied to the name it
    // shows.
    longName->trigger();
    settle();
    EXPECT_EQ(kinds(panels.working().left), std::vector<PanelKind>{PanelKind::editor});
}

TEST_F(PaneledChatViewTest, TheSaveAlertSavesTheNameAsTypedAndIgnoresABlankOne) {
    makeView();
    open(chat);
    arrange({{PanelKind::fileExplorer, PanelSlot::left}, {PanelKind::terminal, PanelSlot::bottom}});
    actionNamed(*view->panelsMenu(), "Save Current Layout…")->trigger();
    QDialog* alert = view->saveLayoutAlert();
    ASSERT_NE(alert, nullptr);
    EXPECT_TRUE(alert->isVisible());
    EXPECT_EQ(alert->windowModality(), Qt::WindowModal);
    EXPECT_EQ(view->layoutNameField()->placeholderText(), "Layout name");
    testing::saveViewPNG(*alert, "PaneledChatView/save-alert");

    // Cancelled, then opened again: an empty field.
    QTest::keyClicks(view->layoutNameField(), "Draft");
    // Rejecting throws the typed text away: nothing is saved, and the next alert starts with an
    // empty field.
    alert->reject();
    settle();
    EXPECT_EQ(view->saveLayoutAlert(), nullptr);
    EXPECT_TRUE(panels.saved().empty());
    view->openSaveLayoutAlert();
    EXPECT_EQ(view->layoutNameField()->text(), "");

    for (const char* blank : {"", "   ", " \t "}) {
        // The alert is still open from above in the first round. Return closes it in each round,
        // so the later ones open it again.
        if (!view->saveLayoutAlert()) view->openSaveLayoutAlert();
        view->layoutNameField()->setText(blank);
        QTest::keyClick(view->layoutNameField(), Qt::Key_Return);
        settle();
        EXPECT_EQ(view->saveLayoutAlert(), nullptr) << "Save closes it";
        EXPECT_TRUE(panels.saved().empty()) << "'" << blank << "'";
    }

    view->openSaveLayoutAlert();
    // The spaces around the name are cut off, so "  Review  " is saved as "Review". Letters and
    // inner characters stay as typed.
    QTest::keyClicks(view->layoutNameField(), "  Review  ");
    QTest::keyClick(view->layoutNameField(), Qt::Key_Return);
    settle();
    ASSERT_EQ(panels.saved().size(), 1u);
    EXPECT_EQ(panels.saved()[0].name, "Review");
    EXPECT_TRUE(panels.matchesWorking(panels.saved()[0]));
    EXPECT_TRUE(actionNamed(*view->panelsMenu(), "Review")->isChecked());
}

TEST_F(PaneledChatViewTest, AnotherChatClearsTheSelectedFileAndKeepsThePanels) {
    makeView();
    arrange({{PanelKind::editor, PanelSlot::right}, {PanelKind::subagents, PanelSlot::left}});
    // No chat has been opened yet, so the subagents panel says so, while the editor's line depends
    // on the selected file alone.
    EXPECT_EQ(subtitleOf(PanelSlot::left, 0), "No chat open");
    EXPECT_EQ(subtitleOf(PanelSlot::right, 0), "No file open");
    open(chat);
    files.setSelected("/work/parser/src/lexer.c");
    settle();
    // The subtitle is the last part of the path, not the whole of it.
    EXPECT_EQ(subtitleOf(PanelSlot::right, 0), "lexer.c");
    EXPECT_EQ(subtitleOf(PanelSlot::left, 0), "No subagents");
    PanelContainer* editor = view->containers(PanelSlot::right).at(0);

    open(other);
    EXPECT_FALSE(files.selected().has_value());
    EXPECT_EQ(subtitleOf(PanelSlot::right, 0), "No file open");
    // The same pointer: changing the chat updates the container's subtitle and doesn't rebuild the
    // panel.
    EXPECT_EQ(view->containers(PanelSlot::right).at(0), editor) << "the panels stay";

    // Selected again, because the change of chat has already cleared it and the next check would
    // otherwise hold before anything happened.
    files.setSelected("/work/parser/README.md");
    rig.store().openChat().goHome();
    settle();
    EXPECT_FALSE(files.selected().has_value()) << "closing the chat is a change too";
    EXPECT_EQ(view->containers(PanelSlot::right).size(), 1u);

    // Opened again after none, the column starts afresh and shows the chat whole.
    open(chat);
    // The detail view is fetched through the view once more and must show the title of the chat
    // just opened, not that of the one closed before.
    EXPECT_EQ(view->detail()->titleLabel()->text().toStdString(), chat.title);
    EXPECT_EQ(subtitleOf(PanelSlot::left, 0), "No subagents");
}

} // namespace
} // namespace morvane
