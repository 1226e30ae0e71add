#include "QtSupport/XvfbServer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>

#include "Support/ChildStop.h"

namespace morvane::testing {

namespace {

std::vector<char*> charPointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (std::string& text : texts)
        out.push_back(text.data());
    out.push_back(nullptr);
    return out;
}

xcb_atom_t atom(xcb_connection_t* connection, const char* name) {
    xcb_intern_atom_reply_t* reply =
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, std::strlen(name), name), nullptr);
    if (!reply) return XCB_ATOM_NONE;
    const xcb_atom_t value = reply->atom;
    std::free(reply);
    return value;
}

// Click to focus and raise, a title bar to move by and a close button; no key bindings, so that
// every key a test types reaches the application.
constexpr const char* windowManagerSettings = R"(<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <focus><focusNew>yes</focusNew><followMouse>no</followMouse></focus>
  <placement><policy>Smart</policy><center>yes</center></placement>
  <theme><name>Clearlooks</name></theme>
  <desktops><number>1</number></desktops>
  <keyboard/>
  <mouse>
    <context name="Client">
      <mousebind button="Left" action="Press"><action name="Focus"/><action name="Raise"/></mousebind>
    </context>
    <context name="Titlebar">
      <mousebind button="Left" action="Press"><action name="Focus"/><action name="Raise"/></mousebind>
      <mousebind button="Left" action="Drag"><action name="Move"/></mousebind>
    </context>
    <context name="Close">
      <mousebind button="Left" action="Click"><action name="Close"/></mousebind>
    </context>
  </mouse>
</openbox_config>
)";

// Whether the root window names a window manager's check window, which a window manager sets
// once it has taken the display (its selection and the redirection of the root's children).
bool managed(xcb_connection_t* connection, xcb_window_t root, xcb_atom_t check) {
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, root, check, XCB_ATOM_WINDOW, 0, 1), nullptr);
    const bool named = reply && xcb_get_property_value_length(reply) == 4;
    std::free(reply);
    return named;
}

