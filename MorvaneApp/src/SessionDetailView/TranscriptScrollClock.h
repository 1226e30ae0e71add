#pragma once

// The transcript's settle and reveal pauses on the views' timers: Qt's in the application, the
// hand-moved clock a test puts in place. The timers are looked up at each pause, so a test's
// clock counts from the moment it is installed.

#include <memory>
#include <utility>

#include "MorvaneAppRules/TranscriptScrollController.h"
#include "Widgets/AnimationTimer.h"

namespace morvane {

class AnimationTimerScrollClock final : public TranscriptScrollClock {
public:
    // No timer: the shared one at each pause. A timer given is used for every pause and must
    // outlive the clock.
    explicit AnimationTimerScrollClock(AnimationTimer* timer = nullptr) : timer_(timer) {}

    std::unique_ptr<Pause> after(std::chrono::milliseconds delay, std::function<void()> done) override {
        auto pause = std::make_unique<Timed>();
        AnimationTimer& timer = timer_ ? *timer_ : AnimationTimer::shared();
        pause->handle = timer.after(delay, std::move(done));
        return pause;
    }

private:
    AnimationTimer* timer_;

    struct Timed final : Pause {
        std::unique_ptr<TimerHandle> handle;
    };
};

} // namespace morvane
