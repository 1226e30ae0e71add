// What the peer client's messages and presence lists set going in the store: the replies that
// wake a waiting remote request, this computer's own reachability, the mesh diagnostics of link
// changes, and the reconciler that hands the connected peers to transcript sync.
//
// Transcripts and Daveva chains are pulled only over direct links (local network, tailnet, a
// direct path): a computer reachable through the relay alone is no candidate, though the chats
// it lists still count.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/AppStore/State/SharedOperations.h"
#include "MorvaneCore/Mesh/MeshDiagnosticsLog.h"
#include "MorvaneCore/Session/TranscriptSyncCoordinator.h"
#include "MorvaneCore/Transport/LANAddress.h"
#include "MorvaneCore/Transport/LANListener.h"
#include "MorvaneCore/Transport/RelayListener.h"
#include "MorvaneCore/Transport/TailnetListener.h"
#include "MorvaneCore/Transport/TailnetNode.h"
#include "MorvaneProtocol/SyncTransportHint.h"
#include "MorvaneProtocol/Text.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

// Handles replies and presence lists as the store's own operations. A reply is matched by request
// ID to a stored continuation, which is taken out of its map and resumed. Presence lists are used
// twice: two of them are compared by device ID to log link changes, and the store's current one is
// split into direct pull candidates and listed chats for the transcript coordinator. The local
// addresses are built from whichever listeners are active at the time of the call.
std::string peerEventsTransportLabel(const std::optional<SyncTransportHint>& transport) {
    return transport ? std::string(label(*transport)) : std::string("unknown transport");
}

// An unnamed peer is shown by the first eight characters of its device ID, so a log line still
// tells peers apart.
std::string peerEventsLabel(const PeerPresence& presence) {
    return presence.label.empty() ? text::prefixCharacters(presence.deviceID, 8) : presence.label;
}

} // namespace

// The namespace qualifier matters: without it the name would resolve to this member, which would
// call itself.
std::vector<std::string> AppStore::directPullCandidates(const std::vector<PeerPresence>& peers,
                                                        const std::optional<std::string>& except) {
    return morvane::directPullCandidates(peers, except);
}

void AppStore::handleChatStarted(WireChatStarted message) {
    auto found = chatStartedWaiters().find(message.requestID);
    if (found == chatStartedWaiters().end()) return;
    // The continuation is copied out and its entry erased before it is resumed, because erasing
    // ends the use of `found` and the resumed code may touch the same map. A second reply with the
    // same request ID then finds no waiter and is dropped.
    Continuation<std::optional<WireChatStarted>> waiter = found->second;
    modifyChatStartedWaiters([&](auto& waiters) { waiters.erase(message.requestID); });
    waiter.resume(std::optional<WireChatStarted>(std::move(message)));
}

void AppStore::handleProjectCreated(WireProjectCreated message) {
    // A reply without a request ID cannot be matched to a waiter, so it is ignored.
    if (!message.requestID) return;
    const std::string requestID = *message.requestID;
    auto found = projectCreatedWaiters().find(requestID);
    if (found == projectCreatedWaiters().end()) return;
    Continuation<std::optional<WireProjectCreated>> waiter = found->second;
    modifyProjectCreatedWaiters([&](auto& waiters) { waiters.erase(requestID); });
    waiter.resume(std::optional<WireProjectCreated>(std::move(message)));
}

