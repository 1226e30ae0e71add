#pragma once

// The main thread as the store sees it, free of any interface toolkit: somewhere to post work,
// and a way to ask whether the caller runs there. The application adapts its event loop to it;
// tests and the engine use an io_context (IOContextMainExecutor.h).

#include <functional>
#include <string_view>

namespace morvane {

class MainExecutor {
public:
    virtual ~MainExecutor() = default;
    // Runs `work` later, on the main thread, in posting order; never inline.
    virtual void post(std::function<void()> work) = 0;
    virtual bool isCurrent() const = 0;
};

// Confinement check of main-thread objects. A store touched from another thread is a data race
// that would show up much later as a corrupted list, so it stops the process at once with the
// name of what was touched. On unless the build defines MORVANE_NO_MAIN_THREAD_CHECKS.
void requireMainThread(const MainExecutor& executor, std::string_view what);

} // namespace morvane
