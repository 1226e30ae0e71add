// A sign-in page the desktop cannot open: the address shown to open by hand, and copied.

#include <gtest/gtest.h>

#include <unistd.h>

#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTest>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Git/GitTestSupport.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/SignIns/SignIns.h"
#include "QtSupport/QtTestSupport.h"
#include "QtSupport/ShellTestRig.h"
#include "Shell/ClaudeSignIn.h"
#include "SignIn/SignInAddressDialog.h"
#include "Widgets/UrlOpener.h"

namespace morvane {
namespace {

const QString signInPageAddress = QStringLiteral(
    "https://claude.example/oauth/authorize?code=true&client_id=abc&redirect_uri=http%3A%2F%2Flocalhost%3A"
    "41234%2Fcallback&state=xyz");

// The desktop as the user's computer has it: with a browser, or with none it can start.
class DesktopOpener final : public UrlOpener {
public:
    explicit DesktopOpener(bool browser) : browser_(browser), override_(*this) {}
    bool open(const QUrl& url) override {
        asked.push_back(url);
        return browser_;
    }
    std::vector<QUrl> asked;

private:
    bool browser_;
    Override override_;
};

QDialog* shownAddressDialog() {
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (widget->objectName() == "SignInAddressDialog" && widget->isVisible())
            return qobject_cast<QDialog*>(widget);
    return nullptr;
}

class SignInAddressDialogTest : public ::testing::Test {
protected:
    void SetUp() override { testing::ensureQtApplication(); }
    void TearDown() override {
        if (QDialog* left = shownAddressDialog()) left->close();
        testing::processEventsUntil([] { return shownAddressDialog() == nullptr; }, std::chrono::seconds(2));
    }
};

TEST_F(SignInAddressDialogTest, WithoutABrowserTheAddressIsShownToOpenAndCopy) {
    DesktopOpener desktop(false);
    openSignInPage(QStringLiteral("Claude"), signInPageAddress);
    ASSERT_EQ(desktop.asked.size(), 1u);
    EXPECT_EQ(desktop.asked[0].toString(), signInPageAddress);
    QDialog* dialog = shownAddressDialog();
    ASSERT_NE(dialog, nullptr) << "no browser opened, and nothing said so";
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
    EXPECT_EQ(dialog->windowTitle(), "Sign in to Claude");
    EXPECT_EQ(dialog->findChild<QLabel*>("signInAddressMessage")->text(),
              "No browser could be opened on this computer: open this address in a browser here to "
              "sign in "
              "to Claude, and the sign-in finishes by itself.");
    QLineEdit* field = dialog->findChild<QLineEdit*>("signInAddress");
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->text(), signInPageAddress) << "the whole address, not cut";
    EXPECT_TRUE(field->isReadOnly());
    testing::saveViewPNG(*dialog, "sign-in/no-browser-address");

    QGuiApplication::clipboard()->clear();
    QPushButton* copy = dialog->findChild<QPushButton*>("copySignInAddress");
    ASSERT_NE(copy, nullptr);
    QTest::mouseClick(copy, Qt::LeftButton);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), signInPageAddress);
    EXPECT_EQ(copy->text(), "Copied");
    testing::saveViewPNG(*dialog, "sign-in/no-browser-address-copied");

    // Closing it is all it asks; it goes away by itself.
    for (QPushButton* b : dialog->findChildren<QPushButton*>())
        if (b != copy) QTest::mouseClick(b, Qt::LeftButton);
    EXPECT_TRUE(testing::processEventsUntil([] { return shownAddressDialog() == nullptr; }));
}

// The page of the pasted code, where the listener's wait gave up: its window says the page shows
// a code to paste, not that the sign-in finishes by itself. Which page is which follows from where
// it redirects, whatever the origin of the code page.
TEST_F(SignInAddressDialogTest, TheCodePagesAddressSaysToPasteTheCode) {
    const std::string codePage = "http://127.0.0.1:41999/oauth/code/callback";
    const QString codeAddress =
        QStringLiteral("https://claude.example/oauth/"
                       "authorize?code=true&client_id=abc&redirect_uri=http%3A%2F%2F127.0.0.1%3A"
                       "41999%2Foauth%2Fcode%2Fcallback&state=xyz");
    EXPECT_EQ(claudePageEnding(codePage, codeAddress), SignInAddressDialog::Ending::pastedCode);
    EXPECT_EQ(claudePageEnding(codePage, signInPageAddress), SignInAddressDialog::Ending::byItself);
    EXPECT_EQ(claudePageEnding(codePage, QStringLiteral("not an address")),
              SignInAddressDialog::Ending::byItself);

    DesktopOpener desktop(false);
    openSignInPage(QStringLiteral("Claude"), codeAddress, {}, claudePageEnding(codePage, codeAddress));
    QDialog* dialog = shownAddressDialog();
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
    const QString text = dialog->findChild<QLabel*>("signInAddressMessage")->text();
    EXPECT_EQ(text,
              "No browser could be opened on this computer: open this address in a browser here to sign in "
              "to Claude. After you approve, the page shows an authorization code \u2014 paste it in the "
              "window \u201cFinish signing in to Claude\u201d.");
    EXPECT_FALSE(text.contains("by itself"));
    EXPECT_EQ(dialog->findChild<QLineEdit*>("signInAddress")->text(), codeAddress);
    testing::saveViewPNG(*dialog, "sign-in/no-browser-code-address");
    dialog->close();
}

// The windows shown in the order they opened.
std::vector<QDialog*> shownAddressDialogs() {
    std::vector<QDialog*> shown;
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (widget->objectName() == "SignInAddressDialog" && widget->isVisible())
            shown.push_back(qobject_cast<QDialog*>(widget));
    return shown;
}

