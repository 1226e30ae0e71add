/*
 * Drives the home page on top of a real application store, with clock, time zone, user name and
 * number formats pinned, and compares what it shows with what the store holds. The fixture stores
 * one project and loads it; makeView then builds the page and waits for the refresh that showing
 * it sets off. Only after that may fillStore put in its figures, since the refresh would overwrite
 * them. Later changes go through the store, the settings or the widgets, and the event queue is
 * drained before the page is checked. The to-do test instead writes to the database file and has
 * the store load it again.
 */
#include <gtest/gtest.h>

#include <date/tz.h>

#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <set>

#include "Composer/ChatInputField.h"
#include "Composer/NewChatComposer.h"
#include "Dashboard/ActivityGrid.h"
#include "Dashboard/HomeView.h"
#include "Dashboard/StreakBadge.h"
#include "Dashboard/TodoSections.h"
#include "Dashboard/UsageCards.h"
#include "Foundation/UserDefaults.h"
#include "MorvaneAppRules/StreakState.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/Dashboards/Dashboards.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"
#include "QtSupport/QtTestSupport.h"
#include "QtSupport/ShellTestRig.h"
#include "Theme/ThemePreferences.h"
#include "Widgets/SearchField.h"

namespace morvane {
namespace {

using testing::ShellTestRig;

// Wednesday 7 January 2026, 15:00 UTC.
constexpr double nowSeconds = 1767798000;
constexpr double day = 86400;

class HomeViewTest : public ::testing::Test {
protected:
    // The application object must exist before any widget, and the project must be stored before
    // load so that the store picks it up.
    void SetUp() override {
        testing::ensureQtApplication();
        rig.build();
        rig.storeProject("project-1", "parser");
        rig.load();
    }
    // The page holds references into the rig's store, so it has to go first.
    void TearDown() override {
        view.reset();
        rig.tearDown();
    }

    // Fourteen chats in three projects, two running, twenty days of activity but two.
    void fillStore() {
        AppStore& store = rig.store();
        // Once the page's own load is over, so that these stay.
        store.setDashboard({.projects = 3,
                            .chats = 14,
                            .activeChats = 2,
                            .messages = 56789,
                            .activeDays = 9,
                            .tokens = 12345});
        std::map<Date, std::int64_t> messages, tokens;
        // Rounds down to midnight UTC: 1767798000 / 86400 is 20460.625, so today begins at day
        // 20460. Whole days subtracted from it then stay on day boundaries.
        const double today = std::floor(nowSeconds / day) * day;
        // i counts days back from today. The remainders only vary the values: today gets 3
        // messages and 1000 tokens, yesterday 10 and 6000. Today's 3 is checked later on the grid.
        for (int i = 0; i < 20; ++i) {
            if (i == 4 || i == 11) continue; // two missed days, each bridged by a freeze
            messages[Date::fromUnixSeconds(today - i * day)] = 3 + (i * 7) % 11;
            tokens[Date::fromUnixSeconds(today - i * day)] = 1000 * (1 + (i * 5) % 9);
        }
        // The daily figures are set directly in the dashboards' state, so no chats or messages
        // have to be stored to produce them.
        store.dashboards().stateForTesting().setActivityByDay(messages);
        store.dashboards().stateForTesting().setTokensByDay(tokens);
        testing::drainEvents();
    }

    // storedProjects must equal the number of projects in the database, or the wait at the end
    // times out. A failed ASSERT leaves only this function, not the calling test, which then
    // carries on with whatever view exists.
    void makeView(int width = 1000, int height = 760, int storedProjects = 1) {
        HomeView::Environment environment;
        // The stray blanks are deliberate: the greeting must still come out as "Hi, Ada", the
        // first word of the full name.
        environment.userNames = [] { return HomeDashboardRules::UserNames{" Ada  Lovelace", "ada"}; };
        environment.now = [] { return Date::fromUnixSeconds(nowSeconds); };
        environment.zone = date::locate_zone("UTC");
        // The page gets plain pointers to the two formatters, so they must outlive it.
        environment.dateFormatter = &dates;
        environment.integers = &integers;
        // The projects' own load counted them already: only the page's load counts them again
        // once the count is cleared, and the wait below then waits for that load.
        rig.store().setDashboard({});
        // The composer is handed over as a raw pointer. It is created with the given parent, and a
        // Qt parent deletes its children.
        const auto makeChatBar = [this](QWidget* parent) {
            return new NewChatComposer(newChatComposerParts(rig.sharedStore()), defaults, false, false, false,
                                       parent);
        };
        AppStore& store = rig.store();
        view = std::make_unique<HomeView>(rig.sharedStore(), store.dashboards(), store.todoList(),
                                          store.openChat(), makeChatBar, defaults, environment);
        view->resize(width, height);
        view->show();
        // Showing a window is asynchronous; sizes and visibility are dependable only once it is
        // exposed.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
        // Coming into view, the page had the store count the stored projects and no chats.
        ASSERT_TRUE(
            testing::processEventsUntil([&] { return rig.store().dashboard().projects == storedProjects; }));
        testing::drainEvents();
    }

