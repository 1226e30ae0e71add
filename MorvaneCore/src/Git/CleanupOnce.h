#pragma once

// The one scope guard of the git area for temporary credentials: their files must go however
// the operation ends, and exactly once.

#include <functional>
#include <string>
#include <utility>

#include "MorvaneCore/Platform/Log.h"

namespace morvane {

// Runs a clean-up action exactly once: explicitly where the order of closing steps matters,
// else when the scope ends, also by an exception. `failure` is the log line of a clean-up that
// fails where the operation's own outcome is what counts.
class CleanupOnce {
public:
    CleanupOnce(std::function<void()> action, std::string failure)
        : action_(std::move(action)), failure_(std::move(failure)) {}
    CleanupOnce(const CleanupOnce&) = delete;
    CleanupOnce& operator=(const CleanupOnce&) = delete;
    ~CleanupOnce() { runBestEffort(); }

    void run() {
        auto action = std::exchange(action_, nullptr);
        if (action) action();
    }

    void runBestEffort() noexcept {
        try {
            run();
        } catch (...) {
            logDroppedError(LogCategory::git, failure_);
        }
    }

private:
    std::function<void()> action_;
    std::string failure_;
};

} // namespace morvane
