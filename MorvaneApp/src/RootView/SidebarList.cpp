#include "RootView/SidebarList.h"

#include <QContextMenuEvent>
#include <QEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QToolTip>
#include <QVBoxLayout>
#include <algorithm>
#include <exception>
#include <functional>
#include <map>
#include <unordered_set>
#include <utility>

#include <boost/asio/co_spawn.hpp>

#include "Foundation/StoreOwned.h"
#include "Foundation/UserDefaults.h"
#include "MorvaneAppRules/RootViewState.h"
#include "MorvaneCore/AppStore/Locks/FileLocks.h"
#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/AppStore/Projects/ProjectRegistry.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/AppStore/State/Observation.h"
#include "MorvaneCore/AppStore/State/SharedOperations.h"
#include "MorvaneCore/AppStore/Todos/TodoList.h"
#include "MorvaneCore/Platform/Log.h"
#include "RootView/ProjectHeader.h"
#include "RootView/SidebarListModel.h"
#include "RootView/SidebarListRows.h"
#include "RootView/SidebarModeSwitcher.h"
#include "RootView/SidebarSectionHeaders.h"
#include "RootView/SidebarTopSection.h"
#include "Theme/ThemePreferences.h"
#include "Theme/ThemeQt.h"
#include "Widgets/AnimationTimer.h"
#include "Widgets/RowListAccessible.h"
#include "Widgets/SearchField.h"
#include "Widgets/SessionRow.h"
#include "Widgets/SidebarRowDrawing.h"
#include "Widgets/SymbolIcons.h"
#include "Widgets/TextColours.h"
#include "Widgets/TextStyles.h"

namespace morvane {

namespace {

// A searched text lower-cased once, when it is plain ASCII: all the store's rule would make of
// it. Empty for any other text, which the rule itself matches on every search.
std::string plainLowercased(std::string text) {
    if (!std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return {};
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

constexpr int widgetMarginRows = 3;
// The width every row asks of the view, less than any column's. The view lays its rows out at
// the widest one's width: a row's widget that asked for its own (a long title's among the recent
// chats) would carry the search field and every row after it past the column's edge.
constexpr int rowHintWidth = 100;
// More than a screenful of headers coming and going at once.
constexpr std::size_t spareHeadersAtMost = 48;

// A fade of a row coming in or leaving lasts this long; more rows than this coming in or leaving
// at once (a search narrowed or widened) show or go at once.
constexpr std::int64_t sidebarRowFadeMilliseconds = 220;
constexpr int sidebarRowFadesAtMost = 64;
constexpr std::chrono::milliseconds sidebarRowFadeStep{20};
constexpr int dispatchSpinnerStepMilliseconds = 80;

QWidget* tagged(QWidget* widget, const SidebarRow& row) {
    widget->setProperty("sidebarKind", static_cast<int>(row.kind));
    return widget;
}

void logFailedTask(std::exception_ptr error) {
    if (error) logDroppedError(LogCategory::store, "A sidebar task raised", error);
}

boost::asio::awaitable<void> cancelDispatch(std::weak_ptr<OpenChat> weak, std::string id) {
    auto openChat = weak.lock();
    if (!openChat) co_return;
    co_await openChat->cancelPendingSpanfield(std::move(id));
}

} // namespace

// Heights by row kind, painting, tooltips: what the view asks of a row goes to the list.
class SidebarRowDelegate : public QStyledItemDelegate {
public:
    SidebarRowDelegate(SidebarList& list, QListView* view)
        : QStyledItemDelegate(view), list_(list), view_(view) {}
    QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const override {
        // Asked of every row on each layout: a painted row's height is its kind's, and only the
        // few rows that may hold a widget look for one.
        if (!SidebarList::paintsRow(list_.model_->row(index.row()).kind))
            if (QWidget* widget = view_->indexWidget(index)) {
                // The size the rows are laid out by, which only a noticed change moves: the view
                // also asks here for a single row's rectangle between layouts, and a newer size
                // answered then would leave the rows below where the older one put them.
                const QSize laidOut =
                    list_.laidOutSizes_.try_emplace(widget, widget->sizeHint()).first->second;
                return {rowHintWidth, laidOut.height()};
            }
        return {rowHintWidth, list_.rowHeight(index)};
    }
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        list_.paintRow(*painter, option.rect, index);
    }
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem&,
                   const QModelIndex& index) override {
        if (event->type() != QEvent::ToolTip) return false;
        const QString tip = list_.toolTipAt(index, event->pos());
        if (tip.isEmpty()) {
            QToolTip::hideText();
            event->ignore();
            return false;
        }
        QToolTip::showText(event->globalPos(), tip, view->viewport());
        return true;
    }

    // A row's widget covers its row, as the style's text rectangle of a row without a check or a
    // decoration does; asked of every placed widget on each layout, where the style's answer
    // costs a style option and a round of data lookups.
    void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                              const QModelIndex&) const override {
        editor->setGeometry(option.rect);
    }

    void changed(const QModelIndex& index) { Q_EMIT sizeHintChanged(index); }

    // The view lets a row's widget go when its row leaves the viewport's neighbourhood or the
    // list; a project header is kept for the next header that comes in instead, since a
    // keystroke in the search field brings a screenful of them in and out.
    void destroyEditor(QWidget* editor, const QModelIndex& index) const override {
        if (!list_.recycle(editor)) QStyledItemDelegate::destroyEditor(editor, index);
    }

private:
    SidebarList& list_;
    QListView* view_;
};

// The list view of the sidebar. A list view in list mode repaints its whole viewport whenever any
// row's data changes; the rows' heights come from their kind alone, so a changed row needs only
// its own rectangle repainted, which the item view's own handling does.
class SidebarListView : public QListView {
protected:
    void dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight,
                     const QList<int>& roles) override {
        QAbstractItemView::dataChanged(topLeft, bottomRight, roles);
    }
};

// Over the viewport and its row widgets while rows fade out; clicks go through to the rows.
class SidebarLeavingOverlay : public QWidget {
public:
    SidebarLeavingOverlay(SidebarList& list, QWidget* parent) : QWidget(parent), list_(list) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
        hide();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        list_.paintLeaving(painter);
    }

private:
    SidebarList& list_;
};

