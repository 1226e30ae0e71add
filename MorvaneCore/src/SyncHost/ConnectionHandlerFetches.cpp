// What a client pulls through its connection: sealed Daveva blobs by identifier (shards paced by
// the client's acknowledgements), one chat's transcript after a sequence number (its chunks paced
// by what the connection still holds for the client), and the
// catch-up of the cast channels it subscribes to. Dispatch awaits each on the handler's strand,
// so the connection reads its next message only once the answer is out; every reply is followed
// by one yield of the strand, so that a long answer leaves room for the host's deliveries to
// this client and for the other connections' work.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/SyncHost/ConnectionHandler.h"
#include "MorvaneCore/SyncHost/SyncHostBridge.h"
#include "MorvaneProtocol/CastChannelRegistry.h"
#include "MorvaneProtocol/TranscriptChunk.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

// The key under which a subscription's cursor for one origin and channel is kept; the control
// character cannot occur in either name, so no two pairs share a key.
std::string fetchesCursorKey(const std::string& origin, const std::string& channel) {
    std::string key = origin;
    key += '\x01';
    key += channel;
    return key;
}

std::optional<std::vector<std::uint8_t>> fetchesHeaderJSON(const std::optional<SessionHeader>& header) {
    if (!header) return std::nullopt;
    try {
        const std::string text = header->encodedForWire();
        return std::vector<std::uint8_t>(text.begin(), text.end());
    } catch (const std::exception&) {
        // The completion goes out without a header rather than not at all.
        logDroppedError(LogCategory::mesh, "Could not encode a served transcript's header");
        return std::nullopt;
    }
}

// Lets other work queued on the strand run before the next reply.
asio::awaitable<void> fetchesYield(const asio::strand<asio::any_io_executor>& strand) {
    co_await asio::post(strand, asio::use_awaitable);
}

// What a transcript's chunks leave waiting for the client before the next one goes: half of what
// a broadcast allows. Queued all at once, a long chat's history held megabytes for a client that
// was reading them, and a broadcast meanwhile cut that client for its backlog.
constexpr std::size_t fetchesQueuedLimit = ConnectionHandler::maxBroadcastBacklogBytes / 2;
// About the time the local network takes to carry a megabyte.
constexpr std::chrono::milliseconds fetchesDrainPause{1};

// Returns once the connection has taken the chunks queued before below the limit, or has ended
// (an ended channel holds nothing).
asio::awaitable<void> fetchesDrained(const asio::strand<asio::any_io_executor>& strand,
                                     const FrameChannel& connection) {
    while (connection.queuedOutboundBytes() > fetchesQueuedLimit) {
        asio::steady_timer pause(strand, fetchesDrainPause);
        co_await pause.async_wait(asio::use_awaitable);
    }
}

} // namespace

asio::awaitable<void> ConnectionHandler::serveDavevaManifestFetch(DavevaBlobsFetch fetch) {
    if (fetch.formatVersion > DavevaFormat::version) {
        sendNow(HostMsg::davevaManifestUnavailable(DavevaBlobUnavailable{
            fetch.requestID, std::nullopt, DavevaBlobUnavailable::Reason::unsupportedFormat}));
        co_return;
    }
    const std::size_t count = std::min(fetch.ids.size(), std::size_t(DavevaBlobsFetch::maxManifestIDs));
    for (std::size_t i = 0; i < count; ++i) {
        const std::string& id = fetch.ids[i];
        std::optional<std::vector<std::uint8_t>> blob;
        try {
            auto lookup = bridge_->davevaManifestBlob(id, fetch.projectUUID, deviceID_);
            blob = co_await std::move(lookup);
        } catch (const std::exception&) {
            // This host answers its own failures as blobs it does not hold.
            logDroppedError(LogCategory::mesh, "Could not read a Daveva manifest for a client");
        }
        if (blob)
            sendNow(HostMsg::davevaManifestData(
                DavevaBlobData{fetch.requestID, fetch.projectUUID, id, std::move(*blob)}));
        else
            sendNow(HostMsg::davevaManifestUnavailable(
                DavevaBlobUnavailable{fetch.requestID, id, DavevaBlobUnavailable::Reason::notHeld}));
        co_await fetchesYield(strand_);
    }
}

asio::awaitable<void> ConnectionHandler::serveDavevaShardFetch(DavevaBlobsFetch fetch) {
    if (fetch.formatVersion > DavevaFormat::version) {
        sendNow(HostMsg::davevaShardUnavailable(DavevaBlobUnavailable{
            fetch.requestID, std::nullopt, DavevaBlobUnavailable::Reason::unsupportedFormat}));
        co_return;
    }
    if (fetch.ids.size() > std::size_t(DavevaBlobsFetch::maxShardIDs))
        fetch.ids.resize(std::size_t(DavevaBlobsFetch::maxShardIDs));
    // A request under an identifier still queued starts over, its window included.
    davevaShardQueues_[fetch.requestID] = DavevaShardQueue{fetch.projectUUID, std::move(fetch.ids), 0};
    co_await pumpDavevaShards(fetch.requestID);
}

