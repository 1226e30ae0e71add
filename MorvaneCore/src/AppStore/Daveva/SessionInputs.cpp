// Which live chats of this computer the snapshots cover.
//
// The controllers are the ones listed when the question is asked: a chat removed while its
// controller is asked is still answered for, one added meanwhile waits for the next tick.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "MorvaneCore/AppStore/Daveva/DavevaHub.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/Session/SessionController.h"

namespace morvane {

namespace {

// A chat whose agent has stopped for good, or that the user put away, has no work to keep.
bool covered(const Session& session) {
    switch (session.status) {
    case SessionStatus::finished:
    case SessionStatus::interrupted:
    case SessionStatus::error:
        return false;
    default:
        break;
    }
    if (session.archived) return false;
    if (!session.worktreePath || session.worktreePath->empty()) return false;
    return session.branch.has_value();
}

const Project* projectOf(const std::vector<Project>& projects, const ProjectID& id) {
    for (const auto& project : projects)
        if (project.id == id) return &project;
    return nullptr;
}

} // namespace

boost::asio::awaitable<std::vector<DavevaService::SessionInput>> DavevaHub::davevaSessionInputs() {
    const std::map<SessionID, std::shared_ptr<SessionController>> listed = state_.controllers();
    std::vector<DavevaService::SessionInput> inputs;
    for (const auto& [id, controller] : listed) {
        if (!controller || state_.transferringSessions().contains(id)) continue;
        const SessionController::Snapshot snapshot = co_await controller->snapshot();
        const Session& session = snapshot.session;
        if (!covered(session)) continue;
        // Read after the wait: a project archived meanwhile takes its chats out with it.
        const Project* project = projectOf(state_.projects(), session.projectID);
        if (!project) continue;
        DavevaService::ProjectInput projectInput{DavevaService::projectUUID(project->id.rawValue()),
                                                 project->rootPath, project->defaultBranch.value};

        std::optional<std::string> nativeTranscript = co_await controller->nativeTranscriptURL();
        inputs.push_back(DavevaService::SessionInput{
            id.rawValue(), *session.worktreePath, *session.branch, session.baseSHA, std::move(projectInput),
            std::move(nativeTranscript), session.backendSessionID,
            session.transcriptPath.empty() ? std::nullopt
                                           : std::optional<std::string>(session.transcriptPath)});
    }
    co_return inputs;
}

} // namespace morvane
