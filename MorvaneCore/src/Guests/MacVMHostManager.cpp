#include "MorvaneCore/Guests/MacVMHostManager.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <boost/asio/strand.hpp>

#include "MorvaneCore/Guests/MacVMBaseWork.h"
#include "MorvaneCore/Guests/MacVMExecChannel.h"
#include "MorvaneCore/Guests/MacVMHostEngine.h"
#include "MorvaneCore/Platform/Check.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneProtocol/Base64.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

// Both guests of a chat, the macOS one first.
std::array<std::string, 2> sessionGuestNames(const SessionID& session) {
    return {MacVMManager::vmName(session), MacVMManager::linuxVMName(session)};
}

std::string quotedArgv(const std::vector<std::string>& argv) {
    std::string body;
    for (const std::string& argument : argv) {
        if (!body.empty()) body += ' ';
        body += MacVMHostEngine::shellQuoted(argument);
    }
    return body;
}

} // namespace

struct MacVMHostManager::Bodies {
    using Self = std::shared_ptr<MacVMHostManager>;

    static void onStrand(const Self& self) { MORVANE_CHECK_ON_STRAND(HeldStrand{self->strand_}); }

    // ---- Uses ------------------------------------------------------------------------

    static asio::awaitable<MacVMGuest> ensureRunning(Self self, MacVMSpec spec) {
        onStrand(self);
        const std::string name = spec.name;
        // Counted before the first await, so an idle stop that runs meanwhile leaves the guest.
        self->idleTimers_.cancel(name);
        self->suspendWhenIdle_.erase(name);
        self->active_[name] += 1;
        self->idleTimeouts_[name] = spec.idleTimeout;
        std::exception_ptr failure;
        try {
            MacVMGuest guest = co_await self->engine_->ensureRunning(std::move(spec));
            co_return guest;
        } catch (...) {
            failure = std::current_exception();
        }
        co_await endUse(self, name);
        std::rethrow_exception(failure);
    }

    // The end of one use: at the last one the idle timer starts, and a suspension asked for
    // while the guest was in use happens now.
    static asio::awaitable<void> endUse(Self self, std::string name) {
        onStrand(self);
        const std::int64_t remaining = self->count(self->active_, name) - 1;
        self->active_[name] = std::max<std::int64_t>(remaining, 0);
        if (remaining > 0) co_return;
        self->armIdleTimer(name);
        if (self->suspendWhenIdle_.erase(name) == 0) co_return;
        const bool suspended = co_await self->engine_->suspend(name);
        // A use that began while the guest was being suspended needs it running.
        if (suspended && self->count(self->active_, name) > 0) co_await self->engine_->resume(name);
    }

    static asio::awaitable<MacVMRunResult> run(Self self, std::string name, std::string command,
                                               std::optional<std::string> workdir,
                                               std::map<std::string, std::string> env,
                                               std::optional<std::uint64_t> timeoutNanos, bool background) {
        onStrand(self);
        if (background) {
            const bool firstOfStretch = self->count(self->execInFlight_, name) == 0;
            self->execInFlight_[name] += 1;
            self->lastExecActiveAt_[name] = self->clock_->nowNanos();
            // The log shows the current stretch of background work only.
            if (firstOfStretch) co_await self->engine_->clearBackgroundLog(name);
        } else {
            self->lastComputerActiveAt_[name] = self->clock_->nowNanos();
        }
        std::exception_ptr failure;
        std::optional<MacVMRunResult> result;
        try {
            result = co_await self->engine_->run(name, std::move(command), std::move(workdir), std::move(env),
                                                 background, timeoutNanos);
        } catch (...) {
            failure = std::current_exception();
        }
        if (background) {
            decrement(self->execInFlight_, name);
            self->lastExecActiveAt_[name] = self->clock_->nowNanos();
        } else {
            self->lastComputerActiveAt_[name] = self->clock_->nowNanos();
        }
        if (failure) std::rethrow_exception(failure);
        co_return std::move(*result);
    }

