// The open chat's composer over the real store: which key sends, sending and queueing, the
// trailing control, the locks while archived or typed into elsewhere, and what it holds across
// a chat switch. The agent side is a fake that queues as a session controller does; the chat
// state (busy, archived, typing elsewhere) is the store's.

// g++ 12 takes the sized operator delete of Boost.Asio's coroutine frames for a mismatch with
// their operator new once both are inlined; the pair is sound.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QDragEnterEvent>
#include <QLabel>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>
#include <fstream>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "Backends/ClaudeCode/ClaudeCLITestSupport.h"
#include "Backends/ClaudeCode/MessagesAPIStandIn.h"
#include "Composer/ChatInputField.h"
#include "Composer/ComposerAttachmentViews.h"
#include "Foundation/UserDefaults.h"
#include "Git/GitTestSupport.h"
#include "MorvaneAppRules/SessionDetailState.h"
#include "QtSupport/ShellCLITestSupport.h"
#include "QtSupport/ShellTestRig.h"
#include "SessionDetailView/QueuedMessagesBar.h"
#include "SessionDetailView/RemoteTypingNotice.h"
#include "SessionDetailView/SendStoreServices.h"
#include "SessionDetailView/SessionComposer.h"
#include "SessionDetailView/SessionDetailView.h"
#include "Widgets/AnimationTimer.h"

namespace morvane {
namespace {

namespace asio = boost::asio;
using testing::ShellTestRig;

// Keeps the calls in the order they arrive, so a test can check how often the composer reports a
// draft and for which chat. The fixture hands the same object to the composer and reads the lists
// afterwards.
struct RecordingTyping final : ComposerTypingBroadcast {
    std::vector<std::pair<std::string, std::string>> changes; // chat, text
    std::vector<std::string> ended;
    void composerDraftChanged(const SessionID& chat, const std::string& text) override {
        changes.emplace_back(chat.rawValue(), text);
    }
    void composerDraftEnded(const SessionID& chat) override { ended.push_back(chat.rawValue()); }
};

// The agent's side of the store: a message sent while the chat is busy waits in the open chat's
// queue, as its session controller keeps it, and a cancel takes it out again.
struct QueueingServices final : FollowUpServices<ComposerAttachment> {
    explicit QueueingServices(AppStore& store) : store(store) {}

    // Reads with the composer's own reader, so a send goes through the real conversion of
    // attachments and only the delivery is faked.
    asio::awaitable<AttachmentReading<ComposerAttachment>>
    readAttachments(std::vector<ComposerAttachment> attachments) override {
        co_return readComposerAttachments(attachments);
    }
    // Hands the text back as it is. The trimmed text that the tests find in sent was therefore
    // trimmed by the caller.
    std::string prepare(std::string text) override { return text; }
    asio::awaitable<bool> sendToOpenSession(std::string text, std::vector<PendingAttachment> files) override {
        // Recorded before the refusal below, so a test that turns handsOver off can still see what
        // was tried and with how many files.
        sent.push_back(text);
        sentFiles.push_back(files.size());
        if (!handsOver) co_return false;
        // This is a copy. A change to its queue reaches the store, and through it the composer,
        // only with the setOpenSession call that follows.
        std::optional<Session> open = store.openSession();
        // An idle chat takes the message at once: it is reported as sent and nothing joins the
        // queue.
        if (open && SessionDetail::isBusy(&*open)) {
            // The id counts every send so far, the idle ones too. One idle send followed by one
            // busy send gives the queued message the id q2. Files are not kept with it, so a
            // cancel brings back text alone.
            open->queuedMessages.push_back(QueuedMessage{"q" + std::to_string(sent.size()), text, {}});
            store.setOpenSession(*open);
        }
        co_return true;
    }
    // Gives nothing when no chat is open or the id is no longer queued, as on a second cancel of
    // the same message.
    asio::awaitable<std::optional<QueuedMessage>> cancelOpenQueuedMessage(std::string id) override {
        std::optional<Session> open = store.openSession();
        if (!open) co_return std::nullopt;
        auto found = std::find_if(open->queuedMessages.begin(), open->queuedMessages.end(),
                                  [&](const QueuedMessage& message) { return message.id == id; });
        if (found == open->queuedMessages.end()) co_return std::nullopt;
        // Copied before the erase, which destroys the element or moves a later one into its place.
        QueuedMessage removed = *found;
        open->queuedMessages.erase(found);
        store.setOpenSession(*open);
        co_return removed;
    }
    void setLastError(std::string message) override { errors.push_back(std::move(message)); }
    std::optional<ComposerAttachment> restoredAttachment(const QueuedAttachment& queued,
                                                         const std::filesystem::path& file) override {
        return queuedComposerAttachment(queued, file);
    }
    void scrollToBottom() override { ++scrolls; }

