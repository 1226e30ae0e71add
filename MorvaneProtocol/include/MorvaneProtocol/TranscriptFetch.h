#pragma once

// A device asking a holder of a chat's transcript for every event after a sequence number, and
// the holder's answer built from what it holds: chunks of events and one completion, or one
// refusal and nothing else.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "MorvaneProtocol/AgentEvent.h"
#include "MorvaneProtocol/CodingVocabulary.h"
#include "MorvaneProtocol/Identifiers.h"
#include "MorvaneProtocol/TranscriptChunk.h"
#include "MorvaneProtocol/TranscriptFetchComplete.h"
#include "MorvaneProtocol/TranscriptUnavailable.h"

namespace morvane {

namespace TranscriptSyncFormat {
// The transcript-sync format this build speaks; a holder refuses a fetch that asks for a later one.
inline constexpr std::int64_t version = 1;
} // namespace TranscriptSyncFormat

struct TranscriptFetch {
    std::string requestID; // a new random UUID's text, echoed in every answer
    SessionID sessionID;
    std::uint64_t afterSeq = 0; // the last event the requester holds; 0 asks for the whole transcript
    std::int64_t formatVersion = TranscriptSyncFormat::version;
};
BOOST_DESCRIBE_STRUCT(TranscriptFetch, (), (requestID, sessionID, afterSeq, formatVersion))

// What the holder has of the chat after `afterSeq`: the events in transcript order, the revert
// epoch it knows, and the header already in its wire form (absent when it has none, when it
// could not be encoded, or when the fetch does not start from 0).
struct HeldTranscript {
    std::optional<std::vector<std::uint8_t>> headerJSON;
    std::optional<std::uint64_t> revertEpoch;
    std::vector<AgentEvent> events;
};

// The refusal the holder sends before anything else, if any: a later format than its own
// (compared signed, so 0 and negative versions are served), or nothing held of the chat.
std::optional<TranscriptUnavailable> transcriptFetchRefusal(const TranscriptFetch& fetch, bool held);

// How many chunks the events take, and chunk `batchIndex` of them: consecutive batches of
// `maxEventsPerBatch`, the last holding the rest. No events take no chunk.
std::size_t transcriptChunkCount(std::size_t eventCount);
TranscriptChunk transcriptChunk(const TranscriptFetch& fetch, std::span<const AgentEvent> events,
                                std::size_t batchIndex);

// The completion after the chunks: through the last event sent, or `afterSeq` when none was;
// the header only for a fetch from 0.
TranscriptFetchComplete transcriptFetchCompletion(const TranscriptFetch& fetch, const HeldTranscript& held);

// The whole answer at once, for callers that need not yield between chunks.
struct TranscriptFetchAnswer {
    std::vector<TranscriptChunk> chunks;
    std::variant<TranscriptFetchComplete, TranscriptUnavailable> end;
};
TranscriptFetchAnswer answerTranscriptFetch(const TranscriptFetch& fetch,
                                            const std::optional<HeldTranscript>& held);

} // namespace morvane
