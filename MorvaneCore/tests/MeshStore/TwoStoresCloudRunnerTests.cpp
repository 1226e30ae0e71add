// A cloud runner as the runner pool starts one for computer A: the pool's stand-in answers the
// provision, the test boots the runner as a third computer of A's network (a store of kind
// cloud with its own files and identity) and lets the pool report it ready with its pairing
// code, and A pairs it into the mesh. A runner that only went away keeps its pairing; a newer
// identity of the same runner retires the old one; parked chats are offered again once a runner
// is there.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "MeshStoreSupport/CloudServiceStandIn.h"
#include "MeshStoreSupport/TwoStoresRig.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/AppStore/Runners/Runners.h"
#include "MorvaneCore/Cloud/RunnerPoolClient.h"
#include "MorvaneCore/Mesh/MeshDiagnosticsLog.h"
#include "MorvaneCore/Store/MeshDispatchPersisting.h"
#include "MorvaneCore/Store/MeshDispatchRecord.h"
#include "MorvaneCore/Store/SessionMetadataStore.h"
#include "MorvaneCore/Transport/LANListener.h"

namespace morvane::testing {
namespace {

using namespace std::chrono_literals;

inline constexpr const char* cloudRunnerAddress = "10.9.1.3";
inline constexpr const char* cloudRunnerLabel = "Cloud runner 1";
inline constexpr std::uint16_t cloudRunnerPort = 47390;

// Polls `done` on the test's thread (it may ask the pool's stand-in) until it holds.
template <class Fn> bool cloudRunnerEventually(Fn&& done, std::chrono::milliseconds bound = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

class TwoStoresCloudRunner : public TwoStores {
protected:
    // The runner's machine: on A's network like the other computers, with DNS-SD of its own.
    static void SetUpTestSuite() {
        TwoStores::SetUpTestSuite();
        if (!network_) return;
        NetnsMachine& machine = network_->rig.addMachine("runner");
        network_->rig.linkToBridge(machine, "eth0", std::string(cloudRunnerAddress) + "/24", network_->a,
                                   "br0");
        runnerHost_ = new LANAvahiHost(network_->rig, machine, "runner", "eth0");
    }
    static void TearDownTestSuite() {
        delete runnerHost_;
        runnerHost_ = nullptr;
        TwoStores::TearDownTestSuite();
    }

    void SetUp() override {
        TwoStores::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_NE(runnerHost_, nullptr);
        // A again, over the same folder and port, with the runner upkeep shortened from the
        // moment each of its stores is made: a prune armed as remote access starts keeps the
        // delay it was armed with.
        const auto port = a->settings().integerValue(LANListener::lanPortKey);
        ASSERT_TRUE(port);
        a.reset();
        a = std::make_unique<StoreMachine>(
            network_->a, folder.path / "a",
            StoreMachine::Options{
                "Studio", static_cast<std::uint16_t>(*port), agentsA.factory(),
                [](AppStore& store) { store.runners().setCloudRunnerTiming(shortRunnerUpkeep()); }});
        // In A's namespace, where A's pool client reaches 127.0.0.1.
        pool = network_->a.call([] { return CloudServiceStandIn::start(); });
        pool->scriptPool();
        a->settings().set(std::string(RunnerSettings::controlURLKey), pool->baseURL());
    }
    void TearDown() override {
        runner.reset();
        TwoStores::TearDown();
        pool.reset();
    }

    // A grace of one second for the runners that went away, and the waits for a runner short.
    static Runners::CloudRunnerTiming shortRunnerUpkeep() {
        Runners::CloudRunnerTiming timing;
        timing.readyPollPause = 200ms;
        timing.readyPolls = 150;
        timing.pairingCodePause = 200ms;
        timing.pairingCodeAttempts = 25;
        timing.pruneDelay = 300ms;
        timing.disconnectGrace = 1s;
        return timing;
    }
    void startA() { a->start(); }
    // The peer client lists a host it paired during its own run as a computer until it starts
    // again: A relaunches, as the application would, so that its client lists the runner as the
    // cloud runner its pairing says it is.
    void relaunchA() {
        a->stop();
        a->start();
    }

    // A runner boots under `folderName` (its files, and so its identity) as the pool's image
    // would run it: a store of kind cloud that admits whoever brings its pairing code, which the
    // pool hands only to the pool's owner. Answers that code.
    std::string bootRunner(const std::string& folderName) {
        StoreMachine::Options options{cloudRunnerLabel, cloudRunnerPort, nullptr, [](AppStore& store) {
                                          store.setMeshSelfKind(PeerKind::cloud());
                                          store.setMeshAutoApprovePairing(true);
                                      }};
        runner = std::make_unique<StoreMachine>(runnerHost_->machine(), folder.path / folderName,
                                                std::move(options));
        runner->start();
        runner->run(runner->store().remoteAccess().beginPairing());
        const std::optional<std::string> code =
            runner->onMain([&] { return runner->store().remoteAccess().pairingQR(); });
        if (!code) throw std::runtime_error("the runner opened no pairing window");
        return *code;
    }

    // The pool lists the runner that runs now as `instance`, ready, with its pairing code.
    void reportRunnerReady(const std::string& instance, const std::string& code) {
        pool->setInstance(
            instance,
            JSONValue::object({{"state", "ready"}, {"roomId", hostIDOf(*runner)}, {"pairingCode", code}}));
    }

    std::future<bool> startProvisioning() {
        return boost::asio::co_spawn(a->machine().context(), a->store().runners().provisionAndJoinRunner(),
                                     boost::asio::use_future);
    }

    // A asks for a runner; once the pool saw the provision, the runner boots and reports ready.
    // Answers A's run and the instance the pool made.
    std::pair<bool, std::string> provisionAndBootRunner(const std::string& folderName) {
        std::future<bool> run = startProvisioning();
        std::string instance;
        const bool provisioned = cloudRunnerEventually([&] {
            for (const JSONValue& entry : pool->poolInstances())
                if (cloudStandInText(entry, "state") == "booting")
                    instance = cloudStandInText(entry, "instanceId");
            return !instance.empty();
        });
        EXPECT_TRUE(provisioned) << "A never asked the pool for a runner";
        if (!provisioned) return {false, instance};
        reportRunnerReady(instance, bootRunner(folderName));
        if (run.wait_for(60s) != std::future_status::ready) {
            ADD_FAILURE() << "A's provisioning run never ended";
            return {false, instance};
        }
        return {run.get(), instance};
    }

    AppStore::RunnerProvisionPhase phaseOnA() {
        return a->onMain([&] { return a->store().runners().runnerProvisionPhase(); });
    }
    std::string failureOnA() {
        const AppStore::RunnerProvisionPhase phase = phaseOnA();
        const auto* failed = phase.payloadIf<Case<"failed", app_store::ProvisionFailed>>();
        return failed ? failed->message : std::string("no failure");
    }
    std::optional<PairedDevice> pairedOnA(const std::string& id) {
        return a->onMain([&]() -> std::optional<PairedDevice> {
            for (const PairedDevice& device : a->store().remoteAccess().pairedDevices())
                if (device.deviceID == id) return device;
            return std::nullopt;
        });
    }
    // Whether A's peer client lists the host as linked (false while it lists it as away, or not
    // at all); only on A's main thread.
    bool linkedOnA(const std::string& id) {
        for (const PeerPresence& peer : a->store().meshPeers())
            if (peer.deviceID == id) return peer.connected;
        return false;
    }
    std::size_t eventsOnA(const std::string& message) {
        return a->onMain([&] {
            const auto& events = a->store().meshDiagnostics()->events();
            return static_cast<std::size_t>(std::count_if(
                events.begin(), events.end(), [&](const auto& event) { return event.message == message; }));
        });
    }
    // The runner's presence as a linked runner publishes it; this build has no consumer of the
    // presence casts yet, so the test hands A what that consumer would keep.
    void publishRunnerPresenceOnA(const std::string& id) {
        a->onMain([&] {
            RunnerPresence presence;
            presence.hostName = cloudRunnerLabel;
            presence.kind = PeerKind::cloud();
            presence.canRunAgents = true;
            presence.acceptsMeshDispatch = true;
            a->store().modifyRunnerPresenceByHost([&](auto& all) { all.insert_or_assign(id, presence); });
        });
    }
    std::int64_t liveRunnersOnA() {
        return a->onMain([&] { return a->store().runners().liveCloudRunnerCount(); });
    }

    // Once a runner's mark is set: waits until a delayed prune has run from start to end more
    // than the grace period after it. The prune armed then ran when it was replaced by a newer
    // one, which is armed only after its prune ended.
    bool aPruneRanAfterTheGrace() {
        std::this_thread::sleep_for(1200ms);
        std::optional<TaskHandle> armed;
        if (!a->waitFor([&] {
                armed = a->store().cloudTombstonePruneTask();
                return armed.has_value();
            }))
            return false;
        return a->waitFor([&] {
            const std::optional<TaskHandle>& now = a->store().cloudTombstonePruneTask();
            return now && !(*now == *armed);
        });
    }

    std::unique_ptr<CloudServiceStandIn> pool;
    std::unique_ptr<StoreMachine> runner;
    static inline LANAvahiHost* runnerHost_ = nullptr;
};

TEST_F(TwoStoresCloudRunner, AProvisionedRunnerJoinsCountsAsLiveAndKeepsItsPairingWhileAway) {
    startA();
    const auto [joined, instance] = provisionAndBootRunner("runner");
    ASSERT_TRUE(joined) << "the run failed: " << failureOnA();
    EXPECT_EQ(phaseOnA(), AppStore::RunnerProvisionPhase::joined());
    EXPECT_EQ(pool->requests("/v1/pool/provision").size(), 1u);
    // A waited for the runner: the pool was asked before it made one, then until it was ready.
    EXPECT_GE(pool->requests("/v1/pool/status").size(), 3u);
    ASSERT_EQ(pool->requests("/v1/pool/pairing").size(), 1u);
    EXPECT_EQ(cloudStandInText(pool->requests("/v1/pool/pairing").front(), "query"), "?instance=" + instance);

    const std::string runnerID = hostIDOf(*runner);
    const std::optional<PairedDevice> paired = pairedOnA(runnerID);
    ASSERT_TRUE(paired) << "A did not pair the runner";
    EXPECT_EQ(paired->kind, PeerKind::cloud());
    EXPECT_EQ(paired->label, cloudRunnerLabel);
    ASSERT_TRUE(a->waitFor([&] { return linkedOnA(runnerID); })) << "A never linked to the runner";
    publishRunnerPresenceOnA(runnerID);
    EXPECT_EQ(liveRunnersOnA(), 1);
    relaunchA();
    ASSERT_TRUE(a->waitFor([&] { return linkedOnA(runnerID); }, 60s)) << "A never linked to the runner again";
    publishRunnerPresenceOnA(runnerID);
    EXPECT_EQ(liveRunnersOnA(), 1);

    // The runner stops, as an idle pool stops it: A sees it away and marks it.
    runner->stop();
    ASSERT_TRUE(a->waitFor([&] {
        return !linkedOnA(runnerID) && a->store().cloudPeerDisconnectedSince().contains(runnerID);
    })) << "A never marked the stopped runner";
    EXPECT_EQ(liveRunnersOnA(), 0);

    // Long past the grace period it is still paired, however often the prune looks at it: it
    // was only away, and no newer identity of it came.
    ASSERT_TRUE(aPruneRanAfterTheGrace()) << "no delayed prune ran";
    EXPECT_TRUE(pairedOnA(runnerID)) << "a runner that was only away lost its pairing";
    EXPECT_TRUE(a->onMain([&] { return a->store().cloudPeerDisconnectedSince().contains(runnerID); }));
    EXPECT_EQ(eventsOnA("revoking rotated cloud runner identity"), 0u);

    // The pool wakes it: the same runner links again under its pairing and counts again.
    runner->start();
    ASSERT_TRUE(a->waitFor([&] { return linkedOnA(runnerID); }, 60s)) << "A never linked to the woken runner";
    EXPECT_TRUE(a->waitFor([&] { return !a->store().cloudPeerDisconnectedSince().contains(runnerID); }));
    EXPECT_EQ(liveRunnersOnA(), 1);
    EXPECT_EQ(pool->requests("/v1/pool/provision").size(), 1u);
}

TEST_F(TwoStoresCloudRunner, ANewerIdentityOfTheSameRunnerRetiresTheOldOne) {
    startA();
    const auto [joined, instance] = provisionAndBootRunner("runner-first-boot");
    ASSERT_TRUE(joined);
    const std::string oldID = hostIDOf(*runner);
    ASSERT_TRUE(a->waitFor([&] { return linkedOnA(oldID); }));
    relaunchA();
    ASSERT_TRUE(a->waitFor([&] { return linkedOnA(oldID); }, 60s));

    // The runner goes, and comes back from a fresh boot under a new identity; the pool lists
    // the same instance in the new identity's room.
    runner->stop();
    ASSERT_TRUE(a->waitFor([&] { return a->store().cloudPeerDisconnectedSince().contains(oldID); }));
    ASSERT_TRUE(aPruneRanAfterTheGrace());
    ASSERT_TRUE(pairedOnA(oldID)) << "the old identity went before a newer one came";
    runner.reset();
    const std::string code = bootRunner("runner-second-boot");
    const std::string newID = hostIDOf(*runner);
    ASSERT_NE(newID, oldID);
    reportRunnerReady(instance, code);

    // A adopts the ready runner without provisioning another and pairs its new identity; the
    // old one is retired.
    std::future<bool> run = startProvisioning();
    ASSERT_EQ(run.wait_for(60s), std::future_status::ready);
    ASSERT_TRUE(run.get());
    EXPECT_EQ(pool->requests("/v1/pool/provision").size(), 1u);
    EXPECT_TRUE(pairedOnA(newID));
    EXPECT_TRUE(a->waitFor([&] { return linkedOnA(newID); }));
    EXPECT_TRUE(a->waitFor([&] {
        const auto& paired = a->store().remoteAccess().pairedDevices();
        return std::none_of(paired.begin(), paired.end(),
                            [&](const PairedDevice& device) { return device.deviceID == oldID; });
    })) << "the old identity of the runner stayed paired";
    // A presence list sent before the client let go of the old link may mark it once more; the
    // next prune drops the mark of a device that is no longer paired.
    EXPECT_TRUE(a->waitFor([&] { return !a->store().cloudPeerDisconnectedSince().contains(oldID); }));
    const MeshRosterPush roster = a->run(a->store().remoteAccess().meshRoster());
    EXPECT_TRUE(std::any_of(roster.tombstones.begin(), roster.tombstones.end(),
                            [&](const MeshTombstone& tombstone) { return tombstone.deviceID == oldID; }))
        << "the old identity is not remembered as revoked";
    EXPECT_EQ(eventsOnA("revoking rotated cloud runner identity"), 1u);
    publishRunnerPresenceOnA(newID);
    EXPECT_EQ(liveRunnersOnA(), 1);
}

TEST_F(TwoStoresCloudRunner, ChatsParkedWhileNoRunnerWasThereAreOfferedAgainOnceOneIs) {
    startA();
    const Project project = a->addProject("parser");
    auto record = [](std::string id, ProjectID projectID) {
        MeshDispatchRecord parked;
        parked.id = std::move(id);
        parked.projectID = std::move(projectID);
        parked.message = "Fix the parser";
        parked.createdAt = Date::now();
        return parked;
    };
    a->onMain([&] {
        auto queue = std::dynamic_pointer_cast<MeshDispatchPersisting>(a->store().database());
        ASSERT_TRUE(queue);
        queue->enqueueMeshDispatch(record("parked-live", project.id));
        queue->enqueueMeshDispatch(record("parked-gone", ProjectID("deleted-project")));
        std::vector<PendingSpanfieldDispatch> pending;
        for (const char* id : {"parked-live", "parked-gone"}) {
            PendingSpanfieldDispatch entry;
            entry.id = id;
            entry.projectID = std::string(id) == "parked-live" ? project.id : ProjectID("deleted-project");
            entry.message = "Fix the parser";
            entry.waitingForRunner = true;
            pending.push_back(entry);
        }
        a->store().setPendingSpanfieldDispatches(pending);
    });

    const auto [joined, instance] = provisionAndBootRunner("runner");
    ASSERT_TRUE(joined);
    const std::string runnerID = hostIDOf(*runner);
    ASSERT_TRUE(a->waitFor([&] { return linkedOnA(runnerID); }));
    publishRunnerPresenceOnA(runnerID);

    // The retry that follows a runner's join offers every parked chat once; this build's
    // placement takes none, so the live project's chat stays parked, while the one of a project
    // that is gone is dropped with its pending row.
    a->run(a->store().runners().retryQueuedMeshDispatches());
    EXPECT_EQ(eventsOnA("retrying 2 parked dispatch(es)"), 1u);
    EXPECT_EQ(eventsOnA("parked dispatch dropped — project gone"), 1u);
    EXPECT_EQ(eventsOnA("parked dispatch placed"), 0u);
    a->onMain([&] {
        auto queue = std::dynamic_pointer_cast<MeshDispatchPersisting>(a->store().database());
        std::vector<std::string> left;
        for (const MeshDispatchRecord& r : queue->queuedMeshDispatches())
            left.push_back(r.id);
        EXPECT_EQ(left, std::vector<std::string>{"parked-live"});
        EXPECT_EQ(a->store().queuedMeshDispatchCount(), 1);
        EXPECT_FALSE(a->store().runners().reconcilingDispatches());
        ASSERT_EQ(a->store().pendingSpanfieldDispatches().size(), 1u);
        EXPECT_EQ(a->store().pendingSpanfieldDispatches().front().id, "parked-live");
    });

    // The next trigger offers it again, in the same place.
    a->run(a->store().runners().retryQueuedMeshDispatches());
    EXPECT_EQ(eventsOnA("retrying 1 parked dispatch(es)"), 1u);
    EXPECT_EQ(a->onMain([&] { return a->store().queuedMeshDispatchCount(); }), 1);
}

} // namespace
} // namespace morvane::testing
