// The mesh around sleep: after a full wake the relay listener and the peer client rebuild stale
// links and this computer's addresses are published again; during the periodic tick of a dark
// wake only the peer client's links are refreshed. And the roster of this computer's paired
// devices that gossip and the sync host hand to peers.

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/Mesh/MeshDiagnosticsLog.h"
#include "MorvaneCore/Mesh/PairedDeviceStore.h"
#include "MorvaneCore/PeerClient/MeshPeerClient.h"
#include "MorvaneCore/Transport/RelayListener.h"
#include "MorvaneProtocol/MeshRoster.h"

namespace morvane {

namespace asio = boost::asio;

struct RemoteAccessMeshWakeBodies {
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

asio::awaitable<void> RemoteAccess::reconcileMeshAfterWake() {
    using Bodies = RemoteAccessMeshWakeBodies;
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    if (!table_.syncHost()) co_return;
    if (const auto& relay = table_.syncRelayListener()) relay->networkPathChanged();
    if (auto client = Bodies::meshClient(state_.peerClient())) co_await client->refreshAfterWake(true);
    // Read again: a stop during the refresh took the client away.
    if (Bodies::meshClient(state_.peerClient())) {
        std::optional<PeerAddresses> addresses = co_await hooks_.currentLocalAddresses();
        if (auto client = Bodies::meshClient(state_.peerClient()))
            co_await client->setLocalAddresses(std::move(addresses));
    }
    state_.meshDiagnostics()->record(MeshDiagnosticsCategory::peer, MeshDiagnosticsLevel::info,
                                     "mesh reconciliation requested after wake", std::nullopt,
                                     state_.now()());
}

asio::awaitable<void> RemoteAccess::reconcileMeshDuringDarkWake() {
    using Bodies = RemoteAccessMeshWakeBodies;
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    if (!table_.syncHost()) co_return;
    auto client = Bodies::meshClient(state_.peerClient());
    if (!client) co_return;
    co_await client->refreshAfterWake(false);
}

asio::awaitable<MeshRosterPush> RemoteAccess::meshRoster() {
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    MeshRosterPush roster;
    const std::shared_ptr<PairedDeviceStore> store = table_.syncPairedStore();
    if (!store) co_return roster;
    const std::vector<PairedDevice> devices = store->all();
    roster.members.reserve(devices.size());
    for (const PairedDevice& device : devices)
        roster.members.push_back(RemoteAccessMeshWakeBodies::member(device));
    roster.tombstones = store->tombstones();
    co_return roster;
}

} // namespace morvane
