/*
 * Walks the wanted rows from the top and makes the item at each index match by keeping, moving or
 * inserting one, so leftovers gather at the end and are trimmed there.
 */
#include "Views/ListSync.h"

#include <QListWidget>
#include <QListWidgetItem>

namespace morvane {

namespace {
constexpr int idRole = Qt::UserRole;

int findFrom(const QListWidget& list, int start, const QString& id) {
    for (int i = start; i < list.count(); ++i)
        if (list.item(i)->data(idRole).toString() == id) return i;
    return -1;
}
} // namespace

void syncList(QListWidget& list, const std::vector<ListRow>& rows) {
    for (int i = 0; i < int(rows.size()); ++i) {
        const ListRow& row = rows[std::size_t(i)];
        QListWidgetItem* item = i < list.count() ? list.item(i) : nullptr;
        if (!item || item->data(idRole).toString() != row.id) {
            // Items above i are settled, so the search starts below it. With the list A, B, C and
            // the rows C, A, the item C moves to 0, A already sits at 1, and B is deleted.
            const int found = findFrom(list, i + 1, row.id);
            if (found >= 0) {
                item = list.takeItem(found);
            } else {
                item = new QListWidgetItem;
                item->setData(idRole, row.id);
            }
            list.insertItem(i, item);
        }
        if (item->text() != row.text) item->setText(row.text);
    }
    while (list.count() > int(rows.size()))
        delete list.takeItem(list.count() - 1);
}

} // namespace morvane
