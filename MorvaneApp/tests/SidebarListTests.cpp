#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QAccessible>
#include <QApplication>
#include <QContextMenuEvent>
#include <QGraphicsOpacityEffect>
#include <QHelpEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPaintEvent>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <QToolTip>
#include <QTreeView>
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../../MorvaneCore/tests/AppStore/AppStoreSidebarDispatchTestAccess.h"
#include "Foundation/UserDefaults.h"
#include "MorvaneAppRules/RootViewState.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/Chats/Chats.h"
#include "MorvaneCore/AppStore/Todos/TodoList.h"
#include "MorvaneCore/Session/TranscriptFile.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"
#include "QtSupport/QtLoopStore.h"
#include "QtSupport/QtTestSupport.h"
#include "RootView/ProjectHeader.h"
#include "RootView/RootView.h"
#include "RootView/SidebarList.h"
#include "RootView/SidebarListModel.h"
#include "RootView/SidebarListRows.h"
#include "RootView/SidebarTopSection.h"
#include "Support/TempDir.h"
#include "Theme/ThemePreferences.h"
#include "Widgets/AnimationTimer.h"
#include "Widgets/SearchField.h"
#include "Widgets/SessionRow.h"

namespace morvane {
namespace {

using testing::drainEvents;
using testing::processEventsUntil;
using testing::saveViewPNG;
using testing::TempDir;

Project listedProject(const std::string& id, const std::string& name) {
    Project p;
    p.id = ProjectID(id);
    p.name = name;
    p.rootPath = "/src/" + id;
    p.defaultBranch = GitRef("main");
    return p;
}

SessionSummary listedChat(const std::string& id, const std::string& projectID, const std::string& title,
                          double at) {
    SessionSummary s;
    s.id = SessionID(id);
    s.projectID = ProjectID(projectID);
    s.title = title;
    s.status = SessionStatus::awaitingInput;
    s.createdAt = s.updatedAt = Date::fromReferenceSeconds(at);
    return s;
}

// Every announcement the model makes, by kind.
struct Announcements {
    int dataChanged = 0, inserted = 0, removed = 0, moved = 0, layout = 0, reset = 0;
    int changedRows = 0;
    void clear() { *this = {}; }
    int structural() const { return inserted + removed + moved + layout + reset; }
};

class SidebarListTest : public ::testing::Test {
protected:
    SidebarListTest() {
        testing::ensureQtApplication();
        AppStore::Arguments arguments;
        arguments.transcriptsDir = "/nonexistent/Morvane/sessions";
        arguments.now = [] { return Date::fromReferenceSeconds(1000); };
        store = AppStore::create(testing::qtMainExecutor(), settings, std::move(arguments));
    }
    ~SidebarListTest() override {
        tester.reset();
        list.reset();
        drainEvents();
    }

    void show() {
        list = std::make_unique<SidebarList>(sidebarListParts(store), state, defaults);
        list->resize(306, 640);
        list->show();
        tester = std::make_unique<QAbstractItemModelTester>(
            list->model(), QAbstractItemModelTester::FailureReportingMode::Fatal);
        auto* model = list->model();
        QObject::connect(model, &QAbstractItemModel::dataChanged,
                         [this](const QModelIndex& a, const QModelIndex& b) {
                             ++seen.dataChanged;
                             seen.changedRows += b.row() - a.row() + 1;
                         });
        QObject::connect(model, &QAbstractItemModel::rowsInserted, [this] { ++seen.inserted; });
        QObject::connect(model, &QAbstractItemModel::rowsRemoved, [this] { ++seen.removed; });
        QObject::connect(model, &QAbstractItemModel::rowsMoved, [this] { ++seen.moved; });
        QObject::connect(model, &QAbstractItemModel::layoutChanged, [this] { ++seen.layout; });
        QObject::connect(model, &QAbstractItemModel::modelReset, [this] { ++seen.reset; });
        settle();
    }
    // Lets the list read what changed and give the visible rows their widgets.
    void settle() {
        for (int i = 0; i < 3; ++i)
            drainEvents();
    }

    void fill() {
        AppStoreSidebarDispatchTestAccess::showProjects(
            *store,
            {listedProject("web", "Web"), listedProject("tools", "Tools"), listedProject("empty", "Empty")});
        std::vector<SessionSummary> rows{listedChat("1", "web", "Fix the API client", 50),
                                         listedChat("2", "web", "Fix the client", 40),
                                         listedChat("3", "web", "Write the release notes", 30),
                                         listedChat("4", "web", "Profile the importer", 20),
                                         listedChat("5", "tools", "Parser fuzzing", 45)};
        auto archived = listedChat("6", "tools", "Old parser spike", 10);
        archived.archived = true;
        rows.push_back(archived);
        store->setSummaries(rows);
        Todo todo;
        todo.id = TodoID("t1");
        todo.text = "fix the parser's error positions";
        store->todoList().stateForTesting().setTodos({todo});
    }

    std::vector<std::string> shownTitles() const {
        std::vector<std::string> out;
        const auto& rows = list->model()->rows();
        for (const auto& row : rows)
            out.push_back(list->model()
                              ->data(list->model()->index(static_cast<int>(&row - rows.data())))
                              .toString()
                              .toStdString());
        return out;
    }
    std::vector<SidebarRowKind> kinds() const {
        std::vector<SidebarRowKind> out;
        for (const auto& row : list->model()->rows())
            out.push_back(row.kind);
        return out;
    }

    // What a tooltip over this point of the list's viewport says; empty for none.
    QString toolTipAt(QPoint at) const {
        QWidget* viewport = list->view()->viewport();
        QHelpEvent help(QEvent::ToolTip, at, viewport->mapToGlobal(at));
        // A tip shown leaves the event accepted.
        QApplication::sendEvent(viewport, &help);
        return help.isAccepted() ? QToolTip::text() : QString();
    }

