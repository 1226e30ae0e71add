#pragma once

// What the sidebar's rows show and offer, decided without Qt: the marks, texts and tints of a
// chat row, the entries of a chat's and a project's context menu with their enabled states, the
// badges, trunk state and move progress of a project header. The row widgets only draw these
// answers and run the chosen action.

#include <optional>
#include <string>
#include <vector>

#include "MorvaneCore/AppStore/State/AppStoreTypes.h"
#include "MorvaneCore/AppStore/State/StoreValueTypes.h"
#include "MorvaneCore/Store/MoveProgress.h"
#include "MorvaneCore/Store/Project.h"
#include "MorvaneCore/Store/SessionSummary.h"
#include "MorvaneProtocol/Date.h"

namespace morvane {

using app_store::TransferDestination;

// A colour role a row draws in; the widget resolves it with the project's palette.
enum class RowColour {
    primary,
    secondary,
    tertiary,
    white,
    accent,
    attention,
    success,
    yellow,
    red,
    orchestra,
    controlBadge,
    statusDot, // the palette's colour of the chat's status
};

// The Control badge: sRGB red 0.62, green 0.51, blue 0.93.
inline constexpr double controlBadgeRed = 0.62, controlBadgeGreen = 0.51, controlBadgeBlue = 0.93;

struct RowMark {
    std::string symbol;
    RowColour colour = RowColour::secondary;
    std::string tooltip;
    std::string accessibleLabel;
    bool operator==(const RowMark&) const = default;
};

// The values a chat row is drawn from, in the row's order.
struct SessionRowFacts {
    SessionSummary summary;
    bool isSelected = false;
    bool isWaitingForLock = false;
    std::optional<std::string> projectName;
    bool isOrchestraActive = false;
    std::optional<std::string> movedToName;
    std::optional<std::string> arrivedFromName;
    std::optional<std::string> remoteHostName;
};

enum class RowTint { none, attentionPulse, unseenCompletion };

struct SessionRowContent {
    // Leading indicator: the hourglass of a lock wait, else the status dot.
    bool hourglass = false;
    // Title line.
    bool favoriteStar = false;
    std::string title; // on one line
    bool titleSemibold = false;
    std::optional<RowMark> arrivedFrom;
    // Status line: the project group first where a project name is given.
    std::optional<std::string> projectName;
    std::optional<RowMark> remoteHost;
    std::optional<std::string> movedText; // "Moved to …": nothing else follows on the line
    std::string statusLabel;              // empty for a moved chat
    std::string statusTooltip;            // empty: none
    std::vector<RowMark> statusMarks;
    // Trailing cluster.
    std::optional<RowMark> autoShipWarning;
    bool pauseMark = false;
    std::optional<std::string> diffText;
    std::optional<RowColour> unreadDot;
    // Background, bottom layer first.
    bool selectionFill = false;
    RowTint tint = RowTint::none;
    bool operator==(const SessionRowContent&) const = default;
};

SessionRowContent sessionRowContent(const SessionRowFacts& facts);

// "+" added, a space, U+2212 and removed; none without a changed file.
std::optional<std::string> diffStatText(const std::optional<DiffStat>& diff);

// Whose label names a device of the mesh: the first paired device with the id, else
// "another computer".
std::string deviceLabel(const std::vector<PairedDevice>& paired, const std::string& deviceID);
// The row's device names: where the chat moved to (a paired label, else the stored device
// name), where it came from, and its host only where the project name is given.
std::optional<std::string> movedToName(const SessionSummary& summary,
                                       const std::vector<PairedDevice>& paired);
std::optional<std::string> arrivedFromName(const SessionSummary& summary,
                                           const std::vector<PairedDevice>& paired);
std::optional<std::string> remoteHostName(const SessionSummary& summary,
                                          const std::optional<std::string>& projectName,
                                          const std::vector<PairedDevice>& paired);
// The chat is the open one: the same id, and the same host (both absent or equal).
bool isSelectedRow(const SessionSummary& summary, const std::optional<SessionID>& openSessionID,
                   const std::optional<std::string>& openHostID);

// What a menu entry or quick action does.
enum class RowCommand {
    acknowledgeAutoShip,
    markDone,
    renameSession,
    setFavorite,
    setArchived,
    transfer,
    deleteSession,
    restoreHere,
    renameProject,
    moveProject,
    convertProject,
    archiveProject,
    unarchiveProject,
    deleteProject,
};

struct RowAction {
    RowCommand command = RowCommand::renameSession;
    bool value = false; // the new favourite or archive flag
    std::optional<TransferDestination> destination;
    bool operator==(const RowAction& other) const {
        return command == other.command && value == other.value &&
               destination.has_value() == other.destination.has_value() &&
               (!destination || destination->deviceID == other.destination->deviceID);
    }
};

struct RowMenuEntry {
    enum class Kind { action, divider, submenu };
    Kind kind = Kind::action;
    std::string text;
    std::string symbol; // empty: no image
    bool destructive = false;
    bool enabled = true;
    RowAction action;
    std::vector<RowMenuEntry> children; // a submenu's entries
    bool operator==(const RowMenuEntry&) const = default;

