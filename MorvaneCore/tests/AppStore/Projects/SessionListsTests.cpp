// The projects' registry built alone over the state and the domains below it: the chat lists,
// their orders and filters, and the search over chats and to-dos.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>

#include "../AppStoreListsTestAccess.h"
#include "../DomainRig.h"
#include "ListedRecords.h"
#include "MorvaneCore/AppStore/Projects/ProjectRegistry.h"
#include "MorvaneCore/AppStore/State/SharedOperations.h"
#include "MorvaneCore/AppStore/Todos/TodoList.h"
#include "MorvaneProtocol/WireSessionSummary.h"
#include "ProjectsRig.h"

namespace morvane {
namespace {

using ListsAccess = AppStoreListsTestAccess;
using namespace morvane::testing;

// Builds a row held by this computer: it sets no hostID, so listedIDs prints it without a host.
// Creation and last update share one time, and lastUserMessageAt stays unset unless given, which
// is how a test makes a chat that has no user message yet.
SessionSummary localRow(const std::string& id, const std::string& project, double created,
                        std::optional<double> lastUser = std::nullopt) {
    SessionSummary r;
    r.id = SessionID(id);
    r.projectID = ProjectID(project);
    r.title = "Chat " + id;
    r.createdAt = listedAt(created);
    r.updatedAt = listedAt(created);
    if (lastUser) r.lastUserMessageAt = listedAt(*lastUser);
    return r;
}

// Reduces rows to identifiers in list order, adding "@" and the host for a row that carries a
// hostID. One vector comparison therefore checks order, membership and which machine's row was
// chosen, as in "twice@mac-3" against plain "own".
std::vector<std::string> listedIDs(const std::vector<SessionSummary>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows)
        out.push_back(r.id.rawValue() + (r.hostID ? "@" + *r.hostID : ""));
    return out;
}

// Each test first puts rows, peers or projects into the state through the setters, then asks the
// registry and compares the answer. Writes go through onMain and reads through value, so both the
// state and the registry are touched on the rig's loop and not directly from the test body.
class AppStoreSessionLists : public ::testing::Test {
protected:
    AppStoreSessionLists() {
        // The registrations have to come before build, since the registry that get returns in the
        // tests is one of the domains registered here.
        registerProjectRegistryWithTheirDomains(rig);
        rig.build();
    }

    AppStoreState& state() { return rig.state(); }
    ProjectRegistry& registry() { return rig.get<ProjectRegistry>(); }
    template <class F> auto value(F read) { return rig.loop.onMainValue(std::move(read)); }
    // The setters below pass lambdas that hold their parameters by reference and move out of them.
    // The posted step must therefore have run before this returns, which is why the loop is
    // settled here and not left to a later read.
    void onMain(const std::function<void()>& step) {
        boost::asio::post(rig.loop.context, step);
        rig.loop.settle();
    }

    void setRows(std::vector<SessionSummary> rows) {
        onMain([&] { state().setSummaries(std::move(rows)); });
    }
    void setPeers(std::vector<PeerPresence> peers) {
        onMain([&] { state().setMeshPeers(std::move(peers)); });
    }
    // Fills the ordered list and the map by identifier in one step, so no read on the loop can
    // find one without the other. If an identifier is given twice, the list keeps both entries and
    // the map keeps the last.
    void setProjects(std::vector<Project> list) {
        onMain([&] {
            std::map<ProjectID, Project> byID;
            for (const auto& p : list)
                byID[p.id] = p;
            state().setProjects(list);
            state().setProjectsByID(std::move(byID));
        });
    }

