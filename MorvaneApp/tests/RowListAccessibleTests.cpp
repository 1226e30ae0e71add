// A list of painted rows with a few widgets among them, as a screen reader sees it through Qt's
// accessibility: every row in order, a widget row as the widget itself, a painted row named by
// the model and pressed like a click, and the rows followed through inserts and removals.

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QLineEdit>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QTest>
#include <QTreeView>
#include <memory>

#include "QtSupport/QtTestSupport.h"
#include "Widgets/RowListAccessible.h"

namespace morvane {
namespace {

struct WithApplication {
    WithApplication() { testing::ensureQtApplication(); }
};

struct RowList : WithApplication {
    QStandardItemModel model;
    QTreeView view;
    QLineEdit* field = new QLineEdit;

    explicit RowList(int painted) {
        installRowListAccessible();
        view.setProperty(rowListAccessibleProperty, true);
        view.setHeaderHidden(true);
        view.setModel(&model);
        model.appendRow(new QStandardItem(QString()));
        for (int i = 0; i < painted; ++i) {
            auto* item = new QStandardItem(QStringLiteral("Chat %1").arg(i));
            if (i == 1) item->setData(QStringLiteral("Chat one, needs attention"), Qt::AccessibleTextRole);
            model.appendRow(item);
        }
        field->setAccessibleName(QStringLiteral("Search"));
        view.setIndexWidget(model.index(0, 0), field);
        view.resize(240, 120);
        view.show();
        QApplication::processEvents();
    }
    QAccessibleInterface* accessible() { return QAccessible::queryAccessibleInterface(&view); }
};

TEST(RowListAccessible, ListsEveryRowInOrderWithTheWidgetsThemselves) {
    RowList list(40);
    QAccessibleInterface* accessible = list.accessible();
    ASSERT_TRUE(accessible);
    EXPECT_EQ(accessible->role(), QAccessible::List);
    // 41 rows, then the scroll bar that a long list shows.
    ASSERT_TRUE(list.view.verticalScrollBar()->isVisible());
    ASSERT_EQ(accessible->childCount(), 42);

    QAccessibleInterface* field = accessible->child(0);
    ASSERT_TRUE(field);
    EXPECT_EQ(field->object(), list.field);
    EXPECT_EQ(field->text(QAccessible::Name), "Search");
    EXPECT_EQ(accessible->indexOfChild(field), 0);

    QAccessibleInterface* first = accessible->child(1);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->role(), QAccessible::ListItem);
    EXPECT_EQ(first->text(QAccessible::Name), "Chat 0");
    EXPECT_EQ(accessible->child(2)->text(QAccessible::Name), "Chat one, needs attention")
        << "the model's accessible text wins over the display text";
    EXPECT_EQ(accessible->indexOfChild(first), 1);
    EXPECT_EQ(accessible->child(1), first) << "asking again gives the same object";
    EXPECT_FALSE(first->state().invisible);
    EXPECT_TRUE(accessible->child(40)->state().invisible) << "a row below the viewport shows as hidden";

    QAccessibleInterface* bar = accessible->child(41);
    ASSERT_TRUE(bar);
    EXPECT_EQ(bar->object(), list.view.verticalScrollBar());
    EXPECT_EQ(accessible->child(42), nullptr);
}

TEST(RowListAccessible, APressClicksThePaintedRowAndRowsAreFollowedThroughChanges) {
    RowList list(3);
    QSignalSpy clicked(&list.view, &QAbstractItemView::clicked);
    QAccessibleInterface* accessible = list.accessible();
    QAccessibleInterface* row = accessible->child(2);
    ASSERT_TRUE(row);
    QAccessibleActionInterface* actions = row->actionInterface();
    ASSERT_TRUE(actions);
    actions->doAction(QAccessibleActionInterface::pressAction());
    ASSERT_EQ(clicked.count(), 1);
    EXPECT_EQ(clicked.front().front().value<QModelIndex>().row(), 2);

    // A row inserted above moves the others down; an object a screen reader holds follows its row.
    QAccessibleInterface* chat0 = accessible->child(1);
    const QAccessible::Id chat0ID = QAccessible::uniqueId(chat0);
    list.model.insertRow(1, new QStandardItem(QStringLiteral("New chat")));
    EXPECT_EQ(accessible->childCount(), 5);
    EXPECT_EQ(accessible->child(1)->text(QAccessible::Name), "New chat");
    EXPECT_EQ(accessible->child(2), chat0);
    EXPECT_EQ(chat0->text(QAccessible::Name), "Chat 0");
    EXPECT_EQ(accessible->indexOfChild(chat0), 2);
    list.model.removeRows(1, 2);
    EXPECT_EQ(accessible->childCount(), 3);
    EXPECT_EQ(accessible->child(1)->text(QAccessible::Name), "Chat one, needs attention");
    EXPECT_EQ(QAccessible::accessibleInterface(chat0ID), nullptr)
        << "the object of a row that went is dropped";
}

} // namespace
} // namespace morvane