    // Borrowed, so the store must outlive the calls made here. The fixture drops the host, and the
    // composer with it, before it tears the rig down.
    AppStore& store;
    // While false, a send is recorded but reported as not delivered, and nothing is queued.
    bool handsOver = true;
    std::vector<std::string> sent;
    std::vector<std::size_t> sentFiles;
    std::vector<std::string> errors;
    int scrolls = 0;
};

// Holds its bytes in memory, so a test needs no file on disk to attach something.
ComposerAttachment pastedImage(const std::string& id) {
    return ComposerAttachment{id, "pasted-image.png", std::vector<std::uint8_t>{0x89, 'P', 'N', 'G'},
                              "image/png"};
}

// SetUp stores and loads the chats but makes no composer. A test calls makeComposer first and then
// open, because open waits on the composer's own view of the chat; typing and setOpenRecord come
// after both.
class SessionComposerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The chats are written before build and load, so the store finds them when it loads.
        std::tie(chat, other) = rig.storeParserChats(testing::finishedTurn(SessionID("chat-1")));
        rig.build();
        rig.load();
        // Works on the rig's own settings, so a test can write a value through defaults and take
        // it away through rig.settings.
        defaults = std::make_unique<UserDefaults>(rig.settings);
        // Keeps a reference to the store, so it is made after the rig has built one.
        services = std::make_shared<QueueingServices>(rig.store());
    }
    void TearDown() override {
        // Deletes the composer while the store it was given still exists. The rig goes second for
        // that reason.
        host.reset();
        rig.tearDown();
    }

    void makeComposer() {
        host = std::make_unique<QWidget>();
        auto* layout = new QVBoxLayout(host.get());
        // The stretch takes the spare height, which keeps the composer at the bottom of the host
        // as it grows and shrinks.
        layout->addStretch(1);
        // The host is its parent and deletes it, so the raw pointer holds only until host is
        // reset.
        composer = new SessionComposer(
            SessionComposerParts{rig.sharedStore(), rig.store().openChat(), rig.store().chats(),
                                 rig.store().composerTyping(), rig.store().dashboards()},
            *defaults, nullptr, {.followUp = services, .typing = typing}, host.get());
        layout->addWidget(composer);
        host->resize(720, 300);
        // A child counts as visible only while its parents are shown, so the isVisible checks in
        // the tests need the host on screen.
        host->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(host.get()));
    }
    void open(const Session& session) {
        rig.openStoredChat(session.id);
        // Opening is done when three parts agree: the store has the right chat open, at least 7
        // transcript entries have arrived, and the composer has seen an open chat. On a switch the
        // id has to be compared as well, since the chat being left could still meet the other
        // conditions.
        ASSERT_TRUE(testing::processEventsUntil([&] {
            return rig.store().openSession() && rig.store().openSession()->id == session.id &&
                   rig.store().openChat().openTranscript().size() >= 7 && composer->situation().hasOpenChat;
        }));
        testing::drainEvents();
    }
    // The open chat's record as its controller would report it. The store's own opening may
    // still write the record it loaded after ours: ours is written again until it stands.
    void setOpenRecord(const std::function<void(Session&)>& change) {
        // The optional must hold a value here, so open comes first. The change is applied once, to
        // this copy; the loop below writes the finished record again rather than calling change a
        // second time.
        Session record = *rig.store().openSession();
        change(record);
        ASSERT_TRUE(testing::processEventsUntil([&] {
            if (rig.store().openSession() != record) rig.store().setOpenSession(record);
            testing::drainEvents();
            return rig.store().openSession() == record;
        }));
    }
    // Sends key events instead of setting the text, so the locks and the typing broadcast are
    // exercised along the way.
    void type(const QString& text) { QTest::keyClicks(input(), text); }
    QPlainTextEdit* input() const { return composer->input()->editor(); }
    QString draft() const { return composer->input()->text(); }
    void save(const std::string& name) {
        // Lets pending layout and store updates finish first, so the picture shows the settled
        // state.
        testing::drainEvents();
        testing::saveViewPNG(*host, "SessionComposer/" + name);
    }

    // Declared ahead of the override that refers to it. Members are destroyed in reverse, so the
    // override ends before the clock does.
    ManualAnimationTimer clock;
    AnimationTimer::Override timers{clock};
    ShellTestRig rig;
    std::unique_ptr<UserDefaults> defaults;
    std::shared_ptr<QueueingServices> services;
    std::shared_ptr<RecordingTyping> typing = std::make_shared<RecordingTyping>();
    Session chat, other;
    std::unique_ptr<QWidget> host;
    SessionComposer* composer = nullptr;
};

