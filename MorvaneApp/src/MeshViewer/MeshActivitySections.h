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
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Mesh/MeshDiagnosticsLog.h"
#include "MorvaneCore/Store/MeshDispatchRecord.h"
#include "MorvaneCore/Store/SessionTransferLock.h"

class QLabel;
class QToolButton;
class QVBoxLayout;

namespace morvane {

class AppStore;
class TrackedReader;

class SpanfieldSessionsSection final : public QWidget {
public:
    SpanfieldSessionsSection(std::shared_ptr<AppStore> store,
                             std::vector<SpanfieldSessionDiagnostic> sessions, QWidget* parent = nullptr);
    ~SpanfieldSessionsSection() override;
    void setSessions(std::vector<SpanfieldSessionDiagnostic> sessions);

private:
    QWidget* makeRow(const SpanfieldSessionDiagnostic& row) const;
    void rebuild();

    std::shared_ptr<AppStore> store_;
    std::vector<SpanfieldSessionDiagnostic> sessions_;
    std::vector<QWidget*> rows_;
    QVBoxLayout* column_ = nullptr;
    std::unique_ptr<TrackedReader> reader_;
};

class ParkedDispatchSection final : public QWidget {
public:
    using RemoveAction = std::function<boost::asio::awaitable<void>(std::string)>;
    ParkedDispatchSection(std::shared_ptr<AppStore> store, std::vector<MeshDispatchRecord> records,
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

    std::shared_ptr<AppStore> store_;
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
    ActiveTransfersSection(std::shared_ptr<AppStore> store, std::vector<SessionTransferLock> transfers,
                           QWidget* parent = nullptr);
    ~ActiveTransfersSection() override;
    void setTransfers(std::vector<SessionTransferLock> transfers);

private:
    QWidget* makeRow(const SessionTransferLock& transfer) const;
    void rebuild();
    void refreshTimes();

    std::shared_ptr<AppStore> store_;
    std::vector<SessionTransferLock> transfers_;
    std::vector<QWidget*> rows_;
    QVBoxLayout* column_ = nullptr;
    QTimer clock_;
    std::unique_ptr<TrackedReader> reader_;
};

} // namespace morvane
