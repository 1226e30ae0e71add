#pragma once

// The sidebar's rows as one flat item model. A new list of rows is announced as the few
// removes, moves, inserts and changes that lead to it, never as a reset once the model holds
// rows: a reset would drop every row's widget, the search field's mid-keystroke among them.
// Thousands of scattered steps go as one layout change whose persistent indexes follow their
// rows by identity.

#include <QAbstractListModel>
#include <memory>
#include <string>
#include <vector>

#include "MorvaneAppRules/SidebarListRules.h"

namespace morvane {

class SidebarListModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role { kindRole = Qt::UserRole + 1, idRole };

    explicit SidebarListModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    const std::vector<SidebarRow>& rows() const { return rows_; }
    const SidebarRow& row(int index) const { return rows_[static_cast<std::size_t>(index)]; }
    // The row with this identity, or -1.
    int indexOf(const std::string& id) const;

    // Takes the new rows and what keeps the records they point to alive (the rows shown until
    // now point into what the last call gave, which is let go once every step is announced);
    // the first fill of an empty model is one insertion.
    void apply(std::vector<SidebarRow> rows, std::shared_ptr<const void> keepAlive = {});
    // The whole list replaced by a reset, as a model that does not diff would do (for
    // comparison only).
    void resetTo(std::vector<SidebarRow> rows);

    // A row's height before its widget has measured itself.
    static int defaultHeight(SidebarRowKind kind);
    // What a screen reader reads after a painted row's name.
    static QString accessibleDescription(const SidebarRow& row);

Q_SIGNALS:
    // After a layout change: every row may hold other data.
    void rowsRelaidOut();

private:
    std::vector<SidebarRow> rows_;
    std::shared_ptr<const void> keepAlive_;
};

} // namespace morvane