std::vector<QString> shownAddressWindowTitles() {
    std::vector<QString> titles;
    for (const QDialog* dialog : shownAddressDialogs())
        titles.push_back(dialog->windowTitle());
    std::sort(titles.begin(), titles.end());
    return titles;
}

// Each address window goes with its sign-in, in the application's graph: the Claude one closes
// when the sign-in moves on to its code page (the listener's wait ran out) and when the Claude
// sign-in ends, whichever way, while the Codex one stays as long as the Codex sign-in waits.
TEST_F(SignInAddressDialogTest, EachAddressWindowClosesWithItsSignIn) {
    testing::ShellTestRig rig;
    rig.build();
    SignInsState& signIns = rig.store().signIns().stateForTesting();
    DesktopOpener desktop(false);
    const QString codeAddress = QStringLiteral(
        "https://claude.example/oauth/authorize?code=true&client_id=abc&redirect_uri=https%3A%2F%2F"
        "console.example%2Foauth%2Fcode%2Fcallback&state=xyz");

    signIns.setClaudeLoginInProgress(true);
    signIns.setCodexLoginInProgress(true);
    openSignInPage(QStringLiteral("Claude"), signInPageAddress);
    openSignInPage(QStringLiteral("Codex"), signInPageAddress);
    ASSERT_EQ(shownAddressWindowTitles(), (std::vector<QString>{"Sign in to Claude", "Sign in to Codex"}));
    for (QDialog* dialog : shownAddressDialogs())
        ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
    testing::drainEvents();
    EXPECT_EQ(shownAddressWindowTitles().size(), 2u) << "a window closed while its sign-in waits";

    // The wait for the browser's return ran out: the code page's window takes the first one's
    // place, whose address can finish nothing now.
    openSignInPage(QStringLiteral("Claude"), codeAddress, {}, SignInAddressDialog::Ending::pastedCode);
    ASSERT_TRUE(testing::processEventsUntil([] { return shownAddressDialogs().size() == 2; }));
    std::vector<QString> claudeAddresses;
    for (const QDialog* dialog : shownAddressDialogs())
        if (dialog->windowTitle() == "Sign in to Claude")
            claudeAddresses.push_back(dialog->findChild<QLineEdit*>("signInAddress")->text());
    EXPECT_EQ(claudeAddresses, std::vector<QString>{codeAddress});
    for (QDialog* dialog : shownAddressDialogs())
        testing::saveViewPNG(*dialog, "sign-in/open-with-its-sign-in-" + dialog->windowTitle().toStdString());

    // The Claude sign-in ends (a Cancel in its code prompt, a failure or its success: the store
    // says only that it is over).
    signIns.setClaudeLoginInProgress(false);
    ASSERT_TRUE(testing::processEventsUntil([] {
        return shownAddressWindowTitles() == std::vector<QString>{"Sign in to Codex"};
    })) << shownAddressWindowTitles().size();
    // The Codex sign-in's wait runs out.
    signIns.setCodexLoginInProgress(false);
    EXPECT_TRUE(testing::processEventsUntil([] { return shownAddressDialogs().empty(); }));
}

TEST_F(SignInAddressDialogTest, ABrowserThatOpensShowsNothingMore) {
    DesktopOpener desktop(true);
    openSignInPage(QStringLiteral("Codex"), signInPageAddress);
    EXPECT_EQ(desktop.asked.size(), 1u);
    testing::drainEvents();
    EXPECT_EQ(shownAddressDialog(), nullptr);
}

// The desktop's own opener, as xdg-open behaves: it starts either way, and only its exit says
// whether a browser took the address (3: "no method available for opening").
TEST_F(SignInAddressDialogTest, TheDesktopsOpenerThatFindsNoBrowserLeadsToTheAddress) {
    namespace fs = std::filesystem;
    const fs::path bin = fs::temp_directory_path() / ("signin-opener-" + std::to_string(::getpid()));
    fs::create_directories(bin);
    const fs::path asked = bin / "asked";
    const auto installOpener = [&](int exitCode) {
        fs::remove(asked);
        const fs::path script = bin / "xdg-open";
        std::ofstream(script) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << asked.string() << "'\n"
                              << "echo \"xdg-open: no method available for opening '$1'\" >&2\nexit "
                              << exitCode << "\n";
        fs::permissions(script, fs::perms::owner_all);
    };
    gittest::ScopedEnvironment environment;
    environment.set("PATH", bin.string() + ":/usr/bin:/bin");
    const auto openerRunning = [] {
        return !QCoreApplication::instance()->findChildren<QProcess*>().empty();
    };

    for (const int exitCode : {0, 3}) {
        SCOPED_TRACE(exitCode);
        installOpener(exitCode);
        openSignInPage(QStringLiteral("Claude"), signInPageAddress);
        ASSERT_TRUE(testing::processEventsUntil([&] { return fs::exists(asked) && !openerRunning(); }));
        std::ifstream in(asked);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), signInPageAddress.toStdString());
        testing::drainEvents();
        if (exitCode == 0) {
            EXPECT_EQ(shownAddressDialog(), nullptr) << "a browser took the page";
        } else {
            QDialog* dialog = shownAddressDialog();
            ASSERT_NE(dialog, nullptr) << "the opener found no browser, and nothing said so";
            EXPECT_EQ(dialog->findChild<QLineEdit*>("signInAddress")->text(), signInPageAddress);
            dialog->close();
        }
    }
    fs::remove_all(bin);
}

} // namespace
} // namespace morvane
