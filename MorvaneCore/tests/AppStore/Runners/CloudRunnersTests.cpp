// Cloud runners as the runners built alone over the state and remote access keep them: the
// runners that count as live, the identities a rotated runner leaves behind (and the runners that
// are only away, which stay), the parked chats offered again, the mirrors of chats that run on
// runners, and provisioning through the runner pool's client against the cloud stand-in (a ready
// runner adopted, concurrent runs sharing one provisioning).

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>

#include "../../MeshStore/MeshStoreSupport/CloudServiceStandIn.h"
#include "../../Process/ProcessTestSupport.h"
#include "../DomainRig.h"
#include "../MainLoopSteps.h"
#include "../StoredChats.h"
#include "CloudRunnerRecords.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/AppStore/Runners/Runners.h"
#include "MorvaneCore/Credentials/FileKeychain.h"
#include "MorvaneCore/Mesh/MeshDiagnosticsLog.h"
#include "MorvaneCore/Mesh/SpanfieldSessionMirrorStore.h"
#include "MorvaneCore/Settings/RunnerSettings.h"
#include "MorvaneCore/Store/MeshDispatchRecord.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"
#include "Support/TempDir.h"

namespace morvane {
namespace {

namespace asio = boost::asio;
using testing::cloudDevice;
using testing::cloudRunnersTestStart;
using testing::CloudServiceStandIn;
using testing::DomainRig;
using testing::DomainTestState;
using testing::peerPresence;
using testing::TempDir;

// The runners over a real SQLite file holding one project, which the state lists as the
// start-up's load of the projects would, with a keychain in the same temporary folder, a blocking
// pool of their own and a wall clock the test moves; the prune's waits are short and real.
class CloudRunnersAlone : public ::testing::Test {
protected:
    // Writes the project to the database only. The state learns of it in `makeRunnerStore`, since
    // no load of the projects runs here.
    void SetUp() override { project = testing::saveStoredChatsProject(*database, tmp.path / "repo"); }
    void TearDown() override {
        // A test that stops before `makeRunnerStore` has no rig. Otherwise the rig is taken down
        // here, while the database, keychain and folder it uses still exist.
        if (rig) rig->destroy();
    }

    // May be called again after the earlier rig is destroyed: the database, keychain, clock and
    // pool belong to the fixture and carry over, while the state and the domains are built anew.
    void makeRunnerStore() {
        AppStoreState::Arguments arguments = DomainTestState::defaultArguments();
        arguments.database = database;
        arguments.transcriptsDir = tmp.path / "sessions";
        arguments.blockingExecutor = blocking.get_executor();
        arguments.blockingWidth = 2;
        arguments.secrets = keychain;
        // The lambda shares the number behind the pointer and reads it at each call, so a test
        // that writes `*clock += 600` moves the time of a store already running.
        arguments.now = [clock = clock] { return Date::fromUnixSeconds(*clock); };
        rig = std::make_unique<DomainRig>(std::move(arguments));
        rig->addRemoteAccess();
        rig->addRunners();
        rig->build();
        // The domains exist only once `build()` has run, so their timing and the project are set
        // afterwards, in one step on the main thread.
        onMain([&] {
            Runners::CloudRunnerTiming timing;
            // Three polls and three code attempts, one millisecond apart, let the failing runs use
            // up their tries quickly. The failure table relies on these counts.
            timing.readyPolls = 3;
            timing.readyPollPause = std::chrono::milliseconds(1);
            timing.pairingCodeAttempts = 3;
            timing.pairingCodePause = std::chrono::milliseconds(1);
            timing.pruneDelay = std::chrono::milliseconds(20);
            runners().setCloudRunnerTiming(timing);
            state().setProjects({project});
            state().setProjectsByID({{project.id, project}});
        });
    }

    DomainTestState& state() { return rig->state(); }
    Runners& runners() { return rig->get<Runners>(); }
    RemoteAccess& remoteAccess() { return rig->get<RemoteAccess>(); }
    asio::io_context& io() { return rig->loop.context; }

