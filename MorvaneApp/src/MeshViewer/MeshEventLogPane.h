#pragma once

// The mesh viewer's lower pane: the store's mesh diagnostics log as a live list, with one
// category or all, a switch that keeps only warnings and errors, auto-scroll to the newest event
// that the user can pause, and a button that empties the log. The list reads the log itself and
// follows every event recorded, every trimming and every clearing at once; its rows' text can be
// selected and copied.

#include <QAbstractListModel>
#include <QStyledItemDelegate>
#include <QWidget>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "MorvaneCore/Mesh/MeshDiagnosticsLog.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QListView;
class QStackedWidget;
class QToolButton;

namespace morvane {

class AppStoreState;

// Draws one event: its time, its category in the category's colour, its message coloured by
// level and, when there is one, its detail on a second, smaller line.
class MeshEventRow final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    // "10:04:05 AM" in the locale's way, with seconds.
    static QString timeText(Date at);
    // The row as copied: time, category, message and, after " — ", the detail.
    static QString copyText(const MeshDiagnosticsEvent& event);
};

// The filtered events, as pointers into the log: refreshed in the very notice of every change, so
// they never outlive the events they point at.
class MeshEventListModel final : public QAbstractListModel {
public:
    static constexpr int eventRole = Qt::UserRole + 1;
    using QAbstractListModel::QAbstractListModel;
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    // Takes the new list; rows dropped at the front and added at the end move alone.
    void show(std::vector<const MeshDiagnosticsEvent*> events);
    const MeshDiagnosticsEvent* event(int row) const { return events_.at(std::size_t(row)); }

private:
    std::vector<const MeshDiagnosticsEvent*> events_;
    // Each row's number, kept beside its pointer: by the notice that a change brings, the log
    // may already have dropped, and freed, the oldest rows' events.
    std::vector<std::uint64_t> seqs_;
};

class MeshEventLogPane final : public QWidget {
public:
    explicit MeshEventLogPane(std::shared_ptr<AppStoreState> store, QWidget* parent = nullptr);
    ~MeshEventLogPane() override;

    std::optional<MeshDiagnosticsCategory> filter() const { return filter_; }
    void setFilter(std::optional<MeshDiagnosticsCategory> filter);
    bool problemsOnly() const { return problemsOnly_; }
    void setProblemsOnly(bool on);
    bool follow() const { return follow_; }
    void setFollow(bool on);
    // Draws its labels and symbols again in the appearance now in force; filters and follow stay.
    void restyle();
    // What the list shows now, oldest first.
    std::vector<const MeshDiagnosticsEvent*> events() const;

private:
    void refresh();
    void copySelection() const;
    void showFollow();

    std::shared_ptr<AppStoreState> store_;
    std::shared_ptr<MeshDiagnosticsLog> log_;
    MeshDiagnosticsLog::ObserverID observer_ = 0;
    std::optional<MeshDiagnosticsCategory> filter_;
    bool problemsOnly_ = false;
    bool follow_ = true;
    std::optional<std::uint64_t> lastSeq_;
    QComboBox* category_ = nullptr;
    QCheckBox* problems_ = nullptr;
    QLabel* count_ = nullptr;
    QToolButton* followButton_ = nullptr;
    QToolButton* clearButton_ = nullptr;
    QStackedWidget* stack_ = nullptr;
    QLabel* empty_ = nullptr;
    QListView* list_ = nullptr;
    MeshEventListModel* model_ = nullptr;
};

} // namespace morvane
