#pragma once

// A source of incoming connections for the sync host. The host's composite listener starts
// every enabled listener (local network, tailnet, relay), takes the channels of all their
// streams, and stops each one when it stops.

#include <memory>

#include "MorvaneCore/Platform/EventChannel.h"
#include "MorvaneProtocol/FrameChannel.h"

namespace morvane {

// Instantiated once, in SyncListener.cpp.
extern template class EventChannel<std::shared_ptr<FrameChannel>>;

using FrameChannelStream = EventStream<std::shared_ptr<FrameChannel>>;

class SyncListener {
public:
    virtual ~SyncListener() = default;

    // Begins accepting and returns the stream of accepted channels, one per connection; it
    // ends when the listener stops or fails. Throws SyncTransportError when the listener
    // cannot be created.
    virtual std::unique_ptr<FrameChannelStream> start() = 0;
    // Stops accepting and ends that stream; channels already handed out live on.
    virtual void stop() = 0;
};

} // namespace morvane
