// The host actor around its connections: starting and stopping, the registry by device with the
// grace for a device that connects twice, the pushes a new registration gets, the LAN-drop
// nudge, direct-path routing and the credential deliveries addressed by device.

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "MorvaneCore/Transport/DirectPathSetting.h"
#include "SyncSupport/HostHarness.h"

using namespace morvane;
using namespace morvane::testing;
using namespace std::chrono_literals;

namespace {

// Sets or clears the direct-path switch for one scope; the host reads it at every accept.
class SyncHostRegistryDirectSwitch {
public:
    // Keeps the value it finds before touching the variable, so scopes can follow one another
    // without leaking into later tests. A null `value` removes the variable altogether, which
    // differs from setting it to an empty string. The environment belongs to the whole process, so
    // the object has to live until the last accept it is meant to influence.
    explicit SyncHostRegistryDirectSwitch(const char* value) {
        const std::string key(DirectPathSetting::envKey);
        // Copied into a string straight away: the pointer getenv returns may no longer be valid
        // once setenv or unsetenv has run.
        if (const char* old = std::getenv(key.c_str())) previous_ = old;
        if (value)
            ::setenv(key.c_str(), value, 1);
        else
            ::unsetenv(key.c_str());
    }
    ~SyncHostRegistryDirectSwitch() {
        const std::string key(DirectPathSetting::envKey);
        // A variable that was absent at the start is removed again, not left behind as an empty
        // one.
        if (previous_)
            ::setenv(key.c_str(), previous_->c_str(), 1);
        else
            ::unsetenv(key.c_str());
    }

private:
    // Empty optional when the variable did not exist; a variable set to the empty string is still
    // held as a value.
    std::optional<std::string> previous_;
};

std::set<std::string> syncHostRegistryConnected(HostHarness& harness) {
    return harness.run(harness.host->connectedDeviceIDs());
}

// Counts the relay's recorded calls that are both named "reconnect" and addressed to this device,
// so pushes of another kind or to another device don't disturb the nudge checks. It counts what
// has been recorded so far and waits for nothing; callers poll it.
std::size_t syncHostRegistryReconnects(const RecordingPushRelay& relay, const std::string& deviceID) {
    std::size_t seen = 0;
    for (const PushRelayCall& call : relay.calls())
        seen += call.name == "reconnect" && call.deviceID == deviceID ? 1 : 0;
    return seen;
}

} // namespace

TEST(SyncHostLifecycle, StartIsOnceUntilStopAndAFailedStartStaysRecorded) {
    HostHarness::Options options;
    // The harness must not start the host itself, or the listener's start count would not begin at
    // zero for the calls below.
    options.startHost = false;
    HostHarness harness(options);
    harness.run(harness.host->start(harness.listener));
    harness.run(harness.host->start(harness.listener));
    EXPECT_EQ(harness.listener->starts(), 1);

    harness.run(harness.host->stop());
    EXPECT_EQ(harness.listener->stops(), 1);
    // A second listener takes the failure, so the counts of `harness.listener` stay as they were:
    // one start and one stop. Any later change in them can then only come from the starts that
    // follow.
    auto failing = std::make_shared<HarnessListener>();
    failing->failStartsWith(SyncTransportError::listenerFailed("bind: Address already in use"));
    try {
        harness.run(harness.host->start(failing));
        ADD_FAILURE() << "the listener's failure reaches the caller";
    } catch (const SyncTransportError& error) {
        EXPECT_EQ(error.kind(), SyncTransportError::Kind::listenerFailed);
        EXPECT_EQ(error.text(), "bind: Address already in use");
    }
    // Recorded although it failed: nothing starts until a stop.
    harness.run(harness.host->start(harness.listener));
    // Still the one start from the top of the test: this call returned without reaching the
    // listener, although the listener that failed serves nobody.
    EXPECT_EQ(harness.listener->starts(), 1);

    harness.run(harness.host->stop());
    harness.run(harness.host->start(harness.listener));
    EXPECT_EQ(harness.listener->starts(), 2);
    const DeviceIdentity device = DeviceIdentity::generate();
    harness.seed(device);
    EXPECT_TRUE(harness.connect(device)->waitForReady()) << "serves again after the restart";
}

