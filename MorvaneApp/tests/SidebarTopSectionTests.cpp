// The sidebar's top block, its mode switcher and the sidebar pane under the offscreen platform,
// over a store on a real SQLite file: what each mode shows, how a click on the switcher
// switches it, and how the pane's body follows its content.

#include <gtest/gtest.h>

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QTest>
#include <QVBoxLayout>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>

#include "Foundation/StoreOwned.h"
#include "MorvaneAppRules/RootViewState.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/Locks/FileLocks.h"
#include "MorvaneCore/AppStore/State/MainExecutor.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"
#include "QtSupport/QtTestSupport.h"
#include "RootView/RootView.h"
#include "RootView/SidebarModeSwitcher.h"
#include "RootView/SidebarTopSection.h"
#include "Support/TempDir.h"
#include "Theme/ThemePreferences.h"
#include "Theme/ThemeQt.h"
#include "Widgets/SessionRow.h"
#include "Widgets/SidebarPane.h"

namespace morvane {
namespace {

namespace asio = boost::asio;
using testing::processEventsUntil;
using testing::qtMainExecutor;
using testing::saveViewPNG;
using testing::TempDir;

// The pool is allocated once and never deleted, so no destructor joins its thread while the
// process shuts down. It has a single thread, so what is posted to it runs one piece at a time.
asio::thread_pool& pool() {
    static auto* threads = new asio::thread_pool(1);
    return *threads;
}

// The fixed moment that both the store's clock and the row ages are taken from, so ages come out
// the same on every run.
const Date now = Date::fromReferenceSeconds(800'000'000);

// Fractions are fine: 0.5 gives the moment 1800 seconds before now. A smaller number means a more
// recent row.
Date hoursAgo(double hours) {
    return Date::fromUnixSeconds(now.secondsSince1970() - hours * 3600);
}

// A store of the application's kind on the Qt loop with two stored projects, "Web" and
// "Parser", and a window state; rows are set as the store's lists would hold them.
struct TopSectionFixture {
    // Members are destroyed in reverse order, so the fixture gives up its hold on the store and
    // then the database before the settings and the directory with the SQLite file go. Keep the
    // directory first.
    TempDir dir{"sidebar-top"};
    InMemorySettingsStore settings;
    std::shared_ptr<SQLiteMetadataStore> database;
    std::shared_ptr<AppStore> store;
    RootViewState state;

    // Builds everything in order: projects go into the database, the store is created over it,
    // then the load is run to its end. A test can therefore set rows as soon as the constructor
    // returns.
    TopSectionFixture() {
        // The application must exist before anything runs on the Qt loop or any widget is built.
        testing::ensureQtApplication();
        database = SQLiteMetadataStore::open(dir.path / "metadata.sqlite");
        std::filesystem::create_directories(dir.path / "sessions");
        // The id serves both as the project's ID and as its folder name, so "web" lives in the
        // folder web under the temporary directory.
        for (const auto& [id, name] : {std::pair{"web", "Web"}, std::pair{"parser", "Parser"}}) {
            const auto root = dir.path / id;
            std::filesystem::create_directories(root);
            // Each root is made a real git repository whose first branch agrees with the
            // defaultBranch set below. The single quotes keep a path with spaces in one piece.
            EXPECT_EQ(std::system(("git -C '" + root.string() + "' init -q -b main").c_str()), 0);
            Project project;
            project.id = ProjectID(id);
            project.name = name;
            project.rootPath = root.string();
            project.defaultBranch = "main";
            project.createdAt = Date::fromReferenceSeconds(700'000'000);
            // Saved straight to the database while no store exists yet; loadProjects below is what
            // brings the projects into the store.
            database->saveProject(project);
        }
        AppStore::Arguments a;
        a.database = database;
        a.transcriptsDir = dir.path / "sessions";
        a.now = [] { return now; };
        // Both executors share the one-thread pool, so engine work and blocking work cannot
        // overlap each other here. The store's main executor is the Qt loop instead.
        a.engineExecutor = pool().get_executor();
        a.blockingExecutor = pool().get_executor();
        store = AppStore::create(qtMainExecutor(), settings, std::move(a));
        // The handler writes this local by reference, so the constructor has to wait for it below
        // and cannot simply return after spawning.
        bool done = false;
        // The coroutine runs on the Qt loop, which moves only while events are processed. Without
        // the wait that follows, the load would make no progress.
        asio::co_spawn(qtMainExecutor()->asioExecutor(), store->loadProjects(),
                       [&](std::exception_ptr error) {
                           EXPECT_FALSE(error);
                           done = true;
                       });
        EXPECT_TRUE(processEventsUntil([&] { return done; }));
    }

