#pragma once

// The sidebar's small headers and toggles, decided without Qt: the disclosure headers of a
// project's archived chats and of the archived projects, the toggle that cuts a long chat list
// to its first few chats, the to-do results' header, the archived project row's menu and the
// recents pane's one-line summary. Each toggle flips one field of the window's shared state.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "MorvaneAppRules/RootViewState.h"
#include "MorvaneAppRules/SidebarRowRules.h"
#include "MorvaneCore/Store/SessionSummary.h"
#include "MorvaneProtocol/Identifiers.h"

namespace morvane {

// Which disclosure header it is; each names its own field of the shared state.
enum class DisclosureKind { archivedChats, collapseToggle, archivedProjects };

struct DisclosureHeaderContent {
    std::string text;
    bool open = false; // the chevron turned by 90 degrees
    bool operator==(const DisclosureHeaderContent&) const = default;
};

// "Archived (N)", open while the project's archived chats show.
DisclosureHeaderContent archivedHeader(const RootViewState& state, const ProjectID& project,
                                       std::int64_t count);
// "Show N more" while the project is collapsed (N = total less the collapsed limit), else
// "Show less"; open when not collapsed.
DisclosureHeaderContent collapseToggle(const ProjectID& project, std::int64_t total, bool collapsed);
// "Archived Projects (N)", open while the archived projects are listed.
DisclosureHeaderContent archivedProjectsHeader(const RootViewState& state, std::int64_t count);

// The clicks: each flips its header's set membership or flag in the shared state.
void toggleArchivedChats(RootViewState& state, const ProjectID& project);
// `collapsed` is the value the header was built with.
void toggleCollapsed(RootViewState& state, const ProjectID& project, bool collapsed);
void toggleArchivedProjects(RootViewState& state);

// "To-dos (N)".
std::string todoResultsHeaderText(std::int64_t count);

// The menu of an archived project's row: "Unarchive Project", a divider, "Delete Project…".
std::vector<RowMenuEntry> archivedProjectMenu();

// The recents pane's summary: "No recent chats" for an empty list; else the store's count of
// chats changed in the last day + " recent", then the list's working chats and the chats that
// need the user, the parts joined by " · ".
std::string recentsSummary(const std::vector<SessionSummary>& recents, std::int64_t recentCount);

} // namespace morvane
