/*
 * Works out what a to-do list shows for a search text, either over groups of to-dos or for a
 * single project. Both entry points build a SearchQuery, filter through the same helper, and
 * choose between list and noMatch by whether any result is left. With no groups, or no to-dos for
 * the project, they return early and content keeps its default.
 */
#include "MorvaneAppRules/TodoSectionRules.h"

#include "MorvaneCore/AppStore/Projects/ProjectRegistry.h"
#include "MorvaneCore/Store/SearchQuery.h"

namespace morvane::TodoSectionRules {

namespace {

std::vector<Todo> matching(const std::vector<Todo>& todos, const SearchQuery& query) {
    std::vector<Todo> found;
    for (const Todo& todo : todos)
        if (ProjectRegistry::todoMatches(todo, query)) found.push_back(todo);
    return found;
}

} // namespace

std::string noMatchText(std::string_view searchText) {
    return "No to-dos match \u201C" + std::string(searchText) + "\u201D.";
}

AllIdeas allIdeas(const std::vector<TodoGroup>& groups, std::string_view searchText) {
    AllIdeas ideas;
    ideas.hasIdeas = !groups.empty();
    if (groups.empty()) return ideas;
    const SearchQuery query(searchText);
    if (query.isEmpty()) {
        ideas.visible = groups;
    } else {
        for (const TodoGroup& group : groups) {
            std::vector<Todo> found = matching(group.todos, query);
            // A group without a hit is left out whole, so after a search each visible group holds
            // at least one match.
            if (found.empty()) continue;
            TodoGroup kept = group;
            kept.todos = std::move(found);
            ideas.visible.push_back(std::move(kept));
        }
    }
    ideas.content = ideas.visible.empty() ? Content::noMatch : Content::list;
    return ideas;
}

ProjectIdeas projectIdeas(const std::vector<TodoGroup>& groups, const ProjectID& projectID,
                          std::string_view searchText) {
    ProjectIdeas ideas;
    const TodoGroup* group = nullptr;
    for (const TodoGroup& candidate : groups)
        if (candidate.projectID && *candidate.projectID == projectID) {
            group = &candidate;
            break;
        }
    if (!group || group->todos.empty()) return ideas;
    // Counted before the filter: 5 to-dos with 2 matches give count 5 and 2 shown.
    ideas.count = group->todos.size();
    const SearchQuery query(searchText);
    ideas.shown = query.isEmpty() ? group->todos : matching(group->todos, query);
    // The summary is given only while no search is active.
    if (query.isEmpty() && !group->summary.empty()) ideas.summary = group->summary;
    ideas.content = ideas.shown.empty() ? Content::noMatch : Content::list;
    return ideas;
}

} // namespace morvane::TodoSectionRules
