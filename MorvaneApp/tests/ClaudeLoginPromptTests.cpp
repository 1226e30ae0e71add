// The sign-in code prompt, shown offscreen and answered the way a user would.

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QWidget>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "MorvaneCore/Credentials/ClaudeOAuth.h"
#include "QtSupport/QtTestSupport.h"
#include "SignIn/ClaudeLoginPrompt.h"
#include "SignIn/SignInAddressDialog.h"

namespace morvane {
namespace {

// Carries no client_id parameter, so prompts opened with it show no client identifier note. Tests
// that need the note build an address of their own.
constexpr const char* consentURL = "https://claude.example/oauth/authorize?code=true";

// requestCode hands back no dialog, so the tests look it up by object name. A QDialog is a
// top-level widget even when it has a parent, so this finds the prompt both on a window and on its
// own. Hidden ones are skipped, so nullptr also serves as the sign that the prompt has closed.
QDialog* shownPrompt() {
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (widget->objectName() == "ClaudeLoginPrompt" && widget->isVisible())
            return qobject_cast<QDialog*>(widget);
    return nullptr;
}

// The predicate stores what it finds on each pass, so a wait that gives up leaves nullptr here.
// Callers check for that before they touch the dialog.
QDialog* waitForPrompt() {
    QDialog* dialog = nullptr;
    testing::processEventsUntil([&] { return (dialog = shownPrompt()) != nullptr; });
    return dialog;
}

QLineEdit* codeField(QDialog& dialog) {
    return dialog.findChild<QLineEdit*>("authorizationCode");
}

// Compares the whole label, so a mnemonic ampersand or a changed wording in the prompt makes this
// return nullptr.
QPushButton* button(QDialog& dialog, const QString& text) {
    for (QPushButton* b : dialog.findChildren<QPushButton*>())
        if (b->text() == text) return b;
    return nullptr;
}

// What `requestCode` delivered, and how often.
struct Answers {
    // An empty list means no answer yet, while an entry of nullopt means the prompt answered
    // without a code. Keeping a list rather than one value lets a second answer show up as a
    // second entry.
    std::vector<std::optional<std::string>> received;
    // The callback holds a pointer to this object, so the Answers must stay in place until the
    // prompt has answered. That is why the tests press a button and wait for arrived() before they
    // end.
    std::function<void(std::optional<std::string>)> recorder() {
        return [this](std::optional<std::string> code) { received.push_back(std::move(code)); };
    }
    bool arrived() const { return !received.empty(); }
};

class ClaudeLoginPromptTest : public ::testing::Test {
protected:
    void SetUp() override { testing::ensureQtApplication(); }
    // The wait is limited to two seconds and its result is not checked, so a prompt that stays
    // open delays the run here but does not fail this test.
    void TearDown() override {
        // Each test leaves no prompt or window behind for the next.
        testing::processEventsUntil([] { return shownPrompt() == nullptr; }, std::chrono::seconds(2));
    }
};

TEST_F(ClaudeLoginPromptTest, ShowsTheTextsAndTheFieldWithTheFocus) {
    Answers answers;
    ClaudeLoginPrompt::requestCode(consentURL, answers.recorder());
    QDialog* dialog = waitForPrompt();
    ASSERT_NE(dialog, nullptr);
    QLineEdit* field = codeField(*dialog);
    ASSERT_NE(field, nullptr);

    // The whole list is compared, in the order findChildren gives, so an extra label with text
    // fails the test. Labels without text are left out.
    std::vector<QString> texts;
    for (QLabel* label : dialog->findChildren<QLabel*>())
        if (!label->text().isEmpty()) texts.push_back(label->text());
    EXPECT_EQ(
        texts,
        (std::vector<QString>{
            "Finish signing in to Claude",
            "Your browser opened Anthropic's sign-in page. After you approve, it shows an authorization "
            "code — paste it here to finish."}));
    EXPECT_EQ(field->placeholderText(), "Paste the authorization code");
    EXPECT_EQ(field->size(), QSize(320, 24));
    // Asks for the dialog's own focus widget rather than the application's, so the check does not
    // need the window to be active. It is polled because focus may settle only after the prompt is
    // visible.
    EXPECT_TRUE(testing::processEventsUntil([&] { return dialog->focusWidget() == field; }));
    ASSERT_NE(button(*dialog, "Sign In"), nullptr);
    ASSERT_NE(button(*dialog, "Cancel"), nullptr);
    EXPECT_TRUE(button(*dialog, "Sign In")->isDefault());
    // A QLabel left at its default format guesses whether its text is markup. Plain text is set
    // explicitly so that the wording appears exactly as written.
    for (QLabel* label : dialog->findChildren<QLabel*>()) {
        if (!label->text().isEmpty()) {
            EXPECT_EQ(label->textFormat(), Qt::PlainText);
        }
    }
    testing::saveViewPNG(*dialog, "ClaudeLoginPrompt");

    // Cancelling makes the prompt deliver its answer while `answers` still exists.
    QTest::mouseClick(button(*dialog, "Cancel"), Qt::LeftButton);
    ASSERT_TRUE(testing::processEventsUntil([&] { return answers.arrived(); }));
}

// Where no browser took the first page, the prompt must not say one shows the code: it sends
// the user to the address window instead.
TEST_F(ClaudeLoginPromptTest, WithoutABrowserItPointsAtTheAddressWindow) {
    Answers answers;
    // The last argument says whether a browser took the page. The calls that leave it out get the
    // "Your browser opened" wording.
    ClaudeLoginPrompt::requestCode(consentURL, answers.recorder(), false);
    QDialog* dialog = waitForPrompt();
    ASSERT_NE(dialog, nullptr);
    auto* informative = dialog->findChild<QLabel*>("informativeText");
    ASSERT_NE(informative, nullptr);
    EXPECT_EQ(
        informative->text(),
        "No browser could be opened for Anthropic's sign-in page: open the address in the window "
        "\u201cSign in to Claude\u201d in a browser. After you approve, the page shows an authorization "
        "code \u2014 paste it here to finish.");
    EXPECT_FALSE(informative->text().contains("Your browser opened"));
    // The label's size counts only once it is laid out, so the height check waits for it to be
    // visible. If the text wraps to four lines at the label's width, heightForWidth gives the
    // height of four lines and the label must be at least that tall.
    ASSERT_TRUE(testing::processEventsUntil([&] { return informative->isVisible(); }));
    EXPECT_GE(informative->height(), informative->heightForWidth(informative->width())) << "nothing cut off";
    testing::saveViewPNG(*dialog, "ClaudeLoginPrompt-no-browser");
    QTest::mouseClick(button(*dialog, "Cancel"), Qt::LeftButton);
    ASSERT_TRUE(testing::processEventsUntil([&] { return answers.arrived(); }));
}

// The first page found a browser, the code page none (or no listener could be opened, so no first
// page was shown at all): the code page's address window shows as the prompt comes up, and the
// prompt points at it rather than at a browser.
TEST_F(ClaudeLoginPromptTest, WhileTheCodePagesAddressWindowShowsItPointsThere) {
    QDialog* address = SignInAddressDialog::show(QStringLiteral("Claude"), QString::fromUtf8(consentURL),
                                                 SignInAddressDialog::Ending::pastedCode);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(address));
    // Confirms the precondition before the prompt is asked for, since the prompt's wording depends
    // on this window being up.
    ASSERT_TRUE(ClaudeLoginPrompt::addressWindowShown());
    Answers answers;
    // Passes true, yet the text expected below is the one for false: a visible address window
    // outweighs what the caller says about the browser.
    ClaudeLoginPrompt::requestCode(consentURL, answers.recorder(), true);
    QDialog* dialog = waitForPrompt();
    ASSERT_NE(dialog, nullptr);
    auto* informative = dialog->findChild<QLabel*>("informativeText");
    ASSERT_NE(informative, nullptr);
    EXPECT_EQ(informative->text(), ClaudeLoginPrompt::informativeText(false));
    testing::saveViewPNG(*dialog, "ClaudeLoginPrompt-code-page-without-browser");
    QTest::mouseClick(button(*dialog, "Cancel"), Qt::LeftButton);
    ASSERT_TRUE(testing::processEventsUntil([&] { return answers.arrived(); }));
    // The tests share one process, so an address window left open would change the wording that
    // later prompts choose.
    address->close();
    ASSERT_TRUE(testing::processEventsUntil([] { return !ClaudeLoginPrompt::addressWindowShown(); }));
}

TEST_F(ClaudeLoginPromptTest, NamesTheClientIdentifierSettingWhileThePlaceholderIsInUse) {
    const std::string placeholder(ClaudeOAuth::defaultClientID);
    Answers answers;
    // The placeholder sits between two other parameters, so it has to be picked out of the middle
    // of the query.
    ClaudeLoginPrompt::requestCode(
        "https://claude.example/oauth/authorize?code=true&client_id=" + placeholder + "&state=s",
        answers.recorder());
    QDialog* dialog = waitForPrompt();
    ASSERT_NE(dialog, nullptr);
    auto* note = dialog->findChild<QLabel*>("clientIDNote");
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(note->text(),
              "This build signs in with a placeholder client identifier, which Anthropic's sign-in page does "
              "not accept. Put the real one in the setting \"morvane.claude.oauth.clientID\" (or the "
              "environment variable MORVANE_CLAUDE_CLIENT_ID) and sign in again.");
    EXPECT_EQ(note->textFormat(), Qt::PlainText);
    ASSERT_TRUE(testing::processEventsUntil([&] { return note->isVisible(); }));
    // Wrapped to the dialog's width and given all the lines it needs: nothing of it is cut off.
    EXPECT_TRUE(note->wordWrap());
    EXPECT_LE(note->width(), dialog->width());
    EXPECT_GE(note->height(), note->heightForWidth(note->width()));
    EXPECT_NE(codeField(*dialog), nullptr);
    testing::saveViewPNG(*dialog, "ClaudeLoginPrompt-placeholder-client");
    QTest::mouseClick(button(*dialog, "Cancel"), Qt::LeftButton);
    ASSERT_TRUE(testing::processEventsUntil([&] { return answers.arrived(); }));
}

TEST(ClaudeLoginPromptClientID, OnlyThePlaceholderInTheClientParameterIsNamed) {
    const std::string placeholder(ClaudeOAuth::defaultClientID);
    const std::string page = "https://claude.example/oauth/authorize?code=true";
    // The match is on the exact value of client_id: the placeholder followed by "x" does not
    // count, and neither does the placeholder given as state. A further parameter after it makes
    // no difference.
    const std::vector<std::pair<std::string, bool>> cases{
        {page + "&client_id=" + placeholder, true},
        {page + "&client_id=" + placeholder + "&redirect_uri=http%3A%2F%2Flocalhost%3A5%2Fcallback", true},
        {page + "&client_id=client-of-the-stand-in", false},
        {page + "&client_id=" + placeholder + "x", false},
        {page + "&client_id=", false},
        {page, false},
        {page + "&state=" + placeholder, false},
        {"", false},
    };
    for (const auto& [url, named] : cases) {
        const std::optional<std::string> note = ClaudeLoginPrompt::clientIDNote(url);
        EXPECT_EQ(note.has_value(), named) << url;
        if (note) {
            EXPECT_NE(note->find(ClaudeOAuth::clientIDKey), std::string::npos);
        }
    }
}

TEST_F(ClaudeLoginPromptTest, AnswersTheTrimmedCodeOrNone) {
    struct Case {
        const char* name;
        QString typed;  // keys typed into the field
        QString pasted; // then pasted from the clipboard
        const char* press;
        std::optional<std::string> expected;
    };
    // In the first case two spaces are typed and the clipboard text is pasted after them. The
    // space and line break at its end go as well, leaving "abc-123_XYZ#state". White space alone
    // counts as no code, and Cancel or Escape discards what the field holds.
    const std::vector<Case> cases = {
        {"pasted with spaces and a line break", "  ", "abc-123_XYZ#state \n", "Sign In", "abc-123_XYZ#state"},
        {"typed, inner space kept", "abc def", "", "Sign In", "abc def"},
        {"empty field", "", "", "Sign In", std::nullopt},
        {"only white space", " \t", "\n\r\n", "Sign In", std::nullopt},
        {"cancelled with a code in the field", "abc", "", "Cancel", std::nullopt},
        {"Return presses Sign In", "abc", "", "Return", "abc"},
        {"Escape cancels", "abc", "", "Escape", std::nullopt},
    };
    for (const auto& c : cases) {
        // A fresh recorder for each case, so that the comparison below sees this case's answers
        // alone.
        Answers answers;
        ClaudeLoginPrompt::requestCode(consentURL, answers.recorder());
        QDialog* dialog = waitForPrompt();
        ASSERT_NE(dialog, nullptr) << c.name;
        QLineEdit* field = codeField(*dialog);
        if (!c.typed.isEmpty()) QTest::keyClicks(field, c.typed);
        if (!c.pasted.isEmpty()) {
            QApplication::clipboard()->setText(c.pasted);
            field->paste();
        }
        // Return and Escape are sent to the field, where the user's focus is. Other values of
        // `press` are button labels.
        if (std::string(c.press) == "Return")
            QTest::keyClick(field, Qt::Key_Return);
        else if (std::string(c.press) == "Escape")
            QTest::keyClick(field, Qt::Key_Escape);
        else
            QTest::mouseClick(button(*dialog, c.press), Qt::LeftButton);
        ASSERT_TRUE(testing::processEventsUntil([&] { return answers.arrived(); })) << c.name;
        // The answer can arrive before the dialog is gone. Without this wait the next case could
        // find the old prompt and type into it.
        testing::processEventsUntil([] { return shownPrompt() == nullptr; });
        EXPECT_EQ(answers.received, std::vector<std::optional<std::string>>{c.expected}) << c.name;
    }
}

TEST_F(ClaudeLoginPromptTest, IsWindowModalOnAShownWindowAndApplicationModalWithout) {
    {
        // The window lives only in this block, so the second half of the test runs with no window
        // for the prompt to attach to.
        QWidget window;
        window.resize(480, 320);
        window.show();
        window.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        Answers answers;
        ClaudeLoginPrompt::requestCode(consentURL, answers.recorder());
        QDialog* dialog = waitForPrompt();
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->parentWidget(), &window);
        EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
        QTest::keyClicks(codeField(*dialog), "code-1");
        QTest::mouseClick(button(*dialog, "Sign In"), Qt::LeftButton);
        ASSERT_TRUE(testing::processEventsUntil([&] { return answers.arrived(); }));
        EXPECT_EQ(answers.received, std::vector<std::optional<std::string>>{"code-1"});
    }
    testing::processEventsUntil([] { return shownPrompt() == nullptr; });

