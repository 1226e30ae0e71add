/*
 * Builds the remote-access block of the settings pane and keeps it in step with the store. One
 * tracked pass, render, decides which parts are visible and rebuilds the phone rows when their
 * content has changed. Actions are coroutines started on the store's main executor and not waited
 * for, so their effects come back through a later pass. A pairing runs through a PairingWindow
 * shared by the section and its opening task; the flags in it settle which of the two ends the
 * window, even when the section is already gone.
 */
#include "Remote/RemoteAccessSection.h"

#include <QEvent>
#include <QLabel>
#include <QVBoxLayout>

#include <boost/asio/co_spawn.hpp>

#include "Foundation/SettingsContext.h"
#include "Foundation/StoreOwned.h"
#include "MorvaneAppRules/MeshPairingRules.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/AppStore/Runners/Runners.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/AppStore/State/MainExecutor.h"
#include "MorvaneCore/AppStore/State/Observation.h"
#include "MorvaneCore/AppStore/Transfers/Transfers.h"
#include "MorvaneCore/Platform/Log.h"
#include "Remote/ConnectionTransportSection.h"
#include "Remote/InterruptedArrivalsSection.h"
#include "Remote/MeshMacsView.h"
#include "Remote/PairingQRSheet.h"
#include "Remote/RunnerSection.h"
#include "Remote/SpanboundEdgeSection.h"
#include "Theme/ThemeQt.h"
#include "Widgets/SettingsControls.h"
#include "Widgets/TextColours.h"
#include "Widgets/TextStyles.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

namespace pairingRules = MeshPairingRules;

// The length is passed along because a string_view need not end in a null byte.
QString remoteAccessText(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Nobody waits for these: what they change reaches the section through the store.
void remoteAccessStart(const std::shared_ptr<AppStoreState>& store, asio::awaitable<void> work,
                       const char* what) {
    // The handler keeps the bare pointer `what` until the work ends, so callers must pass a string
    // that lives that long; the ones here pass literals.
    asio::co_spawn(store->mainExecutor()->asioExecutor(), std::move(work), [what](std::exception_ptr error) {
        if (error) logDroppedError(LogCategory::settings, what, error);
    });
}

} // namespace

// One opening of the pairing window. The sheet may go before `beginPairing` has returned; the
// window is then ended once it is open, so that it never outlives the sheet.
struct RemoteAccessSection::PairingWindow {
    // Whichever of the two events comes second ends the window, so it is ended once. Sheet closed
    // during the wait: closed becomes true while opening is still true, pairingSheetClosed
    // returns, and open() later sees closed and calls end(). Sheet closed after the wait: open()
    // has returned with closed false, and pairingSheetClosed starts end() itself.
    bool opening = true;
    bool closed = false;
    QString copiedCode;

    // Each step holds the state, and so the store with its remote access, until it ends.
    static asio::awaitable<void> open(std::shared_ptr<AppStoreState> store, RemoteAccess& remote,
                                      std::shared_ptr<PairingWindow> window) {
        // A failed opening is logged and then treated like a finished one: opening still drops to
        // false, and a sheet closed meanwhile still leads to end().
        try {
            auto opening = remote.beginPairing();
            co_await std::move(opening);
        } catch (...) {
            logDroppedError(LogCategory::settings, "Opening the pairing window failed",
                            std::current_exception());
        }
        window->opening = false;
        if (!window->closed) co_return;
        // The state moves into end()'s frame, where the unnamed parameter keeps it alive; `remote`
        // is only a reference and relies on that.
        auto ending = end(std::move(store), remote, std::move(window));
        co_await std::move(ending);
    }

    static asio::awaitable<void> end(std::shared_ptr<AppStoreState> /*held*/, RemoteAccess& remote,
                                     std::shared_ptr<PairingWindow> window) {
        auto ending = remote.endPairing();
        co_await std::move(ending);
        // The code names a secret that no longer opens anything; it need not stay around.
        PairingQRSheet::clearJoinCodeFromClipboard(window->copiedCode);
    }

