#pragma once

// The guest virtual machines as the central store and the agents' guest tools use them: which
// guests the engine may evict first, the clean-up of guests whose chats are gone, the
// re-provisioning of stale base images, a chat's own guest booted, used, acted on and stopped,
// and the work on the base images. This base class answers as a store without a guest runtime
// sees it: boots, commands and actions raise `MacVMError` `unavailable`, queries answer "no
// such guest", lifecycle steps do nothing, no base is built and no work on one can start.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Guests/GuestOS.h"
#include "MorvaneCore/Guests/MacVMBaseProgress.h"
#include "MorvaneCore/Guests/MacVMBaseStatus.h"
#include "MorvaneCore/Guests/MacVMEngine.h"
#include "MorvaneCore/Guests/MacVMResourceSample.h"
#include "MorvaneCore/Guests/MacVMSpec.h"
#include "MorvaneCore/Platform/EventStream.h"
#include "MorvaneProtocol/Identifiers.h"
#include "MorvaneProtocol/JSONValue.h"

namespace morvane {

class MacVMSurfaceHost;

// A running guest as `MacVMManager::ensureRunning` hands it over.
struct MacVMGuest {
    std::string name;
    std::string address;
};

// One computer-use action on a guest's screen; the fields are those of the agent's call.
struct MacVMComputerAction {
    std::string action;
    std::optional<std::int64_t> x;
    std::optional<std::int64_t> y;
    std::optional<std::string> text;
    std::optional<std::string> ref;
    std::optional<std::string> value;
    std::optional<std::string> scrollDirection;
    std::optional<std::int64_t> scrollAmount;
    std::optional<std::int64_t> durationMs;
};

// What an action did: the summary the agent reads and, usually, a base64 JPEG of the screen.
struct MacVMComputerResult {
    std::optional<std::string> imageBase64;
    std::string summary;
};

// One guest of the engine's registry: a live guest, or one saved to disk (then `paused` and
// `suspendedToDisk`, and no address).
struct MacVMEntry {
    std::string name;
    std::optional<std::string> ipAddress;
    GuestOS os = GuestOS::macOS;
    bool paused = false;
    bool resuming = false;
    bool suspendedToDisk = false;
    bool booting = false;
    friend bool operator==(const MacVMEntry&, const MacVMEntry&) = default;
};

// One line of a guest's background log.
struct MacVMLogLine {
    enum class Kind { stdout, stderr, command };
    std::int64_t id = 0;
    Kind kind = Kind::stdout;
    std::string text;
    friend bool operator==(const MacVMLogLine&, const MacVMLogLine&) = default;
};

// The guest the engine is using to maintain a base image, and what it is doing.
struct MacVMMaintenanceInfo {
    std::string name;
    GuestOS os = GuestOS::macOS;
    std::string activity;
    bool booting = false;
    friend bool operator==(const MacVMMaintenanceInfo&, const MacVMMaintenanceInfo&) = default;
};

class MacVMManager {
public:
    virtual ~MacVMManager();
    virtual std::shared_ptr<MacVMEngine> engine() = 0;
    // Tears down the guests (both names of each chat) of every chat not in `activeSessions`.
    virtual boost::asio::awaitable<void> reconcile(std::vector<SessionID> activeSessions) = 0;
    // Removes a chat's guests (after their running work, with `waitForActive`): nothing when
    // all went, else the name of one that could not be removed.
    virtual boost::asio::awaitable<std::optional<std::string>> teardown(SessionID session,
                                                                        bool waitForActive) = 0;
    // Suspends the chat's guest when it runs and nothing uses it.
    virtual boost::asio::awaitable<void> suspendIfIdle(SessionID session) = 0;
    virtual boost::asio::awaitable<void> stop(std::string name) = 0;
    // A chat whose run ended waiting on background work keeps both its guests: they are held
    // (their idle timers cancelled) until released, when each idle timer is armed again unless
    // a process still runs on that guest. Without a guest runtime both do nothing.
    virtual boost::asio::awaitable<void> holdForBackgroundWait(SessionID session);
    virtual boost::asio::awaitable<void> releaseBackgroundWait(SessionID session);

    // A chat's own guest, as its agent's tools use it. Each `ensureRunning` takes one hold on
    // the guest (its idle timer stops) and boots, restores or reuses it; when it raises, the
    // hold is given back. The caller gives each hold back with `finishBookkeeping` (a command)
    // or `finished` (a computer-use call); at no hold left the idle timer runs again, or a
    // guest marked for it is suspended.
    virtual boost::asio::awaitable<MacVMGuest> ensureRunning(MacVMSpec spec);
    virtual boost::asio::awaitable<void> finishBookkeeping(std::string name);
    virtual boost::asio::awaitable<void> finished(std::string name);
    // Takes the reason the guest's last saved state could not be restored (it cold-booted
    // instead), as the sentence the user reads; nothing when it was restored or not tried.
    virtual boost::asio::awaitable<std::optional<std::string>> takeRestoreFailure(std::string name);
    // A shell command through the guest agent. With `asBackgroundWork` it counts as the guest's
    // work in flight and its output is tapped into the guest's background log. Raises
    // `MacVMError` when the guest or its agent fails.
    virtual boost::asio::awaitable<MacVMRunResult> run(std::string name, std::string command,
                                                       std::optional<std::string> workdir,
                                                       std::map<std::string, std::string> env,
                                                       std::optional<std::uint64_t> timeoutNanos,
                                                       bool asBackgroundWork);
    // Carries out one action and counts it as computer use in flight while it runs. An action
    // the guest cannot take (a bad argument, no accessibility agent) comes back as a summary
    // saying so; only a failing guest raises.
    virtual boost::asio::awaitable<MacVMComputerResult> performComputerAction(std::string name,
                                                                              MacVMComputerAction action);
    // Stamps the guest's last computer activity with the current time.
    virtual boost::asio::awaitable<void> markComputerActivity(std::string name);
    // Lifecycle steps of a named guest. None raises: each cancels the guest's idle timer and
    // drops its suspend-when-idle and pinned marks first. `suspend` saves the guest's state to
    // disk and frees its memory and slot (false when it is not live); `resume` brings back a
    // suspended or paused guest (false when it is neither; a state that cannot be restored is
    // cold-booted and left for `takeRestoreFailure`); `restart` stops and boots it in place;
    // `remove` also deletes its disk clone and answers whether a guest existed.
    virtual boost::asio::awaitable<bool> suspend(std::string name);
    virtual boost::asio::awaitable<bool> resume(std::string name);
    virtual boost::asio::awaitable<void> restart(std::string name);
    virtual boost::asio::awaitable<bool> remove(std::string name);

