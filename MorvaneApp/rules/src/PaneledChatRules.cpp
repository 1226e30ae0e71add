/*
 * Derives what the chat with its surrounding panels displays: region sizes, panel subtitles and
 * the contents of the panels menu. Stored sizes are fitted to the workspace when computed and are
 * not written back. The menu model reads the layout store through its observed accessors.
 */
#include "MorvaneAppRules/PaneledChatRules.h"

#include <algorithm>
#include <cmath>

#include "MorvaneAppRules/PanelContent.h"
#include "MorvaneAppRules/PanelLayoutStore.h"
#include "MorvaneCore/Store/Session.h"
#include "MorvaneCore/Store/SessionSummary.h"

namespace morvane::PaneledChat {

double storedSize(const PanelLayout& layout, PanelSlot slot) {
    switch (slot) {
    case PanelSlot::left:
        return layout.leftWidth;
    case PanelSlot::right:
        return layout.rightWidth;
    case PanelSlot::bottom:
        break;
    }
    return layout.bottomHeight;
}

double drawnSize(double stored, ResizeRange range) {
    // NaN fails both comparisons below and would come out as the drawn size.
    if (std::isnan(stored)) return range.lower;
    return std::min(std::max(stored, range.lower), range.upper);
}

RegionGeometry regionGeometry(const PanelLayout& layout, PanelSlot slot, double workspaceWidth,
                              double workspaceHeight, double chatMinimum) {
    RegionGeometry geometry;
    geometry.slot = slot;
    geometry.handle = regionHandle(slot);
    geometry.handleRange = regionRange(slot, workspaceWidth, workspaceHeight);
    // The handle carries the stored size, while drawnSize below may be smaller or larger after
    // fitting.
    geometry.handleValue = storedSize(layout, slot);
    geometry.panelCount = layout.column(slot).size();
    geometry.filled = geometry.panelCount > 0;
    // Returning here also protects the divider count: it is unsigned, and 0 - 1 would wrap to a
    // huge number.
    if (!geometry.filled) return geometry;
    geometry.dividerCount = geometry.panelCount - 1;
    geometry.drawnSize = drawnSize(geometry.handleValue, geometry.handleRange);
    if (slot == PanelSlot::bottom) return geometry;
    const PanelSlot other = slot == PanelSlot::left ? PanelSlot::right : PanelSlot::left;
    if (layout.column(other).empty()) return geometry;
    // Alone, a column takes at most half the workspace; two could take all of it and leave the
    // chat too narrow to read.
    const double otherDrawn = drawnSize(storedSize(layout, other), geometry.handleRange);
    // Both handles stand between the columns and the chat. Shares are taken down to whole points,
    // so that the two drawn never add up to more than the room.
    const double room = workspaceWidth - std::max(chatMinimum, chatMinimumWidth) - 2 * handleThickness;
    // Left and right share one width range, so the range of this column also fits the other one's
    // size.
    const double wanted = geometry.drawnSize + otherDrawn;
    // Each column gives way in proportion. With room for 601 and wishes of 400 and 300, the shares
    // are 343 and 257, which add up to 600. columnGiveWayFloor takes precedence when a share falls
    // below it, also when the room is negative.
    if (wanted > room)
        geometry.drawnSize = std::max(columnGiveWayFloor, std::floor(room * geometry.drawnSize / wanted));
    return geometry;
}

std::string lastPathComponent(std::string_view path) {
    while (path.size() > 1 && path.back() == '/')
        path.remove_suffix(1);
    // Without this case the root would give an empty name, as nothing follows its slash. "/a/b/"
    // gives "b".
    if (path == "/") return "/";
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string worktreeName(const Session* openSession) {
    const std::optional<std::string> worktree = PanelContent::worktreeOf(openSession);
    if (!worktree) return std::string(noWorktreeSubtitle);
    return lastPathComponent(*worktree);
}

std::size_t subagentCount(const std::vector<SessionSummary>& summaries, const SessionID& chat) {
    return static_cast<std::size_t>(
        std::count_if(summaries.begin(), summaries.end(), [&](const SessionSummary& s) {
            // Matches sessions the chat spawned directly and those whose root spawner it is. One
            // that meets both conditions is counted once.
            return s.spawnedBySessionID == chat || s.rootSpawnedBySessionID == chat;
        }));
}

namespace {

std::string counted(std::int64_t n, std::string_view none, std::string_view one, std::string_view many) {
    if (n == 0) return std::string(none);
    if (n == 1) return std::string(one);
    // The plural text brings its own leading space: 3 and " emissions" give "3 emissions".
    return std::to_string(n) + std::string(many);
}

} // namespace

std::string subtitle(PanelKind kind, const PanelSubtitleInputs& inputs) {
    switch (kind) {
    case PanelKind::fileExplorer:
    case PanelKind::terminal:
    case PanelKind::vmMonitor:
        return worktreeName(inputs.openSession);
    case PanelKind::editor:
        // An empty file path is treated like no selection.
        if (!inputs.selectedFile || inputs.selectedFile->empty()) return std::string(noFileSubtitle);
        return lastPathComponent(*inputs.selectedFile);
    case PanelKind::subagents:
        if (!inputs.openSession) return std::string(noChatSubtitle);
        return counted(static_cast<std::int64_t>(inputs.subagents), "No subagents", "1 subagent",
                       " subagents");
    case PanelKind::tolmViewer:
        break;
    }
    if (!inputs.openSession) return std::string(noChatSubtitle);
    return counted(inputs.emissions, "No emissions", "1 emission", " emissions");
}

LayoutMenuLabel layoutMenuLabel(const PanelLayout& layout, bool matchesWorking,
                                const std::optional<PanelLayoutID>& defaultLayoutID) {
    // The checkmark comes first, so a default layout that also matches the working one shows
    // neither the house nor the default mark.
    if (matchesWorking) return {layout.name, "checkmark"};
    if (defaultLayoutID && *defaultLayoutID == layout.id)
        return {layout.name + std::string(defaultLayoutMark), "house"};
    return {layout.name, std::nullopt};
}

std::string_view slotLabel(PanelSlot slot) {
    switch (slot) {
    case PanelSlot::left:
        return "Left column";
    case PanelSlot::right:
        return "Right column";
    case PanelSlot::bottom:
        break;
    }
    return "Bottom row";
}

std::string_view slotImage(PanelSlot slot) {
    switch (slot) {
    case PanelSlot::left:
        return "sidebar.left";
    case PanelSlot::right:
        return "sidebar.right";
    case PanelSlot::bottom:
        break;
    }
    return "rectangle.bottomhalf.inset.filled";
}

PanelsMenuModel panelsMenuModel(const PanelLayoutStore& panels) {
    PanelsMenuModel model;
    for (PanelKind kind : allCases<PanelKind>()) {
        PanelsMenuModel::KindMenu menu{kind, title(kind), systemImage(kind), {}};
        for (PanelSlot slot : allCases<PanelSlot>())
            menu.slots.push_back({slot, slotLabel(slot), slotImage(slot)});
        model.addPanel.push_back(std::move(menu));
    }
    const std::optional<PanelLayoutID>& defaultID = panels.defaultLayoutID();
    for (const PanelLayout& layout : panels.saved()) {
        // Several layouts can match at once, because sizes and names do not count in the
        // comparison.
        const bool matches = panels.matchesWorking(layout);
        model.layouts.push_back({layout.id, layoutMenuLabel(layout, matches, defaultID), matches});
    }
    // With no saved layouts, matchesWorking is never called, so this is the read that registers
    // the working layout with an observer.
    const PanelLayout& working = panels.working();
    model.offersClear = !working.left.empty() || !working.right.empty() || !working.bottom.empty();
    return model;
}

bool OpenChatWatch::changed(const std::optional<SessionID>& open) {
    // The first call just records the chat and reports no change. Calls with A, A and B answer
    // false, false and true. The separate flag is needed because an empty last_ can also mean that
    // no chat was open.
    const bool first = !seen_;
    seen_ = true;
    if (!first && open == last_) return false;
    last_ = open;
    return !first;
}

} // namespace morvane::PaneledChat