SidebarList::SidebarList(SidebarListParts store, RootViewState& state, UserDefaults& defaults,
                         QWidget* parent)
    : QWidget(parent), store_(store.top.rows.state), parts_(std::move(store)), state_(state),
      defaults_(defaults), rowLayouts_(std::make_unique<SessionRowLayouts>()) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // Its search field and switchers are widgets among painted rows: a screen reader finds both.
    // Set before anything can ask for the view's accessible object, which is then kept.
    installRowListAccessible();
    view_ = new SidebarListView;
    view_->setProperty(rowListAccessibleProperty, true);
    view_->setParent(this);
    // A list view lays its rows out from their size hints alone, where a tree view prepares a
    // style option for every row's height on each layout: the cost of a keystroke that brings
    // back thousands of rows.
    view_->setUniformItemSizes(false);
    view_->setLayoutMode(QListView::SinglePass);
    view_->setMovement(QListView::Static);
    view_->setSpacing(0);
    view_->setFrameShape(QFrame::NoFrame);
    view_->setSelectionMode(QAbstractItemView::NoSelection);
    // Reached by Tab only: a click on a row leaves the focus where it was (the composer, the
    // search field mid-keystroke).
    view_->setFocusPolicy(Qt::TabFocus);
    view_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    view_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The viewport fills no ground of its own, so the list shows the sidebar's through it. No style
    // sheet for it: one on the view restyles every row widget placed in it, which on a keystroke
    // that brings in a screenful of project headers costs more than laying them out.
    view_->viewport()->setAutoFillBackground(false);
    view_->setAccessibleName(QStringLiteral("Sidebar"));
    model_ = new SidebarListModel(this);
    // Heard before the view, which forgets where the rows stood as it hears of it.
    connect(model_, &QAbstractItemModel::rowsAboutToBeRemoved, this,
            [this](const QModelIndex&, int first, int last) { rowsLeaving(first, last); });
    view_->setModel(model_);
    delegate_ = new SidebarRowDelegate(*this, view_);
    view_->setItemDelegate(delegate_);
    view_->setMouseTracking(true);
    view_->viewport()->installEventFilter(this);
    view_->installEventFilter(this);
    layout->addWidget(view_);
    // Over the viewport and the row widgets in it, and no widget of the viewport's own.
    leavingOverlay_ = new SidebarLeavingOverlay(*this, view_);

    // The card height sampler: one chat row, laid out but never shown, whose height sizes the
    // panes of the top section.
    auto* sampler = new SessionRow(SessionRowInput{}, this);
    sampler->hide();
    sampler->setAttribute(Qt::WA_TransparentForMouseEvents);
    sampler_ = sampler;

    connect(view_->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { syncRowWidgets(); });
    connect(model_, &QAbstractItemModel::dataChanged, this,
            [this](const QModelIndex& top, const QModelIndex& bottom) {
                for (int r = top.row(); r <= bottom.row(); ++r)
                    if (QWidget* widget = view_->indexWidget(model_->index(r)))
                        updateRowWidget(widget, model_->row(r));
            });
    connect(model_, &SidebarListModel::rowsRelaidOut, this, [this] {
        // Every row that kept its widget may hold other data now.
        const auto placed = placed_;
        for (const auto& [widget, index] : placed)
            if (index.isValid())
                if (QWidget* shown = view_->indexWidget(index))
                    updateRowWidget(shown, model_->row(index.row()));
    });
    auto afterStructure = [this] { syncRowWidgetsLater(); };
    connect(model_, &QAbstractItemModel::rowsInserted, this, afterStructure);
    connect(model_, &QAbstractItemModel::rowsInserted, this,
            [this](const QModelIndex&, int first, int last) { rowsCameIn(first, last); });
    connect(model_, &QAbstractItemModel::rowsRemoved, this, afterStructure);
    connect(model_, &QAbstractItemModel::rowsMoved, this, afterStructure);
    connect(model_, &QAbstractItemModel::layoutChanged, this, afterStructure);
    connect(model_, &QAbstractItemModel::modelReset, this, afterStructure);

    searchText_ = state_.searchText();
    reader_ = std::make_unique<TrackedReader>(store_->mainExecutor(), [this] { render(); });
    // The search text is read apart from the rest: a keystroke that leaves its words as they
    // were (a space typed after one) changes no row.
    searchReader_ = std::make_unique<TrackedReader>(store_->mainExecutor(), [this] { searchTextChanged(); });
    // Measured apart from the rows: a keystroke in the search field changes nothing it reads.
    samplerReader_ = std::make_unique<TrackedReader>(store_->mainExecutor(), [this] { sampleCardHeight(); });
    chatStateReader_ = std::make_unique<TrackedReader>(store_->mainExecutor(), [this] {
        // What a chat row's values read of the store besides its row.
        (void)store_->openSessionID();
        (void)store_->openHostID();
        (void)parts_.top.rows.fileLocks.sessionsWaitingForAccess();
        (void)parts_.top.rows.remoteAccess.pairedDevices();
        view_->viewport()->update();
    });
}

SidebarList::~SidebarList() {
    clockTimer_.reset();
    searchReader_.reset();
    chatStateReader_.reset();
    samplerReader_.reset();
    reader_.reset();
}

SearchField* SidebarList::searchField() const {
    QWidget* holder = rowWidget("search-field");
    return holder ? holder->findChild<SearchField*>() : nullptr;
}

QWidget* SidebarList::rowWidget(const std::string& id) const {
    const int row = model_->indexOf(id);
    return row < 0 ? nullptr : view_->indexWidget(model_->index(row));
}

bool SidebarList::refines(const std::vector<std::string>& tokens, const std::vector<std::string>& previous) {
    for (const std::string& old : previous)
        if (std::none_of(tokens.begin(), tokens.end(),
                         [&](const std::string& token) { return token.find(old) != std::string::npos; }))
            return false;
    return true;
}

