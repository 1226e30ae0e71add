// Presence publishing and the pushes of this machine's mesh state, against scripted hosts that
// the client links to by their stored records: display order of the published lists, which
// hosts receive a roster or a credential revocation, what the roster sent at link-up holds,
// and pairing and unpairing while the client runs.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "MorvaneCore/PeerClient/MeshPeerClient.h"
#include "SyncSupport/PairingPresenceRig.h"

namespace morvane::testing {
namespace {

using namespace std::chrono_literals;
using PeerPresence = MeshPeerClient::PeerPresence;

// Every list the presence stream yields, in order, until it ends.
struct PresenceTestSnapshots {
    std::vector<std::vector<PeerPresence>> lists;
    bool ended = false;

    const std::vector<PeerPresence>* last() const { return lists.empty() ? nullptr : &lists.back(); }
    bool allConnected(std::size_t count) const {
        const auto* list = last();
        return list && list->size() == count &&
               std::all_of(list->begin(), list->end(), [](const PeerPresence& p) { return p.connected; });
    }
};

boost::asio::awaitable<void> presenceTestRead(std::unique_ptr<MeshPeerClient::PresenceStream> stream,
                                              std::shared_ptr<PresenceTestSnapshots> into) {
    while (std::optional<std::vector<PeerPresence>> list = co_await stream->next())
        into->lists.push_back(std::move(*list));
    into->ended = true;
}

std::vector<std::string> presenceTestLabels(const std::vector<PeerPresence>& list) {
    std::vector<std::string> labels;
    for (const PeerPresence& presence : list)
        labels.push_back(presence.label);
    return labels;
}

class MeshPeerClientPresenceTest : public ::testing::Test {
protected:
    PairingRig rig;
    std::shared_ptr<PresenceTestSnapshots> snapshots = std::make_shared<PresenceTestSnapshots>();
    int nextPort = 7400;

    // A host stored as paired, reachable on the LAN hint of its record, that lets this client
    // reconnect.
    std::shared_ptr<PairingScriptedHost> pairedHost(const std::string& label,
                                                    const WireCapabilities& capabilities = {}) {
        auto host = rig.host();
        host->welcome.host.hostName = label;
        host->welcome.capabilities = capabilities;
        host->pairedKeys[rig.identity.hostID()] = rig.identity.staticPublicKey();
        const std::uint16_t port = static_cast<std::uint16_t>(nextPort++);
        PairedDevice record;
        record.deviceID = host->identity.hostID();
        record.label = label;
        record.staticPublicKey = host->identity.staticPublicKey();
        record.scope = DeviceScope::control;
        record.pairedAt = Date::fromReferenceSeconds(800'000'000);
        record.kind = PeerKind::mac();
        record.capabilities = PeerCapabilities::hostAndAgents();
        record.addresses =
            PeerAddresses{label + ".local:" + std::to_string(port), std::nullopt, std::nullopt, std::nullopt};
        rig.store->upsert(record);
        rig.dialer->route(PeerEndpoint{PeerEndpoint::LAN{label + ".local", port}}, host->serve());
        return host;
    }

