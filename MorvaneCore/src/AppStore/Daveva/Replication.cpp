// Daveva replication over the mesh: the sync coordinator asks the peer client's links for heads
// and blobs, the heads other computers announce go to it, and the connected peers are reconciled
// with it as links come and go. Chains are pulled only from computers on a direct link, and in
// optimized storage only those of this computer's share.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "MorvaneCore/AppStore/Daveva/DavevaHub.h"
#include "MorvaneCore/AppStore/Daveva/DavevaShare.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/AppStore/State/SharedOperations.h"
#include "MorvaneCore/Daveva/DavevaSyncCoordinator.h"
#include "MorvaneCore/Locks/DavevaLockManager.h"
#include "MorvaneCore/Locks/DavevaService.h"
#include "MorvaneCore/Mesh/PairedDevice.h"
#include "MorvaneCore/PeerClient/MeshPeerClient.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneProtocol/SyncTransportHint.h"

namespace morvane {

namespace asio = boost::asio;

// Gives the service the callbacks it pulls chains through, and starts those pulls. Activation
// bundles the callbacks; each captures weak pointers and runs a static coroutine of this struct,
// which locks them only when called. Fetches go straight to the client, while the two questions
// about the hub, a peer's transport class and a chain's assignment, hop to the main executor
// first. Pulls begin either from a reconcile, which does nothing until the service reports that it
// is replicating, or from a head a peer announces. A finished reconcile and a handled head both
// recheck the lock fences.
struct DavevaHubReplicationBodies {
    using Weak = std::weak_ptr<AppStoreState>;
    using WeakClient = std::weak_ptr<MeshPeerClient>;
    using Coordinator = DavevaSyncCoordinator;

