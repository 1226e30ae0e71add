// Pairing with a host from its pairing code: what is refused before any dial, the order the
// code's endpoints are tried in and when the next one is, what the host's answers become, what
// a successful pairing stores, and cancellation.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/system/system_error.hpp>

#include "MorvaneCore/PeerClient/MeshPeerClient.h"
#include "MorvaneProtocol/MeshPairing.h"
#include "SyncSupport/HostHarness.h"
#include "SyncSupport/PairingPresenceRig.h"

namespace morvane::testing {
namespace {

using namespace std::chrono_literals;

PeerEndpoint pairingTestLAN(std::string host = "studio.local", std::uint16_t port = 7300) {
    return PeerEndpoint{PeerEndpoint::LAN{std::move(host), port}};
}
PeerEndpoint pairingTestRelay(std::string token = "membership",
                              std::optional<std::string> url = std::nullopt) {
    return PeerEndpoint{PeerEndpoint::Relay{std::move(url), std::move(token)}};
}

// The code of `host`, reachable at the rig's LAN endpoint.
PairingPayload pairingTestLANCode(const PairingScriptedHost& host) {
    PairingPayload code = host.payload();
    code.lanHost = "studio.local";
    code.lanPort = 7300;
    return code;
}

PeerPairError
pairingTestError(const std::shared_ptr<PairingRigResult<MeshPeerClient::PeerPresence>>& result) {
    if (!result->error) throw std::runtime_error("the pairing did not fail");
    try {
        std::rethrow_exception(result->error);
    } catch (const PeerPairError& error) {
        return error;
    }
}

class MeshPeerClientPairingTest : public ::testing::Test {
protected:
    PairingRig rig;

