#pragma once

// The session-level owner of guests: it names each chat's two guests, counts the uses of each
// guest and the commands and computer-use actions in flight, stops a guest once it has stayed
// unused past its idle time-out, suspends a finished chat's guests, holds them while the chat
// waits on background work, tears them down with the chat, and forwards the rest to the engine
// so that its callers hold one object. An actor: its tables are touched only on its own strand,
// and each operation reads them again after every await of the engine.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Guests/MacVMManager.h"
#include "MorvaneCore/Platform/IdleTimers.h"
#include "MorvaneCore/Platform/MonotonicClock.h"

namespace morvane {

class MacVMHostEngine;
class MacVMExecChannel;
class MacVMBaseWork;

class MacVMHostManager final : public MacVMManager, public std::enable_shared_from_this<MacVMHostManager> {
public:
    static constexpr bool isSupported = true;
    static constexpr double defaultIdleTimeoutSeconds = 900;
    // Foreground activity more recent than this means the guest is not waiting on its user.
    static constexpr std::uint64_t waitingThresholdNanos = 45'000'000'000;
    // A background command that ended less than this ago still counts as work.
    static constexpr std::uint64_t backgroundRecencyNanos = 2'500'000'000;
    static constexpr std::uint64_t teardownPollNanos = 200'000'000;
    static constexpr int teardownMaxPolls = 3000;

    // `clock` measures the idle time-outs and the activity queries; none: steady time.
    static std::shared_ptr<MacVMHostManager> make(boost::asio::any_io_executor executor,
                                                  std::shared_ptr<MacVMHostEngine> engine,
                                                  std::shared_ptr<MonotonicClock> clock = nullptr);
    ~MacVMHostManager() override;

    std::shared_ptr<MacVMEngine> engine() override;
    const std::shared_ptr<MacVMHostEngine>& hostEngine() const { return engine_; }

    // ---- Uses --------------------------------------------------------------------------

    boost::asio::awaitable<MacVMGuest> ensureRunning(MacVMSpec spec) override;
    boost::asio::awaitable<void> finished(std::string name) override;
    boost::asio::awaitable<void> finishBookkeeping(std::string name) override;
    // The program and its arguments in the guest, each argument quoted as one shell word. It
    // changes no counter.
    boost::asio::awaitable<std::shared_ptr<MacVMExecChannel>> exec(std::string name,
                                                                   std::optional<std::string> workdir,
                                                                   std::map<std::string, std::string> env,
                                                                   std::vector<std::string> argv);
    boost::asio::awaitable<MacVMRunResult> run(std::string name, std::string command,
                                               std::optional<std::string> workdir,
                                               std::map<std::string, std::string> env,
                                               std::optional<std::uint64_t> timeoutNanos,
                                               bool asBackgroundWork) override;
    boost::asio::awaitable<MacVMComputerResult> performComputerAction(std::string name,
                                                                      MacVMComputerAction action) override;
    boost::asio::awaitable<void> markComputerActivity(std::string name) override;
    boost::asio::awaitable<std::vector<JSONValue>> drainShellEvents(std::string name);

    // ---- Sessions ----------------------------------------------------------------------

    boost::asio::awaitable<void> holdForBackgroundWait(SessionID session) override;
    boost::asio::awaitable<void> releaseBackgroundWait(SessionID session) override;
    boost::asio::awaitable<void> suspendIfIdle(SessionID session) override;
    boost::asio::awaitable<std::optional<std::string>> teardown(SessionID session,
                                                                bool waitForActive) override;
    // Restarts the chat's macOS guest unless it is in use; its Linux guest is left alone.
    boost::asio::awaitable<void> restartSession(SessionID session);
    boost::asio::awaitable<void> reconcile(std::vector<SessionID> activeSessions) override;

    // ---- Lifecycle of one guest --------------------------------------------------------

    boost::asio::awaitable<void> stop(std::string name) override;
    boost::asio::awaitable<bool> suspend(std::string name) override;
    boost::asio::awaitable<bool> resume(std::string name) override;
    boost::asio::awaitable<void> restart(std::string name) override;
    boost::asio::awaitable<bool> remove(std::string name) override;
    boost::asio::awaitable<std::optional<std::string>> takeRestoreFailure(std::string name) override;

    // ---- Queries -----------------------------------------------------------------------

