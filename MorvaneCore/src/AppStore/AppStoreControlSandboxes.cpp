// The Linux-container sandboxes as the store drives them: removing a project's or a chat's
// containers and telling the user when that failed, retiring the shared control container once
// no live chat needs it, the controls of the shared containers, and the check for a newer image.

#include <exception>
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
#include "MorvaneCore/Guests/MacVMManager.h"
#include "MorvaneCore/Platform/ErrorDescription.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Settings/ContainerServiceSettings.h"
#include "MorvaneCore/Store/SessionMetadataStore.h"

namespace morvane {

namespace asio = boost::asio;
namespace settings = ContainerServiceSettings;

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

asio::awaitable<void> AppStore::stopControlVM(std::string name) {
    const std::shared_ptr<MacVMManager> manager = macVMManager();
    if (!manager) co_return;
    auto self = shared_from_this();
    co_await manager->stop(std::move(name));
}

asio::awaitable<void> AppStore::recreateControlSandbox() {
    const std::shared_ptr<ContainerManager> manager = containerManager();
    if (!manager) co_return;
    auto self = shared_from_this();
    co_await manager->recreateShared();
}

asio::awaitable<void> AppStore::restartControlSandbox() {
    const std::shared_ptr<ContainerManager> manager = containerManager();
    if (!manager) co_return;
    auto self = shared_from_this();
    co_await manager->restartShared();
}

asio::awaitable<void> AppStore::reclaimControlMemory() {
    const std::shared_ptr<ContainerManager> manager = containerManager();
    if (!manager) co_return;
    const std::shared_ptr<ContainerEngine> engine = manager->engine();
    if (!engine) co_return;
    auto self = shared_from_this();
    co_await engine->adjustBalloons(0);
}

asio::awaitable<std::vector<AgentCLIUpdateResult>> AppStore::updateControlAgentCLIs() {
    const std::shared_ptr<ContainerManager> manager = containerManager();
    if (!manager) co_return std::vector<AgentCLIUpdateResult>{};
    auto self = shared_from_this();
    std::vector<AgentCLIUpdateResult> results = co_await manager->updateAgentCLIs();
    co_return results;
}

asio::awaitable<ImageUpdateStatus> AppStore::checkForImageUpdate(bool userInitiated) {
    const std::shared_ptr<ContainerManager> manager = containerManager();
    if (!manager || !settings::serviceEnabled(userDefaults())) co_return imageUpdateStatus();
    const std::shared_ptr<ContainerEngine> engine = manager->engine();
    if (!engine) co_return imageUpdateStatus();
    auto self = shared_from_this();
    if (userInitiated) setImageUpdateStatus(ImageUpdateStatus::checking());
    // The engine reports a failed check as `unknown`; one that raises anyway must not leave the
    // settings pane showing a check that never ends.
    std::optional<ImageUpdateStatus> verdict;
    std::exception_ptr failure;
    try {
        verdict = co_await engine->checkDefaultImageUpdate();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        logDroppedError(LogCategory::store, "The container image check failed", failure);
        verdict = ImageUpdateStatus::unknown(describe(failure));
    }
    setImageUpdateStatus(*verdict);
    co_return std::move(*verdict);
}

asio::awaitable<void> AppStore::applyImageUpdate() {
    // Without a manager nothing was recreated, so the image is no newer than before: saying
    // "up to date" then would report an update that never happened.
    const std::shared_ptr<ContainerManager> manager = containerManager();
    if (!manager) co_return;
    auto self = shared_from_this();
    co_await manager->recreateShared();
    setImageUpdateStatus(ImageUpdateStatus::upToDate());
}

} // namespace morvane
