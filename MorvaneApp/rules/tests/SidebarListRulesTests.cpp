/*
 * Checks the rows a sidebar is built from and the steps that lead from one list of rows to the
 * next. A Fixture holds projects, chats, to-dos and dispatches; its rows() sorts the chats by
 * project, fills the input and calls sidebarRows, and describe turns the result into text that a
 * test can compare whole. Settings put on the input last from call to call, so a test can change
 * one thing, look again and change it back. The diff tests make rows from letters and replay the
 * steps of diffSidebarRows on the old identities, which must then equal the new ones.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <string>
#include <vector>

#include "MorvaneAppRules/SidebarListRules.h"

namespace morvane {
namespace {

// Leaves hostID at its default. A test that needs the same project on another host sets it
// afterwards.
ProjectSummary project(const std::string& id, const std::string& name) {
    ProjectSummary p;
    p.id = ProjectID(id);
    p.name = name;
    return p;
}

// One time serves as both creation and update, in seconds from the reference date. The chat starts
// out open, without keywords, and tests set those fields on the returned value.
SessionSummary listedChat(const std::string& id, const std::string& projectID, const std::string& title,
                          double at = 0) {
    SessionSummary s;
    s.id = SessionID(id);
    s.projectID = ProjectID(projectID);
    s.title = title;
    s.createdAt = Date::fromReferenceSeconds(at);
    s.updatedAt = Date::fromReferenceSeconds(at);
    return s;
}

// No summary and an empty summary are different inputs here: std::nullopt leaves the field unset,
// while std::string() sets it to an empty text. The to-do results test needs both.
Todo todo(const std::string& id, const std::string& text, double updated,
          TodoStatus status = TodoStatus::open, std::optional<std::string> summary = std::nullopt) {
    Todo t;
    t.id = TodoID(id);
    t.text = text;
    t.status = status;
    t.summary = std::move(summary);
    t.updatedAt = Date::fromReferenceSeconds(updated);
    return t;
}

// The store's state as the list reads it, with the spans kept alive here. Chats are listed
// per project in the order given (the store's order is the store's own concern), matched by
// title, keywords and project name as the store matches them.
struct Fixture {
    std::vector<ProjectSummary> projects;
    std::vector<SessionSummary> summaries;
    std::vector<Todo> todos;
    std::vector<PendingSpanfieldDispatch> dispatches;
    std::vector<Project> archivedProjects;
    // Kept between calls. rows() refills the projects, dispatches, archived projects, chats and
    // the two search callbacks; the search text, the collapsed and expanded sets and the rest stay
    // as the test left them.
    SidebarListInput input;
    // The lists of every call, which its rows point into.
    struct Lists {
        std::vector<ProjectSummary> projects;
        std::vector<std::vector<SessionSummary>> open, archived;
    };
    // A std::list never moves its elements when it grows, so rows from an earlier call still point
    // at valid data after a later one. The identity test relies on this when it compares rows from
    // before and after archiving.
    std::list<Lists> kept;

    std::vector<SidebarRow> rows() {
        Lists& lists = kept.emplace_back();
        lists.projects = projects;
        auto& open = lists.open;
        auto& archived = lists.archived;
        input.projects = lists.projects;
        input.dispatches = dispatches;
        input.archivedProjects = archivedProjects;
        // One slot per project, in project order, so that index p means the same project in
        // projects, open and archived. Projects without chats keep an empty slot.
        open.assign(projects.size(), {});
        archived.assign(projects.size(), {});
        // A chat belongs to a project only if both the ID and the host agree, which keeps two
        // projects with the same ID on different hosts apart. A chat whose project is not listed
        // lands nowhere.
        for (const auto& s : summaries)
            for (std::size_t p = 0; p < projects.size(); ++p)
                if (projects[p].id == s.projectID && projects[p].hostID == s.hostID)
                    (s.archived ? archived : open)[p].push_back(s);
        // The chats are handed over only after the sorting above is done, because a vector that
        // still grows could move its elements away from under a span.
        input.chats.clear();
        for (std::size_t p = 0; p < projects.size(); ++p)
            input.chats.push_back({open[p], archived[p]});
        // The parts are joined with a space so that no token can match across two of them: "Fix
        // the client" in Web becomes "Fix the client Web", which has "web" and "fix" but not
        // "clientweb". The lambda holds this, so the fixture must stay in place while the input is
        // used.
        input.sessionMatches = [this](const SessionSummary& s, const SearchQuery& query) {
            std::string text = s.title;
            if (s.keywords && !s.keywords->empty()) text += " " + *s.keywords;
            for (const auto& p : projects)
                if (p.id == s.projectID && !p.isRemote()) text += " " + p.name;
            return query.matches(text);
        };
        input.searchTodos = [this](const SearchQuery& query) {
            std::vector<Todo> found;
            for (const auto& t : todos)
                if (t.status == TodoStatus::open && query.matches(t.text + " " + t.summary.value_or("")))
                    found.push_back(t);
            return found;
        };
        return sidebarRows(input);
    }
};

// One line per row: its kind and what it shows, so a test reads as the list does.
std::vector<std::string> describe(const std::vector<SidebarRow>& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows) {
        switch (row.kind) {
        case SidebarRowKind::searchField:
        case SidebarRowKind::modeSwitcher:
        // The three fixed rows give no line, so expected lists start with the first row that
        // depends on the data. Their presence and order are checked by index in the first test.
        case SidebarRowKind::topSection:
            break;
        case SidebarRowKind::noProjectsHint:
            out.push_back("Add a project to begin");
            break;
        case SidebarRowKind::projectHeader:
            out.push_back("# " + row.project->name);
            break;
        case SidebarRowKind::noChatsHint:
            out.push_back("No chats yet");
            break;
        case SidebarRowKind::chat:
            out.push_back("  " + row.session->title);
            break;
        case SidebarRowKind::pendingDispatch:
            // The title and status stay on one line with " | " between them even when the status
            // is empty, so such a row ends in "| ".
            out.push_back("  ~ " + row.title + " | " + row.statusLine + (row.open ? " (open)" : ""));
            break;
        case SidebarRowKind::collapseToggle:
            out.push_back("  toggle " + std::to_string(row.count) + (row.collapsed ? " collapsed" : " open"));
            break;
        case SidebarRowKind::archivedHeader:
            out.push_back("  Archived (" + std::to_string(row.count) + ")");
            break;
        case SidebarRowKind::archivedChat:
            out.push_back("    " + row.session->title);
            break;
        case SidebarRowKind::todoResultsHeader:
            out.push_back("To-dos (" + std::to_string(row.count) + ")");
            break;
        case SidebarRowKind::todoResult:
            out.push_back("  [] " + row.title);
            break;
        case SidebarRowKind::archivedProjectsHeader:
            out.push_back("Archived Projects (" + std::to_string(row.count) + ")");
            break;
        case SidebarRowKind::archivedProject:
            out.push_back("  " + row.archivedProject->name);
            break;
        }
    }
    return out;
}

using RowLines = std::vector<std::string>;

TEST(SidebarListRules, TheFixedRowsLeadAndAListWithoutProjectsSaysSo) {
    Fixture f;
    Project archived;
    archived.id = ProjectID("old");
    archived.name = "Old";
    f.archivedProjects = {archived};
    auto rows = f.rows();
    // Must hold before the indexing below; a shorter list ends the test here.
    ASSERT_GE(rows.size(), 3u);
    EXPECT_EQ(rows[0].kind, SidebarRowKind::searchField);
    EXPECT_EQ(rows[1].kind, SidebarRowKind::modeSwitcher);
    EXPECT_EQ(rows[2].kind, SidebarRowKind::topSection);
    EXPECT_EQ(describe(rows), (RowLines{"Add a project to begin", "Archived Projects (1)"}));

    // Only the input changes. The header stays as it was and the archived project's own row now
    // follows it.
    f.input.archivedProjectsExpanded = true;
    EXPECT_EQ(describe(f.rows()), (RowLines{"Add a project to begin", "Archived Projects (1)", "  Old"}));
}

TEST(SidebarListRules, SearchKeepsMatchingChatsAndTheirHeadersOnly) {
    Fixture f;
    f.projects = {project("web", "Web"), project("api", "Tools")};
    f.summaries = {listedChat("1", "web", "Fix the API client", 3),
                   listedChat("2", "web", "Fix the client", 2), listedChat("3", "api", "École des chats", 1)};
    // Neither its title nor its project's name contains "parser", so the search for that word can
    // find it only through the keywords.
    auto keyed = listedChat("4", "api", "Nothing in the title", 0);
    keyed.keywords = "parser";
    f.summaries.push_back(keyed);
    f.summaries.push_back(listedChat("5", "api", "Tab\u00a0separated", 0));
    struct Case {
        std::string search;
        RowLines lines;
    };
    const RowLines everything{"# Web",
                              "  Fix the API client",
                              "  Fix the client",
                              "# Tools",
                              "  École des chats",
                              "  Nothing in the title",
                              "  Tab\u00a0separated"};
    for (const Case& c : std::vector<Case>{
             {"", everything},
             {" \t\n\r\v\f\u2028\u2029\u0085", everything}, // separators only: no search at all
             {"api fix", {"# Web", "  Fix the API client"}},
             {"FIX API", {"# Web", "  Fix the API client"}},
             {"web fix", {"# Web", "  Fix the API client", "  Fix the client"}}, // through the project's name
             {"fix web", {"# Web", "  Fix the API client", "  Fix the client"}},
             {"client tools", {}}, // no chat of Tools has "client"
             {"webfix", {}},       // a token never spans two joined parts
             {"clientweb", {}},
             {"parser", {"# Tools", "  Nothing in the title"}},     // through the keywords
             {"ÉCOLE", {"# Tools", "  École des chats"}},           // non-ASCII case
             {"e\u0301cole", {"# Tools", "  École des chats"}},     // decomposed spelling
             {"tab\u00a0sep", {"# Tools", "  Tab\u00a0separated"}}, // a no-break space stays in the token
             {"tab sep", {"# Tools", "  Tab\u00a0separated"}},
             {"fix\u00a0the", {}},
             {std::string(10000, 'x'), {}},
         }) {
        // The failure message shows at most 40 characters of the search, which matters for the
        // case of 10000 letters.
        f.input.searchText = c.search;
        EXPECT_EQ(describe(f.rows()), c.lines) << "search: " << c.search.substr(0, 40);
    }
}

TEST(SidebarListRules, ACollapsedProjectKeepsThreeChatsAndItsToggleCountsThemAll) {
    struct Case {
        int chats;
        bool collapsed;
        RowLines lines;
    };
    // Three chats is the boundary. With 3 there is no toggle and collapsing changes nothing; with
    // 4 the collapsed list hides c3 and gains a toggle. The toggle row carries the total of 4 in
    // both states, not the one hidden chat.
    for (const Case& c : std::vector<Case>{
             {3, true, {"# P", "  c0", "  c1", "  c2"}},
             {3, false, {"# P", "  c0", "  c1", "  c2"}},
             {4, true, {"# P", "  c0", "  c1", "  c2", "  toggle 4 collapsed"}},
             {4, false, {"# P", "  c0", "  c1", "  c2", "  c3", "  toggle 4 open"}},
         }) {
        // A new fixture for each case, so that chats and the collapsed set do not carry over from
        // the case before.
        Fixture f;
        f.projects = {project("p", "P")};
        for (int i = 0; i < c.chats; ++i)
            f.summaries.push_back(listedChat("s" + std::to_string(i), "p", "c" + std::to_string(i), 100 - i));
        if (c.collapsed) f.input.collapsedProjects = {ProjectID("p")};
        EXPECT_EQ(describe(f.rows()), c.lines) << c.chats << " chats, collapsed " << c.collapsed;
    }
}

TEST(SidebarListRules, SearchOverridesCollapseAndArchiveAndClearingBringsThemBack) {
    Fixture f;
    // The three projects cover different reasons to stay or go in a search: P has open and
    // archived matches, Q matches only through an archived chat, and Empty has nothing but a
    // waiting dispatch.
    f.projects = {project("p", "P"), project("q", "Q"), project("e", "Empty")};
    for (int i = 0; i < 5; ++i)
        f.summaries.push_back(listedChat("s" + std::to_string(i), "p", "fix " + std::to_string(i), 100 - i));
    auto archivedMatch = listedChat("a1", "p", "fix archived", 1);
    archivedMatch.archived = true;
    auto archivedOther = listedChat("a2", "p", "other archived", 0);
    archivedOther.archived = true;
    auto onlyArchived = listedChat("a3", "q", "fix in q", 0);
    onlyArchived.archived = true;
    f.summaries.push_back(archivedMatch);
    f.summaries.push_back(archivedOther);
    f.summaries.push_back(onlyArchived);
    f.summaries.push_back(listedChat("q1", "q", "unrelated", 5));
    PendingSpanfieldDispatch waiting{.id = "d1", .projectID = ProjectID("e"), .message = "fix this\nplease"};
    f.dispatches = {waiting};
    f.input.collapsedProjects = {ProjectID("p")};

    // No dispatchStatus is set in this test, so the dispatch line ends after the bar. The dispatch
    // shows the first line of its message, and it does not count as a chat: "No chats yet" still
    // appears above it.
    const RowLines folded{
        "# P", "  fix 0",     "  fix 1",        "  fix 2", "  toggle 5 collapsed", "  Archived (2)",
        "# Q", "  unrelated", "  Archived (1)", "# Empty", "No chats yet",         "  ~ fix this | "};
    EXPECT_EQ(describe(f.rows()), folded);

    // All five open matches show without a toggle although P is collapsed. The archive opens by
    // itself and counts matches only, so P goes from 2 to 1. Empty disappears together with its
    // dispatch, even though that message contains "fix".
    f.input.searchText = "fix";
    EXPECT_EQ(describe(f.rows()),
              (RowLines{"# P", "  fix 0", "  fix 1", "  fix 2", "  fix 3", "  fix 4", "  Archived (1)",
                        "    fix archived", "# Q", "  Archived (1)", "    fix in q"}));

    // P was never taken out of collapsedProjects, so the same folded list must come back. A search
    // that wrote to the stored sets would fail here.
    f.input.searchText = "";
    EXPECT_EQ(describe(f.rows()), folded);
}

TEST(SidebarListRules, ToDoResultsFollowTheProjectsOnlyWhileSearchingTitledBySummaryOrFirstLine) {
    Fixture f;
    f.projects = {project("p", "P")};
    // t4 has an empty summary and falls back to its text, t2 matches but is done, t3 matches only
    // through its summary and takes its title from it, and t1 skips two empty lines to reach its
    // first line with text. That leaves three results.
    f.todos = {todo("t4", "fix empty summary", 4, TodoStatus::open, std::string()),
               todo("t2", "fix done", 3, TodoStatus::done),
               todo("t3", "raw text", 2, TodoStatus::open, std::string("Fix summary")),
               todo("t1", "\n\nfix the parser\nsecond line", 1)};
    EXPECT_EQ(describe(f.rows()), (RowLines{"# P", "No chats yet"})); // not searching: no results
    // A search of spaces alone counts as no search, so the hint stays and no to-do header appears.
    f.input.searchText = "   ";
    EXPECT_EQ(describe(f.rows()), (RowLines{"# P", "No chats yet"}));
    f.input.searchText = "fix";
    EXPECT_EQ(describe(f.rows()),
              (RowLines{"To-dos (3)", "  [] fix empty summary", "  [] Fix summary", "  [] fix the parser"}));

    // Without any text the title is empty. Only empty lines are skipped, not blank ones: after
    // "\r\n" the two spaces are a line of their own and become the title.
    EXPECT_EQ(todoResultTitle(todo("x", "", 0)), "");
    EXPECT_EQ(todoResultTitle(todo("x", "\r\n  ", 0)), "  ");
}

TEST(SidebarListRules, WaitingDispatchesAndMovesShowUnderTheirProject) {
    Fixture f;
    f.projects = {project("p", "P")};
    auto archived = listedChat("a", "p", "old", 0);
    archived.archived = true;
    f.summaries = {listedChat("1", "p", "live", 1), archived};
    // The message has only white space, so the row falls back to "New Spanfield chat". Its failure
    // text reaches the row through the dispatchStatus callback set below.
    PendingSpanfieldDispatch failing{
        .id = "d1", .projectID = ProjectID("p"), .message = "  \n", .failure = "No runner"};
    PendingSpanfieldDispatch busy{
        .id = "d2", .projectID = ProjectID("p"), .message = "Port it\nnow", .waitingForRunner = true};
    // Its project is not in the list, so it must not give a row.
    PendingSpanfieldDispatch elsewhere{.id = "d3", .projectID = ProjectID("other"), .message = "x"};
    f.dispatches = {failing, busy, elsewhere};
    f.input.openDispatchID = "d2";
    f.input.dispatchStatus = [](const PendingSpanfieldDispatch& d) { return d.failure.value_or("waiting"); };
    f.input.expandedArchive = {ProjectID("p")};
    f.input.movingProjects = {ProjectID("p")};
    const auto rows = f.rows();
    // Within a project the order is open chats, then dispatches, then the archive.
    EXPECT_EQ(describe(rows), (RowLines{"# P", "  live", "  ~ New Spanfield chat | No runner",
                                        "  ~ Port it | waiting (open)", "  Archived (1)", "    old"}));
    // While a project moves, open and archived chats share one opacity. The 0.45 replaces the
    // archived 0.7 and is not multiplied with it, which would give 0.315.
    for (const auto& row : rows) {
        if (row.kind == SidebarRowKind::chat) EXPECT_EQ(row.opacity, 0.45);
        if (row.kind == SidebarRowKind::archivedChat) EXPECT_EQ(row.opacity, 0.45);
    }
    f.input.movingProjects.clear();
    for (const auto& row : f.rows()) {
        if (row.kind == SidebarRowKind::chat) EXPECT_EQ(row.opacity, 1);
        if (row.kind == SidebarRowKind::archivedChat) EXPECT_EQ(row.opacity, 0.7);
        EXPECT_FALSE(row.moving);
    }
}

TEST(SidebarListRules, IdentitiesAreUniqueAndAChatKeepsItsOwnWhenArchived) {
    Fixture f;
    f.projects = {project("p", "P")};
    // Same project ID and, below, the same chat ID on a second host. The rows can only be told
    // apart if the host is part of their identity.
    ProjectSummary remote = project("p", "P");
    remote.hostID = "mac-2";
    f.projects.push_back(remote);
    auto remoteChat = listedChat("1", "p", "there", 0);
    remoteChat.hostID = "mac-2";
    f.summaries = {listedChat("1", "p", "here", 0), remoteChat};
    const auto rows = f.rows();
    std::vector<std::string> ids;
    for (const auto& row : rows)
        ids.push_back(row.id);
    EXPECT_EQ(describe(rows), (RowLines{"# P", "  here", "# P", "  there"}));
    // Sorting brings equal identities next to each other, so finding no equal neighbours proves
    // that there are no duplicates.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());

    const auto before = f.rows();
    f.summaries[0].archived = true;
    // The archive has to be expanded, or the archived chat would have no row to compare.
    f.input.expandedArchive = {ProjectID("p")};
    const auto after = f.rows();
    const auto live =
        std::find_if(before.begin(), before.end(), [](auto& r) { return r.kind == SidebarRowKind::chat; });
    const auto moved = std::find_if(after.begin(), after.end(),
                                    [](auto& r) { return r.kind == SidebarRowKind::archivedChat; });
    ASSERT_NE(moved, after.end());
    // The row changes its kind and place but keeps its id, so a diff can treat it as the same row.
    EXPECT_EQ(live->id, moved->id);
}

// Applies a diff's steps to the old identities as a model would announce them.
std::vector<std::string> applied(const std::vector<SidebarRow>& before, const std::vector<SidebarRow>& after,
                                 const SidebarListDiff& diff) {
    std::vector<std::string> ids;
    for (const auto& row : before)
        ids.push_back(row.id);
    // Positions count in the already shortened list. If bc leaves abcdef first, e is then at 2 and
    // no longer at 4.
    for (const auto& run : diff.removals) {
        EXPECT_LE(run.first + run.count, ids.size());
        ids.erase(ids.begin() + static_cast<long>(run.first),
                  ids.begin() + static_cast<long>(run.first + run.count));
    }
    // before names the gap to move into, counted while the row is still in its old place. The gaps
    // at from and from + 1 are the row's own edges, so moving there would do nothing. Taking the
    // row out shifts later gaps down by one: a from 0 to before 5 in abcdef goes in at 4 of bcdef
    // and gives bcdeaf.
    for (const auto& move : diff.moves) {
        EXPECT_TRUE(move.before < move.from || move.before > move.from + 1) << "a move that moves nothing";
        std::string id = ids[move.from];
        ids.erase(ids.begin() + static_cast<long>(move.from));
        ids.insert(ids.begin() + static_cast<long>(move.before > move.from ? move.before - 1 : move.before),
                   id);
    }
    // first is a position in the final list and serves as the index into after as well. This works
    // when the runs come in ascending order, as all before a run is then final: abc takes x at 0,
    // y at 2 and z at 4 to become xaybzc.
    for (const auto& run : diff.insertions)
        for (std::size_t i = 0; i < run.count; ++i)
            ids.insert(ids.begin() + static_cast<long>(run.first + i), after[run.first + i].id);
    return ids;
}

// Each letter becomes one chat row. The lower-case letter is the id and the case only sets the
// title, so b and B are the same row with different contents. A letter must not occur twice in one
// string, or two rows would share an id.
std::vector<SidebarRow> rowsOf(const std::string& ids) {
    std::vector<SidebarRow> rows;
    for (char c : ids) {
        SidebarRow row;
        row.kind = SidebarRowKind::chat;
        row.id = std::string(1, static_cast<char>(std::tolower(c)));
        row.title = std::isupper(static_cast<unsigned char>(c)) ? "changed" : "";
        rows.push_back(row);
    }
    return rows;
}

TEST(SidebarListRules, DiffsLeadFromOneListToTheNextInFewSteps) {
    struct Case {
        std::string before, after; // an upper-case letter is a row whose contents changed
        std::size_t removals, moves, insertions, changes;
    };
    // Removals, insertions and changes are counted in runs of neighbours, moves in single rows.
    // Reversing six rows takes five moves because one row can stay. In the last case cde leaves
    // abf, moving f gives fab, x and y go in at 1 and 4, and b is the one change.
    for (const Case& c : std::vector<Case>{
             {"abcdef", "abcdef", 0, 0, 0, 0},
             {"abcdef", "abCdef", 0, 0, 0, 1}, // one status change: one change, nothing else
             {"abcdef", "aBCdEf", 0, 0, 0, 2}, // runs of neighbours go together
             {"abcdef", "eabcdf", 0, 1, 0, 0}, // a new favourite: one move up
             {"abcdef", "bcdeaf", 0, 1, 0, 0}, // one move down
             {"abcdef", "fedcba", 0, 5, 0, 0},
             {"abcdef", "adf", 2, 0, 0, 0},
             {"abcdef", "", 1, 0, 0, 0},
             {"", "abc", 0, 0, 1, 0},
             {"abc", "xaybzc", 0, 0, 3, 0},
             {"abcdef", "xyzabcdef", 0, 0, 1, 0},
             {"abcdef", "fxaBy", 1, 1, 2, 1}, // c, d and e go as one run
         }) {
        const auto before = rowsOf(c.before);
        const auto after = rowsOf(c.after);
        const auto diff = diffSidebarRows(before, after);
        std::vector<std::string> expected;
        for (const auto& row : after)
            expected.push_back(row.id);
        // Small differences must come as steps. The replay then shows that the steps are right,
        // and the four counts below show that there are no more of them than needed.
        EXPECT_FALSE(diff.relayout);
        EXPECT_EQ(applied(before, after, diff), expected) << c.before << " -> " << c.after;
        EXPECT_EQ(diff.removals.size(), c.removals) << c.before << " -> " << c.after;
        EXPECT_EQ(diff.moves.size(), c.moves) << c.before << " -> " << c.after;
        EXPECT_EQ(diff.insertions.size(), c.insertions) << c.before << " -> " << c.after;
        EXPECT_EQ(diff.changes.size(), c.changes) << c.before << " -> " << c.after;
    }
}

TEST(SidebarListRules, ScatteredChangesBeyondTheLimitBecomeOneRelayoutMappedByIdentity) {
    std::vector<SidebarRow> before;
    for (int i = 0; i < 2000; ++i) {
        SidebarRow row;
        row.id = "r" + std::to_string(i);
        before.push_back(row);
    }
    std::vector<SidebarRow> after;
    // Dropping each odd row leaves 1000 separate gaps of one row, so the removals cannot be joined
    // into longer runs.
    for (int i = 0; i < 2000; i += 2)
        after.push_back(before[static_cast<std::size_t>(i)]);
    const auto diff = diffSidebarRows(before, after);
    EXPECT_TRUE(diff.relayout);
    // With a relayout the step lists stay empty, and previousIndex is what connects the new rows
    // to the old ones.
    EXPECT_TRUE(diff.removals.empty() && diff.moves.empty() && diff.insertions.empty() &&
                diff.changes.empty());
    // One entry per new row, checked first because the loop indexes by it. Row i of the new list
    // was at 2i in the old one: the new row 3 is r6, so its entry is 6.
    ASSERT_EQ(diff.previousIndex.size(), after.size());
    for (std::size_t i = 0; i < after.size(); ++i)
        EXPECT_EQ(diff.previousIndex[i], i * 2);
}

} // namespace
} // namespace morvane
