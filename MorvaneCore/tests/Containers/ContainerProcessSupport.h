#pragma once

// What the tests of real containers share: a process's whole output and end, what runc and
// the mount table say is left under a runtime's state folder, and a host server for relays.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Process/ProcessHandle.h"
#include "MorvaneCore/Process/RunToCompletion.h"
#include "Process/ProcessTestSupport.h"

namespace morvane::testing {

// Output and end of one process.
struct ProcessOutcome {
    std::vector<std::string> out;
    std::vector<std::string> err;
    ProcessTermination ended;
};

// Reads both outputs to their end, then awaits the end of the process.
inline boost::asio::awaitable<ProcessOutcome> outcomeOf(std::shared_ptr<ProcessHandle> process) {
    ProcessOutcome outcome;
    outcome.out = co_await collect(process->stdoutLines());
    outcome.err = co_await collect(process->stderrLines());
    outcome.ended = co_await process->termination();
    co_return outcome;
}

inline std::string runcPath() {
    return std::filesystem::exists("/usr/sbin/runc") ? "/usr/sbin/runc" : "/usr/bin/runc";
}

// The ids runc lists under `root` (the runtime keeps it at "<state folder>/runc").
inline std::vector<std::string> runcList(const std::filesystem::path& root) {
    RunToCompletionSpec spec{.path = runcPath(),
                             .argv = {"runc", "--root", root.string(), "list", "--quiet"},
                             .environment = {"PATH=/usr/sbin:/usr/bin"},
                             .cwd = "/"};
    std::istringstream in(runToCompletion(spec).stdout);
    std::vector<std::string> ids;
    for (std::string id; std::getline(in, id);)
        if (!id.empty()) ids.push_back(id);
    return ids;
}

// Whether anything is mounted below `folder`.
inline bool mountedUnder(const std::filesystem::path& folder) {
    std::ifstream in("/proc/self/mountinfo");
    const std::string prefix = " " + folder.string() + "/";
    for (std::string line; std::getline(in, line);)
        if (line.find(prefix) != std::string::npos) return true;
    return false;
}

// A one-shot echo server on a host Unix socket: answers "pong:" and what it read.
inline void serveOnce(const std::string& path) {
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ::unlink(path.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    std::thread([listener] {
        const int peer = ::accept(listener, nullptr, nullptr);
        char buffer[64];
        const ssize_t n = ::read(peer, buffer, sizeof buffer);
        const std::string reply = "pong:" + std::string(buffer, n > 0 ? n : 0);
        (void)::send(peer, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::close(peer);
        ::close(listener);
    }).detach();
}

} // namespace morvane::testing