    std::shared_ptr<PairingRigResult<MeshPeerClient::PeerPresence>> pair(const std::string& code) {
        auto result = rig.spawn(rig.client->pair(code));
        EXPECT_TRUE(rig.runUntil([&] { return result->done; }));
        return result;
    }
};

TEST_F(MeshPeerClientPairingTest, CodesRefusedBeforeAnyDial) {
    PairingPayload own;
    own.hostStaticKey = rig.identity.staticPublicKey();
    own.pairingSecret = PairingPayload::freshSecret();
    own.lanHost = "me.local";
    own.lanPort = 7300;

    PairingPayload foreignKey;
    foreignKey.hostStaticKey = DeviceIdentity::generate().staticPublicKey();
    foreignKey.pairingSecret = PairingPayload::freshSecret();
    auto withFields = [&](auto change) {
        PairingPayload code = foreignKey;
        change(code);
        return code.qrString();
    };

    using Kind = PeerPairError::Kind;
    struct Case {
        std::string name;
        std::string code;
        Kind expected;
    };
    const std::vector<Case> cases{
        {"plain text", "hello there", Kind::invalidCode},
        {"no payload after d=", "morvane://pair?d=", Kind::invalidCode},
        {"payload not CBOR", "morvane://pair?d=AAAA", Kind::invalidCode},
        {"this machine's own code", own.qrString(), Kind::selfPairing},
        {"unknown transport, no details",
         withFields([](PairingPayload& c) { c.transport = "carrier-pigeon"; }), Kind::unsupportedTransport},
        {"lan transport without a host", withFields([](PairingPayload& c) { c.transport = "lan"; }),
         Kind::noEndpoints},
        {"no transport, no details", foreignKey.qrString(), Kind::noEndpoints},
        {"empty relay token", withFields([](PairingPayload& c) { c.relayMembershipToken = ""; }),
         Kind::noEndpoints},
        {"lan host without port", withFields([](PairingPayload& c) { c.lanHost = "studio.local"; }),
         Kind::noEndpoints},
        {"tailnet host without port", withFields([](PairingPayload& c) { c.tailnetHost = "studio.ts.net"; }),
         Kind::noEndpoints},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = pair(c.code);
        EXPECT_EQ(pairingTestError(result).kind(), c.expected);
    }
    EXPECT_TRUE(rig.dialer->dialled.empty());
    EXPECT_TRUE(rig.store->all().empty());
}

TEST_F(MeshPeerClientPairingTest, EndpointsAndAddressesFromACode) {
    PairingPayload full;
    full.relayMembershipToken = "token";
    full.relayURL = "https://relay.example";
    full.relayRoomID = "room-1";
    full.lanHost = "10.0.0.2";
    full.lanPort = 7300;
    full.tailnetHost = "studio.ts.net";
    full.tailnetPort = 41000;
    EXPECT_EQ(MeshPeerClient::endpoints(full),
              (std::vector<PeerEndpoint>{pairingTestRelay("token", "https://relay.example"),
                                         pairingTestLAN("10.0.0.2", 7300),
                                         PeerEndpoint{PeerEndpoint::Tailnet{"studio.ts.net", 41000}}}));
    const Date before = Date::now();
    const PeerAddresses addresses = MeshPeerClient::addresses(full);
    EXPECT_EQ(addresses.lanHint, "10.0.0.2:7300");
    EXPECT_EQ(addresses.tailnet, "studio.ts.net"); // the code's port is not kept
    EXPECT_EQ(addresses.relayRoomID, "room-1");
    ASSERT_TRUE(addresses.updatedAt);
    EXPECT_GE(*addresses.updatedAt, before);

    PairingPayload sparse;
    sparse.relayMembershipToken = "token"; // no URL: the dialer's default relay
    sparse.lanHost = "";                   // an empty host is not refused
    sparse.lanPort = 7300;
    sparse.relayRoomID = "room-2"; // a room alone gives no endpoint
    EXPECT_EQ(MeshPeerClient::endpoints(sparse),
              (std::vector<PeerEndpoint>{pairingTestRelay("token"), pairingTestLAN("", 7300)}));

    PairingPayload portless;
    portless.lanHost = "10.0.0.2";
    EXPECT_TRUE(MeshPeerClient::endpoints(portless).empty());
    EXPECT_FALSE(MeshPeerClient::addresses(portless).lanHint);
}

// A code from a computer that has a tailnet, read by one without: it still parses and pairs over
// its other paths, its tailnet address is never dialled, and a code with nothing else says that
// it needs a method this build lacks.
TEST_F(MeshPeerClientPairingTest, ATailnetInACodeIsPassedOverWhereTheBuildHasNone) {
    rig.dialer->tailnet = false;
    auto host = rig.host();
    const PeerEndpoint tailnet{PeerEndpoint::Tailnet{"studio.ts.net", 41000}};
    rig.dialer->route(tailnet, host->serve());

    PairingPayload both = pairingTestLANCode(*host);
    both.transport = "tailnet";
    both.tailnetHost = "studio.ts.net";
    both.tailnetPort = 41000;
    auto result = pair(both.qrString());
    EXPECT_EQ(pairingTestError(result).kind(), PeerPairError::Kind::unreachable);
    EXPECT_EQ(rig.dialer->dialled, std::vector<PeerEndpoint>{pairingTestLAN()});

    PairingPayload tailnetOnly = host->payload();
    tailnetOnly.transport = "tailnet";
    tailnetOnly.tailnetHost = "studio.ts.net";
    tailnetOnly.tailnetPort = 41000;
    result = pair(tailnetOnly.qrString());
    EXPECT_EQ(pairingTestError(result).kind(), PeerPairError::Kind::unsupportedTransport);
    EXPECT_EQ(rig.dialer->dialled.size(), 1u) << "nothing more was dialled";
    EXPECT_TRUE(rig.store->all().empty());

    rig.dialer->route(pairingTestLAN(), host->serve());
    result = pair(both.qrString());
    ASSERT_FALSE(result->error);
    const std::optional<PairedDevice> stored =
        rig.store->device(DeviceIdentity::hostID(host->identity.staticPublicKey()));
    ASSERT_TRUE(stored && stored->addresses);
    EXPECT_EQ(stored->addresses->tailnet, "studio.ts.net") << "kept for a build that has a tailnet";
}

TEST_F(MeshPeerClientPairingTest, PairingStoresTheProvenHostAndOpensNoLinkWhileStopped) {
    auto host = rig.host();
    host->welcome.host.hostName = "Studio";
    host->welcome.grantedScope = DeviceScope::approve;
    host->welcome.capabilities.canSyncRoster = true;
    rig.dialer->route(pairingTestLAN(), host->serve());
    PairingPayload code = pairingTestLANCode(*host);
    code.tailnetHost = "studio.ts.net";
    code.tailnetPort = 41000;
    code.relayRoomID = "room-1";
    code.relayURL = "https://relay.example";
    code.relayMembershipToken = "membership";
    rig.dialer->route(pairingTestRelay("membership", "https://relay.example"), host->serve());

    const Date before = Date::now();
    auto result = pair("  \t" + code.qrString() + "\n");
    ASSERT_FALSE(result->error);

    const std::string hostID = DeviceIdentity::hostID(host->identity.staticPublicKey());
    const std::optional<PairedDevice> stored = rig.store->device(hostID);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->label, "Studio");
    EXPECT_EQ(stored->staticPublicKey, host->identity.staticPublicKey());
    EXPECT_EQ(stored->scope, DeviceScope::control);
    EXPECT_FALSE(stored->pushToken);
    EXPECT_GE(stored->pairedAt, before);
    EXPECT_EQ(stored->lastSeenAt, stored->pairedAt);
    EXPECT_EQ(stored->kind, PeerKind::mac()); // the welcome named no kind
    EXPECT_EQ(stored->capabilities, PeerCapabilities::hostAndAgents());
    ASSERT_TRUE(stored->addresses);
    EXPECT_EQ(stored->addresses->lanHint, "studio.local:7300");
    EXPECT_EQ(stored->addresses->tailnet, "studio.ts.net");
    EXPECT_EQ(stored->addresses->relayRoomID, "room-1");
    EXPECT_EQ(stored->relayMembershipToken, "membership");
    EXPECT_EQ(stored->relayURL, "https://relay.example");