    InMemorySettingsStore settings;
    UserDefaults defaults{settings};
    RootViewState state;
    std::shared_ptr<AppStore> store;
    std::unique_ptr<SidebarList> list;
    std::unique_ptr<QAbstractItemModelTester> tester;
    Announcements seen;
};

TEST_F(SidebarListTest, ChangesAreAnnouncedRowByRowNeverAsAReset) {
    show();
    fill();
    settle();
    EXPECT_EQ(seen.reset, 0);
    EXPECT_EQ(seen.layout, 0);
    saveViewPNG(*list, "SidebarList/projects");

    // One chat's status: one change of one row.
    seen.clear();
    store->modifySummaries([](auto& rows) { rows[1].status = SessionStatus::running; });
    settle();
    EXPECT_EQ(seen.dataChanged, 1);
    EXPECT_EQ(seen.changedRows, 1);
    EXPECT_EQ(seen.structural(), 0);

    // A new favourite moves to the top of its project: one move (and its row's change).
    seen.clear();
    store->modifySummaries([](auto& rows) { rows[3].favorite = true; });
    settle();
    EXPECT_EQ(seen.moved, 1);
    EXPECT_EQ(seen.inserted + seen.removed + seen.layout + seen.reset, 0);
    const auto& rows = list->model()->rows();
    const int header = list->model()->indexOf("project:local-web");
    ASSERT_GE(header, 0);
    EXPECT_EQ(rows[static_cast<std::size_t>(header) + 1].session->title, "Profile the importer");

    // A new chat: one insertion; its removal: one removal.
    seen.clear();
    store->modifySummaries([](auto& rows) { rows.push_back(listedChat("7", "tools", "Brand new", 60)); });
    settle();
    EXPECT_EQ(seen.inserted, 1);
    EXPECT_EQ(seen.removed + seen.moved + seen.layout + seen.reset, 0);
    seen.clear();
    store->modifySummaries([](auto& rows) { rows.pop_back(); });
    settle();
    EXPECT_EQ(seen.removed, 1);
    EXPECT_EQ(seen.inserted + seen.moved + seen.layout + seen.reset, 0);
}

TEST_F(SidebarListTest, TypingASearchFiltersWhileTheFieldKeepsItsWidgetAndFocus) {
    fill();
    show();
    SearchField* field = list->searchField();
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->lineEdit()->placeholderText(), "Search chats & to-dos");
    EXPECT_TRUE(field->clearButton()->isHidden());
    const QColor secondary = field->iconColour();
    field->lineEdit()->setFocus();
    seen.clear();
    for (const char c : std::string("web fix")) {
        QTest::keyClick(field->lineEdit(), c);
        settle();
        ASSERT_EQ(list->searchField(), field) << "the field's widget survived every keystroke";
    }
    EXPECT_EQ(state.searchText(), "web fix");
    EXPECT_EQ(seen.reset, 0);
    EXPECT_TRUE(field->lineEdit()->hasFocus());
    EXPECT_FALSE(field->clearButton()->isHidden());
    EXPECT_NE(field->iconColour(), secondary);
    EXPECT_EQ(shownTitles(),
              (std::vector<std::string>{"", "", "", "Web", "Fix the API client", "Fix the client"}));
    saveViewPNG(*list, "SidebarList/search");

    // To-dos match too, under their header.
    field->lineEdit()->clear();
    QTest::keyClicks(field->lineEdit(), "parser");
    settle();
    EXPECT_EQ(shownTitles(), (std::vector<std::string>{"", "", "", "Tools", "Parser fuzzing", "Archived (1)",
                                                       "Old parser spike", "To-dos (1)",
                                                       "fix the parser's error positions"}));
    saveViewPNG(*list, "SidebarList/search-todos");
    EXPECT_EQ(list->rowWidget("todo:t1"), nullptr) << "a to-do result is painted";
    const QRect result = list->rowRect("todo:t1");
    ASSERT_FALSE(result.isEmpty());
    EXPECT_EQ(toolTipAt(result.center()), "Open this to-do");
    QTest::mouseClick(list->view()->viewport(), Qt::LeftButton, {}, result.center());
    EXPECT_EQ(store->editingTodoID(), TodoID("t1"));

    // Spaces count as text for the field, yet search nothing.
    field->lineEdit()->clear();
    QTest::keyClick(field->lineEdit(), ' ');
    settle();
    EXPECT_FALSE(field->clearButton()->isHidden());
    EXPECT_NE(field->iconColour(), secondary);
    const auto unfiltered = kinds();
    EXPECT_EQ(std::count(unfiltered.begin(), unfiltered.end(), SidebarRowKind::noChatsHint), 1);
    EXPECT_EQ(std::count(unfiltered.begin(), unfiltered.end(), SidebarRowKind::todoResult), 0);

