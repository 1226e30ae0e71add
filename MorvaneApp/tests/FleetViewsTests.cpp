// The fleet views of the main window over a real store on the Qt loop: the activity bell with
// its unread dot and its popover of events, and the card shown while a chat waits for a cloud
// runner.

#include <gtest/gtest.h>

#include <QApplication>
#include <QFrame>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QScrollBar>
#include <QStyleFactory>
#include <QTest>
#include <QToolBar>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Fleet/ActivityFeedBell.h"
#include "Fleet/ActivityFeedList.h"
#include "Fleet/SpanfieldProvisioningView.h"
#include "Foundation/StoreOwned.h"
#include "Foundation/UserDefaults.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/AppStore/Runners/Runners.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "QtSupport/CardTestSupport.h"
#include "QtSupport/QtLoopStore.h"
#include "Support/TempDir.h"
#include "Widgets/BusySpinner.h"
#include "Widgets/ElidedLineLabel.h"
#include "WorkCards/WorkCardText.h"

namespace morvane {
namespace {

using testing::drainEvents;
using testing::saveViewPNG;
using testing::ScopedAppearance;

// The store's clock stands still at this moment (QtLoopStore).
const Date fleetNow = Date::fromReferenceSeconds(800000000);

// Builds an event from its sequence number, which is padded to 12 digits to end the id: 301 gives
// "000000000301". The number may have at most 12 digits, or the padding length would wrap around.
// It also names the chat, "chat-301". A negative secondsAgo puts the event in the future.
ActivityFeedItem fleetItem(std::uint64_t seq, const std::string& kind, double secondsAgo,
                           std::string title = "Port the lexer",
                           std::optional<std::string> detail = std::nullopt) {
    ActivityFeedItem item;
    item.originHostID = "host-studio";
    item.castSeq = seq;
    item.event.id =
        "00000000-0000-0000-0000-" + std::string(12 - std::to_string(seq).size(), '0') + std::to_string(seq);
    item.event.kind = FeedEvent::Kind(kind);
    item.event.sessionID = SessionID("chat-" + std::to_string(seq));
    item.event.sessionTitle = std::move(title);
    item.event.projectName = "parser";
    item.event.hostName = "studio";
    item.event.detail = std::move(detail);
    item.event.at = fleetNow.addingSeconds(-secondsAgo);
    return item;
}

// A feed of `count` events a minute apart, oldest first as the store keeps it.
std::vector<ActivityFeedItem> fleetFeed(int count) {
    // For a count of 300 the first event, "Chat 1", is 18000 seconds old and the last, "Chat 300",
    // 60 seconds. Title and sequence number match, so a row's title tells its place in the feed.
    std::vector<ActivityFeedItem> feed;
    for (int i = 0; i < count; ++i)
        feed.push_back(
            fleetItem(std::uint64_t(i + 1), "finished", 60.0 * (count - i), "Chat " + std::to_string(i + 1)));
    return feed;
}

struct FleetViewsTest : testing::CardTest {
    void SetUp() override {
        CardTest::SetUp();
        // Fixes the widget style, so that the sizes checked in pixels do not depend on the desktop
        // the tests run on.
        QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
        // Also fills in database, which WaitingCardTest writes to directly.
        store = testing::makeQtLoopStore(dir.path, settings, database);
    }
    // Runs what is still queued while the store and the other members exist; they are destroyed
    // after this.
    void TearDown() override { drainEvents(); }

    // The bell in a toolbar, as the main window holds it.
    std::unique_ptr<QToolBar> toolbarWithBell() {
        auto bar = std::make_unique<QToolBar>();
        bar->setIconSize(QSize(16, 16));
        bar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        // The toolbar owns the bell. The pointer kept in the fixture is good while the returned
        // toolbar lives, and the next call replaces it.
        bell = new ActivityFeedBell(store, storeOwned(store, store->openChat()), bar.get());
        bar->addWidget(bell);
        bar->resize(160, 36);
        bar->show();
        // Lets the layout settle, so the bell has its final size before a test clicks it or reads
        // its rectangles.
        drainEvents();
        return bar;
    }

