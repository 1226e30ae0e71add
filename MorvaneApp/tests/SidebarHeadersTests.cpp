// The sidebar's project headers and section headers as the user sees and uses them: badges,
// trunk and move states, the click that opens a project's page, the menus, the disclosure
// toggles of archived chats and projects, and the rows of archived projects.

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QStyleFactory>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "Foundation/StoreOwned.h"
#include "MorvaneAppRules/RootViewState.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/Projects/ProjectRegistry.h"
#include "MorvaneCore/Git/GitRunner.h"
#include "MorvaneCore/Git/ProjectCloner.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"
#include "QtSupport/QtTestSupport.h"
#include "QtSupport/SidebarTestSupport.h"
#include "RootView/ProjectHeader.h"
#include "RootView/SidebarSectionHeaders.h"
#include "Support/TempDir.h"
#include "Theme/ThemeQt.h"
#include "Widgets/AnimationTimer.h"
#include "Widgets/SidebarRowDrawing.h"

namespace morvane {
namespace {

using namespace morvane::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Builds the sidebar's header widgets over a live AppStore and checks what they show, which menu
// entries they offer and what a click changes. Project data comes from the store or from summaries
// made by hand. Clicks and menu actions write back to the store or to the shared RootViewState,
// and widgets catch up through the event loop, so tests drain events before reading what a widget
// shows. Time is moved by hand on two separate clocks: the fixture's now dates the store's data,
// and a manual animation timer runs ticks and turns.
Project project(std::string id, std::string name, std::string root) {
    Project p;
    p.id = ProjectID(std::move(id));
    p.name = std::move(name);
    p.rootPath = std::move(root);
    p.defaultBranch = GitRef("main");
    return p;
}

// Members are destroyed in reverse order of declaration, so the column and the headers it owns go
// before the state and store they refer to, and the store goes before its settings. Keep that
// order when adding members.
class SidebarHeadersTest : public ::testing::Test {
protected:
    void SetUp() override {
        // One fixed style keeps sizes and pictures independent of the desktop's own. QApplication
        // takes ownership of the style object.
        QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
        AppStore::Arguments arguments;
        arguments.transcriptsDir = "/nonexistent/Morvane/sessions";
        // The lambda reads the member at every call, so a test that raises now moves the store's
        // time without telling the store.
        arguments.now = [this] { return Date::fromReferenceSeconds(now); };
        store = AppStore::create(qtMainExecutor(), settings, std::move(arguments));
        layout = new QVBoxLayout(&column);
        layout->setContentsMargins(12, 8, 12, 8);
        layout->setSpacing(0);
    }
    // Runs what the test left posted while the store, the state and the widgets still exist.
    void TearDown() override { drainEvents(); }

    // Sets the project list and the lookup by id from the same values. Both calls are needed
    // before summaryOf is used. If an id is repeated, the map keeps the last project.
    void addProjects(const std::vector<Project>& projects) {
        std::map<ProjectID, Project> byID;
        for (const Project& p : projects)
            byID[p.id] = p;
        store->setProjects(projects);
        store->setProjectsByID(byID);
    }
    void show() { showSidebarColumn(column, *layout); }
    void save(const std::string& state) { saveSidebarState(column, state); }
    // Returns a copy, so a test can change flags for one header without touching the store. The
    // project must have been added first, as the result is dereferenced unchecked.
    ProjectSummary summaryOf(const Project& p) { return *store->projectSummary(p.id); }

