#include "MorvaneCore/Daveva/DavevaSyncCoordinator.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <utility>

#include "MorvaneCore/Daveva/DavevaCrypto.h"
#include "MorvaneCore/Daveva/DavevaShardStore.h"
#include "MorvaneCore/Daveva/DavevaStoreError.h"
#include "MorvaneCore/Platform/Check.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneProtocol/Identifier.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

using DavevaSyncBytes = DavevaSyncCoordinator::Bytes;

// Heads arrive from other computers: their project is brought to the upper-case form the store
// files it under, and a head of no project is no head.
std::optional<DavevaHead> davevaSyncNormalized(DavevaHead head) {
    std::optional<std::string> uuid = parseUUIDString(head.key.projectUUID);
    if (!uuid) return std::nullopt;
    head.key.projectUUID = std::move(*uuid);
    return head;
}

// The announcer first, then the others in their order (other repeats kept).
std::vector<std::string> davevaSyncHolders(const std::string& first, const std::vector<std::string>& others) {
    std::vector<std::string> holders{first};
    for (const std::string& other : others)
        if (other != first) holders.push_back(other);
    return holders;
}

// The shard bytes the manifest still needs, each reference counted; saturates rather than wrap
// around below the limit.
std::uint64_t davevaSyncMissingVolume(const DavevaManifest& manifest,
                                      const std::vector<std::string>& missing) {
    const std::unordered_set<std::string> absent(missing.begin(), missing.end());
    std::uint64_t total = 0;
    for (const DavevaShardRef& shard : manifest.shards) {
        if (!absent.contains(shard.id)) continue;
        total = shard.byteCount > std::numeric_limits<std::uint64_t>::max() - total
                    ? std::numeric_limits<std::uint64_t>::max()
                    : total + shard.byteCount;
    }
    return total;
}

// The stream as a log line names it.
std::string davevaSyncStreamName(const DavevaStreamKey& key) {
    std::string name = std::string(rawValue(key.stream)) + " stream of project " + key.projectUUID;
    if (key.sessionID) name += ", chat " + *key.sessionID;
    return name;
}

// Each identifier once, in first-seen order: a payload that repeats a piece names it twice.
std::vector<std::string> davevaSyncDistinct(std::vector<std::string> ids) {
    std::unordered_set<std::string> seen;
    std::vector<std::string> distinct;
    for (std::string& id : ids)
        if (seen.insert(id).second) distinct.push_back(std::move(id));
    return distinct;
}

} // namespace

struct DavevaSyncCoordinator::Bodies {
    using Self = DavevaSyncCoordinator;

    // --- the transport, each failure counted as nothing delivered ---------------------------

    static asio::awaitable<std::optional<std::vector<DavevaHead>>>
    askHeads(Self& self, std::optional<std::string> projectUUID, std::string peer) {
        if (!self.transport_.fetchHeads) co_return std::nullopt;
        try {
            auto ask = self.transport_.fetchHeads(std::move(projectUUID), std::move(peer));
            co_return co_await std::move(ask);
        } catch (const std::exception&) {
            logDroppedError(LogCategory::store, "A peer's Daveva heads could not be fetched");
        }
        co_return std::nullopt;
    }

    static asio::awaitable<Blobs> askBlobs(Self& self, DavevaShardStore::BlobKind kind,
                                           std::vector<std::string> ids, std::string projectUUID,
                                           std::string peer) {
        const auto& fetch = kind == DavevaShardStore::BlobKind::manifest ? self.transport_.fetchManifests
                                                                         : self.transport_.fetchShards;
        if (!fetch) co_return Blobs{};
        try {
            auto ask = fetch(std::move(ids), std::move(projectUUID), std::move(peer));
            co_return co_await std::move(ask);
        } catch (const std::exception&) {
            logDroppedError(LogCategory::store, "Daveva blobs could not be fetched from a peer");
        }
        co_return Blobs{};
    }

    // A peer whose link cannot be told counts as behind the relay: large data waits for it.
    static asio::awaitable<TransportClass> askClass(Self& self, std::string peer) {
        if (!self.transport_.transportClass) co_return TransportClass::relay;
        try {
            auto ask = self.transport_.transportClass(std::move(peer));
            co_return co_await std::move(ask);
        } catch (const std::exception&) {
            logDroppedError(LogCategory::store, "A peer's Daveva link could not be told");
        }
        co_return TransportClass::relay;
    }

