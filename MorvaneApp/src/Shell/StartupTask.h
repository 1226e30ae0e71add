#pragma once

// The main window's start-up task: it loads what the engine graph only constructed, in a fixed
// order, and starts the periodic and detached work that outlives the window.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "Power/SleepBlocker.h"

namespace morvane {

class AppStore;
class MonotonicClock;
class ProviderAvailability;
class SettingsStore;
class UserDefaults;
struct ProviderStatus;

inline constexpr std::string_view blockSleepKey = SleepBlocker::settingKey;
inline constexpr std::uint64_t darkWakeTickNanos = 60'000'000'000ULL;

// Hands the engine the host of guest displays, through which computer use reaches a guest's
// screen and input. The guest runtime provides it; without one there is nothing to host.
class GuestSurfaceInstaller {
public:
    virtual ~GuestSurfaceInstaller() = default;
    virtual boost::asio::awaitable<void> installSurfaceHost() = 0;
};

// What the task hands work to besides the store.
struct StartupServices {
    std::shared_ptr<ProviderAvailability> providers;
    // Turns sleep prevention on or off: the sleep blocker in the application.
    std::function<void(bool)> setSleepPrevention;
    // Installed right after sleep prevention, before anything loads; none: no guest runtime.
    std::shared_ptr<GuestSurfaceInstaller> guestSurface;
    // What the dark-wake tick measures its minute on; it holds the clock, since it may outlive
    // the store.
    std::shared_ptr<MonotonicClock> clock;
    std::uint64_t darkWakeIntervalNanos = darkWakeTickNanos;
    // The mesh's reconciliation during dark wake; the store's when empty.
    std::function<boost::asio::awaitable<void>(AppStore&)> darkWakeReconcile;
    // Where the worktree manager journals its integrations; none when empty.
    std::filesystem::path shipJournals;
    // The install heartbeat, started without waiting for it; not sent when empty.
    std::function<boost::asio::awaitable<void>()> reportHeartbeat;
    // Told once what the first screen shows is loaded (the chats, the activity feed, the
    // to-dos), while the agent tools' probe may still be under way.
    std::function<void()> firstScreenLoaded;
};

// The start-up task, on the main thread. Every store operation it awaits handles its own
// failures; the task raises nothing.
boost::asio::awaitable<void> runStartupTask(std::shared_ptr<AppStore> store, UserDefaults& defaults,
                                            StartupServices services);

// The default model for new chats follows the agent tools that can run: with the model and
// effort the catalog resolves for the connected tools differing from the store's, both go into
// the store and both keys are written; otherwise nothing is written.
boost::asio::awaitable<void> reconcileDefaultModel(std::shared_ptr<AppStore> store, UserDefaults& defaults,
                                                   ProviderAvailability& providers);
// The same choice made from statuses a probe already found. Main thread.
void settleDefaultModel(AppStore& store, UserDefaults& defaults, const std::vector<ProviderStatus>& statuses);

// Every `intervalNanos` on `clock`, while Smart Sleep is on, the mesh's dark-wake
// reconciliation. Runs until the store is gone; the window's closing does not stop it.
void startDarkWakeMeshTick(std::weak_ptr<AppStore> store, const SettingsStore& settings,
                           std::shared_ptr<MonotonicClock> clock, std::uint64_t intervalNanos,
                           std::function<boost::asio::awaitable<void>(AppStore&)> reconcile = {});

} // namespace morvane
