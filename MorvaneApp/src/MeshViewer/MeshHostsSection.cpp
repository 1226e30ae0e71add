/*
 * Gathers what the store and remote access know of the mesh's hosts and draws it as a column of
 * rows with a divider after each. One set of sources feeds both the list of entries and the naming
 * of each row. A row is a snapshot: it takes what it needs in its constructor and keeps only the
 * host's id, so any change is shown by throwing all rows away and building new ones. The section's
 * reader drives that redraw, and the rules functions decide the texts, symbols and tints.
 */
#include "MeshViewer/MeshHostsSection.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include "MeshViewer/MeshViewerLook.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/AppStore/State/Observation.h"
#include "Widgets/HairlineDivider.h"
#include "Widgets/StatusLight.h"
#include "Widgets/TextColours.h"

namespace morvane {

namespace Look = MeshViewerLook;

MeshLoadBar::MeshLoadBar(double value, const QColor& tint, QWidget* parent)
    : QWidget(parent), value_(value), tint_(tint) {
    setObjectName(QStringLiteral("loadBar"));
    setFixedSize(56, 6);
}

void MeshLoadBar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    const QRectF track(rect());
    const qreal radius = track.height() / 2;
    painter.setBrush(TextColours::withOpacity(TextColours::secondary(*this), 0.25));
    painter.drawRoundedRect(track, radius, radius);
    // At zero or below only the faint track shows, without the round stub that the minimum width
    // below would give.
    if (value_ <= 0) return;
    QRectF fill = track;
    // The fill is never narrower than the track is high, so its ends stay round, and never wider
    // than the track. On the 56 by 6 bar, 0.5 fills 28 pixels, 0.02 would give 1.12 and is raised
    // to 6, and 1.5 is cut to 56.
    fill.setWidth(std::max(track.height(), track.width() * std::min(value_, 1.0)));
    painter.setBrush(tint_);
    painter.drawRoundedRect(fill, radius, radius);
}

// The store, entry and sources are used only while the row is built, so they need not outlive this
// call. Widgets made here without a parent get one when their layout is installed in the row.
MeshHostRow::MeshHostRow(const AppStoreState& store, const MeshHostEntry& entry,
                         const MeshHostSources& sources, QWidget* parent)
    : QWidget(parent), hostID_(entry.id) {
    setObjectName(QStringLiteral("MeshHostRow"));
    setProperty("hostID", QString::fromStdString(entry.id));
    auto* lines = Look::column(this, 2);

    auto* first = Look::row(8);
    auto* dot = new StatusLight(7, this);
    dot->setObjectName(QStringLiteral("liveDot"));
    dot->setColour(entry.live() ? Look::tint(MeshTint::green)
                                : TextColours::withOpacity(TextColours::secondary(), 0.40));
    first->addWidget(dot);
    const PeerKind kind = entry.kind();
    first->addWidget(Look::symbol(meshHostSymbol(kind), TextStyle::callout, TextColours::primary()));
    QLabel* title = Look::label(QString::fromStdString(name(entry, sources)), TextStyle::callout,
                                TextColours::primary(), "hostName");
    if (entry.isSelf) {
        QFont semibold = title->font();
        semibold.setWeight(QFont::DemiBold);
        title->setFont(semibold);
    }
    first->addWidget(title);
    const std::string path = meshHostPathText(entry);
    if (!path.empty())
        first->addWidget(Look::label(QString::fromStdString(path), TextStyle::caption,
                                     TextColours::secondary(), "hostPath"));
    first->addStretch(1);
    // With a presence card the right end shows badges and load; without one, a text says so
    // instead, and its tooltip is added only for kinds of host that can own sessions.
    if (entry.presence) {
        first->addWidget(capabilityBadges(*entry.presence, entry.peer));
        first->addWidget(loadGauge(*entry.presence));
    } else {
        QLabel* noCard = Look::label(QString::fromStdString(meshHostNoCardText(entry)), TextStyle::caption,
                                     TextColours::secondary(), "presenceState");
        if (kind.canOwnSessions()) noCard->setToolTip(Look::text(meshNoPresenceCardTooltip));
        first->addWidget(noCard);
    }
    lines->addLayout(first);

    auto* second = Look::row(10);
    // The indent of 15 is the dot's 7 plus the first line's spacing of 8, which starts this line
    // under the host's symbol.
    second->setContentsMargins(15, 0, 0, 0);
    bool anything = false;
    if (entry.presence) {
        second->addWidget(Look::label(QString::fromStdString(meshProjectCountText(*entry.presence)),
                                      TextStyle::caption2, TextColours::secondary(), "projectCount"));
        // A card without an update time gets no age, while its project count still shows.
        if (meshCardHasUpdateTime(*entry.presence))
            second->addWidget(Look::label(
                QStringLiteral("card updated ") +
                    QString::fromStdString(meshElapsedText(entry.presence->updatedAt, Look::now(&store))) +
                    QStringLiteral(" ago"),
                TextStyle::caption2, TextColours::secondary(), "cardUpdated"));
        anything = true;
    }
    // The error does not depend on the card, so a host without a card can still have a second
    // line.
    if (entry.peer && entry.peer->lastError) {
        auto* error = new QWidget;
        error->setObjectName(QStringLiteral("lastError"));
        auto* errorRow = Look::row(4);
        error->setLayout(errorRow);
        const QColor orange = Look::tint(MeshTint::orange);
        errorRow->addWidget(Look::symbol("exclamationmark.triangle", TextStyle::caption2, orange));
        QLabel* text = Look::label(QString::fromStdString(*entry.peer->lastError), TextStyle::caption2,
                                   orange, "lastErrorText");
        // The tooltip carries the whole text, since the label itself may be cut.
        text->setToolTip(text->text());
        // One line: a long error is cut at the row's edge rather than wrapped.
        text->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        text->setMinimumWidth(40);
        errorRow->addWidget(text, 1);
        second->addWidget(error, 1);
        anything = true;
    }
    second->addStretch(1);
    // Until it is added to the column the second line belongs to nobody, so an unused one is
    // deleted here. It holds only its stretch then, so no widget is left behind.
    if (anything)
        lines->addLayout(second);
    else
        delete second;
}

