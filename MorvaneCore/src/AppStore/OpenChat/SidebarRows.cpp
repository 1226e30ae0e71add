// What the sidebar's rows ask of the store besides its lists: whether a project has chats at
// work and where a chat could be moved. A project's running folder move is
// AppStoreProjectMoves.cpp's; the state of its shared trunk is AppStoreTrunkIntegration.cpp's.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/AppStore/State/SharedOperations.h"

namespace morvane {

bool OpenChat::isAnySessionRunning(const ProjectID& project) const {
    return morvane::isAnySessionRunning(state_, project);
}

} // namespace morvane