asio::awaitable<std::optional<PeerAddresses>> AppStore::currentLocalAddresses() {
    auto self = shared_from_this();
    PeerAddresses addresses;
    const std::set<SyncTransportHint> active = remoteAccess_->syncActiveTransports();
    if (active.contains(SyncTransportHint::lan)) {
        if (std::optional<std::string> address = LANAddress::primaryIPv4()) {
            std::optional<std::uint16_t> port;
            // The port is read from the listener and not assumed: until one has been assigned, the
            // LAN hint is left out altogether, since an address without its port could not be
            // dialled.
            if (const auto& listener = remoteAccess_->syncLANListener()) port = listener->assignedPort();
            if (port) addresses.lanHint = *address + ":" + std::to_string(*port);
        }
    }
    if (active.contains(SyncTransportHint::tailnet) && remoteAccess_->syncTailnetListener()) {
        std::shared_ptr<TailnetNode> node = remoteAccess_->remoteAccessTailnetNode();
        std::optional<TailnetAddresses> tailnet = co_await node->addresses();
        // The IPv4 address wins when the node has both; IPv6 is used only in its absence.
        if (tailnet) addresses.tailnet = tailnet->ip4 ? tailnet->ip4 : tailnet->ip6;
    }
    // The listeners may have changed while the node answered: the relay is read afterwards.
    if (remoteAccess_->syncActiveTransports().contains(SyncTransportHint::relay) &&
        remoteAccess_->syncRelayListener())
        addresses.relayRoomID = remoteAccess_->syncHostID();
    addresses.updatedAt = now()();
    // The time stamp alone does not make a result: with no address to offer, the caller gets
    // nothing.
    if (addresses.isEmpty()) co_return std::nullopt;
    co_return addresses;
}

void AppStore::recordMeshPeerChanges(const std::vector<PeerPresence>& before,
                                     const std::vector<PeerPresence>& after) {
    // The map holds pointers into `before`, so it must not outlive this call. Looking up by device
    // ID makes the order of the two lists irrelevant.
    std::map<std::string, const PeerPresence*> old;
    for (const PeerPresence& presence : before)
        old[presence.deviceID] = &presence;
    const std::shared_ptr<MeshDiagnosticsLog>& log = meshDiagnostics();
    for (const PeerPresence& presence : after) {
        const std::string name = peerEventsLabel(presence);
        auto found = old.find(presence.deviceID);
        const PeerPresence* previous = found == old.end() ? nullptr : found->second;
        if (presence.connected) {
            // A peer not in the old list counts as one that was disconnected. Connected over LAN,
            // then over the relay, logs one switch; the same transport twice logs nothing.
            if (!previous || !previous->connected)
                log->record(MeshDiagnosticsCategory::peer, MeshDiagnosticsLevel::info,
                            "peer connected: " + name + " via " +
                                peerEventsTransportLabel(presence.transport),
                            std::nullopt, now()());
            else if (previous->transport != presence.transport)
                log->record(MeshDiagnosticsCategory::peer, MeshDiagnosticsLevel::info,
                            "peer " + name + " switched to " + peerEventsTransportLabel(presence.transport),
                            std::nullopt, now()());
        } else if (previous && previous->connected) {
            log->record(MeshDiagnosticsCategory::peer, MeshDiagnosticsLevel::warning,
                        "peer disconnected: " + name, presence.lastError, now()());
        }
    }
}

asio::awaitable<void> AppStore::reconcileTranscriptSync() {
    auto self = shared_from_this();
    std::shared_ptr<TranscriptSyncCoordinator> coordinator = transcriptSyncCoordinator();
    if (!coordinator) co_return;
    // Candidates and chats are gathered separately: a chat on a connected peer is listed even if
    // that peer is not a candidate, with its owner's ID kept beside it.
    std::vector<std::string> candidates = directPullCandidates(meshPeers());
    std::vector<TranscriptSyncCoordinator::SessionRef> sessions;
    for (const PeerPresence& peer : meshPeers()) {
        if (!peer.connected) continue;
        for (const wire::SessionSummary& summary : peer.sessions)
            sessions.push_back({.sessionID = summary.sessionID,
                                .lastSeq = summary.lastSeq,
                                .revertEpoch = summary.revertEpoch,
                                .archived = summary.archived,
                                .ownerDeviceID = peer.deviceID});
    }
    // With no chat listed by a connected peer there is nothing to compare, and the coordinator is
    // not called.
    if (sessions.empty()) co_return;
    co_await coordinator->sync(std::move(sessions), std::move(candidates));
}

} // namespace morvane
