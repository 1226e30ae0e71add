/*
 * Implements the timers with QTimer. start() returns a handle that owns a running single-shot
 * timer, and dropping the handle cancels it, so the caller must keep it until the timer fires.
 */
#include "Power/MainThreadTimers.h"

#include <QPointer>
#include <QTimer>
#include <utility>

namespace morvane {

namespace {

class QtTimer final : public MainThreadTimers::Timer {
public:
    explicit QtTimer(QTimer* timer) : timer_(timer) {}
    ~QtTimer() override {
        // Null once something else has deleted the QTimer.
        if (!timer_) return;
        timer_->stop();
        // Later: the handle may be dropped by the timer's own callback, while it still runs.
        timer_->deleteLater();
    }

private:
    QPointer<QTimer> timer_;
};

class QtTimers final : public MainThreadTimers {
public:
    std::unique_ptr<Timer> start(std::chrono::milliseconds delay, std::function<void()> fire) override {
        // No parent: the returned handle is what deletes it.
        auto* timer = new QTimer();
        timer->setSingleShot(true);
        QObject::connect(timer, &QTimer::timeout, timer, std::move(fire));
        timer->start(delay);
        return std::make_unique<QtTimer>(timer);
    }
};

} // namespace

std::shared_ptr<MainThreadTimers> MainThreadTimers::qt() {
    return std::make_shared<QtTimers>();
}

} // namespace morvane
