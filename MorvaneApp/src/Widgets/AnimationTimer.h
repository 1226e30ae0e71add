#pragma once

// Where the views' short timers come from (a copy button's reset, a fade, a spinner's step):
// Qt's timers in the application, a clock the tests move by hand. A timer lives as long as its
// handle: dropping the handle cancels it, so a view that goes away takes its timers with it.

#include <chrono>
#include <functional>
#include <memory>

namespace morvane {

class TimerHandle {
public:
    virtual ~TimerHandle() = default;
};

class AnimationTimer {
public:
    virtual ~AnimationTimer() = default;
    // Runs `action` once after `delay`, on the main thread.
    virtual std::unique_ptr<TimerHandle> after(std::chrono::milliseconds delay,
                                               std::function<void()> action) = 0;
    // Runs `action` every `interval` until the handle goes.
    virtual std::unique_ptr<TimerHandle> every(std::chrono::milliseconds interval,
                                               std::function<void()> action) = 0;

    // The application's timers (Qt's), unless a test put its own in place.
    static AnimationTimer& shared();
    // Whether looping animations stand still: the desktop's "enable-animations" off, or a test
    // asking for it.
    static bool reducesMotion();
    static void setReducesMotion(bool reduce);

    // Puts `timer` in place of the shared one while it lives (tests).
    class Override {
    public:
        explicit Override(AnimationTimer& timer);
        ~Override();
        Override(const Override&) = delete;
        Override& operator=(const Override&) = delete;

    private:
        AnimationTimer* previous_;
    };
};

// A clock for tests: nothing fires until `advance` moves it past a timer's time.
class ManualAnimationTimer final : public AnimationTimer {
public:
    ManualAnimationTimer();
    ~ManualAnimationTimer() override;
    std::unique_ptr<TimerHandle> after(std::chrono::milliseconds delay,
                                       std::function<void()> action) override;
    std::unique_ptr<TimerHandle> every(std::chrono::milliseconds interval,
                                       std::function<void()> action) override;
    // Fires every timer due within `by`, in time order.
    void advance(std::chrono::milliseconds by);
    std::size_t pending() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace morvane
