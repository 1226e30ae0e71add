/*
 * Builds the modeless window that carries a sign-in address, and finds open ones again without
 * keeping a list. show() marks each dialog with an object name and a property holding the service;
 * closeAll() walks the application's top-level widgets and closes those whose two marks match.
 * ownerWindow() tests the same object name, so that an address window is not picked as owner.
 * closeWithTheirSignIns() ties the closing to the sign-in flags through a tracked reader.
 */
#include "SignIn/SignInAddressDialog.h"

#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "Cues/ApplicationWindows.h"
#include "MorvaneCore/AppStore/SignIns/SignIns.h"
#include "MorvaneCore/AppStore/State/Observation.h"

namespace morvane {

namespace {

// The property show() writes and closeAll() compares; with different keys no window would ever
// match.
constexpr const char* addressServiceProperty = "signInService";

} // namespace

QString SignInAddressDialog::message(const QString& service, Ending ending) {
    if (ending == Ending::pastedCode)
        return QStringLiteral(
                   "No browser could be opened on this computer: open this address in a browser "
                   "here to sign in to %1. After you approve, the page shows an authorization code "
                   "\u2014 paste it in the window \u201cFinish signing in to %1\u201d.")
            .arg(service);
    return QStringLiteral("No browser could be opened on this computer: open this address in a browser here "
                          "to sign in to %1, and the sign-in finishes by itself.")
        .arg(service);
}

QWidget* SignInAddressDialog::ownerWindow() {
    const auto usable = [](const QWidget* window) {
        return window && window->isVisible() && window->objectName() != QStringLiteral("SignInAddressDialog");
    };
    QWidget* owner = QApplication::activeWindow();
    // Climbs from owner to owner: window() turns each parent widget into its top-level window.
    // With an address window active over a visible main window, one step reaches the main window.
    while (owner && !usable(owner))
        owner = owner->parentWidget() ? owner->parentWidget()->window() : nullptr;
    if (owner) return owner;
    QWidget* main = applicationMainWindow();
    return usable(main) ? main : nullptr;
}

QDialog* SignInAddressDialog::show(const QString& service, const QString& address, Ending ending) {
    auto* dialog = new QDialog(ownerWindow());
    dialog->setObjectName(QStringLiteral("SignInAddressDialog"));
    dialog->setProperty(addressServiceProperty, service);
    // Qt deletes the dialog on closing, so a caller that keeps the returned pointer needs a guard
    // such as QPointer.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(QStringLiteral("Sign in to %1").arg(service));

    auto* text = new QLabel(message(service, ending));
    text->setObjectName(QStringLiteral("signInAddressMessage"));
    text->setTextFormat(Qt::PlainText);
    text->setWordWrap(true);
    text->setFixedWidth(420);

    // A field rather than a label: the address is long, and the user selects, scrolls and copies it.
    auto* field = new QLineEdit(address);
    field->setObjectName(QStringLiteral("signInAddress"));
    field->setAccessibleName(QStringLiteral("Sign-in address"));
    field->setReadOnly(true);
    // Shows the start of a long address; the field would otherwise open scrolled to its end.
    field->setCursorPosition(0);
    field->setFixedWidth(420);

    auto* buttons = new QDialogButtonBox;
    QPushButton* copy = buttons->addButton(QStringLiteral("Copy Address"), QDialogButtonBox::ActionRole);
    copy->setObjectName(QStringLiteral("copySignInAddress"));
    QPushButton* close = buttons->addButton(QDialogButtonBox::Close);
    close->setDefault(true);
    // Captured by value because the click comes after show() has returned; the dialog as context
    // ends the connection with it.
    QObject::connect(copy, &QPushButton::clicked, dialog, [address, copy] {
        QGuiApplication::clipboard()->setText(address);
        copy->setText(QStringLiteral("Copied"));
    });
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);

    auto* layout = new QVBoxLayout(dialog);
    layout->addWidget(text);
    layout->addSpacing(6);
    layout->addWidget(field);
    layout->addSpacing(8);
    layout->addWidget(buttons);
    layout->setSizeConstraint(QLayout::SetFixedSize);

    dialog->show();
    dialog->raise();
    dialog->activateWindow();
    return dialog;
}

void SignInAddressDialog::closeAll(const QString& service) {
    // Without a QApplication there are no widgets to walk; the cast also turns away a plain
    // QCoreApplication.
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return;
    // topLevelWidgets() returns a list of its own, so closing a window does not disturb the loop.
    for (QWidget* window : QApplication::topLevelWidgets())
        if (window->objectName() == QStringLiteral("SignInAddressDialog") &&
            window->property(addressServiceProperty).toString() == service)
            window->close();
}

std::unique_ptr<TrackedReader>
SignInAddressDialog::closeWithTheirSignIns(std::shared_ptr<MainExecutor> mainExecutor,
                                           const SignIns& signIns) {
    // Read on every change of either flag: a window of a sign-in that is over has no page left
    // to finish, and would stay until the user closed it.
    return std::make_unique<TrackedReader>(std::move(mainExecutor), [&signIns] {
        // Both flags are read in every run, so each stays tracked. `signIns` is held by reference
        // and has to outlive the reader.
        if (!signIns.claudeLoginInProgress()) closeAll(QStringLiteral("Claude"));
        if (!signIns.codexLoginInProgress()) closeAll(QStringLiteral("Codex"));
    });
}

} // namespace morvane