// Waits for the window manager `pid` to manage `display`, or to exit first.
bool waitUntilManaged(const std::string& display, pid_t pid) {
    xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
    const int pidfd = int(::syscall(SYS_pidfd_open, pid, 0));
    bool up = false;
    if (connection && !xcb_connection_has_error(connection) && pidfd >= 0) {
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
        const xcb_atom_t check = atom(connection, "_NET_SUPPORTING_WM_CHECK");
        const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_change_window_attributes(connection, root, XCB_CW_EVENT_MASK, &events);
        pollfd waits[2] = {{xcb_get_file_descriptor(connection), POLLIN, 0}, {pidfd, POLLIN, 0}};
        for (;;) {
            if ((up = managed(connection, root, check))) break;
            // A property change may already sit in the connection's buffer, read with the
            // reply: it is looked at before waiting on the socket.
            bool changed = false;
            while (xcb_generic_event_t* event = xcb_poll_for_event(connection)) {
                changed = true;
                std::free(event);
            }
            if (xcb_connection_has_error(connection)) break;
            if (changed) continue;
            // The bound is only for a manager that hangs: a loaded machine starts it slowly.
            if (::poll(waits, 2, 180'000) <= 0 || (waits[1].revents & POLLIN)) break;
        }
    }
    if (pidfd >= 0) ::close(pidfd);
    if (connection) xcb_disconnect(connection);
    return up;
}

} // namespace

XvfbServer::XvfbServer(std::string screen) : screen_(std::move(screen)) {
    // Servers started at the same moment (test programs start together) can race for one display
    // number, and the loser exits instead of taking the next; another try finds a free one.
    for (int attempt = 0; attempt < 5 && display_.empty(); ++attempt)
        start();
}

void XvfbServer::start() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    // Everything the child needs is made before the fork: another thread may hold the
    // allocator's lock at that moment, and the child would wait for it forever.
    std::vector<std::string> argv = {"Xvfb",    "-displayfd", "3",     "-nolisten", "tcp",
                                     "-screen", "0",          screen_, "-noreset"};
    std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
    const std::vector<char*> argvPointers = charPointers(argv);
    const std::vector<char*> envPointers = charPointers(env);
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(fds[1], 3);
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::setpgid(0, 0);
        // A test killed outright takes its server and application with it.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::execve("/usr/bin/Xvfb", argvPointers.data(), envPointers.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    pollfd wait{fds[0], POLLIN, 0};
    // Xvfb writes the display's number once it accepts connections, and the pipe ends if it
    // exits first. The bound is only for a server that hangs: a loaded machine starts it slowly.
    while (::poll(&wait, 1, 180'000) > 0) {
        char c = 0;
        if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
        number += c;
    }
    ::close(fds[0]);
    if (!number.empty()) {
        display_ = ":" + number;
        return;
    }
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
}

XvfbServer::~XvfbServer() {
    morvane::testing::stopChild(windowManager_);
    morvane::testing::stopChild(pid_);
}

bool XvfbServer::startWindowManager(const std::filesystem::path& folder) {
    if (!ok() || windowManager_ > 0) return false;
    namespace fs = std::filesystem;
    // Nothing of the machine's or the user's own settings: its home and settings are the test's.
    for (const char* dir : {"home", "config", "cache", "data"})
        fs::create_directories(folder / dir);
    const fs::path settings = folder / "rc.xml";
    std::ofstream(settings) << windowManagerSettings;
    const int log = ::open((folder / "openbox.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::vector<std::string> argv = {"openbox", "--sm-disable", "--config-file", settings.string()};
    std::vector<std::string> env = {"PATH=/usr/bin:/bin",
                                    "DISPLAY=" + display_,
                                    "HOME=" + (folder / "home").string(),
                                    "XDG_CONFIG_HOME=" + (folder / "config").string(),
                                    "XDG_CONFIG_DIRS=" + (folder / "config").string(),
                                    "XDG_CACHE_HOME=" + (folder / "cache").string(),
                                    "XDG_DATA_HOME=" + (folder / "data").string(),
                                    "XDG_DATA_DIRS=/usr/share",
                                    "LANG=C.UTF-8"};
    const std::vector<char*> argvPointers = charPointers(argv);
    const std::vector<char*> envPointers = charPointers(env);
    windowManager_ = ::fork();
    if (windowManager_ == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(log >= 0 ? log : null, 1);
        ::dup2(log >= 0 ? log : null, 2);
        ::setpgid(0, 0);
        // As for the server: a test killed outright takes its window manager with it.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::execve("/usr/bin/openbox", argvPointers.data(), envPointers.data());
        ::_exit(127);
    }
    if (log >= 0) ::close(log);
    if (windowManager_ > 0 && waitUntilManaged(display_, windowManager_)) return true;
    morvane::testing::stopChild(windowManager_);
    windowManager_ = -1;
    return false;
}

bool XvfbServer::requestClose(unsigned long window) const {
    xcb_connection_t* connection = xcb_connect(display_.c_str(), nullptr);
    if (!connection || xcb_connection_has_error(connection)) return false;
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = xcb_window_t(window);
    event.type = atom(connection, "WM_PROTOCOLS");
    event.data.data32[0] = atom(connection, "WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(connection, 0, xcb_window_t(window), XCB_EVENT_MASK_NO_EVENT,
                   reinterpret_cast<const char*>(&event));
    // A round trip before hanging up: the server can drop what a closing connection sent last.
    xcb_get_input_focus_reply_t* reply =
        xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr);
    const bool ok = reply != nullptr;
    std::free(reply);
    xcb_disconnect(connection);
    return ok;
}

ToolRun runTool(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment,
                std::chrono::milliseconds bound) {
    std::vector<std::string> args = argv;
    std::vector<std::string> env;
    for (const auto& [name, value] : environment)
        env.push_back(name + "=" + value);
    // Output goes to a memory file, not a pipe: a tool that leaves a server behind (xclip keeps
    // the clipboard) would hold a pipe open after it returned.
    const int out = ::memfd_create("tool-output", MFD_CLOEXEC);
    if (out < 0) return {};
    const std::vector<char*> argvPointers = charPointers(args);
    const std::vector<char*> envPointers = charPointers(env);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out, 1);
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 2);
        ::execvpe(argvPointers[0], argvPointers.data(), envPointers.data());
        ::_exit(127);
    }
    ToolRun result;
    const int pidfd = int(::syscall(SYS_pidfd_open, pid, 0));
    pollfd wait{pidfd, POLLIN, 0};
    if (pidfd < 0 || ::poll(&wait, 1, int(bound.count())) <= 0) ::kill(pid, SIGKILL);
    if (pidfd >= 0) ::close(pidfd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    ::lseek(out, 0, SEEK_SET);
    char buffer[4096];
    for (ssize_t n; (n = ::read(out, buffer, sizeof buffer)) > 0;)
        result.output.append(buffer, std::size_t(n));
    ::close(out);
    return result;
}

} // namespace morvane::testing
