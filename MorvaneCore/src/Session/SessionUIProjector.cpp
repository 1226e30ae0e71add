/*
 * Gathers agent events from a stream into batches and hands them to a delivery callback at a
 * limited rate. One coroutine reads the stream into a pending list, while a second parks until
 * something arrives, waits out the rest of the current interval and delivers the list. An urgent
 * event or a change of cadence cuts that wait short. Both share one state, guarded by a strand
 * instead of a mutex. When the stream ends, the second coroutine is cancelled and one last flush
 * delivers what is still pending.
 */
#include "MorvaneCore/Session/SessionUIProjector.h"

#include <chrono>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "MorvaneCore/Platform/Check.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/OneShotEvent.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneCore/Process/ActivityClock.h"

namespace morvane {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// One wake-up of the drain loop. A cancelled wait ends as a woken one would.
using DrainWakeup = std::shared_ptr<OneShotEvent>;

asio::awaitable<void> waitForDrainWake(DrainWakeup wakeup) {
    co_await wakeup->waitUnlessCancelled();
}

asio::awaitable<bool> isCancelled() {
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

} // namespace

// Once created, the fields below `strand` are used only on it, so none needs a lock. They can
// still change across a co_await, when other work on the strand gets its turn.
struct SessionUIProjector::State {
    asio::strand<asio::any_io_executor> strand;
    std::uint64_t openInterval;
    std::uint64_t backgroundInterval;
    Cadence cadence;
    Deliver deliver;
    std::shared_ptr<Clock> clock;

    std::vector<AgentEvent> pending;
    bool urgent = false;
    // Empty until the first flush, so the first batch goes out without a wait.
    std::optional<std::uint64_t> lastFlush;
    DrainWakeup wake;          // present while the drain loop is parked
    DrainWakeup coalesceSleep; // present while it waits out an interval
};

struct SessionUIProjectorBodies {
    using Ptr = std::shared_ptr<SessionUIProjector>;
    using State = SessionUIProjector::State;
    static State& st(const Ptr& self) {
        MORVANE_CHECK_ON_STRAND(self->state_->strand);
        return *self->state_;
    }

    static void enqueue(State& s, AgentEvent event) {
        const bool urgent = SessionUIProjector::isUrgent(event.kind);
        s.pending.push_back(std::move(event));
        if (urgent) {
            s.urgent = true;
            if (s.coalesceSleep) s.coalesceSleep->set();
        }
        // Dropped once set, as each park makes a new event; the parked loop holds its own
        // reference.
        if (s.wake) s.wake->set();
        s.wake.reset();
    }

    // Ends when the stream does, or when the task is cancelled; never raises.
    static asio::awaitable<void> pump(Ptr self, AgentEventStream& stream) {
        co_await asio::this_coro::throw_if_cancelled(false);
        try {
            for (;;) {
                std::optional<AgentEvent> event = co_await stream.next();
                if (!event) break;
                enqueue(st(self), std::move(*event));
            }
        } catch (const boost::system::system_error& error) {
            // A cancelled read is how the pump is stopped; anything else ended it early.
            if (error.code() != asio::error::operation_aborted)
                logDroppedError(LogCategory::session, "Could not pass a chat's events to the interface");
        } catch (...) {
            logDroppedError(LogCategory::session, "Could not pass a chat's events to the interface");
        }
    }

    // A delivery is never cut short: its batch has already left `pending`.
    static asio::awaitable<void> flushNow(Ptr self) {
        auto& s = st(self);
        if (s.pending.empty()) co_return;
        // The list is emptied and `urgent` cleared before the delivery suspends, so events
        // arriving meanwhile form the next batch and an urgent one among them keeps its flag.
        std::vector<AgentEvent> batch = std::move(s.pending);
        s.pending.clear();
        s.urgent = false;
        // Taken before the delivery, so time spent delivering counts towards the interval: with an
        // interval of 50, a flush at 1000 that takes 30 leaves a wait of at most 20.
        s.lastFlush = s.clock->nowNanos();
        SessionUIProjector::Deliver deliver = s.deliver;
        auto delivering = deliver(std::move(batch));
        // The empty slot keeps this coroutine's cancellation from reaching the delivery; the
        // cancellation is still recorded, and the drain loop finds it at its next check.
        auto unstoppable = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
        co_await asio::co_spawn(s.strand, std::move(delivering), std::move(unstoppable));
    }