// Returns a widget without a parent; the caller must put it in a layout or take ownership of it.
// With no badges it is an empty box.
QWidget* MeshHostRow::capabilityBadges(const RunnerPresence& card, const std::optional<PeerPresence>& peer) {
    auto* badges = new QWidget;
    badges->setObjectName(QStringLiteral("capabilityBadges"));
    auto* layout = Look::row(5);
    badges->setLayout(layout);
    for (const MeshCapabilityBadge& badge : meshCapabilityBadges(card, peer)) {
        QLabel* symbol = Look::symbol(badge.symbol, TextStyle::caption, TextColours::secondary());
        symbol->setToolTip(QString::fromStdString(badge.tooltip));
        layout->addWidget(symbol);
    }
    return badges;
}

// The bar and the text come from the same gauge, so they can't disagree. The box has no parent
// until the caller places it.
QWidget* MeshHostRow::loadGauge(const RunnerPresence& card) {
    const MeshLoadGauge gauge = meshLoadGauge(card);
    auto* box = new QWidget;
    box->setObjectName(QStringLiteral("loadGauge"));
    box->setToolTip(Look::text(meshLoadGaugeTooltip));
    auto* layout = Look::row(6);
    box->setLayout(layout);
    layout->addWidget(new MeshLoadBar(gauge.barValue, Look::tint(gauge.tint)), 0, Qt::AlignVCenter);
    layout->addWidget(Look::label(QString::fromStdString(gauge.text), TextStyle::caption,
                                  TextColours::secondary(), "loadText"));
    return box;
}

MeshHostsSection::MeshHostsSection(std::shared_ptr<AppStoreState> store,
                                   std::shared_ptr<RemoteAccess> remoteAccess, QWidget* parent)
    : QWidget(parent), store_(std::move(store)), remoteAccess_(std::move(remoteAccess)) {
    setObjectName(QStringLiteral("MeshHostsSection"));
    column_ = Look::column(this, 6);
    // The column has to exist before the reader does, as render fills it.
    reader_ = std::make_unique<TrackedReader>(store_->mainExecutor(), [this] { render(); });
}

MeshHostsSection::~MeshHostsSection() {
    // Dropped first, so that no redraw can reach a section that is being torn down.
    reader_.reset();
}

MeshHostSources MeshHostsSection::sources() const {
    MeshHostSources sources;
    sources.syncHostID = remoteAccess_->syncHostID();
    sources.syncHostName = remoteAccess_->syncHostName();
    sources.peers = store_->meshPeers();
    sources.paired = remoteAccess_->pairedDevices();
    sources.presenceByHost = store_->runnerPresenceByHost();
    sources.inboundConnected = remoteAccess_->inboundConnectedDeviceIDs();
    // The callback holds a plain pointer, not a share of the ownership, so these sources must not
    // be used after the last owner of the remote access object has gone.
    sources.hostLabel = [remoteAccess = remoteAccess_.get()](const std::string& id) {
        return remoteAccess->meshHostLabel(id);
    };
    return sources;
}

std::vector<MeshHostEntry> MeshHostsSection::entries() const {
    // Worked out afresh from the sources at each call, not read back from the rows.
    return meshHostEntries(sources());
}

void MeshHostsSection::render() {
    // Everything goes, heading and dividers included. The column's items don't own their widgets,
    // so both are deleted.
    while (QLayoutItem* item = column_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    // Gathered once and used for both the entries and the row names, so one redraw can't mix two
    // states of the store.
    const MeshHostSources known = sources();
    const std::vector<MeshHostEntry> hosts = meshHostEntries(known);
    column_->addWidget(Look::heading(QStringLiteral("Hosts")));
    // The heading stays when no host is known, with a hint under it in place of rows.
    if (hosts.empty())
        column_->addWidget(
            Look::label(QStringLiteral("No mesh hosts known yet \u2014 is Spanfield on and a device paired?"),
                        TextStyle::caption, TextColours::secondary(), "emptyHosts"));
    for (const MeshHostEntry& entry : hosts) {
        column_->addWidget(new MeshHostRow(*store_, entry, known, this));
        column_->addWidget(new HairlineDivider(Qt::Horizontal, this));
    }
}

} // namespace morvane
