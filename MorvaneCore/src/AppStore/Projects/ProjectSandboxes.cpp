// The Linux-container sandboxes of projects: removing a project's containers, telling the user
// when a removal failed, and retiring the shared control container once no live chat needs it.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "MorvaneCore/AppStore/Projects/ProjectRegistry.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/AppStore/State/SharedOperations.h"
#include "MorvaneCore/Containers/ContainerManager.h"
#include "MorvaneCore/Containers/RuncContainerRuntime.h"
#include "MorvaneCore/Git/ProjectControl.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneCore/Store/SessionMetadataStore.h"

namespace morvane {

namespace asio = boost::asio;

asio::awaitable<void> ProjectRegistry::cleanupProjectContainers(ProjectID project, bool waitForActive) {
    const std::shared_ptr<ContainerManager> manager = state_.containerManager();
    if (!manager) co_return;
    auto self = state_.sharedState();
    std::vector<Session> sessions;
    if (const auto& db = state_.database()) {
        try {
            auto read = [db, project] { return db->loadSessions(project); };
            sessions = co_await callOn(state_.blockingExecutor(), std::move(read));
        } catch (...) {
            logDroppedError(LogCategory::store, "Could not read the chats of " + project.rawValue() +
                                                    " to remove their containers");
            co_return;
        }
    }
    // One at a time: a removal may wait minutes for a busy container, and the engine is not
    // asked to tear several down at once.
    std::vector<std::string> failed;
    for (const auto& session : sessions) {
        std::optional<std::string> name = co_await manager->teardown(session.id, waitForActive);
        if (name) failed.push_back(std::move(*name));
    }
    reportSandboxCleanupFailures(std::move(failed));
}

void ProjectRegistry::reportSandboxCleanupFailures(std::vector<std::string> containerNames) {
    morvane::reportSandboxCleanupFailures(state_, containerNames);
}

asio::awaitable<void> ProjectRegistry::reapSharedControlContainerIfUnused() {
    const std::shared_ptr<ContainerManager> manager = state_.containerManager();
    if (!manager) co_return;
    // Decided on one reading of the rows, controllers and projects; a chat that starts while
    // the teardown runs brings the container up again through the manager.
    for (const auto& row : state_.summaries()) {
        if (row.archived) continue;
        const auto controller = state_.controllers().find(row.id);
        if (controller == state_.controllers().end() || !controller->second) continue;
        const auto project = state_.projectsByID().find(row.projectID);
        if (project == state_.projectsByID().end()) continue;
        if (project->second.usesSharedControlContainer(isMorvaneControlled(project->second))) co_return;
    }
    auto self = state_.sharedState();
    co_await manager->teardownShared();
}

} // namespace morvane
