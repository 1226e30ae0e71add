/*
 * Checks what happens to a composer's text and files when a follow-up message is sent, refused,
 * fails or is taken back from the queue. The composer works against a fake of its services and a
 * recorder of typing calls, and the tests read what both have logged. send() answers at once,
 * while reading files, probing and delivering run as coroutines on the io_context and make
 * progress when a test drains it. Tests use the time before a drain to type, switch chats or press
 * send again. The tests at the end cover the plain functions for queued text and file paths.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "MorvaneAppRules/SendRules.h"

namespace morvane {
namespace {

namespace asio = boost::asio;

// The attachment type the composer template is instantiated with. Equality compares all fields, so
// a file that comes back to the composer has to be the same one, unchanged.
struct FakeAttachment {
    std::string id;
    std::string filename;
    std::string path;  // empty for pasted bytes
    std::string bytes; // what reading gives
    // When false, readAttachments reports a problem and hands the file back instead of its bytes.
    bool readable = true;

    bool operator==(const FakeAttachment&) const = default;
};

FakeAttachment pasted(std::string name, std::string bytes) {
    return {"id-" + name, name, "", std::move(bytes)};
}
// The id is derived from the name, so a second call with the same arguments gives an equal value.
// The tests build their expected lists that way.
FakeAttachment file(std::string name, bool readable = true) {
    return {"id-" + name, name, "/files/" + name, "bytes of " + name, readable};
}

struct Sent {
    std::string text;
    std::vector<PendingAttachment> attachments;
    bool operator==(const Sent&) const = default;
};

// Plays the app around the composer. A test sets the answers in the public fields before it
// drains, and the counters and lists show what the composer asked for.
class FakeServices final : public FollowUpServices<FakeAttachment> {
public:
    explicit FakeServices(asio::io_context& io) : gate(io) {}

    asio::awaitable<AttachmentReading<FakeAttachment>>
    readAttachments(std::vector<FakeAttachment> files) override {
        // Counts calls, not files, so 0 shows that reading was not even tried.
        ++reads;
        AttachmentReading<FakeAttachment> read;
        for (FakeAttachment& attachment : files) {
            // An unreadable file does not stop the loop: the others keep their order in `pending`,
            // and this one goes to `unread` with a message for the user.
            if (attachment.readable) {
                read.pending.push_back({attachment.filename, attachment.bytes});
            } else {
                read.problems.push_back("Couldn't attach " + attachment.filename + ": it is gone.");
                read.unread.push_back(std::move(attachment));
            }
        }
        co_return read;
    }
    // The added marker shows that the text went through this step, and where: "hello [prepared]"
    // means that it was trimmed before.
    std::string prepare(std::string text) override { return text + " [prepared]"; }
    asio::awaitable<bool> sendToOpenSession(std::string text, std::vector<PendingAttachment> files) override {
        // Logged before the wait below, so a test can see that the send has begun while its answer
        // is still open.
        sent.push_back({std::move(text), std::move(files)});
        if (holdSends) {
            // A timer set to the largest time point does not run out during a test; cancelling the
            // gate is what ends the wait. The cancellation arrives as an error code rather than an
            // exception, so the coroutine goes on to return `handsOver`.
            gate.expires_at(asio::steady_timer::time_point::max());
            boost::system::error_code ignored;
            co_await gate.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        }
        co_return handsOver;
    }
    asio::awaitable<std::optional<QueuedMessage>> cancelOpenQueuedMessage(std::string id) override {
        cancelled.push_back(id);
        // Answers with the message the test prepared, whatever id was asked for; no value stands
        // for a message that the store no longer holds.
        co_return takenBack;
    }
    void setLastError(std::string message) override { errors.push_back(std::move(message)); }
    std::optional<FakeAttachment> restoredAttachment(const QueuedAttachment& queued,
                                                     const std::filesystem::path& at) override {
        // Keeps the resolved path in the result, which lets the tests check the directory a queued
        // file was looked up in.
        return FakeAttachment{"restored-" + queued.id, queued.filename, at.string(), "", true};
    }
    void scrollToBottom() override { ++scrolls; }
    asio::awaitable<std::optional<std::string>> cannotRunAfterProbe(std::string reason) override {
        ++probes;
        // Giving the reason back confirms the refusal; no value means that the tool is there now
        // and the send may go on.
        if (!toolInstalledSince) co_return reason;
        co_return std::nullopt;
    }

    asio::steady_timer gate;
    // The user installed the missing tool since the refusal the composer was told of.
    bool toolInstalledSince = false;
    int probes = 0;
    bool holdSends = false;
    // False makes the delivery report failure, after it has been logged in `sent`.
    bool handsOver = true;
    std::optional<QueuedMessage> takenBack;
    int reads = 0;
    int scrolls = 0;
    std::vector<Sent> sent;
    std::vector<std::string> cancelled;
    std::vector<std::string> errors;
};

// Both kinds of call go into one list, so the tests can check their order relative to each other.
class RecordingTyping final : public ComposerTypingBroadcast {
public:
    void composerDraftChanged(const SessionID& chat, const std::string& text) override {
        calls.push_back("changed " + chat.rawValue() + " '" + text + "'");
    }
    void composerDraftEnded(const SessionID& chat) override { calls.push_back("ended " + chat.rawValue()); }
    std::vector<std::string> calls;
};

FollowUpChat localChat(std::string id = "chat-a", std::optional<std::string> worktree = "/trees/a") {
    return FollowUpChat{SessionID(std::move(id)), false, std::move(worktree),
                        ComposerSituation{.hasOpenChat = true}};
}

// Gives the tests a composer with a local chat open.
class FollowUpComposerTest : public ::testing::Test {
protected:
    FollowUpComposerTest() {
        composer = std::make_shared<FollowUpComposer<FakeAttachment>>(io.get_executor(), services, typing);
        composer->setChat(localChat());
    }
    void drain() {
        // An io_context that has run out of work is stopped, and poll() then returns without
        // running anything until it is restarted. Without this line a second drain in the same
        // test would do nothing.
        io.restart();
        // poll() runs what is ready and does not wait, so a send held at the gate stays pending
        // instead of blocking the test.
        io.poll();
    }
    void sendAndDrain() {
        // A failed ASSERT leaves this helper, not the test that called it.
        ASSERT_TRUE(composer->send());
        drain();
    }
    void cancel(const std::string& id) {
        // The text and files passed here are empty, so whatever appears in the composer afterwards
        // came from the store's answer.
        asio::co_spawn(io, composer->cancelQueued(QueuedMessage{id, "", {}}), asio::detached);
        drain();
    }

    // Declared first and so destroyed last: the fake's timer and the composer both use it.
    asio::io_context io;
    std::shared_ptr<FakeServices> services = std::make_shared<FakeServices>(io);
    std::shared_ptr<RecordingTyping> typing = std::make_shared<RecordingTyping>();
    std::shared_ptr<FollowUpComposer<FakeAttachment>> composer;
};

TEST_F(FollowUpComposerTest, AMessageGoesTrimmedAndPreparedAndTheComposerClearsAtOnce) {
    composer->setDraft("  \n hello \n");
    composer->addAttachments({pasted("shot.png", "PNG")});
    ASSERT_TRUE(composer->send());
    EXPECT_TRUE(composer->content().empty()) << "cleared before anything is delivered";
    EXPECT_FALSE(composer->send()) << "a second press finds nothing to send";
    // Scrolling belongs to send() itself; nothing has been drained yet.
    EXPECT_EQ(services->scrolls, 1);
    drain();
    EXPECT_EQ(services->sent,
              (std::vector<Sent>{{"hello [prepared]", {PendingAttachment{"shot.png", "PNG"}}}}));
    EXPECT_TRUE(composer->content().empty());
    EXPECT_TRUE(services->errors.empty());
}

TEST_F(FollowUpComposerTest, FilesAloneGoWithThePreparedEmptyText) {
    // The length is given because the data begins with a zero byte, which would otherwise end the
    // literal and leave an empty string.
    composer->addAttachments({pasted("a.bin", std::string("\0\1", 2))});
    sendAndDrain();
    EXPECT_EQ(services->sent,
              (std::vector<Sent>{{" [prepared]", {PendingAttachment{"a.bin", std::string("\0\1", 2)}}}}));
}

TEST_F(FollowUpComposerTest, NothingHappensWithNothingToSendOrAnotherDeviceTyping) {
    composer->setDraft(" \n\t ");
    EXPECT_FALSE(composer->send());
    // A refused send leaves even the whitespace as typed; trimming applies to what is sent, not to
    // the draft.
    EXPECT_EQ(composer->content().draft, " \n\t ");

    FollowUpChat typedInto = localChat();
    // The notice that another device is typing blocks the send even though there is text and a
    // file to go.
    typedInto.situation.remoteTyping = RemoteTypingNotice{"", "hi"};
    composer->setChat(typedInto);
    composer->setDraft("mine");
    composer->addAttachments({file("notes.txt")});
    EXPECT_FALSE(composer->send());
    drain();
    EXPECT_EQ(composer->content().draft, "mine");
    EXPECT_EQ(composer->content().attachments.size(), 1u);
    EXPECT_TRUE(services->sent.empty());
    EXPECT_EQ(services->scrolls, 0);
}

TEST_F(FollowUpComposerTest, ASendTheAgentCannotRunIsRefusedWithTheReasonAndTheMessageStays) {
    FollowUpChat chat = localChat();
    chat.situation.cannotRun = "The Claude Code CLI is not installed";
    composer->setChat(chat);
    composer->setDraft(" \n ");
    EXPECT_FALSE(composer->send());
    // A blank draft is turned away before the missing tool is considered.
    EXPECT_TRUE(services->errors.empty()) << "nothing to send, nothing to refuse";

    composer->setDraft("fix the build");
    composer->addAttachments({file("notes.txt")});
    EXPECT_FALSE(composer->send());
    // The reason is reported during the drain, once the probe has confirmed that the tool is still
    // missing, while send() itself has already returned false.
    drain();
    EXPECT_EQ(services->errors, std::vector<std::string>{"The Claude Code CLI is not installed"});
    EXPECT_EQ(composer->content().draft, "fix the build");
    EXPECT_EQ(composer->content().attachments.size(), 1u);
    EXPECT_TRUE(services->sent.empty());
    EXPECT_EQ(services->scrolls, 0);

    // The same chat without the reason; the draft and file kept from the refusal are what goes
    // out.
    composer->setChat(localChat());
    sendAndDrain();
    EXPECT_EQ(services->sent.size(), 1u) << "a chat whose agent can run sends as before";
}

TEST_F(FollowUpComposerTest, ASendRefusedForAMissingToolLooksForItAgainAndGoesOnceItIsThere) {
    struct Case {
        const char* name;
        bool installedSince;
        bool otherChatOpened; // before the probe answered
        bool sends;
    };
    const Case cases[] = {
        {"still missing: refused with the reason", false, false, false},
        {"installed since: the message goes", true, false, true},
        {"installed, but another chat is open now: it gets nothing", true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // These locals hide the fixture's members, so counts and logs start from zero in each
        // case. The io_context and the typing recorder are shared.
        auto services = std::make_shared<FakeServices>(io);
        services->toolInstalledSince = c.installedSince;
        auto composer =
            std::make_shared<FollowUpComposer<FakeAttachment>>(io.get_executor(), services, typing);
        FollowUpChat chat = localChat();
        chat.situation.cannotRun = "The Claude Code CLI is not installed";
        composer->setChat(chat);
        composer->setDraft("fix the build");
        EXPECT_FALSE(composer->send()) << "nothing is cleared before the tools were looked for";
        EXPECT_FALSE(composer->send()) << "a second press waits for the same probe";
        if (c.otherChatOpened) {
            // A copy that differs in its id alone, still with the reason set, so the outcome can
            // depend on nothing but the change of chat.
            FollowUpChat other = chat;
            other.id = SessionID("other-chat");
            composer->setChat(other);
        }
        drain();
        EXPECT_EQ(services->probes, 1);
        if (c.sends) {
            ASSERT_EQ(services->sent.size(), 1u);
            EXPECT_EQ(services->sent[0].text, "fix the build [prepared]");
            EXPECT_TRUE(services->errors.empty());
            EXPECT_TRUE(composer->content().empty());
        } else {
            EXPECT_TRUE(services->sent.empty());
            EXPECT_EQ(composer->content().draft, "fix the build");
            // With another chat open, the probe's good news leads to neither a send nor an error,
            // and the draft stays.
            EXPECT_EQ(services->errors.size(), c.installedSince ? 0u : 1u);
        }
    }
}

TEST_F(FollowUpComposerTest, AnUnreadableFileStaysInTheComposerAndIsNamedWhileTheRestGoes) {
    composer->setDraft("see these");
    // The missing file sits between two readable ones, which shows that the files after it still
    // go and in their order.
    composer->addAttachments({file("a.txt"), file("gone.txt", false), file("b.txt")});
    sendAndDrain();
    EXPECT_EQ(services->sent, (std::vector<Sent>{{"see these [prepared]",
                                                  {PendingAttachment{"a.txt", "bytes of a.txt"},
                                                   PendingAttachment{"b.txt", "bytes of b.txt"}}}}));
    EXPECT_EQ(composer->content().draft, "");
    EXPECT_EQ(composer->content().attachments, std::vector<FakeAttachment>{file("gone.txt", false)});
    EXPECT_EQ(services->errors, std::vector<std::string>{"Couldn't attach gone.txt: it is gone."});
}

TEST_F(FollowUpComposerTest, OnlyUnreadableFilesAndNoTextSendNothing) {
    composer->addAttachments({file("gone.txt", false)});
    // send() still returns true here: there is a file to send, and that it cannot be read turns
    // out later, during the drain. The file then returns to the composer.
    sendAndDrain();
    EXPECT_TRUE(services->sent.empty());
    EXPECT_EQ(composer->content().attachments, std::vector<FakeAttachment>{file("gone.txt", false)});
    EXPECT_EQ(services->errors.size(), 1u);
}

TEST_F(FollowUpComposerTest, AChatOnAnotherMacGetsTheTextAndTheFilesStayHere) {
    FollowUpChat remote = localChat();
    remote.onAnotherMac = true;
    composer->setChat(remote);
    composer->setDraft("go on");
    composer->addAttachments({file("a.png"), file("b.txt")});
    sendAndDrain();
    EXPECT_EQ(services->reads, 0) << "nothing of this computer's files is read for another computer";
    EXPECT_EQ(services->sent, (std::vector<Sent>{{"go on [prepared]", {}}}));
    EXPECT_EQ(composer->content().attachments, (std::vector<FakeAttachment>{file("a.png"), file("b.txt")}));
    ASSERT_EQ(services->errors.size(), 1u);
    // One message names both files that stayed behind.
    EXPECT_NE(services->errors[0].find("a.png, b.txt"), std::string::npos) << services->errors[0];
}

TEST_F(FollowUpComposerTest, AFailedSendPutsTheMessageBackAheadOfWhatWasTypedSince) {
    services->holdSends = true;
    services->handsOver = false;
    composer->setDraft(" first thought \n");
    composer->addAttachments({file("a.txt")});
    // The drain ends with the delivery waiting at the gate: logged in `sent`, but not yet
    // answered.
    sendAndDrain();
    ASSERT_EQ(services->sent.size(), 1u);

    // The user goes on writing while the send is on its way.
    composer->setDraft("second thought");
    composer->addAttachments({file("b.txt")});
    // Ends the wait, and the delivery now reports failure.
    services->gate.cancel();
    drain();

    // The text returns in its trimmed form and in front, with a blank line before the newer text.
    // The files follow the same order, a.txt before b.txt.
    EXPECT_EQ(composer->content().draft, "first thought\n\nsecond thought");
    EXPECT_EQ(composer->content().attachments, (std::vector<FakeAttachment>{file("a.txt"), file("b.txt")}));
    EXPECT_TRUE(services->errors.empty()) << "the store's own error stands";
}

TEST_F(FollowUpComposerTest, AFailedSendIntoAnUntouchedComposerRestoresItAsItWas) {
    services->handsOver = false;
    composer->setDraft("only this");
    sendAndDrain();
    // With nothing typed in the meantime, no blank line is added.
    EXPECT_EQ(composer->content().draft, "only this");
    EXPECT_TRUE(composer->content().attachments.empty());
}

TEST_F(FollowUpComposerTest, TheDraftStaysAcrossAChatSwitchAndStreamsToTheOpenChat) {
    composer->setDraft("half");
    composer->addAttachments({file("a.txt")});
    // The switch carries the draft along but does not announce it to chat-b; the first thing that
    // chat hears is the next edit, "half done".
    composer->setChat(localChat("chat-b", "/trees/b"));
    EXPECT_EQ(composer->content().draft, "half");
    EXPECT_EQ(composer->content().attachments.size(), 1u);
    composer->setDraft("half done");

    FollowUpChat archived = localChat("chat-b");
    archived.situation.archived = true;
    composer->setChat(archived);
    composer->setDraft("half done, archived");
    composer->leave();

    EXPECT_EQ(typing->calls, (std::vector<std::string>{"changed chat-a 'half'", "ended chat-a",
                                                       "changed chat-b 'half done'", "ended chat-b"}))
        << "switching ends the chat left; an archived chat streams nothing; leaving ends the open one";
}

TEST_F(FollowUpComposerTest, SendingEndsThisDevicesTypingState) {
    composer->setDraft("hi");
    sendAndDrain();
    // Clearing the composer goes out as a change to empty text. There is no "ended" call, because
    // the chat is still open.
    EXPECT_EQ(typing->calls, (std::vector<std::string>{"changed chat-a 'hi'", "changed chat-a ''"}));
}

TEST_F(FollowUpComposerTest, ACancelledMessageComesBackIntoTheComposer) {
    // The second file's path climbs out of the worktree, so it must be left out while the files
    // before and after it come back.
    const QueuedMessage queued{"q-1",
                               "queued words",
                               {QueuedAttachment{"f-1", "a.png", ".morvane/attachments/1/a.png"},
                                QueuedAttachment{"f-2", "evil", "../../home/user/.ssh/id_ed25519"},
                                QueuedAttachment{"f-3", "b.txt", ".morvane/attachments/1/b.txt"}}};
    const FakeAttachment a{"restored-f-1", "a.png", "/trees/a/.morvane/attachments/1/a.png", "", true};
    const FakeAttachment b{"restored-f-3", "b.txt", "/trees/a/.morvane/attachments/1/b.txt", "", true};
    struct Case {
        const char* what;
        std::string draft;
        std::vector<FakeAttachment> attachments;
        std::optional<std::string> worktree;
        std::string expectedDraft;
        std::vector<FakeAttachment> expectedAttachments;
    };
    // Text typed since stays in front and the queued words follow after a blank line, with the
    // draft's own trailing line break not adding a second one. Files already attached keep their
    // place too. Without a worktree a relative path cannot be resolved, so the text comes back
    // alone.
    const Case cases[] = {
        {"empty composer", "", {}, "/trees/a", "queued words", {a, b}},
        {"only whitespace typed", " \n", {}, "/trees/a", "queued words", {a, b}},
        {"text typed", "newer text\n", {}, "/trees/a", "newer text\n\nqueued words", {a, b}},
        {"a file attached", "", {file("c.txt")}, "/trees/a", "queued words", {file("c.txt"), a, b}},
        {"no worktree", "", {}, std::nullopt, "queued words", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new composer drops the draft and files left by the case before.
        composer = std::make_shared<FollowUpComposer<FakeAttachment>>(io.get_executor(), services, typing);
        composer->setChat(localChat("chat-a", c.worktree));
        composer->setDraft(c.draft);
        composer->addAttachments(c.attachments);
        services->takenBack = queued;
        cancel("q-1");
        EXPECT_EQ(composer->content().draft, c.expectedDraft);
        EXPECT_EQ(composer->content().attachments, c.expectedAttachments);
    }
}

TEST_F(FollowUpComposerTest, CancellingWhatTheStoreNoLongerHoldsChangesNothing) {
    composer->setDraft("keep");
    services->takenBack = std::nullopt;
    cancel("q-sent");
    // The store is asked even though it has nothing to give back.
    EXPECT_EQ(services->cancelled, std::vector<std::string>{"q-sent"});
    EXPECT_EQ(composer->content().draft, "keep");
}

TEST_F(FollowUpComposerTest, ACancelledMessageTakesTheWorktreeOfTheChatItWasQueuedIn) {
    services->takenBack = QueuedMessage{"q-1", "", {QueuedAttachment{"f-1", "a.png", "x/a.png"}}};
    // Nothing runs before the drain, so chat-b is already open when the store answers. The file
    // must still resolve under /trees/a, which means that the worktree is settled when
    // cancelQueued is called, not when the answer arrives.
    asio::co_spawn(io, composer->cancelQueued(QueuedMessage{"q-1", "", {}}), asio::detached);
    composer->setChat(localChat("chat-b", "/trees/b"));
    drain();
    ASSERT_EQ(composer->content().attachments.size(), 1u);
    EXPECT_EQ(composer->content().attachments[0].path, "/trees/a/x/a.png");
}

TEST(SendRules, AQueuedMessageShowsItsTextElseItsFileNames) {
    const std::vector<QueuedAttachment> files{{"1", "a.png", "p/a.png"}, {"2", "b.txt", "p/b.txt"}};
    EXPECT_EQ(queuedDisplayText({"m", "", files}), "a.png, b.txt");
    EXPECT_EQ(queuedDisplayText({"m", "   ", files}), "   ");
    EXPECT_EQ(queuedDisplayText({"m", "do it\nnow", files}), "do it\nnow");
    EXPECT_EQ(queuedDisplayText({"m", "", {}}), "");
}

TEST(SendRules, AQueuedFileIsFoundOnlyInsideTheWorktree) {
    struct Case {
        std::string relative;
        std::optional<std::string> expected;
    };
    // The path is judged after its dots are resolved: "./x/../a.png" comes to /tree/a.png, while
    // "x/../../outside.txt" ends one level above the tree. An absolute path is refused because
    // joining it with std::filesystem would replace the tree altogether. The empty path and "."
    // name no file inside it.
    const Case cases[] = {
        {".morvane/attachments/1/a.png", "/tree/.morvane/attachments/1/a.png"},
        {"./x/../a.png", "/tree/a.png"},
        {"", std::nullopt},
        {"/etc/passwd", std::nullopt},
        {"../outside.txt", std::nullopt},
        {"x/../../outside.txt", std::nullopt},
        {".", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.relative);
        const std::optional<std::filesystem::path> path =
            queuedAttachmentPath("/tree", {"1", "f", c.relative});
        EXPECT_EQ(path ? std::optional<std::string>(path->string()) : std::nullopt, c.expected);
    }
}

TEST(SendRules, AppendedTextFollowsABlankLine) {
    // The draft's own line break is dropped before the blank line is added, so there are two line
    // breaks and not three.
    EXPECT_EQ(draftWithAppended("mine\n", "queued"), "mine\n\nqueued");
    EXPECT_EQ(draftWithAppended(" ", "queued"), "queued");
    // Adding nothing leaves the draft alone, without a trailing blank line.
    EXPECT_EQ(draftWithAppended("mine", ""), "mine");
}

} // namespace
} // namespace morvane