    // The clear button empties the bound text and goes.
    QTest::mouseClick(field->clearButton(), Qt::LeftButton);
    settle();
    EXPECT_EQ(state.searchText(), "");
    EXPECT_TRUE(field->clearButton()->isHidden());
    EXPECT_EQ(field->iconColour(), secondary);
}

TEST_F(SidebarListTest, OddSearchTextsFilterByTheStoresRules) {
    fill();
    store->modifySummaries([](auto& rows) {
        rows.push_back(listedChat("8", "tools", "École des chats", 5));
        rows.push_back(listedChat("9", "tools", "Tab\u00a0separated", 4));
        rows.push_back(listedChat("10", "tools", std::string(2000, 'w') + "\nsecond line", 3));
    });
    show();
    auto chatTitles = [&] {
        std::vector<std::string> out;
        for (const auto& row : list->model()->rows())
            if (row.session) out.push_back(row.session->title.substr(0, 20));
        return out;
    };
    const auto everything = chatTitles();
    struct Case {
        std::string search;
        std::vector<std::string> titles;
    };
    for (const Case& c : std::vector<Case>{
             {" \t\n\r\u2028", everything},
             {"api fix", {"Fix the API client"}},
             {"web fix", {"Fix the API client", "Fix the client"}},
             {"ÉCOLE", {"École des chats"}},
             {"tab\u00a0sep", {"Tab\u00a0separated"}},
             {"fix\u00a0the", {}},
             {std::string(10000, 'w'), {}},
             {"wwwwwwww second", {std::string(20, 'w')}}, // a title of 2,000 characters and a line break
         }) {
        state.setSearchText(c.search);
        settle();
        EXPECT_EQ(chatTitles(), c.titles) << c.search.substr(0, 20);
        ASSERT_NE(list->searchField(), nullptr);
        if (c.search.find_first_of("\n\r") == std::string::npos)
            EXPECT_EQ(list->searchField()->text().toStdString(), c.search)
                << "the field shows the bound text";
    }
    EXPECT_EQ(seen.reset, 0);
}

TEST_F(SidebarListTest, CollapseAndArchiveTogglesChangeTheRowsInPlace) {
    fill();
    show();
    auto count = [&](SidebarRowKind kind) {
        const auto all = kinds();
        return std::count(all.begin(), all.end(), kind);
    };
    EXPECT_EQ(count(SidebarRowKind::collapseToggle), 1);
    EXPECT_EQ(count(SidebarRowKind::chat), 5);
    seen.clear();
    state.modifyCollapsedProjects([](auto& set) { set.insert(ProjectID("web")); });
    settle();
    EXPECT_EQ(count(SidebarRowKind::chat), 4);
    EXPECT_EQ(seen.removed, 1);
    EXPECT_EQ(seen.reset + seen.layout, 0);
    saveViewPNG(*list, "SidebarList/collapsed");

    state.modifyExpandedArchive([](auto& set) { set.insert(ProjectID("tools")); });
    Project gone = listedProject("gone", "Retired tool");
    store->setArchivedProjects({gone});
    state.setArchivedProjectsExpanded(true);
    settle();
    EXPECT_EQ(count(SidebarRowKind::archivedChat), 1);
    EXPECT_EQ(count(SidebarRowKind::archivedProject), 1);
    // The headers' rows read as their widgets' words.
    const auto read = [&](SidebarRowKind kind) {
        for (int i = 0; i < list->model()->rowCount(); ++i)
            if (list->model()->row(i).kind == kind)
                return list->model()->index(i).data(Qt::AccessibleTextRole).toString().toStdString();
        return std::string();
    };
    EXPECT_EQ(read(SidebarRowKind::archivedHeader), "Archived (1)");
    EXPECT_EQ(read(SidebarRowKind::archivedProjectsHeader), "Archived Projects (1)");

    // Archiving a chat moves its row under the archive's header.
    const auto chatRow = list->model()->indexOf("chat:local-5");
    ASSERT_GE(chatRow, 0);
    store->modifySummaries([](auto& rows) { rows[4].archived = true; });
    settle();
    EXPECT_EQ(list->model()->row(list->model()->indexOf("chat:local-5")).kind, SidebarRowKind::archivedChat);
    EXPECT_EQ(seen.reset, 0);
    saveViewPNG(*list, "SidebarList/archives");
}

TEST_F(SidebarListTest, WaitingRowsOpenOnAClickAndGoOnCancel) {
    fill();
    store->setPendingSpanfieldDispatches(
        {{.id = "d1", .projectID = ProjectID("empty"), .message = "Port the build\nto the new runner"},
         {.id = "d2",
          .projectID = ProjectID("empty"),
          .message = "",
          .failure = "The runner refused the chat"}});
    show();
    auto rowOf = [&](const std::string& id) { return list->model()->row(list->model()->indexOf(id)); };
    ASSERT_GE(list->model()->indexOf("dispatch:d1"), 0);
    ASSERT_GE(list->model()->indexOf("dispatch:d2"), 0);
    EXPECT_EQ(list->rowWidget("dispatch:d1"), nullptr) << "a waiting row is painted";
    EXPECT_EQ(rowOf("dispatch:d1").title, "Port the build");
    EXPECT_EQ(rowOf("dispatch:d1").statusLine, "Provisioning a cloud runner…");
    EXPECT_FALSE(rowOf("dispatch:d1").dispatch->failure);
    EXPECT_EQ(rowOf("dispatch:d2").title, "New Spanfield chat");
    EXPECT_EQ(rowOf("dispatch:d2").statusLine, "The runner refused the chat");
    EXPECT_TRUE(rowOf("dispatch:d2").dispatch->failure);
    EXPECT_TRUE(list->animating()) << "the waiting row's spinner turns";

    QWidget* viewport = list->view()->viewport();
    QTest::mouseClick(viewport, Qt::LeftButton, {}, list->rowRect("dispatch:d1").center());
    settle();
    EXPECT_TRUE(rowOf("dispatch:d1").open);
    QTest::mouseClick(viewport, Qt::LeftButton, {}, list->rowRect("dispatch:d2").center());
    settle();
    EXPECT_FALSE(rowOf("dispatch:d1").open);
    EXPECT_TRUE(rowOf("dispatch:d2").open);
    ASSERT_TRUE(store->openPendingSpanfield());
    EXPECT_EQ(store->openPendingSpanfield()->id, "d2");
    saveViewPNG(*list, "SidebarList/waiting");

    std::unique_ptr<QMenu> menu(list->makeMenu("dispatch:d1", nullptr));
    ASSERT_TRUE(menu);
    ASSERT_EQ(menu->actions().size(), 1);
    EXPECT_EQ(menu->actions().front()->text(), "Cancel");
    menu->actions().front()->trigger();
    ASSERT_TRUE(processEventsUntil([&] { return list->model()->indexOf("dispatch:d1") < 0; }));
    EXPECT_EQ(store->pendingSpanfieldDispatches().size(), 1u);
}

TEST_F(SidebarListTest, WithoutProjectsTheListSaysHowToBeginAndTheCardHeightWaitsForAChat) {
    show();
    EXPECT_EQ(kinds(),
              (std::vector<SidebarRowKind>{SidebarRowKind::searchField, SidebarRowKind::modeSwitcher,
                                           SidebarRowKind::topSection, SidebarRowKind::noProjectsHint}));
    EXPECT_EQ(state.sessionCardHeight(), 44);
    saveViewPNG(*list, "SidebarList/no-projects");
    fill();
    settle();
    EXPECT_GT(state.sessionCardHeight(), 0);
}

// Counts the paints of a widget that cover the whole of it.
class WholePaints : public QObject {
public:
    explicit WholePaints(QWidget& widget) : widget_(widget) { widget.installEventFilter(this); }
    int count = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == &widget_ && event->type() == QEvent::Paint &&
            static_cast<QPaintEvent*>(event)->region().contains(widget_.rect()))
            ++count;
        return false;
    }

private:
    QWidget& widget_;
};

// A row's widget asks for a new layout whenever its contents change; the rows move, and the whole
// list is painted again, only when its size changed.
TEST_F(SidebarListTest, ARowWidgetMovesTheRowsBelowOnlyWhenItsSizeChanges) {
    fill();
    show();
    QWidget* holder = list->rowWidget("search-field");
    ASSERT_NE(holder, nullptr);
    ASSERT_NE(holder->layout(), nullptr);
    const QRect header = list->rowRect("project:local-web");
    ASSERT_FALSE(header.isEmpty());
    WholePaints paints(*list->view()->viewport());

    // What Qt posts when a layout inside the widget is invalidated, its size hint unchanged.
    QCoreApplication::postEvent(holder, new QEvent(QEvent::LayoutRequest));
    settle();
    EXPECT_EQ(paints.count, 0) << "a widget of the same size repaints the whole list";
    EXPECT_EQ(list->rowRect("project:local-web"), header);

    // Growing, then shrinking back: each a change of size after a layout of the same size.
    const int height = holder->sizeHint().height();
    auto* extra = new QWidget;
    extra->setFixedHeight(30);
    holder->layout()->addWidget(extra);
    settle();
    const int grown = holder->sizeHint().height() - height;
    EXPECT_GE(grown, 30);
    EXPECT_EQ(list->rowRect("project:local-web"), header.translated(0, grown));
    delete extra;
    settle();
    EXPECT_EQ(list->rowRect("project:local-web"), header);
}

