// The project pages on a real store: this computer's project over a git repository and the SQLite
// metadata store, another computer's from the store's live rows.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QStyleFactory>
#include <QTest>
#include <QToolButton>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>

#include "Dashboard/RecentWorkEntry.h"
#include "Dashboard/TodoSections.h"
#include "Foundation/UserDefaults.h"
#include "MorvaneAppRules/RecentWorkEntryContent.h"
#include "MorvaneAppRules/RelativeTimeText.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"
#include "ProjectView/DetectedBuildRunCommands.h"
#include "ProjectView/ProjectView.h"
#include "ProjectView/RemoteProjectView.h"
#include "QtSupport/QtLoopStore.h"
#include "QtSupport/QtTestSupport.h"
#include "RootView/RootView.h"
#include "Support/ScopedHome.h"
#include "Support/TempDir.h"
#include "Theme/ThemePreferences.h"
#include "Widgets/BuildRunControls.h"
#include "Widgets/ElidedLineLabel.h"
#include "Widgets/ProjectPageParts.h"
#include "Widgets/SearchField.h"
#include "WorkPanels/BuildRunConsoleView.h"

namespace morvane {
namespace {

namespace asio = boost::asio;
using namespace morvane::testing;

// A store of the application's kind on the Qt loop over SQLite in a folder of the test's.
struct PageStore {
    // The application object has to exist before a style can be set. Fusion is set by name so that
    // the look of the pages and their saved pictures does not hang on the desktop's own style. The
    // database pointer is still null when it is passed to makeQtLoopStore, which fills it in, and
    // the helpers below write through it.
    PageStore() {
        ensureQtApplication();
        QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
        store = makeQtLoopStore(dir.path, settings, database);
    }
    // Runs the coroutine on the Qt loop. The tests use it for loadProjects, which has to be
    // finished before a page is built on one of those projects.
    void run(asio::awaitable<void> work) { runOnQtLoop(std::move(work)); }
    // A git repository on "main", saved as a project at `root` (a folder of the test's unless
    // given).
    Project addRepository(const std::string& id, const std::string& name,
                          std::optional<std::filesystem::path> at = std::nullopt) {
        // The project goes straight into the database, not into the store's live list, so a test
        // calls loadProjects after its last addRepository and before it opens a page.
        const std::filesystem::path root = at.value_or(dir.path / id);
        std::filesystem::create_directories(root);
        const std::string git = "git -C '" + root.string() + "' ";
        // The empty commit gives "main" something to point at, since a fresh repository has no
        // branch until its first commit. Name and mail come with the command, so the machine's git
        // configuration needs neither.
        EXPECT_EQ(
            std::system((git + "init -q -b main && " + git +
                         "-c user.email=t@example.invalid -c user.name=t commit -q --allow-empty -m init")
                            .c_str()),
            0);
        Project project;
        project.id = ProjectID(id);
        project.name = name;
        project.rootPath = root.string();
        project.defaultBranch = GitRef("main");
        project.createdAt = Date::fromReferenceSeconds(700000000);
        database->saveProject(project);
        return project;
    }
    // Writes a chat to the database and returns a copy. A test that needs more fields sets them on
    // the copy and saves it again under the same id, which replaces the first row instead of
    // adding one. A page that is already up does not see the write until it loads again.
    Session saveChat(const Project& project, const std::string& id, SessionStatus status, double minutesAgo,
                     std::optional<TurnDisposition> disposition = std::nullopt) {
        Session s;
        s.id = SessionID(id);
        s.projectID = project.id;
        s.title = "Chat " + id;
        s.status = status;
        s.lastTurnDisposition = disposition;
        s.createdAt = Date::fromReferenceSeconds(700000000);
        // Counted back from now, so a larger minutesAgo is an older chat: 60 gives 3600 seconds
        // ago. The order of the recent lists rests on this value, as createdAt is the same for
        // each saved chat.
        s.updatedAt = Date::fromReferenceSeconds(Date::now().secondsSinceReferenceDate() - minutesAgo * 60);
        database->saveSession(s);
        return s;
    }

