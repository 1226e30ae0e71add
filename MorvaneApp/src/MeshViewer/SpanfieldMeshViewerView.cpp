/*
 * Lays out the viewer as a scrolling column of sections above the event log and keeps three lists
 * fresh by polling. A refresh reads queued dispatches, transfers and sessions one after the other
 * on the main executor and shows each as it arrives. Only one refresh runs at a time, and the
 * timer for the next starts when it has finished, and only while the view is visible. The lists
 * are kept in the view, so placeSections can add, remove or rebuild the sections that depend on
 * them at any time.
 */
#include "MeshViewer/SpanfieldMeshViewerView.h"

#include <QEvent>
#include <QFrame>
#include <QScrollArea>
#include <QSplitter>
#include <QTimer>
#include <QVBoxLayout>
#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>

#include "Foundation/StoreOwned.h"
#include "MeshViewer/MeshActivitySections.h"
#include "MeshViewer/MeshEventLogPane.h"
#include "MeshViewer/MeshHealthSummaryRow.h"
#include "MeshViewer/MeshHostsSection.h"
#include "MorvaneCore/AppStore/MeshDiagnostics/MeshDiagnostics.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/AppStore/Runners/Runners.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"

namespace morvane {

namespace asio = boost::asio;

// The state is read from parts_ because the parameter has already been moved from. This relies on
// parts_ being declared before store_, as members are initialised in order of declaration.
SpanfieldMeshViewerView::SpanfieldMeshViewerView(SpanfieldMeshViewerParts store, QWidget* parent)
    : QWidget(parent), parts_(std::move(store)), store_(parts_.state) {
    setObjectName(QStringLiteral("SpanfieldMeshViewerView"));
    setMinimumSize(560, 480);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* split = new QSplitter(Qt::Vertical, this);
    split->setObjectName(QStringLiteral("meshViewerSplit"));
    split->setChildrenCollapsible(false);
    split->setHandleWidth(1);
    outer->addWidget(split);

    auto* scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("meshViewerSections"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    scroll->setMinimumHeight(220);
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("meshViewerColumn"));
    column_ = new QVBoxLayout(content);
    column_->setContentsMargins(16, 16, 16, 16);
    column_->setSpacing(18);
    health_ = new MeshHealthSummaryRow(store_, storeOwned(store_, parts_.remoteAccess), content);
    column_->addWidget(health_);
    hosts_ = new MeshHostsSection(store_, storeOwned(store_, parts_.remoteAccess), content);
    column_->addWidget(hosts_);
    // The stretch stays last; later sections are inserted before it, by their index after the
    // hosts.
    column_->addStretch(1);
    scroll->setWidget(content);
    split->addWidget(scroll);

    eventLog_ = new MeshEventLogPane(store_);
    eventLog_->setMinimumHeight(160);
    split->addWidget(eventLog_);
    // The sections get the larger share at first; the divider moves the rest.
    split->setStretchFactor(0, 3);
    split->setStretchFactor(1, 2);
    split->setSizes({430, 270});

    // A single shot, started again after each refresh, counts the interval from the end of one
    // refresh to the start of the next, so slow reads can't pile up.
    timer_.setSingleShot(true);
    timer_.setInterval(refreshIntervalMs);
    connect(&timer_, &QTimer::timeout, this, [this] { refreshNow(); });
}

SpanfieldMeshViewerView::~SpanfieldMeshViewerView() {
    timer_.stop();
}

void SpanfieldMeshViewerView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // A refresh still running from before the view was hidden is left to finish, and starts the
    // timer itself if the view is visible by then.
    if (!refreshing_ && !timer_.isActive()) refreshNow();
}

void SpanfieldMeshViewerView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    const QEvent::Type type = event->type();
    // One palette switch can bring several of these events; the flag folds them into a single
    // restyle.
    if ((type != QEvent::PaletteChange && type != QEvent::ApplicationPaletteChange) || restylePending_)
        return;
    // After the event: every widget of the window has its new palette by then, and nothing is
    // deleted under the change being delivered.
    restylePending_ = true;
    QPointer<SpanfieldMeshViewerView> self(this);
    QTimer::singleShot(0, this, [self] {
        if (self) self->restyle();
    });
}

void SpanfieldMeshViewerView::restyle() {
    // Cleared first, so a palette change that comes during the rebuild can schedule another.
    restylePending_ = false;
    QWidget* content = column_->parentWidget();
    // Deleting a widget also takes it out of the layout, so the new health row goes in at 0.
    delete health_;
    health_ = new MeshHealthSummaryRow(store_, storeOwned(store_, parts_.remoteAccess), content);
    column_->insertWidget(0, health_);
    // The index has to be read while the old section is still in the layout.
    const int hostsAt = column_->indexOf(hosts_);
    delete hosts_;
    hosts_ = new MeshHostsSection(store_, storeOwned(store_, parts_.remoteAccess), content);
    column_->insertWidget(hostsAt, hosts_);
    // Deleting the widgets empties these pointers, which placeSections takes as the sign to build
    // new ones from the kept lists. It also gives the new health row its counts, which would
    // otherwise stay at zero.
    delete sessionsSection_.data();
    delete parkedSection_.data();
    delete transfersSection_.data();
    placeSections();
    eventLog_->restyle();
}

void SpanfieldMeshViewerView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // A refresh under way is not cancelled, but finds the view hidden when it ends and does not
    // start the timer again.
    timer_.stop();
}

