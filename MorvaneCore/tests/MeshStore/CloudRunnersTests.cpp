// Cloud runners as the store keeps them: provisioning through the runner pool's client against
// the cloud stand-in, the runners that count as live, the identities a rotated runner leaves
// behind (and the runners that are only away, which stay), the parked chats offered again, and
// the mirrors of chats that run on runners.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "AppStoreLiveChatFixture.h"
#include "MeshStoreSupport/CloudServiceStandIn.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/AppStore/Runners/Runners.h"
#include "MorvaneCore/Cloud/RunnerPoolClient.h"
#include "MorvaneCore/Credentials/FileKeychain.h"
#include "MorvaneCore/Mesh/MeshDiagnosticsLog.h"
#include "MorvaneCore/Mesh/SpanfieldSessionMirrorStore.h"
#include "MorvaneCore/Store/MeshDispatchRecord.h"

namespace morvane {

struct AppStoreCloudRunnerTestAccess {
    static std::vector<SessionSummary> folded(const AppStore& store, const ProjectID& project) {
        return store.runners().foldedCloudSessions(project);
    }
};

namespace {

namespace asio = boost::asio;
using testing::AppStoreLiveChatTest;
using testing::CloudServiceStandIn;

constexpr double cloudRunnersTestStart = 1'800'000'000;

class CloudRunnersTest : public AppStoreLiveChatTest {
protected:
    void SetUp() override {
        AppStoreLiveChatTest::SetUp();
        keychain = std::make_shared<FileKeychain>(tmp.path / "keychain");
    }

    // A store of its own for each case of a table: the database, folders and keychain stay.
    void freshRunnerStore() {
        if (store) {
            TearDown();
            io.restart();
        }
        makeRunnerStore();
    }

    void makeRunnerStore(bool withPool = true) {
        if (withPool) {
            pool = CloudServiceStandIn::start();
            settings.set(std::string(RunnerSettings::controlURLKey), pool->baseURL());
        }
        AppStore::Arguments arguments = storeArguments();
        arguments.secrets = keychain;
        arguments.now = [clock = clock] { return Date::fromUnixSeconds(*clock); };
        AppStore::LazyBuilders lazy;
        lazy.localDeviceFingerprint = [] { return std::string("abcdef0123456789"); };
        store =
            AppStore::create(makeIOContextMainExecutor(io), settings, std::move(arguments), std::move(lazy));
        onMain([&] {
            Runners::CloudRunnerTiming timing;
            timing.readyPolls = 3;
            timing.readyPollPause = std::chrono::milliseconds(1);
            timing.pairingCodeAttempts = 3;
            timing.pairingCodePause = std::chrono::milliseconds(1);
            timing.pruneDelay = std::chrono::milliseconds(20);
            store->runners().setCloudRunnerTiming(timing);
        });
        load();
    }

    bool provision() { return testing::runBounded(io, store->runners().provisionAndJoinRunner()); }

    AppStore::RunnerProvisionPhase phase() {
        AppStore::RunnerProvisionPhase value = AppStore::RunnerProvisionPhase::idle();
        onMain([&] { value = store->runners().runnerProvisionPhase(); });
        return value;
    }

    static PairedDevice cloudDevice(std::string id, std::string label, double pairedAt) {
        PairedDevice device;
        device.deviceID = std::move(id);
        device.label = std::move(label);
        device.kind = PeerKind::cloud();
        device.pairedAt = Date::fromUnixSeconds(pairedAt);
        return device;
    }
    static PeerPresence presence(std::string id, PeerKind kind, bool connected) {
        PeerPresence peer;
        peer.deviceID = std::move(id);
        peer.kind = kind;
        peer.connected = connected;
        return peer;
    }

