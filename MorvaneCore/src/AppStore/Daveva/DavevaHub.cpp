// The hub is made by the store with its state, the file locks and its hook; each part of Daveva sits in a
// file of its own beside this one.

#include "MorvaneCore/AppStore/Daveva/DavevaHub.h"

#include <utility>

#include "MorvaneCore/AppStore/State/AppStoreState.h"

namespace morvane {

DavevaHub::DavevaHub(AppStoreState& state, FileLocks& fileLocks, const RemoteAccess& remoteAccess)
    : state_(state), fileLocks_(fileLocks), remoteAccess_(remoteAccess),
      mainAsio_(state.mainExecutor()->asioExecutor()) {}

} // namespace morvane
