#include "RootView/SidebarList.h"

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

#include <boost/asio/co_spawn.hpp>

#include "Foundation/UserDefaults.h"
#include "MorvaneAppRules/RootViewState.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/Observation.h"
#include "MorvaneCore/Platform/Log.h"
#include "RootView/SearchField.h"
#include "RootView/SidebarListModel.h"
#include "RootView/SidebarListRows.h"
#include "Theme/ThemeQt.h"
#include "Widgets/ElidedLineLabel.h"
#include "Widgets/TextColours.h"
#include "Widgets/TextStyles.h"

namespace morvane {

namespace {

constexpr int widgetMarginRows = 12;

// A row drawn as one line of plain text that reports a click: the hints, and the headers and
// chat rows until their own widgets take their places.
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
    QString text() const { return label_->text(); }
    void setOnClick(std::function<void()> action) {
        onClick_ = std::move(action);
        setCursor(onClick_ ? Qt::PointingHandCursor : Qt::ArrowCursor);
    }
    QSize sizeHint() const override { return {120, height_}; }

protected:
    void mouseReleaseEvent(QMouseEvent* event) override {
        if (onClick_ && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
            onClick_();
    }

private:
    ElidedLineLabel* label_ = nullptr;
    std::function<void()> onClick_;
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

void logFailedTask(std::exception_ptr error) {
    if (error) logDroppedError(LogCategory::store, "A sidebar task raised", error);
}

boost::asio::awaitable<void> cancelDispatch(std::weak_ptr<AppStore> weak, std::string id) {
    auto store = weak.lock();
    if (!store) co_return;
    co_await store->cancelPendingSpanfield(std::move(id));
}

QString sessionTitle(const SessionSummary& s) {
    return QString::fromStdString(s.title);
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
    auto* sampler = new PlainSidebarRow(TextStyles::font(TextStyle::callout), {}, 10, 44, this);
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
        // Every widget may now sit on another row, or on none.
        for (int r = 0; r < model_->rowCount(); ++r)
            if (QWidget* widget = view_->indexWidget(model_->index(r)))
                updateRowWidget(widget, model_->row(r));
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
}

SidebarList::~SidebarList() {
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

void SidebarList::render() {
    const auto projects = store_->sidebarProjects();
    const auto& summaries = store_->summaries();
    const auto& todos = store_->todos();
    const auto& dispatches = store_->pendingSpanfieldDispatches();
    const auto& archivedProjects = store_->archivedProjects();
    SidebarListInput input;
    input.projects = projects;
    input.summaries = summaries;
    input.todos = todos;
    input.dispatches = dispatches;
    if (const auto& open = store_->openPendingSpanfield()) input.openDispatchID = open->id;
    input.archivedProjects = archivedProjects;
    for (const auto& [id, progress] : store_->moves())
        input.movingProjects.insert(id);
    for (const auto& project : store_->projects())
        input.localProjectNames.emplace(project.id, project.name);
    input.searchText = state_.searchText();
    input.collapsedProjects = state_.collapsedProjects();
    input.expandedArchive = state_.expandedArchive();
    input.archivedProjectsExpanded = state_.archivedProjectsExpanded();
    auto weak = std::weak_ptr<AppStore>(store_);
    input.dispatchStatus = [weak](const PendingSpanfieldDispatch& d) {
        auto store = weak.lock();
        return store ? store->pendingSpanfieldStatus(d) : std::string();
    };
    model_->apply(builder_.rows(input));
    // The colour-vision mode is a user default, read as the rows are drawn.
    (void)defaults_;
    sampleCardHeight();
    if (auto* field = searchField()) field->setText(QString::fromStdString(input.searchText));
}

void SidebarList::sampleCardHeight() {
    // The row measured is that of the newest chat; before any chat exists the height stays.
    const auto& summaries = store_->summaries();
    const auto newest = std::find_if(summaries.begin(), summaries.end(),
                                     [](const SessionSummary& s) { return !s.archived && !s.isSubagent(); });
    if (newest == summaries.end()) return;
    auto* sampler = static_cast<PlainSidebarRow*>(sampler_);
    sampler->setText(sessionTitle(*newest));
    const int height = sampler->sizeHint().height();
    if (height > 0) state_.setSessionCardHeight(height);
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
    // mid-keystroke.
    std::set<std::string> keep;
    for (int r = 0; r < std::min(count, 3); ++r)
        keep.insert(model_->row(r).id);
    for (int r = first; r <= last; ++r)
        keep.insert(model_->row(r).id);
    for (auto it = widgetRows_.begin(); it != widgetRows_.end();) {
        if (keep.contains(*it)) {
            ++it;
            continue;
        }
        const int r = model_->indexOf(*it);
        if (r >= 0 && view_->indexWidget(model_->index(r))) view_->setIndexWidget(model_->index(r), nullptr);
        it = widgetRows_.erase(it);
    }
    auto* delegate = static_cast<SidebarRowDelegate*>(view_->itemDelegate());
    for (const std::string& id : keep) {
        const int r = model_->indexOf(id);
        if (r < 0) continue;
        const QModelIndex index = model_->index(r);
        if (view_->indexWidget(index)) {
            widgetRows_.insert(id);
            continue;
        }
        QWidget* widget = makeRowWidget(model_->row(r));
        view_->setIndexWidget(index, widget);
        widgetRows_.insert(id);
        if (widget->sizeHint().height() != SidebarListModel::defaultHeight(model_->row(r).kind))
            delegate->changed(index);
    }
}

QWidget* SidebarList::makeRowWidget(const SidebarRow& row) {
    const QFont callout = TextStyles::font(TextStyle::callout);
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
    QFont font = callout;
    QColor colour;
    int inset = 10;
    int height = SidebarListModel::defaultHeight(row.kind);
    switch (row.kind) {
    case SidebarRowKind::projectHeader:
        font = TextStyles::font(TextStyle::headline);
        inset = 8;
        break;
    case SidebarRowKind::noProjectsHint:
    case SidebarRowKind::noChatsHint:
    case SidebarRowKind::collapseToggle:
    case SidebarRowKind::archivedHeader:
    case SidebarRowKind::todoResultsHeader:
    case SidebarRowKind::archivedProjectsHeader:
        font = TextStyles::font(TextStyle::caption);
        colour = TextColours::secondary(*this);
        break;
    case SidebarRowKind::modeSwitcher:
    case SidebarRowKind::topSection:
        colour = TextColours::secondary(*this);
        height = 26;
        break;
    default:
        break;
    }
    auto* widget = new PlainSidebarRow(font, colour, inset, height, nullptr);
    widget->setProperty("sidebarKind", static_cast<int>(row.kind));
    updateRowWidget(widget, row);
    return widget;
}

void SidebarList::updateRowWidget(QWidget* widget, const SidebarRow& row) {
    if (widget->property("sidebarKind").toInt() != static_cast<int>(row.kind)) {
        // A widget left on a row of another kind by a layout change is built anew.
        const int r = model_->indexOf(row.id);
        if (r >= 0) view_->setIndexWidget(model_->index(r), makeRowWidget(row));
        return;
    }
    switch (row.kind) {
    case SidebarRowKind::searchField:
        return;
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
    std::weak_ptr<AppStore> weak = store_;
    RootViewState* state = &state_;
    switch (row.kind) {
    case SidebarRowKind::modeSwitcher:
        plain->setText(QStringLiteral("Recents · Intelligence · Control"));
        break;
    case SidebarRowKind::topSection:
        plain->setText(QStringLiteral("Recents"));
        break;
    case SidebarRowKind::noProjectsHint:
        plain->setText(QStringLiteral("Add a project to begin"));
        break;
    case SidebarRowKind::noChatsHint:
        plain->setText(QStringLiteral("No chats yet"));
        break;
    case SidebarRowKind::projectHeader:
        plain->setText(QString::fromStdString(row.project ? row.project->name : std::string()));
        break;
    case SidebarRowKind::chat:
    case SidebarRowKind::archivedChat: {
        plain->setText(sessionTitle(*row.session));
        plain->setEnabled(!row.moving);
        if (row.opacity < 1) {
            auto* effect = qobject_cast<QGraphicsOpacityEffect*>(plain->graphicsEffect());
            if (!effect) {
                effect = new QGraphicsOpacityEffect(plain);
                plain->setGraphicsEffect(effect);
            }
            effect->setOpacity(row.opacity);
        } else {
            plain->setGraphicsEffect(nullptr);
        }
        SessionSummary summary = *row.session;
        plain->setOnClick([weak, summary] {
            if (auto store = weak.lock()) store->openSession(summary);
        });
        break;
    }
    case SidebarRowKind::collapseToggle: {
        const auto extra = row.count - std::min(row.count, RootViewState::collapsedSessionLimit);
        plain->setText(row.collapsed ? QStringLiteral("Show %1 more").arg(extra)
                                     : QStringLiteral("Show less"));
        const ProjectID id = row.project->id;
        const bool collapsed = row.collapsed;
        plain->setOnClick([state, id, collapsed] {
            state->modifyCollapsedProjects(
                [&](auto& set) { collapsed ? (void)set.erase(id) : (void)set.insert(id); });
        });
        break;
    }
    case SidebarRowKind::archivedHeader: {
        plain->setText(QStringLiteral("Archived (%1)").arg(row.count));
        const ProjectID id = row.project->id;
        plain->setOnClick([state, id] {
            state->modifyExpandedArchive([&](auto& set) {
                if (!set.erase(id)) set.insert(id);
            });
        });
        break;
    }
    case SidebarRowKind::todoResultsHeader:
        plain->setText(QStringLiteral("To-dos (%1)").arg(row.count));
        break;
    case SidebarRowKind::archivedProjectsHeader:
        plain->setText(QStringLiteral("Archived Projects (%1)").arg(row.count));
        plain->setOnClick(
            [state] { state->setArchivedProjectsExpanded(!state->archivedProjectsExpanded()); });
        break;
    case SidebarRowKind::archivedProject:
        plain->setText(
            QString::fromStdString(row.archivedProject ? row.archivedProject->name : std::string()));
        break;
    default:
        break;
    }
}

} // namespace morvane