void SidebarList::render() {
    // The projects and their chat lists are kept until the store changes what they were made
    // from: a keystroke in the search field then filters the same lists again.
    if (!listsCurrent_) {
        listsToken_ = withObservationTracking([this] { takeSnapshot(); },
                                              [this] {
                                                  listsCurrent_ = false;
                                                  QMetaObject::invokeMethod(
                                                      this, [this] { render(); }, Qt::QueuedConnection);
                                              });
        listsCurrent_ = true;
        previousTokens_.reset();
    }
    const std::shared_ptr<const Snapshot> snapshot = snapshot_;
    const auto& projects = snapshot->projects;
    const auto& lists = snapshot->lists;
    SidebarListInput input;
    input.projects = projects;
    input.projectVersions = snapshot->projectVersions;
    input.dispatches = store_->pendingSpanfieldDispatches();
    if (const auto& open = store_->openPendingSpanfield()) input.openDispatchID = open->id;
    input.archivedProjects = store_->archivedProjects();
    for (const auto& project : projects)
        if (parts_.top.projects.moveProgress(project.id)) input.movingProjects.insert(project.id);
    input.searchText = searchText_;
    input.collapsedProjects = state_.collapsedProjects();
    input.expandedArchive = state_.expandedArchive();
    input.archivedProjectsExpanded = state_.archivedProjectsExpanded();
    const ProjectRegistry& projectRegistry = parts_.top.projects;
    const OpenChat& openChat = parts_.top.rows.openChat;
    // A query that only narrows the last one (each earlier word inside a word of it) cannot
    // match a chat or to-do the last one did not, so only those are asked again.
    const SearchQuery query(input.searchText);
    if (!query.isEmpty() && !todoIndex_) {
        previousTodoKept_.reset();
        todosToken_ = withObservationTracking([this] { indexTodos(); },
                                              [this] {
                                                  todoIndex_.reset();
                                                  QMetaObject::invokeMethod(
                                                      this, [this] { render(); }, Qt::QueuedConnection);
                                              });
    }
    const bool narrows = previousTokens_ && refines(query.tokens, *previousTokens_);
    std::vector<std::vector<char>> openKept, archivedKept;
    if (!query.isEmpty()) {
        // The store matches a chat on its title, its keywords and its project's name; the names
        // of the listed projects are at hand, where the store would look each one up anew.
        std::map<ProjectID, const std::string*> projectNames;
        for (const ProjectSummary& project : projects)
            projectNames.emplace(project.id, &project.name);
        auto matches = [&](const SessionSummary& row, const std::string& text) {
            if (!text.empty())
                return std::all_of(query.tokens.begin(), query.tokens.end(), [&](const std::string& token) {
                    return text.find(token) != std::string::npos;
                });
            if (const auto name = projectNames.find(row.projectID); name != projectNames.end()) {
                std::string plain = row.title;
                if (row.keywords && !row.keywords->empty()) plain += " " + *row.keywords;
                plain += " " + *name->second;
                return query.matches(plain);
            }
            return projectRegistry.sessionMatches(row, query);
        };
        auto keep = [&](std::span<const SessionSummary> list, const std::vector<std::string>& texts,
                        const std::vector<std::vector<char>>& previous, std::size_t p) {
            std::vector<char> kept(list.size(), 0);
            const bool fromPrevious = narrows && p < previous.size() && previous[p].size() == list.size();
            for (std::size_t i = 0; i < list.size(); ++i)
                if (!fromPrevious || previous[p][i]) kept[i] = matches(list[i], texts[i]) ? 1 : 0;
            return kept;
        };
        for (std::size_t p = 0; p < lists.size(); ++p) {
            openKept.push_back(keep(lists[p].open, snapshot->openSearchTexts[p], previousOpenKept_, p));
            archivedKept.push_back(
                keep(lists[p].archived, snapshot->archivedSearchTexts[p], previousArchivedKept_, p));
        }
        const TodoIndex& index = *todoIndex_;
        const bool todosFromPrevious =
            narrows && previousTodoKept_ && previousTodoKept_->size() == index.todos->size();
        std::vector<char> todoKept(index.todos->size(), 0);
        input.foundTodos.emplace();
        for (std::size_t i = 0; i < index.todos->size(); ++i) {
            if (todosFromPrevious && !(*previousTodoKept_)[i]) continue;
            const Todo& todo = (*index.todos)[i];
            const std::string& text = index.texts[i];
            const bool found = text.empty() ? ProjectRegistry::todoMatches(todo, query)
                                            : std::all_of(query.tokens.begin(), query.tokens.end(),
                                                          [&](const std::string& token) {
                                                              return text.find(token) != std::string::npos;
                                                          });
            if (!found) continue;
            todoKept[i] = 1;
            input.foundTodos->emplace_back(index.todos, &todo);
        }
        previousTodoKept_ = std::move(todoKept);
    }
    input.chats.reserve(lists.size());
    for (std::size_t p = 0; p < lists.size(); ++p) {
        SidebarChatLists chats{lists[p].open,
                               lists[p].archived,
                               snapshot->openVersions[p],
                               snapshot->archivedVersions[p],
                               snapshot->openRowIDs[p],
                               snapshot->archivedRowIDs[p]};
        if (p < openKept.size()) {
            chats.openKept = openKept[p];
            chats.archivedKept = archivedKept[p];
        }
        input.chats.push_back(chats);
    }
    input.searchTodos = [&projectRegistry](const SearchQuery& query) {
        return projectRegistry.searchTodos(query);
    };
    input.dispatchStatus = [&openChat](const PendingSpanfieldDispatch& d) {
        return openChat.pendingSpanfieldStatus(d);
    };
    // Where the shown rows stood is read once for all the removals of this change: asked of the
    // view after each one, it would lay every row out anew.
    shownRects_.reset();
    applying_ = true;
    model_->apply(sidebarRows(input), snapshot);
    applying_ = false;
    shownRects_.reset();
    if (query.isEmpty()) {
        previousTokens_.reset();
        previousTodoKept_.reset();
    } else {
        previousTokens_ = query.tokens;
    }
    previousOpenKept_ = std::move(openKept);
    previousArchivedKept_ = std::move(archivedKept);
    renderedTokens_ = query.tokens;
}

void SidebarList::searchTextChanged() {
    const std::string& text = state_.searchText();
    if (auto* field = searchField(); field && field->text().toStdString() != text)
        field->setText(QString::fromStdString(text));
    if (renderedTokens_ && SearchQuery(text).tokens == *renderedTokens_) return;
    searchText_ = text;
    render();
}

void SidebarList::takeSnapshot() {
    auto next = std::make_shared<Snapshot>();
    next->projects = parts_.sidebarProjects();
    next->lists = parts_.top.projects.chatLists(next->projects);
    // A project or chat keeps its number while its contents stay as they were, so that rows made
    // from this snapshot compare with those of the last one by number alone.
    std::unordered_map<std::string, std::pair<const ProjectSummary*, std::uint32_t>> projects;
    std::unordered_map<std::string, std::pair<const SessionSummary*, std::uint32_t>> chats;
    if (snapshot_) {
        for (std::size_t p = 0; p < snapshot_->projects.size(); ++p)
            projects.emplace(snapshot_->projects[p].rowID(),
                             std::pair(&snapshot_->projects[p], snapshot_->projectVersions[p]));
        for (std::size_t p = 0; p < snapshot_->lists.size(); ++p) {
            const auto& list = snapshot_->lists[p];
            for (std::size_t i = 0; i < list.open.size(); ++i)
                chats.emplace(list.open[i].sidebarRowID(),
                              std::pair(&list.open[i], snapshot_->openVersions[p][i]));
            for (std::size_t i = 0; i < list.archived.size(); ++i)
                chats.emplace(list.archived[i].sidebarRowID(),
                              std::pair(&list.archived[i], snapshot_->archivedVersions[p][i]));
        }
    }
    auto numbered = [this](auto& before, const auto& value, const std::string& key) {
        if (const auto found = before.find(key);
            found != before.end() && valueEquals(*found->second.first, value))
            return found->second.second;
        return ++lastVersion_ == 0 ? ++lastVersion_ : lastVersion_;
    };
    for (const ProjectSummary& project : next->projects)
        next->projectVersions.push_back(numbered(projects, project, project.rowID()));
    // As `render` matches a chat: its title, its keywords and its listed project's name.
    std::map<ProjectID, const std::string*> names;
    for (const ProjectSummary& project : next->projects)
        names.emplace(project.id, &project.name);
    auto searchText = [&](const SessionSummary& chat) -> std::string {
        const auto name = names.find(chat.projectID);
        if (name == names.end()) return {};
        std::string text = chat.title;
        if (chat.keywords && !chat.keywords->empty()) text += " " + *chat.keywords;
        text += " " + *name->second;
        return plainLowercased(std::move(text));
    };
    for (std::size_t p = 0; p < next->lists.size(); ++p) {
        const auto& list = next->lists[p];
        auto& open = next->openVersions.emplace_back();
        auto& openIDs = next->openRowIDs.emplace_back();
        auto& openTexts = next->openSearchTexts.emplace_back();
        for (const SessionSummary& chat : list.open) {
            openIDs.push_back("chat:" + chat.sidebarRowID());
            open.push_back(numbered(chats, chat, openIDs.back().substr(5)));
            openTexts.push_back(searchText(chat));
        }
        auto& archived = next->archivedVersions.emplace_back();
        auto& archivedIDs = next->archivedRowIDs.emplace_back();
        auto& archivedTexts = next->archivedSearchTexts.emplace_back();
        for (const SessionSummary& chat : list.archived) {
            archivedIDs.push_back("chat:" + chat.sidebarRowID());
            archived.push_back(numbered(chats, chat, archivedIDs.back().substr(5)));
            archivedTexts.push_back(searchText(chat));
        }
    }
    snapshot_ = std::move(next);
}

