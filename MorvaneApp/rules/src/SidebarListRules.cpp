/*
 * Builds the sidebar as one flat list of rows and works out the edits that turn one such list into
 * the next. sidebarRows() walks the projects in order, emitting headers, chats, dispatches and
 * archives, then adds matching to-dos and archived projects. diffSidebarRows() pairs rows by id
 * and uses the row equality to find changed content, so ids must stay stable and unique. Project
 * and session pointers in the rows refer to the input's storage, which must outlive their use.
 */
#include "MorvaneAppRules/SidebarListRules.h"

#include <algorithm>
#include <array>
#include <unordered_map>

namespace morvane {

namespace {

// Splits at the line breaks a search splits at, keeping empty lines.
std::vector<std::string_view> lines(std::string_view s) {
    // Some marks are several bytes long, so a match advances by the mark's full length. A "\r\n"
    // pair matches twice: "a\r\nb" gives "a", "" and "b".
    static constexpr std::array<std::string_view, 7> breaks{"\n",       "\r",           "\v",          "\f",
                                                            "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"};
    std::vector<std::string_view> out;
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t length = 0;
        for (const auto mark : breaks)
            if (s.substr(i, mark.size()) == mark) {
                length = mark.size();
                break;
            }
        if (length == 0) {
            ++i;
            continue;
        }
        out.push_back(s.substr(start, i - start));
        i += length;
        start = i;
    }
    // The rest after the last break is added even if empty, so the result has at least one line.
    out.push_back(s.substr(start));
    return out;
}

SidebarRow plainRow(SidebarRowKind kind, std::string id) {
    SidebarRow row;
    row.kind = kind;
    row.id = std::move(id);
    return row;
}

} // namespace

// Equal nonzero versions stand in for comparing the session and project, whose pointers are then
// not followed. This holds only if the versions change with the content. With version 0, the two
// are compared by value.
bool operator==(const SidebarRow& a, const SidebarRow& b) {
    const auto same = [](const auto* x, const auto* y) { return x == y || (x && y && valueEquals(*x, *y)); };
    return a.kind == b.kind && a.id == b.id && a.count == b.count && a.collapsed == b.collapsed &&
           a.expanded == b.expanded && a.moving == b.moving && a.opacity == b.opacity && a.open == b.open &&
           a.version == b.version && a.title == b.title && a.statusLine == b.statusLine &&
           (a.version != 0 || (same(a.session, b.session) && same(a.project, b.project))) &&
           same(a.todo.get(), b.todo.get()) && valueEquals(a.dispatch, b.dispatch) &&
           valueEquals(a.archivedProject, b.archivedProject);
}

// A nonempty summary wins, then the first line with content: "\n\nBuy milk" gives "Buy milk". Text
// made only of line breaks is returned whole.
std::string todoResultTitle(const Todo& todo) {
    if (todo.summary && !todo.summary->empty()) return *todo.summary;
    for (const auto line : lines(todo.text))
        if (!line.empty()) return std::string(line);
    return todo.text;
}