    std::vector<MeshDiagnosticsEvent> events() {
        std::vector<MeshDiagnosticsEvent> all;
        onMain([&] {
            all.assign(store->meshDiagnostics()->events().begin(), store->meshDiagnostics()->events().end());
        });
        return all;
    }
    std::size_t countEvents(const std::string& message) {
        std::size_t n = 0;
        for (const auto& event : events())
            if (event.message == message) ++n;
        return n;
    }

    std::shared_ptr<double> clock = std::make_shared<double>(cloudRunnersTestStart);
    std::shared_ptr<Keychain> keychain;
    std::unique_ptr<CloudServiceStandIn> pool;
};

std::string cloudRunnersFailure(const AppStore::RunnerProvisionPhase& phase) {
    const auto* failed = phase.payloadIf<Case<"failed", app_store::ProvisionFailed>>();
    return failed ? failed->message : std::string();
}

TEST_F(CloudRunnersTest, EveryFailedRunEndsInItsSentenceAndFalse) {
    struct Case {
        std::string name;
        std::function<void(CloudServiceStandIn&)> script;
        std::string sentence; // the whole text, or its start when `prefix`
        bool prefix = false;
        std::size_t pairingRequests;
    };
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
            EXPECT_EQ(sentence.rfind(c.sentence, 0), 0u) << sentence;
        } else {
            EXPECT_EQ(sentence, c.sentence);
        }
        if (c.name == "the code does not pair") EXPECT_EQ(sentence.back(), '.');
        EXPECT_EQ(pool->requests("/v1/pool/pairing").size(), c.pairingRequests);
        bool taskCleared = false;
        onMain([&] { taskCleared = !store->runners().runnerProvisionTask(); });
        EXPECT_TRUE(taskCleared);
    }
}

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
            if (c.syncHostID) store->remoteAccess().stateForTesting().setSyncHostID(c.syncHostID);
            if (c.pairedAlready)
                store->remoteAccess().stateForTesting().setPairedDevices(
                    {cloudDevice("room-1", "runner", cloudRunnersTestStart)});
        });
        EXPECT_FALSE(provision()); // the stand-in's code pairs with nothing
        EXPECT_EQ(pool->requests("/v1/pool/provision").empty(), c.adopted);
        EXPECT_FALSE(pool->requests("/v1/pool/pairing").empty());
    }
}

TEST_F(CloudRunnersTest, ConcurrentRunsShareOneProvisioningAndItsAnswer) {
    makeRunnerStore();
    const std::string empty =
        R"({"poolId":"p","settings":{"maxRunners":4,"idleTimeoutSeconds":600},"epoch":1,"instances":[]})";
    pool->respond("/v1/pool/status", 200, empty);
    pool->delay("/v1/pool/provision", std::chrono::milliseconds(200));
    std::optional<bool> first;
    std::optional<bool> second;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { first = co_await store->runners().provisionAndJoinRunner(); },
        asio::detached);
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { second = co_await store->runners().provisionAndJoinRunner(); },
        asio::detached);
    ASSERT_TRUE(settle([&] { return first && second; }));
    EXPECT_EQ(*first, *second);
    EXPECT_EQ(pool->requests("/v1/pool/provision").size(), 1u);
}

TEST_F(CloudRunnersTest, OnlyLinkedCloudRunnersOtherThanThisComputerCountAsLive) {
    makeRunnerStore(false);
    onMain([&] {
        store->remoteAccess().stateForTesting().setSyncHostID(std::string("self"));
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
        store->setRunnerPresenceByHost(presences);
        store->setMeshPeers(
            {presence("self", PeerKind::cloud(), true), presence("linked", PeerKind::cloud(), true),
             presence("away", PeerKind::cloud(), false), presence("a-mac", PeerKind::mac(), true)});
        EXPECT_EQ(store->runners().liveCloudRunnerCount(), 1);
        EXPECT_TRUE(store->runners().isCloudRunnerHost("linked"));
        EXPECT_FALSE(store->runners().isCloudRunnerHost("self"));
        EXPECT_FALSE(store->runners().isCloudRunnerHost("a-mac"));
    });
}