// The chats, to-do results, waiting rows and hints are painted by the list: no widget stands on
// them, yet clicks, the context menu, the keyboard and screen readers reach them through the view.
TEST_F(SidebarListTest, PaintedRowsHoldNoWidgetsYetAnswerClicksMenusKeysAndScreenReaders) {
    fill();
    show();
    const auto& rows = list->model()->rows();
    int widgets = 0;
    for (const SidebarRow& row : rows) {
        const bool painted =
            row.kind == SidebarRowKind::chat || row.kind == SidebarRowKind::archivedChat ||
            row.kind == SidebarRowKind::todoResult || row.kind == SidebarRowKind::pendingDispatch ||
            row.kind == SidebarRowKind::noChatsHint || row.kind == SidebarRowKind::noProjectsHint;
        if (painted)
            EXPECT_EQ(list->rowWidget(row.id), nullptr) << row.id;
        else if (list->rowWidget(row.id))
            ++widgets;
    }
    EXPECT_EQ(
        static_cast<int>(list->view()->viewport()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly).size()),
        widgets)
        << "only the controls and headers hold widgets";

    // A painted chat row is as high as the chat row widget with the same values.
    const auto input = list->chatRowInput("chat:local-1");
    ASSERT_TRUE(input);
    SessionRow sample(*input);
    sample.setFont(list->view()->font());
    EXPECT_EQ(list->rowRect("chat:local-1").height(), sample.sizeHint().height());

    QWidget* viewport = list->view()->viewport();
    QTest::mouseClick(viewport, Qt::LeftButton, {}, list->rowRect("chat:local-2").center());
    settle();
    EXPECT_EQ(store->openSessionID(), SessionID("2"));
    EXPECT_TRUE(list->chatRowInput("chat:local-2")->isSelected) << "the selection follows the store";
    // A press on one row and a release on another is no click.
    QTest::mousePress(viewport, Qt::LeftButton, {}, list->rowRect("chat:local-3").center());
    QTest::mouseRelease(viewport, Qt::LeftButton, {}, list->rowRect("chat:local-4").center());
    settle();
    EXPECT_EQ(store->openSessionID(), SessionID("2"));

    // The context menu holds the row's entries, in order.
    const QPoint at = list->rowRect("chat:local-3").center();
    QContextMenuEvent menuEvent(QContextMenuEvent::Mouse, at, viewport->mapToGlobal(at));
    QApplication::sendEvent(viewport, &menuEvent);
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    ASSERT_NE(menu, nullptr);
    std::vector<std::string> expected, shown;
    for (const RowMenuEntry& entry : list->menuEntries("chat:local-3"))
        if (entry.kind != RowMenuEntry::Kind::divider) expected.push_back(entry.text);
    for (QAction* action : menu->actions())
        if (!action->isSeparator()) shown.push_back(action->text().toStdString());
    EXPECT_EQ(shown, expected);
    EXPECT_FALSE(expected.empty());
    menu->close();
    settle();
    // Running "Rename…" sets the window's state as the widget row's menu did.
    for (const RowMenuEntry& entry : list->menuEntries("chat:local-3"))
        if (entry.kind == RowMenuEntry::Kind::action && entry.action.command == RowCommand::renameSession)
            list->perform("chat:local-3", entry.action);
    ASSERT_TRUE(state.renamingSession());
    EXPECT_EQ(state.renamingSession()->id, SessionID("3"));
    EXPECT_EQ(state.renameSessionDraft(), "Write the release notes");

    // Return opens the current row.
    list->view()->setCurrentIndex(list->model()->index(list->model()->indexOf("chat:local-4")));
    QTest::keyClick(list->view(), Qt::Key_Return);
    settle();
    EXPECT_EQ(store->openSessionID(), SessionID("4"));

    // Every painted row is named to screen readers, with what its row says after the name.
    QAccessibleInterface* tree = QAccessible::queryAccessibleInterface(list->view());
    ASSERT_NE(tree, nullptr);
    // The list's own children are its rows in order: the painted ones as list items (the
    // widgets among them, such as the recents' rows, are the widgets' own objects).
    std::map<std::string, std::string> named;
    for (int i = 0; i < tree->childCount(); ++i)
        if (QAccessibleInterface* row = tree->child(i); row && row->role() == QAccessible::ListItem)
            named.emplace(row->text(QAccessible::Name).toStdString(),
                          row->text(QAccessible::Description).toStdString());
    for (const char* name : {"Fix the API client", "Parser fuzzing", "No chats yet"})
        EXPECT_TRUE(named.contains(name)) << name;
    EXPECT_EQ(QString::fromStdString(named["Fix the API client"]),
              list->model()
                  ->index(list->model()->indexOf("chat:local-1"))
                  .data(Qt::AccessibleDescriptionRole)
                  .toString());
    EXPECT_FALSE(named["Fix the API client"].empty());

    // What shows is what the view shows now: scrolled to its end, the last row shows.
    list->resize(list->width(), 160);
    settle();
    list->view()->scrollToBottom();
    settle();
    const int last = list->model()->rowCount() - 1;
    ASSERT_TRUE(
        list->view()->viewport()->rect().intersects(list->view()->visualRect(list->model()->index(last))));
    QAccessibleInterface* lastRow = tree->child(last);
    ASSERT_NE(lastRow, nullptr);
    EXPECT_FALSE(lastRow->state().invisible) << lastRow->text(QAccessible::Name).toStdString();
}