// The setting is read when a key is pressed: a value written after the composer was made
// counts, and anything but "returnSends" (another text, a number) sends on Ctrl+Return.
TEST_F(SessionComposerTest, TheSubmitKeySettingChoosesWhichKeySends) {
    makeComposer();
    open(chat);
    struct Case {
        const char* what;
        // Empty means the key is not stored at all: the loop removes it instead of writing a
        // value.
        std::optional<SettingsStore::Value> stored;
        bool returnSends;
        const char* help;
    };
    const Case cases[] = {
        {"absent", std::nullopt, false, "Press Ctrl+Return to send. Return and Shift+Return add a new line."},
        {"returnSends", SettingsStore::Value(std::string("returnSends")), true,
         "Press Return to send. Shift+Return adds a new line."},
        {"modifierSends", SettingsStore::Value(std::string("modifierSends")), false,
         "Press Ctrl+Return to send. Return and Shift+Return add a new line."},
        {"another text", SettingsStore::Value(std::string("enterSends")), false,
         "Press Ctrl+Return to send. Return and Shift+Return add a new line."},
        {"a number", SettingsStore::Value(std::int64_t{1}), false,
         "Press Ctrl+Return to send. Return and Shift+Return add a new line."},
    };
    // One composer serves every case, so each pass has to end with an empty field. The Ctrl+Return
    // near the end of the loop sees to that.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.stored)
            defaults->set(SessionDetail::submitKeyKey, *c.stored);
        else
            rig.settings.remove(SessionDetail::submitKeyKey);
        // Without this the exact comparison with one "hello" would also meet the sends of earlier
        // cases.
        services->sent.clear();
        testing::drainEvents();
        type(QStringLiteral("hello"));
        QTest::keyClick(input(), Qt::Key_Return);
        testing::drainEvents();
        if (c.returnSends) {
            EXPECT_EQ(services->sent, std::vector<std::string>{"hello"});
            EXPECT_EQ(draft(), QString());
            // The first "hello" has just gone out, so it is typed again to have something that
            // Shift+Return can add a line to.
            type(QStringLiteral("hello"));
            QTest::keyClick(input(), Qt::Key_Return, Qt::ShiftModifier);
            EXPECT_EQ(draft(), QStringLiteral("hello\n")) << "Shift+Return adds a line";
        } else {
            EXPECT_TRUE(services->sent.empty()) << "Return adds a line";
            EXPECT_EQ(draft(), QStringLiteral("hello\n"));
        }
        // Both branches arrive here with "hello" and a line break in the field, so this one press
        // shows that Ctrl+Return sends under either setting and that the line break is cut off.
        QTest::keyClick(input(), Qt::Key_Return, Qt::ControlModifier);
        testing::drainEvents();
        // Looks at the last entry only: where Return sends, the list already holds the first
        // "hello" and now has two.
        EXPECT_EQ(services->sent.back(), "hello") << "sent trimmed";
        EXPECT_EQ(draft(), QString());
        EXPECT_EQ(composer->sendIcon()->mode(),
                  c.returnSends ? SubmitKeyMode::returnSends : SubmitKeyMode::modifierSends);
        // The paragraph tag makes Qt treat the tooltip as rich text, which it wraps over several
        // lines when it is long.
        EXPECT_EQ(composer->sendButton()->toolTip(),
                  QStringLiteral("<p>%1</p>").arg(QString::fromUtf8(c.help)));
    }
}

