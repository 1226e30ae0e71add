// The mesh around sleep: after a full wake the relay listener and the peer client rebuild stale
// links and this computer's addresses are published again; during the periodic tick of a dark
// wake only the peer client's links are refreshed. And the roster of this computer's paired
// devices that gossip and the sync host hand to peers.

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/Mesh/MeshDiagnosticsLog.h"
#include "MorvaneCore/Mesh/PairedDeviceStore.h"
#include "MorvaneCore/PeerClient/MeshPeerClient.h"
#include "MorvaneCore/Transport/RelayListener.h"
#include "MorvaneProtocol/MeshRoster.h"

namespace morvane {

namespace asio = boost::asio;

struct AppStoreMeshWakeBodies {
    // The wake refreshes belong to the mesh's own peer client; another kind has none.
    static std::shared_ptr<MeshPeerClient> meshClient(const std::shared_ptr<PeerClient>& client) {
        return std::dynamic_pointer_cast<MeshPeerClient>(client);
    }

    // The paired device's scope, push token and relay credentials stay on this computer.
    static MeshMember member(const PairedDevice& device) {
        MeshMember member;
        member.deviceID = device.deviceID;
        member.label = device.label;
        member.kind = device.kind;
        member.capabilities = device.capabilities;
        member.staticPublicKey = device.staticPublicKey;
        member.addresses = device.addresses;
        member.pairedAt = device.pairedAt;
        member.lastSeenAt = device.lastSeenAt;
        return member;
    }
};

asio::awaitable<void> AppStore::reconcileMeshAfterWake() {
    using Bodies = AppStoreMeshWakeBodies;
    auto self = shared_from_this();
    if (!syncHost()) co_return;
    if (const auto& relay = syncRelayListener()) relay->networkPathChanged();
    if (auto client = Bodies::meshClient(peerClient())) co_await client->refreshAfterWake(true);
    // Read again: a stop during the refresh took the client away.
    if (Bodies::meshClient(peerClient())) {
        std::optional<PeerAddresses> addresses = co_await currentLocalAddresses();
        if (auto client = Bodies::meshClient(peerClient()))
            co_await client->setLocalAddresses(std::move(addresses));
    }
    meshDiagnostics()->record(MeshDiagnosticsCategory::peer, MeshDiagnosticsLevel::info,
                              "mesh reconciliation requested after wake", std::nullopt, now()());
}

asio::awaitable<void> AppStore::reconcileMeshDuringDarkWake() {
    using Bodies = AppStoreMeshWakeBodies;
    auto self = shared_from_this();
    if (!syncHost()) co_return;
    auto client = Bodies::meshClient(peerClient());
    if (!client) co_return;
    co_await client->refreshAfterWake(false);
}

asio::awaitable<MeshRosterPush> AppStore::meshRoster() {
    auto self = shared_from_this();
    MeshRosterPush roster;
    const std::shared_ptr<PairedDeviceStore> store = syncPairedStore();
    if (!store) co_return roster;
    const std::vector<PairedDevice> devices = store->all();
    roster.members.reserve(devices.size());
    for (const PairedDevice& device : devices)
        roster.members.push_back(AppStoreMeshWakeBodies::member(device));
    roster.tombstones = store->tombstones();
    co_return roster;
}

} // namespace morvane
