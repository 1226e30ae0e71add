/*
 * Lists the paired computers with their link state, and offers adding a device, joining a mesh,
 * revoking one computer and leaving altogether. render() is the function given to the
 * TrackedReader: it reads the remote access and the store, updates the notice and the buttons, and
 * rebuilds the rows when their content differs from shownRows_. Revoking and leaving start
 * coroutines and return at once; their effect shows when render() next reads the store.
 * PairedDeviceRow holds no device id, so the view ties the id to each row's revoke signal. Both
 * classes redo their colours and tinted icons in restyle() when the palette changes.
 */
#include "Remote/MeshMacsView.h"

#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include <boost/asio/co_spawn.hpp>

#include "Foundation/StoreOwned.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/AppStore/Runners/Runners.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/AppStore/State/MainExecutor.h"
#include "MorvaneCore/AppStore/State/Observation.h"
#include "MorvaneCore/Platform/Log.h"
#include "Remote/PairMacSheet.h"
#include "Widgets/StatusLight.h"
#include "Widgets/SymbolIcons.h"
#include "Widgets/TextColours.h"
#include "Widgets/TextStyles.h"

namespace morvane {

namespace {

namespace asio = boost::asio;
namespace pairingRules = MeshPairingRules;

const QColor meshMacsOnline(0x34, 0xa8, 0x53);
// The same red is written as #c0392b in the style sheets of the revoke and leave buttons; change
// all of them together.
const QColor meshMacsRed(0xc0, 0x39, 0x2b);
const QColor meshMacsOrange(0xf0, 0x8c, 0x00);

// The length is passed along because a string_view need not be null-terminated.
QString meshMacsText(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Nobody waits for these: what they change reaches the view through the store.
void meshMacsStart(const std::shared_ptr<AppStoreState>& store, asio::awaitable<void> work,
                   const char* what) {
    // `what` is held as a bare pointer until the work ends, so it must be a literal or live as
    // long. A failure goes to the log and nowhere else.
    asio::co_spawn(store->mainExecutor()->asioExecutor(), std::move(work), [what](std::exception_ptr error) {
        if (error) logDroppedError(LogCategory::settings, what, error);
    });
}

} // namespace

// --- PairedDeviceRow ---------------------------------------------------------------------------

PairedDeviceRow::PairedDeviceRow(QWidget* parent) : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    auto* line = new QHBoxLayout;
    line->setSpacing(6);
    const QFont callout = TextStyles::font(TextStyle::callout);
    const QFont caption = TextStyles::font(TextStyle::caption);

    icon_ = new QLabel(this);
    line->addWidget(icon_, 0, Qt::AlignVCenter);
    label_ = new QLabel(this);
    // Names are shown literally; QLabel would otherwise guess the format and could draw a name
    // containing tags as rich text.
    label_->setTextFormat(Qt::PlainText);
    label_->setFont(callout);
    line->addWidget(label_, 0, Qt::AlignVCenter);
    // Beside the name, so the user can hold it against what the other device shows of itself.
    fingerprint_ = new QLabel(this);
    fingerprint_->setObjectName(QStringLiteral("keyFingerprint"));
    fingerprint_->setTextFormat(Qt::PlainText);
    // Lets the user select and copy the fingerprint, which a label does not allow by default.
    fingerprint_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    fingerprint_->setFont(TextStyles::monospaced(TextStyles::points(TextStyle::caption)));
    line->addWidget(fingerprint_, 0, Qt::AlignVCenter);
    dot_ = new StatusLight(7, this);
    dot_->setObjectName(QStringLiteral("onlineDot"));
    line->addWidget(dot_, 0, Qt::AlignVCenter);
    caption_ = new QLabel(this);
    caption_->setObjectName(QStringLiteral("transportCaption"));
    caption_->setTextFormat(Qt::PlainText);
    caption_->setFont(caption);
    line->addWidget(caption_, 0, Qt::AlignVCenter);
    line->addStretch(1);
    revoke_ = new QPushButton(meshMacsText(pairingRules::revokeTitle), this);
    revoke_->setFlat(true);
    revoke_->setAutoDefault(false);
    revoke_->setFont(callout);
    revoke_->setCursor(Qt::PointingHandCursor);
    // The click is passed on as the row's own signal, since the row does not know which device it
    // stands for.
    connect(revoke_, &QPushButton::clicked, this, &PairedDeviceRow::revokeClicked);
    line->addWidget(revoke_, 0, Qt::AlignVCenter);
    column->addLayout(line);