    static asio::awaitable<void> drainLoop(Ptr self) {
        co_await asio::this_coro::throw_if_cancelled(false);
        auto& s = st(self);
        for (;;) {
            if (s.pending.empty()) {
                // A cancellation that came during a delivery has already been signalled. Parking
                // without this check could wait for an event that never comes, since the pump may
                // have ended.
                const bool stopped = co_await isCancelled();
                if (stopped) co_return;
                s.wake = std::make_shared<OneShotEvent>();
                DrainWakeup parked = s.wake;
                co_await waitForDrainWake(parked);
            }
            const bool stoppedAfterPark = co_await isCancelled();
            if (stoppedAfterPark) co_return;
            // With a last flush at 1000 and an interval of 50, an ordinary event at 1020 waits
            // until 1050 and takes along what arrives by then, while one at 1080 goes out at once.
            if (!s.urgent && s.lastFlush) {
                const std::uint64_t interval = s.cadence == SessionUIProjector::Cadence::background
                                                   ? s.backgroundInterval
                                                   : s.openInterval;
                const std::uint64_t deadline = *s.lastFlush + interval;
                if (s.clock->nowNanos() < deadline) {
                    s.coalesceSleep = std::make_shared<OneShotEvent>();
                    DrainWakeup cut = s.coalesceSleep;
                    std::shared_ptr<SessionUIProjector::Clock> clock = s.clock;
                    auto sleeping = clock->sleepUntil(deadline);
                    auto cutShort = waitForDrainWake(cut);
                    // Whichever finishes first cancels the other, and both have ended before this
                    // resumes.
                    co_await (std::move(sleeping) || std::move(cutShort));
                    s.coalesceSleep.reset();
                }
            }
            // Leaving here keeps the batch in `pending`, where the last flush in `run` picks it
            // up.
            const bool stoppedAfterWait = co_await isCancelled();
            if (stoppedAfterWait) co_return;
            co_await flushNow(self);
        }
    }

    static asio::awaitable<void> run(Ptr self, std::unique_ptr<AgentEventStream> stream) {
        // Lets the last flush below go ahead even when this task itself was cancelled.
        co_await asio::this_coro::throw_if_cancelled(false);
        {
            auto pumping = pump(self, *stream);
            auto draining = drainLoop(self);
            // Resumes only after both sides have ended, so `stream` outlives the pump's reference
            // to it and the last flush cannot overlap one made by the drain loop.
            co_await (std::move(pumping) || std::move(draining));
        }
        co_await flushNow(self);
    }

    static asio::awaitable<void> setCadence(Ptr self, SessionUIProjector::Cadence cadence) {
        auto& s = st(self);
        if (s.cadence == cadence) co_return;
        s.cadence = cadence;
        // The waiting batch goes out now, not at a recomputed deadline; the new interval counts
        // from that flush.
        if (s.coalesceSleep) s.coalesceSleep->set();
        co_return;
    }
};

using ProjectorBodies = SessionUIProjectorBodies;

std::shared_ptr<SessionUIProjector::Clock> SessionUIProjector::steadyClock() {
    return MonotonicClock::steady();
}

std::shared_ptr<SessionUIProjector>
SessionUIProjector::create(asio::any_io_executor executor, Cadence cadence, std::uint64_t openInterval,
                           std::uint64_t backgroundInterval, Deliver deliver, std::shared_ptr<Clock> clock) {
    // Has to be owned by a shared_ptr, because `run` and `setCadence` call shared_from_this to
    // keep the projector alive while they are suspended.
    std::shared_ptr<SessionUIProjector> projector(new SessionUIProjector());
    projector->state_ = std::unique_ptr<State>(new State{.strand = asio::make_strand(executor),
                                                         .openInterval = openInterval,
                                                         .backgroundInterval = backgroundInterval,
                                                         .cadence = cadence,
                                                         .deliver = std::move(deliver),
                                                         .clock = std::move(clock),
                                                         .pending = {},
                                                         .urgent = false,
                                                         .lastFlush = std::nullopt,
                                                         .wake = nullptr,
                                                         .coalesceSleep = nullptr});
    return projector;
}

// Defined here, where State is complete, as the unique_ptr to it requires.
SessionUIProjector::~SessionUIProjector() = default;

asio::awaitable<void> SessionUIProjector::setCadence(Cadence cadence) {
    co_await onStrand(state_->strand, &ProjectorBodies::setCadence, shared_from_this(), cadence);
}

asio::awaitable<void> SessionUIProjector::run(std::unique_ptr<AgentEventStream> stream) {
    co_await onStrand(state_->strand, &ProjectorBodies::run, shared_from_this(), std::move(stream));
}

// Kinds not listed, such as AssistantText, wait for the interval. An urgent event takes them along
// in order: two texts followed by TurnCompleted leave as one batch of three.
bool SessionUIProjector::isUrgent(const AgentEvent::Kind& kind) {
    return kind.is<kind::SessionStarted>() || kind.is<kind::UserText>() ||
           kind.is<kind::ApprovalRequested>() || kind.is<kind::ApprovalResolved>() ||
           kind.is<kind::RateLimit>() || kind.is<kind::CodexUsage>() || kind.is<kind::TurnCompleted>() ||
           kind.is<kind::RunFinished>() || kind.is<kind::Error>() || kind.is<kind::Note>();
}

} // namespace morvane
