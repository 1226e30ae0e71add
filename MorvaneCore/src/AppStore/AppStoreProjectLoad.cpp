// The store's project lists, and what follows from them: this Mac's runner presence and the
// Linux-container service with its periodic image check.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "AppStoreWork.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/Containers/ContainerManager.h"
#include "MorvaneCore/Git/ProjectCloner.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/MonotonicClock.h"
#include "MorvaneCore/Settings/ContainerServiceSettings.h"
#include "MorvaneCore/Store/SessionMetadataStore.h"

namespace morvane {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace settings = ContainerServiceSettings;

constexpr std::uint64_t nanosPerSecond = 1'000'000'000;
// A burst of presence requests publishes once, this long after the last of them.
constexpr std::uint64_t presenceDebounceNanos = 2 * nanosPerSecond;
// The image check is a registry round trip: kept off the start-up path, then a few times a day.
constexpr std::uint64_t firstImageCheckDelayNanos = 20 * nanosPerSecond;
constexpr std::uint64_t imageCheckIntervalNanos = 21'600 * nanosPerSecond;

// A path with its symbolic links resolved; a path that does not exist has none to resolve and
// is taken as it was written.
std::string resolvedOrAsWritten(const std::string& path) {
    std::error_code error;
    const fs::path resolved = fs::canonical(path, error);
    if (error) return path;
    return resolved.string();
}

bool liesIn(const std::string& path, const std::string& base) {
    if (path == base) return true;
    return path.size() > base.size() && path.compare(0, base.size(), base) == 0 && path[base.size()] == '/';
}

bool anyControlProject(const std::map<ProjectID, Project>& projects) {
    const std::string base = resolvedOrAsWritten(ProjectCloner::controlBase());
    return std::any_of(projects.begin(), projects.end(), [&](const auto& entry) {
        return liesIn(resolvedOrAsWritten(entry.second.rootPath), base);
    });
}

void enableContainerService(SettingsStore& defaults) {
    try {
        settings::enableService(defaults);
    } catch (...) {
        logDroppedError(LogCategory::store, "Could not turn the container service on");
    }
}

// The first launch turns the service on when repositories already lie in the Control folder
// (left there by an earlier installation); the mark is written only once that is settled, so a
// failed write is retried on the next launch.
void reconcileFirstLaunch(SettingsStore& defaults) {
    if (settings::readBoolean(defaults, settings::didCompleteFirstLaunchKey)) return;
    try {
        if (!ProjectCloner::controlledRemnants().empty()) settings::enableService(defaults);
        defaults.set(settings::didCompleteFirstLaunchKey, true);
    } catch (...) {
        logDroppedError(LogCategory::store, "Could not record the first launch's container-service check");
    }
}

// Both tasks hold the store weakly and their clock strongly: the clock must outlive a sleep
// that the store's end does not cut short.
asio::awaitable<void> publishPresenceAfterDebounce(std::weak_ptr<AppStore> weakStore,
                                                   std::shared_ptr<MonotonicClock> clock, TaskHandle task) {
    co_await sleepFor(*clock, presenceDebounceNanos);
    if (task.isCancelled()) co_return;
    const auto store = weakStore.lock();
    if (!store) co_return;
    co_await store->publishRunnerPresenceNow();
}

asio::awaitable<void> checkImageOnce(std::weak_ptr<AppStore> weakStore) {
    std::shared_ptr<ContainerEngine> engine;
    {
        const auto store = weakStore.lock();
        if (!store) co_return;
        const auto& manager = store->containerManager();
        if (!manager || !settings::serviceEnabled(store->userDefaults())) co_return;
        engine = manager->engine();
    }
    if (!engine) co_return;
    // The check runs on the engine's actor for as long as the registry takes; the store is not
    // kept alive for it.
    std::optional<ImageUpdateStatus> status;
    try {
        status = co_await engine->checkDefaultImageUpdate();
    } catch (...) {
        logDroppedError(LogCategory::store, "The container image check failed");
    }
    if (!status) co_return;
    const auto store = weakStore.lock();
    if (!store) co_return;
    store->setImageUpdateStatus(std::move(*status));
}

asio::awaitable<void> runImageUpdateChecks(std::weak_ptr<AppStore> weakStore,
                                           std::shared_ptr<MonotonicClock> clock, TaskHandle task) {
    co_await sleepFor(*clock, firstImageCheckDelayNanos);
    while (!task.isCancelled() && !weakStore.expired()) {
        co_await checkImageOnce(weakStore);
        // A cancel that arrived during the check reached no sleep; it must not wait 6 hours.
        if (task.isCancelled()) co_return;
        co_await sleepFor(*clock, imageCheckIntervalNanos);
    }
}

} // namespace