void SidebarList::indexTodos() {
    auto todos = std::make_shared<std::vector<Todo>>();
    for (const Todo& todo : parts_.todos.todos())
        if (todo.status == TodoStatus::open) todos->push_back(todo);
    // The order the store gives its finds in, so that a search lists them as it would.
    std::stable_sort(todos->begin(), todos->end(),
                     [](const Todo& a, const Todo& b) { return AppStoreState::updatedNewestFirst(a, b); });
    TodoIndex index;
    index.texts.reserve(todos->size());
    for (const Todo& todo : *todos)
        index.texts.push_back(plainLowercased(
            todo.summary && !todo.summary->empty() ? todo.text + " " + *todo.summary : todo.text));
    index.todos = std::move(todos);
    todoIndex_ = std::move(index);
}

void SidebarList::sampleCardHeight() {
    // The row measured is the one the recents block shows first; before any chat exists the
    // height stays as it is.
    const auto recent = parts_.top.projects.recentSummaries(8);
    if (recent.empty()) return;
    const SessionSummary& first = recent.front();
    const auto project = projectSummary(*store_, first.projectID);
    SessionRowInput input = SidebarSessionRow::inputFor(
        parts_.top.rows, first, project ? std::optional<std::string>(project->name) : std::nullopt,
        colorVision());
    input.isSelected = false;
    input.isWaitingForLock = false;
    input.movedToName.reset();
    input.arrivedFromName.reset();
    input.remoteHostName.reset();
    auto* sampler = static_cast<SessionRow*>(sampler_);
    sampler->setInput(input);
    sampler->setFixedWidth(std::max(1, view_->viewport()->width()));
    const int height = sampler->sizeHint().height();
    if (height > 0) state_.setSessionCardHeight(height);
}

ColorVisionMode SidebarList::colorVision() const {
    return storedColorVisionMode(defaults_.store());
}

bool SidebarList::eventFilter(QObject* watched, QEvent* event) {
    if (watched == view_->viewport()) {
        switch (event->type()) {
        case QEvent::Resize:
        case QEvent::Move:
            leavingOverlay_->setGeometry(view_->viewport()->geometry());
            break;
        case QEvent::LayoutRequest:
            // A row widget whose own layout took a child it showed late (a recent chat moving
            // into the top section) activates that layout at once and asks only its parent, the
            // viewport, for a new layout: its rows would stay squeezed into the old height.
            for (const auto& [widget, index] : placed_)
                resizedRowWidget(widget, index);
            break;
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick: {
            auto* mouse = static_cast<QMouseEvent*>(event);
            const QModelIndex index = view_->indexAt(mouse->position().toPoint());
            if (!index.isValid() || !paintsRow(model_->row(index.row()).kind)) break;
            pressedID_ = mouse->button() == Qt::LeftButton && (model_->flags(index) & Qt::ItemIsEnabled)
                             ? model_->row(index.row()).id
                             : std::string();
            return true;
        }
        case QEvent::MouseButtonRelease: {
            auto* mouse = static_cast<QMouseEvent*>(event);
            const QModelIndex index = view_->indexAt(mouse->position().toPoint());
            const std::string pressed = std::exchange(pressedID_, std::string());
            if (!index.isValid() || !paintsRow(model_->row(index.row()).kind)) break;
            if (mouse->button() == Qt::LeftButton && !pressed.empty() &&
                model_->row(index.row()).id == pressed)
                activate(index);
            return true;
        }
        case QEvent::MouseMove: {
            const QModelIndex index = view_->indexAt(static_cast<QMouseEvent*>(event)->position().toPoint());
            const bool todo = index.isValid() && model_->row(index.row()).kind == SidebarRowKind::todoResult;
            if (todo)
                view_->viewport()->setCursor(Qt::PointingHandCursor);
            else
                view_->viewport()->unsetCursor();
            break;
        }
        case QEvent::ContextMenu: {
            auto* menu = static_cast<QContextMenuEvent*>(event);
            const QModelIndex index = view_->indexAt(menu->pos());
            if (!index.isValid() || !paintsRow(model_->row(index.row()).kind)) break;
            showMenu(index, menu->globalPos());
            return true;
        }
        default:
            break;
        }
    } else if (watched == view_ && event->type() == QEvent::KeyPress) {
        // The painted rows answer the keyboard as a click and a right click would.
        auto* key = static_cast<QKeyEvent*>(event);
        const QModelIndex current = view_->currentIndex();
        if (current.isValid() && paintsRow(model_->row(current.row()).kind)) {
            if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter || key->key() == Qt::Key_Space) {
                if (model_->flags(current) & Qt::ItemIsEnabled) activate(current);
                return true;
            }
            if (key->key() == Qt::Key_Menu ||
                (key->key() == Qt::Key_F10 && key->modifiers() & Qt::ShiftModifier)) {
                showMenu(current, view_->viewport()->mapToGlobal(view_->visualRect(current).center()));
                return true;
            }
        }
    } else if (watched == view_ && event->type() == QEvent::FontChange) {
        // Another text size: the painted rows measure themselves anew.
        paintedHeights_.reset();
        if (model_->rowCount() > 0) delegate_->changed(model_->index(0));
    } else if (event->type() == QEvent::LayoutRequest) {
        if (const auto found = placed_.find(watched); found != placed_.end())
            resizedRowWidget(found->first, found->second);
    }
    return QWidget::eventFilter(watched, event);
}