    // Blocks until the step has run on the loop, so a step may capture the caller's locals by
    // reference.
    void onMain(const std::function<void()>& step) { testing::runBounded(io(), runStep(step)); }
    // The step is taken by value, so the coroutine keeps its own copy. With a reference, the
    // function could be gone by the time the body starts.
    static asio::awaitable<void> runStep(std::function<void()> step) {
        step();
        co_return;
    }
    void run(asio::awaitable<void> work) { testing::runBounded(io(), std::move(work)); }
    // Runs the loop until `done` holds on the main thread, a bounded number of turns.
    bool settle(const std::function<bool()>& done) { return testing::settleLoopUntil(io(), done); }

    // Copies the log on the main thread, so the caller can walk the result while the store goes on
    // writing its own.
    std::vector<MeshDiagnosticsEvent> events() {
        std::vector<MeshDiagnosticsEvent> all;
        onMain([&] {
            all.assign(state().meshDiagnostics()->events().begin(),
                       state().meshDiagnostics()->events().end());
        });
        return all;
    }
    // Matches the whole message, not a part of it. A text with a number in it, such as "retrying 3
    // parked dispatch(es)", therefore checks the number too.
    std::size_t countEvents(const std::string& message) {
        std::size_t n = 0;
        for (const auto& event : events())
            if (event.message == message) ++n;
        return n;
    }