asio::awaitable<void> AppStore::loadProjects() {
    std::vector<Project> loaded;
    bool read = false;
    if (const auto& db = database()) {
        try {
            auto reading = [db] { return db->loadProjects(); };
            loaded = co_await app_store_work::onBlocking(blockingExecutor(), std::move(reading));
            read = true;
        } catch (...) {
            logDroppedError(LogCategory::store, "Could not read the projects");
            loaded.clear();
        }
    }
    // The dashboard counts the stored projects as well: it follows a project added or removed
    // at once, not at the next visit of the home page.
    if (read && dashboard().projects != static_cast<std::int64_t>(loaded.size())) {
        DashboardStats stats = dashboard();
        stats.projects = static_cast<std::int64_t>(loaded.size());
        setDashboard(stats);
    }

    std::vector<Project> active;
    std::vector<Project> archived;
    std::map<ProjectID, Project> byID;
    for (const auto& project : loaded) {
        (project.archivedAt ? archived : active).push_back(project);
        byID.insert_or_assign(project.id, project);
    }
    setProjects(
        stableSorted(std::move(active), [](const Project& a, const Project& b) { return nameOrder(a, b); }));
    setArchivedProjects(stableSorted(
        std::move(archived), [](const Project& a, const Project& b) { return archivedNewestFirst(a, b); }));
    setProjectsByID(std::move(byID));

    // Descriptors of projects that are gone must not reach the mesh.
    setProjectDescriptorCache(keepingKnownProjects(projectDescriptorCache(), projectsByID()));

    publishRunnerPresence();
    reconcileContainerService();
}

void AppStore::publishRunnerPresence() {
    if (const auto& pending = presencePublishTask()) pending->cancel();
    auto body = [weakStore = weak_from_this(), clock = monotonicClock_](TaskHandle task) {
        return publishPresenceAfterDebounce(weakStore, clock, std::move(task));
    };
    setPresencePublishTask(startMainTask(std::move(body)));
}

void AppStore::reconcileContainerService() {
    SettingsStore& defaults = userDefaults();
    reconcileFirstLaunch(defaults);
    // Control projects run in the shared control container, so the service stays on (and its
    // switch locked) while one exists; losing the last one unlocks the switch but leaves it on.
    if (anyControlProject(projectsByID())) {
        enableContainerService(defaults);
        setContainerServiceLockedOn(true);
    } else {
        setContainerServiceLockedOn(false);
    }
    startImageUpdateChecksIfNeeded();
}

void AppStore::startImageUpdateChecksIfNeeded() {
    if (const auto& running = imageUpdateCheckTask()) running->cancel();
    const SettingsStore& defaults = userDefaults();
    if (!containerManager() || !settings::serviceEnabled(defaults) ||
        !settings::autoCheckImageUpdates(defaults)) {
        setImageUpdateCheckTask(std::nullopt);
        return;
    }
    auto body = [weakStore = weak_from_this(), clock = monotonicClock_](TaskHandle task) {
        return runImageUpdateChecks(weakStore, clock, std::move(task));
    };
    setImageUpdateCheckTask(startMainTask(std::move(body)));
}

} // namespace morvane
