// Remote access with the tailnet as a connection method, over a tailnet node whose library is a
// loopback stand-in: the node's bring-up mirrored into the store, its failures shown and undone,
// the user's own start and stop of the node, and the start's flags while it waits for the node.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "MeshStoreSupport/RemoteAccessStoreFixture.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/Platform/OneShotEvent.h"
#include "MorvaneCore/SyncHost/SyncHost.h"
#include "MorvaneCore/SyncHost/SyncTransportSetting.h"
#include "MorvaneCore/Transport/LANListener.h"
#include "MorvaneCore/Transport/TailnetBackend.h"
#include "MorvaneCore/Transport/TailnetConfig.h"
#include "MorvaneCore/Transport/TailnetListener.h"
#include "MorvaneCore/Transport/TailnetNode.h"
#include "MorvaneProtocol/PairingPayload.h"
#include "Support/TailnetLoopbackBackend.h"

namespace morvane {

// The store's own fallback name for this computer.
std::string thisComputerName();

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::TailnetLoopbackBackend;
using TailnetScripted = TailnetLoopbackBackend::BackendStatus;

// Every test's node on an address of its own, so that a listener of an earlier test that is
// still closing never holds the port.
std::string remoteAccessTailnetNextAddress() {
    static std::atomic<int> next{1};
    return "127.0.1." + std::to_string(next++);
}

// Puts the store over a TailnetNode whose backend the tests script. The fixture keeps the backend
// and the node as well, so a test can steer the bring-up through `script`, count what was asked of
// it through `record`, and compare the node's own state with what the store shows.
class RemoteAccessTailnetTest : public testing::RemoteAccessStoreTest {
protected:
    // The order matters: the address is taken before the script copies it, the node is made over
    // the scripted backend, and the services must hold the node before the store is built from
    // them. Loading comes last because it needs the store.
    void SetUp() override {
        RemoteAccessStoreTest::SetUp();
        address = remoteAccessTailnetNextAddress();
        // Script edits add up: a later test that sets only `upError` or `upGate` still gets the
        // address given here, which is why it can expect that address in the status text.
        backend->script([&](auto& s) {
            s.addresses = TailnetAddresses{address, std::nullopt};
            s.hangUpListenersOnClose = true;
        });
        node = TailnetNode::make(io.get_executor(), backend, TailnetNode::Timing{10ms, 300ms, 20ms});
        RemoteAccess::RemoteAccessServices services;
        services.tailnetNode = node;
        services.tailnetUpTimeout = 5s;
        services.tailnetLoginTimeout = 5s;
        makeRemoteStore(services);
        load();
    }

    void TearDown() override {
        // The stop comes before the wait below because it is what ends the listener. The check
        // covers a setup that ended before the store was made.
        if (store) run(store->remoteAccess().stopSyncServer());
        // A stopped tailnet listener's accept thread notices within its poll period and hands
        // its end to this test's loop, which must still run then.
        idle(TailnetListener::pollPeriod + 300ms);
        RemoteAccessStoreTest::TearDown();
    }

    // Asks the node itself, not the text the store mirrors from it, so that a test can hold the
    // two against each other.
    TailnetStatus nodeStatus() { return run(node->status()); }

    // A start that runs beside the test; `finished` once it returned.
    std::shared_ptr<bool> startInBackground() {
        // The flag is shared between the test and the coroutine, so it outlives whichever of them
        // ends first, even when a failed assertion leaves the test early.
        auto finished = std::make_shared<bool>(false);
        // Store and flag are parameters rather than captures: a coroutine copies its parameters
        // into its frame, while captures would stay in this lambda object, which is gone once the
        // function returns and the start is still suspended.
        auto starting = [](std::shared_ptr<AppStore> s, std::shared_ptr<bool> done) -> asio::awaitable<void> {
            co_await s->remoteAccess().startSyncServer();
            *done = true;
        };
        // Detached drops an exception from the start, but the flag then stays false, so a test
        // that waits for it fails instead of passing unnoticed.
        asio::co_spawn(io, starting(store, finished), asio::detached);
        return finished;
    }

