/*
 * Runs two independent chains of coroutines on the main executor, one reading the queue counts and
 * one delivering freeze commands. A poll's completion writes the counts and then arms the one-shot
 * timer for the next poll, so reads do not overlap. A freeze's completion sends the next waiting
 * command. Both completions reach the monitor through a weak pointer to self_, since they can
 * arrive after it is destroyed.
 */
#include "AFMQueueView/AFMActivityMonitor.h"

#include <QTimer>
#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>

#include "MorvaneCore/AppStore/State/MainExecutor.h"
#include "MorvaneCore/Platform/Log.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

// The queues are taken by value so the coroutine keeps its own copy while suspended. Either may be
// null. An exception from the first ends the coroutine before the second is asked and reaches the
// completion handler.
asio::awaitable<void> activityFreeze(ModelRequestQueues queues, bool frozen) {
    if (queues.shared) co_await queues.shared->setFrozen(frozen);
    if (queues.sharedCloud) co_await queues.sharedCloud->setFrozen(frozen);
}

} // namespace

AFMActivityMonitor::AFMActivityMonitor(std::shared_ptr<MainExecutor> main, ModelRequestQueues queues,
                                       std::function<Date()> now, QObject* parent)
    : QObject(parent), main_(std::move(main)), queues_(std::move(queues)), now_(std::move(now)),
      pause_(new QTimer(this)), self_(std::make_shared<AFMActivityMonitor*>(this)) {
    if (!now_) now_ = [] { return Date::now(); };
    pause_->setSingleShot(true);
    pause_->setTimerType(Qt::PreciseTimer);
    connect(pause_, &QTimer::timeout, this, [this] { poll(); });
}

AFMActivityMonitor::~AFMActivityMonitor() {
    *self_ = nullptr;
}

std::int64_t AFMActivityMonitor::running() const {
    access(Property::running);
    return running_;
}

std::int64_t AFMActivityMonitor::waiting() const {
    access(Property::waiting);
    return waiting_;
}

bool AFMActivityMonitor::frozen() const {
    access(Property::frozen);
    return frozen_;
}

// Goes through the accessors, so an observing reader is registered for all three values.
bool AFMActivityMonitor::hasActivity() const {
    return AFMActivityRules::hasActivity({running(), waiting()}, frozen());
}

bool AFMActivityMonitor::pollScheduled() const {
    return pause_->isActive();
}

// Reads the fields directly, so choosing a pause registers no reader.
int AFMActivityMonitor::pauseMilliseconds() const {
    return AFMActivityRules::pauseMilliseconds({running_, waiting_}, frozen_);
}

void AFMActivityMonitor::write(Property p, std::int64_t& field, std::int64_t value) {
    // A quiet poll wakes no reader.
    if (field == value) return;
    // willSet must run while the old value is still in place, and didSet after the new one is.
    registrar_.willSet(static_cast<ObservationKey>(p));
    field = value;
    registrar_.didSet(static_cast<ObservationKey>(p));
}

void AFMActivityMonitor::setFrozen(bool frozen) {
    if (frozen != frozen_) {
        registrar_.willSet(static_cast<ObservationKey>(Property::frozen));
        frozen_ = frozen;
        registrar_.didSet(static_cast<ObservationKey>(Property::frozen));
    }
    // One command at a time, in order: two tasks racing to the two queues could leave them
    // released after the user's last word was a freeze.
    pendingFreezes_.push_back(frozen);
    sendNextFreeze();
}

// With a freeze and a release given in quick succession, the freeze goes out at once and the
// release waits until its completion calls this again. That completion clears the flag after an
// error too, so one failure does not hold up later commands.
void AFMActivityMonitor::sendNextFreeze() {
    if (sendingFreeze_ || pendingFreezes_.empty()) return;
    const bool value = pendingFreezes_.front();
    pendingFreezes_.pop_front();
    sendingFreeze_ = true;
    std::weak_ptr<AFMActivityMonitor*> weak = self_;
    asio::co_spawn(main_->asioExecutor(), activityFreeze(queues_, value), [weak](std::exception_ptr error) {
        if (error) logDroppedError(LogCategory::store, "Could not freeze or release the model queues", error);
        const auto alive = weak.lock();
        if (!alive || !*alive) return;
        (*alive)->sendingFreeze_ = false;
        (*alive)->sendNextFreeze();
    });
}

void AFMActivityMonitor::start() {
    if (started_) return;
    started_ = true;
    poll();
}

// A read already under way still writes its counts, but finds started_ false and does not arm the
// timer.
void AFMActivityMonitor::stop() {
    started_ = false;
    pause_->stop();
}

void AFMActivityMonitor::poll() {
    // After a stop and a quick start the earlier read may still be running; this call then does
    // nothing, and that read's completion carries the polling on.
    if (!started_ || fetching_) return;
    fetching_ = true;
    ++polls_;
    std::weak_ptr<AFMActivityMonitor*> weak = self_;
    asio::co_spawn(main_->asioExecutor(), ModelRequestQueues::snapshots(queues_),
                   [weak](std::exception_ptr error, ModelRequestQueues::Snapshots pair) {
                       const auto alive = weak.lock();
                       if (!alive || !*alive) return;
                       AFMActivityMonitor& self = **alive;
                       self.fetching_ = false;
                       // A failed read keeps the last counts, and polling continues after the
                       // usual pause.
                       if (error) {
                           logDroppedError(LogCategory::store, "Could not read the model queues", error);
                       } else {
                           const AFMActivityRules::Counts counts =
                               AFMActivityRules::counts(pair.local, pair.cloud);
                           self.write(Property::running, self.running_, counts.running);
                           self.write(Property::waiting, self.waiting_, counts.waiting);
                       }
                       // Comes after the writes so the new counts choose the pause.
                       if (self.started_) self.pause_->start(self.pauseMilliseconds());
                       Q_EMIT self.polled();
                   });
}

} // namespace morvane
