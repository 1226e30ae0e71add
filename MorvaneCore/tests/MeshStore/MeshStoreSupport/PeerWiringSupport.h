/*
 * Gives tests static entry points into a store's peer wiring, and builders for the chats and
 * presences to feed it. The access struct keeps no state: each call works on the store it is
 * passed, either directly or through that store's Daveva hub or remote-access state. A test
 * typically puts hosts, listeners or paired devices in place with the setters, drives a step such
 * as a presence change or a reconcile, then reads the outcome through the getters. The two
 * builders at the end touch no store and only fill in plain values.
 */
#pragma once

// The store's private side of its peer client and mesh-derived state, reached by the tests of
// peer wiring, peer casts, peer events and mesh state, and the presences they feed it.

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/Daveva/DavevaHub.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/Mesh/PairedDeviceStore.h"
#include "MorvaneCore/Session/TranscriptSyncCoordinator.h"
#include "MorvaneCore/SyncHost/SyncHost.h"
#include "MorvaneCore/Transport/LANListener.h"
#include "MorvaneProtocol/DeviceIdentity.h"
#include "MorvaneProtocol/WireSessionSummary.h"

namespace morvane {

struct AppStorePeerWiringTestAccess {
    using TransportClass = DavevaHub::DavevaTransportClass;

    static TransportClass davevaTransportClass(AppStore& store, const std::string& deviceID) {
        return store.davevaHub().davevaTransportClass(deviceID);
    }
    static void recordMeshPeerChanges(AppStore& store, const std::vector<PeerPresence>& before,
                                      const std::vector<PeerPresence>& after) {
        // Both snapshots come from the caller, so a change can be described without a live peer.
        // They have the same type, so swapping them still compiles but reports the change
        // backwards.
        store.recordMeshPeerChanges(before, after);
    }
    static boost::asio::awaitable<void> startPeerClient(AppStore& store, DeviceIdentity identity,
                                                        std::shared_ptr<PairedDeviceStore> paired,
                                                        std::shared_ptr<SyncHost> host) {
        // Not a coroutine itself: it passes on the store's own awaitable, which the caller has to
        // await, with the store still alive until it finishes.
        return store.startPeerClient(std::move(identity), std::move(paired), std::move(host));
    }
    // Returned by reference, so assigning to a field changes the store's own timing in place; a
    // copy taken with plain auto would leave the store as it was.
    static AppStore::PeerWiringTiming& timing(AppStore& store) { return store.peerWiringTiming_; }
    // Reconciles Daveva with the linked peers unless a reconcile is under way (false then). One
    // started here is the only one until it returns: any asked for meanwhile runs inside it.
    static boost::asio::awaitable<bool> davevaReconcileAlone(AppStore& store) {
        DavevaHub& hub = store.davevaHub();
        // Nothing suspends between this check and the call below, so on the store's single
        // executor no other reconcile can slip in between them.
        if (hub.davevaReconciling_) co_return false;
        co_await hub.reconcileDavevaSync();
        co_return true;
    }

    static void setActiveTransports(AppStore& store, std::set<SyncTransportHint> transports) {
        // This setter and those after it that go through stateForTesting() hand the value straight
        // to the remote-access state, without this struct running any start or stop step around
        // it.
        store.remoteAccess().stateForTesting().setSyncActiveTransports(std::move(transports));
    }
    static void setLANListener(AppStore& store, std::shared_ptr<LANListener> listener) {
        store.remoteAccess().stateForTesting().setSyncLANListener(std::move(listener));
    }
    static void setSyncHost(AppStore& store, std::shared_ptr<SyncHost> host) {
        store.remoteAccess().stateForTesting().setSyncHost(std::move(host));
    }
    static void setSyncStopRequested(AppStore& store, bool requested) {
        store.remoteAccess().stateForTesting().setSyncStopRequested(requested);
    }
    static void setPairedStore(AppStore& store, std::shared_ptr<PairedDeviceStore> paired) {
        store.remoteAccess().stateForTesting().setSyncPairedStore(std::move(paired));
    }
    static void setSyncHostID(AppStore& store, std::optional<std::string> id) {
        store.remoteAccess().stateForTesting().setSyncHostID(std::move(id));
    }
    static void setTranscriptSyncCoordinator(AppStore& store, std::shared_ptr<TranscriptSyncCoordinator> c) {
        // Unlike the setters above, this one goes to the store itself and not to the remote-access
        // state.
        store.setTranscriptSyncCoordinator(std::move(c));
    }
    // The shared pointer is returned by value, so a test that keeps it also keeps the client alive
    // after the store lets go of its own.
    static std::shared_ptr<PeerClient> peerClient(AppStore& store) { return store.peerClient(); }
    static std::optional<TaskHandle> presenceTask(AppStore& store) { return store.peerPresenceTask(); }
    static std::optional<TaskHandle> ticker(AppStore& store) { return store.transcriptSyncTicker(); }
    static std::optional<TaskHandle> tailnetTask(AppStore& store) { return store.tailnetAddressTask(); }
    static std::shared_ptr<MeshPathMonitor> pathMonitor(AppStore& store) { return store.meshPathMonitor(); }
    static std::shared_ptr<LANBrowser> browser(AppStore& store) { return store.syncLANBrowser(); }
    static std::shared_ptr<TranscriptSyncCoordinator> coordinator(AppStore& store) {
        return store.transcriptSyncCoordinator();
    }
};

namespace peer_wiring_test {

// A chat as another computer lists it.
inline wire::SessionSummary listedChat(const std::string& id, const std::string& projectID,
                                       const std::string& projectName, bool archived = false,
                                       std::uint64_t lastSeq = 0) {
    wire::SessionSummary summary;
    summary.sessionID = SessionID(id);
    summary.projectID = projectID;
    summary.projectName = projectName;
    // The title is derived from the id, so id "a1" is listed as "Chat a1".
    summary.title = "Chat " + id;
    summary.archived = archived;
    summary.lastSeq = lastSeq;
    return summary;
}

// The transport defaults to LAN whatever `connected` says: presence("d1", false) is a disconnected
// peer that still names LAN. Pass std::nullopt for a peer with no transport.
inline PeerPresence presence(const std::string& deviceID, bool connected,
                             std::optional<SyncTransportHint> transport = SyncTransportHint::lan,
                             std::vector<wire::SessionSummary> sessions = {}, std::string label = "") {
    PeerPresence p;
    p.deviceID = deviceID;
    p.connected = connected;
    p.transport = transport;
    p.sessions = std::move(sessions);
    p.label = std::move(label);
    return p;
}

} // namespace peer_wiring_test

} // namespace morvane
