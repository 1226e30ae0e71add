/*
 * Checks the composer's rules as functions of a ComposerSituation: the trailing control, the
 * placeholder, the field lock, draft broadcasting and the attachment strip. Small builders set
 * just the fields a circumstance needs and leave the rest at their defaults, so the tables read as
 * lists of circumstances. Whether there is something to send goes to composerTrailingControl as a
 * separate flag, which lets its table pair a situation with either answer. Where a table combines
 * archiving with another condition, archiving wins.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "MorvaneAppRules/ComposerRules.h"

namespace morvane {
namespace {

using Kind = ComposerTrailingControl::Kind;

// The caller supplies this text, and it comes back as the help of the send button while the chat
// is idle. A busy chat answers with the queue or interrupt help instead.
constexpr std::string_view submitHelp = "Press Ctrl+Return to send. Return and Shift+Return add a new line.";

ComposerSituation openChat() {
    return ComposerSituation{.hasOpenChat = true};
}
ComposerSituation busyChat() {
    return ComposerSituation{.hasOpenChat = true, .busy = true};
}
ComposerSituation archivedChat() {
    return ComposerSituation{.hasOpenChat = true, .archived = true};
}
// An empty device name stands for an unnamed device, not for nobody typing: the notice is still
// present and still counts.
ComposerSituation typedInto(std::string device, bool busy = false) {
    return ComposerSituation{
        .hasOpenChat = true, .busy = busy, .remoteTyping = RemoteTypingNotice{device, ""}};
}

TEST(ComposerRules, SomethingToSendIsATextBeyondWhitespaceOrAFile) {
    // A file is enough by itself, even beside a text of pure whitespace; without one, the text
    // needs at least one other character.
    EXPECT_FALSE(canSend("", 0));
    EXPECT_FALSE(canSend("  \n\t \n", 0));
    EXPECT_TRUE(canSend(" a ", 0));
    EXPECT_TRUE(canSend("", 1));
    EXPECT_TRUE(canSend(" \n", 2));
}

// The string is the reason shown to the user: it replaces the submit help on the disabled send
// button.
ComposerSituation cannotRun(bool busy) {
    return ComposerSituation{.hasOpenChat = true, .busy = busy, .cannotRun = "no tool"};
}

TEST(ComposerRules, TheTrailingControlFollowsArchivingBusinessAndWhatIsTyped) {
    struct Case {
        const char* what;
        ComposerSituation situation;
        bool canSend;
        ComposerTrailingControl expected;
    };
    const std::string queue(ComposerText::queueHelp);
    const std::string interrupt(ComposerText::interruptHelp);
    const std::string unarchive(ComposerText::unarchiveHelp);
    // Read together, the rows give an order of precedence. Archived comes first, then busy with
    // nothing to send, which offers the interrupt. After that an agent that cannot run disables
    // sending and shows its reason. So with "no tool" on a busy chat, typed text gives a disabled
    // send, while an empty field still gives a working interrupt and the turn can be stopped.
    const Case cases[] = {
        {"idle, only whitespace typed", openChat(), false, {Kind::send, false, std::string(submitHelp)}},
        {"idle, a word typed", openChat(), true, {Kind::send, true, std::string(submitHelp)}},
        {"busy, nothing to send", busyChat(), false, {Kind::interrupt, true, interrupt}},
        {"busy, something to send", busyChat(), true, {Kind::send, true, queue}},
        {"archived wins over busy",
         ComposerSituation{.hasOpenChat = true, .archived = true, .busy = true},
         true,
         {Kind::unarchive, true, unarchive}},
        {"another device typing",
         typedInto("Ada's laptop"),
         true,
         {Kind::send, false, std::string(submitHelp)}},
        {"another device typing while busy, nothing typed here",
         typedInto("", true),
         false,
         {Kind::interrupt, true, interrupt}},
        {"no chat open", ComposerSituation{}, true, {Kind::send, true, std::string(submitHelp)}},
        {"the agent cannot run", cannotRun(false), true, {Kind::send, false, "no tool"}},
        {"the agent cannot run, a message for the busy turn",
         cannotRun(true),
         true,
         {Kind::send, false, "no tool"}},
        {"the agent cannot run, busy and nothing typed",
         cannotRun(true),
         false,
         {Kind::interrupt, true, interrupt}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(composerTrailingControl(c.situation, c.canSend, submitHelp), c.expected);
    }
}

TEST(ComposerRules, PlaceholderAndLockSayWhyTheFieldTakesNoInput) {
    struct Case {
        const char* what;
        ComposerSituation situation;
        std::string placeholder;
        bool enabled;
        bool broadcasts;
    };
    // The field lock and broadcasting are separate answers. Another device typing locks the field
    // but leaves broadcasting on, whereas an archived chat or no chat turns both off. With no chat
    // open the placeholder is still the ordinary one, so it cannot be used to tell whether the
    // field is enabled.
    const Case cases[] = {
        {"open chat", openChat(), "Message the agent\u2026", true, true},
        {"busy chat", busyChat(), "Message the agent\u2026", true, true},
        {"archived", archivedChat(), "Unarchive to send messages\u2026", false, false},
        {"archived and typed into elsewhere",
         ComposerSituation{
             .hasOpenChat = true, .archived = true, .remoteTyping = RemoteTypingNotice{"Mini", "x"}},
         "Unarchive to send messages\u2026", false, false},
        {"typed into elsewhere", typedInto("Ada's laptop"), "Ada's laptop is typing\u2026", false, true},
        {"typed into by an unnamed device", typedInto(""), "Another device is typing\u2026", false, true},
        {"no chat open", ComposerSituation{}, "Message the agent\u2026", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(composerPlaceholder(c.situation), c.placeholder);
        EXPECT_EQ(composerFieldEnabled(c.situation), c.enabled);
        EXPECT_EQ(composerBroadcastsDraft(c.situation), c.broadcasts);
    }
}

TEST(ComposerRules, ANamelessDeviceReadsAsAnotherDevice) {
    EXPECT_EQ(remoteTypingTitle({"Ada's laptop", "hello"}), "Ada's laptop is typing\u2026");
    EXPECT_EQ(remoteTypingTitle({"", "hello"}), "Another device is typing\u2026");
    // A name of pure whitespace counts as no name; otherwise the title would start with a gap.
    EXPECT_EQ(remoteTypingTitle({" \t\n", ""}), "Another device is typing\u2026");

    // Follows the nameless case through both steps: the typing state becomes a notice that keeps
    // the draft text, and the fallback wording is applied when the title is made. A null state
    // gives no notice.
    const ComposerTypingState nameless{SessionID("chat-1"), "device-2", "", "half a sentence", Date{}};
    const std::optional<RemoteTypingNotice> notice = remoteTypingNotice(&nameless);
    ASSERT_TRUE(notice);
    EXPECT_EQ(remoteTypingTitle(*notice), "Another device is typing\u2026");
    EXPECT_EQ(notice->text, "half a sentence");
    EXPECT_EQ(remoteTypingNotice(nullptr), std::nullopt);
}

TEST(ComposerRules, AnArchivedChatHidesItsAttachmentsWithoutDroppingThem) {
    // The count is 2 for both chats, so the archived flag alone makes the difference. The rule
    // just answers whether to show them and leaves the attachments with the caller.
    EXPECT_FALSE(composerShowsAttachments(archivedChat(), 2));
    EXPECT_TRUE(composerShowsAttachments(openChat(), 2));
    EXPECT_FALSE(composerShowsAttachments(openChat(), 0));
}

} // namespace
} // namespace morvane
