#pragma once

// The private steps of orchestration, as the tests call them.

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/AppStore/Orchestration/Orchestration.h"

namespace morvane {

struct OrchestrationTestAccess {
    static boost::asio::awaitable<void> teardownOrchestra(Orchestration& orchestration,
                                                          SessionID supervisor) {
        return orchestration.teardownOrchestra(std::move(supervisor));
    }
    // How many automatic prompts in a row the supervisor got for the state it was last seen in.
    static int automaticContinuationsSent(const Orchestration& orchestration, const SessionID& supervisor) {
        auto found = orchestration.automaticContinuations_.find(supervisor);
        return found == orchestration.automaticContinuations_.end() ? 0 : found->second.sent;
    }
};

} // namespace morvane
