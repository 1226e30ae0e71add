#pragma once

// The window's summary of language-model work: how many requests run and wait in the two model
// request queues, and whether the user froze them. While started it asks both queues for their
// snapshots, the local one first, every 0.4 seconds while there is work or a freeze to show and
// every 1.5 seconds otherwise, and writes a count only when it changed, so the switcher redraws
// only for real changes. The frozen flag is the user's command alone; a freeze or release is
// carried to both queues in the order the commands were given. Observed like the window state;
// main thread only. Nothing of it is stored.

#include <QObject>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

#include "MorvaneAppRules/AFMQueueRules.h"
#include "MorvaneCore/AppStore/State/Observation.h"
#include "MorvaneCore/Intelligence/AFMRequestQueue.h"

class QTimer;

namespace morvane {

class MainExecutor;

class AFMActivityMonitor final : public QObject {
    Q_OBJECT
public:
    // `now` is the clock the queues stamp their requests with (the wall clock unless given),
    // which the views that show elapsed times read too.
    AFMActivityMonitor(std::shared_ptr<MainExecutor> main, ModelRequestQueues queues,
                       std::function<Date()> now = {}, QObject* parent = nullptr);
    ~AFMActivityMonitor() override;

    std::int64_t running() const;
    std::int64_t waiting() const;
    bool frozen() const;
    bool hasActivity() const;

    // Returns at once; the queues are told after, both of them every time, also when the value
    // did not change (which notifies no reader).
    void setFrozen(bool frozen);

    // Polls from now on, a first time at once; `stop` ends it at its next pause, and a snapshot
    // still on its way is not followed by another.
    void start();
    void stop();
    bool isStarted() const { return started_; }

    const ModelRequestQueues& queues() const { return queues_; }
    const std::shared_ptr<MainExecutor>& mainExecutor() const { return main_; }
    Date now() const { return now_(); }

    // For tests: the polls asked for so far, the pause before the next one, and whether every
    // freeze command has reached both queues.
    int polls() const { return polls_; }
    bool pollScheduled() const;
    int pauseMilliseconds() const;
    bool freezeSettled() const { return !sendingFreeze_ && pendingFreezes_.empty(); }

Q_SIGNALS:
    void polled();

private:
    enum class Property : ObservationKey { running, waiting, frozen, count };
    void access(Property p) const { registrar_.access(static_cast<ObservationKey>(p)); }
    void write(Property p, std::int64_t& field, std::int64_t value);
    void poll();
    void sendNextFreeze();

    std::shared_ptr<MainExecutor> main_;
    ModelRequestQueues queues_;
    std::function<Date()> now_;
    ObservationRegistrar registrar_{static_cast<std::size_t>(Property::count)};
    std::int64_t running_ = 0;
    std::int64_t waiting_ = 0;
    bool frozen_ = false;
    bool started_ = false;
    bool fetching_ = false;
    int polls_ = 0;
    QTimer* pause_;
    std::deque<bool> pendingFreezes_;
    bool sendingFreeze_ = false;
    // Completions that arrive after the monitor went away find it gone.
    std::shared_ptr<AFMActivityMonitor*> self_;
};

} // namespace morvane
