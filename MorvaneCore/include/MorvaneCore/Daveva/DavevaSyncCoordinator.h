#pragma once

// Brings this computer's copy of other computers' Daveva streams up to date. Peers announce
// their streams' heads; the coordinator remembers the newest head each peer announced and, for
// a stream a peer is ahead on, walks its manifest chain back from the announced manifest to the
// local head (or the chain's root), fetching every manifest the store lacks, then fetches the
// missing shards of every manifest of that stretch, oldest first, and only then advances the
// local head: to the head the fetched manifest itself makes, never to the numbers announced.
// A chain this computer is not to hold (its owner named by that newest manifest) stops there,
// nothing of it stored. A stretch referencing more shard bytes than the relay limit waits for a
// holder reachable over a direct link; while the user keeps Copies off the relay, every stretch does. At most
// `maxConcurrentChains` streams sync at once, never one stream twice; announcements beyond that wait in a
// queue (the newest per stream) and run as syncs end.
//
// Peers are reached only through the four functions of `PeerTransport`. An actor: its state is
// touched only on its strand; every store call hops to the store's. Keep the coordinator alive
// until every operation on it has returned.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Daveva/DavevaKeyCustody.h"
#include "MorvaneProtocol/DavevaHead.h"

namespace morvane {

class DavevaShardStore;

class DavevaSyncCoordinator {
public:
    using Bytes = std::vector<std::uint8_t>;
    // Blob bytes by identifier, as a peer delivered them (unverified).
    using Blobs = std::map<std::string, Bytes>;

    enum class TransportClass { direct, relay };

    // How peers are asked, each callable from any executor and never raising (a function that
    // raises counts as a peer that delivered nothing). A function left empty asks nobody. The
    // parameter orders are the peer client's own.
    struct PeerTransport {
        // The peer's heads of one project, or of all (nothing); nothing when it cannot be asked.
        std::function<boost::asio::awaitable<std::optional<std::vector<DavevaHead>>>(
            std::optional<std::string> projectUUID, std::string peer)>
            fetchHeads;
        // The manifest blobs of `ids` the peer delivered; the others are absent.
        std::function<boost::asio::awaitable<Blobs>(std::vector<std::string> ids, std::string projectUUID,
                                                    std::string peer)>
            fetchManifests;
        // The same for payload shards.
        std::function<boost::asio::awaitable<Blobs>(std::vector<std::string> ids, std::string projectUUID,
                                                    std::string peer)>
            fetchShards;
        // How the peer is reached right now.
        std::function<boost::asio::awaitable<TransportClass>(std::string peer)> transportClass;
    };

    // How well other computers hold a stream, by what they announced.
    struct Protected {
        int holders = 0; // the replica peers holding it, plus this computer
        friend bool operator==(const Protected&, const Protected&) = default;
    };
    struct ReducedRedundancy {
        std::string reason;
        friend bool operator==(const ReducedRedundancy&, const ReducedRedundancy&) = default;
    };
    struct NotProtected {
        std::string reason;
        friend bool operator==(const NotProtected&, const NotProtected&) = default;
    };
    using Durability = std::variant<Protected, ReducedRedundancy, NotProtected>;

    static constexpr std::string_view noEligibleReplicaMembers = "no eligible replica members";
    static constexpr std::string_view awaitingDirectLink = "awaiting direct link";
    static constexpr std::string_view oneReplicaHoldsIt = "one replica holds it";
    static constexpr std::string_view noReplicaHoldsItYet = "no replica holds it yet";

    // The most shard bytes one manifest may reference and still come through the relay: 4 MiB.
    static constexpr std::uint64_t defaultRelayPayloadLimit = 4'194'304;
    static constexpr int defaultMaxConcurrentChains = 3;

    // Whether Copy data may come over the relay at all, asked as each chain's sync starts;
    // callable from any thread. Empty: it may, up to the relay limit.
    using RelayAllowed = std::function<bool()>;
    // Whether this computer is to hold the chains of `projectUUID` that `ownerDeviceID` makes,
    // asked each time a chain's newest manifest has been opened, before anything of the chain is
    // stored; callable from any executor and never raising (one that raises counts as yes).
    // Empty: every chain is.
    using Assignment =
        std::function<boost::asio::awaitable<bool>(std::string projectUUID, std::string ownerDeviceID)>;

