// The open chat's header against a real store: its status line (status, tokens, timer, diff
// size, ship and waiting pills) as the store's values change, a long title, no open chat, and
// the ship switch's explanation while it cannot be used. Pictures in both appearances.

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QTest>
#include <QToolButton>
#include <memory>
#include <string>

#include "Foundation/UserDefaults.h"
#include "MorvaneAppRules/ObservedSettingsStore.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/Chats/Chats.h"
#include "MorvaneCore/AppStore/Locks/FileLocks.h"
#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/Git/ProjectCloner.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"
#include "QtSupport/QtTestSupport.h"
#include "QtSupport/ShellTestRig.h"
#include "SessionDetailView/DetailHeaderActions.h"
#include "SessionDetailView/DetailStatusLine.h"
#include "SessionDetailView/SessionComposer.h"
#include "SessionDetailView/SessionDetailView.h"
#include "SessionDetailView/ShipControl.h"
#include "Support/ScopedHome.h"
#include "TranscriptList/TranscriptListView.h"
#include "Widgets/AnimationTimer.h"
#include "Widgets/RootViewDialogs.h"
#include "Widgets/StatusLight.h"

namespace morvane {
namespace {

using testing::ShellTestRig;

// A finished turn that reported its usage and its run's length.
std::vector<AgentEvent> measuredTurn(const SessionID& id) {
    std::vector<AgentEvent> events = testing::finishedTurn(id);
    AgentEvent done = events.back();
    events.pop_back();
    TurnCompleted first;
    first.usage = Usage{.inputTokens = 10'000, .outputTokens = 2'345};
    done.kind = kind::TurnCompleted{first};
    events.push_back(done);
    TurnCompleted second;
    second.usage = Usage{.outputTokens = 50};
    done.kind = kind::TurnCompleted{second};
    events.push_back(done);
    RunFinished run;
    run.durationMs = 83'400;
    done.kind = kind::RunFinished{run};
    events.push_back(done);
    return events;
}

class DetailStatusLineTest : public ::testing::Test {
protected:
    void TearDown() override {
        view.reset();
        rig.tearDown();
    }

    // Stores the chat as `edit` leaves it, and opens it in a fresh column.
    void openChat(const std::function<void(Session&)>& edit = {}, bool controlled = false) {
        Project project = rig.storeProject("project-1", "parser");
        chat =
            rig.storeChat("chat-1", project, "Why the parser test fails", measuredTurn(SessionID("chat-1")));
        if (controlled) {
            // The project as if it lay under Morvane Control; nothing is made on disk there.
            project.rootPath = ProjectCloner::controlBase() + "/parser-header-test";
            SQLiteMetadataStore::open(rig.support() / "morvane.sqlite")->saveProject(project);
        }
        chat.diffStat = DiffStat{3, 120, 7};
        if (edit) edit(chat);
        SQLiteMetadataStore::open(rig.support() / "morvane.sqlite")->saveSession(chat);
        rig.build();
        rig.load();
        makeView();
        rig.openStoredChat(chat.id);
        // The header's reader runs on the loop turn after the store's write, so the store can
        // hold the chat a moment before the header shows it.
        ASSERT_TRUE(testing::processEventsUntil([&] {
            return rig.store().openSession() && rig.store().openSession()->id == chat.id &&
                   view->transcript()->count() >= 5 && view->statusLine()->isVisible();
        }));
    }
    void makeView() {
        view.reset();
        defaults = std::make_unique<UserDefaults>(observed);
        view = std::make_unique<SessionDetailView>(
            SessionDetailParts{rig.sharedStore(), rig.store().openChat(), rig.store().fileLocks(),
                               rig.store().shipping(), rig.store().chats(), rig.store().composerTyping(),
                               rig.store().dashboards()},
            *defaults);
        view->resize(760, 420);
        view->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    }
    // The header alone, in both appearances, each drawn by a column made in it.
    void saveHeader(const std::string& name) {
        for (const bool dark : {false, true}) {
            testing::ScopedAppearance appearance(dark);
            makeView();
            testing::processEventsFor(std::chrono::milliseconds(30));
            clock.advance(std::chrono::milliseconds(500));
            testing::saveViewPNG(*view->titleLabel()->parentWidget(),
                                 "DetailStatusLine/" + name + (dark ? "-dark" : "-light"));
        }
    }
    DetailStatusLine& line() { return *view->statusLine(); }
    void setShipStatus(std::optional<ShipStatus> status) {
        std::map<SessionID, ShipStatus> statuses;
        if (status) statuses.emplace(chat.id, *status);
        rig.store().setShipStatuses(statuses);
        QCoreApplication::processEvents();
    }

