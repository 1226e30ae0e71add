#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <QTreeView>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "../../MorvaneCore/tests/AppStore/AppStoreSidebarDispatchTestAccess.h"
#include "Foundation/UserDefaults.h"
#include "MorvaneAppRules/RootViewState.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/Session/TranscriptFile.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"
#include "QtSupport/QtLoopStore.h"
#include "QtSupport/QtTestSupport.h"
#include "RootView/SearchField.h"
#include "RootView/SessionRow.h"
#include "RootView/SidebarList.h"
#include "RootView/SidebarListModel.h"
#include "RootView/SidebarListRows.h"
#include "Support/TempDir.h"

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
        list = std::make_unique<SidebarList>(store, state, defaults);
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
        store->setTodos({todo});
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
    EXPECT_EQ(shownTitles(),
              (std::vector<std::string>{"", "", "", "Tools", "Parser fuzzing", "Archived (1)",
                                        "Old parser spike", "", "fix the parser's error positions"}));
    saveViewPNG(*list, "SidebarList/search-todos");
    auto* result = dynamic_cast<TodoResultRow*>(list->rowWidget("todo:t1"));
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->toolTip(), "Open this to-do");
    QTest::mouseClick(result, Qt::LeftButton);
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
    auto* first = dynamic_cast<PendingDispatchRow*>(list->rowWidget("dispatch:d1"));
    auto* second = dynamic_cast<PendingDispatchRow*>(list->rowWidget("dispatch:d2"));
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->titleText(), "Port the build");
    EXPECT_EQ(first->statusText(), "Provisioning a cloud runner…");
    EXPECT_FALSE(first->showsFailure());
    EXPECT_EQ(second->titleText(), "New Spanfield chat");
    EXPECT_EQ(second->statusText(), "The runner refused the chat");
    EXPECT_TRUE(second->showsFailure());

    QTest::mouseClick(first, Qt::LeftButton);
    settle();
    EXPECT_TRUE(first->isOpen());
    QTest::mouseClick(second, Qt::LeftButton);
    settle();
    EXPECT_FALSE(first->isOpen());
    EXPECT_TRUE(second->isOpen());
    ASSERT_TRUE(store->openPendingSpanfield());
    EXPECT_EQ(store->openPendingSpanfield()->id, "d2");
    saveViewPNG(*list, "SidebarList/waiting");

    Q_EMIT first->cancelRequested();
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

    SidebarList list(store, state, defaults);
    list.resize(306, 640);
    list.show();
    for (int i = 0; i < 3; ++i)
        drainEvents();
    auto rowOf = [&](const std::string& id) {
        return dynamic_cast<SidebarSessionRow*>(list.rowWidget("chat:local-" + id));
    };
    auto statusOf = [&](const std::string& id) -> QLabel* {
        SidebarSessionRow* row = rowOf(id);
        return row ? row->findChild<QLabel*>(QStringLiteral("statusLabel")) : nullptr;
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
    for (const auto& row : shown) {
        SCOPED_TRACE(row.id);
        QLabel* status = statusOf(row.id);
        ASSERT_TRUE(status);
        EXPECT_EQ(status->text(), row.status);
        // Whole, and inside its row at the sidebar's width.
        EXPECT_GE(status->width(), status->sizeHint().width());
        EXPECT_LE(status->mapTo(rowOf(row.id), QPoint(status->width(), 0)).x(), rowOf(row.id)->width());
    }
    EXPECT_TRUE(
        statusOf("outside")->toolTip().contains(QStringLiteral("It can still be archived or deleted.")));
    EXPECT_TRUE(statusOf("errored")->toolTip().isEmpty());
    // The recents rows fade in; the picture is of the list once they have.
    processEventsUntil([&] {
        const auto fades = list.findChildren<QGraphicsOpacityEffect*>();
        return std::all_of(fades.begin(), fades.end(),
                           [](const QGraphicsOpacityEffect* fade) { return fade->opacity() >= 1.0; });
    });
    saveViewPNG(list, "SidebarListStoredChats/unopenable");

    auto perform = [&](const std::string& id, const std::string& entry) {
        SidebarSessionRow* row = rowOf(id);
        ASSERT_TRUE(row);
        for (const RowMenuEntry& e : row->menuEntries())
            if (e.kind == RowMenuEntry::Kind::action && e.text == entry) return row->perform(e.action);
        ADD_FAILURE() << "no " << entry << " for " << id;
    };
    perform("outside", "Archive");
    ASSERT_TRUE(processEventsUntil([&] { return database->loadSession(outside.id)->archived; }));
    state.modifyExpandedArchive([&](auto& set) { set.insert(web.id); });
    for (int i = 0; i < 3; ++i)
        drainEvents();
    ASSERT_GE(list.model()->indexOf("chat:local-outside"), 0);
    EXPECT_EQ(list.model()->row(list.model()->indexOf("chat:local-outside")).kind,
              SidebarRowKind::archivedChat);

    // Delete asks first; what the window runs once the user agrees removes the record and the row.
    perform("missing", "Delete");
    ASSERT_TRUE(state.deletingSession());
    EXPECT_EQ(state.deletingSession()->id, missing.id);
    testing::runOnQtLoop(store->deleteSession(*state.deletingSession()));
    for (int i = 0; i < 3; ++i)
        drainEvents();
    EXPECT_FALSE(database->loadSession(missing.id));
    EXPECT_LT(list.model()->indexOf("chat:local-missing"), 0);
}

} // namespace
} // namespace morvane
