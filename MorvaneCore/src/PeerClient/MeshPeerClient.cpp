/*
 * Keeps one link loop per paired host that can own sessions, and tracks what is known of each host
 * as its presence. Public calls hop to one strand through onStrand and a body in Bodies, and the
 * loops, live clients, capabilities and presence are worked on there. A start marks the client
 * running and posts a reconciliation, which matches the loops to the paired device store. Each
 * loop repeats managePass: gather the endpoints, dial them in order, run a link until it ends,
 * then sleep for the returned delay. Any suspension may let a stop or another reconciliation in,
 * so the loops check again after waiting whether they should end.
 */
#include "MorvaneCore/PeerClient/MeshPeerClient.h"

#include <algorithm>
#include <charconv>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "MorvaneCore/Platform/Check.h"
#include "MorvaneCore/Platform/EventChannelImpl.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneCore/Transport/MultipathFrameChannel.h"

namespace morvane {

// Generates the channel's members for this element type in this translation unit, where
// EventChannelImpl.h is included.
template class EventChannel<std::vector<MeshPeerClient::PeerPresence>>;

namespace asio = boost::asio;

namespace {

// The engine's view of one live link: it only ever sends over it.
class MeshPeerClientLiveLink final : public SyncClient {
public:
    explicit MeshPeerClientLiveLink(std::shared_ptr<SyncClientConnection> client)
        : client_(std::move(client)) {}
    asio::awaitable<void> send(ClientMsg message) override { return client_->send(std::move(message)); }

private:
    // Shared ownership: a link handed out by liveClients keeps its connection object in existence
    // even after the link has ended and left liveClients_.
    std::shared_ptr<SyncClientConnection> client_;
};

// Unattached: nobody waits for a send or a disconnect the client makes on its own.
// Posted, so that the call never runs inside the strand's current step.
void meshPeerClientDetach(const asio::any_io_executor& executor, asio::awaitable<void> work) {
    // An awaitable can be moved but not copied. Behind a shared pointer the posted lambda stays
    // copyable, and can move the work out although its own captures are const.
    auto task = std::make_shared<asio::awaitable<void>>(std::move(work));
    asio::post(executor, [executor, task] {
        asio::co_spawn(executor, std::move(*task), [](std::exception_ptr error) {
            if (error) logDroppedError(LogCategory::mesh, "peer link call failed", error);
        });
    });
}

// Both arguments are taken by value: an awaitable does not start until it is awaited or spawned,
// and by then whatever a reference named could be gone.
asio::awaitable<void> meshPeerClientSend(std::shared_ptr<SyncClientConnection> client, ClientMsg message) {
    co_await client->send(std::move(message));
}

asio::awaitable<void> meshPeerClientDisconnect(std::shared_ptr<SyncClientConnection> client) {
    co_await client->disconnect();
}

} // namespace

// The task of one host's link loop. Cancelling it wakes a sleeping loop and ends its current
// link; the loop itself notices at its next check.
struct MeshPeerClient::LinkLoop {
    explicit LinkLoop(const asio::any_io_executor& strand) : sleeper(strand) {}

    // Not set back once true: a host that is wanted again gets a new LinkLoop from reconcileHosts.
    bool cancelled = false;
    BootTimer sleeper;
    std::shared_ptr<LinkClient> current; // the client of the link being run, if any

    // The flag goes up before the timer is touched, because the woken loop ignores the timer's
    // error and learns from the flag alone that it was cancelled. The disconnect is detached, so
    // the caller does not wait; consume then drains the link's last events and returns to
    // managePass.
    void cancel(const asio::any_io_executor& executor) {
        cancelled = true;
        sleeper.cancel();
        if (current) meshPeerClientDetach(executor, meshPeerClientDisconnect(current));
    }
};

// The coroutines that run on the strand. They take the client as a shared pointer by value, so
// that their frames keep it in existence across suspensions; manage alone takes a weak one.
struct MeshPeerClient::Bodies {
    using Self = std::shared_ptr<MeshPeerClient>;

    // Runs a setter's assignment as one step on the strand, where the link code also reads the
    // handler fields, so a field is not replaced in the middle of a read.
    static asio::awaitable<void> apply(Self self, std::function<void(MeshPeerClient&)> change) {
        change(*self);
        co_return;
    }

    static asio::awaitable<std::unique_ptr<PresenceStream>> start(Self self) {
        auto channel = std::make_shared<EventChannel<std::vector<PeerPresence>>>();
        auto reader = EventChannel<std::vector<PeerPresence>>::reader(channel);
        if (self->running_) {
            // One presence stream per run: a second start gets one that has ended.
            channel->finish();
            co_return reader;
        }
        // Set before the reconciliation is spawned, since reconcileHosts returns at once while
        // running_ is false. emit_ keeps the writing side of the channel until stopOnStrand
        // finishes it.
        self->running_ = true;
        self->emit_ = channel;
        self->spawnOnStrand(self->reconcileOnStrand());
        co_return reader;
    }

