/*
 * Asks the user for the authorization code in a dialog that does not block, and hands the answer
 * back through a callback or a coroutine. The coroutine form queues the callback form onto the Qt
 * application's thread, then resumes the waiting coroutine on its own executor. An empty optional
 * stands for every way of ending without a code: cancelling, a blank field, a destroyed dialog or
 * no Qt application. The completion is guarded to run once, because closing the dialog leads to
 * its destruction and both report an end.
 */
#include "SignIn/ClaudeLoginPrompt.h"

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QUrl>
#include <QUrlQuery>
#include <QVBoxLayout>
#include <memory>

#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "MorvaneCore/Credentials/ClaudeOAuth.h"
#include "SignIn/SignInAddressDialog.h"

namespace morvane {

namespace {

using Completion = std::function<void(std::optional<std::string>)>;

// Builds the dialog without showing it and returns the code field through the reference. The
// widgets made without a parent are adopted by the dialog when its layouts are installed, so
// deleting the dialog deletes them too.
QDialog* makeDialog(QWidget* parent, QLineEdit*& field, const std::optional<std::string>& note,
                    bool browserOpened) {
    auto* dialog = new QDialog(parent);
    dialog->setObjectName(QStringLiteral("ClaudeLoginPrompt"));

    auto* icon = new QLabel;
    const int iconSize = dialog->style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, dialog);
    icon->setPixmap(
        dialog->style()->standardIcon(QStyle::SP_MessageBoxQuestion, nullptr, dialog).pixmap(iconSize));
    icon->setAlignment(Qt::AlignTop);

    auto* message = new QLabel(QStringLiteral("Finish signing in to Claude"));
    message->setTextFormat(Qt::PlainText);
    QFont bold = message->font();
    bold.setBold(true);
    message->setFont(bold);

    auto* informative = new QLabel(ClaudeLoginPrompt::informativeText(browserOpened));
    informative->setObjectName(QStringLiteral("informativeText"));
    informative->setTextFormat(Qt::PlainText);
    informative->setWordWrap(true);
    informative->setFixedWidth(320);

    QLabel* clientIDLine = nullptr;
    // The line exists only when there is a note; the layout below leaves it out otherwise.
    if (note) {
        clientIDLine = new QLabel(QString::fromStdString(*note));
        clientIDLine->setObjectName(QStringLiteral("clientIDNote"));
        clientIDLine->setTextFormat(Qt::PlainText);
        clientIDLine->setWordWrap(true);
        clientIDLine->setFixedWidth(320);
        // Lets the user copy the setting's name out of the note.
        clientIDLine->setTextInteractionFlags(Qt::TextSelectableByMouse);
    }

    field = new QLineEdit;
    field->setObjectName(QStringLiteral("authorizationCode"));
    field->setPlaceholderText(QStringLiteral("Paste the authorization code"));
    field->setFixedSize(320, 24);

    auto* buttons = new QDialogButtonBox;
    QPushButton* signIn = buttons->addButton(QStringLiteral("Sign In"), QDialogButtonBox::AcceptRole);
    buttons->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
    // Makes Enter in the code field press Sign In.
    signIn->setDefault(true);
    QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);

    auto* texts = new QVBoxLayout;
    texts->addWidget(message);
    texts->addWidget(informative);
    if (clientIDLine) texts->addWidget(clientIDLine);
    texts->addSpacing(6);
    texts->addWidget(field);
    auto* body = new QHBoxLayout;
    body->addWidget(icon, 0, Qt::AlignTop);
    body->addSpacing(10);
    body->addLayout(texts);
    auto* layout = new QVBoxLayout(dialog);
    layout->addLayout(body);
    layout->addSpacing(8);
    layout->addWidget(buttons);
    // Ties the dialog to its layout's size hint, so it fits the wrapped texts with or without the
    // note and the user cannot resize it.
    layout->setSizeConstraint(QLayout::SetFixedSize);

    field->setFocus();
    return dialog;
}

} // namespace

QString ClaudeLoginPrompt::informativeText(bool browserOpened) {
    if (browserOpened)
        return QStringLiteral("Your browser opened Anthropic's sign-in page. After you approve, it "
                              "shows an authorization code — paste it here to finish.");
    return QStringLiteral(
        "No browser could be opened for Anthropic's sign-in page: open the address in the "
        "window \u201cSign in to Claude\u201d in a browser. After you approve, the page shows "
        "an authorization code — paste it here to finish.");
}

// The note depends on the identifier the address really carries, not on the settings: only a
// client_id equal to the built-in default gives one.
std::optional<std::string> ClaudeLoginPrompt::clientIDNote(std::string_view consentURL) {
    const QUrl url(QString::fromUtf8(consentURL.data(), static_cast<qsizetype>(consentURL.size())));
    // Decodes percent escapes first, so that an escaped identifier still compares equal to the
    // plain default.
    const QString clientID = QUrlQuery(url).queryItemValue(QStringLiteral("client_id"), QUrl::FullyDecoded);
    if (clientID.toStdString() != ClaudeOAuth::defaultClientID) return std::nullopt;
    return "This build signs in with a placeholder client identifier, which Anthropic's sign-in page "
           "does not accept. Put the real one in the setting \"" +
           std::string(ClaudeOAuth::clientIDKey) + "\" (or the environment variable " +
           std::string(ClaudeOAuth::clientIDVariable) + ") and sign in again.";
}