    void start() {
        auto stream = rig.await(rig.client->start());
        boost::asio::co_spawn(rig.io, presenceTestRead(std::move(stream), snapshots), boost::asio::detached);
    }
};

TEST_F(MeshPeerClientPresenceTest, PresencesAreInDisplayOrderBeforeAndAfterStart) {
    // Case-insensitive: a byte order would put "Zulu" before "alpha2" and "beta".
    std::vector<std::shared_ptr<PairingScriptedHost>> hosts{pairedHost("beta"), pairedHost("Zulu"),
                                                            pairedHost("Alpha"), pairedHost("alpha2")};
    const std::vector<std::string> order{"Alpha", "alpha2", "beta", "Zulu"};

    // Before start nothing is published; pairing still records presences, and they sort.
    for (const char* label : {"delta", "Charlie", "bravo"}) {
        auto host = rig.host();
        host->welcome.host.hostName = label;
        PeerEndpoint endpoint{PeerEndpoint::LAN{std::string(label) + ".pair", 7300}};
        rig.dialer->route(endpoint, host->serve());
        PairingPayload code = host->payload();
        code.lanHost = std::string(label) + ".pair";
        code.lanPort = 7300;
        rig.await(rig.client->pair(code.qrString()));
        rig.store->remove(host->identity.hostID()); // only the linked hosts stay managed
    }
    EXPECT_EQ(presenceTestLabels(rig.await(rig.client->presences())),
              (std::vector<std::string>{"bravo", "Charlie", "delta"}));

    start();
    ASSERT_TRUE(rig.runUntil([&] { return snapshots->allConnected(4); }))
        << (snapshots->last() ? snapshots->last()->size() : 0);
    // Every list is whole and sorted, whichever hosts it held at its moment.
    const std::vector<std::string> rank{"Alpha", "alpha2", "beta", "bravo", "Charlie", "delta", "Zulu"};
    for (const auto& list : snapshots->lists) {
        std::vector<std::size_t> ranks;
        for (const std::string& label : presenceTestLabels(list))
            ranks.push_back(
                static_cast<std::size_t>(std::find(rank.begin(), rank.end(), label) - rank.begin()));
        EXPECT_TRUE(std::is_sorted(ranks.begin(), ranks.end()))
            << ::testing::PrintToString(presenceTestLabels(list));
    }
    EXPECT_EQ(presenceTestLabels(*snapshots->last()), order);
    EXPECT_EQ(rig.await(rig.client->presences()), *snapshots->last());
    for (const PeerPresence& presence : *snapshots->last()) {
        EXPECT_EQ(presence.transport, SyncTransportHint::lan);
        EXPECT_EQ(presence.grantedScope, DeviceScope::control);
    }
}

TEST_F(MeshPeerClientPresenceTest, PushesReachOnlyTheHostsThatTakeThem) {
    WireCapabilities takesBoth;
    takesBoth.canSyncRoster = true;
    takesBoth.canRevokeCredentials = true;
    auto taking = pairedHost("Taking", takesBoth);
    auto plain = pairedHost("Plain");
    start();
    ASSERT_TRUE(rig.runUntil([&] { return snapshots->allConnected(2); }));

    MeshRosterPush pushed;
    MeshMember marker;
    marker.deviceID = "pushed-member";
    marker.label = "Pushed";
    marker.staticPublicKey = std::vector<std::uint8_t>(32, 7);
    pushed.members.push_back(marker);
    CredentialTombstone revoked;
    revoked.deletedAt = Date::fromReferenceSeconds(810'000'000);
    revoked.originDeviceID = rig.identity.hostID();

    // The empty revocation goes nowhere; the later sends on the same links show it did not.
    rig.await(rig.client->pushCredentialRevocation({}));
    rig.await(rig.client->pushRoster(pushed));
    rig.await(rig.client->pushCredentialRevocation({revoked}));
    ASSERT_TRUE(rig.runUntil([&] { return !taking->receivedOf<ClientMsg::CredentialRevoke>().empty(); }));
    rig.io.run_for(50ms);

    const auto revocations = taking->receivedOf<ClientMsg::CredentialRevoke>();
    ASSERT_EQ(revocations.size(), 1u);
    EXPECT_EQ(revocations[0].tombstones, std::vector<CredentialTombstone>{revoked});
    const auto rosters = taking->receivedOf<ClientMsg::MeshRoster>();
    EXPECT_EQ(std::count_if(rosters.begin(), rosters.end(),
                            [&](const auto& sent) { return sent.roster == pushed; }),
              1);
    EXPECT_TRUE(plain->receivedOf<ClientMsg::MeshRoster>().empty());
    EXPECT_TRUE(plain->receivedOf<ClientMsg::CredentialRevoke>().empty());
}

TEST_F(MeshPeerClientPresenceTest, TheRosterSentAtLinkUpIsThePairedDeviceStore) {
    WireCapabilities syncs;
    syncs.canSyncRoster = true;
    auto host = pairedHost("Roster", syncs);
    PairedDevice phone;
    phone.deviceID = "phone-1";
    phone.label = "Pocket";
    phone.staticPublicKey = std::vector<std::uint8_t>(32, 9);
    phone.pairedAt = Date::fromReferenceSeconds(790'000'000);
    phone.lastSeenAt = Date::fromReferenceSeconds(795'000'000);
    phone.kind = PeerKind::iphone();
    phone.addresses = PeerAddresses{std::nullopt, "pocket.ts.net", "room-9", std::nullopt};
    rig.store->upsert(phone);
    const MeshTombstone gone{"old-mac", Date::fromReferenceSeconds(780'000'000)};
    rig.store->tombstone(gone);
    start();
    ASSERT_TRUE(rig.runUntil([&] { return !host->receivedOf<ClientMsg::MeshRoster>().empty(); }));

    const MeshRosterPush sent = host->receivedOf<ClientMsg::MeshRoster>().front().roster;
    EXPECT_EQ(sent.tombstones, std::vector<MeshTombstone>{gone});
    std::vector<MeshMember> expected;
    for (const PairedDevice& device : rig.store->all())
        expected.push_back(MeshMember{device.deviceID, device.label, device.kind, device.capabilities,
                                      device.staticPublicKey, device.addresses, device.pairedAt,
                                      device.lastSeenAt});
    EXPECT_EQ(sent.members, expected);
}

TEST_F(MeshPeerClientPresenceTest, PairingWhileRunningLinksTheHostAndUnpairingEndsIt) {
    start();
    auto host = rig.host();
    host->welcome.host.hostName = "Fresh";
    host->pairedKeys[rig.identity.hostID()] = rig.identity.staticPublicKey();
    PeerEndpoint endpoint{PeerEndpoint::LAN{"fresh.local", 7300}};
    rig.dialer->route(endpoint, host->serve());
    PairingPayload code = host->payload();
    code.lanHost = "fresh.local";
    code.lanPort = 7300;
    const PeerPresence paired = rig.await(rig.client->pair(code.qrString()));
    EXPECT_EQ(paired.deviceID, host->identity.hostID());

    // The managed link reconnects by the proven key, over the code's address.
    ASSERT_TRUE(rig.runUntil([&] { return snapshots->allConnected(1); }));
    ASSERT_EQ(host->connections.size(), 2u);
    EXPECT_EQ(host->connections[0]->mode, HandshakeMode::pair);
    EXPECT_EQ(host->connections[1]->mode, HandshakeMode::reconnect);
    EXPECT_EQ(snapshots->last()->front().label, "Fresh");

    rig.await(rig.client->unpair(host->identity.hostID()));
    EXPECT_FALSE(rig.store->device(host->identity.hostID()));
    EXPECT_TRUE(rig.runUntil([&] { return host->readyConnections() == 0; }));
    EXPECT_TRUE(rig.await(rig.client->presences()).empty());
    rig.io.run_for(200ms);
    EXPECT_EQ(host->connections.size(), 2u); // no redial of a host no longer stored
}

} // namespace
} // namespace morvane::testing