    ManualAnimationTimer clock;
    AnimationTimer::Override timers{clock};
    // A Control project's folder lies under the home folder: the test's own, not the user's.
    testing::ScopedHome home;
    ShellTestRig rig;
    ObservedSettingsStore observed{rig.settings};
    std::unique_ptr<UserDefaults> defaults;
    Session chat;
    std::unique_ptr<SessionDetailView> view;
};

TEST_F(DetailStatusLineTest, IdleChatShowsItsStatusTokensLastRunAndDiff) {
    openChat();
    ASSERT_TRUE(line().isVisible());
    EXPECT_EQ(view->titleLabel()->text().toStdString(), "Why the parser test fails");
    EXPECT_TRUE(line().statusWord()->isVisible());
    EXPECT_FALSE(line().statusWord()->text().isEmpty());
    EXPECT_TRUE(line().statusLight()->colour().isValid());
    // 10,000 + 2,345 + 50: the turn without input still counts its output.
    EXPECT_EQ(line().tokenCounter()->text().toStdString(), "12.4k tok");
    EXPECT_EQ(line().tokenCounter()->toolTip().toStdString(),
              "Total tokens (input + output) used this session");
    ASSERT_TRUE(line().turnTimer()->isVisible());
    EXPECT_EQ(line().turnTimer()->text().toStdString(), "1:23");
    EXPECT_EQ(line().turnTimer()->toolTip().toStdString(), "Duration of the last completed run");
    EXPECT_FALSE(line().timerTicks()) << "an idle chat's timer does not tick";
    EXPECT_EQ(line().diffSize()->text().toStdString(), "\u00B7 3 files +120 \u22127");
    EXPECT_FALSE(line().shipStatusPill()->isVisible());
    EXPECT_FALSE(line().waitingForAccessPill()->isVisible());
    saveHeader("idle");
}

// The transcript is the open chat's own state, not the store's: the counter still redraws when a
// turn's usage lands in it, and counts the new turn in.
TEST_F(DetailStatusLineTest, TokenCounterRedrawsWhenTheOpenTranscriptGrows) {
    openChat();
    ASSERT_EQ(line().tokenCounter()->text().toStdString(), "12.4k tok");
    OpenChat& open = rig.store().openChat();
    std::vector<SharedAgentEvent> events = open.openTranscript();
    AgentEvent turn = *events.back();
    TurnCompleted completed;
    completed.usage = Usage{.inputTokens = 7'000, .outputTokens = 600};
    turn.kind = kind::TurnCompleted{completed};
    const std::size_t shown = events.size();
    events.push_back(std::make_shared<const AgentEvent>(turn));
    open.appendToOpenTranscript(events, shown);
    ASSERT_TRUE(testing::processEventsUntil([&] {
        return line().tokenCounter()->text().toStdString() == "20.0k tok";
    })) << line().tokenCounter()->text().toStdString();
    saveHeader("grown-transcript");
}

TEST_F(DetailStatusLineTest, ShipStatusAndWaitingPillsFollowTheStore) {
    openChat([](Session& chat) { chat.diffStat = DiffStat{0, 12, 0}; });
    EXPECT_FALSE(line().diffSize()->isVisible()) << "no file changed: no diff size, lines or not";

    struct Case {
        ShipStatus status;
        std::string title;
        std::string symbol;
        std::string picture;
    };
    for (const Case& c :
         {Case{ShipStatus::queued(3), "Queued to ship", "clock", ""},
          Case{ShipStatus::merging(), "Shipping\u2026", "shippingbox", "shipping"},
          Case{ShipStatus::merged("4f2a9c1"), "Shipped", "checkmark.seal", "shipped"},
          Case{ShipStatus::conflicted({"src/lexer.c"}), "Ship conflict", "exclamationmark.triangle", ""},
          Case{ShipStatus::failed("the base branch moved"), "Ship failed", "exclamationmark.triangle",
               "ship-failed"}}) {
        setShipStatus(c.status);
        ASSERT_TRUE(line().shipStatusPill()->isVisible()) << c.title;
        EXPECT_EQ(line().shipStatusPill()->text().toStdString(), c.title);
        EXPECT_EQ(line().shipStatusPill()->symbol(), c.symbol);
        EXPECT_EQ(line().shipStatusPill()->toolTip().toStdString(), "Autoship status");
        if (!c.picture.empty()) saveHeader(c.picture);
    }
    setShipStatus(ShipStatus::skipped("nothing to ship"));
    EXPECT_FALSE(line().shipStatusPill()->isVisible()) << "a skipped ship shows no pill";
    // Another chat's status is not this one's.
    rig.store().setShipStatuses({{SessionID("chat-2"), ShipStatus::merging()}});
    QCoreApplication::processEvents();
    EXPECT_FALSE(line().shipStatusPill()->isVisible());

    rig.store().fileLocks().stateForTesting().setSessionsWaitingForAccess({chat.id});
    QCoreApplication::processEvents();
    ASSERT_TRUE(line().waitingForAccessPill()->isVisible());
    EXPECT_EQ(line().waitingForAccessPill()->text().toStdString(), "Waiting for access");
    EXPECT_EQ(line().waitingForAccessPill()->symbol(), "hourglass");
    rig.store().fileLocks().stateForTesting().setSessionsWaitingForAccess({});
    QCoreApplication::processEvents();
    EXPECT_FALSE(line().waitingForAccessPill()->isVisible());
}

TEST_F(DetailStatusLineTest, BusyChatTimesItsTurnFromTheLastMessageAndStopsWhenDone) {
    openChat();
    // The transcript's last message was sent at this time; the clock reads 75.6 s later.
    const Date sent = Date::fromReferenceSeconds(700000000);
    line().setClock([sent] { return sent.addingSeconds(75.6); });
    Session running = *rig.store().openSession();
    running.status = SessionStatus::running;
    // A refresh of the chat the opening started may still land and write the stored status back
    // over this one; the chat is running once the store holds it so and the line has read it.
    ASSERT_TRUE(testing::processEventsUntil([&] {
        if (rig.store().openSession()->status != SessionStatus::running) rig.store().setOpenSession(running);
        return line().timerTicks();
    }));
    ASSERT_TRUE(line().turnTimer()->isVisible());
    EXPECT_EQ(line().turnTimer()->text().toStdString(), "1:15");
    EXPECT_EQ(line().turnTimer()->toolTip().toStdString(), "Elapsed time for the running turn");
    EXPECT_TRUE(line().timerTicks());

    // Another device's clock ahead of this one's: 0:00, never a negative time.
    line().setClock([sent] { return sent.addingSeconds(-40); });
    EXPECT_EQ(line().turnTimer()->text().toStdString(), "0:00");

    running.status = SessionStatus::idle;
    rig.store().setOpenSession(running);
    QCoreApplication::processEvents();
    EXPECT_FALSE(line().timerTicks());
    EXPECT_EQ(line().turnTimer()->text().toStdString(), "1:23") << "back to the last run's length";
}

TEST_F(DetailStatusLineTest, LongTitleWrapsInsideTheColumn) {
    const std::string title =
        "Find out why the parser test fails on the last token of every file, fix the lexer that drops it, "
        "and add a regression test that covers files without a trailing newline";
    openChat([&](Session& chat) { chat.title = title; });
    EXPECT_EQ(view->titleLabel()->text().toStdString(), title);
    EXPECT_LE(view->titleLabel()->parentWidget()->width(), view->width())
        << "the header does not widen the column";
    EXPECT_TRUE(view->headerActions()->renameButton()->isVisible());
    saveHeader("long-title");
}

TEST_F(DetailStatusLineTest, NoOpenChatReadsSessionAndExplainsTheDisabledShipSwitch) {
    rig.build();
    rig.load();
    makeView();
    QCoreApplication::processEvents();
    EXPECT_EQ(view->titleLabel()->text().toStdString(), "Session");
    EXPECT_FALSE(line().isVisible());
    DetailHeaderActions& header = *view->headerActions();
    // The switch is the composer's, which shows it only for a chat; it is disabled and explained.
    ShipControl& ship = *view->composer()->shipControl();
    EXPECT_FALSE(ship.toggle()->isEnabled());
    ASSERT_TRUE(ship.unavailableOverlay()->isVisibleTo(&ship));
    EXPECT_EQ(ship.unavailableOverlay()->geometry(), ship.toggle()->geometry());
    EXPECT_EQ(ship.unavailableOverlay()->toolTip().toStdString(),
              "Autoship/automerge is only available for Morvane Control projects \u2014 clone or move this "
              "project under Morvane Control to enable it.");
    EXPECT_FALSE(ship.destination()->isVisibleTo(&ship));

    QTest::mouseClick(header.renameButton(), Qt::LeftButton);
    ASSERT_TRUE(testing::processEventsUntil([&] { return header.renameAlert() != nullptr; }));
    EXPECT_TRUE(header.renameAlert()->field()->text().isEmpty());
    header.renameAlert()->reject();
    saveHeader("no-chat");
}

TEST_F(DetailStatusLineTest, ControlChatSwitchesShippingOnAndShowsItsDestination) {
    openChat({}, true);
    ShipControl& ship = *view->composer()->shipControl();
    ASSERT_TRUE(ship.isVisible());
    ASSERT_TRUE(ship.toggle()->isEnabled());
    EXPECT_FALSE(ship.unavailableOverlay()->isVisible());
    EXPECT_EQ(ship.toggle()->toolTip().toStdString(),
              "Autoship off: finished work waits for a manual merge.");
    EXPECT_FALSE(ship.destination()->isVisible());

    QTest::mouseClick(ship.toggle(), Qt::LeftButton);
    ASSERT_TRUE(testing::processEventsUntil([&] { return rig.store().openSession()->autoShip; }));
    ASSERT_TRUE(testing::processEventsUntil([&] { return ship.destination()->isVisible(); }));
    EXPECT_EQ(ship.destination()->title().toStdString(), "main");
    EXPECT_EQ(ship.toggle()->toolTip().toStdString(),
              "Autoship on: when the agent finishes, squash-merge this branch into main via the merge queue "
              "(keeps Auto on).");

    // A destination the branch list does not hold still names the target, and checks no row.
    rig.run([](std::shared_ptr<AppStore> store) -> boost::asio::awaitable<void> {
        co_await store->chats().setOpenSessionShipBranch(std::string("release/2.0"));
    }(rig.sharedStore()));
    ASSERT_TRUE(testing::processEventsUntil(
        [&] { return ship.destination()->title().toStdString() == "release/2.0"; }));
    QMenu& menu = *ship.destinationMenu();
    menu.popup(ship.destination()->mapToGlobal(QPoint(0, ship.destination()->height())));
    ASSERT_TRUE(testing::processEventsUntil([&] { return menu.isVisible(); }));
    for (QAction* action : menu.actions())
        EXPECT_FALSE(action->isChecked()) << action->text().toStdString();
    EXPECT_EQ(menu.actions()[0]->text().toStdString(), "Project default (main)");
    menu.close();
    saveHeader("ship-on");
}

} // namespace
} // namespace morvane