    static asio::awaitable<MacVMComputerResult> performComputerAction(Self self, std::string name,
                                                                      MacVMComputerAction action) {
        onStrand(self);
        self->computerInFlight_[name] += 1;
        self->lastComputerActiveAt_[name] = self->clock_->nowNanos();
        std::exception_ptr failure;
        std::optional<MacVMComputerResult> result;
        try {
            result = co_await self->engine_->performComputerAction(name, std::move(action));
        } catch (...) {
            failure = std::current_exception();
        }
        decrement(self->computerInFlight_, name);
        self->lastComputerActiveAt_[name] = self->clock_->nowNanos();
        if (failure) std::rethrow_exception(failure);
        co_return std::move(*result);
    }

    static asio::awaitable<void> markComputerActivity(Self self, std::string name) {
        onStrand(self);
        self->lastComputerActiveAt_[name] = self->clock_->nowNanos();
        co_return;
    }

    // ---- Idle policy -----------------------------------------------------------------

    static asio::awaitable<void> idleExpired(std::weak_ptr<MacVMHostManager> weak, std::string name) {
        const Self self = weak.lock();
        if (!self) co_return;
        co_await stopIfIdle(self, std::move(name));
    }

    static asio::awaitable<void> stopIfIdle(Self self, std::string name) {
        onStrand(self);
        // A timer whose sleep ended before a new use began still gets here.
        if (self->count(self->active_, name) != 0) co_return;
        const bool paused = co_await self->engine_->isPaused(name);
        // A guest saved to disk stays there until its next use restores it; one paused in
        // memory still holds its memory and slot.
        if (paused) {
            const bool live = co_await self->engine_->isLive(name);
            if (!live) co_return;
        }
        logInfo(LogCategory::platform, "Stopping the idle guest " + name);
        co_await self->engine_->stop(name);
    }

    static asio::awaitable<void> holdForBackgroundWait(Self self, SessionID session) {
        onStrand(self);
        const std::array<std::string, 2> names = sessionGuestNames(session);
        for (const std::string& name : names) {
            self->pinned_.insert(name);
            self->idleTimers_.cancel(name);
        }
        co_return;
    }

    static asio::awaitable<void> releaseBackgroundWait(Self self, SessionID session) {
        onStrand(self);
        const std::array<std::string, 2> names = sessionGuestNames(session);
        for (const std::string& name : names) {
            if (self->pinned_.erase(name) == 0) continue;
            // The end of its last use arms the timer of a guest still in use.
            if (self->count(self->active_, name) != 0) continue;
            self->armIdleTimer(name);
        }
        co_return;
    }

    static asio::awaitable<void> suspendIfIdle(Self self, SessionID session) {
        onStrand(self);
        const std::array<std::string, 2> names = sessionGuestNames(session);
        for (const std::string& name : names) {
            if (self->count(self->active_, name) > 0) {
                self->suspendWhenIdle_.insert(name);
                continue;
            }
            const bool live = co_await self->engine_->isLive(name);
            if (!live) continue;
            if (self->count(self->active_, name) > 0) {
                self->suspendWhenIdle_.insert(name);
                continue;
            }
            // So that a guest that can only be paused in memory is still stopped in the end.
            if (!self->idleTimers_.pending(name)) self->armIdleTimer(name);
            const bool suspended = co_await self->engine_->suspend(name);
            if (suspended && self->count(self->active_, name) > 0) co_await self->engine_->resume(name);
        }
    }

    static asio::awaitable<std::optional<std::string>> teardown(Self self, SessionID session,
                                                                bool waitForActive) {
        onStrand(self);
        std::optional<std::string> remaining;
        const std::array<std::string, 2> names = sessionGuestNames(session);
        for (const std::string& name : names) {
            // Bounded, so a chat whose work never ends is torn down all the same. A sleep cut
            // short by cancellation counts as a sleep.
            for (int polls = 0;
                 waitForActive && self->count(self->active_, name) > 0 && polls < teardownMaxPolls; ++polls)
                co_await sleepFor(*self->clock_, teardownPollNanos);
            self->dropIdleState(name);
            self->active_.erase(name);
            self->idleTimeouts_.erase(name);
            const bool removed = co_await self->engine_->remove(name);
            if (removed) continue;
            const bool exists = co_await self->engine_->vmExists(name);
            if (exists) remaining = name;
        }
        co_return remaining;
    }

