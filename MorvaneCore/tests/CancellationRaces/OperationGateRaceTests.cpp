// The brokers' operation gate with its waiters cancelled at points drawn at random: holders that
// give it back off the strand (an operation abandoned at shutdown gives it back from wherever
// its frame is destroyed) while the strand queues and withdraws others, and the sign-in queue of
// a chat's credential step, raced against the chat's Stop as the session's preparation races it.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>

#include "CancellationRaceSupport.h"
#include "GatedBroker.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "OperationGate.h"

namespace morvane {
namespace {

using namespace morvane::testing::races;
using namespace asio::experimental::awaitable_operators;

struct GateTally {
    std::atomic<int> held{0};
    std::atomic<int> withdrawn{0};
    std::atomic<int> otherwise{0};
    RoundEnds ends;
};

asio::awaitable<void> takeGate(OperationGate* gate, OperationGate::Kind kind) {
    co_await gate->acquire(kind);
}

// Queues for the gate from the caller's strand; once it is the caller's, gives it back from the
// caller's thread, off the gate's strand, or on the strand, as `offStrand` says.
asio::awaitable<void> holdBriefly(asio::any_io_executor gateStrand, OperationGate* gate,
                                  OperationGate::Kind kind, bool offStrand) {
    auto taking = runOn(gateStrand, takeGate(gate, kind));
    co_await std::move(taking);
    if (offStrand)
        gate->release();
    else
        asio::post(gateStrand, [gate] { gate->release(); });
}

asio::awaitable<bool> gateIdle(OperationGate* gate) {
    if (gate->signInAhead()) co_return false;
    co_await gate->acquire(OperationGate::Kind::other);
    gate->release();
    co_return true;
}

// One gate's pass: `rounds` callers queue for it from strands of their own, each cancelled at a
// point drawn at random, and the first holder lets go from this thread, off the strand, at a
// round drawn at random too.
void gateUnderCancellations(const asio::any_io_executor& poolExecutor, RaceDraws& draws, int rounds) {
    const asio::any_io_executor gateStrand = asio::make_strand(poolExecutor);
    OperationGate gate(gateStrand);
    auto first = asio::co_spawn(gateStrand, takeGate(&gate, OperationGate::Kind::signIn), asio::use_future);
    ASSERT_EQ(first.wait_for(raceBound), std::future_status::ready);
    const int firstLetsGo = draws.between(0, rounds - 1);
    auto tally = std::make_shared<GateTally>();
    for (int round = 0; round < rounds; ++round) {
        const asio::any_io_executor caller = asio::make_strand(poolExecutor);
        auto signal = std::make_shared<asio::cancellation_signal>();
        const auto kind = draws.between(0, 3) == 0 ? OperationGate::Kind::signIn : OperationGate::Kind::other;
        asio::co_spawn(
            caller, holdBriefly(gateStrand, &gate, kind, draws.between(0, 1) == 1),
            asio::bind_cancellation_slot(signal->slot(), [tally, signal](std::exception_ptr failure) {
                if (!failure) {
                    ++tally->held;
                } else {
                    try {
                        std::rethrow_exception(failure);
                    } catch (const boost::system::system_error& error) {
                        if (error.code() == asio::error::operation_aborted)
                            ++tally->withdrawn;
                        else
                            ++tally->otherwise;
                    } catch (...) {
                        ++tally->otherwise;
                    }
                }
                tally->ends.ended();
            }));
        emitAfter(caller, signal, draws.between(0, 16));
        if (round == firstLetsGo) gate.release();
    }
    ASSERT_TRUE(tally->ends.waitFor(rounds)) << tally->ends.count() << " of " << rounds << " ended";
    EXPECT_EQ(tally->otherwise.load(), 0);
    EXPECT_EQ(tally->held + tally->withdrawn, rounds);
    auto idle = asio::co_spawn(gateStrand, gateIdle(&gate), asio::use_future);
    ASSERT_EQ(idle.wait_for(raceBound), std::future_status::ready) << "the gate was left taken";
    EXPECT_TRUE(idle.get());
}

// Many callers queue for the gate from strands of their own, each cancelled at a point drawn at
// random, while the holders give it back from the pool's threads and from this one beside the
// strand's queuing and withdrawing. Every caller either holds it once or leaves the queue, and
// the gate ends free. A pass of one gate shows a race now and then only, so there are several.
TEST(MORVANE_RACE_SUITE(OperationGateFromSeveralThreads), AcquireReleaseAndCancelLeaveItFree) {
    RaceDraws draws;
    SCOPED_TRACE(draws.trace());
    MachineLoad load;
    asio::thread_pool pool(4);
    for (int pass = 0; pass < 16; ++pass) {
        SCOPED_TRACE("pass " + std::to_string(pass));
        gateUnderCancellations(pool.get_executor(), draws, 600);
        if (::testing::Test::HasFatalFailure()) break;
    }
    pool.join();
}

// The credential step of a chat's turn: the broker's answer raced against the chat's Stop.
struct StepTally {
    std::atomic<int> answered{0};
    std::atomic<int> stopped{0};
    std::atomic<int> told{0};
    std::atomic<int> otherwise{0};
    RoundEnds ends;
};

asio::awaitable<void> stopWait(std::shared_ptr<asio::steady_timer> stop) {
    auto [ended] = co_await stop->async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ended; // cancelled: the Stop
}

asio::awaitable<void> credentialStep(GatedBroker::Ptr broker, std::shared_ptr<asio::steady_timer> stop,
                                     std::shared_ptr<StepTally> tally) {
    GatedBroker::SignInWait waiting = [tally] { ++tally->told; };
    auto raced = co_await (broker->freshToken(std::move(waiting)) || stopWait(std::move(stop)));
    if (raced.index() == 0 && std::get<0>(raced) == std::optional<std::string>("T1"))
        ++tally->answered;
    else if (raced.index() == 1)
        ++tally->stopped;
    else
        ++tally->otherwise;
}

// Stops the step on its own strand after `hops` more trips through it.
void stopAfter(asio::any_io_executor strand, std::shared_ptr<asio::steady_timer> stop, int hops) {
    asio::post(strand, [strand, stop = std::move(stop), hops]() mutable {
        if (hops <= 0)
            stop->cancel();
        else
            stopAfter(strand, std::move(stop), hops - 1);
    });
}

// A sign-in holds the gate while chats' credential steps queue behind it and are told so; each
// step is stopped at a point drawn at random, and the sign-in ends at one too. Every step ends,
// answered or stopped, and the gate ends free with nobody queued.
TEST(MORVANE_RACE_SUITE(SignInQueueStoppedAtRandom), EveryStepEndsAndTheGateEndsFree) {
    RaceDraws draws;
    SCOPED_TRACE(draws.trace());
    MachineLoad load;
    asio::thread_pool pool(4);
    const asio::any_io_executor engine = pool.get_executor();
    const GatedBroker::Ptr broker = GatedBroker::create(engine);
    RoundEnds signIns;
    constexpr int signInCount = 4;
    constexpr int stepsPerSignIn = 400;
    auto tally = std::make_shared<StepTally>();
    for (int signIn = 0; signIn < signInCount; ++signIn) {
        asio::co_spawn(engine, broker->signIn(), [&signIns](std::exception_ptr) { signIns.ended(); });
        const int endsAt = draws.between(0, stepsPerSignIn);
        for (int step = 0; step < stepsPerSignIn; ++step) {
            if (step == endsAt) broker->finishSignIn();
            const asio::any_io_executor chat = asio::make_strand(engine);
            auto stop = std::make_shared<asio::steady_timer>(chat, asio::steady_timer::time_point::max());
            asio::co_spawn(chat, credentialStep(broker, stop, tally), [tally](std::exception_ptr failure) {
                if (failure) ++tally->otherwise;
                tally->ends.ended();
            });
            // A third are never stopped: they wait for their answer.
            if (draws.between(0, 2) > 0) stopAfter(chat, stop, draws.between(0, 20));
        }
        if (endsAt == stepsPerSignIn) broker->finishSignIn();
        ASSERT_TRUE(signIns.waitFor(signIn + 1));
    }
    constexpr int steps = signInCount * stepsPerSignIn;
    ASSERT_TRUE(tally->ends.waitFor(steps)) << tally->ends.count() << " of " << steps << " ended";
    EXPECT_EQ(tally->otherwise.load(), 0);
    EXPECT_EQ(tally->answered + tally->stopped, steps);
    EXPECT_GT(tally->told.load(), 0);
    auto idle = asio::co_spawn(engine, broker->idle(), asio::use_future);
    ASSERT_EQ(idle.wait_for(raceBound), std::future_status::ready) << "the gate was left taken";
    EXPECT_TRUE(idle.get());
    pool.join();
}

} // namespace
} // namespace morvane
