#pragma once

// How a composed chat starts, free of Qt: whether the send button is on, which of the four
// routes a press takes, and the reading of attached files for the route that carries them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Composer/ComposerStoreActions.h"
#include "Composer/NewChatComposerChoices.h"

namespace morvane {

// Larger files are left out of a message: the whole file is held in memory on its way to the
// chat's worktree.
inline constexpr std::uintmax_t attachmentSizeLimit = 100ull * 1024 * 1024;

// Whether the send button is on: scratch mode and another computer's project need a text, a project
// of this computer a text or an attachment. The mesh route, which carries no attachments, needs a
// text as well, so that a press never does nothing with the button on. It is off while the
// chosen model's agent cannot run where the chat would: the chat would fail at once.
bool canStart(const NewChatComposerState& state, const NewChatComposerChoices& choices,
              const ComposerStoreActions& store);

struct ComposerRoute {
    enum class Kind { none, scratch, anotherMac, mesh, thisMac };
    Kind kind = Kind::none;
    // The project of this computer the mesh and this-Mac routes start in.
    std::optional<Project> project;
};

// The first route whose conditions hold, in the order scratch, another computer, mesh, this computer;
// none when no project is selected or the store no longer has the selected local project.
ComposerRoute chooseRoute(const NewChatComposerState& state, const NewChatComposerChoices& choices,
                          const ComposerStoreActions& store);
// Whether the route starts for this trimmed text and these attachments.
bool routeStarts(ComposerRoute::Kind kind, const std::string& text,
                 const std::vector<ComposerAttachment>& attachments);

// The attachments as the store takes them, in their order: pasted data as it is, files read
// whole. A file that cannot be read, or is larger than the limit, is left out and named in a
// problem sentence. Blocking: run it off the main thread.
ConvertedAttachments readAttachments(const std::vector<ComposerAttachment>& attachments);

} // namespace morvane
