// What the sidebar's rows ask of the store besides its lists: whether a project has chats at
// work, the state of its shared trunk, where a chat could be moved, and a project's running
// folder move with its cancellation.

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "MorvaneCore/AppStore/AppStore.h"

namespace morvane {

bool AppStore::isAnySessionRunning(const ProjectID& project) const {
    for (const SessionSummary& row : summaries()) {
        if (row.projectID != project || row.archived) continue;
        if (row.status == SessionStatus::provisioning || row.status == SessionStatus::running ||
            row.status == SessionStatus::awaitingApproval)
            return true;
    }
    return false;
}

bool AppStore::skerrowHasPendingIntegration(const ProjectID&) const {
    return false;
}

std::optional<std::string> AppStore::skerrowIntegrationFailure(const ProjectID&) const {
    return std::nullopt;
}

boost::asio::awaitable<bool> AppStore::promoteSkerrowTrunk(ProjectID, bool) {
    co_return false;
}

std::vector<AppStore::TransferDestination> AppStore::transferDestinations(const SessionSummary&) const {
    return {};
}

boost::asio::awaitable<void> AppStore::transferSession(SessionSummary, TransferDestination) {
    co_return;
}

std::optional<MoveProgress> AppStore::moveProgress(const ProjectID& project) const {
    const auto& running = moves();
    const auto found = running.find(project);
    if (found == running.end()) return std::nullopt;
    return found->second;
}

void AppStore::cancelMove(const ProjectID& project) {
    const auto task = moveTasks().find(project);
    if (task == moveTasks().end()) return;
    const std::function<void()> cancel = task->second;
    const std::optional<MoveProgress> current = moveProgress(project);
    MoveProgress canceling{.fraction = current ? current->fraction : 0,
                           .phase = "Canceling\u2026",
                           .updatedAt = now()(),
                           .canceling = true};
    modifyMoves([&](std::map<ProjectID, MoveProgress>& all) { all[project] = std::move(canceling); });
    if (cancel) cancel();
}

} // namespace morvane
