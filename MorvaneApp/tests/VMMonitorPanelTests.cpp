// The VM monitor panel over a table of guests: what it shows for each state of a chat's guest,
// how it paces its questions, the picture in picture's variant, the click flashes and the
// window-visibility reader. Pictures of each state go to test-output/VMMonitorPanel.

#include <gtest/gtest.h>

#include <QLabel>
#include <QPlainTextEdit>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <future>
#include <memory>

#include <boost/asio/post.hpp>

#include "VMViews/VMMonitorOverlay.h"
#include "VMViews/VMMonitorPanel.h"
#include "VMViews/VMMonitorPiPState.h"
#include "VMViewsTestSupport.h"

namespace morvane {
namespace {

using namespace morvane::testing;
using VMMonitorPanelStatus = VMMonitorPanel::Status;

// Each test edits the guests table while a panel runs and then spins the event loop until the
// panel's next cycle has picked the change up. The store reads the same table through the shared
// pointer, so an edit needs no further call.
class VMMonitorPanelTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The table starts without entries for this chat. A test that wants a guest calls runGuest
        // or fills guests->entries, and one that does neither sees how a panel treats a chat
        // without a guest.
        guests = std::make_shared<VMViewsTableGuests>();
        store = vmViewsStore(guests);
        chat = vmViewsSession("a1b2c3d4e5", "Log in to the web app");
        // The key under which the table keeps this guest's screens, logs, flags and counters. A
        // Linux guest goes by linuxVMName instead, so nothing stored under mac reaches it.
        mac = MacVMManager::vmName(chat.id);
        screen = vmViewsPaintedScreen(QColor(40, 90, 160), QStringLiteral("Sign in"));
    }

    // A frame still being decoded on the pool's one thread would outlive the test, and after
    // the last test the application it draws for: each test ends with the pool's queue done.
    void TearDown() override {
        // The lambda holds drained by reference, so the wait must come before this function
        // returns. A panel local to the test body is already destroyed here and queues nothing
        // more behind this task.
        std::promise<void> drained;
        boost::asio::post(vmViewsPool(), [&drained] { drained.set_value(); });
        drained.get_future().wait();
    }

    // The panel is shown at once, since placeholderText and the visibility checks need a visible
    // widget. It goes on following the fixture's pipState after construction, so it must not
    // outlive the fixture; a unique_ptr local to the test sees to that.
    std::unique_ptr<VMMonitorPanel> makePanel(std::optional<Session> session, bool pip = false) {
        auto panel = std::make_unique<VMMonitorPanel>(std::move(session), pip, store, pipState);
        panel->resize(pip ? 320 : 520, pip ? 200 : 380);
        panel->show();
        return panel;
    }

    // Replaces the whole table with this one entry, so a second call changes the state of the same
    // guest instead of adding another. Screens, logs and flags live in separate maps and stay as
    // they were.
    void runGuest(bool booting = false, bool paused = false) {
        MacVMEntry entry = vmViewsGuestOf(chat.id.rawValue());
        entry.booting = booting;
        entry.paused = paused;
        guests->entries = {entry};
    }

    // A missing label and a hidden one both give an empty string, so comparing with a text also
    // checks that the placeholder is on show.
    QString placeholderText(VMMonitorPanel& panel) {
        auto* label = panel.findChild<QLabel*>(QStringLiteral("vmMonitorPlaceholderText"));
        return label && label->isVisible() ? label->text() : QString();
    }

    std::shared_ptr<VMViewsTableGuests> guests;
    std::shared_ptr<VMMonitorStore> store;
    VMMonitorPiPState pipState;
    Session chat;
    std::string mac;
    QImage screen;
};

TEST_F(VMMonitorPanelTest, WithoutASessionNothingIsAskedAndThePowerPlaceholderShows) {
    auto panel = makePanel(std::nullopt);
    // Leaves time for a first cycle to start. Without it the count of zero calls would hold even
    // for a panel that was about to ask.
    processEventsFor(std::chrono::milliseconds(300));
    EXPECT_EQ(panel->status(), VMMonitorPanelStatus::idle);
    EXPECT_EQ(guests->calls(), 0);
    EXPECT_EQ(placeholderText(*panel),
              "No VM is running for this chat. It appears here once the agent uses one.");
    saveViewPNG(*panel, "VMMonitorPanel/no-session");
}

