// The store's project lists, and what follows from them: this computer's runner presence and the
// Linux-container service, which the guests bring in line with the projects.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "AppStoreWork.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/Guests/Guests.h"
#include "MorvaneCore/AppStore/Runners/Runners.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Store/SessionMetadataStore.h"

namespace morvane {

namespace asio = boost::asio;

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

    runners_->publishRunnerPresence();
    guests_->reconcileContainerService();
}

} // namespace morvane
