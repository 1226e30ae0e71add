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

namespace morvane {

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

QDialog* SignInAddressDialog::show(const QString& service, const QString& address, Ending ending) {
    QWidget* parent = QApplication::activeWindow();
    if (!parent) parent = applicationMainWindow();
    auto* dialog = new QDialog(parent);
    dialog->setObjectName(QStringLiteral("SignInAddressDialog"));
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
    field->setCursorPosition(0);
    field->setFixedWidth(420);

    auto* buttons = new QDialogButtonBox;
    QPushButton* copy = buttons->addButton(QStringLiteral("Copy Address"), QDialogButtonBox::ActionRole);
    copy->setObjectName(QStringLiteral("copySignInAddress"));
    QPushButton* close = buttons->addButton(QDialogButtonBox::Close);
    close->setDefault(true);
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

} // namespace morvane