asio::awaitable<void> ConnectionHandler::pumpDavevaShards(std::string requestID) {
    for (;;) {
        // Looked up afresh after every suspension: the queue lives in the handler's map, and
        // only this pump and the acknowledgement (which dispatch never runs during a pump)
        // change it.
        auto found = davevaShardQueues_.find(requestID);
        if (found == davevaShardQueues_.end()) co_return;
        DavevaShardQueue& queue = found->second;
        if (queue.pending.empty() || queue.unacked >= DavevaFormat::shardAckWindow) {
            if (queue.pending.empty() && queue.unacked == 0) davevaShardQueues_.erase(found);
            co_return;
        }
        const std::string id = queue.pending.front();
        queue.pending.erase(queue.pending.begin());
        const std::string projectUUID = queue.projectUUID;

        std::optional<std::vector<std::uint8_t>> blob;
        try {
            auto lookup = bridge_->davevaShardBlob(id, projectUUID, deviceID_);
            blob = co_await std::move(lookup);
        } catch (const std::exception&) {
            logDroppedError(LogCategory::mesh, "Could not read a Daveva shard for a client");
        }
        if (blob) {
            sendNow(HostMsg::davevaShardData(DavevaBlobData{requestID, projectUUID, id, std::move(*blob)}));
            auto again = davevaShardQueues_.find(requestID);
            if (again != davevaShardQueues_.end()) ++again->second.unacked;
        } else {
            // A refusal takes no place in the window.
            sendNow(HostMsg::davevaShardUnavailable(
                DavevaBlobUnavailable{requestID, id, DavevaBlobUnavailable::Reason::notHeld}));
        }
        co_await fetchesYield(strand_);
    }
}

asio::awaitable<void> ConnectionHandler::serveTranscriptFetch(TranscriptFetch fetch) {
    if (fetch.formatVersion > TranscriptSyncFormat::version) {
        sendNow(HostMsg::transcriptUnavailable(TranscriptUnavailable{
            fetch.requestID, fetch.sessionID, TranscriptUnavailable::Reason::unsupportedFormat()}));
        co_return;
    }
    std::optional<TranscriptEventsAnswer> answer;
    try {
        auto read = bridge_->transcriptEvents(fetch.sessionID, fetch.afterSeq);
        answer = co_await std::move(read);
    } catch (const std::exception&) {
        // The client waits for a completion or a refusal; a failed read must end its request too.
        logDroppedError(LogCategory::mesh, "Could not read a transcript for a client");
        sendNow(HostMsg::transcriptUnavailable(TranscriptUnavailable{
            fetch.requestID, fetch.sessionID, TranscriptUnavailable::Reason::internalError()}));
        co_return;
    }
    if (!answer) {
        sendNow(HostMsg::transcriptUnavailable(TranscriptUnavailable{
            fetch.requestID, fetch.sessionID, TranscriptUnavailable::Reason::notHeld()}));
        co_return;
    }

    const std::vector<AgentEvent>& events = answer->events;
    const std::size_t chunkSize = TranscriptChunk::maxEventsPerBatch;
    std::uint64_t throughSeq = fetch.afterSeq;
    std::int64_t batchIndex = 0;
    for (std::size_t start = 0; start < events.size(); start += chunkSize, ++batchIndex) {
        const std::size_t end = std::min(events.size(), start + chunkSize);
        TranscriptChunk chunk{fetch.requestID, fetch.sessionID, batchIndex,
                              std::vector<AgentEvent>(events.begin() + std::ptrdiff_t(start),
                                                      events.begin() + std::ptrdiff_t(end))};
        throughSeq = events[end - 1].seq;
        co_await fetchesDrained(strand_, *connection_);
        if (closed_) co_return;
        sendNow(HostMsg::transcriptChunk(std::move(chunk)));
        co_await fetchesYield(strand_);
    }

    // The header travels only with a fetch from the start: a client fetching a tail has it.
    std::optional<std::vector<std::uint8_t>> headerJSON;
    if (fetch.afterSeq == 0) headerJSON = fetchesHeaderJSON(answer->header);
    sendNow(HostMsg::transcriptFetchComplete(TranscriptFetchComplete{
        fetch.requestID, fetch.sessionID, throughSeq, std::move(headerJSON), answer->revertEpoch}));
}

asio::awaitable<void> ConnectionHandler::serveCastSubscribe(CastSubscribe subscribe) {
    // A newer format than ours is ignored whole; the client keeps what it had.
    if (subscribe.formatVersion > CastFormat::version) co_return;
    castSubscribed_ = true;
    if (subscribe.channels)
        castChannels_ = std::set<std::string>(subscribe.channels->begin(), subscribe.channels->end());
    else
        castChannels_.reset();

    std::map<std::string, std::uint64_t> cursors;
    for (const CastCursor& cursor : subscribe.cursors)
        cursors[fetchesCursorKey(cursor.originHostID, cursor.channel)] = cursor.afterSeq;

    std::vector<CastTip> tips;
    try {
        auto read = bridge_->castTips();
        tips = co_await std::move(read);
    } catch (const std::exception&) {
        // Live casts still flow; the client catches up on its next subscription.
        logDroppedError(LogCategory::mesh, "Could not read the cast tips for a client's catch-up");
        co_return;
    }
    for (const CastTip& tip : tips) {
        if (castChannels_ && !castChannels_->contains(tip.channel)) continue;
        if (grantedScope_ < CastChannelRegistry::minimumScope(tip.channel)) continue;
        if (tip.originHostID == deviceID_) continue; // a device is never sent its own casts
        const auto cursor = cursors.find(fetchesCursorKey(tip.originHostID, tip.channel));
        const std::uint64_t afterSeq = cursor == cursors.end() ? 0 : cursor->second;
        std::vector<CastCatchUp> batches;
        try {
            auto read = bridge_->castCatchUp(tip.originHostID, tip.channel, afterSeq);
            batches = co_await std::move(read);
        } catch (const std::exception&) {
            logDroppedError(LogCategory::mesh, "Could not read a cast catch-up for a client");
            continue;
        }
        for (CastCatchUp& batch : batches) {
            sendNow(HostMsg::castCatchUp(std::move(batch)));
            co_await fetchesYield(strand_);
        }
    }
}

} // namespace morvane
