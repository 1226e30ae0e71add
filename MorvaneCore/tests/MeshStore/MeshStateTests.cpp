// The store's views across the user's computers: the sidebar's projects with another computer's
// projects matched to local ones, a project's row wherever it lives, the open remote chat's
// record kept current from the presence list, the home dashboard's totals and the responder label.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "AppStoreLiveChatFixture.h"
#include "MeshStoreSupport/PeerWiringSupport.h"
#include "MorvaneCore/AppStore/Dashboards/Dashboards.h"
#include "MorvaneCore/AppStore/Locks/FileLocks.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/AppStore/Runners/Runners.h"
#include "MorvaneCore/AppStore/State/Observation.h"

namespace morvane {
namespace {

using peer_wiring_test::listedChat;
using peer_wiring_test::presence;
using testing::AppStoreLiveChatTest;

WireProject meshStateWireProject(const std::string& id, const std::string& name, bool controlled = false) {
    WireProject project;
    project.id = ProjectID(id);
    project.name = name;
    project.isMorvaneControlled = controlled;
    return project;
}

// A row as the tests compare it: name, owner (empty for local) and owner label.
struct MeshStateRow {
    std::string id;
    std::string name;
    std::string host;
    std::string label;
    bool controlled = false;
    friend bool operator==(const MeshStateRow&, const MeshStateRow&) = default;
};

void PrintTo(const MeshStateRow& row, std::ostream* out) {
    *out << "{" << row.id << ", " << row.name << ", " << row.host << ", " << row.label << ", "
         << row.controlled << "}";
}

MeshStateRow meshStateRowOf(const ProjectSummary& summary) {
    return {summary.id.rawValue(), summary.name, summary.hostID.value_or(""), summary.hostLabel.value_or(""),
            summary.isMorvaneControlled};
}

class MeshStateTest : public AppStoreLiveChatTest {
protected:
    // The fixture's project "Parser" (project-1) and a second local project "zeta" (project-2).
    void SetUp() override {
        AppStoreLiveChatTest::SetUp();
        Project second = project;
        second.id = ProjectID("project-2");
        second.name = "zeta";
        second.rootPath = (tmp.path / "zeta").string();
        database->saveProject(second);
        makeStore();
        load();
    }

    void setPeers(std::vector<PeerPresence> peers) {
        onMain([&] { store->setMeshPeers(std::move(peers)); });
    }