    static asio::awaitable<void> restartSession(Self self, SessionID session) {
        onStrand(self);
        const std::string name = MacVMManager::vmName(session);
        if (self->count(self->active_, name) != 0) co_return;
        self->dropIdleState(name);
        co_await self->engine_->restart(name);
    }

    // ---- Lifecycle of one guest ------------------------------------------------------

    static asio::awaitable<void> stop(Self self, std::string name) {
        onStrand(self);
        self->dropIdleState(name);
        self->active_.erase(name);
        co_await self->engine_->stop(std::move(name));
    }

    static asio::awaitable<bool> suspend(Self self, std::string name) {
        onStrand(self);
        self->dropIdleState(name);
        co_return co_await self->engine_->suspend(std::move(name));
    }

    static asio::awaitable<void> restart(Self self, std::string name) {
        onStrand(self);
        self->dropIdleState(name);
        co_await self->engine_->restart(std::move(name));
    }

    static asio::awaitable<bool> remove(Self self, std::string name) {
        onStrand(self);
        self->dropIdleState(name);
        self->active_.erase(name);
        self->idleTimeouts_.erase(name);
        co_return co_await self->engine_->remove(std::move(name));
    }

    // ---- Queries ---------------------------------------------------------------------

    static asio::awaitable<bool> isInUse(Self self, std::string name) {
        onStrand(self);
        co_return self->count(self->active_, name) > 0;
    }

    static asio::awaitable<bool> isWaiting(Self self, std::string name) {
        onStrand(self);
        if (self->count(self->active_, name) > 0) co_return false;
        const auto last = self->lastComputerActiveAt_.find(name);
        if (last != self->lastComputerActiveAt_.end() &&
            self->clock_->nowNanos() - last->second < waitingThresholdNanos)
            co_return false;
        co_return true;
    }

    static asio::awaitable<bool> isWorkingInBackground(Self self, std::string name) {
        onStrand(self);
        // A computer-use action in progress puts the work in the foreground.
        if (self->count(self->computerInFlight_, name) != 0) co_return false;
        if (self->count(self->execInFlight_, name) > 0) co_return true;
        const auto lastExec = self->lastExecActiveAt_.find(name);
        if (lastExec == self->lastExecActiveAt_.end() ||
            self->clock_->nowNanos() - lastExec->second >= backgroundRecencyNanos)
            co_return false;
        const auto lastComputer = self->lastComputerActiveAt_.find(name);
        if (lastComputer != self->lastComputerActiveAt_.end() && lastComputer->second > lastExec->second)
            co_return false;
        co_return true;
    }
};

std::shared_ptr<MacVMHostManager> MacVMHostManager::make(asio::any_io_executor executor,
                                                         std::shared_ptr<MacVMHostEngine> engine,
                                                         std::shared_ptr<MonotonicClock> clock) {
    return std::make_shared<MacVMHostManager>(ConstructionKey{}, std::move(executor), std::move(engine),
                                              std::move(clock));
}

MacVMHostManager::MacVMHostManager(ConstructionKey, asio::any_io_executor executor,
                                   std::shared_ptr<MacVMHostEngine> engine,
                                   std::shared_ptr<MonotonicClock> clock)
    : strand_(asio::make_strand(executor)), engine_(std::move(engine)),
      clock_(clock ? std::move(clock) : MonotonicClock::steady(executor)),
      idleTimers_(strand_, clock_, LogCategory::platform) {
    MORVANE_CHECK(engine_ != nullptr, "a guest manager needs an engine");
}

MacVMHostManager::~MacVMHostManager() = default;

std::shared_ptr<MacVMEngine> MacVMHostManager::engine() {
    return engine_;
}

std::int64_t MacVMHostManager::count(const std::map<std::string, std::int64_t>& counts,
                                     const std::string& name) const {
    const auto found = counts.find(name);
    return found == counts.end() ? 0 : found->second;
}

void MacVMHostManager::decrement(std::map<std::string, std::int64_t>& counts, const std::string& name) {
    std::int64_t& value = counts[name];
    value = std::max<std::int64_t>(value - 1, 0);
}

