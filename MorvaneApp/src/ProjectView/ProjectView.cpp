/*
 * Shows one project's page: a header with name, badge, location and buttons, then its chats and
 * to-dos. Two render methods divide the work: renderHeader() looks the project up in the store and
 * is rerun by a tracked reader, while renderLists() draws from sessions_, the chats that load()
 * last fetched. load() runs whenever the page is shown and numbers each request so that a late
 * answer cannot replace a newer one. Work on the store runs as coroutines that hold the state
 * while they wait. The page keeps the project's ID, not the project, so each use looks it up again
 * and copes with its absence.
 */
#include "ProjectView/ProjectView.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>

#include "Dashboard/RecentWorkEntry.h"
#include "Dashboard/TodoSections.h"
#include "Foundation/UserDefaults.h"
#include "MorvaneAppRules/ProjectPageRules.h"
#include "MorvaneAppRules/RelativeTimeText.h"
#include "MorvaneCore/AppStore/Chats/Chats.h"
#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/AppStore/State/Observation.h"
#include "MorvaneCore/AppStore/State/SharedOperations.h"
#include "MorvaneCore/AppStore/Todos/TodoList.h"
#include "MorvaneCore/Git/ProjectCloner.h"
#include "MorvaneCore/Platform/Log.h"
#include "ProjectView/DetectedBuildRunCommands.h"
#include "ProjectView/ProjectSettingsSheet.h"
#include "Theme/ThemeQt.h"
#include "Widgets/ElidedLineLabel.h"
#include "Widgets/ProjectPageParts.h"
#include "Widgets/SymbolIcons.h"
#include "Widgets/TextColours.h"
#include "Widgets/TextStyles.h"

namespace morvane {

namespace asio = boost::asio;
namespace rules = ProjectPageRules;

// Each task reaches its domain only while the state, and so the store, can be held.
struct ProjectViewTasks {
    // Returns an empty list when the state has gone, which the caller cannot tell from a project
    // without chats. The ID is taken by value because the coroutine may run after the caller's own
    // copy has changed.
    static asio::awaitable<std::vector<Session>> sessions(std::weak_ptr<AppStoreState> weak,
                                                          OpenChat& openChat, ProjectID id) {
        // This strong pointer sits in the coroutine's frame, so it keeps the state, and openChat
        // with it, alive until the wait below is over.
        std::shared_ptr<AppStoreState> store = weak.lock();
        if (!store) co_return std::vector<Session>{};
        std::vector<Session> loaded = co_await openChat.sessions(std::move(id));
        co_return loaded;
    }
    // Yields no value: the list is loaded into the store, and the page's to-do section shows it
    // from there.
    static asio::awaitable<void> todos(std::weak_ptr<AppStoreState> weak, TodoList& todoList) {
        std::shared_ptr<AppStoreState> store = weak.lock();
        if (!store) co_return;
        co_await todoList.loadTodos();
    }
    // Takes the project by value, since the click handler that looked it up has returned before
    // the chat is made.
    static asio::awaitable<void> newChat(std::weak_ptr<AppStoreState> weak, Chats& chats, Project project) {
        std::shared_ptr<AppStoreState> store = weak.lock();
        if (!store) co_return;
        // The store opens the new chat itself and reports a failure in its error message.
        std::optional<SessionID> made = co_await chats.newSession(std::move(project));
        (void)made;
    }
};

namespace {

// Completion handlers receive a null pointer on success, so they can call this without testing
// first.
void logFailure(std::exception_ptr error, const char* what) {
    if (error) logDroppedError(LogCategory::store, what, error);
}

} // namespace

// The base class is initialised before the members, so it reads store.state before the parts are
// moved into parts_. Swapping that use for one after the move would read an emptied object.
ProjectView::ProjectView(ProjectViewParts store, ProjectID project, UserDefaults& defaults, QWidget* parent)
    : ProjectPage(store.state, defaults, parent), parts_(std::move(store)), projectID_(std::move(project)),
      loadGeneration_(std::make_shared<int>(0)) {
    build();
    // The header follows the stored project (a rename shows at once); the lists follow the
    // chats as last loaded.
    reader_ = std::make_unique<TrackedReader>(store_->mainExecutor(), [this] { renderHeader(); });
    // sessions_ is still empty here, so this draws the lists without chats; the first load comes
    // with the show event.
    renderLists();
    // Takes no key and redraws for any setting, because the palette used for the lists is read
    // from these settings.
    connect(&defaults_, &UserDefaults::changed, this, [this] {
        renderHeader();
        renderLists();
    });
}

ProjectView::~ProjectView() = default;

// Points the page at another project without rebuilding it. The old chats are dropped and the
// lists redrawn first, so the previous project's chats do not stand under the new name while the
// new ones load.
void ProjectView::setProjectID(ProjectID project) {
    if (project == projectID_) return;
    projectID_ = std::move(project);
    sessions_.clear();
    todos_->setProjectID(projectID_);
    // The header is left to the new reader, as in the constructor; there is no direct call to
    // renderHeader().
    reader_ = std::make_unique<TrackedReader>(store_->mainExecutor(), [this] { renderHeader(); });
    renderLists();
    // A hidden page waits: its next show event loads the chats anyway.
    if (isVisible()) load();
}

void ProjectView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    load();
}

