#pragma once

// Casts, the replicated records of the mesh's broadcast channels: this computer's own, numbered
// and kept by the metadata store when it keeps casts and broadcast to the paired devices; the
// ones hosts push, stored first and passed on only when new; and the catch-up a peer standing
// behind gets. Every batch, this computer's and a peer's alike, reaches the activity feed, the
// mesh messages, the presence cards and the drafts shown as typing. Its observable state is the
// store's (`activityFeed` and the diagnostics log); the origin of this computer's casts and the
// numbers published without cast persistence are its own. Main thread, as the store is.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Store/CastTip.h"
#include "MorvaneProtocol/CastSubscribe.h"
#include "MorvaneProtocol/WireCast.h"

namespace morvane {

class AppStoreState;
class ComposerTyping;
class MeshMessenger;
class RemoteAccess;
class Runners;
struct HostBroadcast;

class PeerCasts {
public:
    // The services every batch of casts is handed to, and the one that names the hosts. The
    // store owns them all, and this one after the others, so each outlives it.
    struct Services {
        RemoteAccess& remoteAccess;
        MeshMessenger& meshMessenger;
        Runners& runners;
        ComposerTyping& composerTyping;
    };

    PeerCasts(AppStoreState& state, Services services);
    PeerCasts(const PeerCasts&) = delete;
    PeerCasts& operator=(const PeerCasts&) = delete;

    // --- This computer's casts ---
    // Publishes one cast of this computer under its origin (`syncHostID`, else the host
    // identifier of this computer's identity, else an identifier of this service's own) and
    // merges it into `activityFeed` and the drafts shown as typing. A database that keeps
    // casts (`CastPersisting`) stores and numbers it after the ones it holds, and it is
    // broadcast; a payload over its channel's cap, a state cast without a key and a failed
    // write are logged and left out. Without one, the cast gets the next number of this run
    // and stays on this computer.
    boost::asio::awaitable<void> publishCast(std::string channel, std::string typeID,
                                             std::optional<std::string> key,
                                             std::vector<std::uint8_t> payload, bool deleted);
    // The origin of this computer's casts while it has no host identifier; empty until a
    // publication needed one.
    const std::string& localCastOrigin() const { return localCastOrigin_; }

    // --- Casts hosts push ---
    // Main thread. Where each cast stream of each origin resumes: one cursor per tip this computer
    // holds, after its last sequence number. Empty without cast persistence.
    boost::asio::awaitable<std::vector<CastCursor>> castSubscribeCursors();
    // Main thread. Stores a live batch (a list of casts) or a catch-up batch that the host
    // `from` delivered and hands what it newly applied to this computer's clients, the feed and
    // the cast consumers. Never raises; a failed store is logged and drops the batch.
    boost::asio::awaitable<void> ingestPeerCasts(std::variant<std::vector<WireCast>, CastCatchUp> event,
                                                 std::string from);

    // --- Catch-up ---
    // Main thread. Where this computer stands on each origin's casts of each channel, as its
    // metadata store holds them now; empty without cast persistence or when they cannot be read.
    boost::asio::awaitable<std::vector<CastTip>> castTips();
    // Main thread. What a peer standing at `afterSeq` of the origin's channel lacks, in batches
    // of at most 200 casts, the last one complete; a peer at or past the tip gets one empty
    // batch. A state channel, or a stream compacted past the peer's position, is sent whole and
    // resets what the peer holds. Empty when nothing is held of them or the read fails.
    boost::asio::awaitable<std::vector<CastCatchUp>> castCatchUp(std::string origin, std::string channel,
                                                                 std::uint64_t afterSeq);

private:
    friend struct CastPublishBodies;
    friend struct CastCatchUpBodies;
    friend struct PeerCastsBodies;

    // One line of the mesh diagnostics for a batch of casts a peer delivered; typing is left out.
    void recordCastIngest(const std::vector<WireCast>& casts, const std::string& from, bool catchUp);

    AppStoreState& state_;
    Services services_;
    // The origin of this computer's casts while it has no host identifier: made once, kept for
    // the life of the store.
    std::string localCastOrigin_;
    // Set once this service has looked for its identity-derived cast origin, found or not.
    bool castOriginLooked_ = false;
    // The last sequence number published this run, per origin and channel.
    std::map<std::pair<std::string, std::string>, std::uint64_t> lastPublishedCastSeq_;
};

} // namespace morvane
