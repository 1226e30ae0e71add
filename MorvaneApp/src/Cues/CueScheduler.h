#pragma once

// The waits of the chat cues (the alarm's period, the minute before the attention request),
// behind an interface so that tests move time by hand. Main thread only.

#include <chrono>
#include <functional>
#include <memory>

namespace morvane {

// A pending wait; destroying it cancels it. It may be destroyed from inside its own action.
class CueWait {
public:
    virtual ~CueWait() = default;
};

class CueScheduler {
public:
    virtual ~CueScheduler() = default;
    // Calls `action` once on the main thread after `delay`, unless the answered wait has been
    // destroyed by then.
    [[nodiscard]] virtual std::unique_ptr<CueWait> after(std::chrono::milliseconds delay,
                                                         std::function<void()> action) = 0;

    // Qt timers in the main thread's event loop.
    static CueScheduler& application();
};

} // namespace morvane
