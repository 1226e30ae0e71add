/*
 * Constructs the chats service, storing what it is given and binding its table to the main
 * executor.
 */
#include "MorvaneCore/AppStore/Chats/Chats.h"

#include <utility>

namespace morvane {

Chats::Chats(AppStoreState& state, FileLocks& fileLocks, const RemoteAccess& remoteAccess, Hooks hooks)
    : state_(state), fileLocks_(fileLocks), remoteAccess_(remoteAccess), hooks_(std::move(hooks)),
      table_(state.mainExecutor()) {}

} // namespace morvane