// One clock for the whole list: it swings the attention fills, fades rows that come in over
// 0.22 s, and stops once nothing moves.
// A project header the view let go is kept and taken by the next header that comes in: it must
// then show and act for its new project, never the one it stood for before.
TEST_F(SidebarListTest, HeadersTakenAgainForOtherProjectsShowAndOpenThoseProjects) {
    std::vector<Project> projects;
    std::vector<SessionSummary> chats;
    for (int p = 0; p < 14; ++p) {
        const std::string id = "p" + std::to_string(p);
        projects.push_back(listedProject(id, "Project " + std::to_string(p)));
        for (int c = 0; c < 3; ++c)
            chats.push_back(listedChat(id + "-" + std::to_string(c), id,
                                       "Chat " + std::to_string(c) + " of " + id, 1000 - p * 10 - c));
    }
    AppStoreSidebarDispatchTestAccess::showProjects(*store, projects);
    store->setSummaries(chats);
    show();
    auto checkHeaders = [&](const char* when) {
        int checked = 0;
        for (const SidebarRow& row : list->model()->rows()) {
            if (row.kind != SidebarRowKind::projectHeader) continue;
            auto* header = dynamic_cast<ProjectHeader*>(list->rowWidget(row.id));
            if (!header) continue;
            ++checked;
            EXPECT_EQ(header->project().id, row.project->id) << when << ": " << row.id;
            EXPECT_EQ(header->nameButton()->accessibleName().toStdString(), row.project->name) << when;
            EXPECT_TRUE(header->isVisible()) << when << ": " << row.id;
        }
        EXPECT_GT(checked, 0) << when;
    };
    checkHeaders("at first");
    QScrollBar* bar = list->view()->verticalScrollBar();
    // Down and back, then a search that leaves a header per project on screen and its end.
    for (const int value : {bar->maximum(), 0, bar->maximum() / 2, 0}) {
        bar->setValue(value);
        settle();
        checkHeaders("after scrolling");
    }
    state.setSearchText("Chat 2");
    settle();
    checkHeaders("while searching");
    state.setSearchText("");
    settle();
    checkHeaders("after the search");
    // Hidden spares never pile up beyond a screenful or two.
    int hidden = 0;
    for (QWidget* child : list->view()->viewport()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        if (child->isHidden() && dynamic_cast<ProjectHeader*>(child)) ++hidden;
    EXPECT_LE(hidden, 48);

    // A click on a header that was taken again opens its own project.
    state.setSearchText("Chat 2");
    settle();
    for (const SidebarRow& row : list->model()->rows()) {
        if (row.kind != SidebarRowKind::projectHeader) continue;
        auto* header = dynamic_cast<ProjectHeader*>(list->rowWidget(row.id));
        if (!header || row.project->id == ProjectID("p0")) continue;
        QTest::mouseClick(header->nameButton(), Qt::LeftButton);
        settle();
        EXPECT_EQ(store->openProjectID(), row.project->id);
        break;
    }
}

TEST_F(SidebarListTest, OneClockPulsesAttentionRowsAndFadesRowsComingIn) {
    using namespace std::chrono_literals;
    ManualAnimationTimer clock;
    AnimationTimer::Override timers{clock};
    fill();
    // Only the two chats waiting for an approval need the user.
    store->modifySummaries([](auto& rows) {
        for (auto& row : rows)
            row.status = SessionStatus::idle;
        rows[0].status = SessionStatus::awaitingApproval;
        rows[4].status = SessionStatus::awaitingApproval;
    });
    show();
    (void)list->grab();
    EXPECT_TRUE(list->animating());
    EXPECT_NEAR(list->attentionOpacity("chat:local-1"), 0.10, 1e-9) << "a fresh pulse starts low";
    EXPECT_EQ(list->attentionOpacity("chat:local-2"), 0);
    // Besides the list's one, only the widget rows of the top section hold pulses of their own.
    std::size_t widgetPulses = 0;
    for (const SessionRow* row : list->findChildren<SessionRow*>())
        widgetPulses += row->content().tint == RowTint::attentionPulse ? 1 : 0;
    EXPECT_EQ(clock.pending(), widgetPulses + 1);
    clock.advance(1300ms);
    EXPECT_NEAR(list->attentionOpacity("chat:local-1"), 0.30, 0.01);
    EXPECT_NEAR(list->attentionOpacity("chat:local-5"), 0.30, 0.01);
    clock.advance(1300ms);
    EXPECT_NEAR(list->attentionOpacity("chat:local-1"), 0.10, 0.01);

    store->modifySummaries([](auto& rows) {
        rows[0].status = SessionStatus::idle;
        rows[4].status = SessionStatus::idle;
    });
    settle();
    clock.advance(65ms);
    EXPECT_FALSE(list->animating()) << "the clock stops with nothing to move";
    EXPECT_EQ(list->attentionOpacity("chat:local-1"), 0);

    // A new chat fades in; the rows already shown stand.
    store->modifySummaries([](auto& rows) {
        rows.push_back(listedChat("7", "tools", "Brand new", 60));
        rows.back().status = SessionStatus::idle;
    });
    settle();
    EXPECT_EQ(list->fadeOpacity("chat:local-7"), 0);
    EXPECT_EQ(list->fadeOpacity("chat:local-5"), 1);
    EXPECT_TRUE(list->animating());
    clock.advance(100ms);
    EXPECT_NEAR(list->fadeOpacity("chat:local-7"), 100.0 / 220, 0.01);
    clock.advance(120ms);
    EXPECT_EQ(list->fadeOpacity("chat:local-7"), 1);
    clock.advance(20ms);
    EXPECT_FALSE(list->animating());

    // With less motion the fill stands at 0.18 and nothing runs.
    AnimationTimer::setReducesMotion(true);
    store->modifySummaries([](auto& rows) { rows[1].status = SessionStatus::awaitingApproval; });
    settle();
    (void)list->grab();
    EXPECT_EQ(list->attentionOpacity("chat:local-2"), 0.18);
    EXPECT_FALSE(list->animating());
    AnimationTimer::setReducesMotion(false);
}

// What the window's start-up load brings is nobody's doing: while it runs, rows come and go at
// once, neither fading in nor out; once it has run, the same changes move again.
TEST_F(SidebarListTest, RowsTheStartupLoadBringsComeAndGoAtOnce) {
    ManualAnimationTimer clock;
    AnimationTimer::Override timers{clock};
    fill();
    show();
    auto addChat = [&](const std::string& id) {
        store->modifySummaries([&](auto& rows) {
            rows.push_back(listedChat(id, "tools", "Loaded " + id, 60));
            rows.back().status = SessionStatus::idle;
        });
        settle();
    };
    auto dropChat = [&](const std::string& id) {
        store->modifySummaries([&](auto& rows) {
            std::erase_if(rows, [&](const SessionSummary& s) { return s.id == SessionID(id); });
        });
        settle();
    };

    state.setStartupLoading(true);
    dropChat("2");
    addChat("7");
    ASSERT_GE(list->model()->indexOf("chat:local-7"), 0);
    EXPECT_EQ(list->fadeOpacity("chat:local-7"), 1);
    EXPECT_FALSE(list->isLeaving("chat:local-2"));

    state.setStartupLoading(false);
    ASSERT_FALSE(list->rowRect("chat:local-7").isEmpty());
    dropChat("7");
    addChat("8");
    EXPECT_EQ(list->fadeOpacity("chat:local-8"), 0);
    EXPECT_TRUE(list->isLeaving("chat:local-7"));
}

// A painted row that leaves still shows where it stood, fading out over 0.22 s on the list's one
// clock over the rows that closed up beneath it, then is gone; one that comes back meanwhile
// stands again.
TEST_F(SidebarListTest, RowsThatLeaveFadeOutWhereTheyStoodThenGo) {
    using namespace std::chrono_literals;
    ManualAnimationTimer clock;
    AnimationTimer::Override timers{clock};
    fill();
    show();
    const int below = list->model()->indexOf("chat:local-3");
    const QRect stood = list->rowRect("chat:local-2");
    ASSERT_FALSE(stood.isEmpty());
    // How far below the row above it the leaving row stood: the list above may move as the row
    // goes (the top section's count of recent chats shrinks), and the fading row moves with it.
    const int belowAbove = stood.top() - list->rowRect("chat:local-1").bottom();
    auto picture = [&] { return list->grab().toImage(); };
    const QImage before = picture();
    // How far two pictures differ, the first where the row stood, the second where it stands
    // now (below the row above it) or, once gone, where it would.
    QRect now;
    auto region = [&](const QImage& image, const QRect& rect) {
        const qreal ratio = image.devicePixelRatio();
        return QRect(list->view()->viewport()->mapTo(list.get(), rect.topLeft()) * ratio,
                     rect.size() * ratio);
    };
    auto distanceAt = [&](const QImage& a, const QRect& atA, const QImage& b, const QRect& atB) {
        const QRect ra = region(a, atA), rb = region(b, atB);
        long sum = 0;
        for (int y = 0; y < ra.height(); ++y)
            for (int x = 0; x < ra.width(); ++x)
                sum += std::abs(qGray(a.pixel(ra.left() + x, ra.top() + y)) -
                                qGray(b.pixel(rb.left() + x, rb.top() + y)));
        return sum;
    };
    auto distance = [&](const QImage& a, const QImage& b) {
        return distanceAt(a, &a == &before ? stood : now, b, &b == &before ? stood : now);
    };

    store->modifySummaries([](auto& rows) {
        std::erase_if(rows, [](const SessionSummary& s) { return s.id == SessionID("2"); });
    });
    settle();
    EXPECT_EQ(list->model()->indexOf("chat:local-2"), -1);
    EXPECT_EQ(list->model()->indexOf("chat:local-3"), below - 1) << "the rows below close up at once";
    EXPECT_TRUE(list->isLeaving("chat:local-2"));
    now = list->leavingRect("chat:local-2");
    EXPECT_EQ(now,
              QRect(QPoint(stood.left(), list->rowRect("chat:local-1").bottom() + belowAbove), stood.size()))
        << "it stands below the row that stood above it";
    EXPECT_EQ(list->rowRect("chat:local-3").top(), now.top()) << "over the row that closed up beneath it";
    EXPECT_EQ(list->leavingOpacity("chat:local-2"), 1);
    EXPECT_TRUE(list->animating());
    const QImage leaving = picture();

    clock.advance(100ms);
    EXPECT_NEAR(list->leavingOpacity("chat:local-2"), 1 - 100.0 / 220, 0.01);
    const QImage mid = picture();
    saveViewPNG(*list, "SidebarList/leaving-mid-fade");

    clock.advance(140ms);
    EXPECT_FALSE(list->isLeaving("chat:local-2"));
    const QImage after = picture();
    // As it leaves it looks as it stood; mid-fade it is half way to what closed up beneath it.
    EXPECT_LT(distance(leaving, before), distance(leaving, after));
    EXPECT_GT(distance(mid, after), 0);
    EXPECT_LT(distance(mid, after), distance(leaving, after));
    EXPECT_TRUE(list->leavingRect("chat:local-2").isEmpty());

    // One that comes back before its fade ends stands again.
    store->modifySummaries([](auto& rows) {
        std::erase_if(rows, [](const SessionSummary& s) { return s.id == SessionID("3"); });
    });
    settle();
    ASSERT_TRUE(list->isLeaving("chat:local-3"));
    clock.advance(60ms);
    store->modifySummaries(
        [](auto& rows) { rows.push_back(listedChat("3", "web", "Write the release notes", 30)); });
    settle();
    EXPECT_FALSE(list->isLeaving("chat:local-3"));
    EXPECT_GE(list->model()->indexOf("chat:local-3"), 0);

    // With less motion, and for many rows at once, rows go at once.
    AnimationTimer::setReducesMotion(true);
    store->modifySummaries([](auto& rows) {
        std::erase_if(rows, [](const SessionSummary& s) { return s.id == SessionID("4"); });
    });
    settle();
    EXPECT_FALSE(list->isLeaving("chat:local-4"));
    AnimationTimer::setReducesMotion(false);
}

TEST_F(SidebarListTest, RowsLeavingInSeveralRunsOfOneChangeEachFadeWhereTheyStood) {
    ManualAnimationTimer clock;
    AnimationTimer::Override timers{clock};
    fill();
    show();
    // Two runs apart, announced one after the other within the one change: the second is placed
    // from where the rows stood before the change, not from the list as the first left it.
    struct Case {
        std::string leaving, above;
    };
    const std::vector<Case> cases{{"chat:local-2", "chat:local-1"}, {"chat:local-4", "chat:local-3"}};
    std::map<std::string, QRect> stood;
    for (const Case& c : cases)
        for (const std::string& id : {c.leaving, c.above}) {
            stood[id] = list->rowRect(id);
            ASSERT_FALSE(stood[id].isEmpty()) << id;
        }
    seen.clear();
    store->modifySummaries([](auto& rows) {
        std::erase_if(
            rows, [](const SessionSummary& s) { return s.id == SessionID("2") || s.id == SessionID("4"); });
    });
    settle();
    EXPECT_EQ(seen.removed, 2) << "two runs, so that each is announced on its own";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.leaving);
        ASSERT_TRUE(list->isLeaving(c.leaving));
        const int belowAbove = stood[c.leaving].top() - stood[c.above].bottom();
        EXPECT_EQ(list->leavingRect(c.leaving),
                  QRect(QPoint(stood[c.leaving].left(), list->rowRect(c.above).bottom() + belowAbove),
                        stood[c.leaving].size()));
    }
    saveViewPNG(*list, "SidebarList/leaving-two-runs");
    // The widgets of the rows that keep one cover their rows exactly.
    for (const std::string id : {"search-field", "project:local-web", "project:local-tools"}) {
        QWidget* widget = list->rowWidget(id);
        ASSERT_NE(widget, nullptr) << id;
        EXPECT_EQ(widget->geometry(), list->rowRect(id)) << id;
    }
}

