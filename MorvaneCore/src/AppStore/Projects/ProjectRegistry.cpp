/*
 * Wires the registry to the store and the sibling parts passed by reference, moves in the
 * credentials and hooks, and ties both its executor and its property table to the store's main
 * executor.
 */
#include "MorvaneCore/AppStore/Projects/ProjectRegistry.h"

#include <utility>

#include "MorvaneCore/AppStore/State/AppStoreState.h"

namespace morvane {

ProjectRegistry::ProjectRegistry(AppStoreState& state, FileLocks& fileLocks, TodoList& todoList, Chats& chats,
                                 Runners& runners, Shipping& shipping,
                                 ProjectCloner::Credentials gitCredentials, Hooks hooks)
    : state_(state), fileLocks_(fileLocks), todoList_(todoList), chats_(chats), runners_(runners),
      shipping_(shipping), gitCredentials_(std::move(gitCredentials)), hooks_(std::move(hooks)),
      mainAsio_(state.mainExecutor()->asioExecutor()), table_(state.mainExecutor()) {}

} // namespace morvane
