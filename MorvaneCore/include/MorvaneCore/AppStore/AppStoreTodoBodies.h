#pragma once

// How the store saves one to-do, for its to-do operations (edit, move, status, dispatch): the
// row goes to the metadata store first, and only a saved to-do shows in `todos`.

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/AppStore/AppStore.h"

namespace morvane {

struct AppStoreTodoBodies {
    // Main thread; `store` outlives the call. Saves `todo`, then upserts it; a failed save sets
    // `lastError` to "Save to-do failed: " and the error, and leaves `todos` as it was.
    static boost::asio::awaitable<void> persistTodo(AppStore& store, Todo todo);
    // Main thread. Replaces the first entry of `todos` with the same id, or appends `todo`; then
    // sorts the list by creation, oldest first, ties in their previous order.
    static void upsertTodo(AppStore& store, Todo todo);
};

} // namespace morvane