TEST(SyncHostLifecycle, StopClosesRegisteredConnectionsAndForgetsThePairingWindow) {
    HostHarness harness;
    const DeviceIdentity device = DeviceIdentity::generate();
    harness.seed(device);
    auto client = harness.connect(device);
    ASSERT_TRUE(client->waitForReady());
    // A connection still waiting for its preamble is no registered one.
    std::shared_ptr<FrameChannel> unfinished = harness.connectRaw();
    // Opened before the stop, so the secret belongs to a window that the stop has to end.
    const std::vector<std::uint8_t> secret = harness.openPairingWindow();

    harness.run(harness.host->stop());
    EXPECT_TRUE(client->waitForClosed());
    EXPECT_TRUE(syncHostRegistryConnected(harness).empty());
    EXPECT_FALSE(harness.drain(unfinished, 300ms).ended) << "stop leaves unregistered connections alone";

    // The host has to be running again here; otherwise the pairing attempt would fail merely
    // because nobody is serving, and would say nothing about the window.
    harness.run(harness.host->start(harness.listener));
    EXPECT_ANY_THROW(harness.openRaw(DeviceIdentity::generate(), secret)) << "no pairing in progress";
}

// A hello still being answered when the host stops is not welcomed once the answer is done,
// whether the host stays stopped or has started again meanwhile: the run it came in on serves
// nobody, and the store behind that run may be gone. A connection of the new run is served.
TEST(SyncHostLifecycle, AHelloAnsweredAcrossAStopIsNotWelcomed) {
    for (const bool startedAgain : {false, true}) {
        SCOPED_TRACE(startedAgain ? "started again" : "stopped");
        HostHarness harness;
        const DeviceIdentity device = DeviceIdentity::generate();
        harness.seed(device);
        // Parks the host in the middle of answering the hello. Waiting for the call below proves
        // the hello has arrived, so the stop lands between its arrival and its welcome rather than
        // before it.
        harness.bridge->hold("meshPeersChanged");
        auto client = harness.connect(device);
        ASSERT_TRUE(harness.bridge->waitForCalls("meshPeersChanged"));
        harness.run(harness.host->stop());
        if (startedAgain) harness.run(harness.host->start(harness.listener));
        // Released only after the stop, and after the restart in the second case, so the rest of
        // the answer runs against a host whose state has already changed.
        harness.bridge->release("meshPeersChanged");
        EXPECT_TRUE(client->waitForClosed());
        // The connection has closed by now, so no wait is needed: the zero limit only asks whether
        // a welcome came in before the close.
        EXPECT_FALSE(client->waitForReady(std::chrono::milliseconds(0))) << "welcomed by a run that stopped";
        EXPECT_TRUE(syncHostRegistryConnected(harness).empty());
        if (startedAgain) {
            EXPECT_TRUE(harness.connect(device)->waitForReady());
        }
    }
}

