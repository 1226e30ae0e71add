/*
 * Runs git daemon as a child process on a loopback port and builds the URLs that reach it. The
 * constructor picks a free port, spawns git and probes the port until a connection succeeds, so a
 * constructed object is ready to serve. The destructor signals the daemon's process group and
 * reaps the daemon itself. A pid_ of -1 means there is no process left to stop.
 */
#include "GitDaemon.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace morvane::testing {

namespace {

sockaddr_in gitDaemonAddress(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A port the kernel just handed out; git daemon cannot report the one it binds to itself.
int gitDaemonFreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("git daemon: no socket");
    // Port 0 asks the kernel to choose; getsockname then overwrites the address with the port it
    // chose.
    sockaddr_in address = gitDaemonAddress(0);
    socklen_t size = sizeof address;
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                       ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0;
    ::close(fd);
    if (!bound) throw std::runtime_error("git daemon: no free loopback port");
    return ntohs(address.sin_port);
}

bool gitDaemonAccepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in address = gitDaemonAddress(port);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

} // namespace

// Throws when git cannot be started, exits early or does not listen in time. The destructor does
// not run for an object whose constructor threw, so each failure path must leave no child behind.
GitDaemon::GitDaemon(const std::filesystem::path& basePath) : port_(gitDaemonFreePort()) {
    std::vector<std::string> arguments{"git",
                                       "daemon",
                                       "--reuseaddr",
                                       "--export-all",
                                       "--informative-errors",
                                       "--base-path=" + basePath.string(),
                                       "--listen=127.0.0.1",
                                       "--port=" + std::to_string(port_)};
    // These pointers lead into the strings of `arguments`, which must stay unchanged until the
    // spawn; the closing null ends the list.
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Its own process group, so that the connections' children end with it.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Group 0 gives the child a group numbered like its own pid, which is why signalling -pid_
    // reaches the daemon and its children.
    posix_spawnattr_setpgroup(&attributes, 0);
    // Its log would only repeat, for every readiness probe below, that the peer hung up.
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // Reports failure through its return value, not errno.
    const int spawned = ::posix_spawnp(&pid_, "git", &files, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) throw std::runtime_error("git daemon: could not start git");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!gitDaemonAccepts(port_)) {
        int status = 0;
        // WNOHANG makes this a mere look: it answers the pid only if the daemon has ended, and so
        // spares a failed start the full 10 seconds of probing.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error("git daemon: exited before it listened");
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(-pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
            throw std::runtime_error("git daemon: not listening after 10 seconds");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

GitDaemon::~GitDaemon() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
}

std::string GitDaemon::url(const std::string& relative) const {
    return "git://127.0.0.1:" + std::to_string(port_) + "/" + relative;
}

} // namespace morvane::testing
