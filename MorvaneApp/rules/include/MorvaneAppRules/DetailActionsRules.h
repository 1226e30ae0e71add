#pragma once

// What the open chat's toolbar offers and what its git actions leave in the transcript: the
// "Git" menu's sections and which of its entries may be chosen now, the branch its merges go
// into, and the note each merge, integration, copy and workspace action writes. Pure functions
// of the store's values as they are now; the toolbar draws their answers. Main thread only.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MorvaneCore/Git/IntegrationResult.h"
#include "MorvaneCore/Git/IntegrationStrategy.h"
#include "MorvaneCore/Store/Project.h"
#include "MorvaneCore/Store/Session.h"

namespace morvane::DetailActions {

inline constexpr std::string_view stopTitle = "Stop";
inline constexpr std::string_view stopHelp = "Interrupt the running turn";
inline constexpr std::string_view refreshTitle = "Refresh";
inline constexpr std::string_view gitTitle = "Git";
inline constexpr std::string_view gitHelp = "Merge, or open this chat's worktree for any git command";
inline constexpr std::string_view exportTitle = "Export";
inline constexpr std::string_view exportHelp = "Export the full chat (with backend/debug info) to a file";
inline constexpr std::string_view exportPanelTitle = "Export Chat";
inline constexpr std::string_view exportFailedPrefix = "Export failed: ";
inline constexpr std::string_view discardTitle = "Discard";
inline constexpr std::string_view releaseLocksHelp =
    "Clear this chat's hold on its changed files so other agents waiting on them can proceed. Use if a "
    "lock persists after the work stalls; the lock re-arms once this chat merges or edits again.";
inline constexpr std::string_view releasedLocksNote =
    "Released file locks — agents waiting on these files can proceed.";
// The desktop's own terminal and file manager stand for the system's Terminal and Finder.
inline constexpr std::string_view openedTerminalNote = "Opened worktree in Terminal";
inline constexpr std::string_view revealedNote = "Revealed worktree in the file manager";
inline constexpr std::string_view copiedWorktreeNote = "Copied worktree path";
inline constexpr std::string_view copiedBranchPrefix = "Copied branch name: ";
// Shown on the skerrow entries while this computer keeps no shared trunk to integrate from.
inline constexpr std::string_view skerrowUnavailableHelp =
    "Integration from the shared skerrow trunk is not available on this computer yet.";

inline constexpr std::string_view landedIcon = "checkmark.seal";
inline constexpr std::string_view failedIcon = "exclamationmark.triangle";

// What an entry of the "Git" menu does when chosen.
enum class GitAction {
    integrateChat,
    integrateTrunk,
    squash,
    merge,
    rebase,
    openInTerminal,
    revealInFileManager,
    copyBranch,
    copyWorktree,
    releaseLocks,
};

struct GitEntry {
    GitAction action;
    std::string title;
    std::string symbol; // none for a plain text entry
    bool enabled = true;
    std::string help;
};

struct GitSection {
    std::string heading; // none for a section without a heading
    std::vector<GitEntry> entries;
};

// What the menu reads of the open chat and the view.
struct GitMenuInput {
    bool chatOpen = false;
    bool busy = false;
    bool promoting = false;
    bool skerrowActive = false;
    bool skerrowAvailable = false; // a trunk integration service is there
    bool projectRunning = false;   // some chat of the project has a turn in flight
    std::string promoteTarget;     // the project's default branch, "main" without one
    std::string targetBranch;      // where this chat's merges go
};

// The skerrow section only while skerrow is on, then the merge, workspace, copy and lock
// sections. The whole menu is disabled while a merge runs; that is the menu's, not an entry's.
std::vector<GitSection> gitMenu(const GitMenuInput& input);

// The chat's ship destination in its project; "main" without a chat or project.
std::string targetBranch(const Session* session, const std::optional<Project>& project);

std::string strategyTitle(IntegrationStrategy strategy);

struct Note {
    std::string text;
    std::string icon;
    friend bool operator==(const Note&, const Note&) = default;
};

// A clean merge names the branch and the short commit; a conflict counts the files; none is a
// failure into `target`.
Note integrationNote(IntegrationStrategy strategy, const std::optional<IntegrationResult>& result,
                     const std::string& target);
// `trunk` for the whole trunk, else this chat; a failure prefers the store's `lastError`.
Note promotionNote(bool trunk, bool succeeded, const std::string& base,
                   const std::optional<std::string>& lastError);

} // namespace morvane::DetailActions
