#pragma once

// The feeding end of one transcript fetch's updates, as the peer client fills it.

#include "MorvaneCore/Platform/EventChannel.h"
#include "MorvaneCore/Session/PeerClient.h"

namespace morvane {

// Instantiated once, in MeshPeerClientRemote.cpp.
extern template class EventChannel<PeerClient::TranscriptFetchUpdate>;

using TranscriptFetchChannel = EventChannel<PeerClient::TranscriptFetchUpdate>;

} // namespace morvane
