// The open chat's header actions and its revert, driven by clicks on a real store whose chats
// have live controllers over stored transcripts: a rename, a refresh, the ship switch and its
// destination (in the composer), and a revert each end in the store's record of the chat.

#include <gtest/gtest.h>

#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <memory>
#include <string>
#include <tuple>

#include "Composer/ChatInputField.h"
#include "Foundation/UserDefaults.h"
#include "MorvaneAppRules/ObservedSettingsStore.h"
#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"
#include "QtSupport/ShellTestRig.h"
#include "SessionDetailView/DetailHeaderActions.h"
#include "SessionDetailView/DetailToolbar.h"
#include "SessionDetailView/SessionComposer.h"
#include "SessionDetailView/SessionDetailView.h"
#include "SessionDetailView/ShipControl.h"
#include "Transcript/TranscriptRowView.h"
#include "TranscriptList/TranscriptListView.h"
#include "Widgets/AnimationTimer.h"
#include "Widgets/RootViewDialogs.h"
#include "WorkCards/UserMessageBubble.h"

namespace morvane {
namespace {

using testing::ShellTestRig;

// Every test gets its own store, database and view. Views reach the chat through the store's
// parts, while the checks read it three ways: what the view shows, the open session in memory, and
// the row on disk.
class DetailHeaderActionsTest : public ::testing::Test {
protected:
    // Rows must be in the database before the rig builds and loads the store, and the view must
    // exist before the chat opens, so that opening it is what fills the view.
    void SetUp() override {
        const Project project = rig.storeProject("project-1", "parser");
        chat = rig.storeChat("chat-1", project, "Why the parser test fails",
                             testing::finishedTurn(SessionID("chat-1")));
        // Shipping already on, as a chat started with auto-ship is; it approves on its own.
        chat.autoShip = true;
        chat.auto_ = true;
        // storeChat wrote the row before the two flags were set on the returned copy, so the chat
        // is saved a second time. Without this the store would load it with shipping off and the
        // ship test would have no switch to turn off.
        SQLiteMetadataStore::open(rig.support() / "morvane.sqlite")->saveSession(chat);
        rig.build();
        rig.load();
        defaults = std::make_unique<UserDefaults>(observed);
        view = std::make_unique<SessionDetailView>(
            SessionDetailParts{rig.sharedStore(), rig.store().openChat(), rig.store().fileLocks(),
                               rig.store().shipping(), rig.store().chats(), rig.store().composerTyping(),
                               rig.store().dashboards()},
            *defaults);
        view->resize(960, 640);
        view->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
        rig.openStoredChat(chat.id);
        // The open session and the transcript's rows arrive separately, so both are awaited. A
        // test that started on the session alone could ask for row 0 before it exists.
        ASSERT_TRUE(testing::processEventsUntil([&] {
            return rig.store().openSession() && rig.store().openSession()->id == chat.id &&
                   view->transcript()->count() >= 5;
        }));
        // Readers the last write woke run on the next loop turn.
        testing::drainEvents();
    }
    // The view goes first because it was built over parts of the rig's store, which must still be
    // there while it is destroyed.
    void TearDown() override {
        view.reset();
        rig.tearDown();
    }

    DetailHeaderActions& header() { return *view->headerActions(); }
    // Reads the open session without checking it, so it may only be called once a chat is open.
    // SetUp ends only after that holds.
    const Session& open() { return *rig.store().openSession(); }
    // Opens the database file anew on each call and reads the row from it, so a match proves the
    // change was written and not just held in the store's memory. Empty when there is no such row.
    std::optional<Session> storedChat() {
        const auto database = SQLiteMetadataStore::open(rig.support() / "morvane.sqlite");
        return database->loadSession(chat.id);
    }
    // Moves the test's own animation clock on by half a second before the picture, since real time
    // passing does not move a manual clock.
    void save(QWidget& widget, const std::string& name) {
        clock.advance(std::chrono::milliseconds(500));
        testing::saveViewPNG(widget, "DetailHeaderActions/" + name);
    }

