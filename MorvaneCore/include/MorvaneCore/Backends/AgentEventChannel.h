#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Backends/AgentEventStream.h"
#include "MorvaneCore/Platform/EventChannel.h"

namespace morvane {

// The channel of agent events: what a backend's run yields, and what each subscriber of a chat
// reads. Instantiated once, in AgentEventChannel.cpp.
extern template class EventChannel<AgentEvent>;
using AgentEventChannel = EventChannel<AgentEvent>;

// Starts a backend's run on its strand and hands back the reader of the run's channel. The reader
// letting go of the stream cancels the run; the signal is emitted on the strand, where the run
// awaits, so the cancellation never crosses a completion on another thread.
std::unique_ptr<EventStream<AgentEvent>> spawnRunReadBy(std::shared_ptr<AgentEventChannel> channel,
                                                        boost::asio::any_io_executor strand,
                                                        boost::asio::awaitable<void> run);

} // namespace morvane