void SidebarList::resizedRowWidget(const QObject* widget, const QPersistentModelIndex& index) {
    if (!index.isValid()) return;
    const QSize size = static_cast<const QWidget*>(widget)->sizeHint();
    const auto laidOut = laidOutSizes_.find(widget);
    if (laidOut != laidOutSizes_.end() && laidOut->second == size) return;
    laidOutSizes_.insert_or_assign(widget, size);
    delegate_->changed(index);
}

bool SidebarList::paintsRow(SidebarRowKind kind) {
    switch (kind) {
    case SidebarRowKind::chat:
    case SidebarRowKind::archivedChat:
    case SidebarRowKind::pendingDispatch:
    case SidebarRowKind::todoResult:
    case SidebarRowKind::noProjectsHint:
    case SidebarRowKind::noChatsHint:
        return true;
    default:
        return false;
    }
}

SessionRowInput SidebarList::chatInput(const SidebarRow& row) const {
    // As `SidebarSessionRow::inputFor` reads them, with the row's own project in place of the
    // store's lookup, which asks the file system whether it is the control folder.
    const SessionSummary& summary = *row.session;
    const std::vector<PairedDevice>& paired = parts_.top.rows.remoteAccess.pairedDevices();
    const bool controlled = row.project && row.project->isMorvaneControlled;
    return {.summary = summary,
            .isSelected = isSelectedRow(summary, store_->openSessionID(), store_->openHostID()),
            .isWaitingForLock = parts_.top.rows.fileLocks.sessionsWaitingForAccess().contains(summary.id),
            .projectName = std::nullopt,
            .isOrchestraActive = summary.isOrchestra() && controlled,
            .movedToName = movedToName(summary, paired),
            .arrivedFromName = arrivedFromName(summary, paired),
            .remoteHostName = remoteHostName(summary, std::nullopt, paired),
            .palette = AppPalette::make(colorVision(), controlled)};
}

int SidebarList::rowHeight(const QModelIndex& index) const {
    const SidebarRowKind kind = model_->row(index.row()).kind;
    // The view asks for every row's height on each layout, so the painted kinds' heights are
    // measured once per text size: a chat row as the chat row widget stands, so both stand
    // alike.
    if (!paintedHeights_) {
        SessionRow measure(SessionRowInput{});
        measure.setFont(view_->font());
        paintedHeights_ = PaintedHeights{.chat = measure.sizeHint().height(),
                                         .dispatch = pendingDispatchRowHeight(),
                                         .todo = todoResultRowHeight()};
    }
    switch (kind) {
    case SidebarRowKind::chat:
    case SidebarRowKind::archivedChat:
        return paintedHeights_->chat;
    case SidebarRowKind::pendingDispatch:
        return paintedHeights_->dispatch;
    case SidebarRowKind::todoResult:
        return paintedHeights_->todo;
    default:
        return SidebarListModel::defaultHeight(kind);
    }
}

void SidebarList::paintRow(QPainter& painter, const QRect& rect, const QModelIndex& index) {
    if (!index.isValid() || index.row() >= model_->rowCount()) return;
    const SidebarRow& row = model_->row(index.row());
    if (!paintsRow(row.kind)) return;
    painter.save();
    // The row's own dimming (a chat of a project on the move, an archived chat) and its fade in.
    painter.setOpacity(painter.opacity() * row.opacity * fadeOpacity(row.id));
    switch (row.kind) {
    case SidebarRowKind::chat:
    case SidebarRowKind::archivedChat: {
        const SessionRowInput input = chatInput(row);
        const SessionRowContent content = sessionRowContentOf(input);
        double attention = 0;
        if (content.tint == RowTint::attentionPulse && AnimationTimer::reducesMotion()) {
            attention = attentionPulseOpacity(0);
        } else if (content.tint == RowTint::attentionPulse) {
            auto found = pulses_.find(row.id);
            if (found == pulses_.end()) {
                // A fresh pulse starts low and swings up.
                found = pulses_.emplace(row.id, Moving{QPersistentModelIndex(index), clock_}).first;
                runClock();
            }
            attention = attentionPulseOpacity(
                static_cast<int>((clock_ - found->second.since) / attentionPulseStep.count()));
        } else {
            pulses_.erase(row.id);
        }
        paintSessionRow(painter, rect, input, content,
                        rowLayouts_->at(row.id, rect.size(), content, view_->font()), attention, *view_);
        break;
    }
    case SidebarRowKind::pendingDispatch: {
        const bool spins = !(row.dispatch && row.dispatch->failure) && !AnimationTimer::reducesMotion();
        std::int64_t since = clock_;
        if (spins) {
            auto found = spinners_.find(row.id);
            if (found == spinners_.end()) {
                found = spinners_.emplace(row.id, Moving{QPersistentModelIndex(index), clock_}).first;
                runClock();
            }
            since = found->second.since;
        } else {
            spinners_.erase(row.id);
        }
        paintPendingDispatchRow(painter, rect, row,
                                storedPalette(defaults_, row.project && row.project->isMorvaneControlled),
                                static_cast<int>((clock_ - since) / dispatchSpinnerStepMilliseconds), *view_);
        break;
    }
    case SidebarRowKind::todoResult:
        paintTodoResultRow(painter, rect, row, *view_);
        break;
    default: {
        // The two hints: one line of plain text.
        painter.setFont(TextStyles::font(row.kind == SidebarRowKind::noChatsHint ? TextStyle::caption
                                                                                 : TextStyle::callout));
        painter.setPen(TextColours::secondary(*view_));
        const QRect text = rect.adjusted(10, 0, -8, 0);
        painter.drawText(
            text, Qt::AlignLeft | Qt::AlignVCenter,
            painter.fontMetrics().elidedText(model_->data(index, Qt::AccessibleTextRole).toString(),
                                             Qt::ElideRight, text.width()));
        break;
    }
    }
    if (view_->hasFocus() && index == view_->currentIndex()) {
        // Where the keyboard stands.
        painter.setOpacity(1);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(qColor(storedPalette(defaults_, false).accent), 1.5));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(QRectF(rect).adjusted(1, 1, -1, -1), SessionRow::cornerRadius,
                                SessionRow::cornerRadius);
    }
    painter.restore();
}

QString SidebarList::toolTipAt(const QModelIndex& index, const QPoint& point) const {
    if (!index.isValid()) return {};
    const SidebarRow& row = model_->row(index.row());
    if (row.kind == SidebarRowKind::todoResult) return QStringLiteral("Open this to-do");
    if (row.kind != SidebarRowKind::chat && row.kind != SidebarRowKind::archivedChat) return {};
    const SessionRowInput input = chatInput(row);
    const SessionRowLayout layout =
        layoutSessionRow(view_->visualRect(index), sessionRowContentOf(input), view_->font());
    for (const SessionRowPart& part : layout.parts)
        if (part.rect.contains(point) && !part.tooltip.isEmpty())
            return part.kind == SessionRowPart::Kind::statusLabel ? part.tooltip
                                                                  : plainToolTip(part.tooltip.toStdString());
    return {};
}