TEST_F(CloudRunnersTest, ARunnerThatIsOnlyAwayKeepsItsPairingAndOneReplacedByANewerIdentityIsRetired) {
    makeRunnerStore(false);
    const double longAgo = cloudRunnersTestStart - 3600;
    onMain([&] {
        store->remoteAccess().stateForTesting().setPairedDevices(
            {cloudDevice("old-identity", "runner-a", longAgo),
             cloudDevice("new-identity", "runner-a", cloudRunnersTestStart - 600),
             cloudDevice("stopped", "runner-b", longAgo), cloudDevice("inbound", "runner-c", longAgo),
             cloudDevice("inbound-new", "runner-c", cloudRunnersTestStart - 600),
             cloudDevice("fresh-old", "runner-d", longAgo),
             cloudDevice("fresh-new", "runner-d", cloudRunnersTestStart - 60)});
        store->remoteAccess().stateForTesting().setInboundConnectedDeviceIDs({"inbound"});
        store->runners().trackCloudRunnerDisconnects(
            {presence("old-identity", PeerKind::cloud(), false),
             presence("new-identity", PeerKind::cloud(), true), presence("stopped", PeerKind::cloud(), false),
             presence("inbound", PeerKind::cloud(), false), presence("fresh-old", PeerKind::cloud(), false)});
    });
    // Ten minutes later, well past the grace period, the armed prune runs.
    *clock += 600;
    ASSERT_TRUE(settle([&] { return countEvents("revoking rotated cloud runner identity") >= 2; }));
    ASSERT_TRUE(settle([&] { return store->cloudPeerDisconnectedSince().size() == 2; }));
    std::map<std::string, Date> marks;
    onMain([&] { marks = store->cloudPeerDisconnectedSince(); });
    // Both identities that a newer one of the same runner replaced are retired, however recently
    // the newer one joined.
    EXPECT_FALSE(marks.contains("old-identity"));
    EXPECT_FALSE(marks.contains("fresh-old"));
    // A runner that is only away, or still linked inbound, keeps its pairing and its mark.
    EXPECT_TRUE(marks.contains("stopped"));
    EXPECT_TRUE(marks.contains("inbound"));
    EXPECT_EQ(countEvents("revoking rotated cloud runner identity"), 2u);
}

TEST_F(CloudRunnersTest, DisconnectMarksKeepTheFirstTimeAndOnePruneIsArmed) {
    makeRunnerStore(false);
    onMain([&] {
        Runners::CloudRunnerTiming timing;
        timing.pruneDelay = std::chrono::hours(1);
        store->runners().setCloudRunnerTiming(timing);
        store->remoteAccess().stateForTesting().setPairedDevices(
            {cloudDevice("runner", "runner", cloudRunnersTestStart)});
        store->runners().trackCloudRunnerDisconnects({});
        EXPECT_FALSE(store->cloudTombstonePruneTask());
        store->runners().trackCloudRunnerDisconnects({presence("runner", PeerKind::cloud(), false)});
    });
    std::optional<TaskHandle> armed;
    onMain([&] { armed = store->cloudTombstonePruneTask(); });
    ASSERT_TRUE(armed);
    *clock += 30;
    onMain([&] {
        store->runners().trackCloudRunnerDisconnects({presence("runner", PeerKind::cloud(), false)});
        EXPECT_EQ(store->cloudTombstonePruneTask(), armed);
        EXPECT_EQ(store->cloudPeerDisconnectedSince().at("runner"),
                  Date::fromUnixSeconds(cloudRunnersTestStart));
        store->runners().trackCloudRunnerDisconnects({presence("runner", PeerKind::cloud(), true)});
        EXPECT_TRUE(store->cloudPeerDisconnectedSince().empty());
    });
    *clock += 30;
    onMain([&] {
        store->runners().trackCloudRunnerDisconnects({presence("runner", PeerKind::cloud(), false)});
        EXPECT_EQ(store->cloudPeerDisconnectedSince().at("runner"),
                  Date::fromUnixSeconds(cloudRunnersTestStart + 60));
    });
}

