#pragma once

// Hands one chat's events to the interface in ordered batches: at most one batch per interval
// (short for the chat open in the window, long for the others), and at once for the events a
// user must see without delay.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Backends/AgentEventStream.h"
#include "MorvaneCore/Platform/MonotonicClock.h"
#include "MorvaneProtocol/AgentEvent.h"

namespace morvane {

class SessionUIProjector : public std::enable_shared_from_this<SessionUIProjector> {
public:
    enum class Cadence { open, background };

    // Hands one batch to the interface; it hops to the main thread itself and never raises.
    using Deliver = std::function<boost::asio::awaitable<void>(std::vector<AgentEvent>)>;

    // The clock the intervals are measured on; tests drive one by hand.
    using Clock = MonotonicClock;
    // `uptimeNanos()` and steady timers.
    static std::shared_ptr<Clock> steadyClock();

    static constexpr std::uint64_t openIntervalNanos = 90'000'000;
    static constexpr std::uint64_t backgroundIntervalNanos = 300'000'000;

    static std::shared_ptr<SessionUIProjector> create(boost::asio::any_io_executor executor, Cadence cadence,
                                                      std::uint64_t openInterval,
                                                      std::uint64_t backgroundInterval, Deliver deliver,
                                                      std::shared_ptr<Clock> clock = steadyClock());
    ~SessionUIProjector();

    // A change of cadence ends a coalescing wait at once; the same cadence changes nothing.
    boost::asio::awaitable<void> setCadence(Cadence cadence);
    // Until the stream ends or the caller's task is cancelled, and then until everything
    // received has been delivered. Called once.
    boost::asio::awaitable<void> run(std::unique_ptr<AgentEventStream> stream);

    static bool isUrgent(const AgentEvent::Kind& kind);

    struct State;

private:
    friend struct SessionUIProjectorBodies;
    SessionUIProjector() = default;
    std::unique_ptr<State> state_;
};

} // namespace morvane
