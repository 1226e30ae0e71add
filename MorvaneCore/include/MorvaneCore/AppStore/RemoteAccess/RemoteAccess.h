#pragma once

// Remote access of this computer: the sync host started and stopped with its listeners (tailnet,
// local network, relay), the relay's room listener and memberships, the tailnet node on the user's
// word, pairing in both directions, and the mesh membership kept consistent as paired devices come
// and go, across sleep too. What it writes is its own table (`RemoteAccessState`: `syncHost`,
// `pairedDevices`, the pairing window's properties and the transports' health), read through it.
// Main thread, as the store is.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccessState.h"
#include "MorvaneProtocol/DeviceIdentity.h"
#include "MorvaneProtocol/MeshRoster.h"
#include "MorvaneProtocol/PeerKind.h"
#include "MorvaneProtocol/WireRelayMembership.h"

namespace morvane {

class AppStoreState;
struct PairedDevice;
class HTTPSClient;
class PairedDeviceStore;
class PushRelayClient;
class RelayAccess;
class RelayListener;
class SyncHost;
class SyncHostBridge;
class TailnetNode;
struct HostBroadcast;

class RemoteAccess {
public:
    using Duration = std::chrono::nanoseconds;

    // What remote access reaches outside the store, and the waits it is given. The application
    // gives the process's one tailnet node; tests give their own services.
    struct RemoteAccessServices {
        // None: a node of this store's own over this build's tailnet backend, made on first use.
        std::shared_ptr<TailnetNode> tailnetNode;
        // The HTTP client of the relay's and the push relay's services; none: the store's own.
        std::shared_ptr<HTTPSClient> relaySession;
        // Makes the push relay client of a start (or none); none: the push relay as the
        // environment and the settings configure it.
        std::function<std::shared_ptr<PushRelayClient>()> pushRelay;
        std::chrono::milliseconds relaySocketTimeout = std::chrono::seconds(15);
        std::chrono::nanoseconds relayWatchdogInterval = std::chrono::seconds(45);
        // The pause before redial attempt n (from 1); none: the listener's own.
        std::function<std::chrono::nanoseconds(int attempt)> relayRetryDelay;
        std::chrono::nanoseconds tailnetUpTimeout = std::chrono::seconds(45);
        std::chrono::nanoseconds tailnetLoginTimeout = std::chrono::seconds(240);
    };

    // What remote access needs of the domains the store still holds itself; the store that
    // composes the domains gives them, each valid while the store lives.
    struct Hooks {
        // The store's side of a new sync host: its operations on the main thread.
        std::function<std::shared_ptr<SyncHostBridge>()> makeBridge;
        // The peer client of a start: dials the paired hosts and feeds `meshPeers`.
        std::function<boost::asio::awaitable<void>(DeviceIdentity, std::shared_ptr<PairedDeviceStore>,
                                                   std::shared_ptr<SyncHost>)>
            startPeerClient;
        // The addresses this computer is reachable at, for a host it pairs with.
        std::function<boost::asio::awaitable<std::optional<PeerAddresses>>()> currentLocalAddresses;
    };

    // `state` outlives remote access: the store owns both.
    RemoteAccess(AppStoreState& state, Hooks hooks);
    ~RemoteAccess();
    RemoteAccess(const RemoteAccess&) = delete;
    RemoteAccess& operator=(const RemoteAccess&) = delete;

    // --- Its state, observed as the store's is ---
#define MORVANE_STATE_TABLE_PROPERTIES "MorvaneCore/AppStore/RemoteAccess/RemoteAccessProperties.def"
#define MORVANE_STATE_TABLE_MEMBER table_
#include "MorvaneCore/AppStore/State/StateTableReaders.inc"
    // Where a test puts the table in the state it starts from.
    RemoteAccessState& stateForTesting() { return table_; }

    // Before the first start of remote access.
    void setRemoteAccessServices(RemoteAccessServices services);
    // Remote access as the settings allow: this computer's identity, its paired devices, one listener
    // per enabled connection method merged into one, the sync host on it and the peer client.
    // Never raises: a failure is shown in `lastError` and `syncTransportHealth`. Does nothing
    // while remote access runs or starts.
    boost::asio::awaitable<void> startSyncServer();
    // Tears down what remote access started, in order; a start still in flight undoes the rest
    // itself. Safe when nothing runs.
    boost::asio::awaitable<void> stopSyncServer();
    // A stop and then a start, in a main-thread task of their own that nobody awaits.
    void restartSyncServerInBackground();
    // Reloads `pairedDevices` (oldest pairing first) and `inboundConnectedDeviceIDs` from the
    // running host; both empty without one. The peer client's updates call it too.
    boost::asio::awaitable<void> refreshPairedDevices();

    // The tailnet node on the user's word, outside a start of remote access; a failure is shown
    // as the tailnet's problem and the node is stopped again. Does nothing while a start runs.
    boost::asio::awaitable<void> startTailnetNode();
    // Stops the node unless running remote access listens on it.
    boost::asio::awaitable<void> stopTailnetNode();
    // The node remote access listens on and dials through.
    std::shared_ptr<TailnetNode> remoteAccessTailnetNode();
    // The HTTP client of the relay's services.
    std::shared_ptr<HTTPSClient> remoteAccessRelaySession();

