#pragma once

// One-shot timers on the main thread, for the waits of sleep prevention: the lease loop's
// retry and the bound on the power helper's reply. The application's fire from the Qt event
// loop; tests move a hand-driven clock instead of waiting.

#include <chrono>
#include <functional>
#include <memory>

namespace morvane {

class MainThreadTimers {
public:
    // Cancels its timer when it goes, from inside the timer's own callback too.
    class Timer {
    public:
        virtual ~Timer() = default;
    };

    virtual ~MainThreadTimers() = default;
    // Calls `fire` once, on the main thread, `delay` from now, unless the answer goes first.
    virtual std::unique_ptr<Timer> start(std::chrono::milliseconds delay, std::function<void()> fire) = 0;

    // QTimers of the calling thread's event loop.
    static std::shared_ptr<MainThreadTimers> qt();
};

} // namespace morvane
