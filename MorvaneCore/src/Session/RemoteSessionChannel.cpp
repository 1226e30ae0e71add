/*
 * Explicitly instantiates the event channel template for remote session updates.
 */
#include "MorvaneCore/Session/RemoteSessionChannel.h"

#include "MorvaneCore/Platform/EventChannelImpl.h"

namespace morvane {

template class EventChannel<PeerClient::RemoteSessionUpdate>;

} // namespace morvane
