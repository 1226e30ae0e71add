/*
 * Holds the text and path rules for sending: the label of a queued message, the place of its
 * attachments in the worktree, the joining of drafts and the notice about files that stay behind.
 */
#include "MorvaneAppRules/SendRules.h"

namespace morvane {

std::string queuedDisplayText(const QueuedMessage& message) {
    if (!message.text.empty()) return message.text;
    std::string names;
    for (const QueuedAttachment& attachment : message.attachments) {
        if (!names.empty()) names += ", ";
        names += attachment.filename;
    }
    return names;
}

std::optional<std::filesystem::path> queuedAttachmentPath(std::string_view worktree,
                                                          const QueuedAttachment& attachment) {
    // Normalising gathers leftover ".." at the front, so testing the first part is enough:
    // "a/../b" becomes "b" and passes, "a/../../b" becomes "../b" and does not.
    const std::filesystem::path relative = std::filesystem::path(attachment.relativePath).lexically_normal();
    // A rooted path would replace the worktree in the join below instead of extending it.
    if (relative.empty() || relative.has_root_path() || relative.has_root_name()) return std::nullopt;
    const auto first = relative.begin();
    if (first == relative.end() || *first == ".." || relative == ".") return std::nullopt;
    return std::filesystem::path(worktree) / relative;
}

std::string draftWithAppended(std::string_view current, std::string_view added) {
    if (text::trimmed(added).empty()) return std::string(current);
    if (text::trimmed(current).empty()) return std::string(added);
    std::string draft(current);
    // Draft "Hi \n" and added "there" become "Hi\n\nthere"; blanks at the start of the added text
    // stay.
    while (!draft.empty() && (draft.back() == '\n' || draft.back() == ' ' || draft.back() == '\t'))
        draft.pop_back();
    draft += "\n\n";
    draft += added;
    return draft;
}

std::string remoteAttachmentsKeptMessage(const std::vector<std::string>& filenames) {
    std::string names;
    for (const std::string& name : filenames) {
        if (!names.empty()) names += ", ";
        names += name;
    }
    return "Files can\u2019t go to a chat on another computer, so they stay in the composer: " + names + ".";
}

} // namespace morvane
