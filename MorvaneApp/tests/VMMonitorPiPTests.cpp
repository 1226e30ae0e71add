// The floating picture in picture: its snapshot store over a table of guests, the fan card and
// the stack tab, and the controller's panels on the offscreen screen. Pictures go to
// test-output/VMMonitorPiP.

#include <gtest/gtest.h>

#include <QEnterEvent>
#include <QGuiApplication>
#include <QPainter>
#include <QScreen>
#include <QTest>
#include <memory>

#include "VMViews/VMMonitorPanel.h"
#include "VMViews/VMMonitorPiPController.h"
#include "VMViews/VMMonitorPiPSnapshotStore.h"
#include "VMViews/VMMonitorPiPState.h"
#include "VMViews/VMMonitorPiPViews.h"
#include "VMViewsTestSupport.h"

namespace morvane {
namespace {

using namespace morvane::testing;

class VMMonitorPiPTest : public ::testing::Test {
protected:
    void SetUp() override {
        guests = std::make_shared<VMViewsTableGuests>();
        store = vmViewsStore(guests);
        first = vmViewsSession("11aa22bb33", "Install the toolchain");
        second = vmViewsSession("44cc55dd66", "Check the login screen");
        third = vmViewsSession("77ee88ff99", "Fill in the form");
        for (const Session* s : {&first, &second, &third}) {
            guests->entries.push_back(vmViewsGuestOf(s->id.rawValue()));
            guests->screens[MacVMManager::vmName(s->id)] =
                vmViewsJPEG(vmViewsPaintedScreen(s == &first    ? QColor(40, 90, 160)
                                                 : s == &second ? QColor(120, 60, 140)
                                                                : QColor(30, 120, 90),
                                                 QString::fromStdString(s->title)));
        }
    }

