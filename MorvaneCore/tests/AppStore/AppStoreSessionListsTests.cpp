// The chat lists, their orders and filters, the search over chats and to-dos, and the sidebar's
// projects with the matching of other Macs' projects to this computer's.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "AppStoreListsTestAccess.h"
#include "AppStoreTestSupport.h"
#include "MorvaneCore/AppStore/Projects/ProjectRegistry.h"
#include "MorvaneCore/AppStore/Runners/Runners.h"
#include "MorvaneCore/AppStore/Todos/TodoList.h"
#include "MorvaneCore/Mesh/SpanfieldSessionMirror.h"
#include "MorvaneProtocol/WireSessionSummary.h"

namespace morvane {
namespace {

using ListsAccess = AppStoreListsTestAccess;
using testing::AppStoreHarness;

Date listTime(double seconds) {
    return Date::fromReferenceSeconds(seconds);
}

SessionSummary listRow(const std::string& id, const std::string& project, double created,
                       std::optional<double> lastUser = std::nullopt) {
    SessionSummary r;
    r.id = SessionID(id);
    r.projectID = ProjectID(project);
    r.title = "Chat " + id;
    r.createdAt = listTime(created);
    r.updatedAt = listTime(created);
    if (lastUser) r.lastUserMessageAt = listTime(*lastUser);
    return r;
}

wire::SessionSummary wireRow(const std::string& id, const std::string& project,
                             const std::string& projectName, double updated = 500) {
    wire::SessionSummary w;
    w.sessionID = SessionID(id);
    w.projectID = project;
    w.projectName = projectName;
    w.title = "Remote " + id;
    w.updatedAt = listTime(updated);
    return w;
}

Project localProject(const std::string& id, const std::string& name) {
    Project p;
    p.id = ProjectID(id);
    p.name = name;
    p.rootPath = "/nonexistent/" + id;
    p.defaultBranch = GitRef("main");
    return p;
}

std::vector<std::string> rowIDs(const std::vector<SessionSummary>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows)
        out.push_back(r.id.rawValue() + (r.hostID ? "@" + *r.hostID : ""));
    return out;
}

class AppStoreSessionLists : public ::testing::Test {
protected:
    AppStore& store() { return *harness.store; }
    template <class F> auto value(F read) { return harness.onMainValue(std::move(read)); }

    void setRows(std::vector<SessionSummary> rows) {
        harness.onMain([&] { store().setSummaries(std::move(rows)); });
    }
    void setPeers(std::vector<PeerPresence> peers) {
        harness.onMain([&] { store().setMeshPeers(std::move(peers)); });
    }
    void setProjects(std::vector<Project> list) {
        harness.onMain([&] {
            std::map<ProjectID, Project> byID;
            for (const auto& p : list)
                byID[p.id] = p;
            store().setProjects(list);
            store().setProjectsByID(std::move(byID));
        });
    }

