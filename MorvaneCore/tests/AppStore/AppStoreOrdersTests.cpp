// The orders of the store state's lists and the filters of its caches.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "MorvaneCore/AppStore/State/AppStoreState.h"

namespace morvane {
namespace {

// Checks the order predicates and cache filters of AppStoreState on small hand-built lists,
// without a store or a database. Builder functions turn plain second counts into dated chats,
// projects and to-dos; an order test hands them to stableSorted with one predicate, and the id
// helpers reduce the result to strings that are compared in sequence. The inputs are listed out of
// order, with ties among them, so both the order and its stability show. The filter tests pass
// maps and sets in which some keys are no longer current and compare what is left.
Date orderTime(double s) {
    return Date::fromReferenceSeconds(s);
}

// The update time follows the creation time, so a test that needs the two to differ overwrites
// updatedAt afterwards. Without lastUser the chat has no user message date, which is the case that
// falls back on creation in the sidebar.
SessionSummary orderedChat(std::string id, bool favorite, double created,
                           std::optional<double> lastUser = {}) {
    SessionSummary s;
    s.id = SessionID(std::move(id));
    s.favorite = favorite;
    s.createdAt = orderTime(created);
    s.updatedAt = orderTime(created);
    if (lastUser) s.lastUserMessageAt = orderTime(*lastUser);
    return s;
}

// Keeps the sequence of the items, so comparing its result checks the order and the length as well
// as the members.
template <class T, class Id> std::vector<std::string> ids(const std::vector<T>& items, Id id) {
    std::vector<std::string> out;
    for (const T& t : items)
        out.push_back(id(t));
    return out;
}
std::vector<std::string> chatIDs(const std::vector<SessionSummary>& items) {
    return ids(items, [](const SessionSummary& s) { return s.id.rawValue(); });
}

TEST(AppStoreOrders, SidebarPutsFavouritesFirstThenTheLatestActivity) {
    const std::vector<SessionSummary> rows = {
        orderedChat("recent", false, 100, 9'000),       // active a minute ago
        orderedChat("old-favourite", true, 100, 1'000), // a month old, but a favourite
        orderedChat("never-asked", false, 8'000),       // no user message: ranked by creation
        orderedChat("tie-a", false, 100, 5'000),
        orderedChat("tie-b", false, 100, 5'000), // same activity: keeps its place after tie-a
        orderedChat("favourite-new", true, 2'000),
    };
    // Among the favourites, favourite-new has no user message and counts as 2,000, which beats
    // old-favourite at 1,000 even though recent is at 9,000. The others follow by activity: 9,000,
    // then 8,000 from creation alone, then the two at 5,000 in input order.
    EXPECT_EQ(chatIDs(AppStoreState::stableSorted(rows, AppStoreState::sidebarOrder)),
              (std::vector<std::string>{"favourite-new", "old-favourite", "recent", "never-asked", "tie-a",
                                        "tie-b"}));
}

TEST(AppStoreOrders, DateOrdersAreStableAndStrict) {
    std::vector<SessionSummary> rows = {orderedChat("a", false, 1), orderedChat("b", false, 3),
                                        orderedChat("c", false, 1)};
    // Update times of 5, 9 and 5 against creation times of 1, 3 and 1 make the two orders disagree
    // about b, while a and c tie in both and must stay in input order.
    rows[0].updatedAt = orderTime(5);
    rows[1].updatedAt = orderTime(9);
    rows[2].updatedAt = orderTime(5);
    // The same predicate names are called with to-dos and approvals further down; the typed
    // parameters settle that chats are meant here.
    auto newest = [](const SessionSummary& a, const SessionSummary& b) {
        return AppStoreState::updatedNewestFirst(a, b);
    };
    auto oldest = [](const SessionSummary& a, const SessionSummary& b) {
        return AppStoreState::createdOldestFirst(a, b);
    };
    EXPECT_EQ(chatIDs(AppStoreState::stableSorted(rows, newest)), (std::vector<std::string>{"b", "a", "c"}));
    EXPECT_EQ(chatIDs(AppStoreState::stableSorted(rows, oldest)), (std::vector<std::string>{"a", "c", "b"}));
}

// The id is built from the name before the name is moved into the project; the other way round it
// would be built from a moved-from string. The suffix keeps a live and an archived project of one
// name apart.
Project project(std::string name, std::optional<double> archived = {}) {
    Project p;
    p.id = ProjectID(name + (archived ? "-archived" : ""));
    p.name = std::move(name);
    if (archived) p.archivedAt = orderTime(*archived);
    return p;
}

TEST(AppStoreOrders, ProjectNamesUsePlainStringOrder) {
    auto names = [](const std::vector<Project>& ps) {
        return ids(ps, [](const Project& p) { return p.name; });
    };
    auto byName = [](const Project& a, const Project& b) { return AppStoreState::nameOrder(a, b); };
    // Capitals come before small letters, so Zeta leads alpha, and an accented first letter comes
    // after the whole of ASCII, so the last name follows f.
    std::vector<Project> projects = {project("alpha"), project("Zeta"), project("beta"),
                                     project("\u00e9t\u00e9"), project("f")};
    EXPECT_EQ(names(AppStoreState::stableSorted(projects, byName)),
              (std::vector<std::string>{"Zeta", "alpha", "beta", "f", "\u00e9t\u00e9"}));

    // Two spellings of one name are the same name and keep their load order.
    Project composed = project("caf\u00e9"), decomposed = project("cafe\u0301");
    // Ids of their own tell the two spellings apart in the result, where the names would look
    // alike.
    composed.id = ProjectID("first");
    decomposed.id = ProjectID("second");
    const auto sorted =
        AppStoreState::stableSorted(std::vector<Project>{composed, decomposed, project("cafe")}, byName);
    EXPECT_EQ(ids(sorted, [](const Project& p) { return p.id.rawValue(); }),
              (std::vector<std::string>{"cafe", "first", "second"}));
    // Canonical normalisation composes before comparing: "e" + U+0301 is U+00E9, after "f".
    EXPECT_TRUE(AppStoreState::plainStringLess("f", "e\u0301"));
    // Neither spelling is less than the other, which is what makes them equal to the sort and lets
    // it keep their load order.
    EXPECT_FALSE(AppStoreState::plainStringLess("caf\u00e9", "cafe\u0301"));
    EXPECT_FALSE(AppStoreState::plainStringLess("cafe\u0301", "caf\u00e9"));
}

TEST(AppStoreOrders, ArchivedProjectsListTheLatestArchivedFirst) {
    // Archive times 10, 20 and 15 must come out as 20, 15, 10, which is neither the input order
    // nor its reverse.
    const std::vector<Project> archived = {project("early", 10), project("late", 20), project("mid", 15)};
    auto names = ids(AppStoreState::stableSorted(archived, AppStoreState::archivedNewestFirst),
                     [](const Project& p) { return p.name; });
    EXPECT_EQ(names, (std::vector<std::string>{"late", "mid", "early"}));
}

// A rank of nullopt stands for an untriaged to-do. The update time defaults to 0 because the
// triage test does not depend on it.
Todo todo(std::string id, std::optional<std::int64_t> rank, double created, double updated = 0) {
    Todo t;
    t.id = TodoID(std::move(id));
    t.triageRank = rank;
    t.createdAt = orderTime(created);
    t.updatedAt = orderTime(updated);
    return t;
}

TEST(AppStoreOrders, TriageOrderRanksThenAges) {
    // Age alone would give another result: rank0 is the youngest at 50 and still comes first. The
    // two of rank 3 go by creation, 1 before 2, and the last three by 5, 10 and 30.
    const std::vector<Todo> todos = {
        todo("untriaged-new", std::nullopt, 30),
        todo("rank3", 3, 1),
        todo("untriaged-old", std::nullopt, 10),
        todo("rank0", 0, 50),
        todo("rank3-later", 3, 2),
        todo("max-rank", INT64_MAX, 5),
    };
    auto todoIDs = [](const std::vector<Todo>& ts) {
        return ids(ts, [](const Todo& t) { return t.id.rawValue(); });
    };
    // A to-do ranked at the largest value ties with the untriaged ones and goes by its age.
    EXPECT_EQ(todoIDs(AppStoreState::stableSorted(todos, AppStoreState::triageOrder)),
              (std::vector<std::string>{"rank0", "rank3", "rank3-later", "max-rank", "untriaged-old",
                                        "untriaged-new"}));

    // Creation runs 1, 2, 3 and updates 5, 9, 7, so newest update gives b, c, a while oldest
    // creation gives a, b, c.
    const std::vector<Todo> found = {todo("a", {}, 1, 5), todo("b", {}, 2, 9), todo("c", {}, 3, 7)};
    auto newest = [](const Todo& a, const Todo& b) { return AppStoreState::updatedNewestFirst(a, b); };
    auto oldest = [](const Todo& a, const Todo& b) { return AppStoreState::createdOldestFirst(a, b); };
    EXPECT_EQ(todoIDs(AppStoreState::stableSorted(found, newest)), (std::vector<std::string>{"b", "c", "a"}));
    EXPECT_EQ(todoIDs(AppStoreState::stableSorted(found, oldest)), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(AppStoreOrders, PendingApprovalsComeOldestFirst) {
    ApprovalRequest late, early;
    late.id = ApprovalID("late");
    late.createdAt = orderTime(9);
    early.id = ApprovalID("early");
    early.createdAt = orderTime(1);
    auto oldest = [](const ApprovalRequest& a, const ApprovalRequest& b) {
        return AppStoreState::createdOldestFirst(a, b);
    };
    // The late request goes in first, so a sort that changed nothing would fail the check below.
    const auto sorted = AppStoreState::stableSorted(std::vector<ApprovalRequest>{late, early}, oldest);
    EXPECT_EQ(sorted[0].id, ApprovalID("early"));
}

TEST(AppStoreCacheFilters, KeepOnlyEntriesOfCurrentGroupsAndProjects) {
    TodoGroup kept;
    kept.id = "project:P1";
    TodoGroup alsoKept;
    alsoKept.id = "none";
    const std::vector<TodoGroup> groups = {kept, alsoKept};
    // Entries are matched by group id: project:gone has no group in the list and must go, while
    // none stays because a group carries that id.
    const std::map<std::string, std::string> summaries = {
        {"project:P1", "two open"}, {"project:gone", "stale"}, {"none", "one open"}};
    // A second value type shows that the values play no part. The group none has no signature
    // here, and the filter must not add one.
    const std::map<std::string, std::int64_t> signatures = {{"project:P1", 7}, {"project:gone", 3}};
    EXPECT_EQ(AppStoreState::keepingCurrentGroups(summaries, groups),
              (std::map<std::string, std::string>{{"project:P1", "two open"}, {"none", "one open"}}));
    EXPECT_EQ(AppStoreState::keepingCurrentGroups(signatures, groups),
              (std::map<std::string, std::int64_t>{{"project:P1", 7}}));
    // With no groups left nothing is current, so the whole cache goes.
    EXPECT_TRUE(AppStoreState::keepingCurrentGroups(summaries, {}).empty());

    const std::map<ProjectID, ProjectDescriptor> cache = {{ProjectID("live"), {}},
                                                          {ProjectID("deleted"), {}}};
    // The project new is known but has no cached descriptor; the size of 1 below shows that
    // filtering removes entries and does not create them.
    const std::map<ProjectID, Project> projectsByID = {{ProjectID("live"), project("live")},
                                                       {ProjectID("new"), project("new")}};
    const auto pruned = AppStoreState::keepingKnownProjects(cache, projectsByID);
    ASSERT_EQ(pruned.size(), 1u);
    EXPECT_TRUE(pruned.contains(ProjectID("live")));
}

TEST(AppStoreOrders, ControlPanelTitlesIgnoreLetterCaseButNotAccents) {
    struct Case {
        std::string a, b;
        bool less;
    };
    // Build and build are less in neither direction, so they tie. An accented e falls between e
    // and f. Digits compare as characters and not as numbers: item 2 is not before Item 10,
    // because 2 comes after 1.
    const std::vector<Case> cases = {
        {"alpha", "Beta", true},      {"Beta", "alpha", false},  {"alpha", "Zeta", true},
        {"Zeta", "alpha", false},     {"Build", "build", false}, {"build", "Build", false},
        {"e", "\u00e9", true},        {"\u00e9", "f", true},     {"", "a", true},
        {"item 2", "Item 10", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AppStoreState::localizedTitleLess(c.a, c.b), c.less) << c.a << " < " << c.b;

    struct Row {
        std::string id, title;
    };
    // Alpha and beta lead whatever their case; Build and build tie, so ids 1 and 3 stay in load
    // order.
    const std::vector<Row> rows = {{"1", "Build"}, {"2", "beta"}, {"3", "build"}, {"4", "Alpha"}};
    const auto sorted = AppStoreState::stableSorted(
        rows, [](const Row& a, const Row& b) { return AppStoreState::localizedTitleLess(a.title, b.title); });
    EXPECT_EQ(ids(sorted, [](const Row& r) { return r.id; }), (std::vector<std::string>{"4", "2", "1", "3"}));
}

TEST(AppStoreCacheFilters, GuestCachesKeepOnlyRegisteredGuestsAndParticipantsComeOnce) {
    const MacVMResourceSample a{1, 2, 3}, b{4, 5, 6};
    const std::set<std::string> registered = {"live", "parked"};
    // The same filter takes a map keyed by guest or, below, a plain set of guests. The name parked
    // is registered but has no sample, and gets none.
    EXPECT_EQ(AppStoreState::keepingRegisteredVMs(
                  std::map<std::string, MacVMResourceSample>{{"live", a}, {"gone", b}}, registered),
              (std::map<std::string, MacVMResourceSample>{{"live", a}}));
    EXPECT_EQ(AppStoreState::keepingRegisteredVMs(std::set<std::string>{"parked", "gone"}, registered),
              (std::set<std::string>{"parked"}));
    // An empty registry empties the cache; it does not mean that no filter applies.
    EXPECT_TRUE(AppStoreState::keepingRegisteredVMs(std::set<std::string>{"live"}, {}).empty());

    const LockParticipant first{SessionID("s1"), "First", "one"};
    // Shares its session id with the first participant but differs in the other fields, so the
    // comparison below shows which of the two survived.
    const LockParticipant again{SessionID("s1"), "Renamed", "two"};
    const LockParticipant other{SessionID("s2"), "Other", ""};
    // Identity is the session id alone. The first entry for s1 is kept as it was, not updated from
    // the later one, and the order of first appearance stays.
    EXPECT_EQ(AppStoreState::dedupedParticipants({first, other, again, other}),
              (std::vector<LockParticipant>{first, other}));
    EXPECT_TRUE(AppStoreState::dedupedParticipants({}).empty());
}

} // namespace
} // namespace morvane