    // Declared first, so the scoped home is in place before the other members and the store are
    // made, and is given up only after they are gone.
    ScopedHome home; // its Control folder is the test's
    TempDir dir{"project-page"};
    InMemorySettingsStore settings;
    // Built from settings, so it has to stay declared after it.
    UserDefaults defaults{settings};
    std::shared_ptr<SQLiteMetadataStore> database;
    // The last member is destroyed first, so this reference to the store is dropped while the
    // database pointer, the settings and the folder still exist.
    std::shared_ptr<AppStore> store;
};

// The numbers of the cards in their order on the page: chats, active, needs you, changed files. A
// test can compare the whole row at once.
std::vector<std::int64_t> values(const std::vector<ProjectStatCard*>& cards) {
    std::vector<std::int64_t> out;
    for (const ProjectStatCard* card : cards)
        out.push_back(card->stat().value);
    return out;
}

// Reads the accessible name, which both kinds of entry carry, so the same helper serves lists of
// ProjectChatRow and lists of RecentWorkEntry without a cast.
std::vector<std::string> titles(const PageListCard& list) {
    std::vector<std::string> out;
    for (QWidget* entry : list.entries())
        out.push_back(entry->accessibleName().toStdString());
    return out;
}

// Saves the page twice, so "empty" becomes empty-light and empty-dark. The appearance lasts for
// one turn of the loop, and the events are processed inside it so that the page has taken on the
// new colours before the picture is made.
void savePages(QWidget& page, const std::string& name) {
    for (bool dark : {false, true}) {
        ScopedAppearance appearance(dark);
        QApplication::processEvents();
        saveViewPNG(page, "project-page/" + name + (dark ? "-dark" : "-light"));
    }
}

TEST(ProjectView, ShowsTheProjectsStoredChats) {
    PageStore f;
    const Project web = f.addRepository("web", "Web");
    f.run(f.store->loadProjects());
    // These four chats are the active ones. Only "approve" and "fix" need the user: "done" and
    // "bg" also await input, but their last turn ended as completed or as waiting for background
    // work.
    f.saveChat(web, "approve", SessionStatus::awaitingApproval, 1);
    Session fix = f.saveChat(web, "fix", SessionStatus::awaitingInput, 2);
    // A line break and 2000 further characters, to show that a title is brought down to one line
    // and cut to the room there is.
    fix.title = "Fix the parser\nand its tests " + std::string(2000, 'x');
    fix.branch = "morvane/fix-the-parser";
    fix.diffStat = DiffStat{3, 120, 14};
    // Two headed sections with one point each, from which the entry in the recent list makes its
    // two digest lines.
    fix.summary = "**Done:**\n- Moved the parser to **one pass**\n**Next steps:**\n- Run the tests";
    f.database->saveSession(fix);
    f.saveChat(web, "done", SessionStatus::awaitingInput, 3, TurnDisposition::completed);
    f.saveChat(web, "bg", SessionStatus::awaitingInput, 4, TurnDisposition::waitingBackground);
    // old0 is one hour old and old5 six hours. With the four chats above that makes ten, two more
    // than the recent list shows, so old4 and old5 drop out and old3 comes last.
    for (int i = 0; i < 6; ++i)
        f.saveChat(web, "old" + std::to_string(i), SessionStatus::finished, 60.0 * (i + 1));
    // Set up to stand out if it were let through: it would be the newest chat, a third one that
    // needs the user, and would raise the changed files from 3 to 43.
    Session archived = f.saveChat(web, "archived", SessionStatus::awaitingApproval, 0);
    archived.archived = true;
    archived.diffStat = DiffStat{40, 1, 1};
    f.database->saveSession(archived);

    ProjectView page(projectViewParts(f.store), web.id, f.defaults);
    page.resize(900, 1300);
    page.show();
    // The page reads its chats asynchronously. loadsFinished goes up once per completed read, so
    // the checks wait for the first one.
    ASSERT_TRUE(processEventsUntil([&] { return page.loadsFinished() == 1; }));

    EXPECT_EQ(page.nameLabel()->text(), "Web");
    EXPECT_FALSE(page.badgeLabel()->isVisible());
    EXPECT_FALSE(page.controlLabel()->isVisible());
    EXPECT_EQ(page.locationLabel()->text().toStdString(), web.rootPath);
    EXPECT_EQ(page.branchLabel()->text(), "main");
    // Chats, active, needs you, changed files: the archived chat counts nowhere.
    EXPECT_EQ(values(page.statCards()), (std::vector<std::int64_t>{10, 4, 2, 3}));
    EXPECT_TRUE(page.statCards()[2]->stat().attentionTint);

    ASSERT_TRUE(page.attentionSection()->isVisible());
    EXPECT_EQ(titles(*page.attentionList()),
              (std::vector<std::string>{"Chat approve", RecentWorkEntryContent::oneLine(fix.title)}));
    // The cast is unchecked and depends on the list: the attention list holds ProjectChatRow,
    // while this page's recent list holds RecentWorkEntry. On the remote page the recent list
    // holds ProjectChatRow as well.
    auto* fixRow = static_cast<ProjectChatRow*>(page.attentionList()->entries()[1]);
    EXPECT_FALSE(fixRow->titleLabel()->shownText().contains(QLatin1Char('\n')));
    EXPECT_LT(fixRow->titleLabel()->shownText().size(), 200);
    // The age is taken from the row itself, so the check does not depend on how long the test has
    // run. The sign before 14 is the true minus U+2212, not a hyphen.
    EXPECT_EQ(fixRow->metaText().toStdString(), "Awaiting input \u00b7 " + fixRow->row().age +
                                                    " \u00b7 morvane/fix-the-parser \u00b7 +120 \u221214");

    // The eight most recently updated, newest first.
    ASSERT_EQ(page.recentList()->entries().size(), 8u);
    EXPECT_FALSE(page.emptyState()->isVisible());
    auto* first = static_cast<RecentWorkEntry*>(page.recentList()->entries()[0]);
    auto* second = static_cast<RecentWorkEntry*>(page.recentList()->entries()[1]);
    EXPECT_EQ(first->content().title, "Chat approve");
    EXPECT_EQ(second->lineButtons().size(), 2u);
    EXPECT_EQ(static_cast<RecentWorkEntry*>(page.recentList()->entries()[7])->content().title, "Chat old3");
    savePages(page, "with-chats");

    // A row, an entry's header and a digest line each open their chat.
    QTest::mouseClick(fixRow, Qt::LeftButton);
    EXPECT_EQ(f.store->openSessionID(), SessionID("fix"));
    QTest::mouseClick(first->header(), Qt::LeftButton);
    EXPECT_EQ(f.store->openSessionID(), SessionID("approve"));
    QTest::mouseClick(second->lineButtons()[1], Qt::LeftButton);
    EXPECT_EQ(f.store->openSessionID(), SessionID("fix"));
}

TEST(ProjectView, AnEmptyProjectAndItsReloads) {
    PageStore f;
    const Project empty = f.addRepository("empty", "Empty");
    const Project other = f.addRepository("other", "Other");
    f.run(f.store->loadProjects());
    // The only chat belongs to the other project, so the zeros below also show that the page
    // counts by project.
    f.saveChat(other, "o1", SessionStatus::running, 1);

    ProjectView page(projectViewParts(f.store), empty.id, f.defaults);
    page.resize(900, 620);
    page.show();
    ASSERT_TRUE(processEventsUntil([&] { return page.loadsFinished() == 1; }));
    EXPECT_EQ(values(page.statCards()), (std::vector<std::int64_t>{0, 0, 0, 0}));
    // Short texts are drawn whole where there is room for them.
    EXPECT_EQ(page.nameLabel()->shownText(), "Empty");
    EXPECT_EQ(page.branchLabel()->shownText(), "main");
    EXPECT_FALSE(page.statCards()[2]->stat().attentionTint);
    EXPECT_FALSE(page.attentionSection()->isVisible());
    EXPECT_FALSE(page.recentList()->isVisible());
    ASSERT_TRUE(page.emptyState()->isVisible());
    savePages(page, "empty");

    // Nothing refreshes the chats while the page stays up; shown again, it reads them afresh.
    f.saveChat(empty, "e1", SessionStatus::awaitingApproval, 1);
    // Gives a pending update the chance to arrive, so that the unchanged count below means
    // something.
    QApplication::processEvents();
    EXPECT_EQ(values(page.statCards())[0], 0);
    page.hide();
    page.show();
    // The count runs on over the life of the page: 2 after it is shown again, 3 after the change
    // of project further down.
    ASSERT_TRUE(processEventsUntil([&] { return page.loadsFinished() == 2; }));
    // One chat awaiting approval counts as a chat, as active and as needing the user. It has no
    // diff, so the changed files stay at 0.
    EXPECT_EQ(values(page.statCards()), (std::vector<std::int64_t>{1, 1, 1, 0}));

    // Another project in place.
    page.setProjectID(other.id);
    ASSERT_TRUE(processEventsUntil([&] { return page.loadsFinished() == 3; }));
    EXPECT_EQ(page.nameLabel()->text(), "Other");
    EXPECT_EQ(titles(*page.recentList()), (std::vector<std::string>{"Chat o1"}));

    // A rename in the store shows in the header at once.
    f.store->modifyProjectsByID([](auto& all) { all[ProjectID("other")].name = "Other site"; });
    EXPECT_TRUE(processEventsUntil([&] { return page.nameLabel()->text() == "Other site"; }));
}

TEST(ProjectView, BadgesForControlAndSandbox) {
    PageStore f;
    Project sandboxed = f.addRepository("box", "Box");
    ProjectSandbox on;
    on.enabled = true;
    sandboxed.sandbox = on;
    f.database->saveProject(sandboxed);
    Project off = f.addRepository("plain", "Plain");
    // A sandbox record that is present but not enabled. It must look the same as a project without
    // one.
    off.sandbox = ProjectSandbox{};
    f.database->saveProject(off);
    // The root lies in the Control folder of the scoped home, unlike the other two. The sandbox is
    // on here too, which shows that the Control badge wins when both apply.
    Project controlled = f.addRepository("ctl", "Control", f.home.control() / "ctl");
    controlled.sandbox = on;
    f.database->saveProject(controlled);
    f.run(f.store->loadProjects());

    // What one project's header should show. controlLine decides two checks, because the Control
    // line takes the place of the location: exactly one of them is visible.
    struct Case {
        ProjectID id;
        bool badge;
        QString tooltip;
        bool controlLine;
    };
    for (const Case& c : std::vector<Case>{
             {sandboxed.id, true, "Sessions run in a sandbox container", false},
             {off.id, false, "", false},
             {controlled.id, true, "Morvane Control project", true},
         }) {
        // A page of its own for each case, so its count of finished loads starts from zero and the
        // wait below is for this project's load.
        ProjectView page(projectViewParts(f.store), c.id, f.defaults);
        page.resize(900, 600);
        page.show();
        ASSERT_TRUE(processEventsUntil([&] { return page.loadsFinished() == 1; }));
        EXPECT_EQ(page.badgeLabel()->isVisible(), c.badge) << c.id.rawValue();
        EXPECT_EQ(page.badgeLabel()->toolTip(), c.tooltip) << c.id.rawValue();
        EXPECT_EQ(page.controlLabel()->isVisible(), c.controlLine) << c.id.rawValue();
        EXPECT_EQ(page.locationLabel()->isVisible(), !c.controlLine) << c.id.rawValue();
        if (c.controlLine) {
            EXPECT_EQ(page.controlLabel()->text(), "Morvane Control active");
            saveViewPNG(page, "project-page/control");
        }
    }
}

TEST(ProjectView, NewChatAndSettings) {
    PageStore f;
    const Project web = f.addRepository("web", "Web");
    f.run(f.store->loadProjects());
    ProjectView page(projectViewParts(f.store), web.id, f.defaults);
    page.show();
    ASSERT_TRUE(processEventsUntil([&] { return page.loadsFinished() == 1; }));

    // The press asks the store for a chat; this store has no worktrees to make one in, so it
    // says why and the page stays as it was.
    QTest::mouseClick(page.newChatButton(), Qt::LeftButton);
    // The failure is reported through the store some time after the click, so the test waits for
    // the error itself.
    ASSERT_TRUE(processEventsUntil([&] { return f.store->lastError().has_value(); }));
    EXPECT_EQ(*f.store->lastError(), "New session failed: No worktree manager is set up.");
    EXPECT_FALSE(f.store->openSessionID());
    EXPECT_EQ(values(page.statCards()), (std::vector<std::int64_t>{0, 0, 0, 0}));

    QTest::mouseClick(page.settingsButton(), Qt::LeftButton);
    ASSERT_TRUE(page.settingsSheet());
    EXPECT_EQ(page.settingsSheet()->windowModality(), Qt::WindowModal);
    QTest::mouseClick(page.settingsButton(), Qt::LeftButton); // one sheet at a time
    // The first sheet is still open at the second click. Counting the dialogs under the page shows
    // that no other was made beside it.
    EXPECT_EQ(page.findChildren<QDialog*>().size(), 1);
    page.settingsSheet()->close();
    // The page's pointer to the sheet becomes null only once events have run after the close, so
    // this cannot be checked straight away.
    EXPECT_TRUE(processEventsUntil([&] { return page.settingsSheet() == nullptr; }));
}

// Another Mac's project, from rows the store holds as that Mac sent them.
struct RemotePage : PageStore {
    // Makes a row without saving it: the test hands its rows to the store with setSummaries. The
    // project "far" and the host "studio-device" have to match the ProjectSummary the page is
    // given, or the row is not counted as the page's.
    SessionSummary row(const std::string& id, SessionStatus status, double minutesAgo) {
        SessionSummary r;
        r.id = SessionID(id);
        r.projectID = ProjectID("far");
        r.title = "Remote " + id;
        r.status = status;
        r.hostID = "studio-device";
        r.createdAt = Date::fromReferenceSeconds(Date::now().secondsSinceReferenceDate() - minutesAgo * 60);
        r.updatedAt = r.createdAt;
        return r;
    }
};

// The page's to-do section: the project's own open ideas, read afresh when the page shows.
TEST(ProjectView, TheToDoSectionListsTheProjectsOpenIdeas) {
    PageStore f;
    const Project web = f.addRepository("web", "Web");
    const Project api = f.addRepository("api", "API");
    f.run(f.store->loadProjects());
    f.saveChat(web, "w1", SessionStatus::awaitingApproval, 1);
    const auto idea = [&](const std::string& id, const std::string& text, std::optional<ProjectID> project,
                          double minutesAgo, TodoStatus status = TodoStatus::open) {
        Todo t;
        t.id = TodoID(id);
        t.text = text;
        t.projectID = std::move(project);
        t.status = status;
        t.createdAt = t.updatedAt =
            Date::fromReferenceSeconds(Date::now().secondsSinceReferenceDate() - minutesAgo * 60);
        f.database->saveTodo(t);
    };
    // Only t1 and t2 belong on the page, the older one first. The others each miss for one reason:
    // t3 is another project's, t4 is already dispatched and t5 has no project.
    idea("t1", "Cache the parser tables", web.id, 30);
    idea("t2", "Split the settings pane in two", web.id, 20);
    idea("t3", "Retry failed uploads", api.id, 10);
    idea("t4", "Shipped already", web.id, 5, TodoStatus::dispatched);
    idea("t5", "Parser of no project", std::nullopt, 1);

    // The font belongs to the whole application, so it is kept here and put back after the loop.
    // The page further down and the tests that follow then start from the default size.
    const QFont defaultFont = QApplication::font();
    for (const AppTextSize size : {AppTextSize::medium, AppTextSize::xxLarge}) {
        QFont font = defaultFont;
        font.setPointSize(pointSize(size));
        QApplication::setFont(font);
        // Built after the font is set, so the whole page is laid out at this text size.
        ProjectView page(projectViewParts(f.store), web.id, f.defaults);
        page.resize(900, 1000);
        page.show();
        ASSERT_TRUE(processEventsUntil([&] { return page.loadsFinished() == 1; }));
        ProjectTodoSection* todos = page.todoSection();
        // The finished load is the one for the chats. The ideas are waited for on their own.
        ASSERT_TRUE(processEventsUntil([&] { return todos->shownIdeas().size() == 2; }));
        EXPECT_EQ(todos->shownIdeas(),
                  (QStringList{"Cache the parser tables", "Split the settings pane in two"}));
        ASSERT_TRUE(todos->countBadge()->isVisible());
        EXPECT_EQ(todos->countBadge()->text(), "2");
        EXPECT_TRUE(todos->searchField()->isVisible());
        savePages(page, std::string("todos-") + std::string(rawValue(size)));
    }
    QApplication::setFont(defaultFont);

    ProjectView page(projectViewParts(f.store), web.id, f.defaults);
    page.resize(900, 1000);
    page.show();
    ProjectTodoSection* todos = page.todoSection();
    ASSERT_TRUE(processEventsUntil([&] { return todos->shownIdeas().size() == 2; }));
    // A search narrows the list; the badge keeps counting every idea of the project.
    todos->setSearchText(QStringLiteral("PARSER"));
    EXPECT_EQ(todos->shownIdeas(), QStringList{"Cache the parser tables"});
    EXPECT_EQ(todos->countBadge()->text(), "2");
    // The word does occur in t3, but that is the other project's idea. An empty list shows that
    // the search stays within the page's project.
    todos->setSearchText(QStringLiteral("uploads"));
    EXPECT_TRUE(todos->shownIdeas().isEmpty());
    EXPECT_EQ(todos->emptyLabel()->text(), "No to-dos match \u201Cuploads\u201D.");

    // Capturing an idea from the page names the project.
    EXPECT_EQ(todos->addButton()->toolTip(), "Capture an idea for this project (Ctrl+T)");
    todos->addButton()->click();
    QApplication::processEvents();
    EXPECT_TRUE(f.store->quickTodoPresented());
    EXPECT_EQ(f.store->quickTodoProjectID(), web.id);

    // Another project in place, and one without ideas.
    page.setProjectID(api.id);
    // No events are processed between the change of project and the check, so the section must
    // have the new project's ideas by the time these calls return. The search is emptied first so
    // that the whole list is shown.
    todos->setSearchText(QString());
    EXPECT_EQ(todos->shownIdeas(), QStringList{"Retry failed uploads"});
    const Project quiet = f.addRepository("quiet", "Quiet");
    // "quiet" was saved after the first load, so the store has to load its projects again before
    // the page can turn to it.
    f.run(f.store->loadProjects());
    page.setProjectID(quiet.id);
    EXPECT_TRUE(todos->shownIdeas().isEmpty());
    EXPECT_FALSE(todos->countBadge()->isVisible());
    EXPECT_FALSE(todos->searchField()->isVisible());
    EXPECT_EQ(todos->emptyLabel()->text(),
              "No ideas for this project yet \u2014 press Ctrl+T to jot one down.");
}

// The header's build and run controls offer what the project's makefile proposes, and run and
// interrupt it in the project's folder.
TEST(ProjectView, TheBuildAndRunControlsRunTheProjectsOwnCommands) {
    PageStore f;
    const Project web = f.addRepository("web", "Web");
    // The stream is a temporary, closed at the end of this statement, so the whole makefile is on
    // disk before the page looks for commands. build leaves a file behind, serve keeps running
    // until it is stopped, and test must not be offered.
    std::ofstream(std::filesystem::path(web.rootPath) / "Makefile")
        << "build:\n\ttouch built\nserve:\n\tsleep 30\ntest:\n\tfalse\n";
    f.run(f.store->loadProjects());
    ProjectView page(projectViewParts(f.store), web.id, f.defaults);
    page.resize(900, 700);
    page.show();
    ASSERT_TRUE(processEventsUntil([&] { return page.loadsFinished() == 1; }));
    ASSERT_NE(page.buildRunControls(), nullptr);
    // Asks the controls for their buttons on each call and keeps no pointers between calls.
    const auto tips = [&] {
        std::vector<std::string> out;
        for (QToolButton* button : page.buildRunControls()->buttons())
            out.push_back(button->toolTip().toStdString());
        return out;
    };
    EXPECT_EQ(tips(), (std::vector<std::string>{"make build", "make serve"})) << "test is no build or run";
    for (QToolButton* button : page.buildRunControls()->buttons())
        EXPECT_FALSE(button->autoRaise()) << "bordered on the page";
    savePages(page, "build-run");

    const std::shared_ptr<DetectedBuildRunCommands> shared = DetectedBuildRunCommands::shared();
    // Fetches the commands anew each time, so it gives the present state. The index is the same as
    // that of the buttons: 0 is build, 1 is serve.
    const auto running = [&](std::size_t index) { return shared->commands(web)[index].running; };
    // The console is a window of its own and not a child of the page, so it is looked for among
    // the application's top-level widgets. Null means that none is visible. The cast on the last
    // return gives both returns the one type the lambda needs.
    const auto console = [] {
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (auto* shown = qobject_cast<BuildRunConsoleView*>(widget); shown && shown->isVisible())
                return shown;
        return static_cast<BuildRunConsoleView*>(nullptr);
    };
    page.buildRunControls()->buttons()[0]->click();
    // The recipe names the file without a folder, so finding it under the project's root shows
    // that make ran there.
    ASSERT_TRUE(processEventsUntil(
        [&] { return std::filesystem::exists(std::filesystem::path(web.rootPath) / "built"); }));
    // The file appears while make is still running, so the end of the command is a second wait.
    ASSERT_TRUE(processEventsUntil([&] { return !running(0); }));
    ASSERT_NE(console(), nullptr) << "choosing a command shows its console";
    console()->closeButton()->click();
    // The first console has to be gone before the next command starts, or the search could find it
    // again in place of the new one.
    ASSERT_TRUE(processEventsUntil([&] { return console() == nullptr; }));

    page.buildRunControls()->buttons()[1]->click();
    ASSERT_TRUE(processEventsUntil([&] { return running(1); }));
    ASSERT_NE(console(), nullptr);
    // Stopping interrupts make and the sleep it started; nothing waits the half minute out.
    console()->stopButton()->click();
    // Five seconds is well under the 30 of the sleep, so the command cannot pass by simply coming
    // to its end.
    ASSERT_TRUE(processEventsUntil([&] { return !running(1); }, std::chrono::seconds(5)));
    console()->closeButton()->click();

    // Only what the project's own manifests propose runs.
    DetectedBuildRunCommands commands;
    commands.start(web, "Makefile|run|rm -rf .", std::nullopt);
    for (const BuildRunCommands::Command& c : commands.commands(web))
        EXPECT_FALSE(c.running) << c.id;
    EXPECT_FALSE(commands.lastExitCode(web, "Makefile|run|rm -rf ."));
}

// The project page and the chat's toolbar hold the one set of commands: what one started the
// other shows running and does not start again, while another project's command of the same
// name is its own.
TEST(DetectedBuildRunCommands, ThePageAndTheToolbarShareWhatRunsPerProject) {
    PageStore f;
    const Project web = f.addRepository("web", "Web");
    const Project api = f.addRepository("api", "Api");
    // The same makefile in both projects gives both commands the same id, so only the project can
    // tell their runs apart.
    for (const Project& project : {web, api})
        std::ofstream(std::filesystem::path(project.rootPath) / "Makefile") << "serve:\n\tsleep 30\n";
    f.run(f.store->loadProjects());
    ProjectView view(projectViewParts(f.store), web.id, f.defaults);
    view.show();
    ASSERT_TRUE(processEventsUntil([&] { return view.loadsFinished() == 1; }));
    ASSERT_NE(view.buildRunControls(), nullptr);
    ASSERT_EQ(view.buildRunControls()->buttons().size(), 1u);
    // What the toolbar of a chat of either project holds.
    const std::shared_ptr<DetectedBuildRunCommands> page = DetectedBuildRunCommands::shared();
    const std::shared_ptr<DetectedBuildRunCommands> toolbar = DetectedBuildRunCommands::shared();
    ASSERT_EQ(page, toolbar);
    const auto running = [](DetectedBuildRunCommands& commands, const Project& project) {
        std::vector<bool> out;
        for (const BuildRunCommands::Command& c : commands.commands(project))
            out.push_back(c.running);
        return out;
    };
    ASSERT_EQ(running(*page, web), std::vector<bool>{false});
    const std::string serve = page->commands(web)[0].id;
    ASSERT_EQ(running(*toolbar, api), std::vector<bool>{false});
    ASSERT_EQ(toolbar->commands(api)[0].id, serve) << "both propose the same command";

    view.buildRunControls()->buttons()[0]->click();
    // No events are processed after the click, so the command has to count as running by the time
    // the click returns.
    EXPECT_EQ(running(*toolbar, web), std::vector<bool>{true}) << "the page's run is the toolbar's";
    // Starting what already runs must leave it as it is: the single stop below is enough to end
    // it.
    toolbar->start(web, serve, std::nullopt);
    EXPECT_EQ(running(*toolbar, web), std::vector<bool>{true});
    EXPECT_EQ(running(*toolbar, api), std::vector<bool>{false}) << "the other project's serve is not running";
    toolbar->start(api, serve, std::nullopt);
    EXPECT_EQ(running(*page, api), std::vector<bool>{true});

    toolbar->stop(web, serve);
    ASSERT_TRUE(processEventsUntil([&] { return !running(*page, web)[0]; }, std::chrono::seconds(5)));
    EXPECT_TRUE(running(*page, api)[0]) << "stopping one project's command leaves the other's";
    // A stopped run has ended and so has an exit code. The other project's command is still
    // running and has none yet.
    EXPECT_TRUE(page->lastExitCode(web, serve));
    EXPECT_FALSE(page->lastExitCode(api, serve));
    // Ends the second command as well, so that no sleep is left running after the test.
    page->stop(api, serve);
    ASSERT_TRUE(processEventsUntil([&] { return !running(*page, api)[0]; }, std::chrono::seconds(5)));
}

TEST(RemoteProjectView, FollowsTheOtherMacsRows) {
    RemotePage f;
    std::vector<SessionSummary> rows;
    // r0 is one minute old and r8 nine, so by time alone r8 would come last.
    for (int i = 0; i < 9; ++i)
        rows.push_back(f.row("r" + std::to_string(i), SessionStatus::running, i + 1));
    rows[8].favorite = true; // favourites first, as the store orders them
    // A question waiting in a chat that awaits approval. The count is what turns the row's status
    // word into "Question Asked".
    rows[2].pendingQuestionCount = 1;
    rows[2].status = SessionStatus::awaitingApproval;
    rows[3].diffStat = DiffStat{2, 8, 1};
    rows[4].title = "<b>Bold</b> <a href=\"https://example.invalid\">link</a>\n" + std::string(100, 'y');
    SessionSummary archived = f.row("gone", SessionStatus::awaitingApproval, 0);
    archived.archived = true;
    SessionSummary here = f.row("here", SessionStatus::running, 0);
    here.hostID.reset(); // the same project id on this computer is not this page's
    // A chat started by another chat. With the archived one and the one on this computer it makes
    // three extra rows, and none of them may be counted: the cards show 9 chats, not 12.
    SessionSummary child = f.row("child", SessionStatus::running, 0);
    child.spawnedBySessionID = SessionID("r0");
    rows.insert(rows.end(), {archived, here, child});
    f.store->setSummaries(rows);
    // The paired device gives the host the name "Studio". The page must show that name in place of
    // the "Old label" its project summary carries.
    f.store->remoteAccess().stateForTesting().setPairedDevices({PairedDevice{"studio-device", "Studio"}});

    ProjectSummary far(ProjectID("far"), "Far site", true, false, false, "studio-device", "Old label");
    RemoteProjectView page(f.store, f.store->remoteAccess(), f.store->openChat(), remoteChatStarter(f.store),
                           far, f.defaults);
    page.resize(900, 1100);
    page.show();
    // There is no load to wait for here: the page takes its chats from the rows the store already
    // holds, so one round of events is enough.
    QApplication::processEvents();

    EXPECT_EQ(page.nameLabel()->text(), "Far site");
    EXPECT_TRUE(page.controlBadge()->isVisible());
    EXPECT_TRUE(page.controlLabel()->isVisible());
    EXPECT_EQ(page.globeLabel()->toolTip(), "On Studio \u2014 mirrored live over the mesh");
    EXPECT_EQ(page.hostLine()->text(), "Lives on Studio");
    // Nine chats, all of them active. Only r2 needs the user, and the two changed files are r3's.
    EXPECT_EQ(values(page.statCards()), (std::vector<std::int64_t>{9, 9, 1, 2}));
    EXPECT_EQ(titles(*page.attentionList()), (std::vector<std::string>{"Remote r2"}));
    auto* question = static_cast<ProjectChatRow*>(page.attentionList()->entries()[0]);
    EXPECT_EQ(question->row().statusWord, "Question Asked");
    // Eight of the nine: the favourite r8 first, then r0 to r6 from the newest on. r7 is the one
    // left out.
    EXPECT_EQ(
        titles(*page.recentList()),
        (std::vector<std::string>{"Remote r8", "Remote r0", "Remote r1", "Remote r2", "Remote r3",
                                  RecentWorkEntryContent::oneLine(rows[4].title), "Remote r5", "Remote r6"}));
    // A title of markup and line breaks: one line, shown and tipped as written.
    auto* marked = static_cast<ProjectChatRow*>(page.recentList()->entries()[5]);
    EXPECT_TRUE(marked->titleLabel()->shownText().startsWith("<b>Bold</b> <a href="));
    // Qt shows a tooltip as rich text when it looks like markup, so the title is escaped there.
    // The label shows the characters as they are.
    EXPECT_TRUE(marked->titleLabel()->toolTip().contains("&lt;b&gt;Bold&lt;/b&gt;"));
    EXPECT_FALSE(marked->titleLabel()->toolTip().contains("<b>"));
    savePages(page, "remote-with-chats");

    // A status change on the other Mac moves the chat into the attention list while the page is up.
    f.store->modifySummaries([](auto& all) {
        for (SessionSummary& r : all)
            if (r.id == SessionID("r5")) r.status = SessionStatus::awaitingInput;
    });
    EXPECT_TRUE(processEventsUntil([&] { return page.attentionList()->entries().size() == 2; }));
    EXPECT_EQ(titles(*page.attentionList()), (std::vector<std::string>{"Remote r2", "Remote r5"}));

    // A row opens the chat through the store, which knows it lives on that Mac.
    QTest::mouseClick(page.recentList()->entries()[1], Qt::LeftButton);
    EXPECT_EQ(f.store->openSessionID(), SessionID("r0"));
    EXPECT_EQ(f.store->openHostID(), "studio-device");
}

TEST(RemoteProjectView, AnUnnamedMacWithNoChats) {
    RemotePage f;
    // This device is not among the paired ones and the summary has no label for it, so there is no
    // name to show and the texts fall back to "another computer".
    ProjectSummary far(ProjectID("far"), "Far", false, false, false, "unknown-device", std::nullopt);
    RemoteProjectView page(f.store, f.store->remoteAccess(), f.store->openChat(), remoteChatStarter(f.store),
                           far, f.defaults);
    page.resize(900, 560);
    page.show();
    QApplication::processEvents();

    EXPECT_FALSE(page.controlBadge()->isVisible());
    EXPECT_FALSE(page.controlLabel()->isVisible());
    EXPECT_EQ(page.globeLabel()->toolTip(), "On another computer \u2014 mirrored live over the mesh");
    EXPECT_EQ(page.hostLine()->text(), "Lives on another computer");
    EXPECT_EQ(values(page.statCards()), (std::vector<std::int64_t>{0, 0, 0, 0}));
    EXPECT_FALSE(page.attentionSection()->isVisible());
    ASSERT_TRUE(page.emptyState()->isVisible());
    // Found by its object name and used again at the end of the test, so the page has to change
    // this label's text in place and not build a new empty state.
    auto* detail = page.emptyState()->findChild<QLabel*>(QStringLiteral("emptyDetail"));
    ASSERT_TRUE(detail);
    EXPECT_EQ(detail->text(), "Start one with the New chat button above \u2014 it runs on its computer.");
    // The sentence can hold the name of a computer, as it does further down. Plain text keeps
    // markup in such a name from being interpreted.
    EXPECT_EQ(detail->textFormat(), Qt::PlainText);
    savePages(page, "remote-empty");

    // No link to that Mac: the store says so and the page stays as it was.
    QTest::mouseClick(page.newChatButton(), Qt::LeftButton);
    ASSERT_TRUE(processEventsUntil([&] { return f.store->lastError().has_value(); }));
    EXPECT_EQ(*f.store->lastError(),
              "That computer isn\u2019t reachable right now \u2014 the chat wasn\u2019t started.");
    EXPECT_TRUE(page.emptyState()->isVisible());

    // Shown for another project in place.
    page.setProject(ProjectSummary(ProjectID("near"), "Near", false, false, false, "lab", "Lab"));
    EXPECT_EQ(page.nameLabel()->text(), "Near");
    EXPECT_EQ(detail->text(), "Start one with the New chat button above \u2014 it runs on Lab.");
}

} // namespace
} // namespace morvane
