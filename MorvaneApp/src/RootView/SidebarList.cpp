#include "RootView/SidebarList.h"

#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMouseEvent>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QTreeView>
#include <QVBoxLayout>
#include <algorithm>
#include <exception>
#include <functional>
#include <unordered_set>

#include <boost/asio/co_spawn.hpp>

#include "Foundation/UserDefaults.h"
#include "MorvaneAppRules/RootViewState.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/Observation.h"
#include "MorvaneCore/Platform/Log.h"
#include "RootView/ProjectHeader.h"
#include "RootView/SearchField.h"
#include "RootView/SessionRow.h"
#include "RootView/SidebarListModel.h"
#include "RootView/SidebarListRows.h"
#include "RootView/SidebarModeSwitcher.h"
#include "RootView/SidebarSectionHeaders.h"
#include "RootView/SidebarTopSection.h"
#include "Theme/ThemePreferences.h"
#include "Theme/ThemeQt.h"
#include "Widgets/ElidedLineLabel.h"
#include "Widgets/TextColours.h"
#include "Widgets/TextStyles.h"

namespace morvane {

namespace {

constexpr int widgetMarginRows = 3;

// A hint: one line of plain text.
class PlainSidebarRow : public QWidget {
public:
    PlainSidebarRow(QFont font, QColor colour, int leftInset, int height, QWidget* parent)
        : QWidget(parent), height_(height) {
        auto* layout = new QHBoxLayout(this);
        layout->setContentsMargins(leftInset, 0, 8, 0);
        label_ = new ElidedLineLabel(Qt::ElideRight, this);
        label_->setFont(font);
        if (colour.isValid()) label_->setColour(colour);
        layout->addWidget(label_, 1);
    }
    void setText(const QString& text) {
        label_->setText(text);
        setAccessibleName(text);
    }
    QSize sizeHint() const override { return {120, height_}; }

private:
    ElidedLineLabel* label_ = nullptr;
    int height_;
};

// Heights come from the row's widget when it has one, else from its kind, so that the view
// lays out rows it has not built widgets for yet.
class SidebarRowDelegate : public QStyledItemDelegate {
public:
    SidebarRowDelegate(QTreeView* view, SidebarListModel* model)
        : QStyledItemDelegate(view), view_(view), model_(model) {}
    QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const override {
        if (QWidget* widget = view_->indexWidget(index))
            return {widget->sizeHint().width(), widget->sizeHint().height()};
        return {100, SidebarListModel::defaultHeight(model_->row(index.row()).kind)};
    }
    void paint(QPainter*, const QStyleOptionViewItem&, const QModelIndex&) const override {}

    void changed(const QModelIndex& index) { Q_EMIT sizeHintChanged(index); }

private:
    QTreeView* view_;
    SidebarListModel* model_;
};

QWidget* tagged(QWidget* widget, const SidebarRow& row) {
    widget->setProperty("sidebarKind", static_cast<int>(row.kind));
    return widget;
}

void logFailedTask(std::exception_ptr error) {
    if (error) logDroppedError(LogCategory::store, "A sidebar task raised", error);
}

boost::asio::awaitable<void> cancelDispatch(std::weak_ptr<AppStore> weak, std::string id) {
    auto store = weak.lock();
    if (!store) co_return;
    co_await store->cancelPendingSpanfield(std::move(id));
}

} // namespace

SidebarList::SidebarList(std::shared_ptr<AppStore> store, RootViewState& state, UserDefaults& defaults,
                         QWidget* parent)
    : QWidget(parent), store_(std::move(store)), state_(state), defaults_(defaults) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    view_ = new QTreeView(this);
    view_->setHeaderHidden(true);
    view_->setRootIsDecorated(false);
    view_->setItemsExpandable(false);
    view_->setIndentation(0);
    view_->setFrameShape(QFrame::NoFrame);
    view_->setSelectionMode(QAbstractItemView::NoSelection);
    view_->setFocusPolicy(Qt::NoFocus);
    view_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    view_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view_->viewport()->setAutoFillBackground(false);
    view_->setStyleSheet(QStringLiteral("QTreeView { background: transparent; }"));
    view_->setAccessibleName(QStringLiteral("Sidebar"));
    model_ = new SidebarListModel(this);
    view_->setModel(model_);
    auto* delegate = new SidebarRowDelegate(view_, model_);
    view_->setItemDelegate(delegate);
    layout->addWidget(view_);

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
    auto afterStructure = [this] {
        QMetaObject::invokeMethod(
            this, [this] { syncRowWidgets(); }, Qt::QueuedConnection);
    };
    connect(model_, &QAbstractItemModel::rowsInserted, this, afterStructure);
    connect(model_, &QAbstractItemModel::rowsRemoved, this, afterStructure);
    connect(model_, &QAbstractItemModel::rowsMoved, this, afterStructure);
    connect(model_, &QAbstractItemModel::layoutChanged, this, afterStructure);
    connect(model_, &QAbstractItemModel::modelReset, this, afterStructure);

