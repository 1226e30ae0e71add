#pragma once

// The window that hands the user the address of a sign-in page when no browser could be opened
// for it: what happened in one sentence, the address to copy, and a button that copies it. The
// sign-in goes on waiting meanwhile; the window only shows. It keeps no state.

#include <QString>

class QDialog;

namespace morvane {

class SignInAddressDialog {
public:
    SignInAddressDialog() = delete;

    // How the sign-in learns what the page answers: the page sends it back to this computer,
    // or it shows a code the user pastes into the application.
    enum class Ending { byItself, pastedCode };

    // Shows the window for the sign-in of `service` ("Claude", "Codex") at `address`, modeless,
    // over the active window (else the main window), and answers it; it deletes itself when
    // closed. Main thread only.
    static QDialog* show(const QString& service, const QString& address, Ending ending = Ending::byItself);

    // The sentence it opens with.
    static QString message(const QString& service, Ending ending = Ending::byItself);
};

} // namespace morvane