    // The strand is made from `executor`. `keyProvider` gives the keys manifests are opened
    // with; nothing of a project without one is fetched. Touches nothing.
    DavevaSyncCoordinator(boost::asio::any_io_executor executor, std::shared_ptr<DavevaShardStore> store,
                          DavevaKeyProvider keyProvider, PeerTransport transport,
                          int maxConcurrentChains = defaultMaxConcurrentChains,
                          std::uint64_t relayPayloadLimit = defaultRelayPayloadLimit,
                          RelayAllowed relayAllowed = {}, Assignment assigned = {});
    DavevaSyncCoordinator(const DavevaSyncCoordinator&) = delete;
    DavevaSyncCoordinator& operator=(const DavevaSyncCoordinator&) = delete;

    // `from` announced `head`; `candidates` are other peers that may hold its data too. Returns
    // once the stream's sync has ended, or at once when the stream needs none or its sync has
    // been queued (a sync that ends meanwhile runs what is queued before it returns). Never
    // raises.
    boost::asio::awaitable<void> observeHeadAdvanced(DavevaHead head, std::string from,
                                                     std::vector<std::string> candidates);
    // Asks each peer in turn for its heads (of one project, or of all) and syncs every stream a
    // peer is ahead on, one at a time, the listed peers as its holders. Never raises.
    boost::asio::awaitable<void> reconcile(std::optional<std::string> projectUUID,
                                           std::vector<std::string> peers);

    // How many members of `replicaSet` (device ids) announced a head of `head`'s stream at
    // least as new as it; nothing is fetched.
    boost::asio::awaitable<Durability> durability(DavevaHead head, std::set<std::string> replicaSet);
    // The newest head of `key`'s stream that `peer` announced or answered; nothing is fetched.
    boost::asio::awaitable<std::optional<DavevaHead>> peerHead(DavevaStreamKey key, std::string peer);
    // The streams whose last sync stopped for want of a direct link to a holder.
    boost::asio::awaitable<std::unordered_set<DavevaStreamKey>> chainsAwaitingDirectLink();
    // For each stream of the project a peer announced, the least new head among the peers that
    // announced one: what every computer known to hold the stream holds.
    boost::asio::awaitable<std::vector<DavevaHead>> leastHeldHeads(std::string projectUUID);

    // A manifest whose identifier checks but which opens under none of the project's keys here
    // was sealed under a key this computer does not hold yet (another computer's, still on its
    // way): the stream then waits, with the newest head announced for it and its holders, until
    // this is called for its project, and syncs again. Never raises.
    boost::asio::awaitable<void> projectKeysArrived(std::string projectUUID);
    // The streams that wait so.
    boost::asio::awaitable<std::unordered_set<DavevaStreamKey>> chainsAwaitingKey();

private:
    struct Bodies;
    struct Pending {
        DavevaHead target;
        std::vector<std::string> holders;
    };

    boost::asio::any_io_executor strand_;
    std::shared_ptr<DavevaShardStore> store_;
    DavevaKeyProvider keyProvider_;
    PeerTransport transport_;
    int maxConcurrentChains_;
    std::uint64_t relayPayloadLimit_;
    RelayAllowed relayAllowed_;
    Assignment assigned_;
    // Only on the strand:
    std::unordered_set<DavevaStreamKey> inFlight_;
    int activeCount_ = 0;
    std::unordered_map<std::string, std::unordered_map<DavevaStreamKey, DavevaHead>> peerHeads_;
    std::unordered_set<DavevaStreamKey> deferredAwaitingDirect_;
    std::unordered_map<DavevaStreamKey, Pending> awaitingKey_;
    std::unordered_map<DavevaStreamKey, Pending> pending_;
    std::deque<DavevaStreamKey> pendingOrder_; // the keys of `pending_`, first queued first
};

} // namespace morvane
