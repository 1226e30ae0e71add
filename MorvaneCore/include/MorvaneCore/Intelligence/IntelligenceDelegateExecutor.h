#pragma once

// Runs a model job that another device of the mesh delegated to this one, on this device's
// provider, and answers it. The store's handler for such jobs calls it with the store's provider
// (a `HeuristicIntelligence` once the store is gone) and sends the result back.

#include <cstddef>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Intelligence/IntelligenceProviding.h"
#include "MorvaneProtocol/WireIntelligence.h"

namespace morvane::IntelligenceDelegateExecutor {

// The most bytes a job's inputs and context may hold together. A peer's job runs on this
// device's model; a larger one is refused rather than queued.
inline constexpr std::size_t maxJobBytes = 256 * 1024;

// Always a result carrying the request's id: one output, the provider's text as it came, or
// no output and the error "unsupported kind: <kind>", "job too large" or "no local model
// available".
boost::asio::awaitable<WireIntelligenceResult> execute(WireIntelligenceRequest request,
                                                       const IntelligenceProviding& provider);

} // namespace morvane::IntelligenceDelegateExecutor
