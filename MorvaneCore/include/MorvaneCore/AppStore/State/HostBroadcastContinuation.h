#pragma once

// The feeding end of the store's one stream of broadcasts to the connected devices, and the
// reading end the sync host takes from `AppStore::broadcasts()`.

#include "MorvaneCore/Platform/EventChannel.h"
#include "MorvaneProtocol/HostBroadcast.h"

namespace morvane {

// Instantiated once, in AppStoreBroadcasts.cpp.
extern template class EventChannel<HostBroadcast>;

using HostBroadcastStream = EventStream<HostBroadcast>;

class HostBroadcastContinuation final : public EventChannel<HostBroadcast> {};

} // namespace morvane