    // A chain whose share cannot be told is taken: a copy too many costs disk, one too few may
    // lose the only copy left elsewhere.
    static asio::awaitable<bool> askAssigned(Self& self, std::string projectUUID, std::string owner) {
        if (!self.assigned_) co_return true;
        try {
            auto ask = self.assigned_(std::move(projectUUID), std::move(owner));
            co_return co_await std::move(ask);
        } catch (const std::exception&) {
            logDroppedError(LogCategory::store,
                            "Whether a Daveva chain is this computer's to hold could not be told");
        }
        co_return true;
    }

    // --- bookkeeping on the strand ------------------------------------------------------------

    static void recordPeerHead(Self& self, const DavevaHead& head, const std::string& peer) {
        std::unordered_map<DavevaStreamKey, DavevaHead>& heads = self.peerHeads_[peer];
        const auto recorded = heads.find(head.key);
        if (recorded != heads.end() && !head.isNewer(recorded->second)) return;
        heads.insert_or_assign(head.key, head);
    }

    static bool admit(Self& self, const DavevaStreamKey& key) {
        MORVANE_CHECK_ON_STRAND(HeldStrand{self.strand_});
        if (self.activeCount_ >= self.maxConcurrentChains_ || self.inFlight_.contains(key)) return false;
        self.inFlight_.insert(key);
        self.activeCount_ += 1;
        return true;
    }

    static void release(Self& self, const DavevaStreamKey& key) {
        self.inFlight_.erase(key);
        self.activeCount_ -= 1;
    }

    // One entry per stream, the newest head announced for it.
    static void enqueue(Self& self, Pending request) {
        const auto queued = self.pending_.find(request.target.key);
        if (queued == self.pending_.end()) {
            self.pendingOrder_.push_back(request.target.key);
            self.pending_.emplace(request.target.key, std::move(request));
        } else if (request.target.isNewer(queued->second.target)) {
            queued->second = std::move(request);
        }
    }

    // The first queued request that may run now, admitted.
    static std::optional<Pending> takeRunnable(Self& self) {
        if (self.activeCount_ >= self.maxConcurrentChains_) return std::nullopt;
        for (auto key = self.pendingOrder_.begin(); key != self.pendingOrder_.end(); ++key) {
            if (self.inFlight_.contains(*key)) continue;
            auto node = self.pending_.extract(*key);
            self.pendingOrder_.erase(key);
            admit(self, node.key());
            return std::move(node.mapped());
        }
        return std::nullopt;
    }

    // --- syncing ----------------------------------------------------------------------------

    // Whether the local store lags behind the announced head and can take the stream at all.
    static asio::awaitable<bool> needsSync(Self& self, DavevaHead target) {
        auto read = self.store_->heads(target.key.projectUUID);
        const DavevaShardStore::HeadsTable local = co_await std::move(read);
        if (const auto head = local.find(target.key); head != local.end())
            if (!target.isNewer(head->second) || head->second.manifestID == target.manifestID)
                co_return false;
        co_return self.keyProvider_&& self.keyProvider_(target.key.projectUUID).has_value();
    }

    static asio::awaitable<void> syncChainIfNeeded(Self& self, DavevaHead target,
                                                   std::vector<std::string> holders) {
        auto check = needsSync(self, target);
        if (!co_await std::move(check)) co_return;
        if (!admit(self, target.key)) {
            enqueue(self, Pending{std::move(target), std::move(holders)});
            co_return;
        }
        std::optional<Pending> next = Pending{std::move(target), std::move(holders)};
        bool checked = true;
        while (next) {
            const DavevaStreamKey key = next->target.key;
            try {
                bool needed = checked;
                if (!needed) {
                    // Queued a while: the stream may have been brought up to date since.
                    auto recheck = needsSync(self, next->target);
                    needed = co_await std::move(recheck);
                }
                if (needed) {
                    auto sync = runChainSync(self, std::move(next->target), std::move(next->holders));
                    co_await std::move(sync);
                }
            } catch (const std::exception&) {
                logDroppedError(LogCategory::store, "A Daveva chain sync stopped");
            }
            release(self, key);
            next = takeRunnable(self);
            checked = false;
        }
    }

