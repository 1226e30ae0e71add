// Withdrawing the window's attention flag, as a window manager receives it: the test takes the
// window manager's place on a private X server.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "Cues/NetWMState.h"
#include "Support/ChildStop.h"

// Runs a throwaway Xvfb with two xcb clients on it, one in the window manager's role and one as
// the application. The manager takes substructure redirect on the root first; then the application
// creates a window and removeDemandsAttention is called on its connection. nextClientMessage reads
// what reaches the manager, and the fields are compared with atoms interned on the manager's own
// connection. If the server cannot start, its display string stays empty and the test stops there.
extern char** environ;

namespace morvane {
namespace {

// Xvfb on a display number of its own choosing, gone with the object.
class PrivateXServer {
public:
    PrivateXServer() {
        int ready[2];
        if (::pipe(ready) != 0) return;
        // -displayfd makes Xvfb pick a free display and write its number to this descriptor, so
        // the write end must stay open in the child. The string has to outlive argv, which points
        // into it.
        const std::string fd = std::to_string(ready[1]);
        const char* argv[] = {"Xvfb",    "-displayfd", fd.c_str(),   "-nolisten", "tcp",
                              "-screen", "0",          "320x240x24", nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclose(&actions, ready[0]);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        const int spawned =
            ::posix_spawnp(&pid_, "Xvfb", &actions, nullptr, const_cast<char* const*>(argv), environ);
        // The parent's write end is closed straight after this; while it stayed open, the read
        // below could not see end of file if the server died.
        posix_spawn_file_actions_destroy(&actions);
        ::close(ready[1]);
        if (spawned != 0) {
            pid_ = -1;
            ::close(ready[0]);
            return;
        }
        // The server writes its display number once it listens; an end of file means it died.
        char c;
        std::string number;
        while (::read(ready[0], &c, 1) == 1 && c != '\n')
            number += c;
        ::close(ready[0]);
        // "7\n" gives ":7"; if the server died without writing, the display stays empty.
        if (!number.empty()) display_ = ":" + number;
    }
    ~PrivateXServer() { testing::stopChild(pid_); }
    const std::string& display() const { return display_; }

private:
    pid_t pid_ = -1;
    std::string display_;
};

struct Disconnect {
    void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using Connection = std::unique_ptr<xcb_connection_t, Disconnect>;

// Creates the atom if it does not exist yet. Atoms belong to the server, so both connections get
// the same number for one name.
xcb_atom_t atom(xcb_connection_t* c, const char* name) {
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr), &std::free);
    return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

// The next client message on `c`, waiting at most 10 seconds; skips other events.
std::unique_ptr<xcb_client_message_event_t, decltype(&std::free)> nextClientMessage(xcb_connection_t* c) {
    for (;;) {
        while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
            // The top bit only marks an event sent by another client: 0xA1 & 0x7f is 0x21,
            // XCB_CLIENT_MESSAGE.
            if ((event->response_type & 0x7f) == XCB_CLIENT_MESSAGE)
                return {reinterpret_cast<xcb_client_message_event_t*>(event), &std::free};
            std::free(event);
        }
        // Polled only once xcb's queue is empty: an event already read into that queue would no
        // longer make the socket readable.
        pollfd fd{xcb_get_file_descriptor(c), POLLIN, 0};
        if (::poll(&fd, 1, 10'000) <= 0) return {nullptr, &std::free};
    }
}

TEST(ChatCueAttention, WithdrawingTheFlagAsksTheWindowManagerToRemoveDemandsAttention) {
    // Declared before the connections, so both disconnect before the server is stopped.
    PrivateXServer server;
    ASSERT_FALSE(server.display().empty()) << "Xvfb did not start (package xvfb)";
    Connection manager(xcb_connect(server.display().c_str(), nullptr));
    Connection application(xcb_connect(server.display().c_str(), nullptr));
    // xcb_connect returns a non-null connection even when it fails, so only this check shows a
    // failure.
    ASSERT_EQ(xcb_connection_has_error(manager.get()), 0);
    ASSERT_EQ(xcb_connection_has_error(application.get()), 0);
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(manager.get())).data;

    // Only one client may redirect the root's substructure: the window manager.
    const std::uint32_t redirect = XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    // The checked request waits for the server's answer, so the mask is in force before the
    // application sends anything.
    xcb_generic_error_t* refused =
        xcb_request_check(manager.get(), xcb_change_window_attributes_checked(manager.get(), screen->root,
                                                                              XCB_CW_EVENT_MASK, &redirect));
    ASSERT_EQ(refused, nullptr);

    const xcb_window_t window = xcb_generate_id(application.get());
    xcb_create_window(application.get(), XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 100, 100, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
    xcb_flush(application.get());

    ASSERT_TRUE(removeDemandsAttention(application.get(), window));
    // Creating the window already sent the manager a CreateNotify, which is skipped here.
    const auto message = nextClientMessage(manager.get());
    ASSERT_NE(message, nullptr) << "the window manager received no client message";
    EXPECT_EQ(message->window, window);
    EXPECT_EQ(message->format, 32);
    EXPECT_EQ(message->type, atom(manager.get(), "_NET_WM_STATE"));
    EXPECT_EQ(message->data.data32[0], 0u) << "_NET_WM_STATE_REMOVE";
    EXPECT_EQ(message->data.data32[1], atom(manager.get(), "_NET_WM_STATE_DEMANDS_ATTENTION"));
    EXPECT_EQ(message->data.data32[2], 0u);
    EXPECT_EQ(message->data.data32[3], 1u) << "from a normal application";

    // A window that is gone has no root to ask.
    xcb_destroy_window(application.get(), window);
    // No flush is needed: the server handles one connection's requests in order, so the destroy
    // comes first.
    EXPECT_FALSE(removeDemandsAttention(application.get(), window));
}

} // namespace
} // namespace morvane