    static asio::awaitable<void> stop(Self self) {
        self->stopOnStrand();
        co_return;
    }

    static asio::awaitable<std::vector<PeerPresence>> presences(Self self) {
        co_return self->sortedPresences();
    }

    static asio::awaitable<void> setLocalAddresses(Self self, std::optional<PeerAddresses> addresses) {
        self->setLocalAddressesOnStrand(std::move(addresses));
        co_return;
    }

    static asio::awaitable<void> networkPathChanged(Self self) {
        co_await self->networkPathChangedOnStrand();
    }

    static asio::awaitable<void> refreshAfterWake(Self self, bool reconnectStaleTransports) {
        co_await self->refreshAfterWakeOnStrand(reconnectStaleTransports);
    }

    static asio::awaitable<void> reconcile(Self self) { co_await self->reconcileOnStrand(); }

    // The result is a snapshot: links that come up or end later do not change the returned map.
    static asio::awaitable<std::map<std::string, std::shared_ptr<SyncClient>>> liveClients(Self self) {
        std::map<std::string, std::shared_ptr<SyncClient>> links;
        for (const auto& [deviceID, client] : self->liveClients_)
            links.emplace(deviceID, std::make_shared<MeshPeerClientLiveLink>(client));
        co_return links;
    }

    static asio::awaitable<std::map<std::string, WireCapabilities>> peerCapabilities(Self self) {
        co_return self->peerCapabilities_;
    }