void SidebarList::activate(const QModelIndex& index) {
    const SidebarRow& row = model_->row(index.row());
    switch (row.kind) {
    case SidebarRowKind::chat:
    case SidebarRowKind::archivedChat:
        if (!row.moving && row.session) parts_.top.rows.openChat.openSession(*row.session);
        return;
    case SidebarRowKind::pendingDispatch:
        if (row.dispatch) parts_.top.rows.openChat.reopenPendingSpanfield(row.dispatch->id);
        return;
    case SidebarRowKind::todoResult:
        if (row.todo) store_->setEditingTodoID(row.todo->id);
        return;
    default:
        return;
    }
}

void SidebarList::showMenu(const QModelIndex& index, const QPoint& globalPos) {
    const SidebarRow& row = model_->row(index.row());
    const std::string id = row.id;
    auto show = [this, id, globalPos] {
        QMenu* menu = makeMenu(id, this);
        if (!menu) return;
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->popup(globalPos);
    };
    if (row.session)
        whenRowMenuKnown(parts_.top.rows, *row.session, this, std::move(show));
    else
        show();
}

QMenu* SidebarList::makeMenu(const std::string& id, QWidget* parent) {
    const int r = model_->indexOf(id);
    if (r < 0) return nullptr;
    const SidebarRow& row = model_->row(r);
    if (row.kind == SidebarRowKind::pendingDispatch) {
        auto* menu = new QMenu(parent);
        QAction* cancel = menu->addAction(SymbolIcons::icon("xmark.circle.fill"), QStringLiteral("Cancel"));
        const std::string dispatch = row.dispatch ? row.dispatch->id : std::string();
        QPointer<SidebarList> self(this);
        connect(cancel, &QAction::triggered, menu, [self, dispatch] {
            if (self) self->cancelDispatch(dispatch);
        });
        return menu;
    }
    if ((row.kind != SidebarRowKind::chat && row.kind != SidebarRowKind::archivedChat) || row.moving)
        return nullptr;
    auto* menu = new QMenu(parent);
    QPointer<SidebarList> self(this);
    fillRowMenu(*menu, menuEntries(id), [self, id](const RowAction& action) {
        if (self) self->perform(id, action);
    });
    return menu;
}

void SidebarList::cancelDispatch(const std::string& id) {
    std::weak_ptr<OpenChat> weak = storeOwned(store_, parts_.top.rows.openChat);
    boost::asio::co_spawn(store_->mainExecutor()->asioExecutor(), morvane::cancelDispatch(weak, id),
                          logFailedTask);
}

QRect SidebarList::rowRect(const std::string& id) const {
    const int r = model_->indexOf(id);
    return r < 0 ? QRect() : view_->visualRect(model_->index(r));
}

std::optional<SessionRowInput> SidebarList::chatRowInput(const std::string& id) const {
    const int r = model_->indexOf(id);
    if (r < 0 || !model_->row(r).session) return std::nullopt;
    return chatInput(model_->row(r));
}

std::vector<RowMenuEntry> SidebarList::menuEntries(const std::string& id) const {
    const int r = model_->indexOf(id);
    if (r < 0 || !model_->row(r).session) return {};
    return sessionRowMenuEntries(parts_.top.rows, *model_->row(r).session);
}

std::vector<RowMenuEntry> SidebarList::quickActionEntries(const std::string& id) const {
    const int r = model_->indexOf(id);
    if (r < 0 || !model_->row(r).session) return {};
    return sessionQuickActions(*model_->row(r).session, state_.sidebarWidth());
}

void SidebarList::perform(const std::string& id, const RowAction& action) {
    const int r = model_->indexOf(id);
    if (r < 0 || !model_->row(r).session) return;
    // The row's summary as it is now: the menu may have stayed open across a change.
    const SessionSummary summary = *model_->row(r).session;
    performSessionRowAction(parts_.top.rows, state_, summary, action);
}

double SidebarList::attentionOpacity(const std::string& id) const {
    const int r = model_->indexOf(id);
    if (r < 0 || !model_->row(r).session || !model_->row(r).session->needsAttention()) return 0;
    if (AnimationTimer::reducesMotion()) return attentionPulseOpacity(0);
    const auto found = pulses_.find(id);
    if (found == pulses_.end()) return 0;
    return attentionPulseOpacity(
        static_cast<int>((clock_ - found->second.since) / attentionPulseStep.count()));
}

double SidebarList::fadeOpacity(const std::string& id) const {
    const auto found = fades_.find(id);
    if (found == fades_.end()) return 1;
    return std::clamp(static_cast<double>(clock_ - found->second.since) / sidebarRowFadeMilliseconds, 0.0,
                      1.0);
}

bool SidebarList::isLeaving(const std::string& id) const {
    return std::any_of(leaving_.begin(), leaving_.end(), [&](const Leaving& row) { return row.id == id; });
}

double SidebarList::leavingOpacity(const std::string& id) const {
    for (const Leaving& row : leaving_)
        if (row.id == id)
            return 1 -
                   std::clamp(static_cast<double>(clock_ - row.since) / sidebarRowFadeMilliseconds, 0.0, 1.0);
    return 0;
}

QRect SidebarList::leavingRectOf(const Leaving& row) const {
    if (row.above.isValid())
        if (const QRect above = view_->visualRect(row.above); !above.isEmpty())
            return QRect(QPoint(row.rect.left(), above.bottom() + 1 + row.belowAbove), row.rect.size());
    return row.rect.translated(0, -view_->verticalScrollBar()->value());
}

QRect SidebarList::leavingRect(const std::string& id) const {
    for (const Leaving& row : leaving_)
        if (row.id == id) return leavingRectOf(row);
    return {};
}