    // Sits below the whole line rather than in it, so that a long message can wrap over the full
    // width of the row.
    error_ = new QLabel(this);
    error_->setObjectName(QStringLiteral("linkError"));
    error_->setTextFormat(Qt::PlainText);
    error_->setWordWrap(true);
    error_->setFont(caption);
    column->addWidget(error_);
    // Runs here with content_ still empty, so the colours are set but no icon is drawn until
    // setContent().
    restyle();
}

// Fills the row and hides the parts that have no text, so an empty fingerprint, caption or error
// takes up no space in the layout.
void PairedDeviceRow::setContent(const Content& content) {
    // Kept as a copy because restyle() needs the symbol and the online state again at later
    // palette changes.
    content_ = content;
    label_->setText(QString::fromStdString(content.label));
    fingerprint_->setText(QString::fromStdString(content.fingerprint));
    fingerprint_->setVisible(!content.fingerprint.empty());
    fingerprint_->setToolTip(content.fingerprint.empty() ? QString() : QStringLiteral("Key fingerprint"));
    caption_->setText(QString::fromStdString(content.caption));
    caption_->setVisible(!content.caption.empty());
    error_->setText(QString::fromStdString(content.errorLine));
    error_->setVisible(!content.errorLine.empty());
    // Adds the device's label, as the visible text is the same in each row and would not tell a
    // screen reader which computer is meant.
    revoke_->setAccessibleName(meshMacsText(pairingRules::revokeTitle) + QStringLiteral(" ") +
                               QString::fromStdString(content.label));
    // Needed even when the palette is unchanged: the icon and the dot's colour depend on the
    // content just stored.
    restyle();
}

void PairedDeviceRow::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // Setting colours in restyle() may itself bring a palette change; restyling_ keeps that from
    // running restyle() again from within.
    if (event->type() == QEvent::PaletteChange && !restyling_) restyle();
}

void PairedDeviceRow::restyle() {
    restyling_ = true;
    const QColor primary = TextColours::primary(*this);
    // The icon is a pixmap already tinted with the text colour, so it cannot follow a theme by
    // itself and is drawn anew. The guard covers the call from the constructor, before there is a
    // symbol.
    if (!content_.symbol.empty())
        icon_->setPixmap(SymbolIcons::tinted(content_.symbol, TextStyles::pixels(TextStyle::callout), primary,
                                             devicePixelRatioF()));
    TextColours::setTextColour(*label_, primary);
    TextColours::setTextColour(*fingerprint_, TextColours::tertiary(*this));
    TextColours::setTextColour(*caption_, TextColours::secondary(*this));
    TextColours::setTextColour(*error_, meshMacsOrange);
    // Green while online; otherwise the secondary text colour at 0.4 opacity, so an offline dot
    // fades but remains visible.
    dot_->setColour(content_.online ? meshMacsOnline
                                    : TextColours::withOpacity(TextColours::secondary(*this), 0.4));
    revoke_->setStyleSheet(QStringLiteral("QPushButton { color: #c0392b; border: none; padding: 2px 4px; }"));
    restyling_ = false;
}

// --- MeshMacsView ------------------------------------------------------------------------------

