// Remote access with the relay as a connection method, against the relay stand-in on loopback:
// the room socket dialled with a "host" membership, "client" memberships for paired devices, a
// relay that cannot be reached at start, the listener's reports while running, and the wake's
// nudge of a relay listener without a socket.

#include <gtest/gtest.h>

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
#include "MorvaneCore/PeerClient/PeerDialer.h"
#include "MorvaneCore/SyncHost/SyncHost.h"
#include "MorvaneCore/Transport/LANListener.h"
#include "MorvaneCore/Transport/RelayListener.h"
#include "MorvaneProtocol/DeviceIdentity.h"
#include "MorvaneProtocol/HostMsg.h"
#include "MorvaneProtocol/JSONValue.h"
#include "MorvaneProtocol/SyncClientConnection.h"
#include "Support/RelayStandIn.h"

namespace morvane {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::RelayStandIn;

// Appends events until the stream's next() yields no value, which ends the coroutine. Both
// pointers are taken by value, so the coroutine's frame holds a share of the stream and of the
// vector while it runs detached; a reference to a caller's local could dangle at the first
// suspension.
asio::awaitable<void>
remoteAccessRelayCollect(std::shared_ptr<SyncClientConnection::EventStream> stream,
                         std::shared_ptr<std::vector<SyncClientConnection::Event>> into) {
    while (std::optional<SyncClientConnection::Event> event = co_await stream->next())
        into->push_back(std::move(*event));
}

// Holds the dialled channel in its concrete type and converts it to the FrameChannel pointer on
// return, the type the test passes on to SyncClientConnection::make.
asio::awaitable<std::shared_ptr<FrameChannel>> remoteAccessRelayDialLAN(asio::any_io_executor executor,
                                                                        std::uint16_t port) {
    std::shared_ptr<LANDialChannel> channel = co_await LANDialChannel::dial(executor, "127.0.0.1", port, 4s);
    co_return channel;
}

class RemoteAccessRelayTest : public testing::RemoteAccessStoreTest {
protected:
    // The store with a relay whose redials wait `retry` each.
    void makeRelayStore(std::chrono::milliseconds retry) {
        RemoteAccess::RemoteAccessServices services;
        // The argument is ignored, so the delay never grows: 100ms lets a test see the redial
        // soon, while 60s keeps a timed redial from interfering with what is being checked.
        services.relayRetryDelay = [retry](int) { return std::chrono::nanoseconds(retry); };
        services.relaySocketTimeout = 5s;
        makeRemoteStore(services);
        load();
    }
    void useStandIn() {
        relay = RelayStandIn::start();
        settings.set("MORVANE_RELAY_URL", relay->baseURL());
    }

    // Gives an empty string while the store has no host ID. The same value serves as the room ID
    // and as the host's device ID within that room.
    std::string hostID() {
        std::string id;
        onMain([&] { id = store->remoteAccess().syncHostID().value_or(""); });
        return id;
    }
    bool hostSocketOpen() {
        for (const auto& socket : relay->sockets(hostID()))
            if (const JSONValue* role = socket["role"];
                role && role->stringValue() && *role->stringValue() == "host")
                return true;
        return false;
    }
    // Closes the link from the relay's end, which the store has to notice by itself. Room and
    // device carry the same ID because the host sits in its own room.
    void closeHostSocket() {
        relay->command(JSONValue::object(
            {{"cmd", "closeSocket"}, {"roomId", hostID()}, {"deviceId", hostID()}, {"code", 1011}}));
    }
    // The (deviceId, role) of each membership the control plane minted, in order.
    std::vector<std::pair<std::string, std::string>> mintedMemberships() {
        std::vector<std::pair<std::string, std::string>> minted;
        for (const JSONValue& request : relay->requests("/v1/relay/token")) {
            const JSONValue* body = request["body"];
            // A request without a text body is left out, but one whose JSON lacks a field still
            // counts, with "" in that place, so it shows up as a mismatch in the comparisons
            // below.
            if (!body || !body->stringValue()) continue;
            const JSONValue parsed = JSONValue::parse(*body->stringValue());
            const JSONValue* device = parsed["deviceId"];
            const JSONValue* role = parsed["role"];
            minted.emplace_back(device && device->stringValue() ? *device->stringValue() : "",
                                role && role->stringValue() ? *role->stringValue() : "");
        }
        return minted;
    }
    // Reads through onMain and so serves the checks made outside settle; the predicates given to
    // settle read the store directly.
    bool relayActive() {
        bool active = false;
        onMain([&] {
            active = store->remoteAccess().syncActiveTransports().contains(SyncTransportHint::relay);
        });
        return active;
    }

