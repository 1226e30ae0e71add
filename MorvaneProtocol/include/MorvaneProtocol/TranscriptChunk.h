#pragma once

// One batch of a peer's answer to a transcript fetch; the answer ends with a
// TranscriptFetchComplete or a TranscriptUnavailable of the same request.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "MorvaneProtocol/AgentEvent.h"
#include "MorvaneProtocol/CodingVocabulary.h"
#include "MorvaneProtocol/Identifiers.h"

namespace morvane {

struct TranscriptChunk {
    // The most events one chunk carries; every chunk of an answer but the last holds exactly this many.
    static constexpr std::size_t maxEventsPerBatch = 500;

    std::string requestID;
    SessionID sessionID;
    std::int64_t batchIndex = 0; // counts from 0 within one answer
    std::vector<AgentEvent> events;
};
BOOST_DESCRIBE_STRUCT(TranscriptChunk, (), (requestID, sessionID, batchIndex, events))

} // namespace morvane