    const MeshPeerClient::PeerPresence& presence = *result->value;
    EXPECT_EQ(presence.deviceID, hostID);
    EXPECT_EQ(presence.label, "Studio");
    EXPECT_EQ(presence.kind, PeerKind::mac());
    EXPECT_FALSE(presence.connected);
    EXPECT_EQ(presence.grantedScope, DeviceScope::approve);
    EXPECT_EQ(rig.await(rig.client->presences()), std::vector<MeshPeerClient::PeerPresence>{presence});
    EXPECT_TRUE(rig.await(rig.client->peerCapabilities()).at(hostID).canSyncRoster);

    // The hello the host read, over the relay (tried first), in pairing mode.
    ASSERT_EQ(host->connections.size(), 1u);
    EXPECT_EQ(rig.dialer->dialled,
              std::vector<PeerEndpoint>{pairingTestRelay("membership", "https://relay.example")});
    EXPECT_EQ(host->connections[0]->mode, HandshakeMode::pair);
    ASSERT_TRUE(host->connections[0]->hello);
    const Hello& hello = *host->connections[0]->hello;
    EXPECT_EQ(hello.deviceID, rig.identity.hostID());
    EXPECT_EQ(hello.deviceLabel, "Workbench");
    EXPECT_EQ(hello.scopeClaim, DeviceScope::control);
    EXPECT_FALSE(hello.pushToken);
    EXPECT_EQ(hello.deviceKind, "mac");
    EXPECT_EQ(hello.channel, ReleaseChannel::canary);