TEST_F(VMMonitorPanelTest, FollowsTheGuestFromBootingToLiveAndKeepsTheLastFrame) {
    runGuest(/*booting*/ true);
    auto panel = makePanel(chat);
    ASSERT_TRUE(processEventsUntil([&] { return panel->status() == VMMonitorPanelStatus::booting; }));
    EXPECT_EQ(placeholderText(*panel), "The VM is starting up\u2026");
    saveViewPNG(*panel, "VMMonitorPanel/booting");

    // Running but without a picture: no signal, said as for no VM.
    runGuest();
    // While booting, the panel waits 2 s between cycles, as the pace table in
    // PacingAndLogReplacement shows, so the new entry is noticed late. Hence the longer limit.
    ASSERT_TRUE(processEventsUntil([&] { return panel->status() == VMMonitorPanelStatus::noSignal; },
                                   std::chrono::seconds(20)));
    EXPECT_EQ(placeholderText(*panel),
              "No VM is running for this chat. It appears here once the agent uses one.");

    guests->screens[mac] = vmViewsJPEG(screen);
    ASSERT_TRUE(processEventsUntil([&] { return panel->status() == VMMonitorPanelStatus::live; },
                                   std::chrono::seconds(20)));
    EXPECT_EQ(panel->frame().size(), screen.size());
    // The overlay state is optional, and a live guest that is neither paused, working nor waiting
    // has none.
    EXPECT_FALSE(panel->overlayState());
    saveViewPNG(*panel, "VMMonitorPanel/live");

    // Frames stop (or stop decoding): the last one stays, without any placeholder.
    guests->screens[mac] = {0x01, 0x02, 0x03};
    // Three more captures show that the loop has gone on past the bytes that do not decode.
    // Checked at once, the status and the frame could still be those from before the change.
    const int before = guests->captures[mac];
    ASSERT_TRUE(processEventsUntil([&] { return guests->captures[mac] >= before + 3; }));
    EXPECT_EQ(panel->status(), VMMonitorPanelStatus::live);
    EXPECT_FALSE(panel->frame().isNull());

    // The guest goes: the panel clears on the first miss.
    guests->entries.clear();
    ASSERT_TRUE(processEventsUntil([&] { return panel->status() == VMMonitorPanelStatus::notRunning; }));
    // Failed captures leave the last frame standing, but a guest missing from the table drops it.
    EXPECT_TRUE(panel->frame().isNull());
}