TEST_F(SidebarListTest, PicturesOfThePaintedRowsInBothAppearancesAndTextSizes) {
    fill();
    store->modifySummaries([](auto& rows) {
        rows[0].status = SessionStatus::awaitingApproval;
        rows[1].unseenCompletion = true;
        rows[1].favorite = true;
        rows[1].diffStat = DiffStat{.filesChanged = 3, .added = 10, .removed = 2};
    });
    store->setOpenSessionID(SessionID("3"));
    for (const bool dark : {false, true})
        for (const AppTextSize size : {AppTextSize::medium, AppTextSize::xxLarge}) {
            SCOPED_TRACE(::testing::Message() << (dark ? "dark " : "light ") << std::string(rawValue(size)));
            testing::ScopedAppearance appearance(dark);
            testing::ScopedTextSize textSize(size);
            state.setSearchText("");
            show();
            const std::string name = std::string(dark ? "dark-" : "light-") + std::string(rawValue(size));
            // Rows grow with the text size and still hold their two lines.
            const auto input = list->chatRowInput("chat:local-1");
            ASSERT_TRUE(input);
            SessionRow sample(*input);
            sample.setFont(list->view()->font());
            EXPECT_EQ(list->rowRect("chat:local-1").height(), sample.sizeHint().height());
            // The pictures are of the list once what came in has faded in, the recents too.
            auto faded = [&] {
                for (const SidebarRow& row : list->model()->rows())
                    if (list->fadeOpacity(row.id) < 1) return false;
                const auto fades = list->findChildren<QGraphicsOpacityEffect*>();
                return std::all_of(fades.begin(), fades.end(),
                                   [](const QGraphicsOpacityEffect* fade) { return fade->opacity() >= 1.0; });
            };
            ASSERT_TRUE(processEventsUntil(faded));
            saveViewPNG(*list, "SidebarList/painted-" + name);
            state.setSearchText("parser");
            settle();
            EXPECT_LT(list->fadeOpacity("todo:t1"), 1) << "a result that comes in fades in";
            ASSERT_TRUE(processEventsUntil(faded));
            saveViewPNG(*list, "SidebarList/painted-search-" + name);
            tester.reset();
            list.reset();
            drainEvents();
        }
}

