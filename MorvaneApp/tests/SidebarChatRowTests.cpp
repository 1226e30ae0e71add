// The sidebar's chat rows as the user sees and uses them: what each row draws in its states,
// the selection and lock waits that follow the store, the click that opens the chat and the
// context menu whose entries set the window's shared state or reach the store.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QStyleFactory>
#include <QTest>
#include <QVBoxLayout>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "MorvaneAppRules/RootViewState.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/Locks/FileLocks.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "QtSupport/QtTestSupport.h"
#include "QtSupport/SidebarTestSupport.h"
#include "RootView/RootView.h"
#include "Theme/ThemeQt.h"
#include "Widgets/AnimationTimer.h"
#include "Widgets/ElidedLineLabel.h"
#include "Widgets/SessionRow.h"
#include "Widgets/SidebarRowDrawing.h"

namespace morvane {
namespace {

using namespace morvane::testing;
using namespace std::chrono_literals;

// Sets just the id, project, title and status; a test changes the other fields on the returned
// copy. The project is "p1" for each chat, so rows differ by what the test sets and not by where
// they belong.
SessionSummary rowChat(std::string id, std::string title, SessionStatus status = SessionStatus::idle) {
    SessionSummary s;
    s.id = SessionID(std::move(id));
    s.projectID = ProjectID("p1");
    s.title = std::move(title);
    s.status = status;
    return s;
}

class SidebarChatRowTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fixed style keeps row metrics and saved images from depending on the platform's native
        // one. QApplication takes ownership of the style object.
        QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
        AppStore::Arguments arguments;
        arguments.transcriptsDir = "/nonexistent/Morvane/sessions";
        // The clock stands still at 1000 seconds, so no text or order that depends on the time can
        // change during a test.
        arguments.now = [] { return Date::fromReferenceSeconds(1000); };
        store = AppStore::create(qtMainExecutor(), settings, std::move(arguments));
        // The layout is a child of the column, which deletes it; the member is a borrowed pointer.
        layout = new QVBoxLayout(&column);
        layout->setContentsMargins(8, 8, 8, 8);
        layout->setSpacing(0);
    }
    // Runs what is still queued while the store, the state and the rows exist, since the members
    // are destroyed after this returns.
    void TearDown() override { drainEvents(); }

    void show() { showSidebarColumn(column, *layout); }
    void save(const std::string& state) { saveSidebarState(column, state); }

    // Declared first because members are initialised in order: the application has to exist before
    // the column, which is a widget, is built.
    bool applicationReady = (ensureQtApplication(), true);
    InMemorySettingsStore settings;
    std::shared_ptr<AppStore> store;
    RootViewState state;
    // Declared after the store and the state, so it is destroyed before them and takes with it the
    // rows that refer to them.
    SidebarBackdrop column;
    QVBoxLayout* layout = nullptr;
};