std::vector<SidebarRow> sidebarRows(const SidebarListInput& input) {
    const SearchQuery query(input.searchText);
    const bool searching = !query.isEmpty();
    std::vector<SidebarRow> out;
    out.reserve(input.projects.size() * 8 + 8);
    out.push_back(plainRow(SidebarRowKind::searchField, "search-field"));
    out.push_back(plainRow(SidebarRowKind::modeSwitcher, "mode-switcher"));
    out.push_back(plainRow(SidebarRowKind::topSection, "top-section"));
    if (input.projects.empty()) out.push_back(plainRow(SidebarRowKind::noProjectsHint, "no-projects-hint"));

    // Indexes into the project's lists.
    std::vector<std::size_t> chats;
    std::vector<std::size_t> archived;
    // Versions are used only when there is one for each project; otherwise rows keep version 0 and
    // are compared by value.
    const bool numbered = input.projectVersions.size() == input.projects.size();
    for (std::size_t p = 0; p < input.projects.size(); ++p) {
        const ProjectSummary& project = input.projects[p];
        const std::string key = project.rowID();
        const SidebarChatLists lists = p < input.chats.size() ? input.chats[p] : SidebarChatLists{};
        const bool moving = input.movingProjects.contains(project.id);
        // The project's version fills the upper 32 bits and a chat's is added below it, so a
        // change to either alters the row's version. Project 3 with chat 5 gives 3 * 4294967296 +
        // 5 = 12884901893.
        const std::uint64_t projectVersion = numbered ? std::uint64_t(input.projectVersions[p]) << 32 : 0;
        const bool openNumbered = numbered && lists.openVersions.size() == lists.open.size();
        const bool archivedNumbered = numbered && lists.archivedVersions.size() == lists.archived.size();
        chats.clear();
        archived.clear();
        // During a search, flags worked out beforehand are used if they match the list's length.
        // Otherwise the callback decides, and without a callback every chat is kept.
        auto keep = [&](std::span<const SessionSummary> list, std::span<const char> kept, std::size_t i) {
            if (!searching) return true;
            if (kept.size() == list.size()) return kept[i] != 0;
            return !input.sessionMatches || input.sessionMatches(list[i], query);
        };
        for (std::size_t i = 0; i < lists.open.size(); ++i)
            if (keep(lists.open, lists.openKept, i)) chats.push_back(i);
        for (std::size_t i = 0; i < lists.archived.size(); ++i)
            if (keep(lists.archived, lists.archivedKept, i)) archived.push_back(i);
        // A project without a matching chat disappears from the search, along with its pending
        // dispatches.
        if (searching && chats.empty() && archived.empty()) continue;

        SidebarRow header = plainRow(SidebarRowKind::projectHeader, "project:" + key);
        header.project = &project;
        header.version = projectVersion;
        header.moving = moving;
        out.push_back(std::move(header));
        if (!searching && chats.empty())
            out.push_back(plainRow(SidebarRowKind::noChatsHint, "no-chats:" + key));

        const bool collapsed = input.collapsedProjects.contains(project.id);
        std::size_t visible = chats.size();
        // A search shows all its matches, even in a collapsed project.
        if (!searching && collapsed) visible = std::min(visible, RootViewState::collapsedSessionLimit);
        for (std::size_t i = 0; i < visible; ++i) {
            const SessionSummary& chat = lists.open[chats[i]];
            // Row ids given by the caller are used only if they cover the whole list. The fallback
            // prefix is the same for open and archived chats, so archiving a chat keeps its id and
            // the diff can treat it as the same row.
            SidebarRow row = plainRow(SidebarRowKind::chat, lists.openRowIDs.size() == lists.open.size()
                                                                ? lists.openRowIDs[chats[i]]
                                                                : "chat:" + chat.sidebarRowID());
            row.project = &project;
            row.session = &chat;
            if (openNumbered) row.version = projectVersion | lists.openVersions[chats[i]];
            row.moving = moving;
            row.opacity = moving ? 0.45 : 1;
            out.push_back(std::move(row));
        }
        // Dispatches follow the visible chats and count neither towards the collapse limit nor
        // towards the search matches.
        for (const auto& dispatch : input.dispatches) {
            if (dispatch.projectID != project.id || project.isRemote()) continue;
            SidebarRow row = plainRow(SidebarRowKind::pendingDispatch, "dispatch:" + dispatch.id);
            row.project = &project;
            row.version = projectVersion;
            row.dispatch = dispatch;
            row.open = input.openDispatchID == dispatch.id;
            row.title = dispatch.titleLine();
            if (input.dispatchStatus) row.statusLine = input.dispatchStatus(dispatch);
            out.push_back(std::move(row));
        }
        // The toggle remains after expanding, so the list can be collapsed again. Its count is the
        // total number of chats, from which collapseToggle() derives the hidden ones.
        if (!searching && chats.size() > RootViewState::collapsedSessionLimit) {
            SidebarRow toggle = plainRow(SidebarRowKind::collapseToggle, "toggle:" + key);
            toggle.project = &project;
            toggle.version = projectVersion;
            toggle.count = chats.size();
            toggle.collapsed = collapsed;
            out.push_back(std::move(toggle));
        }
        if (!archived.empty()) {
            // A search opens the archive so that matches in it are visible; the stored state is
            // not changed.
            const bool expanded = searching || input.expandedArchive.contains(project.id);
            SidebarRow archiveHeader = plainRow(SidebarRowKind::archivedHeader, "archive:" + key);
            archiveHeader.project = &project;
            archiveHeader.version = projectVersion;
            archiveHeader.count = archived.size();
            archiveHeader.expanded = expanded;
            out.push_back(std::move(archiveHeader));
            if (expanded)
                for (const std::size_t i : archived) {
                    const SessionSummary& chat = lists.archived[i];
                    SidebarRow row = plainRow(SidebarRowKind::archivedChat,
                                              lists.archivedRowIDs.size() == lists.archived.size()
                                                  ? lists.archivedRowIDs[i]
                                                  : "chat:" + chat.sidebarRowID());
                    row.project = &project;
                    row.session = &chat;
                    if (archivedNumbered) row.version = projectVersion | lists.archivedVersions[i];
                    row.moving = moving;
                    row.opacity = moving ? 0.45 : 0.7;
                    out.push_back(std::move(row));
                }
        }
    }

    if (searching && (input.foundTodos || input.searchTodos)) {
        std::vector<std::shared_ptr<const Todo>> found;
        if (input.foundTodos) {
            found = *input.foundTodos;
        } else {
            const auto todos = std::make_shared<const std::vector<Todo>>(input.searchTodos(query));
            // Each pointer shares ownership of the whole result vector while pointing at one
            // entry. The to-dos are not copied one by one, and the vector lives as long as any row
            // uses it.
            for (const Todo& todo : *todos)
                found.emplace_back(todos, &todo);
        }
        if (!found.empty()) {
            SidebarRow header = plainRow(SidebarRowKind::todoResultsHeader, "todo-results");
            header.count = found.size();
            out.push_back(std::move(header));
            for (std::shared_ptr<const Todo>& todo : found) {
                SidebarRow row = plainRow(SidebarRowKind::todoResult, "todo:" + todo->id.rawValue());
                row.title = todoResultTitle(*todo);
                // The id and title are read before the pointer is moved into the row.
                row.todo = std::move(todo);
                out.push_back(std::move(row));
            }
        }
    }
    if (!input.archivedProjects.empty()) {
        SidebarRow header = plainRow(SidebarRowKind::archivedProjectsHeader, "archived-projects");
        header.count = input.archivedProjects.size();
        header.expanded = input.archivedProjectsExpanded;
        out.push_back(std::move(header));
        if (input.archivedProjectsExpanded)
            for (const auto& project : input.archivedProjects) {
                SidebarRow row =
                    plainRow(SidebarRowKind::archivedProject, "archived-project:" + project.id.rawValue());
                row.archivedProject = project;
                out.push_back(std::move(row));
            }
    }
    return out;
}