void MacVMHostManager::armIdleTimer(const std::string& name) {
    idleTimers_.cancel(name);
    if (pinned_.contains(name)) return;
    const auto timeout = idleTimeouts_.find(name);
    const std::uint64_t nanos = IdleTimers::timeoutNanos(
        timeout == idleTimeouts_.end() ? std::nullopt : std::optional(timeout->second),
        defaultIdleTimeoutSeconds);
    std::weak_ptr<MacVMHostManager> weak = weak_from_this();
    idleTimers_.arm(name, nanos,
                    [weak](std::string expired) { return Bodies::idleExpired(weak, std::move(expired)); });
}

void MacVMHostManager::dropIdleState(const std::string& name) {
    idleTimers_.cancel(name);
    suspendWhenIdle_.erase(name);
    pinned_.erase(name);
}

// ---- Operations --------------------------------------------------------------------------

asio::awaitable<MacVMGuest> MacVMHostManager::ensureRunning(MacVMSpec spec) {
    co_return co_await onStrand(strand_, &Bodies::ensureRunning, shared_from_this(), std::move(spec));
}

asio::awaitable<void> MacVMHostManager::finished(std::string name) {
    co_await onStrand(strand_, &Bodies::endUse, shared_from_this(), std::move(name));
}

asio::awaitable<void> MacVMHostManager::finishBookkeeping(std::string name) {
    co_await onStrand(strand_, &Bodies::endUse, shared_from_this(), std::move(name));
}

asio::awaitable<std::shared_ptr<MacVMExecChannel>>
MacVMHostManager::exec(std::string name, std::optional<std::string> workdir,
                       std::map<std::string, std::string> env, std::vector<std::string> argv) {
    co_return co_await engine_->openExecChannel(std::move(name), std::move(workdir), std::move(env),
                                                quotedArgv(argv));
}

asio::awaitable<MacVMRunResult> MacVMHostManager::run(std::string name, std::string command,
                                                      std::optional<std::string> workdir,
                                                      std::map<std::string, std::string> env,
                                                      std::optional<std::uint64_t> timeoutNanos,
                                                      bool asBackgroundWork) {
    co_return co_await onStrand(strand_, &Bodies::run, shared_from_this(), std::move(name),
                                std::move(command), std::move(workdir), std::move(env), timeoutNanos,
                                asBackgroundWork);
}

asio::awaitable<MacVMComputerResult> MacVMHostManager::performComputerAction(std::string name,
                                                                             MacVMComputerAction action) {
    co_return co_await onStrand(strand_, &Bodies::performComputerAction, shared_from_this(), std::move(name),
                                std::move(action));
}

asio::awaitable<void> MacVMHostManager::markComputerActivity(std::string name) {
    co_await onStrand(strand_, &Bodies::markComputerActivity, shared_from_this(), std::move(name));
}

asio::awaitable<std::vector<JSONValue>> MacVMHostManager::drainShellEvents(std::string name) {
    co_return co_await engine_->drainShellEvents(std::move(name));
}

asio::awaitable<void> MacVMHostManager::holdForBackgroundWait(SessionID session) {
    co_await onStrand(strand_, &Bodies::holdForBackgroundWait, shared_from_this(), std::move(session));
}

asio::awaitable<void> MacVMHostManager::releaseBackgroundWait(SessionID session) {
    co_await onStrand(strand_, &Bodies::releaseBackgroundWait, shared_from_this(), std::move(session));
}

asio::awaitable<void> MacVMHostManager::suspendIfIdle(SessionID session) {
    co_await onStrand(strand_, &Bodies::suspendIfIdle, shared_from_this(), std::move(session));
}

asio::awaitable<std::optional<std::string>> MacVMHostManager::teardown(SessionID session,
                                                                       bool waitForActive) {
    co_return co_await onStrand(strand_, &Bodies::teardown, shared_from_this(), std::move(session),
                                waitForActive);
}

asio::awaitable<void> MacVMHostManager::restartSession(SessionID session) {
    co_await onStrand(strand_, &Bodies::restartSession, shared_from_this(), std::move(session));
}