    // With the window closed the prompt stands on its own and still answers.
    Answers answers;
    ClaudeLoginPrompt::requestCode(consentURL, answers.recorder());
    QDialog* dialog = waitForPrompt();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->parentWidget(), nullptr);
    EXPECT_EQ(dialog->windowModality(), Qt::ApplicationModal);
    QTest::keyClicks(codeField(*dialog), "code-2");
    QTest::mouseClick(button(*dialog, "Sign In"), Qt::LeftButton);
    ASSERT_TRUE(testing::processEventsUntil([&] { return answers.arrived(); }));
    EXPECT_EQ(answers.received, std::vector<std::optional<std::string>>{"code-2"});
}

TEST_F(ClaudeLoginPromptTest, AnswersNoneOnceWhenItsWindowGoesUnderIt) {
    // Declared outside the block so that it outlives the window: the prompt answers while the
    // window's destruction takes it down.
    Answers answers;
    {
        QWidget window;
        window.show();
        window.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        ClaudeLoginPrompt::requestCode(consentURL, answers.recorder());
        QDialog* dialog = waitForPrompt();
        ASSERT_NE(dialog, nullptr);
        QTest::keyClicks(codeField(*dialog), "half-typed");
    }
    // No events are processed between the end of the block and this check, so the answer has to
    // come during the destruction itself. The half-typed text is not delivered.
    EXPECT_EQ(answers.received, std::vector<std::optional<std::string>>{std::nullopt});
    // Gives a second, queued answer the chance to arrive before the count is checked.
    QApplication::processEvents();
    EXPECT_EQ(answers.received.size(), 1u);
}