    static asio::awaitable<std::optional<Bytes>>
    fetchManifestBlob(Self& self, std::string id, std::string uuid, std::vector<std::string> holders) {
        // One identifier per request: each manifest names the next only once opened.
        for (const std::string& holder : holders) {
            auto ask = askBlobs(self, DavevaShardStore::BlobKind::manifest, {id}, uuid, holder);
            Blobs got = co_await std::move(ask);
            if (auto found = got.find(id); found != got.end()) co_return std::move(found->second);
        }
        co_return std::nullopt;
    }

    // Each holder is asked once, for what the ones before it did not deliver correctly.
    static asio::awaitable<bool> fetchShards(Self& self, std::vector<std::string> ids, std::string uuid,
                                             std::vector<std::string> holders) {
        std::vector<std::string> remaining = std::move(ids);
        for (const std::string& holder : holders) {
            if (remaining.empty()) co_return true;
            auto ask = askBlobs(self, DavevaShardStore::BlobKind::shard, remaining, uuid, holder);
            Blobs got = co_await std::move(ask);
            std::vector<std::string> still;
            for (std::string& id : remaining) {
                const auto found = got.find(id);
                bool stored = false;
                if (found != got.end()) {
                    try {
                        auto put = self.store_->putShard(uuid, std::move(found->second), id);
                        co_await std::move(put);
                        stored = true;
                    } catch (const std::exception&) {
                        logDroppedError(LogCategory::store, "A Daveva shard from a peer was not stored");
                    }
                }
                if (!stored) still.push_back(std::move(id));
            }
            remaining = std::move(still);
        }
        co_return remaining.empty();
    }

    struct Link {
        std::string id;
        DavevaManifest manifest;
    };

    // From the target back to the local head (or the chain's root): every manifest, the
    // missing ones fetched and filed, newest first. Nothing when the walk cannot be completed
    // or the target is not what was announced; `sealedElsewhere` is then set when it stopped at
    // a manifest sealed under a key this computer does not hold.
    static asio::awaitable<std::optional<std::vector<Link>>>
    walkBack(Self& self, const DavevaHead& target, const std::optional<DavevaHead>& local,
             const DavevaCrypto& crypto, const std::vector<std::string>& holders, bool& sealedElsewhere) {
        const std::string& uuid = target.key.projectUUID;
        std::vector<Link> chain;
        std::unordered_set<std::string> seen;
        std::string cursor = target.manifestID;
        // The local head's manifest and those before it are complete: a head advances only
        // once every shard up to it is stored.
        while (!(local && cursor == local->manifestID)) {
            if (!seen.insert(cursor).second) {
                logError(LogCategory::store, "Daveva manifest chain of " + uuid + " runs in a circle");
                co_return std::nullopt;
            }
            auto read = self.store_->manifestBlob(uuid, cursor);
            std::optional<Bytes> blob = co_await std::move(read);
            const bool fetched = !blob;
            if (fetched) {
                auto fetch = fetchManifestBlob(self, cursor, uuid, holders);
                blob = co_await std::move(fetch);
                if (!blob || DavevaShardStore::blobID(*blob) != cursor) co_return std::nullopt;
            }
            std::optional<DavevaManifest> manifest;
            try {
                manifest = DavevaManifest::open(*blob, crypto);
            } catch (const DavevaCryptoError& error) {
                // The bytes are those their name was made from (the store's read and the check
                // above see to it), so a tag that fails under every key held means the sealer
                // used a key this computer does not hold: the key of a computer that made the
                // project's key apart, still on its way here. No damage to report.
                if (std::holds_alternative<DavevaCryptoError::IntegrityFailure>(error.which()))
                    sealedElsewhere = true;
                else
                    logDroppedError(LogCategory::store, "A Daveva manifest of a chain does not open");
                co_return std::nullopt;
            } catch (const std::exception&) {
                logDroppedError(LogCategory::store, "A Daveva manifest of a chain does not open");
                co_return std::nullopt;
            }
            if (chain.empty()) {
                // What the target really is decides the sync, not what was announced.
                const DavevaHead real = manifest->head(cursor);
                if (!(real.key == target.key)) {
                    logError(LogCategory::store,
                             "A peer announced Daveva manifest " + cursor + " for another stream");
                    co_return std::nullopt;
                }
                if (local && !real.isNewer(*local)) co_return std::nullopt;
                // Only the newest manifest names the chain's owner now; what an earlier sync
                // stored of the chain stays for the collection to judge.
                auto share = askAssigned(self, uuid, manifest->ownerDeviceID);
                if (!co_await std::move(share)) co_return std::nullopt;
            }
            if (fetched) {
                auto put = self.store_->putManifest(uuid, std::move(*blob), cursor);
                co_await std::move(put);
            }
            std::optional<std::string> parent = manifest->parentManifest;
            chain.push_back(Link{cursor, std::move(*manifest)});
            if (!parent) break;
            cursor = std::move(*parent);
        }
        co_return chain;
    }

