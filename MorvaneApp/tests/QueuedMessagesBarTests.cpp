// The queued-messages bar as the user sees and clicks it, and the open chat's composer state
// driven through the real input field by the keys of both submit modes.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QStyleFactory>
#include <QTest>
#include <QThreadPool>
#include <QToolButton>
#include <QVBoxLayout>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "ChatInputFieldTestHost.h"
#include "Composer/ComposerAttachmentThumbnail.h"
#include "Composer/SubmitKeyMode.h"
#include "MorvaneAppRules/SendRules.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "QtSupport/QtTestSupport.h"
#include "SessionDetailView/QueuedMessagesBar.h"

namespace morvane {
namespace {

using namespace morvane::testing;
namespace asio = boost::asio;

// Fixture that puts one bar in a narrow window and collects the ids its cancel callback reports. A
// test fills the bar with setQueue first and then calls show(), which takes the window's height
// from the rows present at that moment.
class QueuedMessagesBarTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fixed style keeps sizes and saved pictures independent of the desktop's own style.
        QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
        window.resize(460, 10);
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(12, 12, 12, 12);
        // The window is the bar's parent and deletes it, so the fixture keeps a plain pointer.
        bar = new QueuedMessagesBar([this](const QueuedMessage& m) { cancelled.push_back(m.id); }, &window);
        layout->addWidget(bar);
        // The stretch takes the spare height, leaving the bar at its own.
        layout->addStretch(1);
    }
    // A chip decodes its thumbnail on a pool thread: the test ends only once none is left, so
    // that no decode outlives the application it answers to.
    void TearDown() override { EXPECT_TRUE(composerAttachmentThumbnailPool().waitForDone(10000)); }
    void show() {
        window.adjustSize();
        // The width goes back to 460 after adjustSize; only the height follows the content.
        window.resize(460, window.sizeHint().height());
        window.show();
        processEventsUntil([&] { return window.isVisible(); });
        QApplication::processEvents();
    }
    void save(const std::string& state) {
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        saveViewPNG(window, std::string(test->test_suite_name()) + "." + test->name() + "." + state);
    }

    // Members are initialised in the order they are declared, so this must stay above `window`: Qt
    // aborts when a QWidget is made before the QApplication.
    bool applicationReady = (ensureQtApplication(), true); // before any widget
    QWidget window;
    QueuedMessagesBar* bar = nullptr;
    std::vector<std::string> cancelled;
};

TEST_F(QueuedMessagesBarTest, ShowsEachQueuedMessageInOrderWithItsFilesAndCancelsTheOneClicked) {
    // One message for each way a row gets its text: markup that must stay literal, no text so the
    // file names stand in, blanks that still count as text, and two lines of which the first is
    // shown with an ellipsis.
    const std::vector<QueuedMessage> queue{
        {"m-1", "<b>Also</b> run the tests & report", {}},
        {"m-2",
         "",
         {{"f-1", "a.png", ".morvane/attachments/1/a.png"},
          {"f-2", "b.txt", ".morvane/attachments/1/b.txt"}}},
        {"m-3", "   ", {{"f-3", "c.txt", "c.txt"}}},
        {"m-4", "first line of a longer note\nsecond line", {}},
    };
    bar->setQueue(queue, "/trees/chat");
    show();
    save("queue");

    ASSERT_EQ(bar->rows().size(), 4u);
    EXPECT_TRUE(bar->isVisible());
    EXPECT_EQ(bar->rows()[0]->textLabel()->textFormat(), Qt::PlainText)
        << "a queued text is the user's, verbatim";
    EXPECT_EQ(bar->rows()[0]->textLabel()->text(), QStringLiteral("<b>Also</b> run the tests & report"));
    EXPECT_EQ(bar->rows()[1]->textLabel()->text(), QStringLiteral("a.png, b.txt"));
    EXPECT_EQ(bar->rows()[2]->textLabel()->text(), QStringLiteral("   ")) << "spaces win over the file names";
    EXPECT_EQ(bar->rows()[3]->textLabel()->text(), QStringLiteral("first line of a longer note\u2026"));
    EXPECT_EQ(bar->rows()[1]->chipCount(), 2);
    EXPECT_EQ(bar->rows()[0]->chipCount(), 0);
    EXPECT_EQ(bar->rows()[1]->toolTip().toStdString(), queuedMessageHelp);
    EXPECT_EQ(bar->rows()[1]->cancelButton()->toolTip(), QStringLiteral("Cancel this queued message"));

    // The click only reports the id through the callback; the rows change at the next setQueue,
    // which the test calls in the store's place.
    QTest::mouseClick(bar->rows()[1]->cancelButton(), Qt::LeftButton);
    EXPECT_EQ(cancelled, std::vector<std::string>{"m-2"});

    // The store drops the cancelled message from the queue; the bar follows it.
    bar->setQueue({queue[0], queue[2], queue[3]}, "/trees/chat");
    ASSERT_EQ(bar->rows().size(), 3u);
    // With m-2 gone the rows are m-1, m-3 and m-4, so index 1 is now m-3.
    EXPECT_EQ(bar->rows()[1]->message().id, "m-3");
    bar->setQueue({}, "/trees/chat");
    EXPECT_TRUE(bar->rows().empty());
    // The window is still shown here, so it is the bar that hides itself when the queue is empty.
    EXPECT_FALSE(bar->isVisible());
}