TEST_F(SessionComposerTest, SendsWhileIdleQueuesWhileBusyAndACancelledMessageComesBack) {
    makeComposer();
    open(chat);
    EXPECT_EQ(composer->input()->accessibleName(), QStringLiteral("Message the agent"));
    EXPECT_TRUE(composer->sendButton()->isVisible());
    EXPECT_FALSE(composer->sendButton()->isEnabled()) << "nothing to send";
    EXPECT_EQ(composer->sendButton()->accessibleName(), QStringLiteral("Send"));
    save("idle-empty");

    type(QStringLiteral("  Run the parser tests"));
    // No submit key is stored here, so Return adds a line. The draft now has two spaces in front
    // and a line break behind, and the sent text below must have neither.
    QTest::keyClick(input(), Qt::Key_Return);
    EXPECT_TRUE(composer->sendButton()->isEnabled());
    save("idle-with-text");
    QTest::mouseClick(composer->sendButton(), Qt::LeftButton);
    EXPECT_EQ(draft(), QString()) << "cleared before anything is delivered";
    testing::drainEvents();
    EXPECT_EQ(services->sent, std::vector<std::string>{"Run the parser tests"});
    EXPECT_EQ(services->scrolls, 1);

    // Busy and nothing typed: the same place stops the turn.
    setOpenRecord([](Session& record) { record.status = SessionStatus::running; });
    EXPECT_FALSE(composer->sendButton()->isVisible());
    ASSERT_TRUE(composer->interruptButton()->isVisible());
    EXPECT_EQ(composer->interruptButton()->accessibleName(), QStringLiteral("Interrupt"));
    EXPECT_EQ(composer->interruptButton()->toolTip(), QStringLiteral("<p>Interrupt the running turn</p>"));
    type(QStringLiteral(" "));
    QTest::keyClick(input(), Qt::Key_Return);
    type(QStringLiteral(" "));
    EXPECT_TRUE(composer->interruptButton()->isVisible()) << "only whitespace is nothing to send";

    // The whitespace typed above is still in front of these words. The queued row further down
    // shows the message without it.
    type(QStringLiteral("then the lexer ones"));
    ASSERT_TRUE(composer->sendButton()->isVisible());
    EXPECT_EQ(composer->sendButton()->toolTip(),
              QStringLiteral("<p>Queue this message \u2014 it sends when the agent finishes its turn</p>"));
    QTest::keyClick(input(), Qt::Key_Return, Qt::ControlModifier);
    // The row takes a round trip: the fake writes the queue into the store and the composer shows
    // what the store reports. Hence the wait instead of a direct check.
    ASSERT_TRUE(testing::processEventsUntil([&] { return composer->queuedMessages()->rows().size() == 1; }));
    EXPECT_TRUE(composer->queuedMessages()->isVisible());
    // The row belongs to the queue bar and goes when its message is cancelled, so it is not used
    // after the click on its cancel button.
    QueuedMessageRow* row = composer->queuedMessages()->rows().front();
    EXPECT_EQ(row->message().text, "then the lexer ones");
    EXPECT_EQ(row->cancelButton()->accessibleName(), QStringLiteral("Cancel queued message"));
    // Queueing emptied the field while the turn still runs, so the trailing control is the
    // interrupt button again.
    EXPECT_TRUE(composer->interruptButton()->isVisible());
    save("busy-queued");

    QTest::mouseClick(row->cancelButton(), Qt::LeftButton);
    ASSERT_TRUE(testing::processEventsUntil([&] { return composer->queuedMessages()->rows().empty(); }));
    // The field was empty, so the text comes back alone, with no blank line in front.
    EXPECT_EQ(draft(), QStringLiteral("then the lexer ones"));
    EXPECT_FALSE(composer->queuedMessages()->isVisible());
    EXPECT_TRUE(composer->sendButton()->isVisible()) << "something to queue again";

    // Cancelled while the composer holds something else: nothing is dropped, the message
    // follows what is there after a blank line.
    QTest::keyClick(input(), Qt::Key_Return, Qt::ControlModifier);
    ASSERT_TRUE(testing::processEventsUntil([&] { return composer->queuedMessages()->rows().size() == 1; }));
    type(QStringLiteral("and the docs"));
    QTest::mouseClick(composer->queuedMessages()->rows().front()->cancelButton(), Qt::LeftButton);
    ASSERT_TRUE(testing::processEventsUntil([&] { return composer->queuedMessages()->rows().empty(); }));
    EXPECT_EQ(draft(), QStringLiteral("and the docs\n\nthen the lexer ones"));
}