TEST_F(SidebarChatRowTest, RowsDrawTheirStates) {
    // Animations move only when a test advances this clock. It is not advanced here, so the saved
    // images show each pulse at its start.
    ManualAnimationTimer clock;
    AnimationTimer::Override timers{clock};
    struct Case {
        const char* name;
        SessionRowInput input;
    };
    SessionSummary idle = rowChat("a", "Tidy the build scripts");
    SessionSummary busy = rowChat("b", "Rewrite the tokenizer", SessionStatus::running);
    busy.auto_ = true;
    busy.diffStat = DiffStat{.filesChanged = 3, .added = 10, .removed = 2};
    SessionSummary selected = rowChat("c", "Add the export command", SessionStatus::awaitingInput);
    selected.disposition = TurnDisposition::completed;
    selected.favorite = true;
    selected.unseenCompletion = true;
    selected.lastEventWasAutoship = true;
    SessionSummary locked = rowChat("d", "Migrate the settings file", SessionStatus::running);
    SessionSummary remote = rowChat("e", "Review the mesh client", SessionStatus::awaitingApproval);
    remote.pendingApprovalCount = 2;
    remote.hostID = "d1";
    SessionSummary moved = rowChat("f", "Profile the sidebar", SessionStatus::awaitingInput);
    moved.movedTo = MovedDestination{"d2", "Studio"};
    moved.diffStat = DiffStat{.filesChanged = 1, .added = 4, .removed = 0};
    // The line break in the title must not give the row a second title line; the accessible name
    // checked below has a space in its place.
    SessionSummary unseen = rowChat("g", "Fix the flaky test\nin the parser", SessionStatus::awaitingInput);
    unseen.disposition = TurnDisposition::completed;
    unseen.unseenCompletion = true;
    unseen.arrivedFromDeviceID = "d1";
    // Far wider than the column, so the title has to be cut whatever the font.
    SessionSummary failed = rowChat("h", std::string(2000, 'x'), SessionStatus::awaitingInput);
    failed.autoShipFailed = true;
    const std::vector<Case> cases = {
        {"idle", {.summary = idle}},
        {"busy", {.summary = busy}},
        {"selected", {.summary = selected, .isSelected = true}},
        {"waiting for lock", {.summary = locked, .isWaitingForLock = true}},
        {"remote",
         {.summary = remote, .projectName = std::string("Web"), .remoteHostName = std::string("Office")}},
        {"moved",
         {.summary = moved, .projectName = std::string("Web"), .movedToName = std::string("Studio")}},
        {"unseen", {.summary = unseen, .arrivedFromName = std::string("Office")}},
        {"auto-ship failed", {.summary = failed}},
    };
    // Rows are kept in the order of the cases, and the checks below go by index: 1 is busy, 4
    // remote, 5 moved, 6 unseen and 7 the long title. A new case belongs at the end, or those
    // indexes must change.
    std::vector<SessionRow*> rows;
    for (const Case& k : cases) {
        rows.push_back(new SessionRow(k.input, &column));
        layout->addWidget(rows.back());
    }
    show();
    save("light");
    {
        // The block ends the dark appearance before the checks, which therefore run in the
        // appearance the test started with.
        ScopedAppearance dark(true);
        QApplication::processEvents();
        save("dark");
    }

    for (SessionRow* row : rows) {
        EXPECT_EQ(row->accessibleName(), row->titleLabel()->text());
        // Room for two text lines and 16 pixels of padding: with a font height of 17 the row may
        // be at most 50 high. A wrapped title or status would go past it.
        EXPECT_LE(row->height(), 2 * row->fontMetrics().height() + 16)
            << "one line each for title and status";
    }
    EXPECT_EQ(rows[6]->accessibleName(), QStringLiteral("Fix the flaky test in the parser"));
    // The label keeps the full text and shortens what it paints, which is why the accessible name
    // can still match the full title.
    EXPECT_NE(rows[7]->titleLabel()->shownText(), rows[7]->titleLabel()->text()) << "a long title is elided";
    // The removed count is written with the minus sign U+2212, not a hyphen, so a plain "-2" would
    // not match.
    EXPECT_EQ(rows[1]->findChild<QLabel*>(QStringLiteral("diffStat"))->text(), QStringLiteral("+10 \u22122"));
    // Plain text keeps a status that contains markup from being rendered as markup.
    EXPECT_EQ(rows[1]->findChild<QLabel*>(QStringLiteral("statusLabel"))->textFormat(), Qt::PlainText);
    EXPECT_EQ(rows[5]->findChild<QLabel*>(QStringLiteral("movedTo"))->text(),
              QStringLiteral("Moved to Studio"));
    // A moved chat says where it went and has no status label at all, not an empty or hidden one.
    EXPECT_EQ(rows[5]->findChild<QLabel*>(QStringLiteral("statusLabel")), nullptr);
    EXPECT_NE(rows[4]->findChild<QLabel*>(QStringLiteral("globe")), nullptr);
    EXPECT_EQ(rows[4]->findChild<QLabel*>(QStringLiteral("globe"))->toolTip(),
              plainToolTip("On Office \u2014 mirrored live over the mesh"));
}