TEST_F(ClaudeLoginPromptTest, AnAwaitingCallerOnAnotherThreadResumesOnItsOwnThreadWithTheCode) {
    boost::asio::io_context broker;
    std::thread::id resumedOn;
    // The pointer is a parameter rather than a capture because a coroutine copies its parameters
    // into its frame, while captures stay in the lambda object.
    auto ask = [](std::thread::id* resumed) -> boost::asio::awaitable<std::optional<std::string>> {
        std::optional<std::string> code = co_await ClaudeLoginPrompt::requestCode(consentURL);
        *resumed = std::this_thread::get_id();
        co_return code;
    };
    // Spawned before the thread starts, so that run() finds work and does not return at once.
    std::future<std::optional<std::string>> result =
        boost::asio::co_spawn(broker, ask(&resumedOn), boost::asio::use_future);
    std::thread brokerThread([&] { broker.run(); });

    QDialog* dialog = waitForPrompt();
    // A plain if, not an ASSERT: returning from the test while brokerThread is still joinable
    // would end the process. Without a prompt the coroutine would never finish, so stop() lets
    // run() return and the join below succeed.
    if (dialog) {
        QTest::keyClicks(codeField(*dialog), " code-3 ");
        QTest::mouseClick(button(*dialog, "Sign In"), Qt::LeftButton);
    } else {
        broker.stop();
    }
    // Taken before join(), after which the thread object no longer holds its identifier.
    const std::thread::id brokerID = brokerThread.get_id();
    brokerThread.join();
    ASSERT_NE(dialog, nullptr);
    // Reached only when the prompt was shown and answered, so the future is ready. The spaces
    // typed around the code are trimmed.
    EXPECT_EQ(result.get(), "code-3");
    EXPECT_EQ(resumedOn, brokerID);
}

TEST(ClaudeLoginPromptField, TrimsWhiteSpaceAndLineBreaksAtBothEnds) {
    // White space here includes Unicode characters such as the no-break space, which text copied
    // from a web page can carry. Only the ends are trimmed: "a b\nc" keeps both its space and its
    // line break.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"abc", "abc"},
        {" \t abc\r\n", "abc"},
        {"\u00a0abc\u2028", "abc"}, // no-break space, line separator
        {"a b\nc", "a b\nc"},
        {"", std::nullopt},
        {" \n\t\r ", std::nullopt},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(ClaudeLoginPrompt::codeFromField(text), expected) << '"' << text << '"';
}

} // namespace
} // namespace morvane
