// The Linux-container sandboxes as the store drives them: removing a project's or a chat's
// containers and telling the user when that failed, and retiring the shared control container
// once no live chat needs it.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "AppStoreWork.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/Containers/ContainerManager.h"
#include "MorvaneCore/Containers/RuncContainerRuntime.h"
#include "MorvaneCore/Git/ProjectControl.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Store/SessionMetadataStore.h"

namespace morvane {

namespace asio = boost::asio;

asio::awaitable<void> AppStore::cleanupProjectContainers(ProjectID project, bool waitForActive) {
    const std::shared_ptr<ContainerManager> manager = containerManager();
    if (!manager) co_return;
    auto self = shared_from_this();
    std::vector<Session> sessions;
    if (const auto& db = database()) {
        try {
            auto read = [db, project] { return db->loadSessions(project); };
            sessions = co_await app_store_work::onBlocking(blockingExecutor(), std::move(read));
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

void AppStore::reportSandboxCleanupFailures(std::vector<std::string> containerNames) {
    if (containerNames.empty()) return;
    std::string joined;
    for (const auto& name : containerNames) {
        if (!joined.empty()) joined += ' ';
        joined += name;
    }
    setLastError("Couldn't remove sandbox container(s): " + joined + ". " +
                 "Remove manually with: " + RuncContainerRuntime::manualRemovalCommand(containerNames));
}

asio::awaitable<void> AppStore::reapSharedControlContainerIfUnused() {
    const std::shared_ptr<ContainerManager> manager = containerManager();
    if (!manager) co_return;
    // Decided on one reading of the rows, controllers and projects; a chat that starts while
    // the teardown runs brings the container up again through the manager.
    for (const auto& row : summaries()) {
        if (row.archived) continue;
        const auto controller = controllers().find(row.id);
        if (controller == controllers().end() || !controller->second) continue;
        const auto project = projectsByID().find(row.projectID);
        if (project == projectsByID().end()) continue;
        if (project->second.usesSharedControlContainer(isMorvaneControlled(project->second))) co_return;
    }
    auto self = shared_from_this();
    co_await manager->teardownShared();
}

} // namespace morvane