// Makes the widgets that do not change with the project. Icons, colours and most texts are set in
// renderHeader(), so that they follow the palette and the project.
void ProjectView::build() {
    const Frame frame = buildFrame();
    QWidget* content = frame.content;

    // Header, line 1: name, badge, then the buttons at the trailing edge.
    auto* header = new QVBoxLayout;
    header->setSpacing(6);
    QHBoxLayout* line1 = buildNameLine(content);
    badge_ = makePlainLabel(content);
    badge_->setObjectName(QStringLiteral("projectBadge"));
    line1->addWidget(badge_, 0, Qt::AlignVCenter);
    line1->addStretch(1);
    buildRunCommands_ = DetectedBuildRunCommands::shared();
    buildRunCommands_->setServices(DetectedBuildRunCommands::servicesOf(store_));
    // buildRun_ is null while no project is resolved, yet the commands object can still report a
    // change, hence the test.
    connect(buildRunCommands_.get(), &DetectedBuildRunCommands::changed, this, [this] {
        if (buildRun_) buildRun_->render();
    });
    // An empty layout that keeps the place before the settings button. renderHeader() puts the
    // build and run controls in it and can replace them without disturbing the rest of the line.
    buildRunSlot_ = new QHBoxLayout;
    buildRunSlot_->setContentsMargins(0, 0, 0, 0);
    line1->addLayout(buildRunSlot_);
    settings_ = new QPushButton(qtText(rules::settingsTitle), content);
    line1->addWidget(settings_, 0, Qt::AlignVCenter);
    addNewChatButton(*line1, content);
    header->addLayout(line1);

    // Line 2: where the project lives and its default branch.
    auto* line2 = new QHBoxLayout;
    line2->setSpacing(6);
    const QFont caption = TextStyles::font(TextStyle::caption);
    line2->addWidget(makeControlLabel(content), 0, Qt::AlignVCenter);
    locationIcon_ = makePlainLabel(content);
    line2->addWidget(locationIcon_, 0, Qt::AlignVCenter);
    location_ = new ElidedLineLabel(Qt::ElideMiddle, content);
    location_->setFont(caption);
    line2->addWidget(location_, 0, Qt::AlignVCenter);
    QLabel* separator = makePlainLabel(content);
    separator->setObjectName(QStringLiteral("lineSeparator"));
    separator->setFont(caption);
    separator->setText(qtText(rules::separator));
    line2->addWidget(separator, 0, Qt::AlignVCenter);
    branchIcon_ = makePlainLabel(content);
    line2->addWidget(branchIcon_, 0, Qt::AlignVCenter);
    branch_ = new ElidedLineLabel(Qt::ElideMiddle, content);
    branch_->setFont(caption);
    line2->addWidget(branch_, 0, Qt::AlignVCenter);
    line2->addStretch(1);
    header->addLayout(line2);
    frame.column->addLayout(header);

    recentSection_ = addSections(frame, rules::localEmptyDetail);
    recentSection_->setObjectName(QStringLiteral("recentSection"));
    // The project's ideas sit between the chats that need the user and the recent work.
    todos_ = new ProjectTodoSection(store_, parts_.todos, defaults_, projectID_, content);
    // addSections() must have run, as the place is found from the recent section. If that section
    // is at index 3, the to-dos take 3 and it moves to 4.
    frame.column->insertWidget(frame.column->indexOf(recentSection_), todos_);

    // The project is looked up at the click, so the chat starts from its current settings. Nothing
    // happens if it was removed after the button was last enabled.
    connect(newChat_, &QPushButton::clicked, this, [this] {
        std::optional<Project> project = resolvedProject(*store_, projectID_);
        if (!project) return;
        asio::co_spawn(
            store_->mainExecutor()->asioExecutor(), ProjectViewTasks::newChat(store_, parts_.chats, *project),
            [](std::exception_ptr e) { logFailure(e, "Starting a chat from the project page failed"); });
    });
    connect(settings_, &QPushButton::clicked, this, [this] { openSettings(); });
}

