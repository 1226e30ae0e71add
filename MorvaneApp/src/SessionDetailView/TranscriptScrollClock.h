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
    std::unique_ptr<Pause> after(std::chrono::milliseconds delay, std::function<void()> done) override {
        auto pause = std::make_unique<Timed>();
        pause->handle = AnimationTimer::shared().after(delay, std::move(done));
        return pause;
    }

private:
    struct Timed final : Pause {
        std::unique_ptr<TimerHandle> handle;
    };
};

} // namespace morvane