    AppStoreHarness harness;
};

TEST_F(AppStoreSessionLists, SidebarOrderPutsFavouritesFirstThenTheLatestActivityAndKeepsTies) {
    SessionSummary oldFavourite = listRow("fav-old", "p", 100, 200);
    oldFavourite.favorite = true;
    SessionSummary newFavourite = listRow("fav-new", "p", 100, 300);
    newFavourite.favorite = true;
    SessionSummary tieA = listRow("tie-a", "p", 100, 600);
    SessionSummary tieB = listRow("tie-b", "p", 100, 600);
    // Placed by its creation, later than every user message above.
    SessionSummary unsent = listRow("unsent", "p", 700);
    SessionSummary elsewhere = listRow("elsewhere", "q", 900);
    setRows({oldFavourite, tieA, unsent, tieB, newFavourite, elsewhere});

    const std::vector<std::string> expected{"fav-new", "fav-old", "unsent", "tie-a", "tie-b"};
    EXPECT_EQ(rowIDs(value([&] { return store().projectRegistry().summaries(ProjectID("p")); })), expected);
}

TEST_F(AppStoreSessionLists, SpawnedChatsAppearOnlyUnderTheChatThatSpawnedThem) {
    SessionSummary parent = listRow("parent", "p", 100);
    SessionSummary worker = listRow("worker", "p", 300);
    worker.spawnedBySessionID = SessionID("parent");
    worker.rootSpawnedBySessionID = SessionID("parent");
    SessionSummary nested = listRow("nested", "p", 200);
    nested.spawnedBySessionID = SessionID("worker");
    nested.rootSpawnedBySessionID = SessionID("parent");
    SessionSummary archivedWorker = worker;
    archivedWorker.id = SessionID("archived-worker");
    archivedWorker.archived = true;
    SessionSummary archived = listRow("archived", "p", 50);
    archived.archived = true;
    setRows({parent, worker, nested, archivedWorker, archived});

    EXPECT_EQ(rowIDs(value([&] { return store().projectRegistry().summaries(ProjectID("p")); })),
              std::vector<std::string>{"parent"});
    EXPECT_EQ(rowIDs(value([&] { return store().projectRegistry().archivedSummaries(ProjectID("p")); })),
              std::vector<std::string>{"archived"});
    EXPECT_EQ(rowIDs(value([&] { return store().projectRegistry().recentSummaries(10); })),
              std::vector<std::string>{"parent"});
    // Oldest creation first; the root sees its whole tree, the worker its own child.
    EXPECT_EQ(rowIDs(value([&] { return store().projectRegistry().subagentSummaries(SessionID("parent")); })),
              (std::vector<std::string>{"nested", "worker", "archived-worker"}));
    EXPECT_EQ(rowIDs(value([&] { return store().projectRegistry().subagentSummaries(SessionID("worker")); })),
              std::vector<std::string>{"nested"});
}

TEST_F(AppStoreSessionLists, RecentChatsAreTheNewestUpdatesOfEveryMacCountedOnce) {
    std::vector<SessionSummary> rows;
    for (int i = 1; i <= 4; ++i)
        rows.push_back(listRow("local-" + std::to_string(i), "p", 100.0 * i));
    setRows(rows);
    // The peer also reports local-4, which this computer holds: listed once, as this computer's row.
    setPeers(
        {PeerPresence{"mac-2", true, {wireRow("local-4", "p", "P", 950), wireRow("remote", "p", "P", 250)}},
         PeerPresence{"mac-3", false, {wireRow("offline", "p", "P", 990)}}});

    EXPECT_EQ(rowIDs(value([&] { return store().projectRegistry().recentSummaries(3); })),
              (std::vector<std::string>{"local-4", "local-3", "remote@mac-2"}));
    EXPECT_TRUE(value([&] { return store().projectRegistry().recentSummaries(0); }).empty());
    EXPECT_EQ(value([&] { return store().projectRegistry().recentSummaries(10); }).size(), 5u);

    // Strictly inside the window. At 3800 the rows are 3400 (local-4), 3500 (local-3), 3550
    // (remote), 3600 (local-2) and 3700 (local-1) seconds old.
    struct Case {
        double within;
        std::int64_t expected;
    };
    for (const Case c : {Case{3600, 3}, Case{3600.5, 4}, Case{0, 0}}) {
        SCOPED_TRACE(c.within);
        EXPECT_EQ(value([&] { return store().projectRegistry().recentCount(c.within, listTime(3800)); }),
                  c.expected);
    }
}

TEST_F(AppStoreSessionLists, SearchMatchesEveryWordAgainstTitleKeywordsAndProjectName) {
    setProjects({localProject("web", "Web shop")});
    const SearchQuery query("Fix  Login");
    EXPECT_EQ(query.tokens, (std::vector<std::string>{"fix", "login"}));

    SessionSummary withKeywords = listRow("a", "web", 100);
    withKeywords.title = "Login page";
    withKeywords.keywords = "fix auth";
    SessionSummary without = withKeywords;
    without.keywords = std::nullopt;
    SessionSummary inOtherProject = without;
    inOtherProject.projectID = ProjectID("unknown");
    inOtherProject.title = "Login fix";
    struct Case {
        std::string name;
        SessionSummary row;
        std::string query;
        bool expected;
    };
    const std::vector<Case> cases{
        {"keywords supply a word", withKeywords, "Fix  Login", true},
        {"no keywords, project lacks the word", without, "Fix  Login", false},
        {"the project's name supplies a word", without, "login SHOP", true},
        {"an unknown project adds nothing", inOtherProject, "login shop", false},
        {"spaces only", without, " \t\n ", true},
        {"a no-break space stays inside the word", without, "login\u00A0page", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(
            value([&] { return store().projectRegistry().sessionMatches(c.row, SearchQuery(c.query)); }),
            c.expected);
    }

    // By identifier: this computer's row first, then a connected Mac's; unknown chats never match.
    setRows({withKeywords});
    setPeers({PeerPresence{"mac-2", true, {wireRow("r", "web", "Web shop")}}});
    EXPECT_TRUE(
        value([&] { return store().projectRegistry().sessionMatches(SessionID("a"), SearchQuery("fix")); }));
    EXPECT_TRUE(value([&] {
        return store().projectRegistry().sessionMatches(SessionID("r"), SearchQuery("remote shop"));
    }));
    EXPECT_FALSE(value(
        [&] { return store().projectRegistry().sessionMatches(SessionID("nobody"), SearchQuery("fix")); }));
    EXPECT_TRUE(value(
        [&] { return store().projectRegistry().sessionMatches(SessionID("nobody"), SearchQuery("  ")); }));
}

TEST_F(AppStoreSessionLists, TodoSearchFindsOpenTodosByTextAndSummaryNewestFirst) {
    auto todo = [](const std::string& id, std::string text, std::optional<std::string> summary,
                   TodoStatus status, double updated) {
        Todo t;
        t.id = TodoID(id);
        t.text = std::move(text);
        t.summary = std::move(summary);
        t.status = status;
        t.createdAt = listTime(1);
        t.updatedAt = listTime(updated);
        return t;
    };
    const std::vector<Todo> all{
        todo("old", "Fix the parser", std::nullopt, TodoStatus::open, 10),
        todo("by-summary", "Tidy up", std::string("parser cleanup"), TodoStatus::open, 30),
        todo("done", "Fix parser", std::nullopt, TodoStatus::done, 50),
        todo("dispatched", "Parser again", std::nullopt, TodoStatus::dispatched, 60),
        todo("empty-summary", "Unrelated", std::string(""), TodoStatus::open, 70),
    };
    harness.onMain([&] { store().todoList().stateForTesting().setTodos(all); });

    std::vector<std::string> found;
    for (const Todo& t : value([&] { return store().projectRegistry().searchTodos(SearchQuery("PARSER")); }))
        found.push_back(t.id.rawValue());
    EXPECT_EQ(found, (std::vector<std::string>{"by-summary", "old"}));
    EXPECT_TRUE(value([&] { return store().projectRegistry().searchTodos(SearchQuery("   ")); }).empty());
    EXPECT_TRUE(ProjectRegistry::todoMatches(all[4], SearchQuery(" ")));
    EXPECT_TRUE(ProjectRegistry::todoMatches(all[1], SearchQuery("tidy cleanup")));
    EXPECT_FALSE(ProjectRegistry::todoMatches(all[0], SearchQuery("tidy")));
}

TEST_F(AppStoreSessionLists, AProjectsPoolHoldsItsOwnChatsAndThoseOtherMacsRunForIt) {
    setProjects({localProject("web", "Web"), localProject("api", "API")});
    SessionSummary own = listRow("own", "web", 100, 100);
    SessionSummary ownArchived = listRow("own-archived", "web", 50);
    ownArchived.archived = true;
    setRows({own, ownArchived, listRow("api-chat", "api", 100)});

    wire::SessionSummary sameID = wireRow("same-id", "web", "whatever", 300);
    wire::SessionSummary byName = wireRow("by-name", "their-web", "WEB", 400);
    wire::SessionSummary replaced = wireRow("twice", "web", "Web", 200);
    wire::SessionSummary replacing = wireRow("twice", "web", "Web", 600);
    wire::SessionSummary theirs = wireRow("theirs", "their-only", "Their project", 700);
    wire::SessionSummary theirsArchived = wireRow("theirs-archived", "their-only", "Their project", 800);
    theirsArchived.archived = true;
    PeerPresence studio{
        "mac-2", true, {sameID, byName, replaced, theirs, theirsArchived}, std::nullopt, "Studio"};
    PeerPresence laptop{"mac-3", true, {replacing}, std::nullopt, ""};
    PeerPresence offline{"mac-4", false, {wireRow("offline", "web", "Web", 900)}, std::nullopt, "Old"};
    setPeers({studio, laptop, offline});

    const ProjectSummary web = value([&] { return *store().projectSummary(ProjectID("web")); });
    const std::vector<SessionSummary> pool = value([&] { return ListsAccess::sessionPool(store(), web); });
    // This Mac's rows first, then the other Macs' by chat, a later Mac replacing an earlier one.
    EXPECT_EQ(rowIDs(pool), (std::vector<std::string>{"own", "own-archived", "same-id@mac-2", "by-name@mac-2",
                                                      "twice@mac-3"}));
    EXPECT_EQ(pool[2].foldedHostLabel, "Studio");
    EXPECT_EQ(pool[4].foldedHostLabel, "mac-3") << "a Mac without a name shows its identifier's start";
    EXPECT_FALSE(pool[0].foldedHostLabel);

    const ProjectSummary remote(ProjectID("their-only"), "Their project", false, false, false, "mac-2",
                                "Studio");
    const ProjectSummary unreachable(ProjectID("web"), "Web", false, false, false, "mac-4", "Old");
    EXPECT_EQ(rowIDs(value([&] { return store().projectRegistry().summaries(web); })),
              (std::vector<std::string>{"twice@mac-3", "by-name@mac-2", "same-id@mac-2", "own"}));
    EXPECT_EQ(rowIDs(value([&] { return store().projectRegistry().summaries(remote); })),
              std::vector<std::string>{"theirs@mac-2"});
    EXPECT_EQ(rowIDs(value([&] { return store().projectRegistry().archivedSummaries(remote); })),
              std::vector<std::string>{"theirs-archived@mac-2"});
    EXPECT_TRUE(value([&] { return ListsAccess::sessionPool(store(), unreachable); }).empty())
        << "a Mac that is not connected lists nothing";

    // The sidebar's one pass gives each project what its own lists give, duplicates included.
    const std::vector<ProjectSummary> groups{
        web, remote, unreachable, value([&] { return *store().projectSummary(ProjectID("api")); }), web};
    const auto lists = value([&] { return store().projectRegistry().chatLists(groups); });
    ASSERT_EQ(lists.size(), groups.size());
    for (std::size_t i = 0; i < groups.size(); ++i) {
        SCOPED_TRACE(groups[i].rowID());
        EXPECT_EQ(lists[i].open, value([&] { return store().projectRegistry().summaries(groups[i]); }));
        EXPECT_EQ(lists[i].archived,
                  value([&] { return store().projectRegistry().archivedSummaries(groups[i]); }));
    }
}

TEST_F(AppStoreSessionLists, RemoteRowsLeaveOutChatsThisMacHoldsAndRepeatsOfOtherMacs) {
    SessionSummary held = listRow("held", "p", 100);
    SessionSummary archivedHere = listRow("archived-here", "p", 100);
    archivedHere.archived = true;
    setRows({held, archivedHere});
    wire::SessionSummary archivedThere = wireRow("archived-there", "p", "P");
    archivedThere.archived = true;
    setPeers({PeerPresence{"mac-2", true, {wireRow("held", "p", "P"), wireRow("archived-here", "p", "P")}},
              PeerPresence{"mac-3", true, {wireRow("archived-here", "p", "P"), archivedThere}}});
    EXPECT_EQ(rowIDs(value([&] { return ListsAccess::remoteSummaries(store()); })),
              std::vector<std::string>{"archived-here@mac-2"});
}

// ---------------------------------------------------------------------------------------------
// Sidebar projects

std::vector<std::string> rowIDs(const std::vector<ProjectSummary>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows)
        out.push_back(r.rowID() + (r.hostLabel ? " (" + *r.hostLabel + ")" : ""));
    return out;
}

TEST_F(AppStoreSessionLists, SidebarProjectsAddOtherMacsProjectsThatNoProjectHereStandsFor) {
    EXPECT_TRUE(value([&] { return store().sidebarProjects(); }).empty());

    setProjects({localProject("web", "Web"), localProject("zed", "Zed")});
    wire::SessionSummary archivedOnly = wireRow("old", "archived-only", "Archived only");
    archivedOnly.archived = true;
    wire::SessionSummary dispatched = wireRow("dispatched", "runner-side", "Runner side");
    harness.onMain([&] {
        store().runners().stateForTesting().modifySpanfieldMirrors([&](auto& all) {
            all[SessionID("dispatched")] = SpanfieldSessionMirror{SessionID("dispatched"), ProjectID("web"),
                                                                  "mac-2", std::nullopt, listTime(1)};
        });
    });
    setPeers({
        PeerPresence{"mac-2",
                     true,
                     {wireRow("a", "web", "Not web"), wireRow("b", "their-web", "wEB"),
                      wireRow("c", "alpha", "alpha"), wireRow("d", "alpha", "alpha"), archivedOnly,
                      dispatched},
                     std::nullopt,
                     ""},
        PeerPresence{"mac-3", true, {wireRow("e", "alpha", "alpha")}, std::nullopt, "Laptop"},
        PeerPresence{"mac-4", false, {wireRow("f", "gone", "Gone")}, std::nullopt, "Offline"},
    });

    // Plain string order: capitals before lower case; remote rows after local ones of equal name.
    EXPECT_EQ(rowIDs(value([&] { return store().sidebarProjects(); })),
              (std::vector<std::string>{"local-web", "local-zed", "mac-2-alpha (another computer)",
                                        "mac-3-alpha (Laptop)"}));

    // An archived chat makes no sidebar row, but its project can still be looked up.
    const auto found = value([&] { return store().projectSummary(ProjectID("archived-only")); });
    ASSERT_TRUE(found);
    EXPECT_EQ(rowIDs({*found}), std::vector<std::string>{"mac-2-archived-only (another computer)"});
    EXPECT_EQ(found->name, "Archived only");
    EXPECT_FALSE(value([&] { return store().projectSummary(ProjectID("gone")); }));
    EXPECT_FALSE(value([&] { return store().projectSummary(ProjectID("web")); })->hostID);
}

TEST_F(AppStoreSessionLists, APeerProjectIsThisMacsWhenItHasItsIdentifierOrItsNameInAnyCase) {
    setProjects({localProject("web", "Web"), localProject("other", "Straße")});
    struct Case {
        std::string peerProject;
        std::string name;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases{
        {"web", "Entirely different", "web"},   {"elsewhere", "WEB", "web"},
        {"elsewhere", "STRASSE", std::nullopt}, {"elsewhere", "straße", "other"},
        {"elsewhere", "Web ", std::nullopt},    {"elsewhere", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.peerProject + " " + c.name);
        const auto id =
            value([&] { return store().localProjectID(ProjectID(c.peerProject), "mac-2", c.name); });
        EXPECT_EQ(id ? std::optional<std::string>(id->rawValue()) : std::nullopt, c.expected);
    }
}

} // namespace
} // namespace morvane