TEST_F(QueuedMessagesBarTest, FilesShowOnlyWhereTheWorktreeHoldsThem) {
    // Without a worktree there is nothing to resolve the paths against; the message keeps its row
    // all the same.
    bar->setQueue({{"m-1", "", {{"f-1", "a.png", "a.png"}, {"f-2", "key", "../../.ssh/id_ed25519"}}}},
                  std::nullopt);
    ASSERT_EQ(bar->rows().size(), 1u);
    EXPECT_EQ(bar->rows()[0]->chipCount(), 0) << "no worktree, no chips";

    // Against /trees/chat, a.png stays inside, while ../../.ssh/id_ed25519 climbs two folders to
    // /.ssh/id_ed25519. One chip of two is left.
    bar->setQueue({{"m-1", "", {{"f-1", "a.png", "a.png"}, {"f-2", "key", "../../.ssh/id_ed25519"}}}},
                  "/trees/chat");
    ASSERT_EQ(bar->rows().size(), 1u);
    EXPECT_EQ(bar->rows()[0]->chipCount(), 1) << "a path out of the worktree is never shown as a file";
}

TEST_F(QueuedMessagesBarTest, DrawsInTheDarkAppearanceWithARunawayText) {
    ScopedAppearance dark(true);
    // 400 letters without a space give word wrapping no place to break, so the row has to shorten
    // the text itself.
    bar->setQueue({{"m-1", std::string(400, 'w'), {}}, {"m-2", "short", {}}}, "/trees/chat");
    show();
    save("dark");
    ASSERT_EQ(bar->rows().size(), 2u);
    EXPECT_TRUE(bar->rows()[0]->textLabel()->text().endsWith(QStringLiteral("\u2026")));
    // The size hint is checked because show() sets the width to 460 whatever the rows ask for; the
    // limit leaves 20 pixels above that.
    EXPECT_LE(window.sizeHint().width(), 480) << "a long text never widens the column";
}

// The composer's state behind the real input field: the field's edits become the draft and its
// send key sends, whichever key the user's setting names.
class RecordingServices final : public FollowUpServices<ComposerAttachment> {
public:
    asio::awaitable<AttachmentReading<ComposerAttachment>>
    readAttachments(std::vector<ComposerAttachment>) override {
        co_return AttachmentReading<ComposerAttachment>{};
    }
    // Returns the text untouched, so the missing leading space in what is sent is not this
    // service's doing.
    std::string prepare(std::string text) override { return text; }
    asio::awaitable<bool> sendToOpenSession(std::string text, std::vector<PendingAttachment>) override {
        // Kept in order across sends, so a test compares the whole list and would notice a message
        // sent twice.
        sent.push_back(std::move(text));
        co_return true;
    }
    asio::awaitable<std::optional<QueuedMessage>> cancelOpenQueuedMessage(std::string) override {
        co_return std::nullopt;
    }
    void setLastError(std::string) override {}
    std::optional<ComposerAttachment> restoredAttachment(const QueuedAttachment& queued,
                                                         const std::filesystem::path& file) override {
        return queuedComposerAttachment(queued, file);
    }
    void scrollToBottom() override {}
    std::vector<std::string> sent;
};