    // Makes a finished chat that waits for input, created and last updated the given number of
    // hours ago. Callers change the remaining fields, such as archived, on the returned copy.
    static SessionSummary row(std::string id, std::string title, const char* project, double hours,
                              SessionStatus status = SessionStatus::awaitingInput) {
        SessionSummary r;
        r.id = SessionID(std::move(id));
        r.projectID = ProjectID(project);
        r.title = std::move(title);
        r.status = status;
        r.disposition = TurnDisposition::completed;
        r.createdAt = r.updatedAt = hoursAgo(hours);
        return r;
    }
};

// A sidebar-wide frame holding the switcher over the top section, as the sidebar list stacks
// them.
struct SidebarFrame {
    // The frame is the parent of the switcher and the section and deletes them with itself; the
    // two pointers below own nothing. Declare this struct after its fixture in a test, so that the
    // widgets go before the store and state they were built on.
    QWidget frame;
    SidebarModeSwitcher* switcher;
    SidebarTopSection* section;

    explicit SidebarFrame(TopSectionFixture& f) {
        frame.setFixedWidth(static_cast<int>(RootViewState::sidebarFixedWidth));
        frame.setAutoFillBackground(true);
        frame.setPalette(themePalette(false));
        auto* column = new QVBoxLayout(&frame);
        column->setContentsMargins(8, 8, 8, 8);
        // This switcher is built from the store, its file locks and the window state, so a click
        // reaches the state the section was given too. The tests further down that call the
        // constructor directly get a switcher with no such ties.
        switcher = SidebarModeSwitcher::forRootView(f.store, storeOwned(f.store, f.store->fileLocks()),
                                                    f.state, &frame);
        column->addWidget(switcher);
        section = new SidebarTopSection(sidebarTopSectionParts(f.store), f.state, &frame);
        column->addWidget(section);
        // The stretch takes the spare height, so the section keeps the height it asks for and is
        // not pulled down to the bottom of the frame.
        column->addStretch(1);
        // The width was fixed above, so this call decides only the height.
        frame.resize(306, 560);
        frame.show();
        settle();
    }
    // The condition is never true, so events are processed for the whole 300 ms. It suits checks
    // that have no single event to wait for, such as a list that should become empty.
    void settle() {
        processEventsUntil([] { return false; }, std::chrono::milliseconds(300));
    }
    // Reads the rows from the top until recentRow returns null, so the result is in display order
    // and is empty when no row is shown.
    std::vector<std::string> titles() const {
        std::vector<std::string> out;
        for (std::size_t i = 0; SidebarSessionRow* row = section->recentRow(i); ++i)
            out.push_back(row->accessibleName().toStdString());
        return out;
    }
};

// Twelve rows go in. The archived and the spawned one drop out, which leaves ten, and the eight
// most recent of these are shown.
TEST(SidebarTopSection, RecentsShowTheEightLastUpdatedLiveTopLevelChats) {
    TopSectionFixture f;
    // Chats c0 to c8 are 1 to 9 hours old, even numbers in "parser" and odd ones in "web".
    std::vector<SessionSummary> rows;
    for (int i = 0; i < 9; ++i)
        rows.push_back(TopSectionFixture::row("c" + std::to_string(i), "Chat " + std::to_string(i),
                                              i % 2 ? "web" : "parser", 1 + i));
    // This row and the spawned one are the newest of all, at 0.1 and 0.2 hours. If either were let
    // through it would stand at the top of the list, so the filter cannot fail unnoticed.
    SessionSummary archived = TopSectionFixture::row("old", "Archived chat", "web", 0.1);
    archived.archived = true;
    SessionSummary spawned = TopSectionFixture::row("sub", "Spawned chat", "web", 0.2);
    spawned.spawnedBySessionID = SessionID("c0");
    // At half an hour old this is the newest row that qualifies. It is also the only running one,
    // which gives the header its "1 working".
    SessionSummary orphan = TopSectionFixture::row("orphan", "Chat of a project nobody knows", "gone", 0.5,
                                                   SessionStatus::running);
    rows.push_back(archived);
    rows.push_back(spawned);
    rows.push_back(orphan);
    f.store->setSummaries(rows);

    SidebarFrame frame(f);
    EXPECT_EQ(frame.section->shownMode(), SidebarMode::recents);
    // The orphan comes first, then Chat 0 to Chat 6. Chat 7 and Chat 8 are ninth and tenth and
    // fall off the end.
    EXPECT_EQ(frame.titles(), (std::vector<std::string>{"Chat of a project nobody knows", "Chat 0", "Chat 1",
                                                        "Chat 2", "Chat 3", "Chat 4", "Chat 5", "Chat 6"}));
    // The size is asserted, not just expected, because the next line indexes the vector.
    ASSERT_EQ(frame.section->recentRowIDs().size(), 8u);
    EXPECT_EQ(frame.section->recentRowIDs()[0], "recents-orphan");
    ASSERT_TRUE(frame.section->recentsHeader());
    EXPECT_EQ(frame.section->recentsHeader()->icon(), "clock");
    // The header counts all ten chats that qualify, not the eight that have a row.
    EXPECT_EQ(frame.section->recentsHeader()->summary().toStdString(), "10 recent · 1 working");
    // Rows name their project, except the one whose project the store does not know.
    EXPECT_EQ(frame.section->recentRow(1)->row()->input().projectName, "Parser");
    EXPECT_EQ(frame.section->recentRow(0)->row()->input().projectName, std::nullopt);
    saveViewPNG(frame.frame, "SidebarTopSection/recents");

    // A click on a row opens its chat.
    QTest::mouseClick(frame.section->recentRow(2), Qt::LeftButton);
    // Row 2 is Chat 1, since the orphan holds row 0 and Chat 0 row 1.
    EXPECT_EQ(f.store->openSessionID(), SessionID("c1"));

    // The search narrows these eight only: "Chat 8" matches but is further back.
    f.state.setSearchText("chat   8");
    frame.settle();
    EXPECT_TRUE(frame.titles().empty());
    // Chat 3 is among the eight and is found although the case differs.
    f.state.setSearchText("CHAT 3");
    frame.settle();
    EXPECT_EQ(frame.titles(), (std::vector<std::string>{"Chat 3"}));
    saveViewPNG(frame.frame, "SidebarTopSection/recents-searching");
}

// The recent chats the start-up load brings stand at once; one that comes later moves in.
TEST(SidebarTopSection, RecentChatsTheStartupLoadBringsStandAtOnce) {
    TopSectionFixture f;
    const SessionSummary loaded = TopSectionFixture::row("a", "Loaded chat", "web", 2);
    // The flag is set before the rows and before the frame is built, so the section's first rows
    // are made while the start-up load is still on.
    f.state.setStartupLoading(true);
    f.store->setSummaries({loaded});
    SidebarFrame frame(f);
    ASSERT_EQ(frame.titles(), (std::vector<std::string>{"Loaded chat"}));
    // A row that fades in carries a graphics effect; none here means it was drawn at full strength
    // from the start.
    EXPECT_EQ(frame.section->recentRow(0)->graphicsEffect(), nullptr);

    f.state.setStartupLoading(false);
    // The list replaces the previous one, so the loaded chat has to be passed again to stay.
    f.store->setSummaries({TopSectionFixture::row("b", "Started later", "web", 1), loaded});
    // Waits just until the second row exists, so the effect can be seen while it is still
    // attached. Settling for a fixed time could let the fade run out first.
    ASSERT_TRUE(processEventsUntil([&] { return frame.titles().size() == 2; }));
    EXPECT_EQ(frame.titles(), (std::vector<std::string>{"Started later", "Loaded chat"}));
    EXPECT_NE(frame.section->recentRow(0)->graphicsEffect(), nullptr) << "it fades in";
    // The older row moved from first to second place without being faded in again.
    EXPECT_EQ(frame.section->recentRow(1)->graphicsEffect(), nullptr);
}

TEST(SidebarTopSection, WithoutChatsOnlyTheHeaderShows) {
    TopSectionFixture f;
    SidebarFrame frame(f);
    EXPECT_TRUE(frame.section->recentRowIDs().empty());
    ASSERT_TRUE(frame.section->recentsHeader());
    // The header stays and changes its wording, where a count of zero might be expected.
    EXPECT_EQ(frame.section->recentsHeader()->summary().toStdString(), "No recent chats");
    saveViewPNG(frame.frame, "SidebarTopSection/recents-empty");
}

// Walks through all three modes in one frame: recents, intelligence, control and back. The search
// text and the measured card height set on the way stay in force for the later steps.
TEST(SidebarTopSection, AClickOnTheSwitcherSwapsTheBlockForAPaneEightRowsHigh) {
    TopSectionFixture f;
    f.store->setSummaries({TopSectionFixture::row("a", "Fix parser", "parser", 1)});
    SidebarFrame frame(f);
    // Set before the pane exists, so the pane has to pick up the current text when it is made, not
    // only later changes.
    f.state.setSearchText("  fix ");

    QTest::mouseClick(frame.switcher->segment(SidebarMode::intelligence), Qt::LeftButton);
    frame.settle();
    // The click has to arrive in three places: the window state, the switcher's own selection and
    // the section below it.
    EXPECT_EQ(f.state.sidebarMode(), SidebarMode::intelligence);
    EXPECT_EQ(frame.switcher->mode(), SidebarMode::intelligence);
    EXPECT_TRUE(frame.switcher->segment(SidebarMode::intelligence)->isSelected());
    EXPECT_FALSE(frame.switcher->segment(SidebarMode::recents)->isSelected());
    EXPECT_EQ(frame.section->shownMode(), SidebarMode::intelligence);
    EXPECT_EQ(frame.section->recentsHeader(), nullptr);
    ASSERT_TRUE(frame.section->pane());
    EXPECT_EQ(frame.section->pane()->header()->icon(), "sparkles");
    // Before any row was measured the body may grow to 8 × 44; it holds the line that says why
    // the pane is empty, at that line's height. The pane gets the search text as typed.
    EXPECT_EQ(frame.section->pane()->maxBodyHeight(), 352);
    // Found by object name, so renaming the label in the pane breaks this lookup and the one in
    // the control part.
    const auto* standIn = frame.section->pane()->findChild<QLabel*>(QStringLiteral("paneStandIn"));
    ASSERT_TRUE(standIn);
    EXPECT_TRUE(standIn->isVisible());
    EXPECT_TRUE(standIn->text().startsWith(QStringLiteral("No on-device model")));
    // The one line of text needs less than the maximum, so the body shrinks to it.
    EXPECT_LT(frame.section->pane()->body()->height(), 352);
    EXPECT_EQ(frame.section->pane()->body()->height(), frame.section->pane()->bodyHeight());
    EXPECT_EQ(frame.section->paneQuery(), "  fix ");
    saveViewPNG(frame.frame, "SidebarTopSection/queue");

    // A measured card height replaces the 44 assumed so far, and the limit of the pane already on
    // screen follows: 8 × 50 = 400.
    f.state.setSessionCardHeight(50);
    frame.settle();
    EXPECT_EQ(frame.section->pane()->maxBodyHeight(), 400);

    QTest::mouseClick(frame.switcher->segment(SidebarMode::control), Qt::LeftButton);
    frame.settle();
    // The pane is asked for anew after each switch; a pointer kept from the previous mode might no
    // longer be valid.
    ASSERT_TRUE(frame.section->pane());
    EXPECT_EQ(frame.section->shownMode(), SidebarMode::control);
    EXPECT_EQ(frame.section->pane()->header()->icon(), "atom");
    // The measured height outlives the switch, so this pane starts from 400 and not from 352.
    EXPECT_EQ(frame.section->pane()->maxBodyHeight(), 400);
    // The control pane itself, in place of a line that says what is missing.
    ASSERT_TRUE(frame.section->controlPanel());
    EXPECT_EQ(frame.section->pane()->findChild<QLabel*>(QStringLiteral("paneStandIn")), nullptr);
    saveViewPNG(frame.frame, "SidebarTopSection/control");

    QTest::mouseClick(frame.switcher->segment(SidebarMode::recents), Qt::LeftButton);
    frame.settle();
    EXPECT_EQ(frame.section->pane(), nullptr);
    // The search text is still "  fix ", so the row is back only because the recents filter
    // ignores case and the spaces around the word.
    EXPECT_EQ(frame.titles(), (std::vector<std::string>{"Fix parser"}));
}

// The deadlocked chats are the file locks' own state, not the store's: the root view's switcher
// still marks the control segment when they change, and clears it when they are gone.
TEST(SidebarTopSection, TheSwitchersDeadlockMarkFollowsTheFileLocks) {
    TopSectionFixture f;
    SidebarFrame frame(f);
    SidebarModeSegment* control = frame.switcher->segment(SidebarMode::control);
    EXPECT_FALSE(frame.switcher->activity().deadlocked);

    // Set directly on the locks' state; the store has no rows for these two chats, and the mark
    // does not need any.
    f.store->fileLocks().stateForTesting().setDeadlockedSessions({SessionID("a"), SessionID("b")});
    // The change reaches the switcher through the event loop, so the mark is awaited and the
    // tooltip read only afterwards.
    ASSERT_TRUE(processEventsUntil([&] { return frame.switcher->activity().deadlocked; }));
    EXPECT_EQ(control->toolTip().toStdString(),
              "Morvane Control — file-lock deadlock detected; release one holder to break it");
    saveViewPNG(frame.frame, "SidebarTopSection/deadlocked");

    f.store->fileLocks().stateForTesting().setDeadlockedSessions({});
    EXPECT_TRUE(processEventsUntil([&] { return !frame.switcher->activity().deadlocked; }));
}

// The callback here only records and never sets the mode back on the switcher. Both clicks are
// reported, even the one on the segment already selected, yet the selection stays on recents.
TEST(SidebarModeSwitcher, ReportsEveryClickAndChangesOnlyWhenTheOwnerDoes) {
    testing::ensureQtApplication();
    std::vector<SidebarMode> picked;
    SidebarModeSwitcher switcher(SidebarMode::recents, false, 0, false, false,
                                 [&](SidebarMode mode) { picked.push_back(mode); });
    // With no parent and no layout the switcher has to be given a size by hand before its segments
    // can be clicked and measured.
    switcher.resize(290, switcher.sizeHint().height());
    switcher.show();
    QTest::mouseClick(switcher.segment(SidebarMode::recents), Qt::LeftButton);
    QTest::mouseClick(switcher.segment(SidebarMode::control), Qt::LeftButton);
    EXPECT_EQ(picked, (std::vector{SidebarMode::recents, SidebarMode::control}));
    EXPECT_EQ(switcher.mode(), SidebarMode::recents);
    for (const SidebarMode mode : SidebarModes::all)
        EXPECT_EQ(switcher.segment(mode)->isSelected(), mode == SidebarMode::recents);
    // The three segments share the width.
    const int width = switcher.segment(SidebarMode::recents)->width();
    // One pixel of difference is allowed, as the width left for the segments need not divide by
    // three.
    EXPECT_NEAR(switcher.segment(SidebarMode::intelligence)->width(), width, 1);
    EXPECT_NEAR(switcher.segment(SidebarMode::control)->width(), width, 1);
}

TEST(SidebarModeSwitcher, SignalsAFrozenQueueAndADeadlockInEitherAppearance) {
    testing::ensureQtApplication();
    for (const bool dark : {false, true}) {
        // In force until the end of this pass of the loop, and set before the widgets so that they
        // are created in the appearance under test.
        testing::ScopedAppearance appearance(dark);
        QWidget frame;
        frame.setAutoFillBackground(true);
        auto* column = new QVBoxLayout(&frame);
        // The callbacks are left empty, since nothing is clicked here. The quiet switcher is there
        // for the picture only.
        auto* quiet = new SidebarModeSwitcher(SidebarMode::recents, false, 0, false, false, {}, &frame);
        auto* frozen = new SidebarModeSwitcher(SidebarMode::recents, true, 3, true, true, {}, &frame);
        auto* selected = new SidebarModeSwitcher(SidebarMode::intelligence, true, 3, true, true, {}, &frame);
        for (auto* s : {quiet, frozen, selected})
            column->addWidget(s);
        frame.resize(306, 130);
        frame.show();
        processEventsUntil([] { return false; }, std::chrono::milliseconds(200));

        auto* queue = frozen->segment(SidebarMode::intelligence);
        EXPECT_EQ(queue->toolTip().toStdString(), "On-device AI — queue frozen — 3 held");
        EXPECT_EQ(queue->iconLook().symbol, SidebarModeSwitcherRules::Symbol::snowflake);
        const QColor blue = queue->foreground();
        EXPECT_EQ(blue, dark ? QColor::fromRgbF(0.66f, 0.86f, 1.0f) : QColor::fromRgbF(0.13f, 0.46f, 0.84f));
        // The expected attention colour is the same in both passes, unlike the frozen blue above,
        // which has one value for light and one for dark.
        EXPECT_EQ(frozen->segment(SidebarMode::control)->foreground(),
                  qColor(AppPalette::make(ColorVisionMode::standard, false).attention));
        EXPECT_EQ(frozen->segment(SidebarMode::control)->toolTip().toStdString(),
                  "Morvane Control — file-lock deadlock detected; release one holder to break it");
        // Selected, the frozen queue is drawn in the primary colour and keeps its snowflake.
        auto* chosen = selected->segment(SidebarMode::intelligence);
        EXPECT_EQ(chosen->tint(), SidebarModeSwitcherRules::Tint::primary);
        EXPECT_EQ(chosen->iconLook().symbol, SidebarModeSwitcherRules::Symbol::snowflake);
        saveViewPNG(frame, dark ? "SidebarModeSwitcher/states-dark" : "SidebarModeSwitcher/states-light");
    }
}

// A content of a fixed height.
QWidget* block(int height) {
    // Returned without a parent, so the caller has to pass it to a widget that takes it over. With
    // no margins around the filler, the content is exactly as high as asked.
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    auto* filler = new QLabel(QString("Content %1 high").arg(height));
    filler->setFixedHeight(height);
    filler->setAlignment(Qt::AlignTop | Qt::AlignHCenter);
    column->addWidget(filler);
    return content;
}

TEST(SidebarPane, TheBodyFollowsItsContentUpToTheMaximumAndFadesWhenClipped) {
    testing::ensureQtApplication();
    // With a maximum of 300, content of 120 gives a body of 120 and no clipping, while content of
    // 500 gives a body of 300 that is clipped.
    struct Case {
        const char* name;
        int content;
        int body;
        bool clipped;
    };
    for (const Case& c : {Case{"short", 120, 120, false}, Case{"tall", 500, 300, true}}) {
        SCOPED_TRACE(c.name);
        QWidget frame;
        frame.setAutoFillBackground(true);
        auto* column = new QVBoxLayout(&frame);
        auto* pane = new SidebarPane("sparkles", "Two requests waiting", 300, new QLabel("3"),
                                     block(c.content), &frame);
        // Before the first layout the body takes the maximum.
        EXPECT_EQ(pane->bodyHeight(), 300);
        column->addWidget(pane);
        column->addStretch(1);
        frame.resize(306, 420);
        frame.show();
        // The measured height stays at zero until the content has been laid out, so a value above
        // zero marks the end of the first layout.
        processEventsUntil([&] { return pane->measured() > 0; });
        // This is the content's own height even when the body is smaller: the tall case measures
        // 500 behind a body of 300.
        EXPECT_EQ(pane->measured(), c.content);
        EXPECT_EQ(pane->body()->height(), c.body);
        EXPECT_EQ(pane->isClipped(), c.clipped);
        saveViewPNG(frame, std::string("SidebarPane/") + c.name);
    }
}

TEST(SidebarPane, ALongSummaryShowsTwoLinesAndTheTrailingControlKeepsItsPlace) {
    testing::ensureQtApplication();
    QWidget frame;
    frame.setAutoFillBackground(true);
    auto* column = new QVBoxLayout(&frame);
    auto* trailing = new QLabel("Clear");
    // The tag at the start checks that the text is not read as markup. A QLabel left to guess the
    // format would show "Nine" in bold and hide the tag.
    const QString summary = "<b>Nine</b> requests wait for the model while three more run, two were refused "
                            "and the rest of this sentence is far too long to fit in two lines of the header";
    auto* header = new SidebarPaneHeader("sparkles", summary, trailing, &frame);
    column->addWidget(header);
    column->addStretch(1);
    frame.resize(306, 120);
    frame.show();
    processEventsUntil([] { return false; }, std::chrono::milliseconds(100));
    // The header keeps the full summary; only the label's text is shortened.
    EXPECT_EQ(header->summary(), summary);
    const QString shown = header->summaryLabel()->text();
    // One line break means exactly two lines, and the character at the end is the ellipsis that
    // marks the cut.
    EXPECT_EQ(shown.count('\n'), 1);
    EXPECT_TRUE(shown.endsWith(QChar(0x2026)));
    EXPECT_EQ(header->summaryLabel()->textFormat(), Qt::PlainText);
    // The trailing control may end at most ten pixels short of the header's width: in a header 290
    // wide its right edge is at 280 or beyond.
    EXPECT_GE(trailing->geometry().right(), header->width() - 8 - 2);
    saveViewPNG(frame, "SidebarPane/long-summary");
}

// The switcher as the sidebar list holds it: the sidebar's width, 8 points in on each side.
struct SwitcherInSidebar {
    QWidget frame;
    SidebarModeSwitcher* switcher;