    // Holds every bring-up of the node until the returned gate is set.
    std::shared_ptr<OneShotEvent> holdBringUp() {
        // The gate stays in the script until it is replaced, so a test that brings the node up
        // again afterwards has to install a new gate or clear `upGate`.
        auto gate = std::make_shared<OneShotEvent>();
        backend->script([&](auto& s) { s.upGate = gate; });
        return gate;
    }

    // Made with the fixture object, so it is there before `SetUp` scripts it; gtest builds a fresh
    // fixture for each test, so its records start empty every time.
    std::shared_ptr<TailnetLoopbackBackend> backend = std::make_shared<TailnetLoopbackBackend>();
    std::shared_ptr<TailnetNode> node;
    std::string address;
};

// Follows one complete run: start with both transports, a user's stop of the node that must have
// no effect, then the stop of remote access, which ends host, listener and node together.
TEST_F(RemoteAccessTailnetTest, TheTailnetListensBesideTheLocalNetworkAndTheStopTakesTheNodeDown) {
    transports("lan,tailnet");
    run(store->remoteAccess().startSyncServer());
    // A failed ASSERT inside this lambda leaves only the lambda, not the test, so the checks after
    // the block still run.
    onMain([&] {
        EXPECT_FALSE(store->lastError()) << store->lastError().value_or("");
        ASSERT_TRUE(store->remoteAccess().syncHost());
        ASSERT_TRUE(store->remoteAccess().syncTailnetListener());
        EXPECT_EQ(store->remoteAccess().syncTailnetListener()->port(), SyncTransportSetting::tailnetPort);
        EXPECT_EQ(store->remoteAccess().syncActiveTransports(),
                  (std::set<SyncTransportHint>{SyncTransportHint::lan, SyncTransportHint::tailnet}));
        EXPECT_TRUE(store->remoteAccess().syncTransportHealth().empty());
        EXPECT_EQ(store->remoteAccess().tailnetStatus(), "Connected \u00B7 " + address);
        EXPECT_FALSE(store->remoteAccess().tailnetLoginURL());
    });
    const auto started = findEvent("mesh service started");
    ASSERT_TRUE(started);
    EXPECT_EQ(started->detail, "Direct (LAN), Tailnet");
    // The node carries this computer's name on the build's channel, in its own state folder.
    ASSERT_EQ(backend->record().created.size(), 1u);
    // The name is copied out on the main side first, because the expected node name is derived
    // from it, not written down as a fixed text.
    std::string hostName;
    onMain([&] { hostName = store->remoteAccess().syncHostName(); });
    EXPECT_EQ(backend->record().created.front().hostName,
              TailnetConfig::nodeName(hostName, SyncTransportSetting::releaseChannel));
    EXPECT_EQ(backend->record().created.front().stateDirectory,
              SyncTransportSetting::stateDirectory().string());

    // The user's stop of the node leaves it alone while remote access listens on it.
    run(store->remoteAccess().stopTailnetNode());
    // The node's own state and the store's text are both checked: a stop that took the node down
    // but left the old text standing would pass the second check alone.
    EXPECT_TRUE(nodeStatus().is<TailnetStatus::Running>());
    onMain([&] { EXPECT_EQ(store->remoteAccess().tailnetStatus(), "Connected \u00B7 " + address); });

    // Remote access brought this node up, so its stop also takes it down and clears the mirrored
    // status to no value rather than to a text such as "Off".
    run(store->remoteAccess().stopSyncServer());
    EXPECT_TRUE(nodeStatus().is<TailnetStatus::Stopped>());
    onMain([&] {
        EXPECT_FALSE(store->remoteAccess().tailnetStatus());
        EXPECT_FALSE(store->remoteAccess().syncTailnetListener());
        EXPECT_TRUE(store->remoteAccess().syncTransportHealth().empty());
        EXPECT_TRUE(store->remoteAccess().syncActiveTransports().empty());
    });
}

// The same failure has two outcomes. With "lan,tailnet" the host starts on the local network and
// the failure shows only in the transport's health; with "tailnet" alone no transport is left, so
// the start as a whole fails and sets the store's last error too.
TEST_F(RemoteAccessTailnetTest, ANodeThatFailsIsShownStoppedAndLeftOut) {
    struct Case {
        std::string transports;
        bool hostStarts;
    };
    for (const Case& c : {Case{"lan,tailnet", true}, Case{"tailnet", false}}) {
        SCOPED_TRACE(c.transports);
        transports(c.transports);
        backend->script([](auto& s) { s.upError = "coordination server unreachable"; });
        // Clears what an earlier pass may have left, so that the error checked below can come only
        // from this start.
        onMain([&] { store->setLastError(std::nullopt); });
        run(store->remoteAccess().startSyncServer());
        // Declared outside the lambda because the text is read on the main side but examined after
        // it.
        std::string problem;
        onMain([&] {
            EXPECT_EQ(static_cast<bool>(store->remoteAccess().syncHost()), c.hostStarts);
            EXPECT_FALSE(store->remoteAccess().syncTailnetListener());
            ASSERT_TRUE(store->remoteAccess().syncTransportHealth().contains(SyncTransportHint::tailnet));
            problem = store->remoteAccess().syncTransportHealth().at(SyncTransportHint::tailnet);
            // The node's state where it stopped, not "Off": what the user reads beside the error.
            ASSERT_TRUE(store->remoteAccess().tailnetStatus());
            EXPECT_NE(*store->remoteAccess().tailnetStatus(), "Off");
            EXPECT_FALSE(store->remoteAccess().syncStartInFlight());
            if (c.hostStarts) {
                EXPECT_EQ(store->remoteAccess().syncActiveTransports(),
                          std::set<SyncTransportHint>{SyncTransportHint::lan});
                EXPECT_FALSE(store->lastError());
            } else {
                // The general error wraps the transport's own problem unchanged, so it reads
                // "Couldn't start remote access: Tailscale: " followed by the reason.
                EXPECT_EQ(store->lastError(), "Couldn't start remote access: " + problem);
            }
        });
        // `rfind` with position 0 can match only at the very start, which makes this a prefix
        // check; a label further on in the text gives `npos` and fails.
        EXPECT_EQ(problem.rfind("Tailscale: ", 0), 0u) << problem;
        EXPECT_NE(problem.find("coordination server unreachable"), std::string::npos) << problem;
        EXPECT_TRUE(nodeStatus().is<TailnetStatus::Stopped>());
        // The first case leaves a host running on the local network; without this stop the second
        // case would not begin from remote access being off.
        run(store->remoteAccess().stopSyncServer());
    }
}

// The node comes up but its listener cannot listen: the host starts on the local network, and
// the merged listener's report names the tailnet by its label.
TEST_F(RemoteAccessTailnetTest, ATailnetListenerThatCannotListenIsLeftOutByItsLabel) {
    // A plain socket takes the very address and port that the tailnet listener will ask for, so
    // the node can come up normally while listening on it fails.
    const int occupied = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(occupied, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(SyncTransportSetting::tailnetPort);
    // `inet_pton` returns 1 only for a well-formed address; 0 means the text was not one, so
    // testing for "not negative" would miss it.
    ASSERT_EQ(::inet_pton(AF_INET, address.c_str(), &local.sin_addr), 1);
    ASSERT_EQ(::bind(occupied, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    ASSERT_EQ(::listen(occupied, 1), 0);

    transports("lan,tailnet");
    // The occupying socket stays open until the start has returned; closed any earlier, it would
    // free the port and the listener could succeed.
    run(store->remoteAccess().startSyncServer());
    ::close(occupied);
    onMain([&] {
        EXPECT_FALSE(store->lastError()) << store->lastError().value_or("");
        ASSERT_TRUE(store->remoteAccess().syncHost());
        EXPECT_EQ(store->remoteAccess().syncActiveTransports(),
                  std::set<SyncTransportHint>{SyncTransportHint::lan});
        ASSERT_TRUE(store->remoteAccess().syncTransportHealth().contains(SyncTransportHint::tailnet));
        const std::string problem =
            store->remoteAccess().syncTransportHealth().at(SyncTransportHint::tailnet);
        // The label differs from the "Tailscale: " of a failed bring-up, so the prefix tells
        // whether the node or only its listener failed.
        EXPECT_EQ(problem.rfind("Tailnet: ", 0), 0u) << problem;
        // The label alone is nine characters long, so this demands that some reason follows it.
        EXPECT_GT(problem.size(), std::string("Tailnet: ").size());
    });
    EXPECT_EQ(findEvent("mesh service started")->detail, "Direct (LAN)");
}

TEST_F(RemoteAccessTailnetTest, TheSignInPageShowsWhileTheNodeWaitsForIt) {
    auto gate = std::make_shared<OneShotEvent>();
    // The polls are answered in this order: login needed without a page, twice with the page's
    // address, then running. Holding the third leaves the address from the second on show, so the
    // checks below don't race with the node moving on to running.
    backend->script([&](auto& s) {
        s.statuses = {
            TailnetScripted{"NeedsLogin", ""}, TailnetScripted{"NeedsLogin", "https://login.example/a"},
            TailnetScripted{"NeedsLogin", "https://login.example/a"}, TailnetScripted{"Running", ""}};
        // The login's second poll waits until the test has looked.
        s.heldPoll = 3;
        s.pollGate = gate;
    });
    transports("tailnet");
    auto finished = startInBackground();
    // Waits for the address to reach the store, not just the backend, since the store's mirror is
    // what is being tested.
    ASSERT_TRUE(settle([&] { return store->remoteAccess().tailnetLoginURL().has_value(); }));
    onMain([&] {
        EXPECT_EQ(store->remoteAccess().tailnetLoginURL(), "https://login.example/a");
        EXPECT_EQ(store->remoteAccess().tailnetStatus(), "Waiting for browser login\u2026");
        EXPECT_TRUE(store->remoteAccess().syncStartInFlight());
    });
    // Lets the held poll go on to "Running", without which the start could not finish; the sign-in
    // address must then be gone again.
    gate->set();
    ASSERT_TRUE(settle([&] { return *finished; }));
    onMain([&] {
        EXPECT_FALSE(store->lastError()) << store->lastError().value_or("");
        EXPECT_TRUE(store->remoteAccess().syncHost());
        EXPECT_FALSE(store->remoteAccess().tailnetLoginURL());
        EXPECT_EQ(store->remoteAccess().tailnetStatus(), "Connected \u00B7 " + address);
    });
}

// The start waits for the node while the stop (and in the second pass a new start) arrive.
TEST_F(RemoteAccessTailnetTest, AStopWhileTheNodeComesUpUndoesTheStartUnlessAStartFollows) {
    transports("lan,tailnet");
    for (bool restartedMeanwhile : {false, true}) {
        SCOPED_TRACE(restartedMeanwhile ? "stop, then start" : "stop");
        auto gate = holdBringUp();
        // The record counts over both passes, so the second pass needs its own starting value;
        // waiting for a count above zero would be satisfied at once by the first pass's call.
        const int upsBefore = backend->record().upCalls;
        auto finished = startInBackground();
        // Only once the bring-up has been called is the start truly waiting on the gate. A stop
        // sent earlier could arrive before there was anything to undo.
        ASSERT_TRUE(settle([&] { return backend->record().upCalls > upsBefore; }));
        ASSERT_TRUE(settle([&] { return store->remoteAccess().syncStartInFlight(); }));

        // The user's start of the node leaves it to the start of remote access.
        run(store->remoteAccess().startTailnetNode());
        // This returns while the node is still held: the stop only leaves a request, and the
        // waiting start carries it out after the gate opens.
        run(store->remoteAccess().stopSyncServer());
        onMain([&] { EXPECT_TRUE(store->remoteAccess().syncStopRequested()); });
        if (restartedMeanwhile) {
            // The new start withdraws the request and returns without waiting for the node either;
            // the first start, still held, goes on to bring up the host for both.
            run(store->remoteAccess().startSyncServer());
            onMain([&] { EXPECT_FALSE(store->remoteAccess().syncStopRequested()); });
        }
        gate->set();
        ASSERT_TRUE(settle([&] { return *finished; }));
        onMain([&] {
            // The loop's flag is also the expected result: after a stop alone everything is
            // undone, after stop and start everything is there.
            EXPECT_EQ(static_cast<bool>(store->remoteAccess().syncHost()), restartedMeanwhile);
            EXPECT_EQ(static_cast<bool>(store->remoteAccess().syncTailnetListener()), restartedMeanwhile);
            EXPECT_EQ(static_cast<bool>(store->remoteAccess().syncLANListener()), restartedMeanwhile);
            EXPECT_EQ(store->remoteAccess().tailnetStatus().has_value(), restartedMeanwhile);
            EXPECT_FALSE(store->remoteAccess().syncStartInFlight());
            EXPECT_FALSE(store->remoteAccess().syncStopRequested());
            EXPECT_FALSE(store->lastError());
        });
        EXPECT_EQ(nodeStatus().is<TailnetStatus::Running>(), restartedMeanwhile);
        run(store->remoteAccess().stopSyncServer());
        // Removes this pass's gate, so that no later bring-up is tied to it; the next pass
        // installs its own.
        backend->script([](auto& s) { s.upGate = nullptr; });
    }
    // One node per start: the user's start during them made none of its own.
    EXPECT_EQ(backend->record().created.size(), 2u);
}

// The start must look at the setting again after its wait: what it read before the wait included
// the tailnet, which the user has since removed.
TEST_F(RemoteAccessTailnetTest, ASettingChangedWhileTheNodeComesUpIsTakenBeforeTheHostStarts) {
    transports("lan,tailnet");
    auto gate = holdBringUp();
    auto finished = startInBackground();
    // The setting may change only after the bring-up has been called; changed sooner, the start
    // would read "lan" from the outset and never touch the node. The count can be compared with 1
    // because the backend is new in this test.
    ASSERT_TRUE(settle([&] { return backend->record().upCalls == 1; }));
    transports("lan");
    gate->set();
    ASSERT_TRUE(settle([&] { return *finished; }));
    onMain([&] {
        ASSERT_TRUE(store->remoteAccess().syncHost());
        EXPECT_EQ(store->remoteAccess().syncActiveTransports(),
                  std::set<SyncTransportHint>{SyncTransportHint::lan});
        // Compares pointers: with a single transport the host listens on the LAN listener itself,
        // with no merged listener around it.
        EXPECT_EQ(store->remoteAccess().syncListener(),
                  std::static_pointer_cast<SyncListener>(store->remoteAccess().syncLANListener()));
        EXPECT_FALSE(store->remoteAccess().syncTailnetListener());
        // The thrown-away pass took the node down with it.
        EXPECT_FALSE(store->remoteAccess().tailnetStatus());
    });
    EXPECT_TRUE(nodeStatus().is<TailnetStatus::Stopped>());
    EXPECT_EQ(findEvent("mesh service started")->detail, "Direct (LAN)");
}

TEST_F(RemoteAccessTailnetTest, TheUsersStartAndStopOfTheNodeOutsideRemoteAccess) {
    // A failed start is shown as the tailnet's problem and leaves the node stopped.
    backend->script([](auto& s) { s.upError = "no route to the coordination server"; });
    // Remote access is never started in this test, so node, status and health here are the work of
    // the user's own start and stop alone.
    run(store->remoteAccess().startTailnetNode());
    onMain([&] {
        ASSERT_TRUE(store->remoteAccess().syncTransportHealth().contains(SyncTransportHint::tailnet));
        const std::string problem =
            store->remoteAccess().syncTransportHealth().at(SyncTransportHint::tailnet);
        EXPECT_EQ(problem.rfind("Tailscale: ", 0), 0u) << problem;
        EXPECT_NE(problem.find("no route to the coordination server"), std::string::npos) << problem;
    });
    EXPECT_TRUE(nodeStatus().is<TailnetStatus::Stopped>());

    // The next start clears the old problem first.
    backend->script([](auto& s) { s.upError = std::nullopt; });
    run(store->remoteAccess().startTailnetNode());
    onMain([&] {
        EXPECT_FALSE(store->remoteAccess().syncTransportHealth().contains(SyncTransportHint::tailnet));
        EXPECT_EQ(store->remoteAccess().tailnetStatus(), "Connected \u00B7 " + address);
        // A running node doesn't count as remote access being on: the node is connected while no
        // host runs.
        EXPECT_FALSE(store->remoteAccess().syncRunning());
    });
    EXPECT_TRUE(nodeStatus().is<TailnetStatus::Running>());

    // Nothing listens on the node now, so the same call that was ignored during remote access
    // takes it down.
    run(store->remoteAccess().stopTailnetNode());
    EXPECT_TRUE(nodeStatus().is<TailnetStatus::Stopped>());
    onMain([&] {
        EXPECT_FALSE(store->remoteAccess().tailnetStatus());
        EXPECT_FALSE(store->remoteAccess().tailnetLoginURL());
        EXPECT_TRUE(store->remoteAccess().syncTransportHealth().empty());
    });
}

// Only the name "Mac" is replaced: it becomes this computer's name in the store as well as in the
// node's configuration, while "Studio" passes through unchanged.
TEST_F(RemoteAccessTailnetTest, AHostStillNamedMacTakesTheComputersNameBeforeTheNodeIsNamed) {
    struct Case {
        std::string name;
        std::string expected;
    };
    for (const Case& c : {Case{"Mac", thisComputerName()}, Case{"Studio", "Studio"}}) {
        SCOPED_TRACE(c.name);
        onMain([&] { store->remoteAccess().stateForTesting().setSyncHostName(c.name); });
        run(store->remoteAccess().startTailnetNode());
        onMain([&] { EXPECT_EQ(store->remoteAccess().syncHostName(), c.expected); });
        // The list grows with each node made, so the last entry belongs to this case's start; the
        // check for emptiness guards the call to `back`.
        const auto created = backend->record().created;
        ASSERT_FALSE(created.empty());
        EXPECT_EQ(created.back().hostName,
                  TailnetConfig::nodeName(c.expected, SyncTransportSetting::releaseChannel));
        // Leaves the node stopped, so that the next case's start makes a new one under the new
        // name.
        run(store->remoteAccess().stopTailnetNode());
    }
}

} // namespace
} // namespace morvane

namespace morvane {

namespace {

// The store over this build's own backend, which has no tailnet library behind it.
class RemoteAccessNoTailnetTest : public testing::RemoteAccessStoreTest {
protected:
    // The node exists here, but its backend is the unavailable one, so the store has to find out
    // from the node that the tailnet cannot be used.
    void SetUp() override {
        RemoteAccessStoreTest::SetUp();
        RemoteAccess::RemoteAccessServices services;
        services.tailnetNode = TailnetNode::make(io.get_executor(), unavailableTailnetBackend());
        makeRemoteStore(services);
        load();
    }
    // No tailnet listener is opened in this test, so there is no accept thread to wait for before
    // the base teardown.
    void TearDown() override {
        if (store) run(store->remoteAccess().stopSyncServer());
        RemoteAccessStoreTest::TearDown();
    }
};

} // namespace

// The stored choice still names the tailnet, but it is passed over when the transports are picked:
// no active transport, no problem shown, no status, and nothing of it in the pairing code.
TEST_F(RemoteAccessNoTailnetTest, AStoredTailnetIsNoMethodAndTheCodeCarriesNone) {
    transports("lan,tailnet");
    run(store->remoteAccess().startSyncServer());
    onMain([&] {
        EXPECT_FALSE(store->lastError()) << store->lastError().value_or("");
        EXPECT_EQ(store->remoteAccess().syncActiveTransports(),
                  std::set<SyncTransportHint>{SyncTransportHint::lan});
        EXPECT_TRUE(store->remoteAccess().syncTransportHealth().empty())
            << "nothing failed: nothing was tried";
        EXPECT_FALSE(store->remoteAccess().tailnetStatus());
    });

    run(store->remoteAccess().beginPairing());
    std::optional<std::string> code;
    onMain([&] { code = store->remoteAccess().pairingQR(); });
    ASSERT_TRUE(code);
    // Reads the code back as a scanning device would, so the checks apply to what is really handed
    // over.
    const PairingPayload payload = PairingPayload::fromQRString(*code);
    EXPECT_FALSE(payload.tailnetHost);
    EXPECT_FALSE(payload.tailnetPort);
    // A payload without a transport passes too, since an empty optional is unequal to one that
    // holds "tailnet".
    EXPECT_NE(payload.transport, std::optional<std::string>("tailnet"));
    EXPECT_EQ(settings.stringValue("morvane.sync.transports"), "lan,tailnet") << "the choice is kept";
}

} // namespace morvane
