#pragma once

// Asks the user whether a computer that knocks may join this computer's mesh, wherever the
// application is: over the window that is active (or the modal dialog in front), whatever view
// it shows, since a code handed out over the wire opens no pairing sheet here. The pairing sheet
// asks over itself while it is up; only one question is open for a request. Main thread only.

#include <QObject>
#include <QPointer>
#include <memory>
#include <string>

#include "MorvaneCore/AppStore/StoreValueTypes.h"

class QMessageBox;
class QWidget;

namespace morvane {

class AppStore;
class TrackedReader;

class JoinRequestPrompt : public QObject {
    Q_OBJECT
public:
    // `window`: where the question goes when no other window of the application is active.
    JoinRequestPrompt(std::shared_ptr<AppStore> store, QWidget* window);
    ~JoinRequestPrompt() override;

    // The open question this prompt asks, null while none is.
    QMessageBox* box() const { return box_; }

    // The question for `request`, named "macPairConfirmation", over `parent`; its "Cancel" is
    // the default and the escape button, so only a deliberate click admits a computer.
    static QMessageBox* makeBox(const AppStore& store, const MacPairRequest& request, QWidget* parent);
    // Whether a question other than `except` is open for a request.
    static bool askedElsewhere(const QMessageBox* except);

private:
    void render();
    void open(const MacPairRequest& request);
    void dismiss();
    void answer(bool approve);

    std::shared_ptr<AppStore> store_;
    QPointer<QWidget> window_;
    QPointer<QMessageBox> box_;
    std::string deviceID_;
    bool answered_ = false;
    std::unique_ptr<TrackedReader> reader_;
};

} // namespace morvane
