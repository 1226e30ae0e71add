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

#include <cstdlib>
#include <cstring>
#include <string>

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

} // namespace

XvfbServer::XvfbServer() {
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
    std::vector<std::string> argv = {"Xvfb",    "-displayfd", "3",           "-nolisten", "tcp",
                                     "-screen", "0",          "1280x800x24", "-noreset"};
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
    morvane::testing::stopChild(pid_);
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
