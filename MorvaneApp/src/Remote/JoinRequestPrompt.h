#pragma once

// Asks the user whether a computer that knocks may join this computer's mesh, wherever the
// application is: over the window that is active (or the modal dialog in front), whatever view
// it shows, since a code handed out over the wire opens no pairing sheet here. The pairing sheet
// holds a prompt of its own that asks over the sheet while it is up; only one question is open
// for a request. Each question is answered once, and only while its request still waits. Main
// thread only.

#include <QObject>
#include <QPointer>
#include <memory>
#include <string>

#include "MorvaneCore/AppStore/State/StoreValueTypes.h"

class QMessageBox;
class QWidget;

namespace morvane {

class AppStoreState;
class RemoteAccess;
class TrackedReader;

class JoinRequestPrompt : public QObject {
    Q_OBJECT
public:
    enum class Placement {
        // Over the active window; `window` only when no other window of the application is.
        activeWindow,
        // Over `window` itself, and only while it is visible.
        overWindow,
    };

    JoinRequestPrompt(std::shared_ptr<AppStoreState> store, std::shared_ptr<RemoteAccess> remoteAccess,
                      QWidget* window, Placement placement = Placement::activeWindow);
    ~JoinRequestPrompt() override;

    // The open question this prompt asks, null while none is.
    QMessageBox* box() const { return box_; }

    // The question for `request`, named "macPairConfirmation", over `parent`; its "Cancel" is
    // the default and the escape button, so only a deliberate click admits a computer.
    static QMessageBox* makeBox(const RemoteAccess& remoteAccess, const MacPairRequest& request,
                                QWidget* parent);
    // Whether a question other than `except` is open for a request.
    static bool askedElsewhere(const QMessageBox* except);

    // Opens the question for a request that waits, or closes one whose request has gone; the
    // store's changes call it too.
    void render();
    // Closes the question without answering: the request is gone or answered elsewhere.
    void dismiss();

private:
    void open(const MacPairRequest& request);
    // The one answer this question gives; later ones, and one for a request that no longer
    // waits, do nothing.
    void answer(bool approve);

    std::shared_ptr<AppStoreState> store_;
    std::shared_ptr<RemoteAccess> remoteAccess_;
    QPointer<QWidget> window_;
    Placement placement_;
    QPointer<QMessageBox> box_;
    std::string deviceID_;
    bool answered_ = false;
    std::unique_ptr<TrackedReader> reader_;
};

} // namespace morvane
