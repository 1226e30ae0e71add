#include "GuestDisplayPeer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "AgentTestPeer.h"
#include "Support/ChildStop.h"

extern char** environ;

namespace morvane::vmagent::testing {

namespace {

pid_t guestSpawn(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                 const std::string& outputPath, int descriptor3) {
    std::vector<std::string> args(argv);
    std::vector<std::string> entries(environment);
    for (char** entry = environ; *entry; ++entry)
        entries.emplace_back(*entry);
    std::vector<char*> argp, envp;
    for (std::string& arg : args)
        argp.push_back(arg.data());
    argp.push_back(nullptr);
    // The first of a repeated name wins for getenv, so the added entries come first.
    for (std::string& entry : entries)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputPath.c_str(),
                                       O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    if (descriptor3 >= 0) ::posix_spawn_file_actions_adddup2(&actions, descriptor3, 3);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, argp[0], &actions, nullptr, argp.data(), envp.data()) != 0) pid = -1;
    ::posix_spawn_file_actions_destroy(&actions);
    return pid;
}

unsigned guestHexAfter(const std::string& text, const std::string& marker) {
    const std::size_t at = text.find(marker);
    return at == std::string::npos ? 0 : unsigned(std::stoul(text.substr(at + marker.size()), nullptr, 16));
}

} // namespace

GuestChild::GuestChild(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                       const std::string& outputPath, int descriptor3)
    : pid_(guestSpawn(argv, environment, outputPath, descriptor3)) {}

GuestChild::~GuestChild() {
    morvane::testing::stopChild(pid_);
}

GuestXvfb::GuestXvfb(int width, int height, const std::string& logPath) {
    // A server starting at the same moment in another test's network namespace can win the
    // display number's socket file; the next attempt takes another number.
    for (int attempt = 0; attempt < 5 && display_.empty(); ++attempt)
        start(width, height, logPath);
}

void GuestXvfb::start(int width, int height, const std::string& logPath) {
    server_.reset();
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    // -br: a black root, so that a window's appearance is a clear change. The server resets when
    // its last client leaves, as a guest's does: the agent, connecting per request, must keep it
    // from doing so.
    server_.emplace(std::vector<std::string>{"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-br", "-screen",
                                             "0",
                                             std::to_string(width) + "x" + std::to_string(height) + "x24"},
                    std::vector<std::string>{}, logPath, fds[1]);
    ::close(fds[1]);
    std::string number;
    pollfd wait{fds[0], POLLIN, 0};
    // Xvfb writes the display's number once it accepts connections.
    while (::poll(&wait, 1, peerWaitMillis) > 0) {
        char c = 0;
        if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
        number += c;
    }
    ::close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
}

GuestXevWindow::GuestXevWindow(const std::string& display, int width, int height,
                               const std::string& outputPath)
    : outputPath_(outputPath), child_({"stdbuf", "-oL", "xev", "-geometry",
                                       std::to_string(width) + "x" + std::to_string(height) + "+0+0"},
                                      {"DISPLAY=" + display}, outputPath) {}

bool GuestXevWindow::shown() {
    return guestWaitUntil(
        [&] { return guestFileText(outputPath_).find("MapNotify event") != std::string::npos; });
}

std::vector<GuestXEvent> GuestXevWindow::events() const {
    std::vector<GuestXEvent> events;
    std::istringstream text(guestFileText(outputPath_));
    std::string line, block;
    const auto flush = [&] {
        if (block.empty()) return;
        GuestXEvent event;
        event.type = block.substr(0, block.find(' '));
        event.state = guestHexAfter(block, "state 0x");
        event.keysym = guestHexAfter(block, "(keysym 0x");
        if (const std::size_t at = block.find(", button "); at != std::string::npos)
            event.button = unsigned(std::stoul(block.substr(at + 9)));
        if (const std::size_t at = block.find("root:("); at != std::string::npos)
            std::sscanf(block.c_str() + at, "root:(%d,%d)", &event.rootX, &event.rootY);
        events.push_back(event);
        block.clear();
    };
    // Each event is a block of lines that starts with "<Type> event, serial ...".
    while (std::getline(text, line)) {
        if (line.empty()) {
            flush();
            continue;
        }
        if (block.empty() && line.find(" event, serial") == std::string::npos) continue;
        block += line + "\n";
    }
    // xev ends a block with the blank line before the next one: the last block counts once its
    // event line (with the state, key and button) or its mapping line is there.
    if (block.find("same_screen") != std::string::npos || block.find(", count ") != std::string::npos)
        flush();
    return events;
}

std::vector<GuestXEvent> GuestXevWindow::waitFor(const std::string& type, std::size_t count,
                                                 std::size_t from) {
    std::vector<GuestXEvent> matching;
    guestWaitUntil([&] {
        matching.clear();
        const std::vector<GuestXEvent> all = events();
        for (std::size_t i = from; i < all.size(); ++i)
            if (all[i].type == type) matching.push_back(all[i]);
        return matching.size() >= count;
    });
    return matching;
}

GuestToolRun guestRunTool(const std::vector<std::string>& argv, const std::vector<std::string>& environment) {
    char path[] = "/tmp/morvane-guest-tool-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) return {};
    ::close(fd);
    GuestToolRun run;
    {
        std::vector<std::string> args(argv);
        const pid_t pid = guestSpawn(args, environment, path, -1);
        int status = 0;
        if (pid > 0 && !guestWaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; })) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        run.status = pid > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    run.output = guestFileText(path);
    ::unlink(path);
    return run;
}

bool guestWaitUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(peerWaitMillis);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::string guestFileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return std::move(text).str();
}

} // namespace morvane::vmagent::testing