    // The holders the chain's shards may come from: all of them, unless one manifest needs
    // more shard bytes than the relay limit; then only those reached over a direct link, so
    // that large data never comes through the relay (a holder behind it may still be the
    // first in line). None when no holder is.
    static asio::awaitable<std::optional<std::vector<std::string>>>
    shardHolders(Self& self, const std::vector<Link>& chain, std::vector<std::string> holders) {
        bool large = false;
        for (const Link& link : chain) {
            auto list = self.store_->missingShards(link.manifest);
            const std::vector<std::string> missing = co_await std::move(list);
            if (davevaSyncMissingVolume(link.manifest, missing) > self.relayPayloadLimit_) {
                large = true;
                break;
            }
        }
        if (!large) co_return holders;
        auto filtering = directHolders(self, std::move(holders));
        std::vector<std::string> direct = co_await std::move(filtering);
        if (direct.empty()) co_return std::nullopt;
        co_return direct;
    }

    // The holders on a direct link, in their order.
    static asio::awaitable<std::vector<std::string>> directHolders(Self& self,
                                                                   std::vector<std::string> holders) {
        std::vector<std::string> direct;
        for (std::string& holder : holders) {
            auto ask = askClass(self, holder);
            if (co_await std::move(ask) == TransportClass::direct) direct.push_back(std::move(holder));
        }
        co_return direct;
    }

    static asio::awaitable<void> runChainSync(Self& self, DavevaHead target,
                                              std::vector<std::string> holders) {
        const std::string uuid = target.key.projectUUID;
        const std::optional<DavevaCrypto::KeyRing> key =
            self.keyProvider_ ? self.keyProvider_(uuid) : std::nullopt;
        if (!key) co_return;
        if (self.relayAllowed_ && !self.relayAllowed_()) {
            // Not even a manifest comes over the relay then: the chain waits as a large one does.
            auto filtering = directHolders(self, std::move(holders));
            holders = co_await std::move(filtering);
            if (holders.empty()) {
                self.deferredAwaitingDirect_.insert(target.key);
                co_return;
            }
        }
        const DavevaCrypto crypto(*key);
        auto read = self.store_->heads(uuid);
        const DavevaShardStore::HeadsTable heads = co_await std::move(read);
        std::optional<DavevaHead> local;
        if (const auto head = heads.find(target.key); head != heads.end()) local = head->second;

        bool sealedElsewhere = false;
        auto walk = walkBack(self, target, local, crypto, holders, sealedElsewhere);
        const std::optional<std::vector<Link>> chain = co_await std::move(walk);
        if (sealedElsewhere) {
            awaitKey(self, std::move(target), std::move(holders));
            co_return;
        }
        if (!chain || chain->empty()) co_return;
        // The stream opens now: whatever key it waited for has come.
        self.awaitingKey_.erase(target.key);

        auto gate = shardHolders(self, *chain, std::move(holders));
        const std::optional<std::vector<std::string>> sources = co_await std::move(gate);
        if (!sources) {
            self.deferredAwaitingDirect_.insert(target.key);
            co_return;
        }
        self.deferredAwaitingDirect_.erase(target.key);

        // Oldest first, every manifest of the stretch: one an earlier sync filed without all
        // its shards is completed now.
        for (auto link = chain->rbegin(); link != chain->rend(); ++link) {
            auto list = self.store_->missingShards(link->manifest);
            std::vector<std::string> missing = davevaSyncDistinct(co_await std::move(list));
            auto fetch = fetchShards(self, std::move(missing), uuid, *sources);
            if (!co_await std::move(fetch)) co_return;
        }

        const DavevaHead head = chain->front().manifest.head(chain->front().id);
        try {
            auto advance = self.store_->advanceHead(head);
            co_await std::move(advance);
        } catch (const DavevaStoreError& error) {
            // Another sync or a snapshot got there first.
            if (!std::holds_alternative<DavevaStoreError::StaleHead>(error.which()))
                logDroppedError(LogCategory::store, "A synced Daveva head was not recorded");
        } catch (const std::exception&) {
            logDroppedError(LogCategory::store, "A synced Daveva head was not recorded");
        }
    }

