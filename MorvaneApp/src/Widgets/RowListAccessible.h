#pragma once

// What a screen reader sees of a list whose rows are mostly painted and a few are widgets (the
// sidebar: a search field and switchers among thousands of painted chats). Qt's own interface of
// an item view lists its cells but never the widgets placed on them, so a control in the list
// could not be found or read. This one lists every row in order: a row with a widget is that
// widget's own accessible object, a painted row a list item named by the model's
// `Qt::AccessibleTextRole` (else its display text), which a press clicks as the pointer would;
// the vertical scroll bar comes last while it shows. A row's object follows its row through
// the model's changes.
//
// A view takes it by carrying the property `rowListAccessibleProperty` set to true before its
// accessible object is first asked for; `installRowListAccessible()` registers the factory once.

#include <QAccessibleWidget>
#include <QHash>
#include <QPersistentModelIndex>

class QAbstractItemView;
class QScrollBar;

namespace morvane {

inline constexpr const char* rowListAccessibleProperty = "morvaneRowListAccessible";

// Registers the factory with Qt's accessibility; idempotent. Call before any window is shown.
void installRowListAccessible();

class RowListAccessible : public QAccessibleWidget {
public:
    explicit RowListAccessible(QAbstractItemView* view);
    ~RowListAccessible() override;

    int childCount() const override;
    QAccessibleInterface* child(int index) const override;
    int indexOfChild(const QAccessibleInterface* child) const override;
    QAccessibleInterface* childAt(int x, int y) const override;

private:
    class Item;
    QAbstractItemView* view() const;
    int rowCount() const;
    // The vertical scroll bar while it shows: the list's last child, so that it can be dragged.
    QScrollBar* shownScrollBar() const;
    QAccessibleInterface* itemFor(int row) const;
    void rekeyItems() const;
    void forgetItems() const;

    // The painted rows' objects asked for so far, by their rows; Qt owns them once registered,
    // so they are dropped through Qt when their rows go.
    mutable QHash<QPersistentModelIndex, QAccessible::Id> items_;
    QMetaObject::Connection reset_, inserted_, removed_, moved_, layout_;
};

} // namespace morvane