    reader_ = std::make_unique<TrackedReader>(store_->mainExecutor(), [this] { render(); });
    // Measured apart from the rows: a keystroke in the search field changes nothing it reads.
    samplerReader_ = std::make_unique<TrackedReader>(store_->mainExecutor(), [this] { sampleCardHeight(); });
}

SidebarList::~SidebarList() {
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
        listsToken_ = withObservationTracking(
            [this] {
                projects_ = store_->sidebarProjects();
                lists_ = store_->chatLists(projects_);
            },
            [this] {
                listsCurrent_ = false;
                QMetaObject::invokeMethod(
                    this, [this] { render(); }, Qt::QueuedConnection);
            });
        listsCurrent_ = true;
        previousTokens_.reset();
        previousMatches_.clear();
    }
    const auto& projects = projects_;
    const auto& lists = lists_;
    SidebarListInput input;
    input.projects = projects;
    input.chats.reserve(lists.size());
    for (const auto& list : lists)
        input.chats.push_back({list.open, list.archived});
    input.dispatches = store_->pendingSpanfieldDispatches();
    if (const auto& open = store_->openPendingSpanfield()) input.openDispatchID = open->id;
    input.archivedProjects = store_->archivedProjects();
    for (const auto& project : projects)
        if (store_->moveProgress(project.id)) input.movingProjects.insert(project.id);
    input.searchText = state_.searchText();
    input.collapsedProjects = state_.collapsedProjects();
    input.expandedArchive = state_.expandedArchive();
    input.archivedProjectsExpanded = state_.archivedProjectsExpanded();
    const AppStore& store = *store_;
    // A query that only narrows the last one (each earlier word inside a word of it) cannot
    // match a chat the last one did not, so only those are asked again.
    const SearchQuery query(input.searchText);
    const bool narrows = previousTokens_ && refines(query.tokens, *previousTokens_);
    std::unordered_set<const SessionSummary*> matched;
    input.sessionMatches = [&](const SessionSummary& row, const SearchQuery& q) {
        if (narrows && !previousMatches_.contains(&row)) return false;
        const bool matches = store.sessionMatches(row, q);
        if (matches) matched.insert(&row);
        return matches;
    };
    input.searchTodos = [&store](const SearchQuery& query) { return store.searchTodos(query); };
    input.dispatchStatus = [&store](const PendingSpanfieldDispatch& d) {
        return store.pendingSpanfieldStatus(d);
    };
    model_->apply(sidebarRows(input));
    if (query.isEmpty()) {
        previousTokens_.reset();
        previousMatches_.clear();
    } else {
        previousTokens_ = query.tokens;
        previousMatches_ = std::move(matched);
    }
    if (auto* field = searchField()) field->setText(QString::fromStdString(input.searchText));
}

void SidebarList::sampleCardHeight() {
    // The row measured is the one the recents block shows first; before any chat exists the
    // height stays as it is.
    const auto recent = store_->recentSummaries(8);
    if (recent.empty()) return;
    const SessionSummary& first = recent.front();
    const auto project = store_->projectSummary(first.projectID);
    SessionRowInput input = SidebarSessionRow::inputFor(
        *store_, first, project ? std::optional<std::string>(project->name) : std::nullopt, colorVision());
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
    if (event->type() == QEvent::LayoutRequest)
        if (const auto found = placed_.find(watched); found != placed_.end() && found->second.isValid())
            static_cast<SidebarRowDelegate*>(view_->itemDelegate())->changed(found->second);
    return QWidget::eventFilter(watched, event);
}

