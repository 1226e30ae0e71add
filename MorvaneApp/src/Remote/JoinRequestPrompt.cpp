/*
 * Watches the store's pending pair request and keeps at most one message box of its own open for
 * it. render() closes a box whose request has changed and opens one for a request not yet asked
 * about. The user's reply comes back through two signals into answer(), where answered_ lets the
 * first through and the device id is checked again before the pairing is resolved. dismiss() is
 * the way out that gives no reply.
 */
#include "Remote/JoinRequestPrompt.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QWidget>

#include "MorvaneAppRules/MeshPairingRules.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/AppStore/State/Observation.h"

namespace morvane {

namespace {

// askedElsewhere() recognises questions by this name, across all prompts, so each box that asks
// about a request must carry it.
const QString joinRequestBoxName = QStringLiteral("macPairConfirmation");

} // namespace

JoinRequestPrompt::JoinRequestPrompt(std::shared_ptr<AppStoreState> store,
                                     std::shared_ptr<RemoteAccess> remoteAccess, QWidget* window,
                                     Placement placement)
    : QObject(window), store_(std::move(store)), remoteAccess_(std::move(remoteAccess)), window_(window),
      placement_(placement) {
    reader_ = std::make_unique<TrackedReader>(store_->mainExecutor(), [this] { render(); });
}

JoinRequestPrompt::~JoinRequestPrompt() {
    // The reader goes first so that no store change can open a new box after dismiss() has closed
    // the current one.
    reader_.reset();
    // The box may belong to another window; it must not answer for a prompt that is gone.
    dismiss();
}

// Builds the box without opening it or connecting its signals; both are left to the caller.
QMessageBox* JoinRequestPrompt::makeBox(const RemoteAccess& remoteAccess, const MacPairRequest& request,
                                        QWidget* parent) {
    const QString title = QString::fromStdString(MeshPairingRules::joinRequestTitle(request));
    auto* box = new QMessageBox(QMessageBox::Question, title, title, QMessageBox::NoButton, parent);
    box->setObjectName(joinRequestBoxName);
    // The box deletes itself on closing, which is why box_ is a QPointer and becomes null by
    // itself.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    std::string message(MeshPairingRules::joinRequestMessage);
    // Without a fingerprint the message simply ends after its standard text, with no empty line
    // left over.
    if (std::optional<std::string> fingerprint =
            MeshPairingRules::requestFingerprint(request, remoteAccess.pairedDevices()))
        message += "\n\n" + MeshPairingRules::fingerprintLine(*fingerprint);
    box->setInformativeText(QString::fromStdString(message));
    box->addButton(QStringLiteral("Join"), QMessageBox::AcceptRole);
    QPushButton* cancel = box->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    return box;
}

bool JoinRequestPrompt::askedElsewhere(const QMessageBox* except) {
    for (QWidget* widget : QApplication::allWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(widget);
        // Visibility matters because a closed box stays in the widget list until its deferred
        // deletion; counting it would hold back the next question.
        if (box && box != except && box->objectName() == joinRequestBoxName && box->isVisible()) return true;
    }
    return false;
}

void JoinRequestPrompt::render() {
    const std::optional<MacPairRequest>& pending = remoteAccess_->pendingMacPairRequest();
    // With a box open for device A and B now pending, dismiss() clears box_, so the same call goes
    // on to ask about B. If A is still pending, the next line returns and the open box stays.
    if (box_ && (!pending || pending->deviceID != deviceID_)) dismiss();
    if (!pending || box_) return;
    // The request is left pending here, so a later render() can still ask about it once the window
    // is visible.
    if (placement_ == Placement::overWindow && !(window_ && window_->isVisible())) return;
    // A question the application already asks elsewhere is answered there.
    if (!askedElsewhere(nullptr)) open(*pending);
}

void JoinRequestPrompt::open(const MacPairRequest& request) {
    QWidget* parent = window_;
    if (placement_ == Placement::activeWindow) {
        // A modal dialog comes first because it blocks input to the windows beneath it.
        parent = QApplication::activeModalWidget();
        if (!parent) parent = QApplication::activeWindow();
        if (!parent) parent = window_ ? window_->window() : nullptr;
    }
    QMessageBox* box = makeBox(*remoteAccess_, request, parent);
    QAbstractButton* join = nullptr;
    for (QAbstractButton* button : box->buttons())
        if (box->buttonRole(button) == QMessageBox::AcceptRole) join = button;
    // Whichever of the two signals comes first carries the same answer: the clicked button
    // decides, so "Join" admits even when the dialog's closing is reported before the click.
    connect(box, &QMessageBox::buttonClicked, this,
            [this, join](QAbstractButton* clicked) { answer(clicked == join); });
    // Covers a close without a button press: clickedButton() is then not `join`, which counts as a
    // refusal.
    connect(box, &QDialog::finished, this, [this, box, join] { answer(box->clickedButton() == join); });
    box_ = box;
    deviceID_ = request.deviceID;
    // Reset before open() so that a reply to this box is not swallowed by the flag left from the
    // last one.
    answered_ = false;
    box->open();
}

void JoinRequestPrompt::dismiss() {
    if (!box_) return;
    answered_ = true;
    QMessageBox* box = box_;
    box_ = nullptr;
    // Must come before close(), which emits finished; still connected, that signal would call
    // answer(). answered_ is set above as a second guard.
    box->disconnect(this);
    box->close();
}

void JoinRequestPrompt::answer(bool approve) {
    if (answered_) return;
    answered_ = true;
    // Cleared before resolving, so a render() that follows from the outcome is free to ask about
    // the next request.
    box_ = nullptr;
    const std::optional<MacPairRequest>& pending = remoteAccess_->pendingMacPairRequest();
    // A request that timed out and was followed by another computer's must not get this answer.
    if (!pending || pending->deviceID != deviceID_) return;
    remoteAccess_->resolveMacPairing(approve);
}

} // namespace morvane
