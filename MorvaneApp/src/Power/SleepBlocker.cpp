/*
 * Turns the setting and the number of local turns into logind locks and a lease at the power
 * helper. The setting alone drives the "sleep" lock; setting and turns together give
 * `desiredFullWake_`, which drives the "idle" lock and the lease. The lease follows through a loop
 * of queued steps that compares `desiredFullWake_` with `appliedFullWake_`, probes the helper,
 * sends one request and continues from its answer. `requested_` remembers what that request asked
 * for, since the wish may change before the answer comes.
 */
#include "Power/SleepBlocker.h"

#include <unistd.h>

#include <QDBusConnection>
#include <QMetaObject>
#include <QPointer>
#include <algorithm>
#include <cstdlib>
#include <utility>

#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Settings/JSONFileSettingsStore.h"
#include "MorvaneCore/Settings/SettingsStore.h"
#include "MorvanePowerProtocol/PowerHelperConstants.h"
#include "Power/LogindInhibitor.h"
#include "Power/PowerHelperClient.h"

namespace morvane {

namespace {

constexpr std::string_view blockSleepKey = SleepBlocker::settingKey;

std::string darkWakeFailed(const std::string& message) {
    return "Could not create the sleep inhibitor (logind: " + message + ").";
}

std::string registrationFailed(const std::string& message) {
    return "Could not register Morvane's background helper: " + message;
}

} // namespace

// An empty variable or an empty setting counts as absent, so the search goes on to the next
// source.
std::string SleepBlocker::helperSocketPath(const SettingsStore& settings) {
    if (const char* fromEnvironment = std::getenv(std::string(helperSocketVariable).c_str());
        fromEnvironment && *fromEnvironment)
        return fromEnvironment;
    if (std::optional<std::string> stored = settings.stringValue(helperSocketKey); stored && !stored->empty())
        return *stored;
    return MorvanePowerHelperConstants::userSocketPath();
}

// The blocker is never deleted, so its destructor does not run at exit. The socket path is looked
// up once, here: a later change of the variable or the setting has no effect on this blocker.
SleepBlocker& SleepBlocker::shared() {
    static JSONFileSettingsStore settings;
    // The helper runs as this user: a socket of anyone else's is not ours.
    static SleepBlocker* blocker = new SleepBlocker(QDBusConnection::systemBus(), helperSocketPath(settings),
                                                    ::getuid(), MainThreadTimers::qt(), settings);
    return *blocker;
}

// `inhibitor_`, `client_` and `settings_` stay null here, which is why the methods reachable from
// outside test them before use.
SleepBlocker::SleepBlocker(QObject* parent) : QObject(parent) {}

// Members initialise in the header's order: the client copies `timers` before `timers_` moves from
// it. Declaring `timers_` before `client_` would hand the client a null pointer.
SleepBlocker::SleepBlocker(const QDBusConnection& bus, std::string helperSocket, uid_t helperOwner,
                           std::shared_ptr<MainThreadTimers> timers, SettingsStore& settings, QObject* parent)
    : QObject(parent), inhibitor_(new LogindInhibitor(bus, this)),
      client_(new PowerHelperClient(std::move(helperSocket), helperOwner, timers, this)),
      timers_(std::move(timers)), settings_(&settings) {
    connect(inhibitor_, &LogindInhibitor::woke, this, &SleepBlocker::woke);
    client_->connectionLost = [blocker = QPointer<SleepBlocker>(this)] {
        if (blocker) blocker->connectionLost();
    };
}

SleepBlocker::~SleepBlocker() = default;

void SleepBlocker::setEnabled(bool on) {
    if (!on) {
        endDarkWake();
        reconcileLocalTier(false);
        return;
    }
    beginDarkWake();
    reconcileLocalTier(true);
    // With full wake wanted, the lease loop probes the helper itself, so a second probe would be
    // redundant.
    if (desiredFullWake_) return;
    // Shows in the settings whether the lease could be had, before any turn needs it.
    refreshHelperState();
}

void SleepBlocker::refreshHelperState() {
    if (!client_) return;
    QMetaObject::invokeMethod(
        this,
        [this] {
            PowerHelperState state = client_->registerIfNeeded();
            // The failure text is read before the state is moved from below.
            if (state.kind == PowerHelperState::Kind::failed && !state.failure.empty())
                setLastError(registrationFailed(state.failure));
            setHelperState(std::move(state));
        },
        Qt::QueuedConnection);
}

void SleepBlocker::updateLocalTurnCount(std::int64_t count) {
    localTurnCount_ = std::max<std::int64_t>(count, 0);
    // The setting is read anew on each update, so a value not yet stored when `setEnabled` ran
    // would be undone by the next count.
    reconcileLocalTier(settings_ && settings_->boolValue(blockSleepKey).value_or(false));
}

// Does nothing while a handle is held, so turning the setting on twice takes one lock. The failure
// callback compares handles: if 7 was released and 8 taken since, a late failure of 7 must not
// clear 8.
void SleepBlocker::beginDarkWake() {
    if (darkWakeAssertionID_ != 0 || !inhibitor_) return;
    darkWakeAssertionID_ =
        inhibitor_->inhibit(QStringLiteral("sleep"), QStringLiteral("Smart Sleep is on in Morvane Settings"),
                            [this](std::uint32_t handle, const std::string& message) {
                                // Turned off meanwhile: nobody waits for this assertion any more.
                                if (darkWakeAssertionID_ != handle) return;
                                darkWakeAssertionID_ = 0;
                                setLastError(darkWakeFailed(message));
                            });
}

void SleepBlocker::endDarkWake() {
    if (darkWakeAssertionID_ == 0) return;
    // The field is zeroed before the release, so a failure reported for this handle from then on
    // no longer matches.
    inhibitor_->release(std::exchange(darkWakeAssertionID_, 0));
}

// Safe to repeat: going from 1 turn to 2 keeps the same idle lock, and going to 0 releases it. The
// lease comes last because its loop works from the `desiredFullWake_` set here.
void SleepBlocker::reconcileLocalTier(bool enabled) {
    desiredFullWake_ = enabled && localTurnCount_ > 0;
    if (desiredFullWake_ && idleSleepActivity_ == 0 && inhibitor_) {
        idleSleepActivity_ = inhibitor_->inhibit(
            QStringLiteral("idle"), QStringLiteral("A local Morvane agent is running"),
            [this](std::uint32_t handle, const std::string& message) {
                if (idleSleepActivity_ != handle) return;
                // Back to 0, so that the next reconcile with full wake wanted tries the lock
                // again.
                idleSleepActivity_ = 0;
                // The lease, not this lock, is what keeps the machine awake; a failure here is
                // not worth the settings' one error line.
                logError(LogCategory::platform,
                         "Could not keep the machine from idling (logind: " + message + ")");
            });
    }
    if (!desiredFullWake_ && idleSleepActivity_ != 0)
        inhibitor_->release(std::exchange(idleSleepActivity_, 0));
    reconcileHelperLease();
}

void SleepBlocker::reconcileHelperLease() {
    if (leaseLoopRunning_ || !client_) return;
    // Set before the step is queued, so that further calls in the meantime do not queue a second
    // loop.
    leaseLoopRunning_ = true;
    // Needed to let an idle loop stop. With `requested_` left at true while wanted and applied are
    // both false, `endLeaseLoop` would see a difference and restart the loop without end.
    requested_ = desiredFullWake_;
    // Started later, like any task on the main thread: the caller finishes its own change first.
    QMetaObject::invokeMethod(
        this, [this] { leaseStep(); }, Qt::QueuedConnection);
}

void SleepBlocker::leaseStep() {
    if (appliedFullWake_ == desiredFullWake_) return endLeaseLoop();
    requested_ = desiredFullWake_;
    PowerHelperState state = client_->registerIfNeeded();
    setHelperState(state);
    // No retry timer is set on this path: the loop ends, and a later reconcile, such as the next
    // turn count, probes again.
    if (state.kind != PowerHelperState::Kind::enabled) {
        if (requested_)
            setLastError(state.kind == PowerHelperState::Kind::failed ? registrationFailed(state.failure)
                                                                      : powerHelperSetupInstruction());
        else
            // Without a helper to reach there is no lease to give back.
            appliedFullWake_ = false;
        return endLeaseLoop();
    }
    // The loop stays marked as running until the answer arrives, so it depends on the client
    // completing each call.
    client_->setFullWakeActive(requested_, [blocker = QPointer<SleepBlocker>(this)](
                                               std::optional<PowerHelperError> error) {
        if (!blocker) return;
        blocker->leaseAnswered(error ? std::optional<std::string>(error->errorDescription()) : std::nullopt);
    });
}

void SleepBlocker::leaseAnswered(const std::optional<std::string>& failure) {
    if (!failure) {
        // Takes over what was asked, not what is wanted now. If the last turn ended while the
        // lease was being taken, applied becomes true, wanted is false, and the next step gives
        // the lease back.
        appliedFullWake_ = requested_;
        setLastError(std::nullopt);
        return leaseStep();
    }
    setLastError(*failure);
    if (!requested_) {
        // The helper gives the lease back by itself when the connection ends.
        appliedFullWake_ = false;
        return endLeaseLoop();
    }
    // The loop still counts as running during the wait, so a reconcile meanwhile starts no second
    // one; the step afterwards reads the current wish.
    retryWait_ = timers_->start(retryDelay, [this] {
        retryWait_.reset();
        leaseStep();
    });
}

void SleepBlocker::endLeaseLoop() {
    leaseLoopRunning_ = false;
    // Catches a wish that changed while the loop ran, because the reconcile call made for it
    // returned early.
    if (desiredFullWake_ != requested_) reconcileHelperLease();
}

// The client queues the failed completions before this notice, so a failed give-back has already
// cleared `appliedFullWake_`, and a failed take never set it. Only the loss of a lease actually
// held starts the loop here.
void SleepBlocker::connectionLost() {
    if (!appliedFullWake_) return;
    appliedFullWake_ = false;
    reconcileHelperLease();
}

void SleepBlocker::setHelperState(PowerHelperState state) {
    if (state == helperState_) return;
    // Assigned before the signal, so that a slot reading `helperState` sees the new value.
    helperState_ = std::move(state);
    Q_EMIT changed();
}

void SleepBlocker::setLastError(std::optional<std::string> error) {
    if (error == lastError_) return;
    lastError_ = std::move(error);
    Q_EMIT changed();
}

} // namespace morvane
