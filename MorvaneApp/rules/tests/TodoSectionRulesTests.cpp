/*
 * Checks how search text filters a backlog of grouped ideas, across all groups and within one
 * project. Small builders make a constant backlog that the tests share, and results are reduced to
 * identifier lists so that a failure prints readable names. Both rule functions also return a
 * content state, which tells a backlog without ideas from a search without matches.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MorvaneAppRules/TodoSectionRules.h"

namespace morvane {
namespace {

namespace todoRules = TodoSectionRules;

Todo idea(const std::string& id, const std::string& text, std::optional<std::string> summary = std::nullopt) {
    Todo t;
    t.id = TodoID(id);
    t.text = text;
    t.summary = std::move(summary);
    return t;
}

// Without a project the group's projectID stays unset and only its name reads "Unassigned", which
// is how the unassigned group differs from a project of that name.
TodoGroup group(const std::string& id, std::optional<std::string> project, std::vector<Todo> todos,
                std::string summary = {}) {
    TodoGroup g;
    g.id = id;
    if (project) g.projectID = ProjectID(*project);
    g.projectName = project.value_or("Unassigned");
    g.todos = std::move(todos);
    g.summary = std::move(summary);
    return g;
}

std::vector<std::string> todoIDs(const std::vector<Todo>& todos) {
    std::vector<std::string> out;
    for (const Todo& t : todos)
        out.push_back(t.id.rawValue());
    return out;
}

// The expected lists below depend on this wording: "parser" occurs in w1, w2 and u1 with differing
// capitals, "slow" only in the summary of w2, and "uploads" only in a1.
const std::vector<TodoGroup> backlog{
    group("web", "web",
          {idea("w1", "Cache the Parser tables"), idea("w2", "Profile the parser", "slow start-up"),
           idea("w3", "Rename the settings pane")},
          "Parser work first"),
    group("api", "api", {idea("a1", "Retry failed uploads")}),
    group("unassigned", std::nullopt, {idea("u1", "Parser for the web logs")}),
};

TEST(TodoSectionRules, AllIdeasFilterPerGroupAndDropGroupsWithoutMatches) {
    struct Case {
        std::string search;
        todoRules::Content content;
        std::vector<std::vector<std::string>> groups;
    } cases[]{
        {"", todoRules::Content::list, {{"w1", "w2", "w3"}, {"a1"}, {"u1"}}},
        // Blanks and tabs only: an empty query, nothing filtered.
        {" \t  ", todoRules::Content::list, {{"w1", "w2", "w3"}, {"a1"}, {"u1"}}},
        // Two capitalised words, two blanks apart: both must occur, in any order.
        {"PARSER  the", todoRules::Content::list, {{"w1", "w2"}, {"u1"}}},
        // The summary joins the text for the search.
        {"parser slow", todoRules::Content::list, {{"w2"}}},
        {"parser uploads", todoRules::Content::noMatch, {}},
    };
    for (const Case& c : cases) {
        const todoRules::AllIdeas ideas = todoRules::allIdeas(backlog, c.search);
        // Describes the backlog before filtering, so it holds even for the row whose search leaves
        // no group.
        EXPECT_TRUE(ideas.hasIdeas);
        EXPECT_EQ(ideas.content, c.content) << c.search;
        std::vector<std::vector<std::string>> shown;
        for (const TodoGroup& g : ideas.visible)
            shown.push_back(todoIDs(g.todos));
        // The nesting matters: a group kept without matches would appear as an empty inner list
        // and fail the comparison.
        EXPECT_EQ(shown, c.groups) << c.search;
    }
    // A kept group keeps its name and summary.
    const todoRules::AllIdeas filtered = todoRules::allIdeas(backlog, "cache");
    // Stops the test here on a wrong size, since the next line indexes the first group.
    ASSERT_EQ(filtered.visible.size(), 1u);
    EXPECT_EQ(filtered.visible[0].summary, "Parser work first");

    // With no ideas at all the state is noIdeas even though a search is given; noMatch needs
    // something that could have matched.
    const todoRules::AllIdeas none = todoRules::allIdeas({}, "parser");
    EXPECT_FALSE(none.hasIdeas);
    EXPECT_EQ(none.content, todoRules::Content::noIdeas);
}

TEST(TodoSectionRules, ProjectIdeasCountUnfilteredAndHideTheSummaryWhileSearching) {
    const todoRules::ProjectIdeas all = todoRules::projectIdeas(backlog, ProjectID("web"), "");
    EXPECT_EQ(all.count, 3u);
    EXPECT_EQ(todoIDs(all.shown), (std::vector<std::string>{"w1", "w2", "w3"}));
    EXPECT_EQ(all.summary, std::optional<std::string>("Parser work first"));

    const todoRules::ProjectIdeas searched = todoRules::projectIdeas(backlog, ProjectID("web"), "rename");
    EXPECT_EQ(searched.count, 3u) << "the badge counts every idea of the project";
    EXPECT_EQ(todoIDs(searched.shown), (std::vector<std::string>{"w3"}));
    EXPECT_FALSE(searched.summary);

    // The word does occur in a1 of the api group, so this also shows that the search stays inside
    // the project.
    const todoRules::ProjectIdeas missed = todoRules::projectIdeas(backlog, ProjectID("web"), "uploads");
    EXPECT_EQ(missed.content, todoRules::Content::noMatch);
    // The message quotes the search as typed, capitals and blank included.
    EXPECT_EQ(todoRules::noMatchText("Up Loads"), "No to-dos match \u201CUp Loads\u201D.");

    // No group of its own, and the unassigned group never stands in for a project.
    const todoRules::ProjectIdeas empty = todoRules::projectIdeas(backlog, ProjectID("docs"), "");
    EXPECT_EQ(empty.count, 0u);
    EXPECT_EQ(empty.content, todoRules::Content::noIdeas);
    EXPECT_TRUE(empty.shown.empty());
}

} // namespace
} // namespace morvane