    // The pairing link is closed, and while stopped no managed link follows.
    EXPECT_TRUE(rig.runUntil([&] { return host->connections[0]->ended; }));
    rig.io.run_for(100ms);
    EXPECT_EQ(host->connections.size(), 1u);
    EXPECT_TRUE(rig.await(rig.client->liveClients()).empty());
}

TEST_F(MeshPeerClientPairingTest, WhatTheWelcomeDecidesOfTheRecord) {
    struct Case {
        std::string name;
        std::optional<PeerAddresses> welcomeAddresses;
        std::optional<std::string> hostKind;
        std::optional<std::string> expectedLANHint;
        std::optional<std::string> expectedTailnet;
        PeerKind expectedKind;
    };
    PeerAddresses announced;
    announced.tailnet = "announced.ts.net";
    PeerAddresses timeOnly;
    timeOnly.updatedAt = Date::now();
    const std::vector<Case> cases{
        {"announced addresses win", announced, std::nullopt, std::nullopt, "announced.ts.net",
         PeerKind::mac()},
        {"no addresses: the code's", std::nullopt, std::nullopt, "studio.local:7300", std::nullopt,
         PeerKind::mac()},
        {"only a time: the code's", timeOnly, "cloud", "studio.local:7300", std::nullopt, PeerKind::cloud()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto host = rig.host();
        host->welcome.addresses = c.welcomeAddresses;
        host->welcome.hostKind = c.hostKind;
        rig.dialer = std::make_shared<PairingRigDialer>(rig.io.get_executor());
        rig.rebuild();
        rig.dialer->route(pairingTestLAN(), host->serve());
        auto result = pair(pairingTestLANCode(*host).qrString());
        ASSERT_FALSE(result->error);
        const auto stored = rig.store->device(host->identity.hostID());
        ASSERT_TRUE(stored && stored->addresses);
        EXPECT_EQ(stored->addresses->lanHint, c.expectedLANHint);
        EXPECT_EQ(stored->addresses->tailnet, c.expectedTailnet);
        EXPECT_EQ(stored->kind, c.expectedKind);
    }
}

TEST_F(MeshPeerClientPairingTest, TheNextEndpointIsTriedOnlyWhenAnAttemptEndsWithoutAnAnswer) {
    // Each failure of the relay attempt that moves on to the LAN endpoint.
    enum class RelayFault { dialFails, silentHost, wrongSecret, wrongHostKey };
    for (RelayFault fault :
         {RelayFault::dialFails, RelayFault::silentHost, RelayFault::wrongSecret, RelayFault::wrongHostKey}) {
        SCOPED_TRACE(static_cast<int>(fault));
        rig.dialer = std::make_shared<PairingRigDialer>(rig.io.get_executor());
        rig.rebuild();
        auto host = rig.host();
        auto relayHost = rig.host();
        relayHost->identity = host->identity;
        relayHost->pairingSecret = host->pairingSecret;
        if (fault == RelayFault::silentHost) relayHost->answer = PairingScriptedHost::Answer::silent;
        if (fault == RelayFault::wrongSecret) relayHost->pairingSecret = PairingPayload::freshSecret();
        // A host that is not the one whose code was read: its proof must not pass for the code's.
        if (fault == RelayFault::wrongHostKey) relayHost->identity = DeviceIdentity::generate();
        if (fault != RelayFault::dialFails) rig.dialer->route(pairingTestRelay(), relayHost->serve());
        rig.dialer->route(pairingTestLAN(), host->serve());

        PairingPayload code = pairingTestLANCode(*host);
        code.relayMembershipToken = "membership";
        auto result = pair(code.qrString());
        ASSERT_FALSE(result->error);
        EXPECT_EQ(rig.dialer->dialled, (std::vector<PeerEndpoint>{pairingTestRelay(), pairingTestLAN()}));
        EXPECT_EQ(result->value->deviceID, host->identity.hostID());
        const auto stored = rig.store->all();
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_EQ(stored[0].staticPublicKey, host->identity.staticPublicKey());
        rig.store->remove(stored[0].deviceID);
        for (const auto& connection : relayHost->connections)
            EXPECT_TRUE(rig.runUntil([&] { return connection->ended; }));
    }
}

TEST_F(MeshPeerClientPairingTest, TheHostsRefusalEndsThePairing) {
    using Kind = PeerPairError::Kind;
    struct Case {
        std::string name;
        WireError refusal;
        std::optional<ReleaseChannel> welcomeChannel; // a welcome of another channel instead
        Kind expected;
        std::string description;
    };
    const std::string unreachable = PeerPairError::unreachable().what();
    const std::vector<Case> cases{
        {"declined on the host", WireError(WireError::Code::unauthorized, "pairing declined on the host"),
         std::nullopt, Kind::declined, "pairing declined on the host"},
        {"host's channel refusal", WireError(WireError::Code::channelMismatch, "this host runs the beta"),
         std::nullopt, Kind::declined, "this host runs the beta"},
        {"other wire error", WireError(WireError::Code::unauthorized, "no pairing in progress"), std::nullopt,
         Kind::unreachable, unreachable},
        // The client's own check of a welcome from another channel words the refusal.
        {"welcome of an incompatible channel", WireError(WireError::Code::malformed, ""),
         ReleaseChannel::release, Kind::declined,
         welcomeChannelMismatchMessage(ReleaseChannel::release, ReleaseChannel::canary)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rig.dialer = std::make_shared<PairingRigDialer>(rig.io.get_executor());
        rig.rebuild();
        auto host = rig.host();
        host->refusal = c.refusal;
        host->answer = PairingScriptedHost::Answer::refuse;
        if (c.welcomeChannel) {
            host->answer = PairingScriptedHost::Answer::welcome;
            host->welcome.channel = c.welcomeChannel;
        }
        rig.dialer->route(pairingTestRelay(), host->serve());
        rig.dialer->route(pairingTestLAN(), host->serve());
        PairingPayload code = pairingTestLANCode(*host);
        code.relayMembershipToken = "membership";
        auto result = pair(code.qrString());
        const PeerPairError error = pairingTestError(result);
        EXPECT_EQ(error.kind(), c.expected);
        EXPECT_EQ(error.errorDescription(), c.description);
        // No other endpoint after a refusal, nothing kept, and the link closed.
        EXPECT_EQ(rig.dialer->dialled, std::vector<PeerEndpoint>{pairingTestRelay()});
        EXPECT_TRUE(rig.store->all().empty());
        EXPECT_TRUE(rig.await(rig.client->presences()).empty());
        EXPECT_TRUE(rig.await(rig.client->peerCapabilities()).empty());
        ASSERT_EQ(host->connections.size(), 1u);
        EXPECT_TRUE(rig.runUntil([&] { return host->connections[0]->ended; }));
    }
}

TEST_F(MeshPeerClientPairingTest, NoEndpointAnswersLeavesNoTrace) {
    auto silent = rig.host();
    silent->answer = PairingScriptedHost::Answer::silent;
    rig.dialer->route(pairingTestLAN(), silent->serve()); // the relay has no route at all
    PairingPayload code = pairingTestLANCode(*silent);
    code.relayMembershipToken = "membership";
    auto result = pair(code.qrString());
    EXPECT_EQ(pairingTestError(result), PeerPairError::unreachable());
    EXPECT_EQ(rig.dialer->dialled, (std::vector<PeerEndpoint>{pairingTestRelay(), pairingTestLAN()}));
    EXPECT_TRUE(rig.store->all().empty());
    EXPECT_TRUE(rig.await(rig.client->presences()).empty());
    ASSERT_EQ(silent->connections.size(), 1u);
    EXPECT_TRUE(rig.runUntil([&] { return silent->connections[0]->ended; })); // closed by the time limit
}

TEST_F(MeshPeerClientPairingTest, CancellingWhileTheHostIsSilentClosesTheLink) {
    // A long attempt limit: only the cancellation can end this wait.
    rig.timing.pairAttemptTimeout = std::chrono::seconds(60);
    rig.rebuild();
    auto silent = rig.host();
    silent->answer = PairingScriptedHost::Answer::silent;
    rig.dialer->route(pairingTestLAN(), silent->serve());
    boost::asio::cancellation_signal cancel;
    auto result = rig.spawn(rig.client->pair(pairingTestLANCode(*silent).qrString()), &cancel);
    ASSERT_TRUE(rig.runUntil([&] { return !silent->connections.empty() && silent->connections[0]->hello; }));
    EXPECT_FALSE(result->done);

    cancel.emit(boost::asio::cancellation_type::terminal);
    ASSERT_TRUE(rig.runUntil([&] { return result->done; }, 3s));
    ASSERT_TRUE(result->error);
    try {
        std::rethrow_exception(result->error);
    } catch (const boost::system::system_error& error) {
        EXPECT_EQ(error.code(), boost::asio::error::operation_aborted);
    } catch (const std::exception& other) {
        ADD_FAILURE() << "not a cancellation: " << other.what();
    }
    EXPECT_TRUE(rig.runUntil([&] { return silent->connections[0]->ended; }, 3s));
    EXPECT_EQ(rig.dialer->dialled.size(), 1u);
    EXPECT_TRUE(rig.store->all().empty());
}

// Against the real host: the code its pairing window hands out, its scope grant and its
// refusals, and the managed link that follows by the key the pairing proved.
class MeshPeerClientPairingHostTest : public ::testing::Test {
protected:
    HostHarness harness;
    PairingRig rig;

    void routeToHost(PairingRig& to) {
        to.dialer->route(pairingTestLAN(), [this](std::shared_ptr<FrameChannel> hostEnd) {
            if (!harness.listener->yield(hostEnd)) hostEnd->close();
        });
    }
    PairingPayload openWindow() {
        return harness.run(harness.host->beginPairing("studio.local", 7300, SyncTransportHint::lan,
                                                      std::nullopt, std::nullopt, std::nullopt));
    }
};

TEST_F(MeshPeerClientPairingHostTest, OneCodePairsOneMachineWhichThenLinksByTheProvenKey) {
    routeToHost(rig);
    rig.await(rig.client->start());
    const PairingPayload code = openWindow();
    const MeshPeerClient::PeerPresence paired = rig.await(rig.client->pair(code.qrString()));
    const std::string hostID = harness.hostIdentity.hostID();
    EXPECT_EQ(paired.deviceID, hostID);
    EXPECT_EQ(paired.label, "Test Host");

    const auto kept = rig.store->device(hostID);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->staticPublicKey, harness.hostIdentity.staticPublicKey());
    EXPECT_EQ(kept->addresses->lanHint, "studio.local:7300");
    // The host stored this machine as the Mac it claims. Its user let the computer in, so it is
    // a member with control, whatever bound the window sets for phones.
    const auto remembered = harness.store->device(rig.identity.hostID());
    ASSERT_TRUE(remembered);
    EXPECT_EQ(remembered->kind, PeerKind::mac());
    EXPECT_EQ(remembered->scope, DeviceScope::control);

    // The managed link comes up over the code's address, reconnecting by key.
    std::vector<MeshPeerClient::PeerPresence> shown;
    ASSERT_TRUE(rig.runUntil([&] {
        shown = rig.await(rig.client->presences());
        return shown.size() == 1 && shown[0].connected;
    }));
    EXPECT_EQ(shown[0].transport, SyncTransportHint::lan);
    EXPECT_EQ(shown[0].grantedScope, DeviceScope::control);

    // The same code again, from another machine: the window closed with the first pairing.
    PairingRig other;
    routeToHost(other);
    auto replay = other.spawn(other.client->pair(code.qrString()));
    ASSERT_TRUE(other.runUntil([&] { return replay->done; }));
    EXPECT_EQ(pairingTestError(replay).kind(), PeerPairError::Kind::unreachable);
    EXPECT_FALSE(harness.store->device(other.identity.hostID()));
    EXPECT_TRUE(other.store->all().empty());
}

TEST_F(MeshPeerClientPairingHostTest, TheHostsUserDecliningIsShownInItsWords) {
    harness.bridge->update([](RecordingBridge& bridge) { bridge.approvePairing = false; });
    routeToHost(rig);
    auto result = rig.spawn(rig.client->pair(openWindow().qrString()));
    ASSERT_TRUE(rig.runUntil([&] { return result->done; }));
    const PeerPairError error = pairingTestError(result);
    EXPECT_EQ(error.kind(), PeerPairError::Kind::declined);
    EXPECT_STREQ(error.what(), "pairing declined on the host");
    EXPECT_TRUE(rig.store->all().empty());
    EXPECT_FALSE(harness.store->device(rig.identity.hostID()));
}

} // namespace
} // namespace morvane::testing