asio::awaitable<void> MacVMHostManager::reconcile(std::vector<SessionID> activeSessions) {
    std::vector<std::string> keep;
    for (const SessionID& session : activeSessions)
        for (std::string& name : sessionGuestNames(session))
            keep.push_back(std::move(name));
    co_await engine_->reconcileDisk(std::move(keep));
}

asio::awaitable<void> MacVMHostManager::stop(std::string name) {
    co_await onStrand(strand_, &Bodies::stop, shared_from_this(), std::move(name));
}

asio::awaitable<bool> MacVMHostManager::suspend(std::string name) {
    co_return co_await onStrand(strand_, &Bodies::suspend, shared_from_this(), std::move(name));
}

asio::awaitable<bool> MacVMHostManager::resume(std::string name) {
    co_return co_await engine_->resume(std::move(name));
}

asio::awaitable<void> MacVMHostManager::restart(std::string name) {
    co_await onStrand(strand_, &Bodies::restart, shared_from_this(), std::move(name));
}

asio::awaitable<bool> MacVMHostManager::remove(std::string name) {
    co_return co_await onStrand(strand_, &Bodies::remove, shared_from_this(), std::move(name));
}

asio::awaitable<std::optional<std::string>> MacVMHostManager::takeRestoreFailure(std::string name) {
    co_return co_await engine_->takeRestoreFailure(std::move(name));
}

asio::awaitable<bool> MacVMHostManager::isInUse(std::string name) {
    co_return co_await onStrand(strand_, &Bodies::isInUse, shared_from_this(), std::move(name));
}

asio::awaitable<bool> MacVMHostManager::isWaiting(std::string name) {
    co_return co_await onStrand(strand_, &Bodies::isWaiting, shared_from_this(), std::move(name));
}

asio::awaitable<bool> MacVMHostManager::isWorkingInBackground(std::string name) {
    co_return co_await onStrand(strand_, &Bodies::isWorkingInBackground, shared_from_this(), std::move(name));
}

asio::awaitable<bool> MacVMHostManager::exists(std::string name) {
    co_return co_await engine_->vmExists(std::move(name));
}

asio::awaitable<bool> MacVMHostManager::isPaused(std::string name) {
    co_return co_await engine_->isPaused(std::move(name));
}

asio::awaitable<bool> MacVMHostManager::isRunning(std::string name) {
    co_return co_await engine_->isLive(std::move(name));
}

asio::awaitable<std::vector<MacVMLogLine>> MacVMHostManager::backgroundLog(std::string name) {
    co_return co_await engine_->backgroundLog(std::move(name));
}

asio::awaitable<std::vector<MacVMEntry>> MacVMHostManager::runningVMs() {
    co_return co_await engine_->runningVMs();
}

asio::awaitable<std::unique_ptr<EventStream<std::vector<MacVMEntry>>>> MacVMHostManager::vmChanges() {
    co_return co_await engine_->changes();
}

asio::awaitable<std::optional<MacVMMaintenanceInfo>> MacVMHostManager::baseMaintenanceVM() {
    co_return co_await engine_->baseMaintenanceVM();
}

asio::awaitable<std::optional<std::string>> MacVMHostManager::captureScreen(std::string name) {
    std::optional<std::vector<std::uint8_t>> data = co_await engine_->captureScreenData(std::move(name));
    if (!data) co_return std::nullopt;
    co_return base64::encode(*data);
}

asio::awaitable<std::optional<std::vector<std::uint8_t>>>
MacVMHostManager::captureScreenData(std::string name) {
    co_return co_await engine_->captureScreenData(std::move(name));
}

asio::awaitable<std::optional<MacVMResourceSample>> MacVMHostManager::sampleResourceUsage(std::string name) {
    co_return co_await engine_->sampleResourceUsage(std::move(name));
}

asio::awaitable<void> MacVMHostManager::setBaseObserverRequested(bool requested) {
    // The builder keeps the flag of its own work and shows the window through the engine.
    if (baseWork_)
        co_await baseWork_->setBaseObserverRequested(requested);
    else
        co_await engine_->setBaseObserverRequested(requested);
}

asio::awaitable<void> MacVMHostManager::setSurfaceHost(std::shared_ptr<MacVMSurfaceHost> host) {
    co_await engine_->setSurfaceHost(std::move(host));
}