    // Declared first and so destroyed last, after the store and the database that work inside it.
    testing::TempDir dir{"fleet-views"};
    InMemorySettingsStore settings;
    // Reads and writes through settings, so it has to be declared after them.
    UserDefaults defaults{settings};
    std::shared_ptr<SQLiteMetadataStore> database;
    std::shared_ptr<AppStore> store;
    ActivityFeedBell* bell = nullptr;
};

// --- Bell ----------------------------------------------------------------------------------

TEST_F(FleetViewsTest, BellDotShowsWhileEventsAreUnreadAndOpeningMarksTheFeedSeen) {
    auto bar = toolbarWithBell();
    EXPECT_EQ(bell->accessibleName(), QStringLiteral("Activity"));
    EXPECT_EQ(bell->toolTip(), QStringLiteral("Fleet activity"));
    EXPECT_FALSE(bell->showsUnreadDot()) << "an empty feed has nothing unread";

    // Without a stored read marker every event is unread.
    store->setActivityFeed({fleetItem(1, "finished", 120), fleetItem(2, "needsInput", 60)});
    drainEvents();
    EXPECT_TRUE(bell->showsUnreadDot());
    const QRect dot = bell->dotRect();
    EXPECT_EQ(dot.size(), QSize(7, 7));
    EXPECT_TRUE(bell->rect().contains(dot)) << "the dot is drawn on the bell, not clipped away";
    for (const bool dark : {false, true}) {
        ScopedAppearance appearance(dark);
        // A change of appearance reaches the widgets through events, which must run before the
        // picture is taken.
        drainEvents();
        saveViewPNG(*bar, std::string("fleet/bell-unread-") + (dark ? "dark" : "light"));
    }

    QTest::mouseClick(bell, Qt::LeftButton);
    ASSERT_TRUE(bell->showingPopover());
    ASSERT_NE(bell->popover(), nullptr);
    EXPECT_TRUE(bell->popover()->isVisible());
    // Exact equality works because the clock stands still; the read marker is the moment of the
    // click.
    EXPECT_EQ(store->openChat().feedLastSeenAt(), fleetNow) << "seen at the store's current time";
    EXPECT_TRUE(settings.stringValue(feedLastSeenAtKey).has_value()) << "and kept for the next run";
    drainEvents();
    EXPECT_FALSE(bell->showsUnreadDot()) << "the dot goes as soon as the popover opens";

    // Events arriving while it is open bring the dot back; one stamped later than this
    // computer's clock stays unread however often the feed is opened.
    store->modifyActivityFeed([](auto& feed) { feed.push_back(fleetItem(3, "error", -300)); });
    // The new event is stamped 300 seconds after the standing clock, so it is later than the read
    // marker just set.
    drainEvents();
    EXPECT_TRUE(bell->showsUnreadDot());
    QTest::mouseClick(bell, Qt::LeftButton);
    EXPECT_FALSE(bell->showingPopover()) << "a second press closes it";
    // The state changes with the click, but the popover widget goes away later from the event
    // loop, so it is checked after the events have run.
    drainEvents();
    EXPECT_EQ(bell->popover(), nullptr);
    QTest::mouseClick(bell, Qt::LeftButton);
    ASSERT_TRUE(bell->showingPopover());
    drainEvents();
    EXPECT_TRUE(bell->showsUnreadDot()) << "the future event is still later than the read marker";
    // The events from 120 and 60 seconds ago lie before the marker and count as read, which leaves
    // the one from the future.
    EXPECT_EQ(store->openChat().feedUnreadCount(), 1);

    // The system's dismissal (here: the popover hidden) closes it as the bell does.
    bell->popover()->hide();
    // Hiding the widget directly passes by the bell's own click handling, so the bell has to learn
    // of it and reset its state.
    drainEvents();
    EXPECT_FALSE(bell->showingPopover());
    EXPECT_EQ(bell->popover(), nullptr);
}

// --- List ----------------------------------------------------------------------------------

TEST_F(FleetViewsTest, ListSizeFollowsTheFeedUpToItsCapAndShowsTheNewestFirst) {
    int dismissed = 0;
    // The callback is how the list asks to be closed. Here it just counts, so the test can show
    // that changes of the feed never call it.
    ActivityFeedList list(store, [&] { ++dismissed; });
    list.show();
    drainEvents();
    EXPECT_TRUE(list.showsEmptyState());
    EXPECT_EQ(list.width(), 320);
    const auto* emptyTitle = list.findChild<QLabel*>(QStringLiteral("emptyTitle"));
    ASSERT_NE(emptyTitle, nullptr);
    EXPECT_EQ(emptyTitle->text(), QStringLiteral("No fleet activity yet"));
    const auto* explanation = list.findChild<QLabel*>(QStringLiteral("emptyExplanation"));
    // The explanation wraps, so its height depends on the width left for it: 320 less 48 is 272.
    // The list has to be at least that text height plus 48.
    EXPECT_GE(list.height(), 24 + 24 + explanation->heightForWidth(320 - 48))
        << "the explanation is not clipped";

    store->setActivityFeed(fleetFeed(1));
    drainEvents();
    EXPECT_FALSE(list.showsEmptyState());
    // Each row adds 52 pixels to a fixed 16: one row gives 68 and eight give 432. Nine would need
    // 484, which is over the limit of 480.
    EXPECT_EQ(list.size(), QSize(360, 68));
    const QRect only = list.rowsView()->visualRect(list.model()->index(0));
    EXPECT_GT(only.height(), 0);
    // visualRect is in the coordinates of the viewport, so the row's bottom is compared with the
    // viewport's height and not the list's.
    EXPECT_LE(only.bottom(), list.rowsView()->viewport()->height()) << "one row fits without scrolling";

    store->setActivityFeed(fleetFeed(8));
    drainEvents();
    EXPECT_EQ(list.height(), 432);
    store->setActivityFeed(fleetFeed(9));
    drainEvents();
    EXPECT_EQ(list.height(), 480);
    store->setActivityFeed(fleetFeed(300));
    drainEvents();
    EXPECT_EQ(list.height(), 480) << "the list stops growing and scrolls";
    EXPECT_GT(list.rowsView()->verticalScrollBar()->maximum(), 0);
    ASSERT_EQ(list.model()->rowCount(), 300);
    // The model turns the feed around: row 0 is the last event stored, and the last row is the
    // first.
    EXPECT_EQ(list.model()->row(0).title, QStringLiteral("Chat 300")) << "newest first";
    EXPECT_EQ(list.model()->row(299).title, QStringLiteral("Chat 1"));
    EXPECT_EQ(list.model()->row(0).identity, "host-studio#300");

    // A newer event at the top and the oldest dropped, as the store caps its feed: only those
    // rows change.
    int inserted = 0, removed = 0, resets = 0;
    // These signals fire once for each block of neighbouring rows, so the counts below are of
    // changes to the model, not of rows.
    QObject::connect(list.model(), &QAbstractItemModel::rowsInserted, [&] { ++inserted; });
    QObject::connect(list.model(), &QAbstractItemModel::rowsRemoved, [&] { ++removed; });
    QObject::connect(list.model(), &QAbstractItemModel::modelReset, [&] { ++resets; });
    store->modifyActivityFeed([](auto& feed) {
        // The front of the feed is the oldest event and so the bottom row; the one pushed to the
        // back becomes row 0.
        feed.erase(feed.begin());
        feed.push_back(fleetItem(301, "shipped", 1, "Newest", "main"));
    });
    drainEvents();
    EXPECT_EQ(inserted, 1);
    EXPECT_EQ(removed, 1);
    // A reset would make the view drop its selection and current row, so the usual arrival of an
    // event must do without one.
    EXPECT_EQ(resets, 0);
    EXPECT_EQ(list.model()->row(0).title, QStringLiteral("Newest"));
    // "Chat 1" was dropped and everything else moved down by one, so "Chat 2" is now at the
    // bottom.
    EXPECT_EQ(list.model()->row(299).title, QStringLiteral("Chat 2"));
    // An event sorted in among the older ones is shown in its place.
    store->modifyActivityFeed(
        [](auto& feed) { feed.insert(feed.begin() + 10, fleetItem(999, "error", 100000)); });
    drainEvents();
    // A change in the middle of the feed is handled by rebuilding the whole model.
    EXPECT_EQ(resets, 1);
    EXPECT_EQ(list.model()->rowCount(), 301);
    // Index 10 in a feed of 301 events, counted from the other end, is row 301 - 1 - 10 = 290.
    EXPECT_EQ(list.model()->row(290).identity, "host-studio#999");
    EXPECT_EQ(dismissed, 0);
}

TEST_F(FleetViewsTest, ClickingARowOpensItsChatAndClosesThePopover) {
    store->setActivityFeed(
        {fleetItem(1, "finished", 600, "Older"), fleetItem(2, "needsApproval", 60, "", "git push")});
    auto bar = toolbarWithBell();
    QTest::mouseClick(bell, Qt::LeftButton);
    ActivityFeedList* list = bell->list();
    ASSERT_NE(list, nullptr);
    drainEvents();
    // The newer event has an empty title, so the row shows a replacement for it.
    EXPECT_EQ(list->model()->row(0).title, QStringLiteral("Untitled chat"));
    EXPECT_EQ(list->model()->row(0).subtitle,
              QStringLiteral("Needs approval: git push \u00b7 parser \u00b7 studio"));
    // The spoken text joins title, subtitle and age. The event is 60 seconds older than the
    // standing clock, so the age reads the same on every run.
    EXPECT_EQ(
        list->model()->data(list->model()->index(0), Qt::AccessibleTextRole).toString(),
        QStringLiteral("Untitled chat, Needs approval: git push \u00b7 parser \u00b7 studio, 1 minute ago"));

    QListView* rows = list->rowsView();
    const QRect second = rows->visualRect(list->model()->index(1));
    // An item view receives the mouse on its viewport, and visualRect uses the same coordinates.
    // Sent to the list view itself, the click would not reach the row.
    QTest::mouseClick(rows->viewport(), Qt::LeftButton, {}, second.center());
    // Row 1 is the older event, the one with sequence number 1.
    EXPECT_EQ(store->openSessionID(), SessionID("chat-1"));
    EXPECT_FALSE(bell->showingPopover());
    drainEvents();
    EXPECT_EQ(bell->popover(), nullptr);
}

TEST_F(FleetViewsTest, PopoverPictures) {
    // Listed oldest first, as the store keeps its feed. The ages run from three days to five
    // seconds to show the different wordings of time, and one entry has a title and a detail too
    // long for their lines.
    std::vector<ActivityFeedItem> feed = {
        fleetItem(1, "error", 3 * 86400, "Migrate the schema", "Runner lost its disk"),
        fleetItem(2, "transferredIn", 86400, "Release notes"),
        fleetItem(3, "transferredOut", 7200, "Flaky socket tests"),
        fleetItem(4, "dispatched", 3000, "Cache warm-up"),
        fleetItem(5, "shipped", 1800, "Fix the parser", "main"),
        fleetItem(6, "responded", 900, "Import the old settings", "Approved on iPhone"),
        fleetItem(
            7, "needsApproval", 300, "A chat with a long title that does not fit on the line beside its time",
            "git push --force-with-lease origin morvane/fix-the-parser-and-its-tests-before-the-release"),
        fleetItem(8, "needsInput", 120, "Update the docs"),
        fleetItem(9, "finished", 30, ""),
        fleetItem(10, "rebalanced", 5, "Render the sidebar"),
    };
    // Indexes count from 0: this is the chat moved in from another host. The changes below clear
    // the project of the dispatched event and the host of the untitled one, so the pictures show
    // subtitles with a part missing.
    feed[1].event.counterpartHostName = "laptop";
    feed[3].event.projectName.clear();
    feed[8].event.hostName.clear();
    for (const bool dark : {false, true}) {
        ScopedAppearance appearance(dark);
        const std::string suffix = dark ? "-dark" : "-light";
        // Empties the feed again, because the first round left its events in the store and the
        // second starts with the empty picture too.
        store->setActivityFeed({});
        auto bar = toolbarWithBell();
        QTest::mouseClick(bell, Qt::LeftButton);
        drainEvents();
        ASSERT_NE(bell->popover(), nullptr);
        saveViewPNG(*bell->popover(), "fleet/popover-empty" + suffix);
        // The events arrive while the popover is open, so it has to grow from its empty size.
        store->setActivityFeed(feed);
        drainEvents();
        // The pointer over the third row shows its highlight.
        QListView* rows = bell->list()->rowsView();
        const QPoint over = rows->visualRect(bell->list()->model()->index(2)).center();
        QTest::mouseMove(rows->viewport(), over);
        // Sent in addition to the mouse move, so that the highlight does not depend on whether the
        // platform turns a simulated pointer into hover events.
        QHoverEvent hover(QEvent::HoverMove, QPointF(over), QPointF(rows->viewport()->mapToGlobal(over)),
                          QPointF(over));
        QApplication::sendEvent(rows->viewport(), &hover);
        drainEvents();
        // Ten rows would need 16 + 10 * 52 = 536 pixels, so the list stays at 480 and the popover
        // adds its frame above and below.
        EXPECT_EQ(bell->popover()->height(), 480 + 2 * bell->popover()->frameWidth());
        saveViewPNG(*bell->popover(), "fleet/popover-events" + suffix);
        // Closes the popover while the bell still exists; the toolbar and the bell are destroyed
        // at the end of this round.
        bell->setShowingPopover(false);
        drainEvents();
    }
}

// --- Waiting card ----------------------------------------------------------------------------

PendingSpanfieldDispatch fleetPending(std::string message, std::string project = "parser") {
    // Each record gets the same id, so a second one passed to a card stands for a new state of the
    // same waiting chat.
    PendingSpanfieldDispatch pending;
    pending.id = "parked-1";
    pending.projectID = ProjectID(std::move(project));
    pending.message = std::move(message);
    pending.createdAt = fleetNow;
    return pending;
}

struct WaitingCardTest : FleetViewsTest {
    void SetUp() override {
        // Has to run first, as it creates the database and the store used below.
        FleetViewsTest::SetUp();
        Project project;
        project.id = ProjectID("parser");
        project.name = "Parser";
        project.rootPath = dir.path.string();
        project.defaultBranch = GitRef("main");
        project.createdAt = Date::fromReferenceSeconds(700000000);
        // Written to the database first and then loaded, so the store knows the project when a
        // card looks up its name by id.
        database->saveProject(project);
        testing::runOnQtLoop(store->loadProjects());
    }
    // Opens `pending` as the store does when a chat is dispatched to a cloud runner.
    std::unique_ptr<SpanfieldProvisioningView> cardFor(const PendingSpanfieldDispatch& pending) {
        // The record has to be open in the store as well as set on the card, since dismissing it
        // acts on the store.
        store->openChat().openPendingSpanfieldDispatch(pending);
        auto card = std::make_unique<SpanfieldProvisioningView>(store, store->openChat(), defaults);
        card->setPending(pending);
        card->resize(900, 620);
        // Needed for the visibility checks: a child widget reports itself as hidden until its
        // window is shown.
        card->show();
        drainEvents();
        return card;
    }
};

TEST_F(WaitingCardTest, WhileWaitingItShowsTheMessageProjectAndProvisioningStep) {
    // Six lines with blanks around the first. That is more than the preview can show, and it lets
    // the test tell the trimmed title from the untouched message.
    const std::string message =
        "  Port the lexer to the new grammar  \nKeep the old tokens\nUpdate the tests\n"
        "Run the benchmarks\nWrite the release notes\nShip it";
    auto card = cardFor(fleetPending(message));
    EXPECT_EQ(card->titleLabel()->text(), QStringLiteral("Port the lexer to the new grammar"));
    EXPECT_EQ(card->projectLabel()->text(), QStringLiteral("Spanfield \u00b7 Parser"));
    EXPECT_EQ(card->statusLabel()->text(), QStringLiteral("Provisioning a cloud runner\u2026"));
    EXPECT_TRUE(card->spinner()->isVisible());
    EXPECT_FALSE(card->warningSymbol()->isVisible());
    EXPECT_TRUE(card->coldStartNote()->isVisible());
    EXPECT_FALSE(card->dismissButton()->isVisible());
    ASSERT_TRUE(card->preview()->isVisible());
    EXPECT_EQ(card->previewText()->fullText(), QString::fromStdString(message)) << "as typed, untrimmed";
    // Three line breaks separate four lines. fullText() keeps all six, while text() is the
    // shortened form on screen.
    EXPECT_LE(card->previewText()->text().count(QLatin1Char('\n')), 3) << "at most four lines";
    EXPECT_LE(card->preview()->width(), SpanfieldProvisioningView::previewMaxWidth);
    EXPECT_LE(card->coldStartNote()->width(), SpanfieldProvisioningView::noteMaxWidth);

    // The status follows the runner's provisioning without the record changing.
    store->runners().stateForTesting().setRunnerProvisionPhase(AppStore::RunnerProvisionPhase::pairing());
    drainEvents();
    EXPECT_EQ(card->statusLabel()->text(), QStringLiteral("Runner ready \u2014 joining the mesh\u2026"));
    for (const bool dark : {false, true}) {
        ScopedAppearance appearance(dark);
        drainEvents();
        saveViewPNG(*card, std::string("fleet/waiting-card-") + (dark ? "dark" : "light"));
    }

    // A record waiting for a busy runner says so whatever the phase.
    PendingSpanfieldDispatch busy = fleetPending(message);
    // The phase is still pairing from the step above, so the expected text shows that the record's
    // own flag goes before it.
    busy.waitingForRunner = true;
    card->setPending(busy);
    drainEvents();
    EXPECT_EQ(card->statusLabel()->text(), QStringLiteral("Waiting for a runner to free up\u2026"));
}

TEST_F(WaitingCardTest, BlankMessagesAndUnknownProjectsFallBack) {
    // The message has several lines but no visible character, and the store holds no project with
    // this id.
    auto card = cardFor(fleetPending(" \n\t \n ", "somewhere-else"));
    EXPECT_EQ(card->titleLabel()->text(), QStringLiteral("New Spanfield chat"));
    EXPECT_FALSE(card->preview()->isVisible()) << "nothing but white space: no preview box";
    // The first word is the fixed part of the label, the second the replacement for the unknown
    // project's name.
    EXPECT_EQ(card->projectLabel()->text(), QStringLiteral("Spanfield \u00b7 Spanfield"));
}

TEST_F(WaitingCardTest, AFailureShowsTheWarningAndDismissDropsTheWaitingChat) {
    PendingSpanfieldDispatch failed = fleetPending("Port the lexer");
    failed.failure = "No cloud runner could be started: the fleet is at its cap of 4 runners.";
    // Set together with the failure to show which goes first: the status must give the failure and
    // not the text about waiting.
    failed.waitingForRunner = true;
    auto card = cardFor(failed);
    EXPECT_EQ(card->statusLabel()->text(), QString::fromStdString(*failed.failure));
    EXPECT_FALSE(card->spinner()->isVisible());
    EXPECT_TRUE(card->warningSymbol()->isVisible());
    EXPECT_FALSE(card->coldStartNote()->isVisible());
    EXPECT_TRUE(card->preview()->isVisible()) << "the user still sees what was not started";
    ASSERT_TRUE(card->dismissButton()->isVisible());
    // Compares with the project label rather than a fixed colour, so the check holds in both
    // appearances: a failure must stand out from the ordinary text.
    EXPECT_NE(card->statusLabel()->palette().color(QPalette::WindowText),
              card->projectLabel()->palette().color(QPalette::WindowText));
    for (const bool dark : {false, true}) {
        ScopedAppearance appearance(dark);
        drainEvents();
        saveViewPNG(*card, std::string("fleet/waiting-card-failed-") + (dark ? "dark" : "light"));
    }

    QTest::mouseClick(card->dismissButton(), Qt::LeftButton);
    // Dismissing has to clear both places: the record that is open now and the list of waiting
    // ones. Left in the list, the chat would still count as waiting.
    EXPECT_EQ(store->openPendingSpanfield(), std::nullopt);
    EXPECT_TRUE(store->pendingSpanfieldDispatches().empty());
}

} // namespace
} // namespace morvane