    explicit SwitcherInSidebar(SidebarMode mode) {
        frame.setFixedWidth(static_cast<int>(RootViewState::sidebarFixedWidth));
        frame.setAutoFillBackground(true);
        auto* column = new QVBoxLayout(&frame);
        // The 8 on the left and right are the 16 that the fit test takes off the sidebar's width.
        column->setContentsMargins(8, 2, 8, 8);
        switcher = new SidebarModeSwitcher(mode, false, 0, false, false, {}, &frame);
        column->addWidget(switcher);
        frame.show();
        // The layout must have run before a test reads the segments' widths and positions.
        QApplication::processEvents();
    }
};

TEST(SidebarModeSwitcherFit, EveryTitleIsDrawnWholeAtEveryTextSize) {
    testing::ensureQtApplication();
    for (const AppTextSize size : {AppTextSize::small, AppTextSize::medium, AppTextSize::large,
                                   AppTextSize::xLarge, AppTextSize::xxLarge}) {
        // Declared before the sidebar, so the switcher is built at this text size and is destroyed
        // before the size is put back.
        testing::ScopedTextSize textSize(size);
        SwitcherInSidebar sidebar(SidebarMode::recents);
        const SidebarModeSwitcher& switcher = *sidebar.switcher;
        SCOPED_TRACE(pointSize(size));
        EXPECT_EQ(switcher.width(), static_cast<int>(RootViewState::sidebarFixedWidth) - 16);
        // If the minimum were wider than the place it gets, the switcher would ask for more room
        // than the sidebar has.
        EXPECT_LE(switcher.minimumSizeHint().width(), switcher.width());
        // Starts at -1 so that a first segment at x = 0 passes the position check below.
        int previousRight = -1;
        bool equalShares = true;
        const int firstWidth = switcher.segment(SidebarModes::all[0])->width();
        for (const SidebarMode mode : SidebarModes::all) {
            const SidebarModeSegment& segment = *switcher.segment(mode);
            // The padding gives way before the font, and the font only so far.
            if (size == AppTextSize::small || size == AppTextSize::medium)
                EXPECT_EQ(segment.titleScale(), 1.0);
            // The lower bound keeps titles readable: a segment that could fit its title only below
            // 80 percent fails here.
            EXPECT_GE(segment.titleScale(), 0.8);
            // The width is taken at the scale really used for drawing, so this holds whether the
            // title was shrunk or not.
            EXPECT_LE(segment.labelWidth(segment.titleScale()), segment.width())
                << segment.text().toStdString() << " is cut";
            // QRect counts the right edge as the last pixel inside, so a segment at x = 3 and 90
            // wide ends at 92 and the next may begin at 93. Touching passes, overlapping does not.
            EXPECT_GT(segment.x(), previousRight);
            EXPECT_LE(segment.geometry().right(), switcher.width() - 3);
            previousRight = segment.geometry().right();
            equalShares = equalShares && std::abs(segment.width() - firstWidth) <= 1;
        }
        // Equal widths, to within a pixel, are required at the medium size only; at the others the
        // segments may share the width unevenly.
        if (size == AppTextSize::medium) EXPECT_TRUE(equalShares);
    }
}

// Largest text in a width of 200: every title has to be shrunk and still fit. No lower limit on
// the scale is checked here, unlike in the test above.
TEST(SidebarModeSwitcherFit, ANarrowerPlaceShrinksTheTitlesRatherThanCuttingThem) {
    testing::ensureQtApplication();
    testing::ScopedTextSize textSize(AppTextSize::xxLarge);
    SidebarModeSwitcher switcher(SidebarMode::control, false, 0, false, false, {});
    switcher.resize(200, switcher.sizeHint().height());
    switcher.show();
    QApplication::processEvents();
    for (const SidebarMode mode : SidebarModes::all) {
        const SidebarModeSegment& segment = *switcher.segment(mode);
        EXPECT_LT(segment.titleScale(), 1.0);
        EXPECT_LE(segment.labelWidth(segment.titleScale()), segment.width()) << segment.text().toStdString();
    }
}

// Holds no expectation of its own; it writes four pictures for looking at, two text sizes in each
// appearance.
TEST(SidebarModeSwitcherFit, PicturesAtTheLargestTextSize) {
    testing::ensureQtApplication();
    for (const bool dark : {false, true}) {
        testing::ScopedAppearance appearance(dark);
        for (const AppTextSize size : {AppTextSize::medium, AppTextSize::xxLarge}) {
            testing::ScopedTextSize textSize(size);
            SwitcherInSidebar sidebar(SidebarMode::recents);
            // The frame takes the application's palette as it stands in this appearance, so that
            // its background matches the switcher.
            sidebar.frame.setPalette(QApplication::palette());
            // The names are put together from size and appearance, for example "fit-largest-dark",
            // so no picture overwrites another.
            testing::saveViewPNG(sidebar.frame, std::string("SidebarModeSwitcher/fit-") +
                                                    (size == AppTextSize::xxLarge ? "largest-" : "default-") +
                                                    (dark ? "dark" : "light"));
        }
    }
}

} // namespace
} // namespace morvane
