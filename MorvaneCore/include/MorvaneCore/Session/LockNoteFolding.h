#pragma once

// Attaching file-lock notes to the tool calls that edited the locked files. The lock arbitration
// writes a note whenever a chat waits for, acquires or releases a lock; shown as rows of their
// own they bury the work, so each note whose every path traces back to an earlier edit leaves the
// rows and becomes lock lines under the editing calls' cards.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MorvaneCore/Session/TranscriptItem.h"
#include "MorvaneProtocol/AgentEventPayloads.h"
#include "MorvaneProtocol/CodingVocabulary.h"

namespace morvane {

// The files one tool call edited, as an earlier stretch of the transcript reported them, so
// that a lock note in a later stretch can still fold onto that call.
struct PriorEdit {
    std::string toolCallID;
    std::vector<std::string> paths; // relative, normalised, none empty, in the call's order
};
BOOST_DESCRIBE_STRUCT(PriorEdit, (), (toolCallID, paths))

// Lock lines by the toolCallID of the editing call, each call's lines in transcript order.
using LockLines = std::map<std::string, std::vector<NoteLock>, std::less<>>;

struct LockNoteFold {
    std::vector<TranscriptItem> items;
    LockLines lockLines;
};

namespace LockNoteFolding {

// The paths a tool row edits: the "file_path" of "Edit", "Write" and "MultiEdit" or the
// "notebook_path" of "NotebookEdit", with a leading worktreeRoot cut off (a plain text prefix,
// blind to separators), normalised for comparison, empty ones dropped; duplicates stay.
std::vector<std::string> editedPaths(const ToolCall& call, std::optional<std::string_view> worktreeRoot);

// The edits of every tool row with at least one edited path, in row order.
std::vector<PriorEdit> edits(const std::vector<TranscriptItem>& items,
                             std::optional<std::string_view> worktreeRoot);

// Whether a lock path covers an edit path: both non-empty, and their "/"-separated components
// (empty ones left out) agree as far as the shorter of the two goes. The lock path is taken as
// given, so "./src" does not cover "src".
bool lockPathMatches(std::string_view lockPath, std::string_view editPath);

// Folds every lock note whose paths all have an owner, the nearest earlier edit in items or
// else the latest matching element of priorEdits, into lock lines of those owners and removes it
// from the rows. Notes with any ownerless path stay rows and add no line. Pure; never fails.
LockNoteFold foldLockNotes(std::vector<TranscriptItem> items, std::optional<std::string_view> worktreeRoot,
                           const std::vector<PriorEdit>& priorEdits);

} // namespace LockNoteFolding
} // namespace morvane
