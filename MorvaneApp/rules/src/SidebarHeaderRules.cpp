/*
 * Builds the texts and open states of the sidebar's collapsible headers, flips those states in
 * RootViewState, and words the recent-chats summary. The header functions only read the state, so
 * a toggle shows up when the header is built again.
 */
#include "MorvaneAppRules/SidebarHeaderRules.h"

#include <algorithm>

namespace morvane {

DisclosureHeaderContent archivedHeader(const RootViewState& state, const ProjectID& project,
                                       std::int64_t count) {
    return {.text = "Archived (" + std::to_string(count) + ")",
            .open = state.expandedArchive().contains(project)};
}

DisclosureHeaderContent collapseToggle(const ProjectID&, std::int64_t total, bool collapsed) {
    // The limit is cast to a signed type so that the subtraction can't wrap around. A total three
    // above the limit gives "Show 3 more".
    const auto hidden = total - static_cast<std::int64_t>(RootViewState::collapsedSessionLimit);
    return {.text = collapsed ? "Show " + std::to_string(hidden) + " more" : std::string("Show less"),
            .open = !collapsed};
}

DisclosureHeaderContent archivedProjectsHeader(const RootViewState& state, std::int64_t count) {
    return {.text = "Archived Projects (" + std::to_string(count) + ")",
            .open = state.archivedProjectsExpanded()};
}

void toggleArchivedChats(RootViewState& state, const ProjectID& project) {
    const bool open = state.expandedArchive().contains(project);
    state.modifyExpandedArchive([&](std::set<ProjectID>& ids) {
        if (open)
            ids.erase(project);
        else
            ids.insert(project);
    });
}

// The caller passes the collapsed state it showed, and the set is brought to the opposite.
// Repeating the call with the same value therefore changes nothing further, unlike
// toggleArchivedChats(), which reads the current state.
void toggleCollapsed(RootViewState& state, const ProjectID& project, bool collapsed) {
    state.modifyCollapsedProjects([&](std::set<ProjectID>& ids) {
        if (collapsed)
            ids.erase(project);
        else
            ids.insert(project);
    });
}

void toggleArchivedProjects(RootViewState& state) {
    state.setArchivedProjectsExpanded(!state.archivedProjectsExpanded());
}

std::string todoResultsHeaderText(std::int64_t count) {
    return "To-dos (" + std::to_string(count) + ")";
}

std::vector<RowMenuEntry> archivedProjectMenu() {
    return {
        {.text = "Unarchive Project", .action = {.command = RowCommand::unarchiveProject}},
        RowMenuEntry::divider(),
        {.text = "Delete Project\u2026",
         .destructive = true,
         .action = {.command = RowCommand::deleteProject}},
    };
}

std::string recentsSummary(const std::vector<SessionSummary>& recents, std::int64_t recentCount) {
    if (recents.empty()) return "No recent chats";
    std::vector<std::string> parts{std::to_string(recentCount) + " recent"};
    const auto working = std::count_if(recents.begin(), recents.end(), [](const SessionSummary& s) {
        return s.status == SessionStatus::provisioning || s.status == SessionStatus::running;
    });
    if (working > 0) parts.push_back(std::to_string(working) + " working");
    // A chat waiting for input counts only if its last turn ended by asking for it; one that
    // merely finished does not need the user.
    const auto needing = std::count_if(recents.begin(), recents.end(), [](const SessionSummary& s) {
        return s.status == SessionStatus::awaitingApproval ||
               (s.status == SessionStatus::awaitingInput && s.disposition == TurnDisposition::awaitingInput);
    });
    if (needing > 0) parts.push_back(std::to_string(needing) + " need" + (needing == 1 ? "s" : "") + " you");
    std::string text;
    for (std::size_t i = 0; i < parts.size(); ++i)
        text += (i ? " \u00b7 " : "") + parts[i];
    return text;
}

} // namespace morvane