TEST(SyncHostRegistry, SecondConnectionOfADeviceReplacesTheFirstAfterTheGrace) {
    auto relay = std::make_shared<RecordingPushRelay>();
    HostHarness::Options options;
    options.pushRelay = relay;
    // The two graces are far apart on purpose. The first connection has 400ms to live beside the
    // second, while a nudge would follow a drop after only 50ms, so a wrong one shows up soon
    // after the first connection closes.
    options.durations.dedupGrace = 400ms;
    options.durations.reconnectNudgeGrace = 50ms;
    HostHarness harness(options);
    const DeviceIdentity device = DeviceIdentity::generate();
    PairedDevice record = harness.seed(device);
    // With a token on record, a nudge count of zero cannot be put down to the device having
    // nowhere to push to.
    record.pushToken = "push-token";
    harness.store->upsert(record);

    auto first = harness.connect(device);
    ASSERT_TRUE(first->waitForReady());
    auto second = harness.connect(device);
    ASSERT_TRUE(second->waitForReady());
    EXPECT_EQ(syncHostRegistryConnected(harness), std::set<std::string>{device.hostID()}) << "listed once";
    EXPECT_FALSE(first->waitForClosed(100ms)) << "both are served during the grace";

    EXPECT_TRUE(first->waitForClosed(5s));
    // Does two jobs: it shows the newer connection survives the replacement, and its 300ms outlast
    // the 50ms nudge grace, so the count below is read after a nudge would have been due.
    EXPECT_FALSE(second->waitForClosed(300ms));
    EXPECT_EQ(syncHostRegistryConnected(harness), std::set<std::string>{device.hostID()});
    // The replaced connection's end is no drop of the device.
    EXPECT_EQ(syncHostRegistryReconnects(*relay, device.hostID()), 0u);

    // Deliveries by device reach the connection that replaced it.
    harness.run(harness.host->pushCredentialUpdate(device.hostID(), SealedCredentialEnvelope{}));
    EXPECT_TRUE(second->waitForHost<HostMsg::CredentialUpdate>().has_value());
}

TEST(SyncHostRegistry, OnlyALANDropOfTheCurrentConnectionNudgesTheDevice) {
    struct Case {
        SyncTransportHint transport;
        std::size_t nudges;
    };
    const Case cases[] = {
        {SyncTransportHint::lan, 1},
        {SyncTransportHint::relay, 0},
        {SyncTransportHint::tailnet, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(rawValue(c.transport)));
        auto relay = std::make_shared<RecordingPushRelay>();
        HostHarness::Options options;
        options.pushRelay = relay;
        options.durations.reconnectNudgeGrace = 50ms;
        HostHarness harness(options);
        const DeviceIdentity device = DeviceIdentity::generate();
        harness.seed(device);
        HostHarness::ClientOptions client;
        client.transport = c.transport;
        // Here the token travels with the client's options instead of being written into the
        // stored record, as the last part of this test does.
        client.pushToken = "push-token";
        auto connection = harness.connect(device, client);
        ASSERT_TRUE(connection->waitForReady());
        harness.run(connection->connection->disconnect());
        // The count is only looked at once the host has noticed the drop. Without this wait, the
        // 300ms allowed in the cases without a nudge could run out before the 50ms grace had even
        // begun.
        ASSERT_TRUE(HostHarness::eventually([&] { return syncHostRegistryConnected(harness).empty(); }));
        if (c.nudges > 0)
            EXPECT_TRUE(HostHarness::eventually(
                [&] { return syncHostRegistryReconnects(*relay, device.hostID()) == c.nudges; }));
        else
            EXPECT_FALSE(HostHarness::eventually(
                [&] { return syncHostRegistryReconnects(*relay, device.hostID()) > 0; }, 300ms));
    }

    // A connection that fails its opening never was the device's connection.
    auto relay = std::make_shared<RecordingPushRelay>();
    HostHarness::Options options;
    options.pushRelay = relay;
    options.durations.reconnectNudgeGrace = 50ms;
    HostHarness harness(options);
    const DeviceIdentity device = DeviceIdentity::generate();
    PairedDevice record = harness.seed(device);
    record.pushToken = "push-token";
    harness.store->upsert(record);
    std::shared_ptr<FrameChannel> channel = harness.connectRaw();
    // Names a paired device that has a token, then sends nothing more. The host can tell whose
    // connection this claims to be, yet the opening never completes.
    channel->send(CBOREncoder().encode(HandshakePreamble{2, HandshakeMode::reconnect, device.hostID()}));
    ASSERT_TRUE(harness.drain(channel, 5s).ended);
    EXPECT_FALSE(HostHarness::eventually(
        [&] { return syncHostRegistryReconnects(*relay, device.hostID()) > 0; }, 300ms));
}

