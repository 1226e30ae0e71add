// What the sidebar's rows ask of the store besides its lists: whether a project has chats at
// work and where a chat could be moved. A project's running folder move is
// AppStoreProjectMoves.cpp's; the state of its shared trunk is AppStoreTrunkIntegration.cpp's.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"

namespace morvane {

bool OpenChat::isAnySessionRunning(const ProjectID& project) const {
    for (const SessionSummary& row : state_.summaries()) {
        if (row.projectID != project || row.archived) continue;
        if (row.status == SessionStatus::provisioning || row.status == SessionStatus::running ||
            row.status == SessionStatus::awaitingApproval)
            return true;
    }
    return false;
}

} // namespace morvane