    boost::asio::awaitable<bool> isInUse(std::string name);
    boost::asio::awaitable<bool> isWaiting(std::string name) override;
    boost::asio::awaitable<bool> isWorkingInBackground(std::string name) override;
    boost::asio::awaitable<bool> exists(std::string name);
    boost::asio::awaitable<bool> isPaused(std::string name);
    boost::asio::awaitable<bool> isRunning(std::string name);
    boost::asio::awaitable<std::vector<MacVMLogLine>> backgroundLog(std::string name) override;
    boost::asio::awaitable<std::vector<MacVMEntry>> runningVMs() override;
    boost::asio::awaitable<std::unique_ptr<EventStream<std::vector<MacVMEntry>>>> vmChanges() override;
    boost::asio::awaitable<std::optional<MacVMMaintenanceInfo>> baseMaintenanceVM() override;
    boost::asio::awaitable<std::optional<std::string>> captureScreen(std::string name);
    boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>>
    captureScreenData(std::string name) override;
    boost::asio::awaitable<std::optional<MacVMResourceSample>> sampleResourceUsage(std::string name) override;

    // ---- The engine's settings ---------------------------------------------------------

    boost::asio::awaitable<void> setSurfaceHost(std::shared_ptr<MacVMSurfaceHost> host) override;
    boost::asio::awaitable<void> setBaseObserverRequested(bool requested) override;
    boost::asio::awaitable<void> setEvictionPolicy(EvictionRanker ranker);
    // Shows or hides the hand-over view of a guest that has a display surface; nothing for one
    // without.
    boost::asio::awaitable<void> presentOperatorAssist(std::string name, bool visible) override;
    boost::asio::awaitable<void> reprovisionStaleBaseImagesIfNeeded();

    // ---- The base images ---------------------------------------------------------------

    // The owner of the work on the base images; without one the base calls answer as a manager
    // without a builder does. Set once, before the manager is used.
    void setBaseWork(std::shared_ptr<MacVMBaseWork> work);
    boost::asio::awaitable<std::optional<MacVMBaseProgress>> baseProgress() override;
    boost::asio::awaitable<std::optional<GuestOS>> baseBuildGuest() override;
    boost::asio::awaitable<MacVMBaseStatus> currentBaseStatus() override;
    boost::asio::awaitable<MacVMBaseStatus> currentLinuxBaseStatus() override;
    boost::asio::awaitable<void> buildBaseImage(std::optional<std::string> localRestoreImagePath) override;
    boost::asio::awaitable<void> buildLinuxBaseImage() override;
    boost::asio::awaitable<void> deleteBaseImage(bool includingRestoreImages, bool force) override;
    boost::asio::awaitable<void> deleteLinuxBaseImage(bool force) override;
    boost::asio::awaitable<void> revalidateBaseMDMPolicy() override;
    boost::asio::awaitable<std::string> forceCancelBaseWork() override;
    boost::asio::awaitable<std::vector<std::string>>
    installAppsIntoBase(std::vector<std::string> appPaths) override;
    boost::asio::awaitable<std::vector<std::string>>
    installPackagesIntoBase(std::vector<std::string> packageIDs) override;

    struct Bodies;

private:
    struct ConstructionKey {};

public:
    MacVMHostManager(ConstructionKey, boost::asio::any_io_executor executor,
                     std::shared_ptr<MacVMHostEngine> engine, std::shared_ptr<MonotonicClock> clock);

private:
    // On the strand.
    std::int64_t count(const std::map<std::string, std::int64_t>& counts, const std::string& name) const;
    static void decrement(std::map<std::string, std::int64_t>& counts, const std::string& name);
    void armIdleTimer(const std::string& name);
    // Forgets the timer, the suspend mark and the pin of a guest a lifecycle step takes over.
    void dropIdleState(const std::string& name);

    boost::asio::any_io_executor strand_;
    std::shared_ptr<MacVMHostEngine> engine_;
    std::shared_ptr<MonotonicClock> clock_;
    std::shared_ptr<MacVMBaseWork> baseWork_;

    // On the strand, keyed by guest name.
    std::map<std::string, std::int64_t> active_;
    std::map<std::string, double> idleTimeouts_;
    IdleTimers idleTimers_;
    std::set<std::string> suspendWhenIdle_;
    std::set<std::string> pinned_;
    std::map<std::string, std::int64_t> execInFlight_;
    std::map<std::string, std::int64_t> computerInFlight_;
    std::map<std::string, std::uint64_t> lastExecActiveAt_;
    std::map<std::string, std::uint64_t> lastComputerActiveAt_;
};

} // namespace morvane
