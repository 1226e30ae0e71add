#pragma once

// Smart Sleep ("morvane.power.blockSleep"): while it is on the machine does not suspend, and
// while local agent turns run it does not idle either, holding the power helper's lease.
//
// Two tiers. While Smart Sleep is on: a logind "sleep" inhibitor. While it is on and at least
// one local turn is in flight, besides: a logind "idle" inhibitor and the power helper's lease,
// taken by a loop that retries every 5 seconds while the lease is wanted and cannot be had.
// The lease loop runs at most once at a time and re-reads what is wanted after every step.
//
// Main thread only: the operations, the loop and the signals. Failures never raise; they show
// in `lastError`, and the application goes on without what failed.

#include <sys/types.h>

#include <QObject>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Power/MainThreadTimers.h"
#include "Power/PowerHelperState.h"

class QDBusConnection;

namespace morvane {

class LogindInhibitor;
class PowerHelperClient;
class SettingsStore;

class SleepBlocker : public QObject {
    Q_OBJECT
public:
    // The Smart Sleep setting: a boolean, off when absent.
    static constexpr std::string_view settingKey = "morvane.power.blockSleep";
    // Where the power helper listens, when not at its user socket (PowerHelperConstants.h): the
    // environment variable first, then the setting.
    static constexpr std::string_view helperSocketVariable = "MORVANE_POWER_HELPER_SOCKET";
    static constexpr std::string_view helperSocketKey = "morvane.power.helperSocket";
    static std::string helperSocketPath(const SettingsStore& settings);
    // How long the lease loop waits after a failed lease change before it tries again.
    static constexpr std::chrono::milliseconds retryDelay = std::chrono::seconds(5);

    // The application's one blocker, over the system bus's logind and the user's own power
    // helper (at `helperSocketPath`, owned by this user); made on first use, after the
    // QApplication.
    static SleepBlocker& shared();

    // A blocker over the logind of `bus` and the power helper listening at `helperSocket`
    // (which must be owned by `helperOwner`), reading Smart Sleep from `settings` and waiting
    // on `timers`. `settings` outlives the blocker.
    SleepBlocker(const QDBusConnection& bus, std::string helperSocket, uid_t helperOwner,
                 std::shared_ptr<MainThreadTimers> timers, SettingsStore& settings,
                 QObject* parent = nullptr);
    ~SleepBlocker() override;

    // Turns Smart Sleep on or off (the caller has stored the setting).
    void setEnabled(bool on);
    // The number of local turns in flight (below 0 counts as 0); Smart Sleep is read from the
    // settings.
    void updateLocalTurnCount(std::int64_t count);
    // Asks the power helper's socket, later, whether the helper is there, and shows the answer in
    // `helperState`; what shows it calls this when it opens.
    void refreshHelperState();
    // Starts the lease loop unless one is running; the shell calls it when the application
    // becomes active, so that a helper started meanwhile is used at once.
    void reconcileHelperLease();

    bool desiredFullWake() const { return desiredFullWake_; }
    bool appliedFullWake() const { return appliedFullWake_; }
    const PowerHelperState& helperState() const { return helperState_; }
    const std::optional<std::string>& lastError() const { return lastError_; }

    // The handles of the logind locks held or being taken; 0 when none.
    std::uint32_t darkWakeAssertionID() const { return darkWakeAssertionID_; }
    std::uint32_t idleSleepActivity() const { return idleSleepActivity_; }
    std::int64_t localTurnCount() const { return localTurnCount_; }
    bool leaseLoopRunning() const { return leaseLoopRunning_; }

Q_SIGNALS:
    // `helperState` or `lastError` changed.
    void changed();
    // The machine woke from sleep.
    void woke();

protected:
    // A blocker without logind, power helper or settings: it keeps its state and holds
    // nothing, for stand-ins in tests of what shows it.
    explicit SleepBlocker(QObject* parent = nullptr);

    bool desiredFullWake_ = false;
    bool appliedFullWake_ = false;
    PowerHelperState helperState_ = PowerHelperState::notRegistered();
    std::optional<std::string> lastError_;

private:
    void beginDarkWake();
    void endDarkWake();
    void reconcileLocalTier(bool enabled);
    void leaseStep();
    void leaseAnswered(const std::optional<std::string>& failure);
    void endLeaseLoop();
    void connectionLost();
    void setHelperState(PowerHelperState state);
    void setLastError(std::optional<std::string> error);

    LogindInhibitor* inhibitor_ = nullptr;
    PowerHelperClient* client_ = nullptr;
    std::shared_ptr<MainThreadTimers> timers_;
    SettingsStore* settings_ = nullptr;

    std::uint32_t darkWakeAssertionID_ = 0;
    std::uint32_t idleSleepActivity_ = 0;
    std::int64_t localTurnCount_ = 0;
    // The lease loop: whether it runs, what it last asked the helper for, its retry wait.
    bool leaseLoopRunning_ = false;
    bool requested_ = false;
    std::unique_ptr<MainThreadTimers::Timer> retryWait_;
};

} // namespace morvane