void SpanfieldMeshViewerView::refreshNow() {
    // Asked while one runs, another follows it at once: the running one may have read a list
    // before the change that made someone ask.
    if (refreshing_) {
        refreshAgain_ = true;
        return;
    }
    refreshing_ = true;
    // A refresh asked for early replaces the tick that was pending.
    timer_.stop();
    QPointer<SpanfieldMeshViewerView> self(this);
    // The coroutine and its completion run on the main executor, where widgets may be touched. It
    // gets its own copy of the parts, so it does not depend on the view's.
    asio::co_spawn(store_->mainExecutor()->asioExecutor(), refreshLoop(self, parts_),
                   [self](std::exception_ptr) {
                       // The queries answer empty lists rather than fail; whatever happened, the
                       // loop goes on.
                       if (!self) return;
                       // Has to be cleared before refreshNow is called below, which would
                       // otherwise only note the request and return.
                       self->refreshing_ = false;
                       ++self->refreshesFinished_;
                       // However many requests came in meanwhile, they lead to one more run: three
                       // calls during a refresh give a single follow-up, and the timer waits until
                       // that one is done.
                       if (std::exchange(self->refreshAgain_, false))
                           self->refreshNow();
                       else if (self->isVisible())
                           self->timer_.start();
                   });
}

asio::awaitable<void> SpanfieldMeshViewerView::refreshLoop(QPointer<SpanfieldMeshViewerView> self,
                                                           SpanfieldMeshViewerParts store) {
    auto readQueued = store.runners.queuedMeshDispatchRecords();
    std::vector<MeshDispatchRecord> queued = co_await std::move(readQueued);
    // The view may be destroyed while a read is suspended, so the pointer is checked after every
    // wait, before it is used.
    if (!self) co_return;
    self->setQueued(std::move(queued));
    auto readTransfers = store.meshDiagnostics.activeTransferDiagnostics();
    std::vector<SessionTransferLock> transfers = co_await std::move(readTransfers);
    if (!self) co_return;
    self->setTransfers(std::move(transfers));
    auto readSessions = store.meshDiagnostics.spanfieldSessionDiagnostics();
    std::vector<SpanfieldSessionDiagnostic> sessions = co_await std::move(readSessions);
    if (!self) co_return;
    self->setSpanfieldSessions(std::move(sessions));
}

asio::awaitable<void> SpanfieldMeshViewerView::removeParked(QPointer<SpanfieldMeshViewerView> self,
                                                            SpanfieldMeshViewerParts store, std::string id) {
    // The removal goes through even if the view closes meanwhile; only showing the result needs
    // the view.
    auto removal = store.runners.removeQueuedMeshDispatch(std::move(id));
    co_await std::move(removal);
    // The list is read again rather than having the id struck from it here, so the view shows what
    // the store really holds.
    auto reload = store.runners.queuedMeshDispatchRecords();
    std::vector<MeshDispatchRecord> queued = co_await std::move(reload);
    if (self) self->setQueued(std::move(queued));
}

void SpanfieldMeshViewerView::setQueued(std::vector<MeshDispatchRecord> records) {
    queued_ = std::move(records);
    // Comes before the section is used, because it deletes the section when the list is empty and
    // creates it when the first record arrives. The pointer is therefore tested only afterwards.
    placeSections();
    if (parkedSection_) parkedSection_->setRecords(queued_);
}

void SpanfieldMeshViewerView::setTransfers(std::vector<SessionTransferLock> transfers) {
    transfers_ = std::move(transfers);
    placeSections();
    if (transfersSection_) transfersSection_->setTransfers(transfers_);
}

void SpanfieldMeshViewerView::setSpanfieldSessions(std::vector<SpanfieldSessionDiagnostic> sessions) {
    spanfieldSessions_ = std::move(sessions);
    placeSections();
    if (sessionsSection_) sessionsSection_->setSessions(spanfieldSessions_);
}

// Each section stands in its place only while its list has rows; one that goes and comes back
// starts afresh (its removals under way forgotten).
void SpanfieldMeshViewerView::placeSections() {
    // Runs after every single read, and setCounts ignores numbers that have not changed.
    health_->setCounts(queued_.size(), transfers_.size(), spanfieldSessions_.size());
    QWidget* content = column_->parentWidget();
    // Walks the fixed order of sessions, parked, transfers, moving on only past sections that
    // stand. With the hosts at 1, all three land at 2, 3 and 4; with no sessions, the parked ones
    // go in at 2.
    int at = column_->indexOf(hosts_) + 1;
    if (spanfieldSessions_.empty()) {
        delete sessionsSection_.data();
    } else {
        if (!sessionsSection_) {
            sessionsSection_ =
                new SpanfieldSessionsSection(store_, parts_.remoteAccess, spanfieldSessions_, content);
            column_->insertWidget(at, sessionsSection_);
        }
        ++at;
    }
    if (queued_.empty()) {
        delete parkedSection_.data();
    } else {
        if (!parkedSection_) {
            QPointer<SpanfieldMeshViewerView> self(this);
            // The callback carries its own copy of the parts and a guarded pointer, so a removal
            // already started can outlive both the section and the view.
            auto onRemove = [self, store = parts_](std::string id) {
                return removeParked(self, store, std::move(id));
            };
            parkedSection_ = new ParkedDispatchSection(store_, queued_, std::move(onRemove), content);
            column_->insertWidget(at, parkedSection_);
        }
        ++at;
    }
    // The last in the order, so the position needs no further step. A section that already stands
    // is left alone here and gets its new rows from setTransfers.
    if (transfers_.empty()) {
        delete transfersSection_.data();
    } else if (!transfersSection_) {
        transfersSection_ = new ActiveTransfersSection(store_, parts_.remoteAccess, transfers_, content);
        column_->insertWidget(at, transfersSection_);
    }
}

} // namespace morvane
