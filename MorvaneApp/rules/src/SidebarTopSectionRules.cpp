/*
 * Turns a sidebar mode, and the activity behind it, into what a view shows: names, icons, tints,
 * help texts, heights and row ids. The functions keep no state and change nothing, so the same
 * arguments give the same answer and they can be called in any order. The mode switcher's
 * functions read the same activity flags, so a new flag or mode has to be handled in each of them
 * to keep icon, tint and help text in step.
 */
#include "MorvaneAppRules/SidebarTopSectionRules.h"

#include <cmath>

namespace morvane {

namespace SidebarModes {

std::string_view rawValue(SidebarMode mode) {
    switch (mode) {
    case SidebarMode::recents:
        return "recents";
    case SidebarMode::intelligence:
        return "intelligence";
    case SidebarMode::control:
        return "control";
    }
    // Reached only by a value outside the cases above, such as a cast integer, which then counts
    // as recents.
    return "recents";
}

// Searches by comparing with rawValue, so the two directions cannot drift apart. The match is
// exact: "Control" or an empty string gives nullopt, while "control" is found.
std::optional<SidebarMode> fromRaw(std::string_view raw) {
    for (const SidebarMode mode : all)
        if (rawValue(mode) == raw) return mode;
    return std::nullopt;
}

std::string_view title(SidebarMode mode) {
    switch (mode) {
    case SidebarMode::recents:
        return "Recents";
    case SidebarMode::intelligence:
        return "Queue";
    case SidebarMode::control:
        return "Control";
    }
    return "Recents";
}

} // namespace SidebarModes

namespace SidebarModeSwitcherRules {

// Trouble is tested first: a queue that is both frozen and active shows the snowflake, not the
// sparkles.
Icon icon(SidebarMode segment, const Activity& activity) {
    switch (segment) {
    case SidebarMode::intelligence:
        if (activity.afmFrozen) return {Symbol::snowflake, GlowColour::frozenBlue, true};
        return {Symbol::sparkles, GlowColour::white, activity.afmActive};
    case SidebarMode::control:
        if (activity.deadlocked) return {Symbol::atom, GlowColour::attention, true};
        return {Symbol::atom, GlowColour::white, false};
    case SidebarMode::recents:
        break;
    }
    return {Symbol::clock, GlowColour::white, false};
}

// Selection outranks trouble, so a selected segment stays primary even while frozen or deadlocked;
// the warning tints appear on unselected segments only.
Tint foreground(SidebarMode segment, SidebarMode selected, const Activity& activity) {
    if (segment == selected) return Tint::primary;
    if (segment == SidebarMode::intelligence && activity.afmFrozen) return Tint::frozenBlue;
    if (segment == SidebarMode::control && activity.deadlocked) return Tint::attention;
    return Tint::secondary;
}

std::string helpText(SidebarMode segment, const Activity& activity) {
    const std::string waiting = std::to_string(activity.afmWaiting);
    switch (segment) {
    case SidebarMode::recents:
        return "Recent chats across every project";
    case SidebarMode::intelligence:
        // Frozen outranks waiting, and waiting outranks busy. With three requests waiting the text
        // ends in "3 held" when frozen and "3 waiting" otherwise; "model is busy" needs an empty
        // queue.
        if (activity.afmFrozen) {
            std::string text = "On-device AI — queue frozen";
            if (activity.afmWaiting >= 1) text += " — " + waiting + " held";
            return text;
        }
        if (activity.afmWaiting >= 1) return "On-device AI queue — " + waiting + " waiting";
        if (activity.afmActive) return "On-device AI — model is busy";
        return "On-device AI queue";
    case SidebarMode::control:
        if (activity.deadlocked)
            return "Morvane Control — file-lock deadlock detected; release one holder to break it";
        return "Morvane Control — container, autoship, file locks, and git activity";
    }
    return {};
}

} // namespace SidebarModeSwitcherRules

namespace SidebarPaneRules {

// A height of zero or less is no usable measurement and takes the full maximum. With a maximum of
// 300, a measured 120 gives 120, 500 gives 300 and 0 gives 300.
double bodyHeight(double maxBodyHeight, double measured) {
    if (measured > 0) return std::min(maxBodyHeight, measured);
    return maxBodyHeight;
}

bool clipped(double maxBodyHeight, double measured) {
    // Half a unit of slack absorbs small differences in measurement: with a maximum of 300, 300.5
    // is not clipped but 301 is.
    return maxBodyHeight + 0.5 < measured;
}

} // namespace SidebarPaneRules

namespace SidebarTopSectionRules {

double paneBodyHeight(double sessionCardHeight) {
    return sessionCardHeight * paneRows;
}

std::string_view paneStandIn(SidebarMode mode) {
    switch (mode) {
    case SidebarMode::recents:
        return {};
    case SidebarMode::intelligence:
        return "No on-device model runs on this computer, so no request waits in this queue.";
    case SidebarMode::control:
        return "The control view's lists of guests and commands are not in this build yet.";
    }
    return {};
}

std::string recentsRowID(const SessionSummary& row) {
    return "recents-" + row.id.rawValue();
}

} // namespace SidebarTopSectionRules

} // namespace morvane
