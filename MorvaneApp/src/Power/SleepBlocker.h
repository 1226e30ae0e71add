#pragma once

// Smart Sleep ("morvane.power.blockSleep"): while it is on the machine does not suspend, and
// while local agent turns run it does not idle either, holding the power helper's lease.

#include <QObject>
#include <cstdint>
#include <optional>
#include <string>

#include "Power/PowerHelperState.h"

namespace morvane {

class SleepBlocker : public QObject {
    Q_OBJECT
public:
    // The application's one blocker, over the system bus's logind and the installed power
    // helper; made on first use.
    static SleepBlocker& shared();

    void setEnabled(bool on);
    void updateLocalTurnCount(std::int64_t count);
    void reconcileHelperLease();

    bool desiredFullWake() const { return desiredFullWake_; }
    bool appliedFullWake() const { return appliedFullWake_; }
    const PowerHelperState& helperState() const { return helperState_; }
    const std::optional<std::string>& lastError() const { return lastError_; }

Q_SIGNALS:
    // `helperState` or `lastError` changed.
    void changed();
    // The machine woke from sleep.
    void woke();

protected:
    using QObject::QObject;
    bool desiredFullWake_ = false;
    bool appliedFullWake_ = false;
    PowerHelperState helperState_ = PowerHelperState::notRegistered();
    std::optional<std::string> lastError_;
};

} // namespace morvane
