// The idea views as the user works with them, over a real store on SQLite with the heuristic
// triage and summaries: capturing and editing in the sheets, the impact toggle and badges, a
// row's start control (a chat made through the store's new-chat path with the chosen model) and
// its menu, and moving ideas by dropping them on a group.

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDragEnterEvent>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "../../MorvaneCore/tests/Session/ScriptedBackend.h"
#include "Composer/ChatInputField.h"
#include "Dashboard/TodoGroupView.h"
#include "Dashboard/TodoRowView.h"
#include "Dashboard/TodoSections.h"
#include "Dashboard/TriageControls.h"
#include "Foundation/StoreOwned.h"
#include "Foundation/UserDefaults.h"
#include "MorvaneAppRules/TodoViewRules.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/Projects/ProjectRegistry.h"
#include "MorvaneCore/AppStore/Todos/TodoList.h"
#include "MorvaneCore/Git/GitRunner.h"
#include "MorvaneCore/Git/GitWorktreeManager.h"
#include "MorvaneCore/Models/ModelCatalog.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"
#include "QtSupport/QtLoopStore.h"
#include "QtSupport/QtTestSupport.h"
#include "Support/TempDir.h"
#include "Views/EditTodoSheet.h"
#include "Views/IdeaEditor.h"
#include "Views/QuickTodoSheet.h"
#include "Widgets/BusySpinner.h"

namespace morvane {
namespace {

namespace asio = boost::asio;
using testing::processEventsUntil;

// A store of the application's kind over two real repositories ("api" and "web"), making each
// chat on a backend the test can look into.
class TodoViewsFixture : public ::testing::Test {
protected:
    void SetUp() override { build(true); }
    // Takes things down from the outside in. The widgets go first because they were built on the
    // store pointer, then each controller shuts down while the Qt loop is still pumped, and only
    // then is the store released. The store is null when build stopped before creating it, and
    // there is nothing to shut down in that case.
    void TearDown() override {
        views.clear();
        if (!store) return;
        for (const auto& [id, controller] : store->controllers()) {
            bool done = false;
            // The shutdown is a coroutine on the store's main executor, so it advances only while
            // this thread processes events, hence the wait right after it. The handler sets done
            // whether the coroutine returned or threw, so a failing shutdown ends the wait as
            // well.
            asio::co_spawn(store->mainExecutor()->asioExecutor(), controller->shutdown(),
                           [&](std::exception_ptr) { done = true; });
            processEventsUntil([&] { return done; });
        }
        // Work still queued can hold its own reference to the store. Pumping until the fixture's
        // pointer is the last one lets the store be destroyed here, on this thread, by the reset
        // below. The wait ends after two seconds at the latest, and its result is not checked.
        processEventsUntil([&] { return store.use_count() == 1; }, std::chrono::seconds(2));
        store.reset();
    }

    // Builds everything a test needs in dependency order: the Qt application before any widget,
    // the database before the projects saved into it, and the projects before the store that loads
    // them. Both loads run to their end, so a test body starts with its projects and ideas already
    // in memory.
    void build(bool withProjects) {
        testing::ensureQtApplication();
        database = SQLiteMetadataStore::open(dir.path / "metadata.sqlite");
        if (withProjects) {
            api = repository("api", "api");
            web = repository("web", "web");
        }
        std::filesystem::create_directories(dir.path / "sessions");
        AppStore::Arguments a;
        a.database = database;
        a.transcriptsDir = dir.path / "sessions";
        // Every reading moves the clock on by ten seconds, so the first gives 800000010 and the
        // second 800000020. No two readings are equal, which keeps an oldest-first order definite
        // however fast the test runs.
        a.now = [this] { return Date::fromReferenceSeconds(clock += 10); };
        a.engineExecutor = testing::storeEnginePool().get_executor();
        a.blockingExecutor = testing::storeBlockingPool().get_executor();
        a.worktrees = std::make_shared<GitWorktreeManager>(GitRunner("git"));
        // Keeps a second reference to each backend it hands out, so a test can read later what was
        // started on it. The map is keyed by session: a second backend for the same session would
        // replace the first, and startedRuns would then count only the newer one.
        a.backendFactory = [this](const Session& session) {
            auto backend = std::make_shared<testing::ScriptedBackend>();
            std::lock_guard guard(mutex);
            backends[session.id] = backend;
            return std::shared_ptr<AgentBackend>(backend);
        };
        store = AppStore::create(testing::qtMainExecutor(), settings, std::move(a));
        run(store->loadProjects());
        run(store->todoList().loadTodos());
    }

    // Makes a real git repository with one commit on main, matching defaultBranch, and saves the
    // project that points to it. The id and the name are passed separately but are the same text
    // for both projects. Both also get the same creation time, so that time cannot decide their
    // order in menus and groups.
    Project repository(const std::string& id, const std::string& name) {
        Project p;
        p.id = ProjectID(id);
        p.name = name;
        p.rootPath = (dir.path / name).string();
        p.defaultBranch = "main";
        p.createdAt = Date::fromReferenceSeconds(690000000);
        std::filesystem::create_directories(p.rootPath);
        GitRunner git;
        git.checked({"init", "-q", "-b", "main"}, p.rootPath);
        // The commit gives main something to point at, since a fresh repository has a branch name
        // but no commit to branch a worktree from. The identity is passed on the command line, so
        // the commit does not depend on the git configuration of the machine.
        git.checked({"-c", "user.name=Test", "-c", "user.email=test@localhost", "commit", "-q",
                     "--allow-empty", "-m", "first"},
                    p.rootPath);
        database->saveProject(p);
        return p;
    }