void SidebarList::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    QMetaObject::invokeMethod(
        this, [this] { syncRowWidgets(); }, Qt::QueuedConnection);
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
            it = placed_.erase(it);
            continue;
        }
        if (wanted(index.row())) {
            ++it;
            continue;
        }
        it = placed_.erase(it);
        view_->setIndexWidget(index, nullptr);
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
    QWidget* widget = makeRowWidget(row);
    // A row whose content grows or shrinks (the top section between modes) is laid out anew.
    widget->installEventFilter(this);
    view_->setIndexWidget(index, widget);
    placed_.insert_or_assign(widget, QPersistentModelIndex(index));
    if (widget->sizeHint().height() != SidebarListModel::defaultHeight(row.kind))
        static_cast<SidebarRowDelegate*>(view_->itemDelegate())->changed(index);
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
    case SidebarRowKind::pendingDispatch: {
        auto* widget = new PendingDispatchRow(
            row, storedPalette(defaults_, row.project && row.project->isMorvaneControlled));
        const std::string id = row.dispatch ? row.dispatch->id : std::string();
        std::weak_ptr<AppStore> weak = store_;
        connect(widget, &PendingDispatchRow::clicked, this, [weak, id] {
            if (auto store = weak.lock()) store->reopenPendingSpanfield(id);
        });
        connect(widget, &PendingDispatchRow::cancelRequested, this, [weak, id] {
            auto store = weak.lock();
            if (!store) return;
            boost::asio::co_spawn(store->mainExecutor()->asioExecutor(), cancelDispatch(weak, id),
                                  logFailedTask);
        });
        widget->setProperty("sidebarKind", static_cast<int>(row.kind));
        return widget;
    }
    case SidebarRowKind::modeSwitcher: {
        auto* holder = new QWidget;
        auto* layout = new QVBoxLayout(holder);
        layout->setContentsMargins(8, 2, 8, 8);
        layout->addWidget(SidebarModeSwitcher::forRootView(store_, state_, holder));
        holder->setProperty("sidebarKind", static_cast<int>(row.kind));
        return holder;
    }
    case SidebarRowKind::topSection: {
        auto* section = new SidebarTopSection(store_, state_);
        section->setColorVisionRaw(
            defaults_.store().stringValue(ThemeKeys::colorVision).value_or("standard"));
        section->setRootPalette(storedPalette(defaults_, false));
        section->setProperty("sidebarKind", static_cast<int>(row.kind));
        return section;
    }
    case SidebarRowKind::chat:
    case SidebarRowKind::archivedChat: {
        auto* widget = new SidebarSessionRow(store_, state_, *row.session, std::nullopt);
        widget->setProperty("sidebarKind", static_cast<int>(row.kind));
        updateRowWidget(widget, row);
        return widget;
    }
    case SidebarRowKind::projectHeader:
        return tagged(new ProjectHeader(store_, state_, *row.project), row);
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
        return tagged(new ArchivedProjectRow(store_, state_, *row.archivedProject), row);
    case SidebarRowKind::todoResult: {
        auto* widget = new TodoResultRow(row);
        const TodoID id = row.todo ? row.todo->id : TodoID();
        std::weak_ptr<AppStore> weak = store_;
        connect(widget, &TodoResultRow::clicked, this, [weak, id] {
            if (auto store = weak.lock()) store->setEditingTodoID(id);
        });
        widget->setProperty("sidebarKind", static_cast<int>(row.kind));
        return widget;
    }
    default:
        break;
    }
    // The two hints.
    const QFont font =
        TextStyles::font(row.kind == SidebarRowKind::noChatsHint ? TextStyle::caption : TextStyle::callout);
    const QColor colour = TextColours::secondary(*this);
    const int inset = 10;
    const int height = SidebarListModel::defaultHeight(row.kind);
    auto* widget = new PlainSidebarRow(font, colour, inset, height, nullptr);
    widget->setProperty("sidebarKind", static_cast<int>(row.kind));
    updateRowWidget(widget, row);
    return widget;
}

void SidebarList::updateRowWidget(QWidget* widget, const SidebarRow& row) {
    if (widget->property("sidebarKind").toInt() != static_cast<int>(row.kind)) {
        // A widget left on a row of another kind is built anew.
        const auto found = placed_.find(widget);
        if (found == placed_.end() || !found->second.isValid()) return;
        const int r = found->second.row();
        placed_.erase(found);
        view_->setIndexWidget(model_->index(r), nullptr);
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
    case SidebarRowKind::chat:
    case SidebarRowKind::archivedChat: {
        auto* chat = static_cast<SidebarSessionRow*>(widget);
        chat->setRow(*row.session, std::nullopt);
        chat->setColorVision(colorVision());
        chat->setEnabled(!row.moving);
        if (row.opacity < 1) {
            auto* effect = qobject_cast<QGraphicsOpacityEffect*>(chat->graphicsEffect());
            if (!effect) {
                effect = new QGraphicsOpacityEffect(chat);
                chat->setGraphicsEffect(effect);
            }
            effect->setOpacity(row.opacity);
        } else if (chat->graphicsEffect()) {
            chat->setGraphicsEffect(nullptr);
        }
        return;
    }
    case SidebarRowKind::pendingDispatch:
        static_cast<PendingDispatchRow*>(widget)->setRow(
            row, storedPalette(defaults_, row.project && row.project->isMorvaneControlled));
        return;
    case SidebarRowKind::todoResult:
        static_cast<TodoResultRow*>(widget)->setRow(row);
        return;
    default:
        break;
    }
    auto* plain = static_cast<PlainSidebarRow*>(widget);
    if (row.kind == SidebarRowKind::noProjectsHint) plain->setText(QStringLiteral("Add a project to begin"));
    if (row.kind == SidebarRowKind::noChatsHint) plain->setText(QStringLiteral("No chats yet"));
}

} // namespace morvane
