/*
 * Answers a request for a session's transcript. answerTranscriptFetch first asks
 * transcriptFetchRefusal; if nothing is refused, it cuts the held events into numbered chunks and
 * adds a completion that says how far they reach. The functions only build values, so sending them
 * is left to the caller.
 */
#include "MorvaneProtocol/TranscriptFetch.h"

#include <algorithm>

namespace morvane {

// An equal or older format version is accepted. The format is tested first, so a request that
// fails both tests is told unsupportedFormat.
std::optional<TranscriptUnavailable> transcriptFetchRefusal(const TranscriptFetch& fetch, bool held) {
    if (fetch.formatVersion > TranscriptSyncFormat::version)
        return TranscriptUnavailable{fetch.requestID, fetch.sessionID,
                                     TranscriptUnavailable::Reason::unsupportedFormat()};
    if (!held)
        return TranscriptUnavailable{fetch.requestID, fetch.sessionID,
                                     TranscriptUnavailable::Reason::notHeld()};
    return std::nullopt;
}

// Division rounded up: if a batch held 100 events, 250 events would give 349 / 100 = 3 chunks. No
// events give no chunks.
std::size_t transcriptChunkCount(std::size_t eventCount) {
    return (eventCount + TranscriptChunk::maxEventsPerBatch - 1) / TranscriptChunk::maxEventsPerBatch;
}

TranscriptChunk transcriptChunk(const TranscriptFetch& fetch, std::span<const AgentEvent> events,
                                std::size_t batchIndex) {
    // Both bounds are clamped to the number of events, so the last chunk may be short and an index
    // past the end gives an empty one.
    const std::size_t begin = std::min(events.size(), batchIndex * TranscriptChunk::maxEventsPerBatch);
    const std::size_t end = std::min(events.size(), begin + TranscriptChunk::maxEventsPerBatch);
    return TranscriptChunk{fetch.requestID, fetch.sessionID, static_cast<std::int64_t>(batchIndex),
                           std::vector<AgentEvent>(events.begin() + static_cast<std::ptrdiff_t>(begin),
                                                   events.begin() + static_cast<std::ptrdiff_t>(end))};
}

TranscriptFetchComplete transcriptFetchCompletion(const TranscriptFetch& fetch, const HeldTranscript& held) {
    TranscriptFetchComplete done;
    done.requestID = fetch.requestID;
    done.sessionID = fetch.sessionID;
    // With no events to send, the requester's own position is returned. Otherwise the last event's
    // seq is taken, which relies on events being in ascending order.
    done.throughSeq = held.events.empty() ? fetch.afterSeq : held.events.back().seq;
    // Only a fetch of the whole transcript rebuilds the mirror from a header.
    if (fetch.afterSeq == 0) done.headerJSON = held.headerJSON;
    done.revertEpoch = held.revertEpoch;
    return done;
}

TranscriptFetchAnswer answerTranscriptFetch(const TranscriptFetch& fetch,
                                            const std::optional<HeldTranscript>& held) {
    // A missing transcript is refused here, so held has a value wherever it is dereferenced below.
    if (std::optional<TranscriptUnavailable> refusal = transcriptFetchRefusal(fetch, held.has_value()))
        return TranscriptFetchAnswer{{}, std::move(*refusal)};
    TranscriptFetchAnswer answer{{}, transcriptFetchCompletion(fetch, *held)};
    const std::size_t count = transcriptChunkCount(held->events.size());
    answer.chunks.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        answer.chunks.push_back(transcriptChunk(fetch, held->events, i));
    return answer;
}

} // namespace morvane