// Recognises the window by object name and title together, since address dialogs with another
// title do not count. Both strings must stay in step with the code that creates the window, or
// this answers false.
bool ClaudeLoginPrompt::addressWindowShown() {
    for (QWidget* window : QApplication::topLevelWidgets())
        if (window->objectName() == QStringLiteral("SignInAddressDialog") && window->isVisible() &&
            window->windowTitle() == QStringLiteral("Sign in to Claude"))
            return true;
    return false;
}

// Strips the white space that pasting often brings along: " abc\n" gives "abc", and a field of
// blanks gives nullopt, just as cancelling does.
std::optional<std::string> ClaudeLoginPrompt::codeFromField(std::string_view text) {
    const QString trimmed = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).trimmed();
    if (trimmed.isEmpty()) return std::nullopt;
    return trimmed.toStdString();
}

void ClaudeLoginPrompt::requestCode(const std::string& consentURL, Completion done, bool browserOpened) {
    // Not over an address window: closed under the prompt, it would take the prompt and with it
    // the sign-in.
    QWidget* parent = SignInAddressDialog::ownerWindow();
    // Set by makeDialog() and owned by the dialog, so it may be used only while the dialog lives.
    QLineEdit* field = nullptr;
    // The code page opened just before the prompt: where no browser took it either, its address
    // window shows by now, and no browser shows the code.
    const bool browserShowsCode = browserOpened && !addressWindowShown();
    QDialog* dialog = makeDialog(parent, field, clientIDNote(consentURL), browserShowsCode);

    // Called once: by the dialog's end, or with none when the dialog is destroyed first (its
    // window closed under it), so that a waiting sign-in never hangs.
    auto pending = std::make_shared<Completion>(std::move(done));
    // Both connections below hold copies of this closure, and the shared pointer makes them see
    // the same completion. It is emptied before it is called, so a second end, even one arising
    // during the call, finds nothing left to run.
    auto finish = [pending](std::optional<std::string> code) {
        if (!*pending) return;
        const Completion complete = std::exchange(*pending, nullptr);
        complete(std::move(code));
    };
    // Reads the field while the dialog still exists and leaves the deletion to the event loop, as
    // the dialog is still emitting its signal here. That deletion fires destroyed, whose finish()
    // then does nothing.
    QObject::connect(dialog, &QDialog::finished, dialog, [dialog, field, finish](int result) {
        finish(result == QDialog::Accepted ? codeFromField(field->text().toStdString()) : std::nullopt);
        dialog->deleteLater();
    });
    // Captures only finish, because the field and the rest of the dialog's contents are already
    // gone when destroyed is emitted.
    QObject::connect(dialog, &QObject::destroyed, [finish] { finish(std::nullopt); });

    // Both branches return at once and the answer comes later through finish(). With a parent,
    // open() blocks only that window; without one there is no window to attach to, so the dialog
    // blocks the whole application.
    if (parent) {
        dialog->open();
    } else {
        dialog->setWindowModality(Qt::ApplicationModal);
        dialog->show();
    }
    dialog->activateWindow();
    // Asked for again now that the window is shown and activated, so the user can paste straight
    // away.
    field->setFocus();
}

boost::asio::awaitable<std::optional<std::string>> ClaudeLoginPrompt::requestCode(std::string consentURL,
                                                                                  bool browserOpened) {
    auto initiation = [browserOpened](auto handler, std::string url) {
        // Keeps the coroutine's executor supplied with work while the dialog is open; an
        // io_context with nothing else to do could otherwise stop running before the code arrives.
        auto resume = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
        // std::function and Qt's queued calls copy what they hold; the handler moves only.
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        auto deliver = [shared, resume](std::optional<std::string> code) mutable {
            // Posts instead of calling the handler directly, so the coroutine resumes on its own
            // executor and not inside the dialog's signal. The handler is moved out when it is
            // called, so deliver may take effect only once, which finish() ensures.
            boost::asio::post(resume.get_executor(), [shared, code = std::move(code)]() mutable {
                std::move (*shared)(std::move(code));
            });
            // Drops the guard of this copy of deliver, since the posted call is now work of its
            // own. Other copies give up theirs when they are destroyed.
            resume.reset();
        };
        QCoreApplication* application = QCoreApplication::instance();
        if (!application) {
            // Without an application there is no thread to show a dialog on, so the sign-in goes
            // on at once with no code.
            deliver(std::nullopt);
            return;
        }
        // Queued, so the dialog is built on the application's thread whichever thread the
        // coroutine runs on, and only once control is back in the Qt event loop.
        QMetaObject::invokeMethod(
            application,
            [url = std::move(url), deliver, browserOpened]() { requestCode(url, deliver, browserOpened); },
            Qt::QueuedConnection);
    };
    // Suspends until deliver has posted an answer; there is no time limit here, so the wait lasts
    // as long as the dialog stays open.
    std::optional<std::string> code =
        co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                             void(std::optional<std::string>)>(
            initiation, boost::asio::use_awaitable, std::move(consentURL));
    co_return code;
}

} // namespace morvane
