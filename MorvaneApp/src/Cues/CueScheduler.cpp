#include "Cues/CueScheduler.h"

#include <QTimer>

namespace morvane {

namespace {

class TimerWait final : public CueWait {
public:
    TimerWait(std::chrono::milliseconds delay, std::function<void()> action) : timer_(new QTimer) {
        timer_->setSingleShot(true);
        // A coarse timer may fire 5% early, and the attention request's minute is a promise.
        timer_->setTimerType(Qt::PreciseTimer);
        QObject::connect(timer_, &QTimer::timeout, timer_, std::move(action));
        timer_->start(delay);
    }
    ~TimerWait() override {
        timer_->stop();
        // Later, so that the action may drop its own wait while the timer is still signalling.
        timer_->deleteLater();
    }

private:
    QTimer* timer_;
};

class QtCueScheduler final : public CueScheduler {
public:
    std::unique_ptr<CueWait> after(std::chrono::milliseconds delay, std::function<void()> action) override {
        return std::make_unique<TimerWait>(delay, std::move(action));
    }
};

} // namespace

CueScheduler& CueScheduler::application() {
    static QtCueScheduler scheduler;
    return scheduler;
}

} // namespace morvane
