#pragma once

// What the open chat's composer shows and allows, decided without Qt: whether there is anything
// to send, the field's placeholder and lock, which of the trailing controls shows with its help,
// and the wording of the notice shown while another device types into the chat. The composer
// widget draws what these answer from the values it is given.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "MorvaneCore/AppStore/State/StoreValueTypes.h"

namespace morvane {

// Someone composing a message for this chat on another of the user's devices.
struct RemoteTypingNotice {
    std::string deviceName; // may be empty: the device did not name itself
    std::string text;       // what they have typed so far, possibly empty

    bool operator==(const RemoteTypingNotice&) const = default;
};

// The notice for the store's typing state of the open chat, if any.
std::optional<RemoteTypingNotice> remoteTypingNotice(const ComposerTypingState* state);

// What the composer's rules read of the open chat and the view.
struct ComposerSituation {
    bool hasOpenChat = false;
    bool archived = false; // without an open chat the composer counts as not archived
    bool busy = false;     // the agent is in the middle of a turn
    std::optional<RemoteTypingNotice> remoteTyping;
    // Why the agent of the next turn cannot run, when it cannot: a send would fail at once.
    std::optional<std::string> cannotRun;

    bool operator==(const ComposerSituation&) const = default;
};

namespace ComposerText {
inline constexpr std::string_view archivedPlaceholder = "Unarchive to send messages\u2026";
inline constexpr std::string_view placeholder = "Message the agent\u2026";
inline constexpr std::string_view typingSuffix = " is typing\u2026";
inline constexpr std::string_view unnamedDevice = "Another device";
inline constexpr std::string_view typingHelp =
    "Someone is composing a message for this chat on another device. "
    "The composer unlocks when they send or stop.";
inline constexpr std::string_view unarchiveTitle = "Unarchive";
inline constexpr std::string_view unarchiveHelp = "Unarchive this chat to send messages and interact with it";
inline constexpr std::string_view queueHelp =
    "Queue this message \u2014 it sends when the agent finishes its turn";
inline constexpr std::string_view interruptHelp = "Interrupt the running turn";
} // namespace ComposerText

// The typing notice shows at most this many lines of the other device's text, newest end kept.
inline constexpr int remoteTypingTextLines = 4;

// Whether the composer holds something to send: a text with more than whitespace, or a file.
// Nothing else counts (not the chat, its archiving or another device typing).
bool canSend(std::string_view draft, std::size_t attachmentCount);

// "<device> is typing…"; a name of nothing but whitespace reads as "Another device".
std::string remoteTypingTitle(const RemoteTypingNotice& notice);

std::string composerPlaceholder(const ComposerSituation& situation);
// The field takes input only for an open chat that is neither archived nor typed into elsewhere.
bool composerFieldEnabled(const ComposerSituation& situation);
// The attachments stay in the composer while the chat is archived, but their bar hides.
bool composerShowsAttachments(const ComposerSituation& situation, std::size_t attachmentCount);
// Whether a change of the draft is streamed to the user's other devices as this device typing.
bool composerBroadcastsDraft(const ComposerSituation& situation);

struct ComposerTrailingControl {
    enum class Kind { unarchive, send, interrupt };
    Kind kind = Kind::send;
    bool enabled = true;
    std::string help;

    bool operator==(const ComposerTrailingControl&) const = default;
};

// The one control beside the field: unarchive for an archived chat; otherwise send, unless the
// agent is busy and there is nothing to send, when the same place interrupts the turn. While the
// agent cannot run, send is off and its help is the reason.
// `submitHelp` is the submit mode's own help, shown by the send button while the agent is idle.
ComposerTrailingControl composerTrailingControl(const ComposerSituation& situation, bool canSend,
                                                std::string_view submitHelp);

} // namespace morvane