// The recents block grows as chats are started: the live list must lay out its rows and the
// projects below them as a list made afresh over the same store does, at either window height
// and in either appearance.
TEST_F(SidebarListTest, RecentsAddedLiveAreLaidOutAsAfterARestart) {
    struct Geometry {
        QRect section, firstHeader;
        std::vector<QRect> recents;
        bool operator==(const Geometry&) const = default;
    };
    auto geometryOf = [](SidebarList& shown) {
        Geometry out;
        out.firstHeader = shown.rowRect("project:local-web");
        if (auto* section = qobject_cast<SidebarTopSection*>(shown.rowWidget("top-section"))) {
            out.section = section->geometry();
            for (std::size_t i = 0; i < section->recentRowIDs().size(); ++i)
                out.recents.push_back(section->recentRow(i)->geometry());
        }
        return out;
    };
    auto describe = [](const Geometry& g) {
        std::string out = "section " + std::to_string(g.section.y()) + "+" +
                          std::to_string(g.section.height()) + ", header at " +
                          std::to_string(g.firstHeader.y()) + ", rows";
        for (const QRect& r : g.recents)
            out += " " + std::to_string(r.y()) + "+" + std::to_string(r.height());
        return out;
    };
    // The sidebar's height in a window of 1100×720 and of 900×600.
    for (const auto& [windowName, height] : {std::pair{"1100x720", 640}, std::pair{"900x600", 520}})
        for (const bool dark : {false, true}) {
            SCOPED_TRACE(::testing::Message() << windowName << (dark ? " dark" : " light"));
            testing::ScopedAppearance appearance(dark);
            AppStoreSidebarDispatchTestAccess::showProjects(
                *store, {listedProject("web", "Web"), listedProject("tools", "Tools")});
            store->setSummaries({});
            show();
            list->resize(306, height);
            settle();
            std::vector<SessionSummary> chats;
            for (int i = 0; i < 5; ++i) {
                chats.push_back(listedChat("live-" + std::to_string(i), i % 2 ? "tools" : "web",
                                           "Chat started live " + std::to_string(i), 100 + i));
                store->setSummaries(chats);
                settle();
                // The rows settle once the list has laid out the section at its new size.
                processEventsUntil(
                    [&] {
                        auto* shown = qobject_cast<SidebarTopSection*>(list->rowWidget("top-section"));
                        return shown && shown->recentRowIDs().size() == chats.size() &&
                               shown->height() == shown->sizeHint().height();
                    },
                    std::chrono::seconds(2));
                const Geometry live = geometryOf(*list);
                ASSERT_EQ(live.recents.size(), chats.size());
                auto* section = qobject_cast<SidebarTopSection*>(list->rowWidget("top-section"));
                ASSERT_NE(section, nullptr);
                EXPECT_EQ(live.section.height(), section->sizeHint().height()) << describe(live);
                EXPECT_EQ(live.recents.back().height(), section->recentRow(0)->sizeHint().height())
                    << "the rows are squeezed: " << describe(live);
                for (std::size_t r = 1; r < live.recents.size(); ++r)
                    EXPECT_GE(live.recents[r].top(), live.recents[r - 1].bottom() + 1)
                        << "row " << r << " overlaps the one above: " << describe(live);
                EXPECT_LE(live.section.top() + live.recents.back().bottom(), live.section.bottom())
                    << describe(live);
                EXPECT_GT(live.firstHeader.top(), live.section.bottom()) << describe(live);
            }
            const Geometry live = geometryOf(*list);
            // The pictures are of the rows once they have faded in.
            const auto faded = [](SidebarList& shown) {
                return [&shown] {
                    for (const SidebarRow& row : shown.model()->rows())
                        if (shown.fadeOpacity(row.id) < 1) return false;
                    const auto fades = shown.findChildren<QGraphicsOpacityEffect*>();
                    return std::all_of(fades.begin(), fades.end(), [](const QGraphicsOpacityEffect* fade) {
                        return fade->opacity() >= 1.0;
                    });
                };
            };
            ASSERT_TRUE(processEventsUntil(faded(*list)));
            EXPECT_EQ(geometryOf(*list), live) << "the fade moved the rows";
            const std::string look = std::string(windowName) + (dark ? "-dark" : "-light");
            saveViewPNG(*list, "SidebarList/recents-live-" + look);

            // The same store in a list made afresh, as the next start shows it.
            SidebarList restarted(sidebarListParts(store), state, defaults);
            restarted.resize(306, height);
            restarted.show();
            settle();
            ASSERT_TRUE(processEventsUntil(faded(restarted)));
            EXPECT_EQ(geometryOf(restarted), live)
                << "live: " << describe(live) << "\nrestarted: " << describe(geometryOf(restarted));
            saveViewPNG(restarted, "SidebarList/recents-restarted-" + look);
            tester.reset();
            list.reset();
            drainEvents();
        }
}

