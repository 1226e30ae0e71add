#pragma once

// Keeps a list widget in step with rows the store replaces wholesale: rows are matched by
// identity, so an unchanged row keeps its item (and the selection and scroll position stay),
// a changed one is updated in place, and only new rows are inserted.

#include <QString>
#include <vector>

class QListWidget;

namespace morvane {

struct ListRow {
    QString id;
    QString text;
};

void syncList(QListWidget& list, const std::vector<ListRow>& rows);

} // namespace morvane
