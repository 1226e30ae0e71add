#pragma once

// The window that hands the user the address of a sign-in page when no browser could be opened
// for it: what happened in one sentence, the address to copy, and a button that copies it. The
// sign-in goes on waiting meanwhile; the window only shows, and closes once its page can finish
// nothing: when the sign-in moves on to another page, and when it ends. It keeps no state.

#include <QString>
#include <memory>

class QDialog;
class QWidget;

namespace morvane {

class MainExecutor;
class SignIns;
class TrackedReader;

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

    // The window a sign-in's own window shows over: the active one, unless that is an address
    // window (which closes once its page is done with, and would take what it owns with it) or
    // hidden, else the main window. Main thread only.
    static QWidget* ownerWindow();

    // Closes the windows of `service` still shown. Main thread only.
    static void closeAll(const QString& service);
    // Closes the windows of each sign-in of `signIns` once it is no longer under way, however it
    // ended (its wait ran out, the user cancelled, it failed or it succeeded). Main thread;
    // dropping the reader stops it.
    static std::unique_ptr<TrackedReader> closeWithTheirSignIns(std::shared_ptr<MainExecutor> mainExecutor,
                                                                const SignIns& signIns);
};

} // namespace morvane
