#pragma once

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "MorvaneProtocol/AgentEvent.h"

namespace morvane {

// The events of one agent run, in the order the backend produced them. `next` gives nothing
// once the run has ended normally and raises the run's error (as a rule a `BackendError`) when
// it failed; one consumer reads it.
class AgentEventStream {
public:
    virtual ~AgentEventStream() = default;
    virtual boost::asio::awaitable<std::optional<AgentEvent>> next() = 0;
};

} // namespace morvane
