/*
 * Presents an item view to assistive technology as a flat list: the model's rows in order, then
 * the vertical scroll bar while it is visible. The factory answers only for views that carry the
 * opt-in property. Objects for painted rows are made on demand, registered with QAccessible and
 * remembered in `items_` under a persistent index; the model's signals prune or empty that map.
 * Actions on a row become mouse and context-menu events sent to the viewport, so they take the
 * same route as the user's own input.
 */
#include "Widgets/RowListAccessible.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QMouseEvent>
#include <QPersistentModelIndex>
#include <QPointer>
#include <QScrollBar>

namespace morvane {

namespace {

// Returning null lets Qt go on to its other factories. Qt keeps the interface it gets for an
// object, so the property has to be set before the view's interface is first asked for.
QAccessibleInterface* rowListFactory(const QString& className, QObject* object) {
    Q_UNUSED(className);
    auto* view = qobject_cast<QAbstractItemView*>(object);
    if (!view || !view->property(rowListAccessibleProperty).toBool()) return nullptr;
    return new RowListAccessible(view);
}

// `at` is in the target's coordinates. sendEvent() delivers at once, so both events are handled
// before this returns. The release reports no button held, because a mouse event's button state is
// the one after the event.
void sendClick(QWidget* target, QPoint at, Qt::MouseButton button) {
    const QPointF local(at);
    const QPointF global(target->mapToGlobal(at));
    QMouseEvent press(QEvent::MouseButtonPress, local, global, button, button, Qt::NoModifier);
    QApplication::sendEvent(target, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, local, global, button, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(target, &release);
}

} // namespace

// The static local's initialiser runs once, so further calls do not install the factory again.
void installRowListAccessible() {
    static const bool installed = [] {
        QAccessible::installFactory(rowListFactory);
        return true;
    }();
    (void)installed;
}

// One painted row: it reads the model each time, so that it says what the row shows now.
class RowListAccessible::Item : public QAccessibleInterface, public QAccessibleActionInterface {
public:
    Item(QAbstractItemView* view, const QModelIndex& index) : view_(view), index_(index) {}

    // Turns false when the view is destroyed or the row is removed. The guarded pointer and the
    // persistent index notice this by themselves, so an object still held by a screen reader can
    // answer without touching either.
    bool isValid() const override { return view_ && index_.isValid(); }
    // A painted row has no QObject behind it, which is why indexOfChild recognises it by its type.
    QObject* object() const override { return nullptr; }
    QWindow* window() const override {
        return view_ && view_->window() ? view_->window()->windowHandle() : nullptr;
    }
    QAccessibleInterface* parent() const override {
        return view_ ? QAccessible::queryAccessibleInterface(view_.data()) : nullptr;
    }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }

    QString text(QAccessible::Text t) const override {
        if (!isValid()) return {};
        switch (t) {
        case QAccessible::Name: {
            // The accessible text wins; a model that gives none has its display text read out.
            const QString name = index_.data(Qt::AccessibleTextRole).toString();
            return name.isEmpty() ? index_.data(Qt::DisplayRole).toString() : name;
        }
        case QAccessible::Description:
            return index_.data(Qt::AccessibleDescriptionRole).toString();
        default:
            return {};
        }
    }
    void setText(QAccessible::Text, const QString&) override {}
    QRect rect() const override {
        if (!isValid()) return {};
        // visualRect() is in viewport coordinates, so the viewport, not the view, has to map it to
        // the screen.
        const QRect local = view_->visualRect(index_);
        return QRect(view_->viewport()->mapToGlobal(local.topLeft()), local.size());
    }
    QAccessible::Role role() const override { return QAccessible::ListItem; }
    QAccessible::State state() const override {
        QAccessible::State s;
        if (!isValid()) {
            s.invalid = true;
            return s;
        }
        const QRect local = view_->visualRect(index_);
        // In a viewport 300 pixels high, a row starting at 320 counts as invisible, while one from
        // 290 to 330 does not, since part of it shows.
        s.invisible = !view_->isVisible() || !local.isValid() || !view_->viewport()->rect().intersects(local);
        s.offscreen = s.invisible;
        s.disabled = !(index_.flags() & Qt::ItemIsEnabled);
        s.selectable = bool(index_.flags() & Qt::ItemIsSelectable);
        s.selected = view_->selectionModel() && view_->selectionModel()->isSelected(index_);
        return s;
    }
    void* interface_cast(QAccessible::InterfaceType type) override {
        // The cast is needed: the action interface is the second base and lies at another address
        // than the object's start, which a bare void pointer would lose.
        return type == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface*>(this)
                                                    : nullptr;
    }