    void run(asio::awaitable<void> work) { testing::runOnQtLoop(std::move(work)); }
    // Adds an idea as the store does it and pumps the loop until the result arrives, then until
    // the background passes are over. The returned value was taken before that second wait, so it
    // can lack the summary or triage level those passes write; tests that need the current state
    // read it again through stored().
    Todo add(const std::string& text, std::optional<ProjectID> project) {
        std::optional<Todo> added;
        asio::co_spawn(store->mainExecutor()->asioExecutor(),
                       store->todoList().addTodo(text, std::move(project)),
                       [&](std::exception_ptr, std::optional<Todo> t) { added = std::move(t); });
        EXPECT_TRUE(processEventsUntil([&] { return added.has_value(); }));
        settle();
        return *added;
    }
    // The background summaries and triage passes done.
    void settle() {
        // Waiting for the triage flag comes first, and the drain after it delivers events that the
        // end of the pass has queued, such as widget updates.
        processEventsUntil([&] { return !store->todoList().triaging(); });
        testing::drainEvents();
    }
    std::optional<Todo> stored(const TodoID& id) { return store->todoList().todo(id); }
    // Copies the pointers out under the map's mutex and releases it on return. The callers then
    // lock each backend's own mutex without holding this one, so the two kinds of lock are never
    // nested here.
    std::vector<std::shared_ptr<testing::ScriptedBackend>> madeBackends() {
        std::lock_guard guard(mutex);
        std::vector<std::shared_ptr<testing::ScriptedBackend>> all;
        for (const auto& [id, backend] : backends)
            all.push_back(backend);
        return all;
    }
    // Counts runs, not chats: two chats with one start each give 2, and so does one chat started
    // twice.
    std::size_t startedRuns() {
        std::size_t n = 0;
        for (const auto& backend : madeBackends()) {
            std::lock_guard guard(backend->mutex);
            n += backend->starts.size();
        }
        return n;
    }
    // The models come out in the order of the session ids in the map, not in the order the runs
    // began. A test should therefore look for a model in the result and not expect it at a given
    // index.
    std::vector<std::optional<std::string>> startedModels() {
        std::vector<std::optional<std::string>> models;
        for (const auto& backend : madeBackends()) {
            std::lock_guard guard(backend->mutex);
            for (const RunSpec& spec : backend->starts)
                models.push_back(spec.model);
        }
        return models;
    }
    // A widget the test shows on its own, in the palette of the appearance in force.
    template <class View> View* show(View* view, int width = 640) {
        // The frame owns the view from setParent on, and views owns the frame, so views.clear()
        // destroys both and the returned pointer is valid only until then.
        auto frame = std::make_unique<QWidget>();
        frame->setAutoFillBackground(true);
        auto* column = new QVBoxLayout(frame.get());
        column->setContentsMargins(16, 16, 16, 16);
        view->setParent(frame.get());
        column->addWidget(view);
        // The stretch takes up the spare height, so the view sits at the top at its natural height
        // and is not pulled to fill the window.
        column->addStretch(1);
        // Only the width is meant to last; the height of 200 is a starting value that fit()
        // replaces once the layout is known.
        frame->resize(width, 200);
        frame->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(frame.get()));
        views.push_back(std::move(frame));
        fit(view);
        return view;
    }
    // The window as tall as its wrapped texts need at its width.
    static void fit(QWidget* view) {
        // Pending layout work has to be done before the size is asked for, or the answer would
        // describe the old contents. The width stays as it is, and only the height changes: from
        // heightForWidth when wrapped text makes it depend on the width, otherwise from the size
        // hint. The second drain delivers the resize before a screenshot or a check of widths.
        testing::drainEvents();
        QWidget* frame = view->window();
        const int width = frame->width();
        frame->resize(width,
                      frame->hasHeightForWidth() ? frame->heightForWidth(width) : frame->sizeHint().height());
        testing::drainEvents();
    }
    // Matches the whole visible text, including an ellipsis, and looks at this menu's own entries
    // only. Entries of a submenu are reached by calling it again on the menu() of the action
    // found. Returns null when nothing matches.
    static QAction* action(QMenu& menu, const QString& text) {
        for (QAction* a : menu.actions())
            if (a->text() == text) return a;
        return nullptr;
    }
    // Writes a separator as "--", so one list comparison checks the entries, their order and where
    // the dividers stand.
    static QStringList titles(QMenu& menu) {
        QStringList out;
        for (QAction* a : menu.actions())
            out.push_back(a->isSeparator() ? QStringLiteral("--") : a->text());
        return out;
    }

