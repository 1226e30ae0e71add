#include "MorvaneCore/Backends/AgentEventChannel.h"

#include "MorvaneCore/Backends/EventChannelImpl.h"

namespace morvane {

template class EventChannel<AgentEvent>;

} // namespace morvane
