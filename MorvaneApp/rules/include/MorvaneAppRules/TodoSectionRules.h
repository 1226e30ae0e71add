#pragma once

// What the two ideas sections show: every open idea grouped per project (the home dashboard),
// and the open ideas of one project (its page), each filtered by the section's own search
// text. Both read the store's grouped list and keep no copy of it.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MorvaneCore/Store/TodoGroup.h"
#include "MorvaneProtocol/Identifiers.h"

namespace morvane::TodoSectionRules {

inline constexpr std::string_view title = "To-Do";
inline constexpr std::string_view addIdeaTitle = "Add idea";
inline constexpr std::string_view addIdeaHelp = "Capture a new idea (Ctrl+T)";
inline constexpr std::string_view addProjectIdeaHelp = "Capture an idea for this project (Ctrl+T)";
inline constexpr std::string_view searchPlaceholder = "Search to-dos";
inline constexpr std::string_view noIdeasText = "No ideas yet \u2014 press Ctrl+T to jot one down.";
inline constexpr std::string_view noProjectIdeasText =
    "No ideas for this project yet \u2014 press Ctrl+T to jot one down.";
inline constexpr std::string_view unassignedName = "Unassigned";

// "No to-dos match “<search text as typed>”."
std::string noMatchText(std::string_view searchText);

enum class Content { noIdeas, list, noMatch };

// The section of all ideas.
struct AllIdeas {
    // Whether there is anything to search: the search box and the ordering toggle show only then.
    bool hasIdeas = false;
    Content content = Content::noIdeas;
    // The groups with at least one matching idea, each holding only its matches.
    std::vector<TodoGroup> visible;
};
AllIdeas allIdeas(const std::vector<TodoGroup>& groups, std::string_view searchText);

// The section of one project's ideas.
struct ProjectIdeas {
    // The unfiltered number, for the count badge; 0 hides the badge, the box and the toggle.
    std::size_t count = 0;
    Content content = Content::noIdeas;
    // The group's summary, shown above the list only while nothing is searched.
    std::optional<std::string> summary;
    std::vector<Todo> shown;
};
// The project's group is the first one naming it; the unassigned group never matches.
ProjectIdeas projectIdeas(const std::vector<TodoGroup>& groups, const ProjectID& projectID,
                          std::string_view searchText);

} // namespace morvane::TodoSectionRules