    // Members are destroyed in reverse order, so the directory comes first here to outlive the
    // database file and the transcripts kept in it.
    testing::TempDir dir{"todo-views"};
    InMemorySettingsStore settings;
    // Reads and writes through settings, so it must be declared after it. The store is given the
    // same settings object.
    UserDefaults defaults{settings};
    std::shared_ptr<SQLiteMetadataStore> database;
    // The callbacks given to the store use clock, mutex and backends, which are declared below and
    // so destroyed earlier. This is why TearDown resets the store itself and does not leave it to
    // the destructor.
    std::shared_ptr<AppStore> store;
    // Filled in by build(true) only; without projects both stay default values that match nothing
    // in the store.
    Project api, web;
    double clock = 800000000;
    std::mutex mutex;
    std::map<SessionID, std::shared_ptr<testing::ScriptedBackend>> backends;
    // The windows made by show(), kept alive until a test or TearDown clears them.
    std::vector<std::unique_ptr<QWidget>> views;
};

// --- The capture and edit sheets ----------------------------------------------------------------

TEST_F(TodoViewsFixture, CaptureFilesTheTrimmedIdeaUnderThePreselectedProjectAndClosesAtOnce) {
    for (const bool dark : {false, true}) {
        testing::ScopedAppearance appearance(dark);
        // The preselection lives in the store and the sheet takes it from there, so it is set
        // before the sheet is built.
        store->todoList().presentQuickTodo(web.id);
        QuickTodoSheet sheet(store, store->todoList());
        sheet.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&sheet));
        testing::drainEvents();
        EXPECT_EQ(sheet.projectLabel(), "web") << "the store's preselection, copied in on screen";
        EXPECT_EQ(titles(*sheet.projectMenu()), (QStringList{"No project", "--", "api", "web"}));
        EXPECT_EQ(sheet.hintLabel()->text(), "Ctrl+\u21B5 add");
        EXPECT_FALSE(sheet.confirmButton()->isEnabled());
        EXPECT_GE(sheet.editor()->fieldHeight(), 160) << "as tall as 160 points even when empty";
        testing::saveViewPNG(sheet, std::string("TodoViews/quick-empty-") + (dark ? "dark" : "light"));
        // The dark pass is there for the look only. Light comes first in the list, so the typing
        // below happens once and the store ends up with exactly one idea.
        if (dark) break;

        // Return breaks the line; Ctrl+Return hands the idea over.
        QPlainTextEdit* editor = sheet.editor()->field()->editor();
        ASSERT_TRUE(editor->hasFocus()) << "the editor takes the focus when placed";
        QTest::keyClicks(editor, QStringLiteral("  Cache the parser tables"));
        QTest::keyClick(editor, Qt::Key_Return);
        QTest::keyClicks(editor, QStringLiteral("then profile start-up"));
        QTest::keyClick(editor, Qt::Key_Return);
        EXPECT_TRUE(sheet.isVisible()) << "Return never submits";
        EXPECT_TRUE(sheet.confirmButton()->isEnabled());
        testing::saveViewPNG(sheet, "TodoViews/quick-typed-light");
        // No events are processed between this key press and the visibility check, so the sheet
        // must have closed inside the key handler itself. The store's answer is awaited only
        // afterwards.
        QTest::keyClick(editor, Qt::Key_Return, Qt::ControlModifier);
        EXPECT_FALSE(sheet.isVisible()) << "closed in the same step, before the store answers";
        EXPECT_EQ(sheet.result(), QDialog::Accepted);
        ASSERT_TRUE(processEventsUntil([&] { return store->todoList().todos().size() == 1; }));
        // The editor held two leading spaces, a line break between the two phrases and another at
        // the end. Trimming removes the outer white space and keeps the inner break.
        EXPECT_EQ(store->todoList().todos()[0].text, "Cache the parser tables\nthen profile start-up");
        EXPECT_EQ(store->todoList().todos()[0].projectID, web.id);
    }
}

TEST_F(TodoViewsFixture, ABlankIdeaAddsNothingAndNoProjectOverridesThePreselection) {
    // Set once for both sheets below. The second one still shows "web", so cancelling the first
    // does not use up or clear the preselection.
    store->todoList().presentQuickTodo(web.id);
    {
        QuickTodoSheet sheet(store, store->todoList());
        sheet.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&sheet));
        // Not empty, but nothing is left after trimming. The button and Ctrl+Return are checked
        // separately because the shortcut does not go through the button's enabled state by
        // itself.
        sheet.setText(QStringLiteral("  \n\t \n"));
        EXPECT_FALSE(sheet.confirmButton()->isEnabled());
        QTest::keyClick(sheet.editor()->field()->editor(), Qt::Key_Return, Qt::ControlModifier);
        EXPECT_TRUE(sheet.isVisible()) << "nothing to hand over";
        // Escape closes without adding.
        QTest::keyClick(&sheet, Qt::Key_Escape);
        EXPECT_FALSE(sheet.isVisible());
        EXPECT_EQ(sheet.result(), QDialog::Rejected);
    }
    {
        QuickTodoSheet sheet(store, store->todoList());
        sheet.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&sheet));
        EXPECT_TRUE(sheet.text().isEmpty()) << "each opening starts empty";
        EXPECT_EQ(sheet.projectLabel(), "web");
        // An explicit "No project" must be told apart from no choice at all: the idea has to be
        // stored without a project and not fall back to the preselected "web".
        action(*sheet.projectMenu(), QStringLiteral("No project"))->trigger();
        EXPECT_EQ(sheet.projectLabel(), "No project");
        sheet.setText(QStringLiteral("Loose idea"));
        // The sheet is destroyed at the end of this block, before the wait below, so the idea has
        // to arrive in the store without the sheet staying alive.
        QTest::mouseClick(sheet.confirmButton(), Qt::LeftButton);
    }
    ASSERT_TRUE(processEventsUntil([&] { return store->todoList().todos().size() == 1; }));
    EXPECT_EQ(store->todoList().todos()[0].text, "Loose idea");
    EXPECT_EQ(store->todoList().todos()[0].projectID, std::nullopt);
}

