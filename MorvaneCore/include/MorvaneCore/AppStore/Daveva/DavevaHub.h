#pragma once

// Daveva as the store runs it: the live chats the snapshot service covers, the producer that ticks
// the service and hands its new heads to connected devices, the replication of other computers'
// streams through the peer client's links, and what paired computers read and ask of Daveva here
// (heads, blobs, and the file locks this computer arbitrates for their chats). Its observable
// state is the store's (`davevaService`, `davevaTicker`, `lockManager`, `remoteLockSessions`).
// Main thread, as the store is.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Locks/DavevaService.h"
#include "MorvaneProtocol/DavevaHead.h"
#include "MorvaneProtocol/DavevaLockMessages.h"
#include "MorvaneProtocol/DavevaProjectKeys.h"

namespace morvane {

class AppStoreState;
class DavevaDataLayer;
class FileLocks;
class MeshPeerClient;
class RemoteAccess;
struct HostBroadcast;

class DavevaHub {
public:
    // `state` and `fileLocks` (whether this computer's take of a project's lock authority is still
    // being confirmed) and `remoteAccess` (this computer's mesh identifier, the sync host and the
    // paired devices) outlive the hub: the store owns them all. Chains are pulled from the
    // connected peers on a direct link, as transcript sync pulls.
    DavevaHub(AppStoreState& state, FileLocks& fileLocks, const RemoteAccess& remoteAccess);
    DavevaHub(const DavevaHub&) = delete;
    DavevaHub& operator=(const DavevaHub&) = delete;

    // Daveva replication and the file locks this computer arbitrates for other computers.
    // Main thread; never raise. A blob is answered only when its identifier is 64 lowercase
    // hexadecimal digits and the stored bytes hash to it; a damaged one is quarantined. With the
    // relay turned off in the settings, none goes to a device `from` reached only through it;
    // heads still do, since they carry no Copy and the lock fences and the protection counts
    // of both computers wait on them.
    boost::asio::awaitable<std::vector<DavevaHead>> davevaHeads(std::optional<std::string> projectUUID);
    boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>>
    davevaManifestBlob(std::string id, std::string projectUUID, std::string from);
    boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>>
    davevaShardBlob(std::string id, std::string projectUUID, std::string from);
    boost::asio::awaitable<bool> davevaLockWouldBlock(DavevaLockRequest request, std::string from);
    // Returns once the paths are held (`granted`) or the request was dropped (`cancelled`); a
    // request without paths is cancelled at once. Never answers `queued`.
    boost::asio::awaitable<DavevaLockDecisionMsg::Outcome> davevaLockAcquire(DavevaLockRequest request,
                                                                             std::string from);
    // Named paths release those paths; no path list releases everything and forgets the chat
    // once the lock ledger holds the release.
    boost::asio::awaitable<void> davevaLockRelease(DavevaLockRequest request, std::string from);

    // The snapshot producer, unless it runs.
    void startDavevaProducer();
    // What the settings pane and the Daveva viewer show of Daveva here; a layer that never
    // runs where the application wired no service.
    std::shared_ptr<DavevaDataLayer> davevaDataLayer();
    // The live chats of this computer that snapshots cover: every chat not being moved away, not
    // stopped for good, not archived, with a worktree, a branch and an active project.
    boost::asio::awaitable<std::vector<DavevaService::SessionInput>> davevaSessionInputs();

    // Main thread. Hand the connected peers to Daveva replication; relay-only peers are never
    // asked for chains.
    boost::asio::awaitable<void> reconcileDavevaSync();
    boost::asio::awaitable<void> handleDavevaHeadPush(DavevaHead head, std::string from);
    // Replication of other computers' Daveva streams through `client`'s links, while it runs.
    void activateDavevaReplication(const std::shared_ptr<MeshPeerClient>& client);
    void deactivateDavevaReplication();

    // The project keys this computer holds, each sealed to the raw X25519 key `recipient`, for a
    // device the sync host found linked at control scope. Never raises.
    boost::asio::awaitable<DavevaProjectKeys> sealedProjectKeys(std::vector<std::uint8_t> recipient);
    // For a computer of the user's linked below control scope (one paired second-hand): each key
    // of a project sealed under each other key of it, then to `recipient`. It opens the keys of a
    // project whose Copies it already opens, after a removal has given that project a new key,
    // and nothing of a project it holds no key of. Never raises.
    boost::asio::awaitable<DavevaProjectKeys> sealedKeyRotations(std::vector<std::uint8_t> recipient);
    // The keys a host at control scope sent: opened with this computer's sealing key and kept
    // where this computer holds none (never in place of one it holds); and the rotations any
    // linked host sent, each kept beside the keys of its project when one of them opens it.
    // Never raises.
    boost::asio::awaitable<void> landCarriedProjectKeys(DavevaProjectKeys keys, std::string from);
    // Offers the linked devices this computer's keys again when it holds a key it has not
    // offered yet.
    boost::asio::awaitable<void> handOnProjectKeys();
    // A device that may hold this computer's project keys left the mesh: every project this
    // computer holds a key of seals with a new key from now on, and the new keys go to the
    // devices linked at control scope, which the removed one no longer is. Never raises.
    boost::asio::awaitable<void> sealWithNewProjectKeys();

private:
    friend struct DavevaHubProducerBodies;
    friend struct DavevaHubReplicationBodies;
    // The tests shorten the ticker's wait and ask how chains may be pulled through these.
    friend struct AppStoreRemoteReadsTestAccess;
    friend struct AppStorePeerWiringTestAccess;

    // How Daveva data may be pulled from a peer: a relay-only link is kept for small transfers.
    enum class DavevaTransportClass { direct, relay };
    DavevaTransportClass davevaTransportClass(const std::string& deviceID) const;
    // Whether this computer fetches a chain of the project that `ownerDeviceID` owns, by the
    // storage mode and the paired devices as they are now.
    bool davevaTakesChain(const std::string& projectUUID, const std::string& ownerDeviceID);
    // Whether manifests and shards may go to the device: over a direct link always, over the
    // relay only while the settings allow it.
    bool davevaMaySendCopiesTo(const std::string& deviceID);

    AppStoreState& state_;
    FileLocks& fileLocks_;
    const RemoteAccess& remoteAccess_;
    // The main thread's face as Asio sees it, where the sync coordinator's questions hop.
    boost::asio::any_io_executor mainAsio_;
    // How long the Daveva ticker waits after a tick (and after its start) before the next.
    std::chrono::milliseconds davevaTickInterval_{10'000};
    bool davevaReconciling_ = false;     // a reconcile with the connected peers is under way
    bool davevaReconcileAgain_ = false;  // another was asked for while it ran
    std::set<std::string> keysHandedOn_; // the keys (project and digest) linked devices were last offered
};

} // namespace morvane