    std::vector<MeshStateRow> sidebar() {
        std::vector<MeshStateRow> rows;
        onMain([&] {
            for (const ProjectSummary& summary : store->sidebarProjects())
                rows.push_back(meshStateRowOf(summary));
        });
        return rows;
    }
};

TEST_F(MeshStateTest, SidebarListsOnlyWhatNoLocalProjectStandsFor) {
    PeerPresence studio =
        presence("mac-studio", true, SyncTransportHint::lan,
                 {listedChat("c1", "remote-a", "Alpha"),
                  // Known from the dashboard too: one row.
                  listedChat("c2", "remote-d", "Dash"),
                  // The same id as a local project, and a local name in other case.
                  listedChat("c3", "project-1", "Parser"), listedChat("c4", "remote-p", "PARSER"),
                  // Only archived chats make no row.
                  listedChat("c5", "remote-old", "Old", true),
                  // A second chat of a project already listed.
                  listedChat("c6", "remote-a", "Alpha")},
                 "Studio");
    studio.dashboard = DashboardSnapshot{};
    studio.dashboard->projects = {meshStateWireProject("remote-d", "Dash", true)};
    // No label: shown as another computer. The same project on a second computer has a row of its own.
    PeerPresence unnamed =
        presence("mac-air", true, SyncTransportHint::relay, {listedChat("c7", "remote-a", "Alpha")});
    // A computer that is not connected contributes nothing.
    PeerPresence asleep =
        presence("mac-mini", false, std::nullopt, {listedChat("c8", "remote-z", "Zzz")}, "Mini");
    asleep.dashboard = DashboardSnapshot{};
    asleep.dashboard->projects = {meshStateWireProject("remote-y", "Yonder")};
    setPeers({studio, unnamed, asleep});

    const std::vector<MeshStateRow> expected = {
        {"remote-a", "Alpha", "mac-studio", "Studio", false},
        {"remote-a", "Alpha", "mac-air", "another computer", false},
        {"remote-d", "Dash", "mac-studio", "Studio", true},
        {"project-1", "Parser", "", "", false},
        // Plain string order: capital letters before lower-case ones.
        {"project-2", "zeta", "", "", false},
    };
    EXPECT_EQ(sidebar(), expected);
}

TEST_F(MeshStateTest, SidebarMatchesRunnerDescriptorsAndSkipsOwnDispatchedChats) {
    // The runner describes its project by the same remote as this computer's Parser.
    onMain([&] {
        RunnerPresence runner;
        runner.hostName = "Runner";
        runner.projects = {ProjectDescriptor{.projectID = ProjectID("runner-parser"),
                                             .name = "parser-clone",
                                             .rootCommitSHA = std::nullopt,
                                             .normalizedRemote = "github.com/acme/parser",
                                             .defaultBranch = "main"},
                           ProjectDescriptor{.projectID = ProjectID("runner-other"),
                                             .name = "zeta",
                                             .rootCommitSHA = "abc",
                                             .normalizedRemote = std::nullopt,
                                             .defaultBranch = "main"}};
        store->setRunnerPresenceByHost({{"runner-1", runner}});
        store->setProjectDescriptorCache(
            {{ProjectID("project-1"), ProjectDescriptor{.projectID = ProjectID("project-1"),
                                                        .name = "Parser",
                                                        .rootCommitSHA = "root-1",
                                                        .normalizedRemote = "github.com/acme/parser",
                                                        .defaultBranch = "main"}}});
        SpanfieldSessionMirror mirror;
        mirror.sessionID = SessionID("dispatched");
        mirror.originProjectID = ProjectID("project-2");
        mirror.hostID = "runner-1";
        store->runners().stateForTesting().setSpanfieldMirrors({{mirror.sessionID, mirror}});
    });
    setPeers({presence("runner-1", true, SyncTransportHint::relay,
                       {listedChat("r1", "runner-parser", "parser-clone"),
                        // No local descriptor matches it, so the name decides: zeta is local.
                        listedChat("r2", "runner-other", "Zeta"),
                        // Dispatched from this computer's zeta: shown there, not as a remote row.
                        listedChat("dispatched", "runner-own", "Own"), listedChat("r3", "runner-new", "New")},
                       "Runner")});

    const std::vector<MeshStateRow> expected = {
        {"runner-new", "New", "runner-1", "Runner", false},
        {"project-1", "Parser", "", "", false},
        {"project-2", "zeta", "", "", false},
    };
    EXPECT_EQ(sidebar(), expected);
    onMain([&] {
        EXPECT_EQ(store->localProjectID(ProjectID("runner-parser"), "runner-1", "parser-clone"),
                  ProjectID("project-1"));
        // The descriptor is only consulted for the runner that published it.
        EXPECT_EQ(store->localProjectID(ProjectID("runner-parser"), "runner-2", "parser-clone"),
                  std::nullopt);
        EXPECT_EQ(store->localProjectID(ProjectID("runner-other"), "runner-1", "ZETA"),
                  ProjectID("project-2"));
    });
}

TEST_F(MeshStateTest, ProjectSummaryFindsRemoteProjectsThroughDashboardAndArchivedChats) {
    PeerPresence studio = presence(
        "mac-studio", true, SyncTransportHint::lan,
        {listedChat("c1", "remote-old", "Old", true), listedChat("c2", "remote-d", "Chat name")}, "Studio");
    studio.dashboard = DashboardSnapshot{};
    studio.dashboard->projects = {meshStateWireProject("remote-d", "Dashboard name", true)};
    setPeers({presence("mac-off", false, std::nullopt, {listedChat("c0", "remote-old", "Elsewhere")}, "Off"),
              studio});

    struct Case {
        std::string id;
        std::optional<MeshStateRow> expected;
    };
    const std::vector<Case> cases = {
        {"project-1", MeshStateRow{"project-1", "Parser", "", "", false}},
        {"remote-d", MeshStateRow{"remote-d", "Dashboard name", "mac-studio", "Studio", true}},
        {"remote-old", MeshStateRow{"remote-old", "Old", "mac-studio", "Studio", false}},
        {"nowhere", std::nullopt},
    };
    for (const Case& c : cases) {
        std::optional<MeshStateRow> found;
        onMain([&] {
            if (auto summary = store->projectSummary(ProjectID(c.id))) found = meshStateRowOf(*summary);
        });
        EXPECT_EQ(found, c.expected) << c.id;
    }
}

TEST_F(MeshStateTest, EmptyWithoutProjectsOrConnectedComputers) {
    onMain([&] {
        store->setProjects({});
        store->setProjectsByID({});
    });
    setPeers({presence("mac-off", false, std::nullopt, {listedChat("c", "remote", "Remote")})});
    EXPECT_TRUE(sidebar().empty());
}

TEST_F(MeshStateTest, OpenRemoteChatFollowsThePresenceList) {
    const SessionID chat("remote-chat");
    auto openTitle = [&] {
        std::optional<std::string> title;
        onMain([&] {
            if (store->openSession()) title = store->openSession()->title;
        });
        return title;
    };
    wire::SessionSummary listed = listedChat(chat.rawValue(), "remote", "Remote");
    listed.title = "First";
    setPeers({presence("mac-studio", true, SyncTransportHint::lan, {listed})});
    // Opening the chat finds it on that computer.
    onMain([&] { store->setOpenSessionID(chat); });
    ASSERT_TRUE(settle([&] { return store->openHostID() == std::optional<std::string>("mac-studio"); }));
    EXPECT_EQ(openTitle(), "First");

    // An equal list still refreshes: the open record was changed behind the list's back.
    onMain([&] {
        ASSERT_TRUE(store->openSession());
        Session changed = *store->openSession();
        changed.title = "Edited here";
        store->setOpenSession(changed);
    });
    setPeers({presence("mac-studio", true, SyncTransportHint::lan, {listed})});
    EXPECT_EQ(openTitle(), "First");

    // A record equal to the current one is not written again: no observer hears of it.
    bool notified = false;
    ObservationToken token;
    onMain([&] {
        token = withObservationTracking([&] { (void)store->openSession(); }, [&] { notified = true; });
    });
    setPeers({presence("mac-studio", true, SyncTransportHint::tailnet, {listed})});
    EXPECT_FALSE(notified);

    // Disconnected, or no longer listing the chat: the record stays as it was.
    wire::SessionSummary renamed = listed;
    renamed.title = "Second";
    setPeers({presence("mac-studio", false, std::nullopt, {renamed})});
    EXPECT_EQ(openTitle(), "First");
    setPeers(
        {presence("mac-studio", true, SyncTransportHint::lan, {listedChat("other", "remote", "Remote")})});
    EXPECT_EQ(openTitle(), "First");
    setPeers({presence("mac-studio", true, SyncTransportHint::lan, {renamed})});
    EXPECT_EQ(openTitle(), "Second");
}

TEST_F(MeshStateTest, DashboardTotalsAcrossConnectedComputers) {
    DashboardStats own;
    onMain([&] { own = store->dashboard(); });
    auto withCounts = [](PeerPresence p, std::int64_t activeDays, std::int64_t chats) {
        p.dashboard = DashboardSnapshot{};
        p.dashboard->counts.activeDays = activeDays;
        p.dashboard->counts.chats = chats;
        p.dashboard->counts.messages = 10;
        return p;
    };
    setPeers({withCounts(presence("a", true), own.activeDays + 1, 2),
              withCounts(presence("b", true), own.activeDays + 3, 5),
              withCounts(presence("off", false), own.activeDays + 9, 100),
              // Connected but no dashboard sent: adds nothing.
              presence("quiet", true)});
    DashboardStats totals;
    onMain([&] { totals = store->dashboards().meshDashboard(); });
    EXPECT_EQ(totals.activeDays, own.activeDays + 3);
    EXPECT_EQ(totals.chats, own.chats + 7);
    EXPECT_EQ(totals.messages, own.messages + 20);
    EXPECT_EQ(totals.projects, own.projects);
}

TEST_F(MeshStateTest, WritesNotifyByValueExceptInPlaceChanges) {
    auto waits = [](Date since) {
        return std::map<SessionID, AppStore::LockWaitInfo>{
            {SessionID("waiting"), AppStore::LockWaitInfo{{"src/a.swift", "src/b.swift"},
                                                          {{SessionID("holder"), "Holder"}},
                                                          since}}};
    };
    const Date since = Date::fromUnixSeconds(1'800'000'000);
    onMain([&] { store->fileLocks().stateForTesting().setLockWaits(waits(since)); });
    auto notifiedBy = [&](const std::function<void()>& read, const std::function<void()>& write) {
        bool notified = false;
        ObservationToken token;
        onMain([&] {
            token = withObservationTracking(read, [&] { notified = true; });
            write();
        });
        return notified;
    };
    auto readWaits = [&] { (void)store->fileLocks().lockWaits(); };
    EXPECT_FALSE(
        notifiedBy(readWaits, [&] { store->fileLocks().stateForTesting().setLockWaits(waits(since)); }));
    EXPECT_TRUE(notifiedBy(readWaits, [&] {
        store->fileLocks().stateForTesting().setLockWaits(waits(Date::fromUnixSeconds(1'800'000'001)));
    }));
    // The host name's in-place change notifies even when it leaves the value as it was.
    auto readName = [&] { (void)store->remoteAccess().syncHostName(); };
    EXPECT_FALSE(notifiedBy(readName, [&] {
        store->remoteAccess().stateForTesting().setSyncHostName(store->remoteAccess().syncHostName());
    }));
    EXPECT_TRUE(notifiedBy(
        readName, [&] { store->remoteAccess().stateForTesting().modifySyncHostName([](std::string&) {}); }));
}

TEST_F(MeshStateTest, ResponderLabelJoinsHostNameAndFingerprint) {
    // The fixture's fingerprint is "abcdef0123456789".
    onMain([&] {
        store->remoteAccess().stateForTesting().setSyncHostName("Studio");
        EXPECT_EQ(store->localResponderID(), "Studio \u00B7 abcdef01");
    });
}

} // namespace
} // namespace morvane
