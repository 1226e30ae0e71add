#pragma once

// The rows of the sidebar's list, decided without Qt: which rows the store's state, the search
// text and the window's state call for, in order, each with the identity the list tells rows
// apart by; and the few removes, moves, inserts and changes that turn one list of rows into the
// next, so that a row keeps its widget while the store changes beneath it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "MorvaneAppRules/RootViewState.h"
#include "MorvaneCore/Mesh/PendingSpanfieldDispatch.h"
#include "MorvaneCore/Store/Project.h"
#include "MorvaneCore/Store/SearchQuery.h"
#include "MorvaneCore/Store/SessionSummary.h"
#include "MorvaneCore/Store/Todo.h"
#include "MorvaneProtocol/Identifiers.h"

namespace morvane {

enum class SidebarRowKind {
    searchField,
    modeSwitcher,
    topSection,
    noProjectsHint, // "Add a project to begin"
    projectHeader,
    noChatsHint, // "No chats yet"
    chat,
    pendingDispatch,
    collapseToggle,
    archivedHeader,
    archivedChat,
    todoResultsHeader,
    todoResult,
    archivedProjectsHeader,
    archivedProject,
};

// One row of the list. Only the members of its kind are set.
struct SidebarRow {
    SidebarRowKind kind = SidebarRowKind::searchField;
    // Unique in the list. A chat keeps its identity between its project's chats and its
    // archive, so archiving one moves its row.
    std::string id;
    // The block's project: of its header, chats, waiting rows, toggle and archived header. It
    // and the chat point into the lists the rows were made from, which the holder of the rows
    // keeps alive: a keystroke brings back thousands of rows, and copying their summaries
    // would cost more than the search.
    const ProjectSummary* project = nullptr;
    const SessionSummary* session = nullptr;
    std::optional<PendingSpanfieldDispatch> dispatch;
    // Shares the one list of results a search returned.
    std::shared_ptr<const Todo> todo;
    std::optional<Project> archivedProject;
    // What the project and the chat held, as their keeper numbers their contents (the project's
    // number in the upper half, the chat's in the lower); 0 when they are not numbered, and rows
    // are then told apart by comparing what they point to.
    std::uint64_t version = 0;
    // The toggle's total, the archived header's and the results' and archived projects' counts.
    std::size_t count = 0;
    // The toggle: the project is collapsed; an archived header or the archived projects' header:
    // the rows below it are listed.
    bool collapsed = false;
    bool expanded = false;
    // Chats of a project being moved are dimmed and take no clicks.
    bool moving = false;
    double opacity = 1;
    // A waiting row: it is the one the detail column shows.
    bool open = false;
    // A waiting row's title and status line; a to-do result's title.
    std::string title;
    std::string statusLine;

    friend bool operator==(const SidebarRow& a, const SidebarRow& b);
};

// One project's chats as the store lists them for the sidebar: open top-level chats in
// sidebar order, archived top-level chats newest update first.
struct SidebarChatLists {
    std::span<const SessionSummary> open;
    std::span<const SessionSummary> archived;
    // Optional: a number per chat of each list that changes whenever the chat's contents do
    // (never 0), so that rows are compared without reading their chats.
    std::span<const std::uint32_t> openVersions;
    std::span<const std::uint32_t> archivedVersions;
    // Optional: each chat's row identity, made once rather than on every keystroke.
    std::span<const std::string> openRowIDs;
    std::span<const std::string> archivedRowIDs;
    // Optional while searching: whether the search keeps each chat (non-zero), decided
    // beforehand in one pass; `sessionMatches` is then not asked for that list.
    std::span<const char> openKept;
    std::span<const char> archivedKept;
};

// What the list reads of the store and the window. The rows point into the projects and the
// chat lists, which must outlive them; the other spans are read while `rows` runs only.
struct SidebarListInput {
    std::span<const ProjectSummary> projects; // the sidebar's projects, in display order
    // Optional, as the chats' numbers are: one per project.
    std::span<const std::uint32_t> projectVersions;
    std::vector<SidebarChatLists> chats; // per project, in the same order
    std::span<const PendingSpanfieldDispatch> dispatches;
    std::optional<std::string> openDispatchID;
    std::span<const Project> archivedProjects;
    std::set<ProjectID> movingProjects;
    std::string searchText;
    std::set<ProjectID> collapsedProjects;
    std::set<ProjectID> expandedArchive;
    bool archivedProjectsExpanded = false;
    // The store's search rules: whether a chat matches, and the to-dos that match, in order.
    std::function<bool(const SessionSummary&, const SearchQuery&)> sessionMatches;
    std::function<std::vector<Todo>(const SearchQuery&)> searchTodos;
    // Optional while searching: the to-dos the search finds, in order, found beforehand;
    // `searchTodos` is then not asked. Rows point at these very to-dos.
    std::optional<std::vector<std::shared_ptr<const Todo>>> foundTodos;
    // The status line of a waiting chat; none: empty.
    std::function<std::string(const PendingSpanfieldDispatch&)> dispatchStatus;
};

// The title of a to-do result: its summary when not empty, else its first non-empty line,
// else its text.
std::string todoResultTitle(const Todo& todo);

// The rows for the store's state and the window's, in order.
std::vector<SidebarRow> sidebarRows(const SidebarListInput& input);

// The steps that turn one list into another, in the order they are applied: removals from the
// old list (each run by its index at the time, last first), then moves (each `from` and
// `before` as the list stands at that step, as a model announces a move), then insertions
// (runs by their index in the new list, first first), then the changed rows (runs of indexes
// in the new list). When there would be more steps than `maxSteps`, `relayout` is set and the
// steps are left empty: the whole list is then replaced in one layout change, its rows mapped
// by identity (`previousIndex`).
struct SidebarListDiff {
    struct Run {
        std::size_t first = 0;
        std::size_t count = 0;
        friend bool operator==(const Run&, const Run&) = default;
    };
    struct Move {
        std::size_t from = 0;
        std::size_t before = 0;
        friend bool operator==(const Move&, const Move&) = default;
    };
    std::vector<Run> removals;
    std::vector<Move> moves;
    std::vector<Run> insertions;
    std::vector<Run> changes;
    bool relayout = false;
    // Per row of the new list: the row of the old list with its identity, if any.
    std::vector<std::optional<std::size_t>> previousIndex;

    bool empty() const {
        return !relayout && removals.empty() && moves.empty() && insertions.empty() && changes.empty();
    }
};

inline constexpr std::size_t sidebarDiffMaxSteps = 48;

SidebarListDiff diffSidebarRows(const std::vector<SidebarRow>& before, const std::vector<SidebarRow>& after,
                                std::size_t maxSteps = sidebarDiffMaxSteps);

} // namespace morvane