    // Members are built in this order and destroyed in reverse. The folder comes first because the
    // database and keychain take their paths from it, and it must outlast them; the rig comes last
    // and goes first.
    TempDir tmp;
    // Two threads, the same number as the `blockingWidth` given to the state.
    boost::asio::thread_pool blocking{2};
    std::shared_ptr<SQLiteMetadataStore> database = SQLiteMetadataStore::open(tmp.path / "metadata.sqlite");
    std::shared_ptr<Keychain> keychain = std::make_shared<FileKeychain>(tmp.path / "keychain");
    std::shared_ptr<double> clock = std::make_shared<double>(cloudRunnersTestStart);
    Project project;
    std::unique_ptr<DomainRig> rig;
};

// One host meets the conditions and the others each break one: "self" is this computer, "away" is
// not connected, "unlisted" has a presence but no peer entry, and "a-mac" is linked but of another
// kind. That leaves a count of 1.
TEST_F(CloudRunnersAlone, OnlyLinkedCloudRunnersOtherThanThisComputerCountAsLive) {
    makeRunnerStore();
    onMain([&] {
        remoteAccess().stateForTesting().setSyncHostID(std::string("self"));
        std::map<std::string, RunnerPresence> presences;
        for (auto [id, kind] : std::vector<std::pair<std::string, PeerKind>>{{"self", PeerKind::cloud()},
                                                                             {"linked", PeerKind::cloud()},
                                                                             {"away", PeerKind::cloud()},
                                                                             {"unlisted", PeerKind::cloud()},
                                                                             {"a-mac", PeerKind::mac()}}) {
            RunnerPresence presence;
            presence.hostName = id;
            presence.kind = kind;
            presences[id] = presence;
        }
        state().setRunnerPresenceByHost(presences);
        state().setMeshPeers(
            {peerPresence("self", PeerKind::cloud(), true), peerPresence("linked", PeerKind::cloud(), true),
             peerPresence("away", PeerKind::cloud(), false), peerPresence("a-mac", PeerKind::mac(), true)});
        EXPECT_EQ(runners().liveCloudRunnerCount(), 1);
        EXPECT_TRUE(runners().isCloudRunnerHost("linked"));
        EXPECT_FALSE(runners().isCloudRunnerHost("self"));
        EXPECT_FALSE(runners().isCloudRunnerHost("a-mac"));
    });
}

// The label ties the identities of one runner together: runner-a, runner-c and runner-d have an
// older and a newer one, runner-b has a single one. Retirement needs both a newer identity under
// the same label and no link, inbound or otherwise, to the old one.
TEST_F(CloudRunnersAlone, ARunnerThatIsOnlyAwayKeepsItsPairingAndOneReplacedByANewerIdentityIsRetired) {
    makeRunnerStore();
    const double longAgo = cloudRunnersTestStart - 3600;
    onMain([&] {
        remoteAccess().stateForTesting().setPairedDevices(
            {cloudDevice("old-identity", "runner-a", longAgo),
             cloudDevice("new-identity", "runner-a", cloudRunnersTestStart - 600),
             cloudDevice("stopped", "runner-b", longAgo), cloudDevice("inbound", "runner-c", longAgo),
             cloudDevice("inbound-new", "runner-c", cloudRunnersTestStart - 600),
             cloudDevice("fresh-old", "runner-d", longAgo),
             cloudDevice("fresh-new", "runner-d", cloudRunnersTestStart - 60)});
        // This device is listed as disconnected below and has a newer identity beside it, so the
        // inbound link is the one thing that keeps its pairing.
        remoteAccess().stateForTesting().setInboundConnectedDeviceIDs({"inbound"});
        // Four of the five peers are disconnected and get a mark; "new-identity" is connected and
        // gets none.
        runners().trackCloudRunnerDisconnects({peerPresence("old-identity", PeerKind::cloud(), false),
                                               peerPresence("new-identity", PeerKind::cloud(), true),
                                               peerPresence("stopped", PeerKind::cloud(), false),
                                               peerPresence("inbound", PeerKind::cloud(), false),
                                               peerPresence("fresh-old", PeerKind::cloud(), false)});
    });
    // Ten minutes later, well past the grace period, the armed prune runs.
    *clock += 600;
    // The prune waits in real time, 20 milliseconds here, so the loop is turned until its log
    // lines appear.
    ASSERT_TRUE(settle([&] { return countEvents("revoking rotated cloud runner identity") >= 2; }));
    // Four marks less the two retired identities leave two. This is awaited separately because the
    // log line alone does not show that the marks are cleared.
    ASSERT_TRUE(settle([&] { return state().cloudPeerDisconnectedSince().size() == 2; }));
    std::map<std::string, Date> marks;
    onMain([&] { marks = state().cloudPeerDisconnectedSince(); });
    // Both identities that a newer one of the same runner replaced are retired, however recently
    // the newer one joined.
    EXPECT_FALSE(marks.contains("old-identity"));
    EXPECT_FALSE(marks.contains("fresh-old"));
    // A runner that is only away, or still linked inbound, keeps its pairing and its mark.
    EXPECT_TRUE(marks.contains("stopped"));
    EXPECT_TRUE(marks.contains("inbound"));
    // The wait above accepts two or more lines; this check rules out a third identity being
    // retired.
    EXPECT_EQ(countEvents("revoking rotated cloud runner identity"), 2u);
}

// A mark means "away since", so a repeated report must not move it forward, or a runner reported
// again and again would never seem long gone. A reconnect clears it, and the next disconnect
// starts from its own time.
TEST_F(CloudRunnersAlone, DisconnectMarksKeepTheFirstTimeAndOnePruneIsArmed) {
    makeRunnerStore();
    onMain([&] {
        Runners::CloudRunnerTiming timing;
        // Replaces the fixture's 20 milliseconds, so the prune stays armed for the whole test and
        // cannot clear its handle or the marks in between.
        timing.pruneDelay = std::chrono::hours(1);
        runners().setCloudRunnerTiming(timing);
        remoteAccess().stateForTesting().setPairedDevices(
            {cloudDevice("runner", "runner", cloudRunnersTestStart)});
        // With no disconnected peer there is nothing to prune, and no task is armed.
        runners().trackCloudRunnerDisconnects({});
        EXPECT_FALSE(state().cloudTombstonePruneTask());
        runners().trackCloudRunnerDisconnects({peerPresence("runner", PeerKind::cloud(), false)});
    });
    std::optional<TaskHandle> armed;
    // The handle is kept outside the step so that the next report can be compared with it.
    onMain([&] { armed = state().cloudTombstonePruneTask(); });
    ASSERT_TRUE(armed);
    *clock += 30;
    onMain([&] {
        runners().trackCloudRunnerDisconnects({peerPresence("runner", PeerKind::cloud(), false)});
        // The same handle after a second report means the armed prune was neither replaced nor
        // started over; the mark likewise still shows the first time, 30 seconds back.
        EXPECT_EQ(state().cloudTombstonePruneTask(), armed);
        EXPECT_EQ(state().cloudPeerDisconnectedSince().at("runner"),
                  Date::fromUnixSeconds(cloudRunnersTestStart));
        runners().trackCloudRunnerDisconnects({peerPresence("runner", PeerKind::cloud(), true)});
        EXPECT_TRUE(state().cloudPeerDisconnectedSince().empty());
    });
    *clock += 30;
    onMain([&] {
        // The clock has moved twice by 30 seconds, so the new mark stands at the start plus 60 and
        // not at the first disconnect.
        runners().trackCloudRunnerDisconnects({peerPresence("runner", PeerKind::cloud(), false)});
        EXPECT_EQ(state().cloudPeerDisconnectedSince().at("runner"),
                  Date::fromUnixSeconds(cloudRunnersTestStart + 60));
    });
}

// The record of the deleted project sits between two good ones, so the test sees both that it
// alone is removed and that its neighbours keep their order.
TEST_F(CloudRunnersAlone, ParkedChatsOfGoneProjectsAreDroppedAndTheRestStayInOrder) {
    makeRunnerStore();
    // The queue is reached through another interface of the same database object. The cast gives
    // null if the object does not implement it, hence the assertion.
    auto queue = std::dynamic_pointer_cast<MeshDispatchPersisting>(database);
    ASSERT_TRUE(queue);
    auto record = [&](std::string id, ProjectID project, double at) {
        MeshDispatchRecord r;
        r.id = std::move(id);
        r.projectID = std::move(project);
        r.message = "Fix the parser";
        r.createdAt = Date::fromUnixSeconds(at);
        return r;
    };
    queue->enqueueMeshDispatch(record("first", project.id, 1));
    queue->enqueueMeshDispatch(record("gone", ProjectID("deleted-project"), 2));
    queue->enqueueMeshDispatch(record("third", project.id, 3));
    onMain([&] {
        // The state shows the same dispatch under the same ID, both in its list and as the open
        // one. Dropping the record has to clear both, or the screen state would point at a
        // dispatch that no longer exists.
        PendingSpanfieldDispatch pending;
        pending.id = "gone";
        pending.projectID = ProjectID("deleted-project");
        state().setPendingSpanfieldDispatches({pending});
        state().setOpenPendingSpanfield(pending);
    });
    run(runners().retryQueuedMeshDispatches());
    std::vector<std::string> left;
    for (const auto& r : queue->queuedMeshDispatches())
        left.push_back(r.id);
    EXPECT_EQ(left, (std::vector<std::string>{"first", "third"}));
    onMain([&] {
        // Three parked records less the dropped one; the count in the state must follow the queue
        // on disk.
        EXPECT_EQ(state().queuedMeshDispatchCount(), 2);
        EXPECT_TRUE(state().pendingSpanfieldDispatches().empty());
        EXPECT_FALSE(state().openPendingSpanfield());
        // The flag must be down again after the run, since a retry that finds it set returns
        // without working, as the end of this test shows.
        EXPECT_FALSE(runners().reconcilingDispatches());
    });
    EXPECT_EQ(countEvents("retrying 3 parked dispatch(es)"), 1u);
    EXPECT_EQ(countEvents("parked dispatch dropped — project gone"), 1u);

    // A retry that finds one running does nothing at all.
    onMain([&] { runners().stateForTesting().setReconcilingDispatches(true); });
    run(runners().retryQueuedMeshDispatches());
    // Two records are still parked, so a retry that did start would log this very line. Its
    // absence shows that the running check comes before the log.
    EXPECT_EQ(countEvents("retrying 2 parked dispatch(es)"), 0u);
}

// Silence means different things here: while the owning runner is not linked, a missing report
// does not remove the mirror soon, but once a linked runner leaves the chat out, the mirror lasts
// only a short while.
TEST_F(CloudRunnersAlone, MirrorsOfRunnerChatsAreConfirmedWhileReportedAndAgeOut) {
    makeRunnerStore();
    wire::SessionSummary row;
    row.sessionID = SessionID("cloud-chat");
    row.title = "On the runner";
    onMain([&] {
        RunnerPresence runner;
        runner.hostName = "runner-a";
        runner.kind = PeerKind::cloud();
        // Both hosts share one presence value, host name included; the map's keys are what set the
        // two runners apart.
        state().setRunnerPresenceByHost({{"runner", runner}, {"other-runner", runner}});
        runners().recordSpanfieldDispatch(row.sessionID, "runner", project.id);
        // Not reported yet: a mirror without a row.
        EXPECT_TRUE(runners().foldedCloudSessions(project.id).empty());
        PeerPresence linked = peerPresence("runner", PeerKind::cloud(), true);
        linked.label = "Runner A";
        linked.sessions = {row};
        state().setMeshPeers({linked});
        // The refresh takes the row from the linked peer's reported sessions into the mirror made
        // by `recordSpanfieldDispatch`, after which the chat can be listed.
        runners().refreshSpanfieldMirrors();
        const auto folded = runners().foldedCloudSessions(project.id);
        ASSERT_EQ(folded.size(), 1u);
        // The label comes from the linked peer, "Runner A", and not from the presence's host name,
        // "runner-a".
        EXPECT_EQ(folded.front().foldedHostLabel, std::optional<std::string>("Runner A"));
        // The runner goes away: six days later its last row is still listed.
        state().setMeshPeers({peerPresence("runner", PeerKind::cloud(), false)});
    });
    *clock += 6 * 86400;
    onMain([&] {
        // No runner is linked at this point, so this refresh has no report to set against the
        // mirror and keeps the last row.
        runners().refreshSpanfieldMirrors();
        EXPECT_EQ(runners().foldedCloudSessions(project.id).size(), 1u);
    });
    // Another runner links and does not report the chat: past two minutes the mirror goes.
    *clock += 121;
    onMain([&] {
        state().setMeshPeers({peerPresence("runner", PeerKind::cloud(), false),
                              peerPresence("other-runner", PeerKind::cloud(), true)});
        // The other runner is linked with an empty session list. The mirror was last confirmed six
        // days and 121 seconds ago, just past the two minutes allowed on top of the earlier wait,
        // so it goes.
        runners().refreshSpanfieldMirrors();
        EXPECT_TRUE(runners().spanfieldMirrors().empty());
        // The mirror must leave the store behind the state as well as the runners' own list.
        EXPECT_TRUE(state().spanfieldMirrorStore()->all().empty());
    });
}

// The runners alone whose runner pool is the cloud stand-in's, which the settings name; each
// case of a table gets runners of their own over the same database and keychain, and a fresh
// stand-in.
class CloudRunnersTest : public CloudRunnersAlone {
protected:
    void freshRunnerStore() {
        if (rig) {
            rig->destroy();
            rig.reset();
        }
        makePooledRunners();
    }

