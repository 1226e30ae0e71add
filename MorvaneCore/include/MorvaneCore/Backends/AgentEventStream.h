#pragma once

#include "MorvaneCore/Platform/EventStream.h"
#include "MorvaneProtocol/AgentEvent.h"

namespace morvane {

// The events of one agent run, in the order the backend produced them. `next` gives nothing
// once the run has ended normally and raises the run's error (as a rule a `BackendError`) when
// it failed; one consumer reads it.
using AgentEventStream = EventStream<AgentEvent>;

} // namespace morvane