    // Declaration order matters here: the override takes the clock, the observed settings take the
    // rig's settings, and the defaults take the observed settings. Members are destroyed in
    // reverse, so each one outlives what was built on it.
    ManualAnimationTimer clock;
    AnimationTimer::Override timers{clock};
    ShellTestRig rig;
    ObservedSettingsStore observed{rig.settings};
    std::unique_ptr<UserDefaults> defaults;
    Session chat;
    std::unique_ptr<SessionDetailView> view;
};

// Follows one title through four places: the alert's field, the draft in the view state, the open
// session and the stored row. The spaces stay in the draft and are gone once the title reaches the
// session.
TEST_F(DetailHeaderActionsTest, RenamingFromTheHeaderStoresTheTrimmedTitle) {
    save(*view, "header");
    QTest::mouseClick(header().renameButton(), Qt::LeftButton);
    ASSERT_TRUE(testing::processEventsUntil([&] { return header().renameAlert() != nullptr; }));
    RenameAlert& alert = *header().renameAlert();
    EXPECT_EQ(alert.field()->text().toStdString(), chat.title);
    EXPECT_TRUE(view->viewState().renaming);
    // The field opens holding the current title. Selecting it all makes the typed text replace it,
    // where otherwise it would be added to the old title.
    alert.field()->selectAll();
    QTest::keyClicks(alert.field(), QStringLiteral("  Lexer drops its last token "));
    EXPECT_EQ(view->viewState().renameDraft, "  Lexer drops its last token ");
    save(alert, "rename-alert");
    QTest::mouseClick(alert.renameButton(), Qt::LeftButton);

    ASSERT_TRUE(testing::processEventsUntil([&] { return open().title == "Lexer drops its last token"; }));
    EXPECT_FALSE(view->viewState().renaming);
    EXPECT_EQ(view->titleLabel()->text().toStdString(), "Lexer drops its last token");
    // The row is written off the main thread, after the title shows.
    EXPECT_TRUE(testing::processEventsUntil([&] {
        const std::optional<Session> stored = storedChat();
        return stored && stored->title == "Lexer drops its last token";
    }));

    // A blank title renames nothing.
    QTest::mouseClick(header().renameButton(), Qt::LeftButton);
    ASSERT_TRUE(testing::processEventsUntil([&] { return header().renameAlert() != nullptr; }));
    header().renameAlert()->field()->selectAll();
    QTest::keyClicks(header().renameAlert()->field(), QStringLiteral("   "));
    QTest::mouseClick(header().renameAlert()->renameButton(), Qt::LeftButton);
    ASSERT_TRUE(testing::processEventsUntil([&] { return header().renameAlert() == nullptr; }));
    // There is no event to wait for when nothing should happen, so the loop runs for 50 ms to give
    // an unwanted write the time to reach the database before the row is read.
    QTest::qWait(50);
    EXPECT_EQ(storedChat()->title, "Lexer drops its last token");
}

// Runs the confirmation twice on the same message, first cancelled and then confirmed, so the
// first half proves that asking alone has no effect on the chat.
TEST_F(DetailHeaderActionsTest, RevertAsksFirstThenRewindsTheChatAndRefillsTheComposer) {
    // Row 0 is the user's first message, the only row this test needs. Both casts are checked, as
    // a different kind of row would give null here.
    auto* row = dynamic_cast<TranscriptRowView*>(view->transcript()->widgetForRow(0));
    ASSERT_NE(row, nullptr);
    auto* bubble = dynamic_cast<UserMessageBubble*>(row->current());
    ASSERT_NE(bubble, nullptr);
    ASSERT_NE(bubble->revertButton(), nullptr);
    // Kept as a number before any click, since open() refers to the live session and would show
    // the value after the revert.
    const std::uint64_t lastSeq = open().lastSeq;

    // Cancelled: nothing changes.
    QTest::mouseClick(bubble->revertButton(), Qt::LeftButton);
    ASSERT_TRUE(testing::processEventsUntil([&] { return header().revertConfirmation() != nullptr; }));
    // The view state holds the sequence number of the message to revert to, here 1 for the first
    // message, and is empty again once the question is answered either way.
    EXPECT_EQ(view->viewState().revertSeq, std::optional<std::uint64_t>(1));
    EXPECT_EQ(header().revertConfirmation()->windowTitle().toStdString(), "Revert to this message?");
    EXPECT_EQ(header().revertConfirmation()->confirmButton()->text().toStdString(), "Revert && Edit")
        << "shown as Revert & Edit, not as a mnemonic";
    save(*header().revertConfirmation(), "revert-confirmation");
    QTest::mouseClick(header().revertConfirmation()->cancelButton(), Qt::LeftButton);
    ASSERT_TRUE(testing::processEventsUntil([&] { return header().revertConfirmation() == nullptr; }));
    EXPECT_FALSE(view->viewState().revertSeq);
    EXPECT_EQ(open().lastSeq, lastSeq);

    QTest::mouseClick(bubble->revertButton(), Qt::LeftButton);
    ASSERT_TRUE(testing::processEventsUntil([&] { return header().revertConfirmation() != nullptr; }));
    QTest::mouseClick(header().revertConfirmation()->confirmButton(), Qt::LeftButton);
    EXPECT_FALSE(view->viewState().revertSeq) << "the confirmation goes before the revert ends";

    // The reverted message's text comes back as the composer's draft, ready to edit. It arrives
    // some time after the click, so the checks on the transcript and the session wait for it.
    ASSERT_TRUE(testing::processEventsUntil(
        [&] { return view->composer()->content().draft == "Why does the parser test fail?"; }));
    EXPECT_EQ(view->composer()->input()->text().toStdString(), "Why does the parser test fail?");
    EXPECT_TRUE(rig.store().openChat().openTranscript().empty()) << "the message and all after it are gone";
    EXPECT_LT(open().lastSeq, lastSeq);
    EXPECT_TRUE(testing::processEventsUntil([&] {
        // The row may lag behind the session in memory, so the database is read again and again
        // until its sequence number has dropped too.
        const std::optional<Session> stored = storedChat();
        return stored && stored->lastSeq < lastSeq;
    }));
    save(*view, "reverted");
}

// Picks a destination first and switches shipping off afterwards. The order cannot be turned
// round, because switching off hides the destination and disables the switch.
TEST_F(DetailHeaderActionsTest, ShipDestinationAndSwitchAreStoredForTheChat) {
    // The switch lives in the composer now; the chat approves on its own, so it shows there.
    ShipControl& ship = *view->composer()->shipControl();
    ASSERT_TRUE(testing::processEventsUntil([&] { return ship.isVisible(); }));
    // Not a Control project: on, the switch can only go off; off, it cannot come back on.
    ASSERT_TRUE(ship.toggle()->isEnabled());
    ASSERT_TRUE(ship.destination()->isVisible());
    // No branch has been chosen for this chat yet, so the title names the project's default.
    EXPECT_EQ(ship.destination()->title().toStdString(), "main");

    // The project's branches load as the chat opens.
    ASSERT_TRUE(testing::processEventsUntil([&] { return !ship.shipBranches().empty(); }));
    // popup() returns at once and lets the test go on, where exec() would block until the menu
    // closed.
    QMenu& menu = *ship.destinationMenu();
    menu.popup(ship.destination()->mapToGlobal(QPoint(0, ship.destination()->height())));
    // Three entries are the default, a separator and the project's single branch.
    ASSERT_TRUE(testing::processEventsUntil([&] { return menu.isVisible() && menu.actions().size() == 3; }));
    EXPECT_EQ(menu.actions()[0]->text().toStdString(), "Project default (main)");
    EXPECT_TRUE(menu.actions()[0]->isChecked());
    EXPECT_TRUE(menu.actions()[1]->isSeparator());
    QAction* branch = menu.actions()[2];
    EXPECT_EQ(branch->text().toStdString(), "main");
    save(menu, "ship-destinations");
    branch->trigger();
    menu.close();
    // Choosing main by name stores "main" for the chat, which differs from the earlier empty value
    // even though both lead to the same branch today.
    ASSERT_TRUE(
        testing::processEventsUntil([&] { return open().shipBranch == std::optional<std::string>("main"); }));
    // The row is written off the main thread, after the chat in memory changed.
    EXPECT_TRUE(testing::processEventsUntil([&] {
        const std::optional<Session> stored = storedChat();
        return stored && stored->shipBranch == std::optional<std::string>("main");
    }));

    QTest::mouseClick(ship.toggle(), Qt::LeftButton);
    ASSERT_TRUE(testing::processEventsUntil([&] { return !open().autoShip; }));
    EXPECT_TRUE(testing::processEventsUntil([&] {
        const std::optional<Session> stored = storedChat();
        return stored && !stored->autoShip;
    }));
    ASSERT_TRUE(testing::processEventsUntil([&] { return !ship.toggle()->isEnabled(); }));
    EXPECT_FALSE(ship.destination()->isVisible());
    save(*view, "ship-off");
}

// Puts a wrong status into the list's row only, leaving the open session as it is, and expects the
// toolbar's refresh to bring the two together again.
TEST_F(DetailHeaderActionsTest, RefreshReadsTheChatAgainFromItsController) {
    // A row gone stale: the refresh puts back what the controller holds.
    std::vector<SessionSummary> rows = rig.store().summaries();
    for (SessionSummary& row : rows)
        if (row.id == chat.id) row.status = SessionStatus::running;
    // The loop above changed a copy of the rows, so the store sees the stale status only once the
    // whole list is handed back.
    rig.store().setSummaries(rows);
    QTest::mouseClick(view->toolbar()->refreshButton(), Qt::LeftButton);
    ASSERT_TRUE(testing::processEventsUntil([&] {
        for (const SessionSummary& row : rig.store().summaries())
            if (row.id == chat.id) return row.status == open().status;
        // A missing row counts as not refreshed, so a refresh that dropped the chat from the list
        // would fail the test.
        return false;
    }));
}

} // namespace
} // namespace morvane
