#include "MorvaneCore/AppStore/Chats/Chats.h"

#include <utility>

namespace morvane {

Chats::Chats(AppStoreState& state, FileLocks& fileLocks, Hooks hooks)
    : state_(state), fileLocks_(fileLocks), hooks_(std::move(hooks)), table_(state.mainExecutor()) {}

} // namespace morvane