    DomainRig rig;
};

// Favourites come first even though their last user messages (300 and 200) are older than those of
// the other chats. The rest follow by time: "unsent" at 700, then the two ties at 600 in the order
// they were given. "elsewhere" has the latest time, 900, but belongs to project "q" and must not
// appear.
TEST_F(AppStoreSessionLists, SidebarOrderPutsFavouritesFirstThenTheLatestActivityAndKeepsTies) {
    SessionSummary oldFavourite = localRow("fav-old", "p", 100, 200);
    oldFavourite.favorite = true;
    SessionSummary newFavourite = localRow("fav-new", "p", 100, 300);
    newFavourite.favorite = true;
    SessionSummary tieA = localRow("tie-a", "p", 100, 600);
    SessionSummary tieB = localRow("tie-b", "p", 100, 600);
    // Placed by its creation, later than every user message above.
    SessionSummary unsent = localRow("unsent", "p", 700);
    SessionSummary elsewhere = localRow("elsewhere", "q", 900);
    setRows({oldFavourite, tieA, unsent, tieB, newFavourite, elsewhere});

    const std::vector<std::string> expected{"fav-new", "fav-old", "unsent", "tie-a", "tie-b"};
    EXPECT_EQ(listedIDs(value([&] { return registry().summaries(ProjectID("p")); })), expected);
}

TEST_F(AppStoreSessionLists, SpawnedChatsAppearOnlyUnderTheChatThatSpawnedThem) {
    SessionSummary parent = localRow("parent", "p", 100);
    SessionSummary worker = localRow("worker", "p", 300);
    worker.spawnedBySessionID = SessionID("parent");
    worker.rootSpawnedBySessionID = SessionID("parent");
    SessionSummary nested = localRow("nested", "p", 200);
    nested.spawnedBySessionID = SessionID("worker");
    nested.rootSpawnedBySessionID = SessionID("parent");
    // The copy keeps the worker's spawn links and its creation time of 300. It thus ties with the
    // worker in the subagent list and stays behind it, as given. Being spawned, it is also missing
    // from the project's archived list, though the spawning chat still lists it.
    SessionSummary archivedWorker = worker;
    archivedWorker.id = SessionID("archived-worker");
    archivedWorker.archived = true;
    SessionSummary archived = localRow("archived", "p", 50);
    archived.archived = true;
    setRows({parent, worker, nested, archivedWorker, archived});

    EXPECT_EQ(listedIDs(value([&] { return registry().summaries(ProjectID("p")); })),
              std::vector<std::string>{"parent"});
    EXPECT_EQ(listedIDs(value([&] { return registry().archivedSummaries(ProjectID("p")); })),
              std::vector<std::string>{"archived"});
    // Room for ten, yet one row: spawned chats and archived ones are both left out of the recent
    // list.
    EXPECT_EQ(listedIDs(value([&] { return registry().recentSummaries(10); })),
              std::vector<std::string>{"parent"});
    // Oldest creation first; the root sees its whole tree, the worker its own child.
    EXPECT_EQ(listedIDs(value([&] { return registry().subagentSummaries(SessionID("parent")); })),
              (std::vector<std::string>{"nested", "worker", "archived-worker"}));
    // "nested" names "parent" as its root and "worker" only as its direct spawner, so this answer
    // depends on the direct link, while the parent's list above also needs the root link.
    EXPECT_EQ(listedIDs(value([&] { return registry().subagentSummaries(SessionID("worker")); })),
              std::vector<std::string>{"nested"});
}

TEST_F(AppStoreSessionLists, RecentChatsAreTheNewestUpdatesOfEveryMacCountedOnce) {
    std::vector<SessionSummary> rows;
    for (int i = 1; i <= 4; ++i)
        rows.push_back(localRow("local-" + std::to_string(i), "p", 100.0 * i));
    setRows(rows);
    // The peer also reports local-4, which this computer holds: listed once, as this computer's row.
    setPeers(
        {PeerPresence{"mac-2", true, {peerRow("local-4", "p", "P", 950), peerRow("remote", "p", "P", 250)}},
         PeerPresence{"mac-3", false, {peerRow("offline", "p", "P", 990)}}});

    // By update time the rows are local-4 at 400, local-3 at 300 and remote at 250, which pushes
    // out local-2 at 200. "offline" at 990 would lead the list if a Mac that is not connected
    // counted.
    EXPECT_EQ(listedIDs(value([&] { return registry().recentSummaries(3); })),
              (std::vector<std::string>{"local-4", "local-3", "remote@mac-2"}));
    EXPECT_TRUE(value([&] { return registry().recentSummaries(0); }).empty());
    // Four local rows and "remote" make five; the peer's copy of local-4 and the offline Mac's row
    // add nothing.
    EXPECT_EQ(value([&] { return registry().recentSummaries(10); }).size(), 5u);

    // Strictly inside the window. At 3800 the rows are 3400 (local-4), 3500 (local-3), 3550
    // (remote), 3600 (local-2) and 3700 (local-1) seconds old.
    struct Case {
        double within;
        std::int64_t expected;
    };
    // A window of 3600 takes the ages 3400, 3500 and 3550 and leaves out the row exactly 3600 old;
    // half a second more lets it in. The offline row would be 2810 seconds old, so counting it
    // would turn the first 3 into a 4.
    for (const Case c : {Case{3600, 3}, Case{3600.5, 4}, Case{0, 0}}) {
        SCOPED_TRACE(c.within);
        EXPECT_EQ(value([&] { return registry().recentCount(c.within, listedAt(3800)); }), c.expected);
    }
}

TEST_F(AppStoreSessionLists, SearchMatchesEveryWordAgainstTitleKeywordsAndProjectName) {
    setProjects({listedProject("web", "Web shop")});
    const SearchQuery query("Fix  Login");
    // The query is folded to lower case and the double space yields no empty token between the
    // words.
    EXPECT_EQ(query.tokens, (std::vector<std::string>{"fix", "login"}));

    SessionSummary withKeywords = localRow("a", "web", 100);
    withKeywords.title = "Login page";
    withKeywords.keywords = "fix auth";
    SessionSummary without = withKeywords;
    without.keywords = std::nullopt;
    // The title holds "login" but the project is not in the state, so no name can supply "shop".
    // This row fails on that one word, where the row of project "web" passes.
    SessionSummary inOtherProject = without;
    inOtherProject.projectID = ProjectID("unknown");
    inOtherProject.title = "Login fix";
    struct Case {
        std::string name;
        SessionSummary row;
        std::string query;
        bool expected;
    };
    // Words may come from different fields: "Login page" gives "login" while the keywords give
    // "fix" or the project's name gives "shop". One word found nowhere is enough to reject the
    // row. A query of blanks leaves no word to fail, so it matches.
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
        EXPECT_EQ(value([&] { return registry().sessionMatches(c.row, SearchQuery(c.query)); }), c.expected);
    }

