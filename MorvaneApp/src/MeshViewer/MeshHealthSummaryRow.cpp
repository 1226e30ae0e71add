/*
 * Draws a row of chips from two inputs that arrive separately: what the store and remote access
 * report, read while rendering, and three counts pushed in through setCounts. Both routes end in
 * render, which gathers everything into one input, has the rules turn it into badges and replaces
 * the whole row of chips.
 */
#include "MeshViewer/MeshHealthSummaryRow.h"

#include <QHBoxLayout>

#include "MeshViewer/MeshViewerLook.h"
#include "MorvaneAppRules/MeshViewerRules.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/AppStore/State/Observation.h"
#include "Widgets/StatusChip.h"

namespace morvane {

MeshHealthSummaryRow::MeshHealthSummaryRow(std::shared_ptr<AppStoreState> store,
                                           std::shared_ptr<const RemoteAccess> remoteAccess, QWidget* parent)
    : QWidget(parent), store_(std::move(store)), remoteAccess_(std::move(remoteAccess)) {
    setObjectName(QStringLiteral("MeshHealthSummaryRow"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    // Made last, because render works on the layout set up above.
    reader_ = std::make_unique<TrackedReader>(store_->mainExecutor(), [this] { render(); });
}

MeshHealthSummaryRow::~MeshHealthSummaryRow() {
    // The reader's callback holds a bare this, so it goes before the rest of the row.
    reader_.reset();
}

void MeshHealthSummaryRow::setCounts(std::size_t queuedCount, std::size_t transferCount,
                                     std::size_t spanfieldSessionCount) {
    // The counts start at zero, so a first call with three zeros draws nothing new.
    if (queuedCount == queued_ && transferCount == transfers_ && spanfieldSessionCount == spanfieldSessions_)
        return;
    queued_ = queuedCount;
    transfers_ = transferCount;
    spanfieldSessions_ = spanfieldSessionCount;
    render();
}

StatusChip* MeshHealthSummaryRow::chip(const QString& text, std::string_view systemImage,
                                       const QColor& tint) {
    return new StatusChip(text, systemImage, tint);
}

void MeshHealthSummaryRow::render() {
    MeshHealthInput input;
    input.syncRunning = remoteAccess_->syncRunning();
    input.counts = meshHealthCounts(store_->meshPeers(), remoteAccess_->pairedDevices(),
                                    remoteAccess_->inboundConnectedDeviceIDs());
    input.transports = remoteAccess_->syncActiveTransports();
    input.queuedCount = queued_;
    input.transferCount = transfers_;
    input.spanfieldSessionCount = spanfieldSessions_;
    const std::vector<MeshBadge> badges = meshHealthBadges(input);

    auto* layout = static_cast<QHBoxLayout*>(this->layout());
    // takeAt only detaches an item, so the widget and its item are deleted separately. The
    // trailing stretch has no widget, and deleting null does nothing.
    while (QLayoutItem* item = layout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    for (const MeshBadge& badge : badges)
        layout->addWidget(
            chip(MeshViewerLook::text(badge.text), badge.symbol, MeshViewerLook::tint(badge.tint)));
    layout->addStretch(1);
}

} // namespace morvane
