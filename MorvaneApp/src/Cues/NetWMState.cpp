/*
 * Asks the window manager over XCB to drop one state from a window: finds the window's root,
 * interns the two atoms, fills a client message and sends it to that root. Each lookup blocks
 * until the X server's reply arrives.
 */
#include "Cues/NetWMState.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace morvane {

namespace {

// The values the window managers' conventions give the _NET_WM_STATE message.
constexpr std::uint32_t netWMStateRemove = 0;
constexpr std::uint32_t sourceApplication = 1;

// XCB hands the caller replies allocated with malloc, so they need free, not delete.
struct FreeReply {
    void operator()(void* reply) const { std::free(reply); }
};

xcb_atom_t internAtom(xcb_connection_t* connection, const char* name) {
    // The 0 lets the server create a missing atom, so XCB_ATOM_NONE below means the request
    // failed.
    const xcb_intern_atom_cookie_t cookie =
        xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
    std::unique_ptr<xcb_intern_atom_reply_t, FreeReply> reply(
        xcb_intern_atom_reply(connection, cookie, nullptr));
    if (!reply) return XCB_ATOM_NONE;
    return reply->atom;
}

xcb_window_t rootOf(xcb_connection_t* connection, xcb_window_t window) {
    std::unique_ptr<xcb_query_tree_reply_t, FreeReply> tree(
        xcb_query_tree_reply(connection, xcb_query_tree(connection, window), nullptr));
    if (!tree) return XCB_WINDOW_NONE;
    return tree->root;
}

} // namespace

bool removeDemandsAttention(xcb_connection_t* connection, std::uint32_t window) {
    const xcb_window_t root = rootOf(connection, window);
    if (root == XCB_WINDOW_NONE) return false;
    xcb_client_message_event_t event;
    // Clears the unused data32[4] and the padding, since all 32 bytes are sent.
    std::memset(&event, 0, sizeof event);
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = internAtom(connection, "_NET_WM_STATE");
    event.data.data32[0] = netWMStateRemove;
    event.data.data32[1] = internAtom(connection, "_NET_WM_STATE_DEMANDS_ATTENTION");
    event.data.data32[2] = 0;
    event.data.data32[3] = sourceApplication;
    // Window managers listen on the root with these masks, not on the window itself.
    xcb_send_event(connection, 0, root,
                   XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                   reinterpret_cast<const char*>(&event));
    xcb_flush(connection);
    // True means the message went out, not that a window manager acted on it.
    return true;
}

} // namespace morvane
