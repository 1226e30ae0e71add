/*
 * Supplies delayed and repeating callbacks through a replaceable timer: one built on QTimer by
 * default, or a manual one whose clock moves only when advance is called. Callers reach the
 * current one through shared, and an Override swaps it for as long as the override lives. In both
 * kinds the returned handle owns the callback's future: dropping it cancels the timer. The
 * reduce-motion answer is kept here too, taken from an explicit setting or else from the desktop.
 */
#include "Widgets/AnimationTimer.h"

#include <QProcess>
#include <QStandardPaths>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <map>
#include <optional>

namespace morvane {

namespace {

// The QTimer is a member, so destroying the handle stops it. A caller that discards the handle
// never gets its action called.
class QtTimerHandle final : public TimerHandle {
public:
    QtTimerHandle(std::chrono::milliseconds interval, bool repeats, std::function<void()> action) {
        timer_.setSingleShot(!repeats);
        timer_.setInterval(int(interval.count()));
        QObject::connect(&timer_, &QTimer::timeout, [action = std::move(action)] { action(); });
        timer_.start();
    }

private:
    QTimer timer_;
};

class QtAnimationTimer final : public AnimationTimer {
public:
    std::unique_ptr<TimerHandle> after(std::chrono::milliseconds delay,
                                       std::function<void()> action) override {
        return std::make_unique<QtTimerHandle>(delay, false, std::move(action));
    }
    std::unique_ptr<TimerHandle> every(std::chrono::milliseconds interval,
                                       std::function<void()> action) override {
        return std::make_unique<QtTimerHandle>(interval, true, std::move(action));
    }
};

// Returns the pointer itself by reference, so that Override can replace it.
AnimationTimer*& current() {
    static QtAnimationTimer qt;
    static AnimationTimer* timer = &qt;
    return timer;
}

std::optional<bool>& reduceMotionOverride() {
    static std::optional<bool> value;
    return value;
}

} // namespace

AnimationTimer& AnimationTimer::shared() {
    return *current();
}

// An explicit setting wins. Otherwise the first call may block for about a second while the
// desktop is asked, and later calls reuse that answer.
bool AnimationTimer::reducesMotion() {
    if (reduceMotionOverride()) return *reduceMotionOverride();
    // Qt 6.4 has no reduce-motion hint; the desktop's switch is GNOME's "enable-animations",
    // read once (without gsettings, or without an answer in time, motion stays on).
    static const bool desktopOff = [] {
        const QString gsettings = QStandardPaths::findExecutable(QStringLiteral("gsettings"));
        if (gsettings.isEmpty()) return false;
        QProcess process;
        process.start(gsettings, {QStringLiteral("get"), QStringLiteral("org.gnome.desktop.interface"),
                                  QStringLiteral("enable-animations")});
        if (!process.waitForFinished(1000)) {
            process.kill();
            process.waitForFinished(100);
            return false;
        }
        // gsettings ends its output with a newline, hence the trim before comparing.
        return process.exitCode() == 0 && process.readAllStandardOutput().trimmed() == "false";
    }();
    return desktopOff;
}

// From then on the desktop's switch is no longer consulted, whichever value is given.
void AnimationTimer::setReducesMotion(bool reduce) {
    reduceMotionOverride() = reduce;
}

// Remembers the timer it replaces, so overrides may nest but must end in reverse order. The given
// timer has to outlive the override.
AnimationTimer::Override::Override(AnimationTimer& timer) : previous_(current()) {
    current() = &timer;
}

AnimationTimer::Override::~Override() {
    current() = previous_;
}

// Ids rise with each timer and order the map, so timers made earlier are visited first.
struct ManualAnimationTimer::State {
    struct Timer {
        std::chrono::milliseconds due;
        std::chrono::milliseconds interval; // zero: once
        std::function<void()> action;
    };
    std::chrono::milliseconds now{0};
    std::uint64_t nextID = 0;
    std::map<std::uint64_t, Timer> timers;
};

namespace {
// Cancels on destruction, but only while the timer's state still exists. The cancel function holds
// a raw pointer to that state, so the weak pointer is what lets a handle outlive its
// ManualAnimationTimer.
class ManualHandle final : public TimerHandle {
public:
    ManualHandle(std::weak_ptr<void> state, std::function<void()> cancel)
        : state_(std::move(state)), cancel_(std::move(cancel)) {}
    ~ManualHandle() override {
        if (!state_.expired()) cancel_();
    }

private:
    std::weak_ptr<void> state_;
    std::function<void()> cancel_;
};
} // namespace

ManualAnimationTimer::ManualAnimationTimer() : state_(std::make_shared<State>()) {}
ManualAnimationTimer::~ManualAnimationTimer() = default;

std::unique_ptr<TimerHandle> ManualAnimationTimer::after(std::chrono::milliseconds delay,
                                                         std::function<void()> action) {
    const std::uint64_t id = state_->nextID++;
    state_->timers.emplace(
        id, State::Timer{state_->now + delay, std::chrono::milliseconds{0}, std::move(action)});
    State* state = state_.get();
    // Erasing by id does nothing if a one-time timer has already fired and removed itself.
    return std::make_unique<ManualHandle>(state_, [state, id] { state->timers.erase(id); });
}

std::unique_ptr<TimerHandle> ManualAnimationTimer::every(std::chrono::milliseconds interval,
                                                         std::function<void()> action) {
    const std::uint64_t id = state_->nextID++;
    // At least one millisecond: a zero interval would mark the timer as one-time.
    const auto step = std::max(interval, std::chrono::milliseconds{1});
    state_->timers.emplace(id, State::Timer{state_->now + step, step, std::move(action)});
    State* state = state_.get();
    return std::make_unique<ManualHandle>(state_, [state, id] { state->timers.erase(id); });
}

// Fires everything due up to the new time, earliest first, searching again after each action
// because actions may add or drop timers. With a 10 ms repeating timer, advance(25) from 0 fires
// at 10 and 20, ends at 25 and leaves the next due at 30. Timers due at the same moment fire in
// the order they were made, since only a strictly earlier one replaces the candidate.
void ManualAnimationTimer::advance(std::chrono::milliseconds by) {
    const auto until = state_->now + by;
    for (;;) {
        auto next = state_->timers.end();
        for (auto it = state_->timers.begin(); it != state_->timers.end(); ++it)
            if (it->second.due <= until &&
                (next == state_->timers.end() || it->second.due < next->second.due))
                next = it;
        if (next == state_->timers.end()) break;
        // The clock stands at the due time during the action, so a timer started from it counts
        // from there and can still fire within this same advance.
        state_->now = next->second.due;
        // Copied, because the entry may be erased before or during the call. The entry is also
        // rescheduled or removed before the action runs, and `next` is not used afterwards.
        std::function<void()> action = next->second.action;
        if (next->second.interval.count() == 0)
            state_->timers.erase(next);
        else
            next->second.due += next->second.interval;
        // The action may drop handles, this one's included.
        action();
    }
    state_->now = until;
}

// Counts one-time timers not yet fired and repeating ones whose handle is still held.
std::size_t ManualAnimationTimer::pending() const {
    return state_->timers.size();
}

} // namespace morvane
