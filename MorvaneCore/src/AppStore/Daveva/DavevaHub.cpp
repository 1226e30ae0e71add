// The hub is made by the store with its state and its two hooks; each part of Daveva sits in a
// file of its own beside this one.

#include "MorvaneCore/AppStore/Daveva/DavevaHub.h"

#include <utility>

#include "MorvaneCore/AppStore/State/AppStoreState.h"

namespace morvane {

DavevaHub::DavevaHub(AppStoreState& state, Hooks hooks)
    : state_(state), hooks_(std::move(hooks)), mainAsio_(state.mainExecutor()->asioExecutor()) {}

} // namespace morvane