// The flags pile up: waiting stays set when working is added, and both stay set when the guest is
// paused. Each new overlay therefore has to win over the ones before it, not merely replace a flag
// that was cleared.
TEST_F(VMMonitorPanelTest, OverlaysFollowPausedBeforeBusyBeforeIdle) {
    guests->screens[mac] = vmViewsJPEG(screen);
    guests->waitingGuests[mac] = true;
    runGuest();
    auto panel = makePanel(chat);
    ASSERT_TRUE(processEventsUntil([&] { return panel->overlayState() == VMMonitorOverlayState::waiting; }));
    // Waiting alone opens no console; only shell work does.
    EXPECT_FALSE(panel->consoleShown());
    processEventsFor(std::chrono::milliseconds(300)); // the card's fade
    saveViewPNG(*panel, "VMMonitorPanel/waiting");

    // Shell work: the busy card wins over idle, and the console comes under the picture.
    guests->workingGuests[mac] = true;
    guests->logs[mac] = {{1, MacVMLogLine::Kind::command, "$ npm test"},
                         {2, MacVMLogLine::Kind::stdout, "> web@1.0.0 test"},
                         {3, MacVMLogLine::Kind::stdout, ""},
                         {4, MacVMLogLine::Kind::stderr, "warning: 2 tests skipped"},
                         {5, MacVMLogLine::Kind::stdout, "Tests: 41 passed, 41 total"}};
    ASSERT_TRUE(processEventsUntil([&] { return panel->consoleShown(); }));
    EXPECT_EQ(panel->overlayState(), VMMonitorOverlayState::workingInBackground);
    EXPECT_EQ(panel->backgroundLog().size(), 5u);
    auto* console = panel->findChild<QPlainTextEdit*>(QStringLiteral("vmMonitorConsoleText"));
    ASSERT_TRUE(console);
    EXPECT_EQ(console->document()->blockCount(), 5);
    // Blocks count from zero, so number 2 is the log line with id 3. Its text is empty and the
    // console holds a single space for it.
    EXPECT_EQ(console->document()->findBlockByNumber(2).text(), " ");
    // The stage leaves the separator and the console at least 150 points.
    const QWidget* consoleBox = panel->findChild<QWidget*>(QStringLiteral("vmMonitorConsole"));
    // The console box ends exactly at the panel's lower edge. The 1 added in the next check stands
    // for the separator above it.
    EXPECT_EQ(consoleBox->y() + consoleBox->height(), panel->height());
    EXPECT_GE(consoleBox->height() + 1, 150);
    processEventsFor(std::chrono::milliseconds(300));
    saveViewPNG(*panel, "VMMonitorPanel/working-with-console");

    // Paused wins over both, and then neither is asked.
    runGuest(false, /*paused*/ true);
    ASSERT_TRUE(processEventsUntil([&] { return panel->overlayState() == VMMonitorOverlayState::paused; }));
    EXPECT_FALSE(panel->waiting());
    EXPECT_FALSE(panel->workingInBackground());
    EXPECT_FALSE(panel->consoleShown());
    EXPECT_TRUE(panel->backgroundLog().empty());
    // Taken once paused has been seen. A whole further cycle must then pass before the counts are
    // compared, or equal numbers would prove nothing; at the paused pace that takes about 2 s.
    const int asked = guests->waitingQuestions[mac] + guests->workingQuestions[mac];
    const int cycles = panel->registryCycles();
    ASSERT_TRUE(processEventsUntil([&] { return panel->registryCycles() > cycles; }));
    EXPECT_EQ(guests->waitingQuestions[mac] + guests->workingQuestions[mac], asked);
    processEventsFor(std::chrono::milliseconds(300));
    saveViewPNG(*panel, "VMMonitorPanel/paused");
}

TEST_F(VMMonitorPanelTest, ALinuxGuestIsFoundUnderItsOwnName) {
    // Another chat's guest comes first, so taking the first entry would be wrong. The picture is
    // stored only under the Linux name, so live also proves that the capture asked for that name.
    guests->entries = {vmViewsGuestOf("someone-else"), vmViewsGuestOf(chat.id.rawValue(), /*linux*/ true)};
    guests->screens[MacVMManager::linuxVMName(chat.id)] = vmViewsJPEG(screen);
    auto panel = makePanel(chat);
    ASSERT_TRUE(processEventsUntil([&] { return panel->status() == VMMonitorPanelStatus::live; }));
}

TEST_F(VMMonitorPanelTest, ThePictureInPictureVariantStartsBootingAndToleratesOneMiss) {
    auto panel = makePanel(chat, /*pip*/ true);
    // The table is still empty here. The panel in the chat reports notRunning for the same
    // situation, as AnotherChatRestartsWithAClearedFrame shows.
    ASSERT_TRUE(processEventsUntil([&] { return panel->status() == VMMonitorPanelStatus::booting; }));
    EXPECT_EQ(placeholderText(*panel), "The VM is starting up\u2026");
    saveViewPNG(*panel, "VMMonitorPanel/pip-starting");

    runGuest();
    guests->screens[mac] = vmViewsJPEG(screen);
    guests->workingGuests[mac] = true;
    guests->logs[mac] = {{1, MacVMLogLine::Kind::command, "$ make"}};
    ASSERT_TRUE(processEventsUntil(
        [&] { return panel->overlayState() == VMMonitorOverlayState::workingInBackground; }));
    // No console, and its log is never asked, in the floating card.
    EXPECT_FALSE(panel->consoleShown());
    EXPECT_EQ(guests->logQuestions[mac], 0);

    // One missed cycle keeps the frame; the second in a row clears it.
    guests->entries.clear();
    // Counted right after the guest is removed, so the next cycle is the first miss. The two
    // checks after the wait have to run before another cycle adds the second.
    const int cycles = panel->registryCycles();
    ASSERT_TRUE(processEventsUntil([&] { return panel->registryCycles() >= cycles + 1; }));
    EXPECT_FALSE(panel->frame().isNull());
    EXPECT_EQ(panel->status(), VMMonitorPanelStatus::live);
    ASSERT_TRUE(processEventsUntil([&] { return panel->status() == VMMonitorPanelStatus::notRunning; },
                                   std::chrono::seconds(20)));
    EXPECT_TRUE(panel->frame().isNull());
}

