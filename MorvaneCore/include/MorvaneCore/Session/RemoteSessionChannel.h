#pragma once

// The feeding end of a followed chat's stream of updates, for a peer client (and the clients
// tests script) to hand to the store.

#include "MorvaneCore/Platform/EventChannel.h"
#include "MorvaneCore/Session/PeerClient.h"

namespace morvane {

// Instantiated once, in RemoteSessionChannel.cpp.
extern template class EventChannel<PeerClient::RemoteSessionUpdate>;

using RemoteSessionChannel = EventChannel<PeerClient::RemoteSessionUpdate>;

} // namespace morvane