    static RowMenuEntry divider() { return {.kind = Kind::divider}; }
};

// A chat's context menu. A chat that moved away offers only "Delete"; a chat of another computer
// offers no "Acknowledge" or "Mark Done", and "Restore Here" when `copiesHere` (this computer
// holds its Copies); "Transfer…" only with destinations.
std::vector<RowMenuEntry> sessionMenu(const SessionSummary& summary,
                                      const std::vector<TransferDestination>& destinations,
                                      bool copiesHere = false);
// The actions a touch swipe would offer elsewhere, leading then trailing: favourite, "Delete"
// from `narrowSidebarThreshold` on, archive; a moved chat keeps only the wide "Delete".
std::vector<RowMenuEntry> sessionQuickActions(const SessionSummary& summary, double sidebarWidth);

// --- Project header ---

struct ProjectHeaderFacts {
    ProjectSummary summary;
    bool localProjectPresent = false;
    bool folderIsControlled = false; // the local project's folder lies in the managed Control folder
    std::optional<MoveProgress> move;
    Date now;
    bool promoting = false;
    bool running = false;
    bool pending = false;
    std::optional<std::string> failure; // read only while pending
    std::string defaultBranch;
};

struct MoveBlockContent {
    double fraction = 0;
    bool stalled = false;
    bool canceling = false;
    RowColour barColour = RowColour::accent;
    std::string phase;
    bool cancelEnabled = true;
    bool operator==(const MoveBlockContent&) const = default;
};

struct TrunkButtonContent {
    enum class Label { spinner, failure, pending, integrated };
    Label label = Label::integrated;
    std::string symbol; // empty for the spinner
    RowColour colour = RowColour::secondary;
    std::string tooltip;
    bool enabled = false;
    bool operator==(const TrunkButtonContent&) const = default;
};

struct ProjectHeaderContent {
    std::string name; // on one line
    bool nameSecondary = false;
    std::vector<RowMark> badges;
    std::optional<std::string> movingText; // in place of the chevron while moving
    bool nameButtonEnabled = true;
    std::string nameTooltip;
    std::vector<RowMenuEntry> menu; // empty: no context menu
    std::optional<TrunkButtonContent> trunk;
    std::optional<MoveBlockContent> move;
    bool operator==(const ProjectHeaderContent&) const = default;
};

inline constexpr const char* movingText = "Moving, this may take a while\u2026";
inline constexpr const char* cancelMoveTooltip = "Stop this move and leave the original where it is";

ProjectHeaderContent projectHeaderContent(const ProjectHeaderFacts& facts);
// A running move stalls when it is not canceling and no update came for `moveStallSeconds`.
bool moveIsStalled(const MoveProgress& move, Date now, double stallSeconds);

} // namespace morvane
