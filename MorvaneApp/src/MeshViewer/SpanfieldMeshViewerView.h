#pragma once

// The mesh viewer window's content: above, the health summary, the hosts and, while they have
// rows, the chats issued here, the parked dispatches and the transfers in flight; below, the
// event log. While it is shown it asks the store for the three lists every 2 seconds, one query
// after the other, and at once when it comes on screen; hidden or gone, it asks nothing.

#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Mesh/MeshDiagnosticsLog.h"
#include "MorvaneCore/Store/MeshDispatchRecord.h"
#include "MorvaneCore/Store/SessionTransferLock.h"

class QVBoxLayout;

namespace morvane {

class ActiveTransfersSection;
class AppStoreState;
class MeshDiagnostics;
class MeshEventLogPane;
class MeshHealthSummaryRow;
class MeshHostsSection;
class ParkedDispatchSection;
class RemoteAccess;
class Runners;
class SpanfieldSessionsSection;

// What the mesh viewer reads and asks of the store: the state, which the viewer and each of its
// refreshes hold as they held the store, remote access for the hosts and their names, the
// runners' parked dispatches and the mesh diagnostics' transfers and chats.
struct SpanfieldMeshViewerParts {
    std::shared_ptr<AppStoreState> state;
    RemoteAccess& remoteAccess;
    Runners& runners;
    MeshDiagnostics& meshDiagnostics;
};

class SpanfieldMeshViewerView final : public QWidget {
public:
    static constexpr int refreshIntervalMs = 2000;

    explicit SpanfieldMeshViewerView(SpanfieldMeshViewerParts store, QWidget* parent = nullptr);
    ~SpanfieldMeshViewerView() override;

    // One refresh now, as the loop does every 2 seconds: the parked list, the transfers, the
    // chats issued here, each awaited before the next. Asked while one is under way, it runs
    // once more right after that one.
    void refreshNow();
    bool refreshing() const { return refreshing_; }
    // How many refreshes have finished, for the tests and the benchmark.
    std::uint64_t refreshesFinished() const { return refreshesFinished_; }

    const std::vector<MeshDispatchRecord>& queued() const { return queued_; }
    const std::vector<SessionTransferLock>& transfers() const { return transfers_; }
    const std::vector<SpanfieldSessionDiagnostic>& spanfieldSessions() const { return spanfieldSessions_; }

    MeshEventLogPane* eventLog() const { return eventLog_; }

protected:
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    static boost::asio::awaitable<void> refreshLoop(QPointer<SpanfieldMeshViewerView> self,
                                                    SpanfieldMeshViewerParts store);
    static boost::asio::awaitable<void> removeParked(QPointer<SpanfieldMeshViewerView> self,
                                                     SpanfieldMeshViewerParts store, std::string id);
    void setQueued(std::vector<MeshDispatchRecord> records);
    void setTransfers(std::vector<SessionTransferLock> transfers);
    void setSpanfieldSessions(std::vector<SpanfieldSessionDiagnostic> sessions);
    void placeSections();
    // The sections' colours are fixed when their rows are made: a change of appearance makes
    // them again from the lists held here.
    void restyle();

    SpanfieldMeshViewerParts parts_;
    std::shared_ptr<AppStoreState> store_;
    std::vector<MeshDispatchRecord> queued_;
    std::vector<SessionTransferLock> transfers_;
    std::vector<SpanfieldSessionDiagnostic> spanfieldSessions_;
    QTimer timer_;
    bool refreshing_ = false;
    bool restylePending_ = false;
    bool refreshAgain_ = false;
    std::uint64_t refreshesFinished_ = 0;
    QVBoxLayout* column_ = nullptr;
    MeshHealthSummaryRow* health_ = nullptr;
    MeshHostsSection* hosts_ = nullptr;
    QPointer<SpanfieldSessionsSection> sessionsSection_;
    QPointer<ParkedDispatchSection> parkedSection_;
    QPointer<ActiveTransfersSection> transfersSection_;
    MeshEventLogPane* eventLog_ = nullptr;
};

} // namespace morvane
