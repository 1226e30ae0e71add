#pragma once

// The main thread as the store sees it, free of any interface toolkit: somewhere to post work,
// and a way to ask whether the caller runs there. The application adapts its event loop to it;
// tests and the engine use an io_context (IOContextMainExecutor.h).

#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

namespace boost::asio {
class execution_context;
}

namespace morvane {

class MainExecutor {
public:
    virtual ~MainExecutor();
    // Runs `work` later, on the main thread, in posting order; never inline.
    virtual void post(std::function<void()> work) = 0;
    virtual bool isCurrent() const = 0;

    // The same thread as an Asio executor, for the store's coroutines (`co_spawn` onto it,
    // `post` back to it). By default an adapter over `post` that never runs work inline; an
    // executor over an io_context gives the context's own. The adapter has no I/O services:
    // timers and sockets belong on the engine's executor, and a coroutine on the main thread
    // waits for them there (MonotonicClock::steady with the engine's executor).
    virtual boost::asio::any_io_executor asioExecutor();

private:
    std::shared_ptr<boost::asio::execution_context> adapterContext_;
};

// Confinement check of main-thread objects. A store touched from another thread is a data race
// that would show up much later as a corrupted list, so it stops the process at once with the
// name of what was touched. On unless the build defines MORVANE_NO_MAIN_THREAD_CHECKS.
void requireMainThread(const MainExecutor& executor, std::string_view what);

} // namespace morvane
