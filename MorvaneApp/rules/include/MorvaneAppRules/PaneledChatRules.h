#pragma once

// What the chat workspace decides without a display: how big each region is drawn in a
// workspace of a given size and how far its handle may go, what each panel's header says
// besides its title, the entries of the "Panels" menu, and when the open chat counts as
// changed.
//
// A stored size is drawn clamped to its region's limits but is never written back clamped:
// only a drag of the region's handle stores a new size, so an arrangement saved on a larger
// screen comes back whole there.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MorvaneAppRules/PanelLayout.h"
#include "MorvaneAppRules/PanelResizeRules.h"
#include "MorvaneProtocol/Identifiers.h"

namespace morvane {

class PanelLayoutStore;
struct Session;
struct SessionSummary;

namespace PaneledChat {

// The extent across an empty region's rail, and across a filled region's handle.
inline constexpr double railThickness = 12;
inline constexpr double handleThickness = 7;
// The least width the chat keeps between two filled columns (or more, when its column needs
// more): they give way to it, each in proportion to its size, down to columnGiveWayFloor, below
// the narrowest a drag makes a column.
inline constexpr double chatMinimumWidth = 400;
inline constexpr double columnGiveWayFloor = 100;

inline constexpr std::string_view panelsMenuTitle = "Panels";
inline constexpr std::string_view panelsMenuImage = "rectangle.split.3x1";
inline constexpr std::string_view panelsMenuHelp = "Add panels around the chat, or apply a saved layout";
inline constexpr std::string_view addPanelSection = "Add panel";
inline constexpr std::string_view layoutsSection = "Layouts";
inline constexpr std::string_view saveLayoutItem = "Save Current Layout…";
inline constexpr std::string_view saveLayoutImage = "square.and.arrow.down";
inline constexpr std::string_view manageLayoutsItem = "Manage Layouts…";
inline constexpr std::string_view manageLayoutsImage = "slider.horizontal.3";
inline constexpr std::string_view clearPanelsItem = "Clear Panels";
inline constexpr std::string_view clearPanelsImage = "xmark.rectangle";

inline constexpr std::string_view saveAlertTitle = "Save Layout";
inline constexpr std::string_view saveAlertPlaceholder = "Layout name";
inline constexpr std::string_view saveAlertMessage =
    "Saves the current panel arrangement. Reusing a name overwrites that layout.";
inline constexpr std::string_view saveAlertCancel = "Cancel";
inline constexpr std::string_view saveAlertSave = "Save";

// What follows the default layout's name in the menu: two spaces, then the word in parentheses.
inline constexpr std::string_view defaultLayoutMark = "  (default)";

inline constexpr std::string_view noWorktreeSubtitle = "No worktree";
inline constexpr std::string_view noFileSubtitle = "No file open";
inline constexpr std::string_view noChatSubtitle = "No chat open";

// The size of the region as the layout stores it: a column's width or the bottom row's height.
double storedSize(const PanelLayout& layout, PanelSlot slot);
// The stored size raised to the range's lower bound, then lowered to its upper one; a size
// that is no number draws at the lower bound.
double drawnSize(double stored, ResizeRange range);

// How one region shows in a workspace (the whole view: both columns, the chat and the bottom
// row) of the given size. An empty region is a rail of railThickness and has no handle. A column
// beside another filled one is drawn narrower when both would leave the chat less than
// `chatMinimum` (at least chatMinimumWidth); its handle still starts from the stored size.
struct RegionGeometry {
    PanelSlot slot = PanelSlot::left;
    bool filled = false;
    std::size_t panelCount = 0;
    // Lines between neighbouring panels: one fewer than the panels.
    std::size_t dividerCount = 0;
    // Across the workspace's edge: the rail's thickness, or the panels' clamped size (the
    // handle comes on top of it).
    double drawnSize = railThickness;
    // What the handle starts a drag from: the stored size, however absurd.
    double handleValue = 0;
    ResizeRange handleRange;
    RegionHandle handle;
    bool operator==(const RegionGeometry&) const = default;
};
RegionGeometry regionGeometry(const PanelLayout& layout, PanelSlot slot, double workspaceWidth,
                              double workspaceHeight, double chatMinimum = chatMinimumWidth);

// --- Panel headers ---

// The last component of a path, a trailing separator aside ("/w/fix-parser/" → "fix-parser").
std::string lastPathComponent(std::string_view path);
// The worktree folder's name of the open chat; "No worktree" with no chat or no worktree.
std::string worktreeName(const Session* openSession);
// The chats the given chat spawned, directly or further down.
std::size_t subagentCount(const std::vector<SessionSummary>& summaries, const SessionID& chat);

// What the headers are worded from, read from the store and the file selection.
struct PanelSubtitleInputs {
    const Session* openSession = nullptr;
    std::optional<std::string> selectedFile;
    std::size_t subagents = 0;
    std::int64_t emissions = 0;
};
// The header's second line for a panel of the kind: the worktree's name, the selected file's
// name, or the count of the chat's subagents or agent-shell emissions.
std::string subtitle(PanelKind kind, const PanelSubtitleInputs& inputs);

// --- The "Panels" menu ---

struct LayoutMenuLabel {
    std::string text;
    // "checkmark" for the layout that matches the working one, "house" for the default.
    std::optional<std::string_view> systemImage;
    bool operator==(const LayoutMenuLabel&) const = default;
};
LayoutMenuLabel layoutMenuLabel(const PanelLayout& layout, bool matchesWorking,
                                const std::optional<PanelLayoutID>& defaultLayoutID);

struct PanelsMenuModel {
    struct SlotItem {
        PanelSlot slot = PanelSlot::left;
        std::string_view label;
        std::string_view systemImage;
    };
    struct KindMenu {
        PanelKind kind = PanelKind::fileExplorer;
        std::string_view title;
        std::string_view systemImage;
        std::vector<SlotItem> slots;
    };
    struct LayoutItem {
        PanelLayoutID id;
        LayoutMenuLabel label;
        // The one that matches the working layout shows as checked.
        bool checked = false;
    };
    // One submenu per kind, in kind order, each with the three regions in slot order.
    std::vector<KindMenu> addPanel;
    // The saved layouts in the store's order; no "Layouts" section when empty.
    std::vector<LayoutItem> layouts;
    // "Clear Panels" shows only while some region holds a panel.
    bool offersClear = false;
};
PanelsMenuModel panelsMenuModel(const PanelLayoutStore& panels);

// "Left column", "Right column", "Bottom row", and their images.
std::string_view slotLabel(PanelSlot slot);
std::string_view slotImage(PanelSlot slot);

// --- Change of chat ---

// Tells when the open chat's id changes, to or from none included; the first look is no change.
class OpenChatWatch {
public:
    bool changed(const std::optional<SessionID>& open);
    // The id at the last look; none before the first.
    const std::optional<SessionID>& last() const { return last_; }

private:
    bool seen_ = false;
    std::optional<SessionID> last_;
};

} // namespace PaneledChat
} // namespace morvane
