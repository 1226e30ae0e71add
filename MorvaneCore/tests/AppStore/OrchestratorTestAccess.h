#pragma once

// The private steps of orchestration, as the tests call them.

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/AppStore/Orchestration/Orchestrator.h"

namespace morvane {

struct OrchestratorTestAccess {
    static boost::asio::awaitable<void> teardownOrchestra(Orchestrator& orchestration, SessionID supervisor) {
        return orchestration.teardownOrchestra(std::move(supervisor));
    }
    // How many automatic prompts in a row the supervisor got for the state it was last seen in.
    static int automaticContinuationsSent(const Orchestrator& orchestration, const SessionID& supervisor) {
        auto found = orchestration.automaticContinuations_.find(supervisor);
        return found == orchestration.automaticContinuations_.end() ? 0 : found->second.sent;
    }
};

} // namespace morvane