void SidebarList::rowsLeaving(int first, int last) {
    // As for rows coming in: the whole list going, or many rows at once, go at once.
    if (last - first + 1 > sidebarRowFadesAtMost || (first == 0 && last == model_->rowCount() - 1) ||
        state_.startupLoading() || AnimationTimer::reducesMotion())
        return;
    const QRect shown = view_->viewport()->rect();
    const qreal ratio = view_->devicePixelRatioF();
    if (applying_ && !shownRects_) {
        // The rows on screen as they were painted, before the first step of this change.
        shownRects_.emplace();
        const int count = model_->rowCount();
        const QModelIndex top = view_->indexAt(QPoint(0, 0));
        const QModelIndex bottom = view_->indexAt(QPoint(0, std::max(0, shown.height() - 1)));
        const int from = top.isValid() ? top.row() : 0;
        const int to = bottom.isValid() ? bottom.row() : count - 1;
        for (int r = from; r <= to && r < count; ++r)
            shownRects_->emplace(model_->row(r).id, view_->visualRect(model_->index(r)));
    }
    auto rectOf = [&](int r) {
        if (!shownRects_) return view_->visualRect(model_->index(r));
        const auto found = shownRects_->find(model_->row(r).id);
        return found == shownRects_->end() ? QRect() : found->second;
    };
    for (int r = first; r <= last; ++r) {
        const SidebarRow& row = model_->row(r);
        const QModelIndex index = model_->index(r);
        const QRect rect = rectOf(r);
        if (!paintsRow(row.kind) || rect.isEmpty() || !rect.intersects(shown)) continue;
        // Painted on the list's ground, so that fading it out reveals what closed up beneath.
        QPixmap picture(rect.size() * ratio);
        picture.setDevicePixelRatio(ratio);
        picture.fill(palette().color(QPalette::Window));
        {
            QPainter painter(&picture);
            paintRow(painter, QRect(QPoint(0, 0), rect.size()), index);
        }
        std::erase_if(leaving_, [&](const Leaving& l) { return l.id == row.id; });
        const QModelIndex above = model_->index(first - 1);
        const QRect aboveRect = first > 0 ? rectOf(first - 1) : QRect();
        leaving_.push_back(
            {.id = row.id,
             .picture = std::move(picture),
             .above = aboveRect.isEmpty() ? QPersistentModelIndex() : QPersistentModelIndex(above),
             .belowAbove = rect.top() - aboveRect.bottom() - 1,
             .rect = rect.translated(0, view_->verticalScrollBar()->value()),
             .since = clock_});
    }
    if (leaving_.empty()) return;
    leavingOverlay_->setGeometry(view_->viewport()->geometry());
    leavingOverlay_->show();
    leavingOverlay_->raise();
    updateLeaving();
    runClock();
}

void SidebarList::updateLeaving() {
    // Only where the pictures stood and stand now: the overlay spans the whole list, and asking
    // for all of it would repaint every row and widget beneath it at each step of a fade.
    QRegion now;
    for (const Leaving& row : leaving_)
        now += leavingRectOf(row);
    leavingOverlay_->update(now + leavingDrawn_);
    leavingDrawn_ = now;
}

void SidebarList::paintLeaving(QPainter& painter) {
    for (const Leaving& row : leaving_) {
        painter.setOpacity(leavingOpacity(row.id));
        painter.drawPixmap(leavingRectOf(row).topLeft(), row.picture);
    }
}

bool SidebarList::animating() const {
    return clockTimer_ != nullptr;
}

void SidebarList::rowsCameIn(int first, int last) {
    // A row that comes back before it has faded out stands again.
    if (!leaving_.empty()) {
        std::erase_if(leaving_, [&](const Leaving& row) {
            const int r = model_->indexOf(row.id);
            return r >= first && r <= last;
        });
        updateLeaving();
        if (leaving_.empty()) leavingOverlay_->hide();
    }
    // The first fill shows at once, and so do what the start-up load brings and a change that
    // brings in many rows.
    if (last - first + 1 > sidebarRowFadesAtMost || first == 0 || state_.startupLoading() ||
        AnimationTimer::reducesMotion())
        return;
    for (int r = first; r <= last; ++r) {
        const SidebarRow& row = model_->row(r);
        if (paintsRow(row.kind))
            fades_.insert_or_assign(row.id, Moving{QPersistentModelIndex(model_->index(r)), clock_});
    }
    runClock();
}

void SidebarList::runClock() {
    // Fades want a smooth step; pulses and spinners move in their own, coarser ones.
    const std::chrono::milliseconds step =
        !fades_.empty() || !leaving_.empty() ? sidebarRowFadeStep : attentionPulseStep;
    if (pulses_.empty() && fades_.empty() && leaving_.empty() && spinners_.empty()) {
        clockTimer_.reset();
        return;
    }
    if (clockTimer_ && clockStep_ == step) return;
    clockStep_ = step;
    clockTimer_ = AnimationTimer::shared().every(step, [this] { tick(); });
}

void SidebarList::tick() {
    clock_ += clockStep_.count();
    const QRect shown = view_->viewport()->rect();
    auto repaint = [&](std::unordered_map<std::string, Moving>& rows, auto&& done) {
        for (auto it = rows.begin(); it != rows.end();) {
            if (!it->second.index.isValid() || done(it->second)) {
                it = rows.erase(it);
                continue;
            }
            const QRect rect = view_->visualRect(it->second.index);
            if (rect.intersects(shown)) view_->viewport()->update(rect);
            ++it;
        }
    };
    repaint(fades_, [&](const Moving& m) {
        if (clock_ - m.since < sidebarRowFadeMilliseconds) return false;
        // The last frame at full opacity.
        view_->viewport()->update(view_->visualRect(m.index));
        return true;
    });
    if (!leaving_.empty()) {
        std::erase_if(leaving_,
                      [&](const Leaving& row) { return clock_ - row.since >= sidebarRowFadeMilliseconds; });
        updateLeaving();
        if (leaving_.empty()) leavingOverlay_->hide();
    }
    repaint(pulses_, [&](const Moving& m) {
        const SidebarRow& row = model_->row(m.index.row());
        return !row.session || !row.session->needsAttention() || AnimationTimer::reducesMotion();
    });
    repaint(spinners_, [&](const Moving& m) {
        const SidebarRow& row = model_->row(m.index.row());
        return row.kind != SidebarRowKind::pendingDispatch || (row.dispatch && row.dispatch->failure);
    });
    runClock();
}

void SidebarList::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    syncRowWidgetsLater();
}

void SidebarList::syncRowWidgetsLater() {
    // One change announces itself in as many steps as it has runs of rows (a keystroke can remove
    // hundreds); the widgets follow once, after the last.
    if (syncQueued_) return;
    syncQueued_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            syncQueued_ = false;
            syncRowWidgets();
        },
        Qt::QueuedConnection);
}

void SidebarList::syncRowWidgets() {
    const int count = model_->rowCount();
    if (count == 0) return;
    const QModelIndex top = view_->indexAt(QPoint(0, 0));
    const QModelIndex bottom = view_->indexAt(QPoint(0, std::max(0, view_->viewport()->height() - 1)));
    const int first = std::max(0, (top.isValid() ? top.row() : 0) - widgetMarginRows);
    const int last = std::min(count - 1, (bottom.isValid() ? bottom.row() : count - 1) + widgetMarginRows);

    // The first three rows keep their widgets always: the search field must survive scrolling
    // mid-keystroke. Widgets follow their rows through every change (the view keeps them by
    // persistent index), so only rows far from the viewport lose theirs.
    auto wanted = [&](int r) { return r < 3 || (r >= first && r <= last); };
    for (auto it = placed_.begin(); it != placed_.end();) {
        const QPersistentModelIndex index = it->second;
        if (!index.isValid() || !view_->indexWidget(index)) {
            laidOutSizes_.erase(it->first);
            it = placed_.erase(it);
            continue;
        }
        if (wanted(index.row()) && !paintsRow(model_->row(index.row()).kind)) {
            ++it;
            continue;
        }
        laidOutSizes_.erase(it->first);
        it = placed_.erase(it);
        // Through the delegate, which keeps a project header for the next one.
        view_->closePersistentEditor(index);
    }
    for (int r = 0; r < count; r = r < 2 ? r + 1 : std::max(r + 1, first)) {
        if (!wanted(r)) break;
        place(r);
    }
}