MeshMacsView::MeshMacsView(std::shared_ptr<AppStoreState> store, RemoteAccess& remoteAccess, Runners& runners,
                           QWidget* parent)
    : QWidget(parent), store_(std::move(store)), remote_(remoteAccess), runners_(runners) {
    setObjectName(QStringLiteral("MeshMacsView"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);

    auto* top = new QHBoxLayout;
    top->setSpacing(8);
    addDevice_ = new QPushButton(meshMacsText(pairingRules::addDeviceTitle), this);
    addDevice_->setAccessibleName(addDevice_->text());
    addDevice_->setAutoDefault(false);
    // Adding a device is left to whoever listens for pairingRequested, whereas joining a mesh
    // opens this view's own sheet.
    connect(addDevice_, &QPushButton::clicked, this, &MeshMacsView::pairingRequested);
    top->addWidget(addDevice_);
    joinMesh_ = new QPushButton(meshMacsText(pairingRules::joinMeshTitle), this);
    joinMesh_->setAccessibleName(joinMesh_->text());
    joinMesh_->setAutoDefault(false);
    connect(joinMesh_, &QPushButton::clicked, this, &MeshMacsView::showPairSheet);
    top->addWidget(joinMesh_);
    top->addStretch(1);
    column->addLayout(top);

    removedNotice_ = new QLabel(this);
    removedNotice_->setObjectName(QStringLiteral("removedFromMeshNotice"));
    removedNotice_->setWordWrap(true);
    // Hidden until render() finds a removal, so no empty line appears above the list.
    removedNotice_->setVisible(false);
    column->addWidget(removedNotice_);

    // Holds nothing but device rows: render() empties it completely, so any other widget placed in
    // it would be deleted at the next rebuild.
    rowColumn_ = new QVBoxLayout;
    rowColumn_->setSpacing(8);
    column->addLayout(rowColumn_);

    auto* bottom = new QHBoxLayout;
    leave_ = new QPushButton(meshMacsText(pairingRules::leaveMeshTitle), this);
    leave_->setAccessibleName(leave_->text());
    leave_->setAutoDefault(false);
    connect(leave_, &QPushButton::clicked, this, &MeshMacsView::askToLeave);
    bottom->addWidget(leave_);
    bottom->addStretch(1);
    column->addLayout(bottom);

    // Gives the buttons their first icons; after this a palette change is what calls it.
    restyle();
    // Last, because render() uses the notice, the buttons and rowColumn_ built above.
    reader_ = std::make_unique<TrackedReader>(store_->mainExecutor(), [this] { render(); });
}

MeshMacsView::~MeshMacsView() {
    // Stops the reader before the view's members are destroyed, since its function captures
    // `this`.
    reader_.reset();
}

QMessageBox* MeshMacsView::leaveConfirmation() const {
    return confirmLeave_;
}

PairMacSheet* MeshMacsView::pairSheet() const {
    return pairSheet_;
}

// Lists the rows in layout order, which is the order macRows() gave. Replaced rows that still
// await deletion are no longer in the layout and are left out.
std::vector<PairedDeviceRow*> MeshMacsView::rows() const {
    std::vector<PairedDeviceRow*> found;
    for (int i = 0; i < rowColumn_->count(); ++i)
        if (auto* row = qobject_cast<PairedDeviceRow*>(rowColumn_->itemAt(i)->widget())) found.push_back(row);
    return found;
}

// The notice and the buttons are updated before the comparison of rows, because they depend on
// state that the rows do not contain, such as syncRunning(). Moving them below the early return
// would leave them stale while the list stays the same.
void MeshMacsView::render() {
    const std::vector<RemovedBy>& removals = remote_.removedFromMeshBy();
    removedNotice_->setVisible(!removals.empty());
    if (!removals.empty()) {
        std::vector<std::string> names;
        // A removal without a label is named by the first 8 characters of its device id:
        // "0123456789ab" gives "01234567". A shorter id is used whole.
        for (const RemovedBy& removal : removals)
            names.push_back(removal.label.empty() ? removal.deviceID.substr(0, 8) : removal.label);
        std::string joined = names.front();
        // The last name is joined with " and ", the others with a comma: A, B and C become "A, B
        // and C", while A and B become "A and B". A single name skips the loop.
        for (std::size_t i = 1; i < names.size(); ++i)
            joined += (i + 1 == names.size() ? " and " : ", ") + names[i];
        // Chooses the pronouns for the whole sentence: one name gives "its devices" and "links to
        // it", several give "their devices" and "links to them".
        const bool one = names.size() == 1;
        removedNotice_->setText(
            QString::fromStdString(joined + " removed this computer from " + (one ? "its" : "their") +
                                   " devices. This computer no longer links to " + (one ? "it" : "them") +
                                   ", and file locks are not decided here until it is paired again."));
    }
    const std::vector<PairedDevice>& devices = remote_.pairedDevices();
    addDevice_->setEnabled(remote_.syncRunning());
    // Offered just while this computer is not yet in a mesh, as isMeshMember() judges from the
    // paired devices.
    joinMesh_->setVisible(!pairingRules::isMeshMember(devices));
    // A row combines three sources: the paired devices, the store's mesh peers and the ids
    // connected inbound. A change in any of them can alter a row and so lead to a rebuild.
    std::vector<pairingRules::MacRow> rows =
        pairingRules::macRows(devices, store_->meshPeers(), remote_.inboundConnectedDeviceIDs());
    leave_->setVisible(!rows.empty());
    // rowsBuilt_ marks that a first pass has been made, since an empty shownRows_ alone cannot
    // tell "not drawn yet" from "drawn with no devices".
    if (rowsBuilt_ && rows == shownRows_) return;

    // A few rows at most: made afresh when anything in them changed.
    while (QLayoutItem* item = rowColumn_->takeAt(0)) {
        // Deferred because a row may still be inside the handling of its own click. Deleting the
        // layout item below does not delete the widget, so both steps are needed.
        if (QWidget* widget = item->widget()) widget->deleteLater();
        delete item;
    }
    for (const pairingRules::MacRow& mac : rows) {
        auto* row = new PairedDeviceRow(this);
        row->setObjectName(QStringLiteral("meshMacRow:") + QString::fromStdString(mac.deviceID));
        // The values go by position, so their order must match the fields of Content. An absent
        // route or error becomes an empty string, which setContent() turns into a hidden label.
        row->setContent({"desktopcomputer", mac.label, mac.fingerprint, mac.online, mac.via.value_or(""),
                         mac.errorLine.value_or("")});
        // The id is captured by value, as `mac` refers to an element of a vector that is moved
        // away after the loop.
        connect(row, &PairedDeviceRow::revokeClicked, this, [this, id = mac.deviceID] { revoke(id); });
        rowColumn_->addWidget(row);
    }
    // Stored once the loop has finished reading it, and compared with the next result.
    shownRows_ = std::move(rows);
    rowsBuilt_ = true;
}

void MeshMacsView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // Ignores palette changes that arrive while restyle() is running, which would otherwise call
    // it again from within itself.
    if (event->type() == QEvent::PaletteChange && !restyling_) restyle();
}