    // The log text speaks of ending even for open(), because open() catches the failures of
    // beginPairing itself and only those of end() can escape it.
    static void start(const std::shared_ptr<AppStoreState>& store, asio::awaitable<void> work) {
        remoteAccessStart(store, std::move(work), "Ending the pairing window failed");
    }
};

RemoteAccessSection::RemoteAccessSection(SettingsContext& context, QWidget* parent)
    : QWidget(parent), store_(context.state()), remote_(context.remoteAccess()), runners_(context.runners()),
      transfers_(context.transfers()), defaults_(context.defaults) {
    setObjectName(QStringLiteral("RemoteAccessSection"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(14);

    peers_ = new SettingsSection(remoteAccessText(pairingRules::peersTitle), this);
    peers_->setObjectName(QStringLiteral("PeersSection"));
    peerRows_ = new QWidget;
    auto* rows = new QVBoxLayout(peerRows_);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(8);
    reconnecting_ = makeCaption(remoteAccessText(pairingRules::reconnecting), peerRows_);
    reconnecting_->setObjectName(QStringLiteral("reconnecting"));
    rows->addWidget(reconnecting_);
    phoneBox_ = new QWidget(peerRows_);
    phoneColumn_ = new QVBoxLayout(phoneBox_);
    phoneColumn_->setContentsMargins(0, 0, 0, 0);
    phoneColumn_->setSpacing(6);
    rows->addWidget(phoneBox_);
    noPhones_ = makeCaption(remoteAccessText(pairingRules::noPairedPhones), peerRows_);
    noPhones_->setObjectName(QStringLiteral("noPairedPhones"));
    rows->addWidget(noPhones_);
    macs_ = new MeshMacsView(store_, remote_, runners_, peerRows_);
    connect(macs_, &MeshMacsView::pairingRequested, this, &RemoteAccessSection::showPairing);
    rows->addWidget(macs_);
    peers_->addWide(peerRows_);
    column->addWidget(peers_);

    arrivals_ = new InterruptedArrivalsSection(store_, storeOwned(store_, transfers_),
                                               storeOwned(store_, remote_), this);
    column->addWidget(arrivals_);
    column->addWidget(new ConnectionTransportSection(context, this));
    column->addWidget(new SpanboundEdgeSection(context, this));
    column->addWidget(new RunnerSection(context, this));

    restyle();
    // Comes last because render touches the rows and the arrivals section built above.
    reader_ = std::make_unique<TrackedReader>(store_->mainExecutor(), [this] { render(); });
}

RemoteAccessSection::~RemoteAccessSection() {
    // The reader goes first so that no pass runs on a section being torn down. The sheet is a
    // child widget and still exists in this body, so its copied code can still be read.
    reader_.reset();
    // Going with the sheet up ends the window as closing the sheet would.
    if (pairingSheet_) {
        pairingSheet_->disconnect(this);
        pairingSheetClosed();
    }
}

// Walks the layout rather than the children of phoneBox_: replaced rows leave the layout at once
// but stay children until their deferred deletion.
std::vector<PairedDeviceRow*> RemoteAccessSection::phoneRows() const {
    std::vector<PairedDeviceRow*> found;
    for (int i = 0; i < phoneColumn_->count(); ++i)
        if (auto* row = qobject_cast<PairedDeviceRow*>(phoneColumn_->itemAt(i)->widget()))
            found.push_back(row);
    return found;
}

void RemoteAccessSection::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange && !restyling_) restyle();
}

void RemoteAccessSection::restyle() {
    // While the flag is set, a palette change arriving from the colouring below does not start
    // another restyle.
    restyling_ = true;
    TextColours::setTextColour(*reconnecting_, TextColours::secondary(*this));
    TextColours::setTextColour(*noPhones_, TextColours::secondary(*this));
    restyling_ = false;
}

PairingQRSheet* RemoteAccessSection::pairingSheet() const {
    return pairingSheet_;
}

