/*
 * Passes on what the client knows about its hosts: to the local listener as a whole sorted list of
 * presences, and to the linked hosts as roster and credential revocation messages. The presence,
 * link and capability tables are shared with the rest of the client and belong to its strand. The
 * two push methods hop onto that strand themselves, while setPresence, publish and localMeshRoster
 * expect their caller to be there already.
 */
#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "MorvaneCore/PeerClient/MeshPeerClient.h"
#include "MorvaneCore/Platform/Check.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneProtocol/Text.h"

namespace morvane {

namespace asio = boost::asio;

MeshPeerClient::PeerPresence MeshPeerClient::PeerPresence::fresh(std::string deviceID) {
    PeerPresence presence;
    // Copied before the move on the next line; in the other order the label would be read from a
    // moved-from string.
    presence.label = deviceID;
    presence.deviceID = std::move(deviceID);
    return presence;
}

void MeshPeerClient::setPresence(const std::string& deviceID,
                                 const std::function<void(PeerPresence&)>& change) {
    MORVANE_CHECK_ON_STRAND(HeldStrand{strand_});
    // Presences belong to managed hosts only; a late change for a host let go of is dropped.
    if (!loops_.contains(deviceID)) return;
    // An entry that already exists is kept as it is, so the change applies on top of earlier ones;
    // the fresh presence counts only for a host's first change.
    auto entry = presence_.try_emplace(deviceID, PeerPresence::fresh(deviceID)).first;
    change(entry->second);
    publish();
}

void MeshPeerClient::publish() {
    MORVANE_CHECK_ON_STRAND(HeldStrand{strand_});
    // Without an emitter the change stays in the table and shows up in the next list that is
    // published.
    if (!emit_) return;
    emit_->yield(sortedPresences());
}

std::vector<MeshPeerClient::PeerPresence> MeshPeerClient::sortedPresences() const {
    std::vector<PeerPresence> sorted;
    sorted.reserve(presence_.size());
    for (const auto& [deviceID, presence] : presence_)
        sorted.push_back(presence);
    // The stable sort keeps hosts whose labels compare equal in the order the table gave them, so
    // they do not trade places within the list.
    std::stable_sort(sorted.begin(), sorted.end(), [](const PeerPresence& a, const PeerPresence& b) {
        return text::localizedCaseInsensitiveLess(a.label, b.label);
    });
    return sorted;
}

// Never suspends between reading the devices and the tombstones, so no other work on the strand
// comes between the two. A device's scope, relay URL and relay membership token are not put into
// the roster.
asio::awaitable<MeshRosterPush> MeshPeerClient::localMeshRoster() const {
    MORVANE_CHECK_ON_STRAND(HeldStrand{strand_});
    MeshRosterPush roster;
    for (PairedDevice& device : store_->all()) {
        MeshMember member;
        member.deviceID = std::move(device.deviceID);
        member.label = std::move(device.label);
        member.kind = std::move(device.kind);
        member.capabilities = device.capabilities;
        member.staticPublicKey = std::move(device.staticPublicKey);
        member.addresses = std::move(device.addresses);
        member.pairedAt = device.pairedAt;
        member.lastSeenAt = device.lastSeenAt;
        roster.members.push_back(std::move(member));
    }
    roster.tombstones = store_->tombstones();
    co_return roster;
}

struct MeshPeerClient::PresenceBodies {
    // The live links as they are when a push begins: links that come or go while it sends do
    // not disturb it. `wants` reads the host's recorded capabilities when its turn comes.
    static asio::awaitable<void> sendToLiveHosts(std::shared_ptr<MeshPeerClient> self, ClientMsg message,
                                                 bool (*wants)(const WireCapabilities&)) {
        // Each send below suspends, and the strand may then change liveClients_. The copy keeps
        // the iteration valid and holds every link client alive until its turn.
        const std::map<std::string, std::shared_ptr<LinkClient>> clients = self->liveClients_;
        for (const auto& [deviceID, client] : clients) {
            auto capabilities = self->peerCapabilities_.find(deviceID);
            // A host with no recorded capabilities is skipped, just like one that lacks the
            // capability asked for.
            if (capabilities == self->peerCapabilities_.end() || !wants(capabilities->second)) continue;
            asio::awaitable<void> sending = client->send(message);
            co_await std::move(sending);
        }
    }

    static bool syncsRoster(const WireCapabilities& capabilities) { return capabilities.canSyncRoster; }
    static bool revokesCredentials(const WireCapabilities& capabilities) {
        return capabilities.canRevokeCredentials;
    }

    static asio::awaitable<void> pushRoster(std::shared_ptr<MeshPeerClient> self, MeshRosterPush roster) {
        ClientMsg message = ClientMsg::meshRoster(std::move(roster));
        asio::awaitable<void> sending = sendToLiveHosts(std::move(self), std::move(message), &syncsRoster);
        co_await std::move(sending);
    }

    static asio::awaitable<void> pushCredentialRevocation(std::shared_ptr<MeshPeerClient> self,
                                                          std::vector<CredentialTombstone> tombstones) {
        // An empty list sends nothing at all.
        if (tombstones.empty()) co_return;
        ClientMsg message = ClientMsg::credentialRevoke(std::move(tombstones));
        asio::awaitable<void> sending =
            sendToLiveHosts(std::move(self), std::move(message), &revokesCredentials);
        co_await std::move(sending);
    }
};

asio::awaitable<void> MeshPeerClient::pushRoster(MeshRosterPush roster) {
    return onStrand(strand_, &PresenceBodies::pushRoster, shared_from_this(), std::move(roster));
}

asio::awaitable<void> MeshPeerClient::pushCredentialRevocation(std::vector<CredentialTombstone> tombstones) {
    return onStrand(strand_, &PresenceBodies::pushCredentialRevocation, shared_from_this(),
                    std::move(tombstones));
}

} // namespace morvane