    QStringList actionNames() const override { return {pressAction(), showMenuAction()}; }
    void doAction(const QString& name) override {
        if (!isValid()) return;
        const QRect local = view_->visualRect(index_);
        if (!view_->viewport()->rect().intersects(local)) view_->scrollTo(index_);
        // The rectangle is asked for again because scrollTo() may just have moved the row.
        const QPoint centre = view_->visualRect(index_).center();
        if (name == pressAction()) {
            sendClick(view_->viewport(), centre, Qt::LeftButton);
        } else if (name == showMenuAction()) {
            QContextMenuEvent menu(QContextMenuEvent::Keyboard, centre,
                                   view_->viewport()->mapToGlobal(centre));
            QApplication::sendEvent(view_->viewport(), &menu);
        }
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

    const QPersistentModelIndex& index() const { return index_; }

private:
    QPointer<QAbstractItemView> view_;
    QPersistentModelIndex index_;
};

RowListAccessible::RowListAccessible(QAbstractItemView* view) : QAccessibleWidget(view, QAccessible::List) {
    if (QAbstractItemModel* model = view->model()) {
        // A row's object follows its row, as its persistent index does: a screen reader holding
        // it keeps reading the same row after others came and went.
        auto follow = [this] { rekeyItems(); };
        // A reset invalidates the persistent indexes, so there is nothing to follow and all the
        // objects go. These connections have no receiver object that would end them, so their
        // handles are kept for the destructor.
        reset_ = QObject::connect(model, &QAbstractItemModel::modelReset, [this] { forgetItems(); });
        inserted_ = QObject::connect(model, &QAbstractItemModel::rowsInserted, follow);
        removed_ = QObject::connect(model, &QAbstractItemModel::rowsRemoved, follow);
        moved_ = QObject::connect(model, &QAbstractItemModel::rowsMoved, follow);
        layout_ = QObject::connect(model, &QAbstractItemModel::layoutChanged, follow);
    }
}

// The lambdas hold `this`, so they must be disconnected before it goes. If the view had no model
// the handles are empty, and disconnecting them does nothing.
RowListAccessible::~RowListAccessible() {
    for (const auto& connection : {reset_, inserted_, removed_, moved_, layout_})
        QObject::disconnect(connection);
    forgetItems();
}

QAbstractItemView* RowListAccessible::view() const {
    return static_cast<QAbstractItemView*>(widget());
}

int RowListAccessible::rowCount() const {
    QAbstractItemModel* model = view()->model();
    return model ? model->rowCount(view()->rootIndex()) : 0;
}

QScrollBar* RowListAccessible::shownScrollBar() const {
    QScrollBar* bar = view()->verticalScrollBar();
    return bar && bar->isVisible() ? bar : nullptr;
}

// Must agree with child(): five rows and a visible bar make six children, the rows at 0 to 4 and
// the bar at 5.
int RowListAccessible::childCount() const {
    return rowCount() + (shownScrollBar() ? 1 : 0);
}

QAccessibleInterface* RowListAccessible::child(int index) const {
    QAbstractItemModel* model = view()->model();
    const int rows = rowCount();
    if (index == rows)
        if (QScrollBar* bar = shownScrollBar()) return QAccessible::queryAccessibleInterface(bar);
    if (!model || index < 0 || index >= rows) return nullptr;
    // A row that carries its own widget is represented by that widget's interface, and gets no
    // painted-row object.
    if (QWidget* widget = view()->indexWidget(model->index(index, 0, view()->rootIndex())))
        return QAccessible::queryAccessibleInterface(widget);
    return itemFor(index);
}

// Hands out the same object for a row as long as it is still registered. If the remembered id no
// longer leads to one, a new object is made and its id replaces the old entry. Registering gives
// the object to QAccessible, so it is released through deleteAccessibleInterface() and not by
// delete.
QAccessibleInterface* RowListAccessible::itemFor(int row) const {
    const QPersistentModelIndex index(view()->model()->index(row, 0, view()->rootIndex()));
    if (const auto found = items_.constFind(index); found != items_.constEnd())
        if (QAccessibleInterface* known = QAccessible::accessibleInterface(*found)) return known;
    auto* item = new Item(view(), index);
    items_.insert(index, QAccessible::registerAccessibleInterface(item));
    return item;
}

void RowListAccessible::rekeyItems() const {
    // The keys' hashes were taken where the rows were; a row that went takes its object along.
    QHash<QPersistentModelIndex, QAccessible::Id> kept;
    kept.reserve(items_.size());
    for (auto it = items_.constBegin(); it != items_.constEnd(); ++it) {
        if (it.key().isValid()) {
            // The id stays the same, so the object a screen reader holds lives on under its row's
            // new position.
            kept.insert(it.key(), it.value());
        } else if (QAccessible::accessibleInterface(it.value())) {
            QAccessible::deleteAccessibleInterface(it.value());
        }
    }
    items_ = std::move(kept);
}

// Ids whose object is already gone are skipped; the map is emptied in either case.
void RowListAccessible::forgetItems() const {
    for (QAccessible::Id id : std::as_const(items_))
        if (QAccessible::accessibleInterface(id)) QAccessible::deleteAccessibleInterface(id);
    items_.clear();
}

// The inverse of child(): a painted row answers from its persistent index, the scroll bar comes
// after the last row, and row widgets are found by searching the rows one by one. Anything else
// gives -1, as does an object whose row was removed.
int RowListAccessible::indexOfChild(const QAccessibleInterface* child) const {
    if (!child) return -1;
    QAbstractItemModel* model = view()->model();
    if (!model) return -1;
    if (const auto* item = dynamic_cast<const Item*>(child))
        return item->index().isValid() ? item->index().row() : -1;
    QObject* object = child->object();
    if (object && object == shownScrollBar()) return rowCount();
    for (int row = 0, count = rowCount(); object && row < count; ++row)
        if (view()->indexWidget(model->index(row, 0, view()->rootIndex())) == object) return row;
    return -1;
}

// The point arrives in screen coordinates and indexAt() expects the viewport's. A point on no row
// gives null.
QAccessibleInterface* RowListAccessible::childAt(int x, int y) const {
    const QPoint local = view()->viewport()->mapFromGlobal(QPoint(x, y));
    const QModelIndex index = view()->indexAt(local);
    return index.isValid() ? child(index.row()) : nullptr;
}

} // namespace morvane