    // Pairing, on the main thread. The pairing window: opening it makes a fresh code (an earlier
    // one stops working) and shows its text in `pairingQR`; nothing while remote access is off.
    boost::asio::awaitable<void> beginPairing();
    // Closes the window, declines a computer still waiting for an answer and reloads the devices.
    boost::asio::awaitable<void> endPairing();
    // A window opened for a connected device with control scope: its code, none while remote
    // access is off.
    boost::asio::awaitable<std::optional<std::string>> mintPairingCode();
    boost::asio::awaitable<void> cancelPairingCode();
    // Whether a computer or cloud runner that completed the pairing handshake may join: at once
    // with auto-approval on; refused while another request waits or no window is open here;
    // otherwise shown to the user and to control-scope devices until one answers or the wait
    // (`setMacPairApprovalTimeout`, 120 s) runs out, which declines.
    // `fingerprint`: of the key the asking computer proved, shown beside its name.
    boost::asio::awaitable<bool> approveMacPairing(std::string deviceID, std::string label,
                                                   std::string fingerprint = {});
    // The one answer of the waiting request; with nothing pending it only clears.
    void resolveMacPairing(bool approve);
    // A connected device's answer, taken only for the request that waits.
    boost::asio::awaitable<void> respondToMacPairing(std::string deviceID, bool approve);
    // Joins the host whose pairing code `code` is; raises `PeerPairError` (meshOffline while
    // remote access is off) and then leaves the paired devices as they were.
    boost::asio::awaitable<void> pairPeerMac(std::string code);
    void setMacPairApprovalTimeout(Duration timeout);
    // How long a pairing window takes codes (5 minutes); the code shown goes when it closes.
    // Read when remote access starts.
    void setPairingWindowLifetime(Duration lifetime);

    // Membership, on the main thread. After the paired devices changed: reload them, retire
    // superseded identities, reconcile the peer links and gossip the roster when it changed.
    boost::asio::awaitable<void> meshPeersChanged();
    // This computer leaves the mesh of computers: every computer and cloud runner is tombstoned
    // and its mirrors and casts go; phones stay paired.
    boost::asio::awaitable<void> leaveMesh();
    // After this computer learned that devices were removed from the mesh, by its user or by a
    // roster, and gossiped it: whatever link of theirs the host still serves closes, and when one
    // of them may have been given the project keys (`mayHoldKeys`: one of `mayHoldProjectKeys`)
    // the projects seal with new keys from then on, which only the devices that remain are given.
    boost::asio::awaitable<void> revokeRemovedDevices(bool mayHoldKeys);
    // A computer or cloud runner, or a device linked at control scope: the project keys go to
    // such devices, and one this computer holds at a lower scope may have had them from another.
    static bool mayHoldProjectKeys(const PairedDevice& device);
    // Forgets every paired device and this computer's identity and relay credential, then starts
    // remote access again under a new identity.
    boost::asio::awaitable<void> resetSpanfieldMeshConfig();
    // What decides whether a roster is gossiped again: the roster without the members' last
    // sightings and their addresses' times.
    static MeshRosterPush rosterSignature(const MeshRosterPush& roster);
    // The display label of a mesh host for diagnostics: this computer's name, a peer's label, a
    // runner's host name, else the first 8 characters of the identifier.
    std::string meshHostLabel(const std::string& hostID) const;

    // The mesh around sleep and the roster, on the main thread; nothing while remote access is
    // off. After the machine woke: the relay and the peer client rebuild their links and this
    // computer's addresses are published again.
    boost::asio::awaitable<void> reconcileMeshAfterWake();
    // The periodic tick while Smart Sleep keeps the machine up: only the peer client's links.
    boost::asio::awaitable<void> reconcileMeshDuringDarkWake();
    // This computer's paired devices as mesh members, with the tombstones; empty while remote
    // access is off.
    boost::asio::awaitable<MeshRosterPush> meshRoster();
    // Folds a roster that the paired computer `from` pushed into the paired-device store, with
    // the scope this computer grants `from`; ignored from a sender that is no paired computer.
    boost::asio::awaitable<void> mergeMeshRoster(MeshRosterPush push, std::string from);

private:
    friend struct RemoteAccessStartBodies;
    friend struct RemoteAccessRelayBodies;
    friend struct RemoteAccessTailnetBodies;
    friend struct RemoteAccessPairingBodies;
    friend struct RemoteAccessMembershipBodies;
    // The tests drive the relay's private steps through them.
    friend struct AppStoreRemoteAccessTestAccess;
    friend struct AppStoreRelayListenerTestAccess;

    // What `startRelayListener` made: the relay client and the listener, and the problem text of
    // the first dial when it failed.
    struct RelayStart {
        std::shared_ptr<RelayAccess> access;
        std::shared_ptr<RelayListener> listener;
        std::optional<std::string> problem;
    };
    // The relay client and room listener of a start, after one dial; never raises.
    boost::asio::awaitable<RelayStart> startRelayListener(DeviceIdentity identity);
    // A "client" membership of this computer's relay room for a device; none while the relay
    // is not in use or the relay refuses.
    boost::asio::awaitable<std::optional<WireRelayMembership>> mintRelayMembership(std::string deviceID);
    // The relay's connection changed: none is connected, a text is the failed dial's error.
    void relayStatusChanged(std::optional<std::string> problem);
    // Brings the tailnet node up with this computer's node configuration, its state mirrored
    // into `tailnetStatus` and `tailnetLoginURL`; raises the node's error.
    boost::asio::awaitable<void> bringUpTailnetNode();

    // Logs the phones (devices that own no chats) that connected or left.
    void recordInboundDeviceChanges(const std::set<std::string>& from, const std::set<std::string>& to);
    boost::asio::awaitable<void> reconcileSupersededMacIdentities();
    boost::asio::awaitable<void> gossipRosterIfChanged();

    AppStoreState& state_;
    Hooks hooks_;
    RemoteAccessState table_;
    RemoteAccessServices remoteAccessServices_;
    Duration macPairApprovalTimeout_ = std::chrono::seconds(120);
    Duration pairingWindowLifetime_ = std::chrono::minutes(5);
};

} // namespace morvane
