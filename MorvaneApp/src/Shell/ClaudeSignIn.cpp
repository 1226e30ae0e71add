#include "Shell/ClaudeSignIn.h"

#include <QCoreApplication>
#include <QDialog>
#include <QMetaObject>
#include <QString>
#include <QUrl>
#include <QUrlQuery>
#include <chrono>
#include <utility>

#include "MorvaneCore/Credentials/ClaudeCredentialBroker.h"
#include "MorvaneCore/Credentials/ClaudeLoginKeychain.h"
#include "MorvaneCore/Credentials/ClaudeOAuth.h"
#include "MorvaneCore/Credentials/KeychainOwnedAccess.h"
#include "MorvaneCore/Net/HTTPSClient.h"
#include "SignIn/ClaudeLoginPrompt.h"
#include "Widgets/UrlOpener.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

constexpr double refreshLeewaySeconds = 1800.0;
constexpr std::uint64_t loginTimeoutNanos = 600'000'000'000ULL;

// The browser opens from the GUI thread, through the opener a test may put in place; the broker
// does not wait for it, and hears later what became of the page. A page that redirects to
// `codePage` shows the user a code to paste; any other answers the sign-in's own listener.
void openInBrowser(const std::string& codePage, std::string url, ClaudeCredentialBroker::PageReport report) {
    using PageNews = ClaudeCredentialBroker::PageNews;
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) {
        report(PageNews::notShown);
        return;
    }
    const QString address = QString::fromStdString(url);
    const SignInAddressDialog::Ending ending = claudePageEnding(codePage, address);
    QMetaObject::invokeMethod(
        app,
        [address, ending, report = std::move(report)] {
            openSignInPage(QStringLiteral("Claude"), address,
                           {.addressShown = [report] { report(PageNews::addressShown); },
                            .addressClosed = [report] { report(PageNews::addressClosed); }},
                           ending);
        },
        Qt::QueuedConnection);
}

asio::awaitable<std::optional<std::string>> askForCode(std::string consentURL, bool browserOpened) {
    std::optional<std::string> code =
        co_await ClaudeLoginPrompt::requestCode(std::move(consentURL), browserOpened);
    co_return code;
}

} // namespace

SignInAddressDialog::Ending claudePageEnding(const std::string& codePage, const QString& address) {
    const QString redirect =
        QUrlQuery(QUrl(address)).queryItemValue(QStringLiteral("redirect_uri"), QUrl::FullyDecoded);
    return redirect == QString::fromStdString(codePage) ? SignInAddressDialog::Ending::pastedCode
                                                        : SignInAddressDialog::Ending::byItself;
}

void openSignInPage(const QString& service, const QString& address, SignInPageNews news,
                    SignInAddressDialog::Ending ending) {
    // One sign-in per service runs at a time: a new page of it means the sign-in moved past the
    // page an earlier window shows (the listener's wait gave up and the code page followed), and
    // that address can finish nothing any more.
    SignInAddressDialog::closeAll(service);
    // Where the desktop has no browser to start, the sign-in would wait for a page nobody sees.
    UrlOpener::shared().openOrReport(QUrl(address), [service, address, news = std::move(news), ending] {
        QDialog* dialog = SignInAddressDialog::show(service, address, ending);
        if (news.addressShown) news.addressShown();
        // The window deletes itself when closed: from then on nobody has the address.
        if (news.addressClosed) QObject::connect(dialog, &QObject::destroyed, news.addressClosed);
    });
}

ClaudeSignIn makeClaudeSignIn(asio::any_io_executor engine, ProcessHost& processHost,
                              const SettingsStore& settings, const std::filesystem::path& supportDirectory) {
    ClaudeSignIn signIn;
    signIn.keychain = KeychainOwnedAccess::chooseAtStartup(supportDirectory / "Secrets");
    signIn.secretsDescription = signIn.keychain->description();
    const ClaudeOAuth::Clock now = [] { return std::chrono::system_clock::now(); };
    auto logins = std::make_shared<ClaudeLoginKeychain>(signIn.keychain, now);
    // Plain http only to this computer, where a stand-in the settings name may listen; the
    // configuration refuses it anywhere else.
    ClaudeOAuth oauth(ClaudeOAuth::liveTransport(HTTPSClient::create(engine, {.allowLoopbackHTTP = true})),
                      now, ClaudeOAuth::Configuration::fromSettings(settings));
    ClaudeCredentialBroker::Options options;
    options.openURL = [codePage = oauth.configuration().consoleRedirect](
                          std::string url, ClaudeCredentialBroker::PageReport report) {
        openInBrowser(codePage, std::move(url), std::move(report));
    };
    options.promptForCode = &askForCode;
    options.now = now;
    options.refreshLeeway = refreshLeewaySeconds;
    options.loginTimeoutNanos = loginTimeoutNanos;
    signIn.broker = ClaudeCredentialBroker::create(engine, std::move(oauth), std::move(logins), processHost,
                                                   std::move(options));
    return signIn;
}

std::function<asio::awaitable<std::optional<std::string>>(std::function<void()> waiting)>
claudeTokenProvider(std::shared_ptr<ClaudeCredentialBroker> broker) {
    return [broker = std::move(broker)](std::function<void()> waiting) {
        return broker->freshAccessToken(std::move(waiting));
    };
}

} // namespace morvane
