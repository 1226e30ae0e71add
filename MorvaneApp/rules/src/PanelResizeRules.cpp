/*
 * Holds the arithmetic of resizing panel regions: the permitted sizes, the direction in which each
 * handle grows its region, and the size during a drag, along with the look and placement of edge
 * rails.
 */
#include "MorvaneAppRules/PanelResizeRules.h"

#include <algorithm>

namespace morvane {

double resizedSize(double start, double translation, double sign, ResizeRange range) {
    // Raised first, then lowered, so a range whose bounds cross still answers its upper bound
    // rather than failing as std::clamp would.
    return std::min(std::max(start + translation * sign, range.lower), range.upper);
}

ResizeRange columnWidthRange(double workspaceWidth) {
    // A workspace 1000 wide allows 160 to 500. At 300 wide, half would be 150, below the lower
    // bound, so the upper bound stays at 200.
    return {160, std::max(workspaceWidth / 2, 200.0)};
}

ResizeRange bottomHeightRange(double workspaceHeight) {
    return {120, std::max(workspaceHeight * 0.6, 160.0)};
}

RegionHandle regionHandle(PanelSlot slot) {
    switch (slot) {
    case PanelSlot::left:
        return {ResizeAxis::horizontal, 1};
    case PanelSlot::right:
        // The right column grows as its handle moves left: from 280, a translation of -40 gives
        // 320.
        return {ResizeAxis::horizontal, -1};
    case PanelSlot::bottom:
        break;
    }
    return {ResizeAxis::vertical, -1};
}

ResizeRange regionRange(PanelSlot slot, double workspaceWidth, double workspaceHeight) {
    return slot == PanelSlot::bottom ? bottomHeightRange(workspaceHeight) : columnWidthRange(workspaceWidth);
}

double ResizeDrag::step(double value, double translation, double sign, ResizeRange range) {
    // The translation counts from the start of the drag, so the first value stays the base. From
    // 280, translations of 10 and then 30 give 290 and 310; adding to the latest value would give
    // 320.
    if (!base_) base_ = value;
    return resizedSize(*base_, translation, sign, range);
}

EdgeRailLook edgeRailLook(bool targeted, bool hovering) {
    const bool marked = targeted || hovering;
    return {targeted ? 0.25 : 0.0, marked, marked ? 1.0 : 0.35};
}

RailEdge railChatEdge(PanelSlot slot) {
    switch (slot) {
    case PanelSlot::left:
        return RailEdge::trailing;
    case PanelSlot::right:
        return RailEdge::leading;
    case PanelSlot::bottom:
        break;
    }
    return RailEdge::top;
}

} // namespace morvane
