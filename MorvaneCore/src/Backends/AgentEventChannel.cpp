/*
 * Runs an agent's coroutine on its strand and hands the caller a stream that reads the channel.
 * When that reader goes away, the run is cancelled.
 */
#include "MorvaneCore/Backends/AgentEventChannel.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "MorvaneCore/Platform/EventChannelImpl.h"

namespace morvane {

template class EventChannel<AgentEvent>;

std::unique_ptr<EventStream<AgentEvent>> spawnRunReadBy(std::shared_ptr<AgentEventChannel> channel,
                                                        boost::asio::any_io_executor strand,
                                                        boost::asio::awaitable<void> run) {
    namespace asio = boost::asio;
    // Shared by the reader callback and the completion handler, so the signal outlives the run
    // whose slot points into it.
    auto cancel = std::make_shared<asio::cancellation_signal>();
    channel->onReaderGone([strand, cancel] {
        // Posted because a cancellation signal is not thread-safe and must be emitted where the
        // run executes.
        asio::post(strand, [cancel] { cancel->emit(asio::cancellation_type::terminal); });
    });
    asio::co_spawn(strand, std::move(run),
                   asio::bind_cancellation_slot(cancel->slot(), [cancel](std::exception_ptr) {}));
    return AgentEventChannel::reader(std::move(channel));
}

} // namespace morvane