TEST_F(SidebarChatRowTest, TheAttentionTintPulsesAndStandsStillWithLessMotion) {
    ManualAnimationTimer clock;
    AnimationTimer::Override timers{clock};
    SessionSummary s = rowChat("a", "Needs approval", SessionStatus::awaitingApproval);
    auto* row = new SessionRow({.summary = s}, &column);
    layout->addWidget(row);
    show();
    EXPECT_NEAR(row->attentionOpacity(), 0.10, 1e-9) << "a fresh pulse starts low";
    // Half a pulse takes 1300 ms: the opacity goes from 0.10 to 0.30 here and is back at 0.10
    // after the second step, 2600 ms in.
    clock.advance(1300ms);
    EXPECT_NEAR(row->attentionOpacity(), 0.30, 0.01);
    save("pulse-high");
    clock.advance(1300ms);
    EXPECT_NEAR(row->attentionOpacity(), 0.10, 0.01);

    // The same chat again keeps its pulse; once it needs nothing the tint goes.
    row->setInput({.summary = s});
    // Exactly one pending tick shows that setting the same input again neither stopped the pulse
    // nor started a second one beside it.
    EXPECT_EQ(clock.pending(), 1u);
    s.status = SessionStatus::idle;
    row->setInput({.summary = s});
    EXPECT_EQ(row->attentionOpacity(), 0);
    // A chat that needs nothing must also drop its timer, or the hidden tint would go on waking
    // the row.
    EXPECT_EQ(clock.pending(), 0u);

    // The setting is static and outlives the test, so it is put back at the end. With it on, the
    // tint stands at 0.18, between the two ends of the pulse.
    AnimationTimer::setReducesMotion(true);
    s.status = SessionStatus::awaitingApproval;
    row->setInput({.summary = s});
    EXPECT_EQ(row->attentionOpacity(), 0.18);
    EXPECT_EQ(clock.pending(), 0u) << "no animation with less motion";
    AnimationTimer::setReducesMotion(false);
}

TEST_F(SidebarChatRowTest, SelectionAndLockWaitsFollowTheStore) {
    SessionSummary local = rowChat("s1", "Local chat");
    // Both chats have the id s1 and differ by host, so a row that compared the id alone would be
    // selected together with the other.
    SessionSummary mirrored = rowChat("s1", "Mirrored chat");
    mirrored.hostID = "d1";
    auto* localRow = new SidebarSessionRow(sessionRowParts(store), state, local, std::nullopt, &column);
    auto* mirroredRow =
        new SidebarSessionRow(sessionRowParts(store), state, mirrored, std::string("Web"), &column);
    layout->addWidget(localRow);
    layout->addWidget(mirroredRow);
    show();
    EXPECT_FALSE(localRow->row()->input().isSelected);

    store->setOpenSessionID(SessionID("s1"));
    drainEvents();
    EXPECT_TRUE(localRow->row()->input().isSelected);
    EXPECT_FALSE(mirroredRow->row()->input().isSelected) << "the same id on another host is another chat";

    // The open id stays s1 and just the host changes, which must be enough to move the selection
    // from the local row to the mirrored one.
    store->setOpenHostID(std::string("d1"));
    // The label of the paired device whose id equals the chat's host is where the name "Office"
    // comes from.
    store->remoteAccess().stateForTesting().setPairedDevices({{.deviceID = "d1", .label = "Office"}});
    store->fileLocks().stateForTesting().setSessionsWaitingForAccess({SessionID("s1")});
    drainEvents();
    EXPECT_FALSE(localRow->row()->input().isSelected);
    EXPECT_TRUE(mirroredRow->row()->input().isSelected);
    EXPECT_TRUE(localRow->row()->content().hourglass);
    EXPECT_EQ(mirroredRow->row()->input().remoteHostName, "Office");
    EXPECT_EQ(localRow->row()->input().remoteHostName, std::nullopt) << "the project list names no host";
    EXPECT_EQ(mirroredRow->accessibleName(), QStringLiteral("Mirrored chat"));
    save("selected-remote");
}

TEST_F(SidebarChatRowTest, AClickOpensTheChat) {
    auto* row =
        new SidebarSessionRow(sessionRowParts(store), state, rowChat("s1", "Open me"), std::nullopt, &column);
    layout->addWidget(row);
    show();
    QTest::mouseClick(row, Qt::LeftButton, {}, row->rect().center());
    drainEvents();
    EXPECT_EQ(store->openSessionID(), SessionID("s1"));
}

