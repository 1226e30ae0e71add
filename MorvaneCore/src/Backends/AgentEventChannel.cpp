#include "MorvaneCore/Backends/AgentEventChannel.h"

#include "MorvaneCore/Platform/EventChannelImpl.h"

namespace morvane {

template class EventChannel<AgentEvent>;

} // namespace morvane