TEST_F(VMMonitorPanelTest, HandsOffToThePictureInPictureShowingTheSameChat) {
    runGuest();
    guests->screens[mac] = vmViewsJPEG(screen);
    auto panel = makePanel(chat);
    ASSERT_TRUE(processEventsUntil([&] { return panel->status() == VMMonitorPanelStatus::live; }));

    // The panel was live before this, so the handoff has to stop a running loop and drop a frame
    // it already holds.
    pipState.setVisibleSessionID(chat.id);
    ASSERT_TRUE(processEventsUntil([&] { return panel->status() == VMMonitorPanelStatus::handedToPiP; }));
    EXPECT_TRUE(panel->frame().isNull());
    EXPECT_EQ(placeholderText(*panel), "This VM is showing in the floating Picture in Picture window.");
    // A live cycle takes about 67 ms, so a loop still running would make some 18 captures in the
    // 1.2 s that follow.
    const int captures = guests->captures[mac];
    processEventsFor(std::chrono::milliseconds(1200));
    EXPECT_EQ(guests->captures[mac], captures);
    saveViewPNG(*panel, "VMMonitorPanel/handed-to-pip");

    // Only the same chat's id hands the picture over. With another chat in the floating window
    // this panel takes its own guest up again.
    pipState.setVisibleSessionID(SessionID("another"));
    ASSERT_TRUE(processEventsUntil([&] { return panel->status() == VMMonitorPanelStatus::live; }));
}

TEST_F(VMMonitorPanelTest, AnotherChatRestartsWithAClearedFrame) {
    runGuest();
    guests->screens[mac] = vmViewsJPEG(screen);
    auto panel = makePanel(chat);
    ASSERT_TRUE(processEventsUntil([&] { return panel->status() == VMMonitorPanelStatus::live; }));
    // The first chat's guest stays in the table with its screen, so reaching notRunning shows that
    // the lookup uses the new id.
    panel->setSession(vmViewsSession("ffff0000", "Elsewhere"));
    // Until the first cycle says otherwise, the old status stays over an empty stage.
    EXPECT_TRUE(panel->frame().isNull());
    ASSERT_TRUE(processEventsUntil([&] { return panel->status() == VMMonitorPanelStatus::notRunning; }));
}

TEST_F(VMMonitorPanelTest, ClicksFlashOnlyOverAFrameAndEachFlashEndsOnItsOwn) {
    // No guest is in the table yet, so there is no frame and the click must leave no flash.
    auto panel = makePanel(chat);
    QTest::mouseClick(panel.get(), Qt::LeftButton, {}, QPoint(100, 100));
    EXPECT_TRUE(panel->clickFlashes().empty());

    runGuest();
    guests->screens[mac] = vmViewsJPEG(screen);
    ASSERT_TRUE(processEventsUntil([&] { return panel->status() == VMMonitorPanelStatus::live; }));
    QTest::mouseClick(panel.get(), Qt::LeftButton, {}, QPoint(100, 100));
    // The second click falls while the first flash still runs, so the panel has to hold both at
    // once, each under its own id.
    QTest::qWait(100);
    QTest::mouseClick(panel.get(), Qt::LeftButton, {}, QPoint(120, 100));
    EXPECT_EQ(panel->clickFlashes().size(), 2u);
    EXPECT_NE(panel->clickFlashes()[0].id, panel->clickFlashes()[1].id);
    saveViewPNG(*panel, "VMMonitorPanel/click-flash");
    ASSERT_TRUE(processEventsUntil([&] { return panel->clickFlashes().empty(); }));
    // The list may empty before the views themselves are deleted. If one is still found, events
    // run on until none is left.
    EXPECT_TRUE(panel->findChildren<ClickFlashView*>().isEmpty() ||
                processEventsUntil([&] { return panel->findChildren<ClickFlashView*>().isEmpty(); }));
}

