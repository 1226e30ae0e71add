// Cloud runners as the store keeps them: provisioning through the runner pool's client against
// the cloud stand-in, a ready runner adopted, and concurrent runs sharing one provisioning.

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
#include "Runners/CloudRunnerRecords.h"

namespace morvane {

namespace {

namespace asio = boost::asio;
using testing::AppStoreLiveChatTest;
using testing::cloudDevice;
using testing::cloudRunnersTestStart;
using testing::CloudServiceStandIn;

class CloudRunnersTest : public AppStoreLiveChatTest {
protected:
    void SetUp() override {
        AppStoreLiveChatTest::SetUp();
        keychain = std::make_shared<FileKeychain>(tmp.path / "keychain");
    }

    // A store of its own for each case of a table: the database, folders and keychain stay.
    void freshRunnerStore() {
        // On the first case there is no store yet, so nothing is torn down. On later ones the io
        // context has been stopped and has to be restarted, because a stopped context returns from
        // run() at once without doing any work.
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
        // The closure holds its own reference to the clock value, so it stays valid for as long as
        // the store keeps it, and time stands still unless a test writes to it.
        arguments.now = [clock = clock] { return Date::fromUnixSeconds(*clock); };
        AppStore::LazyBuilders lazy;
        lazy.localDeviceFingerprint = [] { return std::string("abcdef0123456789"); };
        store =
            AppStore::create(makeIOContextMainExecutor(io), settings, std::move(arguments), std::move(lazy));
        // The pauses are cut to milliseconds so that runs which use up their attempts still end
        // quickly. The three pairing attempts are also what the table below counts on: a code that
        // never comes must show exactly three requests.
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

    // The phase is read on the main executor, where the store's state lives. The reference capture
    // is sound because onMain has finished by the time the value is returned.
    AppStore::RunnerProvisionPhase phase() {
        AppStore::RunnerProvisionPhase value = AppStore::RunnerProvisionPhase::idle();
        onMain([&] { value = store->runners().runnerProvisionPhase(); });
        return value;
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
    // Holds the requests of the current store only, which is why the tests can compare absolute
    // counts.
    std::unique_ptr<CloudServiceStandIn> pool;
};

// Gives an empty string for a phase that is not a failure. No expected sentence is empty, so a run
// that ended in another phase fails both the exact and the prefix comparison.
std::string cloudRunnersFailure(const AppStore::RunnerProvisionPhase& phase) {
    const auto* failed = phase.payloadIf<Case<"failed", app_store::ProvisionFailed>>();
    return failed ? failed->message : std::string();
}

// Each case stops the run at a different step, and the number of pairing requests shows how far it
// got: 0 means it ended before asking for a code, 1 that it asked once, 3 that it kept trying
// until its attempts ran out.
TEST_F(CloudRunnersTest, EveryFailedRunEndsInItsSentenceAndFalse) {
    struct Case {
        std::string name;
        std::function<void(CloudServiceStandIn&)> script;
        std::string sentence; // the whole text, or its start when `prefix`
        bool prefix = false;
        std::size_t pairingRequests;
    };
    // With no instances there is nothing to adopt, so the run has to go on to provisioning.
    const std::string empty =
        R"({"poolId":"p","settings":{"maxRunners":4,"idleTimeoutSeconds":600},"epoch":1,"instances":[]})";
    const std::vector<Case> cases = {
        {"the fleet is at its maximum",
         [&](CloudServiceStandIn& s) {
             // The pool reports 0 instances of a maximum of 4, so the refusal comes from the
             // scripted decision and not from counting runners against the setting.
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
             // A 410 is final: the run gives up after one pairing request although the timing
             // allows three.
             s.respond("/v1/pool/status", 200, empty);
             s.respond("/v1/pool/pairing", 410, "gone");
         },
         "This runner's pairing code was already used and its image is too old to mint another. Stop "
         "runners, "
         "then provision again for a fresh boot.",
         false, 1},
        {"no pairing code comes",
         [&](CloudServiceStandIn& s) {
             // A 503 is worth another try, unlike the 410 above, so all three attempts are spent
             // before the run fails.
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
            // rfind with position 0 can match only at the start, so this is a starts-with check.
            EXPECT_EQ(sentence.rfind(c.sentence, 0), 0u) << sentence;
        } else {
            EXPECT_EQ(sentence, c.sentence);
        }
        if (c.name == "the code does not pair") EXPECT_EQ(sentence.back(), '.');
        EXPECT_EQ(pool->requests("/v1/pool/pairing").size(), c.pairingRequests);
        // Starts as false so that the expectation holds only if the check really ran and found no
        // task. A run that has failed must not leave its task behind for a later run to find.
        bool taskCleared = false;
        onMain([&] { taskCleared = !store->runners().runnerProvisionTask(); });
        EXPECT_TRUE(taskCleared);
    }
}

// Shows the choice between adopting and provisioning through the requests made: adoption goes
// straight to the pairing code, while a runner that is excluded leads to a provision request
// first.
TEST_F(CloudRunnersTest, AReadyRunnerThatIsNeitherThisComputerNorPairedIsAdoptedWithoutProvisioning) {
    // The stand-in's pool holds one ready runner, i-1, in room "room-1".
    struct Case {
        std::string name;
        // When set, it becomes this computer's own host ID; "room-1" makes the ready runner look
        // like the computer itself.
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
        // Goes in after the new store exists and before the run, which looks at this state when it
        // picks a runner.
        onMain([&] {
            if (c.syncHostID) store->remoteAccess().stateForTesting().setSyncHostID(c.syncHostID);
            if (c.pairedAlready)
                store->remoteAccess().stateForTesting().setPairedDevices(
                    {cloudDevice("room-1", "runner", cloudRunnersTestStart)});
        });
        EXPECT_FALSE(provision()); // the stand-in's code pairs with nothing
        // For the unknown runner both sides are true: no provision request was made. For the other
        // two both are false: at least one was.
        EXPECT_EQ(pool->requests("/v1/pool/provision").empty(), c.adopted);
        // Holds in all three cases, so the excluded runner did not simply end the run early.
        EXPECT_FALSE(pool->requests("/v1/pool/pairing").empty());
    }
}

// The second call arrives while the first is still waiting on the pool, and has to join that run
// instead of asking for a second runner.
TEST_F(CloudRunnersTest, ConcurrentRunsShareOneProvisioningAndItsAnswer) {
    makeRunnerStore();
    const std::string empty =
        R"({"poolId":"p","settings":{"maxRunners":4,"idleTimeoutSeconds":600},"epoch":1,"instances":[]})";
    pool->respond("/v1/pool/status", 200, empty);
    // Keeps the first run inside its provision request long enough for the second to start.
    pool->delay("/v1/pool/provision", std::chrono::milliseconds(200));
    // An empty optional means the run has not finished, which a plain bool could not tell apart
    // from a run that answered false.
    std::optional<bool> first;
    std::optional<bool> second;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { first = co_await store->runners().provisionAndJoinRunner(); },
        asio::detached);
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { second = co_await store->runners().provisionAndJoinRunner(); },
        asio::detached);
    // Tests that both answers are present, not that they are true; two runs that both answer false
    // also satisfy it. The dereferences below depend on this.
    ASSERT_TRUE(settle([&] { return first && second; }));
    EXPECT_EQ(*first, *second);
    EXPECT_EQ(pool->requests("/v1/pool/provision").size(), 1u);
}

} // namespace
} // namespace morvane
