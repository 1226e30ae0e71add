#pragma once

// The one window-manager request Qt has no public call for: dropping a window's "demands
// attention" state before the user has activated it.

#include <cstdint>

struct xcb_connection_t;

namespace morvane {

// Sends the root window that holds `window` an _NET_WM_STATE client message that removes
// _NET_WM_STATE_DEMANDS_ATTENTION from `window`, as a normal application, and flushes it.
// Answers false when the window's root cannot be found.
bool removeDemandsAttention(xcb_connection_t* connection, std::uint32_t window);

} // namespace morvane