TEST(SyncHostRegistry, RegistrationPushesWhatTheStoreHasForTheDevice) {
    HostHarness::Options options;
    // The token is built from the ID the host passes in, so the check below also proves that the
    // host asked about this very device. The coroutine takes the ID by value, which keeps it alive
    // in its own frame across suspension.
    options.relayMembership =
        [](std::string deviceID) -> boost::asio::awaitable<std::optional<WireRelayMembership>> {
        co_return WireRelayMembership{"room-7", "token-for-" + deviceID, std::nullopt, std::nullopt};
    };
    HostHarness harness(options);
    harness.bridge->authStatuses = std::vector<WireProviderAuthStatus>{
        WireProviderAuthStatus{AgentLoginProvider::codex(), "Codex", true, false, {}, {}, true}};
    const DeviceIdentity device = DeviceIdentity::generate();
    harness.seed(device);
    auto client = harness.connect(device);
    std::optional<HostMsgRelayMembership> membership = client->waitForHost<HostMsg::RelayMembership>();
    ASSERT_TRUE(membership.has_value());
    EXPECT_EQ(membership->membership.token, "token-for-" + device.hostID());
    std::optional<HostMsgAgentAuthStatus> statuses = client->waitForHost<HostMsg::AgentAuthStatus>();
    ASSERT_TRUE(statuses.has_value());
    EXPECT_TRUE(harness.bridge->waitForCalls("meshPeersChanged", 2)) << "once at hello, once at registration";

    // Nothing to hand over: nothing sent.
    HostHarness quiet;
    const DeviceIdentity other = DeviceIdentity::generate();
    quiet.seed(other);
    auto bare = quiet.connect(other);
    ASSERT_TRUE(bare->waitForReady());
    // Both questions must have reached the bridge before silence means anything; otherwise the
    // 300ms might simply pass before the host got round to asking.
    ASSERT_TRUE(quiet.bridge->waitForCalls("providerAuthStatuses"));
    ASSERT_TRUE(quiet.bridge->waitForCalls("credentialTombstones"));
    EXPECT_FALSE(bare->waitFor(
        [](const HarnessClient::Event& e) { return std::holds_alternative<SyncClientConnection::Host>(e); },
        300ms));
}

TEST(SyncHostRegistry, CredentialDeliveriesAddressedByDevice) {
    HostHarness harness;
    const DeviceIdentity a = DeviceIdentity::generate();
    const DeviceIdentity b = DeviceIdentity::generate();
    const DeviceIdentity viewer = DeviceIdentity::generate();
    harness.seed(a);
    harness.seed(b);
    harness.seed(viewer, PeerKind::iphone(), DeviceScope::view);
    auto clientA = harness.connect(a);
    auto clientB = harness.connect(b);
    auto clientViewer = harness.connect(viewer);
    ASSERT_TRUE(clientA->waitForReady());
    ASSERT_TRUE(clientB->waitForReady());
    ASSERT_TRUE(clientViewer->waitForReady());
    // A client can be ready before the host lists it. Broadcasting with fewer than three
    // registered would let a missing message pass for an exclusion.
    ASSERT_TRUE(HostHarness::eventually([&] { return syncHostRegistryConnected(harness).size() == 3; }));

    // Goes first on purpose: had it been sent, the first revocation B receives would carry zero
    // tombstones instead of one.
    harness.run(harness.host->broadcastCredentialRevocation({}, std::nullopt));
    harness.run(harness.host->pushCredentialUpdate("no-such-device", SealedCredentialEnvelope{}));
    const CredentialTombstone tombstone{CredentialKind::claudeOAuth(), Date::now(), a.hostID()};
    harness.run(harness.host->broadcastCredentialRevocation({tombstone}, a.hostID()));

    std::optional<HostMsgCredentialRevoked> revoked = clientB->waitForHost<HostMsg::CredentialRevoked>();
    ASSERT_TRUE(revoked.has_value());
    EXPECT_EQ(revoked->tombstones.size(), 1u) << "the empty list before it sent nothing";
    EXPECT_FALSE(clientA->waitForHost<HostMsg::CredentialRevoked>(200ms).has_value()) << "excluded";
    EXPECT_FALSE(clientViewer->waitForHost<HostMsg::CredentialRevoked>(200ms).has_value()) << "view scope";
    // The update for the unknown ID must not end up with another device.
    EXPECT_EQ(clientA->countHost<HostMsg::CredentialUpdate>(), 0u);
}

