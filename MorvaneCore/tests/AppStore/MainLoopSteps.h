#pragma once

// A test's main loop run by hand on its io_context: what is ready runs until nothing is, a value
// read on the loop, and an operation run to its end. The store's harness and the domain tests'
// loop both drive theirs so.

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace morvane::testing {

// Runs the loop until nothing is ready to run; a coroutine waiting for an event stays suspended.
inline void settleLoop(boost::asio::io_context& context) {
    do {
        context.restart();
    } while (context.poll() > 0);
}

// What `read` answers on the loop, where the state may be read.
template <class F> auto valueOnLoop(boost::asio::io_context& context, F read) {
    std::optional<decltype(read())> value;
    boost::asio::post(context, [&] { value.emplace(read()); });
    settleLoop(context);
    return std::move(*value);
}

// Runs `work` on the loop to its end; raises what it raised, and answers what it answered.
inline void runOnLoop(boost::asio::io_context& context, boost::asio::awaitable<void> work) {
    bool done = false;
    std::exception_ptr failure;
    boost::asio::co_spawn(context, std::move(work), [&](std::exception_ptr error) {
        done = true;
        failure = error;
    });
    settleLoop(context);
    if (!done) throw std::logic_error("the operation waits for something nothing will do");
    if (failure) std::rethrow_exception(failure);
}
template <class T> T resultOnLoop(boost::asio::io_context& context, boost::asio::awaitable<T> work) {
    std::optional<T> value;
    std::exception_ptr failure;
    boost::asio::co_spawn(context, std::move(work), [&](std::exception_ptr error, T answer) {
        failure = error;
        if (!error) value.emplace(std::move(answer));
    });
    settleLoop(context);
    if (failure) std::rethrow_exception(failure);
    if (!value) throw std::logic_error("the operation waits for something nothing will do");
    return std::move(*value);
}

// Runs the loop until `done` holds, asked on the loop each turn; a turn waits up to 5 ms for what is
// not ready yet (a socket, a timer). False when it has not held after 2000 turns, a bound only a
// hang reaches.
inline bool settleLoopUntil(boost::asio::io_context& context, const std::function<bool()>& done) {
    for (int i = 0; i < 2000; ++i) {
        if (valueOnLoop(context, done)) return true;
        context.restart();
        context.run_for(std::chrono::milliseconds(5));
    }
    return false;
}

} // namespace morvane::testing
