#pragma once

// The sheet through which another device joins this computer's mesh: while the store's pairing
// window is open it shows the join code as a QR code and as text with a copy button, and asks
// the user whether a computer that knocks meanwhile may join. It owns no part of the window:
// the host opens it with the sheet and ends it when the sheet goes, however it goes.
// Window-modal; main thread only.
//
// The join code carries the window's pairing secret. On the clipboard it is marked as a secret
// for clipboard managers that honour the hint, and the host takes it off again once the window
// has ended, unless the user has copied something else since.

#include <QDialog>
#include <QImage>
#include <memory>
#include <optional>
#include <string>

#include "MorvaneCore/AppStore/State/StoreValueTypes.h"
#include "Theme/AppPalette.h"

class QFrame;
class QLabel;
class QMessageBox;
class QPushButton;
class QTimer;

namespace morvane {

class AppStoreState;
class RemoteAccess;
class BusySpinner;
class ElidedLineLabel;
class JoinRequestPrompt;
class TrackedReader;

class PairingQRSheet : public QDialog {
    Q_OBJECT
public:
    // `palette`: the user's colours, for the copy button's accent and its "Copied" green.
    PairingQRSheet(std::shared_ptr<AppStoreState> store, std::shared_ptr<RemoteAccess> remoteAccess,
                   AppPalette palette, QWidget* parent = nullptr);
    ~PairingQRSheet() override;

    // The QR code of `text` at error correction M, each module 10 by 10 pixels, black on white,
    // without a quiet zone; a null image when the text cannot be encoded.
    static QImage qrImage(const std::string& text);
    // Puts the code on the clipboard as plain text marked secret.
    static void putJoinCodeOnClipboard(const QString& code);
    // Empties the clipboard when it still holds `code`; anything else the user copied stays.
    static void clearJoinCodeFromClipboard(const QString& code);

    // The code this presentation last put on the clipboard, empty when none.
    const QString& copiedCode() const { return copied_; }
    // Copies the published code; nothing while none is published.
    void copyCode();
    bool showsCopied() const { return showsCopied_; }

    QLabel* qrLabel() const { return qr_; }
    ElidedLineLabel* joinCodeLabel() const { return code_; }
    QPushButton* copyButton() const { return copy_; }
    QPushButton* doneButton() const { return done_; }
    // The stand-in while no code (or no image of it) exists.
    QWidget* waitingSpinner() const { return waiting_; }
    QWidget* codeArea() const { return codeArea_; }
    // The open question for a knocking computer, null while none is asked.
    QMessageBox* joinRequestBox() const;

protected:
    void done(int result) override;
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void render();
    void renderCopyButton();

    std::shared_ptr<AppStoreState> store_;
    std::shared_ptr<RemoteAccess> remoteAccess_;
    AppPalette palette_;
    QFrame* qrCard_ = nullptr;
    QLabel* qr_ = nullptr;
    BusySpinner* qrSpinner_ = nullptr;
    QWidget* codeArea_ = nullptr;
    QWidget* waiting_ = nullptr;
    QFrame* codeFrame_ = nullptr;
    ElidedLineLabel* code_ = nullptr;
    QPushButton* copy_ = nullptr;
    QPushButton* done_ = nullptr;
    QTimer* copyReset_ = nullptr;
    bool showsCopied_ = false;
    QString copied_;
    std::optional<std::string> shownCode_;
    std::unique_ptr<JoinRequestPrompt> knock_;
    bool restyling_ = false;
    std::unique_ptr<TrackedReader> reader_;
};

} // namespace morvane