    // The order of declaration matters: defaults is built on rig.settings, and view, as the last
    // member, is destroyed before everything it refers to.
    ShellTestRig rig;
    UserDefaults defaults{rig.settings};
    const ActivityDateFormatter dates{"en_US", "UTC"};
    const HomeDashboardRules::IntegerFormatter integers{"en_US"};
    std::unique_ptr<HomeView> view;
};

// Runs once in light and once in dark, with a new page each time.
TEST_F(HomeViewTest, ShowsTheGreetingTotalsAndActivityOfTheStore) {
    for (const bool dark : {false, true}) {
        testing::ScopedAppearance appearance(dark);
        makeView();
        fillStore();
        EXPECT_EQ(view->greetingLabel()->text(), "Hi, Ada");
        EXPECT_EQ(view->subtitleLabel()->text(), "2 active of 14 chats across 3 projects.");
        // Plain text keeps the label from interpreting its content as markup.
        EXPECT_EQ(view->subtitleLabel()->textFormat(), Qt::PlainText);
        ASSERT_EQ(view->statCards().size(), 5u);
        // The cards show projects, chats, active chats, messages and tokens, in this order. Only
        // the token count is abbreviated, 12,345 to 12.3K, so its tooltip gives the exact number
        // while the project card has none.
        const std::vector<QString> values{"3", "14", "2", "56,789", "12.3K"};
        for (std::size_t i = 0; i < values.size(); ++i)
            EXPECT_EQ(view->statValueText(i), values[i]) << i;
        EXPECT_EQ(view->statCards()[4]->toolTip(), "12,345 tokens used across all chats");
        EXPECT_EQ(view->statCards()[0]->toolTip(), "");
        // The streak of the store's days goes to the badge, its bridged days to the grid.
        const StreakState streak =
            StreakState::compute(rig.store().dashboards().activityByDay(), Date::fromUnixSeconds(nowSeconds),
                                 date::locate_zone("UTC"));
        // Guards the comparisons below: with no streak and no frozen days they could hold even if
        // the page passed nothing on.
        ASSERT_GT(streak.streak, 0);
        ASSERT_FALSE(streak.frozenDays.empty());
        ASSERT_NE(view->streakBadge(), nullptr);
        EXPECT_EQ(view->streakBadge()->days(), streak.streak);
        EXPECT_EQ(view->streakBadge()->freezes(), streak.availableFreezes);
        std::set<Date> frozenCells;
        // Collects the frozen cells of the whole grid, so the comparison fails for a missing day
        // as well as for one too many.
        for (const ActivityGridRules::DayCell& cell : view->activityGrid()->days().cells)
            if (cell.frozen) frozenCells.insert(cell.date);
        EXPECT_EQ(frozenCells, streak.frozenDays);
        // The last column is the current week and row 3 is Wednesday, counting from Sunday as 0.
        EXPECT_EQ(view->activityGrid()->days().at(view->activityGrid()->weeks() - 1, 3).count, 3)
            << "today's messages on today's cell";
        EXPECT_EQ(view->quotaCard()->title(), "Usage");
        testing::saveViewPNG(*view, dark ? "home-view-dark" : "home-view-light");
        view.reset();
    }
}

TEST_F(HomeViewTest, WithoutChatsShowsTheEmptyState) {
    makeView();
    EXPECT_EQ(view->subtitleLabel()->text(),
              "No chats yet \u2014 pick a project below and start one from the chat bar.");
    // Without activity the badge is still there and shows zero days; only the setting removes it.
    ASSERT_NE(view->streakBadge(), nullptr);
    EXPECT_EQ(view->streakBadge()->days(), 0);
    EXPECT_EQ(view->statValueText(4), "0");
    rig.store().setDashboard({.projects = 1, .chats = 1});
    testing::drainEvents();
    EXPECT_EQ(view->subtitleLabel()->text(), "0 active of 1 chats across 1 project.")
        << "the page follows the store";
    testing::saveViewPNG(*view, "home-view-empty");
}

TEST_F(HomeViewTest, TheStreakSettingHidesTheBadgeButNotTheGrid) {
    // Set before the page is built, so this covers the first reading of the setting; the changes
    // further down cover a page already open.
    defaults.set(HomeDashboardRules::showStreakKey, false);
    makeView();
    fillStore();
    // Switched off, the badge does not exist at all, so callers must expect a null pointer and not
    // a hidden widget.
    EXPECT_EQ(view->streakBadge(), nullptr);
    EXPECT_TRUE(view->activityGrid()->isVisible());
    testing::saveViewPNG(*view, "home-view-no-streak");

    defaults.set(HomeDashboardRules::showStreakKey, true);
    testing::drainEvents();
    ASSERT_NE(view->streakBadge(), nullptr) << "read again when the setting changes";
    EXPECT_TRUE(view->streakBadge()->isVisible());

    defaults.set(HomeDashboardRules::showStreakKey, std::string("no"));
    testing::drainEvents();
    EXPECT_NE(view->streakBadge(), nullptr) << "a value of another type reads as the default";
}

TEST_F(HomeViewTest, UsageMatchesTheActivityColumnOnlySideBySideAndAlone) {
    makeView(1000);
    fillStore();
    ASSERT_FALSE(view->isStacked());
    ASSERT_GT(view->activityHeight(), 0);
    // The usage card stretches to the activity column's height when it stands alone beside it. A
    // match height of 0 means that it keeps its own.
    EXPECT_EQ(view->quotaCard()->matchHeight(), view->activityHeight());
    // Widget heights are whole pixels, so the fraction of the activity height is dropped before
    // comparing.
    EXPECT_GE(view->quotaCard()->height(), static_cast<int>(view->activityHeight()));
    EXPECT_EQ(view->codexCard(), nullptr);

    // Having usage data is what brings the second card into being; without it codexCard is null.
    rig.store().setCodexUsage(CodexUsage{CodexUsageWindow{42, 10080, std::nullopt}});
    testing::drainEvents();
    ASSERT_NE(view->codexCard(), nullptr);
    EXPECT_EQ(view->codexCard()->title(), "Codex");
    EXPECT_EQ(view->codexCard()->matchHeight(), 0);
    EXPECT_EQ(view->quotaCard()->matchHeight(), 0) << "two cards share the column";
    testing::saveViewPNG(*view, "home-view-codex");

    // The second card is removed together with the resize, so that the 0 expected below can come
    // only from stacking.
    rig.store().setCodexUsage(std::nullopt);
    view->resize(640, 900);
    testing::drainEvents();
    EXPECT_TRUE(view->isStacked());
    EXPECT_LT(view->dashboardWidth(), HomeDashboardRules::dashboardStackThreshold);
    EXPECT_EQ(view->quotaCard()->matchHeight(), 0) << "stacked";
    // Both positions are converted to the page's coordinates, because y values relative to
    // different parents cannot be compared. y grows downwards.
    EXPECT_GT(view->quotaCard()->mapTo(view.get(), QPoint()).y(),
              view->activityGrid()->mapTo(view.get(), QPoint()).y())
        << "below the activity";
    EXPECT_EQ(view->statValueText(4), "12K") << "the shorter rendering in a narrow card";
    testing::saveViewPNG(*view, "home-view-stacked");
}

TEST_F(HomeViewTest, TheChatBarKeepsItsDraftInTheStore) {
    makeView();
    // The field is found by its object name, so renaming it in the composer breaks this test.
    auto* input = view->chatBar()->findChild<ChatInputField*>(QStringLiteral("composerInput"));
    ASSERT_NE(input, nullptr);
    input->editor()->setFocus();
    // Real key events go to the editor, so the whole path from typing to the stored draft is
    // covered.
    QTest::keyClicks(input->editor(), QStringLiteral("fix the parser"));
    testing::drainEvents();
    EXPECT_EQ(rig.store().homeDraft(), "fix the parser");

    // With the old widgets destroyed, the text can come back only from the store. The old input
    // pointer dangles from here on, hence the second lookup.
    view.reset();
    makeView();
    input = view->chatBar()->findChild<ChatInputField*>(QStringLiteral("composerInput"));
    EXPECT_EQ(input->text(), "fix the parser") << "coming back shows the same text";

    // The opposite direction: a draft changed in the store must replace the text in an open
    // editor.
    rig.store().setHomeDraft("from elsewhere");
    testing::drainEvents();
    EXPECT_EQ(input->text(), "from elsewhere");
}

// The ideas of every project, from the metadata store that the page's own refresh reads.
TEST_F(HomeViewTest, TheToDoSectionListsTheStoredIdeasPerProjectAndSearchesThem) {
    rig.storeProject("project-2", "web");
    // A connection of the test's own to the file the application's store reads.
    std::shared_ptr<SQLiteMetadataStore> database =
        SQLiteMetadataStore::open(rig.support() / "morvane.sqlite");
    // The argument at is an age in seconds before the fixed now, so a larger value means an older
    // idea. Without a project the idea ends up under "Unassigned".
    const auto idea = [&](const std::string& id, const std::string& text, std::optional<std::string> project,
                          double at, TodoStatus status = TodoStatus::open) {
        Todo t;
        t.id = TodoID(id);
        t.text = text;
        if (project) t.projectID = ProjectID(*project);
        t.status = status;
        t.createdAt = t.updatedAt = Date::fromUnixSeconds(nowSeconds - at);
        database->saveTodo(t);
    };
    idea("t1", "Cache the parser tables", "project-1", 300);
    idea("t2", "Profile the Parser start-up", "project-1", 200);
    idea("t3", "Retry failed uploads", "project-2", 100);
    idea("t4", "Parser for the web logs", std::nullopt, 50);
    // Finished ideas are not listed, which is why the waits below expect four and not five.
    idea("t5", "Already done", "project-1", 40, TodoStatus::done);
    // The second project and the ideas were written after the fixture's load, so the store has to
    // load again to know them.
    rig.load();
    for (const bool dark : {false, true})
        for (const AppTextSize size : {AppTextSize::medium, AppTextSize::xxLarge}) {
            testing::ScopedAppearance appearance(dark);
            testing::ScopedTextSize textSize(size);
            makeView(1000, 1500, 2);
            fillStore();
            // makeView waits only for the project count; the ideas can arrive later and need a
            // wait of their own.
            ASSERT_TRUE(
                testing::processEventsUntil([&] { return view->todoSection()->shownIdeas().size() == 4; }));
            TodoSection* todos = view->todoSection();
            EXPECT_EQ(todos->shownGroups(), (QStringList{"parser", "web", "Unassigned"}));
            EXPECT_EQ(todos->shownIdeas(),
                      (QStringList{"Cache the parser tables", "Profile the Parser start-up",
                                   "Retry failed uploads", "Parser for the web logs"}));
            EXPECT_TRUE(todos->searchField()->isVisible());
            EXPECT_FALSE(todos->emptyLabel()->isVisible());
            testing::saveViewPNG(*view, std::string("home-view-todos-") + (dark ? "dark-" : "light-") +
                                            std::string(rawValue(size)));
            // Destroyed inside the loop, while the appearance and text size it was built with are
            // still in force.
            view.reset();
        }

    makeView(1000, 1200, 2);
    TodoSection* todos = view->todoSection();
    ASSERT_TRUE(testing::processEventsUntil([&] { return todos->shownIdeas().size() == 4; }));
    // Two words, any case, two blanks apart: a group without matches goes.
    todos->setSearchText(QStringLiteral("PARSER  the"));
    // Every word must occur, in any order: "Cache the parser tables" and "Parser for the web logs"
    // both match, but "Retry failed uploads" has neither word, so "web" disappears.
    EXPECT_EQ(todos->shownGroups(), (QStringList{"parser", "Unassigned"}));
    EXPECT_EQ(todos->shownIdeas(), (QStringList{"Cache the parser tables", "Profile the Parser start-up",
                                                "Parser for the web logs"}));
    todos->setSearchText(QStringLiteral("Nothing Like It"));
    EXPECT_TRUE(todos->shownIdeas().isEmpty());
    ASSERT_TRUE(todos->emptyLabel()->isVisible());
    // The message repeats the search text as it was typed, capitals included.
    EXPECT_EQ(todos->emptyLabel()->text(), "No to-dos match \u201CNothing Like It\u201D.");
    testing::saveViewPNG(*todos, "home-view-todos-no-match");

    // The capture button opens the quick capture.
    EXPECT_EQ(todos->addButton()->toolTip(), "Capture a new idea (Ctrl+T)");
    // The click is judged by the store's flag, since the section itself shows nothing of the quick
    // capture.
    todos->addButton()->click();
    testing::drainEvents();
    EXPECT_TRUE(rig.store().quickTodoPresented());
}

TEST_F(HomeViewTest, WithoutIdeasTheToDoSectionSaysHowToCaptureOne) {
    makeView();
    TodoSection* todos = view->todoSection();
    EXPECT_TRUE(todos->shownIdeas().isEmpty());
    // With nothing to search, the field is hidden. The label is the same one that reports a search
    // without matches, but with a different text.
    EXPECT_FALSE(todos->searchField()->isVisible());
    ASSERT_TRUE(todos->emptyLabel()->isVisible());
    EXPECT_EQ(todos->emptyLabel()->text(), "No ideas yet \u2014 press Ctrl+T to jot one down.");
}

} // namespace
} // namespace morvane
