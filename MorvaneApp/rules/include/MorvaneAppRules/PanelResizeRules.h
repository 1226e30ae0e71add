#pragma once

// The arithmetic behind the workspace's resize handles and the look of its empty-region rails,
// free of Qt so that the sizes a drag reports can be checked without a display.
//
// A drag keeps the size it started from and adds the whole movement so far, rather than adding
// each step to the size last reported: the workspace stores every reported size at once, so
// the handle's value changes under it on every step, and stepwise sums would drift and never
// come back from a clamp.

#include <optional>

#include "MorvaneAppRules/PanelLayout.h"

namespace morvane {

// The sizes a handle may report; `lower` is at most `upper`.
struct ResizeRange {
    double lower = 0;
    double upper = 0;
    bool operator==(const ResizeRange&) const = default;
};

// A handle changes a width (dragged sideways) or a height (dragged up and down).
enum class ResizeAxis { horizontal, vertical };

// The start plus the signed translation, raised to the lower bound, then lowered to the upper.
double resizedSize(double start, double translation, double sign, ResizeRange range);

// The columns: 160 up to the larger of half the workspace's width and 200.
ResizeRange columnWidthRange(double workspaceWidth);
// The bottom row: 120 up to the larger of 0.6 of the workspace's height and 160.
ResizeRange bottomHeightRange(double workspaceHeight);

// Where a region's handle sits and how it moves: with these signs, moving a handle towards the
// chat always enlarges its region.
struct RegionHandle {
    ResizeAxis axis = ResizeAxis::horizontal;
    double sign = 1;
};
RegionHandle regionHandle(PanelSlot slot);
// The range of the region's size in a workspace of that width and height.
ResizeRange regionRange(PanelSlot slot, double workspaceWidth, double workspaceHeight);

// One drag of a handle: the start is the value at the first step and stays until the drag ends.
class ResizeDrag {
public:
    // The size to report for the drag's total translation along the axis, `value` being the
    // size stored now.
    double step(double value, double translation, double sign, ResizeRange range);
    // Forgets the start; the next step begins a new drag.
    void end() { base_.reset(); }
    const std::optional<double>& base() const { return base_; }

private:
    std::optional<double> base_;
};

// How an empty region's rail is drawn: a tint over the whole rail while a panel is dragged over
// it, and a small capsule in the accent colour at full opacity while hovered or targeted, else
// in the secondary colour at 35 %.
struct EdgeRailLook {
    double fillOpacity = 0; // of the accent colour
    bool capsuleAccent = false;
    double capsuleOpacity = 0.35;
    bool operator==(const EdgeRailLook&) const = default;
};
EdgeRailLook edgeRailLook(bool targeted, bool hovering);

// The edge of a rail that faces the chat, where its hairline runs.
enum class RailEdge { leading, trailing, top };
RailEdge railChatEdge(PanelSlot slot);
inline bool railIsVertical(PanelSlot slot) {
    return slot != PanelSlot::bottom;
}

} // namespace morvane
