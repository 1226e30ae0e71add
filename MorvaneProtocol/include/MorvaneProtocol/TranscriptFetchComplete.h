#pragma once

// The end of a peer's answer to a transcript fetch.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "MorvaneProtocol/CodingVocabulary.h"
#include "MorvaneProtocol/Identifiers.h"

namespace morvane {

struct TranscriptFetchComplete {
    std::string requestID;
    SessionID sessionID;
    std::uint64_t throughSeq = 0; // the last event sent, or the request's afterSeq when none was
    // The served transcript's header as a JSON document with ISO 8601 dates; absent when the
    // peer has none to send.
    std::optional<std::vector<std::uint8_t>> headerJSON;
    std::optional<std::uint64_t> revertEpoch;
};
BOOST_DESCRIBE_STRUCT(TranscriptFetchComplete, (),
                      (requestID, sessionID, throughSeq, headerJSON, revertEpoch))

} // namespace morvane