// The store said it could not hand the message over: the text and files come back ahead of
// anything typed since.
TEST_F(SessionComposerTest, AMessageTheStoreCouldNotHandOverComesBack) {
    makeComposer();
    open(chat);
    // Must be set before the click, since the fake reads it when the message reaches it.
    services->handsOver = false;
    composer->addAttachments({pastedImage("p1")});
    type(QStringLiteral("Look at this"));
    ASSERT_TRUE(composer->sendButton()->isEnabled());
    ASSERT_TRUE(composer->sendButton()->isVisible());
    QTest::mouseClick(composer->sendButton(), Qt::LeftButton);
    // Runs the whole failed send, from reading the file to putting the content back, so the checks
    // below see the end state.
    testing::drainEvents();
    EXPECT_EQ(services->sent, std::vector<std::string>{"Look at this"});
    EXPECT_EQ(services->sentFiles, std::vector<std::size_t>{1});
    EXPECT_EQ(draft(), QStringLiteral("Look at this"));
    // The content and the chips are checked separately: the file has to be back in what would be
    // sent and also in what is shown.
    ASSERT_EQ(composer->content().attachments.size(), 1u);
    EXPECT_EQ(composer->attachmentBar()->chips().size(), 1u);
}

TEST_F(SessionComposerTest, WhileAnotherDeviceTypesTheFieldAndSendAreLocked) {
    makeComposer();
    open(chat);
    type(QStringLiteral("my own words"));
    // The device name and the text are both empty, which gives the general title and no text line.
    // Both are filled in further down.
    ComposerTypingState state{chat.id, "phone-1", "", "", Date::fromReferenceSeconds(700000200)};
    // Replaces the whole map, whose key is the chat being typed in. The empty map at the end of
    // the test is what releases the lock.
    rig.store().setComposerTypingBySession({{chat.id, state}});
    testing::drainEvents();
    const QString typingTitle = QStringLiteral("Another device is typing\u2026");
    EXPECT_FALSE(composer->input()->isInputEnabled());
    EXPECT_FALSE(composer->sendButton()->isEnabled()) << "even with something to send";
    ASSERT_TRUE(composer->typingNotice()->isVisible());
    EXPECT_EQ(composer->typingNotice()->titleLabel()->text(), typingTitle);
    // The title carries a name given by the other device. Qt labels guess the format by default
    // and would render markup found in it.
    EXPECT_EQ(composer->typingNotice()->titleLabel()->textFormat(), Qt::PlainText);
    EXPECT_FALSE(composer->typingNotice()->textLabel()->isVisible()) << "no text typed there yet";
    // The shortcut is tried as well as the button, because a disabled button alone does not show
    // that the key is blocked.
    QTest::keyClick(input(), Qt::Key_Return, Qt::ControlModifier);
    testing::drainEvents();
    EXPECT_TRUE(services->sent.empty());
    EXPECT_EQ(composer->content().draft, "my own words") << "the draft stays";

    // The other device's text shows its newest end in at most four lines, as plain text.
    std::string long_;
    // Sixty marked-up words are far more than four lines at this width, so the beginning has to be
    // cut. The tags must show as typed.
    for (int i = 1; i <= 60; ++i)
        long_ += "<b>word" + std::to_string(i) + "</b> ";
    state.deviceName = "Sam's laptop";
    state.text = long_ + "newest";
    rig.store().setComposerTypingBySession({{chat.id, state}});
    testing::drainEvents();
    // This pointer is read again after the next store update, so the notice has to keep its label
    // and change the text in place.
    const QLabel* text = composer->typingNotice()->textLabel();
    ASSERT_TRUE(text->isVisible());
    EXPECT_EQ(text->textFormat(), Qt::PlainText);
    // The cut is at the front, so the ellipsis stands there and the newest word closes the text.
    EXPECT_TRUE(text->text().startsWith(QStringLiteral("\u2026"))) << text->text().toStdString();
    EXPECT_TRUE(text->text().endsWith(QStringLiteral("newest")));
    // Four lines of the label's own font, with two pixels to spare.
    EXPECT_LE(text->height(), 4 * text->fontMetrics().lineSpacing() + 2);
    EXPECT_EQ(composer->typingNotice()->titleLabel()->text(), QStringLiteral("Sam's laptop is typing\u2026"));
    save("remote-typing");

    // Lines of their own count as lines: the last four show.
    state.text = "one\ntwo\nthree\nfour\nfive\nsix";
    rig.store().setComposerTypingBySession({{chat.id, state}});
    testing::drainEvents();
    // Of six lines the first two drop out. Only the end is compared, which leaves room for an
    // ellipsis before "three".
    EXPECT_TRUE(text->text().endsWith(QStringLiteral("three\nfour\nfive\nsix")))
        << text->text().toStdString();
    // Three line breaks separate four lines.
    EXPECT_LE(text->text().count(QLatin1Char('\n')), 3);
    EXPECT_FALSE(text->text().contains(QStringLiteral("one")));

    rig.store().setComposerTypingBySession({});
    testing::drainEvents();
    EXPECT_TRUE(composer->input()->isInputEnabled());
    // The draft typed before the lock is still there, so send works again without another key
    // press.
    EXPECT_TRUE(composer->sendButton()->isEnabled());
    EXPECT_FALSE(composer->typingNotice()->isVisible());
}