    std::shared_ptr<VMViewsTableGuests> guests;
    std::shared_ptr<VMMonitorStore> store;
    Session first, second, third;
};

TEST_F(VMMonitorPiPTest, TheSnapshotStoreCapturesTheCandidatesAndKeepsWhatItCannotRenew) {
    VMMonitorPiPSnapshotStore snapshots;
    const std::string secondName = MacVMManager::vmName(second.id);
    guests->entries[1].paused = true;
    guests->waitingGuests[secondName] = true;
    guests->workingGuests[MacVMManager::vmName(third.id)] = true;

    snapshots.setCandidates({second, third}, store);
    ASSERT_TRUE(processEventsUntil([&] { return !snapshots.image(third.id).isNull(); }));
    EXPECT_FALSE(snapshots.image(second.id).isNull());
    // Paused wins, and then the other two questions are not asked.
    EXPECT_EQ(snapshots.overlayState(second.id), VMMonitorOverlayState::paused);
    EXPECT_EQ(guests->waitingQuestions[secondName], 0);
    EXPECT_EQ(snapshots.overlayState(third.id), VMMonitorOverlayState::workingInBackground);
    EXPECT_EQ(snapshots.loopsStarted(), 1);

    // The same chats in the same order leave the loop alone; another order restarts it at once.
    snapshots.setCandidates({second, third}, store);
    EXPECT_EQ(snapshots.loopsStarted(), 1);
    const int passes = snapshots.passesStarted();
    snapshots.setCandidates({third, second}, store);
    EXPECT_EQ(snapshots.loopsStarted(), 2);
    ASSERT_TRUE(processEventsUntil([&] { return snapshots.passesStarted() > passes; }));

    // A capture that gives nothing keeps the picture; the overlay is still brought up to date.
    guests->screens.erase(MacVMManager::vmName(third.id));
    guests->workingGuests[MacVMManager::vmName(third.id)] = false;
    guests->entries[1].paused = false;
    guests->waitingGuests[secondName] = false;
    snapshots.setCandidates({second, third}, store);
    ASSERT_TRUE(processEventsUntil([&] { return !snapshots.overlayState(third.id); }));
    EXPECT_FALSE(snapshots.image(third.id).isNull());
    // Neither paused, busy nor idle: no overlay entry at all.
    ASSERT_TRUE(processEventsUntil([&] { return !snapshots.overlayState(second.id); }));

    // A chat leaving the candidates loses its picture at once.
    snapshots.setCandidates({second}, store);
    EXPECT_TRUE(snapshots.image(third.id).isNull());
    EXPECT_FALSE(snapshots.image(second.id).isNull());

    // A guest gone from the registry loses its entries at the next pass.
    guests->entries.erase(guests->entries.begin() + 1);
    ASSERT_TRUE(
        processEventsUntil([&] { return snapshots.image(second.id).isNull(); }, std::chrono::seconds(20)));

    snapshots.setCandidates({}, store);
    EXPECT_FALSE(snapshots.isCapturing());
    EXPECT_TRUE(snapshots.sessions().empty());
}

TEST_F(VMMonitorPiPTest, WithoutTheStorePicturesStayAsTheyWere) {
    VMMonitorPiPSnapshotStore snapshots;
    auto held = vmViewsStore(guests);
    Session linuxChat = vmViewsSession("abcdef0123", "Linux guest");
    guests->entries.push_back(vmViewsGuestOf(linuxChat.id.rawValue(), /*linux*/ true));
    guests->screens[MacVMManager::linuxVMName(linuxChat.id)] =
        guests->screens[MacVMManager::vmName(first.id)];
    snapshots.setCandidates({linuxChat}, held);
    ASSERT_TRUE(processEventsUntil([&] { return !snapshots.image(linuxChat.id).isNull(); }));
    held.reset();
    guests->entries.clear();
    const int calls = guests->registryCalls;
    processEventsFor(std::chrono::milliseconds(3500));
    EXPECT_EQ(guests->registryCalls, calls);
    EXPECT_FALSE(snapshots.image(linuxChat.id).isNull());
    snapshots.clear();
    EXPECT_TRUE(snapshots.image(linuxChat.id).isNull());
}

TEST_F(VMMonitorPiPTest, TheCardLetterboxesItsPictureAndIsBlackWithoutOne) {
    VMMonitorPiPSnapshotStore snapshots;
    VMMonitorPiPSnapshotCard card(snapshots, second.id);
    card.resize(300, 260);
    card.show();
    EXPECT_TRUE(card.pictureRect().isEmpty());
    EXPECT_EQ(card.grab().toImage().pixelColor(150, 130), QColor(Qt::black));
    saveViewPNG(card, "VMMonitorPiP/card-empty");

    guests->waitingGuests[MacVMManager::vmName(second.id)] = true;
    snapshots.setCandidates({second}, store);
    ASSERT_TRUE(processEventsUntil([&] { return card.overlay() != nullptr; }));
    // 16 : 10 in a taller card: full width, bands above and below.
    EXPECT_EQ(card.pictureRect(), QRect(0, 36, 300, 187));
    processEventsFor(std::chrono::milliseconds(300));
    saveViewPNG(card, "VMMonitorPiP/card-waiting");
    snapshots.clear();
    EXPECT_EQ(card.overlay(), nullptr);
}

TEST(VMMonitorPiPStackHint, TheTabAndTheContentsInset) {
    ensureQtApplication();
    struct VMMonitorPiPHintRow {
        bool hasOthers, fanned, fanRight;
        bool tab;
        QRect content;
    };
    for (const VMMonitorPiPHintRow& row :
         {VMMonitorPiPHintRow{false, false, true, false, QRect(0, 0, 336, 200)},
          VMMonitorPiPHintRow{true, false, true, true, QRect(0, 0, 320, 200)},
          VMMonitorPiPHintRow{true, true, true, false, QRect(0, 0, 320, 200)},
          VMMonitorPiPHintRow{true, false, false, true, QRect(16, 0, 320, 200)}}) {
        VMMonitorPiPStackModel model;
        model.setHasOthers(row.hasOthers);
        model.setFanned(row.fanned);
        model.setFanRight(row.fanRight);
        VMMonitorPiPStackHint hint(model, 16, new QWidget);
        hint.resize(336, 200);
        hint.show();
        EXPECT_EQ(hint.tabShown(), row.tab) << row.hasOthers << row.fanned << row.fanRight;
        EXPECT_EQ(hint.content()->geometry(), row.content) << row.hasOthers << row.fanned << row.fanRight;
    }
}

TEST(VMMonitorPiPControllerRules, FanSlotsPileAgainstTheScreenEdge) {
    const QRect card(500, 16, 320, 200);
    const QRect screen(0, 0, 1280, 800);
    EXPECT_EQ(VMMonitorPiPController::fanSlots(card, screen, 0, true), std::vector<QRect>{});
    EXPECT_EQ(VMMonitorPiPController::fanSlots(card, screen, 2, false),
              (std::vector<QRect>{QRect(168, 16, 320, 200), QRect(0, 16, 320, 200)}));
    EXPECT_EQ(VMMonitorPiPController::fanSlots(card, screen, 2, true),
              (std::vector<QRect>{QRect(832, 16, 320, 200), QRect(960, 16, 320, 200)}));
    // No screen: no clamping.
    EXPECT_EQ(VMMonitorPiPController::fanSlots(card, std::nullopt, 2, true).back(),
              QRect(1164, 16, 320, 200));
}

// The picture of the panel and its fan as the screen shows them: every shown window drawn at
// its place.
QImage vmViewsDesktop(const std::vector<QWidget*>& windows) {
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    QImage desktop(area.size(), QImage::Format_RGB32);
    desktop.fill(QColor(205, 210, 218));
    QPainter painter(&desktop);
    for (QWidget* window : windows)
        if (window && window->isVisible()) painter.drawPixmap(window->geometry().topLeft(), window->grab());
    return desktop;
}

void vmViewsHover(QWidget* window, bool enter) {
    QWidget* target = window->findChild<HoverTrackingView*>();
    ASSERT_TRUE(target);
    if (enter) {
        QEnterEvent event(QPointF(10, 10), QPointF(10, 10), QPointF(10, 10));
        QApplication::sendEvent(target, &event);
    } else {
        QEvent event(QEvent::Leave);
        QApplication::sendEvent(target, &event);
    }
}

TEST_F(VMMonitorPiPTest, TheControllerFeaturesFansAndFoldsBack) {
    VMMonitorPiPState state;
    VMMonitorPiPSnapshotStore snapshots;
    VMMonitorPiPController controller(state, snapshots);
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();

    // One candidate: no tab, the panel keeps its size at the top-right corner.
    controller.show(first, {first}, store);
    ASSERT_TRUE(controller.panel());
    EXPECT_EQ(controller.panel()->geometry(), QRect(area.right() + 1 - 320 - 16, area.top() + 16, 320, 200));
    EXPECT_EQ(state.visibleSessionID(), first.id);
    EXPECT_FALSE(controller.stackModel().hasOthers());
    vmViewsHover(controller.panel(), true);
    EXPECT_FALSE(controller.fanShown());
    vmViewsHover(controller.panel(), false);

    // Two: the tab shows on the side with more room (the left, from the top-right corner), the
    // monitor stays where it was and the panel grows by the strip.
    const QRect monitor = controller.cardFrame();
    controller.show(first, {first, second}, store);
    EXPECT_TRUE(controller.stackModel().hasOthers());
    EXPECT_FALSE(controller.stackModel().fanRight());
    EXPECT_EQ(controller.cardFrame(), monitor);
    EXPECT_EQ(controller.panel()->geometry(), monitor.adjusted(-16, 0, 0, 0));
    auto* live = controller.panel()->findChild<VMMonitorPanel*>();
    ASSERT_TRUE(live);
    ASSERT_TRUE(processEventsUntil([&] { return live->status() == VMMonitorPanel::Status::live; }));
    ASSERT_TRUE(processEventsUntil([&] { return !snapshots.image(second.id).isNull(); }));
    processEventsFor(std::chrono::milliseconds(100));
    saveViewPNG(*controller.panel(), "VMMonitorPiP/featured-with-tab");

    // Hovering fans the other chat out to the left.
    vmViewsHover(controller.panel(), true);
    ASSERT_TRUE(controller.fanShown());
    ASSERT_EQ(controller.fanOrder(), std::vector<SessionID>{second.id});
    QWidget* fan = controller.fanPanels().at(second.id);
    ASSERT_TRUE(processEventsUntil(
        [&] { return fan->geometry() == QRect(monitor.x() - 332, monitor.y(), 320, 200); }));
    processEventsFor(std::chrono::milliseconds(100));
    const QImage fanned = vmViewsDesktop({controller.panel(), fan});
    fanned.save(QString::fromStdString(saveViewPNG(*fan, "VMMonitorPiP/fan-card").parent_path().string() +
                                       "/fanned-out.png"));

    // From the panel to the card within the delay keeps the fan; leaving both folds it back.
    vmViewsHover(controller.panel(), false);
    vmViewsHover(fan, true);
    processEventsFor(std::chrono::milliseconds(400));
    EXPECT_TRUE(controller.fanShown());
    vmViewsHover(fan, false);
    ASSERT_TRUE(processEventsUntil([&] { return !controller.fanShown(); }));

    // Moving the panel with the fan out moves the card along.
    vmViewsHover(controller.panel(), true);
    fan = controller.fanPanels().at(second.id);
    ASSERT_TRUE(processEventsUntil([&] {
        return fan->geometry() ==
               QRect(controller.cardFrame().x() - 332, controller.cardFrame().y(), 320, 200);
    }));
    controller.panel()->move(controller.panel()->pos() + QPoint(-40, 30));
    ASSERT_TRUE(processEventsUntil([&] {
        return fan->geometry() ==
               QRect(controller.cardFrame().x() - 332, controller.cardFrame().y(), 320, 200);
    }));
    EXPECT_EQ(controller.cardFrame().topLeft(), monitor.topLeft() + QPoint(-40, 30));

    // A click on the card features that chat at once and folds the fan without animation.
    QWidget* target = fan->findChild<HoverTrackingView*>();
    QTest::mouseClick(target, Qt::LeftButton, {}, QPoint(50, 50));
    EXPECT_EQ(state.userFeaturedSessionID(), second.id);
    EXPECT_EQ(controller.shownSession(), second.id);
    EXPECT_EQ(state.visibleSessionID(), second.id);
    EXPECT_FALSE(controller.fanShown());
    // The caller's own choice no longer wins while the pick remains a candidate.
    controller.show(first, {first, second}, store);
    EXPECT_EQ(controller.shownSession(), second.id);
    state.setUserFeaturedSessionID(std::nullopt);

    // Closed by the user: the same chat is not shown again until hidden.
    controller.panel()->close();
    EXPECT_EQ(state.visibleSessionID(), std::nullopt);
    EXPECT_EQ(controller.dismissedSession(), second.id);
    controller.show(second, {first, second}, store);
    EXPECT_FALSE(controller.panel()->isVisible());
    controller.hide();
    controller.show(second, {first, second}, store);
    EXPECT_TRUE(controller.panel()->isVisible());
    EXPECT_EQ(state.visibleSessionID(), second.id);
    controller.hide();
    EXPECT_FALSE(snapshots.isCapturing());
}

TEST_F(VMMonitorPiPTest, DraggedToTheLeftHalfItFansToTheRight) {
    VMMonitorPiPState state;
    VMMonitorPiPSnapshotStore snapshots;
    VMMonitorPiPController controller(state, snapshots);
    controller.show(first, {first, second, third}, store);
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    const QRect monitor = controller.cardFrame();
    controller.panel()->move(area.left() + 20, monitor.y());
    processEventsFor(std::chrono::milliseconds(50));
    EXPECT_TRUE(controller.stackModel().fanRight());
    EXPECT_TRUE(controller.tabSide());
    // The strip moved to the right edge; the monitor did not move.
    EXPECT_EQ(controller.cardFrame().topLeft(), QPoint(area.left() + 20 + 16, monitor.y()));
    EXPECT_EQ(controller.panel()->width(), 336);

    vmViewsHover(controller.panel(), true);
    ASSERT_EQ(controller.fanOrder(), (std::vector<SessionID>{second.id, third.id}));
    const std::vector<QRect> slots = VMMonitorPiPController::fanSlots(controller.cardFrame(), area, 2, true);
    ASSERT_TRUE(processEventsUntil([&] {
        return controller.fanPanels().at(second.id)->geometry() == slots[0] &&
               controller.fanPanels().at(third.id)->geometry() == slots[1];
    }));
    controller.hide();
}

} // namespace
} // namespace morvane