asio::awaitable<void> MacVMHostManager::setEvictionPolicy(EvictionRanker ranker) {
    co_await engine_->setEvictionRanker(std::move(ranker));
}

asio::awaitable<void> MacVMHostManager::presentOperatorAssist(std::string name, bool visible) {
    co_await engine_->presentOperatorAssist(std::move(name), visible);
}

asio::awaitable<void> MacVMHostManager::reprovisionStaleBaseImagesIfNeeded() {
    co_await engine_->reprovisionStaleBaseIfNeeded(MacVMBase::macOSGuest);
    co_await engine_->reprovisionStaleBaseIfNeeded(MacVMBase::linuxGuest);
}

// ---- The base images ----------------------------------------------------------------------

void MacVMHostManager::setBaseWork(std::shared_ptr<MacVMBaseWork> work) {
    baseWork_ = std::move(work);
}

asio::awaitable<std::optional<MacVMBaseProgress>> MacVMHostManager::baseProgress() {
    if (!baseWork_) co_return co_await MacVMManager::baseProgress();
    co_return co_await baseWork_->baseProgress();
}

asio::awaitable<std::optional<GuestOS>> MacVMHostManager::baseBuildGuest() {
    if (!baseWork_) co_return co_await MacVMManager::baseBuildGuest();
    co_return co_await baseWork_->baseBuildGuest();
}

asio::awaitable<MacVMBaseStatus> MacVMHostManager::currentBaseStatus() {
    if (!baseWork_) co_return co_await MacVMManager::currentBaseStatus();
    co_return co_await baseWork_->currentBaseStatus();
}

asio::awaitable<MacVMBaseStatus> MacVMHostManager::currentLinuxBaseStatus() {
    if (!baseWork_) co_return co_await MacVMManager::currentLinuxBaseStatus();
    co_return co_await baseWork_->currentLinuxBaseStatus();
}

asio::awaitable<void> MacVMHostManager::buildBaseImage(std::optional<std::string> localRestoreImagePath) {
    if (!baseWork_) co_return co_await MacVMManager::buildBaseImage(std::move(localRestoreImagePath));
    co_await baseWork_->buildBaseImage(std::move(localRestoreImagePath));
}

asio::awaitable<void> MacVMHostManager::buildLinuxBaseImage() {
    if (!baseWork_) co_return co_await MacVMManager::buildLinuxBaseImage();
    co_await baseWork_->buildLinuxBaseImage();
}

asio::awaitable<void> MacVMHostManager::deleteBaseImage(bool includingRestoreImages, bool force) {
    if (!baseWork_) co_return co_await MacVMManager::deleteBaseImage(includingRestoreImages, force);
    co_await baseWork_->deleteBaseImage(includingRestoreImages, force);
}

asio::awaitable<void> MacVMHostManager::deleteLinuxBaseImage(bool force) {
    if (!baseWork_) co_return co_await MacVMManager::deleteLinuxBaseImage(force);
    co_await baseWork_->deleteLinuxBaseImage(force);
}

asio::awaitable<void> MacVMHostManager::revalidateBaseMDMPolicy() {
    if (!baseWork_) co_return co_await MacVMManager::revalidateBaseMDMPolicy();
    co_await baseWork_->revalidateBaseMDMPolicy();
}

asio::awaitable<std::string> MacVMHostManager::forceCancelBaseWork() {
    if (!baseWork_) co_return co_await MacVMManager::forceCancelBaseWork();
    co_return co_await baseWork_->forceCancelBaseWork();
}

asio::awaitable<std::vector<std::string>>
MacVMHostManager::installAppsIntoBase(std::vector<std::string> appPaths) {
    if (!baseWork_) co_return co_await MacVMManager::installAppsIntoBase(std::move(appPaths));
    co_return co_await baseWork_->installAppsIntoBase(std::move(appPaths));
}

asio::awaitable<std::vector<std::string>>
MacVMHostManager::installPackagesIntoBase(std::vector<std::string> packageIDs) {
    if (!baseWork_) co_return co_await MacVMManager::installPackagesIntoBase(std::move(packageIDs));
    co_return co_await baseWork_->installPackagesIntoBase(std::move(packageIDs));
}

} // namespace morvane
