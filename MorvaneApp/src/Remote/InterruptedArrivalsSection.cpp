/*
 * Turns each pending arrived transfer into a title, a source line and two buttons, and hands their
 * clicks to Transfers as coroutines on the store's main executor. The constructor builds the empty
 * frame and then the TrackedReader, whose function is render(). That compares freshly computed
 * rows with shown_ and rebuilds the column when they differ. A click touches no widget: it starts
 * work, and the row changes when a later render() reads other prompts. Colours follow a separate
 * path, from palette changes through restyle().
 */
#include "Remote/InterruptedArrivalsSection.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <boost/asio/co_spawn.hpp>

#include "MorvaneAppRules/MeshPairingRules.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/AppStore/State/MainExecutor.h"
#include "MorvaneCore/AppStore/State/Observation.h"
#include "MorvaneCore/AppStore/Transfers/Transfers.h"
#include "MorvaneCore/Platform/Log.h"
#include "Widgets/ElidedLineLabel.h"
#include "Widgets/TextColours.h"
#include "Widgets/TextStyles.h"

namespace morvane {

namespace {

namespace asio = boost::asio;
namespace pairingRules = MeshPairingRules;

// Passes the length explicitly because a string_view need not end in a null character.
QString arrivalsText(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Starts the work and returns at once; no caller learns the outcome. An exception ends in the
// settings log under `what`. The handler keeps that bare pointer until the work is done, so pass a
// string literal or other text that lives as long.
void arrivalsStart(const std::shared_ptr<AppStoreState>& store, asio::awaitable<void> work,
                   const char* what) {
    asio::co_spawn(store->mainExecutor()->asioExecutor(), std::move(work), [what](std::exception_ptr error) {
        if (error) logDroppedError(LogCategory::settings, what, error);
    });
}

} // namespace

InterruptedArrivalsSection::InterruptedArrivalsSection(std::shared_ptr<AppStoreState> store,
                                                       std::shared_ptr<Transfers> transfers,
                                                       std::shared_ptr<const RemoteAccess> remoteAccess,
                                                       QWidget* parent)
    : SettingsSection(arrivalsText(pairingRules::arrivalsTitle), parent), store_(std::move(store)),
      remoteAccess_(std::move(remoteAccess)), transfers_(std::move(transfers)) {
    // From here on use store_, transfers_ and remoteAccess_: the constructor's parameters were
    // moved from and are null.
    setObjectName(QStringLiteral("InterruptedArrivalsSection"));
    explanation_ = makeCaption(arrivalsText(pairingRules::arrivalsExplanation));
    addWide(explanation_);
    rowBox_ = new QWidget;
    rowColumn_ = new QVBoxLayout(rowBox_);
    rowColumn_->setContentsMargins(0, 0, 0, 0);
    rowColumn_->setSpacing(8);
    addWide(rowBox_);
    // Comes last because render() fills rowColumn_, which must exist by the time the reader first
    // calls it.
    reader_ = std::make_unique<TrackedReader>(store_->mainExecutor(), [this] { render(); });
}

// Ends the reader while all other members still exist, since its function captures `this` and
// reads them.
InterruptedArrivalsSection::~InterruptedArrivalsSection() {
    reader_.reset();
}

// The restyling_ test stops a palette change that arrives while restyle() sets colours from
// starting restyle() again.
void InterruptedArrivalsSection::changeEvent(QEvent* event) {
    SettingsSection::changeEvent(event);
    if (event->type() == QEvent::PaletteChange && !restyling_) restyle();
}

void InterruptedArrivalsSection::restyle() {
    restyling_ = true;
    TextColours::setTextColour(*explanation_, TextColours::secondary(*this));
    // Finds the source labels by the object name that render() gives them, so the two strings must
    // stay equal or existing rows keep their old colour after a theme change.
    for (QLabel* source : rowBox_->findChildren<QLabel*>(QStringLiteral("arrivalSource")))
        TextColours::setTextColour(*source, TextColours::secondary(*this));
    restyling_ = false;
}

// Reads the layout rather than the children of rowBox_: rows that render() has replaced may still
// be children until their deferred deletion, but have already left the layout.
std::vector<QWidget*> InterruptedArrivalsSection::rows() const {
    std::vector<QWidget*> found;
    for (int i = 0; i < rowColumn_->count(); ++i)
        if (QWidget* row = rowColumn_->itemAt(i)->widget()) found.push_back(row);
    return found;
}

void InterruptedArrivalsSection::render() {
    // The paired devices are read as well as the prompts because the source line is worked out
    // from both.
    const std::vector<PairedDevice>& devices = remoteAccess_->pairedDevices();
    std::vector<ShownRow> rows;
    for (const ArrivedTransferPrompt& prompt : transfers_->pendingArrivedTransfers())
        rows.push_back({prompt.transferID, pairingRules::arrivalTitle(prompt),
                        pairingRules::arrivalSourceLine(prompt, devices)});
    // Comparing all three texts means that a changed source line rebuilds the rows even when the
    // transfer ids are the same. built_ lets the first pass through, when shown_ is empty and may
    // equal an empty result.
    if (built_ && rows == shown_) return;

    while (QLayoutItem* item = rowColumn_->takeAt(0)) {
        // Deletion waits for the event loop, so a button whose click is still being handled is not
        // destroyed under its own signal. The layout item is a separate object that takeAt() hands
        // to the caller, hence the delete below.
        if (QWidget* widget = item->widget()) widget->deleteLater();
        delete item;
    }
    for (const ShownRow& shown : rows) {
        auto* row = new QWidget(rowBox_);
        row->setObjectName(QStringLiteral("arrivalRow:") + QString::fromStdString(shown.transferID));
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(8);
        auto* text = new QVBoxLayout;
        text->setSpacing(2);
        auto* title = new ElidedLineLabel(Qt::ElideRight, row, true);
        title->setObjectName(QStringLiteral("arrivalTitle"));
        title->setFont(TextStyles::font(TextStyle::callout));
        title->setText(QString::fromStdString(shown.title));
        text->addWidget(title);
        auto* source = new QLabel(QString::fromStdString(shown.source), row);
        source->setObjectName(QStringLiteral("arrivalSource"));
        // Without this QLabel guesses the format, and text that looks like markup would be drawn
        // as rich text.
        source->setTextFormat(Qt::PlainText);
        source->setFont(TextStyles::font(TextStyle::caption));
        TextColours::setTextColour(*source, TextColours::secondary(*this));
        text->addWidget(source);
        // The texts take the spare width and the buttons, added with stretch 0, keep to the right
        // edge.
        line->addLayout(text, 1);

        auto* activate = new QPushButton(arrivalsText(pairingRules::activateTitle), row);
        activate->setFlat(true);
        activate->setAutoDefault(false);
        // Every row has the same button texts, so the title is added to tell them apart for a
        // screen reader: for a chat titled "Notes" the name is the button's text followed by "
        // Notes".
        activate->setAccessibleName(activate->text() + QStringLiteral(" ") +
                                    QString::fromStdString(shown.title));
        // The id is copied because `shown` refers to an element of a local vector. `this->` is
        // needed because the local button named activate hides the method.
        connect(activate, &QPushButton::clicked, this, [this, id = shown.transferID] { this->activate(id); });
        line->addWidget(activate, 0, Qt::AlignVCenter);
        auto* discard = new QPushButton(arrivalsText(pairingRules::discardTitle), row);
        discard->setFlat(true);
        discard->setAutoDefault(false);
        discard->setAccessibleName(discard->text() + QStringLiteral(" ") +
                                   QString::fromStdString(shown.title));
        discard->setStyleSheet(
            QStringLiteral("QPushButton { color: #c0392b; border: none; padding: 2px 4px; }"));
        connect(discard, &QPushButton::clicked, this, [this, id = shown.transferID] { this->discard(id); });
        line->addWidget(discard, 0, Qt::AlignVCenter);
        rowColumn_->addWidget(row);
    }
    // Moved after the loop, which still reads the elements of `rows` by reference.
    shown_ = std::move(rows);
    built_ = true;
}

// The row stays as it is here; render() drops it once the prompt is no longer pending.
void InterruptedArrivalsSection::activate(const std::string& transferID) {
    arrivalsStart(store_, transfers_->activateArrivedSession(transferID),
                  "Activating an arrived chat failed");
}

void InterruptedArrivalsSection::discard(const std::string& transferID) {
    arrivalsStart(store_, transfers_->discardArrivedSession(transferID), "Discarding an arrived chat failed");
}

} // namespace morvane