    // Holds the client only for the length of a pass, so a client that nobody else holds goes
    // away while its loops sleep.
    static asio::awaitable<void> manage(std::weak_ptr<MeshPeerClient> weak, std::string deviceID,
                                        std::shared_ptr<LinkLoop> loop) {
        // Belongs to the loop, not to a pass: managePass counts unsuccessful rounds in it and sets
        // it back to zero after a link that was welcomed.
        int attempt = 0;
        for (;;) {
            std::optional<BootClock::duration> delay;
            {
                Self self = weak.lock();
                if (!self || self->loopShouldEnd(loop)) co_return;
                // The pass takes the ID, the loop and the counter by reference; all three live in
                // this frame, which outlasts the awaited call.
                delay = co_await self->managePass(deviceID, loop, attempt);
            }
            // No delay means that the loop is over; a duration is how long to sleep before the
            // next pass.
            if (!delay) co_return;
            loop->sleeper.expires_after(*delay);
            boost::system::error_code ignored;
            // A cancelled sleep reports an error code, which is kept from throwing. Waking early
            // needs no case of its own: the top of the loop finds the client gone or the loop
            // cancelled and returns.
            co_await loop->sleeper.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        }
    }
};

WireClientCapabilities MeshPeerClient::Config::clientCaps() const {
    WireClientCapabilities caps;
    caps.mesh = 1;
    caps.canHost = true;
    caps.canRunAgents = true;
    caps.canSyncRoster = true;
    // Derived from the profile itself, so the flag is not announced without a profile to go with
    // it.
    caps.canProvideIntelligence = intelligenceProfile.has_value();
    caps.intelligenceProfile = intelligenceProfile;
    caps.canCast = true;
    // The same setting decides in managePass whether a relay link gets a multipath channel, so
    // what is announced and what is done agree.
    caps.canDirectConnect = directEnabled;
    caps.canMirrorDaveva = mirrorsDaveva;
    caps.alwaysOn = alwaysOn;
    return caps;
}

// The client has to be owned by a shared pointer: the public calls use shared_from_this, which
// throws std::bad_weak_ptr on an object without such an owner.
std::shared_ptr<MeshPeerClient> MeshPeerClient::make(asio::any_io_executor executor, DeviceIdentity identity,
                                                     std::shared_ptr<PairedDeviceStore> store,
                                                     std::shared_ptr<PeerDialer> dialer, Config config,
                                                     std::shared_ptr<PeerLANBrowsing> discovery,
                                                     Timing timing) {
    return std::make_shared<MeshPeerClient>(std::move(executor), std::move(identity), std::move(store),
                                            std::move(dialer), std::move(config), std::move(discovery),
                                            timing);
}

// Members are initialised in the order the class declares them, not in the order of this list.
// strand_ therefore has to be declared ahead of executor_, which takes the executor by move.
MeshPeerClient::MeshPeerClient(asio::any_io_executor executor, DeviceIdentity identity,
                               std::shared_ptr<PairedDeviceStore> store, std::shared_ptr<PeerDialer> dialer,
                               Config config, std::shared_ptr<PeerLANBrowsing> discovery, Timing timing)
    : strand_(asio::make_strand(executor)), identity_(std::move(identity)), store_(std::move(store)),
      dialer_(std::move(dialer)), discovery_(std::move(discovery)), config_(std::move(config)),
      timing_(timing), executor_(std::move(executor)) {
    // Discovery may be null, and candidatesFor tests for that; the store and the dialer are used
    // without a test.
    MORVANE_CHECK(store_ && dialer_, "the peer client needs a store and a dialer");
}

// The loops hold the client only during a pass, so it can go while they sleep: wake them so
// that they see it gone.
MeshPeerClient::~MeshPeerClient() {
    // The last owner may let go on any thread; the loops' timers belong to the strand.
    asio::post(strand_, [loops = std::move(loops_), executor = executor_] {
        // Each loop's coroutine holds its own share of its LinkLoop, so the timers can still be
        // cancelled after the client is gone.
        for (const auto& [deviceID, loop] : loops)
            loop->cancel(executor);
    });
}

// The shared pointer handed to the body keeps the client in existence until the call is done, even
// if the caller drops its own.
asio::awaitable<std::unique_ptr<MeshPeerClient::PresenceStream>> MeshPeerClient::start() {
    return onStrand(strand_, &Bodies::start, shared_from_this());
}

asio::awaitable<void> MeshPeerClient::stop() {
    return onStrand(strand_, &Bodies::stop, shared_from_this());
}

asio::awaitable<std::vector<MeshPeerClient::PeerPresence>> MeshPeerClient::presences() {
    return onStrand(strand_, &Bodies::presences, shared_from_this());
}

// An empty handler switches the roster merge off, as consumeStoreNews tests the field before each
// call. A new one also counts for links already up, from their next roster message.
asio::awaitable<void> MeshPeerClient::setMeshRosterHandler(MeshRosterHandler handler) {
    std::function<void(MeshPeerClient&)> change = [handler = std::move(handler)](MeshPeerClient& client) {
        // Copied rather than moved: inside a lambda that is not mutable, the captures are const.
        client.mergeRoster_ = handler;
    };
    return onStrand(strand_, &Bodies::apply, shared_from_this(), std::move(change));
}

// Called with the host's ID when a relay membership message has really altered the stored token or
// URL; a repeat of the same values calls nothing.
asio::awaitable<void> MeshPeerClient::setPairedRecordHandler(PairedRecordHandler handler) {
    std::function<void(MeshPeerClient&)> change = [handler = std::move(handler)](MeshPeerClient& client) {
        client.pairedRecordChanged_ = handler;
    };
    return onStrand(strand_, &Bodies::apply, shared_from_this(), std::move(change));
}

// The handler is awaited within the link's event loop, so a slow one holds back that host's later
// messages.
asio::awaitable<void> MeshPeerClient::setRunnerPoolCredentialHandler(PoolCredentialHandler handler) {
    std::function<void(MeshPeerClient&)> change = [handler = std::move(handler)](MeshPeerClient& client) {
        client.mergePoolCredential_ = handler;
    };
    return onStrand(strand_, &Bodies::apply, shared_from_this(), std::move(change));
}

// The four fields change in one step on the strand, so no message is handled with a mixture of old
// and new handlers. Each is tested on its own where it is used, so any of them may be empty.
asio::awaitable<void> MeshPeerClient::setCredentialHandlers(CredentialManifestProvider manifest,
                                                            CredentialSealer seal,
                                                            CredentialUpdateHandler landUpdate,
                                                            CredentialRevocationHandler landRevocation) {
    std::function<void(MeshPeerClient&)> change =
        [manifest = std::move(manifest), seal = std::move(seal), landUpdate = std::move(landUpdate),
         landRevocation = std::move(landRevocation)](MeshPeerClient& client) {
            client.credentialManifest_ = manifest;
            client.sealCredentials_ = seal;
            client.landCredentialUpdate_ = landUpdate;
            client.landCredentialRevocation_ = landRevocation;
        };
    return onStrand(strand_, &Bodies::apply, shared_from_this(), std::move(change));
}

// Without an executor a job is still answered, with an error result. A running job holds its own
// copy, so replacing the executor affects later jobs alone.
asio::awaitable<void> MeshPeerClient::setIntelligenceExecutor(IntelligenceExecutor executor) {
    std::function<void(MeshPeerClient&)> change = [executor = std::move(executor)](MeshPeerClient& client) {
        client.intelligenceExecutor_ = executor;
    };
    return onStrand(strand_, &Bodies::apply, shared_from_this(), std::move(change));
}

// The cursors are asked for at each welcome and again after a wake, if the host can cast. The
// ingest handler gets both live casts and catch-up batches.
asio::awaitable<void> MeshPeerClient::setCastHandlers(CastCursorProvider cursors, CastHandler ingest) {
    std::function<void(MeshPeerClient&)> change = [cursors = std::move(cursors),
                                                   ingest = std::move(ingest)](MeshPeerClient& client) {
        client.castCursorProvider_ = cursors;
        client.castHandler_ = ingest;
    };
    return onStrand(strand_, &Bodies::apply, shared_from_this(), std::move(change));
}

// Called after the revert has been offered to whoever follows the session, and regardless of
// whether anybody does.
asio::awaitable<void> MeshPeerClient::setRevertHandler(RevertHandler handler) {
    std::function<void(MeshPeerClient&)> change = [handler = std::move(handler)](MeshPeerClient& client) {
        client.revertHandler_ = handler;
    };
    return onStrand(strand_, &Bodies::apply, shared_from_this(), std::move(change));
}

asio::awaitable<void> MeshPeerClient::setChatStartedHandler(ChatStartedHandler handler) {
    std::function<void(MeshPeerClient&)> change = [handler = std::move(handler)](MeshPeerClient& client) {
        client.chatStartedHandler_ = handler;
    };
    return onStrand(strand_, &Bodies::apply, shared_from_this(), std::move(change));
}

asio::awaitable<void> MeshPeerClient::setProjectCreatedHandler(ProjectCreatedHandler handler) {
    std::function<void(MeshPeerClient&)> change = [handler = std::move(handler)](MeshPeerClient& client) {
        client.projectCreatedHandler_ = handler;
    };
    return onStrand(strand_, &Bodies::apply, shared_from_this(), std::move(change));
}

// The observer is spawned beside the link's event loop, so its calls may overlap when heads
// advance quickly. What it throws is logged and costs the link nothing.
asio::awaitable<void> MeshPeerClient::setDavevaHeadObserver(DavevaHeadObserver observer) {
    std::function<void(MeshPeerClient&)> change = [observer = std::move(observer)](MeshPeerClient& client) {
        client.davevaHeadObserver_ = observer;
    };
    return onStrand(strand_, &Bodies::apply, shared_from_this(), std::move(change));
}

// For a host below control scope the handler gets the rotations alone, with the key list emptied,
// and is not called if there are no rotations either.
asio::awaitable<void> MeshPeerClient::setDavevaProjectKeysHandler(DavevaProjectKeysHandler handler) {
    std::function<void(MeshPeerClient&)> change = [handler = std::move(handler)](MeshPeerClient& client) {
        client.landDavevaProjectKeys_ = handler;
    };
    return onStrand(strand_, &Bodies::apply, shared_from_this(), std::move(change));
}

// The handler is awaited before the removal is acknowledged. If it throws, the host gets no
// acknowledgement and its presence is not marked as removed.
asio::awaitable<void> MeshPeerClient::setRemovedByHostHandler(RemovedByHostHandler handler) {
    std::function<void(MeshPeerClient&)> change = [handler = std::move(handler)](MeshPeerClient& client) {
        client.removedByHost_ = handler;
    };
    return onStrand(strand_, &Bodies::apply, shared_from_this(), std::move(change));
}

asio::awaitable<void> MeshPeerClient::setLocalAddresses(std::optional<PeerAddresses> addresses) {
    return onStrand(strand_, &Bodies::setLocalAddresses, shared_from_this(), std::move(addresses));
}

asio::awaitable<void> MeshPeerClient::networkPathChanged() {
    return onStrand(strand_, &Bodies::networkPathChanged, shared_from_this());
}

asio::awaitable<void> MeshPeerClient::refreshAfterWake(bool reconnectStaleTransports) {
    return onStrand(strand_, &Bodies::refreshAfterWake, shared_from_this(), reconnectStaleTransports);
}

// Does nothing while the client is stopped; the next start reconciles by itself.
asio::awaitable<void> MeshPeerClient::reconcile() {
    return onStrand(strand_, &Bodies::reconcile, shared_from_this());
}

asio::awaitable<std::map<std::string, std::shared_ptr<SyncClient>>> MeshPeerClient::liveClients() {
    return onStrand(strand_, &Bodies::liveClients, shared_from_this());
}

asio::awaitable<std::map<std::string, WireCapabilities>> MeshPeerClient::peerCapabilities() {
    return onStrand(strand_, &Bodies::peerCapabilities, shared_from_this());
}

// Posted, never run inline: the caller finishes what it is doing on the strand first.
void MeshPeerClient::spawnOnStrand(asio::awaitable<void> work) {
    // The lambda and then the completion handler hold the client until the work is done. The work
    // needs that: a member coroutine such as reconcileOnStrand has just a bare this pointer.
    auto task = std::make_shared<asio::awaitable<void>>(std::move(work));
    asio::post(strand_, [strand = strand_, task, keep = shared_from_this()] {
        asio::co_spawn(strand, std::move(*task), [keep](std::exception_ptr error) {
            if (error) logDroppedError(LogCategory::mesh, "peer client task failed", error);
        });
    });
}

// Both tests are needed. After a quick stop and start running_ is true again, but a loop of the
// earlier run is still cancelled and must not carry on beside its successor.
bool MeshPeerClient::loopShouldEnd(const std::shared_ptr<LinkLoop>& loop) const {
    return !running_ || loop->cancelled;
}

asio::awaitable<void> MeshPeerClient::reconcileOnStrand() {
    reconcileHosts();
    co_return;
}

// Not a coroutine: it never waits, and g++ 12 mishandles the temporaries of a loop like this
// one inside a coroutine frame.
void MeshPeerClient::reconcileHosts() {
    // Brings the loops into line with the store. If hosts A and B are paired while loops exist for
    // A and C, A is left alone, B gets a presence and a loop, and C's loop is cancelled and both
    // its entries removed. Running it again without a change in the store starts nothing.
    MORVANE_CHECK_ON_STRAND(HeldStrand{strand_});
    if (!running_) return;
    std::set<std::string> wanted;
    const std::vector<PairedDevice> devices = store_->all();
    for (const PairedDevice& device : devices) {
        // The last test keeps this computer from dialling itself when the store lists its own ID.
        if (!device.kind.canOwnSessions() || !device.capabilities.canHost ||
            device.deviceID == config_.deviceID)
            continue;
        wanted.insert(device.deviceID);
        // A known host keeps its entry, so a repeated reconciliation does not wipe its sessions or
        // connection state.
        if (!presence_.contains(device.deviceID)) {
            PeerPresence fresh;
            fresh.deviceID = device.deviceID;
            fresh.label = device.label;
            fresh.kind = device.kind;
            presence_.emplace(device.deviceID, std::move(fresh));
        }
        if (!loops_.contains(device.deviceID)) {
            auto loop = std::make_shared<LinkLoop>(strand_);
            // Listed before its coroutine has started, so another reconciliation does not start a
            // second loop. A cancel that comes before the first pass still works, because manage
            // checks the flag first.
            loops_.emplace(device.deviceID, loop);
            // Posted: co_spawn would run the loop's first pass inline, in the middle of this
            // reconciliation.
            asio::post(strand_, [strand = strand_, weak = weak_from_this(), deviceID = device.deviceID,
                                 loop] {
                asio::co_spawn(strand, Bodies::manage(weak, deviceID, loop), [](std::exception_ptr error) {
                    if (error) logDroppedError(LogCategory::mesh, "peer link loop failed", error);
                });
            });
        }
    }
    for (auto it = loops_.begin(); it != loops_.end();) {
        if (wanted.contains(it->first)) {
            ++it;
            continue;
        }
        // Cancelled before it is erased: once the entry is gone, stop could no longer reach the
        // loop. The coroutine's own share keeps the LinkLoop until it notices the flag.
        it->second->cancel(executor_);
        presence_.erase(it->first);
        it = loops_.erase(it);
    }
    // A host unpaired while the client was stopped has no loop to remove, but its presence from
    // the earlier run must not linger.
    std::erase_if(presence_, [&](const auto& entry) { return !wanted.contains(entry.first); });
    publish();
}

// Builds the order of dialling. With a relay token, a browsed endpoint, a LAN hint and a tailnet
// name, the order is relay, browsed, LAN hint, tailnet; a promoted LAN endpoint goes ahead of them
// all. The result may be empty, which managePass handles.
asio::awaitable<MeshPeerClient::Candidates> MeshPeerClient::candidatesFor(const std::string& deviceID,
                                                                          const PairedDevice& record) {
    std::vector<PeerEndpoint> listed = endpoints(record.addresses);
    if (!dialer_->reachesTailnet())
        std::erase_if(listed, [](const PeerEndpoint& endpoint) {
            return endpoint.transport() == SyncTransportHint::tailnet;
        });
    if (discovery_) {
        // A suspension: the client may be stopped meanwhile, which is why managePass checks the
        // loop again after this call.
        std::optional<PeerEndpoint> browsed =
            co_await discovery_->endpoint(DeviceIdentity::fingerprint(record.staticPublicKey));
        // Put ahead of the stored addresses, which may date from an earlier network.
        if (browsed) listed.insert(listed.begin(), std::move(*browsed));
    }
    Candidates candidates;
    // Collected apart from the dialling order: managePass hands these to a relay link, so that it
    // knows the host's local endpoints.
    for (const PeerEndpoint& endpoint : listed)
        if (endpoint.isLocalNetwork()) candidates.lanEndpoints.push_back(endpoint);
    if (record.relayMembershipToken)
        candidates.ordered.push_back(PeerEndpoint::relay(record.relayURL, *record.relayMembershipToken));
    candidates.ordered.insert(candidates.ordered.end(), listed.begin(), listed.end());
    // A promotion counts for one pass. It is taken out here, so if its dial fails the next pass
    // returns to the usual order.
    if (auto promoted = promotedLANEndpoints_.find(deviceID); promoted != promotedLANEndpoints_.end()) {
        PeerEndpoint first = std::move(promoted->second);
        promotedLANEndpoints_.erase(promoted);
        // Removes an equal entry from its old place first, so that the endpoint is not dialled
        // twice in one round.
        std::erase(candidates.ordered, first);
        candidates.ordered.insert(candidates.ordered.begin(), std::move(first));
        // consumeWelcome takes the host out of this set again once a LAN link to it is welcomed.
        skipLANOptimization_.insert(deviceID);
    }
    co_return candidates;
}

std::shared_ptr<MeshPeerClient::LinkClient>
MeshPeerClient::makeLinkClient(std::shared_ptr<FrameChannel> channel, const PairedDevice& record) {
    SyncClientConnection::Settings settings;
    settings.deviceID = config_.deviceID;
    settings.deviceLabel = config_.deviceLabel;
    settings.scopeClaim = DeviceScope::control;
    settings.releaseChannel = config_.releaseChannel;
    settings.deviceKind = config_.selfKind.rawValue();
    settings.clientCaps = config_.clientCaps();
    // The addresses as they stand at this dial. Links already up hear of later changes through
    // setLocalAddressesOnStrand.
    settings.addresses = localAddresses_;
    return SyncClientConnection::make(executor_, std::move(channel), identity_, record.staticPublicKey,
                                      SyncClientConnection::Mode::reconnect(), std::move(settings),
                                      timing_.link);
}

asio::awaitable<std::optional<BootClock::duration>>
MeshPeerClient::managePass(const std::string& deviceID, const std::shared_ptr<LinkLoop>& loop, int& attempt) {
    MORVANE_CHECK_ON_STRAND(HeldStrand{strand_});
    // Read again on each pass, so that addresses, a relay token or an unpairing stored since the
    // last one take effect.
    std::optional<PairedDevice> record = store_->device(deviceID);
    if (!record || !record->kind.canOwnSessions()) co_return std::nullopt;
    // A host that told this computer it removed it refuses every dial until the two pair again.
    // Its loop ends here, not where the removal is recorded, so that the link that carries the
    // answer to the host is not cut under it; a pairing again starts a new loop.
    for (const RemovedBy& removal : store_->removedBy())
        if (removal.deviceID == deviceID) {
            setPresence(deviceID, [](PeerPresence& presence) {
                presence.connected = false;
                presence.transport.reset();
                presence.lastError = SyncClientConnection::removedByHost;
            });
            // Erased just when the entry is still this loop, not a successor. The entry has to go,
            // because reconcileHosts starts a loop only for a host that has none listed.
            if (const auto own = loops_.find(deviceID); own != loops_.end() && own->second == loop)
                loops_.erase(own);
            co_return std::nullopt;
        }
    Candidates candidates = co_await candidatesFor(deviceID, *record);
    if (loopShouldEnd(loop)) co_return std::nullopt;
    if (candidates.ordered.empty()) {
        setPresence(deviceID, [](PeerPresence& presence) {
            presence.connected = false;
            presence.transport.reset();
            presence.lastError = noAddressesError;
        });
        // Nothing was dialled, so the attempt count stays as it is and the fixed recheck delay is
        // used in place of the backoff.
        co_return config_.idleRecheckDelay;
    }

    bool wasUp = false;
    for (const PeerEndpoint& endpoint : candidates.ordered) {
        if (loopShouldEnd(loop)) co_return std::nullopt;
        std::shared_ptr<FrameChannel> channel;
        try {
            channel = co_await dialer_->dial(endpoint);
        } catch (const std::exception& error) {
            // A candidate that can't be dialled is skipped without a word to the presence.
            logDebug(LogCategory::mesh, "dial " + endpoint.description() + " failed: " + error.what());
        }
        // Covers both a dial that threw and one that returned no channel.
        if (!channel) continue;
        // Stopped or cancelled during the dial. No client owns the channel yet, so it has to be
        // closed here.
        if (loopShouldEnd(loop)) {
            channel->close();
            co_return std::nullopt;
        }
        const SyncTransportHint transport = endpoint.transport();
        std::shared_ptr<MultipathFrameChannel> mux;
        if (transport == SyncTransportHint::relay && config_.directEnabled) {
            // The client talks through the multipath channel in place of the bare relay channel.
            // The typed pointer is kept beside it because consume passes it on for the path
            // upgrade; for other links it stays null.
            mux = MultipathFrameChannel::make(executor_, channel, relayRetransmitCap);
            channel = mux;
        }
        std::shared_ptr<LinkClient> client = makeLinkClient(std::move(channel), *record);
        // Recorded before consume starts, so that a cancel can disconnect the link while this pass
        // is waiting for it to end.
        loop->current = client;
        std::vector<PeerEndpoint> lanEndpoints;
        if (transport == SyncTransportHint::relay) lanEndpoints = candidates.lanEndpoints;
        // Returns when the link has ended, which may be long after; the result tells whether the
        // host's welcome was ever applied.
        const bool up = co_await consume(client, deviceID, transport, mux, std::move(lanEndpoints));
        loop->current.reset();
        // A welcomed link ends the round even though candidates remain: the next pass begins again
        // from the top of a fresh list. A link without a welcome moves on to the next candidate.
        if (up) {
            wasUp = true;
            break;
        }
    }
    if (loopShouldEnd(loop)) co_return std::nullopt;
    // lastError is left standing, so the presence still shows why the last link failed.
    setPresence(deviceID, [](PeerPresence& presence) {
        presence.connected = false;
        presence.transport.reset();
        presence.sessions.clear();
        presence.dashboard.reset();
    });

    // The wait grows by one step with each round in which no link was welcomed. With a step of 2 s
    // and a cap of 30 s, say, such rounds wait 2, 4, 6 s and so on, reaching 30 s at the
    // fifteenth. After a welcomed link the wait is a single step again.
    BootClock::duration delay = timing_.backoffStep;
    if (wasUp) {
        attempt = 0;
    } else {
        ++attempt;
        delay = timing_.backoffStep * std::max(attempt, 1);
    }
    co_return std::min(delay, config_.maxReconnectDelay);
}

// Moves a host from relay to LAN by ending the relay link on purpose. The host's loop sees a link
// that had been up, waits one backoff step, and dials the promoted endpoint first.
asio::awaitable<void> MeshPeerClient::promoteRelaySessionToLAN(std::string deviceID, PeerEndpoint endpoint,
                                                               std::shared_ptr<LinkClient> client) {
    MORVANE_CHECK_ON_STRAND(HeldStrand{strand_});
    auto live = liveClients_.find(deviceID);
    // The link may have ended or been replaced since the promotion was asked for; a newer link
    // must not be cut on behalf of an old one.
    if (live == liveClients_.end() || live->second != client) co_return;
    auto shown = presence_.find(deviceID);
    if (shown == presence_.end() || shown->second.transport != SyncTransportHint::relay) co_return;
    // Stored before the disconnect, which suspends: the loop's next pass may look for the
    // promotion before this coroutine resumes.
    promotedLANEndpoints_.insert_or_assign(deviceID, std::move(endpoint));
    co_await client->disconnect();
}

void MeshPeerClient::refreshRecord(const std::string& deviceID, const Welcome& welcome) {
    store_->update(deviceID, [&](PairedDevice& record) {
        record.label = welcome.host.hostName;
        record.lastSeenAt = Date::now();
        // A welcome with missing or empty addresses leaves the stored ones alone; others are
        // merged into them, so a known address is not lost because one welcome omits it.
        if (welcome.addresses && !welcome.addresses->isEmpty())
            record.addresses =
                record.addresses ? record.addresses->merged(*welcome.addresses) : *welcome.addresses;
        return true;
    });
}

void MeshPeerClient::setLocalAddressesOnStrand(std::optional<PeerAddresses> addresses) {
    // Remembered even when empty, for the links made later. Hosts already linked are not told that
    // the addresses are gone.
    localAddresses_ = addresses;
    if (!addresses) return;
    for (const auto& [deviceID, client] : liveClients_) {
        auto caps = peerCapabilities_.find(deviceID);
        if (caps == peerCapabilities_.end() || !caps->second.canUpdateAddresses) continue;
        // Detached, so one slow host does not delay the rest. Nothing in this loop suspends, so it
        // can walk liveClients_ itself, whereas networkPathChangedOnStrand needs a copy.
        meshPeerClientDetach(executor_, meshPeerClientSend(client, ClientMsg::addressUpdate(*addresses)));
    }
}

asio::awaitable<void> MeshPeerClient::networkPathChangedOnStrand() {
    MORVANE_CHECK_ON_STRAND(HeldStrand{strand_});
    // A copy: each disconnect is a suspension at which links come and go.
    const auto clients = liveClients_;
    for (const auto& [deviceID, client] : clients) {
        auto shown = presence_.find(deviceID);
        if (shown == presence_.end() || !shown->second.transport) continue;
        const SyncTransportHint transport = *shown->second.transport;
        // A tailnet path survives the local network's change; the others are bound to it.
        if (transport == SyncTransportHint::tailnet) continue;
        // This just ends the link. The host's own loop sees consume return and dials again with a
        // fresh list of candidates.
        co_await client->disconnect();
    }
}

asio::awaitable<void> MeshPeerClient::refreshAfterWakeOnStrand(bool reconnectStaleTransports) {
    MORVANE_CHECK_ON_STRAND(HeldStrand{strand_});
    // Done before the copy below is taken, since links may come and go during these disconnects.
    if (reconnectStaleTransports) co_await networkPathChangedOnStrand();
    const auto clients = liveClients_;
    for (const auto& [deviceID, client] : clients) {
        co_await client->send(ClientMsg::listSessions());
        co_await client->send(ClientMsg::listDashboard());
        auto caps = peerCapabilities_.find(deviceID);
        if (caps == peerCapabilities_.end()) continue;
        // Copied out of the map: the entry may be erased or replaced during the sends that follow,
        // which would leave the iterator dangling.
        const WireCapabilities announced = caps->second;
        if (announced.canListPeers) co_await client->send(ClientMsg::listPeers());
        if (announced.canCast && castCursorProvider_) {
            // A local copy, because setCastHandlers may replace the field while the provider is
            // still running.
            const CastCursorProvider provider = castCursorProvider_;
            CastSubscribe subscription;
            subscription.cursors = co_await provider();
            subscription.formatVersion = 1;
            ClientMsg message = ClientMsg::castSubscribe(std::move(subscription));
            co_await client->send(std::move(message));
        }
    }
}

void MeshPeerClient::stopOnStrand() {
    MORVANE_CHECK_ON_STRAND(HeldStrand{strand_});
    // Cleared first, so that loopShouldEnd is true for every loop, whatever point it wakes at.
    running_ = false;
    for (auto& [deviceID, loop] : loops_)
        loop->cancel(executor_);
    loops_.clear();
    promotedLANEndpoints_.clear();
    skipLANOptimization_.clear();
    for (const auto& [deviceID, client] : liveClients_)
        meshPeerClientDetach(executor_, meshPeerClientDisconnect(client));
    // Emptied without waiting for the disconnects. Each link's consumeEnd still runs later; it
    // looks its entry up and compares the client, so a missing or newer entry does it no harm.
    liveClients_.clear();
    peerCapabilities_.clear();
    endStreamsOnStop();
    // The entries stay, with their sessions and last error, and are marked offline. The next run's
    // reconciliation reuses them or drops the hosts that are no longer wanted.
    for (auto& [deviceID, shown] : presence_) {
        shown.connected = false;
        shown.transport.reset();
    }
    // Published while the channel is still open; after finish, this run's stream is over and a
    // later start makes a new one.
    publish();
    if (emit_) emit_->finish();
    emit_.reset();
}

// LAN comes before tailnet, an order candidatesFor keeps when dialling. A LAN hint carries its own
// port and is dropped if it does not parse; a tailnet name gets the fixed port.
std::vector<PeerEndpoint> MeshPeerClient::endpoints(const std::optional<PeerAddresses>& addresses) {
    std::vector<PeerEndpoint> found;
    if (!addresses) return found;
    if (addresses->lanHint)
        if (auto hostPort = parseHostPort(*addresses->lanHint))
            found.push_back(PeerEndpoint::lan(std::move(hostPort->first), hostPort->second));
    if (addresses->tailnet && !addresses->tailnet->empty())
        found.push_back(PeerEndpoint::tailnet(*addresses->tailnet, tailnetPort));
    return found;
}

std::optional<std::pair<std::string, std::uint16_t>> MeshPeerClient::parseHostPort(std::string_view text) {
    // The last colon divides host from port, since an IPv6 host has colons of its own:
    // "[::1]:7000" gives "::1" and 7000.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view digits = text.substr(colon + 1);
    // Refuses an empty port, as in "host:", and anything but plain digits.
    if (digits.empty() ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint16_t port = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    // Catches a number too large for 16 bits: 65535 passes, 65536 is reported as out of range and
    // gives no result.
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    std::string_view host = text.substr(0, colon);
    // The size test keeps a lone "[" from counting as a pair. "[]" is stripped to nothing, which
    // the next test refuses, as it does ":7000".
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host.empty()) return std::nullopt;
    return std::pair{std::string(host), port};
}

} // namespace morvane