TEST_F(SidebarChatRowTest, TheMenuSetsTheSharedStateForRenameAndDeleteAndReachesTheStoreForTheRest) {
    SessionSummary s = rowChat("s1", "Rename me", SessionStatus::awaitingInput);
    s.autoShipConflict = true;
    auto* row = new SidebarSessionRow(sessionRowParts(store), state, s, std::nullopt, &column);
    layout->addWidget(row);
    show();
    // Made without a parent, so the test owns the menu and deletes it.
    std::unique_ptr<QMenu> menu(row->makeMenu(nullptr));
    // Separators appear as a dash in this list, so the grouping is checked as well as the entries
    // and their order.
    EXPECT_EQ(menuTexts(*menu), (std::vector<QString>{"Acknowledge", "—", "Mark Done", "—", "Rename\u2026",
                                                      "Favorite", "Archive", "—", "Delete"}));
    EXPECT_FALSE(menuAction(*menu, "Favorite")->icon().isNull());

    menuAction(*menu, "Rename\u2026")->trigger();
    EXPECT_EQ(state.renameSessionDraft(), "Rename me");
    // Has to stop the test when it fails, because the next line reads through the value.
    ASSERT_TRUE(state.renamingSession());
    EXPECT_EQ(state.renamingSession()->id, SessionID("s1"));

    // Delete asks first: the window shows the confirmation for the chat the menu names.
    menuAction(*menu, "Delete")->trigger();
    ASSERT_TRUE(state.deletingSession());
    EXPECT_EQ(state.deletingSession()->id, SessionID("s1"));
    drainEvents();
    EXPECT_EQ(store->lastError(), std::nullopt) << "nothing was removed";
}

TEST_F(SidebarChatRowTest, AnotherMacsChatIsFavouritedThroughThatMac) {
    // Without a link to the owner Mac the store says so: the row's action reached it.
    SessionSummary s = rowChat("s1", "Mirrored", SessionStatus::awaitingInput);
    s.hostID = "d1";
    s.autoShipFailed = true;
    auto* row = new SidebarSessionRow(sessionRowParts(store), state, s, std::string("Web"), &column);
    layout->addWidget(row);
    show();
    std::unique_ptr<QMenu> menu(row->makeMenu(nullptr));
    // The owner's chat above begins with Acknowledge and Mark Done; a mirrored one has neither,
    // even though its auto-ship failed.
    EXPECT_EQ(menuTexts(*menu), (std::vector<QString>{"Rename\u2026", "Favorite", "Archive", "—", "Delete"}));
    menuAction(*menu, "Favorite")->trigger();
    // Waits without checking the result; if no error arrives, the comparison below fails and
    // prints what the store holds.
    processEventsUntil([&] { return store->lastError().has_value(); });
    EXPECT_EQ(
        store->lastError(),
        "\u201CMirrored\u201D\u2019s computer isn\u2019t reachable right now \u2014 nothing was changed.");
}

TEST_F(SidebarChatRowTest, QuickActionsFollowTheSidebarsWidth) {
    auto* row =
        new SidebarSessionRow(sessionRowParts(store), state, rowChat("s1", "Quick"), std::nullopt, &column);
    layout->addWidget(row);
    auto texts = [&] {
        std::vector<std::string> out;
        // The entries are asked for again on each call, so the widths set below take effect
        // without a redraw.
        for (const RowMenuEntry& e : row->quickActionEntries())
            out.push_back(e.text);
        return out;
    };
    state.setSidebarWidth(306);
    EXPECT_EQ(texts(), (std::vector<std::string>{"Favorite", "Archive"}));
    // The wider sidebar makes room for Delete between the other two, so Archive stays last. The
    // test fixes the result at 306 and at 360, not the width at which it changes.
    state.setSidebarWidth(360);
    EXPECT_EQ(texts(), (std::vector<std::string>{"Favorite", "Delete", "Archive"}));
}

} // namespace
} // namespace morvane
