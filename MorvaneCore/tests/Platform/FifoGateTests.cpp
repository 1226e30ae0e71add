// The one gate that the shipping lines and the trunk take turns through: callers get it in
// the order they came, a caller that gives up waiting leaves the line without taking a turn
// from anyone, and one handed the gate just as it was cancelled still holds it.

#include <gtest/gtest.h>

#include <exception>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

#include "MorvaneCore/Platform/FifoGate.h"

namespace morvane {
namespace {

namespace asio = boost::asio;

// `holds` records that acquire once returned; it is not cleared by a release, so it does not tell
// who has the gate now. Callers are passed by reference because a cancellation_signal cannot be
// copied.
struct GateCaller {
    std::string name;
    bool holds = false;
    bool aborted = false;
    asio::cancellation_signal cancel;
};

// Never releases: the turn outlives the coroutine, and the test gives it back itself with
// gate.release(). That lets a test look at the gate while it is held.
asio::awaitable<void> takeGate(FifoGate& gate, GateCaller& caller, std::vector<std::string>& order) {
    co_await gate.acquire();
    caller.holds = true;
    order.push_back(caller.name);
}

// Each caller's wait is bound to its own slot, so emitting one signal cancels that wait and no
// other.
void spawnCaller(asio::io_context& io, FifoGate& gate, GateCaller& caller, std::vector<std::string>& order) {
    asio::co_spawn(io, takeGate(gate, caller, order),
                   asio::bind_cancellation_slot(caller.cancel.slot(), [&caller](std::exception_ptr failure) {
                       // A null pointer means that acquire returned normally and the gate was
                       // taken.
                       if (!failure) return;
                       try {
                           std::rethrow_exception(failure);
                       } catch (const boost::system::system_error& error) {
                           // A system_error with another code leaves this false, so a test
                           // expecting a cancellation fails on it.
                           caller.aborted = error.code() == asio::error::operation_aborted;
                       }
                   }));
}

// Restarts first because a context that has run out of work stays stopped, and poll would run
// nothing.
void drainGate(asio::io_context& io) {
    io.restart();
    io.poll();
}

TEST(FifoGate, CallersHoldItOneAtATimeInTheOrderTheyCame) {
    asio::io_context io;
    FifoGate gate;
    std::vector<std::string> order;
    GateCaller a{"a"}, b{"b"}, c{"c"};
    for (GateCaller* caller : {&a, &b, &c})
        spawnCaller(io, gate, *caller, order);
    drainGate(io);
    EXPECT_EQ(order, std::vector<std::string>{"a"});
    // Three callers less the one holding the gate leaves two in line.
    EXPECT_EQ(gate.waiting(), 2u);

    gate.release();
    drainGate(io);
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(gate.busy()) << "handed straight on, never free in between";
    gate.release();
    drainGate(io);
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));
    // Now c holds the gate with nobody behind it: an empty line alone does not make the gate idle.
    EXPECT_FALSE(gate.idle());
    gate.release();
    EXPECT_TRUE(gate.idle());
}

TEST(FifoGate, ACancelledWaitLeavesTheLineAndTheNextCallerGetsTheTurn) {
    asio::io_context io;
    FifoGate gate;
    std::vector<std::string> order;
    GateCaller a{"a"}, b{"b"}, c{"c"};
    for (GateCaller* caller : {&a, &b, &c})
        spawnCaller(io, gate, *caller, order);
    drainGate(io);

    // Cancels the middle of the line while a still holds the gate, so c must move up without a
    // release being spent on b.
    b.cancel.emit(asio::cancellation_type::all);
    drainGate(io);
    EXPECT_TRUE(b.aborted);
    EXPECT_FALSE(b.holds);
    EXPECT_EQ(gate.waiting(), 1u);

    gate.release();
    drainGate(io);
    EXPECT_EQ(order, (std::vector<std::string>{"a", "c"}));
    gate.release();
    EXPECT_TRUE(gate.idle()) << "nobody is left holding a turn";
}

TEST(FifoGate, AWaitHandedTheGateAsItIsCancelledStillHoldsIt) {
    asio::io_context io;
    FifoGate gate;
    std::vector<std::string> order;
    GateCaller a{"a"}, b{"b"};
    spawnCaller(io, gate, a, order);
    spawnCaller(io, gate, b, order);
    drainGate(io);

    // Both arrive before b runs again: the handed-over turn wins.
    gate.release();
    // Draining between the release and this emit would let b finish first, and the signal would
    // find no wait to cancel.
    b.cancel.emit(asio::cancellation_type::all);
    drainGate(io);
    EXPECT_TRUE(b.holds);
    EXPECT_FALSE(b.aborted);
    // The turn handed to b is not lost in the cancellation; it takes b's own release to free the
    // gate.
    EXPECT_TRUE(gate.busy());
    gate.release();
    EXPECT_TRUE(gate.idle());
}

} // namespace
} // namespace morvane