TEST_F(SessionComposerTest, AnArchivedChatLocksTheComposerAndKeepsItsFilesUntilUnarchived) {
    makeComposer();
    open(chat);
    // Only a file is added and nothing is typed, so the empty draft checked later can show that
    // the locked field took no key.
    composer->addAttachments({pastedImage("p1")});
    testing::drainEvents();
    ASSERT_TRUE(composer->attachmentBar()->isVisible());

    setOpenRecord([](Session& record) { record.archived = true; });
    ASSERT_TRUE(composer->situation().archived);
    EXPECT_EQ(composer->input()->editor()->placeholderText(),
              QStringLiteral("Unarchive to send messages\u2026"));
    EXPECT_FALSE(composer->input()->isInputEnabled());
    EXPECT_FALSE(composer->attachmentBar()->isVisible());
    EXPECT_EQ(composer->content().attachments.size(), 1u) << "hidden, not dropped";
    EXPECT_FALSE(composer->settingsRow()->isEnabled());
    EXPECT_FALSE(composer->sendButton()->isVisible());
    ASSERT_TRUE(composer->unarchiveButton()->isVisible());
    EXPECT_EQ(composer->unarchiveButton()->accessibleName(), QStringLiteral("Unarchive"));
    EXPECT_EQ(composer->unarchiveButton()->toolTip(),
              QStringLiteral("<p>Unarchive this chat to send messages and interact with it</p>"));
    type(QStringLiteral("x"));
    EXPECT_EQ(composer->content().draft, "") << "the field takes nothing";
    save("archived");

    // The click starts the store's operation and returns; the composer changes when the store
    // reports the chat as no longer archived.
    QTest::mouseClick(composer->unarchiveButton(), Qt::LeftButton);
    EXPECT_TRUE(composer->situation().archived);
    // The test writes the new state itself and does not wait for the operation the click started,
    // so what follows depends only on the store's record.
    setOpenRecord([](Session& record) { record.archived = false; });
    EXPECT_TRUE(composer->attachmentBar()->isVisible());
    EXPECT_EQ(composer->attachmentBar()->chips().size(), 1u);
    EXPECT_TRUE(composer->input()->isInputEnabled());
    EXPECT_TRUE(composer->settingsRow()->isEnabled());
    EXPECT_TRUE(composer->sendButton()->isVisible());
    EXPECT_EQ(composer->input()->editor()->placeholderText(), QStringLiteral("Message the agent\u2026"));
}

// A file dragged over the field lights the accent border inside the rounded field; dropped, it
// joins the attachments and the border goes; a chip's remove takes it out again.
TEST_F(SessionComposerTest, ADraggedFileLightsTheFieldAndJoinsTheAttachmentsWhenDropped) {
    makeComposer();
    open(chat);
    const std::filesystem::path file = rig.folder.path / "notes.txt";
    // The temporary stream closes at the end of the statement, so the file is complete on disk
    // before it is dragged.
    std::ofstream(file) << "notes\n";
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(QString::fromStdString(file.string()))});
    // The editor is a scroll area, and drag events over its text go to the viewport.
    QWidget* target = composer->input()->editor()->viewport();
    const QPoint at(10, 5);
    // The events are built by hand and only point to the mime data, which therefore lives until
    // the drop is handled. Enter, move and drop follow the order of a real drag.
    QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    QDragMoveEvent move(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &move);
    testing::drainEvents();
    EXPECT_TRUE(composer->fieldFrame()->showsDropBorder());
    save("drop-target");

    QDropEvent drop(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &drop);
    testing::drainEvents();
    EXPECT_FALSE(composer->fieldFrame()->showsDropBorder());
    ASSERT_EQ(composer->content().attachments.size(), 1u);
    EXPECT_EQ(composer->content().attachments.front().filename, "notes.txt");
    ASSERT_EQ(composer->attachmentBar()->chips().size(), 1u);
    EXPECT_TRUE(composer->sendButton()->isEnabled()) << "a file alone is something to send";

    // findChild returns the first tool button under the chip, so another one placed ahead of
    // remove would be clicked in its stead.
    auto* remove = composer->attachmentBar()->chips().front()->findChild<QToolButton*>();
    ASSERT_NE(remove, nullptr);
    remove->click();
    testing::drainEvents();
    EXPECT_TRUE(composer->content().attachments.empty());
    EXPECT_FALSE(composer->attachmentBar()->isVisible());
}