    void makePooledRunners() {
        pool = CloudServiceStandIn::start();
        makeRunnerStore();
        // The settings belong to the rig's loop, so the address can be set only after the rig is
        // made, and it must be set before the first provisioning.
        rig->loop.settings.set(std::string(RunnerSettings::controlURLKey), pool->baseURL());
    }

    bool provision() { return testing::runBounded(io(), runners().provisionAndJoinRunner()); }

    AppStoreState::RunnerProvisionPhase phase() {
        // The idle value is just a start; the step on the main thread overwrites it before the
        // function returns.
        AppStoreState::RunnerProvisionPhase value = AppStoreState::RunnerProvisionPhase::idle();
        onMain([&] { value = runners().runnerProvisionPhase(); });
        return value;
    }

    // A member of the derived class is destroyed before the base's rig, but `TearDown` has taken
    // the rig down by then, so the runners do not outlive their service.
    std::unique_ptr<CloudServiceStandIn> pool;
};

// For a phase other than failed the text is empty and matches no expected sentence, so a run that
// ends elsewhere fails the check. Inside the tests the local `Case` structs hide the `Case`
// template used here.
std::string cloudRunnersFailure(const AppStoreState::RunnerProvisionPhase& phase) {
    const auto* failed = phase.payloadIf<Case<"failed", app_store::ProvisionFailed>>();
    return failed ? failed->message : std::string();
}

// The number of pairing requests shows how far a run got: 0 means it ended before asking for a
// code, 1 that the first reply settled it, and 3 that it used up its attempts.
TEST_F(CloudRunnersTest, EveryFailedRunEndsInItsSentenceAndFalse) {
    struct Case {
        std::string name;
        std::function<void(CloudServiceStandIn&)> script;
        std::string sentence; // the whole text, or its start when `prefix`
        bool prefix = false;
        std::size_t pairingRequests;
    };
    // A pool with room for four runners and none in it: there is nothing to adopt, so a run has to
    // provision.
    const std::string empty =
        R"({"poolId":"p","settings":{"maxRunners":4,"idleTimeoutSeconds":600},"epoch":1,"instances":[]})";
    const std::vector<Case> cases = {
        {"the fleet is at its maximum",
         [&](CloudServiceStandIn& s) {
             s.respond("/v1/pool/status", 200, empty);
             s.respond("/v1/pool/provision", 200, R"({"decision":"at_capacity"})");
         },
         "The Spanfield Cloud runner fleet is at its maximum. Raise “Maximum runners” in Settings to add "
         "another.",
         false, 0},
        {"the control plane refuses to provision",
         [&](CloudServiceStandIn& s) {
             s.respond("/v1/pool/status", 200, empty);
             s.respond("/v1/pool/provision", 500, "busy");
         },
         "Runner pool request failed", true, 0},
        {"the runner never reports ready",
         [&](CloudServiceStandIn& s) { s.respond("/v1/pool/status", 200, empty, 10); },
         "The runner hasn't reported ready yet — it may still be booting. Try again in a moment.", false, 0},
        {"the pairing code was used already",
         [&](CloudServiceStandIn& s) {
             s.respond("/v1/pool/status", 200, empty);
             // A 410 is final and ends the run after one request, while the 503 in the next case
             // is tried again until the three attempts are spent.
             s.respond("/v1/pool/pairing", 410, "gone");
         },
         "This runner's pairing code was already used and its image is too old to mint another. Stop "
         "runners, "
         "then provision again for a fresh boot.",
         false, 1},
        {"no pairing code comes",
         [&](CloudServiceStandIn& s) {
             s.respond("/v1/pool/status", 200, empty);
             s.respond("/v1/pool/pairing", 503, "starting", 10);
         },
         "Couldn't fetch a pairing code from the runner — it may still be coming up. Provision again in a "
         "moment; the fleet adopts the same runner rather than adding another.",
         false, 3},
        {"the code does not pair", [&](CloudServiceStandIn& s) { s.respond("/v1/pool/status", 200, empty); },
         "Got the pairing code, but auto-join failed (", true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        freshRunnerStore();
        c.script(*pool);
        EXPECT_FALSE(provision());
        const std::string sentence = cloudRunnersFailure(phase());
        if (c.prefix) {
            // `rfind` with position 0 can match only at the very start, so this is a test for a
            // prefix. It is used where the rest of the sentence carries details of the failure.
            EXPECT_EQ(sentence.rfind(c.sentence, 0), 0u) << sentence;
        } else {
            EXPECT_EQ(sentence, c.sentence);
        }
        if (c.name == "the code does not pair") EXPECT_EQ(sentence.back(), '.');
        EXPECT_EQ(pool->requests("/v1/pool/pairing").size(), c.pairingRequests);
        bool taskCleared = false;
        // The task must be cleared after a failure too, so that a later run does not find a
        // finished one to share.
        onMain([&] { taskCleared = !runners().runnerProvisionTask(); });
        EXPECT_TRUE(taskCleared);
    }
}

// A runner is adopted unless its room is this computer's own host ID or the ID of a device already
// paired. Both are compared with "room-1", so the cases differ in just that one fact.
TEST_F(CloudRunnersTest, AReadyRunnerThatIsNeitherThisComputerNorPairedIsAdoptedWithoutProvisioning) {
    // The stand-in's pool holds one ready runner, i-1, in room "room-1".
    struct Case {
        std::string name;
        std::optional<std::string> syncHostID;
        bool pairedAlready;
        bool adopted;
    };
    const std::vector<Case> cases = {
        {"an unknown runner", std::nullopt, false, true},
        {"the runner is this computer", std::string("room-1"), false, false},
        {"the runner is paired already", std::nullopt, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        freshRunnerStore();
        onMain([&] {
            if (c.syncHostID) remoteAccess().stateForTesting().setSyncHostID(c.syncHostID);
            if (c.pairedAlready)
                remoteAccess().stateForTesting().setPairedDevices(
                    {cloudDevice("room-1", "runner", cloudRunnersTestStart)});
        });
        EXPECT_FALSE(provision()); // the stand-in's code pairs with nothing
        // An adopted runner leaves no provision request. In the other two cases the ready runner
        // is passed over and a provision request must have been made.
        EXPECT_EQ(pool->requests("/v1/pool/provision").empty(), c.adopted);
        // Each case got as far as asking for a code, so none of them failed before the choice
        // between adopting and provisioning.
        EXPECT_FALSE(pool->requests("/v1/pool/pairing").empty());
    }
}

TEST_F(CloudRunnersTest, ConcurrentRunsShareOneProvisioningAndItsAnswer) {
    makePooledRunners();
    const std::string empty =
        R"({"poolId":"p","settings":{"maxRunners":4,"idleTimeoutSeconds":600},"epoch":1,"instances":[]})";
    // With no runner to adopt, the first run must send a provision request.
    pool->respond("/v1/pool/status", 200, empty);
    // Holding the reply for 200 milliseconds keeps the first run waiting while the second starts,
    // so the two really overlap.
    pool->delay("/v1/pool/provision", std::chrono::milliseconds(200));
    std::optional<bool> first;
    std::optional<bool> second;
    // `co_spawn` is given the lambda itself and keeps it until the coroutine ends. The results
    // arrive through locals captured by reference, so the test has to wait for both runs before it
    // returns.
    asio::co_spawn(
        io(), [&]() -> asio::awaitable<void> { first = co_await runners().provisionAndJoinRunner(); },
        asio::detached);
    asio::co_spawn(
        io(), [&]() -> asio::awaitable<void> { second = co_await runners().provisionAndJoinRunner(); },
        asio::detached);
    ASSERT_TRUE(settle([&] { return first && second; }));
    // The two answers are compared with each other and not with a fixed value: what counts is that
    // the second run receives the first one's result.
    EXPECT_EQ(*first, *second);
    // Two separate runs would have sent two requests, so a single one shows that the second joined
    // the first.
    EXPECT_EQ(pool->requests("/v1/pool/provision").size(), 1u);
}

} // namespace
} // namespace morvane