TEST_F(TodoViewsFixture, AnArchivedPreselectionIsNamedThoughTheMenuOmitsIt) {
    // Archiving takes the project out of store->projects(), leaving only "api" there. The wait
    // makes sure of that before the sheet fills its menu.
    run(store->projectRegistry().setProjectArchived(web.id, true));
    ASSERT_TRUE(processEventsUntil([&] { return store->projects().size() == 1; }));
    store->todoList().presentQuickTodo(web.id);
    QuickTodoSheet sheet(store, store->todoList());
    sheet.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&sheet));
    testing::drainEvents();
    EXPECT_EQ(sheet.projectLabel(), "web");
    EXPECT_EQ(titles(*sheet.projectMenu()), (QStringList{"No project", "--", "api"}));
    sheet.setText(QStringLiteral("Revive the web app"));
    // Called directly in place of the button or the shortcut. The user never touched the menu, so
    // the archived project must survive the save even though no entry stands for it.
    sheet.save();
    ASSERT_TRUE(processEventsUntil([&] { return store->todoList().todos().size() == 1; }));
    EXPECT_EQ(store->todoList().todos()[0].projectID, web.id);
}

TEST_F(TodoViewsFixture, EditingLoadsTheIdeaAndSavesTextAndProjectLeavingItsStatus) {
    const Todo idea = add("Cache the tables", web.id);
    // A status other than the one a new idea has, so that the final check would notice a save that
    // reset it.
    run(store->todoList().setTodoStatus(idea.id, TodoStatus::dispatched));
    for (const bool dark : {false, true}) {
        testing::ScopedAppearance appearance(dark);
        EditTodoSheet sheet(store, store->todoList(), idea.id);
        sheet.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&sheet));
        testing::drainEvents();
        EXPECT_EQ(sheet.text(), "Cache the tables");
        EXPECT_EQ(sheet.projectLabel(), "web");
        EXPECT_EQ(sheet.hintLabel()->text(), "Ctrl+\u21B5 to save");
        EXPECT_EQ(sheet.confirmButton()->text(), "Save");
        EXPECT_TRUE(sheet.confirmButton()->isEnabled());
        testing::saveViewPNG(sheet, std::string("TodoViews/edit-") + (dark ? "dark" : "light"));
        if (dark) break;

        // Emptied, nothing can be saved: emptying never deletes.
        sheet.setText(QString());
        EXPECT_FALSE(sheet.confirmButton()->isEnabled());
        // The trailing spaces and line break are typed on purpose; the stored text is expected
        // without them, so an edit is trimmed as a capture is.
        sheet.setText(QStringLiteral("Cache the lexer tables  \n"));
        action(*sheet.projectMenu(), QStringLiteral("No project"))->trigger();
        QTest::mouseClick(sheet.confirmButton(), Qt::LeftButton);
        EXPECT_FALSE(sheet.isVisible());
    }
    ASSERT_TRUE(processEventsUntil([&] { return stored(idea.id)->text == "Cache the lexer tables"; }));
    EXPECT_EQ(stored(idea.id)->projectID, std::nullopt) << "No project removes it";
    EXPECT_EQ(stored(idea.id)->status, TodoStatus::dispatched);
}

TEST_F(TodoViewsFixture, EditingAnIdeaThatIsGoneLeavesTheEditorEmptyAndSaveOff) {
    // No idea has this id, as when one is deleted before its sheet opens. The sheet must still
    // open and offer nothing to save.
    EditTodoSheet sheet(store, store->todoList(), TodoID("gone"));
    sheet.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&sheet));
    EXPECT_TRUE(sheet.text().isEmpty());
    EXPECT_EQ(sheet.projectLabel(), "No project");
    EXPECT_FALSE(sheet.confirmButton()->isEnabled());
}

// --- Triage --------------------------------------------------------------------------------------