    // By identifier: this computer's row first, then a connected Mac's; unknown chats never match.
    setRows({withKeywords});
    setPeers({PeerPresence{"mac-2", true, {peerRow("r", "web", "Web shop")}}});
    EXPECT_TRUE(value([&] { return registry().sessionMatches(SessionID("a"), SearchQuery("fix")); }));
    EXPECT_TRUE(value([&] { return registry().sessionMatches(SessionID("r"), SearchQuery("remote shop")); }));
    EXPECT_FALSE(value([&] { return registry().sessionMatches(SessionID("nobody"), SearchQuery("fix")); }));
    // With no words to look for, the query matches even an identifier that no row has; the line
    // above shows that a real word does not.
    EXPECT_TRUE(value([&] { return registry().sessionMatches(SessionID("nobody"), SearchQuery("  ")); }));
}

TEST_F(AppStoreSessionLists, TodoSearchFindsOpenTodosByTextAndSummaryNewestFirst) {
    auto todo = [](const std::string& id, std::string text, std::optional<std::string> summary,
                   TodoStatus status, double updated) {
        Todo t;
        t.id = TodoID(id);
        t.text = std::move(text);
        t.summary = std::move(summary);
        t.status = status;
        // All to-dos share one creation time, so the order the search gives can only come from
        // updatedAt.
        t.createdAt = listedAt(1);
        t.updatedAt = listedAt(updated);
        return t;
    };
    // Only "by-summary" (30) and "old" (10) should be found. The done and dispatched ones are
    // newer and contain the word, so their status alone keeps them out; "empty-summary" is open
    // and newest but lacks the word. Later checks index this list, so its order matters.
    const std::vector<Todo> all{
        todo("old", "Fix the parser", std::nullopt, TodoStatus::open, 10),
        todo("by-summary", "Tidy up", std::string("parser cleanup"), TodoStatus::open, 30),
        todo("done", "Fix parser", std::nullopt, TodoStatus::done, 50),
        todo("dispatched", "Parser again", std::nullopt, TodoStatus::dispatched, 60),
        todo("empty-summary", "Unrelated", std::string(""), TodoStatus::open, 70),
    };
    onMain([&] { rig.get<TodoList>().stateForTesting().setTodos(all); });

    std::vector<std::string> found;
    for (const Todo& t : value([&] { return registry().searchTodos(SearchQuery("PARSER")); }))
        found.push_back(t.id.rawValue());
    EXPECT_EQ(found, (std::vector<std::string>{"by-summary", "old"}));
    EXPECT_TRUE(value([&] { return registry().searchTodos(SearchQuery("   ")); }).empty());
    EXPECT_TRUE(ProjectRegistry::todoMatches(all[4], SearchQuery(" ")));
    // "tidy" is in the text and "cleanup" in the summary: the words need not share a field.
    EXPECT_TRUE(ProjectRegistry::todoMatches(all[1], SearchQuery("tidy cleanup")));
    EXPECT_FALSE(ProjectRegistry::todoMatches(all[0], SearchQuery("tidy")));
}

