#pragma once

#include "MorvaneCore/Backends/AgentEventStream.h"
#include "MorvaneCore/Platform/EventChannel.h"

namespace morvane {

// The channel of agent events: what a backend's run yields, and what each subscriber of a chat
// reads. Instantiated once, in AgentEventChannel.cpp.
extern template class EventChannel<AgentEvent>;
using AgentEventChannel = EventChannel<AgentEvent>;

} // namespace morvane
