#pragma once

// The coordinator of one supervising chat's workers, as far as the central store uses it so
// far: whether work the supervisor has not taken in yet is outstanding when its run ends, and
// its end. Orchestration runs nowhere yet, so nothing makes one; its owner implements it as an
// actor whose operations hop onto its strand.

#include <cstddef>
#include <cstdint>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "MorvaneProtocol/Identifiers.h"

namespace morvane {

class OrchestraWorkerCoordinator {
public:
    // What the coordinator holds at one moment.
    struct Outstanding {
        std::size_t handles = 0;       // registered workers
        std::size_t pendingEvents = 0; // worker events the supervisor has not collected
        // Moves on with every change of the handles or the pending events, so that two
        // readings with the same revision saw the same state.
        std::uint64_t revision = 0;

        bool any() const { return handles > 0 || pendingEvents > 0; }
    };

    virtual ~OrchestraWorkerCoordinator();
    virtual boost::asio::awaitable<Outstanding> outstanding() = 0;
    // Ends the coordination: the workers are let go and their pending events dropped. Answers
    // the workers it had, whose runs the caller stops.
    virtual boost::asio::awaitable<std::vector<SessionID>> teardown() = 0;
};

} // namespace morvane
