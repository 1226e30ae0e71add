/*
 * Decides what the message composer shows and allows, from a situation value passed in by the
 * caller and with no state of its own. An archived chat outranks typing on another device, and
 * that outranks normal use, in both the placeholder and the trailing control. The answer of
 * canSend is meant to be handed to composerTrailingControl, which doesn't look at the draft
 * itself.
 */
#include "MorvaneAppRules/ComposerRules.h"

#include "MorvaneProtocol/Text.h"

namespace morvane {

std::optional<RemoteTypingNotice> remoteTypingNotice(const ComposerTypingState* state) {
    if (!state) return std::nullopt;
    return RemoteTypingNotice{state->deviceName, state->text};
}

bool canSend(std::string_view draft, std::size_t attachmentCount) {
    // One attachment is enough to send with an empty draft, while a draft that trims to nothing
    // doesn't count as text.
    return attachmentCount > 0 || !text::trimmed(draft).empty();
}

std::string remoteTypingTitle(const RemoteTypingNotice& notice) {
    const bool unnamed = text::trimmed(notice.deviceName).empty();
    std::string title = unnamed ? std::string(ComposerText::unnamedDevice) : notice.deviceName;
    title += ComposerText::typingSuffix;
    return title;
}

std::string composerPlaceholder(const ComposerSituation& situation) {
    if (situation.archived) return std::string(ComposerText::archivedPlaceholder);
    if (situation.remoteTyping) return remoteTypingTitle(*situation.remoteTyping);
    return std::string(ComposerText::placeholder);
}

bool composerFieldEnabled(const ComposerSituation& situation) {
    return situation.hasOpenChat && !situation.archived && !situation.remoteTyping;
}

bool composerShowsAttachments(const ComposerSituation& situation, std::size_t attachmentCount) {
    return attachmentCount > 0 && !situation.archived;
}

bool composerBroadcastsDraft(const ComposerSituation& situation) {
    return situation.hasOpenChat && !situation.archived;
}

ComposerTrailingControl composerTrailingControl(const ComposerSituation& situation, bool canSend,
                                                std::string_view submitHelp) {
    using Kind = ComposerTrailingControl::Kind;
    if (situation.archived) return {Kind::unarchive, true, std::string(ComposerText::unarchiveHelp)};
    // While busy, the control stays a send button as long as there is something to send, and turns
    // into interrupt only when there is not. A cannotRun reason replaces the help text and
    // disables sending.
    if (!situation.busy || canSend) {
        if (situation.cannotRun) return {Kind::send, false, *situation.cannotRun};
        const std::string_view help = situation.busy ? ComposerText::queueHelp : submitHelp;
        return {Kind::send, canSend && !situation.remoteTyping, std::string(help)};
    }
    return {Kind::interrupt, true, std::string(ComposerText::interruptHelp)};
}

} // namespace morvane