// Starts two independent reads. The chats come back to the handler below; the to-dos go into the
// store, and their handler has only a failure to log.
void ProjectView::load() {
    // Each load takes the next number and remembers it. If loads 1 and 2 are both under way, the
    // counter reads 2, so the answer to 1 is ignored whether it arrives before or after the answer
    // to 2.
    const int generation = ++*loadGeneration_;
    QPointer<ProjectView> self(this);
    // Weak, so that a pending read does not keep the counter alive once the view has gone.
    std::weak_ptr<int> current = loadGeneration_;
    asio::co_spawn(store_->mainExecutor()->asioExecutor(),
                   ProjectViewTasks::sessions(store_, parts_.openChat, projectID_),
                   [self, current, generation](std::exception_ptr e, std::vector<Session> loaded) {
                       logFailure(e, "Could not read a project's chats");
                       std::shared_ptr<int> latest = current.lock();
                       // The view is tested before its members are touched. A failure is logged
                       // above this test, so it is recorded even when the answer is no longer
                       // wanted.
                       if (!self || !latest || *latest != generation) return;
                       self->sessions_ = std::move(loaded);
                       ++self->loadsFinished_;
                       self->renderLists();
                   });
    // The to-dos are read afresh so that the page's to-do section is current.
    asio::co_spawn(store_->mainExecutor()->asioExecutor(), ProjectViewTasks::todos(store_, parts_.todos),
                   [](std::exception_ptr e) { logFailure(e, "Could not read the to-dos"); });
}

// Draws the header from the project as stored now. Without a project it shows an empty name, path
// and branch, no badge, no build and run controls, and disabled buttons.
void ProjectView::renderHeader() {
    // Stays true until the last line of the method, as it does in renderLists(). An early return
    // added in between would leave it set.
    restyling_ = true;
    const std::optional<Project> project = resolvedProject(*store_, projectID_);
    const std::string rootPath = project ? project->rootPath : std::string();
    const bool controlled = project && ProjectCloner::isControlled(rootPath);
    const rules::Badge badge = project ? rules::localBadge(controlled, project->sandbox) : rules::Badge::none;
    setLineText(*name_, project ? qtText(project->name) : QString());
    // The controls hold the project they were made for: another folder needs new ones.
    if (buildRun_ &&
        (!project || buildRun_->project().id != project->id || buildRun_->project().rootPath != rootPath)) {
        // A project with the same ID moved from /a/app to /b/app gets here, while one that was
        // merely renamed keeps its controls. The pointer must be nulled, since the test below and
        // the change handler in build() both rely on it.
        delete buildRun_;
        buildRun_ = nullptr;
    }
    if (project && !buildRun_) {
        buildRunCommands_->forget(*project);
        buildRun_ = new BuildRunControls(buildRunCommands_, *project, std::nullopt, false, this);
        buildRunSlot_->addWidget(buildRun_);
    }
    setAccessibleName(name_->text());
    const int badgeSide = TextStyles::pixels(TextStyle::title3);
    // One label serves all three cases and may have shown another badge before, so each case sets
    // the image, tooltip and visibility anew. The two visible cases also set the margins, as the
    // Control symbol sits 2 pixels lower.
    switch (badge) {
    case rules::Badge::control:
        setSymbol(*badge_, "atom", badgeSide, controlPurple());
        badge_->setToolTip(qtText(rules::controlTooltip));
        badge_->setContentsMargins(0, 2, 0, 0);
        badge_->show();
        break;
    case rules::Badge::sandbox:
        setSymbol(*badge_, "shield.lefthalf.filled", badgeSide, palette().color(QPalette::Highlight));
        badge_->setToolTip(qtText(rules::sandboxTooltip));
        badge_->setContentsMargins(0, 0, 0, 0);
        badge_->show();
        break;
    case rules::Badge::none:
        badge_->clear();
        badge_->setToolTip({});
        badge_->hide();
        break;
    }
    const QColor secondary = TextColours::secondary(*this);
    const int iconSide = TextStyles::pixels(TextStyle::caption);
    // The Control label and the folder icon with its path take turns on the second line. The path
    // is still set while hidden, so it is right when it is shown again.
    control_->setVisible(controlled);
    TextColours::setTextColour(*control_, controlPurple());
    locationIcon_->setVisible(!controlled);
    location_->setVisible(!controlled);
    setSymbol(*locationIcon_, "folder", iconSide, secondary);
    setLineText(*location_, qtText(rootPath));
    location_->setColour(secondary);
    // Separators are found by object name, at any depth below the page. The name must match the
    // one given in build(), or they keep their old colour.
    for (QLabel* label : findChildren<QLabel*>(QStringLiteral("lineSeparator")))
        TextColours::setTextColour(*label, secondary);
    setSymbol(*branchIcon_, "arrow.triangle.branch", iconSide, secondary);
    setLineText(*branch_, project ? qtText(project->defaultBranch.value) : QString());
    branch_->setColour(secondary);
    const QColor buttonText = palette().color(QPalette::ButtonText);
    setButtonSymbol(*settings_, "gearshape", buttonText);
    setButtonSymbol(*newChat_, "plus", buttonText);
    restyleEmptyState(*empty_, secondary);
    newChat_->setEnabled(project.has_value());
    settings_->setEnabled(project.has_value());
    restyling_ = false;
}

