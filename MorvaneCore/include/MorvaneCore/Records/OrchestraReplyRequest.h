#pragma once

#include <string>

#include "MorvaneProtocol/Identifiers.h"

namespace morvane {

// The supervisor's reply to a worker's question.
struct OrchestraReplyRequest {
    SessionID workerID;
    std::string reply; // the answer or decision
    friend bool operator==(const OrchestraReplyRequest&, const OrchestraReplyRequest&) = default;
};

} // namespace morvane
