#pragma once

// What the sidebar's top block shows, decided without Qt: the three sidebar modes and their
// switcher's segments (icon, glow, tint, tooltip), the sidebar pane's body height and fade, and
// the recents block's rows and the panes' heights. The views only draw these.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MorvaneAppRules/RootViewState.h"
#include "MorvaneCore/Store/SearchQuery.h"
#include "MorvaneCore/Store/SessionSummary.h"

namespace morvane {

namespace SidebarModes {

// In the switcher's order.
inline constexpr std::array<SidebarMode, 3> all{SidebarMode::recents, SidebarMode::intelligence,
                                                SidebarMode::control};
std::string_view rawValue(SidebarMode mode);
// Exact comparison: "Recents" names no mode.
std::optional<SidebarMode> fromRaw(std::string_view raw);
// "Recents", "Queue", "Control".
std::string_view title(SidebarMode mode);

} // namespace SidebarModes

namespace SidebarModeSwitcherRules {

// What the owner passes in besides the mode.
struct Activity {
    bool afmActive = false; // requests run or wait, or the queue is frozen
    std::int64_t afmWaiting = 0;
    bool afmFrozen = false;
    bool deadlocked = false; // some chats wait on each other's file locks
    bool operator==(const Activity&) const = default;
};

enum class Symbol { clock, sparkles, snowflake, atom };
enum class GlowColour { white, frozenBlue, attention };
// `frozenBlue` is lighter in the dark appearance and darker in the light one.
enum class Tint { primary, secondary, frozenBlue, attention };

struct Icon {
    Symbol symbol = Symbol::clock;
    GlowColour glow = GlowColour::white;
    bool glowing = false;
    bool operator==(const Icon&) const = default;
};

// The frozen queue's glow (sRGB, opaque) and its tint in either appearance.
inline constexpr std::array<double, 3> frozenGlowRGB{0.45, 0.78, 1.0};
inline constexpr std::array<double, 3> frozenTintDarkRGB{0.66, 0.86, 1.0};
inline constexpr std::array<double, 3> frozenTintLightRGB{0.13, 0.46, 0.84};
// One way of the icon's endless pulse, and the fade of a change of its glow.
inline constexpr double pulseSeconds = 1.6;
inline constexpr double glowChangeSeconds = 0.35;
// The glow's opacity at the pulse's peak.
inline constexpr double glowPeakOpacity = 0.5;

// The same whether or not the segment is selected.
Icon icon(SidebarMode segment, const Activity& activity);
// The selected segment is always `primary`.
Tint foreground(SidebarMode segment, SidebarMode selected, const Activity& activity);
std::string helpText(SidebarMode segment, const Activity& activity);

} // namespace SidebarModeSwitcherRules

namespace SidebarPaneRules {

// The height of the fade at the bottom of a clipped body.
inline constexpr double fadeHeight = 22;

// The measured content height, capped at the maximum; the maximum until a positive height was
// measured (0, negative or no number).
double bodyHeight(double maxBodyHeight, double measured);
// The content overflows the body by more than half a point.
bool clipped(double maxBodyHeight, double measured);

} // namespace SidebarPaneRules

namespace SidebarTopSectionRules {

inline constexpr std::size_t recentLimit = 8;
// The recents header counts the chats changed within the last day.
inline constexpr double recentWindowSeconds = 86400;
inline constexpr int paneRows = 8;

// Eight chat rows.
double paneBodyHeight(double sessionCardHeight);
// The line the Queue and Control panes show while their lists are not in this build; empty for
// the recents, which list chats.
std::string_view paneStandIn(SidebarMode mode);
// "recents-" and the chat's id: never the identity of the same chat's row in its project.
std::string recentsRowID(const SessionSummary& row);
// The recent list kept while searching: only its members the query accepts, never chats
// further back. `matches` is the store's test of one chat against the query.
template <class Matches>
std::vector<SessionSummary> filtered(std::vector<SessionSummary> recent, const SearchQuery& query,
                                     const Matches& matches) {
    if (query.isEmpty()) return recent;
    std::erase_if(recent, [&](const SessionSummary& row) { return !matches(row, query); });
    return recent;
}

} // namespace SidebarTopSectionRules

} // namespace morvane