    // The control panel's view of the guests. Without a guest runtime there are none:
    // an empty registry, no maintenance guest and no samples.
    // The registry in the engine's order: the live guests and those saved to disk.
    virtual boost::asio::awaitable<std::vector<MacVMEntry>> runningVMs();
    virtual boost::asio::awaitable<std::optional<MacVMMaintenanceInfo>> baseMaintenanceVM();
    // CPU and memory of the named guest, measured inside it; none when it could not be taken.
    virtual boost::asio::awaitable<std::optional<MacVMResourceSample>> sampleResourceUsage(std::string name);
    // The registry now, then each changed registry; a reader that falls behind sees only the
    // newest. Without a runtime: one empty registry, then the end.
    virtual boost::asio::awaitable<std::unique_ptr<EventStream<std::vector<MacVMEntry>>>> vmChanges();
    // One empty registry, then the end: the changes where no runtime is.
    static std::unique_ptr<EventStream<std::vector<MacVMEntry>>> emptyRegistryStream();
    // The guest's screen as the display surface last showed it; none without one.
    virtual boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>>
    captureScreenData(std::string name);
    // Not in use, and no foreground activity (a command or a computer-use action) for 45 s.
    virtual boost::asio::awaitable<bool> isWaiting(std::string name);
    // A background command runs, or ended within 2.5 s with no foreground activity since.
    virtual boost::asio::awaitable<bool> isWorkingInBackground(std::string name);
    // The lines of the guest's current stretch of background work.
    virtual boost::asio::awaitable<std::vector<MacVMLogLine>> backgroundLog(std::string name);
    // The application's host of guests' screens.
    virtual boost::asio::awaitable<void> setSurfaceHost(std::shared_ptr<MacVMSurfaceHost> host);
    // Shows or hides the hand-over view of a guest that has a display surface.
    virtual boost::asio::awaitable<void> presentOperatorAssist(std::string name, bool visible);

    // The base images, as far as the manager has a builder for them. Without one: no build in
    // flight, empty states, and every piece of work raises `MacVMError` `unavailable`.
    virtual boost::asio::awaitable<std::optional<MacVMBaseProgress>> baseProgress();
    virtual boost::asio::awaitable<std::optional<GuestOS>> baseBuildGuest();
    // Whether the user asked to watch the guest that builds and provisions a base.
    virtual boost::asio::awaitable<void> setBaseObserverRequested(bool requested);
    virtual boost::asio::awaitable<MacVMBaseStatus> currentBaseStatus();
    virtual boost::asio::awaitable<MacVMBaseStatus> currentLinuxBaseStatus();
    // Each returns once the build has ended and raises its failure; a build honours the
    // cancellation of the coroutine that awaits it.
    virtual boost::asio::awaitable<void> buildBaseImage(std::optional<std::string> localRestoreImagePath);
    virtual boost::asio::awaitable<void> buildLinuxBaseImage();
    virtual boost::asio::awaitable<void> deleteBaseImage(bool includingRestoreImages, bool force);
    virtual boost::asio::awaitable<void> deleteLinuxBaseImage(bool force);
    virtual boost::asio::awaitable<void> revalidateBaseMDMPolicy();
    // Cancels a base build or re-provisioning in flight; says what it cancelled.
    virtual boost::asio::awaitable<std::string> forceCancelBaseWork();
    // What was installed into the base: the bundles' paths (empty when none exists any more),
    // the packages that succeeded.
    virtual boost::asio::awaitable<std::vector<std::string>>
    installAppsIntoBase(std::vector<std::string> appPaths);
    virtual boost::asio::awaitable<std::vector<std::string>>
    installPackagesIntoBase(std::vector<std::string> packageIDs);
    // The same into one running guest; raises `MacVMError` `notRunning` when it is not running.
    virtual boost::asio::awaitable<std::vector<std::string>> installApps(std::string name,
                                                                         std::vector<std::string> appPaths);
    virtual boost::asio::awaitable<std::vector<std::string>>
    installPackages(std::string name, std::vector<std::string> packageIDs);

    // A chat's macOS guest: "morvane-mac-", the lower-cased first 8 characters of its id, "-canary".
    static std::string vmName(const SessionID& session);
    // Its Linux guest: "morvane-lin-", the same short form, "-canary".
    static std::string linuxVMName(const SessionID& session);
};

} // namespace morvane