// Each case types " hello", presses Return and then Ctrl+Return, and compares everything sent so
// far after each key. With "returnSends" the first key sends "hello" and the second finds an empty
// draft, so the list stays at one entry. In the other cases Return sends nothing and Ctrl+Return
// sends "hello".
TEST(FollowUpComposerKeys, TheSettingChoosesTheKeyThatSendsAndAWrongValueReadsAsTheDefault) {
    struct Case {
        const char* what;
        std::optional<SettingsStore::Value> stored;
        std::vector<std::string> afterReturn, afterControlReturn;
    };
    // The absent, wrongly typed and unknown values expect the same as "modifierSends", which makes
    // that the default.
    const Case cases[] = {
        {"returnSends", SettingsStore::Value(std::string("returnSends")), {"hello"}, {"hello"}},
        {"modifierSends", SettingsStore::Value(std::string("modifierSends")), {}, {"hello"}},
        {"absent", std::nullopt, {}, {"hello"}},
        {"a number", SettingsStore::Value(std::int64_t{1}), {}, {"hello"}},
        {"a boolean", SettingsStore::Value(true), {}, {"hello"}},
        {"another text", SettingsStore::Value(std::string("enterSends")), {}, {"hello"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        InMemorySettingsStore settings;
        if (c.stored) settings.set(submitKeySettingKey, *c.stored);
        // The composer's asynchronous work runs on this context, and only while the test polls it.
        asio::io_context io;
        auto services = std::make_shared<RecordingServices>();
        auto composer = std::make_shared<FollowUpComposer<ComposerAttachment>>(
            io.get_executor(), services, std::make_shared<OffComposerTypingBroadcast>());
        // The chat is marked open because the recorder notes only what reaches sendToOpenSession.
        composer->setChat(
            FollowUpChat{SessionID("chat-1"), false, "/trees/chat", ComposerSituation{.hasOpenChat = true}});

        // Declared after the composer, so the field and its connections, which refer to the
        // composer, are destroyed first.
        FieldHost host;
        // The mode is read from the settings once, here, so the stored value must be in place
        // before this line.
        host.field->setSubmitMode(storedSubmitKeyMode(settings));
        QObject::connect(host.field, &ChatInputField::textEdited, host.field,
                         [&](const QString& text) { composer->setDraft(text.toStdString()); });
        QObject::connect(host.field, &ChatInputField::sendRequested, host.field, [&](bool) {
            composer->send();
            // Read after send(), so the field shows the draft as the send left it; otherwise the
            // old text would stay and return to the draft with the next edit.
            host.field->setText(QString::fromStdString(composer->content().draft));
        });

        QTest::keyClicks(host.editor(), QStringLiteral(" hello"));
        QTest::keyClick(host.editor(), Qt::Key_Return);
        // The key press only starts the send; polling runs it up to the service without blocking.
        io.poll();
        EXPECT_EQ(services->sent, c.afterReturn);
        QTest::keyClick(host.editor(), Qt::Key_Return, Qt::ControlModifier);
        // A context that has run out of work counts as stopped, and without the restart the second
        // poll would return at once and run nothing.
        io.restart();
        io.poll();
        EXPECT_EQ(services->sent, c.afterControlReturn);
        EXPECT_EQ(composer->content().draft, "") << "sent or not, nothing is left over after Ctrl+Return";
        // True for the three text cases, "enterSends" included, and false for the absent, number
        // and boolean ones. Had reading stored the default as text, those three would now hold a
        // string.
        EXPECT_EQ(settings.stringValue(submitKeySettingKey).has_value(),
                  c.stored && std::holds_alternative<std::string>(*c.stored))
            << "a wrong value is read as the default, never rewritten";
    }
}

} // namespace
} // namespace morvane