// The edits are meant to be applied in order: removals, moves, insertions, changes. Removal
// indexes refer to the old list, move indexes to the list as it stands at that move, and the rest
// to the new list. previousIndex links each surviving new row to its old position.
SidebarListDiff diffSidebarRows(const std::vector<SidebarRow>& before, const std::vector<SidebarRow>& after,
                                std::size_t maxSteps) {
    SidebarListDiff diff;
    // The keys are views of the ids in `before`, which stays unchanged while the map is in use.
    std::unordered_map<std::string_view, std::size_t> oldIndex;
    oldIndex.reserve(before.size());
    for (std::size_t i = 0; i < before.size(); ++i)
        oldIndex.emplace(before[i].id, i);
    diff.previousIndex.resize(after.size());
    std::vector<bool> kept(before.size(), false);
    for (std::size_t i = 0; i < after.size(); ++i) {
        const auto found = oldIndex.find(after[i].id);
        // An old row can be matched once. If an id occurs twice in the new list, the second row is
        // treated as an insertion.
        if (found == oldIndex.end() || kept[found->second]) continue;
        diff.previousIndex[i] = found->second;
        kept[found->second] = true;
    }

    std::size_t steps = 0;
    // Past the limit the partial edits are dropped and a full relayout is asked for, as half a
    // list of edits would leave the rows wrong. previousIndex stays filled in.
    auto tooMany = [&] {
        if (steps <= maxSteps) return false;
        diff.removals.clear();
        diff.moves.clear();
        diff.insertions.clear();
        diff.changes.clear();
        diff.relayout = true;
        return true;
    };

    // Removals, last run first, so that each run's index holds when it is applied.
    for (std::size_t i = before.size(); i > 0;) {
        --i;
        if (kept[i]) continue;
        // With old rows A B C D E of which A and D are kept, this records {4, 1} and then {1, 2};
        // removing E first leaves the indexes of B and C as they were.
        std::size_t first = i;
        while (first > 0 && !kept[first - 1])
            --first;
        diff.removals.push_back({first, i - first + 1});
        i = first;
        if (++steps, tooMany()) return diff;
    }

    // The kept rows, as they stand after the removals (by old index) and as they must stand.
    std::vector<std::size_t> current;
    for (std::size_t i = 0; i < before.size(); ++i)
        if (kept[i]) current.push_back(i);
    std::vector<std::size_t> target;
    for (std::size_t i = 0; i < after.size(); ++i)
        if (diff.previousIndex[i]) target.push_back(*diff.previousIndex[i]);

    // The longest run of kept rows already in order stays; every other kept row moves once.
    std::vector<std::size_t> rank(before.size(), 0); // old index -> position in `current`
    for (std::size_t i = 0; i < current.size(); ++i)
        rank[current[i]] = i;
    // tails[k] is the position whose row ends an increasing run of length k + 1 with the lowest
    // rank found so far. Ranks in `tails` therefore rise, which the binary search relies on.
    // `link` leads back through the chosen run.
    std::vector<std::size_t> tails; // positions in `target` ending increasing runs
    std::vector<std::ptrdiff_t> link(target.size(), -1);
    for (std::size_t i = 0; i < target.size(); ++i) {
        const std::size_t r = rank[target[i]];
        const auto at =
            std::lower_bound(tails.begin(), tails.end(), r,
                             [&](std::size_t t, std::size_t value) { return rank[target[t]] < value; });
        if (at != tails.begin()) link[i] = static_cast<std::ptrdiff_t>(*(at - 1));
        if (at == tails.end())
            tails.push_back(i);
        else
            *at = i;
    }
    std::vector<bool> stays(target.size(), false);
    // For current A B C D and target D A B C the ranks are 3, 0, 1, 2. Following the links marks
    // A, B and C as staying, so D alone moves.
    for (std::ptrdiff_t i = tails.empty() ? -1 : static_cast<std::ptrdiff_t>(tails.back()); i >= 0;
         i = link[i])
        stays[static_cast<std::size_t>(i)] = true;
    const std::size_t moveCount = static_cast<std::size_t>(std::count(stays.begin(), stays.end(), false));
    // Each moved row costs a step, whereas removals, insertions and changes cost one per run.
    // Checking here also bounds how often the linear searches below are repeated.
    steps += moveCount;
    if (tooMany()) return diff;
    if (moveCount > 0) {
        for (std::size_t i = 0; i < target.size(); ++i) {
            if (stays[i]) continue;
            const auto from = static_cast<std::size_t>(std::find(current.begin(), current.end(), target[i]) -
                                                       current.begin());
            std::size_t to = 0; // its index once moved
            if (i > 0) {
                const auto previous = static_cast<std::size_t>(
                    std::find(current.begin(), current.end(), target[i - 1]) - current.begin());
                // Taking the row out shifts later rows down by one. If the previous row comes
                // after it, that row's old index is already the slot behind it.
                to = previous < from ? previous + 1 : previous;
            }
            if (to == from) continue;
            // The target is given as an index before the row is taken out. Moving A behind C in A
            // B C has from 0 and to 2, and is recorded as {0, 3}.
            diff.moves.push_back({from, to > from ? to + 1 : to});
            // `current` follows each move, because the next one is expressed against the list as
            // it then stands.
            const std::size_t moved = current[from];
            current.erase(current.begin() + static_cast<std::ptrdiff_t>(from));
            current.insert(current.begin() + static_cast<std::ptrdiff_t>(to), moved);
        }
    }

    // Insertions, by their index in the new list, first run first.
    for (std::size_t i = 0; i < after.size();) {
        if (diff.previousIndex[i]) {
            ++i;
            continue;
        }
        std::size_t last = i;
        while (last + 1 < after.size() && !diff.previousIndex[last + 1])
            ++last;
        diff.insertions.push_back({i, last - i + 1});
        i = last + 1;
        if (++steps, tooMany()) return diff;
    }

    // Changed rows, in runs of the new list's indexes.
    for (std::size_t i = 0; i < after.size();) {
        // New rows are skipped, as an insertion already brings their content. A row that moved can
        // still be listed here if its content changed too.
        if (!diff.previousIndex[i] || before[*diff.previousIndex[i]] == after[i]) {
            ++i;
            continue;
        }
        std::size_t last = i;
        while (last + 1 < after.size() && diff.previousIndex[last + 1] &&
               !(before[*diff.previousIndex[last + 1]] == after[last + 1]))
            ++last;
        diff.changes.push_back({i, last - i + 1});
        i = last + 1;
        if (++steps, tooMany()) return diff;
    }
    return diff;
}

} // namespace morvane