// Reads everything it needs on each pass, also for rows that are hidden, so the phone list is
// already current when remote access starts and the rows appear.
void RemoteAccessSection::render() {
    const bool running = remote_.syncRunning();
    const bool starting = remote_.syncStartInFlight();
    peerRows_->setVisible(pairingRules::showsPeerRows(running, starting));
    reconnecting_->setVisible(pairingRules::showsReconnecting(running, starting));
    arrivals_->setVisible(!transfers_.pendingArrivedTransfers().empty());
    renderPhones();
}

void RemoteAccessSection::renderPhones() {
    const std::vector<PairedDevice> phones = pairingRules::pairedPhones(remote_.pairedDevices());
    const std::set<std::string>& inbound = remote_.inboundConnectedDeviceIDs();
    std::vector<PairedDeviceRow::Content> contents;
    std::vector<std::string> keys;
    for (const PairedDevice& phone : phones) {
        // Green only while the device is connected to this computer now.
        const bool online = inbound.contains(phone.deviceID);
        contents.push_back({std::string(pairingRules::deviceSymbol(phone.kind)),
                            phone.label,
                            pairingRules::keyFingerprint(phone),
                            online,
                            {},
                            {}});
        // One string for all that a row shows, with a control character between the fields so that
        // "ab" + "c" and "a" + "bc" stay different. When phone "a1" connects, its key changes only
        // in the last field, from "0" to "1", and that is enough to rebuild the list.
        keys.push_back(phone.deviceID + '\x1f' + phone.label + '\x1f' + contents.back().symbol + '\x1f' +
                       contents.back().fingerprint + '\x1f' + (online ? "1" : "0"));
    }
    noPhones_->setVisible(phones.empty());
    phoneBox_->setVisible(!phones.empty());
    // The flag makes the first pass build even when the list is empty and so equals the initial
    // empty keys.
    if (phonesBuilt_ && keys == shownPhoneKeys_) return;

    // Deletion is deferred because a row could be the sender of the click being handled; the
    // layout item belongs to this code once taken and is deleted directly.
    while (QLayoutItem* item = phoneColumn_->takeAt(0)) {
        if (QWidget* widget = item->widget()) widget->deleteLater();
        delete item;
    }
    for (std::size_t i = 0; i < phones.size(); ++i) {
        auto* row = new PairedDeviceRow(phoneBox_);
        row->setObjectName(QStringLiteral("pairedDeviceRow:") + QString::fromStdString(phones[i].deviceID));
        row->setContent(contents[i]);
        connect(row, &PairedDeviceRow::revokeClicked, this,
                [store = store_, &runners = runners_, id = phones[i].deviceID] {
                    remoteAccessStart(store, runners.revokeDevice(id), "Revoking a device failed");
                });
        phoneColumn_->addWidget(row);
    }
    shownPhoneKeys_ = std::move(keys);
    phonesBuilt_ = true;
}

void RemoteAccessSection::showPairing() {
    // One sheet at a time: a second request only brings the open one forward and starts no second
    // window.
    if (pairingSheet_) {
        pairingSheet_->raise();
        return;
    }
    auto* sheet =
        new PairingQRSheet(store_, storeOwned(store_, remote_), storedPalette(defaults_, false), this);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    pairingSheet_ = sheet;
    connect(sheet, &QDialog::finished, this, &RemoteAccessSection::pairingSheetClosed);
    sheet->open();
    window_ = std::make_shared<PairingWindow>();
    PairingWindow::start(store_, PairingWindow::open(store_, remote_, window_));
}

void RemoteAccessSection::pairingSheetClosed() {
    // Taking the window out of the member turns a repeated call into a no-op.
    std::shared_ptr<PairingWindow> window = std::move(window_);
    if (pairingSheet_) pairingSheet_->disconnect(this);
    if (!window) return;
    // The code must be read before the pointer is cleared, as the sheet deletes itself after
    // closing. Clearing it now lets showPairing put up a new sheet without waiting for that
    // deletion.
    window->copiedCode = pairingSheet_ ? pairingSheet_->copiedCode() : QString();
    pairingSheet_ = nullptr;
    window->closed = true;
    // Still opening: the opening task ends the window once it is open.
    if (window->opening) return;
    PairingWindow::start(store_, PairingWindow::end(store_, remote_, std::move(window)));
}

} // namespace morvane