TEST_F(SessionComposerTest, TheDraftStaysAcrossAChatSwitchAndOnlyTheChatLeftEndsItsTyping) {
    makeComposer();
    open(chat);
    // Every key press reports the whole draft, so two letters give two changes, "a" and then "ab".
    type(QStringLiteral("ab"));
    EXPECT_EQ(typing->changes,
              (std::vector<std::pair<std::string, std::string>>{{"chat-1", "a"}, {"chat-1", "ab"}}));
    EXPECT_TRUE(typing->ended.empty());

    open(other);
    // One composer serves both chats and keeps its text when the open chat changes.
    EXPECT_EQ(draft(), QStringLiteral("ab"));
    EXPECT_EQ(typing->ended, std::vector<std::string>{"chat-1"});
    type(QStringLiteral("c"));
    // The next key reports the full "abc" under the new chat, including the letters typed while
    // the first one was open.
    EXPECT_EQ(typing->changes.back(), (std::pair<std::string, std::string>{"chat-2", "abc"}));

    // Hiding the host hides the composer inside it, which ends the typing of the chat open at that
    // moment. The check follows with no events processed in between.
    host->hide();
    EXPECT_EQ(typing->ended, (std::vector<std::string>{"chat-1", "chat-2"})) << "the composer left the view";
}

// The column creates its composer, lays it out in the chat column, and a sent message scrolls
// its transcript to the end.
// Tab from the message field walks the composer's controls as they are seen: the send button
// beside the field, then the row below it from the left.
TEST_F(SessionComposerTest, TabFromTheFieldWalksTheControlsInTheOrderTheyAreSeen) {
    makeComposer();
    open(chat);
    // Tab moves the keyboard focus only within an active window.
    QApplication::setActiveWindow(host.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(host.get()));
    input()->setFocus(Qt::OtherFocusReason);
    // Tab passes over disabled widgets, and send is disabled while the field is empty.
    type(QStringLiteral("Now the lexer"));
    testing::drainEvents();
    const std::vector<std::string> seen = {"composerInput", "sendButton", "autoToggle",
                                           "attachButton",  "modelMenu",  "effortMenu"};
    // The walk includes the field it starts from, so six names take five Tab presses.
    const std::vector<QWidget*> walk = testing::tabWalk(int(seen.size()) - 1);
    std::vector<std::string> names;
    for (QWidget* widget : walk)
        names.push_back(widget == input() ? std::string("composerInput") : testing::widgetName(widget));
    EXPECT_EQ(names, seen);
    // A second check, on the positions of the widgets instead of their names. An empty answer
    // means the walk follows what is seen.
    EXPECT_EQ(testing::visualOrderFault(walk), "");
    save("tab-reaches-effort");
}

TEST(SessionComposerInColumn, TheColumnHostsTheComposerAndASendScrollsTheTranscript) {
    ManualAnimationTimer clock;
    AnimationTimer::Override timers{clock};
    ShellTestRig rig;
    const Project project = rig.storeProject("project-1", "parser");
    const Session chat = rig.storeChat("chat-1", project, "Why the parser test fails",
                                       testing::finishedTurn(SessionID("chat-1")));
    rig.build();
    rig.load();
    UserDefaults defaults(rig.settings);
    {
        // Lives in an inner block, so the column and its composer are gone before the rig is torn
        // down.
        SessionDetailView column(SessionDetailParts{rig.sharedStore(), rig.store().openChat(),
                                                    rig.store().fileLocks(), rig.store().shipping(),
                                                    rig.store().chats(), rig.store().composerTyping(),
                                                    rig.store().dashboards()},
                                 defaults);
        column.resize(1200, 700);
        column.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&column));
        rig.openStoredChat(chat.id);
        SessionComposer* composer = column.composer();
        ASSERT_NE(composer, nullptr);
        // The column makes its composer itself, so the test waits until that composer has learned
        // of the chat before typing into it.
        ASSERT_TRUE(testing::processEventsUntil([&] { return composer->situation().hasOpenChat; }));
        EXPECT_TRUE(column.composerSlot()->isAncestorOf(composer));
        EXPECT_LE(composer->width(), SessionDetail::contentMaxWidth);
        EXPECT_GE(composer->mapTo(&column, QPoint(0, 0)).x(), SessionDetail::transcriptInset);

        QTest::keyClicks(composer->input()->editor(), QStringLiteral("hello"));
        QTest::keyClick(composer->input()->editor(), Qt::Key_Return, Qt::ControlModifier);
        // Read straight after the key press, with no events processed: the scroll request and the
        // emptied field do not wait for the delivery.
        EXPECT_EQ(column.viewState().scrollToBottomRequest, 1);
        EXPECT_EQ(composer->input()->text(), QString());
        testing::saveViewPNG(column, "SessionComposer/column");
    }
    rig.tearDown();
}