// Chats loaded from a real metadata file whose transcripts cannot be reopened (one lies outside
// the transcripts folder, one is gone) stay in the sidebar, which the dashboard's count relies
// on: each row says why in place of its status, and its menu puts it away.
TEST(SidebarListStoredChats, ChatsThatCannotBeReopenedAreListedWithWhyAndCanBeArchivedOrDeleted) {
    TempDir tmp;
    InMemorySettingsStore settings;
    UserDefaults defaults{settings};
    RootViewState state;
    std::shared_ptr<SQLiteMetadataStore> database;
    std::shared_ptr<AppStore> store = testing::makeQtLoopStore(tmp.path, settings, database);
    Project web = listedProject("web", "Web");
    web.rootPath = (tmp.path / "web").string();
    std::filesystem::create_directories(web.rootPath);
    database->saveProject(web);
    auto saveChat = [&](const std::string& id, const std::string& title, SessionStatus status, double at) {
        Session s;
        s.id = SessionID(id);
        s.projectID = web.id;
        s.title = title;
        s.status = status;
        s.createdAt = s.updatedAt = Date::fromReferenceSeconds(at);
        s.transcriptPath = transcriptLocation(tmp.path / "sessions", s.id).string();
        SessionHeader header;
        header.sessionID = s.id;
        header.worktree = web.rootPath;
        header.createdAt = s.createdAt;
        TranscriptWriter(s.transcriptPath, header);
        database->saveSession(s);
        return s;
    };
    saveChat("fine", "Tidy the build scripts", SessionStatus::finished, 50);
    // A chat whose agent failed still opens: its row shows the bare status.
    saveChat("errored", "Rewrite the tokenizer", SessionStatus::error, 40);
    Session outside = saveChat("outside", "Port the importer", SessionStatus::awaitingInput, 30);
    std::filesystem::copy_file(outside.transcriptPath, tmp.path / "elsewhere.jsonl");
    outside.transcriptPath = (tmp.path / "elsewhere.jsonl").string();
    database->saveSession(outside);
    const Session missing = saveChat("missing", "Profile the parser", SessionStatus::awaitingInput, 20);
    std::filesystem::remove(missing.transcriptPath);
    testing::runOnQtLoop(store->loadProjects());
    testing::runOnQtLoop(store->loadSessions(true));

    SidebarList list(sidebarListParts(store), state, defaults);
    list.resize(306, 640);
    list.show();
    for (int i = 0; i < 3; ++i)
        drainEvents();
    // The status text as the painted row lays it out.
    auto statusOf = [&](const std::string& id) -> std::optional<SessionRowPart> {
        const auto input = list.chatRowInput("chat:local-" + id);
        if (!input) return std::nullopt;
        const SessionRowLayout layout = layoutSessionRow(list.rowRect("chat:local-" + id),
                                                         sessionRowContentOf(*input), list.view()->font());
        for (const SessionRowPart& part : layout.parts)
            if (part.kind == SessionRowPart::Kind::statusLabel) return part;
        return std::nullopt;
    };
    const struct {
        const char* id;
        QString status;
    } shown[] = {
        {"fine", QStringLiteral("Finished")},
        {"errored", QStringLiteral("Error")},
        {"outside", QStringLiteral("Transcript outside the transcripts folder")},
        {"missing", QStringLiteral("Transcript missing or can\u2019t be reopened")},
    };
    // What each row says arrives with the loaded chats' list, which may take a few turns.
    processEventsUntil([&] {
        return std::all_of(std::begin(shown), std::end(shown), [&](const auto& row) {
            const auto status = statusOf(row.id);
            return status && status->text == row.status;
        });
    });
    for (const auto& row : shown) {
        SCOPED_TRACE(row.id);
        EXPECT_EQ(list.rowWidget(std::string("chat:local-") + row.id), nullptr) << "a chat row is painted";
        const auto status = statusOf(row.id);
        ASSERT_TRUE(status);
        EXPECT_EQ(status->text, row.status);
        // Whole, and inside its row at the sidebar's width.
        EXPECT_GE(status->rect.width(), QFontMetricsF(status->font).horizontalAdvance(row.status));
        EXPECT_LE(status->rect.right(), list.rowRect(std::string("chat:local-") + row.id).right());
    }
    auto tipOf = [&](const std::string& id) {
        const QPoint at = statusOf(id)->rect.center().toPoint();
        QHelpEvent help(QEvent::ToolTip, at, list.view()->viewport()->mapToGlobal(at));
        QApplication::sendEvent(list.view()->viewport(), &help);
        return help.isAccepted() ? QToolTip::text() : QString();
    };
    EXPECT_TRUE(tipOf("outside").contains(QStringLiteral("It can still be archived or deleted.")));
    EXPECT_TRUE(tipOf("errored").isEmpty());
    // The recents rows fade in; the picture is of the list once they have.
    processEventsUntil([&] {
        const auto fades = list.findChildren<QGraphicsOpacityEffect*>();
        return std::all_of(fades.begin(), fades.end(),
                           [](const QGraphicsOpacityEffect* fade) { return fade->opacity() >= 1.0; });
    });
    saveViewPNG(list, "SidebarListStoredChats/unopenable");

    auto perform = [&](const std::string& id, const std::string& entry) {
        const std::string rowID = "chat:local-" + id;
        for (const RowMenuEntry& e : list.menuEntries(rowID))
            if (e.kind == RowMenuEntry::Kind::action && e.text == entry) return list.perform(rowID, e.action);
        ADD_FAILURE() << "no " << entry << " for " << id;
    };
    perform("outside", "Archive");
    ASSERT_TRUE(processEventsUntil([&] { return database->loadSession(outside.id)->archived; }));
    state.modifyExpandedArchive([&](auto& set) { set.insert(web.id); });
    // The stored record changes first; the row follows once the store's list has.
    const auto archivedRow = [&] {
        const auto at = list.model()->indexOf("chat:local-outside");
        return at >= 0 && list.model()->row(at).kind == SidebarRowKind::archivedChat;
    };
    ASSERT_TRUE(processEventsUntil(archivedRow)) << "the archived chat is not listed under the archive";

    // Delete asks first; what the window runs once the user agrees removes the record and the row.
    perform("missing", "Delete");
    ASSERT_TRUE(state.deletingSession());
    EXPECT_EQ(state.deletingSession()->id, missing.id);
    testing::runOnQtLoop(store->chats().deleteSession(*state.deletingSession()));
    EXPECT_FALSE(database->loadSession(missing.id));
    EXPECT_TRUE(processEventsUntil([&] { return list.model()->indexOf("chat:local-missing") < 0; }));
}

// A painted row's layout is kept by row id and made again when what the row shows, its size or
// the font changed: a stale one would paint a chat's old words, or words cut for another width.
TEST(SessionRowLayoutsTest, ARowIsLaidOutAgainWhenWhatItShowsItsSizeOrTheFontChanged) {
    ensureQtApplication();
    SessionRowContent shown;
    shown.title = "Fix the parser in the release branch";
    shown.statusLabel = "Awaiting input";
    const QFont font(QStringLiteral("DejaVu Sans"), 10);
    const QSize size(306, 40);
    auto titleOf = [](const SessionRowLayout& layout) {
        for (const SessionRowPart& part : layout.parts)
            if (part.kind == SessionRowPart::Kind::title) return part;
        return SessionRowPart{};
    };
    SessionRowLayouts layouts;
    const SessionRowLayout* first = &layouts.at("chat:a", size, shown, font);
    EXPECT_EQ(&layouts.at("chat:a", size, shown, font), first) << "the same row is not laid out again";
    EXPECT_EQ(titleOf(*first).rect, titleOf(layoutSessionRow(QRect(QPoint(0, 0), size), shown, font)).rect);

    const SessionRowPart firstTitle = titleOf(*first);
    SessionRowContent renamed = shown;
    renamed.title = "Write the notes";
    QFont bold = font;
    bold.setPointSize(16);
    const struct {
        const char* what;
        QSize size;
        SessionRowContent content;
        QFont font;
    } changes[] = {
        {"a new title", size, renamed, font},
        {"a narrower row", QSize(120, 40), shown, font},
        {"a larger font", size, shown, bold},
    };
    for (const auto& change : changes) {
        const SessionRowLayout expected =
            layoutSessionRow(QRect(QPoint(0, 0), change.size), change.content, change.font);
        ASSERT_FALSE(titleOf(expected).text == titleOf(*first).text &&
                     titleOf(expected).rect == titleOf(*first).rect)
            << change.what << " changes nothing to lay out";
        const SessionRowPart got = titleOf(layouts.at("chat:a", change.size, change.content, change.font));
        EXPECT_EQ(got.text, titleOf(expected).text) << change.what;
        EXPECT_EQ(got.rect, titleOf(expected).rect) << change.what;
        EXPECT_EQ(got.font, titleOf(expected).font) << change.what;
    }
    // Another row's layout is its own.
    EXPECT_EQ(titleOf(layouts.at("chat:b", size, renamed, font)).text, QStringLiteral("Write the notes"));
    EXPECT_EQ(layouts.size(), 2u);
}

} // namespace
} // namespace morvane