TEST_F(TodoViewsFixture, TheToggleSwitchesTheOrderAndShowsTheSpinnerWhileAPassRuns) {
    for (const bool dark : {false, true}) {
        testing::ScopedAppearance appearance(dark);
        // Puts the sort order back to off, so both appearances begin from the same state whatever
        // happened before.
        store->todoList().clearTriageSort();
        auto* button = show(new TriageButton(store, storeOwned(store, store->todoList()),
                                             AppPalette::make(ColorVisionMode::standard, false)),
                            240);
        testing::drainEvents();
        EXPECT_EQ(button->symbol(), "wand.and.stars");
        EXPECT_EQ(button->accessibleName(), "Triage");
        EXPECT_EQ(button->toolTip(), "Sort ideas by impact (AI-ranked as you add them)");
        EXPECT_FALSE(button->spinner()->isVisibleTo(button));
        testing::saveViewPNG(*button->window(),
                             std::string("TodoViews/triage-off-") + (dark ? "dark" : "light"));

        QTest::mouseClick(button, Qt::LeftButton);
        EXPECT_TRUE(store->todoList().triageSortEnabled());
        testing::drainEvents();
        EXPECT_EQ(button->symbol(), "checkmark.circle.fill");
        EXPECT_EQ(button->accessibleName(), "Triaged");
        EXPECT_EQ(button->toolTip(), "Ideas are in impact order \u2014 click to go back to oldest-first");

        // The flag is set by hand because a real heuristic pass may be over before the spinner
        // could be looked at. It has to be cleared again below, since settle() waits on the same
        // flag.
        store->todoList().stateForTesting().setTriaging(true);
        testing::drainEvents();
        EXPECT_TRUE(button->spinner()->isVisibleTo(button));
        EXPECT_TRUE(button->isEnabled()) << "pressable while a pass runs";
        testing::saveViewPNG(*button->window(),
                             std::string("TodoViews/triage-on-busy-") + (dark ? "dark" : "light"));
        // Turns the order off while the flag is still set, which shows that the sort order and a
        // running pass are independent of each other.
        QTest::mouseClick(button, Qt::LeftButton);
        EXPECT_FALSE(store->todoList().triageSortEnabled());
        store->todoList().stateForTesting().setTriaging(false);
        testing::drainEvents();
        EXPECT_EQ(button->symbol(), "wand.and.stars");
        // Destroys the button while this pass's appearance is still in force, before
        // ScopedAppearance goes out of scope.
        views.clear();
    }
}

TEST_F(TodoViewsFixture, BadgesFollowTheWordingSettingAndCellsLineUp) {
    // Level and reason are what the badges are checked on; the id and the rank are fillers shared
    // by all four items.
    auto item = [](TriageLevel level, std::optional<std::string> reason = std::nullopt) {
        return TriageItem{.id = TodoID("t"), .level = level, .rank = 0, .reason = std::move(reason)};
    };
    for (const bool dark : {false, true}) {
        testing::ScopedAppearance appearance(dark);
        // The light pass ends with the setting at false. Removing the key, not setting it to true,
        // also shows that the encouraging wording is what applies when nothing is stored.
        defaults.remove(TodoViewRules::encouragingLabelsKey);
        // The container is still empty when show() fits it, so fit() is called again once the
        // cells are in.
        auto* column = show(new QWidget, 320);
        auto* layout = new QVBoxLayout(column);
        std::vector<TriageLabelCell*> cells;
        for (TriageLevel level :
             {TriageLevel::critical, TriageLevel::high, TriageLevel::medium, TriageLevel::low}) {
            // Only the high level gets a reason, so both tooltip forms are covered: "High Impact:
            // unblocks the release" with one and "Impact: Someday" without.
            cells.push_back(
                new TriageLabelCell(item(level, level == TriageLevel::high ? "unblocks the release"
                                                                           : std::optional<std::string>()),
                                    defaults, column));
            layout->addWidget(cells.back());
        }
        fit(column);
        testing::drainEvents();
        EXPECT_EQ(cells[0]->badge()->label(), "Max Impact");
        EXPECT_EQ(cells[0]->badge()->tint(), QColor::fromRgbF(0.95f, 0.33f, 0.78f));
        EXPECT_EQ(cells[1]->badge()->toolTip(), "High Impact: unblocks the release");
        EXPECT_EQ(cells[3]->badge()->toolTip(), "Impact: Someday");
        // The cells share a width so that the texts next to them line up down a list, while the
        // badge inside keeps the width of its own label. That is why the cell of the short
        // "Someday" is wider than its badge.
        EXPECT_EQ(cells[0]->width(), cells[3]->width()) << "Max Impact and Someday take the same cell";
        EXPECT_LT(cells[3]->badge()->width(), cells[3]->width());
        const int encouragingWidth = cells[0]->width();
        testing::saveViewPNG(*column->window(),
                             std::string("TodoViews/badges-encouraging-") + (dark ? "dark" : "light"));

        // Plain wording, at once, in every badge.
        defaults.set(TodoViewRules::encouragingLabelsKey, false);
        fit(column);
        EXPECT_EQ(cells[0]->badge()->label(), "Critical");
        EXPECT_EQ(cells[2]->badge()->label(), "Medium");
        EXPECT_EQ(cells[1]->badge()->toolTip(), "High: unblocks the release");
        EXPECT_EQ(cells[0]->width(), cells[2]->width());
        EXPECT_NE(cells[0]->width(), encouragingWidth) << "the common width follows the widest plain label";
        testing::saveViewPNG(*column->window(),
                             std::string("TodoViews/badges-plain-") + (dark ? "dark" : "light"));
        views.clear();
    }
}