    // The parameters are taken by value so that the coroutine frame owns them: the lambda that
    // started it, captures included, may be gone before it resumes. With the client gone the
    // answer is nullopt, which stays distinct from a peer that answered with an empty list of
    // heads.
    static asio::awaitable<std::optional<std::vector<DavevaHead>>>
    heads(WeakClient weak, std::optional<std::string> projectUUID, std::string peer) {
        // The strong pointer lives in the coroutine frame, so the client outlasts the fetch even
        // if its owner lets go meanwhile.
        std::shared_ptr<MeshPeerClient> client = weak.lock();
        if (!client) co_return std::nullopt;
        co_return co_await client->fetchDavevaHeads(std::move(projectUUID), std::move(peer));
    }
    // Blobs have no separate value for failure here: with the client gone the caller gets an empty
    // set, as if none of the ids had been found.
    static asio::awaitable<Coordinator::Blobs> manifests(WeakClient weak, std::vector<std::string> ids,
                                                         std::string projectUUID, std::string peer) {
        std::shared_ptr<MeshPeerClient> client = weak.lock();
        if (!client) co_return Coordinator::Blobs{};
        co_return co_await client->fetchDavevaManifests(std::move(ids), std::move(projectUUID),
                                                        std::move(peer));
    }
    static asio::awaitable<Coordinator::Blobs> shards(WeakClient weak, std::vector<std::string> ids,
                                                      std::string projectUUID, std::string peer) {
        std::shared_ptr<MeshPeerClient> client = weak.lock();
        if (!client) co_return Coordinator::Blobs{};
        co_return co_await client->fetchDavevaShards(std::move(ids), std::move(projectUUID), std::move(peer));
    }
    static asio::awaitable<Coordinator::TransportClass> classOnMain(Weak weak, DavevaHub* self,
                                                                    std::string peer) {
        // The lock must come before any use of `self`, a raw pointer that is good only while the
        // store lives. With the store gone, the short circuit answers direct without touching the
        // hub.
        auto alive = weak.lock();
        if (!alive || self->davevaTransportClass(peer) == DavevaHub::DavevaTransportClass::direct)
            co_return Coordinator::TransportClass::direct;
        co_return Coordinator::TransportClass::relay;
    }
    static asio::awaitable<Coordinator::TransportClass>
    transportClass(Weak weak, DavevaHub* self, asio::any_io_executor main, std::string peer) {
        // The hub's view of its peers is read on the main executor, whichever one the caller runs
        // on.
        co_return co_await onStrand(main, &classOnMain, std::move(weak), self, std::move(peer));
    }
    static asio::awaitable<bool> assignedOnMain(Weak weak, DavevaHub* self, std::string projectUUID,
                                                std::string owner) {
        auto alive = weak.lock();
        // A store that is gone answers true, the same default the hub gives when it cannot judge a
        // share.
        co_return !alive || self->davevaTakesChain(projectUUID, owner);
    }
    static asio::awaitable<bool> assigned(Weak weak, DavevaHub* self, asio::any_io_executor main,
                                          std::string projectUUID, std::string owner) {
        co_return co_await onStrand(main, &assignedOnMain, std::move(weak), self, std::move(projectUUID),
                                    std::move(owner));
    }
};

// Only a peer listed with the relay hint counts as relay. Any other hint, or a device that is not
// listed at all, counts as direct.
DavevaHub::DavevaTransportClass DavevaHub::davevaTransportClass(const std::string& deviceID) const {
    for (const PeerPresence& peer : state_.meshPeers())
        if (peer.deviceID == deviceID)
            return peer.transport == SyncTransportHint::relay ? DavevaTransportClass::relay
                                                              : DavevaTransportClass::direct;
    return DavevaTransportClass::direct;
}

bool DavevaHub::davevaTakesChain(const std::string& projectUUID, const std::string& ownerDeviceID) {
    std::shared_ptr<DavevaService> daveva = state_.davevaServiceIfWired();
    const std::optional<std::string>& self = remoteAccess_.syncHostID();
    // Without a mesh identity this computer cannot tell its place among the others.
    if (!daveva || !self || self->empty()) return true;
    std::vector<PairedDevice> paired;
    // Without a paired store the list stays empty, so the share is worked out from this computer
    // alone.
    if (const std::shared_ptr<PairedDeviceStore>& store = remoteAccess_.syncPairedStore())
        paired = store->all();
    return DavevaShare::fetches(daveva->settings(), projectUUID, ownerDeviceID, *self,
                                DavevaShare::members(*self, state_.meshSelfKind(), paired));
}

// The relay setting matters only for a peer seen on a relay: a direct or unlisted one gets true
// before the settings are read, and so does a relayed one when no service is wired.
bool DavevaHub::davevaMaySendCopiesTo(const std::string& deviceID) {
    if (davevaTransportClass(deviceID) == DavevaTransportClass::direct) return true;
    std::shared_ptr<DavevaService> daveva = state_.davevaServiceIfWired();
    return !daveva || daveva->settings().relayAllowed;
}

void DavevaHub::activateDavevaReplication(const std::shared_ptr<MeshPeerClient>& client) {
    using Bodies = DavevaHubReplicationBodies;
    std::shared_ptr<DavevaService> daveva = state_.davevaServiceIfWired();
    if (!daveva) return;
    // Only weak pointers go into the callbacks, so the service that keeps them prolongs the life
    // of neither the client nor the store that owns the service.
    std::weak_ptr<MeshPeerClient> weakClient = client;
    std::weak_ptr<AppStoreState> weak = state_.weakState();
    DavevaSyncCoordinator::PeerTransport transport;
    transport.fetchHeads = [weakClient](std::optional<std::string> project, std::string peer) {
        return Bodies::heads(weakClient, std::move(project), std::move(peer));
    };
    transport.fetchManifests = [weakClient](std::vector<std::string> ids, std::string project,
                                            std::string peer) {
        return Bodies::manifests(weakClient, std::move(ids), std::move(project), std::move(peer));
    };
    transport.fetchShards = [weakClient](std::vector<std::string> ids, std::string project,
                                         std::string peer) {
        return Bodies::shards(weakClient, std::move(ids), std::move(project), std::move(peer));
    };
    transport.transportClass = [weak, self = this, main = mainAsio_](std::string peer) {
        return Bodies::transportClass(weak, self, main, std::move(peer));
    };
    // The settings and the paired devices are read as each chain is offered, so a change of
    // either holds from the next one.
    DavevaSyncCoordinator::Assignment assigned = [weak, self = this, main = mainAsio_](std::string project,
                                                                                       std::string owner) {
        return Bodies::assigned(weak, self, main, std::move(project), std::move(owner));
    };
    daveva->activateReplication(std::move(transport), std::move(assigned));
}

void DavevaHub::deactivateDavevaReplication() {
    if (std::shared_ptr<DavevaService> daveva = state_.davevaServiceIfWired())
        daveva->deactivateReplication();
}

asio::awaitable<void> DavevaHub::reconcileDavevaSync() {
    // Holds the store, and with it this hub, across every suspension below.
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    std::vector<std::string> candidates = directPullCandidates(state_.meshPeers(), std::nullopt);
    if (candidates.empty()) co_return;
    std::shared_ptr<DavevaService> daveva = state_.davevaServiceIfWired();
    if (!daveva || !daveva->replicating()) co_return;
    // One reconcile at a time: each asks every candidate for all its heads. One asked for meanwhile
    // runs once the current one ends, as it may come from what the current one could not see (a
    // project key that arrived after it asked).
    if (davevaReconciling_) {
        // The caller returns at once, without waiting for the pass it asked for. Requests merge:
        // three that arrive during one pass set the same flag and cause one further pass.
        davevaReconcileAgain_ = true;
        co_return;
    }
    // No co_await stands between the test and this line, so two coroutines on the same strand
    // cannot both get past it.
    davevaReconciling_ = true;
    co_await daveva->reconcile(std::move(candidates));
    while (davevaReconcileAgain_) {
        // Cleared before the pass, not after, so that a request arriving while it runs sets the
        // flag again and gets a pass of its own.
        davevaReconcileAgain_ = false;
        // The candidates are worked out anew, as links may have come or gone during the previous
        // pass.
        co_await daveva->reconcile(directPullCandidates(state_.meshPeers(), std::nullopt));
    }
    davevaReconciling_ = false;
    std::shared_ptr<DavevaLockManager> locks = state_.lockManager();
    co_await locks->recheckFences();
}

asio::awaitable<void> DavevaHub::handleDavevaHeadPush(DavevaHead head, std::string from) {
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    if (std::shared_ptr<DavevaService> daveva = state_.davevaServiceIfWired()) {
        // Computed in its own statement because the next call moves `from`; as arguments of one
        // call, the move could come first.
        std::vector<std::string> candidates = directPullCandidates(state_.meshPeers(), from);
        co_await daveva->observePeerHead(std::move(head), std::move(from), std::move(candidates));
    }
    // Whatever arrived may be what a fenced release waits for.
    std::shared_ptr<DavevaLockManager> locks = state_.lockManager();
    // Runs even when no service is wired.
    co_await locks->recheckFences();
}

} // namespace morvane