    // The stream waits for the project's keys to change, with the newest target it was
    // announced and the holders it came with; said once, where it starts to wait.
    static void awaitKey(Self& self, DavevaHead target, std::vector<std::string> holders) {
        const auto waiting = self.awaitingKey_.find(target.key);
        if (waiting == self.awaitingKey_.end()) {
            logInfo(LogCategory::store, "The Daveva " + davevaSyncStreamName(target.key) +
                                            " is sealed under a project key this computer does not hold "
                                            "yet; it is fetched when the key arrives");
            DavevaStreamKey key = target.key;
            self.awaitingKey_.emplace(std::move(key), Pending{std::move(target), std::move(holders)});
        } else if (!waiting->second.target.isNewer(target)) {
            waiting->second = Pending{std::move(target), std::move(holders)};
        }
    }

    // --- the operations -----------------------------------------------------------------------

    static asio::awaitable<void> keysArrived(Self* self, std::string projectUUID) {
        const std::optional<std::string> uuid = parseUUIDString(projectUUID);
        if (!uuid) co_return;
        std::vector<Pending> retried;
        for (auto waiting = self->awaitingKey_.begin(); waiting != self->awaitingKey_.end();) {
            if (waiting->first.projectUUID != *uuid) {
                ++waiting;
                continue;
            }
            retried.push_back(std::move(waiting->second));
            waiting = self->awaitingKey_.erase(waiting);
        }
        for (Pending& request : retried) {
            auto sync = syncChainIfNeeded(*self, std::move(request.target), std::move(request.holders));
            co_await std::move(sync);
        }
    }

    static asio::awaitable<std::vector<DavevaHead>> leastHeld(Self* self, std::string projectUUID) {
        const std::optional<std::string> uuid = parseUUIDString(projectUUID);
        if (!uuid) co_return std::vector<DavevaHead>{};
        std::unordered_map<DavevaStreamKey, DavevaHead> least;
        for (const auto& [peer, heads] : self->peerHeads_)
            for (const auto& [key, head] : heads) {
                if (key.projectUUID != *uuid) continue;
                const auto [entry, inserted] = least.try_emplace(key, head);
                if (!inserted && entry->second.isNewer(head)) entry->second = head;
            }
        std::vector<DavevaHead> heads;
        for (auto& [key, head] : least)
            heads.push_back(std::move(head));
        co_return heads;
    }

    static asio::awaitable<std::unordered_set<DavevaStreamKey>> waitingForKeys(Self* self) {
        std::unordered_set<DavevaStreamKey> keys;
        for (const auto& [key, pending] : self->awaitingKey_)
            keys.insert(key);
        co_return keys;
    }

    static asio::awaitable<void> observe(Self* self, DavevaHead head, std::string from,
                                         std::vector<std::string> candidates) {
        std::optional<DavevaHead> announced = davevaSyncNormalized(std::move(head));
        if (!announced) co_return;
        recordPeerHead(*self, *announced, from);
        auto sync = syncChainIfNeeded(*self, std::move(*announced), davevaSyncHolders(from, candidates));
        co_await std::move(sync);
    }

    static asio::awaitable<void> reconcile(Self* self, std::optional<std::string> projectUUID,
                                           std::vector<std::string> peers) {
        for (const std::string& peer : peers) {
            auto ask = askHeads(*self, projectUUID, peer);
            const std::optional<std::vector<DavevaHead>> heads = co_await std::move(ask);
            if (!heads) continue;
            for (const DavevaHead& head : *heads) {
                std::optional<DavevaHead> announced = davevaSyncNormalized(head);
                if (!announced) continue;
                recordPeerHead(*self, *announced, peer);
                auto sync = syncChainIfNeeded(*self, std::move(*announced), davevaSyncHolders(peer, peers));
                co_await std::move(sync);
            }
        }
    }

    static asio::awaitable<std::optional<DavevaHead>> peerHead(Self* self, DavevaStreamKey key,
                                                               std::string peer) {
        DavevaHead probe;
        probe.key = std::move(key);
        if (std::optional<DavevaHead> normalized = davevaSyncNormalized(probe))
            probe = std::move(*normalized);
        const auto heads = self->peerHeads_.find(peer);
        if (heads == self->peerHeads_.end()) co_return std::nullopt;
        const auto recorded = heads->second.find(probe.key);
        if (recorded == heads->second.end()) co_return std::nullopt;
        co_return recorded->second;
    }