TEST_F(TodoViewsFixture, TheHeuristicTriageOrdersTheProjectsIdeasAndBadgesThemOnlyWhileOrderIsOn) {
    // The crash is added second, between two lesser ideas. It can therefore come first neither by
    // age nor by reverse age, only by its rank.
    add("Tidy the readme wording someday", api.id);
    add("Production crash: the login endpoint fails for every user", api.id);
    add("Add a dark theme to the settings page", api.id);
    settle();
    for (const Todo& t : store->todoList().todos())
        ASSERT_TRUE(t.triageLevel) << t.text << " was triaged by the heuristics";

    auto* section = show(new ProjectTodoSection(store, store->todoList(), defaults, api.id), 720);
    ASSERT_TRUE(processEventsUntil([&] { return section->shownRows().size() == 3; }));
    ASSERT_TRUE(section->triageButton()->isVisible());
    EXPECT_EQ(section->shownIdeas()[0], "Tidy the readme wording someday")
        << "oldest first while order is off";
    // The ideas already have triage levels at this point, as asserted above. The rows must still
    // show the bulb and no badge, because it is the order setting that decides, not whether a
    // level exists.
    for (TodoRowView* row : section->shownRows()) {
        EXPECT_EQ(row->triageCell(), nullptr);
        EXPECT_NE(row->bulb(), nullptr);
    }
    fit(section);
    testing::saveViewPNG(*section->window(), "TodoViews/project-section-oldest-first");

    QTest::mouseClick(section->triageButton(), Qt::LeftButton);
    // The count is tested before the first row is touched, since the list may be empty for a
    // moment while the rows are replaced.
    ASSERT_TRUE(processEventsUntil(
        [&] { return section->shownRows().size() == 3 && section->shownRows()[0]->triageCell(); }));
    std::vector<std::int64_t> ranks;
    for (TodoRowView* row : section->shownRows()) {
        ASSERT_NE(row->triageCell(), nullptr);
        // Read from the store in the order the rows appear on screen, so the sort check below
        // compares the display with the stored ranks. Equal ranks would pass too.
        ranks.push_back(*stored(row->todo().id)->triageRank);
    }
    EXPECT_TRUE(std::is_sorted(ranks.begin(), ranks.end())) << "lowest rank first";
    EXPECT_EQ(section->shownIdeas()[0], "Production crash: the login endpoint fails for every user");
    fit(section);
    testing::saveViewPNG(*section->window(), "TodoViews/project-section-impact-order");
}

// --- A row ---------------------------------------------------------------------------------------

TEST_F(TodoViewsFixture, ARowShowsTheSummaryAboveTheTextOnlyWhenThereIsOne) {
    struct Case {
        const char* name;
        std::optional<std::string> summary;
        bool line;
    };
    // An empty summary is a case of its own: it is present as a value but must give no line, just
    // like a missing one.
    const Case cases[] = {
        {"none", std::nullopt, false}, {"empty", std::string(), false}, {"summary", "Parser cache", true}};
    for (const bool dark : {false, true}) {
        testing::ScopedAppearance appearance(dark);
        for (const Case& c : cases) {
            // Made by hand and never added to the store, so no background pass can give it a
            // summary and the row shows just what the case sets.
            Todo t;
            t.id = TodoID(std::string("row-") + c.name);
            t.text = "Cache the parser tables between runs so that the second start is instant";
            t.projectID = web.id;
            t.summary = c.summary;
            auto* row = show(new TodoRowView(store, store->todoList(), defaults,
                                             AppPalette::make(ColorVisionMode::standard, false), t),
                             560);
            EXPECT_EQ(row->summaryLabel() != nullptr, c.line) << c.name;
            EXPECT_EQ(row->textLabel()->text().toStdString(), t.text);
            ASSERT_NE(row->bulb(), nullptr) << "impact order is off";
            ASSERT_NE(row->dispatchButton(), nullptr);
            EXPECT_EQ(row->dispatchButton()->toolTip(), "Start an agent on this in web");
            EXPECT_EQ(row->dispatchMenuButton()->toolTip(), "Dispatch to web with a specific model");
            testing::saveViewPNG(*row->window(),
                                 std::string("TodoViews/row-") + c.name + "-" + (dark ? "dark" : "light"));
            views.clear();
        }
    }
}