TEST(SyncHostDirectRouting, OnlyAWrappedRelayConnectionReachesAnUpgrader) {
    struct Case {
        const char* name;
        SyncTransportHint transport;
        const char* directSwitch;
        const char* stored; // the store's "morvane.sync.direct"
        bool wrapped;
    };
    const Case cases[] = {
        {"a LAN connection", SyncTransportHint::lan, nullptr, nullptr, false},
        {"a relay connection, direct paths on", SyncTransportHint::relay, nullptr, nullptr, true},
        {"a relay connection, direct paths off", SyncTransportHint::relay, "off", nullptr, false},
        {"a relay connection, turned off in the settings", SyncTransportHint::relay, nullptr, "off", false},
        {"a relay connection, settings say yes", SyncTransportHint::relay, nullptr, "yes", true},
        {"the environment's on beats the settings' off", SyncTransportHint::relay, "1", "off", true},
        {"the environment's off beats the settings' on", SyncTransportHint::relay, "no", "on", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, even with null, so a variable set outside the test cannot
        // decide the result.
        SyncHostRegistryDirectSwitch directSwitch(c.directSwitch);
        // Declared before the harness, which is handed a pointer to it, and so destroyed after it.
        InMemorySettingsStore settings;
        if (c.stored) settings.set(DirectPathSetting::defaultsKey, std::string(c.stored));
        HostHarness::Options hostOptions;
        hostOptions.settings = &settings;
        HostHarness harness(hostOptions);
        // Host and client both announce the capability in each case, leaving only the transport
        // and the switches to make the difference.
        harness.bridge->caps.canDirectConnect = true;
        const DeviceIdentity device = DeviceIdentity::generate();
        harness.seed(device);
        HostHarness::ClientOptions options;
        options.transport = c.transport;
        WireClientCapabilities caps;
        caps.canDirectConnect = true;
        options.caps = caps;
        auto client = harness.connect(device, options);
        ASSERT_TRUE(client->waitForReady());

        // Tallies the declines received so far by their reason, so a check can tell who refused
        // and how often.
        const auto declines = [&client] {
            std::map<std::string, std::size_t> seen;
            for (const auto& event : client->events())
                if (const auto* host = std::get_if<SyncClientConnection::Host>(&event))
                    if (const auto* decline = host->message.payloadIf<HostMsg::DirectDecline>())
                        ++seen[decline->reason];
            return seen;
        };
        const DirectPunchOffer offer{{}, NATClass::unknown, std::vector<std::uint8_t>(16, 7)};
        // The select is sent before any offer, so even an upgrader has no attempt it could belong
        // to.
        harness.run(client->connection->send(ClientMsg::directSelect(DirectSelect{"127.0.0.1", 9})));
        harness.run(client->connection->send(ClientMsg::directOffer(offer)));
        harness.run(client->connection->send(ClientMsg::directOffer(offer)));
        if (!c.wrapped) {
            // One select and two offers make three declines. Comparing the whole map also rules
            // out a decline with any other reason.
            const std::map<std::string, std::size_t> expected{
                {"direct upgrade unavailable on this connection", 3}};
            EXPECT_TRUE(HostHarness::eventually([&] { return declines() == expected; }));
            continue;
        }
        // The first offer reaches an upgrader, whose answer or refusal has words of its own; the
        // second finds that upgrader and is refused by the host.
        EXPECT_TRUE(HostHarness::eventually([&] {
            // A copy, so looking up a reason not yet seen merely adds a zero to it.
            std::map<std::string, std::size_t> seen = declines();
            return seen["no direct attempt in flight"] == 1 && seen["direct upgrade unavailable"] == 1;
        }));
        // Leaves time for a late decline: had the host refused the first offer as well, the count
        // would reach 2.
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(declines()["direct upgrade unavailable"], 1u);
    }
}