// Redraws the button icons, which are tinted pixmaps and keep their old colour when the theme
// changes. Add and join take the palette's button text colour; leave is red whatever the palette.
void MeshMacsView::restyle() {
    restyling_ = true;
    const int side = TextStyles::pixels(TextStyle::body);
    const qreal ratio = devicePixelRatioF();
    const QColor text = palette().color(QPalette::ButtonText);
    TextColours::setTextColour(*removedNotice_, meshMacsOrange);
    addDevice_->setIcon(QIcon(SymbolIcons::tinted("qrcode", side, text, ratio)));
    joinMesh_->setIcon(QIcon(SymbolIcons::tinted("link", side, text, ratio)));
    leave_->setIcon(
        QIcon(SymbolIcons::tinted("rectangle.portrait.and.arrow.right", side, meshMacsRed, ratio)));
    leave_->setStyleSheet(QStringLiteral("QPushButton { color: #c0392b; }"));
    restyling_ = false;
}

void MeshMacsView::showPairSheet() {
    // One sheet at a time: a second click brings the open one to the front instead of starting
    // another pairing beside it.
    if (pairSheet_) {
        pairSheet_->raise();
        return;
    }
    auto* sheet = new PairMacSheet(store_, storeOwned(store_, remote_), this);
    // Closing destroys the sheet, so the next click builds a new one and nothing carries over from
    // an earlier attempt.
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    pairSheet_ = sheet;
    sheet->open();
}

void MeshMacsView::askToLeave() {
    // A further click while the question is up does nothing, so two confirmations cannot both
    // start the leaving.
    if (confirmLeave_) return;
    // The count as the dialog opens; the list may change under it.
    const std::size_t count = pairingRules::pairedMacs(remote_.pairedDevices()).size();
    auto* box =
        new QMessageBox(QMessageBox::Warning, meshMacsText(pairingRules::leaveConfirmationTitle),
                        meshMacsText(pairingRules::leaveConfirmationTitle), QMessageBox::NoButton, this);
    box->setObjectName(QStringLiteral("leaveMeshConfirmation"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setInformativeText(QString::fromStdString(pairingRules::leaveConfirmationMessage(count)));
    QPushButton* confirm =
        box->addButton(meshMacsText(pairingRules::leaveMeshTitle), QMessageBox::DestructiveRole);
    QPushButton* cancel = box->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    // Enter and Escape both lead to Cancel, so leaving takes a deliberate choice of the other
    // button.
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    // open() below does not wait, so the answer arrives through this signal. Anything but the
    // confirm button, including Cancel by way of Escape, changes nothing.
    connect(box, &QMessageBox::buttonClicked, this, [this, confirm](QAbstractButton* clicked) {
        if (clicked == confirm) leave();
    });
    confirmLeave_ = box;
    box->open();
}

// Goes through the runners, while leaving goes to the remote access directly. The row remains
// until render() sees a changed list.
void MeshMacsView::revoke(const std::string& deviceID) {
    meshMacsStart(store_, runners_.revokeDevice(deviceID), "Revoking a computer failed");
}

// Reached from the confirm button in askToLeave(); it asks nothing itself, so a new caller has to
// get the user's consent first.
void MeshMacsView::leave() {
    meshMacsStart(store_, remote_.leaveMesh(), "Leaving the mesh failed");
}

} // namespace morvane