TEST_F(TodoViewsFixture, DispatchingStartsAChatWithTheChosenModelThroughTheStore) {
    // One idea for each way to start: the direct button, a model from the menu, and a project
    // picked first.
    const Todo first = add("Cache the parser tables", web.id);
    const Todo second = add("Profile the start-up", web.id);
    const Todo loose = add("Write the release notes", std::nullopt);
    auto palette = AppPalette::make(ColorVisionMode::standard, false);

    // The direct button: no model, the open chat stays open.
    auto* row = show(new TodoRowView(store, store->todoList(), defaults, palette, *stored(first.id)));
    QTest::mouseClick(row->dispatchButton(), Qt::LeftButton);
    ASSERT_TRUE(processEventsUntil([&] { return stored(first.id)->status == TodoStatus::dispatched; }));
    EXPECT_EQ(startedRuns(), 1u);
    EXPECT_EQ(store->openSessionID(), std::nullopt) << "follow is off for an idea with a project";
    EXPECT_EQ(stored(first.id)->projectID, web.id);
    views.clear();

    // A model from the chevron's menu: the model's own entry passes its identifier.
    const std::string chosen(ModelCatalog::modelGroups().back().front());
    row = show(new TodoRowView(store, store->todoList(), defaults, palette, *stored(second.id)));
    QMenu* models = row->dispatchMenu();
    ASSERT_NE(models, nullptr);
    EXPECT_EQ(models->actions()[0]->text().toStdString(),
              "Default (" + ModelCatalog::displayName("claude-opus-5") + ")");
    QAction* entry = nullptr;
    // Compared by its beginning because an entry may say more than the display name. The default
    // entry begins with "Default (" and so is not picked up by a model's name.
    for (QAction* a : models->actions())
        if (a->text().startsWith(QString::fromStdString(ModelCatalog::displayName(chosen)))) entry = a;
    ASSERT_NE(entry, nullptr) << chosen;
    entry->trigger();
    ASSERT_TRUE(processEventsUntil([&] { return stored(second.id)->status == TodoStatus::dispatched; }));
    // The idea's status and the backend's start are waited for separately, so neither is taken as
    // proof of the other.
    ASSERT_TRUE(processEventsUntil([&] { return startedRuns() == 2; }));
    const std::vector<std::optional<std::string>> started = startedModels();
    // Counted rather than looked up by position, as the list follows session ids. Exactly one
    // means the choice reached its own run and did not carry over to the one started earlier
    // without a model.
    EXPECT_EQ(std::count(started.begin(), started.end(), std::optional<std::string>(chosen)), 1);
    views.clear();

    // Without a project: a menu per project; picking one opens the new chat and files the idea.
    row = show(new TodoRowView(store, store->todoList(), defaults, palette, *stored(loose.id)));
    EXPECT_EQ(row->dispatchButton(), nullptr);
    ASSERT_NE(row->dispatchMenuButton(), nullptr);
    EXPECT_EQ(row->dispatchMenuButton()->toolTip(),
              "Pick a project and model to start an agent on this idea");
    EXPECT_EQ(titles(*row->dispatchMenu()), (QStringList{"api", "web"}));
    testing::saveViewPNG(*row->window(), "TodoViews/row-pick-project");
    // The menu has two levels here: the first entry is "api", and its submenu lists the models.
    // Triggering the first of those starts the chat without naming a particular model.
    QMenu* apiModels = row->dispatchMenu()->actions()[0]->menu();
    ASSERT_NE(apiModels, nullptr);
    apiModels->actions()[0]->trigger();
    ASSERT_TRUE(processEventsUntil([&] { return stored(loose.id)->status == TodoStatus::dispatched; }));
    EXPECT_EQ(stored(loose.id)->projectID, api.id);
    EXPECT_EQ(store->openSessionID(), stored(loose.id)->dispatchedSessionID)
        << "picking a project follows the chat";

    // Dispatched ideas leave the open lists.
    EXPECT_TRUE(store->todoList().todoGroups().empty());
}

TEST_F(TodoViewsFixture, TheMenuEditsMovesFinishesAndDeletes) {
    const Todo idea = add("Cache the parser tables", web.id);
    auto palette = AppPalette::make(ColorVisionMode::standard, false);
    // Builds a new row from the idea as it is stored at the time of the call; used again after the
    // move, when the earlier row has been destroyed.
    auto rowFor = [&] {
        return show(new TodoRowView(store, store->todoList(), defaults, palette, *stored(idea.id)));
    };

    TodoRowView* row = rowFor();
    QMenu* menu = row->overflowMenu();
    EXPECT_EQ(row->overflowButton()->toolTip(), "More actions");
    EXPECT_EQ(titles(*menu), (QStringList{"Edit\u2026", "Move to", "Mark done", "--", "Delete"}));
    action(*menu, QStringLiteral("Edit\u2026"))->trigger();
    // The entry is checked by the id it leaves in the store; no sheet is built in this test.
    EXPECT_EQ(store->editingTodoID(), idea.id);

    QMenu* move = action(*menu, QStringLiteral("Move to"))->menu();
    EXPECT_EQ(titles(*move), (QStringList{"Unassigned", "--", "api", "web"}));
    action(*move, QStringLiteral("api"))->trigger();
    ASSERT_TRUE(processEventsUntil([&] { return stored(idea.id)->projectID == api.id; }));
    views.clear();

    row = rowFor();
    move = action(*row->overflowMenu(), QStringLiteral("Move to"))->menu();
    action(*move, QStringLiteral("Unassigned"))->trigger();
    ASSERT_TRUE(processEventsUntil([&] { return !stored(idea.id)->projectID; }));
    // Done and Delete go through the same row as the move before them. The menu is fetched again
    // for each step and not kept, so no action of an earlier menu is used.
    action(*row->overflowMenu(), QStringLiteral("Mark done"))->trigger();
    ASSERT_TRUE(processEventsUntil([&] { return stored(idea.id)->status == TodoStatus::done; }));
    action(*row->overflowMenu(), QStringLiteral("Delete"))->trigger();
    ASSERT_TRUE(processEventsUntil([&] { return !stored(idea.id); })) << "no confirmation";
    // Loading again from the database tells a real deletion from one that only removed the idea
    // from the list in memory.
    run(store->todoList().loadTodos());
    EXPECT_FALSE(stored(idea.id)) << "gone from the metadata store too";
}

class TodoViewsWithoutProjects : public TodoViewsFixture {
protected:
    // The database stays without projects, so api and web must not be used in tests on this
    // fixture.
    void SetUp() override { build(false); }
};