TEST_F(AppStoreSessionLists, AProjectsPoolHoldsItsOwnChatsAndThoseOtherMacsRunForIt) {
    setProjects({listedProject("web", "Web"), listedProject("api", "API")});
    SessionSummary own = localRow("own", "web", 100, 100);
    SessionSummary ownArchived = localRow("own-archived", "web", 50);
    ownArchived.archived = true;
    setRows({own, ownArchived, localRow("api-chat", "api", 100)});

    // A peer's chat joins a project by either key: this one by the project's identifier despite
    // another name, the next by its name, "WEB" against "Web", despite another identifier.
    wire::SessionSummary sameID = peerRow("same-id", "web", "whatever", 300);
    wire::SessionSummary byName = peerRow("by-name", "their-web", "WEB", 400);
    wire::SessionSummary replaced = peerRow("twice", "web", "Web", 200);
    // The same chat as reported by a second Mac, with time 600 in place of 200. That time is what
    // later puts it at the top of the project's open list.
    wire::SessionSummary replacing = peerRow("twice", "web", "Web", 600);
    wire::SessionSummary theirs = peerRow("theirs", "their-only", "Their project", 700);
    wire::SessionSummary theirsArchived = peerRow("theirs-archived", "their-only", "Their project", 800);
    theirsArchived.archived = true;
    PeerPresence studio{
        "mac-2", true, {sameID, byName, replaced, theirs, theirsArchived}, std::nullopt, "Studio"};
    PeerPresence laptop{"mac-3", true, {replacing}, std::nullopt, ""};
    PeerPresence offline{"mac-4", false, {peerRow("offline", "web", "Web", 900)}, std::nullopt, "Old"};
    setPeers({studio, laptop, offline});

    // The result is dereferenced unchecked, which relies on setProjects above having listed "web".
    const ProjectSummary web = value([&] { return *projectSummary(state(), ProjectID("web")); });
    const std::vector<SessionSummary> pool = value([&] { return ListsAccess::sessionPool(registry(), web); });
    // This Mac's rows first, then the other Macs' by chat, a later Mac replacing an earlier one.
    EXPECT_EQ(listedIDs(pool), (std::vector<std::string>{"own", "own-archived", "same-id@mac-2",
                                                         "by-name@mac-2", "twice@mac-3"}));
    EXPECT_EQ(pool[2].foldedHostLabel, "Studio");
    EXPECT_EQ(pool[4].foldedHostLabel, "mac-3") << "a Mac without a name shows its identifier's start";
    // The label marks a row as another Mac's, so this Mac's own rows must carry none.
    EXPECT_FALSE(pool[0].foldedHostLabel);

    const ProjectSummary remote(ProjectID("their-only"), "Their project", false, false, false, "mac-2",
                                "Studio");
    // Shares the identifier "web" with the local project but names mac-4 as its host. The host
    // decides: this Mac's "web" chats must not leak into it.
    const ProjectSummary unreachable(ProjectID("web"), "Web", false, false, false, "mac-4", "Old");
    // Open chats from every machine are sorted together by time, 600, 400, 300 and 100, unlike the
    // pool, which keeps this Mac's rows in front. "own-archived" is dropped.
    EXPECT_EQ(listedIDs(value([&] { return registry().summaries(web); })),
              (std::vector<std::string>{"twice@mac-3", "by-name@mac-2", "same-id@mac-2", "own"}));
    EXPECT_EQ(listedIDs(value([&] { return registry().summaries(remote); })),
              std::vector<std::string>{"theirs@mac-2"});
    EXPECT_EQ(listedIDs(value([&] { return registry().archivedSummaries(remote); })),
              std::vector<std::string>{"theirs-archived@mac-2"});
    EXPECT_TRUE(value([&] { return ListsAccess::sessionPool(registry(), unreachable); }).empty())
        << "a Mac that is not connected lists nothing";

    // The sidebar's one pass gives each project what its own lists give, duplicates included.
    const std::vector<ProjectSummary> groups{
        web, remote, unreachable, value([&] { return *projectSummary(state(), ProjectID("api")); }), web};
    const auto lists = value([&] { return registry().chatLists(groups); });
    // The loop below reads lists by the index of groups, so a different size has to end the test
    // here. Entry i answers group i, which is why "web" may appear twice.
    ASSERT_EQ(lists.size(), groups.size());
    for (std::size_t i = 0; i < groups.size(); ++i) {
        SCOPED_TRACE(groups[i].rowID());
        // Whole rows are compared here, not only identifiers, so a host label or flag that
        // differed between the two ways would show.
        EXPECT_EQ(lists[i].open, value([&] { return registry().summaries(groups[i]); }));
        EXPECT_EQ(lists[i].archived, value([&] { return registry().archivedSummaries(groups[i]); }));
    }
}

// "held" is dropped because this Mac has it open. "archived-here" still comes through, since an
// archived local copy does not hide a peer's open one. Of its two reports the first Mac's is kept,
// the reverse of the pool, where the later Mac replaces the earlier. "archived-there" is left out
// as archived.
TEST_F(AppStoreSessionLists, RemoteRowsLeaveOutChatsThisMacHoldsAndRepeatsOfOtherMacs) {
    SessionSummary held = localRow("held", "p", 100);
    SessionSummary archivedHere = localRow("archived-here", "p", 100);
    archivedHere.archived = true;
    setRows({held, archivedHere});
    wire::SessionSummary archivedThere = peerRow("archived-there", "p", "P");
    archivedThere.archived = true;
    setPeers({PeerPresence{"mac-2", true, {peerRow("held", "p", "P"), peerRow("archived-here", "p", "P")}},
              PeerPresence{"mac-3", true, {peerRow("archived-here", "p", "P"), archivedThere}}});
    EXPECT_EQ(listedIDs(value([&] { return ListsAccess::remoteSummaries(registry()); })),
              std::vector<std::string>{"archived-here@mac-2"});
}

} // namespace
} // namespace morvane
