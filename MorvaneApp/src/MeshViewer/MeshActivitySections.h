#pragma once

// Three sections of the mesh viewer about what the mesh does with chats here: the chats other
// devices issued to this computer, the dispatches parked until a host can take them (which the
// user may remove), and the session transfers not yet finished. The viewer hands each its list
// on every refresh and shows a section only while its list has rows; rows are matched by their
// identity, so a refresh that changes nothing leaves the rows alone.

#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "MorvaneAppRules/MeshViewerRules.h"
#include "MorvaneCore/Mesh/MeshDiagnosticsLog.h"
#include "MorvaneCore/Store/MeshDispatchRecord.h"
#include "MorvaneCore/Store/SessionTransferLock.h"

class QLabel;
class QToolButton;
class QVBoxLayout;

namespace morvane {

class AppStoreState;
class RemoteAccess;
class TrackedReader;

// The chats issued here, drawn by one painted list rather than a row of widgets each: a busy
// computer runs hundreds of them, and every refresh would otherwise walk and lay out thousands
// of labels to change a few countdowns.
class SpanfieldSessionRows final : public QWidget {
public:
    // A row as it is drawn; the tests read the rows through `rows()`.
    struct Row {
        QString title, subtitle, trailing, trailingTooltip;
        std::string trailingSymbol;
        MeshTint trailingTint = MeshTint::secondary;
        bool operator==(const Row&) const = default;
    };
    explicit SpanfieldSessionRows(QWidget* parent = nullptr);
    // Repaints only the rows that differ; a change in their number changes the list's height.
    void setRows(std::vector<Row> rows);
    void setRow(std::size_t index, Row row);
    const std::vector<Row>& rows() const { return rows_; }
    // The row's place in the list, and within it the trailing text's (where its tooltip shows).
    QRect rowRect(std::size_t index) const;
    QRect trailingRect(std::size_t index) const;
    // The tooltip of what lies at `at`: only the trailing text has one.
    QString tooltipAt(QPoint at) const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    bool event(QEvent* event) override;

private:
    int rowHeight() const;
    // The row whose trailing text lies under `at`, if any.
    std::optional<std::size_t> trailingAt(QPoint at) const;
    const QPixmap& symbolPixmap(const std::string& name, MeshTint tint, int side);

    std::vector<Row> rows_;
    std::map<std::pair<std::string, MeshTint>, QPixmap> pixmaps_;
};

class SpanfieldSessionsSection final : public QWidget {
public:
    SpanfieldSessionsSection(std::shared_ptr<AppStoreState> store, RemoteAccess& remoteAccess,
                             std::vector<SpanfieldSessionDiagnostic> sessions, QWidget* parent = nullptr);
    ~SpanfieldSessionsSection() override;
    void setSessions(const std::vector<SpanfieldSessionDiagnostic>& sessions);
    const SpanfieldSessionRows& rows() const { return *rows_; }

private:
    SpanfieldSessionRows::Row rowFor(const SpanfieldSessionDiagnostic& session) const;
    void rebuild();

    std::shared_ptr<AppStoreState> store_;
    RemoteAccess& remote_;
    std::vector<SpanfieldSessionDiagnostic> sessions_;
    SpanfieldSessionRows* rows_ = nullptr;
    std::unique_ptr<TrackedReader> reader_;
};

class ParkedDispatchSection final : public QWidget {
public:
    using RemoveAction = std::function<boost::asio::awaitable<void>(std::string)>;
    ParkedDispatchSection(std::shared_ptr<AppStoreState> store, std::vector<MeshDispatchRecord> records,
                          RemoveAction onRemove, QWidget* parent = nullptr);
    ~ParkedDispatchSection() override;
    void setRecords(std::vector<MeshDispatchRecord> records);
    // As the remove button of the record does: nothing while a removal of it is under way.
    void remove(const std::string& id);
    const std::set<std::string>& removing() const { return removing_; }

private:
    QWidget* makeRow(const MeshDispatchRecord& record);
    void rebuild();
    void refreshRows();

    std::shared_ptr<AppStoreState> store_;
    std::vector<MeshDispatchRecord> records_;
    RemoveAction onRemove_;
    std::set<std::string> removing_;
    std::vector<QWidget*> rows_;
    QVBoxLayout* column_ = nullptr;
    QTimer clock_;
    std::unique_ptr<TrackedReader> reader_;
};

class ActiveTransfersSection final : public QWidget {
public:
    ActiveTransfersSection(std::shared_ptr<AppStoreState> store, RemoteAccess& remoteAccess,
                           std::vector<SessionTransferLock> transfers, QWidget* parent = nullptr);
    ~ActiveTransfersSection() override;
    void setTransfers(std::vector<SessionTransferLock> transfers);

private:
    QWidget* makeRow(const SessionTransferLock& transfer) const;
    void rebuild();
    void refreshTimes();

    std::shared_ptr<AppStoreState> store_;
    RemoteAccess& remote_;
    std::vector<SessionTransferLock> transfers_;
    std::vector<QWidget*> rows_;
    QVBoxLayout* column_ = nullptr;
    QTimer clock_;
    std::unique_ptr<TrackedReader> reader_;
};

} // namespace morvane
