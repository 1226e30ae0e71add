#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace morvane {

// A file or pasted image the user attached to an outgoing message. `filename` is the name it
// had for the user and may hold path separators and any characters at all.
struct PendingAttachment {
    std::string filename;
    std::string data;

    friend bool operator==(const PendingAttachment&, const PendingAttachment&) = default;
};

// Hands a message's attachments to the agent as files of the chat's worktree, under
// `directory`, and takes the message the agent was sent apart again for display.
//
// The agent owns the worktree and may have planted symbolic links there, so the folders are
// opened one component at a time without following links, starting from the worktree's own
// descriptor, and every file is created fresh (never through an existing name): a link in the
// way makes the write fail instead of landing outside the worktree.
//
// Threads: stateless; any operation may run on any thread. `materialize` blocks on the disk.
namespace AttachmentMaterializer {

inline constexpr std::string_view directory = ".morvane/attachments";

// Writes each attachment under `directory` of the worktree as "<8 hex digits>-<safe name>" and
// answers the relative paths (".morvane/attachments/<stored name>"), in the attachments' order.
// An empty list makes nothing. Throws std::filesystem::filesystem_error when the folder cannot
// be made or opened (a symbolic link in its place included) or a write fails; files written
// before a failing one stay.
std::vector<std::string> materialize(const std::vector<PendingAttachment>& attachments,
                                     const std::string& worktreeRoot);

// The message followed by a reference block naming the paths (the message unchanged when there
// are none).
std::string augment(std::string_view message, const std::vector<std::string>& referencePaths);

struct SplitMessage {
    std::string text;
    std::vector<std::string> attachmentPaths;

    friend bool operator==(const SplitMessage&, const SplitMessage&) = default;
};

// The inverse of `augment`: the user's own text (trailing blank lines removed) and the paths.
// A message whose tail is not exactly a reference block comes back whole, with no paths.
SplitMessage split(std::string_view augmentedMessage);

// The name to show for a stored path (relative or absolute): its last component without the
// unique prefix.
std::string displayName(std::string_view storedPath);

} // namespace AttachmentMaterializer

} // namespace morvane