TEST_F(CloudRunnersTest, ParkedChatsOfGoneProjectsAreDroppedAndTheRestStayInOrder) {
    makeRunnerStore(false);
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
        PendingSpanfieldDispatch pending;
        pending.id = "gone";
        pending.projectID = ProjectID("deleted-project");
        store->setPendingSpanfieldDispatches({pending});
        store->setOpenPendingSpanfield(pending);
    });
    testing::runBounded(io, store->runners().retryQueuedMeshDispatches());
    std::vector<std::string> left;
    for (const auto& r : queue->queuedMeshDispatches())
        left.push_back(r.id);
    EXPECT_EQ(left, (std::vector<std::string>{"first", "third"}));
    onMain([&] {
        EXPECT_EQ(store->queuedMeshDispatchCount(), 2);
        EXPECT_TRUE(store->pendingSpanfieldDispatches().empty());
        EXPECT_FALSE(store->openPendingSpanfield());
        EXPECT_FALSE(store->runners().reconcilingDispatches());
    });
    EXPECT_EQ(countEvents("retrying 3 parked dispatch(es)"), 1u);
    EXPECT_EQ(countEvents("parked dispatch dropped — project gone"), 1u);

    // A retry that finds one running does nothing at all.
    onMain([&] { store->runners().stateForTesting().setReconcilingDispatches(true); });
    testing::runBounded(io, store->runners().retryQueuedMeshDispatches());
    EXPECT_EQ(countEvents("retrying 2 parked dispatch(es)"), 0u);
}

TEST_F(CloudRunnersTest, MirrorsOfRunnerChatsAreConfirmedWhileReportedAndAgeOut) {
    makeRunnerStore(false);
    wire::SessionSummary row;
    row.sessionID = SessionID("cloud-chat");
    row.title = "On the runner";
    onMain([&] {
        RunnerPresence runner;
        runner.hostName = "runner-a";
        runner.kind = PeerKind::cloud();
        store->setRunnerPresenceByHost({{"runner", runner}, {"other-runner", runner}});
        store->runners().recordSpanfieldDispatch(row.sessionID, "runner", project.id);
        // Not reported yet: a mirror without a row.
        EXPECT_TRUE(AppStoreCloudRunnerTestAccess::folded(*store, project.id).empty());
        PeerPresence linked = presence("runner", PeerKind::cloud(), true);
        linked.label = "Runner A";
        linked.sessions = {row};
        store->setMeshPeers({linked});
        store->runners().refreshSpanfieldMirrors();
        const auto folded = AppStoreCloudRunnerTestAccess::folded(*store, project.id);
        ASSERT_EQ(folded.size(), 1u);
        EXPECT_EQ(folded.front().foldedHostLabel, std::optional<std::string>("Runner A"));
        // The runner goes away: six days later its last row is still listed.
        store->setMeshPeers({presence("runner", PeerKind::cloud(), false)});
    });
    *clock += 6 * 86400;
    onMain([&] {
        store->runners().refreshSpanfieldMirrors();
        EXPECT_EQ(AppStoreCloudRunnerTestAccess::folded(*store, project.id).size(), 1u);
    });
    // Another runner links and does not report the chat: past two minutes the mirror goes.
    *clock += 121;
    onMain([&] {
        store->setMeshPeers({presence("runner", PeerKind::cloud(), false),
                             presence("other-runner", PeerKind::cloud(), true)});
        store->runners().refreshSpanfieldMirrors();
        EXPECT_TRUE(store->runners().spanfieldMirrors().empty());
        EXPECT_TRUE(store->spanfieldMirrorStore()->all().empty());
    });
}

} // namespace
} // namespace morvane
