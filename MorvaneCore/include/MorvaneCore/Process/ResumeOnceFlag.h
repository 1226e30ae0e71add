#pragma once

#include <mutex>

namespace morvane {

// Lets racing tasks agree on one winner: `claim()` succeeds exactly once.
class ResumeOnceFlag {
public:
    bool claim() {
        std::lock_guard guard(lock_);
        if (claimed_) return false;
        claimed_ = true;
        return true;
    }

private:
    std::mutex lock_;
    bool claimed_ = false;
};

} // namespace morvane