TEST_F(VMMonitorPanelTest, AMinimisedWindowFetchesNothingUntilItIsBack) {
    runGuest();
    guests->screens[mac] = vmViewsJPEG(screen);
    QWidget window;
    window.resize(520, 380);
    // The window owns the panel and deletes it on leaving the test, so no unique_ptr holds it
    // here.
    auto* panel = new VMMonitorPanel(chat, false, store, pipState, &window);
    panel->resize(520, 380);
    window.show();
    ASSERT_TRUE(processEventsUntil([&] { return panel->status() == VMMonitorPanelStatus::live; }));
    window.showMinimized();
    ASSERT_TRUE(processEventsUntil([&] { return !panel->windowVisible(); }));
    // A capture already under way when the window was minimised may still be counted, so it gets
    // time to finish before the count is read.
    processEventsFor(std::chrono::milliseconds(150));
    const int captures = guests->captures[mac];
    processEventsFor(std::chrono::milliseconds(1000));
    EXPECT_EQ(guests->captures[mac], captures);
    window.showNormal();
    ASSERT_TRUE(processEventsUntil([&] { return guests->captures[mac] > captures; }));
    EXPECT_FALSE(panel->frame().isNull());
}

TEST(VMMonitorPanelRules, PacingAndLogReplacement) {
    // Both elapsed and wait are in nanoseconds.
    struct VMMonitorPanelPace {
        VMMonitorPanelStatus status;
        bool paused;
        bool working;
        std::uint64_t elapsed;
        std::uint64_t wait;
    };
    // A live cycle is filled up to about 66.7 ms: after 16'666'666 the wait is 50'000'000. After
    // 90 ms nothing is left and the wait must be 0, where a plain unsigned subtraction would wrap
    // to a huge number. The other rows ignore the 10 ns elapsed: 250 ms while working, 2 s when
    // paused, even if also working, or without a live picture.
    for (const VMMonitorPanelPace& row : {
             VMMonitorPanelPace{VMMonitorPanelStatus::live, false, false, 16'666'666, 50'000'000},
             VMMonitorPanelPace{VMMonitorPanelStatus::live, false, false, 90'000'000, 0},
             VMMonitorPanelPace{VMMonitorPanelStatus::live, false, true, 10, 250'000'000},
             VMMonitorPanelPace{VMMonitorPanelStatus::live, true, true, 10, 2'000'000'000},
             VMMonitorPanelPace{VMMonitorPanelStatus::notRunning, false, false, 10, 2'000'000'000},
             VMMonitorPanelPace{VMMonitorPanelStatus::booting, false, false, 10, 2'000'000'000},
             VMMonitorPanelPace{VMMonitorPanelStatus::noSignal, false, false, 10, 2'000'000'000},
         })
        EXPECT_EQ(VMMonitorPanel::paceNanos(row.status, row.paused, row.working, row.elapsed), row.wait)
            << int(row.status) << row.paused << row.working;

    using Kind = MacVMLogLine::Kind;
    const std::vector<MacVMLogLine> shown = {{1, Kind::command, "$ ls"}, {2, Kind::stdout, "a"}};
    // Same length and last id: untouched even when earlier lines differ.
    EXPECT_FALSE(VMMonitorPanel::replacesLog(shown, {{9, Kind::stderr, "x"}, {2, Kind::stdout, "b"}}));
    // The length is 2 on both sides, but the last id went from 2 to 3, and that alone calls for a
    // replacement.
    EXPECT_TRUE(VMMonitorPanel::replacesLog(shown, {{2, Kind::stdout, "a"}, {3, Kind::stdout, "b"}}));
    EXPECT_TRUE(VMMonitorPanel::replacesLog(shown, {}));
    // Two empty logs have no last line to compare, so the lengths must settle it.
    EXPECT_FALSE(VMMonitorPanel::replacesLog({}, {}));
}

TEST(VMMonitorOverlayViews, TheStateCards) {
    // Widgets and pixmaps need the application object to exist first.
    ensureQtApplication();
    EXPECT_LT(overlayLook(VMMonitorOverlayState::waiting).dimOpacity,
              overlayLook(VMMonitorOverlayState::paused).dimOpacity);
    EXPECT_EQ(overlayLook(VMMonitorOverlayState::paused).dimOpacity,
              overlayLook(VMMonitorOverlayState::workingInBackground).dimOpacity);
    const QImage screen = vmViewsPaintedScreen(QColor(40, 90, 160), QStringLiteral("Desktop"), {480, 300});
    for (const auto& [state, name] : {std::pair{VMMonitorOverlayState::paused, "paused"},
                                      std::pair{VMMonitorOverlayState::workingInBackground, "working"},
                                      std::pair{VMMonitorOverlayState::waiting, "waiting"}}) {
        QLabel ground;
        ground.setPixmap(QPixmap::fromImage(screen));
        ground.resize(screen.size());
        // The label owns the overlay, so each pass ends with both gone.
        auto* overlay = new VMMonitorStateOverlay(state, &ground);
        overlay->setGeometry(ground.rect());
        ground.show();
        processEventsFor(std::chrono::milliseconds(300));
        saveViewPNG(ground, std::string("VMMonitorPanel/overlay-") + name);
    }
}

TEST(VMMonitorOverlayViews, AFlashRemovedEarlyStillFinishesOnce) {
    ensureQtApplication();
    int finished = 0;
    auto* flash = new ClickFlashView([&] { ++finished; });
    // The flash has had no time to run out, so it is its destruction that calls the callback.
    delete flash;
    EXPECT_EQ(finished, 1);

    QWidget host;
    // This one ends by itself, and a total of 2 means one call for each flash. The counter is
    // declared before host, so it is still alive if host has to delete the flash.
    new ClickFlashView([&] { ++finished; }, &host);
    ASSERT_TRUE(processEventsUntil([&] { return finished == 2; }));
}

TEST(VMMonitorOverlayViews, TheVisibilityReaderFollowsItsWindow) {
    ensureQtApplication();
    bool visible = true;
    int writes = 0;
    QWidget first;
    QWidget second;
    auto* tracked = new QWidget(&first);
    // The reader compares with the first callback's value and calls the second only on a change,
    // which is what writes counts. Both capture locals declared before the windows, so these
    // outlive the widgets.
    new WindowVisibilityReader(
        tracked, [&] { return visible; },
        [&](bool value) {
            visible = value;
            ++writes;
        });
    first.resize(200, 120);
    second.resize(200, 120);
    first.show();
    processEventsFor(std::chrono::milliseconds(100));
    EXPECT_TRUE(visible);
    EXPECT_EQ(writes, 0); // the first report of a visible window changes nothing

    first.hide();
    ASSERT_TRUE(processEventsUntil([&] { return !visible; }));
    first.show();
    ASSERT_TRUE(processEventsUntil([&] { return visible; }));

    // Moved into another window, it reports that window and no longer hears the old one.
    second.show();
    // Hiding the old window first brings visible to false, so the move has to turn it back to
    // true. Otherwise the wait after it would succeed without any report.
    first.hide();
    ASSERT_TRUE(processEventsUntil([&] { return !visible; }));
    tracked->setParent(&second);
    // Qt hides a widget when its parent changes, so it must be shown again even though the second
    // window is already up.
    tracked->show();
    ASSERT_TRUE(processEventsUntil([&] { return visible; }));
    // Had the reader kept listening to the first window, hiding it would write false and raise
    // this count.
    const int before = writes;
    first.show();
    first.hide();
    processEventsFor(std::chrono::milliseconds(100));
    EXPECT_EQ(writes, before);
    EXPECT_TRUE(visible);

    // Out of every window: visible.
    second.hide();
    ASSERT_TRUE(processEventsUntil([&] { return !visible; }));
    // Without a parent the widget is a hidden top-level one, yet the reader has to report true. No
    // window owns it any longer, so the test deletes it itself.
    tracked->setParent(nullptr);
    ASSERT_TRUE(processEventsUntil([&] { return visible; }));
    delete tracked;
}

} // namespace
} // namespace morvane