    static asio::awaitable<Durability> durability(Self* self, DavevaHead head,
                                                  std::set<std::string> replicaSet) {
        if (replicaSet.empty()) co_return NotProtected{std::string(noEligibleReplicaMembers)};
        if (std::optional<DavevaHead> normalized = davevaSyncNormalized(head)) head = std::move(*normalized);
        int holding = 0;
        for (const std::string& member : replicaSet) {
            const auto peer = self->peerHeads_.find(member);
            if (peer == self->peerHeads_.end()) continue;
            const auto recorded = peer->second.find(head.key);
            if (recorded != peer->second.end() && !head.isNewer(recorded->second)) holding += 1;
        }
        if (self->deferredAwaitingDirect_.contains(head.key) && holding <= 1)
            co_return ReducedRedundancy{std::string(awaitingDirectLink)};
        if (replicaSet.size() >= 2) {
            if (holding >= 2) co_return Protected{holding + 1};
            if (holding == 1) co_return ReducedRedundancy{std::string(oneReplicaHoldsIt)};
            co_return NotProtected{std::string(noReplicaHoldsItYet)};
        }
        if (holding == 1) co_return Protected{2};
        co_return NotProtected{std::string(noReplicaHoldsItYet)};
    }

    static asio::awaitable<std::unordered_set<DavevaStreamKey>> deferred(Self* self) {
        co_return self->deferredAwaitingDirect_;
    }
};

DavevaSyncCoordinator::DavevaSyncCoordinator(asio::any_io_executor executor,
                                             std::shared_ptr<DavevaShardStore> store,
                                             DavevaKeyProvider keyProvider, PeerTransport transport,
                                             int maxConcurrentChains, std::uint64_t relayPayloadLimit,
                                             RelayAllowed relayAllowed, Assignment assigned)
    : strand_(asio::make_strand(std::move(executor))), store_(std::move(store)),
      keyProvider_(std::move(keyProvider)), transport_(std::move(transport)),
      maxConcurrentChains_(std::max(maxConcurrentChains, 1)), relayPayloadLimit_(relayPayloadLimit),
      relayAllowed_(std::move(relayAllowed)), assigned_(std::move(assigned)) {
    MORVANE_CHECK(store_ != nullptr, "a sync coordinator needs a content store");
}

asio::awaitable<void> DavevaSyncCoordinator::observeHeadAdvanced(DavevaHead head, std::string from,
                                                                 std::vector<std::string> candidates) {
    co_await onStrand(strand_, &Bodies::observe, this, std::move(head), std::move(from),
                      std::move(candidates));
}

asio::awaitable<void> DavevaSyncCoordinator::reconcile(std::optional<std::string> projectUUID,
                                                       std::vector<std::string> peers) {
    co_await onStrand(strand_, &Bodies::reconcile, this, std::move(projectUUID), std::move(peers));
}

asio::awaitable<DavevaSyncCoordinator::Durability>
DavevaSyncCoordinator::durability(DavevaHead head, std::set<std::string> replicaSet) {
    co_return co_await onStrand(strand_, &Bodies::durability, this, std::move(head), std::move(replicaSet));
}

asio::awaitable<void> DavevaSyncCoordinator::projectKeysArrived(std::string projectUUID) {
    co_await onStrand(strand_, &Bodies::keysArrived, this, std::move(projectUUID));
}

asio::awaitable<std::vector<DavevaHead>> DavevaSyncCoordinator::leastHeldHeads(std::string projectUUID) {
    co_return co_await onStrand(strand_, &Bodies::leastHeld, this, std::move(projectUUID));
}

asio::awaitable<std::unordered_set<DavevaStreamKey>> DavevaSyncCoordinator::chainsAwaitingKey() {
    co_return co_await onStrand(strand_, &Bodies::waitingForKeys, this);
}

asio::awaitable<std::optional<DavevaHead>> DavevaSyncCoordinator::peerHead(DavevaStreamKey key,
                                                                           std::string peer) {
    co_return co_await onStrand(strand_, &Bodies::peerHead, this, std::move(key), std::move(peer));
}

asio::awaitable<std::unordered_set<DavevaStreamKey>> DavevaSyncCoordinator::chainsAwaitingDirectLink() {
    co_return co_await onStrand(strand_, &Bodies::deferred, this);
}

} // namespace morvane
