// The sidebar's projects with the matching of other Macs' projects to this computer's: the store's
// own, over the runners' mirrors and the peers. The chat lists are tested in `Projects/`.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "AppStoreTestSupport.h"
#include "MorvaneCore/AppStore/Runners/Runners.h"
#include "MorvaneCore/Mesh/SpanfieldSessionMirror.h"
#include "MorvaneProtocol/WireSessionSummary.h"
#include "Projects/ListedRecords.h"

namespace morvane {
namespace {

using testing::AppStoreHarness;
using testing::listedAt;
using testing::listedProject;
using testing::peerRow;

// The tests feed the store its inputs through the setters and then read back what it derives from
// them. Both directions go through the harness's main-thread calls, so no test body touches the
// store directly.
class AppStoreSidebarProjects : public ::testing::Test {
protected:
    AppStore& store() { return *harness.store; }
    // The plain `auto` return type drops references, so a caller holds its own copy of the result
    // and can check it after the main-thread call has ended.
    template <class F> auto value(F read) { return harness.onMainValue(std::move(read)); }

    void setRows(std::vector<SessionSummary> rows) {
        harness.onMain([&] { store().setSummaries(std::move(rows)); });
    }
    void setPeers(std::vector<PeerPresence> peers) {
        // The lambda moves from a parameter it captured by reference, so it has to have run by the
        // time `onMain` returns.
        harness.onMain([&] { store().setMeshPeers(std::move(peers)); });
    }
    void setProjects(std::vector<Project> list) {
        // The list and the map by identifier are replaced within one main-thread call, so nothing
        // else on that thread sees one without the other. If an identifier occurs twice, the map
        // keeps the later project while the list keeps both.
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

// ---------------------------------------------------------------------------------------------
// Sidebar projects

std::vector<std::string> rowIDs(const std::vector<ProjectSummary>& rows) {
    std::vector<std::string> out;
    // Joining the host label to the row's identifier lets one comparison check order, identity and
    // label together, as in "mac-3-alpha (Laptop)". A row without a label stays bare, as in
    // "local-web".
    for (const auto& r : rows)
        out.push_back(r.rowID() + (r.hostLabel ? " (" + *r.hostLabel + ")" : ""));
    return out;
}

TEST_F(AppStoreSidebarProjects, SidebarProjectsAddOtherMacsProjectsThatNoProjectHereStandsFor) {
    EXPECT_TRUE(value([&] { return store().sidebarProjects(); }).empty());

    setProjects({listedProject("web", "Web"), listedProject("zed", "Zed")});
    wire::SessionSummary archivedOnly = peerRow("old", "archived-only", "Archived only");
    archivedOnly.archived = true;
    wire::SessionSummary dispatched = peerRow("dispatched", "runner-side", "Runner side");
    harness.onMain([&] {
        store().runners().stateForTesting().modifySpanfieldMirrors([&](auto& all) {
            // Neither "runner-side" nor "Runner side" matches a project here. Only this mirror,
            // which ties the chat to the local project "web", keeps mac-2's row for it out of the
            // sidebar.
            all[SessionID("dispatched")] = SpanfieldSessionMirror{SessionID("dispatched"), ProjectID("web"),
                                                                  "mac-2", std::nullopt, listedAt(1)};
        });
    });
    // Chat a matches "web" by identifier and b matches it by name in another case, so neither adds
    // a row. Chats c and d share one project and give a single row, while the same project on
    // mac-3 gets its own, as rows are kept per host.
    setPeers({
        PeerPresence{"mac-2",
                     true,
                     {peerRow("a", "web", "Not web"), peerRow("b", "their-web", "wEB"),
                      peerRow("c", "alpha", "alpha"), peerRow("d", "alpha", "alpha"), archivedOnly,
                      dispatched},
                     std::nullopt,
                     ""},
        PeerPresence{"mac-3", true, {peerRow("e", "alpha", "alpha")}, std::nullopt, "Laptop"},
        PeerPresence{"mac-4", false, {peerRow("f", "gone", "Gone")}, std::nullopt, "Offline"},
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
    // mac-2 also reports a project "web" through chat a; the missing host shows that the lookup
    // prefers the local one.
    EXPECT_FALSE(value([&] { return store().projectSummary(ProjectID("web")); })->hostID);
}

TEST_F(AppStoreSidebarProjects, APeerProjectIsThisMacsWhenItHasItsIdentifierOrItsNameInAnyCase) {
    setProjects({listedProject("web", "Web"), listedProject("other", "Straße")});
    struct Case {
        std::string peerProject;
        std::string name;
        std::optional<std::string> expected;
    };
    // An equal identifier is enough whatever the name. Names must otherwise agree letter for
    // letter apart from case: "straße" finds "Straße", but "STRASSE" does not, as ß is not
    // expanded to ss, and the trailing space in "Web " is not trimmed.
    const std::vector<Case> cases{
        {"web", "Entirely different", "web"},   {"elsewhere", "WEB", "web"},
        {"elsewhere", "STRASSE", std::nullopt}, {"elsewhere", "straße", "other"},
        {"elsewhere", "Web ", std::nullopt},    {"elsewhere", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.peerProject + " " + c.name);
        const auto id =
            value([&] { return store().localProjectID(ProjectID(c.peerProject), "mac-2", c.name); });
        // Unwrapping to an optional string lets a missing match and a wrong match fail through the
        // same comparison.
        EXPECT_EQ(id ? std::optional<std::string>(id->rawValue()) : std::nullopt, c.expected);
    }
}

} // namespace
} // namespace morvane