    // Must stay the first member: the comma expression creates the application before the column
    // below is constructed, and Qt aborts when a widget is made without one.
    bool applicationReady = (ensureQtApplication(), true);
    double now = 10000;
    InMemorySettingsStore settings;
    std::shared_ptr<AppStore> store;
    RootViewState state;
    SidebarBackdrop column;
    QVBoxLayout* layout = nullptr;
    ManualAnimationTimer clock;
    // Declared after the clock it points to, so the override is lifted before the clock is
    // destroyed.
    AnimationTimer::Override timers{clock};
};

// Three headers stand still for comparison while the fourth goes through a whole move: running,
// stalled, canceling and over.
TEST_F(SidebarHeadersTest, ProjectHeadersDrawTheirKindsTrunkAndMoves) {
    const Project web = project("p1", "Web", "/tmp/morvane-test/web");
    const Project api = project("p2", "API server", "/tmp/morvane-test/api");
    const Project docs = project("p3", "Docs", "/tmp/morvane-test/docs");
    const Project big = project("p4", "Moving project", "/tmp/morvane-test/big");
    addProjects({web, api, docs, big});
    ProjectSummary control = summaryOf(web);
    control.isMorvaneControlled = true;
    ProjectSummary trunk = summaryOf(api);
    trunk.skerrowActive = true;
    trunk.sandboxed = true;
    // The id p9 was never added to the store, so this summary is what the header has to go by.
    ProjectSummary remote{ProjectID("p9"), "Mirrored", false, false, false, std::string("d1"), std::nullopt};
    // The move is dated at the present now, 10000, which is the moment a later stall is measured
    // from.
    store->setMoves({{big.id, MoveProgress{.fraction = 0.35,
                                           .phase = "Copying worktrees",
                                           .updatedAt = Date::fromReferenceSeconds(now)}}});
    // The column is the parent of each header and deletes it, hence the plain new.
    auto* controlHeader = new ProjectHeader(store, store->projectRegistry(), store->shipping(),
                                            store->openChat(), state, control, &column);
    auto* trunkHeader = new ProjectHeader(store, store->projectRegistry(), store->shipping(),
                                          store->openChat(), state, trunk, &column);
    auto* remoteHeader = new ProjectHeader(store, store->projectRegistry(), store->shipping(),
                                           store->openChat(), state, remote, &column);
    auto* moving = new ProjectHeader(store, store->projectRegistry(), store->shipping(), store->openChat(),
                                     state, summaryOf(big), &column);
    for (QWidget* w : std::vector<QWidget*>{controlHeader, trunkHeader, remoteHeader, moving})
        layout->addWidget(w);
    // Must come before the visibility checks: a widget in a hidden window is never visible, so the
    // EXPECT_FALSE checks below would pass without proving anything.
    show();
    save("moving");

    EXPECT_EQ(controlHeader->accessibleName(), QStringLiteral("Web"));
    EXPECT_NE(controlHeader->findChild<QLabel*>(QStringLiteral("atom")), nullptr);
    ASSERT_TRUE(trunkHeader->trunkButton()->isVisible());
    EXPECT_EQ(trunkHeader->trunkButton()->objectName(), QStringLiteral("checkmark.circle"));
    EXPECT_FALSE(trunkHeader->trunkButton()->isEnabled()) << "nothing pending";
    EXPECT_EQ(
        trunkHeader->trunkButton()->toolTip(),
        plainToolTip("API server's skerrow trunk is fully integrated into main \u2014 nothing to promote."));
    EXPECT_FALSE(remoteHeader->trunkButton()->isVisible());
    EXPECT_EQ(remoteHeader->makeMenu(nullptr), nullptr) << "no menu for another computer's project";
    EXPECT_FALSE(controlHeader->moveBlock()->isVisible());
    EXPECT_TRUE(moving->moveBlock()->isVisible());
    EXPECT_FALSE(moving->nameButton()->isEnabled());
    // The bar counts in thousandths, so the fraction 0.35 reads as 350.
    EXPECT_EQ(moving->moveBar()->value(), 350);
    EXPECT_EQ(moving->findChild<QLabel*>(QStringLiteral("stalled")), nullptr);

    // Without any store change the stall test runs again on the block's tick.
    now += 46;
    // Both clocks are needed: now stands at 10046, 46 seconds after the move's last update, and
    // this advance fires the tick that looks at it.
    clock.advance(2s);
    EXPECT_TRUE(moving->content().move->stalled);
    ASSERT_NE(moving->findChild<QLabel*>(QStringLiteral("stalled")), nullptr);
    save("stalled");

    // Cancel asks the store, which shows the move as canceling: no stall, no second cancel.
    int cancels = 0;
    // setMoves gave the store only progress to show. This entry is the function that a cancel
    // reaches, and the counter proves it ran exactly once.
    store->projectRegistry().stateForTesting().setMoveTasks({{big.id, [&] { ++cancels; }}});
    QTest::mouseClick(moving->cancelButton(), Qt::LeftButton);
    drainEvents();
    EXPECT_EQ(cancels, 1);
    EXPECT_FALSE(moving->content().move->stalled);
    EXPECT_FALSE(moving->cancelButton()->isEnabled());

    store->setMoves({});
    drainEvents();
    EXPECT_FALSE(moving->moveBlock()->isVisible());
    EXPECT_TRUE(moving->nameButton()->isEnabled());
    // The count covers every timer made under the override, so none of the four headers may leave
    // one running.
    EXPECT_EQ(clock.pending(), 0u) << "the tick stops with the move";
}

TEST_F(SidebarHeadersTest, TheNameOpensTheProjectsPageAndTheMenuSetsTheSharedState) {
    const Project web = project("p1", "Web", "/tmp/morvane-test/web");
    addProjects({web});
    auto* header = new ProjectHeader(store, store->projectRegistry(), store->shipping(), store->openChat(),
                                     state, summaryOf(web), &column);
    layout->addWidget(header);
    show();
    // A chat is opened first so that the click has something to close: opening a project's page
    // must also clear the open chat.
    store->setOpenSessionID(SessionID("s1"));
    QTest::mouseClick(header->nameButton(), Qt::LeftButton);
    EXPECT_EQ(store->openSessionID(), std::nullopt);
    EXPECT_EQ(store->openProjectID(), web.id);

    // Made without a parent, the menu belongs to the test, which deletes it through the pointer.
    std::unique_ptr<QMenu> menu(header->makeMenu(nullptr));
    ASSERT_TRUE(menu);
    // Compared whole and in order. Move and Convert appear because the project's root lies outside
    // the control folder.
    EXPECT_EQ(menuTexts(*menu),
              (std::vector<QString>{"Rename\u2026", "Move\u2026", "Convert to Morvane Control\u2026", "—",
                                    "Archive Project", "Delete Project\u2026"}));
    // Triggering the action directly avoids opening a popup. The action only records the request
    // in the shared state, with the draft filled from the current name.
    menuAction(*menu, "Rename\u2026")->trigger();
    EXPECT_EQ(state.renameProjectDraft(), "Web");
    EXPECT_EQ(state.renamingProject()->id, web.id);
    menuAction(*menu, "Convert to Morvane Control\u2026")->trigger();
    EXPECT_EQ(state.convertingProject()->id, web.id);
    menuAction(*menu, "Delete Project\u2026")->trigger();
    EXPECT_EQ(state.deletingProject()->id, web.id);
}

// A header made in one appearance and shown in the other is drawn as one made in the second: its
// name is never the dark appearance's pale text on the light sidebar.
TEST_F(SidebarHeadersTest, AHeaderFollowsTheAppearanceItIsShownIn) {
    const Project web = project("p1", "Web", "/tmp/morvane-test/web");
    addProjects({web});
    // Held in an optional so that the dark scope can end before the light one begins, while the
    // header made under it lives on.
    std::optional<testing::ScopedAppearance> dark(std::in_place, true);
    auto* header = new ProjectHeader(store, store->projectRegistry(), store->shipping(), store->openChat(),
                                     state, summaryOf(web), &column);
    layout->addWidget(header);
    show();
    const QImage madeDark = header->grab().toImage();
    dark.reset();
    testing::ScopedAppearance light(false);
    // Lets the header take up the new appearance before its picture is taken.
    drainEvents();
    const QImage shownLight = header->grab().toImage();
    // A header made afresh in the light appearance, in place of the first.
    layout->removeWidget(header);
    // Taking a widget out of a layout leaves it a visible child of the column, so it has to be
    // hidden as well.
    header->hide();
    auto* fresh = new ProjectHeader(store, store->projectRegistry(), store->shipping(), store->openChat(),
                                    state, summaryOf(web), &column);
    layout->insertWidget(0, fresh);
    // A widget added to a visible window is shown and sized by later events. Without the wait the
    // pictures could differ in size alone, which already makes two images unequal.
    ASSERT_TRUE(processEventsUntil([&] { return fresh->isVisible() && fresh->size() == header->size(); }));
    const QImage afresh = fresh->grab().toImage();
    // Guards the next check: if both appearances looked the same, equal pictures would say nothing
    // about the header following the change.
    EXPECT_NE(madeDark, afresh) << "the two appearances draw the header alike";
    EXPECT_EQ(shownLight, afresh) << "the header kept colours of the appearance it was made in";
    layout->insertWidget(1, header);
    header->show();
    drainEvents();
    save("made-dark-above-made-light");
}

// "Move…" hands the chosen folder to the store, whose real move the header follows: its phase
// under the bar, Cancel ready, until the folder has moved.
TEST_F(SidebarHeadersTest, MoveAsksForAFolderAndTheHeaderFollowsTheRunningMove) {
    TempDir dir{"morvane-header-move"};
    const fs::path root = dir.path / "src" / "web";
    const fs::path parent = dir.path / "dest";
    fs::create_directories(root);
    fs::create_directories(parent);
    const GitRunner git;
    git.checked({"init", "-q", "-b", "main"}, root.string());
    // The identity is passed on the command line so that the commit works on a machine with no git
    // user set up. The repository needs no files for it.
    git.checked({"-c", "user.name=T", "-c", "user.email=t@example.invalid", "commit", "-q", "--allow-empty",
                 "-m", "first"},
                root.string());
    // Blocking work waits on a loop of its own, so the move can be held in any phase.
    boost::asio::io_context blocking;
    AppStore::Arguments arguments;
    arguments.database = SQLiteMetadataStore::open(dir.path / "metadata.sqlite");
    arguments.transcriptsDir = dir.path / "sessions";
    // No thread runs this loop. Work sent to it waits until the test polls, which then runs it on
    // the test's own thread.
    arguments.blockingExecutor = blocking.get_executor();
    arguments.now = [this] { return Date::fromReferenceSeconds(now); };
    // Replaces the store from SetUp, so it must happen before any header is built, as a header
    // keeps the store it was given.
    store = AppStore::create(qtMainExecutor(), settings, std::move(arguments));
    const Project web = project("p1", "Web", root.string());
    store->database()->saveProject(web);
    addProjects({web});
    auto* header = new ProjectHeader(store, store->projectRegistry(), store->shipping(), store->openChat(),
                                     state, summaryOf(web), &column);
    layout->addWidget(header);
    show();

    int asked = 0;
    // Stands in for the folder dialog. The first call returns an empty string, as when the user
    // picks nothing, and later calls return the destination.
    header->setFolderChooser([&] {
        ++asked;
        return asked == 1 ? QString() : QString::fromStdString(parent.string());
    });
    std::unique_ptr<QMenu> menu(header->makeMenu(nullptr));
    menuAction(*menu, "Move\u2026")->trigger();
    drainEvents();
    EXPECT_FALSE(store->projectRegistry().moving()) << "choosing no folder moves nothing";

    menuAction(*menu, "Move\u2026")->trigger();
    // Gives an empty string while no move is shown, so the loop below can ask before the move has
    // begun.
    auto phase = [&] { return header->content().move ? header->content().move->phase : std::string(); };
    // Runs at most one piece of blocking work per turn and checks the phase after each drain, so
    // the move cannot slip past the copying phase unseen. The limit of 1000 turns makes a stuck
    // move fail at the assertion instead of hanging.
    for (int step = 0; step < 1000 && phase() != "Copying files\u2026"; ++step) {
        drainEvents();
        if (phase() == "Copying files\u2026") break;
        // An io_context that has run out of work counts as stopped, and polling it does nothing
        // until it is restarted.
        blocking.restart();
        blocking.poll_one();
    }
    ASSERT_EQ(phase(), "Copying files\u2026");
    drainEvents();
    EXPECT_TRUE(header->moveBlock()->isVisible());
    // In thousandths again: the copying phase stands at 0.45.
    EXPECT_EQ(header->moveBar()->value(), 450);
    EXPECT_TRUE(header->cancelButton()->isEnabled());
    EXPECT_FALSE(header->nameButton()->isEnabled());
    bool phaseShown = false;
    // A label that merely exists is not enough; it must also be visible with exactly this text.
    for (const QLabel* label : header->moveBlock()->findChildren<QLabel*>())
        phaseShown =
            phaseShown || (label->isVisible() && label->text() == QStringLiteral("Copying files\u2026"));
    EXPECT_TRUE(phaseShown) << "the phase stands under the bar";
    save("copying");

    // No phase needs holding any more, so each turn runs all the blocking work that is ready.
    for (int step = 0; step < 1000 && store->projectRegistry().moving(); ++step) {
        blocking.restart();
        blocking.poll();
        drainEvents();
    }
    EXPECT_FALSE(store->projectRegistry().moving());
    EXPECT_EQ(store->lastError(), std::nullopt);
    // The chosen folder is the new parent and the project keeps its folder name: src/web moved
    // into dest becomes dest/web.
    EXPECT_EQ(store->projectsByID().at(web.id).rootPath, (parent / "web").string());
    EXPECT_FALSE(fs::exists(root));
    EXPECT_FALSE(header->moveBlock()->isVisible());
}

// The folder alone decides this, as no flag is set on the project. Move is missing from the menu
// as well as Convert.
TEST_F(SidebarHeadersTest, AProjectInTheControlFolderOffersNoConversion) {
    const Project inside = project("p1", "Managed", ProjectCloner::controlBase() + "/managed");
    addProjects({inside});
    auto* header = new ProjectHeader(store, store->projectRegistry(), store->shipping(), store->openChat(),
                                     state, summaryOf(inside), &column);
    layout->addWidget(header);
    std::unique_ptr<QMenu> menu(header->makeMenu(nullptr));
    EXPECT_EQ(menuTexts(*menu),
              (std::vector<QString>{"Rename\u2026", "—", "Archive Project", "Delete Project\u2026"}));
}

TEST_F(SidebarHeadersTest, DisclosureHeadersToggleTheirFieldAndTurnTheirChevron) {
    const ProjectSummary web{ProjectID("p1"), "Web", false, false, false, std::nullopt, std::nullopt};
    // The numbers are counts handed to the headers, not read from the store. The project is not in
    // the store either; its id serves as the key in the state's sets.
    auto* archived = new ArchivedChatsHeader(store, state, web, 2, &column);
    auto* collapse = new CollapseToggle(store, state, web, 5, &column);
    auto* projects = new ArchivedProjectsHeader(store, state, 3, &column);
    layout->addWidget(archived);
    layout->addWidget(collapse);
    layout->addWidget(projects);
    auto* todos = new TodoResultsHeader(store, state, 4, &column);
    layout->addWidget(todos);
    show();
    save("closed");
    EXPECT_EQ(archived->text(), QStringLiteral("Archived (2)"));
    EXPECT_EQ(archived->accessibleName(), QStringLiteral("Archived (2)"));
    EXPECT_EQ(collapse->text(), QStringLiteral("Show less"));
    EXPECT_EQ(projects->text(), QStringLiteral("Archived Projects (3)"));
    EXPECT_EQ(todos->text(), QStringLiteral("To-dos (4)"));
    // An angle of 0 is closed and 90 is open. The collapse toggle starts open because its set
    // names the collapsed projects, so a first click turns it the opposite way to the archive's.
    EXPECT_EQ(archived->chevronAngle(), 0);
    EXPECT_EQ(collapse->chevronAngle(), 90);

    QTest::mouseClick(archived, Qt::LeftButton);
    QTest::mouseClick(collapse, Qt::LeftButton);
    QTest::mouseClick(projects, Qt::LeftButton);
    // The state changes within the click itself, so it can be read before events are drained; the
    // texts follow afterwards.
    EXPECT_TRUE(state.expandedArchive().contains(web.id));
    EXPECT_TRUE(state.collapsedProjects().contains(web.id));
    EXPECT_TRUE(state.archivedProjectsExpanded());
    drainEvents();
    // Collapsed, the project keeps three of its five chats, which leaves 2 to show.
    EXPECT_EQ(collapse->text(), QStringLiteral("Show 2 more"));
    EXPECT_GT(clock.pending(), 0u) << "the chevrons turn";
    // Part way through the turn only the bounds are checked, which leaves the easing curve free.
    // By 310 ms in all, each chevron must rest exactly at its end.
    clock.advance(110ms);
    EXPECT_GT(archived->chevronAngle(), 0);
    EXPECT_LT(archived->chevronAngle(), 90);
    clock.advance(200ms);
    EXPECT_EQ(archived->chevronAngle(), 90);
    EXPECT_EQ(collapse->chevronAngle(), 0);
    save("open");

    // Twice returns each to its first state.
    QTest::mouseClick(archived, Qt::LeftButton);
    QTest::mouseClick(collapse, Qt::LeftButton);
    QTest::mouseClick(projects, Qt::LeftButton);
    // The sets must be empty again: the second click removes the project's id.
    EXPECT_TRUE(state.expandedArchive().empty());
    EXPECT_TRUE(state.collapsedProjects().empty());
    EXPECT_FALSE(state.archivedProjectsExpanded());
}

TEST_F(SidebarHeadersTest, ArchivedProjectRowsShowTheControlBadgeByFolderAndOfferTheirMenu) {
    // Neither project is added to the store or flagged as controlled, so the badge can only come
    // from where rootPath lies.
    const Project outside = project("p1", "Old site", "/tmp/morvane-test/old");
    const Project inside = project("p2", "Managed tool", ProjectCloner::controlBase() + "/tool");
    auto* plain =
        new ArchivedProjectRow(store, storeOwned(store, store->projectRegistry()), state, outside, &column);
    auto* managed =
        new ArchivedProjectRow(store, storeOwned(store, store->projectRegistry()), state, inside, &column);
    layout->addWidget(new ArchivedProjectsHeader(store, state, 2, &column));
    layout->addWidget(plain);
    layout->addWidget(managed);
    show();
    save("rows");
    EXPECT_FALSE(plain->showsControlBadge());
    EXPECT_TRUE(managed->showsControlBadge());
    EXPECT_EQ(plain->accessibleName(), QStringLiteral("Old site"));

    std::unique_ptr<QMenu> menu(plain->makeMenu(nullptr));
    EXPECT_EQ(menuTexts(*menu), (std::vector<QString>{"Unarchive Project", "—", "Delete Project\u2026"}));
    menuAction(*menu, "Delete Project\u2026")->trigger();
    // Stops the test here if no project was set, since the next line dereferences it.
    ASSERT_TRUE(state.deletingProject());
    EXPECT_EQ(state.deletingProject()->id, outside.id);
}

// Checks the text function alone, without widgets. The chat is dated 60 seconds before now, well
// inside the last day.
TEST_F(SidebarHeadersTest, TheRecentsSummaryTakesTheStoresCountOfTheLastDay) {
    SessionSummary running;
    running.id = SessionID("s1");
    running.status = SessionStatus::running;
    running.updatedAt = Date::fromReferenceSeconds(now - 60);
    EXPECT_EQ(recentsSummaryText(*store, store->projectRegistry(), {}), "No recent chats");
    const std::string text = recentsSummaryText(*store, store->projectRegistry(), {running});
    // Only the ending is fixed: one chat passed in is running, hence 1 working. The number in
    // front is the store's own count and is left open.
    EXPECT_TRUE(text.ends_with(" recent \u00b7 1 working")) << text;
}

} // namespace
} // namespace morvane
