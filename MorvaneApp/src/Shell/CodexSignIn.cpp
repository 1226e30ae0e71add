/*
 * Assembles the Codex credential broker from an HTTPS transport, the system clock and the
 * configured endpoints, and gives it a callback that opens the sign-in page. The broker works on
 * the engine's executor, while the page is handed over to the GUI thread.
 */
#include "Shell/CodexSignIn.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QString>
#include <QUrl>
#include <chrono>
#include <string>
#include <utility>

#include "MorvaneCore/Credentials/CodexCredentialBroker.h"
#include "MorvaneCore/Credentials/CodexOAuth.h"
#include "MorvaneCore/Net/HTTPSClient.h"
#include "Shell/ClaudeSignIn.h"

namespace morvane {

namespace {

// The browser opens from the GUI thread; the broker does not wait for it.
void openCodexSignInPage(std::string url) {
    QCoreApplication* app = QCoreApplication::instance();
    // Without an application object there is no event loop to post to, so the request is dropped
    // and the broker hears nothing of it.
    if (!app) return;
    // The queued call runs after this function has returned, so the closure owns its copy of the
    // address. openSignInPage gets no news callbacks here and keeps its default ending, byItself.
    QMetaObject::invokeMethod(
        app, [url = QString::fromStdString(url)] { openSignInPage(QStringLiteral("Codex"), url); },
        Qt::QueuedConnection);
}

} // namespace

std::shared_ptr<CodexCredentialBroker> makeCodexCredentialBroker(boost::asio::any_io_executor engine,
                                                                 ProcessHost& processHost,
                                                                 const SettingsStore& settings) {
    CodexOAuth oauth(
        CodexOAuth::liveTransport(HTTPSClient::create(engine)),
        [] { return std::chrono::system_clock::now(); }, CodexOAuth::Configuration::fromSettings(settings));
    CodexCredentialBroker::Options options;
    options.openURL = &openCodexSignInPage;
    options.loginTimeoutNanos = CodexCredentialBroker::defaultLoginTimeoutNanos;
    // The process host is passed on by reference, while the transport, clock and options are moved
    // into the call.
    return CodexCredentialBroker::create(engine, std::move(oauth), processHost, std::move(options));
}

} // namespace morvane