// Rebuilds the rows from sessions_ without reading the store's chats, so it can run at any time.
// The rules split the sessions into those that need attention and the recent ones, and count them.
void ProjectView::renderLists() {
    restyling_ = true;
    const std::optional<Project> project = resolvedProject(*store_, projectID_);
    const bool controlled = project && ProjectCloner::isControlled(project->rootPath);
    const AppPalette palette = storedPalette(defaults_, controlled);
    const rules::LocalChats chats = rules::localChats(sessions_);

    // The rows' click actions hold the state weakly, so a row does not keep the store alive, and a
    // click after the store has gone does nothing.
    std::weak_ptr<AppStoreState> weak = store_;
    const auto opener = [weak](SessionID id) {
        return [weak, id] {
            if (std::shared_ptr<AppStoreState> store = weak.lock()) store->setOpenSessionID(id);
        };
    };
    // Read once, so that the relative times in all the attention rows are measured from the same
    // moment.
    const Date now = Date::now();
    std::vector<QWidget*> attention;
    for (const Session& session : chats.needsAttention)
        attention.push_back(new ProjectChatRow(rules::chatRow(session, relativeTimeFormatter(), now), palette,
                                               opener(session.id)));

    std::vector<QWidget*> recent;
    for (const Session& session : chats.recent) {
        auto* entry = new RecentWorkEntry(session, opener(session.id), palette);
        entry->setAccessibleName(qtText(entry->content().title));
        recent.push_back(entry);
    }
    // The rows are made without a parent and handed over here, together with the counts.
    showChats(chats.counts, attention, recent, palette);
    restyling_ = false;
}

// Opens the settings for the project as stored at the click. The sheet receives a copy, so it
// edits its own values and not the page's.
void ProjectView::openSettings() {
    if (sheet_) return;
    const std::optional<Project> project = resolvedProject(*store_, projectID_);
    if (!project) return;
    auto* sheet = new ProjectSettingsSheet(store_, parts_.projects, parts_.openChat, parts_.shipping,
                                           defaults_, *project, this);
    sheet->setWindowModality(Qt::WindowModal);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet_ = sheet;
    // Closing deletes the sheet, and clearing the pointer then lets the button open another; while
    // it is set, the test at the top ignores further clicks.
    connect(sheet, &QObject::destroyed, this, [this] { sheet_ = nullptr; });
    sheet->open();
}

} // namespace morvane