    std::unique_ptr<RelayStandIn> relay;
};

TEST_F(RemoteAccessRelayTest, TheHostJoinsItsRoomAsHostAndDevicesGetClientMemberships) {
    useStandIn();
    makeRelayStore(100ms);
    transports("lan,relay");
    run(store->remoteAccess().startSyncServer());
    // A failed ASSERT inside this lambda returns from the lambda alone; the checks after onMain
    // still run.
    onMain([&] {
        EXPECT_FALSE(store->lastError()) << store->lastError().value_or("");
        ASSERT_TRUE(store->remoteAccess().syncHost());
        ASSERT_TRUE(store->remoteAccess().relayAccess());
        ASSERT_TRUE(store->remoteAccess().syncRelayListener());
        // Checked straight after the start without settling: the start has to finish the first
        // dial before it completes.
        EXPECT_TRUE(store->remoteAccess().syncRelayListener()->isConnected());
        EXPECT_EQ(store->remoteAccess().syncActiveTransports(),
                  (std::set<SyncTransportHint>{SyncTransportHint::lan, SyncTransportHint::relay}));
        EXPECT_TRUE(store->remoteAccess().syncTransportHealth().empty());
    });
    EXPECT_EQ(countEvents("relay room socket connected (first dial)"), 1u);
    EXPECT_EQ(findEvent("mesh service started")->detail, "Direct (LAN), Relay");
    EXPECT_TRUE(RelayStandIn::waitUntil([&] { return hostSocketOpen(); }));

    const std::optional<WireRelayMembership> membership =
        run(AppStoreRelayListenerTestAccess::mintRelayMembership(*store, "phone-1"));
    ASSERT_TRUE(membership);
    EXPECT_EQ(membership->roomID, hostID());
    EXPECT_FALSE(membership->token.empty());
    // The first entry comes from the start's own dial, the second from the direct call above.
    // Comparing the whole list also rules out a second host membership.
    const std::vector<std::pair<std::string, std::string>> expected{{hostID(), "host"},
                                                                    {"phone-1", "client"}};
    EXPECT_EQ(mintedMemberships(), expected);

    // Once remote access is off no membership is minted, and the relay is not asked.
    run(store->remoteAccess().stopSyncServer());
    EXPECT_FALSE(run(AppStoreRelayListenerTestAccess::mintRelayMembership(*store, "phone-2")));
    EXPECT_EQ(mintedMemberships(), expected);
    EXPECT_TRUE(RelayStandIn::waitUntil([&] { return !hostSocketOpen(); }));
}

// The host asks the store for a membership whenever a device registers; the device is handed a
// "client" membership of this computer's room.
TEST_F(RemoteAccessRelayTest, ADeviceThatConnectsIsHandedAClientMembershipOfTheRoom) {
    useStandIn();
    makeRelayStore(100ms);
    transports("lan,relay");
    run(store->remoteAccess().startSyncServer());
    std::shared_ptr<SyncHost> host;
    std::uint16_t port = 0;
    onMain([&] {
        host = store->remoteAccess().syncHost();
        // 0 stands for both a missing listener and one without a port; the assertion below stops
        // the test before it dials.
        if (const auto& lan = store->remoteAccess().syncLANListener()) port = lan->assignedPort().value_or(0);
    });
    ASSERT_TRUE(host);
    ASSERT_NE(port, 0);

    const PairingPayload payload = run(host->beginPairing(std::nullopt, std::nullopt, std::nullopt,
                                                          std::nullopt, std::nullopt, std::nullopt));
    const DeviceIdentity phone = DeviceIdentity::generate();
    SyncClientConnection::Settings clientSettings;
    clientSettings.deviceID = phone.hostID();
    clientSettings.deviceLabel = "Phone";
    clientSettings.scopeClaim = DeviceScope::approve;
    std::shared_ptr<FrameChannel> channel = run(remoteAccessRelayDialLAN(io.get_executor(), port));
    auto connection = SyncClientConnection::make(io.get_executor(), channel, phone, payload.hostStaticKey,
                                                 SyncClientConnection::Mode::pair(payload.pairingSecret),
                                                 clientSettings, SyncClientConnection::Timing::standard());
    // Shared with the detached collector, which goes on appending while settle below looks through
    // what has arrived.
    auto events = std::make_shared<std::vector<SyncClientConnection::Event>>();
    asio::co_spawn(io, remoteAccessRelayCollect(connection->start(), events), asio::detached);

    std::optional<WireRelayMembership> handed;
    // Each call walks all events collected so far, so `handed` ends up with the latest membership
    // among them.
    ASSERT_TRUE(settle([&] {
        for (const auto& event : *events)
            if (const auto* message = std::get_if<SyncClientConnection::Host>(&event))
                if (const auto* membership = message->message.payloadIf<HostMsg::RelayMembership>())
                    handed = membership->membership;
        return handed.has_value();
    }));
    EXPECT_EQ(handed->roomID, hostID());
    EXPECT_FALSE(handed->token.empty());
    const auto minted = mintedMemberships();
    ASSERT_FALSE(minted.empty());
    // Only the last entry is compared: the start minted the host's own membership earlier.
    EXPECT_EQ(minted.back(), (std::pair<std::string, std::string>{phone.hostID(), "client"}));
    run(connection->disconnect());
}

TEST_F(RemoteAccessRelayTest, TheCloudApprovalSettingBringsTheRelayInOnePass) {
    useStandIn();
    makeRelayStore(100ms);
    // The transports helper is not called here, so this setting is the test's only request for the
    // relay.
    settings.set("morvane.resolveApprovalsViaCloud", true);
    run(store->remoteAccess().startSyncServer());
    onMain([&] {
        ASSERT_TRUE(store->remoteAccess().syncHost());
        EXPECT_TRUE(store->remoteAccess().syncRelayListener());
        EXPECT_EQ(store->remoteAccess().syncActiveTransports(),
                  (std::set<SyncTransportHint>{SyncTransportHint::lan, SyncTransportHint::relay}));
    });
    // One pass: the room was dialled once.
    EXPECT_EQ(mintedMemberships().size(), 1u);
}

TEST_F(RemoteAccessRelayTest, AnUnreachableRelayIsShownWhileRemoteAccessStartsWithIt) {
    // Nothing listens on port 1 of this namespace's loopback.
    settings.set("MORVANE_RELAY_URL", std::string("http://127.0.0.1:1"));
    // The long delay keeps the state left by the first failed dial in place while it is checked.
    makeRelayStore(60s);
    transports("lan,relay");
    run(store->remoteAccess().startSyncServer());
    onMain([&] {
        EXPECT_FALSE(store->lastError()) << store->lastError().value_or("");
        ASSERT_TRUE(store->remoteAccess().syncHost());
        EXPECT_TRUE(store->remoteAccess().syncRelayListener());
        // The listener exists but its transport is not active: a configured relay counts as active
        // only once it is connected.
        EXPECT_EQ(store->remoteAccess().syncActiveTransports(),
                  std::set<SyncTransportHint>{SyncTransportHint::lan});
        ASSERT_TRUE(store->remoteAccess().syncTransportHealth().contains(SyncTransportHint::relay));
        const std::string problem = store->remoteAccess().syncTransportHealth().at(SyncTransportHint::relay);
        // rfind with position 0 can match only at the very start, so this is a prefix check:
        // "Relay: x" gives 0, "A Relay: x" gives npos.
        EXPECT_EQ(problem.rfind("Relay: ", 0), 0u) << problem;
        EXPECT_TRUE(problem.ends_with(" Retrying\u2026")) << problem;
    });
    EXPECT_EQ(countEvents("relay first connect failed"), 1u);
    // The detail names the active transports, so the failed relay is missing here, whereas a
    // connected one gives "Direct (LAN), Relay".
    EXPECT_EQ(findEvent("mesh service started")->detail, "Direct (LAN)");
}

TEST_F(RemoteAccessRelayTest, TheListenersReportsWhileRunningMoveTheRelayOutAndBackIn) {
    useStandIn();
    makeRelayStore(100ms);
    transports("lan,relay");
    run(store->remoteAccess().startSyncServer());
    ASSERT_TRUE(relayActive());

    closeHostSocket();
    std::string problem;
    // The text is copied out because the redial, due after 100ms, removes the health entry again.
    // Once copied, `problem` stays filled and the predicate stays true.
    ASSERT_TRUE(settle([&] {
        const auto& health = store->remoteAccess().syncTransportHealth();
        if (health.contains(SyncTransportHint::relay)) problem = health.at(SyncTransportHint::relay);
        return !problem.empty();
    }));
    EXPECT_EQ(problem.rfind("Relay: ", 0), 0u) << problem;
    EXPECT_TRUE(problem.ends_with(" Retrying\u2026")) << problem;
    EXPECT_TRUE(findEvent("relay dial failed"));

    // The redial connects and the report takes the problem away.
    ASSERT_TRUE(settle([&] {
        return store->remoteAccess().syncActiveTransports().contains(SyncTransportHint::relay) &&
               store->remoteAccess().syncTransportHealth().empty();
    }));
    EXPECT_TRUE(findEvent("relay room socket connected"));
    EXPECT_TRUE(RelayStandIn::waitUntil([&] { return hostSocketOpen(); }));
}

TEST_F(RemoteAccessRelayTest, AFullWakeRedialsTheRelayAtOnceADarkWakeDoesNot) {
    useStandIn();
    // Without the wake the next redial would be a minute away.
    makeRelayStore(60s);
    transports("lan,relay");
    run(store->remoteAccess().startSyncServer());
    // Confirms the link was up, so that its absence below can only follow from the closed socket.
    ASSERT_TRUE(relayActive());
    closeHostSocket();
    ASSERT_TRUE(settle(
        [&] { return !store->remoteAccess().syncActiveTransports().contains(SyncTransportHint::relay); }));

    run(store->remoteAccess().reconcileMeshDuringDarkWake());
    // Something that must not happen cannot be waited for, so the loop gets a fixed time in which
    // a wrongly started redial could show itself.
    idle(300ms);
    EXPECT_FALSE(relayActive());
    EXPECT_FALSE(findEvent("mesh reconciliation requested after wake"));

    run(store->remoteAccess().reconcileMeshAfterWake());
    // Exactly one, since the dark wake above recorded none.
    EXPECT_EQ(countEvents("mesh reconciliation requested after wake"), 1u);
    ASSERT_TRUE(settle(
        [&] { return store->remoteAccess().syncActiveTransports().contains(SyncTransportHint::relay); }));
    EXPECT_TRUE(RelayStandIn::waitUntil([&] { return hostSocketOpen(); }));
}

} // namespace
} // namespace morvane