// The follow-up goes out on the pinned CLI: typed into the column's composer and sent with
// Ctrl+Return, it reaches the model as the chat's next turn.
TEST(SessionComposerOnTheCLI, AFollowUpSentFromTheColumnIsTheChatsNextTurn) {
    const std::filesystem::path cli = testing::pinnedClaudeCLI();
    // Without the installed CLI the test stops here and prints the command that installs it.
    ASSERT_TRUE(std::filesystem::exists(cli))
        << cli << " is missing: run npm ci in " << testing::nodeTestDirectory();
    ManualAnimationTimer clock;
    AnimationTimer::Override timers{clock};
    ShellTestRig rig;
    testing::MessagesAPIStandIn standIn;
    // One scripted answer for each of the two turns, in order, and both set before the first chat
    // starts.
    standIn.script(testing::StandInTurn::text("The lexer drops the last token."));
    standIn.script(testing::StandInTurn::text("Fixed the lexer as well."));
    gittest::ScopedEnvironment environment;
    // Set up before any chat is started, because a CLI process takes its environment when it is
    // launched. Its home lies in the rig's folder.
    testing::useStandInForTheCLI(environment, standIn, rig.folder.path / "home", cli);
    Project project = testing::storeGitProject(rig, "project-1", "parser");
    rig.build();
    rig.load();
    UserDefaults defaults(rig.settings);
    {
        SessionDetailView column(SessionDetailParts{rig.sharedStore(), rig.store().openChat(),
                                                    rig.store().fileLocks(), rig.store().shipping(),
                                                    rig.store().chats(), rig.store().composerTyping(),
                                                    rig.store().dashboards()},
                                 defaults);
        column.resize(1000, 640);
        column.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&column));
        std::optional<SessionID> made;
        rig.run(
            testing::startRevealedChat(rig.sharedStore(), project, "Why does the parser test fail?", &made),
            std::chrono::seconds(60));
        // Stays empty when the chat could not be started; the store's last error then says why.
        ASSERT_TRUE(made) << rig.store().lastError().value_or("");
        AppStore& store = rig.store();
        SessionComposer* composer = column.composer();
        // Both conditions are needed: the request shows that the first turn began, and a chat that
        // is no longer busy shows that it ended. A follow-up typed earlier would meet a busy chat
        // and be queued.
        ASSERT_TRUE(testing::processEventsUntil(
            [&] {
                return standIn.messageRequests().size() >= 1 && store.openSession() &&
                       !SessionDetail::isBusy(&*store.openSession()) && composer->situation().hasOpenChat;
            },
            std::chrono::seconds(90)))
            << "the first turn did not end; " << store.lastError().value_or("");

        QTest::keyClicks(composer->input()->editor(), QStringLiteral("Now fix the lexer"));
        QTest::keyClick(composer->input()->editor(), Qt::Key_Return, Qt::ControlModifier);
        EXPECT_EQ(composer->input()->text(), QString());
        EXPECT_EQ(column.viewState().scrollToBottomRequest, 1);
        ASSERT_TRUE(testing::processEventsUntil([&] { return standIn.messageRequests().size() >= 2; },
                                                std::chrono::seconds(90)))
            << "the follow-up did not reach the model; " << store.lastError().value_or("");
        // A request carries the conversation so far, so the new words are looked for within the
        // body and not compared with all of it.
        EXPECT_NE(standIn.messageRequests().back().body.find("Now fix the lexer"), std::string::npos);
        // Waits for the second turn to end, so an error during it has reached the store before the
        // checks below.
        EXPECT_TRUE(testing::processEventsUntil(
            [&] { return store.openSession() && !SessionDetail::isBusy(&*store.openSession()); },
            std::chrono::seconds(60)));
        EXPECT_FALSE(store.lastError()) << *store.lastError();
        EXPECT_EQ(composer->input()->text(), QString()) << "nothing came back: the message went";
    }
    rig.tearDown();
}

} // namespace
} // namespace morvane
