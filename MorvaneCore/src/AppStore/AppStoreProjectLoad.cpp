// The store's project lists, and what follows from them: this Mac's runner presence and the
// Linux-container service, which the guests bring in line with the projects.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "AppStoreWork.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/Guests/Guests.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/MonotonicClock.h"
#include "MorvaneCore/Store/SessionMetadataStore.h"

namespace morvane {
namespace {

namespace asio = boost::asio;

constexpr std::uint64_t nanosPerSecond = 1'000'000'000;
// A burst of presence requests publishes once, this long after the last of them.
constexpr std::uint64_t presenceDebounceNanos = 2 * nanosPerSecond;

// The task holds the store weakly and its clock strongly: the clock must outlive a sleep that
// the store's end does not cut short.
asio::awaitable<void> publishPresenceAfterDebounce(std::weak_ptr<AppStore> weakStore,
                                                   std::shared_ptr<MonotonicClock> clock, TaskHandle task) {
    co_await sleepFor(*clock, presenceDebounceNanos);
    if (task.isCancelled()) co_return;
    const auto store = weakStore.lock();
    if (!store) co_return;
    co_await store->publishRunnerPresenceNow();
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
    guests_->reconcileContainerService();
}

void AppStore::publishRunnerPresence() {
    if (const auto& pending = presencePublishTask()) pending->cancel();
    auto body = [weakStore = weak_from_this(), clock = monotonicClock_](TaskHandle task) {
        return publishPresenceAfterDebounce(weakStore, clock, std::move(task));
    };
    setPresencePublishTask(startMainTask(std::move(body)));
}

} // namespace morvane