TEST_F(TodoViewsWithoutProjects, TheStartControlIsOffAndSaysWhy) {
    const Todo idea = add("Cache the parser tables", std::nullopt);
    auto* row = show(new TodoRowView(store, store->todoList(), defaults,
                                     AppPalette::make(ColorVisionMode::standard, false), idea));
    // The third form of the start control. An idea with a project has a direct button and a model
    // menu, one without has only the menu of projects, and with no project to pick there is just a
    // disabled button whose tooltip gives the reason.
    ASSERT_NE(row->dispatchButton(), nullptr);
    EXPECT_FALSE(row->dispatchButton()->isEnabled());
    EXPECT_EQ(row->dispatchButton()->toolTip(), "Add a project first");
    EXPECT_EQ(row->dispatchMenuButton(), nullptr);
    testing::saveViewPNG(*row->window(), "TodoViews/row-no-projects");

    QuickTodoSheet sheet(store, store->todoList());
    sheet.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&sheet));
    EXPECT_EQ(titles(*sheet.projectMenu()), (QStringList{"No project"})) << "no divider without projects";
}

// --- Groups and dropping ----------------------------------------------------------------------

TEST_F(TodoViewsFixture, DroppingIdeasOnAGroupMovesThemToItsProject) {
    // Two ideas in api and one in each of the others, so the count "2" belongs to api alone and
    // moving both empties exactly one group.
    const Todo a = add("Cache the parser tables", api.id);
    const Todo b = add("Profile the start-up", api.id);
    const Todo w = add("Retry failed uploads", web.id);
    const Todo loose = add("Write the release notes", std::nullopt);

    for (const bool dark : {false, true}) {
        testing::ScopedAppearance appearance(dark);
        auto* section = show(new TodoSection(store, store->todoList(), store->openChat(), defaults), 720);
        ASSERT_TRUE(processEventsUntil([&] { return section->groupViews().size() == 3; }));
        EXPECT_EQ(section->shownGroups(), (QStringList{"api", "web", "Unassigned"}));
        TodoGroupView* webGroup = section->groupViews()[1];
        TodoGroupView* unassigned = section->groupViews()[2];
        EXPECT_EQ(webGroup->symbol(), "folder");
        EXPECT_EQ(unassigned->symbol(), "tray");
        EXPECT_EQ(unassigned->titleLabel()->text(), "Unassigned");
        EXPECT_EQ(section->groupViews()[0]->countBadge()->text(), "2");
        fit(section);
        testing::saveViewPNG(*section->window(),
                             std::string("TodoViews/all-ideas-") + (dark ? "dark" : "light"));

        // Hovering draws the accent border; leaving restores the hairline.
        QMimeData data;
        // The text a row would carry when dragged. The event keeps only a pointer to this data,
        // which is why it is declared first and stays in scope until the events are sent.
        data.setText(TodoRowView::dragText(a.id));
        QDragEnterEvent enter(QPoint(10, 10), Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(webGroup, &enter);
        EXPECT_TRUE(enter.isAccepted());
        EXPECT_TRUE(webGroup->card()->dropTargeted());
        testing::saveViewPNG(*section->window(),
                             std::string("TodoViews/group-drop-targeted-") + (dark ? "dark" : "light"));
        // A drag that leaves without a drop must undo the highlight by itself, as no other event
        // follows to do it.
        QDragLeaveEvent leave;
        QApplication::sendEvent(webGroup, &leave);
        EXPECT_FALSE(webGroup->card()->dropTargeted());
        views.clear();
    }

    // A new section after the loop, since the loop destroyed its own. The drops below call
    // dropIdeas directly and need no drag events.
    auto* section = show(new TodoSection(store, store->todoList(), store->openChat(), defaults), 720);
    ASSERT_TRUE(processEventsUntil([&] { return section->groupViews().size() == 3; }));
    // Two ideas of api at once onto web: both move, api's group goes.
    EXPECT_TRUE(section->groupViews()[1]->dropIdeas(TodoRowView::dragText(a.id) + "\n" +
                                                    TodoRowView::dragText(b.id)));
    ASSERT_TRUE(processEventsUntil(
        [&] { return stored(a.id)->projectID == web.id && stored(b.id)->projectID == web.id; }));
    // The ideas and the section are awaited one after the other, because the indices below rely on
    // the group views having caught up with the store.
    ASSERT_TRUE(processEventsUntil([&] {
        return section->shownGroups() == QStringList({"web", "Unassigned"});
    }));
    // Onto the unassigned group: the project goes.
    EXPECT_TRUE(section->groupViews()[1]->dropIdeas(TodoRowView::dragText(w.id)));
    ASSERT_TRUE(processEventsUntil([&] { return !stored(w.id)->projectID; }));
    // Text that names no idea changes nothing yet counts as taken; an empty drop is refused.
    const std::vector<Todo> before = store->todoList().todos();
    EXPECT_TRUE(section->groupViews()[0]->dropIdeas(QStringLiteral("not-an-idea")));
    EXPECT_FALSE(section->groupViews()[0]->dropIdeas(QString()));
    // Gives a change started by either drop time to land before the lists are compared; otherwise
    // they could match only because nothing had run yet.
    testing::drainEvents();
    EXPECT_EQ(store->todoList().todos(), before);
    EXPECT_EQ(stored(loose.id)->projectID, std::nullopt);
}

} // namespace
} // namespace morvane