void SidebarList::place(int r) {
    const QModelIndex index = model_->index(r);
    if (view_->indexWidget(index)) return;
    const SidebarRow& row = model_->row(r);
    if (paintsRow(row.kind)) return;
    QWidget* widget = makeRowWidget(row);
    // A spare header's last size was that of another row.
    laidOutSizes_.erase(widget);
    // A row whose content grows or shrinks (the top section between modes) is laid out anew.
    widget->installEventFilter(this);
    view_->setIndexWidget(index, widget);
    placed_.insert_or_assign(widget, QPersistentModelIndex(index));
    if (leavingOverlay_->isVisible()) leavingOverlay_->raise();
    if (widget->sizeHint().height() != SidebarListModel::defaultHeight(row.kind)) delegate_->changed(index);
}

QWidget* SidebarList::makeRowWidget(const SidebarRow& row) {
    switch (row.kind) {
    case SidebarRowKind::searchField: {
        auto* holder = new QWidget;
        auto* layout = new QVBoxLayout(holder);
        layout->setContentsMargins(8, 8, 8, 8);
        auto* field = new SearchField(QStringLiteral("Search chats & to-dos"), holder);
        field->setObjectName(QStringLiteral("searchField"));
        field->setText(QString::fromStdString(state_.searchText()));
        field->setAccent(qColor(storedPalette(defaults_, false).accent));
        layout->addWidget(field);
        connect(field, &SearchField::textEdited, this,
                [this](const QString& text) { state_.setSearchText(text.toStdString()); });
        holder->setProperty("sidebarKind", static_cast<int>(row.kind));
        return holder;
    }
    case SidebarRowKind::modeSwitcher: {
        auto* holder = new QWidget;
        auto* layout = new QVBoxLayout(holder);
        layout->setContentsMargins(8, 2, 8, 8);
        layout->addWidget(SidebarModeSwitcher::forRootView(
            store_, storeOwned(store_, parts_.top.rows.fileLocks), state_, holder));
        holder->setProperty("sidebarKind", static_cast<int>(row.kind));
        return holder;
    }
    case SidebarRowKind::topSection: {
        auto* section = new SidebarTopSection(parts_.top, state_);
        section->setColorVisionRaw(
            defaults_.store().stringValue(ThemeKeys::colorVision).value_or("standard"));
        section->setRootPalette(storedPalette(defaults_, false));
        section->setProperty("sidebarKind", static_cast<int>(row.kind));
        return section;
    }
    case SidebarRowKind::projectHeader:
        while (!spareHeaders_.empty()) {
            QPointer<QWidget> spare = spareHeaders_.back();
            spareHeaders_.pop_back();
            if (!spare) continue;
            auto* header = static_cast<ProjectHeader*>(spare.data());
            header->setRow(*row.project);
            header->setColorVision(colorVision());
            return header;
        }
        return tagged(new ProjectHeader(store_, parts_.top.projects, parts_.shipping,
                                        parts_.top.rows.openChat, state_, *row.project),
                      row);
    case SidebarRowKind::collapseToggle:
        return tagged(new CollapseToggle(store_, state_, *row.project, static_cast<std::int64_t>(row.count)),
                      row);
    case SidebarRowKind::archivedHeader:
        return tagged(
            new ArchivedChatsHeader(store_, state_, *row.project, static_cast<std::int64_t>(row.count)), row);
    case SidebarRowKind::todoResultsHeader:
        return tagged(new TodoResultsHeader(store_, state_, static_cast<std::int64_t>(row.count)), row);
    case SidebarRowKind::archivedProjectsHeader:
        return tagged(new ArchivedProjectsHeader(store_, state_, static_cast<std::int64_t>(row.count)), row);
    case SidebarRowKind::archivedProject:
        return tagged(new ArchivedProjectRow(store_, storeOwned(store_, parts_.top.projects), state_,
                                             *row.archivedProject),
                      row);
    default:
        break;
    }
    // Every other row is painted.
    return nullptr;
}

bool SidebarList::recycle(QWidget* widget) {
    if (widget->property("sidebarKind").toInt() != static_cast<int>(SidebarRowKind::projectHeader))
        return false;
    if (spareHeaders_.size() >= spareHeadersAtMost) return false;
    widget->removeEventFilter(this);
    spareHeaders_.emplace_back(widget);
    return true;
}

void SidebarList::updateRowWidget(QWidget* widget, const SidebarRow& row) {
    if (widget->property("sidebarKind").toInt() != static_cast<int>(row.kind)) {
        // A widget left on a row of another kind is built anew.
        const auto found = placed_.find(widget);
        if (found == placed_.end() || !found->second.isValid()) return;
        const int r = found->second.row();
        laidOutSizes_.erase(widget);
        placed_.erase(found);
        view_->closePersistentEditor(model_->index(r));
        place(r);
        return;
    }
    switch (row.kind) {
    case SidebarRowKind::searchField:
    case SidebarRowKind::modeSwitcher:
    case SidebarRowKind::topSection:
        // They read the store and the window's state themselves.
        return;
    case SidebarRowKind::projectHeader: {
        auto* header = static_cast<ProjectHeader*>(widget);
        header->setRow(*row.project);
        header->setColorVision(colorVision());
        return;
    }
    case SidebarRowKind::collapseToggle:
        static_cast<CollapseToggle*>(widget)->setRow(*row.project, static_cast<std::int64_t>(row.count));
        return;
    case SidebarRowKind::archivedHeader:
        static_cast<ArchivedChatsHeader*>(widget)->setRow(*row.project, static_cast<std::int64_t>(row.count));
        return;
    case SidebarRowKind::todoResultsHeader:
        static_cast<TodoResultsHeader*>(widget)->setInput(static_cast<std::int64_t>(row.count));
        return;
    case SidebarRowKind::archivedProjectsHeader:
        static_cast<ArchivedProjectsHeader*>(widget)->setInput(static_cast<std::int64_t>(row.count));
        return;
    case SidebarRowKind::archivedProject:
        static_cast<ArchivedProjectRow*>(widget)->setRow(*row.archivedProject);
        return;
    default:
        break;
    }
}

} // namespace morvane
